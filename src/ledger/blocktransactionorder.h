#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The order of the transactions a stored block carries, kept beside the ledger so that a
// row's place in its block can be known without reading the block. Rights and derived state
// follow the ledger's order (block, then place in block); the block's own text is the only
// record of that place, and finding it there means parsing every block a long history spans,
// which costs many times the read of the rows themselves.
//
// The kept lists live in a cache file of their own beside the ledger file, attached to every
// ledger connection under the schema name "block_order": the ledger file itself keeps only its
// own tables, so that any build that reads the ledger can open it. A kept list is a cache of
// its block's text, never a second truth: it records the number and the length of the block
// it was taken from and is read only beside a stored block of the same hash, number and
// length, so a list outlives no change of its block, whoever wrote that change (another build,
// another program). A block without a list (a cache file that is new, lost or of another
// ledger) is read from its text as before, and its list kept then.
//
// The static members run on the caller's connection, under the store's database lock. An
// instance is one block's list, read without any lock.
class BlockTransactionOrder
{
public:
    static constexpr const char* SchemaName = "block_order";
    // The table, named with its schema.
    static QString tableName();
    // The cache file beside a ledger file.
    static QString cachePathFor(const QString& ledgerPath);
    // Removes the cache file of a ledger file that is gone or set aside (with its log).
    static void removeCache(const QString& ledgerPath);

    // Attaches the cache file of the ledger at ledgerPath to a connection of that ledger and
    // makes its table. A cache file that cannot be used is made again; when even that fails,
    // the connection keeps its lists in memory for its lifetime. False only when not even
    // that works (then every list is read from its block).
    static bool attachCache(const QSqlDatabase& database, const QString& ledgerPath);

    // Keeps the number, data length and order of a block being stored. A list that cannot be
    // kept costs later reads only their speed. False with errorText when the statement fails.
    static bool remember(const QSqlDatabase& database, const QString& blockHash, qint64 blockNumber,
        qint64 blockBytes, const QStringList& transactionIds, QString* errorText);
    // Drops the kept lists of these blocks.
    static void forget(const QSqlDatabase& database, const QStringList& blockHashes);

    // A stored block's number and its list.
    struct Listed
    {
        qint64 blockNumber = -1;
        QByteArray transactionIds;
    };
    // The number and list of each named block that is stored, by block hash, each read once
    // however often it is named. An element of the block's transactions with no transaction
    // id stands in the list as an empty id.
    static QHash<QString, Listed> listsOf(const QSqlDatabase& database, const QStringList& blockHashes);

    // The stored form of a list: its JSON array text.
    static QByteArray listText(const QStringList& transactionIds);

    BlockTransactionOrder() = default;
    explicit BlockTransactionOrder(const QByteArray& listText);

    // The first place of the id in the block (as a look-up by id in the block's list finds
    // it), or -1 when the block does not carry it.
    qint64 placeOf(QStringView transactionId) const;

private:
    static bool readKeptLists(
        const QSqlDatabase& database, const QStringList& blockHashes, QHash<QString, Listed>* lists);
    struct FromBlock
    {
        qint64 blockNumber = -1;
        qint64 blockBytes = -1;
        QStringList transactionIds;
    };
    static QHash<QString, FromBlock> readFromBlocks(const QSqlDatabase& database, const QStringList& blockHashes);
    static void keepWithoutWaiting(const QSqlDatabase& database, const QHash<QString, FromBlock>& read);

    struct Span
    {
        qsizetype begin = 0;
        qsizetype size = 0;
    };
    // A list of the plain form (no escapes) is read in place; any other is decoded whole.
    QByteArray m_text;
    QList<Span> m_plainIds;
    QStringList m_decodedIds;
    bool m_plain = false;
};
