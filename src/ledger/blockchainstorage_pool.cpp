// The pending pool and block production: transactions wait here until this node cuts them
// into a signed block, or, when it may not cut blocks, hands them to its peers.

#include "ledger/blockchainstorage.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "ledger/blockassembly.h"
#include "ledger/jsonfields.h"
#include "ledger/ledgerlogging.h"
#include "ledger/merkleroot.h"
#include "ledger/preparedquery.h"
#include "ledger/proofofauthority.h"
#include "ledger/transactionoffer.h"
#include "ledger/zirovablock.h"
#include "network/ledgernetwork.h"
#include "network/peertable.h"

#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <memory>
#include <optional>

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

constexpr int BlockBatchSize = 10;
constexpr int ForwardBatchSize = 100;
// Signers whose refusal was logged, kept until the pool lets transactions go; a flood of ever
// new signers only makes the log say it again.
constexpr qsizetype OverShareSignersNoted = 1024;
// Peers that had their offer, kept while connected; a table that grows past this (a peer whose
// leaving went unheard) is started afresh, at worst offering a peer twice.
constexpr qsizetype OfferedPeersKept = 4096;

QStringList idsOf(const QList<Transaction>& transactions)
{
    QStringList ids;
    ids.reserve(transactions.size());
    for (const Transaction& transaction : transactions) {
        ids.append(transaction.transactionId);
    }
    return ids;
}

} // namespace

bool BlockchainStorage::addPendingTransaction(const Transaction& transaction)
{
    qsizetype poolSize = 0;
    switch (m_pendingPool.add(transaction, &poolSize)) {
    case PendingPool::Added::AlreadyPooled:
        if (LedgerLogging::verbose()) {
            qDebug() << "[BlockchainStorage] Transaction already pending:" << transaction.transactionId;
        }
        return true;
    case PendingPool::Added::Full:
        // The row is stored; a refill takes it in once the pool has drained. Said once until
        // that refill: a full pool meets transactions by the thousand.
        if (m_pendingPool.waitingCount() == 1 || LedgerLogging::verbose()) {
            qWarning() << "[BlockchainStorage] Pending pool full; transactions wait in the ledger until it "
                          "drains, first"
                       << transaction.transactionId;
        }
        return true;
    case PendingPool::Added::OverSignerShare:
        noteRefusedOverShare(transaction);
        return false;
    case PendingPool::Added::New:
        break;
    }
    // A line per transaction only on request: a node pools what its peers send by the thousand,
    // and reopening a ledger pools every row no block carries yet.
    if (LedgerLogging::verbose()) {
        qDebug() << "[BlockchainStorage] Added pending transaction:" << transaction.transactionId
                 << "Pending count:" << poolSize;
    }

    if (transaction.urgent) {
        // Rights come from the ledger's chain of grants, never from a flag in a row.
        if (isLedgerAdministrator(transaction.fromUserId)) {
            qDebug()
                << "[BlockchainStorage] Urgent admin transaction received - scheduling immediate processing:"
                << transaction.transactionId;
            schedulePendingProcessing(true);
            return true;
        }
        qWarning()
            << "[BlockchainStorage] Transaction marked urgent but sender is not ZirovaNetAdmin; ignoring "
               "urgent flag:"
            << transaction.transactionId;
    }

    if (poolSize >= m_pendingThreshold) {
        if (poolSize == m_pendingThreshold || LedgerLogging::verbose()) {
            qDebug().nospace() << "[BlockchainStorage] Pending transactions reached threshold ("
                               << m_pendingThreshold << ") - scheduling immediate processing";
        }
        schedulePendingProcessing();
    } else if (!m_blockTimer->isActive()) {
        m_blockTimer->start(m_blockInterval);
    }
    return true;
}

QList<Transaction> BlockchainStorage::getPendingTransactions(int limit)
{
    return m_pendingPool.front(limit);
}

void BlockchainStorage::schedulePendingProcessing(bool evenBelowThreshold)
{
    // Every transaction pooled past the threshold triggers a pass: a burst from peers, or a
    // reload of thousands of pooled rows, would otherwise queue a pass each, every one
    // checking the same front of the pool again. A stored block schedules the next pass.
    if (evenBelowThreshold) {
        m_pendingPassEvenBelowThreshold = true;
    }
    if (m_pendingPassQueued.exchange(true)) {
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pendingPassQueued = false;
            const bool evenBelowThreshold = m_pendingPassEvenBelowThreshold.exchange(false);
            const qsizetype poolSize = m_pendingPool.size();
            if (evenBelowThreshold || poolSize >= m_pendingThreshold) {
                processPendingTransactions();
            } else if (poolSize > 0 && !m_blockTimer->isActive()) {
                m_blockTimer->start(m_blockInterval);
            }
        },
        Qt::QueuedConnection);
}

bool BlockchainStorage::processPendingTransactions()
{
    if (!m_initialized) {
        return false;
    }
    withdrawLapsedKeyReplacements();
    QList<Transaction> batch = getPendingTransactions(BlockBatchSize);
    if (batch.isEmpty()) {
        m_blockTimer->stop();
        return true;
    }
    qDebug() << "[BlockchainStorage] Processing" << batch.size() << "pending transactions"
             << "txIds=" << idsOf(batch);

    // A transaction that some stored block already carries leaves the pool for good.
    QStringList alreadyInBlocks;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        query.prepare(QStringLiteral("SELECT block_hash FROM transactions WHERE id = ? LIMIT 1"));
        for (const Transaction& transaction : std::as_const(batch)) {
            query.addBindValue(transaction.transactionId);
            if (query.exec() && query.next() && !query.value(0).toString().isEmpty()) {
                alreadyInBlocks.append(transaction.transactionId);
            }
            query.finish();
        }
    }
    forgetPooledTransactions(alreadyInBlocks);

    // Checked again before a block carries them (a signer's key may have changed since), the
    // signatures on every core.
    QList<PlannedCheck> checks;
    checks.reserve(batch.size());
    for (const Transaction& transaction : std::as_const(batch)) {
        if (!alreadyInBlocks.contains(transaction.transactionId)) {
            checks.append(planCheck(transaction));
        }
    }
    settleSignatures(checks);

    QList<Transaction> valid;
    QStringList evicted;
    for (const PlannedCheck& planned : std::as_const(checks)) {
        const Transaction& transaction = *planned.transaction;
        switch (planned.check) {
        case TransactionCheck::Valid:
            valid.append(transaction);
            break;
        case TransactionCheck::SignerUnknown:
            // Stays pooled until its signer is known again.
            break;
        case TransactionCheck::Invalid:
        case TransactionCheck::NeedsSignature:
            // Out of the pool only: its row stays, as stored data is never deleted here.
            qWarning() << "[BlockchainStorage] Evicting invalid pending transaction:"
                       << transaction.transactionId;
            evicted.append(transaction.transactionId);
            break;
        }
    }
    forgetPooledTransactions(evicted);

    if (valid.isEmpty()) {
        qDebug() << "[BlockchainStorage] No valid pending transactions remaining after eviction";
        return true;
    }

    QString validatorId;
    const BlockRoute route = chooseBlockRoute(&validatorId);
    if (route == BlockRoute::Forward) {
        if (m_networkManager) {
            forwardPendingTransactions(getPendingTransactions(ForwardBatchSize));
        } else {
            qWarning() << "[BlockchainStorage] This node may not cut blocks and has no network to forward"
                       << valid.size() << "pending transactions";
        }
        if (!m_blockTimer->isActive()) {
            qDebug() << "[BlockchainStorage] Restarting block creation retry timer after failed attempt";
            m_blockTimer->start(m_blockInterval);
        }
        return false;
    }

    if (route == BlockRoute::Propose
        && (m_consensus->isRoundOpen()
            || !m_consensus->shouldPropose(
                m_pendingPool.oldestWaitMs(QDateTime::currentMSecsSinceEpoch())))) {
        // Another validator's turn, or a round for the next block is under way: the
        // transactions wait pooled and are tried again.
        qDebug() << "[BlockchainStorage] [PoA] Not proposing now; the next block is another validator's turn";
        if (!m_blockTimer->isActive()) {
            m_blockTimer->start(m_blockInterval);
        }
        return false;
    }
    const std::unique_ptr<ZirovaBlock> block = assembleBlock(valid, validatorId);
    if (!block) {
        if (!m_blockTimer->isActive()) {
            qDebug() << "[BlockchainStorage] Restarting block creation retry timer after failed attempt";
            m_blockTimer->start(m_blockInterval);
        }
        return false;
    }
    const QString hash = block->hash();
    const quint64 number = block->blockNumber();
    if (route == BlockRoute::Propose) {
        // The transactions stay pooled until a block carries them: a proposal that gathers no
        // majority loses nothing, and the next round proposes them again.
        qDebug() << "[BlockchainStorage] Initiating PoA consensus for block" << number;
        const bool proposed = m_consensus->initiate(block.get());
        if (!proposed) {
            qWarning() << "[BlockchainStorage] Failed to initiate PoA consensus for block" << number;
        }
        if (!m_blockTimer->isActive()) {
            m_blockTimer->start(m_blockInterval);
        }
        return proposed;
    }
    qDebug() << "[BlockchainStorage] Storing block" << number << "as validator" << validatorId;
    const bool stored = storeBlockInternal(block.get(), true, true, true);
    onWorkerStoredBlock(hash, number, idsOf(block->transactions()), stored);
    return stored;
}

std::unique_ptr<ZirovaBlock> BlockchainStorage::assembleBlock(
    QList<Transaction> candidates, const QString& validatorId)
{
    const quint64 number = getBlockchainHeight() + 1;
    // The same question the block's check asks of each signer, asked once per signer and key.
    QHash<QString, bool> knownSigners;
    const BlockAssembly::SignerKnown signerKnown
        = [this, number, &knownSigners](const Transaction& transaction) {
              const QString keyId = readSignature(transaction).publicKeyId;
              const QString signerKey = transaction.fromUserId + QLatin1Char('\n') + keyId;
              auto known = knownSigners.constFind(signerKey);
              if (known == knownSigners.constEnd()) {
                  known = knownSigners.insert(signerKey, signerBefore(transaction, number, keyId).known);
              }
              return known.value();
          };
    const BlockAssembly::WaitingRegistration waitingRegistration
        = [this](const QString& userId) -> std::optional<Transaction> {
        const std::optional<Transaction> registration
            = m_pendingPool.first([&userId](const Transaction& pooled) {
                  return pooled.transactionType == ZirovaBlockchain::UserRegistration
                      && BlockAssembly::registeredUser(pooled) == userId;
              });
        if (!registration || checkTransaction(*registration) != TransactionCheck::Valid) {
            return std::nullopt;
        }
        return registration;
    };

    // Each refused attempt takes one transaction out, so the candidates bound the attempts.
    const qsizetype attempts = candidates.size() + 1;
    for (qsizetype attempt = 0; attempt < attempts; ++attempt) {
        const BlockAssembly::Plan plan
            = BlockAssembly::plan(candidates, BlockBatchSize, signerKnown, waitingRegistration);
        if (!plan.deferred.isEmpty()) {
            qDebug() << "[BlockchainStorage] Leaving" << plan.deferred.size()
                     << "transactions for a later block: their signers are not known yet"
                     << idsOf(plan.deferred);
            // Behind the rest, so they do not hold the front of the pool that blocks are cut from.
            m_pendingPool.moveToBack(idsOf(plan.deferred));
        }
        if (plan.transactions.isEmpty()) {
            qDebug() << "[BlockchainStorage] No pending transaction can go into block" << number << "yet";
            return nullptr;
        }
        std::unique_ptr<ZirovaBlock> block(createBlock(plan.transactions, validatorId));
        if (!block) {
            qWarning() << "[BlockchainStorage] Failed to create block from pending transactions";
            return nullptr;
        }
        // What a peer would refuse is neither stored nor announced here.
        QString refusedId;
        if (validateBlockWith(block.get(), nullptr, &refusedId)) {
            return block;
        }
        if (refusedId.isEmpty()) {
            qWarning() << "[BlockchainStorage] Not cutting block" << number
                       << "- this node's own check refuses it; its transactions wait";
            return nullptr;
        }
        // Out of the pool only, as an evicted one: its row stays, and a restart checks it again.
        qWarning() << "[BlockchainStorage] Leaving out transaction" << refusedId
                   << "that this node's own check of block" << number << "refuses";
        forgetPooledTransactions({ refusedId });
        candidates.removeIf(
            [&refusedId](const Transaction& candidate) { return candidate.transactionId == refusedId; });
    }
    return nullptr;
}

// Whether this node may cut the next block, and under which validator id: as an active
// validator of the validators table, or, before any validator is active, as a network
// administrator whose ledger key is the local validator key. Anyone else forwards.
BlockchainStorage::BlockRoute BlockchainStorage::chooseBlockRoute(QString* validatorId)
{
    if (!hasLocalValidatorKeyPair()) {
        return BlockRoute::Forward;
    }
    const QList<Validator> active = validatorsActingNow();
    if (!active.isEmpty()) {
        for (const Validator& validator : active) {
            if (isLocalValidator(validator)) {
                *validatorId = validator.validatorId;
                // A lone validator finalises alone; several agree on each block first.
                return active.size() == 1 ? BlockRoute::StoreDirectly : BlockRoute::Propose;
            }
        }
        return BlockRoute::Forward;
    }

    QStringList candidates;
    if (!m_localUserId.isEmpty()) {
        candidates.append(m_localUserId);
    }
    const QString founderId = FirstAdminConfig::founderUserId();
    if (!founderId.isEmpty() && !candidates.contains(founderId)) {
        candidates.append(founderId);
    }
    // The key the blocks bind, not the identity row's: a replacement this node holds pending
    // would otherwise let it cut blocks that every node, this one included, refuses.
    const QString localKey = publicKeyPemOf(m_localValidatorKeyPair.publicKey).trimmed();
    for (const QString& candidate : std::as_const(candidates)) {
        const QString ledgerKey = ledgerPublicKey(candidate).trimmed();
        if (!ledgerKey.isEmpty() && ledgerKey == localKey && isLedgerAdministrator(candidate)) {
            qDebug() << "[BlockchainStorage] No active validators - storing block as administrator"
                     << candidate << "(bootstrap mode)";
            *validatorId = candidate;
            return BlockRoute::StoreDirectly;
        }
    }
    return BlockRoute::Forward;
}

bool BlockchainStorage::isLocalValidator(const Validator& validator)
{
    const ZirovaCrypto::KeyPair& local = m_localValidatorKeyPair;
    if (local.publicKey.isEmpty() || local.privateKey.isEmpty()) {
        return false;
    }
    // The key itself decides: a key id alone is a name anyone may write into a row.
    return !validator.publicKey.isEmpty() && validator.publicKey.trimmed() == local.publicKey.trimmed();
}

void BlockchainStorage::forwardPendingTransactions(const QList<Transaction>& transactions)
{
    const QList<Transaction> due = m_pendingPool.takeDueForForwarding(
        transactions, QDateTime::currentMSecsSinceEpoch(), m_blockInterval);
    LedgerNetwork* network = m_networkManager;
    for (const Transaction& transaction : due) {
        QJsonObject message = transactionToJson(transaction);
        message.insert(QLatin1String("type"), QStringLiteral("transaction"));
        QMetaObject::invokeMethod(
            network, [network, message] { network->broadcastUpdateMessage(message); }, Qt::QueuedConnection);
    }
    if (!due.isEmpty()) {
        qDebug() << "[BlockchainStorage] No validator keypair - forwarding" << due.size()
                 << "pending transactions to peers";
    }
}

void BlockchainStorage::passOnReceivedTransactions(const QList<IncomingTransaction>& received)
{
    LedgerNetwork* network = m_networkManager;
    if (!network || received.isEmpty()) {
        return;
    }
    // Written once each, and sent as written to every peer but the one it came from (a node
    // without a validator key pools nothing it receives, so its own forwarding never would).
    QList<QPair<QString, QByteArray>> messages;
    messages.reserve(received.size());
    for (const IncomingTransaction& incoming : received) {
        QJsonObject message = transactionToJson(incoming.transaction);
        message.insert(QLatin1String("type"), QStringLiteral("transaction"));
        messages.append({ incoming.peerId, ZirovaBlockchain::JsonFields::compact(message) });
    }
    if (LedgerLogging::verbose()) {
        qDebug() << "[BlockchainStorage] Passing on" << messages.size() << "transactions from peers";
    }
    QMetaObject::invokeMethod(
        network,
        [network, messages] {
            const QList<PeerInfo> peers = network->getConnectedPeers();
            for (const PeerInfo& peer : peers) {
                // The sender is named by its peer key, which a record's peer id is unless the
                // peer gave a connection id of its own.
                const QString key = PeerTable::buildPeerCacheKey(peer.userId, peer.deviceId);
                for (const auto& [fromPeer, text] : messages) {
                    if (fromPeer != key && fromPeer != peer.peerId) {
                        network->sendMessageTextToPeer(peer.peerId, text, QStringLiteral("transaction"));
                    }
                }
            }
        },
        Qt::QueuedConnection);
}

void BlockchainStorage::offerPendingTransactions(const QString& peerId)
{
    LedgerNetwork* network = m_networkManager;
    if (!network || !m_initialized || peerId.isEmpty()) {
        return;
    }
    // Once per connection: a peer already offered to hears of new transactions as they come.
    if (m_offeredPeers.size() >= OfferedPeersKept && !m_offeredPeers.contains(peerId)) {
        m_offeredPeers.clear();
    }
    if (m_offeredPeers.contains(peerId)) {
        return;
    }
    m_offeredPeers.insert(peerId);

    TransactionOffer offer;
    {
        QMutexLocker locker(&m_databaseMutex);
        PreparedQuery query(preparedStatements(), database(),
            QStringLiteral(
                "SELECT user_id, data FROM transactions WHERE (block_hash IS NULL OR block_hash = '') "
                "AND signature <> '' ORDER BY rowid DESC LIMIT ?"));
        query->addBindValue(TransactionOffer::RowsConsidered);
        if (!query->exec()) {
            qWarning() << "[BlockchainStorage] Failed to read the transactions to offer a new peer:"
                       << query->lastError().text();
            return;
        }
        while (!offer.isComplete() && query->next()) {
            const QString signerId = query->value(0).toString();
            if (!offer.wants(signerId)) {
                continue;
            }
            // The stored text is the transaction's JSON; the message adds its type.
            QJsonObject message = QJsonDocument::fromJson(query->value(1).toByteArray()).object();
            if (message.isEmpty()) {
                continue;
            }
            message.insert(QLatin1String("type"), QStringLiteral("transaction"));
            offer.take(signerId, ZirovaBlockchain::JsonFields::compact(message));
        }
    }
    const QList<QByteArray> messages = offer.messages();
    if (messages.isEmpty()) {
        return;
    }
    qDebug() << "[BlockchainStorage] Offering" << messages.size()
             << "transactions that wait for a block to newly connected peer" << peerId;
    QMetaObject::invokeMethod(
        network,
        [network, peerId, messages] {
            for (const QByteArray& text : messages) {
                network->sendMessageTextToPeer(peerId, text, QStringLiteral("transaction"));
            }
        },
        Qt::QueuedConnection);
}

void BlockchainStorage::forgetOfferedPeer(const QString& peerId)
{
    m_offeredPeers.remove(peerId);
}

void BlockchainStorage::reloadPendingTransactionsFromDatabase(bool processAtOnce)
{
    qsizetype pendingRows = 0;
    qsizetype added = 0;
    qsizetype overShare = 0;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlDatabase db = database();
        if (!db.isOpen()) {
            return;
        }
        QSqlQuery query(db);
        query.setForwardOnly(true);
        // In the order the store took them, as the pool held them: a time a sender claims
        // never moves a transaction ahead of another in the blocks cut from the pool.
        if (!query.exec(QStringLiteral("SELECT id, user_id, signature, data FROM transactions "
                                       "WHERE block_hash IS NULL OR block_hash = '' ORDER BY rowid ASC"))) {
            qWarning() << "[BlockchainStorage] Failed to reload pending transactions:"
                       << query.lastError().text();
            return;
        }
        // What waits in the table is counted afresh: a block may have carried some of it since.
        // The pool's own mutex is taken inside this one only, never the other way round.
        m_pendingPool.startRecount();
        const int capacity = m_pendingPool.capacity();
        QStringList unsignedIds;
        while (query.next()) {
            const QString id = query.value(0).toString();
            // Unsigned rows can never enter a block, whatever their JSON holds.
            if (query.value(2).toString().isEmpty()) {
                unsignedIds.append(id);
                continue;
            }
            ++pendingRows;
            if (m_pendingPool.contains(id)) {
                continue;
            }
            PendingPool::Added result = PendingPool::Added::Full;
            if (m_pendingPool.size() >= capacity) {
                // No room: counted against its signer's share only, its text left unread.
                result = m_pendingPool.keepWaiting(query.value(1).toString());
            } else {
                const QJsonDocument document = QJsonDocument::fromJson(query.value(3).toByteArray());
                const Transaction transaction
                    = document.isObject() ? transactionFromJson(document.object()) : Transaction();
                if (transaction.transactionId.isEmpty()) {
                    qWarning() << "[BlockchainStorage] Skipping malformed pending transaction payload" << id;
                    --pendingRows;
                    continue;
                }
                result = m_pendingPool.add(transaction);
            }
            added += result == PendingPool::Added::New ? 1 : 0;
            overShare += result == PendingPool::Added::OverSignerShare ? 1 : 0;
        }
        query.finish();
        for (const QString& id : std::as_const(unsignedIds)) {
            qDebug() << "[BlockchainStorage] Purging pending tx with empty signature:" << id;
            QSqlQuery purge(db);
            purge.prepare(QStringLiteral("DELETE FROM transactions WHERE id = ? AND (block_hash IS NULL OR "
                                         "block_hash = '')"));
            purge.addBindValue(id);
            purge.exec();
            m_administratorRights.invalidate();
        }
    }
    if (pendingRows == 0) {
        return;
    }
    qDebug() << "[BlockchainStorage] Reloaded" << added << "pending transactions from database;"
             << m_pendingPool.waitingCount() << "wait in the ledger for room," << overShare
             << "for their signers' share";
    if (!m_blockTimer->isActive()) {
        m_blockTimer->start(m_blockInterval);
    }
    // As each addition past the threshold would: a pool of several blocks is cut on.
    if (m_pendingPool.size() >= m_pendingThreshold) {
        schedulePendingProcessing();
    }
    if (processAtOnce) {
        processPendingTransactions();
    } else {
        schedulePendingProcessing(true);
    }
}

void BlockchainStorage::setPendingPoolLimits(int capacity, int signerShare)
{
    m_pendingPool.setLimits(qMax(1, capacity), qMax(1, signerShare));
}

void BlockchainStorage::refillPendingPoolWhenDrained()
{
    if (!m_pendingPool.needsRefill() || m_pendingRefillQueued.exchange(true)) {
        return;
    }
    // On a later pass: the pool lets transactions go while a block is being stored.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pendingRefillQueued = false;
            if (m_initialized && m_pendingPool.needsRefill()) {
                reloadPendingTransactionsFromDatabase(false);
            }
        },
        Qt::QueuedConnection);
}

void BlockchainStorage::noteRefusedOverShare(const Transaction& transaction)
{
    const int share = m_pendingPool.signerShare();
    // Once per signer until the pool next lets transactions go, however many follow.
    if (m_signersOverShare.size() >= OverShareSignersNoted) {
        m_signersOverShare.clear();
    }
    if (!m_signersOverShare.contains(transaction.fromUserId) || LedgerLogging::verbose()) {
        m_signersOverShare.insert(transaction.fromUserId);
        qWarning().nospace() << "[BlockchainStorage] Refusing transaction " << transaction.transactionId
                             << ": its signer " << transaction.fromUserId << " already has " << share
                             << " transactions waiting for a block, its share of the pending pool";
    }
    Q_EMIT validationError(transaction.transactionId,
        QStringLiteral("This account already has %1 transactions waiting for a block. Wait until some of "
                       "them are in a block, then try again.")
            .arg(share));
}

ZirovaBlock* BlockchainStorage::createBlock(
    const QList<Transaction>& transactions, const QString& validatorId)
{
    if (transactions.isEmpty()) {
        qDebug() << "[BlockchainStorage] No transactions to create block";
        return nullptr;
    }
    const QStringList ids = idsOf(transactions);
    qDebug() << "[BlockchainStorage] Creating new block with" << transactions.size() << "transactions"
             << "validator=" << validatorId << ids;

    const quint64 height = getBlockchainHeight();
    const QString previousHash = getLatestBlockHash();
    if (previousHash.isEmpty()) {
        qWarning() << "[BlockchainStorage] No previous block found, cannot create block";
        return nullptr;
    }
    if (!m_cryptoManager || m_localValidatorKeyPair.publicKey.isEmpty()) {
        qWarning()
            << "[BlockchainStorage] No local validator keypair available for signing — cannot create block";
        return nullptr;
    }

    auto* block = new ZirovaBlock();
    for (const Transaction& transaction : transactions) {
        if (!block->addTransaction(transaction)) {
            qWarning() << "[BlockchainStorage] Transaction refused by the block:"
                       << transaction.transactionId;
        }
    }
    BlockHeader header;
    header.previousHash = previousHash;
    header.merkleRoot = computeMerkleRoot(ids);
    // Never dated before what it carries: a sender's clock may run a little ahead of ours.
    header.timestamp = Clock::system().nowUtc();
    for (const Transaction& transaction : transactions) {
        header.timestamp = std::max(header.timestamp, transaction.timestamp);
    }
    header.blockNumber = height + 1;
    header.validatorId = validatorId;
    header.version = 1;
    header.transactionCount = int(transactions.size());
    block->setHeader(header);

    const QString payload = QString::fromUtf8(header.signingPayload());
    qDebug() << "[BlockchainStorage] Signing payload length" << payload.size() << "sha256"
             << m_cryptoManager->sha256Hash(payload);
    const ZirovaCrypto::DigitalSignature signature
        = m_cryptoManager->signString(payload, m_localValidatorKeyPair);
    if (signature.signature.isEmpty()) {
        qWarning()
            << "[BlockchainStorage] Failed to sign new block with local validator key — aborting block "
               "creation";
        delete block;
        return nullptr;
    }
    block->finalizeBlock(validatorId, signature.signature);
    qDebug() << "[BlockchainStorage] New block created:" << block->hash() << "Number:" << block->blockNumber()
             << "txCount=" << block->transactions().size();
    return block;
}

QString BlockchainStorage::computeMerkleRoot(const QList<QString>& ids) const
{
    return ZirovaBlockchain::computeMerkleRoot(QStringList(ids));
}
