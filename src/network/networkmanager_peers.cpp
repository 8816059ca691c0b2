// Peer-table queries, dialling, disconnecting, bans and rate limits.
#include "networkmanager.h"

#include "network/discoveryserverclient.h"
#include "network/relayservice.h"
#include "platform/socketinput.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int HolePunchGiveUpMs = 15000;
constexpr qint64 OverlayRetryHoldOffMs = 60000;

// A peer reached over two links keeps one of them and retires the other, which closes after a
// grace period; both ends mean to keep the same one. When they chose apart, the far end closes
// the link this end kept while the one this end retired, which the far end kept, stays open and
// carries the peer's messages. The peer's record then moves to that link, which proved the same
// account, instead of the peer being dropped while its answers arrive on a link nobody speaks
// for.
void moveRecordsToSpareLink(PeerTable& peers, const PeerConnections& connections, const QTcpSocket* closing)
{
    for (const QString& key : peers.keysForSocket(closing)) {
        PeerInfo* record = peers.find(key);
        if (!record || !record->verified) {
            continue;
        }
        for (const PeerConnection* spare : connections.connections()) {
            QTcpSocket* socket = spare->socket();
            if (socket != closing && socket && socket->state() == QAbstractSocket::ConnectedState
                && spare->isSessionReady() && spare->registeredKey() == key
                && spare->provenUserId() == record->userId) {
                qInfo() << "[NetworkManager] The peer closed the link to" << key
                        << "- its other link carries on";
                record->socket = socket;
                break;
            }
        }
    }
}
} // namespace

bool NetworkManager::isPeerConnected(const QString& id) const
{
    return !m_peers.resolvePeerKey(id).isEmpty();
}

bool NetworkManager::hasIntroducedItselfTo(const QString& id) const
{
    const QString key = m_peers.resolvePeerKey(id);
    if (key.isEmpty()) {
        return false;
    }
    const PeerInfo record = m_peers.value(key);
    if (!record.socket) {
        return !record.relaySessionId.isEmpty();
    }
    const PeerConnection* connection = m_connections.find(record.socket.data());
    return connection && connection->hasSentUserInfo()
        && record.socket->state() == QAbstractSocket::ConnectedState;
}

std::optional<PeerInfo> NetworkManager::getPeerInfo(const QString& id) const
{
    const QString key = m_peers.resolvePeerKey(id);
    if (key.isEmpty()) {
        return std::nullopt;
    }
    return m_peers.value(key);
}

bool NetworkManager::isThisComputer(const PeerInfo& record) const
{
    // The account's other computer (same user, another device) is a peer like any other;
    // only this computer itself is not.
    return record.userId == getUserId() && (record.deviceId.isEmpty() || record.deviceId == getDeviceId());
}

QList<PeerInfo> NetworkManager::getConnectedPeers() const
{
    QList<PeerInfo> peers;
    for (const PeerInfo& record : m_peers.map()) {
        if (!isThisComputer(record)) {
            peers.append(record);
        }
    }
    return peers;
}

int NetworkManager::getConnectedPeerCount() const
{
    return int(getConnectedPeers().size());
}

std::optional<PeerInfo> NetworkManager::connectedPeer(const QString& id) const
{
    if (id.isEmpty()) {
        return std::nullopt;
    }
    for (auto it = m_peers.map().cbegin(); it != m_peers.map().cend(); ++it) {
        if ((it.key() == id || it->peerId == id) && !isThisComputer(*it)) {
            return *it;
        }
    }
    const std::optional<PeerInfo> record = getPeerInfo(id);
    return record && !isThisComputer(*record) ? record : std::nullopt;
}

PeerConnectionKind::Kind NetworkManager::connectionKindOf(const PeerInfo& peer) const
{
    PeerConnectionKind::Path path;
    if (peer.socket) {
        path.address = peer.socket->peerAddress();
        path.meshLink = m_meshHints.contains(peer.socket.data());
    } else {
        path.relayed = !peer.relaySessionId.isEmpty();
        path.address = peer.address;
    }
    path.overlayAddresses = peer.overlayAddresses;
    return PeerConnectionKind::classify(
        path, [this](const QHostAddress& address) { return m_localNetworks.isInLocalSubnet(address); });
}

qint64 NetworkManager::getPendingBytesForPeer(const QString& id) const
{
    const QString key = m_peers.resolvePeerKey(id);
    if (key.isEmpty()) {
        return 0;
    }
    const PeerInfo record = m_peers.value(key);
    if (!record.socket || record.socket->state() != QAbstractSocket::ConnectedState) {
        return 0;
    }
    // Messages still being sealed count as waiting too.
    const PeerConnection* connection = m_connections.find(record.socket);
    return record.socket->bytesToWrite() + (connection ? connection->outbox().heldBytes() : 0);
}

bool NetworkManager::hasUnreadInputFrom(const QString& id) const
{
    const PeerConnection* connection = connectionForKey(m_peers.resolvePeerKey(id));
    if (!connection || !connection->socket()) {
        return false;
    }
    // From the kernel's buffer through Qt's and the part of a message read so far to the
    // messages waiting to be opened.
    const QTcpSocket* socket = connection->socket();
    return !connection->inbox().isEmpty() || connection->framer().bufferedBytes() > 0 || socket->bytesAvailable() > 0
        || SocketInput::unreadBytes(socket->socketDescriptor()) > 0;
}

bool NetworkManager::hasPendingConnectionForPeer(const QString& id) const
{
    if (m_dialer->hasPendingConnectionForPeer(id)) {
        return true;
    }
    // Connected but not introduced yet: a second dial now would make a second link.
    const QList<PeerConnection*> connections = m_connections.connections();
    return std::any_of(connections.cbegin(), connections.cend(), [&id](const PeerConnection* connection) {
        return !connection->isRegistered() && connection->direction() == PeerConnection::Direction::Outbound
            && PeerDialer::isSameTarget(connection->dialledPeerId(), id);
    });
}

QString NetworkManager::verifiedUserId(const QString& id) const
{
    const QString key = m_peers.resolvePeerKey(id);
    const PeerInfo record = m_peers.value(key);
    return !key.isEmpty() && record.verified ? record.userId : QString();
}

bool NetworkManager::isSessionEncrypted(const QString& id) const
{
    const PeerConnection* connection = connectionForKey(m_peers.resolvePeerKey(id));
    return connection && connection->isSessionReady();
}

PeerConnection* NetworkManager::connectionForKey(const QString& peerKey) const
{
    if (peerKey.isEmpty()) {
        return nullptr;
    }
    const PeerInfo record = m_peers.value(peerKey);
    return record.socket ? m_connections.find(record.socket) : nullptr;
}

void NetworkManager::setDialTimeout(int milliseconds)
{
    m_dialer->setAttemptTimeout(milliseconds);
}

void NetworkManager::connectToPeer(
    const QString& address, quint16 port, const QString& peerId, const QStringList& overlayAddresses)
{
    qDebug() << "[NetworkManager] connectToPeer starting - Target:" << address << ":" << port
             << "PeerID:" << peerId;
    // The unverified peer this dial is to prove, when it is connected already.
    QString provenAnew;
    if (!peerId.isEmpty()) {
        QString current = m_peers.resolvePeerKey(peerId);
        if (!current.isEmpty()) {
            // A link that introduced its peer before the ledger held the peer's key proves it
            // once the key is known: its kept proof is checked at once (the ledger's word may
            // still be on its way), and a link that kept none gets a fresh session that can.
            const QString userId = m_peers.value(current).userId;
            if (!m_peers.value(current).verified && m_accountKeyLookup
                && !m_accountKeyLookup(userId).isEmpty()) {
                recheckSessionProofs(userId);
            }
            current = m_peers.resolvePeerKey(peerId);
            if (!current.isEmpty() && !needsProvingSession(current)) {
                qDebug() << "[NetworkManager] connectToPeer: Already connected to peer" << peerId;
                return;
            }
        }
        if (const qint64 waitMs = m_redials.remainingWaitMs(current.isEmpty() ? peerId : current);
            waitMs > 0) {
            qDebug() << "[NetworkManager] connectToPeer: not dialling" << peerId << "for another" << waitMs
                     << "ms - its last links ended as soon as they were introduced";
            return;
        }
        if (hasPendingConnectionForPeer(peerId)) {
            qDebug() << "[NetworkManager] connectToPeer: Connection already pending for peer" << peerId;
            return;
        }
        provenAnew = current;
    }
    if (hasNoRoomToDial()) {
        qDebug() << "[NetworkManager] connectToPeer: not dialling" << peerId << "- the node is at its limit of"
                 << m_connections.limits().maximumConnections << "connections";
        return;
    }
    if (!provenAnew.isEmpty()) {
        qDebug() << "[NetworkManager] connectToPeer: peer" << peerId
                 << "is connected unverified; dialling a session that can prove it";
        // Should this session prove nothing either, the next one waits longer.
        const QString userId = m_peers.value(provenAnew).userId;
        m_redials.holdBack(provenAnew, userId, m_accountKeyLookup(userId));
    }
    m_dialer->dial(address, port, peerId, overlayAddresses);
}

bool NetworkManager::needsProvingSession(const QString& key) const
{
    const PeerInfo record = m_peers.value(key);
    if (record.verified || !m_accountKeyLookup || m_accountKeyLookup(record.userId).isEmpty()) {
        return false;
    }
    // A kept proof was judged against that key already: the computer holds another one (the
    // account's key was replaced elsewhere), and a fresh session would prove no more.
    const PeerConnection* connection = connectionForKey(key);
    return !connection
        || !m_proofs.find(SessionProofBook::Session::tcp(connection->serial(), connection->socket()));
}

bool NetworkManager::hasNoRoomToDial() const
{
    // A dial beyond the limit would be dropped as soon as it connected, after costing the other
    // side an accepted connection: the connections held and the dials under way count.
    return m_connections.size() + m_dialer->pendingCount() >= m_connections.limits().maximumConnections;
}

void NetworkManager::considerOverlayCandidate(
    const QString& userId, const QList<QString>& overlayAddresses, quint16 port)
{
    if (!m_settings.overlayEnabled || !m_overlayAvailable || userId.isEmpty() || port == 0 || userId == getUserId()
        || !m_peers.resolvePeerKey(userId).isEmpty() || m_dialer->hasPendingConnectionForPeer(userId)) {
        return;
    }
    QStringList candidates;
    for (const QString& address : overlayAddresses) {
        const QString trimmed = address.trimmed();
        if (!trimmed.isEmpty() && !candidates.contains(trimmed)) {
            candidates.append(trimmed);
        }
    }
    if (candidates.isEmpty()) {
        return;
    }
    // A list that holds one of this node's own overlay addresses would dial this node.
    for (const QString& own : std::as_const(m_overlayAddresses)) {
        if (candidates.contains(own)) {
            return;
        }
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto previous = m_overlayDialAttempts.constFind(userId);
    if (previous != m_overlayDialAttempts.constEnd() && now - *previous < OverlayRetryHoldOffMs) {
        return;
    }
    m_overlayDialAttempts.insert(userId, now);
    qInfo() << "[NetworkManager] Attempting overlay connection to peer" << userId << "using" << candidates.first()
            << ":" << port;
    connectToPeer(candidates.takeFirst(), port, userId, candidates);
}

void NetworkManager::onDialConnected(QTcpSocket* socket, bool viaOverlay, const QString& peerId)
{
    if (!peerId.isEmpty()) {
        // A later overlay candidate of this peer must not wait for the hold-off.
        m_overlayDialAttempts.remove(peerId);
    }
    if (m_connections.size() >= m_connections.limits().maximumConnections) {
        qWarning() << "[NetworkManager] Dropping the new connection to" << peerId << ": the node already has"
                   << m_connections.size() << "connections";
        socket->abort();
        socket->deleteLater();
        return;
    }
    adoptSocket(socket, PeerConnection::Direction::Outbound)->setDialledPeerId(peerId);
    const QString peerAddress = PeerConnection::addressKey(socket->peerAddress());
    const QString type = viaOverlay ? QStringLiteral("overlay") : connectionTypeFor(socket);
    qDebug() << "[NetworkManager] Connection type detection: peerAddr=" << peerAddress
             << "→ connectionType=" << type;
    initiateKeyExchange(socket);
}

void NetworkManager::onDialFailed(const QString& peerId, const QString& address, quint16 port)
{
    Q_UNUSED(address)
    Q_UNUSED(port)
    if (peerId.isEmpty() || !m_discoveryClient) {
        qWarning() << "[NetworkManager][Overlay] Connection to peer" << peerId
                   << "failed and no overlay fallback remains.";
        return;
    }
    qWarning() << "[NetworkManager] TCP connection failed, attempting hole-punch for peer" << peerId;
    m_discoveryClient->initiateHolePunch(peerId);
    m_relay->initiateRelaySession(peerId);
    QTimer::singleShot(HolePunchGiveUpMs, this, [this, peerId] {
        if (m_peers.resolvePeerKey(peerId).isEmpty() && !m_dialer->hasPendingConnectionForPeer(peerId)) {
            qWarning() << "[NetworkManager] HOLE-PUNCH/RELAY TIMEOUT (15s) - Peer:" << peerId
                       << "- no relay-enabled peers were able to reach this target";
        }
    });
}

void NetworkManager::disconnectFromPeer(const QString& peerId)
{
    const QString key = m_peers.resolvePeerKey(peerId);
    if (key.isEmpty()) {
        qWarning() << "[NetworkManager] disconnectFromPeer failed - unknown peer" << peerId;
        return;
    }
    const PeerInfo record = m_peers.value(key);
    if (record.socket && m_connections.contains(record.socket)) {
        closeConnection(record.socket, true);
        return;
    }
    m_peers.remove(key);
    qDebug() << "[NetworkManager] Disconnected from peer:" << key;
    Q_EMIT peerDisconnected(key);
}

void NetworkManager::onSocketDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket) {
        return;
    }
    // What the peer sent before it hung up is still handed on; the connection closes after.
    PeerConnection* connection = m_connections.find(socket);
    if (connection && !connection->inbox().isEmpty()) {
        connection->setCloseWhenDrained();
        return;
    }
    closeHungUpConnection(socket);
}

void NetworkManager::closeHungUpConnection(QTcpSocket* socket)
{
    moveRecordsToSpareLink(m_peers, m_connections, socket);
    if (const PeerConnection* connection = m_connections.find(socket)) {
        holdBackRedialAfterRefusal(*connection);
    }
    closeConnection(socket, true);
}

void NetworkManager::holdBackRedialAfterRefusal(const PeerConnection& connection)
{
    // A link this node dialled, closed by the peer after this node introduced itself on it and
    // before the peer did: most likely the peer refused this node (a peer never says why), and
    // this node's dialers would dial it again at once and be refused again. A peer that went
    // away or closed a second link just then looks the same once, which costs no wait; a peer
    // that introduced itself and then closed the link refused nothing.
    QTcpSocket* socket = connection.socket();
    if (connection.direction() != PeerConnection::Direction::Outbound || connection.isRegistered()
        || !connection.isSessionReady() || !connection.hasSentUserInfo()
        || m_redials.now() - connection.introducedAt() >= RefusedLinkWindowMs) {
        return;
    }
    QString peer = connection.dialledPeerId();
    if (peer.isEmpty() && socket) {
        peer = m_meshHints.value(socket);
    }
    // Another link to the peer, introduced and open, carries it on.
    if (peer.isEmpty() || !m_peers.resolvePeerKey(peer).isEmpty()) {
        return;
    }
    // The verdict was on this node's proof: the ledger's key for its own account may change it.
    const QString ownId = getUserId();
    const qint64 waitMs = m_redials.holdBack(peer, ownId,
        m_accountKeyLookup ? m_accountKeyLookup(ownId) : QString(), RedialBackoff::Evidence::Inferred);
    if (waitMs > 0) {
        qInfo() << "[NetworkManager]" << peer << "closed the links this node introduced itself on without an"
                << "answer again; it is dialled again in" << waitMs / 1000 << "s at the earliest";
    }
}

QString NetworkManager::accountBanId(const QString& userId)
{
    return QStringLiteral("account:") + userId;
}

bool NetworkManager::isAddressRefused(const QHostAddress& address) const
{
    return m_addressRefusals.isRefused(PeerConnection::addressKey(address));
}

bool NetworkManager::isPeerBanned(const QString& peerId) const
{
    if (m_bans.isBanned(peerId)) {
        return true;
    }
    // Counted per connection and per proven account, never per address: other peers at the
    // same address are someone else.
    const PeerConnection* connection = connectionForKey(m_peers.resolvePeerKey(peerId));
    return connection
        && (m_bans.isBanned(connection->accountingId())
            || (!connection->provenUserId().isEmpty()
                && m_bans.isBanned(accountBanId(connection->provenUserId()))));
}

bool NetworkManager::checkMessageRateLimit(const QString& peerId, const QString& type)
{
    // Counted per connection: an id written in a message cannot get another peer banned.
    PeerConnection* connection = connectionForKey(m_peers.resolvePeerKey(peerId));
    const QString id = connection ? connection->accountingId() : peerId;
    const PeerBanList::Verdict verdict = m_bans.checkMessageRate(id, type);
    if (verdict == PeerBanList::Verdict::DropAndBan && connection) {
        qDebug() << "[NetworkManager] Disconnecting flooding peer" << PeerBanList::shortId(peerId);
        banConnection(
            connection, PeerBanList::FloodBanMs, QStringLiteral("too many messages of type %1").arg(type));
    }
    return verdict == PeerBanList::Verdict::Accept;
}

void NetworkManager::recordRejection(const QString& peerId)
{
    PeerConnection* connection = connectionForKey(m_peers.resolvePeerKey(peerId));
    const QString id = connection ? connection->accountingId() : peerId;
    if (m_bans.recordRejection(id) && connection) {
        qDebug() << "[NetworkManager] Disconnecting repeatedly rejected peer" << PeerBanList::shortId(peerId);
        banConnection(connection, PeerBanList::RejectionBanMs, QStringLiteral("repeatedly invalid data"));
    }
}

void NetworkManager::cleanupExpiredBans()
{
    m_bans.cleanupExpiredBans();
}

void NetworkManager::rejectFrom(QTcpSocket* socket, const QString& reason)
{
    PeerConnection* connection = m_connections.find(socket);
    if (connection && m_bans.recordRejection(connection->accountingId())) {
        banConnection(connection, PeerBanList::RejectionBanMs, QStringLiteral("repeatedly ") + reason);
    }
}

bool NetworkManager::refuseAdmission(PeerConnection* connection, const QString& userId, bool verified)
{
    if (!connection) {
        return false;
    }
    QString refusal;
    if (verified && m_bans.isBanned(accountBanId(userId))) {
        refusal = QStringLiteral("the account is banned");
    } else if (connection->mustProveAccount() && !verified) {
        refusal = QStringLiteral("the address is banned and the peer proved no account");
    } else {
        if (verified) {
            connection->accountProved();
        }
        return false;
    }
    const QHostAddress address = connection->peerAddress();
    qWarning() << "[NetworkManager] Refusing peer" << userId << "from" << PeerConnection::addressKey(address) << ":"
               << refusal;
    Q_EMIT peerRefused(PeerConnection::addressKey(address), refusal);
    closeConnection(connection->socket(), true);
    return true;
}

void NetworkManager::banConnection(PeerConnection* connection, qint64 durationMs, const QString& reason)
{
    QTcpSocket* socket = connection->socket();
    const QHostAddress address = connection->peerAddress();
    m_bans.ban(connection->accountingId(), durationMs);
    // Only a proven account is banned by its id; a claimed id could be anyone's. A peer that
    // proved none could come back on a new connection, so new connections from its address
    // must prove an account while the ban lasts; established peers there are not touched.
    const QString account = connection->provenUserId();
    const PeerInfo record = m_peers.value(connection->registeredKey());
    if (!account.isEmpty()) {
        m_bans.ban(accountBanId(account), durationMs);
        if (connection->isRegistered() && record.verified) {
            m_bans.ban(connection->registeredKey(), durationMs);
        }
    } else {
        m_addressRefusals.refuse(PeerConnection::addressKey(address), durationMs);
    }
    qWarning() << "[NetworkManager] Banning" << PeerConnection::addressKey(address) << "for"
               << durationMs / 1000 << "seconds:" << reason;
    Q_EMIT peerRefused(PeerConnection::addressKey(address), reason);
    closeConnection(socket, true);
}
