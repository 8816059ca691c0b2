// Side tables of the ledger database that this node keeps for itself: the local user's
// follows and favourites, the cache of other users' pages and the permission audit log.
// They are written only through these operations, never from blocks or peers. Beside
// them, follows and favourites as the ledger itself records them: the follow and
// favourite transactions (types 30 to 33) that every node holds alike.

#include "ledger/blockchainstorage.h"
#include "ledger/writetransaction.h"

#include "ledger/transactiontype.h"

#include <QDateTime>
#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QPair>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace {

// Empty text becomes a null variant that still has the string type, so the column receives SQL
// NULL rather than an empty string.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

// Reads the row the query stands on, so the caller must have stepped onto one with next(). Columns
// are taken by position: withContent has to agree with the column list in the SELECT. With
// content, cached_at sits at index 4; without it, at index 3, and a wrong flag would shift every
// later field by one.
BlockchainStorage::CachedPage cachedPageFromRow(const QSqlQuery& query, bool withContent)
{
    BlockchainStorage::CachedPage page;
    int column = 0;
    page.pageId = query.value(column++).toString();
    page.ownerId = query.value(column++).toString();
    page.pageTitle = query.value(column++).toString();
    if (withContent) {
        page.content = query.value(column++).toString();
    }
    page.cachedAt = query.value(column++).toLongLong();
    page.lastAccessed = query.value(column++).toLongLong();
    page.sizeBytes = query.value(column++).toLongLong();
    page.visibility = query.value(column++).toString();
    return page;
}

// The order here is a contract with cachedPageFromRow and also with the value list in
// storeCachedPage, which builds its INSERT from this same text. A new column has to be added in
// all three places.
const QString s_cachedPageColumns = QStringLiteral(
    "page_id, owner_id, page_title, content, cached_at, last_accessed, size_bytes, visibility");
const QString s_cachedSummaryColumns
    = QStringLiteral("page_id, owner_id, page_title, cached_at, last_accessed, size_bytes, visibility");

// Stored transactions of some kinds in ledger order: by the number of the block that
// carries them, those still waiting for a block last, then by time and id.
const QString s_ledgerOrder = QStringLiteral(" ORDER BY (b.number IS NULL), b.number, t.timestamp, t.id");

} // namespace

// ---- common statement shapes ----

namespace {

// Values are bound by position, so the list must follow the order of the placeholders. It takes no
// lock; its callers hold m_databaseMutex around it and around the use of the result.
bool execBound(QSqlQuery& query, const QString& sql, const QVariantList& values)
{
    query.prepare(sql);
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    return query.exec();
}

} // namespace

// Carries the inserts and the access-time update of the side tables. True means that the statement
// ran, not that a row changed: an UPDATE that matches nothing also returns true. Deletions go
// through removeSideTableRow instead.
bool BlockchainStorage::runSideTableStatement(
    const QString& sql, const QVariantList& values, const char* failureText)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    if (!execBound(query, sql, values)) {
        qWarning() << failureText << query.lastError().text();
        return false;
    }
    return true;
}

// Returns the first column of the first row, for counts and sums. A failed query and an empty
// result both give 0 and nothing is logged, so isFollowing and isFavorited answer false when the
// database cannot be read.
qint64 BlockchainStorage::sideTableNumber(const QString& sql, const QVariantList& values)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    if (!execBound(query, sql, values) || !query.next()) {
        return 0;
    }
    return query.value(0).toLongLong();
}

// Takes the mutex before handing over to runRowUpdateLocked and keeps it until that call has
// returned its result.
bool BlockchainStorage::removeSideTableRow(
    const QString& sql, const QVariantList& values, const char* failureText)
{
    QMutexLocker locker(&m_databaseMutex);
    return runRowUpdateLocked(sql, values, failureText);
}

// ---- follows ----

bool BlockchainStorage::storeFollow(const FollowRecord& record)
{
    // REPLACE lets a row that collides with a unique key give way to the new one, timestamp
    // included, instead of failing.
    return runSideTableStatement(
        QStringLiteral(
            "INSERT OR REPLACE INTO follows (user_id, followed_user_id, timestamp) VALUES (?, ?, ?)"),
        { record.userId, record.followedUserId, record.timestamp },
        "[BlockchainStorage] storeFollow failed:");
}

bool BlockchainStorage::removeFollow(const QString& userId, const QString& followedUserId)
{
    return removeSideTableRow(
        QStringLiteral("DELETE FROM follows WHERE user_id = ? AND followed_user_id = ?"),
        { userId, followedUserId }, "[BlockchainStorage] removeFollow failed:");
}

bool BlockchainStorage::isFollowing(const QString& userId, const QString& followedUserId)
{
    return sideTableNumber(
               QStringLiteral("SELECT COUNT(*) FROM follows WHERE user_id = ? AND followed_user_id = ?"),
               { userId, followedUserId })
        > 0;
}

int BlockchainStorage::getFollowingCount(const QString& userId)
{
    return int(sideTableNumber(QStringLiteral("SELECT COUNT(*) FROM follows WHERE user_id = ?"), { userId }));
}

int BlockchainStorage::getFollowerCount(const QString& userId)
{
    return int(sideTableNumber(
        QStringLiteral("SELECT COUNT(*) FROM follows WHERE followed_user_id = ?"), { userId }));
}

// Shared by getFollowing and getFollowers, which differ only in the column that must equal userId.
// Newest entries come first. A failed query returns an empty list, the same as a user with no
// follows.
QList<BlockchainStorage::FollowRecord> BlockchainStorage::followRows(
    const char* keyColumn, const QString& userId)
{
    QList<FollowRecord> records;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    // A column name cannot be a bound value, so it is spliced into the text; keyColumn must
    // therefore be a fixed name from the code, as both callers pass, while the user id stays
    // bound.
    query.prepare(QStringLiteral("SELECT user_id, followed_user_id, timestamp FROM follows WHERE %1 = ? "
                                 "ORDER BY timestamp DESC")
                      .arg(QLatin1String(keyColumn)));
    query.addBindValue(userId);
    if (!query.exec()) {
        return records;
    }
    while (query.next()) {
        // The fields are filled by position, so the SELECT order must stay that of FollowRecord.
        records.append(FollowRecord {
            query.value(0).toString(), query.value(1).toString(), query.value(2).toLongLong() });
    }
    return records;
}

// user_id is the follower's side of the row, so this finds the rows userId created; getFollowers
// reads the same table from the followed side.
QList<BlockchainStorage::FollowRecord> BlockchainStorage::getFollowing(const QString& userId)
{
    return followRows("user_id", userId);
}

QList<BlockchainStorage::FollowRecord> BlockchainStorage::getFollowers(const QString& userId)
{
    return followRows("followed_user_id", userId);
}

// ---- favourites ----

bool BlockchainStorage::storeFavorite(const FavoriteRecord& record)
{
    return runSideTableStatement(
        QStringLiteral("INSERT OR REPLACE INTO favorites (user_id, page_id, owner_id, "
                       "page_title, timestamp) VALUES (?, ?, ?, ?, ?)"),
        { record.userId, record.pageId, record.ownerId, record.pageTitle, record.timestamp },
        "[BlockchainStorage] storeFavorite failed:");
}

// A favourite is identified by user, page and owner together: the same page id under another owner
// is left alone.
bool BlockchainStorage::removeFavorite(const QString& userId, const QString& pageId, const QString& ownerId)
{
    return removeSideTableRow(
        QStringLiteral("DELETE FROM favorites WHERE user_id = ? AND page_id = ? AND owner_id = ?"),
        { userId, pageId, ownerId }, "[BlockchainStorage] removeFavorite failed:");
}

bool BlockchainStorage::isFavorited(const QString& userId, const QString& pageId, const QString& ownerId)
{
    return sideTableNumber(
               QStringLiteral(
                   "SELECT COUNT(*) FROM favorites WHERE user_id = ? AND page_id = ? AND owner_id = ?"),
               { userId, pageId, ownerId })
        > 0;
}

int BlockchainStorage::getFavoriteCount(const QString& userId)
{
    return int(
        sideTableNumber(QStringLiteral("SELECT COUNT(*) FROM favorites WHERE user_id = ?"), { userId }));
}

// Lists this node's own table, newest first; getLedgerFavorites answers from transactions instead
// and in another order. A failed query gives an empty list.
QList<BlockchainStorage::FavoriteRecord> BlockchainStorage::getFavorites(const QString& userId)
{
    QList<FavoriteRecord> records;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT user_id, page_id, owner_id, page_title, timestamp FROM favorites "
                                 "WHERE user_id = ? ORDER BY timestamp DESC"));
    query.addBindValue(userId);
    if (!query.exec()) {
        return records;
    }
    while (query.next()) {
        records.append(FavoriteRecord { query.value(0).toString(), query.value(1).toString(),
            query.value(2).toString(), query.value(3).toString(), query.value(4).toLongLong() });
    }
    return records;
}

// ---- follows and favourites as the ledger records them ----

QList<BlockchainStorage::LedgerFollowChange> BlockchainStorage::ledgerFollowChanges(
    const QString& column, const QString& userId, bool favourites)
{
    // The same query serves both pairs of transaction types: one type switches the relation on,
    // the other switches it off.
    const int on = favourites ? ZirovaBlockchain::PageFavorite : ZirovaBlockchain::UserFollow;
    const int off = favourites ? ZirovaBlockchain::PageUnfavorite : ZirovaBlockchain::UserUnfollow;
    QList<LedgerFollowChange> changes;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    // The LEFT JOIN keeps transactions that have no block yet; their b.number is NULL. The sort
    // key (b.number IS NULL) is 0 for blocks 5 and 9 and 1 for a waiting transaction, giving 5, 9,
    // waiting, so a pending change overrides the recorded ones. The column name is spliced in and
    // must be a constant from the code.
    query.prepare(QStringLiteral("SELECT t.user_id, t.target_user_id, t.type, t.data FROM transactions t "
                                 "LEFT JOIN blocks b ON b.hash = t.block_hash "
                                 "WHERE t.type IN (?, ?) AND t.%1 = ?")
                      .arg(column)
        + s_ledgerOrder);
    query.addBindValue(on);
    query.addBindValue(off);
    query.addBindValue(userId);
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Reading follow transactions failed:" << query.lastError().text();
        return changes;
    }
    while (query.next()) {
        LedgerFollowChange change;
        change.fromUserId = query.value(0).toString();
        change.toUserId = query.value(1).toString();
        // The WHERE clause admits only the two types, so whatever is not "on" is the matching
        // "off".
        change.on = query.value(2).toInt() == on;
        // The stored JSON holds the payload one level down, under "data". Text that does not parse
        // yields an empty object: the follow readers never look at it, and getLedgerFavorites
        // skips such a change for want of its ids.
        const QJsonObject stored = QJsonDocument::fromJson(query.value(3).toByteArray()).object();
        change.data = stored.value(QStringLiteral("data")).toObject();
        changes.append(change);
    }
    return changes;
}

QStringList BlockchainStorage::getLedgerFollowedUserIds(const QString& userId)
{
    // The last follow or unfollow of each pair in ledger order decides.
    QHash<QString, bool> following;
    // The hash has no order of its own, so this list remembers when each user first appeared.
    // Follow A, follow B, unfollow A, follow A leaves the order A, B with both true; one more
    // unfollow of B returns only A.
    QStringList order;
    for (const LedgerFollowChange& change : ledgerFollowChanges(QStringLiteral("user_id"), userId, false)) {
        // Must be tested before the insert below, which would make every id look already known.
        if (!following.contains(change.toUserId)) {
            order.append(change.toUserId);
        }
        following.insert(change.toUserId, change.on);
    }
    QStringList followed;
    for (const QString& id : std::as_const(order)) {
        if (following.value(id)) {
            followed.append(id);
        }
    }
    return followed;
}

// Each later change overwrites the earlier one of the same follower, so nobody counts twice. X
// follows, Y follows, X unfollows leaves X false and Y true: the count is 1. Changes still waiting
// for a block are included.
int BlockchainStorage::getLedgerFollowerCount(const QString& userId)
{
    QHash<QString, bool> followers;
    for (const LedgerFollowChange& change :
        ledgerFollowChanges(QStringLiteral("target_user_id"), userId, false)) {
        followers.insert(change.fromUserId, change.on);
    }
    return int(std::count(followers.cbegin(), followers.cend(), true));
}

// Replays the changes in ledger order: current holds what is favourited at that point, order the
// sequence in which the pages first appeared. The result follows that sequence, not the
// newest-first order of getFavorites.
QList<BlockchainStorage::FavoriteRecord> BlockchainStorage::getLedgerFavorites(const QString& userId)
{
    QHash<QPair<QString, QString>, FavoriteRecord> current;
    QList<QPair<QString, QString>> order;
    for (const LedgerFollowChange& change : ledgerFollowChanges(QStringLiteral("user_id"), userId, true)) {
        const QString pageId = change.data.value(QStringLiteral("pageId")).toString();
        const QString ownerId = change.data.value(QStringLiteral("ownerId")).toString();
        // Without both ids there is no key to set or clear, so the change is passed over.
        if (pageId.isEmpty() || ownerId.isEmpty()) {
            continue;
        }
        const QPair<QString, QString> key(pageId, ownerId);
        // Only the record goes; the key stays in order. Favourite P, favourite Q, unfavourite P,
        // favourite P therefore lists P before Q again, with the details of the last change.
        if (!change.on) {
            current.remove(key);
            continue;
        }
        // A second entry for the same key would list the page twice at the end.
        if (!order.contains(key)) {
            order.append(key);
        }
        // Favouriting again replaces the record, so the latest title and timestamp win. A missing
        // timestamp is read as 0.
        current.insert(key,
            FavoriteRecord { userId, pageId, ownerId,
                change.data.value(QStringLiteral("pageTitle")).toString(),
                change.data.value(QStringLiteral("timestamp")).toInteger() });
    }
    QList<FavoriteRecord> favourites;
    for (const auto& key : std::as_const(order)) {
        if (current.contains(key)) {
            favourites.append(current.value(key));
        }
    }
    return favourites;
}

// ---- the page cache ----

bool BlockchainStorage::storeCachedPage(const CachedPage& page)
{
    // The eight values follow s_cachedPageColumns one for one. An empty visibility is stored as
    // "private", so a page whose visibility was not given is kept under the narrow setting.
    return runSideTableStatement(
        QStringLiteral("INSERT OR REPLACE INTO content_cache (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .arg(s_cachedPageColumns),
        { page.pageId, page.ownerId, page.pageTitle, page.content, page.cachedAt, page.lastAccessed,
            page.sizeBytes, page.visibility.isEmpty() ? QStringLiteral("private") : page.visibility },
        "[BlockchainStorage] storeCachedPage failed:");
}

bool BlockchainStorage::removeCachedPage(const QString& pageId, const QString& ownerId)
{
    return removeSideTableRow(QStringLiteral("DELETE FROM content_cache WHERE page_id = ? AND owner_id = ?"),
        { pageId, ownerId }, "[BlockchainStorage] removeCachedPage failed:");
}

// The condition is SQL text placed after WHERE and may go on with ORDER BY and LIMIT; anything
// from outside belongs in values. Only the first row is read. No match and a failed query both
// return a default CachedPage.
BlockchainStorage::CachedPage BlockchainStorage::cachedPageWhere(
    const QString& condition, const QVariantList& values)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(
        QStringLiteral("SELECT %1 FROM content_cache WHERE %2").arg(s_cachedPageColumns, condition));
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec() || !query.next()) {
        return CachedPage();
    }
    return cachedPageFromRow(query, true);
}

// Reading does not touch last_accessed; a caller that wants the page to count as used must also
// call updateCachedPageAccess.
BlockchainStorage::CachedPage BlockchainStorage::getCachedPage(const QString& pageId, const QString& ownerId)
{
    return cachedPageWhere(QStringLiteral("page_id = ? AND owner_id = ?"), { pageId, ownerId });
}

// One page id may be cached under several owners. The copy used last wins, and equal access times
// are settled by owner_id so that the answer stays the same between calls.
BlockchainStorage::CachedPage BlockchainStorage::getMostRecentCachedPage(const QString& pageId)
{
    return cachedPageWhere(
        QStringLiteral("page_id = ? ORDER BY last_accessed DESC, owner_id LIMIT 1"), { pageId });
}

// This time, in whole seconds, decides which pages evictOldestCachedPages removes first. A page
// that is not cached is no error: the result is still true.
bool BlockchainStorage::updateCachedPageAccess(const QString& pageId, const QString& ownerId)
{
    return runSideTableStatement(
        QStringLiteral("UPDATE content_cache SET last_accessed = ? WHERE page_id = ? AND owner_id = ?"),
        { QDateTime::currentSecsSinceEpoch(), pageId, ownerId },
        "[BlockchainStorage] updateCachedPageAccess failed:");
}

// SUM over no rows is NULL; COALESCE turns that into 0 for an empty cache. The total relies on the
// size_bytes given when each page was stored, not on measuring the content.
qint64 BlockchainStorage::getTotalCacheSize()
{
    return sideTableNumber(QStringLiteral("SELECT COALESCE(SUM(size_bytes), 0) FROM content_cache"), {});
}

int BlockchainStorage::getCachedPageCount()
{
    return int(sideTableNumber(QStringLiteral("SELECT COUNT(*) FROM content_cache"), {}));
}

// The flag picks both the column list and the way rows are read, which keeps the two in step.
// Summaries leave the content out of the query, so listing a large cache does not load every
// page's text.
QList<BlockchainStorage::CachedPage> BlockchainStorage::cachedPageList(bool withContent)
{
    QList<CachedPage> pages;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.setForwardOnly(true);
    if (!query.exec(
            QStringLiteral("SELECT %1 FROM content_cache ORDER BY last_accessed DESC, page_id, owner_id")
                .arg(withContent ? s_cachedPageColumns : s_cachedSummaryColumns))) {
        return pages;
    }
    while (query.next()) {
        pages.append(cachedPageFromRow(query, withContent));
    }
    return pages;
}

QList<BlockchainStorage::CachedPage> BlockchainStorage::getAllCachedPages()
{
    return cachedPageList(true);
}

QList<BlockchainStorage::CachedPage> BlockchainStorage::getCachedPageSummaries()
{
    return cachedPageList(false);
}

// Removes the least recently used pages until at least bytesToFree is reached. True does not
// promise that much was freed: a cache smaller than the request is emptied and still reports
// success, and zero or less removes nothing.
bool BlockchainStorage::evictOldestCachedPages(qint64 bytesToFree)
{
    QList<QPair<QString, QString>> evicted;
    qint64 freed = 0;
    {
        // Held from the choice of pages to the commit, so another operation under this mutex
        // cannot refresh or replace a chosen page in between.
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        QSqlQuery select(db);
        select.setForwardOnly(true);
        if (!select.exec(QStringLiteral("SELECT page_id, owner_id, size_bytes FROM content_cache ORDER BY "
                                        "last_accessed ASC, page_id, owner_id"))) {
            return false;
        }
        // The sum is tested before each step, so the page that crosses the limit is included. With
        // sizes 40, 50, 30 and 60 bytes wanted, freed goes 0, 40, 90 and the third page stays.
        while (freed < bytesToFree && select.next()) {
            evicted.append({ select.value(0).toString(), select.value(1).toString() });
            freed += select.value(2).toLongLong();
        }
        // The loop usually stops before the last row; this closes the open read before the same
        // connection starts its write transaction.
        select.finish();
        // All or none: a failed delete leaves the cache as it was.
        WriteTransaction unit(QStringLiteral("evict_cached_pages"));
        if (!unit.begin(db)) {
            return false;
        }
        QSqlQuery remove(db);
        remove.prepare(QStringLiteral("DELETE FROM content_cache WHERE page_id = ? AND owner_id = ?"));
        bool ok = true;
        for (const auto& pair : std::as_const(evicted)) {
            remove.addBindValue(pair.first);
            remove.addBindValue(pair.second);
            // exec() stands first so that each delete is run; one failure keeps ok false whatever
            // follows, and the whole unit is then rolled back.
            ok = remove.exec() && ok;
        }
        if (ok) {
            ok = unit.commit();
        } else {
            unit.rollback();
        }
        if (!ok) {
            qWarning() << "[BlockchainStorage] Evicting cached pages failed; none was removed";
            return false;
        }
    }
    qDebug() << "[BlockchainStorage] Evicted" << evicted.size() << "cached pages, freed" << freed << "bytes";
    return true;
}

// ---- permission audit log ----

bool BlockchainStorage::writePermissionAuditLog(qint64 timestamp, const QString& adminUserId,
    const QString& targetUserId, const QString& communityId, const QString& action, const QString& reason,
    const QString& details)
{
    // A plain INSERT: each call adds an entry and replaces none. Target, community and reason may
    // be absent and are then stored as NULL, while details is passed on as given.
    return runSideTableStatement(
        QStringLiteral(
            "INSERT INTO permission_audit_log (timestamp, admin_user_id, target_user_id, community_id, "
            "action, reason, details) VALUES (?, ?, ?, ?, ?, ?, ?)"),
        { timestamp, adminUserId, textOrNull(targetUserId), textOrNull(communityId), action,
            textOrNull(reason), details },
        "[BlockchainStorage] Failed to write permission audit log:");
}
