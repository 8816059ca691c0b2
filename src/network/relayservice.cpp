/*
 * Carries messages between two peers without a direct link, with this node as source, host or far
 * end. A source asks candidates one after another; an accept turns its attempt into a session,
 * public keys are exchanged through the host, and each end then sends a sealed user_info to prove
 * who it is. Other messages are delivered only after that proof. A host keeps a pair of links and
 * passes payloads on unopened. The hooks ownUserId, ownUsername, linkOf and send are called
 * without a check and must be set first; the others may be left empty.
 */
#include "relayservice.h"

#include "core/base64codec.h"
#include "network/compactjson.h"
#include "network/networkencryption.h"
#include "network/peermessagecodec.h"
#include "network/relaydatatext.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUuid>

namespace {

const QString LogPrefix = QStringLiteral("[NetworkManager][Relay][NewFeature]");

// Accepts null, so callers can pass a socket pointer that has been cleared because the socket is
// gone.
bool isConnected(const QTcpSocket* socket)
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

QJsonObject relayMessage(const QString& type, const QString& sessionId)
{
    return QJsonObject { { QStringLiteral("type"), type }, { QStringLiteral("sessionId"), sessionId } };
}

// This payload travels unencrypted, since it comes before there is a shared key. The host can read
// it, but it holds just the public half.
QJsonObject keyExchangePayload(const QByteArray& publicKey)
{
    return QJsonObject { { QStringLiteral("type"), QStringLiteral("key_exchange") },
        { QStringLiteral("pubkey"), QString::fromLatin1(publicKey) } };
}

} // namespace

RelayService::RelayService(QObject* parent)
    : QObject(parent)
{
    // Runs only while an attempt, hosted pair or session may still time out (watchExpiries).
    m_expiryTimer.setInterval(1000);
    connect(&m_expiryTimer, &QTimer::timeout, this, &RelayService::expire);
}

// Call this after adding an attempt, pair or session, because expire stops the timer when nothing
// is pending. A running timer is left alone: starting it again would reset its second, and a
// steady flow of new sessions could then put off the check again and again.
void RelayService::watchExpiries()
{
    if (!m_expiryTimer.isActive()) {
        m_expiryTimer.start();
    }
}

// Has to cover the same three cases that expire times out. A state that expire handles but this
// misses would be stuck once the timer stops. Pairs with sealed traffic both ways and sessions
// with a known peer have no deadline, so they do not keep the timer awake.
bool RelayService::hasPendingHandshakes() const
{
    if (!m_attempts.isEmpty()) {
        return true;
    }
    for (const RelayForwardingPair& pair : m_pairs) {
        if (!pair.sealedFromRequester || !pair.sealedFromTarget) {
            return true;
        }
    }
    for (const std::shared_ptr<EndpointSession>& session : m_sessions) {
        if (session && session->peerKey.isEmpty()) {
            return true;
        }
    }
    return false;
}

RelayService::~RelayService() = default;

qint64 RelayService::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void RelayService::setHostingEnabled(bool enabled)
{
    if (enabled == m_hostingEnabled) {
        return;
    }
    m_hostingEnabled = enabled;
    qInfo().noquote() << LogPrefix << "Relay hosting (act as relay for other peers) set to" << enabled;
    if (!enabled) {
        // The ids are copied first because endPair erases from m_pairs. Passing null as the
        // exception tells both sides of each pair that it is over.
        const QStringList ids = m_pairs.keys();
        for (const QString& id : ids) {
            endPair(id, nullptr);
        }
    }
}

// ---- source ----

void RelayService::initiateRelaySession(const QString& targetPeerId)
{
    if (targetPeerId.isEmpty() || targetPeerId == m_hooks.ownUserId()
        || (m_hooks.isReachable && m_hooks.isReachable(targetPeerId))) {
        return;
    }
    const qint64 current = now();
    const qint64 last = m_lastRelayAttempt.value(targetPeerId, 0);
    // A stored time of 0 means the target was not tried before, so the first attempt is not held
    // back.
    if (last != 0 && current - last < AttemptRepeatMs) {
        return;
    }
    const QStringList candidates = m_hooks.candidates ? m_hooks.candidates(targetPeerId) : QStringList();
    if (candidates.isEmpty()) {
        qInfo().noquote() << LogPrefix << "No relay-enabled peers available to reach" << targetPeerId;
        return;
    }
    // Drops only entries old enough that they no longer hold anything back; those still within
    // AttemptRepeatMs must stay, or their targets could be tried again too early.
    if (m_lastRelayAttempt.size() >= MaximumRememberedTargets) {
        for (auto it = m_lastRelayAttempt.begin(); it != m_lastRelayAttempt.end();) {
            it = current - it.value() >= AttemptRepeatMs ? m_lastRelayAttempt.erase(it) : std::next(it);
        }
    }
    // Noted only once there are candidates. A target that nobody could relay to is not held back
    // and can be tried as soon as a candidate appears.
    m_lastRelayAttempt.insert(targetPeerId, current);
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The source picks the id, and host and far end use the same one, so all three can match relay
    // messages to their own state.
    m_attempts.insert(sessionId, PendingRelayAttempt { targetPeerId, candidates, 0, 0 });
    watchExpiries();
    qInfo().noquote() << LogPrefix << "Attempting peer-hosted relay to reach" << targetPeerId
                      << "- candidates:" << candidates.join(QStringLiteral(", "));
    tryNextRelayCandidate(sessionId);
}

// Asks candidates in order until a request goes out, passing over those with no link or a failed
// send. The index moves on before the request is sent, so the candidate now being asked is at
// nextCandidateIndex - 1, and the accept, reject and cleanup code relies on that. With candidates
// A, B and C and no link to A, the request goes to B and the index stands at 2.
void RelayService::tryNextRelayCandidate(const QString& sessionId)
{
    for (;;) {
        // Looked up anew on each pass, so no iterator is kept across the hook calls at the end of
        // the loop.
        const auto it = m_attempts.find(sessionId);
        if (it == m_attempts.end()) {
            return;
        }
        if (it->nextCandidateIndex >= it->candidates.size()) {
            qWarning().noquote() << LogPrefix << "Exhausted all relay candidates for target"
                                 << it->targetPeerId;
            m_attempts.erase(it);
            return;
        }
        const QString candidate = it->candidates.at(it->nextCandidateIndex++);
        // Set for each candidate, so each gets the full CandidateTimeoutMs to answer, not a share
        // of one common limit.
        it->askedAtMs = now();
        const QJsonObject request { { QStringLiteral("type"), QStringLiteral("relay_connect_request") },
            { QStringLiteral("sessionId"), sessionId },
            { QStringLiteral("requesterId"), m_hooks.ownUserId() },
            { QStringLiteral("requesterUsername"), m_hooks.ownUsername() },
            { QStringLiteral("targetPeerId"), it->targetPeerId } };
        qInfo().noquote() << LogPrefix << "Requesting relay via peer" << candidate << "to reach"
                          << it->targetPeerId << "session" << sessionId;
        QTcpSocket* link = m_hooks.linkOf(candidate);
        if (link && m_hooks.send(link, request)) {
            return;
        }
    }
}

void RelayService::handleRelayConnectAccept(const QJsonObject& message, QTcpSocket* socket)
{
    const QString sessionId = message.value(QLatin1String("sessionId")).toString();
    const auto it = m_attempts.constFind(sessionId);
    // An index of 0 means nobody has been asked yet, and the lookup at index - 1 below would be
    // out of range.
    if (sessionId.isEmpty() || it == m_attempts.constEnd() || it->nextCandidateIndex == 0) {
        return;
    }
    const QString hop = it->candidates.at(it->nextCandidateIndex - 1);
    // Only the candidate asked can accept: anyone else would place itself in the session.
    QTcpSocket* hopLink = m_hooks.linkOf(hop);
    // This also turns away a late accept from a candidate that timed out, because the index has
    // moved on to the next one by then.
    if (!socket || socket != hopLink) {
        qWarning().noquote() << LogPrefix << "Ignoring relay_connect_accept for session" << sessionId
                             << "from a link other than the candidate asked";
        return;
    }
    // Copied because removing the attempt ends the life of what the iterator points to.
    const QString target = it->targetPeerId;
    m_attempts.remove(sessionId);
    // A direct way to the target may have opened while the host was answering. The host has
    // already set up its pair, so it is told to drop it.
    if (m_hooks.isReachable && m_hooks.isReachable(target)) {
        m_hooks.send(hopLink, relayMessage(QStringLiteral("relay_close"), sessionId));
        return;
    }
    qInfo().noquote() << LogPrefix << "Relay session" << sessionId << "established via" << hop << "to reach"
                      << target;
    auto session = std::make_shared<EndpointSession>();
    session->hop = hop;
    session->hopSocket = hopLink;
    session->initiator = true;
    session->createdMs = now();
    // Must come before the key exchange starts, which finds the session by its id and does nothing
    // if it is missing.
    m_sessions.insert(sessionId, session);
    watchExpiries();
    initiateRelayKeyExchange(sessionId);
}

void RelayService::handleRelayConnectReject(const QJsonObject& message, QTcpSocket* socket)
{
    const QString sessionId = message.value(QLatin1String("sessionId")).toString();
    const auto it = m_attempts.constFind(sessionId);
    if (sessionId.isEmpty() || it == m_attempts.constEnd() || it->nextCandidateIndex == 0) {
        return;
    }
    if (!socket || socket != m_hooks.linkOf(it->candidates.at(it->nextCandidateIndex - 1))) {
        qWarning().noquote() << LogPrefix << "Ignoring relay_connect_reject for session" << sessionId
                             << "from a link other than the candidate asked";
        return;
    }
    qInfo().noquote() << LogPrefix << "Relay request" << sessionId
                      << "rejected:" << message.value(QLatin1String("reason")).toString();
    // A refusal moves straight on to the next candidate, without waiting for the timeout.
    tryNextRelayCandidate(sessionId);
}

// ---- host ----

void RelayService::handleRelayConnectRequest(const QJsonObject& message, QTcpSocket* socket)
{
    const QString sessionId = message.value(QLatin1String("sessionId")).toString();
    const QString targetPeerId = message.value(QLatin1String("targetPeerId")).toString();
    if (sessionId.isEmpty() || targetPeerId.isEmpty() || !socket) {
        return;
    }
    // The requester is who its link proved to be, whatever the message claims.
    const QString requesterId = m_hooks.verifiedPeerOf ? m_hooks.verifiedPeerOf(socket) : QString();
    const auto reject = [&](const QString& reason) {
        QJsonObject answer = relayMessage(QStringLiteral("relay_connect_reject"), sessionId);
        answer.insert(QStringLiteral("reason"), reason);
        m_hooks.send(socket, answer);
    };
    if (!m_hostingEnabled) {
        reject(QStringLiteral("relay-disabled"));
        return;
    }
    if (requesterId.isEmpty()) {
        qWarning().noquote() << LogPrefix << "Rejecting relay request" << sessionId
                             << "from an unverified link";
        reject(QStringLiteral("relay-disabled"));
        return;
    }
    // A request for an id already hosted may pass even when the table is full, since it replaces
    // its entry and adds none.
    if (m_pairs.size() >= MaximumForwardingPairs && !m_pairs.contains(sessionId)) {
        qWarning().noquote() << LogPrefix << "Rejecting relay request - at capacity (" << m_pairs.size()
                             << "/" << MaximumForwardingPairs << ")";
        reject(QStringLiteral("capacity"));
        return;
    }
    QTcpSocket* targetSocket = m_hooks.linkOf(targetPeerId);
    // A target on the requester's own link is refused too: both sides of the pair would be one
    // socket, and traffic would go back to its sender.
    if (!isConnected(targetSocket) || targetSocket == socket) {
        reject(QStringLiteral("target-unreachable"));
        return;
    }
    // A session id already used by other links is not taken over.
    if (const auto existing = m_pairs.constFind(sessionId);
        existing != m_pairs.constEnd() && existing->requesterSocket != socket) {
        reject(QStringLiteral("target-unreachable"));
        return;
    }
    const qint64 current = now();
    // When the same requester asks again under its id, this replaces the pair. The creation time
    // and both sealed flags start over, so the handshake has its full time again.
    m_pairs.insert(sessionId, RelayForwardingPair { socket, targetSocket, current, current, false, false });
    watchExpiries();
    qInfo().noquote() << LogPrefix << "Hosting relay session" << sessionId << "between" << requesterId
                      << "and" << targetPeerId;
    // Sent after the pair is stored, so the key exchange that follows the accept finds it. The
    // target gets no notice here; it learns of the session from the first key_exchange forwarded
    // to it.
    m_hooks.send(socket, relayMessage(QStringLiteral("relay_connect_accept"), sessionId));
}

// Finds the link to forward to and records the progress of the handshake. The socket given must
// belong to the pair, because one that is not the requester's is taken for the target's; both
// handlers check this first. When the other link is gone the result is null and the pair stays as
// it was.
QTcpSocket* RelayService::otherSide(
    const QString& sessionId, RelayForwardingPair& pair, QTcpSocket* from, bool sealed)
{
    QTcpSocket* other = from == pair.requesterSocket ? pair.targetSocket.data() : pair.requesterSocket.data();
    if (!isConnected(other)) {
        qWarning().noquote() << LogPrefix << "Forwarding target gone for session" << sessionId;
        return nullptr;
    }
    pair.lastActivityMs = now();
    // The handshake is complete once sealed traffic has passed both ways.
    if (sealed) {
        (from == pair.requesterSocket ? pair.sealedFromRequester : pair.sealedFromTarget) = true;
    }
    return other;
}

void RelayService::forward(
    const QString& sessionId, RelayForwardingPair& pair, const QJsonObject& message, QTcpSocket* from)
{
    // The host looks at the payload type only to tell sealed traffic from the key exchange. Key
    // exchange messages are forwarded as well but do not count towards a finished handshake.
    const bool sealed
        = message.value(QLatin1String("payload")).toObject().value(QLatin1String("type")).toString()
        == QLatin1String(PeerMessageCodec::EnvelopeType);
    QTcpSocket* other = otherSide(sessionId, pair, from, sealed);
    if (other) {
        m_hooks.send(
            other, m_forwardFilter ? m_forwardFilter(message, from == pair.requesterSocket) : message);
    }
}

void RelayService::endPair(const QString& sessionId, QTcpSocket* notifyExcept)
{
    const auto it = m_pairs.find(sessionId);
    if (it == m_pairs.end()) {
        return;
    }
    // Copied and erased before anything is sent, so a nested call for the same id finds nothing
    // and the notices do not depend on an entry that is gone.
    const RelayForwardingPair pair = *it;
    m_pairs.erase(it);
    for (QTcpSocket* side : { pair.requesterSocket.data(), pair.targetSocket.data() }) {
        if (side != notifyExcept && isConnected(side)) {
            m_hooks.send(side, relayMessage(QStringLiteral("relay_close"), sessionId));
        }
    }
}

// ---- traffic ----

void RelayService::handleRelayData(const QJsonObject& message, QTcpSocket* socket)
{
    const QString sessionId = message.value(QLatin1String("sessionId")).toString();
    if (sessionId.isEmpty() || !socket) {
        return;
    }
    // Hosted pairs come first: an id found here is forwarded and does not reach this node's own
    // sessions, even if the payload is a key exchange.
    if (const auto pair = m_pairs.find(sessionId); pair != m_pairs.end()) {
        if (socket != pair->requesterSocket && socket != pair->targetSocket) {
            qWarning().noquote() << LogPrefix << "Forwarding target gone for session" << sessionId;
            return;
        }
        forward(sessionId, *pair, message, socket);
        return;
    }
    // An id with no session gets past the host check below, because a key_exchange under a new id
    // is how an inbound session begins. Sealed data under an unknown id is dropped later in
    // handleSealedPayload.
    const QJsonObject payload = message.value(QLatin1String("payload")).toObject();
    const QString type = payload.value(QLatin1String("type")).toString();
    const auto session = m_sessions.constFind(sessionId);
    // Traffic of a session counts only on the link of its host.
    if (session != m_sessions.constEnd() && (*session)->hopSocket != socket) {
        qWarning().noquote() << LogPrefix << "Dropping relay_data for session" << sessionId
                             << "that did not come from its host";
        return;
    }
    if (type == QLatin1String("key_exchange")) {
        handleRelayKeyExchangeMessage(payload, sessionId, socket);
    } else if (type == QLatin1String(PeerMessageCodec::EnvelopeType)) {
        handleSealedPayload(sessionId, payload.value(QLatin1String("data")).toString().toLatin1());
    } else {
        qWarning().noquote() << LogPrefix << "Unexpected unencrypted relay payload type" << type
                             << "for session" << sessionId << "- dropping (only handshake/encrypted allowed)";
    }
}

// The shortcut for relay_data already recognised as text. False means the text was not consumed
// and has to take the parsed way through handleRelayData, which happens for hosted pairs when a
// filter needs the JSON object or there is no hook to send text. True means it is dealt with, even
// if it was dropped.
bool RelayService::handleRelayDataText(
    const QString& sessionId, QByteArrayView blob, const QByteArray& text, QTcpSocket* socket)
{
    if (sessionId.isEmpty() || !socket) {
        return true;
    }
    if (const auto pair = m_pairs.find(sessionId); pair != m_pairs.end()) {
        if (m_forwardFilter || !m_hooks.sendText) {
            return false;
        }
        if (socket != pair->requesterSocket && socket != pair->targetSocket) {
            qWarning().noquote() << LogPrefix << "Forwarding target gone for session" << sessionId;
            return true;
        }
        // Counted as sealed without a look at the type, because the text form has only the
        // encrypted type spelled into it. The text goes on byte for byte.
        if (QTcpSocket* other = otherSide(sessionId, *pair, socket, true)) {
            m_hooks.sendText(other, text);
        }
        return true;
    }
    const auto session = m_sessions.constFind(sessionId);
    if (session != m_sessions.constEnd() && (*session)->hopSocket != socket) {
        qWarning().noquote() << LogPrefix << "Dropping relay_data for session" << sessionId
                             << "that did not come from its host";
        return true;
    }
    handleSealedPayload(sessionId, blob);
    return true;
}

// First step of the source after an accept: it makes a fresh key pair for this session and sends
// the public half. The far end answers with its own, which handleRelayKeyExchangeMessage picks up.
void RelayService::initiateRelayKeyExchange(const QString& sessionId)
{
    const std::shared_ptr<EndpointSession> session = m_sessions.value(sessionId);
    if (!session) {
        return;
    }
    auto cipher = std::make_unique<NetworkEncryption>();
    if (!cipher->generateKeyPair()) {
        qWarning().noquote() << LogPrefix << "Key pair generation failed for session" << sessionId;
        return;
    }
    // Handed to the session only once it has keys. If making them failed, the session stays
    // without a cipher, refuses sealed traffic, and is closed by expire when its time is up.
    session->cipher = std::move(cipher);
    qDebug().noquote() << LogPrefix << "Initiating end-to-end key exchange for session" << sessionId;
    sendRelayEnvelope(sessionId, keyExchangePayload(session->cipher->getPublicKeyBase64()));
}

// Serves both ends. For the source this is the answer that completes the key, and it sends its
// user_info next. For the far end it is the opening message: it creates the session, derives the
// key, and answers with its own public key. The far end holds back its user_info until the source
// has offered an identity.
void RelayService::handleRelayKeyExchangeMessage(
    const QJsonObject& payload, const QString& sessionId, QTcpSocket* socket)
{
    const QByteArray pubkey = payload.value(QLatin1String("pubkey")).toString().toLatin1();
    if (pubkey.isEmpty()) {
        qWarning().noquote() << LogPrefix << "key_exchange missing pubkey for session" << sessionId;
        return;
    }
    std::shared_ptr<EndpointSession> session = m_sessions.value(sessionId);
    if (session && session->cipher && session->cipher->isReady()) {
        // A keyed session is never re-keyed: only someone taking it over would ask.
        qWarning().noquote() << LogPrefix << "Refusing a second key_exchange for session" << sessionId;
        return;
    }
    if (session && session->initiator) {
        // A bad key from the far end does not close the session here; it stays unready and runs
        // into the handshake timeout.
        if (!session->cipher || !session->cipher->computeSharedSecret(pubkey)) {
            qWarning().noquote() << LogPrefix << "computeSharedSecret failed (initiator) for session"
                                 << sessionId;
            return;
        }
        qInfo().noquote() << LogPrefix << "End-to-end session key established (initiator) for session"
                          << sessionId;
        sendUserInfo(sessionId);
        return;
    }
    if (!session) {
        // The link must belong to a verified peer before any state is made for it, so an unknown
        // link cannot open sessions here.
        const QString hop = m_hooks.verifiedPeerOf ? m_hooks.verifiedPeerOf(socket) : QString();
        if (hop.isEmpty()) {
            qWarning().noquote() << LogPrefix << "Could not resolve hop peer for inbound session" << sessionId
                                 << "- dropping (reply would be unroutable)";
            return;
        }
        // Limits unfinished sessions for each link, not sessions in total: one whose far peer has
        // proved itself no longer takes a place.
        if (pendingSessionsThrough(socket) >= MaximumPendingSessionsPerHop) {
            qWarning().noquote() << LogPrefix << "Refusing inbound session" << sessionId << "via" << hop
                                 << "-" << MaximumPendingSessionsPerHop
                                 << "sessions through it are not yet verified";
            return;
        }
        session = std::make_shared<EndpointSession>();
        session->hop = hop;
        session->hopSocket = socket;
        session->createdMs = now();
        auto cipher = std::make_unique<NetworkEncryption>();
        if (!cipher->generateKeyPair()) {
            qWarning().noquote() << LogPrefix << "Key pair generation failed (acceptor) for session"
                                 << sessionId;
            return;
        }
        session->cipher = std::move(cipher);
        // Stored only after the key pair exists, so a failed start takes up no place, and a
        // session found later in this role has a cipher for the call below.
        m_sessions.insert(sessionId, session);
        watchExpiries();
    }
    if (!session->cipher->computeSharedSecret(pubkey)) {
        qWarning().noquote() << LogPrefix << "computeSharedSecret failed (acceptor) for session" << sessionId;
        closeRelaySession(sessionId, true);
        return;
    }
    qInfo().noquote() << LogPrefix << "End-to-end session key established (acceptor) for session" << sessionId
                      << "via hop" << session->hop;
    // Answered only after the shared key is in place. The source may send sealed data as soon as
    // it has this reply, and this end is then ready to open it.
    sendRelayEnvelope(sessionId, keyExchangePayload(session->cipher->getPublicKeyBase64()));
}

// Counts unproven sessions on this link in both roles, so those this node started itself use up
// the same allowance as inbound ones.
int RelayService::pendingSessionsThrough(QTcpSocket* hopSocket) const
{
    int count = 0;
    for (const auto& session : m_sessions) {
        if (session->hopSocket == hopSocket && session->peerKey.isEmpty()) {
            ++count;
        }
    }
    return count;
}

// Opens one sealed message and decides what it may do. The order matters: first it must decrypt,
// then its number must be in turn, then it must parse, and only then does its type count. A
// user_info settles who the far peer is; anything else needs that to be settled already.
void RelayService::handleSealedPayload(const QString& sessionId, QByteArrayView blob)
{
    const std::shared_ptr<EndpointSession> session = m_sessions.value(sessionId);
    if (!session || !session->cipher || !session->cipher->isReady()) {
        qWarning().noquote() << LogPrefix << "Encrypted relay data received but session" << sessionId
                             << "not ready - dropping";
        return;
    }
    quint64 counter = 0;
    const QByteArray plain = session->cipher->decrypt(blob, &counter);
    // Data that does not open is dropped before its counter is looked at, so junk put in on the
    // way neither ends the session here nor reaches the turn check. An empty plaintext is treated
    // the same way.
    if (plain.isEmpty()) {
        qWarning().noquote() << LogPrefix << "Decryption/authentication failed for session" << sessionId;
        return;
    }
    if (session->cipher->acceptReceivedCounter(counter) != NetworkEncryption::CounterCheck::InTurn) {
        // Sent again, or one left out on the way: the session no longer carries only what the
        // other end said, in its order.
        qWarning().noquote() << LogPrefix << "Relay envelope" << counter << "came out of turn; ending session"
                             << sessionId;
        closeRelaySession(sessionId, true);
        return;
    }
    // Kept as the text it opened to: a chunk's Base64 reaches its handler as bytes.
    QString error;
    const std::optional<PeerMessageBody> body = PeerMessageBody::read(plain, &error);
    if (!body) {
        qWarning().noquote() << LogPrefix << "Failed to parse decrypted relay payload:" << error;
        return;
    }
    const PeerMessageBody& message = *body;
    if (message.value(QLatin1String("type")).toString() == QLatin1String("user_info")) {
        // Only the first user_info counts. The mark is set before the hook runs, so a second one
        // is ignored even while the first still waits for a key.
        if (session->identityOffered) {
            return;
        }
        session->identityOffered = true;
        // The hook receives the session's cipher so that it can check the proof against this
        // session's keys. With no hook the identity is refused and the session is closed below.
        const SessionBinding binding = m_hooks.bindIdentity
            ? m_hooks.bindIdentity(message, *session->cipher, sessionId)
            : SessionBinding::refused();
        // The hook may have closed the session. The shared pointer keeps the object alive until
        // this function returns, but a session no longer in the map must not be bound or answered.
        if (!m_sessions.contains(sessionId)) {
            return;
        }
        if (binding.awaitingKey) {
            // The far peer proves itself once this node's ledger knows its key; it may wait for
            // this node's proof meanwhile.
            if (!session->userInfoSent) {
                sendUserInfo(sessionId);
            }
            return;
        }
        // bindPeer also fails for a session that already has a peer, and such a session is closed
        // as well.
        if (binding.peerKey.isEmpty() || !bindPeer(sessionId, binding.peerKey)) {
            closeRelaySession(sessionId, true);
        }
        return;
    }
    // Having the session key shows only that someone completed the exchange, not who. Until a peer
    // is bound there is no name to deliver under, so the message is dropped.
    if (session->peerKey.isEmpty()) {
        qDebug().noquote() << LogPrefix << "Dropping" << message.value(QLatin1String("type")).toString()
                           << "on relay session" << sessionId << "before the far peer proved who it is";
        return;
    }
    if (m_hooks.deliver) {
        m_hooks.deliver(session->peerKey, message);
    }
}

void RelayService::sendUserInfo(const QString& sessionId)
{
    const std::shared_ptr<EndpointSession> session = m_sessions.value(sessionId);
    if (!session || !session->cipher || !m_hooks.userInfo) {
        return;
    }
    // Marked before sending, so bindPeer does not send a second one. Without the userInfo hook the
    // mark stays unset and nothing goes out.
    session->userInfoSent = true;
    sendRelayApplicationMessage(sessionId, m_hooks.userInfo(*session->cipher));
}

// Wraps a payload in relay_data as JSON and sends it to the host. It does no sealing itself: the
// payload is either a plain key_exchange or data that was sealed before the call.
void RelayService::sendRelayEnvelope(const QString& sessionId, const QJsonObject& payload)
{
    const std::shared_ptr<EndpointSession> session = m_sessions.value(sessionId);
    if (!session || !isConnected(session->hopSocket)) {
        qWarning().noquote() << LogPrefix << "No hop peer known for session" << sessionId
                             << "- dropping message";
        return;
    }
    QJsonObject message = relayMessage(QStringLiteral("relay_data"), sessionId);
    message.insert(QStringLiteral("payload"), payload);
    m_hooks.send(session->hopSocket, message);
}

bool RelayService::sendRelayApplicationMessage(const QString& sessionId, const QJsonObject& message)
{
    return sendRelayApplicationText(sessionId, CompactJson::write(message));
}

// Seals one message and sends it through the host. False means the session has no key yet or
// sealing failed. True does not promise delivery: it is also the answer when the link to the host
// is gone and the message is dropped.
bool RelayService::sendRelayApplicationText(const QString& sessionId, const QByteArray& text)
{
    const std::shared_ptr<EndpointSession> session = m_sessions.value(sessionId);
    if (!session || !session->cipher || !session->cipher->isReady()) {
        qWarning().noquote() << LogPrefix << "Cannot send application message - session" << sessionId
                             << "not ready";
        return false;
    }
    // Has to be checked before a number is taken. A number used for a dropped message would leave
    // a gap, which the other end treats as out of turn.
    if (!isConnected(session->hopSocket)) {
        qWarning().noquote() << LogPrefix << "No hop peer known for session" << sessionId
                             << "- dropping message";
        return true;
    }
    // Numbered only once it is sure to go out: one left out would end the session at the other end.
    const NetworkEncryption& cipher = *session->cipher;
    const quint64 counter = session->cipher->takeSendCounter();
    // Written as text: the sealed Base64 is most of the message and need not become JSON values.
    // It is sealed straight into that text.
    const QByteArray sealed = m_hooks.sendText
        ? RelayDataText::compose(sessionId,
              Base64Codec::encodedSize(NetworkEncryption::IvBytes + NetworkEncryption::TagBytes + text.size()),
              [&](QByteArray& out) { return cipher.appendSealed(out, text, counter); })
        : cipher.encrypt(text, counter);
    if (sealed.isEmpty()) {
        qWarning().noquote() << LogPrefix << "Encryption failed for session" << sessionId;
        return false;
    }
    // With the text hook, sealed is already the whole relay_data message. Without it, it is just
    // the Base64 blob and still needs its JSON wrapping.
    if (m_hooks.sendText) {
        m_hooks.sendText(session->hopSocket, sealed);
    } else {
        sendRelayEnvelope(sessionId,
            QJsonObject { { QStringLiteral("type"), QLatin1String(PeerMessageCodec::EnvelopeType) },
                { QStringLiteral("data"), QString::fromLatin1(sealed) } });
    }
    return true;
}

// Gives the session its peer, once: a second call or an empty key returns false and changes
// nothing. From here on messages are delivered under this key, the handshake timeout no longer
// applies, and the place among the link's pending sessions is free.
bool RelayService::bindPeer(const QString& sessionId, const QString& peerKey)
{
    const std::shared_ptr<EndpointSession> session = m_sessions.value(sessionId);
    if (!session || !session->peerKey.isEmpty() || peerKey.isEmpty()) {
        return false;
    }
    session->peerKey = peerKey;
    qInfo().noquote() << LogPrefix << "Peer" << peerKey << "reachable via relay session" << sessionId;
    // The far end normally sends its own proof here, after the source has proved itself. The
    // source sent its own right after the key exchange and skips this.
    if (!session->userInfoSent) {
        sendUserInfo(sessionId);
    }
    return true;
}

// ---- teardown ----

void RelayService::closeRelaySession(const QString& sessionId, bool notifyHop)
{
    // Attempts and sessions share their ids, so closing by id clears whichever stage it had
    // reached.
    m_attempts.remove(sessionId);
    // Taken out of the map before the hooks run, so a nested close for the same id returns early
    // and sessionClosed is reported once. The local pointer keeps the session alive until the end.
    const std::shared_ptr<EndpointSession> session = m_sessions.take(sessionId);
    if (!session) {
        return;
    }
    if (notifyHop && isConnected(session->hopSocket)) {
        m_hooks.send(session->hopSocket, relayMessage(QStringLiteral("relay_close"), sessionId));
    }
    // The peer key is empty when the far peer never proved itself, so the receiver has to cope
    // with a session that had no name.
    if (m_hooks.sessionClosed) {
        m_hooks.sessionClosed(sessionId, session->peerKey);
    }
}

void RelayService::handleRelayClose(const QJsonObject& message, QTcpSocket* socket)
{
    const QString sessionId = message.value(QLatin1String("sessionId")).toString();
    if (sessionId.isEmpty() || !socket) {
        return;
    }
    if (const auto pair = m_pairs.constFind(sessionId); pair != m_pairs.constEnd()) {
        // Only the two links of the pair may end it. The sender is left out of the notice, since
        // it already knows.
        if (socket == pair->requesterSocket || socket == pair->targetSocket) {
            endPair(sessionId, socket);
        }
        return;
    }
    const std::shared_ptr<EndpointSession> session = m_sessions.value(sessionId);
    // The notice came from the host itself, so none is sent back to it.
    if (session && session->hopSocket == socket) {
        closeRelaySession(sessionId, false);
    }
}

// Clears whatever depended on a link that is going away, in all three roles. Each list of ids is
// copied first because closing changes the maps.
void RelayService::cleanupRelaySessionsForSocket(QTcpSocket* socket)
{
    if (!socket) {
        return;
    }
    const QStringList pairIds = m_pairs.keys();
    for (const QString& id : pairIds) {
        const RelayForwardingPair pair = m_pairs.value(id);
        // Pairs with a pointer that is already null are ended too. Their socket was destroyed and
        // can no longer be matched by address, so they are swept up here.
        if (pair.requesterSocket == socket || pair.targetSocket == socket || !pair.requesterSocket
            || !pair.targetSocket) {
            endPair(id, socket);
        }
    }
    const QStringList sessionIds = m_sessions.keys();
    for (const QString& id : sessionIds) {
        const std::shared_ptr<EndpointSession> session = m_sessions.value(id);
        if (session && (session->hopSocket == socket || !session->hopSocket)) {
            closeRelaySession(id, false);
        }
    }
    // An attempt waiting for an answer on this link is dropped, not passed to its next candidate.
    // linkOf must still return this socket for that candidate at the time of the call; otherwise
    // the attempt stays until its timeout moves it on.
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        const bool asked = it->nextCandidateIndex > 0
            && m_hooks.linkOf(it->candidates.at(it->nextCandidateIndex - 1)) == socket;
        it = asked ? m_attempts.erase(it) : std::next(it);
    }
}

// Runs each second while something is pending and applies the time limits of the three roles. A
// deadline can therefore be noticed up to about a second late.
void RelayService::expire()
{
    const qint64 current = now();
    const QStringList attemptIds = m_attempts.keys();
    for (const QString& id : attemptIds) {
        const auto it = m_attempts.constFind(id);
        // Looked up again because hooks called for an earlier id may have removed this one. Asking
        // the next candidate renews the time, so an attempt ends only when its list is used up.
        if (it != m_attempts.constEnd() && current - it->askedAtMs >= CandidateTimeoutMs) {
            qInfo().noquote() << LogPrefix << "Relay candidate did not answer for session" << id
                              << "- asking the next one";
            tryNextRelayCandidate(id);
        }
    }
    const QStringList pairIds = m_pairs.keys();
    for (const QString& id : pairIds) {
        const RelayForwardingPair pair = m_pairs.value(id);
        const bool established = pair.sealedFromRequester && pair.sealedFromTarget;
        // Sealed traffic one way is not enough: a target that never answers leaves its flag unset
        // and the pair ends. An established pair has no time limit here, however quiet it is.
        if (!established && current - pair.createdMs >= HandshakeTimeoutMs) {
            qWarning().noquote() << LogPrefix << "Ending hosted session" << id << "- no handshake within"
                                 << HandshakeTimeoutMs << "ms";
            endPair(id, nullptr);
        }
    }
    const QStringList sessionIds = m_sessions.keys();
    for (const QString& id : sessionIds) {
        const std::shared_ptr<EndpointSession> session = m_sessions.value(id);
        // This covers each unfinished stage alike: no cipher, no shared key, no user_info, or a
        // proof still waiting for the ledger. The time runs from the creation of the session and
        // is not extended by progress.
        if (session && session->peerKey.isEmpty() && current - session->createdMs >= HandshakeTimeoutMs) {
            qWarning().noquote() << LogPrefix << "Closing relay session" << id
                                 << "- the far peer did not prove"
                                 << "who it is within" << HandshakeTimeoutMs << "ms";
            closeRelaySession(id, true);
        }
    }
    // Nothing left that could time out: the timer sleeps until the next attempt or session.
    if (!hasPendingHandshakes()) {
        m_expiryTimer.stop();
    }
}
