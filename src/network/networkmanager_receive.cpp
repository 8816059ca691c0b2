// Reading, decoding, attribution and dispatch of received messages.
#include "networkmanager.h"

#include "core/loggingutils.h"
#include "network/peermessagecodec.h"
#include "network/relaydatatext.h"
#include "network/relayservice.h"

#include <QDateTime>
#include <QDebug>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QSet>
#include <QTcpSocket>

namespace {

// Live-stream media: far too many to log one by one.
const QSet<QString>& highFrequencyTypes()
{
    static const QSet<QString> types { QStringLiteral("stream_frame"), QStringLiteral("stream_frame_chunk"),
        QStringLiteral("stream_audio") };
    return types;
}

// Stream media and control go only to the stream signal, never on the general bus.
const QSet<QString>& streamingTypes()
{
    static const QSet<QString> types { QStringLiteral("stream_frame"), QStringLiteral("stream_frame_chunk"),
        QStringLiteral("stream_audio"), QStringLiteral("stream_viewers"), QStringLiteral("stream_welcome"),
        QStringLiteral("stream_kick"), QStringLiteral("stream_join"), QStringLiteral("stream_leave") };
    return types;
}

// Chunks of files: nearly all Base64, asked for by one service and read only by its handlers.
// Nothing on the bus reads them, and the bus would make a whole object of each.
const QSet<QString>& bulkDataTypes()
{
    static const QSet<QString> types { QStringLiteral("attachment_chunk_response"),
        QStringLiteral("file_response") };
    return types;
}

// What a node gossips with broadcastUpdateMessage, and so also copies into the mesh as
// "__UPDATE_MSG__:" text, where no connection stands behind the sender: the ledger's
// transactions, blocks and chain requests, identity announcements, requests and updates, and
// the community messages. Each carries its own signature or merely asks to be answered over a
// session. Every other message speaks for a connection and comes only on one.
const QSet<QString>& meshCopyTypes()
{
    static const QSet<QString> types { QStringLiteral("transaction"), QStringLiteral("block"),
        QStringLiteral("sync_request"), QStringLiteral("identity_announcement"),
        QStringLiteral("identity_request"), QStringLiteral("identity_update"),
        QStringLiteral("community_create"), QStringLiteral("community_update"),
        QStringLiteral("community_delete"), QStringLiteral("community_archive"),
        QStringLiteral("community_unarchive"), QStringLiteral("community_leave"),
        QStringLiteral("membership_request"), QStringLiteral("membership_approved"),
        QStringLiteral("membership_rejected"), QStringLiteral("member_invited"),
        QStringLiteral("moderator_assigned"), QStringLiteral("moderator_removed"),
        QStringLiteral("user_banned"), QStringLiteral("user_unbanned") };
    return types;
}

constexpr qint64 StreamAnnounceRepeatMs = 5000;
constexpr qint64 StreamAnnounceMemoryMs = 30000;
constexpr int MaximumRememberedStreams = 1024;

} // namespace

void NetworkManager::onSocketReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket) {
        qCDebug(lcPeerInput) << "[NetworkManager] onSocketReadyRead: socket cast failed!";
        return;
    }
    readFrom(socket);
}

PeerConnection* NetworkManager::stillOpen(const QPointer<QTcpSocket>& socket, quint64 serial) const
{
    PeerConnection* connection = socket ? m_connections.find(socket) : nullptr;
    return connection && connection->serial() == serial ? connection : nullptr;
}

void NetworkManager::readFrom(QTcpSocket* socket)
{
    PeerConnection* connection = m_connections.find(socket);
    // While this connection's frames wait to be opened, its bytes wait in the socket and then
    // in TCP: a peer cannot make the node hold more than the inbox takes.
    if (connection && connection->inbox().isFull()) {
        return;
    }
    // Read by size rather than readAll: a read of exactly what one arrival brought hands over
    // Qt's own buffer instead of copying it.
    const QByteArray bytes = socket->read(socket->bytesAvailable());
    m_bytesReceived += bytes.size();
    if (!connection) {
        return;
    }
    if (bytes.isEmpty()) {
        qCDebug(lcPeerInput) << "[NetworkManager] onSocketReadyRead: socket" << socket << "no data available";
        return;
    }
    qCDebug(lcPeerInput) << "[NetworkManager] onSocketReadyRead: socket" << socket << "received"
                         << bytes.size() << "bytes";

    // Frames may refer to bytes, which outlive them here (and in the inbox, which keeps them).
    QList<QByteArray> frames;
    const PeerFramer::Result result = connection->framer().feedReferring(bytes, frames);
    const quint64 serial = connection->serial();
    const QPointer<QTcpSocket> guard(socket);
    // Handlers may close this connection; nothing of it is touched once it is gone.
    for (const QByteArray& frame : frames) {
        PeerConnection* current = stillOpen(guard, serial);
        if (!current) {
            return;
        }
        // Frames are handed on in order: once one waits in the inbox, every later one waits
        // behind it.
        if (current->inbox().isEmpty() && !PeerInbox::opensOffThread(frame, current->isSessionReady())) {
            handleFrame(current, frame);
            continue;
        }
        current->inbox().append(frame, bytes);
        openInbox(current);
    }
    if (!stillOpen(guard, serial)) {
        return;
    }
    if (result == PeerFramer::Result::FrameTooLarge) {
        qWarning() << "[NetworkManager] Socket buffer exceeded cap, closing connection from"
                   << socket->peerAddress().toString() << ": a message grew beyond" << m_maximumFrameBytes
                   << "bytes";
        rejectFrom(socket, QStringLiteral("a message beyond the size limit"));
        if (stillOpen(guard, serial)) {
            closeConnection(socket, true);
        }
        return;
    }
    if (m_connections.bufferedBytes() > m_connections.limits().maximumBufferedBytes) {
        qWarning() << "[NetworkManager] Unfinished messages of all peers exceed"
                   << m_connections.limits().maximumBufferedBytes << "bytes; closing the connection from"
                   << socket->peerAddress().toString();
        closeConnection(socket, true);
    }
}

void NetworkManager::openInbox(PeerConnection* connection)
{
    if (!connection->cipher()) {
        return;
    }
    const QPointer<QTcpSocket> socket(connection->socket());
    const quint64 serial = connection->serial();
    connection->inbox().startOpening(*connection->cipher(), this, [this, socket, serial] {
        drainInbox(socket, serial);
    });
}

void NetworkManager::drainInbox(const QPointer<QTcpSocket>& socket, quint64 serial)
{
    for (PeerConnection* connection = stillOpen(socket, serial); connection;
         connection = stillOpen(socket, serial)) {
        // A large envelope that reached the head before its turn to be opened is opened off
        // the thread too; until then the head waits.
        openInbox(connection);
        std::optional<PeerInbox::Next> next = connection->inbox().takeNext(connection->cipher());
        if (!next) {
            break;
        }
        if (!next->opened) {
            handleFrame(connection, next->frame);
        } else {
            handleOpened(connection, next->frame, next->opened->decoded, next->opened->relayText);
        }
    }
    PeerConnection* connection = stillOpen(socket, serial);
    if (!connection) {
        return;
    }
    if (connection->inbox().isEmpty() && connection->closesWhenDrained()) {
        closeHungUpConnection(socket);
        return;
    }
    openInbox(connection);
    // Bytes held back while the inbox was full are read now.
    if (!connection->inbox().isFull() && socket->bytesAvailable() > 0) {
        readFrom(socket);
    }
}

void NetworkManager::handleFrame(PeerConnection* connection, const QByteArray& frame)
{
    // Relay data is only recognised while the envelope is opened: it is taken once the
    // envelope's number has been checked, like every other message.
    QByteArray relayText;
    const auto recogniseRelayData = [&relayText](const QByteArray& text) {
        if (!RelayDataText::read(text)) {
            return false;
        }
        relayText = text;
        return true;
    };
    handleOpened(connection, frame, PeerMessageCodec::decode(frame, connection->cipher(), recogniseRelayData),
        relayText);
}

void NetworkManager::handleOpened(PeerConnection* connection, const QByteArray& frame,
    const PeerMessageCodec::Decoded& decoded, const QByteArray& relayText)
{
    QTcpSocket* socket = connection->socket();
    if (!decoded.counters.isEmpty()) {
        QString refusal;
        if (!connection->cipher()
            || !PeerMessageCodec::acceptCounters(decoded, *connection->cipher(), &refusal)) {
            // Sent again or left out on the way: someone on the path replays or holds back
            // envelopes, and the session can no longer be trusted to carry what the peer said.
            qWarning() << "[NetworkManager] Ending the session with" << socket->peerAddress().toString()
                       << "-" << refusal;
            closeConnection(socket, true);
            return;
        }
    }
    if (decoded.outcome != PeerMessageCodec::Outcome::Taken) {
        handleDecoded(connection, decoded);
        return;
    }
    const QPointer<QTcpSocket> guard(socket);
    const quint64 serial = connection->serial();
    if (takeRelayDataText(socket, relayText)) {
        return;
    }
    // Relay data the relay does not take is read as any other message; its number was taken.
    if (PeerConnection* current = stillOpen(guard, serial)) {
        handleDecoded(current, PeerMessageCodec::decode(frame, current->cipher()));
    }
}

void NetworkManager::handleDecoded(PeerConnection* connection, const PeerMessageCodec::Decoded& decoded)
{
    QTcpSocket* socket = connection->socket();
    switch (decoded.outcome) {
    case PeerMessageCodec::Outcome::Taken:
        return;
    case PeerMessageCodec::Outcome::Malformed:
        qWarning() << "[NetworkManager] JSON parse error:" << decoded.error;
        rejectFrom(socket, QStringLiteral("a malformed message"));
        return;
    case PeerMessageCodec::Outcome::NoSession:
        qWarning() << "[NetworkManager] Received encrypted message but no session key for socket" << socket
                   << "– dropping";
        rejectFrom(socket, QStringLiteral("an envelope without a session"));
        return;
    case PeerMessageCodec::Outcome::AuthenticationFailed:
        qWarning() << "[NetworkManager] Decryption/authentication failed – dropping message:"
                   << decoded.error;
        rejectFrom(socket, QStringLiteral("an envelope that does not authenticate"));
        return;
    case PeerMessageCodec::Outcome::TooDeep:
        qWarning() << "[NetworkManager] Dropping message:" << decoded.error;
        rejectFrom(socket, QStringLiteral("envelopes nested too deeply"));
        return;
    case PeerMessageCodec::Outcome::Plain: {
        // Once the session is ready, a message in the clear can only have been injected by
        // someone on the path: the peer itself encrypts everything after the key exchange.
        const QString type = decoded.message.value(QLatin1String("type")).toString();
        if (connection->isSessionReady() && type != QLatin1String("key_exchange")) {
            qWarning() << "[NetworkManager] Refusing plain" << type << "after the session is ready, from"
                       << socket->peerAddress().toString();
            rejectFrom(socket, QStringLiteral("a plain message after the session was ready"));
            return;
        }
        break;
    }
    case PeerMessageCodec::Outcome::Unwrapped:
        break;
    }
    Inbound inbound;
    inbound.socket = socket;
    inbound.encrypted = decoded.outcome == PeerMessageCodec::Outcome::Unwrapped;
    dispatch(inbound, decoded.message);
}

bool NetworkManager::takeRelayDataText(QTcpSocket* socket, const QByteArray& text)
{
    const std::optional<RelayDataText::View> relayData = RelayDataText::read(text);
    if (!relayData) {
        return false;
    }
    // What dispatch would do first for any message: a banned peer's traffic goes nowhere.
    const QString peerKey = senderKeyOf(socket);
    if (!peerKey.isEmpty() && isPeerBanned(peerKey)) {
        qCDebug(lcPeerInput) << "[NetworkManager] Dropping message from banned peer"
                             << PeerBanList::shortId(peerKey) << "type: relay_data";
        return true;
    }
    return m_relay->handleRelayDataText(relayData->sessionId, relayData->blob, text, socket);
}

void NetworkManager::processMessage(QTcpSocket* socket, const QJsonObject& message)
{
    // Without a connection nothing says who sent a message: an introduction, a peer list or
    // anything else that speaks for a connection would be anyone's word.
    if (!socket) {
        const QString type = message.value(QLatin1String("type")).toString();
        if (!meshCopyTypes().contains(type)) {
            qWarning() << "[NetworkManager] Refusing" << type
                       << "without a connection: only gossiped messages may come that way";
            return;
        }
    }
    Inbound inbound;
    inbound.socket = socket;
    dispatch(inbound, message);
}

void NetworkManager::processMessageFromPeer(
    const QString& peerKey, const PeerMessageBody& message, bool encrypted)
{
    Inbound inbound;
    inbound.peerKey = peerKey;
    inbound.peerKeyGiven = true;
    inbound.encrypted = encrypted;
    dispatch(inbound, message);
}

void NetworkManager::registerMessageHandler(
    const QString& type, QObject* context, MessageDispatcher::Handler handler)
{
    m_dispatcher.registerHandler(type, context, std::move(handler));
}

void NetworkManager::dispatch(const Inbound& inbound, const PeerMessageBody& message)
{
    const QString type = message.value(QLatin1String("type")).toString();
    if (type == QLatin1String("key_exchange")) {
        if (inbound.socket) {
            handleKeyExchange(message, inbound.socket);
        }
        return;
    }
    if (type == QLatin1String(PeerMessageCodec::EnvelopeType)) {
        qWarning()
            << "[NetworkManager] Received encrypted message but no session key for its path – dropping";
        return;
    }
    const bool highFrequency = highFrequencyTypes().contains(type);
    if (!highFrequency) {
        qCDebug(lcPeerInput) << "[NetworkManager] processMessage: type =" << type;
    }
    // The sender is the connection's peer, never an address or an id written in the message.
    const QString peerKey = inbound.peerKeyGiven ? inbound.peerKey : senderKeyOf(inbound.socket);
    if (!peerKey.isEmpty() && isPeerBanned(peerKey)) {
        qCDebug(lcPeerInput) << "[NetworkManager] Dropping message from banned peer"
                             << PeerBanList::shortId(peerKey) << "type:" << type;
        return;
    }
    // "identity_update" reaches the bus once: with the sender's key, or with an empty key from
    // a sender the node does not know.
    // The bus takes whole objects: a message's long strings are converted for it only when
    // something listens.
    static const QMetaMethod busSignal = QMetaMethod::fromSignal(&LedgerNetwork::messageReceived);
    const bool forTheBus = type == QLatin1String("identity_update")
        || (!peerKey.isEmpty() && !streamingTypes().contains(type) && !bulkDataTypes().contains(type));
    if (forTheBus && isSignalConnected(busSignal)) {
        Q_EMIT messageReceived(peerKey, message);
    }

    PeerMessage peerMessage;
    peerMessage.type = type;
    peerMessage.body = message;
    peerMessage.peerKey = peerKey;
    peerMessage.socket = inbound.socket;
    peerMessage.encrypted = inbound.encrypted;
    if (!peerKey.isEmpty()) {
        const PeerInfo record = m_peers.value(peerKey);
        if (record.verified) {
            peerMessage.verifiedUserId = record.userId;
        }
    }
    m_dispatcher.dispatch(peerMessage);
}

QString NetworkManager::senderKeyOf(QTcpSocket* socket) const
{
    const QString key = m_peers.firstKeyForSocket(socket);
    if (!key.isEmpty() || !socket) {
        return key;
    }
    // Two nodes that dial each other at once hold two connections, and the peer record names
    // only the newer one. A connection that proved the same account as the record still speaks
    // for that peer; an unproven one never borrows a proven peer's key.
    const PeerConnection* connection = m_connections.find(socket);
    if (!connection || connection->provenUserId().isEmpty()) {
        return {};
    }
    const PeerInfo record = m_peers.value(connection->registeredKey());
    return record.verified && record.userId == connection->provenUserId() ? connection->registeredKey()
                                                                          : QString();
}

void NetworkManager::registerBuiltInHandlers()
{
    QObject* owner = &m_builtInHandlers;
    registerMessageHandler(QStringLiteral("user_info"), owner,
        [this](const PeerMessage& message) { handleUserInfo(message.body, message.socket); });
    registerMessageHandler(QStringLiteral("peer_list"), owner,
        [this](const PeerMessage& message) { handlePeerList(message.body, message.peerKey); });
    registerMessageHandler(QStringLiteral("stream_announce"), owner,
        [this](const PeerMessage& message) { handleStreamAnnounce(message.body, message.peerKey); });
    for (const QString& type : streamingTypes()) {
        registerMessageHandler(type, owner, [this](const PeerMessage& message) {
            Q_EMIT streamMessageReceived(streamSenderId(message.body, message.peerKey), message.body);
        });
    }

    using ConsensusSignal = void (LedgerNetwork::*)(const QString&, const QJsonObject&);
    const QList<QPair<QString, ConsensusSignal>> consensus {
        { QStringLiteral("block_proposal"), &LedgerNetwork::blockProposalReceived },
        { QStringLiteral("block_vote"), &LedgerNetwork::blockVoteReceived },
        { QStringLiteral("block_commit"), &LedgerNetwork::blockCommitReceived },
        { QStringLiteral("validator_update"), &LedgerNetwork::validatorUpdateReceived },
    };
    for (const auto& [type, signal] : consensus) {
        registerMessageHandler(type, owner, [this, type = type, signal = signal](const PeerMessage& message) {
            qCDebug(lcPeerInput) << "[NetworkManager] [PoA] Received" << type
                                 << "from peer:" << message.peerKey;
            (this->*signal)(message.peerKey, message.body);
        });
    }
}

QString NetworkManager::streamSenderId(const QJsonObject& message, const QString& senderKey) const
{
    // A connection speaks for its own peer only; ids in the body count only where no connection
    // vouches for the sender.
    if (!senderKey.isEmpty()) {
        const PeerInfo record = m_peers.value(senderKey);
        if (!record.userId.isEmpty()) {
            return record.userId;
        }
    }
    const QString peerId = message.value(QLatin1String("peerId")).toString();
    return peerId.isEmpty() ? message.value(QLatin1String("streamerId")).toString() : peerId;
}

void NetworkManager::handleStreamAnnounce(const QJsonObject& message, const QString& senderKey)
{
    const QString streamId = message.value(QLatin1String("streamId")).toString();
    const QString streamerId = message.value(QLatin1String("streamerId")).toString();
    const QString streamerName = message.value(QLatin1String("streamerName")).toString();
    const QString title = message.value(QLatin1String("title")).toString();
    const QString description = message.value(QLatin1String("description")).toString();

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto previous = m_streamAnnounceTimes.constFind(streamId);
    if (previous != m_streamAnnounceTimes.constEnd() && now - *previous < StreamAnnounceRepeatMs) {
        qCDebug(lcPeerInput) << "[NetworkManager] Ignoring duplicate stream_announce for streamId:"
                             << streamId << "- received" << (now - *previous) << "ms after previous";
        return;
    }
    m_streamAnnounceTimes.insert(streamId, now);
    for (auto it = m_streamAnnounceTimes.begin(); it != m_streamAnnounceTimes.end();) {
        it = now - *it > StreamAnnounceMemoryMs ? m_streamAnnounceTimes.erase(it) : std::next(it);
    }
    if (m_streamAnnounceTimes.size() > MaximumRememberedStreams) {
        m_streamAnnounceTimes.clear();
        m_streamAnnounceTimes.insert(streamId, now);
    }
    qCDebug(lcPeerInput) << "[NetworkManager] Received stream_announce - streamId:" << streamId
                         << "streamerId:" << streamerId << "streamerName:" << streamerName
                         << "title:" << title;

    // Only the announcing peer's own record is marked as streaming.
    PeerInfo* record = senderKey.isEmpty() ? nullptr : m_peers.find(senderKey);
    if (record && record->userId == streamerId) {
        record->isStreaming = true;
        record->streamId = streamId;
        record->streamTitle = title;
        record->streamDescription = description;
        qCDebug(lcPeerInput) << "[NetworkManager] Updated peer" << senderKey << "streaming status to true";
    } else {
        qCDebug(lcPeerInput) << "[NetworkManager] Could not find peer for streamerId:" << streamerId
                             << "- known peers:" << m_peers.keys();
    }
    qCDebug(lcPeerInput) << "[NetworkManager] Emitting streamAnnounced signal";
    Q_EMIT streamAnnounced(streamId, streamerId, streamerName, title, description);
    Q_EMIT streamMessageReceived(streamerId, message);
}
