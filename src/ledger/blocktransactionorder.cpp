/*
 * Keeps the transaction ids of blocks, in block order, as compact JSON arrays in an SQLite
 * database attached beside the ledger, so that a reader need not parse whole blocks. attachCache
 * has to run on a connection before the table can be used there. listsOf takes the kept lists that
 * still match their blocks, reads the others from the blocks and keeps those for next time. An
 * object of the class wraps one such list and finds the index of an id in it. The blocks remain
 * the source, so a lost cache costs time, not data.
 */
#include "ledger/blocktransactionorder.h"

#include "ledger/preparedquery.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <cstring>

namespace {

// SQLite binds a bounded number of values to one statement.
constexpr qsizetype SliceBlocks = 200;

// Whether UTF-8 text spells the id. Ids are ASCII in practice, compared without decoding.
bool spellsId(const char* utf8, qsizetype size, QStringView id)
{
    // The id's size counts UTF-16 units and the text's size counts bytes; the two agree only for
    // ASCII. With equal sizes, an ASCII byte that differs settles the answer at once, while a byte
    // of 0x80 or more sends the text to the full decoding at the end.
    bool ascii = true;
    if (size == id.size()) {
        for (qsizetype index = 0; index < size; ++index) {
            const uchar byte = uchar(utf8[index]);
            if (byte >= 0x80) {
                ascii = false;
                break;
            }
            if (byte != id.at(index).unicode()) {
                return false;
            }
        }
        if (ascii) {
            return true;
        }
    } else {
        // ASCII text of another length cannot match. Other text still can: "é" is two bytes but
        // one unit, so it has to be decoded first.
        for (qsizetype index = 0; index < size && ascii; ++index) {
            ascii = uchar(utf8[index]) < 0x80;
        }
        if (ascii) {
            return false;
        }
    }
    return QString::fromUtf8(utf8, size) == id;
}

} // namespace

QByteArray BlockTransactionOrder::listText(const QStringList& transactionIds)
{
    // Compact output has no spaces between elements, which is the form the constructor can scan
    // without a JSON parser.
    return QJsonDocument(QJsonArray::fromStringList(transactionIds)).toJson(QJsonDocument::Compact);
}

QString BlockTransactionOrder::tableName()
{
    return QStringLiteral("%1.block_transaction_order").arg(QLatin1String(SchemaName));
}

QString BlockTransactionOrder::cachePathFor(const QString& ledgerPath)
{
    return ledgerPath + QStringLiteral(".order-cache");
}

void BlockTransactionOrder::removeCache(const QString& ledgerPath)
{
    const QString cachePath = cachePathFor(ledgerPath);
    // The empty suffix is the database file itself; the other two are the files SQLite keeps
    // beside it in WAL mode. They go together, so no old log is left next to a new database.
    for (const QString& suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
        QFile::remove(cachePath + suffix);
    }
}

bool BlockTransactionOrder::attachCache(const QSqlDatabase& database, const QString& ledgerPath)
{
    // Reports failure as false so that steps can be chained with &&. The query ends with each
    // call, so no open statement is left to block a later DETACH.
    const auto run = [&database](const QString& statement, const QVariantList& values = {}) {
        QSqlQuery query(database);
        query.prepare(statement);
        for (const QVariant& value : values) {
            query.addBindValue(value);
        }
        if (!query.exec()) {
            qDebug() << "[BlockchainStorage] Block order cache:" << statement << query.lastError().text();
            return false;
        }
        return true;
    };
    const QString attach = QStringLiteral("ATTACH DATABASE ? AS %1").arg(QLatin1String(SchemaName));
    const QString detach = QStringLiteral("DETACH DATABASE %1").arg(QLatin1String(SchemaName));
    // A cache: the log spares readers of the lists a wait for the ledger's writer, and a list
    // lost to a power cut is read again from its block.
    const QString create
        = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (block_hash TEXT PRIMARY KEY, block_number INTEGER NOT "
                         "NULL, block_bytes INTEGER NOT NULL, transaction_ids BLOB NOT NULL)")
              .arg(tableName());
    // CREATE TABLE IF NOT EXISTS leaves a table of the same name as it is, whatever its columns.
    // This statement returns no rows but fails when a column is missing, which exposes a cache of
    // another shape.
    const QString shape = QStringLiteral("SELECT block_hash, block_number, block_bytes, transaction_ids FROM %1 "
                                         "LIMIT 0")
                              .arg(tableName());
    // The journal settings matter only for a file, so the in-memory database skips them.
    const auto prepare = [&](bool inFile) {
        return (!inFile
                   || (run(QStringLiteral("PRAGMA %1.journal_mode=WAL").arg(QLatin1String(SchemaName)))
                       && run(QStringLiteral("PRAGMA %1.synchronous=OFF").arg(QLatin1String(SchemaName)))))
            && run(create) && run(shape);
    };
    const QString cachePath = cachePathFor(ledgerPath);
    if (!ledgerPath.isEmpty() && run(attach, { cachePath })) {
        if (prepare(true)) {
            return true;
        }
        // Not a cache this build can use (damaged, of another shape): made again.
        run(detach);
        // Deleted only after the detach, when this connection no longer holds the files open and
        // the schema name is free for the second attach.
        removeCache(ledgerPath);
        if (run(attach, { cachePath }) && prepare(true)) {
            return true;
        }
        // Frees the schema name for the in-memory attach below. If the second attach itself
        // failed, this statement fails too and is merely logged.
        run(detach);
    }
    qWarning() << "[BlockchainStorage] The block order cache file" << cachePath
               << "cannot be used; block orders are kept in memory";
    // An in-memory database belongs to this connection alone and is gone when it closes.
    return run(attach, { QStringLiteral(":memory:") }) && prepare(false);
}

bool BlockTransactionOrder::remember(const QSqlDatabase& database, const QString& blockHash, qint64 blockNumber,
    qint64 blockBytes, const QStringList& transactionIds, QString* errorText)
{
    QSqlQuery insert(database);
    insert.prepare(QStringLiteral("INSERT OR REPLACE INTO %1 (block_hash, block_number, block_bytes, transaction_ids) "
                                  "VALUES (?, ?, ?, ?)")
                       .arg(tableName()));
    insert.addBindValue(blockHash);
    insert.addBindValue(blockNumber);
    // Has to be the number SQLite's length() gives for the block's data, since readKeptLists
    // compares the two; with any other measure the list would never be used.
    insert.addBindValue(blockBytes);
    insert.addBindValue(listText(transactionIds));
    if (!insert.exec()) {
        if (errorText) {
            *errorText = insert.lastError().text();
        }
        return false;
    }
    return true;
}

void BlockTransactionOrder::forget(const QSqlDatabase& database, const QStringList& blockHashes)
{
    // 450 hashes make three statements, of 200, 200 and 50 values. A slice that fails does not
    // stop the next, and a list left behind is not used once its block is gone, because
    // readKeptLists joins it to the block's row.
    for (qsizetype first = 0; first < blockHashes.size(); first += SliceBlocks) {
        const QStringList slice = blockHashes.mid(first, SliceBlocks);
        QSqlQuery remove(database);
        remove.prepare(QStringLiteral("DELETE FROM %1 WHERE block_hash IN (%2)")
                           .arg(tableName(), PreparedQuery::bindMarks(slice.size())));
        for (const QString& hash : slice) {
            remove.addBindValue(hash);
        }
        if (!remove.exec()) {
            qDebug() << "[BlockchainStorage] Kept block orders not dropped:" << remove.lastError().text();
        }
    }
}

QHash<QString, BlockTransactionOrder::Listed> BlockTransactionOrder::listsOf(
    const QSqlDatabase& database, const QStringList& blockHashes)
{
    QHash<QString, Listed> lists;
    // Repeated hashes are dropped here, so each block is looked up once and falls into a single
    // slice.
    const QSet<QString> named(blockHashes.cbegin(), blockHashes.cend());
    const QStringList wanted(named.cbegin(), named.cend());
    if (!readKeptLists(database, wanted, &lists)) {
        // A failure in a later slice leaves the lists of earlier slices behind; clearing them
        // makes all the wanted blocks count as missing below.
        lists.clear(); // every block is read from its own text
    }
    QStringList missing;
    for (const QString& hash : wanted) {
        if (!lists.contains(hash)) {
            missing.append(hash);
        }
    }
    if (missing.isEmpty()) {
        return lists;
    }
    // A block that is not stored, could not be read or has no transactions gives no entry here, so
    // its hash is absent from the result.
    const QHash<QString, FromBlock> read = readFromBlocks(database, missing);
    for (auto block = read.cbegin(); block != read.cend(); ++block) {
        lists.insert(block.key(), { block->blockNumber, listText(block->transactionIds) });
    }
    keepWithoutWaiting(database, read);
    return lists;
}

// Kept for the next read; a list that cannot be kept costs only that read its speed. A read
// keeps lists only when the cache file is free to write at once: waiting for another
// connection's write (the ledger's writer holds the cache file too while it stores a block)
// would hold the store's lock, and with it every thread's ledger calls, for the whole busy
// timeout.
void BlockTransactionOrder::keepWithoutWaiting(const QSqlDatabase& database, const QHash<QString, FromBlock>& read)
{
    QSqlQuery timeout(database);
    if (!timeout.exec(QStringLiteral("PRAGMA busy_timeout")) || !timeout.next()) {
        // Without the old timeout there would be nothing to restore, so no list is kept.
        return;
    }
    const int busyTimeout = timeout.value(0).toInt();
    if (!timeout.exec(QStringLiteral("PRAGMA busy_timeout = 0"))) {
        return;
    }
    for (auto block = read.cbegin(); block != read.cend(); ++block) {
        QString errorText;
        if (!remember(
                database, block.key(), block->blockNumber, block->blockBytes, block->transactionIds, &errorText)) {
            qDebug() << "[BlockchainStorage] The order of block" << block.key() << "was not kept:" << errorText;
            // Leaves the loop rather than the method, so the connection's timeout is still
            // restored below.
            break;
        }
    }
    timeout.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(busyTimeout));
}

// The kept lists of the named blocks that stand as their lists were taken: same hash, number
// and length (the length is read from the row's header, not the block's text). A block
// without such a list is left out.
bool BlockTransactionOrder::readKeptLists(
    const QSqlDatabase& database, const QStringList& blockHashes, QHash<QString, Listed>* lists)
{
    for (qsizetype first = 0; first < blockHashes.size(); first += SliceBlocks) {
        const QStringList slice = blockHashes.mid(first, SliceBlocks);
        QSqlQuery query(database);
        query.setForwardOnly(true);
        // A block stored again under the same hash with another length drops out of the join: a
        // list taken at 1200 bytes is not used for a block that now has 1180.
        query.prepare(QStringLiteral("SELECT o.block_hash, o.block_number, o.transaction_ids FROM %1 o "
                                     "JOIN main.blocks b ON b.hash = o.block_hash AND b.number = o.block_number "
                                     "AND length(b.data) = o.block_bytes WHERE o.block_hash IN (%2)")
                          .arg(tableName(), PreparedQuery::bindMarks(slice.size())));
        for (const QString& hash : slice) {
            query.addBindValue(hash);
        }
        if (!query.exec()) {
            qWarning() << "[BlockchainStorage] Failed to read the kept order of blocks:" << query.lastError().text();
            return false;
        }
        while (query.next()) {
            lists->insert(query.value(0).toString(), { query.value(1).toLongLong(), query.value(2).toByteArray() });
        }
    }
    return true;
}

QHash<QString, BlockTransactionOrder::FromBlock> BlockTransactionOrder::readFromBlocks(
    const QSqlDatabase& database, const QStringList& blockHashes)
{
    QHash<QString, FromBlock> whole;
    for (qsizetype first = 0; first < blockHashes.size(); first += SliceBlocks) {
        const QStringList slice = blockHashes.mid(first, SliceBlocks);
        QSqlQuery query(database);
        query.setForwardOnly(true);
        // json_each gives one row per transaction, with its array index as the key. Sorting by
        // hash and then key brings each block's ids in array order, which the index check in the
        // loop relies on.
        query.prepare(QStringLiteral("SELECT b.hash, b.number, CAST(j.key AS INTEGER), "
                                     "json_extract(j.value, '$.transactionId'), length(b.data) "
                                     "FROM blocks b, json_each(CAST(b.data AS TEXT), '$.transactions') j "
                                     "WHERE b.hash IN (%1) ORDER BY b.hash, j.key")
                          .arg(PreparedQuery::bindMarks(slice.size())));
        for (const QString& hash : slice) {
            query.addBindValue(hash);
        }
        if (!query.exec()) {
            qWarning() << "[BlockchainStorage] Failed to read the order of blocks for derived state:"
                       << query.lastError().text();
            // Only the blocks of this slice are lost; the other slices are still read.
            continue;
        }
        QHash<QString, FromBlock> read;
        QSet<QString> partial;
        while (query.next()) {
            const QString hash = query.value(0).toString();
            FromBlock& block = read[hash];
            block.blockNumber = query.value(1).toLongLong();
            block.blockBytes = query.value(4).toLongLong();
            // A list counts only when it is the block's array, element for element.
            if (query.value(2).toLongLong() != block.transactionIds.size()) {
                // With keys 0, 1 and 3 the list holds two ids when key 3 arrives, and 3 is not 2,
                // so the block is marked and left out below.
                partial.insert(hash);
            }
            // A transaction without an id is added as an empty string, so the ids after it keep
            // their index.
            block.transactionIds.append(query.value(3).toString());
        }
        for (auto block = read.cbegin(); block != read.cend(); ++block) {
            if (!partial.contains(block.key())) {
                whole.insert(block.key(), block.value());
            }
        }
    }
    return whole;
}

BlockTransactionOrder::BlockTransactionOrder(const QByteArray& listText)
    : m_text(listText)
{
    // The plain form: ["id","id",...] or [], no escapes, so "," only ever separates ids.
    const qsizetype size = m_text.size();
    const char* text = m_text.constData();
    m_plain = size >= 2 && text[0] == '[' && text[size - 1] == ']' && !m_text.contains('\\');
    if (m_plain && size > 2) {
        // Four characters are needed for the opening and closing quotes to be different ones; in a
        // three-character text a single quote would pass for both.
        m_plain = size >= 4 && text[1] == '"' && text[size - 2] == '"';
        qsizetype begin = 2;
        while (m_plain) {
            const char* close = static_cast<const char*>(std::memchr(text + begin, '"', size_t(size - 1 - begin)));
            if (!close) {
                m_plain = false;
                break;
            }
            const qsizetype end = close - text;
            // Spans are offsets into m_text, so no id is copied. For ["ab","cd"], 11 bytes long,
            // the first closing quote is at 4 and gives begin 2, size 2; the next id starts at 7
            // and closes at 9, which is size - 2, so the scan ends.
            m_plainIds.append({ begin, end - begin });
            if (end == size - 2) {
                break;
            }
            // Between two ids stands exactly ",".
            m_plain = end + 2 < size - 1 && text[end + 1] == ',' && text[end + 2] == '"';
            // The range check above leaves begin at size - 1 or less, so the length passed to
            // memchr cannot go negative.
            begin = end + 3;
        }
    }
    if (m_plain) {
        return;
    }
    // Drops the spans gathered before the scan gave up; from here on only the decoded ids are
    // used.
    m_plainIds.clear();
    // Text that is not a JSON array gives an empty array, and placeOf then answers -1 for any id.
    // An element that is not a string becomes an empty one and still holds its index.
    const QJsonArray ids = QJsonDocument::fromJson(m_text).array();
    for (const QJsonValue& id : ids) {
        m_decodedIds.append(id.toString());
    }
}

qint64 BlockTransactionOrder::placeOf(QStringView transactionId) const
{
    // Both forms count from zero and give the first match, so an id listed twice has its earlier
    // place. In ["ab","cd"], "cd" gives 1 and an unlisted id gives -1.
    if (m_plain) {
        for (qsizetype index = 0; index < m_plainIds.size(); ++index) {
            const Span& id = m_plainIds.at(index);
            if (spellsId(m_text.constData() + id.begin, id.size, transactionId)) {
                return index;
            }
        }
        return -1;
    }
    for (qsizetype index = 0; index < m_decodedIds.size(); ++index) {
        if (m_decodedIds.at(index) == transactionId) {
            return index;
        }
    }
    return -1;
}
