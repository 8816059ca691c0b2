#include "ledger/validatorregistry.h"

#include "core/clock.h"
#include "ledger/jsonfields.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/preparedquery.h"
#include "ledger/writetransaction.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>

namespace {

const QString s_validatorColumns = QStringLiteral("SELECT validator_id, user_id, public_key, key_id, status, "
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

} // namespace

ValidatorRegistry::ValidatorRegistry(LedgerDatabase& database)
    : m_database(database)
{ }

void ValidatorRegistry::noteTableRead()
{
    QMutexLocker cacheLocker(&m_cacheMutex);
    ++m_tableReads;
}

qint64 ValidatorRegistry::tableReads() const
{
    QMutexLocker cacheLocker(&m_cacheMutex);
    return m_tableReads;
}

bool ValidatorRegistry::store(const Validator& validator)
{
    QMutexLocker locker(&m_database.mutex());
    QSqlQuery query(m_database.connection());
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
    query.addBindValue(ZirovaBlockchain::JsonFields::compact(validator.metadata));
    query.addBindValue(Clock::system().nowSecs());
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to store validator:" << query.lastError().text();
        return false;
    }
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_lists.clear();
    m_absent.clear();
    m_cache.insert(validator.validatorId, validator);
    return true;
}

Validator ValidatorRegistry::find(const QString& validatorId)
{
    {
        QMutexLocker cacheLocker(&m_cacheMutex);
        const auto cached = m_cache.constFind(validatorId);
        if (cached != m_cache.constEnd()) {
            return cached.value();
        }
        if (m_absent.contains(validatorId)) {
            return Validator();
        }
    }
    QMutexLocker locker(&m_database.mutex());
    PreparedStatements* const statements = m_database.statements();
    const bool ownerConnection = statements != nullptr;
    PreparedQuery prepared(statements, m_database.connection(),
        s_validatorColumns + QStringLiteral("WHERE validator_id = ?"));
    QSqlQuery& query = prepared.query();
    query.addBindValue(validatorId);
    noteTableRead();
    if (!query.exec()) {
        return Validator();
    }
    if (!query.next()) {
        // Noted only from the owner's connection, which sees its own SQL transaction's writes
        // (another connection may not see a row written but not yet committed), and while the
        // database mutex is still held, so no write comes between the read and the note:
        // every write takes that mutex first and forgets the notes.
        if (!ownerConnection) {
            return Validator();
        }
        QMutexLocker cacheLocker(&m_cacheMutex);
        if (m_absent.size() >= AbsentCapacity) {
            m_absent.clear();
        }
        m_absent.insert(validatorId);
        return Validator();
    }
    const Validator validator = validatorFromQuery(query);
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_cache.insert(validatorId, validator);
    return validator;
}

Validator ValidatorRegistry::findByUserId(const QString& userId)
{
    QMutexLocker locker(&m_database.mutex());
    QSqlQuery query(m_database.connection());
    query.prepare(s_validatorColumns
        + QStringLiteral("WHERE user_id = ? AND status != 'revoked' ORDER BY created_at DESC LIMIT 1"));
    query.addBindValue(userId);
    noteTableRead();
    if (!query.exec() || !query.next()) {
        return Validator();
    }
    return validatorFromQuery(query);
}

bool ValidatorRegistry::updateStatus(const QString& validatorId, const QString& status, qint64 now)
{
    const bool activating = status == Validator::StatusActive;
    QMutexLocker locker(&m_database.mutex());
    // Every activation stamps a fresh time and wipes an earlier revocation.
    const bool changed = activating
        ? m_database.runRowUpdate(QStringLiteral("UPDATE validators SET status = ?, activated_at = ?, "
                                                 "updated_at = ?, revoked_at = 0, revoked_by = NULL, "
                                                 "revoked_reason = NULL WHERE validator_id = ?"),
            { status, now, now, validatorId }, "[BlockchainStorage] Failed to update validator status:")
        : m_database.runRowUpdate(
            QStringLiteral("UPDATE validators SET status = ?, updated_at = ? WHERE validator_id = ?"),
            { status, now, validatorId }, "[BlockchainStorage] Failed to update validator status:");
    if (!changed) {
        return false;
    }
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_lists.clear();
    m_absent.clear();
    const auto cached = m_cache.find(validatorId);
    if (cached != m_cache.end()) {
        cached->status = status;
        if (activating) {
            cached->activatedAt = now;
            cached->revokedAt = 0;
            cached->revokedBy.clear();
            cached->revokedReason.clear();
        }
    }
    return true;
}

bool ValidatorRegistry::revoke(
    const QString& validatorId, const QString& adminId, const QString& reason, qint64 now)
{
    QMutexLocker locker(&m_database.mutex());
    if (!m_database.runRowUpdate(QStringLiteral("UPDATE validators SET status = 'revoked', revoked_at = ?, "
                                                "revoked_by = ?, revoked_reason = ?, updated_at = ? "
                                                "WHERE validator_id = ?"),
            { now, adminId, reason, now, validatorId }, "[BlockchainStorage] Failed to revoke validator:")) {
        return false;
    }
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_lists.clear();
    m_absent.clear();
    const auto cached = m_cache.find(validatorId);
    if (cached != m_cache.end()) {
        cached->status = Validator::StatusRevoked;
        cached->revokedAt = now;
        cached->revokedBy = adminId;
        cached->revokedReason = reason;
    }
    return true;
}

bool ValidatorRegistry::updateKey(
    const QString& validatorId, const QString& publicKey, const QString& keyId, qint64 now)
{
    QMutexLocker locker(&m_database.mutex());
    if (!m_database.runRowUpdate(QStringLiteral("UPDATE validators SET public_key = ?, key_id = ?, "
                                                "updated_at = ? WHERE validator_id = ?"),
            { publicKey, keyId, now, validatorId }, "[BlockchainStorage] Failed to update validator key:")) {
        return false;
    }
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_lists.clear();
    m_absent.clear();
    const auto cached = m_cache.find(validatorId);
    if (cached != m_cache.end()) {
        cached->publicKey = publicKey;
        cached->keyId = keyId;
    }
    return true;
}

bool ValidatorRegistry::remove(const QString& validatorId)
{
    QMutexLocker locker(&m_database.mutex());
    QSqlQuery query(m_database.connection());
    query.prepare(QStringLiteral("DELETE FROM validators WHERE validator_id = ?"));
    query.addBindValue(validatorId);
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to delete validator:" << query.lastError().text();
        return false;
    }
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_lists.clear();
    m_absent.clear();
    m_cache.remove(validatorId);
    return true;
}

QList<Validator> ValidatorRegistry::listLocked(const QString& whereAndOrder, const char* failureText)
{
    {
        QMutexLocker cacheLocker(&m_cacheMutex);
        const auto cached = m_lists.constFind(whereAndOrder);
        if (cached != m_lists.constEnd()) {
            return cached.value();
        }
    }
    QList<Validator> validators;
    QSqlQuery query(m_database.connection());
    noteTableRead();
    if (!query.exec(s_validatorColumns + whereAndOrder)) {
        qWarning() << failureText << query.lastError().text();
        return validators;
    }
    while (query.next()) {
        validators.append(validatorFromQuery(query));
    }
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_lists.insert(whereAndOrder, validators);
    return validators;
}

QList<Validator> ValidatorRegistry::listedActive()
{
    QMutexLocker locker(&m_database.mutex());
    return listLocked(QStringLiteral("WHERE status = 'active' ORDER BY activated_at ASC, validator_id ASC"),
        "[BlockchainStorage] Failed to query active validators:");
}

QList<Validator> ValidatorRegistry::all()
{
    QMutexLocker locker(&m_database.mutex());
    return listLocked(
        QStringLiteral("ORDER BY created_at DESC"), "[BlockchainStorage] Failed to query all validators:");
}

int ValidatorRegistry::listedActiveCount()
{
    return int(listedActive().size());
}

QStringList ValidatorRegistry::revokeDuplicatesOf(
    const Validator& kept, const QList<Validator>& candidates, qint64 now)
{
    QStringList revoked;
    QMutexLocker locker(&m_database.mutex());
    QSqlDatabase db = m_database.connection();
    const auto revokeDuplicates = [&]() {
        for (const Validator& validator : candidates) {
            if (validator.userId != kept.userId || validator.validatorId == kept.validatorId
                || validator.status != Validator::StatusActive) {
                continue;
            }
            qDebug() << "[BlockchainStorage] Revoking duplicate validator" << validator.validatorId
                     << "of user" << kept.userId << "keeping" << kept.validatorId;
            if (!m_database.runRowUpdate(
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
    WriteTransaction cleanUp(QStringLiteral("validator_clean_up"));
    QString errorText;
    if (!cleanUp.begin(db, &errorText)) {
        qWarning() << "[BlockchainStorage] Cannot start duplicate validator clean-up:" << errorText;
        return {};
    }
    if (!revokeDuplicates()) {
        cleanUp.rollback();
        qWarning() << "[BlockchainStorage] Duplicate validator clean-up rolled back";
        return {};
    }
    if (!cleanUp.commit(&errorText)) {
        qWarning() << "[BlockchainStorage] Duplicate validator clean-up rolled back:" << errorText;
        return {};
    }
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_lists.clear();
    m_absent.clear();
    for (const QString& validatorId : std::as_const(revoked)) {
        const auto cached = m_cache.find(validatorId);
        if (cached != m_cache.end()) {
            cached->status = Validator::StatusRevoked;
            cached->revokedAt = now;
            cached->revokedReason = QStringLiteral("duplicate_cleanup");
        }
    }
    return revoked;
}

void ValidatorRegistry::clearCache()
{
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_lists.clear();
    m_absent.clear();
    m_cache.clear();
}
