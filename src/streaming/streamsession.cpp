/*
 * Runs one live stream from either side: as broadcaster it captures, announces, admits viewers and
 * relays chat; as viewer it joins, waits for a welcome and follows its broadcaster. m_role and
 * m_isActive decide which handlers react, and m_streamInfo.streamId ties messages to the current
 * stream. Incoming messages arrive from the router in handleStreamMessage(), whose handlers check
 * role, stream and sender before they change anything. A broadcast ends in stopBroadcasting() and
 * a viewing in endViewing(), and both clear m_isActive before they emit their signals.
 */
#include "streaming/streamsession.h"

#include "streaming/streamaudioplayer.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamdecoder.h"
#include "streaming/streamencoder.h"
#include "streaming/streamrouter.h"

#include <QDateTime>
#include <QDebug>
#include <QMetaEnum>
#include <QTimer>
#include <QUuid>

namespace {
qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString text(const QJsonObject& message, const char* key)
{
    return message.value(QLatin1String(key)).toString();
}
} // namespace

// Leaves the capture manager null, so the other constructor creates one that belongs to this
// session.
StreamSession::StreamSession(StreamRouter* network, QObject* parent)
    : StreamSession(network, nullptr, parent)
{ }

StreamSession::StreamSession(StreamRouter* network, StreamCaptureManager* captureManager, QObject* parent)
    : QObject(parent)
    , m_networkManager(network)
    , m_captureManager(captureManager)
    , m_encoder(new StreamEncoder(this))
    , m_decoder(new StreamDecoder(this))
    , m_bandwidthTimer(new QTimer(this))
    , m_welcomeTimer(new QTimer(this))
{
    // A manager passed in stays the caller's. One created here is a child of the session and is
    // deleted with it.
    if (!m_captureManager) {
        m_captureManager = new StreamCaptureManager(this);
        m_ownsCaptureManager = true;
    }
    m_bandwidthTimer->setInterval(1000);
    connect(m_bandwidthTimer, &QTimer::timeout, this, &StreamSession::updateBandwidth);
    // One shot per join: joinStream() starts the timer, and the welcome or the end of viewing
    // stops it. The conditions are tested again when it fires, so it can only end a viewing that
    // is still waiting for its welcome.
    m_welcomeTimer->setSingleShot(true);
    m_welcomeTimer->setInterval(DefaultWelcomeTimeoutMs);
    connect(m_welcomeTimer, &QTimer::timeout, this, [this] {
        if (m_isActive && m_role == Viewer && !m_welcomed) {
            endViewing(ViewingEnd::NoWelcome);
        }
    });
    setupConnections();
}

// Tells the other side before the session goes away. This works in the destructor body because the
// child objects, such as timers and decoder, are deleted only later by the QObject base.
StreamSession::~StreamSession()
{
    if (m_isActive) {
        if (m_role == Viewer) {
            leaveStream();
        } else {
            stopBroadcasting();
        }
    }
}

// Wires both directions at once: captured pictures and sound for broadcasting, decoded pictures
// and router messages for viewing. The connections stay for the session's lifetime, so each
// handler has to check for itself whether it applies.
void StreamSession::setupConnections()
{
    connect(m_captureManager, &StreamCaptureManager::screenFrameCaptured, this,
        &StreamSession::onScreenFrameCaptured);
    connect(m_captureManager, &StreamCaptureManager::webcamFrameCaptured, this,
        &StreamSession::onWebcamFrameCaptured);
    connect(m_captureManager, &StreamCaptureManager::audioSamplesCaptured, this,
        &StreamSession::onAudioSamplesCaptured);
    connect(
        m_captureManager, &StreamCaptureManager::audioLevelChanged, this, &StreamSession::audioLevelChanged);
    connect(m_decoder, &StreamDecoder::videoFrameDecoded, this, &StreamSession::onVideoFrameDecoded);
    if (m_networkManager) {
        connect(m_networkManager, &StreamRouter::streamMessageReceived, this,
            &StreamSession::handleStreamMessage);
        connect(m_networkManager, &StreamRouter::peerLeft, this, &StreamSession::onPeerLeft);
    }
}

// Gives the set flags by name, joined with "|", for readable log lines.
QString StreamSession::componentNames(Components components)
{
    return QString::fromLatin1(QMetaEnum::fromType<Components>().valueToKeys(int(components)));
}

// ---- broadcaster ----

void StreamSession::startBroadcasting()
{
    qDebug() << "[StreamSession] startBroadcasting() called";
    // One session object does one thing at a time: a running broadcast or viewing must end before
    // a broadcast can start.
    if (m_isActive) {
        qWarning() << "[StreamSession] Already in an active session";
        return;
    }
    m_role = Broadcaster;
    // Each broadcast gets a fresh id, so late messages that carry the id of an earlier one fail
    // isOwnStream().
    m_streamInfo.streamId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    qDebug() << "[StreamSession] Generated streamId:" << m_streamInfo.streamId;
    if (!m_networkManager) {
        qCritical() << "[StreamSession] FATAL: m_networkManager is null!";
        return;
    }
    // Set before the announcement is built, since receivers drop an announcement whose streamerId
    // is not its sender.
    m_streamInfo.streamerId = m_networkManager->localUserId();
    m_streamInfo.streamerName = m_networkManager->localUsername();
    m_streamInfo.startTime = now();
    m_streamInfo.viewerCount = 0;
    m_viewers.clear();
    m_chatTimes.clear();
    qDebug() << "[StreamSession] Starting broadcast:" << m_streamInfo.title << "ID:" << m_streamInfo.streamId;
    m_captureManager->startCapture();
    // The announcement must go first: a receiving router lists a stream on stream_announce, and
    // stream_start only updates an entry that is already listed.
    sendStreamAnnouncement();
    sendStreamStart();
    m_isActive = true;
    m_bandwidthTimer->start();
    Q_EMIT sessionStarted(m_streamInfo.streamId);
    qDebug() << "[StreamSession] startBroadcasting() complete";
}

// The settings go in first because startBroadcasting() announces them and starts capture with
// them. The result is false when there is no network to broadcast on.
bool StreamSession::startBroadcasting(const QString& title, const QString& description, Components components)
{
    m_streamInfo.title = title;
    m_streamInfo.description = description;
    setComponents(components);
    startBroadcasting();
    return m_isActive;
}

// Does nothing unless a broadcast is running, so a second call is harmless and emits no second
// pair of signals. Viewers are dropped without a viewerLeft for each; sessionEnded and streamEnded
// stand for all of them.
void StreamSession::stopBroadcasting()
{
    if (!m_isActive || m_role != Broadcaster) {
        return;
    }
    qDebug() << "[StreamSession] Stopping broadcast:" << m_streamInfo.streamId;
    m_captureManager->stopCapture();
    sendStreamStop();
    m_isActive = false;
    m_bandwidthTimer->stop();
    m_viewers.clear();
    m_chatTimes.clear();
    // A later broadcast must not show this one's pictures, least of all a webcam now off.
    m_lastScreenFrame = QImage();
    m_lastWebcamFrame = QImage();
    Q_EMIT sessionEnded();
    Q_EMIT streamEnded();
}

// Goes to the whole network, since peers learn from it that there is a stream to join. Components
// travel as an integer bit mask and the resolution as text, so 1280 by 720 is sent as "1280x720".
void StreamSession::sendStreamAnnouncement()
{
    QJsonObject message { { "type", "stream_announce" }, { "streamId", m_streamInfo.streamId },
        { "title", m_streamInfo.title }, { "description", m_streamInfo.description },
        { "streamerId", m_streamInfo.streamerId }, { "streamerName", m_streamInfo.streamerName },
        { "components", int(m_streamInfo.components) },
        { "resolution",
            QStringLiteral("%1x%2")
                .arg(m_streamInfo.resolution.width())
                .arg(m_streamInfo.resolution.height()) },
        { "fps", m_streamInfo.fps } };
    qDebug() << "[StreamSession] Sending stream_announce:" << m_streamInfo.title
             << "streamerId:" << m_streamInfo.streamerId;
    m_networkManager->broadcastMessage(message);
}

// Two similar keys with different meanings: "streamId" is the stream, "stream_id" the streamer's
// user id. Receiving routers compare "stream_id" with the sender, so swapping the two would get
// the message dropped.
void StreamSession::sendStreamStart()
{
    m_networkManager->broadcastMessage(QJsonObject { { "type", "stream_start" },
        { "streamId", m_streamInfo.streamId }, { "stream_id", m_streamInfo.streamerId },
        { "streamer_name", m_streamInfo.streamerName }, { "stream_title", m_streamInfo.title },
        { "stream_description", m_streamInfo.description }, { "timestamp", m_streamInfo.startTime } });
}

// Carries both ids because two checks depend on them: the receiving router matches "stream_id"
// with the sender, and a viewer's session matches "streamId" with the stream it watches.
void StreamSession::sendStreamStop()
{
    if (!m_networkManager) {
        return;
    }
    m_networkManager->broadcastMessage(
        QJsonObject { { "type", "stream_stop" }, { "streamId", m_streamInfo.streamId },
            { "stream_id", m_streamInfo.streamerId }, { "timestamp", now() } });
}

void StreamSession::sendViewerCount()
{
    broadcastToViewers(QJsonObject { { "type", "stream_viewers" }, { "streamId", m_streamInfo.streamId },
        { "count", int(m_viewers.size()) } });
}

// Sends to each admitted viewer separately, unlike the router's broadcastMessage(), which
// addresses the whole network.
void StreamSession::broadcastToViewers(const QJsonObject& message)
{
    if (!m_networkManager) {
        return;
    }
    for (const ViewerInfo& viewer : std::as_const(m_viewers)) {
        m_networkManager->sendMessageToPeer(viewer.peerId, message);
    }
}

// Returns the position in m_viewers or -1. The position holds only until the list changes.
int StreamSession::viewerIndex(const QString& peerId) const
{
    for (int i = 0; i < m_viewers.size(); ++i) {
        if (m_viewers.at(i).peerId == peerId) {
            return i;
        }
    }
    return -1;
}

// Shared by leaving, kicking and disconnecting. An unknown peer is ignored, so a viewer who leaves
// and then disconnects is counted out once.
void StreamSession::removeViewer(const QString& peerId)
{
    const int index = viewerIndex(peerId);
    if (index < 0) {
        return;
    }
    // Taken out before anything is reported, so the signal and the message carry the new number:
    // when one of three viewers leaves, the other two are told 2.
    const ViewerInfo viewer = m_viewers.takeAt(index);
    m_chatTimes.remove(peerId);
    qDebug() << "[StreamSession] Viewer left:" << viewer.username << "Remaining:" << m_viewers.size();
    Q_EMIT viewerLeft(peerId);
    Q_EMIT viewerCountChanged(int(m_viewers.size()));
    sendViewerCount();
}

void StreamSession::kickViewer(const QString& peerId)
{
    if (m_role != Broadcaster || viewerIndex(peerId) < 0 || !m_networkManager) {
        return;
    }
    // The kick is sent before removeViewer(), which then reports the departure and the new count
    // to those who remain.
    m_networkManager->sendMessageToPeer(peerId,
        QJsonObject { { "type", "stream_kick" }, { "streamId", m_streamInfo.streamId },
            { "reason", "Kicked by streamer" } });
    removeViewer(peerId);
}

// Admits a viewer under the sender id given by the router and the name the network knows for it.
// The "peerId" and "username" members of the message are not used here.
void StreamSession::handleStreamJoin(const QString& senderId, const QJsonObject& message)
{
    // An idle broadcaster admits nobody: there is nothing to watch.
    if (m_role != Broadcaster || !m_isActive || !isOwnStream(message)) {
        return;
    }
    // Decided before the list changes, because it selects both whether to append and who receives
    // the count below.
    const bool known = viewerIndex(senderId) >= 0;
    if (!known) {
        QString username = m_networkManager->peerUsername(senderId);
        if (username.isEmpty()) {
            username = senderId;
        }
        m_viewers.append(ViewerInfo { senderId, username, now() });
        qDebug() << "[StreamSession] Viewer joined:" << username << "Total:" << m_viewers.size();
    }
    qDebug() << "[StreamSession] Sending stream_welcome to" << senderId << "title:" << m_streamInfo.title
             << "components:" << componentNames(m_streamInfo.components);
    // The welcome goes out before the viewer count and tells the viewer which components the
    // stream has. Without it the viewer's session ends when its welcome timer fires.
    m_networkManager->sendMessageToPeer(senderId,
        QJsonObject { { "type", "stream_welcome" }, { "streamId", m_streamInfo.streamId },
            { "title", m_streamInfo.title }, { "description", m_streamInfo.description },
            { "components", int(m_streamInfo.components) } });
    if (known) {
        // A repeated join only repeats the welcome and the count, to that viewer alone.
        m_networkManager->sendMessageToPeer(senderId,
            QJsonObject { { "type", "stream_viewers" }, { "streamId", m_streamInfo.streamId },
                { "count", int(m_viewers.size()) } });
        return;
    }
    // On this path the newcomer was just appended, so last() is its entry.
    Q_EMIT viewerJoined(senderId, m_viewers.last().username);
    Q_EMIT viewerCountChanged(int(m_viewers.size()));
    sendViewerCount();
}

// Needs no m_isActive check, because stopping a broadcast empties the viewer list and
// removeViewer() then finds nobody.
void StreamSession::handleStreamLeave(const QString& senderId, const QJsonObject& message)
{
    if (m_role != Broadcaster || !isOwnStream(message)) {
        return;
    }
    removeViewer(senderId);
}

// To a broadcaster any lost peer may have been a viewer, and removeViewer() ignores the rest. To a
// viewer only the loss of its own broadcaster matters.
void StreamSession::onPeerLeft(const QString& userId)
{
    if (m_role == Broadcaster) {
        removeViewer(userId);
    } else if (m_isActive && userId == m_streamInfo.streamerId) {
        endViewing(ViewingEnd::BroadcasterGone);
    }
}

// ---- viewer ----

void StreamSession::joinStream(const QString& broadcasterId, const QString& streamId)
{
    // Checked before any state changes, so a refused join leaves the running session's stream info
    // intact.
    if (m_isActive) {
        qWarning() << "[StreamSession] Already in an active session";
        return;
    }
    m_role = Viewer;
    m_welcomed = false;
    m_streamInfo.streamId = streamId;
    m_streamInfo.streamerId = broadcasterId;
    // Nothing is known about the content until the welcome arrives. With no components set,
    // sendChatMessage() refuses to send until then.
    m_streamInfo.components = None;
    m_streamInfo.viewerCount = 0;
    qDebug() << "[StreamSession] Joining stream:" << streamId << "from" << broadcasterId;
    if (m_networkManager) {
        qDebug() << "[StreamSession] Sending stream_join to broadcaster:" << broadcasterId;
        m_networkManager->sendMessageToPeer(broadcasterId,
            QJsonObject { { "type", "stream_join" }, { "streamId", streamId },
                { "peerId", m_networkManager->localUserId() },
                { "username", m_networkManager->localUsername() } });
    }
    m_isActive = true;
    // Started even when no join could be sent, so a viewing without a network also ends with
    // NoWelcome instead of waiting forever.
    m_welcomeTimer->start();
    Q_EMIT sessionStarted(streamId);
}

// Takes the stream id first, while joinStream() takes the broadcaster first. Both are strings, so
// the compiler does not notice a swapped pair.
bool StreamSession::startViewing(const QString& streamId, const QString& broadcasterId)
{
    if (m_isActive) {
        qWarning() << "[StreamSession] Already in an active session";
        return false;
    }
    joinStream(broadcasterId, streamId);
    return m_isActive;
}

// The viewer's own decision to end. The broadcaster is told first, then endViewing() clears up
// locally without waiting for an answer.
void StreamSession::leaveStream()
{
    if (!m_isActive || m_role != Viewer) {
        return;
    }
    qDebug() << "[StreamSession] Leaving stream:" << m_streamInfo.streamId;
    if (m_networkManager) {
        m_networkManager->sendMessageToPeer(m_streamInfo.streamerId,
            QJsonObject { { "type", "stream_leave" }, { "streamId", m_streamInfo.streamId },
                { "peerId", m_networkManager->localUserId() } });
    }
    endViewing(ViewingEnd::Requested);
}

// Every end of a viewing comes through here, with the reason choosing the signals. Timer, decoder
// and audio are stopped before the first signal, so a slot may join another stream at once. Each
// reason emits sessionEnded, but only Stopped and BroadcasterGone add streamEnded, since after a
// kick or a voluntary leave the stream itself may go on.
void StreamSession::endViewing(ViewingEnd reason, const QString& detail)
{
    m_isActive = false;
    m_welcomeTimer->stop();
    m_decoder->clearBuffers();
    // The player is optional; without one there is no playback to stop.
    if (m_audioPlayer) {
        m_audioPlayer->stop();
    }
    switch (reason) {
    case ViewingEnd::Requested:
        Q_EMIT sessionEnded();
        break;
    case ViewingEnd::Stopped:
    case ViewingEnd::BroadcasterGone:
        qDebug() << "[StreamSession] Stream ended by broadcaster";
        Q_EMIT sessionEnded();
        Q_EMIT streamEnded();
        break;
    case ViewingEnd::Kicked:
        qDebug() << "[StreamSession] Removed from the stream by its broadcaster:" << detail;
        // Comes before sessionEnded, so the reason is known by the time the end is reported.
        Q_EMIT kicked(detail);
        Q_EMIT sessionEnded();
        break;
    case ViewingEnd::NoWelcome:
        qWarning() << "[StreamSession] No welcome from the broadcaster of" << m_streamInfo.streamId;
        Q_EMIT errorOccurred(
            QStringLiteral("The broadcaster did not answer the request to join the stream."));
        Q_EMIT sessionEnded();
        break;
    }
}

// The test for an empty id matters before the first session: a message without "streamId" reads as
// empty and would otherwise match.
bool StreamSession::isOwnStream(const QJsonObject& message) const
{
    return !m_streamInfo.streamId.isEmpty() && text(message, "streamId") == m_streamInfo.streamId;
}

// The common gate for the messages a viewer obeys: it must be viewing, the sender must be the
// broadcaster it joined, and the message must name that stream. A late message from a stream
// already left fails here.
bool StreamSession::isFromOwnBroadcaster(const QString& senderId, const QJsonObject& message) const
{
    return m_role == Viewer && m_isActive && !senderId.isEmpty() && senderId == m_streamInfo.streamerId
        && isOwnStream(message);
}

void StreamSession::handleStreamWelcome(const QString& senderId, const QJsonObject& message)
{
    if (!isFromOwnBroadcaster(senderId, message)) {
        return;
    }
    m_welcomed = true;
    // Stops the wait; if this were left out, only m_welcomed would keep the timer from ending the
    // viewing.
    m_welcomeTimer->stop();
    m_streamInfo.title = text(message, "title");
    m_streamInfo.description = text(message, "description");
    // The mask drops flags this side does not know, and a missing or non-numeric value becomes 0,
    // meaning no components.
    m_streamInfo.components = Components(message.value(QLatin1String("components")).toInt(0) & All);
    qDebug() << "[StreamSession] Received stream welcome - title:" << m_streamInfo.title
             << "components:" << componentNames(m_streamInfo.components);
}

void StreamSession::handleStreamViewers(const QString& senderId, const QJsonObject& message)
{
    if (!isFromOwnBroadcaster(senderId, message)) {
        return;
    }
    // A missing count becomes 0 and a negative one such as -3 is raised to 0.
    m_streamInfo.viewerCount = qMax(0, message.value(QLatin1String("count")).toInt(0));
    Q_EMIT viewerCountChanged(m_streamInfo.viewerCount);
}

void StreamSession::handleStreamKick(const QString& senderId, const QJsonObject& message)
{
    if (!isFromOwnBroadcaster(senderId, message)) {
        return;
    }
    // The reason is text from another peer, so its length is limited before it is logged and
    // passed on. An empty one is replaced by a standard text.
    QString reason = text(message, "reason").left(MaxChatLength);
    if (reason.isEmpty()) {
        reason = QStringLiteral("Kicked by streamer");
    }
    endViewing(ViewingEnd::Kicked, reason);
}

// Takes effect only for the stream being watched. Stops of other streams reach this session as
// well, as the router passes them all on.
void StreamSession::handleStreamStop(const QString& senderId, const QJsonObject& message)
{
    if (!isFromOwnBroadcaster(senderId, message)) {
        return;
    }
    endViewing(ViewingEnd::Stopped);
}

// ---- chat ----

bool StreamSession::allowChatFrom(const QString& peerId)
{
    // Sliding window per peer: at most ChatLinesPerWindow lines are accepted within ChatWindowMs.
    // The first line of a peer creates its empty list.
    const qint64 time = now();
    QList<qint64>& times = m_chatTimes[peerId];
    // Times are appended in order, so the expired ones sit at the front and the loop can stop at
    // the first that is recent enough.
    while (!times.isEmpty() && time - times.first() >= ChatWindowMs) {
        times.removeFirst();
    }
    // A refused line is not recorded. A peer that keeps sending is therefore heard again as soon
    // as its oldest accepted line leaves the window.
    if (times.size() >= ChatLinesPerWindow) {
        return false;
    }
    times.append(time);
    return true;
}

void StreamSession::sendChatMessage(const QString& message)
{
    // Trimmed before it is cut, so leading blanks do not use up the length, and a line of blanks
    // alone counts as empty.
    const QString line = message.trimmed().left(MaxChatLength);
    if (!m_isActive || !(m_streamInfo.components & Chat) || line.isEmpty() || !m_networkManager) {
        qDebug() << "[StreamSession] Chat blocked - not active or chat not enabled";
        return;
    }
    const qint64 time = now();
    // A viewer's line goes to the broadcaster alone and is not shown here yet. It appears when the
    // broadcaster relays it to all viewers, its author included.
    if (m_role == Viewer) {
        qDebug() << "[StreamSession] Viewer sending chat to broadcaster:" << m_streamInfo.streamerId;
        m_networkManager->sendMessageToPeer(m_streamInfo.streamerId,
            QJsonObject { { "type", "stream_chat" }, { "streamId", m_streamInfo.streamId },
                { "username", m_networkManager->localUsername() }, { "message", line },
                { "timestamp", time } });
        return;
    }
    qDebug() << "[StreamSession] Broadcasting to" << m_viewers.size() << "viewers";
    broadcastToViewers(QJsonObject { { "type", "stream_chat" }, { "streamId", m_streamInfo.streamId },
        { "username", m_streamInfo.streamerName }, { "senderId", m_streamInfo.streamerId },
        { "message", line }, { "timestamp", time } });
    // The broadcaster gets no relay of its own line, so it is reported locally, with the last
    // argument marking it as the streamer's.
    Q_EMIT chatMessageReceived(m_streamInfo.streamerName, line, time, true);
}

// Plays two parts: the broadcaster checks a viewer's line and relays it, while a viewer shows what
// was relayed. Both trim and shorten the text again rather than rely on the sender having done so.
void StreamSession::handleStreamChat(const QString& senderId, const QJsonObject& message)
{
    const QString line = text(message, "message").trimmed().left(MaxChatLength);
    if (line.isEmpty()) {
        return;
    }
    if (m_role == Broadcaster) {
        // Only an admitted viewer of this stream may chat, under the name of its connection.
        const int index = viewerIndex(senderId);
        if (!m_isActive || !isOwnStream(message) || index < 0 || !(m_streamInfo.components & Chat)) {
            return;
        }
        // Comes after the other checks because an accepted call uses up one line of the sender's
        // allowance.
        if (!allowChatFrom(senderId)) {
            qDebug() << "[StreamSession] Dropping chat from" << senderId << "- too many lines";
            return;
        }
        const QString username = m_viewers.at(index).username;
        // The relay carries the broadcaster's time, not the one in the incoming message, so all
        // viewers see timestamps from one clock.
        const qint64 time = now();
        qDebug() << "[StreamSession] Broadcasting chat to" << m_viewers.size() << "viewers";
        // Name and sender id come from the viewer list and the connection, so a line cannot appear
        // under a name its author put into the message.
        broadcastToViewers(QJsonObject { { "type", "stream_chat" }, { "streamId", m_streamInfo.streamId },
            { "username", username }, { "senderId", senderId }, { "message", line }, { "timestamp", time } });
        Q_EMIT chatMessageReceived(username, line, time, false);
        return;
    }
    // A viewer shows what its own broadcaster relays, and nothing else.
    if (!isFromOwnBroadcaster(senderId, message)) {
        return;
    }
    // The relay names the original author in "senderId"; the message itself comes from the
    // broadcaster in every case.
    const bool fromStreamer = text(message, "senderId") == m_streamInfo.streamerId;
    Q_EMIT chatMessageReceived(text(message, "username").left(MaxChatLength), line,
        message.value(QLatin1String("timestamp")).toInteger(0), fromStreamer);
}

// ---- dispatch ----

void StreamSession::handleStreamMessage(const QString& senderId, const QJsonObject& message)
{
    // Both roles receive every type, and each handler decides whether it applies: a broadcaster
    // ignores a welcome, a viewer ignores a join. Unknown types fall through without effect.
    const QString type = text(message, "type");
    // Announcements and starts are only logged, as they change nothing in a session that is
    // already set up.
    if (type == QLatin1String("stream_announce")) {
        qDebug() << "[StreamSession] Stream announced:" << text(message, "title") << "by"
                 << text(message, "streamerName");
    } else if (type == QLatin1String("stream_start")) {
        qDebug() << "[StreamSession] Stream started:" << text(message, "streamId");
    } else if (type == QLatin1String("stream_stop")) {
        handleStreamStop(senderId, message);
    } else if (type == QLatin1String("stream_join")) {
        handleStreamJoin(senderId, message);
    } else if (type == QLatin1String("stream_welcome")) {
        handleStreamWelcome(senderId, message);
    } else if (type == QLatin1String("stream_leave")) {
        handleStreamLeave(senderId, message);
    } else if (type == QLatin1String("stream_frame") || type == QLatin1String("stream_frame_chunk")) {
        // Whole frames and pieces of a frame share one handler, which receives the full message
        // and so can tell them apart by type.
        handleStreamFrame(senderId, message);
    } else if (type == QLatin1String("stream_audio")) {
        handleStreamAudio(senderId, message);
    } else if (type == QLatin1String("stream_chat")) {
        handleStreamChat(senderId, message);
    } else if (type == QLatin1String("stream_viewers")) {
        handleStreamViewers(senderId, message);
    } else if (type == QLatin1String("stream_kick")) {
        handleStreamKick(senderId, message);
    }
}

// ---- settings ----

void StreamSession::setStreamTitle(const QString& title)
{
    // Changes the local copy only. Viewers already admitted are not told; later joiners read the
    // new title in their welcome.
    m_streamInfo.title = title;
}

void StreamSession::setStreamDescription(const QString& description)
{
    m_streamInfo.description = description;
}

// Screen, webcam and audio switch a capture source on or off. Chat has no source, so its flag is
// looked up whenever a line is sent or relayed.
void StreamSession::setComponents(Components components)
{
    m_streamInfo.components = components;
    m_captureManager->setScreenCaptureEnabled(components.testFlag(Screen));
    m_captureManager->setWebcamEnabled(components.testFlag(Webcam));
    m_captureManager->setAudioEnabled(components.testFlag(Audio));
}

// Applies from the next encoded picture; the encoder limits the value to 1..100.
void StreamSession::setQuality(int quality)
{
    m_encoder->setVideoQuality(quality);
}

// Three places must agree: the announcement reads m_streamInfo, the capture manager grabs pictures
// and the encoder scales them.
void StreamSession::setResolution(const QSize& resolution)
{
    m_streamInfo.resolution = resolution;
    m_captureManager->setResolution(resolution);
    m_encoder->setVideoResolution(resolution);
}

// Bounded here as well as in the encoder, because the announcement quotes this copy: 0 is
// announced as 1 and 120 as 60.
void StreamSession::setFrameRate(int fps)
{
    m_streamInfo.fps = qBound(1, fps, 60);
    m_captureManager->setFrameRate(fps);
    m_encoder->setVideoFps(fps);
}

// Switching off silences a running player at once. Switching on only sets the flag and starts
// nothing by itself.
void StreamSession::setAudioPlaybackEnabled(bool enabled)
{
    m_audioPlaybackEnabled = enabled;
    if (!enabled && m_audioPlayer) {
        m_audioPlayer->stop();
    }
}

void StreamSession::setWelcomeTimeout(int milliseconds)
{
    // At least 1 ms, because an interval of 0 would fire as soon as the event loop runs. If the
    // timer is already running, the wait starts over with the new length.
    m_welcomeTimer->setInterval(qMax(1, milliseconds));
}

// Asks the capture manager for its latest picture and not m_lastScreenFrame, which
// stopBroadcasting() clears.
QImage StreamSession::getScreenPreview() const
{
    return m_captureManager->getLastScreenFrame();
}

// Shows this side's own camera picture, not one received from a broadcaster.
QImage StreamSession::getWebcamPreview() const
{
    return m_captureManager->getLastWebcamFrame();
}
