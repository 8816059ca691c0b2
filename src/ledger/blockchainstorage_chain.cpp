// The chain as synchronisation reaches it (SyncedChain): storing the runs of blocks that
// peers' answers bring, checking a peer's branch, and replacing local blocks with a winning
// branch in one SQL transaction. The protocol and the fork choice are ChainSync's.

#include "ledger/blockchainstorage.h"

#include "core/firstadminconfig.h"
#include "core/loggingutils.h"
#include "ledger/backgroundchecks.h"
#include "ledger/chainsync.h"
#include "ledger/jsonfields.h"
#include "ledger/ledgerlogging.h"
#include "ledger/parallelwork.h"
#include "ledger/preparedquery.h"
#include "ledger/syncedchain.h"
#include "ledger/writetransaction.h"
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

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

using OwnedBlocks = SyncedChain::OwnedBlocks;

QList<ZirovaBlock*> pointersOf(const OwnedBlocks& blocks)
{
    QList<ZirovaBlock*> pointers;
    for (const std::unique_ptr<ZirovaBlock>& block : blocks) {
        pointers.append(block.get());
    }
    return pointers;
}

} // namespace

// The store seen as the chain that ChainSync keeps in step.
class BlockchainStorage::ChainAdapter : public SyncedChain
{
public:
    explicit ChainAdapter(BlockchainStorage& store)
        : m_store(store)
    { }

    quint64 height() override { return m_store.getBlockchainHeight(); }
    QString tipHash() override { return m_store.getLatestBlockHash(); }
    quint64 firstMissingNumber() override { return m_store.findFirstMissingBlockNumber(); }
    bool holdsBlock(const QString& hash) override { return m_store.hasBlock(hash, true); }
    QString hashAt(quint64 number) override
    {
        std::unique_ptr<ZirovaBlock> block(m_store.getBlockByNumber(number));
        return block ? block->hash() : QString();
    }
    QList<QByteArray> storedBlockTexts(quint64 startNumber, quint64 count, quint64* lastNumber) override
    {
        return m_store.storedBlockTexts(startNumber, count, lastNumber);
    }
    QByteArray storedBlockText(const QString& hash, quint64* number) override
    {
        std::unique_ptr<ZirovaBlock> block(m_store.getBlock(hash));
        if (!block) {
            return QByteArray();
        }
        *number = block->blockNumber();
        return ZirovaBlockchain::JsonFields::compact(m_store.blockToJson(block.get()));
    }
    std::unique_ptr<ZirovaBlock> readBlock(const QJsonObject& json) override
    {
        return std::unique_ptr<ZirovaBlock>(m_store.blockFromJson(json));
    }
    RunResult extendWith(const QString& peerId, OwnedBlocks& blocks, const OwnedBlocks* following) override
    {
        return m_store.storeSyncedRun(peerId, blocks, following);
    }
    QString branchRefusal(const QList<const ZirovaBlock*>& branch, const QString& parentHash) override
    {
        return m_store.forkBranchRefusal(branch, parentHash);
    }
    bool reorganiseTo(quint64 forkHeight, const QList<const ZirovaBlock*>& branch) override
    {
        return m_store.adoptBranch(forkHeight, branch);
    }
    int adoptTransactionsOf(const QList<const ZirovaBlock*>& branch) override
    {
        return m_store.poolTransactionsOf(branch);
    }
    QJsonObject validatorAdvert() override { return m_store.localValidatorAdvert(); }
    // A catch-up leaves its whole size in the write-ahead log (answers are committed with the
    // automatic checkpoint off); once it is over, the log goes back into the file and is cut.
    void pullEnded() override { m_store.m_ledgerDatabase.requestLogTruncation(); }

private:
    BlockchainStorage& m_store;
};

std::unique_ptr<SyncedChain> BlockchainStorage::makeSyncedChain()
{
    return std::make_unique<ChainAdapter>(*this);
}

QJsonObject BlockchainStorage::localValidatorAdvert()
{
    // The validator's public key travels for the peer's information; receivers never take a
    // key from it.
    QJsonObject advert;
    if (!hasLocalValidatorKeyPair()) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] onSyncRequest: no local validator keypair";
        return advert;
    }
    const QString validatorId = resolveLocalValidatorId();
    if (validatorId.isEmpty() || validatorId == QLatin1String("LOCAL_VALIDATOR")) {
        qCDebug(lcPeerInput)
            << "[BlockchainStorage] onSyncRequest: skipping validatorPublicKey (validatorId empty or "
               "LOCAL_VALIDATOR)";
        return advert;
    }
    advert.insert(QStringLiteral("validatorPublicKey"), m_localValidatorKeyPair.publicKey);
    advert.insert(QStringLiteral("validatorUserId"), validatorId);
    qCDebug(lcPeerInput) << "[BlockchainStorage] onSyncRequest: added validatorPublicKey for" << validatorId;
    return advert;
}

SyncedChain::RunResult BlockchainStorage::storeSyncedRun(
    const QString& peerId, OwnedBlocks& received, const OwnedBlocks* following)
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
    WriteTransaction answer(QStringLiteral("sync_answer"));
    const bool unit = beginSyncAnswer(answer, &autoCheckpointPages);
    std::vector<PreparedBlock> preparedBlocks;
    // The checks of each block were planned ahead against the ledger as the answer found it.
    // Only identities (registrations, updates, bans, administrator grants) decide keys and
    // signers, and within the answer only its own blocks change them (its writes are one SQL
    // transaction on this connection; nothing else runs here meanwhile). A plan rests on the
    // identity rows of the users it names and on the validators: once a stored block changed
    // a user's row, that user's part of later plans is checked again (usersChanged); once it may
    // have changed a right (a ban, an administrator's change, the founder's registration),
    // later blocks plan all their checks afresh.
    bool plansCurrent = unit;
    QSet<QString> usersChanged;
    const auto noteChanges = [&followUps, &plansCurrent, &usersChanged](const ZirovaBlock& block) {
        if (followUps.isEmpty() || followUps.last().block != &block) {
            plansCurrent = false;
            return;
        }
        for (const Transaction& transaction : block.transactions()) {
            const QString& subject = transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId;
            switch (transaction.transactionType) {
            case ZirovaBlockchain::GlobalBan:
                plansCurrent = false;
                return;
            case ZirovaBlockchain::UserUpdate:
                // A user's own profile update (no administrator's action) changes no key or right.
                if (!transaction.data.value(QLatin1String("action")).toString().isEmpty()) {
                    plansCurrent = false;
                    return;
                }
                break;
            case ZirovaBlockchain::UserRegistration:
                if (subject == FirstAdminConfig::founderUserId()) {
                    plansCurrent = false;
                    return;
                }
                usersChanged.insert(subject);
                usersChanged.insert(transaction.fromUserId);
                break;
            default:
                break;
            }
        }
        for (const QString& userId : followUps.last().notifications.identityUserIds) {
            usersChanged.insert(userId);
        }
    };
    // Checks started while the answer before this one was committed hold if they were made for
    // these blocks and nothing has written to the ledger since that commit.
    std::unique_ptr<ChecksAhead> ahead = std::move(m_checksAhead);
    std::unique_ptr<BackgroundChecks> signatureChecks;
    if (ahead && unit && ahead->blocks == pointersOf(received) && ahead->changeMark.first >= 0
        && ahead->changeMark == ledgerChangeMark()) {
        preparedBlocks = std::move(ahead->prepared);
        signatureChecks = std::move(ahead->checks);
        plansCurrent = ahead->plansCurrent;
        usersChanged = std::move(ahead->usersChanged);
    } else {
        signatureChecks = startBlockChecks(newLinkedRun(pointersOf(received), localHeight), preparedBlocks);
    }
    ahead.reset();
    m_signerRegistrations.clear();
    m_validatorUsers.clear();
    m_rememberedFounderId.clear();
    m_rememberSigners = true;
    m_cacheStoredTransactions = false;
    if (unit) {
        // Read inside the answer's SQL transaction: no other connection's pending row can
        // then land under the answer's writes, and this thread's own clear the flag.
        QMutexLocker locker(&m_databaseMutex);
        m_noPendingCommunityRows = !holdsPendingCommunityRowsLocked();
    }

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
        // Only this block's own results count for it: the set stays the size of one block.
        m_preverifiedSignatures.clear();
        for (const SignatureCheckKey& key : signatureChecks->passed(hash)) {
            m_preverifiedSignatures.insert(key);
        }
        // The block's follow-up waits for the commit of the answer (when there is one).
        m_deferredBlockFollowUps = unit ? &followUps : nullptr;
        const auto prepared = std::find_if(preparedBlocks.begin(), preparedBlocks.end(),
            [&block](const PreparedBlock& candidate) { return candidate.block == block.get(); });
        if (prepared != preparedBlocks.end()) {
            prepared->plansCurrent = plansCurrent;
            prepared->usersChanged = &usersChanged;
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
        if (plansCurrent) {
            noteChanges(*block);
        }
        for (const Transaction& transaction : block->transactions()) {
            if (transaction.transactionType == ZirovaBlockchain::UserRegistration) {
                m_signerRegistrations.remove(transaction.fromUserId);
                m_signerRegistrations.remove(transaction.toUserId);
            }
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
    m_rememberSigners = false;
    m_cacheStoredTransactions = true;
    m_noPendingCommunityRows = false;
    m_signerRegistrations.clear();
    m_validatorUsers.clear();
    m_rememberedFounderId.clear();

    // The next answer is planned here, on this answer's writes, so that its signatures are
    // verified while this one commits and until its own turn comes.
    if (following && unit && complete && !forked && !following->empty()) {
        ahead = std::make_unique<ChecksAhead>();
        ahead->blocks = pointersOf(*following);
        ahead->checks = startBlockChecks(newLinkedRun(ahead->blocks, localHeight), ahead->prepared);
        ahead->plansCurrent = plansCurrent;
        ahead->usersChanged = usersChanged;
    }
    if (unit && !endSyncAnswer(answer, peerId, stored > 0, autoCheckpointPages)) {
        ahead.reset();
        followUps.clear();
        stored = 0;
        complete = false;
        localHeight = getBlockchainHeight();
    }
    if (ahead) {
        // Taken before anything this answer sets off may write: a plan made before the commit
        // holds only while nothing but this answer has written since.
        ahead->changeMark = ledgerChangeMark();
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
    m_checksAhead = std::move(ahead);
    SyncedChain::RunResult result;
    result.stored = stored;
    result.highestHeld = highestAccepted;
    result.heightAfter = localHeight;
    result.complete = complete;
    result.forked = forked;
    return result;
}

QPair<qint64, qint64> BlockchainStorage::ledgerChangeMark()
{
    // total_changes counts the rows this connection wrote; data_version moves when another
    // connection commits. (-1, -1) when it cannot be read.
    QMutexLocker locker(&m_databaseMutex);
    PreparedQuery mark(preparedStatements(), database(),
        QStringLiteral("SELECT total_changes(), data_version FROM pragma_data_version()"));
    if (!mark->exec() || !mark->next()) {
        return { -1, -1 };
    }
    return { mark->value(0).toLongLong(), mark->value(1).toLongLong() };
}

bool BlockchainStorage::beginSyncAnswer(WriteTransaction& answer, qint64* autoCheckpointPages)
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
    if (answer.begin(database())) {
        return true;
    }
    // No answer-wide transaction: blocks are stored (and checkpointed) one by one as ever.
    if (*autoCheckpointPages > 0) {
        execLocked(QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(*autoCheckpointPages));
        *autoCheckpointPages = -1;
    }
    return false;
}

bool BlockchainStorage::endSyncAnswer(
    WriteTransaction& answer, const QString& peerId, bool storedAny, qint64 autoCheckpointPages)
{
    QString errorText;
    bool committed = false;
    bool logRestarted = false;
    {
        QMutexLocker locker(&m_databaseMutex);
        committed = answer.commit(&errorText);
        if (autoCheckpointPages > 0) {
            execLocked(QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(autoCheckpointPages));
        }
        // Answer after answer, the background checkpoint is still copying when the next
        // answer writes, so the log would only grow through a long catch-up.
        logRestarted = committed && storedAny && m_ledgerDatabase.restartLogIfOutgrown();
    }
    if (committed) {
        if (storedAny && !logRestarted) {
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
    // Recomputing the hashes needs nothing but the blocks: done on all cores.
    std::vector<char> hashHolds(size_t(blocks.size()), 0);
    ParallelWork::forEachIndex(blocks.size(), [&blocks, &hashHolds](qsizetype index) {
        const ZirovaBlock* block = blocks.at(index);
        hashHolds[size_t(index)] = block->hash() == block->header().calculateHash();
    });
    QList<const ZirovaBlock*> run;
    QString expectedParent;
    quint64 expectedNumber = 0;
    bool parentKnown = false;
    for (qsizetype index = 0; index < blocks.size(); ++index) {
        const ZirovaBlock* block = blocks.at(index);
        const quint64 number = block->blockNumber();
        if (hasBlock(block->hash(), true)) {
            expectedParent = block->hash();
            expectedNumber = number + 1;
            parentKnown = true;
            continue;
        }
        if (number == 0 || number <= localHeight
            || (parentKnown && (number != expectedNumber || block->header().previousHash != expectedParent))
            || !hashHolds[size_t(index)]) {
            break;
        }
        run.append(block);
        expectedParent = block->hash();
        expectedNumber = number + 1;
        parentKnown = true;
    }
    return run;
}

QString BlockchainStorage::forkBranchRefusal(
    const QList<const ZirovaBlock*>& branch, const QString& parentHash)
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

int BlockchainStorage::poolTransactionsOf(const QList<const ZirovaBlock*>& branch)
{
    int merged = 0;
    for (const ZirovaBlock* block : branch) {
        for (const Transaction& transaction : block->transactions()) {
            if (!hasTransaction(transaction.transactionId)
                && storeTransaction(transaction, ValidateAndEnqueue)) {
                ++merged;
            }
        }
    }
    return merged;
}

bool BlockchainStorage::adoptBranch(quint64 forkHeight, const QList<const ZirovaBlock*>& branch)
{
    QList<Transaction> removed;
    WithdrawnTransactions withdrawn;
    if (!reorganiseTo(forkHeight, branch, &removed, &withdrawn)) {
        return false;
    }
    QSet<QString> carried;
    for (const ZirovaBlock* block : branch) {
        for (const Transaction& transaction : block->transactions()) {
            carried.insert(transaction.transactionId);
        }
    }
    int requeued = 0;
    for (const Transaction& transaction : std::as_const(removed)) {
        if (carried.contains(transaction.transactionId)) {
            continue;
        }
        const auto unheld = withdrawn.constFind(transaction.transactionId);
        if (unheld == withdrawn.constEnd()) {
            requeued += addPendingTransaction(transaction) ? 1 : 0;
        } else if (unheld.value() == TransactionCheck::SignerUnknown) {
            // As gossip from an unknown signer would: it waits for the signer, outside the ledger.
            parkTransaction(transaction, ValidateAndEnqueue);
        } else {
            qWarning() << "[BlockchainStorage] Dropping reverted transaction that no longer verifies:"
                       << transaction.transactionId;
        }
    }
    qWarning() << "[BlockchainStorage] Chain reorg complete: reverted from block" << forkHeight << "stored"
               << branch.size() << "peer blocks, requeued" << requeued << "orphaned txs";
    for (const ZirovaBlock* block : branch) {
        Q_EMIT blockReceived(block->hash());
    }
    return true;
}

bool BlockchainStorage::reorganiseTo(quint64 forkHeight, const QList<const ZirovaBlock*>& branch,
    QList<Transaction>* removedTransactions, WithdrawnTransactions* withdrawn)
{
    // Reads (of the blocks to revert, of what they carried) come before the writes: the write
    // lock is taken first, so another connection's hold on it is waited out, not failed on.
    WriteTransaction reorganisation(QStringLiteral("reorganisation"));
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        QString errorText;
        if (!db.isOpen() || !reorganisation.begin(db, &errorText)) {
            qWarning() << "[BlockchainStorage] Cannot start the reorganisation:" << errorText;
            return false;
        }
        if (!revertBlocksLocked(forkHeight, *removedTransactions, &errorText)) {
            reorganisation.rollback();
            qWarning() << "[BlockchainStorage] Failed to revert blocks from" << forkHeight << ":"
                       << errorText;
            return false;
        }
    }

    // Nothing the branch's blocks change is announced before the whole reorganisation commits.
    QList<StoredBlockFollowUp> followUps;
    bool allStored = true;
    for (const ZirovaBlock* block : branch) {
        m_deferredBlockFollowUps = &followUps;
        const bool stored = storeBlockInternal(block, true, false, false);
        m_deferredBlockFollowUps = nullptr;
        if (!stored) {
            qWarning() << "[BlockchainStorage] Failed to store peer block" << block->hash() << "during reorg";
            allStored = false;
            break;
        }
    }

    bool committed = false;
    StoreNotifications recomputed;
    WithdrawnTransactions unheld;
    if (allStored) {
        {
            // The reverted transactions now wait behind the branch: what they made (identities,
            // communities) is made again from the ledger as it now stands, in the same SQL
            // transaction, so a failure leaves the old chain and its rows whole.
            QMutexLocker locker(&m_databaseMutex);
            recomputeDerivedRowsLocked(*removedTransactions, recomputed.identityUserIds);
        }
        unheld = withdrawUnheldTransactions(branch, *removedTransactions, recomputed.identityUserIds);
    }
    {
        QMutexLocker locker(&m_databaseMutex);
        if (allStored) {
            committed = reorganisation.commit();
        } else {
            reorganisation.rollback();
        }
    }
    // Whatever the store cached while the SQL transaction was open may be gone now.
    dropBlockCache();
    m_identityCache.clear();
    m_administratorRights.invalidate();
    if (!committed) {
        removedTransactions->clear();
        m_transactionCache.clear();
        m_cacheAccessTimes.clear();
        reloadPendingTransactionsFromDatabase();
        return false;
    }
    const bool verbose = LedgerLogging::verbose();
    for (const StoredBlockFollowUp& followUp : std::as_const(followUps)) {
        finishStoredBlock(followUp, verbose);
    }
    applyNotifications(recomputed);
    if (withdrawn) {
        *withdrawn = unheld;
    }
    return true;
}

BlockchainStorage::WithdrawnTransactions BlockchainStorage::withdrawUnheldTransactions(
    const QList<const ZirovaBlock*>& branch, const QList<Transaction>& reverted, QStringList& changedUserIds)
{
    QSet<QString> carried;
    for (const ZirovaBlock* block : branch) {
        for (const Transaction& transaction : block->transactions()) {
            carried.insert(transaction.transactionId);
        }
    }
    // A node that heard the reverted transactions as gossip after the winning chain would have
    // parked those whose signer it does not know and refused those that do not verify; a
    // reverted one must not show an effect such a node never shows.
    m_identityCache.clear();
    WithdrawnTransactions unheld;
    QList<Transaction> withdrawnTransactions;
    for (const Transaction& transaction : reverted) {
        if (carried.contains(transaction.transactionId)) {
            continue;
        }
        const TransactionCheck check = checkTransaction(transaction);
        if (check == TransactionCheck::Valid) {
            continue;
        }
        unheld.insert(transaction.transactionId, check);
        withdrawnTransactions.append(transaction);
    }
    if (unheld.isEmpty()) {
        return unheld;
    }
    QMutexLocker locker(&m_databaseMutex);
    for (const Transaction& transaction : std::as_const(withdrawnTransactions)) {
        withdrawPendingRowLocked(transaction.transactionId);
    }
    m_administratorRights.invalidate();
    recomputeDerivedRowsLocked(withdrawnTransactions, changedUserIds);
    qInfo() << "[BlockchainStorage] Withdrew" << withdrawnTransactions.size()
            << "reverted transactions that do not hold behind the new chain";
    return unheld;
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
    forgetWhatBlocksPlaced();
    qInfo() << "[BlockchainStorage] Reverted blocks from number" << fromNumber << "- orphaned"
            << collected.size() << "transactions";
    removedTransactions.append(collected);
    return true;
}

bool BlockchainStorage::withdrawPendingRowLocked(const QString& transactionId)
{
    QSqlQuery remove(database());
    remove.prepare(QStringLiteral("DELETE FROM transactions WHERE id = ? AND (block_hash IS NULL OR block_hash = '')"));
    remove.addBindValue(transactionId);
    if (!remove.exec()) {
        qWarning() << "[BlockchainStorage] Failed to withdraw pending transaction" << transactionId
                   << remove.lastError().text();
        return false;
    }
    m_transactionCache.remove(transactionId);
    return true;
}

void BlockchainStorage::forgetWhatBlocksPlaced()
{
    m_placedRegistrations.clear();
    m_keyReplacementVerdicts.clear();
}

void BlockchainStorage::dropBlockCache()
{
    // Whatever dropped the blocks may have taken back the registrations they carried.
    forgetWhatBlocksPlaced();
    for (auto it = m_blockCache.begin(); it != m_blockCache.end(); ++it) {
        m_cacheAccessTimes.forget(it.key());
        delete it.value();
    }
    m_blockCache.clear();
}

bool BlockchainStorage::revertBlocksFrom(quint64 fromNumber, QList<Transaction>& removedTransactions)
{
    QList<Transaction> collected;
    StoreNotifications recomputed;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        if (!db.isOpen()) {
            qWarning() << "[BlockchainStorage] Cannot revert blocks - database not open";
            return false;
        }
        WriteTransaction revert(QStringLiteral("revert_blocks"));
        QString errorText;
        if (!revert.begin(db, &errorText)) {
            qWarning() << "[BlockchainStorage] Cannot revert blocks:" << errorText;
            return false;
        }
        const bool reverted = revertBlocksLocked(fromNumber, collected, &errorText);
        if (reverted) {
            // What the reverted blocks made is made again from what the ledger still holds.
            recomputeDerivedRowsLocked(collected, recomputed.identityUserIds);
        }
        if (!reverted || !revert.commit(&errorText)) {
            revert.rollback();
            m_identityCache.clear();
            m_administratorRights.invalidate();
            qWarning() << "[BlockchainStorage]" << (errorText.isEmpty() ? db.lastError().text() : errorText);
            return false;
        }
    }
    dropBlockCache();
    m_identityCache.clear();
    removedTransactions.append(collected);
    applyNotifications(recomputed);
    return true;
}
