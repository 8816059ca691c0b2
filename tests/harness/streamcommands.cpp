/*
 * Drives live streaming on a node from JSON commands. Each command answers at once with a JSON
 * object, while later happenings such as announcements, chat lines and kicks go out as driver
 * events. One long-lived NodeStreaming object, captured by the command handlers, owns the router,
 * the capture manager and the two sessions. Frames and audio that arrive while watching are only
 * counted, so a test polls streamStatus for them. Going live comes before stopping or kicking, and
 * watching before leaving.
 */
#include "streamcommands.h"

#include "network/networkmanager.h"
#include "nodedriver.h"
#include "streaming/networkstreamtransport.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamdecoder.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"

#include <QGuiApplication>
#include <QJsonArray>

#include <memory>

namespace {

// Only refusals carry "ok"; the successful replies of NodeStreaming leave it out.
QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

// What a node's viewing session has received so far.
struct ViewingTally
{
    int frames = 0;
    // A default QSize is -1 by -1, which is what streamStatus reports as frameWidth and
    // frameHeight until a frame arrives.
    QSize lastFrameSize;
    QStringList frameSizes; // every size shown, once, as "WxH"
    int audioBlocks = 0;
    int audioRate = 0;
    int audioChannels = 0;
    // -1 until the session reports a count, so that a reported 0 can be told apart from no report.
    int viewerCount = -1;
};

// The node's streaming: one route onto the network manager, one capture manager on the
// node's display, at most one broadcast and one viewing at a time (as the hub runs them).
class NodeStreaming : public QObject
{
public:
    // These connections belong to the router and the capture manager, not to a session, so
    // announcements are reported even on a node that neither broadcasts nor watches.
    explicit NodeStreaming(NetworkManager* network)
        : m_transport(network)
        , m_router(&m_transport)
    {
        connect(&m_router, &StreamRouter::streamAnnounced, this,
            [](const QString& streamId, const QString& streamerId, const QString& streamerName,
                const QString& title, const QString&) {
                NodeDriver::emitEvent(QStringLiteral("streamAnnounced"),
                    { { "streamId", streamId }, { "streamerId", streamerId },
                        { "streamerName", streamerName }, { "title", title } });
            });
        // Reported as "streamUnlisted" to keep it apart from "streamEnded", which comes from the
        // viewing session of this node.
        connect(&m_router, &StreamRouter::streamEnded, this, [](const QString& streamId) {
            NodeDriver::emitEvent(QStringLiteral("streamUnlisted"), { { "streamId", streamId } });
        });
        connect(&m_capture, &StreamCaptureManager::captureError, this, [](const QString& error) {
            NodeDriver::emitEvent(QStringLiteral("streamCaptureError"), { { "error", error } });
        });
    }

    QJsonObject goLive(const QJsonObject& command)
    {
        // Only an active broadcast refuses the command; one that has ended is still held and is
        // replaced below.
        if (m_broadcast && m_broadcast->isActive()) {
            return failure(QStringLiteral("this node is already live"));
        }
        m_capture.setScreenSource(QGuiApplication::primaryScreen());
        m_broadcast = std::make_unique<StreamSession>(&m_router, &m_capture);
        watchChat(*m_broadcast);
        connect(m_broadcast.get(), &StreamSession::frameSent, this, [this] { ++m_framesSent; });
        // The width alone decides, so the height must come with it: {"width": 640} without a
        // height gives QSize(640, 0).
        if (command.contains("width")) {
            m_broadcast->setResolution(
                QSize(command.value("width").toInt(), command.value("height").toInt()));
        }
        // toInt falls back to its argument when the key is absent and also when the value is no
        // whole number, so "fps": 29.5 gives the default rate.
        m_broadcast->setFrameRate(command.value("fps").toInt(StreamCaptureManager::DefaultFrameRate));
        m_broadcast->setQuality(command.value("quality").toInt(50));
        // The flags arrive as one integer. Left out, they mean screen and chat; any other
        // component has to be asked for.
        const auto components = StreamSession::Components::fromInt(
            command.value("components").toInt(StreamSession::Screen | StreamSession::Chat));
        if (!m_broadcast->startBroadcasting(
                command.value("title").toString(), command.value("description").toString(), components)) {
            return failure(QStringLiteral("the broadcast did not start"));
        }
        return QJsonObject { { "streamId", m_broadcast->streamInfo().streamId } };
    }

    // The session is kept after it stops, so streamStatus can still report its viewers and the
    // frames sent.
    QJsonObject stop()
    {
        if (!m_broadcast || !m_broadcast->isActive()) {
            return failure(QStringLiteral("this node is not live"));
        }
        m_broadcast->stopBroadcasting();
        return {};
    }

    QJsonObject watch(const QJsonObject& command)
    {
        if (m_viewing && m_viewing->isActive()) {
            return failure(QStringLiteral("this node is already watching a stream"));
        }
        // The assignment destroys the previous viewing, and its signal connections with it, so an
        // old session cannot add to the new tally. The reset comes after that, which also wipes
        // anything counted up to then.
        m_viewing = std::make_unique<StreamSession>(&m_router);
        m_viewing->setAudioPlaybackEnabled(command.value("playAudio").toBool(false));
        m_tally = ViewingTally();
        StreamSession* session = m_viewing.get();
        watchChat(*session);
        // Connected before startViewing, so nothing the session signals while starting is missed.
        connect(session, &StreamSession::frameReady, this, [this](const QImage& frame) {
            ++m_tally.frames;
            m_tally.lastFrameSize = frame.size();
            // Sizes stay in the order they first appeared: frames of 1280x720, 640x360 and
            // 1280x720 again leave two entries, while frames counts 3.
            const QString size = QStringLiteral("%1x%2").arg(frame.width()).arg(frame.height());
            if (!m_tally.frameSizes.contains(size)) {
                m_tally.frameSizes.append(size);
            }
        });
        // The samples are dropped; rate and channels are those of the latest block.
        connect(session, &StreamSession::audioReceived, this,
            [this](const QByteArray&, int sampleRate, int channels) {
                ++m_tally.audioBlocks;
                m_tally.audioRate = sampleRate;
                m_tally.audioChannels = channels;
            });
        connect(session, &StreamSession::viewerCountChanged, this,
            [this](int count) { m_tally.viewerCount = count; });
        connect(session, &StreamSession::kicked, this, [](const QString& reason) {
            NodeDriver::emitEvent(QStringLiteral("streamKicked"), { { "reason", reason } });
        });
        connect(session, &StreamSession::streamEnded, this,
            [] { NodeDriver::emitEvent(QStringLiteral("streamEnded")); });
        const bool started = session->startViewing(
            command.value("streamId").toString(), command.value("streamerId").toString());
        return started ? QJsonObject() : failure(QStringLiteral("the viewing did not start"));
    }

    // Leaving keeps the session and its tally, so the totals can be read until the next
    // streamWatch.
    QJsonObject leave()
    {
        if (!m_viewing || !m_viewing->isActive()) {
            return failure(QStringLiteral("this node is not watching"));
        }
        m_viewing->leaveStream();
        return {};
    }

    // Needs a broadcast to exist, not to be active.
    QJsonObject kick(const QJsonObject& command)
    {
        if (!m_broadcast) {
            return failure(QStringLiteral("this node has no broadcast"));
        }
        m_broadcast->kickViewer(command.value("peer").toString());
        return {};
    }

    QJsonObject chat(const QJsonObject& command)
    {
        // An active broadcast wins, so a node that is live and watching at once chats in its own
        // stream. Otherwise the viewing session is taken, active or not.
        StreamSession* session
            = (m_broadcast && m_broadcast->isActive()) ? m_broadcast.get() : m_viewing.get();
        if (!session) {
            return failure(QStringLiteral("this node has no stream to chat in"));
        }
        session->sendChatMessage(command.value("message").toString());
        return {};
    }

    // The keys of a side appear only once that side has had a session: a node that has only
    // watched has no "live" key, and one that has done neither answers {}.
    QJsonObject status() const
    {
        QJsonObject reply;
        if (m_broadcast) {
            QJsonArray viewers;
            for (const StreamSession::ViewerInfo& viewer : m_broadcast->viewers()) {
                viewers.append(QJsonObject { { "peerId", viewer.peerId }, { "username", viewer.username } });
            }
            reply.insert("live", m_broadcast->isActive());
            reply.insert("viewers", viewers);
            reply.insert("framesSent", m_framesSent);
        }
        if (m_viewing) {
            // Relies on a viewing session having a decoder for as long as it exists, also after
            // the stream was left.
            const StreamDecoder* decoder = m_viewing->decoder();
            reply.insert("viewing", m_viewing->isActive());
            reply.insert("welcomed", m_viewing->isWelcomed());
            reply.insert("framesShown", m_tally.frames);
            reply.insert("frameWidth", m_tally.lastFrameSize.width());
            reply.insert("frameHeight", m_tally.lastFrameSize.height());
            reply.insert("frameSizes", QJsonArray::fromStringList(m_tally.frameSizes));
            reply.insert("audioBlocks", m_tally.audioBlocks);
            reply.insert("audioRate", m_tally.audioRate);
            reply.insert("audioChannels", m_tally.audioChannels);
            reply.insert("viewerCount", m_tally.viewerCount);
            reply.insert("chunksRejected", decoder->chunksRejected());
            reply.insert("pendingBytes", decoder->pendingBytes());
        }
        return reply;
    }

    // Asks the router, not a session, so it works on a node that has never watched.
    QJsonObject list() const
    {
        QJsonArray streams;
        for (const StreamRouter::LiveStream& stream : m_router.liveStreams()) {
            streams.append(QJsonObject { { "streamId", stream.streamId }, { "streamerId", stream.streamerId },
                { "streamerName", stream.streamerName }, { "title", stream.title } });
        }
        return QJsonObject { { "streams", streams } };
    }

    // The same message to one peer, again and again: a misbehaving peer's flood.
    QJsonObject sendRaw(const QJsonObject& command)
    {
        const QString peer = command.value("peer").toString();
        const QJsonObject message = command.value("message").toObject();
        // Clamped to 1 to 1000: a missing or zero repeat sends once, and 5000 sends 1000 times.
        const int repeat = qBound(1, command.value("repeat").toInt(1), 1000);
        int sent = 0;
        for (int index = 0; index < repeat; ++index) {
            // Counts the sends the router accepted, so "sent" may be lower than the number of
            // tries.
            sent += m_router.sendMessageToPeer(peer, message) ? 1 : 0;
        }
        return QJsonObject { { "sent", sent } };
    }

private:
    // Used for both kinds of session; the event does not say which of the two the line came
    // through.
    void watchChat(StreamSession& session)
    {
        connect(&session, &StreamSession::chatMessageReceived, this,
            [](const QString& username, const QString& message, qint64, bool fromStreamer) {
                NodeDriver::emitEvent(QStringLiteral("streamChat"),
                    { { "username", username }, { "message", message }, { "fromStreamer", fromStreamer } });
            });
    }

    // The order of these members matters. The router is built on the transport, and members are
    // destroyed in reverse, so the sessions go first, while the router and capture manager they
    // point to still exist.
    NetworkStreamTransport m_transport;
    StreamRouter m_router;
    StreamCaptureManager m_capture;
    std::unique_ptr<StreamSession> m_broadcast;
    std::unique_ptr<StreamSession> m_viewing;
    ViewingTally m_tally;
    // Runs on over successive broadcasts, unlike the tally; the frames of one broadcast are the
    // difference of two readings.
    int m_framesSent = 0;
};

} // namespace

// The bool exists only so that its initialiser makes the call at program start.
static const bool registered = NodeDriver::addCommandSet(&StreamCommands::registerOn);

void StreamCommands::registerOn(NodeDriver& driver)
{
    // Made once the services exist; ended while the network is still up, so that a running
    // broadcast or viewing says goodbye to its peers as the node closes.
    auto* streaming = new NodeStreaming(driver.network());
    // The parent covers a driver destroyed without aboutToQuit. Deleting the object earlier takes
    // it off its parent, so it is not deleted twice.
    streaming->setParent(&driver);
    // The handlers below hold the bare pointer, so none of them may run after this deletion.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &driver, [streaming] { delete streaming; });

    // {"title", "description", "components" (flags), "width", "height", "fps", "quality"}
    driver.registerCommand(
        "streamGoLive", [streaming](const QJsonObject& command) { return streaming->goLive(command); });
    driver.registerCommand("streamStop", [streaming](const QJsonObject&) { return streaming->stop(); });
    // {"streamId", "streamerId", "playAudio" (default false)}
    driver.registerCommand(
        "streamWatch", [streaming](const QJsonObject& command) { return streaming->watch(command); });
    driver.registerCommand("streamLeave", [streaming](const QJsonObject&) { return streaming->leave(); });
    // {"peer": user id}
    driver.registerCommand(
        "streamKick", [streaming](const QJsonObject& command) { return streaming->kick(command); });
    // {"message"}
    driver.registerCommand(
        "streamChat", [streaming](const QJsonObject& command) { return streaming->chat(command); });
    driver.registerCommand("streamStatus", [streaming](const QJsonObject&) { return streaming->status(); });
    driver.registerCommand("streamList", [streaming](const QJsonObject&) { return streaming->list(); });
    // {"peer", "message", "repeat" (at most 1000)}
    driver.registerCommand(
        "streamSendRaw", [streaming](const QJsonObject& command) { return streaming->sendRaw(command); });
}
