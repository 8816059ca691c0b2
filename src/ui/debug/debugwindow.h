#pragma once

#include "ui/debug/logtagindex.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class NetworkManager;
class QTimer;
class TagFilterWidget;
struct DebugWindowForm;

// The debug console: a separate window with the live log of the process (every line the
// logger writes, delivered in batches), narrowed by a search text and by module chips; the
// peers connected since it was created; real network statistics; and the opt-in that lets
// ledger-verified network administrators fetch this device's logs. It names the file that
// receives this run's log. Closing it only hides it.
//
// Log lines are shown as plain text, never interpreted as markup, so whatever a peer puts in a
// name appears literally.
class DebugWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The line store and the unfiltered view keep at most this many of the newest lines.
    static constexpr int MaximumLines = 10000;
    // How many rows of module chips show before they scroll.
    static constexpr int ModuleChipRowsShown = 3;
    // A view rebuilt through a filter shows at most this many of the newest matching lines.
    static constexpr int MaximumFilteredLines = 5000;
    static constexpr int StatisticsIntervalMs = 2000;
    // The account whose identity the identity-sync test asks the network for.
    static const QString TestIdentityUserId;

    explicit DebugWindow(NetworkManager* networkManager, QWidget* parent = nullptr);
    ~DebugWindow() override;

    // "debug_log_<start time>.txt" in the log location.
    QString logFilePath() const { return m_logFilePath; }
    QStringList lines() const { return m_allMessages; }
    int messageCount() const { return m_messageCount; }
    DebugWindowForm* form() const { return m_ui.get(); }
    TagFilterWidget* tagFilter() const { return m_tagFilter; }

    // Posts the text to the application log; it reaches the view with the logger's next batch.
    void addDebugMessage(const QString& message);
    void scrollToBottom();

    // Log tags and filters.
    QList<QString> extractLogTags(const QString& line) const;
    bool matchesCurrentFilters(const QString& line) const;
    bool isFilterActive() const;
    void refreshLogDisplay();

Q_SIGNALS:
    void visibilityChanged(bool visible);
    void requestRemoteAssistance(bool enabled);
    void requestIdentityTest(const QString& userId);

public Q_SLOTS:
    void onPeerConnected(const QString& peerId, const QString& username);
    void onPeerDisconnected(const QString& peerId);
    void onNetworkStatusChanged(const QString& status);
    void processBatch(const QList<QString>& messages);
    void onTestIdentitySyncClicked();
    void setAutoScrollEnabled(bool enabled);
    void onSearchTextChanged(const QString& text);
    void onModuleFilterChanged();
    void clearFilters();
    void onRequestAssistanceToggled(bool enabled);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setupConnections();
    void updatePeerList();
    void updateNetworkStatistics();
    void updateModuleFilter(const QList<QString>& tags);
    void appendToView(const QList<QString>& messages);
    void loadSettings();
    void saveSettings();

    std::unique_ptr<DebugWindowForm> m_ui;
    QPointer<NetworkManager> m_networkManager;
    bool m_autoScrollEnabled = true;
    QTimer* m_updateTimer = nullptr;
    int m_messageCount = 0;
    QString m_logFilePath;
    QStringList m_allMessages;
    // The tag bits of each stored line, in the same order.
    QList<quint64> m_lineTagBits;
    LogTagIndex m_tagIndex;
    QSet<QString> m_knownTags;
    TagFilterWidget* m_tagFilter = nullptr;
};
