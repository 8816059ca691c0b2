#pragma once

#include "streaming/streamtransport.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

// The network's stream routing and notices: takes every stream message with the verified id
// of its sender, drops those that speak for someone else, de-duplicates announcements, keeps
// the list of streams that peers have announced and hands the rest to the stream sessions.
// Sessions and the hub send through it, so they see one object for the whole network.
class StreamRouter : public QObject
{
    Q_OBJECT

public:
    // A stream that a peer announced and has not stopped.
    struct LiveStream
    {
        QString streamId;
        QString streamerId;
        QString streamerName;
        QString title;
        QString description;
    };

    static constexpr qint64 AnnounceRepeatMs = 5000;
    static constexpr qint64 AnnounceMemoryMs = 30000;
    static constexpr int MaxRememberedAnnouncements = 4096;

    explicit StreamRouter(StreamTransport* transport, QObject* parent = nullptr);

    bool sendMessageToPeer(const QString& userId, const QJsonObject& message);
    void broadcastMessage(const QJsonObject& message);
    qint64 getPendingBytesForPeer(const QString& userId) const;
    QString localUserId() const;
    QString localUsername() const;
    QString peerUsername(const QString& userId) const;

    QList<LiveStream> liveStreams() const;

public Q_SLOTS:
    // One stream message from a peer; senderUserId is its connection's verified user id.
    void routeMessage(const QString& senderUserId, const QJsonObject& message);

Q_SIGNALS:
    void streamAnnounced(const QString& streamId, const QString& streamerId, const QString& streamerName,
        const QString& title, const QString& description);
    void streamStarted(const QString& streamerId, const QString& streamerName, const QString& title);
    void streamStopped(const QString& streamerId);
    // A listed stream is over (its streamer stopped it, announced another, or went away).
    void streamEnded(const QString& streamId);
    // Everything the sessions handle, with the verified sender.
    void streamMessageReceived(const QString& senderUserId, const QJsonObject& message);
    void peerLeft(const QString& userId);

private:
    void handleAnnounce(const QString& sender, const QJsonObject& message);
    void handleStart(const QString& sender, const QJsonObject& message);
    void handleStop(const QString& sender, const QJsonObject& message);
    void onPeerDisconnected(const QString& userId);
    void endStreamOf(const QString& streamerId);
    qint64 now() const;

    QPointer<StreamTransport> m_transport;
    // Live streams by streamer id: a streamer runs one stream at a time.
    QHash<QString, LiveStream> m_liveStreams;
    QHash<QString, qint64> m_announceTimes;
};
