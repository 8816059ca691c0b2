// The receiving end of a pull: answers to this node's own "sync_request"s are stored, a peer
// on another branch is detected, the two branches are compared the same way on every node,
// and a winning peer branch replaces the local one in one SQL transaction.
//
// Nothing of an answer is trusted before it is checked: the answer must match a request this
// node sent to that peer, every block must link to the one before it and pass the block
// store's validation (known validator, signature, recomputed hash and Merkle root), and only
// then may local blocks be reverted, never deeper than s_maxReorgDepth.

#include "ledger/blockchainstorage.h"

#include "ledger/backgroundchecks.h"
#include "ledger/ledgerlogging.h"
#include "ledger/preparedquery.h"
#include "ledger/zirovablock.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

constexpr int s_maxBlocksPerAnswer = 100;
// The deepest fork this node settles; deeper divergence keeps the local chain.
constexpr quint64 s_maxReorgDepth = 64;
constexpr int s_maxProcessedResponses = 4096;
constexpr int s_maxRequestIdLength = 128;

using OwnedBlocks = std::vector<std::unique_ptr<ZirovaBlock>>;

QList<ZirovaBlock*> pointersOf(const OwnedBlocks& blocks, size_t from = 0)
{
    QList<ZirovaBlock*> pointers;
    for (size_t index = from; index < blocks.size(); ++index) {
        pointers.append(blocks[index].get());
    }
    return pointers;
}

} // namespace

bool BlockchainStorage::peerChainWins(
    quint64 peerHeight, const QString& peerTipHash, quint64 localHeight, const QString& localTipHash)
{
    if (peerHeight != localHeight) {
        return peerHeight > localHeight;
    }
    return peerTipHash < localTipHash;
}

void BlockchainStorage::requestForkProbe(const QString& peerId)
{
    // The blocks from s_maxReorgDepth below the tip on: enough to find a fork point within
    // reach, and to see the peer's branch reach past the local tip when it is longer.
    const quint64 height = getBlockchainHeight();
    const quint64 start = height >= s_maxReorgDepth ? height - s_maxReorgDepth + 1 : 1;
    qDebug() << "[BlockchainStorage] Requesting blocks from" << start << "to find common ancestor";
    sendSyncRequest(peerId, start, s_maxBlocksPerAnswer, true, true);
}

void BlockchainStorage::onSyncResponse(const QString& peerId, const QJsonObject& response)
{
    qDebug() << "[BlockchainStorage] onSyncResponse called! peerId =" << peerId;
    if (!m_initialized) {
        qDebug() << "[BlockchainStorage] onSyncResponse: not initialized, ignoring";
        return;
    }

    const QJsonValue requestIdValue = response.value(QStringLiteral("request_id"));
    const QJsonValue latestHashValue = response.value(QStringLiteral("latest_block_hash"));
    const QJsonValue blocksValue = response.value(QStringLiteral("blocks"));
    const QJsonValue hasMoreValue = response.value(QStringLiteral("has_more"));
    qint64 startBlock = 0;
    qint64 peerHeight = 0;
    const bool readable = requestIdValue.isString()
        && (latestHashValue.isUndefined() || latestHashValue.isString())
        && (blocksValue.isUndefined() || blocksValue.isArray())
        && (hasMoreValue.isUndefined() || hasMoreValue.isBool())
        && readSyncInteger(response.value(QStringLiteral("start_block")), 0, &startBlock)
        && readSyncInteger(response.value(QStringLiteral("latest_block_number")), 0, &peerHeight)
        && peerHeight >= 0 && blocksValue.toArray().size() <= s_maxBlocksPerAnswer
        && requestIdValue.toString().size() <= s_maxRequestIdLength;
    if (!readable) {
        qWarning() << "[BlockchainStorage] Ignoring malformed sync_response from" << peerId;
        return;
    }
    const QString requestId = requestIdValue.toString();
    const QString peerTipHash = latestHashValue.toString();
    const QJsonArray blocks = blocksValue.toArray();
    const bool hasMore = hasMoreValue.toBool();

    const QString responseKey = peerId + QLatin1Char('|') + requestId;
    if (m_processedSyncResponses.contains(responseKey)) {
        qDebug() << "[BlockchainStorage] Ignoring duplicate sync_response" << requestId << "from" << peerId
                 << "(already processed)";
        return;
    }
    OutstandingSyncRequest request;
    if (!takeSyncRequest(peerId, requestId, &request)) {
        qWarning() << "[BlockchainStorage] Ignoring unsolicited sync_response from" << peerId
                   << "- no request" << requestId.left(40) << "is outstanding for it";
        return;
    }
    if (m_processedSyncResponses.size() >= s_maxProcessedResponses) {
        m_processedSyncResponses.clear();
    }
    m_processedSyncResponses.insert(responseKey);
    // This answer ends the wait on that peer: a follow-up may go out at once.
    m_lastBlockRequestTime.remove(peerId);

    const quint64 localHeight = getBlockchainHeight();
    const QString localTipHash = getLatestBlockHash();
    qDebug() << "[BlockchainStorage] onSyncResponse: block_count =" << blocks.size()
             << "request=" << requestId << "start_block=" << startBlock << "peer_height=" << peerHeight
             << "peer_hash=" << shortHash(peerTipHash) << "my_height=" << localHeight
             << "my_hash=" << shortHash(localTipHash);

    // The validator key an answer may carry is for information only: a peer's word replaces
    // no stored key (block keys come from the validators table).
    if (response.contains(QStringLiteral("validatorPublicKey"))) {
        qDebug() << "[BlockchainStorage] onSyncResponse: syncValidatorId="
                 << response.value(QStringLiteral("validatorUserId")).toString().left(64)
                 << "syncValidatorKeyPresent= true (not used)";
    }

    if (request.forkProbe) {
        settleFork(peerId, blocks, hasMore);
        return;
    }

    if (localHeight > 0 && static_cast<quint64>(peerHeight) == localHeight && !peerTipHash.isEmpty()
        && !localTipHash.isEmpty() && peerTipHash != localTipHash) {
        qWarning() << "[BlockchainStorage] DIVERGENCE DETECTED! Same height" << localHeight
                   << "but different hashes: mine=" << localTipHash.left(12)
                   << "... peer=" << peerTipHash.left(12) << "...";
        requestForkProbe(peerId);
        return;
    }

    if (blocks.isEmpty()) {
        qDebug() << "[BlockchainStorage] Received empty sync response from" << peerId;
    }
    storeSyncedBlocks(peerId, blocks, hasMore);
}

void BlockchainStorage::storeSyncedBlocks(
    const QString& peerId, const QJsonArray& blocks, bool hasMore, bool mayProbe)
{
    // Only blocks this node holds afterwards (stored now or known) move the pull on: a
    // number a peer merely names never does.
    quint64 highestAccepted = 0;
    quint64 localHeight = getBlockchainHeight();
    int stored = 0;
    bool complete = true;
    bool forked = false;
    // The hash of block (previousNumber) as this node now holds it, once known.
    QString previousHash;
    quint64 previousNumber = 0;
    bool previousKnown = false;

    // The whole answer is one SQL transaction: one commit instead of one per block. Each
    // block still has its own savepoint inside it, so a refused block takes back only
    // itself and the blocks before it stay. Nothing is announced before the commit.
    OwnedBlocks storedBlocks;
    QList<StoredBlockFollowUp> followUps;
    qint64 autoCheckpointPages = -1;
    const bool unit = beginSyncAnswer(&autoCheckpointPages);
    OwnedBlocks received;
    for (const QJsonValue& entry : blocks) {
        if (!entry.isObject()) {
            continue;
        }
        std::unique_ptr<ZirovaBlock> block(blockFromJson(entry.toObject()));
        if (!block) {
            qWarning() << "[BlockchainStorage] Failed to parse block from sync response";
            continue;
        }
        received.push_back(std::move(block));
    }
    std::vector<PreparedBlock> preparedBlocks;
    // The checks of each block were planned ahead against the ledger as the answer found it.
    // Only identities (registrations, updates, bans, administrator grants) decide keys and
    // signers, and within the answer only its own blocks change them (its writes are one SQL
    // transaction on this connection; nothing else runs here meanwhile). Once a stored block
    // may have changed one, later blocks plan their checks afresh.
    bool plansCurrent = unit;
    // A stored block may have changed whose keys sign what when it carries an identity
    // transaction or storing it changed an identity row.
    const auto mayChangeSigners = [&followUps](const ZirovaBlock& block) {
        for (const Transaction& transaction : block.transactions()) {
            switch (transaction.transactionType) {
            case ZirovaBlockchain::UserRegistration:
            case ZirovaBlockchain::UserUpdate:
            case ZirovaBlockchain::GlobalBan:
                return true;
            default:
                break;
            }
        }
        return followUps.isEmpty() || followUps.last().block != &block
            || !followUps.last().notifications.identityUserIds.isEmpty();
    };
    std::unique_ptr<BackgroundChecks> signatureChecks
        = startBlockChecks(newLinkedRun(pointersOf(received), localHeight), preparedBlocks);

    for (std::unique_ptr<ZirovaBlock>& block : received) {
        const quint64 number = block->blockNumber();
        const QString hash = block->hash();

        if (hasBlock(hash, true)) {
            highestAccepted = std::max(highestAccepted, number);
            previousHash = hash;
            previousNumber = number;
            previousKnown = true;
            continue;
        }
        if (number == 0) {
            qWarning() << "[BlockchainStorage] Peer" << peerId << "offers another genesis block; ignoring it";
            complete = false;
            break;
        }
        if (number <= localHeight) {
            // This node holds another block at that number: the peer is on another branch.
            qWarning() << "[BlockchainStorage] Peer" << peerId << "holds another block" << number;
            forked = true;
            break;
        }
        QString parentHash;
        if (previousKnown && previousNumber + 1 == number) {
            parentHash = previousHash;
        } else {
            std::unique_ptr<ZirovaBlock> parent(getBlockByNumber(number - 1));
            if (!parent) {
                qWarning() << "[BlockchainStorage] Failed to store synced block" << hash << "- parent block"
                           << number - 1 << "is not stored";
                complete = false;
                break;
            }
            parentHash = parent->hash();
        }
        if (block->header().previousHash != parentHash) {
            qWarning() << "[BlockchainStorage] Peer" << peerId << "block" << number
                       << "does not follow the local chain";
            forked = true;
            break;
        }
        for (const QStringList& key : signatureChecks->passed(hash)) {
            m_preverifiedSignatures.insert(key);
        }
        // The block's follow-up waits for the commit of the answer (when there is one).
        m_deferredBlockFollowUps = unit ? &followUps : nullptr;
        const auto prepared = std::find_if(preparedBlocks.begin(), preparedBlocks.end(),
            [&block](const PreparedBlock& candidate) { return candidate.block == block.get(); });
        if (prepared != preparedBlocks.end()) {
            prepared->plansCurrent = plansCurrent;
            m_nextPreparedBlock = &*prepared;
        }
        const bool blockStored = storeBlockInternal(block.get(), true, false, false);
        m_deferredBlockFollowUps = nullptr;
        m_nextPreparedBlock = nullptr;
        if (!blockStored) {
            qWarning() << "[BlockchainStorage] Failed to store synced block" << hash;
            complete = false;
            break;
        }
        ++stored;
        if (plansCurrent && mayChangeSigners(*block)) {
            plansCurrent = false;
        }
        highestAccepted = std::max(highestAccepted, number);
        localHeight = std::max(localHeight, number);
        previousHash = hash;
        previousNumber = number;
        previousKnown = true;
        storedBlocks.push_back(std::move(block));
    }
    signatureChecks.reset();
    m_preverifiedSignatures.clear();

    if (unit && !endSyncAnswer(peerId, stored > 0, autoCheckpointPages)) {
        followUps.clear();
        stored = 0;
        complete = false;
        localHeight = getBlockchainHeight();
    }
    const bool verbose = !followUps.isEmpty() && LedgerLogging::verbose();
    for (const StoredBlockFollowUp& followUp : std::as_const(followUps)) {
        finishStoredBlock(followUp, verbose);
    }
    if (stored > 0) {
        for (const std::unique_ptr<ZirovaBlock>& block : storedBlocks) {
            Q_EMIT blockReceived(block->hash());
        }
    }
    if (forked) {
        if (mayProbe) {
            requestForkProbe(peerId);
        }
        return;
    }

    if (stored > 0) {
        qDebug() << "[BlockchainStorage] Sync from" << peerId << ": stored" << stored
                 << "blocks, latestNumber=" << highestAccepted;
    } else {
        qDebug() << "[BlockchainStorage] No new blocks from peer" << peerId
                 << "highestNumberSeen=" << highestAccepted;
    }
    m_syncHeight = localHeight;
    // A refused block ends the pull from this peer; the next periodic pass starts again
    // from the first block this node lacks.
    if (complete && hasMore && highestAccepted > 0) {
        requestBlocksFromPeer(peerId, highestAccepted + 1, s_maxBlocksPerAnswer, false);
    }
}

bool BlockchainStorage::beginSyncAnswer(qint64* autoCheckpointPages)
{
    QMutexLocker locker(&m_databaseMutex);
    // The write-ahead log is copied back into the file by the background checkpointer
    // after the answer, not by this thread at the commit.
    *autoCheckpointPages = -1;
    PreparedQuery setting(preparedStatements(), database(), QStringLiteral("PRAGMA wal_autocheckpoint"));
    if (setting->exec() && setting->next()) {
        *autoCheckpointPages = setting->value(0).toLongLong();
    }
    if (*autoCheckpointPages > 0 && !execLocked(QStringLiteral("PRAGMA wal_autocheckpoint=0"))) {
        *autoCheckpointPages = -1;
    }
    if (execLocked(QStringLiteral("SAVEPOINT sync_answer"))) {
        return true;
    }
    // No answer-wide transaction: blocks are stored (and checkpointed) one by one as ever.
    if (*autoCheckpointPages > 0) {
        execLocked(QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(*autoCheckpointPages));
        *autoCheckpointPages = -1;
    }
    return false;
}

bool BlockchainStorage::endSyncAnswer(const QString& peerId, bool storedAny, qint64 autoCheckpointPages)
{
    QString errorText;
    bool committed = false;
    {
        QMutexLocker locker(&m_databaseMutex);
        committed = execLocked(QStringLiteral("RELEASE sync_answer"), &errorText);
        if (!committed) {
            execLocked(QStringLiteral("ROLLBACK TO sync_answer"));
            execLocked(QStringLiteral("RELEASE sync_answer"));
        }
        if (autoCheckpointPages > 0) {
            execLocked(QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(autoCheckpointPages));
        }
    }
    if (committed) {
        if (storedAny) {
            m_ledgerDatabase.requestCheckpoint();
        }
        return true;
    }
    qCritical() << "[BlockchainStorage] Failed to store the blocks of a sync answer from" << peerId
                << errorText;
    Q_EMIT databaseError(QStringLiteral("store_block"), errorText);
    // What was read and cached inside the rolled-back transaction is gone.
    dropBlockCache();
    m_transactionCache.clear();
    m_identityCache.clear();
    m_administratorRights.invalidate();
    m_cacheAccessTimes.clear();
    m_validatorRegistry.clearCache();
    return false;
}

QList<const ZirovaBlock*> BlockchainStorage::newLinkedRun(
    const QList<ZirovaBlock*>& blocks, quint64 localHeight)
{
    QList<const ZirovaBlock*> run;
    QString expectedParent;
    quint64 expectedNumber = 0;
    bool parentKnown = false;
    for (const ZirovaBlock* block : blocks) {
        const quint64 number = block->blockNumber();
        if (hasBlock(block->hash(), true)) {
            expectedParent = block->hash();
            expectedNumber = number + 1;
            parentKnown = true;
            continue;
        }
        if (number == 0 || number <= localHeight
            || (parentKnown && (number != expectedNumber || block->header().previousHash != expectedParent))
            || block->hash() != block->header().calculateHash()) {
            break;
        }
        run.append(block);
        expectedParent = block->hash();
        expectedNumber = number + 1;
        parentKnown = true;
    }
    return run;
}

QString BlockchainStorage::forkBranchRefusal(const QList<ZirovaBlock*>& branch, const QString& parentHash)
{
    QString expectedParent = parentHash;
    quint64 expectedNumber = branch.isEmpty() ? 0 : branch.first()->blockNumber();
    for (const ZirovaBlock* block : branch) {
        if (block->blockNumber() != expectedNumber) {
            return QStringLiteral("block numbers are not consecutive at %1").arg(block->blockNumber());
        }
        if (block->header().previousHash != expectedParent) {
            return QStringLiteral("block %1 does not link to its parent").arg(block->blockNumber());
        }
        if (block->hash() != block->header().calculateHash()) {
            return QStringLiteral("block %1 carries a hash that is not its own").arg(block->blockNumber());
        }
        if (!validateBlock(block)) {
            return QStringLiteral("block %1 fails validation").arg(block->blockNumber());
        }
        expectedParent = block->hash();
        ++expectedNumber;
    }
    return QString();
}

void BlockchainStorage::settleFork(const QString& peerId, const QJsonArray& blocks, bool hasMore)
{
    // A fork is settled on whole, readable, ascending answers only.
    OwnedBlocks received;
    for (const QJsonValue& entry : blocks) {
        ZirovaBlock* block = entry.isObject() ? blockFromJson(entry.toObject()) : nullptr;
        if (!block) {
            qWarning() << "[BlockchainStorage] Refusing fork answer from" << peerId << "- unreadable block";
            return;
        }
        received.emplace_back(block);
    }

    const quint64 localHeight = getBlockchainHeight();
    const QString localTipHash = getLatestBlockHash();
    size_t forkIndex = received.size();
    for (size_t index = 0; index < received.size(); ++index) {
        std::unique_ptr<ZirovaBlock> local(getBlockByNumber(received[index]->blockNumber()));
        if (!local) {
            break;
        }
        if (local->hash() != received[index]->hash()) {
            forkIndex = index;
            break;
        }
    }
    if (forkIndex == received.size()) {
        // No block differs: the peer's answer agrees with (or extends) this chain. Blocks
        // that then fail to link are refused, not probed again, so a peer cannot keep the
        // two nodes asking each other in a circle.
        storeSyncedBlocks(peerId, blocks, hasMore, false);
        return;
    }

    const quint64 forkHeight = received[forkIndex]->blockNumber();
    if (forkHeight == 0 || localHeight - forkHeight + 1 > s_maxReorgDepth) {
        qWarning() << "[BlockchainStorage] Fork at block" << forkHeight << "with peer" << peerId
                   << "is out of reach (deeper than" << s_maxReorgDepth << "blocks); keeping the local chain";
        return;
    }
    std::unique_ptr<ZirovaBlock> forkParent(getBlockByNumber(forkHeight - 1));
    const QList<ZirovaBlock*> branch = pointersOf(received, forkIndex);
    const QString refusal = forkParent ? forkBranchRefusal(branch, forkParent->hash())
                                       : QStringLiteral("the fork parent is not stored");
    if (!refusal.isEmpty()) {
        qWarning() << "[BlockchainStorage] Refusing fork from peer" << peerId << "at block" << forkHeight
                   << "-" << refusal << "; nothing reverted";
        return;
    }

    // Only blocks checked above count: the tip the peer claims decides nothing.
    const ZirovaBlock* peerTip = branch.last();
    const bool peerWins = peerChainWins(peerTip->blockNumber(), peerTip->hash(), localHeight, localTipHash);
    qWarning() << "[BlockchainStorage] Fork at block" << forkHeight
               << "- peer_hash=" << peerTip->hash().left(12) << "..."
               << "my_hash=" << localTipHash.left(12) << "..."
               << "winner=" << (peerWins ? "PEER" : "LOCAL");

    if (!peerWins) {
        // The peer will adopt this chain from its own pulls; its transactions that this
        // chain lacks wait here for a block, validated like any other.
        int merged = 0;
        for (const ZirovaBlock* block : branch) {
            for (const Transaction& transaction : block->transactions()) {
                if (!hasTransaction(transaction.transactionId)
                    && storeTransaction(transaction, ValidateAndEnqueue)) {
                    ++merged;
                }
            }
        }
        qInfo() << "[BlockchainStorage] Our chain wins fork - merged" << merged
                << "unique peer transactions to pending pool";
        return;
    }

    QList<Transaction> removed;
    if (!reorganiseTo(forkHeight, branch, &removed)) {
        qWarning() << "[BlockchainStorage] Reorganisation from block" << forkHeight
                   << "failed - the local chain is unchanged";
        return;
    }

    QSet<QString> carried;
    for (const ZirovaBlock* block : branch) {
        for (const Transaction& transaction : block->transactions()) {
            carried.insert(transaction.transactionId);
        }
    }
    int requeued = 0;
    for (const Transaction& transaction : removed) {
        if (!carried.contains(transaction.transactionId) && addPendingTransaction(transaction)) {
            ++requeued;
        }
    }
    qWarning() << "[BlockchainStorage] Chain reorg complete: reverted from block" << forkHeight << "stored"
               << branch.size() << "peer blocks, requeued" << requeued << "orphaned txs";
    for (const ZirovaBlock* block : branch) {
        Q_EMIT blockReceived(block->hash());
    }
    m_syncHeight = getBlockchainHeight();
    if (hasMore) {
        requestBlocksFromPeer(peerId, m_syncHeight + 1, s_maxBlocksPerAnswer, false);
    }
}

bool BlockchainStorage::reorganiseTo(
    quint64 forkHeight, const QList<ZirovaBlock*>& branch, QList<Transaction>* removedTransactions)
{
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        if (!db.isOpen() || !db.transaction()) {
            qWarning() << "[BlockchainStorage] Cannot start the reorganisation:" << db.lastError().text();
            return false;
        }
        QString errorText;
        if (!revertBlocksLocked(forkHeight, *removedTransactions, &errorText)) {
            db.rollback();
            qWarning() << "[BlockchainStorage] Failed to revert blocks from" << forkHeight << ":"
                       << errorText;
            return false;
        }
    }

    bool allStored = true;
    for (const ZirovaBlock* block : branch) {
        if (!storeBlockInternal(block, true, false, false)) {
            qWarning() << "[BlockchainStorage] Failed to store peer block" << block->hash() << "during reorg";
            allStored = false;
            break;
        }
    }

    bool committed = false;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        committed = allStored && db.commit();
        if (!committed) {
            db.rollback();
        }
    }
    // Whatever the store cached while the SQL transaction was open may be gone now.
    dropBlockCache();
    if (!committed) {
        removedTransactions->clear();
        m_transactionCache.clear();
        m_identityCache.clear();
        m_administratorRights.invalidate();
        m_cacheAccessTimes.clear();
        reloadPendingTransactionsFromDatabase();
    }
    return committed;
}

bool BlockchainStorage::revertBlocksLocked(
    quint64 fromNumber, QList<Transaction>& removedTransactions, QString* errorText)
{
    QSqlDatabase db = database();
    QSqlQuery collect(db);
    collect.prepare(QStringLiteral("SELECT t.id, t.type, t.user_id, t.target_user_id,\n"
                                   "       t.timestamp, t.data, t.signature\n"
                                   "FROM transactions t\n"
                                   "INNER JOIN blocks b ON t.block_hash = b.hash\n"
                                   "WHERE b.number >= ?\n"
                                   "ORDER BY b.number ASC, t.rowid ASC"));
    collect.addBindValue(static_cast<qint64>(fromNumber));
    if (!collect.exec()) {
        *errorText = QStringLiteral("Failed to read the transactions of the reverted blocks: %1")
                         .arg(collect.lastError().text());
        return false;
    }
    QList<Transaction> collected;
    while (collect.next()) {
        // The data column holds the store's whole transaction JSON, which restores the record
        // exactly; the columns serve rows that do not parse.
        Transaction transaction
            = transactionFromJson(QJsonDocument::fromJson(collect.value(5).toByteArray()).object());
        if (transaction.transactionId != collect.value(0).toString()) {
            transaction = Transaction();
            transaction.transactionId = collect.value(0).toString();
            transaction.transactionType
                = static_cast<ZirovaBlockchain::TransactionType>(collect.value(1).toInt());
            transaction.fromUserId = collect.value(2).toString();
            transaction.toUserId = collect.value(3).toString();
            transaction.timestamp
                = QDateTime::fromMSecsSinceEpoch(collect.value(4).toLongLong(), QTimeZone::utc());
            transaction.signature = collect.value(6).toString();
        }
        transaction.urgent = false;
        collected.append(transaction);
    }

    QSqlQuery detach(db);
    detach.prepare(QStringLiteral("UPDATE transactions SET block_hash = ''\n"
                                  "WHERE block_hash IN (SELECT hash FROM blocks WHERE number >= ?)"));
    detach.addBindValue(static_cast<qint64>(fromNumber));
    if (!detach.exec()) {
        *errorText = QStringLiteral("Failed to clear block_hash from transactions: %1")
                         .arg(detach.lastError().text());
        return false;
    }
    QSqlQuery remove(db);
    remove.prepare(QStringLiteral("DELETE FROM blocks WHERE number >= ?"));
    remove.addBindValue(static_cast<qint64>(fromNumber));
    if (!remove.exec()) {
        *errorText = QStringLiteral("Failed to delete blocks from %1: %2")
                         .arg(fromNumber)
                         .arg(remove.lastError().text());
        return false;
    }
    m_administratorRights.invalidate();
    qInfo() << "[BlockchainStorage] Reverted blocks from number" << fromNumber << "- orphaned"
            << collected.size() << "transactions";
    removedTransactions.append(collected);
    return true;
}

void BlockchainStorage::dropBlockCache()
{
    for (auto it = m_blockCache.begin(); it != m_blockCache.end(); ++it) {
        m_cacheAccessTimes.remove(it.key());
        delete it.value();
    }
    m_blockCache.clear();
}

bool BlockchainStorage::revertBlocksFrom(quint64 fromNumber, QList<Transaction>& removedTransactions)
{
    QList<Transaction> collected;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        if (!db.isOpen()) {
            qWarning() << "[BlockchainStorage] Cannot revert blocks - database not open";
            return false;
        }
        if (!db.transaction()) {
            qWarning() << "[BlockchainStorage] Cannot revert blocks:" << db.lastError().text();
            return false;
        }
        QString errorText;
        if (!revertBlocksLocked(fromNumber, collected, &errorText) || !db.commit()) {
            db.rollback();
            qWarning() << "[BlockchainStorage]" << (errorText.isEmpty() ? db.lastError().text() : errorText);
            return false;
        }
    }
    dropBlockCache();
    removedTransactions.append(collected);
    return true;
}
