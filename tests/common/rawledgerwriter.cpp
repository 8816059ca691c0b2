/*
 * Writes transaction and block rows by plain SQL over a connection of its own. A null or empty
 * block_hash marks a transaction as pending, and the methods rely on that: add() creates such
 * rows, sealPending() moves them into blocks, dropBlocksFrom() makes them pending again, and
 * removePending() deletes one. The destructor has to release the prepared insert before the
 * connection goes.
 */
#include "rawledgerwriter.h"

#include "ledger/blocktransactionorder.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QUuid>

using ZirovaBlockchain::Transaction;

// The UUID gives each writer its own connection name; a second addDatabase() under the same name
// would replace the first connection.
RawLedgerWriter::RawLedgerWriter(const QString& databasePath)
    : m_name(QStringLiteral("raw-ledger-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(databasePath);
    db.open();
    BlockTransactionOrder::attachCache(db, databasePath);
    m_insert.emplace(db);
    // The six placeholders are bound by position in add(): id, type, time in milliseconds, sender,
    // receiver, data. The order there has to match the columns here.
    m_insert->prepare(QStringLiteral("INSERT INTO transactions (id, type, timestamp, user_id, target_user_id, "
                                     "community_id, data, signature, block_hash) VALUES (?, ?, ?, ?, ?, '', ?, "
                                     "'sig', NULL)"));
}

RawLedgerWriter::~RawLedgerWriter()
{
    // A query keeps its connection in use, and removeDatabase() needs a connection that nothing
    // uses any more.
    m_insert.reset();
    QSqlDatabase::database(m_name, false).close();
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase RawLedgerWriter::database() const
{
    return QSqlDatabase::database(m_name, false);
}

Transaction RawLedgerWriter::add(ZirovaBlockchain::TransactionType type, const QString& from, const QString& to,
    const QJsonObject& data, const QDateTime& timestamp)
{
    Transaction transaction;
    transaction.transactionType = type;
    transaction.fromUserId = from;
    transaction.toUserId = to;
    transaction.data = data;
    transaction.timestamp = timestamp;
    transaction.signature = QStringLiteral("sig");
    transaction.transactionId = transaction.calculateTransactionId();
    m_insert->addBindValue(transaction.transactionId);
    m_insert->addBindValue(int(type));
    m_insert->addBindValue(timestamp.toMSecsSinceEpoch());
    m_insert->addBindValue(from);
    m_insert->addBindValue(to);
    m_insert->addBindValue(QJsonDocument(transaction.toJson()).toJson(QJsonDocument::Compact));
    m_insert->exec();
    return transaction;
}

// With block 7 on top, five pending transactions and perBlock 2, this adds blocks 8, 9 and 10 with
// two, two and one transactions. perBlock must be above zero, or the loop would not advance. With
// nothing pending, no block is made and the list is empty.
QStringList RawLedgerWriter::sealPending(int perBlock)
{
    QSqlDatabase db = database();
    QSqlQuery top(db);
    top.exec(QStringLiteral("SELECT number, hash FROM blocks ORDER BY number DESC LIMIT 1"));
    // On an empty blocks table the first block gets number 0 and an empty previous hash.
    qint64 number = -1;
    QString previous;
    if (top.next()) {
        number = top.value(0).toLongLong();
        previous = top.value(1).toString();
    }
    top.finish();
    QSqlQuery rows(db);
    rows.exec(QStringLiteral("SELECT id, data, timestamp FROM transactions WHERE block_hash IS NULL OR block_hash = '' "
                             "ORDER BY timestamp, id"));
    // Read into memory first, because the updates below change the very column this SELECT filters
    // on.
    QList<QPair<QString, QJsonObject>> pending;
    qint64 lastTime = 0;
    while (rows.next()) {
        pending.append({ rows.value(0).toString(), QJsonDocument::fromJson(rows.value(1).toByteArray()).object() });
        // Rows come in time order, so this ends as the newest timestamp, and the blocks of one
        // call all carry it.
        lastTime = rows.value(2).toLongLong();
    }
    rows.finish();
    QStringList hashes;
    db.transaction();
    QSqlQuery block(db);
    block.prepare(QStringLiteral("INSERT INTO blocks (hash, number, previous_hash, merkle_root, timestamp, creator_id, "
                                 "signature, data) VALUES (?, ?, ?, 'root', ?, 'validator', 'sig', ?)"));
    QSqlQuery attach(db);
    attach.prepare(QStringLiteral("UPDATE transactions SET block_hash = ? WHERE id = ?"));
    for (qsizetype first = 0; first < pending.size(); first += perBlock) {
        QJsonArray transactions;
        QStringList ids;
        for (qsizetype index = first; index < qMin(pending.size(), first + perBlock); ++index) {
            transactions.append(pending.at(index).second);
            ids.append(pending.at(index).first);
        }
        // For height 8, a first sealing and the ids a and b, the hashed text is "8/1a,b".
        ++number;
        // Sealings counted too: a block made again at a height after a reorganisation differs.
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(
            (QString::number(number) + QLatin1Char('/') + QString::number(++m_sealed) + ids.join(QLatin1Char(',')))
                .toUtf8(),
            QCryptographicHash::Sha256)
                                                     .toHex());
        const QJsonObject data { { "header", QJsonObject { { "blockNumber", number }, { "previousHash", previous } } },
            { "transactions", transactions } };
        block.addBindValue(hash);
        block.addBindValue(number);
        block.addBindValue(previous);
        block.addBindValue(lastTime);
        // Kept in a variable because the block order cache is given the byte length of exactly
        // this text.
        const QByteArray text = QJsonDocument(data).toJson(QJsonDocument::Compact);
        block.addBindValue(text);
        block.exec();
        // As the store keeps it beside every block it writes.
        BlockTransactionOrder::remember(db, hash, number, text.size(), ids, nullptr);
        for (const QString& id : std::as_const(ids)) {
            attach.addBindValue(hash);
            attach.addBindValue(id);
            attach.exec();
        }
        hashes.append(hash);
        // Links the next block of this call to the one just written.
        previous = hash;
    }
    db.commit();
    return hashes;
}

void RawLedgerWriter::dropBlocksFrom(qint64 number)
{
    // Has to run before the DELETE, as the subquery finds the hashes in the block rows that are
    // about to go. m_sealed is left alone, so sealing the same transactions again gives new
    // hashes.
    QSqlQuery detach(database());
    detach.prepare(QStringLiteral(
        "UPDATE transactions SET block_hash = '' WHERE block_hash IN (SELECT hash FROM blocks WHERE number >= ?)"));
    detach.addBindValue(number);
    detach.exec();
    QSqlQuery drop(database());
    drop.prepare(QStringLiteral("DELETE FROM blocks WHERE number >= ?"));
    drop.addBindValue(number);
    drop.exec();
}

void RawLedgerWriter::removePending(const QString& transactionId)
{
    QSqlQuery remove(database());
    // The block_hash condition leaves a transaction that already sits in a block untouched.
    remove.prepare(QStringLiteral("DELETE FROM transactions WHERE id = ? AND (block_hash IS NULL OR block_hash = '')"));
    remove.addBindValue(transactionId);
    remove.exec();
}

void RawLedgerWriter::reset()
{
    QSqlQuery query(database());
    // Transactions go first, while the blocks they point to can still be looked up. Block 0 and
    // its transactions stay.
    query.exec(QStringLiteral("DELETE FROM transactions WHERE block_hash IS NULL OR block_hash = '' OR block_hash IN "
                              "(SELECT hash FROM blocks WHERE number > 0)"));
    query.exec(QStringLiteral("DELETE FROM blocks WHERE number > 0"));
}
