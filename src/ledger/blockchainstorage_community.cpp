// The community tables: an SQL mirror of the community transactions, kept beside the
// ledger, as the transactions make them in ledger order. A transaction that comes last in
// its community's order is applied once, when its row first appears, so counters and lists
// move only with real changes of membership; one that lands before others (a pending
// transaction overtaken, a reorganisation) has its community rebuilt from the ledger.

#include "ledger/blockchainstorage.h"

#include "ledger/ledgerposition.h"
#include "ledger/preparedquery.h"

#include <QDebug>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

using ZirovaBlockchain::Transaction;

namespace {

// The connection the community tables are written on, with the statements it keeps.
struct CacheConnection
{
    QSqlDatabase database;
    PreparedStatements* statements = nullptr;
};

QVariant textOrNull(const QJsonObject& data, const char* key)
{
    const QJsonValue value = data.value(QLatin1String(key));
    return value.isString() ? QVariant(value.toString()) : QVariant(QMetaType(QMetaType::QString));
}

// The membership's status before this transaction; empty when there is no membership.
QString membershipStatus(CacheConnection& db, const QString& communityId, const QString& userId)
{
    PreparedQuery prepared(db.statements, db.database,
        QStringLiteral("SELECT status FROM community_memberships WHERE community_id = ? AND user_id = ?"));
    prepared.bind(0, communityId);
    prepared.bind(1, userId);
    QSqlQuery& query = prepared.query();
    if (query.exec() && query.next()) {
        return query.value(0).toString();
    }
    return QString();
}

bool run(CacheConnection& db, const QString& statement, const QVariantList& values,
    QString* errorText = nullptr, int* rowsChanged = nullptr)
{
    PreparedQuery prepared(db.statements, db.database, statement);
    for (qsizetype index = 0; index < values.size(); ++index) {
        prepared.bind(int(index), values.at(index));
    }
    QSqlQuery& query = prepared.query();
    if (!query.exec()) {
        if (errorText) {
            *errorText = query.lastError().text();
        }
        return false;
    }
    if (rowsChanged) {
        *rowsChanged = query.numRowsAffected();
    }
    return true;
}

void adjustMemberCount(
    CacheConnection& db, const QString& communityId, int delta, qint64 activitySeconds = -1)
{
    if (activitySeconds >= 0) {
        run(db,
            QStringLiteral("UPDATE communities SET member_count = MAX(member_count + ?, 0), "
                           "last_activity_timestamp = ? WHERE community_id = ?"),
            { delta, activitySeconds, communityId });
    } else {
        run(db,
            QStringLiteral(
                "UPDATE communities SET member_count = MAX(member_count + ?, 0) WHERE community_id = ?"),
            { delta, communityId });
    }
}

// Adds or removes one user id in the comma-separated ban list, never twice.
void editBannedList(CacheConnection& db, const QString& communityId, const QString& userId, bool banned)
{
    QStringList ids;
    {
        PreparedQuery read(db.statements, db.database,
            QStringLiteral("SELECT banned_user_ids FROM communities WHERE community_id = ?"));
        read->addBindValue(communityId);
        if (!read->exec() || !read->next()) {
            return;
        }
        ids = read->value(0).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    if (banned == ids.contains(userId)) {
        return;
    }
    if (banned) {
        ids.append(userId);
    } else {
        ids.removeAll(userId);
    }
    run(db, QStringLiteral("UPDATE communities SET banned_user_ids = ? WHERE community_id = ?"),
        { ids.join(QLatin1Char(',')), communityId });
}

// The community a transaction of the community tables' kinds concerns; empty for others.
QString communityIdOf(const Transaction& transaction)
{
    if (transaction.transactionType < ZirovaBlockchain::CommunityCreateOrUpdate
        || transaction.transactionType > ZirovaBlockchain::CommunityArchive) {
        return QString();
    }
    return transaction.data.value(QLatin1String("communityId")).toString();
}

} // namespace

void BlockchainStorage::followCommunityLocked(const Transaction& transaction, bool newRow, bool inBlock)
{
    const QString communityId = communityIdOf(transaction);
    if (communityId.isEmpty()) {
        return;
    }
    // Whether a pending transaction of the community was applied out of ledger order: after
    // this one while it now comes before (a row new in a block comes before every pending
    // one), or before this one while it now comes after (a pending row placed among them).
    // Pending rows stand in order of time, then id. The look is a range of the index on
    // pending community rows (the schema's), so it reads the rows it answers with and not
    // every pending row of the community; a row that is not JSON belongs to no community.
    if (newRow && inBlock && m_noPendingCommunityRows) {
        populateCommunityCacheTables(transaction);
        return;
    }
    QString overtakes;
    if (newRow && inBlock) {
        overtakes = QStringLiteral("1");
    } else if (newRow) {
        overtakes = QStringLiteral("(timestamp, id) > (:time, :id)");
    } else {
        overtakes = QStringLiteral("(timestamp, id) < (:time, :id)");
    }
    PreparedQuery others(preparedStatements(), database(),
        QStringLiteral(
            "SELECT 1 FROM transactions WHERE (block_hash IS NULL OR block_hash = '') AND id <> :id "
            "AND type BETWEEN 10 AND 17 AND json_valid(CAST(data AS TEXT)) AND "
            "json_extract(CAST(data AS TEXT), '$.data.communityId') = :community AND %1 LIMIT 1")
            .arg(overtakes));
    others->bindValue(QStringLiteral(":id"), transaction.transactionId);
    others->bindValue(QStringLiteral(":community"), communityId);
    if (!(newRow && inBlock)) {
        others->bindValue(QStringLiteral(":time"), transaction.timestamp.toMSecsSinceEpoch());
    }
    const bool overtaken = !others->exec() || others->next();
    others->finish();
    if (overtaken) {
        recomputeCommunityLocked(communityId);
    } else if (newRow) {
        populateCommunityCacheTables(transaction);
    }
}

bool BlockchainStorage::holdsPendingCommunityRowsLocked()
{
    // The same rows the look in followCommunityLocked can find, of every community; an answer
    // that cannot read this looks row by row.
    PreparedQuery pending(preparedStatements(), database(),
        QStringLiteral("SELECT 1 FROM transactions WHERE (block_hash IS NULL OR block_hash = '') "
                       "AND type BETWEEN 10 AND 17 LIMIT 1"));
    return !pending->exec() || pending->next();
}

void BlockchainStorage::recomputeCommunityLocked(const QString& communityId)
{
    CacheConnection db { database(), preparedStatements() };
    run(db, QStringLiteral("DELETE FROM communities WHERE community_id = ?"), { communityId });
    run(db, QStringLiteral("DELETE FROM community_memberships WHERE community_id = ?"), { communityId });
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT t.data, %1 FROM %2 WHERE t.type BETWEEN 10 AND 17 AND "
                                 "json_extract(CAST(t.data AS TEXT), '$.data.communityId') = ?")
                      .arg(LedgerPosition::columns(), LedgerPosition::fromClause()));
    query.addBindValue(communityId);
    for (const PlacedTransaction& placed :
        placedTransactions(query, "[BlockchainStorage] Failed to read community transactions:")) {
        populateCommunityCacheTables(placed.transaction);
    }
}

void BlockchainStorage::recomputeDerivedRowsLocked(
    const QList<Transaction>& moved, QStringList& changedUserIds)
{
    QStringList users;
    QStringList communities;
    bool rightsMoved = false;
    for (const Transaction& transaction : moved) {
        const QString communityId = communityIdOf(transaction);
        if (!communityId.isEmpty() && !communities.contains(communityId)) {
            communities.append(communityId);
        }
        for (const QString& userId : identitySubjectsOf(transaction, &rightsMoved)) {
            if (!users.contains(userId)) {
                users.append(userId);
            }
        }
    }
    if (rightsMoved) {
        m_administratorRights.invalidate();
        for (const QString& userId : administrativelyChangedUsersLocked()) {
            if (!users.contains(userId)) {
                users.append(userId);
            }
        }
    }
    for (const QString& userId : std::as_const(users)) {
        recomputeIdentityLocked(userId, changedUserIds);
    }
    for (const QString& communityId : std::as_const(communities)) {
        recomputeCommunityLocked(communityId);
    }
}

void BlockchainStorage::populateCommunityCacheTables(const Transaction& transaction)
{
    // Only these kinds touch the tables; the rest (most of a ledger) need no lookups at all.
    switch (transaction.transactionType) {
    case ZirovaBlockchain::CommunityCreateOrUpdate:
    case ZirovaBlockchain::CommunityMembership:
    case ZirovaBlockchain::CommunityModeratorRemoved:
    case ZirovaBlockchain::CommunityBan:
    case ZirovaBlockchain::CommunityUnban:
    case ZirovaBlockchain::CommunityLeave:
    case ZirovaBlockchain::CommunityDelete:
    case ZirovaBlockchain::CommunityArchive:
        break;
    default:
        return;
    }
    const QJsonObject& data = transaction.data;
    const QString communityId = data.value(QLatin1String("communityId")).toString();
    if (communityId.isEmpty()) {
        return;
    }
    CacheConnection db { database(), preparedStatements() };
    const QString userId = data.value(QLatin1String("userId")).toString();
    QString errorText;

    switch (transaction.transactionType) {
    case ZirovaBlockchain::CommunityCreateOrUpdate: {
        // An update keeps what only other transactions maintain (bans, moderators, pages).
        const bool stored = run(db,
            QStringLiteral(
                "INSERT INTO communities (community_id, name, description, icon_hash, type, "
                "requires_approval, "
                "allows_invitations, max_members, created_timestamp, created_by, member_count, "
                "last_activity_timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(community_id) DO UPDATE SET name = excluded.name, description = "
                "excluded.description, "
                "icon_hash = excluded.icon_hash, type = excluded.type, requires_approval = "
                "excluded.requires_approval, "
                "allows_invitations = excluded.allows_invitations, max_members = excluded.max_members, "
                "created_timestamp = excluded.created_timestamp, created_by = excluded.created_by, "
                "member_count = excluded.member_count, last_activity_timestamp = "
                "excluded.last_activity_timestamp"),
            { communityId, textOrNull(data, "name"), textOrNull(data, "description"),
                textOrNull(data, "iconHash"),
                data.value(QLatin1String("type")).toString(QStringLiteral("Public")),
                data.value(QLatin1String("requireApproval")).toBool(true) ? 1 : 0,
                data.value(QLatin1String("allowInvites")).toBool(true) ? 1 : 0,
                data.value(QLatin1String("maxMembers")).toInt(0),
                data.value(QLatin1String("createdTimestamp")).toInteger(0), textOrNull(data, "creatorUserId"),
                data.value(QLatin1String("memberCount")).toInt(1),
                data.value(QLatin1String("lastActivityTimestamp")).toInteger(0) },
            &errorText);
        if (!stored) {
            qWarning() << "[BlockchainStorage] Failed to cache community" << communityId << errorText;
        }
        break;
    }
    case ZirovaBlockchain::CommunityMembership: {
        QString role;
        if (data.value(QLatin1String("isCreator")).toBool(false)) {
            role = QStringLiteral("Creator");
        } else {
            const int roleNumber = data.value(QLatin1String("role")).toInt(1);
            role = roleNumber == 2 ? QStringLiteral("Moderator")
                : roleNumber == 3  ? QStringLiteral("Creator")
                                   : QStringLiteral("Member");
        }
        const qint64 joinedSeconds = transaction.timestamp.toMSecsSinceEpoch() / 1000;
        const QVariant approvedBy = textOrNull(data, "assigningUserId");
        // Most memberships are new: their row goes in at once, and only a user the community
        // lists already has its status read and its row updated. The refused insert takes an
        // id from the sequence as an upsert does, so the ids handed out stay the same.
        int inserted = 0;
        bool stored = run(db,
            QStringLiteral("INSERT INTO community_memberships (community_id, user_id, status, role, "
                           "joined_timestamp, approved_by) VALUES (?, ?, 'Approved', ?, ?, ?) "
                           "ON CONFLICT(community_id, user_id) DO NOTHING"),
            { communityId, userId, role, joinedSeconds, approvedBy }, &errorText, &inserted);
        QString before;
        if (stored && inserted == 0) {
            before = membershipStatus(db, communityId, userId);
            stored = run(db,
                QStringLiteral("UPDATE community_memberships SET status = 'Approved', role = ?, "
                               "joined_timestamp = COALESCE(joined_timestamp, ?), approved_by = ? "
                               "WHERE community_id = ? AND user_id = ?"),
                { role, joinedSeconds, approvedBy, communityId, userId }, &errorText);
        }
        if (!stored) {
            qWarning() << "[BlockchainStorage] Failed to cache membership" << communityId << userId
                       << errorText;
        } else if (before != QLatin1String("Approved")) {
            // A role change of an existing member is not a new member.
            if (before == QLatin1String("Banned")) {
                editBannedList(db, communityId, userId, false);
            }
            adjustMemberCount(db, communityId, +1, joinedSeconds);
        }
        break;
    }
    case ZirovaBlockchain::CommunityModeratorRemoved:
        if (!run(db,
                QStringLiteral("UPDATE community_memberships SET role = 'Member' WHERE community_id = ? AND "
                               "user_id = ?"),
                { communityId, userId }, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to revoke moderator" << communityId << userId
                       << errorText;
        }
        break;
    case ZirovaBlockchain::CommunityBan: {
        const QString before = membershipStatus(db, communityId, userId);
        if (!run(db,
                QStringLiteral("UPDATE community_memberships SET status = 'Banned' WHERE community_id = ? "
                               "AND user_id = ?"),
                { communityId, userId }, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to ban member" << communityId << userId << errorText;
        }
        editBannedList(db, communityId, userId, true);
        if (before == QLatin1String("Approved")) {
            adjustMemberCount(db, communityId, -1);
        }
        break;
    }
    case ZirovaBlockchain::CommunityUnban: {
        const QString before = membershipStatus(db, communityId, userId);
        if (!run(db,
                QStringLiteral("UPDATE community_memberships SET status = 'Approved' WHERE community_id = ? "
                               "AND user_id = ?"),
                { communityId, userId }, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to unban member" << communityId << userId << errorText;
            break;
        }
        editBannedList(db, communityId, userId, false);
        if (before == QLatin1String("Banned")) {
            adjustMemberCount(db, communityId, +1);
        }
        break;
    }
    case ZirovaBlockchain::CommunityLeave: {
        const QString before = membershipStatus(db, communityId, userId);
        if (!run(db,
                QStringLiteral("DELETE FROM community_memberships WHERE community_id = ? AND user_id = ?"),
                { communityId, userId }, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to remove member on leave" << communityId << userId
                       << errorText;
        } else if (before == QLatin1String("Approved")) {
            adjustMemberCount(db, communityId, -1);
        }
        break;
    }
    case ZirovaBlockchain::CommunityDelete:
        run(db, QStringLiteral("DELETE FROM communities WHERE community_id = ?"), { communityId });
        run(db, QStringLiteral("DELETE FROM community_memberships WHERE community_id = ?"), { communityId });
        break;
    case ZirovaBlockchain::CommunityArchive:
        run(db, QStringLiteral("DELETE FROM communities WHERE community_id = ?"), { communityId });
        break;
    default:
        break;
    }
}
