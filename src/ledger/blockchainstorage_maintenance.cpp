// Maintenance of the ledger store, run from the administration tools on the store's own
// thread: statistics, the chain diagnosis and its repair, the consistency check, identity
// repair, the two rebuilds, the cache reset, and the founder every new ledger carries.

#include "ledger/blockchainstorage.h"

#include "ledger/blocktransactionorder.h"
#include "ledger/jsonfields.h"
#include "ledger/ledgerfileswap.h"
#include "ledger/ledgerposition.h"
#include "ledger/proposalbook.h"
#include "ledger/writetransaction.h"

#include "core/firstadminconfig.h"
#include "ledger/merkleroot.h"
#include "ledger/zirovablock.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <memory>

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::JsonFields;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

// The previous hash expected of block 0, which has no parent: checkStoredBlock compares the
// genesis row with it, and the hash repair starts its chain from it.
const QString s_zeroHash = QString(64, QLatin1Char('0'));
// Fills the signature field of the founder's registration. It is plain text that no key has made,
// so a signature check over that transaction has nothing to verify.
const QString s_founderSeedMarker = QStringLiteral("GENESIS_FOUNDER_SEED");
// The creator name handed to createBlock for the blocks re-cut by rebuildBlockchainFromScratch.
// The genesis block of that rebuild comes from createGenesisBlock and does not get it from here.
const QString s_rebuildCreator = QStringLiteral("system-rebuild");
const QString s_deleteAction = QStringLiteral("delete");
// Why a repair or rebuild stopped half-way: the store is being destroyed (shut-down).
const QString s_closingText = QStringLiteral("stopped because the ledger store is closing");
// As many transactions per rebuilt block as the pending pool cuts into one.
constexpr int RebuildBatchSize = 10;
// Enough examples in a summary line to find the rest with a query.
constexpr int SummaryExampleCount = 10;

// The founder's registration carries the genesis time, so every node computes the same id.
QDateTime founderSeedTime()
{
    // The zone is spelled out because the same date and time read in a machine's own zone would be
    // a different instant from one machine to the next, and the founder's registration would no
    // longer agree between nodes.
    return QDateTime(QDate(2025, 1, 1), QTime(0, 0), QTimeZone::utc());
}

// Told by its two user ids and not by its type, with an exact, case-sensitive match. The identity
// check and the identity repair pass such a record over because it names no real user, and the
// rebuild leaves it out because a new genesis block is made.
bool isGenesisRecord(const Transaction& transaction)
{
    return transaction.fromUserId == QLatin1String("SYSTEM")
        && transaction.toUserId == QLatin1String("NETWORK");
}

// The user a transaction is about: the recipient, or the sender when no recipient is given. A
// registration from "u1" with an empty recipient affects "u1". The result is empty when both are,
// so callers test for that before they use it.
QString affectedUserId(const Transaction& transaction)
{
    return transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId;
}

// Both the type and the action must match. A user update with no "action" reads as an empty string
// and so counts as an ordinary update, not as a deletion.
bool deletesUser(const Transaction& transaction)
{
    return transaction.transactionType == ZirovaBlockchain::UserUpdate
        && transaction.data.value(QLatin1String("action")).toString() == s_deleteAction;
}

// One stored block as the diagnosis and the repair read it: the columns, and the header and
// transaction ids of its JSON.
struct StoredBlockRow
{
    quint64 number = 0;
    // The column's value. The JSON holds a copy of its own, and the two can disagree, which is why
    // the checks below look at both.
    QString hash;
    QString previousHash;
    QString merkleRoot;
    // Kept whole so that a repair can replace single keys and write the rest back as it was.
    QJsonObject json;
    BlockHeader header; // from the JSON, at the row's own number
    // Merkle roots are computed from this list as it stands, in the order in which the block gives
    // its transactions; sorting it would change the root.
    QStringList transactionIds;
    QString corruption; // non-empty when the JSON is not a readable block
};

// What a block should hold when its parent's hash is parentHash.
struct ExpectedHashes
{
    QString previousHash;
    QString merkleRoot;
    // Computed over a header that already holds the two values above, so a change in either of
    // them gives a new hash as well.
    QString hash;
};

// The first two kinds appear just in the diagnosis's list of errors; the other three are also
// filed by block number in a map of their own. A new kind needs a case in the switch of
// diagnoseBlockchain.
enum class IssueKind { CorruptPayload, MissingParent, PreviousHash, BlockHash, MerkleRoot };

// One finding about one block. An unreadable block yields a single finding; a readable one can
// yield up to three, one each for its link to the parent, its hash and its Merkle root.
struct BlockIssue
{
    IssueKind kind;
    QString summary; // "Block 3: Merkle root mismatch"
    QString detail; // with the stored and computed values
};

// Stops (false) once the store is closing: a scan of a long chain would hold up shut-down.
bool readStoredBlocks(const QSqlDatabase& db, const BlockchainStorage& storage, const StoreReadGate& gate,
    QList<StoredBlockRow>* rows, QString* errorText)
{
    QSqlQuery query(db);
    // Lets the driver drop rows already passed. Block texts can be large, and the list built here
    // holds their content already.
    query.setForwardOnly(true);
    // The ascending order is relied on by the repair, which must have dealt with a parent before
    // it reaches the child.
    if (!query.exec(QStringLiteral(
            "SELECT number, hash, previous_hash, merkle_root, data FROM blocks ORDER BY number ASC"))) {
        *errorText = query.lastError().text();
        return false;
    }
    while (query.next()) {
        // Asked once per row, so shut-down waits for one block at most and not for the whole scan.
        // Rows read so far stay in the list, and callers must go by the false result and not by
        // what the list holds.
        if (gate.isClosing()) {
            *errorText = s_closingText;
            return false;
        }
        StoredBlockRow row;
        row.number = quint64(query.value(0).toLongLong());
        row.hash = query.value(1).toString();
        row.previousHash = query.value(2).toString();
        row.merkleRoot = query.value(3).toString();
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(query.value(4).toByteArray(), &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            row.corruption = parseError.errorString();
        } else if (!document.isObject()) {
            row.corruption = QStringLiteral("not a JSON object");
        } else {
            // From here on a block may still prove unreadable: blockFromJson can return null for a
            // well-formed object, and the row is then marked corrupt like one that failed to
            // parse.
            row.json = document.object();
            const std::unique_ptr<ZirovaBlock> block(storage.blockFromJson(row.json));
            if (!block) {
                row.corruption = QStringLiteral("no block number");
            } else {
                row.header = block->header();
                // The table's number wins over the one in the JSON. A row stored as 7 whose JSON
                // says 5 is judged as block 7, and needsRewrite notices the differing number in
                // the JSON.
                row.header.blockNumber = row.number;
                for (const Transaction& transaction : block->transactions()) {
                    row.transactionIds.append(transaction.transactionId);
                }
            }
        }
        // Unreadable rows are added too, with their number and columns. Left out, such a block
        // would make its child look as if the parent were missing, and the corruption itself would
        // go unreported.
        rows->append(row);
    }
    return true;
}

// Takes the rest of the header from the stored JSON as it stands and replaces just the link to the
// parent and the Merkle root. It works on a copy, so the row keeps its old values for the
// comparison in needsRewrite and for the log.
ExpectedHashes expectedHashes(const StoredBlockRow& row, const QString& parentHash)
{
    BlockHeader header = row.header;
    header.previousHash = parentHash;
    header.merkleRoot = ZirovaBlockchain::computeMerkleRoot(row.transactionIds);
    // The hash must come last: it covers the header as filled in above, and computed earlier it
    // would still seal the old values.
    return ExpectedHashes { header.previousHash, header.merkleRoot, header.calculateHash() };
}

// The stored value to report: the column when it is wrong, otherwise the JSON's copy.
QString storedValue(const QString& column, const QString& jsonCopy, const QString& expected)
{
    // With "aa" expected, a column "cc" is returned as it is; a column "aa" with a JSON copy "bb"
    // returns "bb"; when both hold "aa", "aa" comes back. The caller therefore finds a mismatch
    // with one comparison whenever either copy is wrong.
    return column != expected ? column : jsonCopy;
}

// parentHash is null when the block before this one is not stored.
QList<BlockIssue> checkStoredBlock(const StoredBlockRow& row, const QString* parentHash)
{
    QList<BlockIssue> issues;
    const QString number = QString::number(row.number);
    // Nothing more can be checked without a header and transaction ids, so this finding stands
    // alone; going on would add mismatches computed from empty fields.
    if (!row.corruption.isEmpty()) {
        const QString text
            = QStringLiteral("Block %1: Corrupt JSON payload - %2").arg(number, row.corruption);
        issues.append({ IssueKind::CorruptPayload, text, text });
        return issues;
    }

    // Block 0 is exempt because it has no parent. A missing parent does not end the check: the
    // block's own hash and Merkle root can still be judged without it.
    if (row.number > 0 && !parentHash) {
        const QString text
            = QStringLiteral("Block %1: Parent block %2 missing").arg(number).arg(row.number - 1);
        issues.append({ IssueKind::MissingParent, text, text });
    } else {
        const QString expected = row.number == 0 ? s_zeroHash : *parentHash;
        const QString stored = storedValue(row.previousHash, row.header.previousHash, expected);
        if (stored != expected) {
            const QString detail = row.number == 0
                ? QStringLiteral("Genesis block has incorrect previous hash: %1 (expected all zeros)")
                      .arg(stored)
                : QStringLiteral("Block %1 previous hash mismatch: stored=%2, expected=%3")
                      .arg(number, stored, expected);
            issues.append({ IssueKind::PreviousHash,
                QStringLiteral("Block %1: Previous hash mismatch").arg(number), detail });
        }
    }

    // Computed from the header as stored, with its stored previous hash and Merkle root, not with
    // the expected ones. This asks whether the block agrees with itself, so a fault in the parent
    // shows up as a previous hash mismatch and not here as well.
    const QString computedHash = row.header.calculateHash();
    const QString storedHash
        = storedValue(row.hash, row.json.value(QLatin1String("hash")).toString(), computedHash);
    if (storedHash != computedHash) {
        issues.append({ IssueKind::BlockHash, QStringLiteral("Block %1: Block hash mismatch").arg(number),
            QStringLiteral("Block %1 hash mismatch: stored=%2, computed=%3")
                .arg(number, storedHash, computedHash) });
    }

    // Computed from the ids in the block's own JSON. The transactions table is not consulted, so
    // rows there that are absent or attached to another block go unnoticed by this check.
    const QString computedMerkle = ZirovaBlockchain::computeMerkleRoot(row.transactionIds);
    const QString storedMerkle = storedValue(row.merkleRoot, row.header.merkleRoot, computedMerkle);
    if (storedMerkle != computedMerkle) {
        issues.append({ IssueKind::MerkleRoot, QStringLiteral("Block %1: Merkle root mismatch").arg(number),
            QStringLiteral("Block %1 merkle root mismatch: stored=%2, computed=%3")
                .arg(number, storedMerkle, computedMerkle) });
    }
    return issues;
}

// Checks every row in order; calls onBlock(row, issues) for each.
template<typename Callback> void checkStoredChain(const QList<StoredBlockRow>& rows, Callback onBlock)
{
    // Filled before any block is checked, with the hash columns as stored and not recomputed. If
    // the hash column of block 5 is altered, block 5 gets a block hash issue and block 6 a
    // previous hash issue, while block 7 is unaffected because block 6's own column is intact.
    QHash<quint64, QString> hashByNumber;
    for (const StoredBlockRow& row : rows) {
        hashByNumber.insert(row.number, row.hash);
    }
    for (const StoredBlockRow& row : rows) {
        // The test for zero comes first because the number is unsigned: 0 - 1 would wrap round to
        // the largest 64-bit value and not mean "no parent".
        const auto parent = row.number > 0 ? hashByNumber.constFind(row.number - 1) : hashByNumber.constEnd();
        // Points into the hash table itself, so hashByNumber must not be changed while the loop
        // runs.
        const QString* parentHash = parent != hashByNumber.constEnd() ? &parent.value() : nullptr;
        onBlock(row, checkStoredBlock(row, parentHash));
    }
}

// Compares the three columns, their three copies in the JSON, and the JSON's block number; one
// difference is enough. A missing or non-numeric block number reads as -1, which cannot match,
// whereas a default of 0 would let it pass on block 0.
bool needsRewrite(const StoredBlockRow& row, const ExpectedHashes& expected)
{
    return row.hash != expected.hash || row.previousHash != expected.previousHash
        || row.merkleRoot != expected.merkleRoot
        || row.json.value(QLatin1String("hash")).toString() != expected.hash
        || row.header.previousHash != expected.previousHash || row.header.merkleRoot != expected.merkleRoot
        || row.json.value(QLatin1String("blockNumber")).toInteger(-1) != qint64(row.number);
}

// Makes up to three changes that belong together: the block's row, its kept transaction order, and
// the rows of its transactions. It must run inside the caller's write transaction, and after a
// false result the caller has to roll back.
bool rewriteBlockRow(
    const QSqlDatabase& db, const StoredBlockRow& row, const ExpectedHashes& expected, QString* errorText)
{
    // Starting from the stored object leaves its other content, the transactions among it,
    // untouched; four keys are overwritten.
    QJsonObject json = row.json;
    json.insert(QLatin1String("hash"), expected.hash);
    json.insert(QLatin1String("previousHash"), expected.previousHash);
    json.insert(QLatin1String("merkleRoot"), expected.merkleRoot);
    json.insert(QLatin1String("blockNumber"), qint64(row.number));

    QSqlQuery update(db);
    update.prepare(QStringLiteral(
        "UPDATE blocks SET hash = ?, previous_hash = ?, merkle_root = ?, data = ? WHERE number = ?"));
    update.addBindValue(expected.hash);
    update.addBindValue(expected.previousHash);
    update.addBindValue(expected.merkleRoot);
    update.addBindValue(JsonFields::compact(json));
    update.addBindValue(qint64(row.number));
    // An update that runs but matches no row is a failure too: the repaired hash would otherwise
    // be passed on to the child without being stored anywhere.
    if (!update.exec() || update.numRowsAffected() != 1) {
        *errorText = QStringLiteral("Block %1: %2").arg(row.number).arg(update.lastError().text());
        return false;
    }
    // The block's text changed: its kept order is taken from it again.
    BlockTransactionOrder::forget(db, { row.hash, expected.hash });
    // The column may already be right while the JSON's copy was wrong. The transactions then point
    // at the correct hash and need no change.
    if (row.hash == expected.hash) {
        return true;
    }
    // Transactions refer to their block by its hash. Without this step those of a rewritten block
    // would keep naming a hash that no block has any more.
    QSqlQuery attach(db);
    attach.prepare(QStringLiteral("UPDATE transactions SET block_hash = ? WHERE block_hash = ?"));
    attach.addBindValue(expected.hash);
    attach.addBindValue(row.hash);
    if (!attach.exec()) {
        *errorText
            = QStringLiteral("Transactions of block %1: %2").arg(row.number).arg(attach.lastError().text());
        return false;
    }
    return true;
}

// Expects a statement that yields a single number. A query that fails is logged and counts as 0,
// so a zero in the statistics is not proof of an empty table.
quint64 countRows(const QSqlDatabase& db, const QString& statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement) || !query.next()) {
        qWarning() << "[BlockchainStorage] Statistics query failed:" << statement << query.lastError().text();
        return 0;
    }
    return quint64(query.value(0).toLongLong());
}

} // namespace

// ---- statistics and diagnosis ----

BlockchainStorage::BlockchainStatistics BlockchainStorage::getStatistics()
{
    BlockchainStatistics statistics;
    QMutexLocker locker(&m_databaseMutex);
    const QSqlDatabase db = database();
    // With the database closed the caller gets the structure as it was constructed, with no sign
    // of failure beyond that.
    if (!db.isOpen()) {
        return statistics;
    }
    statistics.totalBlocks = countRows(db, QStringLiteral("SELECT COUNT(*) FROM blocks"));
    statistics.totalTransactions = countRows(db, QStringLiteral("SELECT COUNT(*) FROM transactions"));
    // The genesis block's system record is no user.
    statistics.totalIdentities
        = countRows(db, QStringLiteral("SELECT COUNT(*) FROM identities WHERE username != 'GENESIS_SYSTEM'"));
    statistics.bannedIdentities
        = countRows(db, QStringLiteral("SELECT COUNT(*) FROM identities WHERE is_banned = 1"));
    statistics.totalCommunities = countRows(db, QStringLiteral("SELECT COUNT(*) FROM communities"));
    QSqlQuery times(db);
    // On an empty table MIN and MAX still give one row, of NULLs, and both times read as 0.
    if (times.exec(QStringLiteral("SELECT MIN(timestamp), MAX(timestamp) FROM blocks")) && times.next()) {
        statistics.firstBlockTime = times.value(0).toLongLong();
        statistics.lastBlockTime = times.value(1).toLongLong();
    }
    QSqlQuery genesis(db);
    if (genesis.exec(QStringLiteral("SELECT hash FROM blocks WHERE number = 0")) && genesis.next()) {
        statistics.genesisHash = genesis.value(0).toString();
    }
    return statistics;
}

BlockchainStorage::BlockchainDiagnostics BlockchainStorage::diagnoseBlockchain()
{
    BlockchainDiagnostics report;
    QList<StoredBlockRow> rows;
    QString errorText;
    bool read = false;
    {
        // The mutex covers the reading alone. Hashing a long chain is done afterwards on the
        // copied rows, so other users of the store do not wait for it.
        QMutexLocker locker(&m_databaseMutex);
        const QSqlDatabase db = database();
        // The comma expression sets the error text and yields false, which sends a closed database
        // down the same failure path as an unreadable table.
        read = db.isOpen() ? readStoredBlocks(db, *this, *m_readGate, &rows, &errorText)
                           : (errorText = QStringLiteral("database not open"), false);
    }
    if (!read) {
        // A scan that could not run proves nothing, so it never reports a sound ledger.
        report.errors.append(QStringLiteral("Failed to query blocks table: ") + errorText);
        qWarning() << "[BlockchainStorage] Blockchain diagnosis failed:" << errorText;
        return report;
    }

    checkStoredChain(rows, [&report](const StoredBlockRow& row, const QList<BlockIssue>& issues) {
        ++report.totalBlocks;
        if (issues.isEmpty()) {
            ++report.validBlocks;
            return;
        }
        // Counted once per block however many issues it has, so valid and corrupt blocks add up to
        // the total while the list of errors can be longer. One block with both a wrong hash and a
        // wrong Merkle root gives 1 corrupt block and 2 errors.
        ++report.corruptBlocks;
        for (const BlockIssue& issue : issues) {
            qWarning().noquote() << "[BlockchainStorage]" << issue.detail;
            report.errors.append(issue.summary);
            switch (issue.kind) {
            case IssueKind::PreviousHash:
                report.previousHashMismatches.insert(row.number, issue.detail);
                break;
            case IssueKind::BlockHash:
                report.blockHashMismatches.insert(row.number, issue.detail);
                break;
            case IssueKind::MerkleRoot:
                report.merkleRootMismatches.insert(row.number, issue.detail);
                break;
            case IssueKind::CorruptPayload:
            case IssueKind::MissingParent:
                break;
            }
        }
    });
    // An empty table has no corrupt block and so counts as valid, with 0 blocks in total.
    report.valid = report.corruptBlocks == 0;
    qInfo().noquote() << QStringLiteral(
        "[BlockchainStorage] Blockchain diagnosis: %1 blocks, %2 valid, %3 corrupt")
                             .arg(report.totalBlocks)
                             .arg(report.validBlocks)
                             .arg(report.corruptBlocks);
    return report;
}

bool BlockchainStorage::repairBlockchainHashes()
{
    if (!m_initialized) {
        qWarning() << "[BlockchainStorage] Cannot repair block hashes: storage not initialized";
        return false;
    }
    // Spares a sound ledger the write transaction. The mutex is free again once the diagnosis
    // returns, so the repair takes none of its findings and reads the rows anew inside its own
    // transaction.
    if (diagnoseBlockchain().valid) {
        qInfo() << "[BlockchainStorage] Block hashes are consistent; nothing to repair";
        return true;
    }

    QString errorText;
    int rewritten = 0;
    bool repaired = false;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        WriteTransaction repair(QStringLiteral("repair_block_hashes"));
        // When the transaction cannot begin, repaired is still false and the failure is reported
        // below along with the others.
        if (repair.begin(db, &errorText)) {
            // Walk up the chain: a block's new hash becomes its child's previous hash, so one
            // repaired block carries its fix through every block after it.
            QList<StoredBlockRow> rows;
            // The whole chain is read before the first update, so no cursor is open on the blocks
            // table while its rows are rewritten.
            repaired = readStoredBlocks(db, *this, *m_readGate, &rows, &errorText);
            QHash<quint64, QString> repairedHashByNumber;
            for (const StoredBlockRow& row : std::as_const(rows)) {
                // Catches both a failed read and a rewrite that failed in the previous round.
                if (!repaired) {
                    break;
                }
                if (m_readGate->isClosing()) {
                    errorText = s_closingText;
                    repaired = false;
                    break;
                }
                // Without a readable header there is no hash to hand on to the next block, so one
                // such block ends the repair and nothing is changed, not even the blocks before
                // it.
                if (!row.corruption.isEmpty()) {
                    errorText
                        = QStringLiteral("Block %1 cannot be read: %2").arg(row.number).arg(row.corruption);
                    repaired = false;
                    break;
                }
                // Looks among the blocks already walked. With blocks 0, 1 and 3 stored, the walk
                // stops at 3, because a made-up parent hash would give a chain that only appears
                // whole.
                if (row.number > 0 && !repairedHashByNumber.contains(row.number - 1)) {
                    errorText = QStringLiteral("Block %1 has no parent block to chain to").arg(row.number);
                    repaired = false;
                    break;
                }
                const QString parentHash
                    = row.number == 0 ? s_zeroHash : repairedHashByNumber.value(row.number - 1);
                const ExpectedHashes expected = expectedHashes(row, parentHash);
                // If the Merkle root of block 2 is wrong in a chain of 5, blocks 0 and 1 already
                // match and are left alone. Block 2 gets a new hash, and blocks 3 and 4 are
                // rewritten because their previous hash changes with it.
                if (needsRewrite(row, expected)) {
                    // The old values stay in the log: a rewrite must not erase what it found.
                    qWarning().noquote()
                        << QStringLiteral(
                               "[BlockchainStorage] Repairing block %1: hash %2 -> %3, previous %4 -> "
                               "%5, merkle root %6 -> %7")
                               .arg(QString::number(row.number), row.hash, expected.hash, row.previousHash,
                                   expected.previousHash, row.merkleRoot, expected.merkleRoot);
                    repaired = rewriteBlockRow(db, row, expected, &errorText);
                    ++rewritten;
                }
                // Recorded for blocks that needed no rewrite as well; the next block would
                // otherwise seem to have no parent.
                repairedHashByNumber.insert(row.number, expected.hash);
            }
            if (repaired) {
                // The commit decides the outcome: a failure here means that none of the rewrites
                // above took effect, and it is reported as such.
                repaired = repair.commit(&errorText);
            } else {
                repair.rollback();
            }
        }
    }
    // Cached blocks hold the old hashes.
    dropBlockCache();

    if (!repaired) {
        qCritical() << "[BlockchainStorage] Block hash repair failed; no block was changed:" << errorText;
        Q_EMIT databaseError(QStringLiteral("repair_block_hashes"), errorText);
        return false;
    }
    qInfo() << "[BlockchainStorage] Block hash repair rewrote" << rewritten << "blocks";
    return true;
}

// ---- validation ----

bool BlockchainStorage::validateBlockchain(quint64 startBlock, bool skipHashValidation)
{
    if (!m_initialized) {
        Q_EMIT validationError(QStringLiteral("blockchain"), QStringLiteral("Storage not initialized"));
        return false;
    }
    // A check that starts midway needs the hash of the block before it. The test for zero also
    // keeps the unsigned subtraction below from wrapping round.
    if (startBlock > 0) {
        bool parentStored = false;
        {
            QMutexLocker locker(&m_databaseMutex);
            QSqlQuery query(database());
            query.prepare(QStringLiteral("SELECT 1 FROM blocks WHERE number = ? LIMIT 1"));
            query.addBindValue(qint64(startBlock - 1));
            parentStored = query.exec() && query.next();
        }
        if (!parentStored) {
            Q_EMIT validationError(QStringLiteral("block_%1").arg(startBlock),
                QStringLiteral("Parent block %1 not found").arg(startBlock - 1));
            return false;
        }
    }

    // Stays true when the hash checks are skipped, and the identity check alone then decides the
    // result.
    bool clean = true;
    if (!skipHashValidation) {
        QList<StoredBlockRow> rows;
        QString errorText;
        bool read = false;
        {
            QMutexLocker locker(&m_databaseMutex);
            read = readStoredBlocks(database(), *this, *m_readGate, &rows, &errorText);
        }
        if (!read) {
            Q_EMIT validationError(
                QStringLiteral("blockchain"), QStringLiteral("Failed to query blocks table: ") + errorText);
            return false;
        }
        // Findings are gathered first and the signals sent once the scan is over and the mutex is
        // free, so a directly connected slot can call back into the store without meeting a lock
        // held here.
        QList<QPair<QString, QString>> found;
        checkStoredChain(
            rows, [&found, startBlock](const StoredBlockRow& row, const QList<BlockIssue>& issues) {
                // Earlier blocks are still read and checked, because the first block asked for
                // needs its parent's hash. With a start of 100, the issues of block 99 are dropped
                // here, but block 100 is still compared with the hash stored for 99.
                if (row.number < startBlock) {
                    return;
                }
                for (const BlockIssue& issue : issues) {
                    found.append({ QString::number(row.number), issue.detail });
                }
            });
        for (const auto& [itemId, error] : std::as_const(found)) {
            Q_EMIT validationError(itemId, error);
        }
        clean = found.isEmpty();
    }
    // The identity check stands on the left so that it runs even after hash issues were found; the
    // other way round, the short-circuit would skip it and its findings would not be reported.
    return checkIdentityConsistency() && clean;
}

// Every identity transaction must have left its mark in the identities table: the user it
// names has a row, unless a later deletion removed it or (for a registration) another user
// won the username.
bool BlockchainStorage::checkIdentityConsistency()
{
    QList<Transaction> transactions;
    QSet<QString> userIds;
    QSet<QString> usernames;
    QString errorText;
    {
        QMutexLocker locker(&m_databaseMutex);
        const QSqlDatabase db = database();
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral(
                "SELECT data FROM transactions WHERE type BETWEEN 1 AND 4 ORDER BY timestamp ASC, id ASC"))) {
            errorText = query.lastError().text();
        }
        // The error text doubles as the stop flag: once an earlier step has set it, the remaining
        // loops and queries are passed over and the failure is reported after the mutex is
        // released.
        while (errorText.isEmpty() && query.next()) {
            const Transaction transaction
                = transactionFromJson(QJsonDocument::fromJson(query.value(0).toByteArray()).object());
            // Rows whose JSON yields no transaction id are left out, since an issue could not name
            // them.
            if (!transaction.transactionId.isEmpty()) {
                transactions.append(transaction);
            }
        }
        QSqlQuery identities(db);
        identities.setForwardOnly(true);
        if (errorText.isEmpty()
            && !identities.exec(QStringLiteral("SELECT user_id, username FROM identities"))) {
            errorText = identities.lastError().text();
        }
        while (errorText.isEmpty() && identities.next()) {
            userIds.insert(identities.value(0).toString());
            usernames.insert(identities.value(1).toString());
        }
    }
    if (!errorText.isEmpty()) {
        Q_EMIT validationError(QStringLiteral("identity_consistency"),
            QStringLiteral("Failed to read identity transactions: ") + errorText);
        return false;
    }

    // Gathered over the whole history before anything is judged, whatever the order of the rows.
    // An account that was ever deleted is therefore not reported, even if it registered again
    // later.
    QSet<QString> deletedUserIds;
    for (const Transaction& transaction : std::as_const(transactions)) {
        // Uses the recipient alone and not affectedUserId: for a deletion without a recipient,
        // that would fall back to the sender and count the one who asked for it as deleted.
        if (deletesUser(transaction) && !transaction.toUserId.isEmpty()) {
            deletedUserIds.insert(transaction.toUserId);
        }
    }
    QStringList issues;
    for (const Transaction& transaction : std::as_const(transactions)) {
        const QString userId = affectedUserId(transaction);
        if (isGenesisRecord(transaction) || userId.isEmpty() || deletedUserIds.contains(userId)
            || userIds.contains(userId)) {
            continue;
        }
        // Excuses a registration alone. Another type of transaction that names a user without a
        // row is an issue even if someone holds a matching username.
        if (transaction.transactionType == ZirovaBlockchain::UserRegistration
            && usernames.contains(transaction.data.value(QLatin1String("username")).toString())) {
            continue;
        }
        issues.append(QStringLiteral("transaction %1 (type %2) names user %3, who has no identity")
                          .arg(transaction.transactionId)
                          .arg(int(transaction.transactionType))
                          .arg(userId));
    }
    if (issues.isEmpty()) {
        return true;
    }
    // With 25 issues, the first 10 are spelled out and followed by "; ...", while the message
    // still gives the count as 25.
    QString examples = issues.mid(0, SummaryExampleCount).join(QLatin1String("; "));
    if (issues.size() > SummaryExampleCount) {
        examples += QStringLiteral("; ...");
    }
    qWarning().noquote() << "[BlockchainStorage] Identity consistency issues:" << issues.size();
    Q_EMIT validationError(QStringLiteral("identity_consistency"),
        QStringLiteral("Found %1 identity consistency issues: %2").arg(issues.size()).arg(examples));
    return false;
}

// ---- identity repair ----

bool BlockchainStorage::repairIdentityDatabase()
{
    if (!m_initialized) {
        qWarning() << "[BlockchainStorage] Cannot repair identities: storage not initialized";
        return false;
    }
    QStringList changedUserIds;
    int restored = 0;
    int present = 0;
    int skipped = 0;
    int failed = 0;
    QString errorText;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        QList<Transaction> registrations;
        QSet<QString> deletedUserIds;
        // The registrations are read inside the unit that writes what follows from them.
        WriteTransaction repair(QStringLiteral("repair_identities"));
        repair.begin(db, &errorText);
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (errorText.isEmpty() && !query.exec(QStringLiteral(
                "SELECT data FROM transactions WHERE type IN (1, 2) ORDER BY timestamp ASC, id ASC"))) {
            errorText = query.lastError().text();
        }
        while (errorText.isEmpty() && query.next()) {
            const Transaction transaction
                = transactionFromJson(QJsonDocument::fromJson(query.value(0).toByteArray()).object());
            if (transaction.transactionType == ZirovaBlockchain::UserRegistration) {
                registrations.append(transaction);
            } else if (deletesUser(transaction)) {
                deletedUserIds.insert(transaction.toUserId);
            }
        }
        // Ends the read on this connection before the writes below and before the commit or
        // rollback, which an unfinished SELECT can get in the way of in SQLite.
        query.finish();
        if (!errorText.isEmpty()) {
            repair.rollback();
            qWarning() << "[BlockchainStorage] Identity repair could not read the registrations:"
                       << errorText;
            return false;
        }

        for (const Transaction& registration : std::as_const(registrations)) {
            if (m_readGate->isClosing()) {
                errorText = s_closingText;
                break;
            }
            const QString userId = affectedUserId(registration);
            const QString username = registration.data.value(QLatin1String("username")).toString();
            // These have nothing to restore and are not failures: the system record, registrations
            // that name no user or no username, and users deleted at some point in the ledger.
            if (isGenesisRecord(registration) || userId.isEmpty() || username.isEmpty()
                || deletedUserIds.contains(userId)) {
                ++skipped;
                continue;
            }
            // An empty result can mean that there is no row or that the query failed. The flag
            // tells the two apart, so that an unreadable row is counted as a failure and not
            // recomputed as if it were missing.
            bool queryFailed = false;
            if (!readIdentityRowLocked(userId, &queryFailed).userId.isEmpty()) {
                ++present;
                continue;
            }
            if (queryFailed) {
                ++failed;
                continue;
            }
            QStringList changed;
            if (recomputeIdentityLocked(userId, changed)) {
                ++restored;
                // Takes over what the recomputation reports as changed, which may go beyond this
                // one user; the signals after the commit are sent from this list.
                changedUserIds.append(changed);
            } else if (!usernameHolderLocked(username, userId).isEmpty()) {
                // An earlier registration holds the name; every node keeps that one.
                ++skipped;
            } else {
                qWarning() << "[BlockchainStorage] Identity repair could not restore" << userId << username;
                ++failed;
            }
        }
        // A stop for shut-down leaves the error text set, so the commit is not even tried. Either
        // way the restored rows are undone, and the count and the list of ids go with them: no
        // signal may announce an identity that was rolled back.
        if (!errorText.isEmpty() || !repair.commit(&errorText)) {
            repair.rollback();
            changedUserIds.clear();
            restored = 0;
            ++failed;
        }
    }
    // Runs after the mutex is released. Several recomputations can report the same user, who is to
    // be announced once.
    changedUserIds.removeDuplicates();
    for (const QString& userId : std::as_const(changedUserIds)) {
        Q_EMIT identityStored(userId);
    }
    qInfo().noquote() << QStringLiteral(
        "[BlockchainStorage] Identity repair: %1 restored, %2 already present, "
        "%3 skipped, %4 failed")
                             .arg(restored)
                             .arg(present)
                             .arg(skipped)
                             .arg(failed)
                      << errorText;
    return failed == 0;
}

// ---- rebuilds ----

bool BlockchainStorage::rebuildBlockchainFromScratch()
{
    if (!m_initialized) {
        qWarning() << "[BlockchainStorage] Cannot rebuild: storage not initialized";
        return false;
    }
    // Checked before anything changes: without a key no block can be cut.
    if (!m_cryptoManager || m_localValidatorKeyPair.publicKey.isEmpty()
        || m_localValidatorKeyPair.privateKey.isEmpty()) {
        qWarning()
            << "[BlockchainStorage] No local validator keypair available for signing — cannot create block";
        return false;
    }
    qWarning() << "[BlockchainStorage] Rebuilding the blockchain from its stored transactions";

    // Re-cut in the ledger's own order (blocks, places in them, then pending rows as the store
    // took them): ordering by the times senders claim would let a backdated transaction move
    // ahead of the one that took its sender's right away.
    QList<QPair<LedgerPosition, QByteArray>> rows;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT t.data, %1, t.id, t.rowid FROM %2")
                            .arg(LedgerPosition::columns(), LedgerPosition::fromClause()))) {
            qCritical() << "[BlockchainStorage] Rebuild failed reading transactions:"
                        << query.lastError().text();
            return false;
        }
        while (query.next()) {
            // The position's columns take places 1 to 3 of the result, so t.id is at 4 and t.rowid
            // at 5. A change in the number of columns LedgerPosition selects would shift both.
            LedgerPosition position = LedgerPosition::fromQuery(query, 1, query.value(4).toString());
            // Pending rows have no place in a block, so their row number in the table serves as
            // their order among themselves. It takes the place of what fromQuery set.
            if (position.isPending()) {
                position.pendingOrder = query.value(5).toLongLong();
            }
            rows.append({ position, query.value(0).toByteArray() });
        }
    }
    // Being stable, the sort leaves rows that compare as equal in the order in which they were
    // read.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& left, const auto& right) { return left.first < right.first; });
    QList<Transaction> packable;
    int leftPending = 0;
    for (const auto& row : std::as_const(rows)) {
        const Transaction transaction = transactionFromJson(QJsonDocument::fromJson(row.second).object());
        if (isGenesisRecord(transaction)) {
            continue; // the new genesis block carries it
        }
        if (transaction.isValid()) {
            packable.append(transaction);
        } else {
            // No block may carry it; its row stays, pending, so nothing is lost.
            ++leftPending;
        }
    }

    // Made before anything is deleted, so a failure here leaves the old chain as it was, with no
    // transaction to roll back.
    const std::unique_ptr<ZirovaBlock> genesis(createGenesisBlock());
    if (!genesis) {
        qCritical() << "[BlockchainStorage] Rebuild failed: no genesis block";
        return false;
    }

    // The whole rebuild is one SQL transaction on the store's connection. The database mutex
    // is let go between blocks only because createBlock takes it itself; it reads the new
    // chain through the same connection, inside the open transaction.
    dropBlockCache();
    QString errorText;
    bool rebuilt = false;
    QList<QPair<QString, quint64>> storedBlocks;
    // Declared outside the locked sections because it spans them all: begun in the first, still
    // open while the blocks are cut, and committed or rolled back in the last.
    WriteTransaction rebuild(QStringLiteral("rebuild_blocks"));
    {
        QMutexLocker locker(&m_databaseMutex);
        rebuilt = rebuild.begin(database(), &errorText);
        // The chain of && stops at the first failure, and the rollback below then undoes the steps
        // before it. Detaching every transaction first is what leaves the malformed ones pending,
        // since nothing attaches them again.
        rebuilt = rebuilt && execLocked(QStringLiteral("DELETE FROM blocks"), &errorText)
            && execLocked(QStringLiteral("UPDATE transactions SET block_hash = NULL"), &errorText)
            && attachBlockLocked(genesis.get(), &errorText);
    }
    if (rebuilt) {
        storedBlocks.append({ genesis->hash(), 0 });
    }
    // With 23 transactions the offsets are 0, 10 and 20, giving blocks of 10, 10 and 3; with the
    // genesis block that makes 4 stored blocks. With none to pack, the new chain is the genesis
    // block alone.
    for (qsizetype offset = 0; rebuilt && offset < packable.size(); offset += RebuildBatchSize) {
        if (m_readGate->isClosing()) {
            errorText = s_closingText;
            rebuilt = false;
            break;
        }
        const std::unique_ptr<ZirovaBlock> block(
            createBlock(packable.mid(offset, RebuildBatchSize), s_rebuildCreator));
        if (!block || !block->isValid()) {
            // The list includes the genesis block, so its size is the number the failed block
            // would have had: 1 for the first one after genesis.
            errorText = QStringLiteral("block %1 could not be created").arg(storedBlocks.size());
            rebuilt = false;
            break;
        }
        QMutexLocker locker(&m_databaseMutex);
        rebuilt = attachBlockLocked(block.get(), &errorText);
        if (rebuilt) {
            storedBlocks.append({ block->hash(), block->blockNumber() });
        }
    }
    {
        QMutexLocker locker(&m_databaseMutex);
        if (rebuilt) {
            rebuilt = rebuild.commit(&errorText);
        } else {
            rebuild.rollback();
        }
    }
    // Done a second time, whatever the outcome: a block cached while the transaction was open may
    // have been rolled back since.
    dropBlockCache();

    if (!rebuilt) {
        qCritical() << "[BlockchainStorage] Rebuild failed; the previous chain is kept:" << errorText;
        Q_EMIT databaseError(QStringLiteral("rebuild_blockchain"), errorText);
        return false;
    }
    qInfo() << "[BlockchainStorage] Rebuild stored" << storedBlocks.size() << "blocks carrying"
            << packable.size() << "transactions;" << leftPending << "malformed transactions left pending";
    // Announced after the commit and not as the blocks are cut, because until then a later failure
    // could still take them away again.
    for (const auto& [hash, number] : std::as_const(storedBlocks)) {
        Q_EMIT blockStored(hash, number);
    }
    resetPoolAndCaches();
    // Reloading the pool may start the block timer, which only the store's thread can do: a
    // rebuild run on a worker hands it over and does not wait.
    if (QThread::currentThread() == thread()) {
        reloadPendingTransactionsFromDatabase();
    } else {
        QMetaObject::invokeMethod(
            this, [this] { reloadPendingTransactionsFromDatabase(); }, Qt::QueuedConnection);
    }
    return true;
}

// Stores the block's row and points the existing transaction rows at its hash; their own content
// is not touched. The caller holds the mutex and has a write transaction open, and must roll back
// on false, since some rows may have been attached by then.
bool BlockchainStorage::attachBlockLocked(const ZirovaBlock* block, QString* errorText)
{
    if (!insertBlockRowLocked(block, errorText)) {
        *errorText = QStringLiteral("block %1: %2").arg(block->blockNumber()).arg(*errorText);
        return false;
    }
    const QSqlDatabase db = database();
    for (const Transaction& transaction : block->transactions()) {
        QSqlQuery attach(db);
        attach.prepare(QStringLiteral("UPDATE transactions SET block_hash = ? WHERE id = ?"));
        attach.addBindValue(block->hash());
        attach.addBindValue(transaction.transactionId);
        if (!attach.exec()) {
            *errorText = QStringLiteral("transaction %1: %2")
                             .arg(transaction.transactionId, attach.lastError().text());
            return false;
        }
        // The id matched its row and the block hash is set. Anything else goes on to write the row
        // from the block's own copy of the transaction.
        if (attach.numRowsAffected() == 1) {
            continue;
        }
        // Only the genesis transaction may be missing (a ledger that lost its row).
        StoreNotifications ignored;
        // The write reports trouble in two ways, by its result and through this flag; either one
        // ends the attachment, as a block must not be kept with a transaction that is not attached
        // to it.
        bool attachFailed = false;
        if (!writeTransactionRowLocked(transaction, block->hash(), ignored, errorText, &attachFailed)
            || attachFailed) {
            return false;
        }
    }
    return true;
}

bool BlockchainStorage::nuclearRebuildBlockchain()
{
    if (QThread::currentThread() != thread()) {
        // Closing and reopening here would leave the store's own connection to this thread
        // and its timers out of reach of their own.
        qCritical() << "[BlockchainStorage] Nuclear rebuild refused: called off the store's thread";
        return false;
    }
    qWarning() << "[BlockchainStorage] NUCLEAR REBUILD: setting the ledger aside and starting a fresh one";
    // Held from before the database is closed until the new one is open, so that another thread
    // using this mutex does not come upon the store in between.
    QMutexLocker locker(&m_databaseMutex);
    m_initialized = false;
    closeDatabase();
    // Before anything is stored again: a cached block of the old ledger would pass for stored.
    resetPoolAndCaches();
    const QString path = databasePath();

    // The fresh ledger must not be a copy of the seed file.
    const QString starter = starterDatabasePath();
    if (QFileInfo::exists(starter)) {
        if (QFile::remove(starter)) {
            qInfo() << "[BlockchainStorage] Removed starter database" << starter;
        } else {
            qWarning() << "[BlockchainStorage] Could not remove starter database" << starter;
        }
    }

    QString errorText;
    // Without a ledger file there is nothing to set aside, and a new one is opened straight away.
    if (QFileInfo::exists(path)) {
        QString archivedPath;
        if (!LedgerFileSwap::setAside(path, &archivedPath)) {
            // The old file is still in its place, so it is opened again. The call returns false in
            // either case; m_initialized shows whether the store can be used afterwards.
            if (openDatabase(&errorText)) {
                m_initialized = true;
                qWarning()
                    << "[BlockchainStorage] Nuclear rebuild abandoned; the existing ledger stays in use";
            } else {
                qCritical()
                    << "[BlockchainStorage] Nuclear rebuild abandoned and the ledger could not be reopened:"
                    << errorText;
            }
            return false;
        }
        qInfo() << "[BlockchainStorage] Old ledger archived as" << archivedPath;
    }

    if (!openDatabase(&errorText)) {
        qCritical() << "[BlockchainStorage] Nuclear rebuild could not create a fresh ledger:" << errorText;
        return false;
    }
    // Let go before prepareOpenedLedger, which is called without the mutex here just as it is
    // after a file swap.
    locker.unlock();

    if (!prepareOpenedLedger()) {
        qCritical() << "[BlockchainStorage] Nuclear rebuild failed to process the genesis block";
        QMutexLocker closer(&m_databaseMutex);
        closeDatabase();
        return false;
    }
    qInfo() << "[BlockchainStorage] Nuclear rebuild complete; fresh ledger at" << path;
    announceReplacedLedger();
    return true;
}

bool BlockchainStorage::adoptFreshLedger(
    const QString& freshPath, std::function<bool(QString* errorText)> prepare)
{
    // Refuses a store that is not ready and a second swap while one is running: both would work on
    // the same database files.
    if (!m_initialized || (m_fileSwap && m_fileSwap->isRunning())) {
        return false;
    }
    // Created on first use and kept, so that the two signals are connected once. Connecting them
    // on each attempt would run the handlers several times for one swap.
    if (!m_fileSwap) {
        m_fileSwap = std::make_unique<LedgerFileSwap>(m_ledgerDatabase);
        connect(m_fileSwap.get(), &LedgerFileSwap::prepared, this, &BlockchainStorage::onFreshLedgerPrepared);
        connect(m_fileSwap.get(), &LedgerFileSwap::finished, this, &BlockchainStorage::onFreshLedgerSwapped);
    }
    // True means no more than that the preparation has started. It goes on through
    // onFreshLedgerPrepared, which hands the files over, to onFreshLedgerSwapped; the outcome
    // arrives with the freshLedgerAdopted signal.
    return m_fileSwap->start(freshPath, std::move(prepare));
}

void BlockchainStorage::onFreshLedgerPrepared(bool ready, const QString& errorText)
{
    // Nothing has been taken away yet at this point: the store is still initialised on its old
    // ledger and carries on with it.
    if (!ready) {
        const QString problem = QStringLiteral("A fresh ledger could not be prepared: %1").arg(errorText);
        qCritical().noquote() << "[BlockchainStorage]" << problem;
        Q_EMIT freshLedgerAdopted(false, QString(), problem);
        return;
    }
    // Until the swap has ended, every operation finds the store not initialised, and nothing
    // cached from the old ledger may pass for stored in the fresh one.
    m_initialized = false;
    resetPoolAndCaches();
    // Comes after the flag is cleared and the caches are emptied; once the files are handed over,
    // nothing here may still rely on the old ledger.
    m_fileSwap->handOver();
    Q_EMIT freshLedgerSwapping();
}

// Ends in one of three ways, each with one freshLedgerAdopted signal: the swap failed and the old
// ledger is taken up again, the fresh ledger cannot be used and is closed, or the fresh one is in
// place.
void BlockchainStorage::onFreshLedgerSwapped(
    bool swapped, const QString& archivedPath, const QString& errorText)
{
    if (!swapped) {
        // The old ledger, put back: in use again with its pool, as before the attempt.
        if (m_ledgerDatabase.isOpen() && !prepareOpenedLedger(false)) {
            QMutexLocker closer(&m_databaseMutex);
            closeDatabase();
        }
        qCritical().noquote() << "[BlockchainStorage]" << errorText;
        Q_EMIT freshLedgerAdopted(false, QString(), errorText);
        return;
    }
    // The pool's transactions are checked in a later pass, so this one stays short.
    if (!prepareOpenedLedger(false)) {
        QMutexLocker closer(&m_databaseMutex);
        closeDatabase();
        const QString problem = QStringLiteral("The fresh ledger has no usable genesis block.");
        qCritical().noquote() << "[BlockchainStorage]" << problem;
        Q_EMIT freshLedgerAdopted(false, QString(), problem);
        return;
    }
    qInfo().noquote() << "[BlockchainStorage] Fresh ledger in place at" << databasePath()
                      << "; old ledger archived as" << archivedPath;
    // Sent before the success signal, so that listeners have heard of the replaced ledger, and the
    // old aliases are gone, by the time the adoption is announced.
    announceReplacedLedger();
    Q_EMIT freshLedgerAdopted(true, archivedPath, QString());
}

// Empties what is held in memory and changes no row. Pending transactions remain in the table;
// after a rebuild they return to the pool through reloadPendingTransactionsFromDatabase.
void BlockchainStorage::resetPoolAndCaches()
{
    clearCache();
    m_validatorRegistry.clearCache();
    m_proposalBook->clearCache();
    m_pendingPool.clear();
    // A timer can be stopped only by its own thread; a rebuild on a worker asks it to.
    if (QThread::currentThread() == m_blockTimer->thread()) {
        m_blockTimer->stop();
    } else {
        // The request is queued, so the timer may still be active when this returns on a worker
        // thread.
        QMetaObject::invokeMethod(m_blockTimer, qOverload<>(&QTimer::stop), Qt::QueuedConnection);
    }
}

void BlockchainStorage::announceReplacedLedger()
{
    // The caches and the pool went when the old ledger was let go; the aliases stay until
    // here, so that an old ledger put back keeps its own.
    m_userAliases.clear();
    Q_EMIT ledgerReplaced();
}

// ---- caches and reassignment ----

void BlockchainStorage::clearCache()
{
    // The cache owns its blocks through plain pointers: they must be deleted before the table is
    // cleared or they would leak. A pointer taken from the cache earlier is invalid after this.
    qDeleteAll(m_blockCache);
    m_blockCache.clear();
    m_transactionCache.clear();
    m_identityCache.clear();
    m_cacheAccessTimes.clear();
    // Administrator rights and the knowledge of what blocks placed are drawn from the ledger like
    // the caches above, so they must go with them or they would describe a chain that is no longer
    // there.
    m_administratorRights.invalidate();
    forgetWhatBlocksPlaced();
    qInfo() << "[BlockchainStorage] All in-memory caches cleared";
}

bool BlockchainStorage::reassignTransactions(const QList<QString>& oldUserIds, const QString& newUserId)
{
    if (!m_initialized || oldUserIds.isEmpty() || newUserId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot reassign transactions: invalid parameters";
        return false;
    }
    // Rewriting the rows would change what their ids and signatures cover, and every peer
    // would then refuse the blocks that carry them: the old ids become aliases instead.
    bool allRecorded = true;
    int recorded = 0;
    for (const QString& oldUserId : oldUserIds) {
        // Skipped without counting as a failure: an empty id names no one, and an account cannot
        // be an alias of itself.
        if (oldUserId.isEmpty() || oldUserId == newUserId) {
            continue;
        }
        // One refused alias does not hold up the others. Of three old ids with the second refused,
        // two are recorded and the result is still false, so false does not mean that nothing
        // changed.
        if (!m_userAliases.add(oldUserId, newUserId)) {
            qWarning() << "[BlockchainStorage] Cannot make" << oldUserId << "an alias of" << newUserId;
            allRecorded = false;
            continue;
        }
        ++recorded;
    }
    qInfo() << "[BlockchainStorage] Reassigned the transactions of" << recorded << "accounts to" << newUserId;
    return allRecorded;
}

// Looks up the aliases that reassignTransactions records; this is how the old ids lead to the
// account that was kept.
QString BlockchainStorage::canonicalUserId(const QString& userId) const
{
    return m_userAliases.keptIdOf(userId);
}

// ---- founder seed ----

Transaction BlockchainStorage::founderSeedTransaction()
{
    Transaction registration;
    registration.fromUserId = FirstAdminConfig::founderUserId();
    // The founder is both sender and recipient, as no earlier account exists that could have
    // registered them.
    registration.toUserId = registration.fromUserId;
    registration.transactionType = ZirovaBlockchain::UserRegistration;
    registration.timestamp = founderSeedTime();
    registration.data = QJsonObject { { QStringLiteral("username"), FirstAdminConfig::founderUsername() },
        { QStringLiteral("displayName"), FirstAdminConfig::founderDisplayName() },
        { QStringLiteral("publicKey"), FirstAdminConfig::founderPublicKeyPem() },
        { QStringLiteral("isZirovaNetAdmin"), true }, { QStringLiteral("isVerified"), true } };
    registration.signature = s_founderSeedMarker;
    // Computed last, from the filled-in transaction. Setting a field that the id covers after this
    // line would leave the id out of step with the content.
    registration.transactionId = registration.calculateTransactionId();
    return registration;
}

bool BlockchainStorage::seedFounder()
{
    const Transaction registration = founderSeedTransaction();
    // Checked before anything is stored. A founder with no id, no username or a key that does not
    // match is refused here, as the first administrator of a new ledger would otherwise be an
    // account nobody can use as intended.
    if (registration.fromUserId.isEmpty()
        || registration.data.value(QLatin1String("username")).toString().isEmpty()
        || !FirstAdminConfig::verifyFounderIdentity(
            registration.fromUserId, FirstAdminConfig::founderPublicKeyPem().toUtf8())) {
        qCritical()
            << "[BlockchainStorage] The configured founder is incomplete or its key does not match the "
               "pinned fingerprint; founder not seeded";
        return false;
    }
    if (!storeTransactionImpl(registration, Trusted, QString(), true)) {
        qCritical() << "[BlockchainStorage] Failed to seed the founder registration";
        return false;
    }
    qInfo() << "[BlockchainStorage] Founder seeded:" << registration.fromUserId << registration.transactionId;
    return true;
}

// Goes by the number of rows and not by what they hold: one block with one transaction gives true,
// and so does an empty ledger. With two or more of either, the count stops at 2 and the answer is
// false. A failed query also gives false.
bool BlockchainStorage::holdsOnlyGenesis()
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    // Counts no further than two: counting every row of a long history at each start read
    // the whole table for an answer its first two rows give.
    return query.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM transactions LIMIT 2)) <= 1 "
                                     "AND (SELECT COUNT(*) FROM (SELECT 1 FROM blocks LIMIT 2)) <= 1"))
        && query.next() && query.value(0).toBool();
}
