#include "ledger/blockchainstorage.h"

#include "core/cryptomanager.h"
#include "ledger/preparedquery.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

namespace {

const QString ValidatorColumns = QStringLiteral("SELECT validator_id, user_id, public_key, key_id, status, "
                                                "created_at, activated_at, revoked_at, revoked_by, "
                                                "revoked_reason, metadata FROM validators ");

Validator validatorFromQuery(const QSqlQuery& query)
{
    Validator validator;
    validator.validatorId = query.value(0).toString();
    validator.userId = query.value(1).toString();
    validator.publicKey = query.value(2).toString();
    validator.keyId = query.value(3).toString();
    validator.status = query.value(4).toString();
    validator.createdAt = query.value(5).toLongLong();
    validator.activatedAt = query.value(6).toLongLong();
    validator.revokedAt = query.value(7).toLongLong();
    validator.revokedBy = query.value(8).toString();
    validator.revokedReason = query.value(9).toString();
    const QByteArray metadata = query.value(10).toByteArray();
    if (!metadata.isEmpty()) {
        validator.metadata = QJsonDocument::fromJson(metadata).object();
    }
    return validator;
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The local key pair acts as a validator entry only when it holds that entry's public key:
// a key id is a label anyone can copy.
bool holdsKeyOf(const ZirovaCrypto::KeyPair& keyPair, const Validator& validator)
{
    return ZirovaCrypto::CryptoManager::derKeyFingerprint(keyPair.publicKey)
        == ZirovaCrypto::CryptoManager::derKeyFingerprint(validator.publicKey);
}

} // namespace

bool BlockchainStorage::storeValidator(const Validator& validator, const QString& adminId)
{
    if (!m_initialized) {
        qWarning() << "[BlockchainStorage] Cannot store validator - not initialized";
        return false;
    }
    if (validator.validatorId.isEmpty() || validator.publicKey.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot store validator - invalid data";
        return false;
    }
    qDebug() << "[BlockchainStorage] Storing validator" << validator.validatorId << "of user"
             << validator.userId << "by admin" << adminId;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        query.prepare(
            QStringLiteral("INSERT OR REPLACE INTO validators (validator_id, user_id, public_key, key_id, "
                           "status, created_at, activated_at, revoked_at, revoked_by, revoked_reason, "
                           "metadata, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        query.addBindValue(validator.validatorId);
        query.addBindValue(validator.userId);
        query.addBindValue(validator.publicKey);
        query.addBindValue(validator.keyId);
        query.addBindValue(validator.status);
        query.addBindValue(validator.createdAt);
        query.addBindValue(validator.activatedAt);
        query.addBindValue(validator.revokedAt);
        query.addBindValue(validator.revokedBy);
        query.addBindValue(validator.revokedReason);
        query.addBindValue(QJsonDocument(validator.metadata).toJson(QJsonDocument::Compact));
        query.addBindValue(nowSeconds());
        if (!query.exec()) {
            qWarning() << "[BlockchainStorage] Failed to store validator:" << query.lastError().text();
            return false;
        }
        QMutexLocker cacheLocker(&m_validatorCacheMutex);
        m_validatorCache.insert(validator.validatorId, validator);
    }
    Q_EMIT validatorRegistered(validator.validatorId, validator.userId);
    return true;
}

Validator BlockchainStorage::getValidator(const QString& validatorId)
{
    if (!m_initialized || validatorId.isEmpty()) {
        return Validator();
    }
    {
        QMutexLocker cacheLocker(&m_validatorCacheMutex);
        const auto cached = m_validatorCache.constFind(validatorId);
        if (cached != m_validatorCache.constEnd()) {
            return cached.value();
        }
    }
    QMutexLocker locker(&m_databaseMutex);
    PreparedQuery prepared(
        preparedStatements(), database(), ValidatorColumns + QStringLiteral("WHERE validator_id = ?"));
    QSqlQuery& query = prepared.query();
    query.addBindValue(validatorId);
    if (!query.exec() || !query.next()) {
        return Validator();
    }
    const Validator validator = validatorFromQuery(query);
    QMutexLocker cacheLocker(&m_validatorCacheMutex);
    m_validatorCache.insert(validatorId, validator);
    return validator;
}

Validator BlockchainStorage::getValidatorByUserId(const QString& userId)
{
    if (!m_initialized || userId.isEmpty()) {
        return Validator();
    }
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(ValidatorColumns
        + QStringLiteral("WHERE user_id = ? AND status != 'revoked' ORDER BY created_at DESC LIMIT 1"));
    query.addBindValue(userId);
    if (!query.exec() || !query.next()) {
        return Validator();
    }
    return validatorFromQuery(query);
}

bool BlockchainStorage::isActiveValidator(const QString& validatorIdOrPublicKey)
{
    const Validator validator = getValidator(validatorIdOrPublicKey);
    if (!validator.validatorId.isEmpty()) {
        return validator.isActive();
    }
    // A block may name its validator by key: accept it only when an active entry holds it.
    if (!validatorIdOrPublicKey.trimmed().startsWith(QLatin1String("-----BEGIN"))) {
        return false;
    }
    const QString fingerprint = ZirovaCrypto::CryptoManager::derKeyFingerprint(validatorIdOrPublicKey);
    const QList<Validator> active = getActiveValidators();
    for (const Validator& candidate : active) {
        if (candidate.isActive()
            && ZirovaCrypto::CryptoManager::derKeyFingerprint(candidate.publicKey) == fingerprint) {
            return true;
        }
    }
    return false;
}

QString BlockchainStorage::getValidatorPublicKey(const QString& validatorId)
{
    return getValidator(validatorId).publicKey;
}

bool BlockchainStorage::updateValidatorStatus(
    const QString& validatorId, const QString& newStatus, const QString& adminId, const QString& reason)
{
    Q_UNUSED(reason)
    if (!m_initialized || validatorId.isEmpty()) {
        return false;
    }
    qDebug() << "[BlockchainStorage] Validator" << validatorId << "status" << newStatus << "by admin"
             << adminId;
    const bool activating = newStatus == Validator::StatusActive;
    const qint64 now = nowSeconds();
    {
        QMutexLocker locker(&m_databaseMutex);
        // Every activation stamps a fresh time and wipes an earlier revocation.
        const bool changed = activating
            ? runRowUpdateLocked(QStringLiteral("UPDATE validators SET status = ?, activated_at = ?, "
                                                "updated_at = ?, revoked_at = 0, revoked_by = NULL, "
                                                "revoked_reason = NULL WHERE validator_id = ?"),
                { newStatus, now, now, validatorId },
                "[BlockchainStorage] Failed to update validator status:")
            : runRowUpdateLocked(
                QStringLiteral("UPDATE validators SET status = ?, updated_at = ? WHERE validator_id = ?"),
                { newStatus, now, validatorId }, "[BlockchainStorage] Failed to update validator status:");
        if (!changed) {
            return false;
        }
        QMutexLocker cacheLocker(&m_validatorCacheMutex);
        const auto cached = m_validatorCache.find(validatorId);
        if (cached != m_validatorCache.end()) {
            cached->status = newStatus;
            if (activating) {
                cached->activatedAt = now;
                cached->revokedAt = 0;
                cached->revokedBy.clear();
                cached->revokedReason.clear();
            }
        }
    }
    if (activating) {
        Q_EMIT validatorActivated(validatorId);
    }
    return true;
}

bool BlockchainStorage::revokeValidator(
    const QString& validatorId, const QString& adminId, const QString& reason)
{
    if (!m_initialized || validatorId.isEmpty()) {
        return false;
    }
    const qint64 now = nowSeconds();
    {
        QMutexLocker locker(&m_databaseMutex);
        if (!runRowUpdateLocked(QStringLiteral("UPDATE validators SET status = 'revoked', revoked_at = ?, "
                                               "revoked_by = ?, revoked_reason = ?, updated_at = ? "
                                               "WHERE validator_id = ?"),
                { now, adminId, reason, now, validatorId },
                "[BlockchainStorage] Failed to revoke validator:")) {
            return false;
        }
        QMutexLocker cacheLocker(&m_validatorCacheMutex);
        const auto cached = m_validatorCache.find(validatorId);
        if (cached != m_validatorCache.end()) {
            cached->status = Validator::StatusRevoked;
            cached->revokedAt = now;
            cached->revokedBy = adminId;
            cached->revokedReason = reason;
        }
    }
    Q_EMIT validatorRevoked(validatorId, reason);
    return true;
}

bool BlockchainStorage::updateValidatorKey(
    const QString& validatorId, const QString& newPublicKey, const QString& newKeyId, const QString& adminId)
{
    if (!m_initialized || validatorId.isEmpty() || newPublicKey.isEmpty()) {
        return false;
    }
    qDebug() << "[BlockchainStorage] Rotating key of validator" << validatorId << "by admin" << adminId;
    {
        QMutexLocker locker(&m_databaseMutex);
        if (!runRowUpdateLocked(QStringLiteral("UPDATE validators SET public_key = ?, key_id = ?, "
                                               "updated_at = ? WHERE validator_id = ?"),
                { newPublicKey, newKeyId, nowSeconds(), validatorId },
                "[BlockchainStorage] Failed to update validator key:")) {
            return false;
        }
        QMutexLocker cacheLocker(&m_validatorCacheMutex);
        const auto cached = m_validatorCache.find(validatorId);
        if (cached != m_validatorCache.end()) {
            cached->publicKey = newPublicKey;
            cached->keyId = newKeyId;
        }
    }
    Q_EMIT validatorKeyRotated(validatorId, newKeyId);
    return true;
}

bool BlockchainStorage::deleteValidator(const QString& validatorId)
{
    if (!m_initialized || validatorId.isEmpty()) {
        return false;
    }
    qDebug() << "[BlockchainStorage] Deleting validator (test cleanup):" << validatorId;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("DELETE FROM validators WHERE validator_id = ?"));
    query.addBindValue(validatorId);
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to delete validator:" << query.lastError().text();
        return false;
    }
    QMutexLocker cacheLocker(&m_validatorCacheMutex);
    m_validatorCache.remove(validatorId);
    return true;
}

int BlockchainStorage::deleteValidatorsMatchingPattern(const QString& pattern)
{
    Q_UNUSED(pattern)
    qWarning() << "[BlockchainStorage] deleteValidatorsMatchingPattern() is only available in test builds";
    return 0;
}

QList<Validator> BlockchainStorage::validatorListLocked(const QString& whereAndOrder, const char* failureText)
{
    QList<Validator> validators;
    QSqlQuery query(database());
    if (!query.exec(ValidatorColumns + whereAndOrder)) {
        qWarning() << failureText << query.lastError().text();
        return validators;
    }
    while (query.next()) {
        validators.append(validatorFromQuery(query));
    }
    return validators;
}

QList<Validator> BlockchainStorage::getActiveValidators()
{
    if (!m_initialized) {
        return {};
    }
    QMutexLocker locker(&m_databaseMutex);
    return validatorListLocked(QStringLiteral("WHERE status = 'active' ORDER BY activated_at ASC"),
        "[BlockchainStorage] Failed to query active validators:");
}

QList<Validator> BlockchainStorage::getAllValidators()
{
    if (!m_initialized) {
        return {};
    }
    QMutexLocker locker(&m_databaseMutex);
    return validatorListLocked(
        QStringLiteral("ORDER BY created_at DESC"), "[BlockchainStorage] Failed to query all validators:");
}

int BlockchainStorage::getActiveValidatorCount()
{
    if (!m_initialized) {
        return 0;
    }
    QMutexLocker locker(&m_databaseMutex);
    PreparedQuery query(preparedStatements(), database(),
        QStringLiteral("SELECT COUNT(*) FROM validators WHERE status = 'active'"));
    if (!query->exec() || !query->next()) {
        return 0;
    }
    return query->value(0).toInt();
}

void BlockchainStorage::setLocalValidatorKeyPair(const ZirovaCrypto::KeyPair& keyPair)
{
    m_localValidatorKeyPair = keyPair;
    m_validatorId.clear();
    if (keyPair.publicKey.isEmpty()) {
        return;
    }

    Validator kept;
    const QList<Validator> active = getActiveValidators();
    for (const Validator& validator : active) {
        if (holdsKeyOf(keyPair, validator)) {
            kept = validator;
            break;
        }
    }
    m_validatorId = kept.validatorId;

    // One user acts as one validator: other active entries of the same user are retired.
    QStringList revoked;
    if (!kept.validatorId.isEmpty() && !kept.userId.isEmpty()) {
        const qint64 now = nowSeconds();
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        const auto revokeDuplicates = [&]() {
            for (const Validator& validator : active) {
                if (validator.userId != kept.userId || validator.validatorId == kept.validatorId
                    || validator.status != Validator::StatusActive) {
                    continue;
                }
                qDebug() << "[BlockchainStorage] Revoking duplicate validator" << validator.validatorId
                         << "of user" << kept.userId << "keeping" << kept.validatorId;
                if (!runRowUpdateLocked(
                        QStringLiteral("UPDATE validators SET status = 'revoked', revoked_at = ?, "
                                       "revoked_reason = 'duplicate_cleanup', updated_at = ? "
                                       "WHERE validator_id = ?"),
                        { now, now, validator.validatorId },
                        "[BlockchainStorage] Failed to revoke duplicate validator:")) {
                    return false;
                }
                revoked.append(validator.validatorId);
            }
            return true;
        };
        // All retirements land together or none does: a half-done clean-up would leave the
        // user with some duplicates still active, and the next start would find them again.
        if (!db.transaction()) {
            qWarning() << "[BlockchainStorage] Cannot start duplicate validator clean-up:"
                       << db.lastError().text();
        } else if (!revokeDuplicates() || !db.commit()) {
            qWarning() << "[BlockchainStorage] Duplicate validator clean-up rolled back:"
                       << db.lastError().text();
            db.rollback();
            revoked.clear();
        }
        QMutexLocker cacheLocker(&m_validatorCacheMutex);
        for (const QString& validatorId : std::as_const(revoked)) {
            const auto cached = m_validatorCache.find(validatorId);
            if (cached != m_validatorCache.end()) {
                cached->status = Validator::StatusRevoked;
                cached->revokedAt = now;
                cached->revokedReason = QStringLiteral("duplicate_cleanup");
            }
        }
    }
    for (const QString& validatorId : std::as_const(revoked)) {
        Q_EMIT validatorRevoked(validatorId, QStringLiteral("duplicate_cleanup"));
    }

    qsizetype pending = 0;
    {
        QMutexLocker poolLocker(&m_pendingTransactionsMutex);
        pending = m_pendingTransactions.size();
    }
    if (pending > 0) {
        qDebug() << "[BlockchainStorage] Validator keypair now available with" << pending
                 << "pending transaction(s) - retrying block creation immediately";
        QTimer::singleShot(0, this, [this] { processPendingTransactions(); });
    }
}

bool BlockchainStorage::hasLocalValidatorKeyPair() const
{
    return !m_localValidatorKeyPair.publicKey.isEmpty() && !m_localValidatorKeyPair.privateKey.isEmpty();
}

QString BlockchainStorage::storedValidatorId() const
{
    return m_validatorId;
}

QString BlockchainStorage::resolveLocalValidatorId()
{
    if (!hasLocalValidatorKeyPair()) {
        return QStringLiteral("LOCAL_VALIDATOR");
    }
    const QList<Validator> active = getActiveValidators();
    for (const Validator& validator : active) {
        if (holdsKeyOf(m_localValidatorKeyPair, validator)) {
            return validator.validatorId;
        }
    }
    return m_localValidatorKeyPair.keyId;
}

QString BlockchainStorage::signValidatorAction(
    const QString& action, const QString& validatorId, const QString& adminId)
{
    if (!m_cryptoManager || !hasLocalValidatorKeyPair()) {
        return QString();
    }
    const QString text = action + QLatin1Char('|') + validatorId + QLatin1Char('|') + adminId;
    const ZirovaCrypto::DigitalSignature signature
        = m_cryptoManager->signString(text, m_localValidatorKeyPair);
    return signature.isValid() ? signature.signature : QString();
}

bool BlockchainStorage::verifyValidatorAction(
    const QString& action, const QString& validatorId, const QString& adminId, const QString& signature)
{
    if (!m_cryptoManager) {
        qWarning() << "[BlockchainStorage] Cannot verify validator action - no CryptoManager";
        return false;
    }
    // Only a network administrator by the ledger's chain of grants may change validators; a
    // flag in an identity row or a validator entry alone grants nothing.
    if (!isLedgerAdministrator(adminId)) {
        qWarning() << "[BlockchainStorage] Cannot verify validator action - admin is not a ledger-verified "
                      "administrator:"
                   << adminId;
        return false;
    }
    QString publicKey;
    QString keyId;
    const Validator entry = getValidatorByUserId(adminId);
    if (!entry.validatorId.isEmpty() && entry.isActive()) {
        publicKey = entry.publicKey;
        keyId = entry.keyId;
        qDebug() << "[BlockchainStorage] Validator action: using active-validator key for admin:" << adminId;
    } else {
        const GlobalIdentity administrator = getIdentity(adminId);
        if (administrator.userId.isEmpty() || administrator.publicKey.isEmpty()) {
            qWarning() << "[BlockchainStorage] Cannot verify validator action - no key known for admin:"
                       << adminId;
            return false;
        }
        publicKey = QString::fromUtf8(administrator.publicKey);
        keyId = adminId;
        qDebug() << "[BlockchainStorage] Validator action: using administrator identity key for admin:"
                 << adminId;
    }

    const QString text = action + QLatin1Char('|') + validatorId + QLatin1Char('|') + adminId;
    ZirovaCrypto::DigitalSignature digitalSignature;
    digitalSignature.signature = signature;
    digitalSignature.publicKeyId = keyId.isEmpty() ? adminId : keyId;
    digitalSignature.algorithm = ZirovaCrypto::CryptoManager::SIGNATURE_ALGORITHM;
    digitalSignature.timestamp = QDateTime::currentDateTimeUtc();
    digitalSignature.dataHash = m_cryptoManager->sha256Hash(text);
    if (!m_cryptoManager->verifyStringSignature(text, digitalSignature, publicKey)) {
        qWarning() << "[BlockchainStorage] Invalid validator action signature from admin:" << adminId
                   << "for action:" << action << "on validator:" << validatorId;
        return false;
    }
    qDebug() << "[BlockchainStorage] Verified validator action signature from admin:" << adminId;
    return true;
}
