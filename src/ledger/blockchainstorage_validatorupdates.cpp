// Validator entries are not ledger transactions: changes travel between nodes as
// "validator_update" messages signed by an administrator. The older signature covers only
// action|validatorId|adminId, so a relaying peer could swap the key or status it carries;
// every update also carries "messageSignature" over the whole message (its signing time
// "signedAt" included), and an update older than the last one taken is refused.

#include "ledger/blockchainstorage.h"

#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/jsonfields.h"
#include "network/ledgernetwork.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonObject>

#include <algorithm>

namespace {

const QString s_updateType = QStringLiteral("validator_update");
const QString s_syncRequestType = QStringLiteral("validator_sync_request");

QString textOf(const QJsonObject& message, const char* key)
{
    const QJsonValue value = message.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// What the whole-message signature covers: every member but the two signatures and what the
// network layer may set on the way ("type", "timestamp", "senderId"), as compact JSON.
QString wholeMessageText(QJsonObject message)
{
    for (const char* key : { "signature", "messageSignature", "type", "timestamp", "senderId" }) {
        message.remove(QLatin1String(key));
    }
    return QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(message));
}

} // namespace

bool BlockchainStorage::verifyAdministratorSignature(
    const QString& text, const QString& signature, const QString& adminId)
{
    // The ledger binds two keys to an administrator: the key of their active validator entry,
    // and the key of their identity. They are the same until the validator key is rotated;
    // after that the console still signs with the identity key, so either one is accepted.
    QList<QPair<QString, QString>> keys; // key id, public key
    const Validator entry = getValidatorByUserId(adminId);
    if (!entry.validatorId.isEmpty() && entry.isActive() && !entry.publicKey.isEmpty()) {
        keys.append({ entry.keyId.isEmpty() ? adminId : entry.keyId, entry.publicKey });
    }
    const QString identityKey = QString::fromUtf8(getIdentity(adminId).publicKey);
    if (!identityKey.isEmpty()) {
        keys.append({ adminId, identityKey });
    }
    if (!m_cryptoManager || signature.isEmpty() || keys.isEmpty()) {
        qWarning() << "[BlockchainStorage] No key known to check a validator action of admin:" << adminId;
        return false;
    }
    ZirovaCrypto::DigitalSignature digitalSignature;
    digitalSignature.signature = signature;
    digitalSignature.algorithm = ZirovaCrypto::CryptoManager::SIGNATURE_ALGORITHM;
    digitalSignature.timestamp = QDateTime::currentDateTimeUtc();
    digitalSignature.dataHash = m_cryptoManager->sha256Hash(text);
    for (const auto& [keyId, publicKey] : std::as_const(keys)) {
        digitalSignature.publicKeyId = keyId;
        if (m_cryptoManager->verifyStringSignature(text, digitalSignature, publicKey)) {
            return true;
        }
    }
    return false;
}

QJsonObject BlockchainStorage::signValidatorUpdate(QJsonObject message)
{
    if (!m_cryptoManager || !hasLocalValidatorKeyPair()) {
        return QJsonObject();
    }
    message.insert(QStringLiteral("type"), s_updateType);
    // Strictly increasing, so an "activate" right after its "register" is newer than it.
    m_lastValidatorUpdateSignedAt
        = std::max(QDateTime::currentMSecsSinceEpoch(), m_lastValidatorUpdateSignedAt + 1);
    message.insert(QStringLiteral("signedAt"), m_lastValidatorUpdateSignedAt);
    const QString signature = signValidatorAction(
        textOf(message, "action"), textOf(message, "validatorId"), textOf(message, "adminId"));
    const ZirovaCrypto::DigitalSignature whole
        = m_cryptoManager->signString(wholeMessageText(message), m_localValidatorKeyPair);
    if (signature.isEmpty() || whole.signature.isEmpty()) {
        return QJsonObject();
    }
    message.insert(QStringLiteral("signature"), signature);
    message.insert(QStringLiteral("messageSignature"), whole.signature);
    return message;
}

void BlockchainStorage::onValidatorUpdateReceived(const QString& peerId, const QJsonObject& validatorData)
{
    qInfo() << "[BlockchainStorage] Received validator update from peer:" << peerId;
    const QString action = textOf(validatorData, "action");
    const QString validatorId = textOf(validatorData, "validatorId");
    const QString adminId = textOf(validatorData, "adminId");
    const QString signature = textOf(validatorData, "signature");
    if (validatorId.isEmpty() || adminId.isEmpty() || action.isEmpty()) {
        qWarning() << "[BlockchainStorage] Received invalid validator update from" << peerId
                   << "- missing required fields";
        return;
    }
    if (signature.isEmpty()) {
        qWarning() << "[BlockchainStorage] Rejected unsigned validator update from" << adminId;
        Q_EMIT validationError(validatorId, QStringLiteral("Unsigned validator update rejected"));
        return;
    }
    if (!verifyValidatorAction(action, validatorId, adminId, signature)
        || !verifyAdministratorSignature(
            wholeMessageText(validatorData), textOf(validatorData, "messageSignature"), adminId)) {
        qWarning() << "[BlockchainStorage] Rejected validator update with invalid signature from admin:"
                   << adminId;
        Q_EMIT validationError(
            validatorId, QStringLiteral("Invalid admin signature for validator action: ") + action);
        return;
    }
    // Only once both signatures hold, so a forger cannot make the genuine update look old.
    const qint64 signedAt = validatorData.value(QLatin1String("signedAt")).toInteger(0);
    if (!m_validatorUpdateGuard.admit(adminId, validatorId, signedAt, QDateTime::currentMSecsSinceEpoch())) {
        qWarning() << "[BlockchainStorage] Rejected replayed or stale validator update from admin:" << adminId
                   << "action:" << action << "validator:" << validatorId;
        Q_EMIT validationError(validatorId, QStringLiteral("Replayed or stale validator update rejected"));
        return;
    }
    qInfo() << "[BlockchainStorage] Verified admin signature for validator action:" << action;

    if (action == QLatin1String("register")) {
        Validator record;
        record.validatorId = validatorId;
        record.userId = textOf(validatorData, "userId");
        record.publicKey = textOf(validatorData, "publicKey");
        record.keyId = textOf(validatorData, "keyId");
        record.status = textOf(validatorData, "status");
        record.createdAt = validatorData.value(QLatin1String("createdAt")).toVariant().toLongLong();
        // A key changes only through "rotate_key": a register must not swap it underneath.
        const Validator existing = getValidator(validatorId);
        if (!existing.validatorId.isEmpty()
            && ZirovaCrypto::CryptoManager::derKeyFingerprint(existing.publicKey)
                != ZirovaCrypto::CryptoManager::derKeyFingerprint(record.publicKey)) {
            qWarning() << "[BlockchainStorage] Rejected validator registration that would replace the key of"
                       << validatorId;
            Q_EMIT validationError(
                validatorId, QStringLiteral("Validator registration would replace an existing key"));
            return;
        }
        storeValidator(record, adminId);
    } else if (action == QLatin1String("activate")) {
        updateValidatorStatus(validatorId, Validator::StatusActive, adminId, QString());
    } else if (action == QLatin1String("revoke")) {
        revokeValidator(validatorId, adminId, textOf(validatorData, "reason"));
    } else if (action == QLatin1String("rotate_key")) {
        updateValidatorKey(
            validatorId, textOf(validatorData, "newPublicKey"), textOf(validatorData, "newKeyId"), adminId);
    }
}

void BlockchainStorage::syncValidatorsToPeer(const QString& peerId)
{
    if (!m_networkManager || peerId.isEmpty() || storedValidatorId().isEmpty()) {
        return;
    }
    // Signed in the name of the user whose active entry holds the local key, which is the
    // key the receiver checks the signatures against.
    const QString adminId = getValidator(storedValidatorId()).userId;
    const QList<Validator> validators = getAllValidators();
    if (adminId.isEmpty() || validators.isEmpty()) {
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto send = [this, &peerId, &adminId, now](QJsonObject message) {
        message.insert(QStringLiteral("adminId"), adminId);
        message.insert(QStringLiteral("timestamp"), now);
        message.insert(QStringLiteral("senderId"), storedValidatorId());
        const QJsonObject signedMessage = signValidatorUpdate(message);
        if (!signedMessage.isEmpty()) {
            m_networkManager->sendMessageToPeer(peerId, signedMessage);
        }
    };
    int count = 0;
    for (const Validator& validator : validators) {
        send(QJsonObject { { QStringLiteral("action"), QStringLiteral("register") },
            { QStringLiteral("validatorId"), validator.validatorId },
            { QStringLiteral("userId"), validator.userId },
            { QStringLiteral("publicKey"), validator.publicKey },
            { QStringLiteral("keyId"), validator.keyId }, { QStringLiteral("status"), validator.status },
            { QStringLiteral("createdAt"), validator.createdAt } });
        if (validator.isActive()) {
            send(QJsonObject { { QStringLiteral("action"), QStringLiteral("activate") },
                { QStringLiteral("validatorId"), validator.validatorId } });
        }
        ++count;
    }
    qInfo() << "[BlockchainStorage] Synced" << count << "validator(s) to peer:" << peerId;
}

void BlockchainStorage::requestValidatorSync()
{
    if (!m_networkManager) {
        return;
    }
    const QJsonObject request { { QStringLiteral("type"), s_syncRequestType },
        { QStringLiteral("requesterId"), storedValidatorId() },
        { QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch() } };
    const QList<PeerInfo> peers = m_networkManager->getConnectedPeers();
    int sent = 0;
    for (const PeerInfo& peer : peers) {
        if (m_networkManager->sendMessageToPeer(peer.userId, request)) {
            ++sent;
        }
    }
    qInfo() << "[BlockchainStorage] Requested validator sync from" << sent << "of" << peers.size()
            << "connected peer(s)";
}
