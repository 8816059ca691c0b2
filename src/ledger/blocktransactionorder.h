#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The order of the transactions a stored block carries, kept beside the blocks so that a
// row's place in its block can be known without reading the block. Rights and derived state
// follow the ledger's order (block, then place in block); the block's own text is the only
// record of that place, and finding it there means parsing every block a long history spans,
// which costs many times the read of the rows themselves.
//
// The kept list is a cache of the block's text, never a second truth: the schema's triggers
// drop a block's list whenever a block of that hash is inserted, changed or removed, so a
// list is only ever read beside the block it was taken from. A block without a list (a ledger
// from before the lists, a block written by other means) is read from its text as before, and
// its list is kept then.
//
// The static members run on the caller's connection, under the store's database lock. An
// instance is one block's list, read without any lock.
class BlockTransactionOrder
{
public:
    static constexpr const char* TableName = "block_transaction_order";

    // Keeps the number and order of a block being stored (after its row is inserted: the
    // insert drops any older list of the same hash). False with errorText when the statement
    // fails.
    static bool remember(const QSqlDatabase& database, const QString& blockHash, qint64 blockNumber,
        const QStringList& transactionIds, QString* errorText);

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
