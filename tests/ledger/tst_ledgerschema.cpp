/*
 * Drives LedgerSchema against SQLite files on disk: new ones, older and newer ones, incomplete
 * ones, and ones that cannot be used. A test shapes a file through SqlTestConnection, wraps the
 * same named connection in a LedgerSchema, calls check(), and only then asks for the stored
 * version or calls apply(). The outcome is read back with plain SQL or as raw file bytes, so the
 * schema class is not asked to confirm its own work. Where a test expects a refusal or no change,
 * it compares the state from before with the state after.
 */
#include "ledger/ledgerschema.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

namespace {

// "name|type|notnull|default|pk" for every column, as PRAGMA table_info reports it.
QStringList describeColumns(const SqlTestConnection& connection, const QString& table)
{
    // The column name notnull is quoted because NOTNULL is also an SQL keyword. IFNULL turns a
    // missing default into empty text, so a plain key column reads "id|TEXT|0||1". The last field
    // is the column's place in the primary key counted from 1, or 0 outside it, which is how the
    // two key columns of follows come to end in 1 and 2.
    return connection.rows(QStringLiteral(
        "SELECT name, type, \"notnull\", IFNULL(dflt_value, ''), pk FROM pragma_table_info('%1')")
                               .arg(table));
}

// True when the column is the first one of some index on the table. Indexes that SQLite makes for
// primary keys and unique constraints count too, so this shows that a lookup by the column has an
// index to use, not that the index has a certain name or is unique.
bool hasIndexOn(const SqlTestConnection& connection, const QString& table, const QString& column)
{
    // The name from each index_list row feeds index_info, which lists that index's columns. Only
    // seqno 0 is kept, since an index helps a search by its leading column: a key on (user_id,
    // followed_user_id) answers for user_id here but not for followed_user_id.
    const QStringList firstColumns = connection.rows(
        QStringLiteral("SELECT ii.name FROM pragma_index_list('%1') AS il, pragma_index_info(il.name) AS ii "
                       "WHERE ii.seqno = 0")
            .arg(table));
    return firstColumns.contains(column);
}

// Version 7 and the thirteen ledger tables plus SQLite's sqlite_sequence, which the
// AUTOINCREMENT keys make: nothing else, so that any build sharing the file can open it.
void expectCurrentVersionAndTables(const SqlTestConnection& connection)
{
    QCOMPARE(connection.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 7);
    // The query below returns names in byte order, so the expected list is sorted after
    // sqlite_sequence has been added. For these lower-case ASCII names both orders agree, and a
    // surplus table fails the comparison just as a missing one does.
    QStringList expected = LedgerSchema::tableNames();
    expected.append(QStringLiteral("sqlite_sequence"));
    expected.sort();
    QCOMPARE(connection.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")),
        expected);
    // tableNames() belongs to the class under test, so a table lost from both that list and the
    // created schema would slip through the comparison above. The fixed number catches it:
    // thirteen ledger tables plus sqlite_sequence make 14.
    QCOMPARE(expected.size(), 14);
    // Triggers do not show up among the tables, so they are counted on their own. This matters
    // most for the version 8 file, which arrives with some.
    QCOMPARE(connection.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")).toInt(),
        0);
}

// The text as table_info gives it back: SQLite drops the outer parentheses of DEFAULT
// (strftime(...)) but keeps the rest as written. A space after the comma in the schema's SQL would
// therefore be enough to make the column comparison fail.
const QString s_now = QStringLiteral("strftime('%s','now')");

} // namespace

// Each test works in a directory of its own, so tests and data rows can reuse file names and run
// in any order. The helpers in the namespace above hold the checks that several tests share.
class TestLedgerSchema : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before every test function and again before each data row, so no row sees
    // a file left by the one before.
    void init();

    void freshDatabaseHasEveryTable();
    void columnsOfEachTable_data();
    void columnsOfEachTable();
    void currentSchemaIsLeftAlone();

    void olderFilesAreUpgradedWithTheirRows_data();
    void olderFilesAreUpgradedWithTheirRows();
    void failedUpgradeChangesNothing();
    void currentFileLackingAColumnIsCompleted();
    void currentFileLackingAnIndexGetsItWithoutANewVersion();
    void versionEightFileIsBroughtBackWithEveryRow();

    void unusableFilesAreRefusedUntouched_data();
    void unusableFilesAreRefusedUntouched();
    void lockedFileIsRefusedUntouched();

private:
    // Only joins the directory and the name. The file itself appears when a connection first
    // writes to it, or when a test puts one there.
    QString freshPath(const QString& name) const { return m_dir->filePath(name); }
    // Owns the directory of the running test. QTemporaryDir deletes its directory when it is
    // destroyed, so connections to files in it have to be gone before init() replaces it; the
    // tests keep theirs as local variables for that reason.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLedgerSchema::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestLedgerSchema::freshDatabaseHasEveryTable()
{
    SqlTestConnection connection(freshPath(QStringLiteral("fresh.db")));
    // Passing false fetches the registered connection without trying to open it, so the schema
    // works on the very connection that the test's own queries use.
    LedgerSchema schema(QSqlDatabase::database(connection.connectionName(), false));
    QVERIFY2(schema.check(), qPrintable(schema.errorText()));
    // A new file is both empty and in need of an upgrade: creating the tables and upgrading old
    // ones go through the same apply(), and isEmpty() is what tells the two cases apart.
    QVERIFY(schema.isEmpty());
    QVERIFY(schema.needsUpgrade());
    QVERIFY2(schema.apply(), qPrintable(schema.errorText()));

    expectCurrentVersionAndTables(connection);
    // A failed QCOMPARE inside the helper returns from the helper only. Without this question the
    // test would carry on after the failure.
    QVERIFY(!QTest::currentTestFailed());
    // SQLite creates sqlite_sequence together with the first AUTOINCREMENT table, before any row
    // is inserted, so it has to be present in a file that holds no data yet.
    QVERIFY(connection.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))
                .contains(QStringLiteral("sqlite_sequence")));
}

void TestLedgerSchema::columnsOfEachTable_data()
{
    // Each row gives a table, its columns in their exact order, and the columns that must lead an
    // index. A change to the schema needs the matching change here.
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("indexedColumns");

    const QString now = s_now;
    // The id shows notnull 0 although it is the primary key: SQLite allows NULL in a key that is
    // not an INTEGER one unless NOT NULL is declared. The keys of follows, favorites and
    // content_cache do declare it and show 1.
    QTest::newRow("transactions") << "transactions"
                                  << QStringList { "id|TEXT|0||1", "type|INTEGER|1||0",
                                         "timestamp|INTEGER|1||0", "user_id|TEXT|1||0",
                                         "target_user_id|TEXT|0||0", "community_id|TEXT|0||0",
                                         "data|BLOB|1||0", "signature|TEXT|1||0", "block_hash|TEXT|0||0",
                                         "created_at|INTEGER|0|" + now + "|0" }
                                  << QStringList { "user_id", "type", "timestamp", "block_hash" };
    // The index check on number says nothing about uniqueness. That side is covered by
    // failedUpgradeChangesNothing(), where two blocks with the same number make the upgrade fail.
    QTest::newRow("blocks") << "blocks"
                            << QStringList { "hash|TEXT|0||1", "number|INTEGER|1||0",
                                   "previous_hash|TEXT|1||0", "merkle_root|TEXT|1||0",
                                   "timestamp|INTEGER|1||0", "creator_id|TEXT|1||0", "signature|TEXT|1||0",
                                   "data|BLOB|1||0", "created_at|INTEGER|0|" + now + "|0" }
                            << QStringList { "number" };
    // Defaults are compared as the SQL text of the declaration, not as values. So 0.0 is not the
    // same as 0 here, and FALSE differs from the plain 0 that password_reset_tokens uses for its
    // BOOLEAN column, though SQLite stores both as 0.
    QTest::newRow("identities") << "identities"
                                << QStringList { "user_id|TEXT|0||1", "username|TEXT|1||0",
                                       "display_name|TEXT|0||0", "avatar_hash|TEXT|0||0",
                                       "public_key|TEXT|1||0", "reputation_score|REAL|0|0.0|0",
                                       "community_contributions|INTEGER|0|0|0", "is_banned|BOOLEAN|0|FALSE|0",
                                       "ban_reason|TEXT|0||0", "is_verified|BOOLEAN|0|FALSE|0",
                                       "is_zirovanet_admin|BOOLEAN|0|FALSE|0", "last_seen|INTEGER|0||0",
                                       "registration_timestamp|INTEGER|1||0", "data|BLOB|0||0",
                                       "created_at|INTEGER|0|" + now + "|0",
                                       "updated_at|INTEGER|0|" + now + "|0" }
                                << QStringList { "username", "last_seen", "is_banned" };
    // With an empty index list the loop in the test has nothing to check, so this row covers the
    // columns only. It does not forbid an index on the table.
    QTest::newRow("communities") << "communities"
                                 << QStringList { "community_id|TEXT|0||1", "name|TEXT|1||0",
                                        "description|TEXT|0||0", "icon_hash|TEXT|0||0", "type|TEXT|1||0",
                                        "requires_approval|INTEGER|0|1|0", "allows_invitations|INTEGER|0|1|0",
                                        "max_members|INTEGER|0|0|0", "created_timestamp|INTEGER|1||0",
                                        "created_by|TEXT|1||0", "moderator_ids|TEXT|0||0",
                                        "banned_user_ids|TEXT|0||0", "member_count|INTEGER|0|0|0",
                                        "page_count|INTEGER|0|0|0", "last_activity_timestamp|INTEGER|0||0",
                                        "created_at|INTEGER|0|" + now + "|0" }
                                 << QStringList {};
    QTest::newRow("community_memberships")
        << "community_memberships"
        << QStringList { "id|INTEGER|0||1", "community_id|TEXT|1||0", "user_id|TEXT|1||0", "status|TEXT|1||0",
               "role|TEXT|1||0", "joined_timestamp|INTEGER|0||0", "last_active_timestamp|INTEGER|0||0",
               "invited_by|TEXT|0||0", "approved_by|TEXT|0||0", "created_at|INTEGER|0|" + now + "|0" }
        << QStringList { "community_id" };
    // Text defaults keep their quotes in the report, so 'inactive' appears with them. The same
    // holds for the 'pending', 'private' and '[]' defaults in the rows below.
    QTest::newRow("validators") << "validators"
                                << QStringList { "validator_id|TEXT|0||1", "user_id|TEXT|1||0",
                                       "public_key|TEXT|1||0", "key_id|TEXT|1||0",
                                       "status|TEXT|1|'inactive'|0", "created_at|INTEGER|1||0",
                                       "activated_at|INTEGER|0|0|0", "revoked_at|INTEGER|0|0|0",
                                       "revoked_by|TEXT|0||0", "revoked_reason|TEXT|0||0",
                                       "metadata|BLOB|0||0", "updated_at|INTEGER|0|" + now + "|0" }
                                << QStringList { "user_id", "status", "public_key" };
    QTest::newRow("block_proposals") << "block_proposals"
                                     << QStringList { "proposal_id|TEXT|0||1", "block_hash|TEXT|1||0",
                                            "proposer_id|TEXT|1||0", "proposed_at|INTEGER|1||0",
                                            "required_votes|TEXT|1||0", "received_votes|TEXT|1|'[]'|0",
                                            "vote_signatures|TEXT|1|'[]'|0", "status|TEXT|1|'pending'|0",
                                            "expires_at|INTEGER|1||0", "block_data|BLOB|1||0",
                                            "created_at|INTEGER|0|" + now + "|0" }
                                     << QStringList { "block_hash", "proposer_id", "status", "expires_at" };
    // The last two columns come after created_at, and that order is part of the check. The version
    // 8 test expects each old row to be a prefix of its new form, which works only if added
    // columns stand at the end.
    QTest::newRow("password_reset_requests")
        << "password_reset_requests"
        << QStringList { "id|INTEGER|0||1", "request_id|TEXT|1||0", "username|TEXT|1||0",
               "request_timestamp|INTEGER|1||0", "status|TEXT|1|'pending'|0", "approving_admin|TEXT|0||0",
               "admin_notes|TEXT|0||0", "approved_timestamp|INTEGER|0||0",
               "created_at|INTEGER|0|" + now + "|0", "requested_from|TEXT|0||0",
               "account_on_requesting_node|INTEGER|0||0" }
        << QStringList { "request_id" };
    QTest::newRow("password_reset_tokens")
        << "password_reset_tokens"
        << QStringList { "id|INTEGER|0||1", "token_hash|TEXT|1||0", "username|TEXT|1||0",
               "generated_by|TEXT|1||0", "created_timestamp|INTEGER|1||0", "expiry_timestamp|INTEGER|1||0",
               "used|BOOLEAN|1|0|0", "used_timestamp|INTEGER|0||0", "request_id|TEXT|0||0", "approval|TEXT|0||0",
               "created_at|INTEGER|0|" + now + "|0" }
        << QStringList { "token_hash" };
    // The key (user_id, followed_user_id) already gives user_id an index that starts with it.
    // followed_user_id comes second there, so it needs an index of its own to pass.
    QTest::newRow("follows") << "follows"
                             << QStringList { "user_id|TEXT|1||1", "followed_user_id|TEXT|1||2",
                                    "timestamp|INTEGER|1||0", "created_at|INTEGER|0|" + now + "|0" }
                             << QStringList { "user_id", "followed_user_id" };
    // owner_id is the third part of the key, so only a separate index can satisfy its entry.
    // page_id is left out of the indexed columns, being second in the key.
    QTest::newRow("favorites") << "favorites"
                               << QStringList { "user_id|TEXT|1||1", "page_id|TEXT|1||2",
                                      "owner_id|TEXT|1||3", "page_title|TEXT|0||0", "timestamp|INTEGER|1||0",
                                      "created_at|INTEGER|0|" + now + "|0" }
                               << QStringList { "user_id", "owner_id" };
    // The 'private' default is more than a convenience for new rows: it is the value that rows of
    // an older cache table receive in currentFileLackingAColumnIsCompleted().
    QTest::newRow("content_cache") << "content_cache"
                                   << QStringList { "page_id|TEXT|1||1", "owner_id|TEXT|1||2",
                                          "page_title|TEXT|0||0", "cached_at|INTEGER|1||0",
                                          "last_accessed|INTEGER|1||0", "size_bytes|INTEGER|1|0|0",
                                          "visibility|TEXT|1|'private'|0", "content|TEXT|0||0",
                                          "created_at|INTEGER|0|" + now + "|0" }
                                   << QStringList { "owner_id", "last_accessed", "size_bytes" };
    QTest::newRow("permission_audit_log")
        << "permission_audit_log"
        << QStringList { "id|INTEGER|0||1", "timestamp|INTEGER|1||0", "admin_user_id|TEXT|1||0",
               "target_user_id|TEXT|0||0", "community_id|TEXT|0||0", "action|TEXT|1||0", "reason|TEXT|0||0",
               "details|TEXT|0||0", "created_at|INTEGER|0|" + now + "|0" }
        << QStringList { "timestamp", "admin_user_id", "target_user_id", "action" };
}

void TestLedgerSchema::columnsOfEachTable()
{
    QFETCH(QString, table);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, indexedColumns);

    SqlTestConnection connection(freshPath(QStringLiteral("columns.db")));
    LedgerSchema schema(QSqlDatabase::database(connection.connectionName(), false));
    QVERIFY(schema.check());
    QVERIFY2(schema.apply(), qPrintable(schema.errorText()));

    // Comparing whole lists finds a missing, extra, renamed or moved column alike, as well as a
    // changed type, default or key position.
    QCOMPARE(describeColumns(connection, table), columns);
    for (const QString& column : indexedColumns) {
        // The column name is passed as the message because the failing line alone would not tell
        // which turn of the loop went wrong.
        QVERIFY2(hasIndexOn(connection, table, column), qPrintable(column));
    }
}

void TestLedgerSchema::currentSchemaIsLeftAlone()
{
    const QString path = freshPath(QStringLiteral("current.db"));
    {
        // The first connection lives in this block only, so that it is finished with the file
        // before the bytes are read below.
        SqlTestConnection connection(path);
        LedgerSchema schema(QSqlDatabase::database(connection.connectionName(), false));
        QVERIFY(schema.check() && schema.apply());
        // A row of real data makes the later comparison cover content as well as the empty tables.
        QVERIFY(connection.exec(QStringLiteral("INSERT INTO follows (user_id, followed_user_id, timestamp) "
                                               "VALUES ('a', 'b', 1)")));
    }
    const QByteArray before = ZirovaTest::readFileBytes(path);
    SqlTestConnection connection(path);
    LedgerSchema schema(QSqlDatabase::database(connection.connectionName(), false));
    QVERIFY(schema.check());
    QCOMPARE(schema.storedVersion(), 7);
    QVERIFY(!schema.needsUpgrade());
    // On a current file apply() has to succeed without doing anything, so callers need not ask
    // needsUpgrade() first.
    QVERIFY(schema.apply());
    // Equal bytes are a stricter demand than equal rows. SQLite keeps a change counter in the file
    // header, so even writing the same version number again could show here.
    QCOMPARE(ZirovaTest::readFileBytes(path), before);
}

// Older files as earlier releases wrote them: a version 6 file that predates the
// validator tables and identities.updated_at, and an unversioned early file with fewer
// identity columns, a column this release no longer knows and an index of its own.
void TestLedgerSchema::olderFilesAreUpgradedWithTheirRows_data()
{
    // The statements in setup run in the order given. Each one is checked by itself, so a typing
    // error in the SQL is reported as such and not as a failed upgrade.
    QTest::addColumn<int>("version");
    QTest::addColumn<QStringList>("setup");

    // Every stored version below the current one takes the same upgrade path; earlier
    // releases differed only in which tables and columns they lacked.
    const QStringList versionSixShape {
        "CREATE TABLE transactions (id TEXT PRIMARY KEY, type INTEGER NOT NULL, "
        "timestamp INTEGER NOT NULL, user_id TEXT NOT NULL, target_user_id TEXT, "
        "community_id TEXT, data BLOB NOT NULL, signature TEXT NOT NULL, block_hash "
        "TEXT, created_at INTEGER DEFAULT (strftime('%s','now')))",
        "CREATE TABLE identities (user_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
        "display_name TEXT, avatar_hash TEXT, public_key TEXT NOT NULL, "
        "reputation_score REAL DEFAULT 0.0, community_contributions INTEGER DEFAULT 0, "
        "is_banned BOOLEAN DEFAULT FALSE, ban_reason TEXT, is_verified BOOLEAN DEFAULT "
        "FALSE, is_zirovanet_admin BOOLEAN DEFAULT FALSE, last_seen INTEGER, "
        "registration_timestamp INTEGER NOT NULL, data BLOB, created_at INTEGER "
        "DEFAULT (strftime('%s','now')))",
        "INSERT INTO identities (user_id, username, public_key, registration_timestamp, "
        "is_banned, ban_reason, created_at) VALUES ('u1', 'alice', 'KEY', 1000, 1, "
        "'spam', 42)",
        "INSERT INTO transactions (id, type, timestamp, user_id, data, signature) "
        "VALUES ('t1', 1, 5, 'u1', '{}', 'sig')"
    };
    // The loop includes 7, the current number, on purpose. That file still lacks updated_at and
    // most of the tables, so needsUpgrade() must look at the actual tables and columns and not
    // only at the stored version.
    for (int version = 1; version <= 7; ++version) {
        QTest::addRow("version %d", version)
            << version
            << (versionSixShape + QStringList { QStringLiteral("PRAGMA user_version = %1").arg(version) });
    }
    QTest::newRow("unversioned early file")
        << 0
        << QStringList {
               "CREATE TABLE identities (user_id TEXT PRIMARY KEY, username TEXT, public_key TEXT, "
               "registration_timestamp INTEGER, is_banned BOOLEAN, ban_reason TEXT, legacy_note TEXT)",
               "CREATE INDEX idx_legacy_note ON identities(legacy_note)",
               "CREATE TABLE transactions (id TEXT PRIMARY KEY, type INTEGER, timestamp INTEGER, user_id "
               "TEXT, data BLOB, signature TEXT)",
               "INSERT INTO identities VALUES ('u1', 'alice', 'KEY', 1000, 1, 'spam', 'kept')",
               "INSERT INTO identities VALUES ('u2', NULL, NULL, NULL, 0, NULL, NULL)",
               "INSERT INTO transactions VALUES ('t1', 1, 5, 'u1', '{}', 'sig')"
           };
}

void TestLedgerSchema::olderFilesAreUpgradedWithTheirRows()
{
    QFETCH(int, version);
    QFETCH(QStringList, setup);

    SqlTestConnection connection(freshPath(QStringLiteral("old.db")));
    for (const QString& statement : setup) {
        QVERIFY(connection.exec(statement));
    }
    LedgerSchema schema(QSqlDatabase::database(connection.connectionName(), false));
    QVERIFY2(schema.check(), qPrintable(schema.errorText()));
    QCOMPARE(schema.storedVersion(), version);
    // The unversioned file has the same version 0 as a brand-new one. It must not count as empty,
    // or its tables would be mistaken for a fresh start.
    QVERIFY(!schema.isEmpty());
    QVERIFY(schema.needsUpgrade());
    QVERIFY2(schema.apply(), qPrintable(schema.errorText()));

    expectCurrentVersionAndTables(connection);
    QVERIFY(!QTest::currentTestFailed());
    const QStringList identityColumns
        = connection.rows(QStringLiteral("SELECT name FROM pragma_table_info('identities')"));
    // None of the old shapes has updated_at, while is_zirovanet_admin is missing only from the
    // unversioned file. The two index checks after them cover a table that existed before and one,
    // validators, that the upgrade had to create.
    QVERIFY(identityColumns.contains(QStringLiteral("updated_at")));
    QVERIFY(identityColumns.contains(QStringLiteral("is_zirovanet_admin")));
    QVERIFY(hasIndexOn(connection, QStringLiteral("identities"), QStringLiteral("username")));
    QVERIFY(hasIndexOn(connection, QStringLiteral("validators"), QStringLiteral("public_key")));

    // The rows and what they said are still there.
    QCOMPARE(connection.rows(QStringLiteral("SELECT user_id, username, public_key, is_banned, ban_reason "
                                            "FROM identities WHERE user_id = 'u1'")),
        QStringList { "u1|alice|KEY|1|spam" });
    // The row is read by named columns, because the old files differ in whether block_hash and
    // created_at exist at all.
    QCOMPARE(connection.rows(QStringLiteral("SELECT id, type, user_id, signature FROM transactions")),
        QStringList { "t1|1|u1|sig" });
    // Rows of the old table get a value in each new NOT NULL column, and new rows get the
    // current defaults.
    QCOMPARE(
        connection.scalar(QStringLiteral("SELECT count(*) FROM identities WHERE updated_at IS NOT NULL")),
        QVariant(connection.scalar(QStringLiteral("SELECT count(*) FROM identities"))));
    // Leaves out updated_at so that its default has to fill it. This shows that the upgraded
    // column carries the default itself and was not merely filled once for the old rows.
    QVERIFY(connection.exec(QStringLiteral("INSERT INTO identities (user_id, username, public_key, "
                                           "registration_timestamp) VALUES ('u3', 'carol', 'K3', 1)")));
    // strftime('%s') yields the current time in seconds, so the bound only has to tell a real
    // clock value from a 0 or a similar filler.
    QVERIFY(connection.scalar(QStringLiteral("SELECT updated_at FROM identities WHERE user_id = 'u3'"))
                .toLongLong()
        > 1700000000);

    if (version == 0) {
        QCOMPARE(connection.scalar(QStringLiteral("SELECT legacy_note FROM identities WHERE user_id = 'u1'")),
            QVariant(QStringLiteral("kept")));
        // SQLite removes a table's indexes when the table is dropped. If the upgrade replaces the
        // table, an index the file brought along survives only when it is created again.
        QVERIFY(hasIndexOn(connection, QStringLiteral("identities"), QStringLiteral("legacy_note")));
        // The three NULLs of u2 have become values that NOT NULL accepts: two empty texts and the
        // number 0, which rows() joins to "||0".
        QCOMPARE(connection.rows(QStringLiteral("SELECT username, public_key, registration_timestamp "
                                                "FROM identities WHERE user_id = 'u2'")),
            QStringList { "||0" });
    } else {
        // The old row carried its own created_at of 42. A rebuild that let the column default
        // apply would have put the time of the upgrade there.
        QCOMPARE(connection.scalar(QStringLiteral("SELECT created_at FROM identities WHERE user_id = 'u1'")),
            QVariant(42));
    }
    // Every table ends up with the columns a new file gets, extra old columns after them.
    SqlTestConnection reference(freshPath(QStringLiteral("reference.db")));
    LedgerSchema referenceSchema(QSqlDatabase::database(reference.connectionName(), false));
    QVERIFY(referenceSchema.check() && referenceSchema.apply());
    for (const QString& table : LedgerSchema::tableNames()) {
        // The expected columns come from a file created just now, not from the lists in the data
        // function, so upgraded and new files are held to each other. Cutting the upgraded list to
        // that length lets legacy_note follow at the end.
        const QStringList expected = describeColumns(reference, table);
        QCOMPARE(describeColumns(connection, table).mid(0, expected.size()), expected);
    }
}

// Builds of version 8 kept a block order table (with triggers) in the ledger file, which builds
// of version 7 refuse to open. Such a file, as those builds wrote it, is brought back to
// version 7 in one step: the table and its triggers go, every row of the ledger's own tables
// stays as it was.
void TestLedgerSchema::versionEightFileIsBroughtBackWithEveryRow()
{
    const QString path = freshPath(QStringLiteral("version8.db"));
    // Works on a copy, since apply() changes the file and the fixture must stay at version 8 for
    // the next run.
    QVERIFY(QFile::copy(QStringLiteral(ZIROVA_FIXTURES_DIR "/ledger/version8-ledger.db"), path));
    // QFile::copy() passes on the permissions of its source. If the fixture is read-only, the copy
    // would be too, and the upgrade could not write to it.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    SqlTestConnection connection(path);
    // These two checks make sure the fixture really has the version and the extra table that the
    // test is about; otherwise the upgrade could pass without having removed anything.
    QCOMPARE(connection.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 8);
    QCOMPARE(connection.scalar(QStringLiteral("SELECT count(*) FROM block_transaction_order")).toInt(), 1);
    // Lists the rows of all ledger tables as text, each with its table name in front, so that a
    // row which moved to another table would not compare equal.
    const auto everyRow = [&connection] {
        QStringList rows;
        for (const QString& table : LedgerSchema::tableNames()) {
            // Ordering by rowid gives the same sequence in both calls. It also means the ledger
            // tables need a rowid: in a table declared WITHOUT ROWID this query would fail.
            for (const QString& row : connection.rows(QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(table))) {
                rows.append(table + QLatin1Char(':') + row);
            }
        }
        return rows;
    };
    const QStringList before = everyRow();
    // Each of the thirteen tables holds a row.
    QVERIFY(before.size() >= LedgerSchema::tableNames().size());

    const QSqlDatabase database = QSqlDatabase::database(connection.connectionName(), false);
    LedgerSchema schema(database);
    QVERIFY2(schema.check(), qPrintable(schema.errorText()));
    // The stored version is higher than the current one and still counts as needing an upgrade, so
    // needsUpgrade() cannot simply test for a lower number.
    QCOMPARE(schema.storedVersion(), 8);
    QVERIFY(schema.needsUpgrade());
    QVERIFY2(schema.apply(), qPrintable(schema.errorText()));

    expectCurrentVersionAndTables(connection);
    QVERIFY(!QTest::currentTestFailed());
    // Every row is still there, whole; columns the upgrade adds are empty at the end of a row.
    const QStringList after = everyRow();
    // The loop below reads both lists with the same index, so their sizes must agree first;
    // QCOMPARE leaves the test if they do not.
    QCOMPARE(after.size(), before.size());
    for (qsizetype index = 0; index < before.size(); ++index) {
        // Takes what follows the old text of the row. Two added empty columns leave "||", where
        // the count of separators equals the length, 2. An added column with a value, such as
        // "|0", has length 2 but one separator, and fails.
        const QString added = after.at(index).mid(before.at(index).size());
        QVERIFY2(after.at(index).startsWith(before.at(index)) && added.count(QLatin1Char('|')) == added.size(),
            qPrintable(after.at(index) + QStringLiteral(" was ") + before.at(index)));
    }
    // SQLite's own check goes through the pages and indexes of the file and answers with the
    // single row "ok" when it finds nothing. It would notice damage that the row comparison cannot
    // see.
    QCOMPARE(connection.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    // A second object inspects the file afresh, so the answer does not rest on what the first one
    // remembers from its own upgrade.
    LedgerSchema again(database);
    QVERIFY(again.check());
    QVERIFY(!again.needsUpgrade());
}

// A file of the current version whose page cache predates the copies' visibility column
// gets the column; its rows stay and count as private copies.
void TestLedgerSchema::currentFileLackingAColumnIsCompleted()
{
    SqlTestConnection connection(freshPath(QStringLiteral("lacking.db")));
    const QSqlDatabase database = QSqlDatabase::database(connection.connectionName(), false);
    LedgerSchema fresh(database);
    QVERIFY(fresh.check() && fresh.apply());
    // Replacing just this table leaves user_version at 7, which gives a file that claims the
    // current version but does not have all of its columns.
    QVERIFY(connection.exec(QStringLiteral("DROP TABLE content_cache")));
    QVERIFY(connection.exec(QStringLiteral(
        "CREATE TABLE content_cache (page_id TEXT NOT NULL, owner_id TEXT NOT NULL, page_title TEXT, content "
        "TEXT, "
        "cached_at INTEGER NOT NULL, last_accessed INTEGER NOT NULL, size_bytes INTEGER NOT NULL DEFAULT 0, "
        "created_at INTEGER, PRIMARY KEY (page_id, owner_id))")));
    QVERIFY(connection.exec(
        QStringLiteral("INSERT INTO content_cache (page_id, owner_id, cached_at, last_accessed, "
                       "size_bytes) VALUES ('p', 'o', 1, 2, 3)")));

    LedgerSchema schema(database);
    QVERIFY2(schema.check(), qPrintable(schema.errorText()));
    QCOMPARE(schema.storedVersion(), LedgerSchema::CURRENT_VERSION);
    // The version is current, so only a comparison of the columns can lead to this answer. Relying
    // on the number alone would leave the file without the visibility column.
    QVERIFY(schema.needsUpgrade());
    QVERIFY2(schema.apply(), qPrintable(schema.errorText()));
    QCOMPARE(connection.rows(QStringLiteral("SELECT page_id, size_bytes, visibility FROM content_cache")),
        QStringList { "p|3|private" });
    LedgerSchema again(database);
    QVERIFY(again.check());
    QVERIFY(!again.needsUpgrade());
}

// A file of this version made before the index on pending community rows existed gets it when
// opened, keeps its rows (a corrupt one too) and its version, and is left alone afterwards.
void TestLedgerSchema::currentFileLackingAnIndexGetsItWithoutANewVersion()
{
    SqlTestConnection connection(freshPath(QStringLiteral("noindex.db")));
    const QSqlDatabase database = QSqlDatabase::database(connection.connectionName(), false);
    LedgerSchema fresh(database);
    QVERIFY(fresh.check() && fresh.apply());
    const QString indexCount = QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                                              "name = 'idx_transactions_pending_community'");
    // Proves that a new file has the index under this name. Without it, the count of 1 after the
    // upgrade would not show that the dropped index came back.
    QCOMPARE(connection.scalar(indexCount).toInt(), 1);
    QVERIFY(connection.exec(QStringLiteral("DROP INDEX idx_transactions_pending_community")));
    // The second row holds text that is not JSON. SQLite's JSON functions raise an error on such
    // text, so an index that reads the data through them has to tolerate this row, or creating it
    // would fail and the file could not be completed.
    QVERIFY(connection.exec(
        QStringLiteral("INSERT INTO transactions (id, type, timestamp, user_id, data, signature) VALUES "
                       "('t', 11, 5, 'u', '{\"data\":{\"communityId\":\"c\"}}', 's'), "
                       "('broken', 11, 6, 'u', '{not json', 's')")));

    LedgerSchema schema(database);
    QVERIFY2(schema.check(), qPrintable(schema.errorText()));
    // A missing index alone is enough to ask for an upgrade, even with every table and column in
    // place.
    QVERIFY(schema.needsUpgrade());
    QVERIFY2(schema.apply(), qPrintable(schema.errorText()));
    QCOMPARE(connection.scalar(indexCount).toInt(), 1);
    expectCurrentVersionAndTables(connection);
    QCOMPARE(connection.rows(QStringLiteral("SELECT id, type FROM transactions ORDER BY id")),
        (QStringList { "broken|11", "t|11" }));
    LedgerSchema again(database);
    QVERIFY(again.check());
    QVERIFY(!again.needsUpgrade());
}

// An early release did not keep block numbers unique. Upgrading such a file cannot make
// the number column unique, so the upgrade fails as a whole: the tables it had already
// created and rebuilt are gone again and the old rows and version are intact.
void TestLedgerSchema::failedUpgradeChangesNothing()
{
    SqlTestConnection connection(freshPath(QStringLiteral("duplicates.db")));
    // The identities table is behind the current schema too, which gives the upgrade something to
    // change besides blocks. The blocks h1 and h2 both carry number 1, and that is what it has to
    // fail on.
    const QStringList setup {
        "CREATE TABLE identities (user_id TEXT PRIMARY KEY, username TEXT NOT NULL, public_key TEXT NOT "
        "NULL, "
        "registration_timestamp INTEGER NOT NULL)",
        "INSERT INTO identities VALUES ('u1', 'alice', 'KEY', 1000)",
        "CREATE TABLE blocks (hash TEXT PRIMARY KEY, number INTEGER NOT NULL, previous_hash TEXT NOT NULL, "
        "timestamp INTEGER NOT NULL, creator_id TEXT NOT NULL, signature TEXT NOT NULL, data BLOB NOT NULL)",
        "INSERT INTO blocks VALUES ('h1', 1, 'h0', 10, 'v', 's', '{}')",
        "INSERT INTO blocks VALUES ('h2', 1, 'h0', 11, 'v', 's', '{}')",
        "PRAGMA user_version = 5",
    };
    for (const QString& statement : setup) {
        QVERIFY(connection.exec(statement));
    }
    // The sql text is included so that a table rebuilt under the same name, but with other
    // columns, would still be noticed.
    const QStringList schemaBefore
        = connection.rows(QStringLiteral("SELECT type, name, sql FROM sqlite_master"));

    LedgerSchema schema(QSqlDatabase::database(connection.connectionName(), false));
    // Succeeds although the upgrade cannot: the duplicate numbers come to light only when apply()
    // tries to enforce them. Callers therefore have to look at the result of both calls.
    QVERIFY(schema.check());
    QVERIFY(!schema.apply());
    QVERIFY(schema.errorText().contains(QStringLiteral("nothing was changed")));

    // SQLite keeps user_version in the database header and rolls it back with the transaction, so
    // the number must be 5 again along with the old tables.
    QCOMPARE(connection.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 5);
    QCOMPARE(connection.rows(QStringLiteral("SELECT type, name, sql FROM sqlite_master")), schemaBefore);
    QCOMPARE(connection.rows(QStringLiteral("SELECT hash, number FROM blocks ORDER BY hash")),
        (QStringList { "h1|1", "h2|1" }));
    QCOMPARE(
        connection.rows(QStringLiteral("SELECT * FROM identities")), QStringList { "u1|alice|KEY|1000" });
}

void TestLedgerSchema::unusableFilesAreRefusedUntouched_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expectedError");

    // Repeated so that the file is much longer than SQLite's 100-byte header. It is then rejected
    // for its content and not for being too short.
    QTest::newRow("text file") << QByteArray("These are my notes, not a database.\n").repeated(200)
                               << QStringLiteral("not an SQLite database");
    // A valid header followed by noise: SQLite refuses it as damaged.
    QByteArray damaged("SQLite format 3");
    // SQLite's signature is 16 bytes: the 15 characters above and a zero byte. It is appended on
    // its own because a QByteArray built from a literal ends at the first zero. With the 4080
    // bytes that follow, the file is 4096 bytes long.
    damaged.append('\0');
    damaged.append(QByteArray(4080, '\x5a'));
    QTest::newRow("damaged database") << damaged << QStringLiteral("not an SQLite database");
}

void TestLedgerSchema::unusableFilesAreRefusedUntouched()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expectedError);

    const QString path = freshPath(QStringLiteral("unusable.db"));
    {
        // The block closes the file, so that everything is written out before SQLite opens it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const QByteArray before = ZirovaTest::readFileBytes(path);
    {
        SqlTestConnection connection(path);
        LedgerSchema schema(QSqlDatabase::database(connection.connectionName(), false));
        QVERIFY(!schema.check());
        QVERIFY2(schema.errorText().contains(expectedError), qPrintable(schema.errorText()));
        // After a failed check() the upgrade has to refuse as well. Going on to create tables
        // would overwrite a file that belongs to something else.
        QVERIFY(!schema.apply());
    }
    QCOMPARE(ZirovaTest::readFileBytes(path), before);
}

void TestLedgerSchema::lockedFileIsRefusedUntouched()
{
    const QString path = freshPath(QStringLiteral("locked.db"));
    {
        SqlTestConnection connection(path);
        // The file holds a foreign table and not nothing at all, so there is real content on disk
        // that has to come through unchanged.
        QVERIFY(connection.exec(QStringLiteral("CREATE TABLE notes (text TEXT)")));
    }
    const QByteArray before = ZirovaTest::readFileBytes(path);

    SqlTestConnection otherProgram(path);
    // An exclusive transaction keeps other connections from reading a database that uses a
    // rollback journal, so check() already fails at its first look at the file.
    QVERIFY(otherProgram.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    {
        // The short timeout makes SQLite give up after 50 milliseconds. Without the option, Qt's
        // driver would wait considerably longer for the lock before reporting it.
        SqlTestConnection connection(path, QStringLiteral("QSQLITE_BUSY_TIMEOUT=50"));
        LedgerSchema schema(QSqlDatabase::database(connection.connectionName(), false));
        QVERIFY(!schema.check());
        // The text has to name the lock. Unlike a damaged file, a locked one becomes usable again,
        // and the user should be able to tell the difference.
        QVERIFY2(schema.errorText().contains(QStringLiteral("locked")), qPrintable(schema.errorText()));
    }
    QVERIFY(otherProgram.exec(QStringLiteral("ROLLBACK")));
    QCOMPARE(ZirovaTest::readFileBytes(path), before);
}

// The .moc file is included after it because a class with Q_OBJECT that is defined in a .cpp file
// needs its generated code in the same file.
ZIROVA_TEST_GUILESS_MAIN(TestLedgerSchema)
#include "tst_ledgerschema.moc"
