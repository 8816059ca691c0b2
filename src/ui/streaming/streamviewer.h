#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QWidget>

class QLabel;

namespace Ui {
class StreamViewer;
}

// The widget in which a viewer watches a stream: a header with title, streamer, viewer count
// and live mark; the pictures scaled to fit; and a chat column. It knows nothing of sessions.
class StreamViewer : public QWidget
{
    Q_OBJECT

public:
    // Who wrote a chat line, as the session established it (never from the name alone).
    enum class ChatAuthor { Viewer, Streamer, System };

    static constexpr int MaxHistoryLines = 1000;
    // Small enough that the picture and the chat column fit side by side on a small screen.
    static constexpr QSize MinimumVideoSize { 320, 180 };

    explicit StreamViewer(QWidget* parent = nullptr);
    StreamViewer(const QString& streamerId, const QString& streamerName, const QString& streamTitle,
        QWidget* parent = nullptr);
    ~StreamViewer() override;

    void setStreamInfo(const QString& streamerId, const QString& streamerName, const QString& streamTitle);
    void appendChatMessage(
        const QString& username, const QString& message, ChatAuthor author = ChatAuthor::Viewer);
    void updateViewerCount(int count);
    void setStreamStatus(bool live);
    // Starts a new stream's chat: the history is emptied and the welcome line written.
    void clearChat();

    QString streamerId() const { return m_streamerId; }
    QImage currentFrame() const { return m_currentFrame; }
    QLabel* videoLabel() const { return m_videoLabel; }
    Ui::StreamViewer* form() const { return m_ui; }

public Q_SLOTS:
    void displayFrame(const QImage& frame);
    void displayWebcamOverlay(const QImage& frame, int posX, int posY);
    void clearDisplay();
    void sendChatMessage();
    void onReturnPressed();
    void onChatTextChanged(const QString& text);

Q_SIGNALS:
    void chatMessageSent(const QString& streamerId, const QString& message);
    void streamClosed(const QString& streamerId);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupUI();
    void setupVideoDisplay();
    void updateFrameDisplay();
    void scrollChatToBottom();

    Ui::StreamViewer* m_ui;
    QString m_streamerId;
    QString m_streamerName;
    QString m_streamTitle;
    QImage m_currentFrame;
    QImage m_webcamOverlay;
    QPoint m_overlayPosition;
    bool m_overlayShown = false;
    bool m_live = false;
    int m_viewerCount = 0;
    QString m_pendingMessage;
    QLabel* m_videoLabel = nullptr;
};
