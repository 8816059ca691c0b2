#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

class NetworkManager;
class QListWidget;
class QTextEdit;

// The debug console: a separate window with the live log of the process (every line the
// logger writes, delivered in batches), the peers connected since it was created, and the
// name of the file that receives this run's log. Closing it only hides it.
class DebugWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The log view keeps at most this many of the newest lines.
    static constexpr int MaximumLines = 10000;

    explicit DebugWindow(NetworkManager* networkManager, QWidget* parent = nullptr);
    ~DebugWindow() override;

    // "debug_log_<start time>.txt" in the log location.
    QString logFilePath() const { return m_logFilePath; }
    QStringList lines() const { return m_allMessages; }
    int messageCount() const { return m_messageCount; }

public Q_SLOTS:
    // Posts the text to the application log; it reaches the view with the logger's next batch.
    void addDebugMessage(const QString& text);
    void processBatch(const QList<QString>& lines);

Q_SIGNALS:
    void visibilityChanged(bool visible);
    void requestIdentityTest(const QString& userId);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void onPeerConnected(const QString& peerId, const QString& username);
    void onPeerDisconnected(const QString& peerId);

    QPointer<NetworkManager> m_networkManager;
    QTextEdit* m_logView = nullptr;
    QListWidget* m_peerList = nullptr;
    QString m_logFilePath;
    QStringList m_allMessages;
    int m_messageCount = 0;
};
