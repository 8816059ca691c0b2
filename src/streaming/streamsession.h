#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

class QTimer;
class StreamAudioPlayer;
class StreamCaptureManager;
class StreamDecoder;
class StreamEncoder;
class StreamRouter;

// One live stream on this node, as its broadcaster or as one of its viewers. The broadcaster
// announces the stream, admits viewers, and sends them composited JPEG frames, PCM audio and
// chat; a viewer joins, receives and decodes frames, plays the audio and reports chat and
// counts. Every incoming message comes with the verified user id of the connection it came on
// (the "sender"), and only that id decides who may do what: media, welcomes, counts, kicks and
// stops only from the stream's broadcaster, joins, leaves and chat only from the viewer's own
// connection.
class StreamSession : public QObject
{
    Q_OBJECT

public:
    enum Role { Broadcaster = 0, Viewer = 1 };
    Q_ENUM(Role)
    enum Component { None = 0, Screen = 1, Webcam = 2, Audio = 4, Chat = 8, All = 15 };
    Q_DECLARE_FLAGS(Components, Component)
    Q_FLAG(Components)

    struct StreamInfo
    {
        QString streamId;
        QString title;
        QString description;
        QString streamerId;
        QString streamerName;
        Components components = None;
        int viewerCount = 0;
        QSize resolution;
        int fps = 15;
        qint64 startTime = 0;
    };

    struct ViewerInfo
    {
        QString peerId;
        QString username;
        qint64 joinedAt = 0;
    };

    // Sizes on the wire: JPEGs below WholeFrameLimit bytes travel whole, larger ones in
    // pieces of ChunkPieceSize bytes.
    static constexpr int WholeFrameLimit = 50000;
    static constexpr int ChunkPieceSize = 1400;
    // Frames are dropped for all viewers while one has more than this queued.
    static constexpr qint64 BackPressureBytes = 5242880;
    static constexpr qint64 SkipLogIntervalMs = 1000;
    // Chat lines: longest text, and how many lines one viewer may send per window.
    static constexpr int MaxChatLength = 500;
    static constexpr int ChatLinesPerWindow = 5;
    static constexpr qint64 ChatWindowMs = 5000;
    // PCM bytes in one audio message (one second of 48 kHz stereo 16-bit sound).
    static constexpr int MaxAudioMessageBytes = 192000;
    static constexpr int DefaultWelcomeTimeoutMs = 10000;

    // The form used for viewing: the session makes its own capture manager.
    StreamSession(StreamRouter* network, QObject* parent = nullptr);
    // The form used for broadcasting, on the caller's capture manager.
    StreamSession(StreamRouter* network, StreamCaptureManager* captureManager, QObject* parent = nullptr);
    ~StreamSession() override;

    void startBroadcasting();
    bool startBroadcasting(const QString& title, const QString& description, Components components);
    void stopBroadcasting();
    void joinStream(const QString& broadcasterId, const QString& streamId);
    bool startViewing(const QString& streamId, const QString& broadcasterId);
    void leaveStream();
    void kickViewer(const QString& peerId);
    void sendChatMessage(const QString& message);
    void broadcastToViewers(const QJsonObject& message);

    void setStreamTitle(const QString& title);
    void setStreamDescription(const QString& description);
    void setComponents(Components components);
    void setQuality(int quality);
    void setResolution(const QSize& resolution);
    void setFrameRate(int fps);
    // A viewer plays received audio unless this is switched off.
    void setAudioPlaybackEnabled(bool enabled);
    void setWelcomeTimeout(int milliseconds);

    QImage getScreenPreview() const;
    QImage getWebcamPreview() const;
    int getViewerCount() const { return int(m_viewers.size()); }
    QList<ViewerInfo> viewers() const { return m_viewers; }
    StreamInfo streamInfo() const { return m_streamInfo; }
    Role role() const { return m_role; }
    bool isActive() const { return m_isActive; }
    bool isWelcomed() const { return m_welcomed; }
    StreamDecoder* decoder() const { return m_decoder; }
    StreamAudioPlayer* audioPlayer() const { return m_audioPlayer; }

    static QString componentNames(Components components);

public Q_SLOTS:
    void handleStreamMessage(const QString& senderId, const QJsonObject& message);

Q_SIGNALS:
    void sessionStarted(const QString& streamId);
    void sessionEnded();
    void errorOccurred(const QString& error);
    // The stream ended from the broadcaster's side (stopped, or the broadcaster went away);
    // on the broadcaster, after its own stop.
    void streamEnded();
    // The broadcaster removed this viewer.
    void kicked(const QString& reason);
    void viewerJoined(const QString& peerId, const QString& username);
    void viewerLeft(const QString& peerId);
    void viewerCountChanged(int count);
    // fromStreamer: the line was written by the broadcaster (decided by verified ids, not names).
    void chatMessageReceived(
        const QString& username, const QString& message, qint64 timestamp, bool fromStreamer);
    void screenFrameReceived(const QImage& frame);
    void webcamFrameReceived(const QImage& frame);
    void frameReady(const QImage& frame);
    void audioLevelChanged(float level);
    void audioReceived(const QByteArray& samples, int sampleRate, int channels);
    // Something the user should know of that does not end the session (no sound output, ...).
    void mediaProblem(const QString& problem);
    void frameSent(qint64 frameId, int size);
    void bandwidthUpdate(qint64 bytesPerSecond);

private Q_SLOTS:
    void onScreenFrameCaptured(const QImage& frame, qint64 timestamp);
    void onWebcamFrameCaptured(const QImage& frame, qint64 timestamp);
    void onAudioSamplesCaptured(const QByteArray& samples, qint64 timestamp);
    void onVideoFrameDecoded(const QImage& frame, qint64 timestamp);
    void updateBandwidth();

private:
    enum class ViewingEnd { Requested, Stopped, Kicked, BroadcasterGone, NoWelcome };

    void setupConnections();
    void sendStreamAnnouncement();
    void sendStreamStart();
    void sendStreamStop();
    void sendViewerCount();
    void endViewing(ViewingEnd reason, const QString& detail = QString());
    void removeViewer(const QString& peerId);
    int viewerIndex(const QString& peerId) const;
    bool isOwnStream(const QJsonObject& message) const;
    bool isFromOwnBroadcaster(const QString& senderId, const QJsonObject& message) const;
    bool allowChatFrom(const QString& peerId);
    void onPeerLeft(const QString& userId);

    void handleStreamJoin(const QString& senderId, const QJsonObject& message);
    void handleStreamWelcome(const QString& senderId, const QJsonObject& message);
    void handleStreamLeave(const QString& senderId, const QJsonObject& message);
    void handleStreamViewers(const QString& senderId, const QJsonObject& message);
    void handleStreamKick(const QString& senderId, const QJsonObject& message);
    void handleStreamStop(const QString& senderId, const QJsonObject& message);
    void handleStreamChat(const QString& senderId, const QJsonObject& message);
    void handleStreamFrame(const QString& senderId, const QJsonObject& message);
    void handleStreamAudio(const QString& senderId, const QJsonObject& message);

    void compositeAndSendFrame(qint64 timestamp);
    void sendVideoFrame(
        const QByteArray& data, const QSize& pictureSize, const QString& frameType, qint64 timestamp);
    void sendAudioChunk(const QByteArray& data, qint64 timestamp);

    QPointer<StreamRouter> m_networkManager;
    StreamCaptureManager* m_captureManager = nullptr;
    bool m_ownsCaptureManager = false;
    StreamEncoder* m_encoder = nullptr;
    StreamDecoder* m_decoder = nullptr;
    StreamAudioPlayer* m_audioPlayer = nullptr;
    bool m_audioPlaybackEnabled = true;
    Role m_role = Viewer;
    bool m_isActive = false;
    bool m_welcomed = false;
    StreamInfo m_streamInfo;
    QList<ViewerInfo> m_viewers;
    QHash<QString, QList<qint64>> m_chatTimes;
    qint64 m_frameCounter = 0;
    qint64 m_audioSampleCounter = 0;
    QTimer* m_bandwidthTimer = nullptr;
    QTimer* m_welcomeTimer = nullptr;
    qint64 m_bytesSentThisSecond = 0;
    double m_currentBandwidth = 0;
    QImage m_lastScreenFrame;
    QImage m_lastWebcamFrame;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(StreamSession::Components)
