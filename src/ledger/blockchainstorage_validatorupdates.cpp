// Validator entries are not ledger transactions: changes travel between nodes as
// "validator_update" messages signed by an administrator. The older signature covers only
// action|validatorId|adminId, so a relaying peer could swap the key or status it carries;
// every update also carries "messageSignature" over the whole message (its signing time
// "signedAt" included), and an update older than the last one taken is refused.
//
// Each entry keeps, in its metadata, the signed updates it was built from: the newest
// registration, the newest status change and the newest key rotation, with the newest signing
// time ("lastSignedAt"). A list sync passes those on unchanged instead of signing the entries
// afresh, so no node vouches for an entry it was merely told about, and a newcomer can check
// each one against the administrator who made it, however long ago. Their order is the
// signing time: an update is taken only when it is newer than everything the entry was built
// from, so a kept "activate" played again after a "revoke" changes nothing.

#include "ledger/blockchainstorage.h"

#include "core/clock.h"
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
const QString s_validatorSyncAskType = QStringLiteral("validator_sync_request");

QString textOf(const QJsonObject& message, const char* key)
{
    const QJsonValue value = message.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// What the whole-message signature covers: every member but the two signatures and what the
// network layer may set on the way ("type", "timestamp", "senderId"), as compact JSON.
const QString s_keptUpdatesKey = QStringLiteral("signedUpdates");
const QString s_lastSignedAtKey = QStringLiteral("lastSignedAt");

// What the network layer sets on the way; no signature covers it.
QJsonObject withoutTransport(QJsonObject message)
{
    for (const char* key : { "type", "timestamp", "senderId" }) {
        message.remove(QLatin1String(key));
    }
    return message;
}

QString wholeMessageText(QJsonObject message)
{
    message = withoutTransport(message);
    message.remove(QStringLiteral("signature"));
    message.remove(QStringLiteral("messageSignature"));
    return QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(message));
}

qint64 signedAtOf(const QJsonObject& message)
{
    return message.value(QLatin1String("signedAt")).toInteger(0);
}

// Where an entry keeps an update of this action: activations and revocations supersede each
// other, so only the newest of them is kept.
QString keptSlotOf(const QString& action)
{
    if (action == QLatin1String("activate") || action == QLatin1String("revoke")) {
        return QStringLiteral("status");
    }
    return action;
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
    digitalSignature.timestamp = Clock::system().nowUtc();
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
    m_lastValidatorUpdateSignedAt = std::max(Clock::system().nowMs(), m_lastValidatorUpdateSignedAt + 1);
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
    switch (orderOfValidatorUpdate(validatorData, signedAtOf(validatorData))) {
    case UpdateOrder::Newer:
        break;
    case UpdateOrder::AlreadyHeld:
        // A list sync passes on what this node may already hold.
        qDebug() << "[BlockchainStorage] Validator update already held:" << action << validatorId;
        return;
    case UpdateOrder::Stale:
        qWarning() << "[BlockchainStorage] Rejected replayed or stale validator update from admin:" << adminId
                   << "action:" << action << "validator:" << validatorId;
        Q_EMIT validationError(validatorId, QStringLiteral("Replayed or stale validator update rejected"));
        return;
    }
    qInfo() << "[BlockchainStorage] Verified admin signature for validator action:" << action;

    bool applied = false;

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
        record.metadata = existing.metadata;
        applied = storeValidator(record, adminId);
    } else if (action == QLatin1String("activate")) {
        applied = updateValidatorStatus(validatorId, Validator::StatusActive, adminId, QString());
    } else if (action == QLatin1String("revoke")) {
        applied = revokeValidator(validatorId, adminId, textOf(validatorData, "reason"));
    } else if (action == QLatin1String("rotate_key")) {
        applied = updateValidatorKey(
            validatorId, textOf(validatorData, "newPublicKey"), textOf(validatorData, "newKeyId"), adminId);
    }
    if (applied) {
        recordSignedValidatorUpdate(validatorData);
    }
}

BlockchainStorage::UpdateOrder BlockchainStorage::orderOfValidatorUpdate(const QJsonObject& update, qint64 signedAt)
{
    const qint64 now = Clock::system().nowMs();
    if (signedAt <= 0 || signedAt > now + ValidatorUpdateReplayGuard::WindowMs) {
        return UpdateOrder::Stale;
    }
    const QString action = textOf(update, "action");
    const QString validatorId = textOf(update, "validatorId");
    const Validator existing = getValidator(validatorId);
    const QJsonObject kept = existing.metadata.value(s_keptUpdatesKey).toObject();
    if (!kept.isEmpty()) {
        if (kept.value(keptSlotOf(action)).toObject().value(QLatin1String("messageSignature"))
            == update.value(QLatin1String("messageSignature"))) {
            return UpdateOrder::AlreadyHeld;
        }
        return signedAt > existing.metadata.value(s_lastSignedAtKey).toInteger(0) ? UpdateOrder::Newer
                                                                                  : UpdateOrder::Stale;
    }
    // A registration of a validator this node does not know may be old: a list sync brings a
    // newcomer every validator that way. An entry kept without signed updates (made on this
    // node) can only be ordered within the recent window.
    if (existing.validatorId.isEmpty() && action == QLatin1String("register")) {
        return UpdateOrder::Newer;
    }
    return m_validatorUpdateGuard.admit(textOf(update, "adminId"), validatorId, signedAt, now)
        ? UpdateOrder::Newer
        : UpdateOrder::Stale;
}

bool BlockchainStorage::recordSignedValidatorUpdate(const QJsonObject& update)
{
    Validator entry = getValidator(textOf(update, "validatorId"));
    const QString action = textOf(update, "action");
    if (entry.validatorId.isEmpty() || action.isEmpty() || textOf(update, "messageSignature").isEmpty()) {
        return false;
    }
    QJsonObject kept = entry.metadata.value(s_keptUpdatesKey).toObject();
    kept.insert(keptSlotOf(action), withoutTransport(update));
    entry.metadata.insert(s_keptUpdatesKey, kept);
    entry.metadata.insert(s_lastSignedAtKey,
        std::max(entry.metadata.value(s_lastSignedAtKey).toInteger(0), signedAtOf(update)));
    return m_validatorRegistry.store(entry);
}

QList<QJsonObject> BlockchainStorage::keptSignedValidatorUpdates()
{
    QList<QJsonObject> updates;
    for (const Validator& entry : getAllValidators()) {
        const QJsonObject kept = entry.metadata.value(s_keptUpdatesKey).toObject();
        for (auto slot = kept.constBegin(); slot != kept.constEnd(); ++slot) {
            updates.append(slot.value().toObject());
        }
    }
    // Oldest first, so each arrives newer than the one before it.
    std::stable_sort(updates.begin(), updates.end(),
        [](const QJsonObject& a, const QJsonObject& b) { return signedAtOf(a) < signedAtOf(b); });
    return updates;
}

int BlockchainStorage::forwardSignedValidatorUpdates(const QString& peerId)
{
    if (!m_networkManager || peerId.isEmpty()) {
        return 0;
    }
    const qint64 now = Clock::system().nowSecs();
    int sent = 0;
    for (QJsonObject update : keptSignedValidatorUpdates()) {
        update.insert(QStringLiteral("type"), s_updateType);
        update.insert(QStringLiteral("timestamp"), now);
        update.insert(QStringLiteral("senderId"), m_localUserId);
        if (m_networkManager->sendMessageToPeer(peerId, update)) {
            ++sent;
        }
    }
    return sent;
}

void BlockchainStorage::syncValidatorsToPeer(const QString& peerId)
{
    const int forwarded = forwardSignedValidatorUpdates(peerId);
    if (forwarded > 0) {
        qInfo() << "[BlockchainStorage] Passed on" << forwarded << "signed validator update(s) to peer:" << peerId;
    }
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
    const qint64 now = Clock::system().nowSecs();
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
        if (!validator.metadata.value(s_keptUpdatesKey).toObject().isEmpty()) {
            continue; // passed on above as its administrators signed it
        }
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
    const QJsonObject request { { QStringLiteral("type"), s_validatorSyncAskType },
        { QStringLiteral("requesterId"), storedValidatorId() },
        { QStringLiteral("timestamp"), Clock::system().nowSecs() } };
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
