#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The tables of the ledger database and their upgrade. The version lives in
// PRAGMA user_version, so the tables plus SQLite's own sqlite_sequence are all there is: the
// file holds what every build that shares it can read. Caches derived from the ledger live
// elsewhere (BlockTransactionOrder). A file of version 8, whose builds kept a block order table
// in it, is brought back to this version.
//
// Call check() before anything writes to the file (journal mode included): it only reads,
// so a database this code must not touch (a newer version, a file that is not SQLite, a
// file locked by another program) is refused while it is still byte-for-byte unchanged.
// Then apply() creates a fresh schema or brings an older one up to date in one SQL
// transaction: either every change lands or none does.
class LedgerSchema
{
public:
    static constexpr int CURRENT_VERSION = 7;

    explicit LedgerSchema(const QSqlDatabase& database);

    // Reads the stored version and the existing tables. False with errorText() when the
    // file must not be used.
    bool check();
    // Creates missing tables, columns and indexes, drops what version 8 added and stores the
    // current version; does not write when the schema is already current. Call after a
    // successful check().
    bool apply();

    // Version found by check(); 0 for a new file.
    int storedVersion() const;
    // True when check() found no ledger table at all (a new, empty file).
    bool isEmpty() const;
    // True when apply() would change the file: another version, a missing table, a table
    // that lacks a column, the block order table of version 8, or a file of this version
    // without the index on pending community rows (which takes no new version).
    bool needsUpgrade() const;
    QString errorText() const;

    // The ledger's own tables, in creation order.
    static QStringList tableNames();

private:
    bool createTable(const QString& table);
    bool upgradeTable(const QString& table);
    bool createIndexes(const QString& table);
    QStringList columnNames(const QString& table) const;
    bool exec(const QString& statement);
    bool fail(const QString& text);

    QSqlDatabase m_database;
    int m_storedVersion = 0;
    QStringList m_existingTables;
    // Existing tables that lack a column of their current definition.
    QStringList m_tablesMissingColumns;
    bool m_hasBlockOrderTable = false;
    bool m_lacksPendingCommunityIndex = false;
    bool m_checked = false;
    QString m_errorText;
};
