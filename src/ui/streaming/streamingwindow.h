#pragma once

#include <QDateTime>
#include <QDialog>
#include <QImage>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QSize>

#include "streaming/streamcapturemanager.h"

class BroadcasterChatWindow;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QTimer;
class StreamConfigPreloader;
class StreamRouter;
class StreamSession;
class StreamViewer;

// The streaming hub: the one window in which a user goes live and watches other users'
// streams. It lists announced streams, runs at most one session (broadcasting or viewing),
// shows a live preview, running time, viewers and data rate while broadcasting, and embeds
// the viewer widget while watching. Notices about the network (a stream ended, a kick, a
// failure) open without blocking, so the event loop never nests inside a session's signal.
class StreamingWindow : public QDialog
{
    Q_OBJECT

public:
    struct StreamInfo
    {
        QString streamId;
        QString streamerId;
        QString streamerName;
        QString title;
        int viewerCount = 0;
    };

    static constexpr QSize DefaultSize { 500, 350 };
    static constexpr QSize MinimumListSize { 350, 250 };
    // What the window grows to for watching, when the screen has the room.
    static constexpr QSize ViewingSize { 1200, 800 };

    StreamingWindow(StreamRouter* network, QWidget* parent = nullptr);
    ~StreamingWindow() override;

    // The main window's stream settings, handed to every set-up wizard (may be null).
    void setStreamSettingsPreloader(StreamConfigPreloader* preloader);
    // A widget for the right of the header row (the main window's settings button).
    void setHeaderWidget(QWidget* widget);

    static QString formatRate(qint64 bytesPerSecond);
    static QString formatDuration(qint64 seconds);

    bool isBroadcasting() const { return m_isStreaming; }
    bool isViewing() const { return m_isViewing; }
    StreamSession* session() const { return m_session; }
    StreamCaptureManager* captureManager() const { return m_captureManager; }
    StreamViewer* viewer() const { return m_viewer; }
    BroadcasterChatWindow* chatWindow() const { return m_chatWindow; }
    QListWidget* streamList() const { return m_streamList; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* viewersLabel() const { return m_viewersLabel; }
    QLabel* rateLabel() const { return m_rateLabel; }
    QLabel* durationLabel() const { return m_durationLabel; }
    QLabel* previewLabel() const { return m_previewLabel; }
    QLabel* captureErrorLabel() const { return m_captureErrorLabel; }
    QPushButton* goLiveButton() const { return m_goLiveButton; }
    QPushButton* joinButton() const { return m_joinButton; }
    QPushButton* configureButton() const { return m_configureButton; }
    QPushButton* chatToggleButton() const { return m_chatToggleButton; }
    int currentPage() const;
    // "1 viewer", "4 viewers".
    static QString viewersText(int count);
    QMap<QString, StreamInfo> availableStreams() const { return m_availableStreams; }

    // The choices of the last completed set-up, as a broadcast will use them.
    struct Setup
    {
        QString title;
        QString description;
        bool chat = true;
        int quality = 50;
        QSize resolution;
        int fps = 15;
    };
    void applySetup(const Setup& setup);

public Q_SLOTS:
    // Watches the live stream of one streamer (by user id), as chosen elsewhere (the peer
    // list's "Watch Stream"): leaves a stream being watched, selects the streamer's row and
    // joins it. Says so when the streamer has no listed stream or this user is live. True
    // when the stream is being watched afterwards.
    bool watchStreamOf(const QString& streamerId);
    void startStream();
    void stopStream();
    void startViewing();
    void stopViewing();
    void refreshStreamList();
    void onStreamAnnounced(const QString& streamId, const QString& streamerId, const QString& streamerName,
        const QString& title, const QString& description);
    void onStreamEnded(const QString& streamId);
    void onViewerCountChanged(const QString& streamId, int count);
    void onConfigureStream();
    void onStreamSelected(QListWidgetItem* item);
    void onBandwidthUpdate(qint64 bytesPerSecond);
    void onSessionError(const QString& error);

Q_SIGNALS:
    void streamingStarted();
    void streamingStopped();

private:
    void setupUI();
    QWidget* createListPage();
    QWidget* createBroadcasterUI();
    QWidget* createViewerUI();
    void updateStreamingButtons();
    void updateViewerUI();
    void updateLivePreview();
    void updateDuration();
    void onCaptureError(const QString& error);
    void showNotice(QMessageBox::Icon icon, const QString& title, const QString& text);
    // Ends the watched stream from the broadcaster's side: one notice, then the list page.
    void endViewingWithNotice(const QString& title, const QString& text);
    void disposeSession();
    // While a stream is watched the window holds the picture beside the chat column: it grows
    // (within its screen) to a size where both fit, and its minimum follows. Leaving gives
    // the list back its own size.
    void fitViewerPage();
    void fitListPage();
    // The chat window stays above the hub, so it goes beside it, never over the preview and
    // the stream's buttons; the hub moves or narrows when its screen has no room otherwise.
    void placeChatWindow();

    QPointer<StreamRouter> m_network;
    StreamCaptureManager* m_captureManager = nullptr;
    StreamConfigPreloader* m_preloader = nullptr;
    StreamSession* m_session = nullptr;
    BroadcasterChatWindow* m_chatWindow = nullptr;
    StreamViewer* m_viewer = nullptr;
    QWidget* m_headerWidget = nullptr;
    QHBoxLayout* m_headerRow = nullptr;
    bool m_isStreaming = false;
    bool m_isViewing = false;
    QDateTime m_streamStartTime;
    QString m_watchedStreamId;
    QImage m_lastScreenFrame;
    QImage m_lastWebcamFrame;
    QMap<QString, StreamInfo> m_availableStreams;
    Setup m_setup;
    QTimer* m_durationTimer = nullptr;
    QSize m_sizeBeforeViewing;

    QStackedWidget* m_stack = nullptr;
    QListWidget* m_streamList = nullptr;
    QPushButton* m_configureButton = nullptr;
    QPushButton* m_goLiveButton = nullptr;
    QPushButton* m_joinButton = nullptr;
    QPushButton* m_chatToggleButton = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_viewersLabel = nullptr;
    QLabel* m_previewLabel = nullptr;
    QLabel* m_durationLabel = nullptr;
    QLabel* m_rateLabel = nullptr;
    QLabel* m_captureErrorLabel = nullptr;
    QLabel* m_watchingLabel = nullptr;
};
