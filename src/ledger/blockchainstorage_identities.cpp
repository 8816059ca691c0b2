/*
 * Keeps the identities table, one row per user with indexed columns beside a JSON copy of the
 * record, and serves it through a small in-memory cache. Public methods check that the store is
 * initialised, take the database mutex and then call the "Locked" helpers, which expect it to be
 * held already. The row writers here evict the user's cached copy once the statement has
 * succeeded, and those that can change a key also report to the administrator rights, so a new
 * writer has to do the same. Cached copies are served on the store's own thread, while other
 * threads read the table. Where an identity claim conflicts with the ledger's registration or with
 * another user's name, the write is refused rather than merged.
 */
#include "ledger/blockchainstorage.h"

#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "ledger/preparedquery.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>

namespace {

// Ten minutes in milliseconds, counted from when the copy was put in. A copy aged 599999 ms is
// still served, while one aged 600000 ms is read from the table again.
constexpr qint64 IdentityCacheFreshMs = 600000;
// Counts identities only. A new user id arriving when 1000 are cached triggers a trim first, while
// replacing a copy already present does not.
constexpr int IdentityCacheCapacity = 1000;

// Which fields of the data JSON a reader takes over the values of the columns.
enum class RowForm {
    Single, // getIdentity: everything the data JSON carries, display name from its column
    Search, // searchIdentities: as Single, plus a non-empty display name from the data JSON
    Listing // getAllUsers: the columns and the status text only
};

// The query must already stand on a row that carries all the columns named here. Columns are read
// first and the data JSON is laid over them, so a row whose data is empty or is not a JSON object
// still yields a usable identity from its columns alone.
GlobalIdentity identityFromQuery(const QSqlQuery& query, RowForm form)
{
    GlobalIdentity identity;
    identity.userId = query.value(QStringLiteral("user_id")).toString();
    identity.username = query.value(QStringLiteral("username")).toString();
    identity.displayName = query.value(QStringLiteral("display_name")).toString();
    identity.avatarHash = query.value(QStringLiteral("avatar_hash")).toString();
    // The column holds base64 text, as the writers below bind it with toBase64, so the record
    // always carries the decoded bytes.
    identity.publicKey
        = QByteArray::fromBase64(query.value(QStringLiteral("public_key")).toString().toLatin1());
    identity.reputationScore = query.value(QStringLiteral("reputation_score")).toDouble();
    identity.communityContributions = query.value(QStringLiteral("community_contributions")).toULongLong();
    identity.isBanned = query.value(QStringLiteral("is_banned")).toBool();
    identity.banReason = query.value(QStringLiteral("ban_reason")).toString();
    identity.isVerified = query.value(QStringLiteral("is_verified")).toBool();
    identity.isZirovaNetAdmin = query.value(QStringLiteral("is_zirovanet_admin")).toBool();
    identity.lastSeen = GlobalIdentity::lastSeenInMilliseconds(query.value(QStringLiteral("last_seen")).toLongLong());
    identity.registrationTimestamp = query.value(QStringLiteral("registration_timestamp")).toLongLong();

    const QByteArray dataBytes = query.value(QStringLiteral("data")).toByteArray();
    if (dataBytes.isEmpty()) {
        return identity;
    }
    const QJsonDocument document = QJsonDocument::fromJson(dataBytes);
    if (!document.isObject()) {
        return identity;
    }
    const GlobalIdentity fromData = GlobalIdentity::fromJson(document.object());
    // The status is never read from a column, so without a status in the data JSON the record
    // keeps its default one.
    if (!fromData.status.isEmpty()) {
        identity.status = fromData.status;
    }
    // Leaving here keeps credentials, password hash and salt, last known IP and overlay addresses
    // out of listings, even though SELECT * fetched the data they are in.
    if (form == RowForm::Listing) {
        return identity;
    }
    if (form == RowForm::Search && !fromData.displayName.isEmpty()) {
        identity.displayName = fromData.displayName;
    }
    // From here on an empty or zero value in the data JSON means "not given" and leaves the field
    // as it was, so old or partial JSON cannot blank out a value.
    if (!fromData.communityMemberships.isEmpty()) {
        identity.communityMemberships = fromData.communityMemberships;
    }
    if (!fromData.lastKnownIP.isEmpty()) {
        identity.lastKnownIP = fromData.lastKnownIP;
    }
    // For the ban reason the column wins: with "spam" in the column and "abuse" in the data JSON
    // the result is "spam". The JSON only fills in for an empty column.
    if (identity.banReason.isEmpty() && !fromData.banReason.isEmpty()) {
        identity.banReason = fromData.banReason;
    }
    if (!fromData.encryptedCredentials.isEmpty()) {
        identity.encryptedCredentials = fromData.encryptedCredentials;
    }
    if (!fromData.passwordHash.isEmpty()) {
        identity.passwordHash = fromData.passwordHash;
    }
    if (!fromData.passwordSalt.isEmpty()) {
        identity.passwordSalt = fromData.passwordSalt;
    }
    if (!fromData.overlayAddresses.isEmpty()) {
        identity.overlayAddresses = fromData.overlayAddresses;
    }
    if (fromData.overlayPort != 0) {
        identity.overlayPort = fromData.overlayPort;
    }
    // Copied without a test, because false is a real answer here and cannot be told apart from a
    // missing value.
    identity.overlayReachable = fromData.overlayReachable;
    if (fromData.overlayLastUpdated != 0) {
        identity.overlayLastUpdated = fromData.overlayLastUpdated;
    }
    return identity;
}

// A search text is matched literally: its own "%" and "_" are not wildcards.
QString likePatternFor(const QString& text)
{
    // The backslash has to be doubled first; done last, it would also double the ones put before
    // "%" and "_" and turn those back into wildcards. For example " 50%_a " is trimmed and becomes
    // "%50\%\_a%", which finds the literal text "50%_a" anywhere in a name. An empty text gives
    // "%%", which matches any name.
    QString escaped = text.trimmed();
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

} // namespace

// Writes a whole record, inserting the user or replacing the row. The checks and the write happen
// under one hold of the mutex, so no other writer that takes it can claim the name or change the
// row in between. Returns true only when the row was written.
bool BlockchainStorage::storeIdentity(const GlobalIdentity& identity)
{
    if (!m_initialized) {
        return false;
    }
    if (identity.userId.isEmpty() || identity.username.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot store identity without user id and username";
        return false;
    }
    if (refusesFounderKey(identity.userId, identity.publicKey)) {
        return false;
    }

    // An empty operation name stands for success. Failures found under the mutex are noted here
    // and reported after the block ends.
    QString errorOperation;
    QString errorText;
    {
        QMutexLocker locker(&m_databaseMutex);
        // The key, the ban and the verified and administrator flags of a known user come from
        // the ledger (registration, signed administrative changes): a whole-record write from
        // anywhere else, such as a local copy of the account, changes none of them.
        GlobalIdentity toWrite = identity;
        const GlobalIdentity existing = readIdentityRowLocked(identity.userId);
        if (!existing.userId.isEmpty()) {
            // A row without a key accepts the first one offered. Once a key is present, the record
            // must bring the same one: an empty key counts as different, so a caller cannot leave
            // it out to mean "unchanged".
            if (!existing.publicKey.isEmpty() && !samePublicKey(existing.publicKey, identity.publicKey)) {
                qWarning() << "[BlockchainStorage] Refusing to replace the public key of identity:"
                           << identity.userId;
                return false;
            }
            toWrite.isBanned = existing.isBanned;
            toWrite.banReason = existing.banReason;
            toWrite.isVerified = existing.isVerified;
            toWrite.isZirovaNetAdmin = existing.isZirovaNetAdmin;
        }
        // The user's own id is excluded, so storing a known user again under the same name is not
        // a duplicate.
        const QString holder = usernameHolderLocked(identity.username, identity.userId);
        if (!holder.isEmpty()) {
            qCritical() << "[BlockchainStorage] DUPLICATE USERNAME DETECTED!"
                        << "attempted:" << identity.userId << "existing:" << holder;
            // Diagnostics only: lists the rows that hold the name, to show in the log which
            // account is the administrator and which registered first. The outcome is already
            // decided.
            QSqlQuery rows(database());
            rows.prepare(
                QStringLiteral("SELECT user_id, username, is_zirovanet_admin, registration_timestamp "
                               "FROM identities WHERE username = ?"));
            rows.addBindValue(identity.username);
            if (rows.exec()) {
                while (rows.next()) {
                    qCritical() << "[BlockchainStorage]   row:" << rows.value(0).toString()
                                << rows.value(1).toString() << "admin:" << rows.value(2).toBool()
                                << "registered:" << rows.value(3).toLongLong();
                }
            }
            errorOperation = QStringLiteral("duplicate_username");
            errorText = QStringLiteral("Username '%1' already exists with different user_id")
                            .arg(identity.username);
        } else if (!writeIdentityRowLocked(toWrite, &errorText)) {
            qCritical() << "Failed to store identity:" << errorText;
            errorOperation = QStringLiteral("store_identity");
        } else {
            // The record as written is cached, not the one passed in, so getIdentity serves the
            // ban and rights flags kept from the existing row. It has to follow the write, which
            // evicts the user's cached copy.
            cacheIdentity(toWrite);
        }
    }

    // Signals are raised after the mutex is released, so directly connected slots do not run while
    // the database is locked.
    if (!errorOperation.isEmpty()) {
        Q_EMIT databaseError(errorOperation, errorText);
        return false;
    }
    qDebug() << "Identity stored successfully:" << identity.userId;
    Q_EMIT identityStored(identity.userId);
    return true;
}

// Returns an empty identity when the store is not initialised, the id is empty, the user is
// unknown or the query fails; callers tell by the empty userId. A missing user is not remembered,
// so asking again reads the table again.
GlobalIdentity BlockchainStorage::getIdentity(const QString& userId)
{
    if (!m_initialized || userId.isEmpty()) {
        return GlobalIdentity();
    }

    // The caches belong to the store's thread; other threads always read the table.
    const bool onStoreThread = QThread::currentThread() == thread();
    if (onStoreThread) {
        const auto cached = m_identityCache.constFind(userId);
        if (cached != m_identityCache.constEnd()) {
            // A hit does not renew the time, so even a copy in constant use is read afresh once
            // its ten minutes are over. A copy without a positive time is treated as stale.
            const qint64 putAtMs = m_cacheAccessTimes.lastUse(userId);
            if (putAtMs > 0 && QDateTime::currentMSecsSinceEpoch() - putAtMs < IdentityCacheFreshMs) {
                return cached.value();
            }
        }
    }

    QMutexLocker locker(&m_databaseMutex);
    bool queryFailed = false;
    const GlobalIdentity identity = readIdentityRowLocked(userId, &queryFailed);
    if (identity.userId.isEmpty()) {
        return GlobalIdentity();
    }
    qDebug() << "Retrieved identity from blockchain:" << identity.userId << identity.username;
    // The copy is cached while the mutex is still held. A writer on another thread can therefore
    // change the row only after this insert, and the eviction it queues then removes the copy;
    // caching after the unlock could leave an outdated one behind.
    if (onStoreThread) {
        cacheIdentity(identity);
    }
    return identity;
}

// The caller holds the database mutex. An unknown user and a failed query both give an empty
// identity; queryFailed is set to true only for the failure and is otherwise left untouched, so
// the caller initialises it to false.
GlobalIdentity BlockchainStorage::readIdentityRowLocked(const QString& userId, bool* queryFailed)
{
    PreparedQuery prepared(
        preparedStatements(), database(), QStringLiteral("SELECT * FROM identities WHERE user_id = ?"));
    QSqlQuery& query = prepared.query();
    query.addBindValue(userId);
    if (!query.exec()) {
        qWarning() << "Failed to query identity:" << query.lastError().text();
        if (queryFailed) {
            *queryFailed = true;
        }
        return GlobalIdentity();
    }
    if (!query.next()) {
        return GlobalIdentity();
    }
    return identityFromQuery(query, RowForm::Single);
}

// Puts in or replaces the user's copy and stamps it with the current time, which is what
// getIdentity measures its age from. The two containers must change together, here and in
// forgetCachedIdentity, or a copy would be left without its time.
void BlockchainStorage::cacheIdentity(const GlobalIdentity& identity)
{
    if (identity.userId.isEmpty()) {
        return;
    }
    // The access times are shared with the block and transaction caches, so only identity
    // keys are candidates and the bound holds.
    if (!m_identityCache.contains(identity.userId) && m_identityCache.size() >= IdentityCacheCapacity) {
        trimCache(m_identityCache.keys(), IdentityCacheCapacity);
    }
    m_identityCache.insert(identity.userId, identity);
    m_cacheAccessTimes.touch(identity.userId, QDateTime::currentMSecsSinceEpoch());
}

void BlockchainStorage::rowOfRightsChanged(const QString& userId)
{
    // Of all identity rows, a right rests only on the key in the founder's.
    if (userId == FirstAdminConfig::founderUserId()) {
        m_administratorRights.invalidate();
    }
}

// Drops the copy and its time together. The queued call captures the user id by value, because the
// caller's string may be gone when it runs; it then runs on the store's thread and takes the
// direct path below.
void BlockchainStorage::forgetCachedIdentity(const QString& userId)
{
    if (QThread::currentThread() != thread()) {
        // Only the store's thread touches the cache: a change written elsewhere (a ban from a
        // worker) evicts there, before that thread serves the row again from memory.
        QMetaObject::invokeMethod(
            this, [this, userId] { forgetCachedIdentity(userId); }, Qt::QueuedConnection);
        return;
    }
    m_identityCache.remove(userId);
    m_cacheAccessTimes.forget(userId);
}

QJsonObject BlockchainStorage::identityToJson(const GlobalIdentity& identity) const
{
    return identity.toJson();
}

GlobalIdentity BlockchainStorage::identityFromJson(const QJsonObject& json) const
{
    return GlobalIdentity::fromJson(json);
}

// Compares the fingerprints of the two keys, not their bytes. An empty or blank key equals
// nothing, not even another empty one, so callers that refuse on a mismatch also refuse a missing
// key.
bool BlockchainStorage::samePublicKey(const QByteArray& left, const QByteArray& right)
{
    if (left.trimmed().isEmpty() || right.trimmed().isEmpty()) {
        return false;
    }
    return ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(left))
        == ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(right));
}

// Gives the id of a user other than exceptUserId who holds the name, or an empty string when none
// is found. The caller holds the database mutex, and keeps it until its own write if it acts on
// the answer.
QString BlockchainStorage::usernameHolderLocked(const QString& username, const QString& exceptUserId)
{
    // Asked for every registration stored: prepared once, not on each call.
    PreparedQuery query(preparedStatements(), database(),
        QStringLiteral("SELECT user_id FROM identities WHERE username = ? AND user_id != ?"));
    query->addBindValue(username);
    query->addBindValue(exceptUserId);
    if (!query->exec() || !query->next()) {
        return QString();
    }
    return query->value(0).toString();
}

// Replaces the row as a whole: a column not named in the statement falls back to its default, and
// nothing of the old row survives unless the caller carried it into the record. It does not check
// keys, names or flags; storeIdentity does that before calling. The caller holds the database
// mutex.
bool BlockchainStorage::writeIdentityRowLocked(const GlobalIdentity& identity, QString* errorText)
{
    PreparedQuery prepared(preparedStatements(), database(),
        QStringLiteral(
            "INSERT OR REPLACE INTO identities (user_id, username, display_name, avatar_hash, public_key, "
            "reputation_score, community_contributions, is_banned, ban_reason, is_verified, "
            "is_zirovanet_admin, last_seen, registration_timestamp, data) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    QSqlQuery& query = prepared.query();
    // The placeholders are positional, so these binds must stay in the order of the column list
    // above. That order differs from the one in updateIdentityRowLocked.
    query.addBindValue(identity.userId);
    query.addBindValue(identity.username);
    query.addBindValue(identity.displayName);
    query.addBindValue(identity.avatarHash);
    query.addBindValue(identity.publicKey.toBase64());
    query.addBindValue(identity.reputationScore);
    query.addBindValue(static_cast<qint64>(identity.communityContributions));
    query.addBindValue(identity.isBanned);
    query.addBindValue(identity.banReason);
    query.addBindValue(identity.isVerified);
    query.addBindValue(identity.isZirovaNetAdmin);
    query.addBindValue(identity.lastSeen);
    query.addBindValue(identity.registrationTimestamp);
    query.addBindValue(QJsonDocument(identity.toJson()).toJson(QJsonDocument::Compact));
    if (!query.exec()) {
        if (errorText) {
            *errorText = query.lastError().text();
        }
        return false;
    }
    forgetCachedIdentity(identity.userId);
    rowOfRightsChanged(identity.userId);
    return true;
}

// Changes an existing row and never inserts one. An unknown user id is no error: the result is
// true with rowsChanged at 0, so a caller that needs the row to exist must look at the count. The
// registration_timestamp column is not among those set and keeps its value.
bool BlockchainStorage::updateIdentityRowLocked(
    const GlobalIdentity& identity, int* rowsChanged, QString* errorText)
{
    QSqlQuery query(database());
    query.prepare(QStringLiteral(
        "UPDATE identities SET username = ?, display_name = ?, public_key = ?, avatar_hash = ?, "
        "reputation_score = ?, community_contributions = ?, is_banned = ?, ban_reason = ?, "
        "is_zirovanet_admin = ?, is_verified = ?, last_seen = ?, data = ?, "
        "updated_at = strftime('%s', 'now') WHERE user_id = ?"));
    query.addBindValue(identity.username);
    query.addBindValue(identity.displayName);
    query.addBindValue(identity.publicKey.toBase64());
    query.addBindValue(identity.avatarHash);
    query.addBindValue(identity.reputationScore);
    query.addBindValue(static_cast<qint64>(identity.communityContributions));
    query.addBindValue(identity.isBanned);
    // An empty reason is stored as NULL, as an unban leaves it.
    query.addBindValue(identity.banReason.isEmpty() ? QVariant(QMetaType(QMetaType::QString))
                                                    : QVariant(identity.banReason));
    query.addBindValue(identity.isZirovaNetAdmin);
    query.addBindValue(identity.isVerified);
    query.addBindValue(identity.lastSeen);
    query.addBindValue(QJsonDocument(identity.toJson()).toJson(QJsonDocument::Compact));
    query.addBindValue(identity.userId);
    if (!query.exec()) {
        if (errorText) {
            *errorText = query.lastError().text();
        }
        return false;
    }
    if (rowsChanged) {
        *rowsChanged = query.numRowsAffected();
    }
    forgetCachedIdentity(identity.userId);
    rowOfRightsChanged(identity.userId);
    return true;
}

// True means the statement ran, also when there was no such row. The founder is not protected
// here; removeDuplicateIdentity checks for that before it calls.
bool BlockchainStorage::deleteIdentityRowLocked(const QString& userId, QString* errorText)
{
    PreparedQuery prepared(
        preparedStatements(), database(), QStringLiteral("DELETE FROM identities WHERE user_id = ?"));
    QSqlQuery& query = prepared.query();
    query.addBindValue(userId);
    if (!query.exec()) {
        if (errorText) {
            *errorText = query.lastError().text();
        }
        return false;
    }
    forgetCachedIdentity(userId);
    rowOfRightsChanged(userId);
    return true;
}

// Sets the key column alone. The data JSON is left as it is, which suffices because
// identityFromQuery takes the key from the column.
bool BlockchainStorage::updateIdentityPublicKey(const QString& userId, const QByteArray& publicKey)
{
    if (!m_initialized || userId.isEmpty() || publicKey.isEmpty()) {
        return false;
    }
    if (refusesFounderKey(userId, publicKey)) {
        return false;
    }
    QMutexLocker locker(&m_databaseMutex);
    // A registered user's key is the one its registration brought: the ledger's word, which
    // every node checks that user's signatures with. A row holding another would only refuse
    // what the chain accepts (and be made again from the chain at its next change).
    for (const PlacedTransaction& registration : ledgerRegistrationsLocked(userId)) {
        // The first registration that yields a user id decides, and the loop ends there; ones that
        // yield none are passed over. When no registration is usable the ledger has no say and the
        // new key is written.
        const GlobalIdentity registered = identityFromRegistration(registration.transaction);
        if (registered.userId.isEmpty()) {
            continue;
        }
        if (!samePublicKey(registered.publicKey, publicKey)) {
            qWarning() << "[BlockchainStorage] Refusing to replace the registered public key of identity:"
                       << userId;
            return false;
        }
        break;
    }
    if (!runRowUpdateLocked(
            QStringLiteral(
                "UPDATE identities SET public_key = ?, updated_at = strftime('%s', 'now') WHERE user_id = ?"),
            { publicKey.toBase64(), userId }, "[BlockchainStorage] Failed to update identity public key:")) {
        return false;
    }
    forgetCachedIdentity(userId);
    rowOfRightsChanged(userId);
    qDebug() << "[BlockchainStorage] Updated public key for user:" << userId;
    return true;
}

// Writes the column, which is where readers take the value from, converting it to milliseconds as
// they read. The administrator rights need no notice, since the key is untouched.
bool BlockchainStorage::updateIdentityLastSeen(const QString& userId, qint64 lastSeen)
{
    if (!m_initialized || userId.isEmpty()) {
        return false;
    }
    QMutexLocker locker(&m_databaseMutex);
    if (!runRowUpdateLocked(
            QStringLiteral(
                "UPDATE identities SET last_seen = ?, updated_at = strftime('%s', 'now') WHERE user_id = ?"),
            { lastSeen, userId }, "Failed to update identity last seen:")) {
        return false;
    }
    forgetCachedIdentity(userId);
    qDebug() << "Updated last seen for user:" << userId;
    return true;
}

// Asks the table and not the cache, so a ban written by any thread counts as soon as its write is
// done. An unknown user is not banned.
bool BlockchainStorage::isUserBanned(const QString& userId)
{
    if (!m_initialized || userId.isEmpty()) {
        return false;
    }
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT is_banned FROM identities WHERE user_id = ?"));
    query.addBindValue(userId);
    if (!query.exec()) {
        qWarning() << "Failed to check user ban status:" << query.lastError().text();
        return false;
    }
    return query.next() && query.value(0).toBool();
}

int BlockchainStorage::getUserCount()
{
    if (!m_initialized) {
        return 0;
    }
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    // Block 0 carries a registration under the username GENESIS_SYSTEM; a row with that name is
    // the chain's own entry and not a user.
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM identities WHERE username != 'GENESIS_SYSTEM'"))) {
        qWarning() << "[BlockchainStorage] Failed to count users:" << query.lastError().text();
        return 0;
    }
    return query.next() ? query.value(0).toInt() : 0;
}

QList<GlobalIdentity> BlockchainStorage::searchIdentities(const QString& searchText)
{
    QList<GlobalIdentity> found;
    if (!m_initialized) {
        return found;
    }
    const QString pattern = likePatternFor(searchText);
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    // The C++ literal '\\' reaches SQLite as a single backslash, the same character likePatternFor
    // puts before wildcards. The two have to change together.
    query.prepare(QStringLiteral("SELECT * FROM identities WHERE username LIKE ? ESCAPE '\\' "
                                 "OR display_name LIKE ? ESCAPE '\\' ORDER BY username"));
    query.addBindValue(pattern);
    query.addBindValue(pattern);
    if (!query.exec()) {
        qWarning() << "Failed to search identities:" << query.lastError().text();
        return found;
    }
    while (query.next()) {
        found.append(identityFromQuery(query, RowForm::Search));
    }
    qDebug() << "Found" << found.size() << "identities matching:" << searchText;
    return found;
}

// Returns one page, newest registrations first: limit 50 with offset 100 gives the 101st to the
// 150th user. In SQLite a negative limit means no upper bound.
QList<GlobalIdentity> BlockchainStorage::getAllUsers(int limit, int offset)
{
    QList<GlobalIdentity> users;
    if (!m_initialized) {
        qWarning() << "[BlockchainStorage] Cannot get users: not initialized";
        return users;
    }
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    // Users who registered in the same millisecond come in user-id order, so that pages cut
    // at any point of the listing neither repeat nor skip one of them.
    query.prepare(QStringLiteral(
        "SELECT * FROM identities ORDER BY registration_timestamp DESC, user_id ASC LIMIT ? OFFSET ?"));
    query.addBindValue(limit);
    query.addBindValue(offset);
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to query users:" << query.lastError().text();
        return users;
    }
    while (query.next()) {
        users.append(identityFromQuery(query, RowForm::Listing));
    }
    qDebug() << "[BlockchainStorage] Retrieved" << users.size() << "users (limit:" << limit
             << ", offset:" << offset << ")";
    return users;
}

QString BlockchainStorage::usernameHolder(const QString& username)
{
    if (!m_initialized || username.isEmpty()) {
        return QString();
    }
    QMutexLocker locker(&m_databaseMutex);
    return usernameHolderLocked(username, QStringLiteral(""));
}

// Replaces the four overlay fields inside the data JSON and keeps its other keys. True means the
// row was changed; an unknown user, a failed statement and values equal to the stored ones all
// give false.
bool BlockchainStorage::updateIdentityOverlay(const QString& userId, const QStringList& addresses,
    quint16 port, bool reachable, qint64 lastUpdatedSeconds)
{
    if (!m_initialized || userId.isEmpty()) {
        return false;
    }
    // Read and written under one hold of the mutex, so a ledger change to the row's other
    // fields cannot slip in between and be lost.
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery read(database());
    read.prepare(QStringLiteral("SELECT data FROM identities WHERE user_id = ?"));
    read.addBindValue(userId);
    if (!read.exec() || !read.next()) {
        return false;
    }
    const QJsonObject data = QJsonDocument::fromJson(read.value(0).toByteArray()).object();
    // Ends the read before the same row is updated over the same connection, so no open cursor is
    // left on the table.
    read.finish();
    GlobalIdentity overlay;
    overlay.overlayAddresses = addresses;
    overlay.overlayPort = port;
    overlay.overlayReachable = reachable;
    overlay.overlayLastUpdated = lastUpdatedSeconds;
    // An otherwise empty identity is serialised just to get these fields in the form toJson gives
    // them. A field toJson leaves out is removed from the stored data too, so that an old value
    // does not linger.
    const QJsonObject fields = overlay.toJson();
    QJsonObject updated = data;
    for (const char* key : { "overlayAddresses", "overlayPort", "overlayReachable", "overlayLastUpdated" }) {
        const QString name = QLatin1String(key);
        if (fields.contains(name)) {
            updated.insert(name, fields.value(name));
        } else {
            updated.remove(name);
        }
    }
    // Unchanged data causes no write and no cache eviction. The update time is one of the compared
    // fields, so a new time alone is enough to count as a change.
    if (updated == data) {
        return false;
    }
    if (!runRowUpdateLocked(
            QStringLiteral(
                "UPDATE identities SET data = ?, updated_at = strftime('%s', 'now') WHERE user_id = ?"),
            { QJsonDocument(updated).toJson(QJsonDocument::Compact), userId },
            "[BlockchainStorage] Failed to update identity overlay fields:")) {
        return false;
    }
    forgetCachedIdentity(userId);
    return true;
}

// Orders the ids from the strongest claim to the weakest. All rows and ledger positions are read
// under one hold of the mutex, so they belong to the same state, and the sort then works on copies
// without it. Before initialisation the ids come back in the order given.
QStringList BlockchainStorage::rankUsernameClaimants(const QStringList& userIds)
{
    struct Claimant
    {
        bool founder = false;
        LedgerPosition position;
        QString userId;
    };
    QList<Claimant> claimants;
    if (!m_initialized) {
        return userIds;
    }
    const QString founderId = FirstAdminConfig::founderUserId();
    {
        QMutexLocker locker(&m_databaseMutex);
        for (const QString& userId : userIds) {
            Claimant claimant;
            claimant.userId = userId;
            claimant.founder = userId == founderId;
            const GlobalIdentity row = readIdentityRowLocked(userId);
            claimant.position = registrationPositionLocked(QString(), userId, row.registrationTimestamp);
            claimants.append(claimant);
        }
    }
    // The same rule the registration's identity effect applies when two user ids claim one name.
    std::stable_sort(claimants.begin(), claimants.end(), [](const Claimant& left, const Claimant& right) {
        // The founder comes first wherever its registration stands, then the lower ledger
        // position, then the smaller user id. With "b" and "a" both at one position and the
        // founder at a later one, the order is founder, "a", "b". The last step makes the result
        // independent of the input order.
        if (left.founder != right.founder) {
            return left.founder;
        }
        if (left.position < right.position || right.position < left.position) {
            return left.position < right.position;
        }
        return left.userId < right.userId;
    });
    QStringList ranked;
    for (const Claimant& claimant : std::as_const(claimants)) {
        ranked.append(claimant.userId);
    }
    return ranked;
}

// Deletes one of two rows that share a username. Both rows must exist and the names must be equal
// at the moment of deletion, which is why they are read under the same hold of the mutex as the
// delete.
bool BlockchainStorage::removeDuplicateIdentity(const QString& userId, const QString& keptUserId)
{
    if (!m_initialized || userId.isEmpty() || keptUserId.isEmpty() || userId == keptUserId) {
        return false;
    }
    if (userId == FirstAdminConfig::founderUserId()) {
        qWarning() << "[BlockchainStorage] Refusing to delete the founder identity";
        return false;
    }
    QString errorText;
    {
        QMutexLocker locker(&m_databaseMutex);
        const GlobalIdentity duplicate = readIdentityRowLocked(userId);
        const GlobalIdentity kept = readIdentityRowLocked(keptUserId);
        if (duplicate.userId.isEmpty() || kept.userId.isEmpty() || duplicate.username != kept.username) {
            qWarning() << "[BlockchainStorage] Not a duplicate of" << keptUserId << ":" << userId;
            return false;
        }
        if (!deleteIdentityRowLocked(userId, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to delete duplicate identity:" << userId << errorText;
            return false;
        }
    }
    // The alias is added only after the row is gone, so a refused or failed removal leaves none
    // behind. The signal names the removed id, and a listener that looks it up with getIdentity
    // gets an empty identity.
    m_userAliases.add(userId, keptUserId);
    qDebug() << "[BlockchainStorage] Removed duplicate identity" << userId << "- kept" << keptUserId;
    Q_EMIT identityStored(userId);
    return true;
}
