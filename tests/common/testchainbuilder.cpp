/*
 * Builds signed chains of blocks filled with made-up community transactions, entirely in memory.
 * buildBlocks() drafts the headers one after another, since each needs its parent's hash, then
 * signs the drafts in parallel and turns them into blocks. sealBlock() recomputes the root, count
 * and signature of a block whose transactions were changed. Times count from a fixed start rather
 * than the clock, so they repeat from run to run.
 */
#include "testchainbuilder.h"

#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/merkleroot.h"
#include "ledger/transaction.h"
#include "ledger/transactionsigning.h"
#include "ledger/zirovablock.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <QtConcurrent/QtConcurrentMap>

#include <vector>

namespace {

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

const QDateTime s_chainStart = QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());

// A small, stable offset per branch, so that two branches never build the same empty block.
qint64 branchOffsetMs(const QString& branch)
{
    // The result lies between 0 and 996: "a" gives 97, and "ab" gives (97 * 31 + 98) % 997 = 114.
    // It stays below the 1000 ms between blocks.
    qint64 sum = 0;
    for (const QChar character : branch) {
        sum = (sum * 31 + character.unicode()) % 997;
    }
    return sum;
}

} // namespace

TestChainBuilder::TestChainBuilder(const QString& signerId, const ZirovaCrypto::KeyPair& keyPair)
    : m_signerId(signerId)
    , m_keyPair(keyPair)
    , m_crypto(new ZirovaCrypto::CryptoManager())
{ }

TestChainBuilder::~TestChainBuilder()
{
    delete m_crypto;
}

QString TestChainBuilder::signText(const QString& text)
{
    // The text alone is the cache key, which is right only as long as m_keyPair does not change.
    auto cached = m_signatureCache.constFind(text);
    if (cached != m_signatureCache.constEnd()) {
        return cached.value();
    }
    const ZirovaCrypto::DigitalSignature signature = m_crypto->signString(text, m_keyPair);
    const QString compact
        = QString::fromUtf8(QJsonDocument(signature.toJson()).toJson(QJsonDocument::Compact));
    m_signatureCache.insert(text, compact);
    return compact;
}

Transaction TestChainBuilder::makeTransaction(const QString& branch, int index, const QDateTime& timestamp)
{
    // With m_distinctData at 3, indexes 1, 4 and 7 all name community 1; at 0 every index gets its
    // own.
    const int variant = m_distinctData > 0 ? index % m_distinctData : index;
    const QString communityId = QStringLiteral("%1-community-%2").arg(branch).arg(variant);
    // Derived from the variant and not from timestamp, so that equal variants start from equal
    // data.
    const qint64 createdMs = s_chainStart.toMSecsSinceEpoch() + variant;

    QJsonObject data;
    data.insert(QStringLiteral("communityId"), communityId);
    data.insert(QStringLiteral("name"), QStringLiteral("Community %1 %2").arg(branch).arg(variant));
    data.insert(QStringLiteral("description"), QStringLiteral("A community of the test chain"));
    data.insert(QStringLiteral("iconHash"), QString());
    data.insert(QStringLiteral("type"), QStringLiteral("Public"));
    data.insert(QStringLiteral("requireApproval"), false);
    data.insert(QStringLiteral("allowInvites"), true);
    data.insert(QStringLiteral("maxMembers"), 0);
    data.insert(QStringLiteral("memberCount"), 1);
    data.insert(QStringLiteral("createdTimestamp"), createdMs);
    data.insert(QStringLiteral("lastActivityTimestamp"), createdMs);
    data.insert(QStringLiteral("creatorUserId"), m_signerId);

    Transaction transaction;
    transaction.fromUserId = m_signerId;
    transaction.transactionType = ZirovaBlockchain::TransactionType(10);
    transaction.data = data;
    transaction.timestamp = timestamp.toUTC();
    // The order matters: time and data are settled first, then the id is computed from them, and
    // the signature comes last. A field changed later would no longer match the id or the
    // signature.
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    transaction.signature = signText(ZirovaBlockchain::TransactionSigning::administrativeText(transaction));
    return transaction;
}

void TestChainBuilder::sealBlock(ZirovaBlock* block)
{
    // Works on a copy of the header, which setHeader() must put back before finalizeBlock().
    // Parent hash, number and time stay as they were, and blocks built on this one are not
    // relinked.
    BlockHeader header = block->header();
    QStringList ids;
    for (const Transaction& transaction : block->transactions()) {
        ids.append(transaction.transactionId);
    }
    header.merkleRoot = ZirovaBlockchain::computeMerkleRoot(ids);
    header.transactionCount = static_cast<int>(ids.size());
    header.validatorId = m_signerId;
    block->setHeader(header);
    const QString signature
        = m_crypto->signString(QString::fromUtf8(header.signingPayload()), m_keyPair).signature;
    block->finalizeBlock(m_signerId, signature);
}

// Parent number 4 and count 3 give blocks 5, 6 and 7, returned in that order.
QList<ZirovaBlock*> TestChainBuilder::buildBlocks(const QString& parentHash, quint64 parentNumber, int count,
    int transactionsPerBlock, const QString& branch, QObject* owner)
{
    // Plain data for the worker threads; the blocks themselves, which take a QObject owner, are
    // created afterwards on the calling thread.
    struct Draft
    {
        BlockHeader header;
        QList<Transaction> transactions;
        QString signature;
    };
    // A negative count becomes zero here, as the cast to size_t would otherwise ask for a huge
    // vector.
    std::vector<Draft> drafts(static_cast<size_t>(std::max(count, 0)));

    // Headers first, in order: a block's hash covers its parent's, never a signature.
    QString previousHash = parentHash;
    for (int offset = 0; offset < count; ++offset) {
        Draft& draft = drafts[static_cast<size_t>(offset)];
        const quint64 number = parentNumber + 1 + static_cast<quint64>(offset);
        // Block 5 of branch "a" is stamped 5097 ms after the chain start.
        const QDateTime blockTime
            = s_chainStart.addMSecs(static_cast<qint64>(number) * 1000 + branchOffsetMs(branch));
        QStringList ids;
        for (int index = 0; index < transactionsPerBlock; ++index) {
            // Numbers run on across blocks: with three per block, block 5 uses 15 to 17 and block
            // 6 starts at 18. The three are timed 3, 2 and 1 ms before their block.
            const int sequence = static_cast<int>(number) * transactionsPerBlock + index;
            // Made just before the block that carries them, as a validator finds them.
            draft.transactions.append(
                makeTransaction(branch, sequence, blockTime.addMSecs(index - transactionsPerBlock)));
            ids.append(draft.transactions.last().transactionId);
        }
        draft.header.previousHash = previousHash;
        draft.header.merkleRoot = ZirovaBlockchain::computeMerkleRoot(ids);
        draft.header.timestamp = blockTime;
        draft.header.blockNumber = number;
        draft.header.validatorId = m_signerId;
        draft.header.version = 1;
        draft.header.transactionCount = transactionsPerBlock;
        // Taken after the last header field is set, since the next block stores this hash as its
        // parent.
        previousHash = draft.header.calculateHash();
    }

    // Signing is the slow part and needs nothing from the other blocks: spread it.
    ZirovaCrypto::CryptoManager* crypto = m_crypto;
    // Local copies let the lambda do without this, which keeps the workers away from the unlocked
    // signature cache.
    const ZirovaCrypto::KeyPair keyPair = m_keyPair;
    // Each worker writes to its own draft only, and the call returns once all are signed.
    QtConcurrent::blockingMap(drafts, [crypto, keyPair](Draft& draft) {
        draft.signature
            = crypto->signString(QString::fromUtf8(draft.header.signingPayload()), keyPair).signature;
    });

    QList<ZirovaBlock*> blocks;
    for (const Draft& draft : drafts) {
        auto* block = new ZirovaBlock(draft.header, draft.transactions, owner);
        block->finalizeBlock(m_signerId, draft.signature);
        blocks.append(block);
    }
    return blocks;
}
