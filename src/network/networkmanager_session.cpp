// Key exchange, the write path, the "user_info" handshake and peer lists.
#include "networkmanager.h"

#include "core/securesettingsmanager.h"
#include "network/compactjson.h"
#include "network/nodeidentity.h"
#include "network/peerconnection.h"
#include "network/peermessagecodec.h"
#include "network/sessionproof.h"
#include "network/userinfomessage.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QTcpSocket>

#include <algorithm>
#include <optional>

namespace {

// A second "user_info" this soon after the first is the peer's answer to ours, not news.
constexpr qint64 RecentUserInfoMs = 2000;

// The member of "key_exchange" by which a node says it reads frames of bytes (PeerFramer), and
// the form of them it reads. Nodes that do not know it ignore it and never get such frames.
const QLatin1StringView ByteFramesMember("byteFrames");
constexpr int ByteFramesForm = 1;

QJsonObject keyExchangeMessage(const QByteArray& publicKey, bool offerByteFrames)
{
    QJsonObject message { { QStringLiteral("type"), QStringLiteral("key_exchange") },
        { QStringLiteral("pubkey"), QString::fromLatin1(publicKey) } };
    if (offerByteFrames) {
        message.insert(ByteFramesMember, ByteFramesForm);
    }
    return message;
}

QJsonObject peerListEntry(const PeerInfo& record, const QString& address)
{
    return QJsonObject { { QStringLiteral("userId"), record.userId },
        { QStringLiteral("username"), record.username }, { QStringLiteral("address"), address },
        { QStringLiteral("port"), int(record.port) } };
}

// Both session public keys of a link, in an order both of its ends agree on; empty before the
// session is ready.
QByteArray sessionKeysInOrder(const PeerConnection& link)
{
    if (!link.isSessionReady()) {
        return {};
    }
    const QByteArray own = link.cipher()->getPublicKeyBase64();
    const QByteArray peer = link.cipher()->peerPublicKeyBase64();
    return own < peer ? own + peer : peer + own;
}

// Whether link, rather than other, is the one of two links to the same peer that both ends keep;
// empty when nothing tells them apart yet. The session keys of a link are the one fact its two
// ends share whatever happened in between: which end dialled reads differently at the two ends
// of a link opened from both sides, ids change when a user signs in, and the links reach the
// two ends in different orders. Ordering by the keys alone is also one order over all links of a
// peer, so three links end as one at both ends whichever two meet first.
std::optional<bool> keepsFirstLink(const PeerConnection& link, const PeerConnection& other)
{
    const QByteArray linkKeys = sessionKeysInOrder(link);
    const QByteArray otherKeys = sessionKeysInOrder(other);
    if (linkKeys.isEmpty() || otherKeys.isEmpty() || linkKeys == otherKeys) {
        return std::nullopt;
    }
    return linkKeys < otherKeys;
}

} // namespace

void NetworkManager::initiateKeyExchange(QTcpSocket* socket)
{
    PeerConnection* connection = m_connections.find(socket);
    if (!connection) {
        return;
    }
    auto cipher = std::make_unique<NetworkEncryption>();
    if (!cipher->generateKeyPair()) {
        qWarning() << "[NetworkManager] initiateKeyExchange: key pair generation failed";
        connection->setCipher(nullptr);
        return;
    }
    const QByteArray publicKey = cipher->getPublicKeyBase64();
    connection->setCipher(std::move(cipher));
    connection->setAwaitingKeyExchangeAnswer(true);
    qDebug() << "[NetworkManager] initiateKeyExchange: sending key_exchange to" << socket;
    sendMessage(socket, keyExchangeMessage(publicKey, m_offersByteFrames));
}

void NetworkManager::handleKeyExchange(const QJsonObject& message, QTcpSocket* socket)
{
    PeerConnection* connection = m_connections.find(socket);
    if (!connection) {
        return;
    }
    const QByteArray peerKey = message.value(QLatin1String("pubkey")).toString().toLatin1();
    if (peerKey.isEmpty()) {
        qWarning() << "[NetworkManager] handleKeyExchange: missing pubkey field";
        rejectFrom(socket, QStringLiteral("a key exchange without a key"));
        return;
    }

    // Said in the clear like the key itself (whoever could change it could as well replace the
    // key), and taken only with the key: a peer that reads no such frames is never sent one.
    const bool peerReadsByteFrames
        = m_offersByteFrames && message.value(ByteFramesMember).toInt() == ByteFramesForm;

    if (connection->isAwaitingKeyExchangeAnswer()) {
        connection->setAwaitingKeyExchangeAnswer(false);
        NetworkEncryption* cipher = connection->cipher();
        if (!cipher) {
            qWarning() << "[NetworkManager] handleKeyExchange (initiator): no enc context for socket"
                       << socket;
            return;
        }
        if (!cipher->computeSharedSecret(peerKey)) {
            qWarning() << "[NetworkManager] handleKeyExchange (initiator): computeSharedSecret failed";
            rejectFrom(socket, QStringLiteral("an unusable session key"));
            return;
        }
        connection->setPeerReadsByteFrames(peerReadsByteFrames);
        qDebug() << "[NetworkManager] handleKeyExchange (initiator): session key established";
        // "user_info" is the first encrypted message; what waited for the session follows it.
        sendUserInfo(socket, connectionTypeFor(socket));
        if (PeerConnection* current = m_connections.find(socket)) {
            flushHeldMessages(current);
        }
        return;
    }

    // A live session is never re-keyed: a second exchange could only come from someone who
    // wants to take the connection over.
    if (connection->isSessionReady()) {
        qWarning() << "[NetworkManager] Refusing a second key_exchange on a ready session from"
                   << socket->peerAddress().toString();
        rejectFrom(socket, QStringLiteral("a second key exchange"));
        return;
    }
    if (!connection->cipher()) {
        auto cipher = std::make_unique<NetworkEncryption>();
        if (!cipher->generateKeyPair()) {
            qWarning() << "[NetworkManager] handleKeyExchange (acceptor): key pair generation failed";
            return;
        }
        connection->setCipher(std::move(cipher));
    }
    NetworkEncryption* cipher = connection->cipher();
    if (!cipher->computeSharedSecret(peerKey)) {
        qWarning() << "[NetworkManager] handleKeyExchange (acceptor): computeSharedSecret failed";
        rejectFrom(socket, QStringLiteral("an unusable session key"));
        return;
    }
    connection->setPeerReadsByteFrames(peerReadsByteFrames);
    qDebug() << "[NetworkManager] handleKeyExchange (acceptor): session key established";
    sendMessage(socket, keyExchangeMessage(cipher->getPublicKeyBase64(), m_offersByteFrames));
}

bool NetworkManager::sendMessage(QTcpSocket* socket, const QJsonObject& message)
{
    if (!socket) {
        qWarning() << "[NetworkManager] sendMessage invoked with null socket";
        return false;
    }
    const QString type = message.value(QLatin1String("type")).toString();
    const bool keyExchange = type == QLatin1String("key_exchange");
    PeerConnection* connection = m_connections.find(socket);
    NetworkEncryption* cipher = connection ? connection->cipher() : nullptr;
    if (!keyExchange && connection && connection->isAwaitingKeyExchangeAnswer()
        && !connection->isSessionReady()) {
        if (!connection->holdUntilSession(message)) {
            qWarning() << "[NetworkManager] sendMessage: too many messages wait for the session with"
                       << socket->peerAddress().toString() << "- dropping" << type;
            return false;
        }
        return true;
    }
    const bool encrypt = !keyExchange && cipher && cipher->isReady();
    return writeText(socket, CompactJson::write(message), type, encrypt ? cipher : nullptr);
}

bool NetworkManager::sendMessageWithData(QTcpSocket* socket, const QJsonObject& message, const QByteArray& data)
{
    PeerConnection* connection = socket ? m_connections.find(socket) : nullptr;
    if (!connection || !connection->isSessionReady()
        || connection->sealedFraming() != PeerMessageCodec::Framing::Bytes) {
        return sendMessage(socket, withBase64Data(message, data));
    }
    return writeText(socket, CompactJson::write(message), message.value(QLatin1String("type")).toString(),
        connection->cipher(), data);
}

QJsonObject NetworkManager::withBase64Data(QJsonObject message, const QByteArray& data)
{
    message.insert(QLatin1String(PeerMessageCodec::DataMember), QString::fromLatin1(data.toBase64()));
    return message;
}

bool NetworkManager::sendCompactText(QTcpSocket* socket, const QByteArray& text, const QString& type)
{
    PeerConnection* connection = m_connections.find(socket);
    // Held messages wait as objects; the text is read back only on that rare path.
    if (!connection || (connection->isAwaitingKeyExchangeAnswer() && !connection->isSessionReady())) {
        return sendMessage(socket, QJsonDocument::fromJson(text).object());
    }
    return writeText(socket, text, type, connection->isSessionReady() ? connection->cipher() : nullptr);
}

bool NetworkManager::writeText(QTcpSocket* socket, const QByteArray& text, const QString& type,
    NetworkEncryption* cipher, const std::optional<QByteArray>& data)
{
    PeerConnection* connection = m_connections.find(socket);
    const PeerMessageCodec::Framing framing
        = connection && cipher ? connection->sealedFraming() : PeerMessageCodec::Framing::Envelope;
    const qsizetype bytes = text.size() + (data ? data->size() : 0);
    if (connection && (PeerOutbox::sealsOffThread(bytes, cipher) || !connection->outbox().isEmpty())) {
        return queueText(connection, text, data, type, cipher);
    }
    if (!cipher) {
        return writeFrame(socket, text, type, false);
    }
    // An envelope takes its number only once it is sure to be written: one left out would end
    // the session at the peer.
    if (!hasRoomToWrite(socket, PeerMessageCodec::sealedSize(text.size(), data ? data->size() : -1, framing), type)) {
        return false;
    }
    return writeFrame(
        socket, PeerMessageCodec::seal(text, data, cipher, cipher->takeSendCounter(), framing), type, true);
}

bool NetworkManager::hasRoomToWrite(QTcpSocket* socket, qsizetype bytes, const QString& type) const
{
    if (socket->bytesToWrite() + bytes <= MaximumPendingWriteBytes) {
        return true;
    }
    qWarning() << "[NetworkManager] sendMessage: peer" << socket->peerAddress().toString()
               << "is not reading;" << socket->bytesToWrite() << "bytes already wait - dropping" << type;
    return false;
}

bool NetworkManager::queueText(PeerConnection* connection, const QByteArray& text,
    const std::optional<QByteArray>& data, const QString& type, NetworkEncryption* cipher)
{
    QTcpSocket* socket = connection->socket();
    PeerOutbox& outbox = connection->outbox();
    const PeerMessageCodec::Framing framing
        = cipher ? connection->sealedFraming() : PeerMessageCodec::Framing::Envelope;
    const qsizetype frameBytes
        = cipher ? PeerMessageCodec::sealedSize(text.size(), data ? data->size() : -1, framing) : text.size();
    if (socket->bytesToWrite() + outbox.heldBytes() + frameBytes > MaximumPendingWriteBytes) {
        qWarning() << "[NetworkManager] sendMessage: peer" << socket->peerAddress().toString()
                   << "is not reading;" << socket->bytesToWrite() + outbox.heldBytes()
                   << "bytes already wait - dropping" << type;
        return false;
    }
    const QPointer<QTcpSocket> guard(socket);
    const quint64 serial = connection->serial();
    const auto sealed = [this, guard, serial] { drainOutbox(guard, serial); };
    if (PeerOutbox::sealsOffThread(text.size() + (data ? data->size() : 0), cipher)) {
        outbox.appendSealing(text, data, framing, type, *cipher, cipher->takeSendCounter(), this, sealed);
        return true;
    }
    const QByteArray frame
        = PeerMessageCodec::seal(text, data, cipher, cipher ? cipher->takeSendCounter() : 0, framing);
    if (frame.isEmpty()) {
        qWarning() << "[NetworkManager] sendMessage: encryption failed for type" << type;
        return false;
    }
    outbox.appendReady(PeerOutbox::Ready { frame, type, cipher != nullptr });
    return true;
}

void NetworkManager::drainOutbox(const QPointer<QTcpSocket>& socket, quint64 serial)
{
    const auto sealed = [this, socket, serial] { drainOutbox(socket, serial); };
    for (PeerConnection* connection = stillOpen(socket, serial); connection;
         connection = stillOpen(socket, serial)) {
        const std::optional<PeerOutbox::Ready> next = connection->outbox().takeNext(this, sealed);
        if (!next) {
            return;
        }
        // Room was made for it when it was queued; a numbered envelope left out now would end
        // the session at the peer.
        writeFrame(socket, next->frame, next->type, next->encrypted, !next->encrypted);
    }
}

bool NetworkManager::writeFrame(
    QTcpSocket* socket, const QByteArray& frame, const QString& type, bool encrypted, bool mayDrop)
{
    if (frame.isEmpty()) {
        qWarning() << "[NetworkManager] sendMessage: encryption failed for type" << type;
        return false;
    }
    if (mayDrop && !hasRoomToWrite(socket, frame.size(), type)) {
        return false;
    }
    const qint64 written = socket->write(frame);
    m_bytesSent += qMax<qint64>(written, 0);
    if (m_settings.verboseSocketLogging) {
        qDebug() << "[NetworkManager] sendMessage writing" << frame.size() << "bytes to" << socket << "type"
                 << (type.isEmpty() ? QStringLiteral("<unknown>") : type) << "encrypted" << encrypted
                 << "written" << written << "bytesToWrite" << socket->bytesToWrite();
    }
    if (written < frame.size()) {
        qWarning() << "[NetworkManager] sendMessage wrote" << written << "of" << frame.size() << "bytes"
                   << "socket state" << socket->state() << "error" << socket->errorString();
        return false;
    }
    return true;
}

void NetworkManager::flushHeldMessages(PeerConnection* connection)
{
    QTcpSocket* socket = connection->socket();
    const QList<QJsonObject> held = connection->takeHeldMessages();
    for (const QJsonObject& message : held) {
        if (!socket || !m_connections.contains(socket)) {
            return;
        }
        sendMessage(socket, message);
    }
}

bool NetworkManager::isEncryptionEnabled() const
{
    return m_secureSettings && m_secureSettings->keyStatus() == SecureSettingsManager::ExistingKeyLoaded
        && m_secureSettings->encryptionMode() == 1;
}

QString NetworkManager::connectionTypeFor(QTcpSocket* socket) const
{
    if (socket && m_meshHints.contains(socket)) {
        return QStringLiteral("p2p");
    }
    return socket && isLocalAddress(PeerConnection::addressKey(socket->peerAddress()))
        ? QStringLiteral("local")
        : QStringLiteral("internet");
}

bool NetworkManager::isLocalAddress(const QString& address) const
{
    return m_localNetworks.isLocalAddress(QHostAddress(address));
}

QJsonObject NetworkManager::userInfoFor(QTcpSocket* socket, const QString& connectionType) const
{
    QJsonObject payload;
    populateUserInfoPayload(payload, connectionType);
    const PeerConnection* connection = m_connections.find(socket);
    if (m_identity->hasAccount() && connection && connection->isSessionReady()) {
        const NetworkEncryption* cipher = connection->cipher();
        const QJsonObject proof = SessionProof::create(m_identity->accountUserId(), m_identity->accountKey(),
            cipher->getPublicKeyBase64(), cipher->peerPublicKeyBase64());
        if (!proof.isEmpty()) {
            payload.insert(QLatin1String(SessionProof::MemberName), proof);
        }
    }
    return payload;
}

void NetworkManager::sendUserInfo(QTcpSocket* socket, const QString& connectionType)
{
    if (sendMessage(socket, userInfoFor(socket, connectionType))) {
        if (PeerConnection* connection = m_connections.find(socket)) {
            connection->setUserInfoSent(m_redials.now());
        }
    }
}

void NetworkManager::handleUserInfo(const QJsonObject& message, QTcpSocket* socket)
{
    UserInfoMessage info;
    QString error;
    if (!UserInfoMessage::parse(message, info, error)) {
        qWarning() << "[NetworkManager] Refusing user_info:" << error;
        if (socket) {
            rejectFrom(socket, QStringLiteral("an unusable user_info"));
        }
        return;
    }

    if (!shouldAcceptPeerWithTrack(info.buildTrack)) {
        qWarning() << "[NetworkManager] Rejecting user_info from peer" << info.username
                   << "due to incompatible build track:" << info.buildTrack
                   << "(ours:" << getCurrentBuildTrack() << ")";
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            qDebug() << "[NetworkManager] Disconnecting socket from incompatible peer";
            closeConnection(socket, true);
        }
        return;
    }

    PeerConnection* connection = socket ? m_connections.find(socket) : nullptr;
    bool verified = false;
    if (info.sessionProof.isEmpty()) {
        // Only the latest introduction on a connection counts, proven or not.
        if (connection) {
            m_proofs.forget(SessionProofBook::Session::tcp(connection->serial(), socket));
        }
    } else {
        if (!connection || !connection->isSessionReady()) {
            qWarning() << "[NetworkManager] Refusing user_info of" << info.userId
                       << ": a session proof needs an encrypted session";
            if (connection) {
                banConnection(
                    connection, ProofFailureBanMs, QStringLiteral("a session proof without a session"));
            }
            return;
        }
        const QString accountKey = m_accountKeyLookup ? m_accountKeyLookup(info.userId) : QString();
        switch (m_proofs.introduce(SessionProofBook::Session::tcp(connection->serial(), socket), info,
            *connection->cipher(), accountKey)) {
        case KeptSessionProof::Standing::Verified:
            verified = true;
            break;
        case KeptSessionProof::Standing::Waiting:
            // A user who registered a moment ago, a ledger behind a key replacement, or the
            // account's other computer, which still holds the replaced key: the peer stays,
            // unverified, with public data only. Admitting it asks it for the blocks this
            // ledger may lack, and the kept proof is checked again whenever the ledger's key
            // for the account changes (recheckSessionProofs), on this connection only.
            if (accountKey.isEmpty()) {
                qDebug() << "[NetworkManager] Cannot verify" << info.userId
                         << ": the ledger holds no key for it yet; the peer stays unverified until it does";
            } else {
                qInfo() << "[NetworkManager] Peer" << info.username << "from"
                        << PeerConnection::addressKey(connection->peerAddress()) << "proves" << info.userId
                        << "with a key this ledger does not hold for it (the ledger may be behind a key"
                        << "replacement, or this is the account's other computer): it stays connected,"
                        << "unverified, and is asked for blocks";
            }
            break;
        case KeptSessionProof::Standing::Refused:
            refuseSessionProof(connection, info);
            return;
        }
    }
    admitPeer(info, socket, verified, false);
}

void NetworkManager::recheckSessionProofs(const QString& userId)
{
    // A refusal the account's proof decided may turn out otherwise under a new key: the dials it
    // held back may go.
    if (!userId.isEmpty() && m_accountKeyLookup) {
        m_redials.ledgerKeyChanged(userId, m_accountKeyLookup(userId));
    }
    if (userId.isEmpty() || !m_accountKeyLookup || !m_proofs.holdsProofFor(userId)) {
        return;
    }
    // TCP links come first, and of them the ones that hold the peer's record: a retired
    // duplicate link checked before them would take the record over for a moment and announce
    // it twice.
    QList<SessionProofBook::Change> changes = m_proofs.rejudge(userId, m_accountKeyLookup(userId));
    std::stable_partition(changes.begin(), changes.end(), [this](const SessionProofBook::Change& change) {
        return change.session.socket && !m_peers.keysForSocket(change.session.socket).isEmpty();
    });
    for (const SessionProofBook::Change& change : std::as_const(changes)) {
        applyProofChange(change);
    }
}

void NetworkManager::applyProofChange(const SessionProofBook::Change& change)
{
    using Standing = KeptSessionProof::Standing;
    const UserInfoMessage& info = change.userInfo;
    if (change.session.path != SessionProofBook::Path::Tcp) {
        applyPathProofChange(change);
        return;
    }

    // Admitting one link may have closed another.
    QTcpSocket* socket = change.session.socket;
    PeerConnection* connection = socket ? m_connections.find(socket) : nullptr;
    if (!connection) {
        m_proofs.forget(change.session);
        return;
    }
    switch (change.standing) {
    case Standing::Verified:
        if (socket->state() != QAbstractSocket::ConnectedState) {
            return;
        }
        qInfo() << "[NetworkManager] Peer" << info.username << "from" << socket->peerAddress().toString()
                << "is verified as" << info.userId
                << ": the ledger now holds the key its session proof was signed with";
        admitPeer(info, socket, true, true);
        return;
    case Standing::Refused: // never kept, so never judged again
    case Standing::Waiting:
        qWarning() << "[NetworkManager] Peer" << info.username << "from"
                   << PeerConnection::addressKey(connection->peerAddress()) << "is no longer verified as"
                   << info.userId << ": the ledger replaced the key its session proof was signed with";
        connection->setProvenUserId(QString());
        if (socket->state() == QAbstractSocket::ConnectedState && !m_peers.keysForSocket(socket).isEmpty()) {
            admitPeer(info, socket, false, true);
        } else {
            for (const QString& key : m_peers.keysForSocket(socket)) {
                if (PeerInfo* record = m_peers.find(key)) {
                    record->verified = false;
                }
            }
        }
        return;
    }
}

void NetworkManager::refuseSessionProof(PeerConnection* connection, const UserInfoMessage& info)
{
    qWarning() << "[NetworkManager] Refusing peer" << info.username << "from"
               << PeerConnection::addressKey(connection->peerAddress()) << ": its session proof for"
               << info.userId << "is too large to be a signature";
    banConnection(connection, ProofFailureBanMs, QStringLiteral("a session proof that is no signature"));
}

void NetworkManager::admitPeer(
    const UserInfoMessage& info, QTcpSocket* socket, bool verified, bool standingChanged)
{
    const QString cacheKey = PeerTable::buildPeerCacheKey(info.userId, info.deviceId);
    PeerConnection* connection = socket ? m_connections.find(socket) : nullptr;
    if (refuseAdmission(connection, info.userId, verified)) {
        return;
    }
    // This very node (a peer list named it under the id it had before its user signed in): the
    // far end's session key is one of this node's own. Not a peer.
    if (connection && isLinkToItself(*connection)) {
        qInfo() << "[NetworkManager] Closing a link to this node itself";
        closeConnection(socket, false);
        return;
    }

    // A mesh link was opened for the peer the mesh named; a session whose first introduction
    // speaks for another account is not that peer (its id was claimed, or the address is
    // reused) and goes. Once introduced, the link is like any other: its user may log in.
    if (socket && connection && connection->isRegistered()) {
        renewMeshHint(socket, info);
    } else if (socket && meshHintContradicted(socket, info)) {
        qWarning() << "[NetworkManager] Dropping a mesh link opened for" << m_meshHints.value(socket)
                   << "that speaks for" << info.userId;
        closeConnection(socket, false);
        return;
    }

    // The account's other computer is a peer of its own, whatever either of them proves: taken
    // for this one, it would be refused while the other is verified, or the two would keep
    // closing each other's links as doubles of one peer.
    QString key = m_peers.keyOfComputer(info.userId, info.deviceId);
    if (key.isEmpty()) {
        key = cacheKey.isEmpty() ? info.userId : cacheKey;
    }

    // A verified peer that is still connected is not displaced by a mere claim of its id.
    if (const PeerInfo* holder = m_peers.find(key); holder && holder->verified && !verified && holder->socket
        && holder->socket != socket && holder->socket->state() == QAbstractSocket::ConnectedState) {
        // Named by its device, the claimed computer alone; a claim without one, the record it
        // was taken for (not every computer of the account).
        refuseClaimOfVerifiedPeer(socket, info, info.deviceId.isEmpty() ? key : cacheKey);
        return;
    }

    // Two links to one peer: the nodes dialled each other at once (LAN discovery makes both
    // dial), or one of them dialled twice (through the mesh and from a peer list). Both ends
    // keep the same one: the record moves to it and the other link is closed once what was
    // already sent on it has arrived. When only this link proved the peer (this node's ledger
    // lacked its key when the other one introduced itself), this end cannot keep the other:
    // that one closes at once, and the far end, which may have chosen it, moves to this one
    // before its own grace for this link runs out.
    QTcpSocket* duplicateLink = nullptr;
    QTcpSocket* unprovenLink = nullptr;
    if (const PeerInfo* holder = m_peers.find(key); holder && connection && holder->socket
        && holder->socket != socket && holder->socket->state() == QAbstractSocket::ConnectedState
        && holder->userId == info.userId && cacheKey != meshPeerId()) {
        // Computers are told apart by device as well: the account's other computer has the
        // same user id.
        const PeerConnection* other = m_connections.find(holder->socket);
        if (holder->verified != verified) {
            // Only a link to the same computer: the account's other computer may still hold a
            // key the account replaced, and it stays connected beside this one.
            unprovenLink = verified && holder->deviceId == info.deviceId ? holder->socket.data() : nullptr;
        } else if (const std::optional<bool> keepThis
                   = other ? keepsFirstLink(*connection, *other) : std::nullopt) {
            if (!*keepThis) {
                connection->setRegisteredKey(key);
                connection->setProvenUserId(verified ? info.userId : QString());
                if (!connection->hasSentUserInfo() && socket->state() == QAbstractSocket::ConnectedState) {
                    sendUserInfo(socket, holder->connectionType);
                }
                retireDuplicateLink(socket, info.userId);
                return;
            }
            duplicateLink = holder->socket;
        }
    }

    const bool existing = m_peers.contains(key);
    const PeerInfo kept = m_peers.value(key);
    const bool offer = info.logUploadOffer.value_or(kept.logUploadOffer);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    PeerInfo record;
    record.peerId = info.connectionId.isEmpty() ? key : info.connectionId;
    record.userId = info.userId;
    record.deviceId = info.deviceId;
    record.username = info.username;
    record.displayName = info.displayName;
    // The address the link came from, as a plain IPv4 address where it is one: what the
    // console and the peer lists show for a peer on the LAN or the internet.
    if (socket) {
        record.address = QHostAddress(PeerConnection::addressKey(socket->peerAddress()));
    }
    record.port = info.port;
    record.socket = socket;
    record.lastSeen = now;
    // The peer's "connectionType" is how it sees its end; it is kept to answer in kind.
    record.connectionType = info.connectionType.isEmpty() ? QStringLiteral("local") : info.connectionType;
    record.buildTrack = info.buildTrack;
    record.isStreaming = kept.isStreaming;
    record.streamId = kept.streamId;
    record.streamTitle = kept.streamTitle;
    record.streamDescription = kept.streamDescription;
    record.overlayAddresses = info.overlayAddresses;
    record.logUploadOffer = offer;
    record.overlayEnabled = info.overlayEnabled;
    record.overlayAvailable = info.overlayAvailable;
    record.relayEnabled = info.relayEnabled;
    record.verified = verified;
    record.isInternet = connectionKindOf(record) == PeerConnectionKind::Kind::Internet;

    // A peer that now presents a device id replaces its older record under the bare user id.
    if (!cacheKey.isEmpty() && cacheKey != info.userId && m_peers.contains(info.userId)
        && !m_peers.contains(cacheKey)) {
        m_peers.remove(info.userId);
    }
    const bool recent = !standingChanged && existing && m_peers.contains(key)
        && now - m_peers.value(key).lastSeen < RecentUserInfoMs;

    // A connection that now speaks for another id (its user logged in) drops its old records.
    QStringList replaced = socket ? m_peers.keysForSocket(socket) : QStringList();
    replaced.removeAll(key);
    for (const QString& oldKey : replaced) {
        m_peers.remove(oldKey);
    }
    m_peers.insert(key, record);
    if (connection) {
        connection->setRegisteredKey(key);
        connection->setProvenUserId(verified ? info.userId : QString());
    }
    for (const QString& oldKey : replaced) {
        Q_EMIT peerDisconnected(oldKey);
    }
    if (duplicateLink) {
        retireDuplicateLink(duplicateLink, info.userId);
    }
    if (verified) {
        confirmMeshLink(socket, info);
    }
    refreshManualPeer(record, socket);

    // Every connection carries both sides' introductions, also a second connection to a peer
    // already known (two nodes that dialled each other at once): only then can each side tell
    // who speaks on it.
    if (connection && !connection->hasSentUserInfo() && socket->state() == QAbstractSocket::ConnectedState) {
        sendUserInfo(socket, record.connectionType);
    }
    // After the introduction, so the far end is likely to know this link when the other closes.
    if (unprovenLink) {
        qInfo() << "[NetworkManager] Closing a link to" << info.userId << "that did not prove it - another one did";
        closeConnection(unprovenLink, true);
    }
    // The peer learns this node's log-upload offer: a newcomer always, a known peer when it is
    // on (the newcomer's answer below carries it after the lists). A change of the peer's own
    // offer is reported last.
    const bool offerEnabled = isLogUploadOfferEnabled();
    const auto reportOfferChange = [this, &record, &kept, offer] {
        if (offer != kept.logUploadOffer) {
            Q_EMIT logUploadOfferChanged(record.peerId, offer);
        }
    };
    if (recent) {
        if (offerEnabled) {
            sendLogUploadOfferStatus(socket, true);
        }
        reportOfferChange();
        return;
    }
    qDebug() << "[NetworkManager] Peer" << key << (verified ? "verified" : "unverified") << "user"
             << info.username;
    Q_EMIT peerConnected(record.peerId, info.username);
    if (existing || !socket || !m_connections.contains(socket)) {
        if (existing && offerEnabled) {
            sendLogUploadOfferStatus(socket, true);
        }
        reportOfferChange();
        return;
    }

    QJsonArray known;
    QList<QTcpSocket*> introduced;
    for (auto it = m_peers.map().cbegin(); it != m_peers.map().cend(); ++it) {
        QTcpSocket* other = it->socket;
        if (!other || other == socket || other->state() != QAbstractSocket::ConnectedState) {
            continue;
        }
        if (!it->userId.isEmpty() && it->userId != info.userId && it->port != 0) {
            known.append(peerListEntry(*it, PeerConnection::addressKey(other->peerAddress())));
        }
        if (!introduced.contains(other)) {
            introduced.append(other);
        }
    }
    if (!known.isEmpty()) {
        sendMessage(socket,
            QJsonObject { { QStringLiteral("type"), QStringLiteral("peer_list") },
                { QStringLiteral("peers"), known } });
        qDebug() << "[NetworkManager] Sent peer_list (" << known.size() << "peers) to new peer"
                 << info.username;
    }
    const QString newcomerAddress = PeerConnection::addressKey(socket->peerAddress());
    if (!newcomerAddress.isEmpty() && record.port != 0) {
        const QJsonObject introduction { { QStringLiteral("type"), QStringLiteral("peer_list") },
            { QStringLiteral("peers"), QJsonArray { peerListEntry(record, newcomerAddress) } } };
        for (QTcpSocket* other : std::as_const(introduced)) {
            sendMessage(other, introduction);
        }
        qDebug() << "[NetworkManager] Introduced" << info.username << "to" << introduced.size()
                 << "existing peers";
    }
    sendLogUploadOfferStatus(socket, offerEnabled);
    reportOfferChange();
}

void NetworkManager::refuseClaimOfVerifiedPeer(
    QTcpSocket* socket, const UserInfoMessage& info, const QString& claimed)
{
    // The claim comes back at every dial of either end. This node's own dials to the claimed
    // computer (the mesh's among them) wait, longer after each refusal; the far end, when it
    // dialled, reads the refusal from its link closing without this node's introduction and
    // waits as well (holdBackRedialAfterRefusal). The line is written once a minute, with the
    // number refused.
    const QString ledgerKey = m_accountKeyLookup ? m_accountKeyLookup(info.userId) : QString();
    m_redials.holdBack(claimed, info.userId, ledgerKey);
    if (const int refusals
        = m_refusalReports.take(QStringLiteral("verified elsewhere|") + claimed, m_redials.now())) {
        QDebug line = qWarning();
        line << "[NetworkManager] Refusing user_info claiming" << info.userId << "from"
             << (socket ? socket->peerAddress().toString() : QStringLiteral("a path without connection"))
             << ": that peer is connected and verified elsewhere";
        if (refusals > 1) {
            line << "-" << refusals << "refusals of this claim since this line was last written";
        }
    }
    if (socket) {
        rejectFrom(socket, QStringLiteral("the id of another verified peer"));
        if (m_connections.contains(socket)) {
            closeConnection(socket, true);
        }
    }
}

bool NetworkManager::isLinkToItself(const PeerConnection& connection) const
{
    if (!connection.isSessionReady()) {
        return false;
    }
    const QByteArray farKey = connection.cipher()->peerPublicKeyBase64();
    for (const PeerConnection* other : m_connections.connections()) {
        if (other != &connection && other->cipher() && other->cipher()->getPublicKeyBase64() == farKey) {
            return true;
        }
    }
    return false;
}

void NetworkManager::retireDuplicateLink(QTcpSocket* socket, const QString& userId)
{
    qInfo() << "[NetworkManager] A second link to" << userId
            << "closes shortly - both ends keep the other one";
    // Records still on the retired link speak for an id it introduced earlier (the node id it
    // had before its user logged in): they would take its last messages and keep it open.
    const QStringList stale = m_peers.keysForSocket(socket);
    for (const QString& key : stale) {
        m_peers.remove(key);
    }
    for (const QString& key : stale) {
        Q_EMIT peerDisconnected(key);
    }
    QTimer::singleShot(DuplicateLinkGraceMs, this, [this, link = QPointer<QTcpSocket>(socket)] {
        // Still unused: no record sends on it.
        if (link && m_connections.contains(link) && m_peers.keysForSocket(link).isEmpty()) {
            closeConnection(link, false);
        }
    });
}

void NetworkManager::handlePeerList(const QJsonObject& message, const QString& senderKey)
{
    if (senderKey.isEmpty()) {
        qWarning() << "[NetworkManager] Ignoring peer_list from a connection that has not introduced itself";
        return;
    }
    const QJsonArray peers = message.value(QLatin1String("peers")).toArray();
    qDebug() << "[NetworkManager] Received peer_list with" << peers.size() << "introduced peers";
    int considered = 0;
    for (const QJsonValue& value : peers) {
        if (++considered > MaximumPeerListEntries) {
            qDebug() << "[NetworkManager] peer_list: ignoring entries beyond" << MaximumPeerListEntries;
            break;
        }
        const QJsonObject entry = value.toObject();
        const QString userId = entry.value(QLatin1String("userId")).toString();
        const QString address = entry.value(QLatin1String("address")).toString();
        const quint16 port = quint16(entry.value(QLatin1String("port")).toInteger() & 0xffff);
        const QString username = entry.value(QLatin1String("username")).toString();
        if (userId.isEmpty() || address.isEmpty() || port == 0 || userId == getUserId()
            || userId == getNodeUserId()) {
            continue;
        }
        // Only literal addresses: a peer's list must not make this node resolve names.
        if (QHostAddress(address).isNull()) {
            qDebug() << "[NetworkManager] peer_list: skipping" << username << "- not an IP address";
            continue;
        }
        if (m_peers.contains(userId)) {
            qDebug() << "[NetworkManager] peer_list: already connected to" << username;
            continue;
        }
        if (hasNoRoomToDial()) {
            qDebug() << "[NetworkManager] peer_list: at the connection limit; the other introduced peers are"
                     << "not dialled";
            break;
        }
        qDebug() << "[NetworkManager] peer_list: connecting to introduced peer" << username << "at" << address
                 << ":" << port;
        connectToPeer(address, port, userId);
    }
}
