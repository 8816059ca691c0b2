// The block side of the ledger store: the one operation that accepts a block (with its
// transactions, atomically), block validation, the store's block JSON, the block cache,
// the block queries, the queue of blocks received from peers and the cache clean-up.

#include "ledger/blockchainstorage.h"
#include "ledger/transactionrowinsert.h"

#include "ledger/accountkeyreplacement.h"
#include "ledger/blocktransactionorder.h"
#include "ledger/writetransaction.h"
#include "ledger/jsonfields.h"

#include "core/blockchainvalidator.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "core/firstadminconfig.h"
#include "core/timestamp.h"
#include "ledger/backgroundchecks.h"
#include "ledger/chainsync.h"
#include "ledger/ledgerlogging.h"
#include "ledger/parallelwork.h"
#include "ledger/preparedquery.h"
#include "ledger/zirovablock.h"
#include "network/jsonsyntaxcheck.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <utility>

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::JsonFields;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

constexpr int BlockCacheCapacity = 1000;
constexpr int ReceivedBlockQueueCapacity = 1000;
constexpr qint64 CacheIdleLimitMs = 600000;

} // namespace

bool BlockchainStorage::storeBlock(const ZirovaBlock* block, bool broadcast, bool allowOrphan)
{
    return storeBlockInternal(block, true, broadcast, allowOrphan);
}

bool BlockchainStorage::setGenesisBlock(const ZirovaBlock* block)
{
    if (!block || block->blockNumber() != 0) {
        return false;
    }
    return storeBlockInternal(block, true, false, true);
}

bool BlockchainStorage::storeBlockInternal(
    const ZirovaBlock* block, bool useMutex, bool broadcast, bool allowOrphan)
{
    // Deferral is for this block alone: a block stored from a slot while this one is
    // checked finishes at once.
    QList<StoredBlockFollowUp>* const deferredFollowUps = std::exchange(m_deferredBlockFollowUps, nullptr);
    const PreparedBlock* prepared = std::exchange(m_nextPreparedBlock, nullptr);
    if (prepared && prepared->block != block) {
        prepared = nullptr;
    }
    if (!block) {
        qWarning() << "[BlockchainStorage] storeBlockInternal() - Invalid block (null)";
        return false;
    }
    const quint64 number = block->blockNumber();
    const QString hash = block->hash();
    if (!m_initialized && number != 0) {
        qWarning() << "[BlockchainStorage] storeBlockInternal() - Not initialized and not genesis block";
        return false;
    }
    // The hash a block claims is only believed once it is recomputed; a known hash then
    // stands for exactly this content, so a repeated block costs no signature checks. A block
    // prepared ahead without fault had it recomputed on a worker.
    const bool hashChecked = prepared && prepared->validationError.isEmpty();
    if (hash.isEmpty() || (!hashChecked && hash != block->header().calculateHash())) {
        qWarning() << "[BlockchainStorage] Block hash does not match its header for block" << number;
        Q_EMIT validationError(hash, QStringLiteral("Block validation failed"));
        return false;
    }
    if (hasBlock(hash, useMutex)) {
        qDebug() << "[BlockchainStorage] Block already exists:" << hash;
        return true;
    }
    // A block this node cannot place (no parent held, and the caller keeps no orphans) is
    // refused before its signatures are checked: an announcement far ahead costs one lookup.
    if (number != 0 && !allowOrphan && !holdsBlockNumber(number - 1, useMutex)) {
        qWarning() << "[BlockchainStorage] Rejecting block" << number << "- parent block" << number - 1
                   << "not found locally and this call does not allow orphaned blocks (will retry via sync)";
        Q_EMIT validationError(hash, QStringLiteral("Parent block not found locally"));
        return false;
    }
    if (number != 0 && !validateBlockWith(block, prepared)) {
        qWarning() << "[BlockchainStorage] Block validation FAILED for block:" << hash;
        Q_EMIT validationError(hash, QStringLiteral("Block validation failed"));
        return false;
    }

    StoreNotifications notifications;
    QString refusal;
    QString failure;
    bool alreadyKnown = false;
    {
        QMutexLocker locker(useMutex ? &m_databaseMutex : nullptr);
        QSqlDatabase db = database();

        if (number != 0) {
            PreparedQuery parent(
                preparedStatements(), db, QStringLiteral("SELECT hash FROM blocks WHERE number = ?"));
            parent.bind(0, number - 1);
            if (parent->exec() && parent->next()) {
                const QString parentHash = parent->value(0).toString();
                if (!parentHash.isEmpty() && parentHash != block->header().previousHash) {
                    qWarning() << "[BlockchainStorage] Rejecting block" << number << "- previousHash"
                               << block->header().previousHash << "does not match locally stored parent block"
                               << number - 1 << "hash" << parentHash;
                    refusal = QStringLiteral("Previous hash does not match locally stored parent block");
                }
            } else if (!allowOrphan) {
                qWarning() << "[BlockchainStorage] Rejecting block" << number << "- parent block"
                           << number - 1 << "not found locally and this call"
                           << "does not allow orphaned blocks (will retry via sync)";
                refusal = QStringLiteral("Parent block not found locally");
            }
        }

        if (refusal.isEmpty() && hasBlock(hash, false)) {
            alreadyKnown = true;
        }

        if (refusal.isEmpty() && !alreadyKnown) {
            QString errorText;
            PreparedBlock madeHere;
            if (!prepared) {
                madeHere.block = block;
                prepareBlock(madeHere);
                prepared = &madeHere;
            }
            WriteTransaction unit(QStringLiteral("store_block"));
            bool stored = unit.begin(db, &errorText);
            if (stored) {
                stored = insertBlockRowLocked(block, &errorText, &prepared->data);
            }
            // A block is never stored without its transactions: any transaction that cannot be
            // written takes the block row back with it.
            const QList<Transaction>& transactions = block->transactions();
            TransactionRowInsert insertTransaction(preparedStatements(), db);
            for (qsizetype index = 0; index < transactions.size(); ++index) {
                if (!stored) {
                    break;
                }
                const Transaction& transaction = transactions.at(index);
                bool attachFailed = false;
                bool rowChanged = false;
                QString transactionError;
                if (!writeTransactionRowLocked(transaction, hash, notifications, &transactionError,
                        &attachFailed, &insertTransaction, &prepared->transactionData.at(index), &rowChanged)
                    || attachFailed) {
                    qWarning() << "Failed to store transaction in block:" << transaction.transactionId
                               << transactionError;
                    errorText = transactionError;
                    stored = false;
                } else if (!rowChanged) {
                    // Its row already points at an earlier block: storing this one would grow
                    // the chain by a block that owns none of what it claims to carry.
                    qWarning() << "[BlockchainStorage] Rejecting block" << number << "- transaction"
                               << transaction.transactionId << "is already carried by another block";
                    refusal = QStringLiteral("Transaction %1 is already carried by another block")
                                  .arg(transaction.transactionId);
                    stored = false;
                }
            }
            if (stored) {
                stored = unit.commit(&errorText);
            } else {
                unit.rollback();
            }
            if (!stored) {
                // A registration of this block, or a right it gave, may have been read while
                // its rows stood.
                forgetWhatBlocksPlaced();
                m_administratorRights.invalidate();
                if (refusal.isEmpty()) {
                    failure = errorText.isEmpty() ? QStringLiteral("unknown database error") : errorText;
                }
            }
        }
    }

    if (!refusal.isEmpty()) {
        Q_EMIT validationError(hash, refusal);
        return false;
    }
    if (alreadyKnown) {
        qDebug() << "[BlockchainStorage] Block already exists:" << hash;
        return true;
    }
    if (!failure.isEmpty()) {
        qCritical() << "[BlockchainStorage] Failed to store block:" << failure;
        Q_EMIT databaseError(QStringLiteral("store_block"), failure);
        return false;
    }

    const StoredBlockFollowUp followUp { block, notifications, broadcast };
    if (deferredFollowUps) {
        deferredFollowUps->append(followUp);
    } else {
        finishStoredBlock(followUp, LedgerLogging::verbose());
    }
    return true;
}

bool BlockchainStorage::holdsBlockNumber(quint64 number, bool useMutex)
{
    QMutexLocker locker(useMutex ? &m_databaseMutex : nullptr);
    PreparedQuery query(
        preparedStatements(), database(), QStringLiteral("SELECT 1 FROM blocks WHERE number = ? LIMIT 1"));
    query.bind(0, number);
    return query->exec() && query->next();
}

void BlockchainStorage::finishStoredBlock(const StoredBlockFollowUp& followUp, bool verbose)
{
    const ZirovaBlock* block = followUp.block;
    const QString hash = block->hash();
    cacheBlock(block);
    QStringList carriedIds;
    for (const Transaction& transaction : block->transactions()) {
        carriedIds.append(transaction.transactionId);
    }
    forgetPooledTransactions(carriedIds);
    // One line per block would flood the log during a catch-up: only on request.
    if (verbose) {
        qDebug() << "Block stored successfully:" << hash << block->blockNumber();
    }
    applyNotifications(followUp.notifications);
    Q_EMIT blockStored(hash, block->blockNumber());

    if (followUp.broadcast) {
        qDebug() << "[BlockchainStorage] storeBlockInternal: broadcasting block" << hash;
        broadcastBlock(block);
    }
    if (verbose) {
        qDebug() << "[BlockchainStorage] storeBlockInternal: chain height now" << getBlockchainHeight()
                 << "latest hash" << getLatestBlockHash() << "broadcasted=" << followUp.broadcast;
    }
}

bool BlockchainStorage::insertBlockRowLocked(
    const ZirovaBlock* block, QString* errorText, const QByteArray* blockData)
{
    PreparedQuery prepared(preparedStatements(), database(),
        QStringLiteral("INSERT INTO blocks (hash, number, previous_hash, merkle_root, timestamp, "
                       "creator_id, signature, data)\n"
                       "    VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    prepared.bind(0, block->hash());
    prepared.bind(1, qint64(block->blockNumber()));
    prepared.bind(2, block->header().previousHash);
    prepared.bind(3, block->header().merkleRoot);
    prepared.bind(4, block->header().timestamp.toMSecsSinceEpoch());
    prepared.bind(5, block->header().validatorId);
    prepared.bind(6, block->header().validatorSignature);
    const QByteArray data = blockData ? *blockData : JsonFields::compact(blockToJson(block));
    prepared.bind(7, data);
    QSqlQuery& insert = prepared.query();
    if (!insert.exec()) {
        if (errorText) {
            *errorText = insert.lastError().text();
        }
        return false;
    }
    // The block's order is kept beside the ledger, so that later reads learn a row's place in
    // the block without parsing the block's text. A list not kept is read from the block later.
    QStringList carriedIds;
    carriedIds.reserve(block->transactions().size());
    for (const Transaction& transaction : block->transactions()) {
        carriedIds.append(transaction.transactionId);
    }
    QString orderError;
    if (!BlockTransactionOrder::remember(
            database(), block->hash(), qint64(block->blockNumber()), data.size(), carriedIds, &orderError)) {
        qDebug() << "[BlockchainStorage] The order of block" << block->hash() << "was not kept:" << orderError;
    }
    // Rights follow only from the rows of what a block carries: writing each of those rows
    // forgets the answers when it may change one (writeTransactionRowLocked).
    return true;
}

// Each transaction's text made once, for its own row and for the block's: the block's text
// is the compact text of its JSON, whose transactions array is the transactions' own compact
// texts joined by commas, so it is put together from them rather than written again.
void BlockchainStorage::prepareBlock(PreparedBlock& prepared) const
{
    const ZirovaBlock* block = prepared.block;
    prepared.validationError = block->validationError();
    prepared.transactionData.clear();
    prepared.transactionData.reserve(block->transactions().size());
    qsizetype transactionBytes = 0;
    for (const Transaction& transaction : block->transactions()) {
        prepared.transactionData.append(JsonFields::compact(transactionToJson(transaction)));
        transactionBytes += prepared.transactionData.constLast().size() + 1;
    }
    const QByteArray emptyArray = QByteArrayLiteral("\"transactions\":[]");
    const QByteArray outline = JsonFields::compact(blockHeaderJson(block));
    // Keys are written only as member names, and a quote inside a string is always escaped,
    // so the outline holds this text exactly once.
    const qsizetype at = outline.indexOf(emptyArray);
    if (at < 0) {
        prepared.data = JsonFields::compact(blockToJson(block));
        return;
    }
    QByteArray data;
    data.reserve(outline.size() + transactionBytes);
    data.append(outline.constData(), at + emptyArray.size() - 1);
    for (qsizetype index = 0; index < prepared.transactionData.size(); ++index) {
        if (index > 0) {
            data.append(',');
        }
        data.append(prepared.transactionData.at(index));
    }
    data.append(outline.constData() + at + emptyArray.size() - 1, outline.size() - at - emptyArray.size() + 1);
    prepared.data = data;
}

// A block may not be dated far ahead of this node's clock, and nothing it carries may be
// dated after it: the ledger's order, not a claimed time, decides what came first.
QString BlockchainStorage::blockTimeRefusal(const ZirovaBlock* block)
{
    const QDateTime& blockTime = block->header().timestamp;
    if (isDatedTooFarAhead(blockTime)) {
        return QStringLiteral("Block is dated more than two hours ahead of this node's clock");
    }
    for (const Transaction& transaction : block->transactions()) {
        if (transaction.timestamp > blockTime) {
            return QStringLiteral("Block carries transaction %1 dated after the block")
                .arg(transaction.transactionId);
        }
    }
    return QString();
}

bool BlockchainStorage::validateBlock(const ZirovaBlock* block)
{
    return validateBlockWith(block, nullptr);
}

bool BlockchainStorage::validateBlockWith(
    const ZirovaBlock* block, const PreparedBlock* prepared, QString* refusedTransactionId)
{
    if (!block) {
        return false;
    }
    const QString malformed = prepared ? prepared->validationError : block->validationError();
    if (!malformed.isEmpty()) {
        qWarning() << "[BlockchainStorage] Block is malformed:" << block->hash() << malformed;
        return false;
    }
    const QString misdated = blockTimeRefusal(block);
    if (!misdated.isEmpty()) {
        qWarning() << "[BlockchainStorage] Refusing block" << block->blockNumber() << block->hash()
                   << misdated;
        Q_EMIT validationError(block->hash(), misdated);
        return false;
    }
    if (!m_blockValidator || !m_cryptoManager) {
        qWarning() << "[BlockchainStorage] No block-signature validator; cannot accept block"
                   << block->hash();
        return false;
    }
    // Plans made ahead hold while nothing the answer stored since could change them, except
    // for the users whose identity rows it changed: their part is planned again here.
    const bool plannedAhead = prepared && prepared->plansCurrent;
    const QSet<QString>* const changed = plannedAhead ? prepared->usersChanged : nullptr;
    const auto isChanged = [changed](const QString& userId) {
        return changed && !userId.isEmpty() && changed->contains(userId);
    };
    QString refusal;
    const QString publicKey
        = plannedAhead && !prepared->signerKey.isEmpty() && !isChanged(block->header().validatorId)
        ? prepared->signerKey
        : blockSignerPublicKey(block->header(), &refusal);
    if (publicKey.isEmpty()) {
        qWarning() << "[BlockchainStorage] Refusing block" << block->blockNumber() << block->hash()
                   << refusal;
        Q_EMIT validationError(block->hash(), refusal);
        return false;
    }
    const bool headerReadAhead = prepared && !prepared->headerText.isEmpty();
    const QJsonObject headerJson = headerReadAhead ? prepared->headerJson : block->header().toJson();
    const bool preverified = !m_preverifiedSignatures.isEmpty()
        && m_preverifiedSignatures.contains(SignatureCheckKey(
            headerReadAhead ? prepared->headerText : QString::fromUtf8(JsonFields::compact(headerJson)), publicKey,
            QString()));
    if (!preverified && !m_blockValidator->validateBlockSignature(headerJson, publicKey)) {
        qWarning() << "[BlockchainStorage] Block has invalid validator signature for block:" << block->hash();
        Q_EMIT validationError(block->hash(), QStringLiteral("Validator signature invalid"));
        return false;
    }
    QList<PlannedCheck> replanned;
    if (plannedAhead && changed && !changed->isEmpty()) {
        replanned = prepared->plannedChecks;
        for (PlannedCheck& check : replanned) {
            const Transaction& transaction = *check.transaction;
            const QString& registered
                = transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId;
            const bool registration = transaction.transactionType == ZirovaBlockchain::UserRegistration;
            if (!isChanged(transaction.fromUserId) && !(registration && isChanged(registered))) {
                continue;
            }
            // Of every kind but a registration only the signer's key rests on the ledger (the
            // signed text leaves the key out): a plan whose key still resolves alike stands.
            if (!registration && check.check == TransactionCheck::NeedsSignature && check.signatureRead
                && resolveSignerPublicKey(transaction, check.signature.publicKeyId) == check.publicKey) {
                continue;
            }
            check = planBlockCheck(transaction, check.signature);
        }
    }
    refusal = checkBlockTransactions(block,
        !plannedAhead ? nullptr : (replanned.isEmpty() ? &prepared->plannedChecks : &replanned),
        refusedTransactionId);
    if (!refusal.isEmpty()) {
        qWarning() << "[BlockchainStorage] Refusing block" << block->blockNumber() << block->hash()
                   << refusal;
        Q_EMIT validationError(block->hash(), refusal);
        return false;
    }
    return true;
}

std::unique_ptr<BackgroundChecks> BlockchainStorage::startBlockChecks(
    const QList<const ZirovaBlock*>& blocks, std::vector<PreparedBlock>& prepared)
{
    auto checks = std::make_unique<BackgroundChecks>();
    prepared.assign(size_t(blocks.size()), PreparedBlock());
    const bool canVerify = m_blockValidator && m_cryptoManager;
    // Planned against the ledger as it is now. A key that only an earlier block of the run
    // brings is not known yet: the block's own turn decides it, so nothing is taken on trust
    // that a block-by-block store would verify. Users joining inside a run are the rule when a
    // newcomer catches up, so their later transactions are still verified ahead, with the key
    // their registration in an earlier block of the run brings; a result noted here stands only
    // for exactly that text, key and signature, and counts only if the block's turn asks for it.
    QHash<QString, QString> signerKeys;
    QHash<QString, QString> registeredInRun; // user id -> key text, first registration of the run
    // Each block's header text and every signature of the run, with the text it signs, are
    // read on all cores first: that is the costliest part of a plan, and this thread is what
    // bounds a catch-up.
    std::vector<size_t> firstReading(size_t(blocks.size()) + 1, 0);
    for (qsizetype index = 0; index < blocks.size(); ++index) {
        firstReading[size_t(index) + 1] = firstReading[size_t(index)] + size_t(blocks.at(index)->transactions().size());
    }
    std::vector<ReadAhead> readings(canVerify ? firstReading.back() : 0);
    ParallelWork::forEachIndex(blocks.size(), [&blocks, &prepared, &firstReading, &readings, canVerify](qsizetype index) {
        const ZirovaBlock* block = blocks.at(index);
        PreparedBlock& slot = prepared[size_t(index)];
        slot.headerJson = block->header().toJson();
        slot.headerText = QString::fromUtf8(JsonFields::compact(slot.headerJson));
        if (!canVerify) {
            return;
        }
        size_t next = firstReading[size_t(index)];
        for (const Transaction& transaction : block->transactions()) {
            readings[next++] = readAhead(transaction);
        }
    });
    size_t nextReading = 0;
    // The first blocks' checks start at once and the later ones in growing stages, so the
    // workers verify while the rest of the run is planned here.
    qsizetype nextStage = 2;
    for (qsizetype index = 0; index < blocks.size(); ++index) {
        const ZirovaBlock* block = blocks.at(index);
        PreparedBlock* slot = &prepared[size_t(index)];
        slot->block = block;
        checks->add(block->hash(), SignatureCheckKey(), [this, slot] {
            prepareBlock(*slot);
            return true;
        });
        if (!canVerify) {
            continue;
        }
        const QString& validatorId = block->header().validatorId;
        auto signerKey = signerKeys.constFind(validatorId);
        if (signerKey == signerKeys.constEnd()) {
            QString refusal;
            signerKey = signerKeys.insert(validatorId, blockSignerPublicKey(block->header(), &refusal));
        }
        slot->signerKey = signerKey.value();
        if (!signerKey->isEmpty()) {
            const QJsonObject header = slot->headerJson;
            const QString publicKey = signerKey.value();
            checks->add(block->hash(), SignatureCheckKey(slot->headerText, publicKey, QString()),
                [validator = m_blockValidator, header, publicKey] {
                    return validator->validateBlockSignature(header, publicKey);
                });
        }
        for (const Transaction& transaction : block->transactions()) {
            // Malformed ones are refused by the block's own checks; verifying them is wasted work.
            const ReadAhead& read = readings[nextReading++];
            PlannedCheck planned = planBlockCheck(transaction, read.signature, read.signedText);
            slot->plannedChecks.append(planned);
            if (planned.check == TransactionCheck::SignerUnknown) {
                const auto registered = registeredInRun.constFind(transaction.fromUserId);
                if (registered != registeredInRun.constEnd()) {
                    planned = replanWithKey(planned, registered.value(), read.signedText);
                }
            }
            if (planned.check != TransactionCheck::NeedsSignature) {
                continue;
            }
            checks->add(block->hash(),
                SignatureCheckKey(planned.signedText, planned.publicKey, transaction.signature),
                [crypto = m_cryptoManager, planned] {
                    return crypto->verifyStringSignature(
                        planned.signedText, signatureOf(planned), planned.publicKey);
                });
        }
        for (const Transaction& transaction : block->transactions()) {
            const QString& userId
                = transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId;
            if (transaction.transactionType == ZirovaBlockchain::UserRegistration && !registeredInRun.contains(userId)) {
                registeredInRun.insert(userId, transaction.data.value(QLatin1String("publicKey")).toString());
            }
        }
        if (index + 1 == nextStage) {
            checks->start();
            nextStage *= 4;
        }
    }
    checks->start();
    return checks;
}

// Blocks come only from the validators in force when the block was made. Before any
// validator was (bootstrap) a network administrator whose rights the ledger proves at the
// block's height may cut blocks with the key of its identity, so a node that joins later
// still accepts the first blocks of the chain. A key is never taken from the id text itself.
QString BlockchainStorage::blockSignerPublicKey(const BlockHeader& header, QString* refusal)
{
    const QString& validatorId = header.validatorId;
    if (validatorId.isEmpty()) {
        *refusal = QStringLiteral("Block has no validator");
        return QString();
    }
    const qint64 madeAt = header.timestamp.toSecsSinceEpoch();
    const Validator validator = getValidator(validatorId);
    if (!validator.validatorId.isEmpty() && !validator.publicKey.isEmpty()
        && (validator.isActive() || wasInForceAt(validator, madeAt))) {
        return validator.publicKey;
    }
    if (!anyValidatorInForceAt(madeAt)) {
        // The administrator's key as the blocks before this one bind it: a replacement still
        // waiting in some node's pool signs no block, on that node either.
        QMutexLocker locker(&m_databaseMutex);
        const LedgerPosition before = LedgerPosition::inBlock(qint64(header.blockNumber), 0, QString());
        if (isAdministratorAtLocked(validatorId, before)) {
            const QString key = publicKeyAtLocked(
                validatorId, LedgerPosition::inBlock(qint64(header.blockNumber), -1, QString()));
            if (!key.isEmpty()) {
                return key;
            }
        }
    }
    *refusal = QStringLiteral("Block validator is not an active validator");
    return QString();
}

// Activated at or before the time and not revoked by then. Activation times are stamped by
// each node when it hears of the activation, so a node that learnt of a validator late
// judges older blocks as made before it.
bool BlockchainStorage::wasInForceAt(const Validator& validator, qint64 secondsSinceEpoch)
{
    return validator.activatedAt > 0 && validator.activatedAt <= secondsSinceEpoch
        && (validator.status == Validator::StatusActive
            || (validator.revokedAt > secondsSinceEpoch && validator.status == Validator::StatusRevoked));
}

bool BlockchainStorage::anyValidatorInForceAt(qint64 secondsSinceEpoch)
{
    const QList<Validator> validators = m_validatorRegistry.all();
    return std::any_of(
        validators.cbegin(), validators.cend(), [secondsSinceEpoch](const Validator& validator) {
            return wasInForceAt(validator, secondsSinceEpoch);
        });
}

// The validator vouches for its block, but a transaction it carries must still be what it
// claims: well formed, markers only on their own kind, and a signature that verifies
// wherever this node knows the signer's key.
QString BlockchainStorage::checkBlockTransactions(
    const ZirovaBlock* block, const QList<PlannedCheck>* planned, QString* refusedTransactionId)
{
    QList<PlannedCheck> checks;
    if (planned && planned->size() == block->transactions().size()) {
        checks = *planned;
    } else {
        // validateBlock has just found every transaction well formed (ids recomputed).
        for (const Transaction& transaction : block->transactions()) {
            checks.append(planBlockCheck(transaction));
        }
    }
    // Every signer must be known where the transaction stands: registered in an earlier
    // block, or earlier in this one. A key that only a later registration brings (one still
    // pending, or further on in the block) would let a block carry what no other node can
    // check at that place.
    // A signature is checked with the key its signer held there: the key its registration
    // brought, not whatever the identity row holds now, so a key replaced later neither
    // invalidates old blocks nor signs into the past.
    QHash<QString, QString> registeredHere; // user id -> key text, registrations of this block so far
    QHash<QString, SignerAtPlace> signersBefore; // per signer and key id: read once per block
    qint64 place = -1;
    for (PlannedCheck& check : checks) {
        ++place;
        const Transaction& transaction = *check.transaction;
        if (check.check == TransactionCheck::SignerUnknown) {
            // An earlier block of the same run may have brought the signer since it was planned.
            check = planBlockCheck(transaction, check.signature);
        }
        const bool registration = transaction.transactionType == ZirovaBlockchain::UserRegistration;
        const bool replacement = transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement;
        if (!registration && !replacement && check.check != TransactionCheck::Valid
            && check.check != TransactionCheck::Invalid) {
            const auto here = registeredHere.constFind(transaction.fromUserId);
            if (here != registeredHere.constEnd()) {
                check = replanWithKey(check, here.value());
            } else {
                const QString keyId = signatureOf(check).publicKeyId;
                const QString signerKey = transaction.fromUserId + QLatin1Char('\n') + keyId;
                auto signer = signersBefore.constFind(signerKey);
                if (signer == signersBefore.constEnd()) {
                    signer = signersBefore.insert(signerKey, signerBefore(transaction, block->blockNumber(), keyId));
                }
                if (check.check == TransactionCheck::SignerUnknown || !signer->known) {
                    if (refusedTransactionId) {
                        *refusedTransactionId = transaction.transactionId;
                    }
                    return QStringLiteral(
                        "Block carries transaction %1 whose signer is not known at its place")
                        .arg(transaction.transactionId);
                }
                if (!signer->publicKey.isEmpty()) {
                    check = replanWithKey(check, signer->publicKey);
                }
            }
        }
        if (registration) {
            registeredHere.insert(
                transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId,
                transaction.data.value(QLatin1String("publicKey")).toString());
        }
        if (replacement) {
            // A replacement that counts here signs for the account from its place on; one that
            // does not leaves the account's key as it was.
            QMutexLocker locker(&m_databaseMutex);
            LedgerPosition position
                = LedgerPosition::inBlock(qint64(block->blockNumber()), place, transaction.transactionId);
            position.blockTimeMs = block->header().timestamp.toMSecsSinceEpoch();
            if (keyReplacementRefusalLocked(transaction, position).isEmpty()) {
                registeredHere.insert(transaction.toUserId, AccountKeyReplacement::publicKeyOf(transaction));
            }
        }
    }
    settleSignatures(checks);
    for (const PlannedCheck& check : std::as_const(checks)) {
        if (check.check != TransactionCheck::Valid) {
            if (refusedTransactionId) {
                *refusedTransactionId = check.transaction->transactionId;
            }
            return QStringLiteral("Block carries an invalid transaction %1")
                .arg(check.transaction->transactionId);
        }
    }
    return QString();
}

BlockchainStorage::SignerAtPlace BlockchainStorage::signerBefore(
    const Transaction& transaction, quint64 blockNumber, const QString& keyId)
{
    const QString& signerId = transaction.fromUserId;
    if (signerId == founderIdForChecks()) {
        // The founder's key is pinned, known everywhere from the start; its row holds no other.
        return SignerAtPlace { true, QString() };
    }
    // The first registration in ledger order that makes the user defines the user and its key
    // (a later one changes nothing). Only one in an earlier block makes the key known here;
    // one further on, or still pending, means the key cannot sign this far back. A row no
    // registration made (kept from before the ledger held them) keeps its key.
    QMutexLocker locker(&m_databaseMutex);
    const FirstRegistration first = firstRegistrationLocked(signerId);
    const bool registeredBefore = first.found && !first.pending && first.blockNumber < qint64(blockNumber);
    // A validator's own key, named by the signature, signs for a validator's user that the
    // blocks do not know yet; one they know signs with the key they bind, like everyone else.
    if (!registeredBefore && !keyId.isEmpty()) {
        locker.unlock();
        if (validatorUserOf(keyId) == signerId) {
            return SignerAtPlace { true, QString() };
        }
        locker.relock();
    }
    if (!first.found) {
        return SignerAtPlace { true, QString() };
    }
    if (!registeredBefore) {
        return SignerAtPlace();
    }
    // A password reset may have given the account another key in an earlier block.
    if (hasKeyReplacementsLocked(signerId)) {
        return SignerAtPlace { true,
            publicKeyAtLocked(signerId, LedgerPosition::inBlock(qint64(blockNumber), -1, QString())) };
    }
    return SignerAtPlace { true, first.publicKey };
}

BlockchainStorage::FirstRegistration BlockchainStorage::firstRegistrationLocked(const QString& userId)
{
    if (const std::optional<PlacedRegistrations::Placed> placed = m_placedRegistrations.lookup(userId)) {
        return FirstRegistration { true, false, placed->blockNumber, placed->publicKey };
    }
    const auto remembered = m_signerRegistrations.constFind(userId);
    if (remembered != m_signerRegistrations.constEnd()) {
        return remembered.value();
    }
    const FirstRegistration first = firstRegistrationOf(ledgerRegistrationBlocksLocked(userId));
    if (first.found && !first.pending) {
        m_placedRegistrations.remember(userId, PlacedRegistrations::Placed { first.blockNumber, first.publicKey });
    } else if (m_rememberSigners) {
        m_signerRegistrations.insert(userId, first);
    }
    return first;
}

BlockchainStorage::FirstRegistration BlockchainStorage::firstRegistrationOf(
    const QList<PlacedTransaction>& registrations)
{
    for (const PlacedTransaction& registration : registrations) {
        if (identityFromRegistration(registration.transaction).userId.isEmpty()) {
            continue;
        }
        return FirstRegistration { true, registration.position.isPending(), registration.position.blockNumber,
            registration.transaction.data.value(QLatin1String("publicKey")).toString() };
    }
    return FirstRegistration();
}

QString BlockchainStorage::founderIdForChecks()
{
    if (!m_rememberSigners) {
        return FirstAdminConfig::founderUserId();
    }
    if (m_rememberedFounderId.isEmpty()) {
        m_rememberedFounderId = FirstAdminConfig::founderUserId();
    }
    return m_rememberedFounderId;
}

QString BlockchainStorage::validatorUserOf(const QString& keyId)
{
    const auto remembered = m_validatorUsers.constFind(keyId);
    if (remembered != m_validatorUsers.constEnd()) {
        return remembered.value();
    }
    const Validator validator = getValidator(keyId);
    const QString userId = validator.validatorId.isEmpty() ? QString() : validator.userId;
    if (m_rememberSigners) {
        m_validatorUsers.insert(keyId, userId);
    }
    return userId;
}

QJsonObject BlockchainStorage::blockToJson(const ZirovaBlock* block) const
{
    if (!block) {
        return QJsonObject();
    }
    QJsonArray transactions;
    for (const Transaction& transaction : block->transactions()) {
        transactions.append(transactionToJson(transaction));
    }
    QJsonObject json = blockHeaderJson(block);
    json.insert(QLatin1String("transactions"), transactions);
    return json;
}

QJsonObject BlockchainStorage::blockHeaderJson(const ZirovaBlock* block)
{
    const BlockHeader& header = block->header();
    QJsonObject json;
    json.insert(QLatin1String("hash"), block->hash());
    json.insert(QLatin1String("blockNumber"), qint64(header.blockNumber));
    json.insert(QLatin1String("previousHash"), header.previousHash);
    json.insert(QLatin1String("merkleRoot"), header.merkleRoot);
    json.insert(QLatin1String("timestamp"), Zirova::Timestamp::toStringCanonical(header.timestamp));
    json.insert(QLatin1String("creatorId"), header.validatorId);
    json.insert(QLatin1String("signature"), header.validatorSignature);
    json.insert(QLatin1String("version"), header.version);
    json.insert(QLatin1String("transactions"), QJsonArray());
    return json;
}

ZirovaBlock* BlockchainStorage::blockFromJson(const QJsonObject& json) const
{
    if (json.isEmpty()) {
        return nullptr;
    }
    BlockHeader header;
    const QJsonValue number = json.value(QLatin1String("blockNumber"));
    if (number.isString()) {
        bool ok = false;
        header.blockNumber = number.toString().toULongLong(&ok);
        if (!ok) {
            qWarning() << "Failed to parse block from JSON";
            return nullptr;
        }
    } else if (number.isDouble() && number.toInteger(-1) >= 0) {
        // A number that is no whole count (a fraction, 1e300) must not read as block 0.
        header.blockNumber = quint64(number.toInteger());
    } else {
        qWarning() << "Failed to parse block from JSON";
        return nullptr;
    }
    header.previousHash = json.value(QLatin1String("previousHash")).toString();
    header.merkleRoot = json.value(QLatin1String("merkleRoot")).toString();
    header.validatorId = json.value(QLatin1String("creatorId")).toString();
    header.validatorSignature = json.value(QLatin1String("signature")).toString();
    const QString hash = json.value(QLatin1String("hash")).toString();

    QList<Transaction> transactions;
    const QJsonArray array = json.value(QLatin1String("transactions")).toArray();
    for (const QJsonValue& element : array) {
        const Transaction transaction = transactionFromJson(element.toObject());
        if (!transaction.transactionId.isEmpty()) {
            transactions.append(transaction);
        }
    }
    const QJsonValue timestamp = json.value(QLatin1String("timestamp"));
    if (timestamp.isString()) {
        header.timestamp = Zirova::Timestamp::fromStringCanonical(timestamp.toString());
    } else {
        header.timestamp = QDateTime::fromMSecsSinceEpoch(timestamp.toInteger(0), Qt::UTC);
    }
    const QJsonValue version = json.value(QLatin1String("version"));
    header.version = version.isDouble() ? version.toInt(1) : 1;
    header.transactionCount = int(transactions.size());

    auto* block = new ZirovaBlock(header, transactions);
    block->restoreFinalizedState(hash);
    return block;
}

void BlockchainStorage::cacheBlock(const ZirovaBlock* block)
{
    if (!block) {
        return;
    }
    // The same parts the stored JSON holds, without a round trip through it.
    auto* copy = new ZirovaBlock(block->header(), block->transactions());
    copy->restoreFinalizedState(block->hash());
    const QString hash = copy->hash();
    if (ZirovaBlock* old = m_blockCache.take(hash)) {
        delete old;
        m_cacheAccessTimes.forget(hash);
    }
    if (m_blockCache.size() >= BlockCacheCapacity) {
        trimCache(m_blockCache.keys(), BlockCacheCapacity);
    }
    m_blockCache.insert(hash, copy);
    m_cacheAccessTimes.touch(hash, QDateTime::currentMSecsSinceEpoch());
}

ZirovaBlock* BlockchainStorage::getBlock(const QString& hash)
{
    if (hash.isEmpty() || !m_initialized) {
        return nullptr;
    }
    if (const ZirovaBlock* cached = m_blockCache.value(hash)) {
        m_cacheAccessTimes.touch(hash, QDateTime::currentMSecsSinceEpoch());
        return blockFromJson(blockToJson(cached));
    }
    QByteArray payload;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        query.prepare(QStringLiteral("SELECT data FROM blocks WHERE hash = ?"));
        query.addBindValue(hash);
        if (!query.exec() || !query.next()) {
            return nullptr;
        }
        payload = query.value(0).toByteArray();
    }
    ZirovaBlock* block = blockFromJson(QJsonDocument::fromJson(payload).object());
    if (block) {
        cacheBlock(block);
    }
    return block;
}

ZirovaBlock* BlockchainStorage::getBlockByNumber(quint64 number)
{
    if (!m_initialized) {
        return nullptr;
    }
    QByteArray payload;
    {
        QMutexLocker locker(&m_databaseMutex);
        PreparedQuery query(preparedStatements(), database(),
            QStringLiteral("SELECT data FROM blocks WHERE number = ? LIMIT 1"));
        query->addBindValue(qint64(number));
        if (!query->exec() || !query->next()) {
            return nullptr;
        }
        payload = query->value(0).toByteArray();
    }
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject()) {
        qWarning() << "[BlockchainStorage] Failed to parse block JSON for block" << number;
        return nullptr;
    }
    return blockFromJson(document.object());
}

QList<ZirovaBlock*> BlockchainStorage::getBlocks(quint64 startNumber, quint64 count)
{
    QList<ZirovaBlock*> blocks;
    if (!m_initialized || count == 0) {
        return blocks;
    }
    QList<QByteArray> payloads;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        query.prepare(
            QStringLiteral("SELECT data FROM blocks WHERE number >= ? ORDER BY number ASC LIMIT ?"));
        query.addBindValue(qint64(startNumber));
        query.addBindValue(qint64(qMin<quint64>(count, quint64(std::numeric_limits<qint64>::max()))));
        if (!query.exec()) {
            qWarning() << "[BlockchainStorage] Failed to retrieve blocks starting at" << startNumber
                       << "error:" << query.lastError().text();
            return blocks;
        }
        while (query.next()) {
            payloads.append(query.value(0).toByteArray());
        }
    }
    for (const QByteArray& payload : payloads) {
        const QJsonDocument document = QJsonDocument::fromJson(payload);
        ZirovaBlock* block = document.isObject() ? blockFromJson(document.object()) : nullptr;
        if (!block) {
            qWarning() << "[BlockchainStorage] Skipping corrupt block payload during range query";
            continue;
        }
        blocks.append(block);
    }
    return blocks;
}

QList<QByteArray> BlockchainStorage::storedBlockTexts(quint64 startNumber, quint64 count, quint64* lastNumber)
{
    QList<QByteArray> blocks;
    if (!m_initialized || count == 0) {
        return blocks;
    }
    QList<QPair<quint64, QByteArray>> rows;
    {
        QMutexLocker locker(&m_databaseMutex);
        PreparedQuery query(preparedStatements(), database(),
            QStringLiteral("SELECT number, data FROM blocks WHERE number >= ? ORDER BY number ASC LIMIT ?"));
        query->addBindValue(qint64(startNumber));
        query->addBindValue(qint64(qMin<quint64>(count, quint64(std::numeric_limits<qint64>::max()))));
        if (!query->exec()) {
            qWarning() << "[BlockchainStorage] Failed to retrieve blocks starting at" << startNumber
                       << "error:" << query->lastError().text();
            return blocks;
        }
        while (query->next()) {
            rows.append({ quint64(query->value(0).toLongLong()), query->value(1).toByteArray() });
        }
    }
    // The stored text goes into the answer as it is: parsing it only to write the same text
    // again was most of what serving a pull cost. A text that does not pass as one whole
    // object would spoil the whole answer for the peer, so it is read and written again.
    for (auto& [number, payload] : rows) {
        if (!JsonSyntaxCheck::isObjectWithMembers(payload)) {
            const QJsonDocument document = QJsonDocument::fromJson(payload);
            if (!document.isObject() || document.object().isEmpty()) {
                qWarning() << "[BlockchainStorage] Skipping corrupt block payload during range query at"
                           << number;
                continue;
            }
            qWarning() << "[BlockchainStorage] Stored text of block" << number
                       << "does not pass the syntax check; answering with it read and written again";
            payload = JsonFields::compact(document.object());
        }
        blocks.append(payload);
        *lastNumber = number;
    }
    return blocks;
}

QString BlockchainStorage::getGenesisBlockHash()
{
    ZirovaBlock* genesis = getBlockByNumber(0);
    if (!genesis) {
        return QString();
    }
    const QString hash = genesis->hash();
    delete genesis;
    return hash;
}

bool BlockchainStorage::hasBlock(const QString& hash, bool lockDatabase)
{
    if (hash.isEmpty()) {
        return false;
    }
    if (m_blockCache.contains(hash)) {
        return true;
    }
    QMutexLocker locker(lockDatabase ? &m_databaseMutex : nullptr);
    PreparedQuery query(
        preparedStatements(), database(), QStringLiteral("SELECT 1 FROM blocks WHERE hash = ? LIMIT 1"));
    query.bind(0, hash);
    return query->exec() && query->next();
}

quint64 BlockchainStorage::getBlockchainHeight()
{
    QMutexLocker locker(&m_databaseMutex);
    PreparedQuery query(preparedStatements(), database(), QStringLiteral("SELECT MAX(number) FROM blocks"));
    if (!query->exec() || !query->next() || query->value(0).isNull()) {
        return 0;
    }
    return quint64(query->value(0).toLongLong());
}

quint64 BlockchainStorage::getLatestBlockNumber()
{
    return getBlockchainHeight();
}

quint64 BlockchainStorage::findFirstMissingBlockNumber()
{
    QMutexLocker locker(&m_databaseMutex);
    // Numbers are unique, so a chain without gaps holds exactly highest + 1 blocks: both come
    // from the index, and only a chain with a gap looks further. A peer's announcement asks this
    // often, so it must not walk every row.
    PreparedQuery bounds(preparedStatements(), database(),
        QStringLiteral("SELECT MIN(number), MAX(number), COUNT(*) FROM blocks"));
    if (!bounds->exec() || !bounds->next() || bounds->value(1).isNull()) {
        return 0;
    }
    const quint64 lowest = quint64(bounds->value(0).toLongLong());
    const quint64 highest = quint64(bounds->value(1).toLongLong());
    const quint64 count = quint64(bounds->value(2).toLongLong());
    bounds->finish();
    if (lowest > 0) {
        return 0;
    }
    if (count == highest + 1) {
        return highest + 1;
    }
    PreparedQuery gap(preparedStatements(), database(),
        QStringLiteral("SELECT b.number + 1 FROM blocks b WHERE NOT EXISTS "
                       "(SELECT 1 FROM blocks c WHERE c.number = b.number + 1) ORDER BY b.number LIMIT 1"));
    if (!gap->exec() || !gap->next()) {
        return highest + 1;
    }
    return quint64(gap->value(0).toLongLong());
}

QString BlockchainStorage::getLatestBlockHash()
{
    if (!m_initialized) {
        return QString();
    }
    QMutexLocker locker(&m_databaseMutex);
    PreparedQuery query(preparedStatements(), database(),
        QStringLiteral("SELECT hash FROM blocks ORDER BY number DESC LIMIT 1"));
    if (!query->exec()) {
        qWarning() << "[BlockchainStorage] Failed to query latest block hash:" << query->lastError().text();
        return QString();
    }
    return query->next() ? query->value(0).toString() : QString();
}

void BlockchainStorage::processBlockFromPeer(const QString& peerId, ZirovaBlock* block)
{
    if (!block) {
        return;
    }
    {
        QMutexLocker locker(&m_receivedBlocksMutex);
        if (m_receivedBlocks.size() >= ReceivedBlockQueueCapacity) {
            qWarning() << "[BlockchainStorage] Received-block queue full; dropping block from peer" << peerId
                       << block->hash();
            delete block;
            return;
        }
        block->setParent(nullptr);
        m_receivedBlocks.append(block);
    }
    QMetaObject::invokeMethod(this, &BlockchainStorage::validatePendingBlocks, Qt::QueuedConnection);
    qDebug() << "Block queued for validation from peer:" << peerId << "Hash:" << block->hash();
}

void BlockchainStorage::validatePendingBlocks()
{
    // Take the queue and let go of its mutex before storing: storing emits signals.
    QList<ZirovaBlock*> blocks;
    {
        QMutexLocker locker(&m_receivedBlocksMutex);
        blocks.swap(m_receivedBlocks);
    }
    for (ZirovaBlock* block : blocks) {
        const QString hash = block->hash();
        if (storeBlockInternal(block, true, false, false)) {
            if (LedgerLogging::verbose()) {
                qDebug() << "Validated and stored block:" << hash;
            }
            Q_EMIT blockReceived(hash);
        } else {
            qWarning() << "Failed to validate/store block:" << hash;
        }
        delete block;
    }
}

void BlockchainStorage::processIncomingBlocks() { }

void BlockchainStorage::onWorkerStoredBlock(
    const QString& blockHash, quint64 blockNumber, const QList<QString>& processedTxIds, bool success)
{
    Q_UNUSED(blockNumber)
    qDebug() << "[BlockchainStorage] onWorkerStoredBlock: blockHash=" << blockHash << "success=" << success;
    if (!success) {
        qWarning().nospace() << "[BlockchainStorage] Background block storage failed for " << blockHash
                             << "; transactions remain pending";
        if (!m_blockTimer->isActive()) {
            m_blockTimer->start(m_blockInterval);
        }
        return;
    }
    forgetPooledTransactions(processedTxIds);
    const qsizetype remaining = m_pendingPool.size();
    if (remaining >= m_pendingThreshold) {
        schedulePendingProcessing();
    } else if (remaining > 0 && !m_blockTimer->isActive()) {
        m_blockTimer->start(m_blockInterval);
    }
}

void BlockchainStorage::forgetPooledTransactions(const QStringList& transactionIds)
{
    if (transactionIds.isEmpty()) {
        return;
    }
    m_pendingPool.forget(transactionIds);
    m_signersOverShare.clear();
    // What a full pool left in the table comes in once there is room, without a restart.
    refillPendingPoolWhenDrained();
}

void BlockchainStorage::cleanupOldCache()
{
    const QStringList idle
        = m_cacheAccessTimes.takeIdleSince(QDateTime::currentMSecsSinceEpoch() - CacheIdleLimitMs);
    for (const QString& key : idle) {
        delete m_blockCache.take(key);
        m_transactionCache.remove(key);
        m_identityCache.remove(key);
    }
    m_chainSync->forgetOldAnswers();
    expireParkedTransactions(QDateTime::currentMSecsSinceEpoch());
}
