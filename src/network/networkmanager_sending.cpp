// Sending to one peer, broadcasting, gossip and the consensus messages.
#include "networkmanager.h"

#include "core/clock.h"
#include "core/loggingutils.h"
#include "network/hybridnetworkengine.h"
#include "network/relayservice.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTcpSocket>

namespace {

// The members a gossip message may name its addressee in, in the order they are looked at.
// "peerId" is not among them: most messages use it for their sender.
const char* const TargetMembers[]
    = { "targetPeerId", "targetPeer", "target_peer", "target", "requestedPeer" };

// Marks text that gossip() hands to the mesh engine. The compact JSON follows it directly, so
// {"type":"x"} goes out as __UPDATE_MSG__:{"type":"x"}.
const QString MeshUpdatePrefix = QStringLiteral("__UPDATE_MSG__:");

} // namespace

// Resolves the id to a table key, then picks one path: the record's connected socket, or else its
// relay session. The senders below tell the two apart by route->socket; when it is null,
// relaySessionId is not empty.
std::optional<NetworkManager::PeerRoute> NetworkManager::routeToPeer(
    const QString& peerId, const QString& type) const
{
    const QString key = m_peers.resolvePeerKey(peerId);
    if (key.isEmpty()) {
        qWarning() << "[NetworkManager] sendMessageToPeer failed - unknown peer" << peerId;
        qCDebug(lcPeerInput) << "[NetworkManager] Diagnostic: current peer map size:" << m_peers.size();
        logPeerEntries();
        return std::nullopt;
    }
    if (m_settings.verboseSocketLogging) {
        qCDebug(lcPeerInput) << "[NetworkManager] sendMessageToPeer resolved" << peerId << "->" << key
                             << "type" << (type.isEmpty() ? QStringLiteral("<unknown>") : type);
    }
    const PeerInfo record = m_peers.value(key);
    // A record that has a socket is judged by that socket alone. If it is still connecting or
    // already closing, the result is no route, even when the record also names a relay session.
    if (record.socket) {
        if (record.socket->state() == QAbstractSocket::ConnectedState) {
            return PeerRoute { record.socket.data(), QString() };
        }
        qWarning() << "[NetworkManager] sendMessageToPeer failed - socket not connected for peer" << peerId
                   << "(resolved:" << key << ") state" << record.socket->state();
        logPeerEntries();
        return std::nullopt;
    }
    if (!record.relaySessionId.isEmpty()) {
        return PeerRoute { nullptr, record.relaySessionId };
    }
    qWarning() << "[NetworkManager] sendMessageToPeer failed - no active socket for peer" << peerId
               << "(resolved:" << key << ")";
    return std::nullopt;
}

// True means the message was accepted, not that it arrived: while a key exchange is unanswered,
// sendMessage() holds the message and still returns true.
bool NetworkManager::sendMessageToPeer(const QString& peerId, const QJsonObject& message)
{
    const std::optional<PeerRoute> route
        = routeToPeer(peerId, message.value(QLatin1String("type")).toString());
    if (!route) {
        return false;
    }
    return route->socket ? sendMessage(route->socket, message)
                         : m_relay->sendRelayApplicationMessage(route->relaySessionId, message);
}

// On a socket, sendMessageWithData() decides between raw bytes and base64 by what the session
// supports. The relay path takes one JSON object, so there the data always travels as base64
// inside the message, where 300 bytes become 400 characters.
bool NetworkManager::sendMessageWithDataToPeer(
    const QString& peerId, const QJsonObject& message, const QByteArray& data)
{
    const std::optional<PeerRoute> route
        = routeToPeer(peerId, message.value(QLatin1String("type")).toString());
    if (!route) {
        return false;
    }
    return route->socket
        ? sendMessageWithData(route->socket, message, data)
        : m_relay->sendRelayApplicationMessage(route->relaySessionId, withBase64Data(message, data));
}

// For callers that already hold the serialised message. The type is passed separately because the
// text is normally not parsed here. It must be a JSON object all the same: sendCompactText() reads
// it back into one when the message has to wait for the session.
bool NetworkManager::sendMessageTextToPeer(
    const QString& peerId, const QByteArray& compactJson, const QString& type)
{
    const std::optional<PeerRoute> route = routeToPeer(peerId, type);
    if (!route) {
        return false;
    }
    return route->socket ? sendCompactText(route->socket, compactJson, type)
                         : m_relay->sendRelayApplicationText(route->relaySessionId, compactJson);
}

void NetworkManager::logPeerEntries() const
{
    for (auto it = m_peers.map().cbegin(); it != m_peers.map().cend(); ++it) {
        qCDebug(lcPeerInput) << "[NetworkManager] PeerEntry key:" << it.key() << "userId:" << it->userId
                             << "deviceId:" << it->deviceId << "socket:" << it->socket.data()
                             << "socketState:"
                             << (it->socket ? it->socket->state() : QAbstractSocket::UnconnectedState);
    }
}

// Walks the connections, not the peer records, so it also reaches links that have not introduced
// themselves, and a peer with two open links gets the message on both. Nothing is throttled and
// failed sends are not reported.
void NetworkManager::broadcastMessage(const QJsonObject& message)
{
    qCDebug(lcPeerInput) << "[NetworkManager] Broadcasting message type:"
                         << message.value(QLatin1String("type")).toString();
    const QList<QTcpSocket*> sockets = m_connections.sockets();
    for (QTcpSocket* socket : sockets) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            sendMessage(socket, message);
        }
    }
}

void NetworkManager::broadcastUpdateMessage(const QJsonObject& message)
{
    gossip(message);
}

// The first member holding a non-empty string wins: with "targetPeer" empty and "target" set to
// "abc", the result is "abc". Numbers and other types are skipped. An empty result means the
// message is for everyone.
QString NetworkManager::targetOf(const QJsonObject& message)
{
    for (const char* member : TargetMembers) {
        const QJsonValue value = message.value(QLatin1String(member));
        if (value.isString() && !value.toString().isEmpty()) {
            return value.toString();
        }
    }
    return {};
}

// Tries the addressee first and floods the connections only if there is none or the direct send
// fails. False means throttled or taken by no socket; a copy given to the mesh does not count, so
// false does not prove that nothing left this node.
bool NetworkManager::gossip(const QJsonObject& message)
{
    const QString type = message.value(QLatin1String("type")).toString();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The throttle sees only the type and the time, so two messages of one type for different
    // peers count against each other. A message it refuses is dropped, not kept for later.
    if (!m_gossipThrottle.admit(type, now)) {
        qCDebug(lcPeerInput) << "[NetworkManager] Skipping update broadcast for" << type << "- last sent"
                             << m_gossipThrottle.sinceLast(type, now) << "ms ago";
        return false;
    }
    qCDebug(lcPeerInput) << "[NetworkManager] Broadcasting update message type:" << type;
    const QString target = targetOf(message);
    if (!target.isEmpty()) {
        qCDebug(lcPeerInput)
            << "[NetworkManager] broadcastUpdateMessage: detected target peer field, sending directly to"
            << target.left(8);
        // A successful direct send ends here: no other peer and no mesh copy follows.
        if (sendMessageToPeer(target, message)) {
            return true;
        }
        qWarning() << "[NetworkManager] broadcastUpdateMessage: direct send to" << target.left(8)
                   << "failed, falling back to broadcast";
    }
    bool sent = false;
    const QList<QTcpSocket*> sockets = m_connections.sockets();
    for (QTcpSocket* socket : sockets) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            // sendMessage() must stay on the left of the ||. The other way round, the first
            // success would short-circuit the expression and the remaining sockets would get
            // nothing.
            sent = sendMessage(socket, message) || sent;
        }
    }
    if (m_settings.sendsMeshCopies()) {
        m_hybridEngine->broadcastTextUpdate(
            MeshUpdatePrefix + QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    return sent;
}

// The first attempt is not throttled, but the fallback is, as it runs through gossip(). That finds
// the addressee in the copy and tries the direct route once more before it broadcasts.
bool NetworkManager::sendMessageToPeerWithBroadcastFallback(const QString& peerId, const QJsonObject& message)
{
    if (sendMessageToPeer(peerId, message)) {
        return true;
    }
    qWarning() << "[NetworkManager] sendMessageToPeerWithBroadcastFallback: direct send failed for" << peerId
               << "— broadcasting as compatibility fallback";
    QJsonObject copy = message;
    for (const char* member : { "targetPeerId", "targetPeer", "peerId" }) {
        // Members already present are kept, so a "peerId" that names the sender is not overwritten
        // with the addressee.
        if (!copy.contains(QLatin1String(member))) {
            copy.insert(QLatin1String(member), peerId);
        }
    }
    return gossip(copy);
}

// The three members replace any the body brought along, so the type and sender are always this
// node's own. The timestamp is in seconds, unlike the milliseconds gossip() uses.
QJsonObject NetworkManager::stampConsensus(const QJsonObject& body, const QString& type) const
{
    QJsonObject message = body;
    message.insert(QStringLiteral("type"), type);
    message.insert(QStringLiteral("timestamp"), Clock::system().nowSecs());
    message.insert(QStringLiteral("senderId"), getUserId());
    return message;
}

// Reaches peers that have a record and a connected socket; those known only through a relay
// session are passed over.
void NetworkManager::sendToEveryConnectedRecord(const QJsonObject& message)
{
    QList<QTcpSocket*> sent;
    for (const PeerInfo& record : m_peers.map()) {
        QTcpSocket* socket = record.socket;
        // Several records can share one socket. With two records on the same link, the second
        // finds it in the list and the message goes out once.
        if (socket && socket->state() == QAbstractSocket::ConnectedState && !sent.contains(socket)) {
            sent.append(socket);
            sendMessage(socket, message);
        }
    }
}

void NetworkManager::broadcastBlockProposal(const QJsonObject& proposal)
{
    qCDebug(lcPeerInput) << "[NetworkManager] [PoA] Broadcasting block_proposal to all peers"
                         << "proposalId:" << proposal.value(QLatin1String("proposalId")).toString();
    // Sent without gossip(), so no throttle can drop a second proposal that follows closely, and
    // no mesh copy is made.
    sendToEveryConnectedRecord(stampConsensus(proposal, QStringLiteral("block_proposal")));
}

void NetworkManager::broadcastBlockCommit(const QJsonObject& commit)
{
    qCDebug(lcPeerInput) << "[NetworkManager] [PoA] Broadcasting block_commit"
                         << "blockHash:" << commit.value(QLatin1String("blockHash")).toString();
    sendToEveryConnectedRecord(stampConsensus(commit, QStringLiteral("block_commit")));
}

void NetworkManager::broadcastValidatorUpdate(const QJsonObject& update)
{
    qCDebug(lcPeerInput) << "[NetworkManager] [PoA] Broadcasting validator_update"
                         << "action:" << update.value(QLatin1String("action")).toString()
                         << "validatorId:" << update.value(QLatin1String("validatorId")).toString();
    sendToEveryConnectedRecord(stampConsensus(update, QStringLiteral("validator_update")));
}

// An empty target sends the vote to every connected record. A named one gets it over its own
// socket or not at all: there is no broadcast fallback, and a failure shows only in the log.
void NetworkManager::sendBlockVote(const QJsonObject& vote, const QString& targetPeerId)
{
    const QJsonObject message = stampConsensus(vote, QStringLiteral("block_vote"));
    qCDebug(lcPeerInput) << "[NetworkManager] [PoA] Sending block_vote"
                         << "proposalId:" << vote.value(QLatin1String("proposalId")).toString()
                         << "validatorId:" << vote.value(QLatin1String("validatorId")).toString() << "target:"
                         << (targetPeerId.isEmpty() ? QStringLiteral("broadcast") : targetPeerId);
    if (targetPeerId.isEmpty()) {
        sendToEveryConnectedRecord(message);
        return;
    }
    const QString key = m_peers.resolvePeerKey(targetPeerId);
    if (key.isEmpty()) {
        qWarning() << "[NetworkManager] [PoA] Cannot send vote - peer not found:" << targetPeerId;
        return;
    }
    const PeerInfo record = m_peers.value(key);
    // Stricter than routeToPeer(): a peer reachable only through a relay session counts as not
    // connected here.
    if (!record.socket || record.socket->state() != QAbstractSocket::ConnectedState) {
        qWarning() << "[NetworkManager] [PoA] Cannot send vote - peer socket not connected:" << targetPeerId;
        return;
    }
    sendMessage(record.socket, message);
}
