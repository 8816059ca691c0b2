// The peer identity exchange. What a peer says about a user is taken for what it is: a
// peer's word. It fills the identity cache; it never creates an identity row, never changes
// a user's key, and never vouches for what only the ledger decides (verified flag,
// reputation, bans). A user's own signed announcement may refresh the last-seen time and the
// overlay addresses of that user's row.

#include "identity/globalidentitymanager.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/securesettingsmanager.h"
#include "identity/identitymessages.h"
#include "ledger/blockchainstorage.h"
#include "ledger/signedmessage.h"
#include "network/ledgernetwork.h"

#include <QDateTime>
#include <QDebug>
#include <QUuid>

namespace {

// How long an answer to a request is taken, and how many requests wait at most.
constexpr qint64 RequestAnswerWindowMs = 60000;
// The same number is the size at which mayBroadcastRequestFor starts clearing out its own list of
// recent look-ups.
constexpr int MaximumOutstandingRequests = 1000;
// One look-up asks all peers about a user at most this often.
constexpr qint64 RequestRepeatWindowMs = 3000;
// An announcement refreshes its owner's overlay fields at most this often unless they change.
constexpr qint64 OverlayRefreshSeconds = 30;

// Milliseconds, as lastSeen and the request times are kept. overlayLastUpdated is kept in seconds,
// so callers divide by 1000 before they store or compare it.
qint64 peerClockMs()
{
    return Clock::system().nowMs();
}

// Compares two public keys by fingerprint rather than byte for byte. A blank left key, which is
// the ledger's side in knownUserAsTold, matches nothing, so a row without a key cannot be claimed
// by a message.
bool sameKey(const QByteArray& left, const QByteArray& right)
{
    return !left.trimmed().isEmpty()
        && ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(left))
        == ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(right));
}

// Trims the addresses and drops blanks and repeats, keeping the order of first appearance: " a ",
// "b", "", "a" becomes "a", "b". onOverlayMetadataChanged compares the result as a list, so the
// same addresses in another order count as a change.
QStringList normalisedAddresses(const QList<QString>& addresses)
{
    QStringList normalised;
    for (const QString& address : addresses) {
        const QString trimmed = address.trimmed();
        if (!trimmed.isEmpty() && !normalised.contains(trimmed)) {
            normalised.append(trimmed);
        }
    }
    return normalised;
}

} // namespace

// Sends a peer's message to its handler by the "type" field. Any type other than these four is
// passed over without a reply or a log line.
void GlobalIdentityManager::onNetworkMessageReceived(const QString& peerId, const QJsonObject& message)
{
    const QString type = message.value(QLatin1String("type")).toString();
    if (type == IdentityMessages::RequestType) {
        handlePeerIdentityRequest(peerId, message);
    } else if (type == IdentityMessages::ResponseType) {
        handlePeerIdentityResponse(peerId, message);
    } else if (type == IdentityMessages::AnnouncementType) {
        handlePeerIdentityAnnouncement(peerId, message);
    } else if (type == QLatin1String("identity_update")) {
        handlePeerIdentityUpdate(peerId, message);
    }
}

// Answers a peer's question about a user. This node's own user is answered from memory, so it
// works without a ledger store and with the current values; anyone else is answered from the
// ledger row. The identity cache is not consulted, so what other peers merely told us is not
// passed on.
void GlobalIdentityManager::handlePeerIdentityRequest(const QString& peerId, const QJsonObject& message)
{
    const QString requested = message.value(QLatin1String("requestedUserId")).toString();
    // The id is only echoed back to the asker, so an over-long one is cut to length. An over-long
    // user id is refused below instead, because a cut one would name a different user.
    const QString requestId
        = message.value(QLatin1String("requestId")).toString().left(IdentityMessages::MaximumIdLength);
    if (requested.isEmpty() || requested.size() > IdentityMessages::MaximumIdLength) {
        qWarning() << "[GlobalIdentityManager] Identity request missing requestedUserId";
        return;
    }
    GlobalIdentity identity;
    if (m_isLoggedIn && requested == m_currentIdentity.userId) {
        identity = m_currentIdentity;
    } else if (m_ledgerStore) {
        identity = m_ledgerStore->getIdentity(requested);
    }
    if (!m_networkManager) {
        return;
    }
    if (identity.userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Requested identity not found:" << requested;
        // The asker gets an explicit "not found" that carries its own request id.
        m_networkManager->sendMessageToPeer(peerId, IdentityMessages::notFoundResponse(requestId, requested));
        return;
    }
    m_networkManager->sendMessageToPeer(peerId, IdentityMessages::foundResponse(requestId, identity));
}

// Takes an answer into the cache when it belongs to a request still open here, can be read, and
// does not contradict the ledger's key for that user. The ledger itself is not written on this
// path.
void GlobalIdentityManager::handlePeerIdentityResponse(const QString& peerId, const QJsonObject& message)
{
    // A missing "found" field counts as false. This comes before the request is looked up, so a
    // negative answer leaves the request open for peers that do know the user.
    if (!message.value(QLatin1String("found")).toBool(false)) {
        return;
    }
    const qint64 now = peerClockMs();
    if (!takeOutstandingRequest(message.value(QLatin1String("requestId")).toString(), now)) {
        qDebug() << "[GlobalIdentityManager] Ignoring an identity response to no request of ours from"
                 << peerId;
        return;
    }
    GlobalIdentity received;
    QString problem;
    if (!IdentityMessages::readIdentity(message, peerId, &received, &problem)) {
        qWarning() << "[GlobalIdentityManager] Invalid identity response from peer:" << peerId << "-"
                   << problem;
        return;
    }
    // An answer without a last-seen time is dated now, rather than leaving the user at time zero.
    if (received.lastSeen == 0) {
        received.lastSeen = now;
    }

    GlobalIdentity row;
    const std::optional<GlobalIdentity> record = recordFromPeer(received, &row);
    if (!record) {
        return;
    }
    // The cache is filled before the signal goes out, so a receiver that calls resolveUserIdentity
    // straight away finds the record.
    m_identityCache.put(*record, now);
    Q_EMIT userResolved(record->userId, *record);
}

// Handles a user's unasked announcement. The cache takes it once the key agrees with the ledger or
// the user has no row; writing to the row depends on the signature checks below.
void GlobalIdentityManager::handlePeerIdentityAnnouncement(const QString& peerId, const QJsonObject& message)
{
    GlobalIdentity received;
    QString problem;
    if (!IdentityMessages::readIdentity(message, peerId, &received, &problem)) {
        qWarning() << "[GlobalIdentityManager] Invalid identity announcement from peer:" << peerId << "-"
                   << problem;
        return;
    }
    const qint64 now = peerClockMs();
    // The time of arrival by this node's clock replaces whatever last-seen time the message gave.
    received.lastSeen = now;
    if (received.overlayLastUpdated == 0) {
        received.overlayLastUpdated = now / 1000;
    }

    GlobalIdentity row;
    const std::optional<GlobalIdentity> record = recordFromPeer(received, &row);
    if (!record) {
        return;
    }
    // Only the user's own key can vouch for where the user is now. The user was seen, though,
    // by any announcement that carries the ledger's key for them and no signature that fails:
    // older nodes announce unsigned.
    const bool hasSignature = message.contains(QLatin1String(SignedMessage::SignatureKey));
    // Filled inside the condition below, which needs the sending time both for its range check and
    // for accept.
    qint64 sentAt = 0;
    // The order of these tests matters. The signature is checked against the key in the ledger
    // row, not the one in the message, and accept comes last so that it is reached only by a
    // message whose signature has verified. A user without a row has no key to check against, so
    // the result is false.
    const bool signedByOwner = !row.userId.isEmpty() && hasSignature
        && message.value(QLatin1String("timestamp")).isDouble()
        && (sentAt = message.value(QLatin1String("timestamp")).toInteger()) > 0
        && SignedMessage::verify(message, *m_cryptoManager, QString::fromUtf8(row.publicKey))
        && m_signedMessages.accept(QStringLiteral("announcement|") + row.userId, sentAt, now);
    // A signed announcement that fails a check refreshes nothing in the row, while an unsigned one
    // still refreshes last-seen. A non-empty row.userId also means m_ledgerStore is set, because
    // recordFromPeer leaves the row empty without a store; the writes below rely on that.
    if (signedByOwner || (!row.userId.isEmpty() && !hasSignature)) {
        m_ledgerStore->updateIdentityLastSeen(row.userId, now);
    }
    if (signedByOwner) {
        m_ledgerStore->updateIdentityOverlay(row.userId, received.overlayAddresses, received.overlayPort,
            received.overlayReachable, received.overlayLastUpdated);
    } else if (!row.userId.isEmpty()) {
        qDebug() << "[GlobalIdentityManager] Announcement of" << row.userId
                 << "is not signed by its owner; its overlay addresses are not taken";
    }
    m_identityCache.put(*record, now);
    Q_EMIT userResolved(record->userId, *record);
}

// Decides what may be kept of a peer's word and hands the ledger row back through row, which must
// not be null. A user without a row, or a node without a ledger store, yields the peer's record
// stripped of ledger-only standing. A known user yields the ledger's record with fresh presence,
// or nothing if the keys differ.
std::optional<GlobalIdentity> GlobalIdentityManager::recordFromPeer(
    const GlobalIdentity& received, GlobalIdentity* row)
{
    *row = m_ledgerStore ? m_ledgerStore->getIdentity(received.userId) : GlobalIdentity();
    if (row->userId.isEmpty()) {
        return unvouched(received);
    }
    return knownUserAsTold(received, *row);
}

// Starts from the ledger row and copies over presence fields only, so a peer's differing username
// or verified flag has no effect on a known user.
std::optional<GlobalIdentity> GlobalIdentityManager::knownUserAsTold(
    const GlobalIdentity& received, const GlobalIdentity& row)
{
    if (!sameKey(row.publicKey, received.publicKey)) {
        qWarning()
            << "[GlobalIdentityManager] Ignoring identity message with a key other than the ledger's for:"
            << row.userId;
        return std::nullopt;
    }
    // The ledger's record, with what the peer saw of the user's presence.
    GlobalIdentity told = row;
    // The later time wins, so an old answer cannot move a user back: a row at 5000 and a peer's
    // 4000 stay at 5000.
    told.lastSeen = qMax(row.lastSeen, received.lastSeen);
    told.lastKnownIP = received.lastKnownIP;
    // The four overlay fields move together, so the port, reachability and time belong to the
    // addresses beside them. An empty list keeps the ledger's set.
    if (!received.overlayAddresses.isEmpty()) {
        told.overlayAddresses = received.overlayAddresses;
        told.overlayPort = received.overlayPort;
        told.overlayReachable = received.overlayReachable;
        told.overlayLastUpdated = received.overlayLastUpdated;
    }
    return told;
}

// Works on its own copy and clears what only the ledger decides. The name, key and presence stay
// as the peer gave them.
GlobalIdentity GlobalIdentityManager::unvouched(GlobalIdentity received)
{
    received.isVerified = false;
    received.reputationScore = 0.0;
    received.isBanned = false;
    received.isZirovaNetAdmin = false;
    return received;
}

void GlobalIdentityManager::announcePresence()
{
    if (!m_isLoggedIn || !m_networkManager) {
        return;
    }
    const qint64 now = peerClockMs();
    // Zero means the overlay fields have not been dated yet; peers would otherwise put in their
    // own time of arrival.
    if (m_currentIdentity.overlayLastUpdated == 0) {
        m_currentIdentity.overlayLastUpdated = now / 1000;
    }
    // Signed, so peers can tell this announcement from one made up about this user.
    m_networkManager->broadcastUpdateMessage(SignedMessage::sign(
        IdentityMessages::announcement(m_currentIdentity, now), *m_cryptoManager, m_currentKeyPair));
}

// Asks one peer, or all of them when peerId is empty. The answer comes later through
// handlePeerIdentityResponse and the userResolved signal.
void GlobalIdentityManager::requestIdentityFromNetwork(const QString& userId, const QString& peerId)
{
    if (!m_networkManager) {
        qWarning() << "[GlobalIdentityManager] Cannot request identity - NetworkManager not available";
        return;
    }
    if (userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot request identity - empty userId";
        return;
    }
    const qint64 now = peerClockMs();
    // Only broadcasts are limited; a question to a single peer goes out regardless. The check also
    // records the broadcast, so it should be called only when one is about to follow.
    if (peerId.isEmpty() && !mayBroadcastRequestFor(userId, now)) {
        return;
    }
    const QString requestId = QUuid::createUuid().toString(QUuid::WithBraces);
    // Noted before sending, so that the request is already known when an answer arrives.
    rememberOutstandingRequest(requestId, userId, now);
    const QJsonObject request = IdentityMessages::request(userId, requestId, now);
    if (peerId.isEmpty()) {
        m_networkManager->broadcastUpdateMessage(request);
    } else {
        m_networkManager->sendMessageToPeer(peerId, request);
    }
}

void GlobalIdentityManager::requestPeerIdentity(const QString& peerId)
{
    if (!m_networkManager || peerId.isEmpty()) {
        return;
    }
    // Ask the new peer who it is, by the user id the network knows for it.
    QString userId = peerId;
    // If the list has no user id for this peer, the peer id itself is asked about.
    const QList<PeerInfo> peers = m_networkManager->getConnectedPeers();
    for (const PeerInfo& peer : peers) {
        if (peer.peerId == peerId && !peer.userId.isEmpty()) {
            userId = peer.userId;
            break;
        }
    }
    requestIdentityFromNetwork(userId, peerId);
}

void GlobalIdentityManager::onNetworkPeerConnected(const QString& peerId, const QString& username)
{
    Q_UNUSED(username)
    requestPeerIdentity(peerId);
    // And tell it who this node's user is, without waiting for the next periodic announcement.
    if (m_isLoggedIn && m_networkManager) {
        m_networkManager->sendMessageToPeer(peerId,
            SignedMessage::sign(IdentityMessages::announcement(m_currentIdentity, peerClockMs()), *m_cryptoManager,
                m_currentKeyPair));
    }
}

void GlobalIdentityManager::onNetworkPeerDisconnected(const QString& peerId)
{
    m_identityCache.markSeen(peerId, peerClockMs());
}

// Gives the network layer the user's name and then announces the user. Does nothing while logged
// out or while the name is blank.
void GlobalIdentityManager::applyIdentityToNetwork()
{
    if (!m_isLoggedIn || !m_networkManager) {
        return;
    }
    const QString name = m_currentIdentity.username.trimmed();
    if (name.isEmpty()) {
        return;
    }
    if (m_networkManager->username() != name) {
        m_networkManager->setUsername(name);
    }
    announcePresence();
}

// Takes new overlay details for this node's user. Any real change is stored and announced at once,
// while a repeat of the same values only renews the timestamp after OverlayRefreshSeconds.
void GlobalIdentityManager::onOverlayMetadataChanged(
    const QList<QString>& addresses, bool available, quint16 port)
{
    const QString username = m_currentIdentity.username.trimmed();
    if (!m_isLoggedIn || !m_secureSettings || username.isEmpty()) {
        return;
    }
    const QStringList normalised = normalisedAddresses(addresses);
    const bool addressesChanged = normalised != m_currentIdentity.overlayAddresses;
    if (addressesChanged) {
        m_currentIdentity.overlayAddresses = normalised;
    }
    const qint64 nowSeconds = peerClockMs() / 1000;
    // Reachability and port are compared in turn, and a difference in either skips the time test.
    // With nothing changed and a last update at second 1000, a call at 1030 returns early and one
    // at 1031 goes on.
    if (available != m_currentIdentity.overlayReachable) {
        m_currentIdentity.overlayReachable = available;
        m_currentIdentity.overlayPort = port;
    } else if (port != m_currentIdentity.overlayPort) {
        m_currentIdentity.overlayPort = port;
    } else if (!addressesChanged && m_currentIdentity.overlayLastUpdated != 0
        && nowSeconds - m_currentIdentity.overlayLastUpdated <= OverlayRefreshSeconds) {
        // Without this return, each repeated report would cost a settings save, a ledger write and
        // a broadcast.
        return;
    }
    m_currentIdentity.overlayLastUpdated = nowSeconds;
    saveIdentityToStorage();
    saveUserIdentityToStorage(username);
    persistIdentityToBlockchain(m_currentIdentity);
    announcePresence();
    Q_EMIT identityChanged(m_currentIdentity);
}

// Follows a name change from the network layer, but only for the user logged in here. A blank or
// unchanged name is ignored.
void GlobalIdentityManager::onNetworkUsernameChanged(const QString& userId, const QString& newUsername)
{
    if (!m_isLoggedIn || m_currentIdentity.userId.isEmpty() || userId != m_currentIdentity.userId) {
        return;
    }
    const QString name = newUsername.trimmed();
    const QString oldName = m_currentIdentity.username;
    if (name.isEmpty() || name == oldName) {
        return;
    }
    // Needs both names, so it runs before the identity takes the new one and before anything is
    // saved under it.
    migrateUserStorageKeys(oldName, name);
    // Set before applyIdentityToNetwork: should setting the name there be reported back to this
    // method, the names are already equal and it stops.
    m_currentIdentity.username = name;
    // A display name that merely repeated the old username follows it; one the user chose stays.
    // With the username going from "ann" to "bea", "ann" becomes "bea" but "Ann B." is kept.
    if (m_currentIdentity.displayName.isEmpty() || m_currentIdentity.displayName == oldName) {
        m_currentIdentity.displayName = name;
    }
    saveIdentityToStorage();
    saveUserIdentityToStorage(name);
    persistIdentityToBlockchain(m_currentIdentity);
    applyIdentityToNetwork();
    Q_EMIT identityChanged(m_currentIdentity);
}

bool GlobalIdentityManager::isIdentityCacheValid(const QString& userId) const
{
    return !userId.isEmpty() && m_identityCache.isFresh(userId, peerClockMs());
}

void GlobalIdentityManager::updateUserLastSeen(const QString& userId)
{
    m_identityCache.markSeen(userId, peerClockMs());
}

void GlobalIdentityManager::cacheUserIdentity(const GlobalIdentity& identity)
{
    if (identity.userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Attempted to cache identity with empty userId";
        return;
    }
    m_identityCache.put(identity, peerClockMs());
}

// Looks in the cache, then the ledger, then asks the network, and does not wait for peers. An
// empty result means "not known yet"; a later answer arrives through userResolved.
std::optional<GlobalIdentity> GlobalIdentityManager::resolveUserIdentity(const QString& userId)
{
    if (userId.isEmpty()) {
        return std::nullopt;
    }
    if (const std::optional<GlobalIdentity> cached = m_identityCache.find(userId)) {
        // An outdated entry is still returned at once, while a broadcast asks for a newer one.
        if (!isIdentityCacheValid(userId)) {
            requestIdentityFromNetwork(userId, QString());
        }
        return cached;
    }
    if (m_ledgerStore) {
        const GlobalIdentity stored = m_ledgerStore->getIdentity(userId);
        if (!stored.userId.isEmpty()) {
            // Cached so that the next look-up is answered without reading the ledger.
            cacheUserIdentity(stored);
            return stored;
        }
    }
    requestIdentityFromNetwork(userId, QString());
    return std::nullopt;
}

void GlobalIdentityManager::cleanupStaleIdentities()
{
    const QStringList removed = m_identityCache.removeStale(peerClockMs());
    if (!removed.isEmpty()) {
        qDebug() << "[GlobalIdentityManager] Dropped" << removed.size() << "stale cached identities";
    }
}

// Notes a request so that its answers are recognised. Room is made before the insert, which keeps
// the list within MaximumOutstandingRequests.
void GlobalIdentityManager::rememberOutstandingRequest(
    const QString& requestId, const QString& userId, qint64 now)
{
    if (m_outstandingRequests.size() >= MaximumOutstandingRequests) {
        for (auto it = m_outstandingRequests.begin(); it != m_outstandingRequests.end();) {
            // Continues from the iterator erase returns, since the erased one is no longer valid.
            it = now - it->sentAtMs > RequestAnswerWindowMs ? m_outstandingRequests.erase(it) : std::next(it);
        }
        if (m_outstandingRequests.size() >= MaximumOutstandingRequests) {
            // If all entries are still within their window, one has to go. It is the first in
            // container order, which does not follow age; later answers to it are ignored.
            m_outstandingRequests.erase(m_outstandingRequests.begin());
        }
    }
    m_outstandingRequests.insert(requestId, OutstandingRequest { userId, now });
}

// Tells whether an answer belongs to an open request. Despite the name, a match is left in place;
// only an expired entry is removed. An answer after exactly 60000 ms is still taken, one after
// 60001 is not.
bool GlobalIdentityManager::takeOutstandingRequest(const QString& requestId, qint64 now)
{
    // Every peer asked may answer, so a request stays open for its whole window.
    const auto found = m_outstandingRequests.constFind(requestId);
    if (found == m_outstandingRequests.constEnd()) {
        return false;
    }
    if (now - found->sentAtMs > RequestAnswerWindowMs) {
        m_outstandingRequests.remove(requestId);
        return false;
    }
    return true;
}

// Returns whether a broadcast about this user may go out now and, if so, records it as sent. After
// one at 10000 ms, a second at 12999 is refused and one at 13000 is allowed.
bool GlobalIdentityManager::mayBroadcastRequestFor(const QString& userId, qint64 now)
{
    const auto last = m_lastRequestBroadcast.constFind(userId);
    if (last != m_lastRequestBroadcast.constEnd() && now - last.value() < RequestRepeatWindowMs) {
        return false;
    }
    if (m_lastRequestBroadcast.size() >= MaximumOutstandingRequests) {
        for (auto it = m_lastRequestBroadcast.begin(); it != m_lastRequestBroadcast.end();) {
            // Entries past their window no longer hold anything back, so dropping them does not
            // change an answer.
            it = now - it.value() >= RequestRepeatWindowMs ? m_lastRequestBroadcast.erase(it) : std::next(it);
        }
    }
    // A refused call does not get here, so repeated asking does not push the next permitted
    // broadcast further away.
    m_lastRequestBroadcast.insert(userId, now);
    return true;
}
