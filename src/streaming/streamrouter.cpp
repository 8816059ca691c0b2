/*
 * Checks incoming stream messages against their sender and turns them into signals, and passes
 * outgoing calls on to the transport. routeMessage() is the entry: it drops messages that name
 * another user, then sends announce, start and stop to their handlers and other known types
 * straight to streamMessageReceived. The handlers share m_liveStreams, which holds one stream per
 * streamer, and handleAnnounce() also keeps the time of recent announcements to suppress repeats.
 * A stream leaves the list through endStreamOf(), whether it was stopped, replaced or lost with
 * its peer.
 */
#include "streaming/streamrouter.h"

#include <QDateTime>
#include <QDebug>

namespace {
// Message members that name a user: when present they must name the sender.
const char* const s_identityMembers[] = { "peerId", "streamerId" };

// Lists the types that go to the sessions without further handling. A new session message must be
// added here, or routeMessage() drops it without a log line.
bool isSessionType(const QString& type)
{
    static const QStringList types = { QStringLiteral("stream_join"), QStringLiteral("stream_leave"),
        QStringLiteral("stream_frame"), QStringLiteral("stream_frame_chunk"), QStringLiteral("stream_audio"),
        QStringLiteral("stream_chat"), QStringLiteral("stream_viewers"), QStringLiteral("stream_welcome"),
        QStringLiteral("stream_kick") };
    return types.contains(type);
}
} // namespace

// A null transport is accepted: nothing is connected, sends report false or do nothing, and
// queries return 0 or an empty string.
StreamRouter::StreamRouter(StreamTransport* transport, QObject* parent)
    : QObject(parent)
    , m_transport(transport)
{
    if (transport) {
        connect(transport, &StreamTransport::streamMessageArrived, this, &StreamRouter::routeMessage);
        connect(transport, &StreamTransport::peerDisconnected, this, &StreamRouter::onPeerDisconnected);
    }
}

qint64 StreamRouter::now() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool StreamRouter::sendMessageToPeer(const QString& userId, const QJsonObject& message)
{
    return m_transport && m_transport->sendMessageToPeer(userId, message);
}

void StreamRouter::broadcastMessage(const QJsonObject& message)
{
    if (m_transport) {
        m_transport->broadcastMessage(message);
    }
}

qint64 StreamRouter::getPendingBytesForPeer(const QString& userId) const
{
    return m_transport ? m_transport->getPendingBytesForPeer(userId) : 0;
}

QString StreamRouter::localUserId() const
{
    return m_transport ? m_transport->localUserId() : QString();
}

QString StreamRouter::localUsername() const
{
    return m_transport ? m_transport->localUsername() : QString();
}

QString StreamRouter::peerUsername(const QString& userId) const
{
    return m_transport ? m_transport->peerUsername(userId) : QString();
}

QList<StreamRouter::LiveStream> StreamRouter::liveStreams() const
{
    return m_liveStreams.values();
}

void StreamRouter::routeMessage(const QString& senderUserId, const QJsonObject& message)
{
    const QString type = message.value(QLatin1String("type")).toString();
    if (senderUserId.isEmpty() || !type.startsWith(QLatin1String("stream_"))) {
        return;
    }
    // A member that is absent or not a string reads as empty and passes. A message from "a" with
    // peerId "b" is dropped, whichever type it has.
    for (const char* member : s_identityMembers) {
        const QString named = message.value(QLatin1String(member)).toString();
        if (!named.isEmpty() && named != senderUserId) {
            qDebug().noquote() << "[StreamRouter] Dropping" << type << "from" << senderUserId << "- it names"
                               << named << "as" << member;
            return;
        }
    }
    if (type == QLatin1String("stream_announce")) {
        handleAnnounce(senderUserId, message);
    } else if (type == QLatin1String("stream_start")) {
        handleStart(senderUserId, message);
    } else if (type == QLatin1String("stream_stop")) {
        handleStop(senderUserId, message);
    } else if (isSessionType(type)) {
        Q_EMIT streamMessageReceived(senderUserId, message);
    }
}

// Runs all checks before it changes the list, so a rejected announcement leaves the sender's
// current stream as it was.
void StreamRouter::handleAnnounce(const QString& sender, const QJsonObject& message)
{
    LiveStream stream;
    stream.streamId = message.value(QLatin1String("streamId")).toString();
    stream.streamerId = message.value(QLatin1String("streamerId")).toString();
    stream.streamerName = message.value(QLatin1String("streamerName")).toString();
    stream.title = message.value(QLatin1String("title")).toString();
    stream.description = message.value(QLatin1String("description")).toString();
    // Stricter than the check in routeMessage(): here streamerId must be present, not merely free
    // of contradiction.
    if (stream.streamId.isEmpty() || stream.streamerId != sender) {
        qDebug().noquote() << "[StreamRouter] Dropping stream_announce from" << sender
                           << "- it does not announce a stream of its own";
        return;
    }
    // A stream id that is live under one streamer cannot be listed under a second one.
    for (const LiveStream& live : std::as_const(m_liveStreams)) {
        if (live.streamId == stream.streamId && live.streamerId != sender) {
            qDebug().noquote() << "[StreamRouter] Dropping stream_announce from" << sender << "for stream"
                               << stream.streamId << "of" << live.streamerId;
            return;
        }
    }

    const qint64 time = now();
    // The interval counts from the last accepted announcement, because an ignored one returns
    // before its time is stored. After one accepted at 0 ms, a repeat at 3000 ms is ignored and
    // one at 5000 ms passes.
    const auto previous = m_announceTimes.constFind(stream.streamId);
    if (previous != m_announceTimes.constEnd() && time - *previous < AnnounceRepeatMs) {
        qDebug().noquote() << "[NetworkManager] Ignoring duplicate stream_announce for streamId:"
                           << stream.streamId << "- received" << (time - *previous) << "ms after previous";
        return;
    }
    m_announceTimes.insert(stream.streamId, time);
    // Forgets ids not accepted for more than 30 seconds. That is longer than the 5 second repeat
    // interval, so forgetting an id never lets a repeat through early.
    for (auto it = m_announceTimes.begin(); it != m_announceTimes.end();) {
        if (time - it.value() > AnnounceMemoryMs) {
            it = m_announceTimes.erase(it);
        } else {
            ++it;
        }
    }
    // Bounds the memory when many ids arrive within 30 seconds. Each call adds at most one entry,
    // so one linear search for the oldest is enough to get from 4097 back to 4096.
    while (m_announceTimes.size() > MaxRememberedAnnouncements) {
        auto oldest = m_announceTimes.begin();
        for (auto it = m_announceTimes.begin(); it != m_announceTimes.end(); ++it) {
            if (it.value() < oldest.value()) {
                oldest = it;
            }
        }
        m_announceTimes.erase(oldest);
    }

    // A different stream id ends the sender's earlier stream first, so listeners get streamEnded
    // for the old one before streamAnnounced for the new one. The same id only refreshes the
    // entry. The iterator must not be used after endStreamOf(), which erases what it points to.
    const auto running = m_liveStreams.constFind(sender);
    if (running != m_liveStreams.constEnd() && running->streamId != stream.streamId) {
        endStreamOf(sender);
    }
    m_liveStreams.insert(sender, stream);
    qDebug().noquote() << "[NetworkManager] Received stream_announce - streamId:" << stream.streamId
                       << "streamerId:" << stream.streamerId << "title:" << stream.title;
    Q_EMIT streamAnnounced(
        stream.streamId, stream.streamerId, stream.streamerName, stream.title, stream.description);
    Q_EMIT streamMessageReceived(sender, message);
}

// The "stream_id" member carries the streamer's user id, not the id of the stream, hence the
// comparison with the sender. A start updates the title and description of a listed stream but
// never adds one; only an announcement does.
void StreamRouter::handleStart(const QString& sender, const QJsonObject& message)
{
    const QString streamerId = message.value(QLatin1String("stream_id")).toString();
    if (!streamerId.isEmpty() && streamerId != sender) {
        return;
    }
    const QString title = message.value(QLatin1String("stream_title")).toString();
    const auto live = m_liveStreams.find(sender);
    if (live != m_liveStreams.end()) {
        live->title = title;
        live->description = message.value(QLatin1String("stream_description")).toString();
    }
    Q_EMIT streamStarted(sender, message.value(QLatin1String("streamer_name")).toString(), title);
}

// Emits streamEnded if the stream was listed, then streamStopped, and last the message for the
// sessions.
void StreamRouter::handleStop(const QString& sender, const QJsonObject& message)
{
    const QString streamerId = message.value(QLatin1String("stream_id")).toString();
    if (!streamerId.isEmpty() && streamerId != sender) {
        return;
    }
    endStreamOf(sender);
    Q_EMIT streamStopped(sender);
    // Viewing sessions end with their broadcaster's stop.
    Q_EMIT streamMessageReceived(sender, message);
}

// A vanished peer sends no stop, so its stream is taken off the list here, before peerLeft goes
// out.
void StreamRouter::onPeerDisconnected(const QString& userId)
{
    endStreamOf(userId);
    Q_EMIT peerLeft(userId);
}

// Does nothing for a streamer without a listed stream, so a stop followed by a disconnect gives
// one streamEnded.
void StreamRouter::endStreamOf(const QString& streamerId)
{
    const auto live = m_liveStreams.constFind(streamerId);
    if (live == m_liveStreams.constEnd()) {
        return;
    }
    // The id is copied because erasing destroys the entry. Emitting after the erase means a slot
    // that calls liveStreams() no longer finds the stream.
    const QString streamId = live->streamId;
    m_liveStreams.erase(live);
    Q_EMIT streamEnded(streamId);
}
