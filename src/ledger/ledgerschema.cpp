#include "ledger/ledgerschema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <array>

namespace {

struct TableDefinition
{
    const char* name;
    // Column and table constraints, between the parentheses of CREATE TABLE.
    const char* body;
    // Indexes as "name(column)" separated by spaces, created with IF NOT EXISTS.
    const char* indexes;
};

// Reads by kind alone use the index on kind and recipient, whose first column is the kind: a
// second index on the kind alone would only cost every insert. Files made before keep theirs.
// Record times: transactions and blocks in milliseconds, the other tables in whole seconds;
// created_at / updated_at default to the current epoch seconds. Foreign keys document the
// relations only: enforcement stays off, so a block whose parent is missing is accepted.
const std::array<TableDefinition, 13> s_tables = { {
    { "transactions",
        "id TEXT PRIMARY KEY, type INTEGER NOT NULL, timestamp INTEGER NOT NULL, user_id TEXT NOT NULL, "
        "target_user_id TEXT, community_id TEXT, data BLOB NOT NULL, signature TEXT NOT NULL, block_hash "
        "TEXT, "
        "created_at INTEGER DEFAULT (strftime('%s','now'))",
        "idx_transactions_user(user_id) idx_transactions_timestamp(timestamp) "
        "idx_transactions_block(block_hash) idx_transactions_type_target(type,target_user_id)" },
    { "blocks",
        "hash TEXT PRIMARY KEY, number INTEGER UNIQUE NOT NULL, previous_hash TEXT NOT NULL, "
        "merkle_root TEXT NOT NULL, timestamp INTEGER NOT NULL, creator_id TEXT NOT NULL, signature TEXT NOT "
        "NULL, "
        "data BLOB NOT NULL, created_at INTEGER DEFAULT (strftime('%s','now')), "
        "FOREIGN KEY (previous_hash) REFERENCES blocks(hash)",
        "" },
    { "identities",
        "user_id TEXT PRIMARY KEY, username TEXT NOT NULL, display_name TEXT, avatar_hash TEXT, "
        "public_key TEXT NOT NULL, reputation_score REAL DEFAULT 0.0, community_contributions INTEGER "
        "DEFAULT 0, "
        "is_banned BOOLEAN DEFAULT FALSE, ban_reason TEXT, is_verified BOOLEAN DEFAULT FALSE, "
        "is_zirovanet_admin BOOLEAN DEFAULT FALSE, last_seen INTEGER, registration_timestamp INTEGER NOT "
        "NULL, "
        "data BLOB, created_at INTEGER DEFAULT (strftime('%s','now')), "
        "updated_at INTEGER DEFAULT (strftime('%s','now'))",
        "idx_identities_username(username) idx_identities_last_seen(last_seen) "
        "idx_identities_banned(is_banned)" },
    { "communities",
        "community_id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, icon_hash TEXT, type TEXT NOT "
        "NULL, "
        "requires_approval INTEGER DEFAULT 1, allows_invitations INTEGER DEFAULT 1, max_members INTEGER "
        "DEFAULT 0, "
        "created_timestamp INTEGER NOT NULL, created_by TEXT NOT NULL, moderator_ids TEXT, banned_user_ids "
        "TEXT, "
        "member_count INTEGER DEFAULT 0, page_count INTEGER DEFAULT 0, last_activity_timestamp INTEGER, "
        "created_at INTEGER DEFAULT (strftime('%s','now'))",
        "" },
    { "community_memberships",
        "id INTEGER PRIMARY KEY AUTOINCREMENT, community_id TEXT NOT NULL, user_id TEXT NOT NULL, "
        "status TEXT NOT NULL, role TEXT NOT NULL, joined_timestamp INTEGER, last_active_timestamp INTEGER, "
        "invited_by TEXT, approved_by TEXT, created_at INTEGER DEFAULT (strftime('%s','now')), "
        "UNIQUE(community_id, user_id)",
        "" },
    { "validators",
        "validator_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, public_key TEXT NOT NULL, key_id TEXT NOT "
        "NULL, "
        "status TEXT NOT NULL DEFAULT 'inactive', created_at INTEGER NOT NULL, activated_at INTEGER DEFAULT "
        "0, "
        "revoked_at INTEGER DEFAULT 0, revoked_by TEXT, revoked_reason TEXT, metadata BLOB, "
        "updated_at INTEGER DEFAULT (strftime('%s','now')), FOREIGN KEY (user_id) REFERENCES "
        "identities(user_id)",
        "idx_validators_user(user_id) idx_validators_status(status) idx_validators_public_key(public_key)" },
    { "block_proposals",
        "proposal_id TEXT PRIMARY KEY, block_hash TEXT NOT NULL, proposer_id TEXT NOT NULL, "
        "proposed_at INTEGER NOT NULL, required_votes TEXT NOT NULL, received_votes TEXT NOT NULL DEFAULT "
        "'[]', "
        "vote_signatures TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL DEFAULT 'pending', "
        "expires_at INTEGER NOT NULL, block_data BLOB NOT NULL, created_at INTEGER DEFAULT "
        "(strftime('%s','now')), "
        "FOREIGN KEY (proposer_id) REFERENCES validators(validator_id)",
        "idx_proposals_block(block_hash) idx_proposals_proposer(proposer_id) idx_proposals_status(status) "
        "idx_proposals_expires(expires_at)" },
    { "password_reset_requests",
        "id INTEGER PRIMARY KEY AUTOINCREMENT, request_id TEXT UNIQUE NOT NULL, username TEXT NOT NULL, "
        "request_timestamp INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending', approving_admin TEXT, "
        "admin_notes TEXT, approved_timestamp INTEGER, created_at INTEGER DEFAULT (strftime('%s','now')), "
        "requested_from TEXT, account_on_requesting_node INTEGER, "
        "FOREIGN KEY (username) REFERENCES identities(username)",
        "" },
    { "password_reset_tokens",
        "id INTEGER PRIMARY KEY AUTOINCREMENT, token_hash TEXT UNIQUE NOT NULL, username TEXT NOT NULL, "
        "generated_by TEXT NOT NULL, created_timestamp INTEGER NOT NULL, expiry_timestamp INTEGER NOT NULL, "
        "used BOOLEAN NOT NULL DEFAULT 0, used_timestamp INTEGER, request_id TEXT, approval TEXT, "
        "created_at INTEGER DEFAULT (strftime('%s','now')), FOREIGN KEY (username) REFERENCES "
        "identities(username), "
        "FOREIGN KEY (generated_by) REFERENCES identities(username), "
        "FOREIGN KEY (request_id) REFERENCES password_reset_requests(request_id)",
        "" },
    { "follows",
        "user_id TEXT NOT NULL, followed_user_id TEXT NOT NULL, timestamp INTEGER NOT NULL, "
        "created_at INTEGER DEFAULT (strftime('%s','now')), PRIMARY KEY (user_id, followed_user_id)",
        "idx_follows_user(user_id) idx_follows_followed(followed_user_id)" },
    { "favorites",
        "user_id TEXT NOT NULL, page_id TEXT NOT NULL, owner_id TEXT NOT NULL, page_title TEXT, "
        "timestamp INTEGER NOT NULL, created_at INTEGER DEFAULT (strftime('%s','now')), "
        "PRIMARY KEY (user_id, page_id, owner_id)",
        "idx_favorites_user(user_id) idx_favorites_owner(owner_id)" },
    // The page content comes after every column that lists, counts and evicts read: SQLite
    // stores a row's columns in order, so a column behind a large content is reached only by
    // reading through the content.
    { "content_cache",
        "page_id TEXT NOT NULL, owner_id TEXT NOT NULL, page_title TEXT, cached_at INTEGER NOT NULL, "
        "last_accessed INTEGER NOT NULL, size_bytes INTEGER NOT NULL DEFAULT 0, "
        "visibility TEXT NOT NULL DEFAULT 'private', content TEXT, "
        "created_at INTEGER DEFAULT (strftime('%s','now')), PRIMARY KEY (page_id, owner_id)",
        "idx_content_cache_owner(owner_id) idx_content_cache_accessed(last_accessed) "
        "idx_content_cache_size(size_bytes)" },
    { "permission_audit_log",
        "id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL, admin_user_id TEXT NOT NULL, "
        "target_user_id TEXT, community_id TEXT, action TEXT NOT NULL, reason TEXT, details TEXT, "
        "created_at INTEGER DEFAULT (strftime('%s','now')), "
        "FOREIGN KEY (admin_user_id) REFERENCES identities(user_id), "
        "FOREIGN KEY (target_user_id) REFERENCES identities(user_id)",
        "idx_audit_timestamp(timestamp) idx_audit_admin(admin_user_id) idx_audit_target(target_user_id) "
        "idx_audit_action(action)" },
} };

// What builds of version 8 added to the file: a table that kept each block's transaction order
// and the triggers that kept it with its blocks. That order now lives in a cache file beside
// the ledger (BlockTransactionOrder), and these are dropped, so that every build of version 7
// can open the file again. Rows of the ledger's own tables are not touched.
constexpr int s_versionWithBlockOrderTable = 8;
const char* const s_blockOrderTable = "block_transaction_order";
const std::array<const char*, 3> s_blockOrderTriggers = { "block_transaction_order_on_insert",
    "block_transaction_order_on_update", "block_transaction_order_on_delete" };

// Pending rows of the community kinds by community, then time and id: storing such a row asks
// whether a pending row of its community stands after it, which without this index reads
// every pending row of the community. Only pending rows of those kinds are in it, so other
// writes and sealed history cost it nothing; a row whose text is not JSON is left out, as
// reading it would fail every write to the table. The expression and the condition are those
// of the store's query, word for word, or SQLite does not use the index.
const char* const s_pendingCommunityIndex = "idx_transactions_pending_community";
const char* const s_pendingCommunityIndexBody
    = "ON transactions(json_extract(CAST(data AS TEXT), '$.data.communityId'), timestamp, id) "
      "WHERE type BETWEEN 10 AND 17 AND (block_hash IS NULL OR block_hash = '') "
      "AND json_valid(CAST(data AS TEXT))";

const TableDefinition* definitionOf(const QString& table)
{
    for (const TableDefinition& definition : s_tables) {
        if (table == QLatin1String(definition.name)) {
            return &definition;
        }
    }
    return nullptr;
}

QString quoted(const QString& identifier)
{
    QString escaped = identifier;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// A value for a NOT NULL column without a default, given to rows of an older table that
// did not have the column.
QString neutralValueFor(const QString& declaredType)
{
    const QString type = declaredType.toUpper();
    if (type.contains(QLatin1String("INT")) || type.contains(QLatin1String("REAL"))
        || type.contains(QLatin1String("BOOL"))) {
        return QStringLiteral("0");
    }
    return QStringLiteral("''");
}

struct ColumnInfo
{
    QString name;
    QString type;
    bool notNull = false;
    QString defaultValue;
};

// The column names a table definition declares: the first word of every top-level piece
// of its body that is not a table constraint.
QStringList definedColumnNames(const TableDefinition& definition)
{
    static const QStringList constraintWords = { QStringLiteral("PRIMARY"), QStringLiteral("FOREIGN"),
        QStringLiteral("UNIQUE"), QStringLiteral("CHECK"), QStringLiteral("CONSTRAINT") };
    QStringList names;
    const QString body = QString::fromLatin1(definition.body);
    int depth = 0;
    qsizetype pieceStart = 0;
    for (qsizetype i = 0; i <= body.size(); ++i) {
        const QChar c = i < body.size() ? body.at(i) : QLatin1Char(',');
        if (c == QLatin1Char('(')) {
            ++depth;
        } else if (c == QLatin1Char(')')) {
            --depth;
        } else if (c == QLatin1Char(',') && depth == 0) {
            const QString piece = body.mid(pieceStart, i - pieceStart).trimmed();
            qsizetype wordEnd = 0;
            while (wordEnd < piece.size()
                && (piece.at(wordEnd).isLetterOrNumber() || piece.at(wordEnd) == u'_')) {
                ++wordEnd;
            }
            const QString word = piece.left(wordEnd);
            if (!word.isEmpty() && !constraintWords.contains(word.toUpper())) {
                names.append(word);
            }
            pieceStart = i + 1;
        }
    }
    return names;
}

QList<ColumnInfo> tableInfo(const QSqlDatabase& database, const QString& table)
{
    QList<ColumnInfo> columns;
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quoted(table)))) {
        return columns;
    }
    while (query.next()) {
        ColumnInfo column;
        column.name = query.value(1).toString();
        column.type = query.value(2).toString();
        column.notNull = query.value(3).toInt() != 0;
        column.defaultValue = query.value(4).isNull() ? QString() : query.value(4).toString();
        columns.append(column);
    }
    return columns;
}

QString classifyOpenError(const QSqlError& error)
{
    const QString text = error.text();
    const QString lower = text.toLower();
    if (lower.contains(QLatin1String("locked")) || lower.contains(QLatin1String("busy"))) {
        return QStringLiteral("The ledger database is locked by another program: %1").arg(text);
    }
    if (lower.contains(QLatin1String("not a database")) || lower.contains(QLatin1String("encrypted"))
        || lower.contains(QLatin1String("malformed"))) {
        return QStringLiteral("The ledger file is not an SQLite database: %1").arg(text);
    }
    return QStringLiteral("Cannot read the ledger database: %1").arg(text);
}

} // namespace

LedgerSchema::LedgerSchema(const QSqlDatabase& database)
    : m_database(database)
{ }

QStringList LedgerSchema::tableNames()
{
    QStringList names;
    for (const TableDefinition& definition : s_tables) {
        names.append(QLatin1String(definition.name));
    }
    return names;
}

bool LedgerSchema::check()
{
    m_checked = false;
    m_existingTables.clear();
    m_errorText.clear();

    QStringList allTables;
    {
        // Reading the version is the first touch of the file: it fails for a file that is
        // not a database and for one that another program holds locked.
        QSqlQuery query(m_database);
        if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
            return fail(classifyOpenError(query.lastError()));
        }
        m_storedVersion = query.value(0).toInt();
    }
    {
        QSqlQuery query(m_database);
        if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
            return fail(classifyOpenError(query.lastError()));
        }
        while (query.next()) {
            allTables.append(query.value(0).toString());
        }
    }

    if (m_storedVersion > CURRENT_VERSION && m_storedVersion != s_versionWithBlockOrderTable) {
        return fail(QStringLiteral("Ledger database schema version %1 is newer than supported version %2")
                        .arg(m_storedVersion)
                        .arg(CURRENT_VERSION));
    }
    if (m_storedVersion < 0) {
        return fail(QStringLiteral("Ledger database schema version %1 was not written by this program")
                        .arg(m_storedVersion));
    }
    m_hasBlockOrderTable = m_storedVersion == s_versionWithBlockOrderTable
        && allTables.contains(QLatin1String(s_blockOrderTable));
    m_tablesMissingColumns.clear();
    for (const QString& table : tableNames()) {
        if (!allTables.contains(table)) {
            continue;
        }
        m_existingTables.append(table);
        const QStringList present = columnNames(table);
        const QStringList defined = definedColumnNames(*definitionOf(table));
        if (std::any_of(defined.cbegin(), defined.cend(),
                [&present](const QString& column) { return !present.contains(column); })) {
            m_tablesMissingColumns.append(table);
        }
    }
    {
        QSqlQuery query(m_database);
        query.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?"));
        query.addBindValue(QLatin1String(s_pendingCommunityIndex));
        if (!query.exec()) {
            return fail(classifyOpenError(query.lastError()));
        }
        m_lacksPendingCommunityIndex = !query.next();
    }
    const bool hasForeignTables = std::any_of(allTables.cbegin(), allTables.cend(),
        [](const QString& table) { return !table.startsWith(QLatin1String("sqlite_")); });
    if (m_existingTables.isEmpty() && hasForeignTables) {
        // Some other program's database: adding ledger tables to it would be a surprise.
        return fail(QStringLiteral("The file is an SQLite database of another program, not a ledger"));
    }
    m_checked = true;
    return true;
}

int LedgerSchema::storedVersion() const
{
    return m_storedVersion;
}

bool LedgerSchema::isEmpty() const
{
    return m_existingTables.isEmpty();
}

bool LedgerSchema::needsUpgrade() const
{
    return m_storedVersion != CURRENT_VERSION || m_existingTables.size() != static_cast<int>(s_tables.size())
        || !m_tablesMissingColumns.isEmpty() || m_hasBlockOrderTable || m_lacksPendingCommunityIndex;
}

QString LedgerSchema::errorText() const
{
    return m_errorText;
}

bool LedgerSchema::apply()
{
    if (!m_checked) {
        return fail(QStringLiteral("The ledger schema was not checked before it was applied"));
    }
    if (!needsUpgrade()) {
        return true;
    }
    // IMMEDIATE takes the write lock at once, so a file that became locked since check()
    // is refused before any statement runs.
    if (!exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        return false;
    }
    // A file of version 8 loses its block order table first (its triggers name the blocks
    // table, which an upgrade may replace).
    bool ok = true;
    if (m_storedVersion == s_versionWithBlockOrderTable) {
        for (const char* trigger : s_blockOrderTriggers) {
            ok = ok && exec(QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(QLatin1String(trigger)));
        }
        ok = ok && exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(QLatin1String(s_blockOrderTable)));
    }
    for (const QString& table : tableNames()) {
        if (!ok) {
            break;
        }
        ok = m_existingTables.contains(table) ? upgradeTable(table) : createTable(table);
        ok = ok && createIndexes(table);
        if (!ok) {
            break;
        }
    }
    ok = ok && exec(QStringLiteral("PRAGMA user_version = %1").arg(CURRENT_VERSION));
    ok = ok && exec(QStringLiteral("COMMIT"));
    if (!ok) {
        const QString reason = m_errorText;
        QSqlQuery rollback(m_database);
        rollback.exec(QStringLiteral("ROLLBACK"));
        m_errorText
            = QStringLiteral("Bringing the ledger database from version %1 to %2 failed; nothing was changed: %3")
                  .arg(m_storedVersion)
                  .arg(CURRENT_VERSION)
                  .arg(reason);
        return false;
    }
    m_storedVersion = CURRENT_VERSION;
    m_existingTables = tableNames();
    m_tablesMissingColumns.clear();
    m_hasBlockOrderTable = false;
    m_lacksPendingCommunityIndex = false;
    return true;
}

bool LedgerSchema::createTable(const QString& table)
{
    const TableDefinition* definition = definitionOf(table);
    return exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)")
                    .arg(quoted(table), QLatin1String(definition->body)));
}

bool LedgerSchema::createIndexes(const QString& table)
{
    const TableDefinition* definition = definitionOf(table);
    const QStringList indexes
        = QString::fromLatin1(definition->indexes).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& index : indexes) {
        const qsizetype open = index.indexOf(QLatin1Char('('));
        if (!exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2%3")
                      .arg(index.left(open), quoted(table), index.mid(open)))) {
            return false;
        }
    }
    if (table == QLatin1String("transactions")) {
        return exec(
            QStringLiteral("CREATE INDEX IF NOT EXISTS %1 %2")
                .arg(QLatin1String(s_pendingCommunityIndex), QLatin1String(s_pendingCommunityIndexBody)));
    }
    return true;
}

QStringList LedgerSchema::columnNames(const QString& table) const
{
    QStringList names;
    for (const ColumnInfo& column : tableInfo(m_database, table)) {
        names.append(column.name);
    }
    return names;
}

// An older table that lacks columns is rebuilt rather than altered: SQLite cannot add a
// column whose default is an expression (created_at) or a NOT NULL column without one,
// and the rebuilt table is then exactly the current one. Rows, extra columns of the old
// table and its own indexes are carried over.
bool LedgerSchema::upgradeTable(const QString& table)
{
    const QList<ColumnInfo> oldColumns = tableInfo(m_database, table);
    const QStringList oldNames = columnNames(table);
    const QString newTable = table + QStringLiteral("_upgrade");
    const TableDefinition* definition = definitionOf(table);

    if (!exec(
            QStringLiteral("CREATE TABLE %1 (%2)").arg(quoted(newTable), QLatin1String(definition->body)))) {
        return false;
    }
    const QList<ColumnInfo> newColumns = tableInfo(m_database, newTable);
    bool missingColumns = false;
    for (const ColumnInfo& column : newColumns) {
        missingColumns = missingColumns || !oldNames.contains(column.name);
    }
    if (!missingColumns) {
        return exec(QStringLiteral("DROP TABLE %1").arg(quoted(newTable)));
    }

    QStringList targetColumns;
    QStringList sourceValues;
    for (const ColumnInfo& column : newColumns) {
        const bool present = oldNames.contains(column.name);
        if (!present && (!column.notNull || !column.defaultValue.isEmpty())) {
            continue; // left to the column's default
        }
        targetColumns.append(quoted(column.name));
        if (!column.notNull) {
            sourceValues.append(quoted(column.name));
            continue;
        }
        const QString fallback = column.defaultValue.isEmpty()
            ? neutralValueFor(column.type)
            : QStringLiteral("(%1)").arg(column.defaultValue);
        sourceValues.append(
            present ? QStringLiteral("COALESCE(%1, %2)").arg(quoted(column.name), fallback) : fallback);
    }
    QStringList newNames;
    for (const ColumnInfo& column : newColumns) {
        newNames.append(column.name);
    }
    for (const ColumnInfo& column : oldColumns) {
        if (newNames.contains(column.name)) {
            continue;
        }
        if (!exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                      .arg(quoted(newTable), quoted(column.name), column.type))) {
            return false;
        }
        targetColumns.append(quoted(column.name));
        sourceValues.append(quoted(column.name));
    }

    QStringList oldIndexes;
    {
        QSqlQuery query(m_database);
        query.prepare(QStringLiteral(
            "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL"));
        query.addBindValue(table);
        if (!query.exec()) {
            return fail(query.lastError().text());
        }
        while (query.next()) {
            oldIndexes.append(query.value(0).toString());
        }
    }

    return exec(QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4")
                    .arg(quoted(newTable), targetColumns.join(QLatin1String(", ")),
                        sourceValues.join(QLatin1String(", ")), quoted(table)))
        && exec(QStringLiteral("DROP TABLE %1").arg(quoted(table)))
        && exec(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(quoted(newTable), quoted(table)))
        && std::all_of(
            oldIndexes.cbegin(), oldIndexes.cend(), [this](const QString& sql) { return exec(sql); });
}

bool LedgerSchema::exec(const QString& statement)
{
    QSqlQuery query(m_database);
    if (!query.exec(statement)) {
        return fail(QStringLiteral("%1 (%2)").arg(query.lastError().text(), statement));
    }
    return true;
}

bool LedgerSchema::fail(const QString& text)
{
    m_errorText = text;
    return false;
}
