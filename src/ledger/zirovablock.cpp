/*
 * Builds a block, seals it and checks it. An open block has an empty hash; finalizeBlock or
 * restoreFinalizedState sets the hash together with the flag that setHeader, addTransaction and
 * finalizeBlock test before changing anything. validationError trusts none of the stored values:
 * it works out the Merkle root and the hash again and compares them with what the block carries.
 */
#include "ledger/zirovablock.h"

#include "core/clock.h"
#include "ledger/merkleroot.h"

#include <QDebug>
#include <QSet>

namespace ZirovaBlockchain {

namespace {
const QString GenesisSignatureMarker = QStringLiteral("GENESIS_SELF_SIGNED");
}

ZirovaBlock::ZirovaBlock(QObject* parent)
    : QObject(parent)
{ }

// The header's count and root are taken as given, even when they disagree with the list.
ZirovaBlock::ZirovaBlock(const BlockHeader& header, const QList<Transaction>& transactions, QObject* parent)
    : QObject(parent)
    , m_header(header)
    , m_transactions(transactions)
{ }

ZirovaBlock::~ZirovaBlock() = default;

bool ZirovaBlock::setHeader(const BlockHeader& header)
{
    if (m_finalized) {
        return false;
    }
    // Replaces the count and root as well, so a header set after transactions were added must
    // already describe them.
    m_header = header;
    return true;
}

bool ZirovaBlock::addTransaction(const Transaction& transaction)
{
    // All refusals come before the first change, so a refused transaction leaves list, count and
    // root as they were.
    if (m_finalized || !transaction.isValid() || transactionIds().contains(transaction.transactionId)) {
        return false;
    }
    m_transactions.append(transaction);
    // Taken from the list, not counted up: a header saying 5 over two transactions says 3 after
    // one is added.
    m_header.transactionCount = static_cast<int>(m_transactions.size());
    m_header.merkleRoot = computeMerkleRoot(transactionIds());
    m_hash.clear();
    return true;
}

bool ZirovaBlock::finalizeBlock(const QString& validatorId, const QString& signature)
{
    if (m_finalized) {
        return false;
    }
    m_header.validatorId = validatorId;
    m_header.validatorSignature = signature;
    if (!m_header.timestamp.isValid()) {
        m_header.timestamp = Clock::system().nowUtc();
    }
    // Only the root is worked out again here; the count stays as the header has it, and
    // validationError compares it with the list.
    m_header.merkleRoot = computeMerkleRoot(transactionIds());
    m_finalized = true;
    // Follows every header change above, because validationError computes the hash from the
    // finished header and expects the same result.
    m_hash = m_header.calculateHash();
    return true;
}

void ZirovaBlock::restoreFinalizedState(const QString& hash)
{
    // A stored hash is taken without comparison; a mismatch shows only when validationError runs.
    m_finalized = true;
    m_hash = hash.isEmpty() ? m_header.calculateHash() : hash;
}

bool ZirovaBlock::isValid() const
{
    const QString error = validationError();
    if (!error.isEmpty()) {
        // Each failed call logs a warning; validationError gives the reason without logging.
        qWarning().noquote() << "[ZirovaBlock] Validation failed:" << error;
        return false;
    }
    return true;
}

QString ZirovaBlock::validationError() const
{
    // The first failure found is the answer, and the cheap tests precede those that walk the
    // transactions or compute hashes.
    if (!m_finalized) {
        return QStringLiteral("block is not finalized");
    }
    if (m_header.validatorId.isEmpty()) {
        return QStringLiteral("missing validator id");
    }
    if (!isSignatureWellFormed(m_header.validatorSignature)) {
        return QStringLiteral("missing or malformed validator signature");
    }
    // No validator cuts a block with nothing in it, and the ledger has no place for one (its
    // Merkle root would be empty).
    if (m_transactions.isEmpty()) {
        return QStringLiteral("block carries no transactions");
    }
    if (m_header.transactionCount != m_transactions.size()) {
        return QStringLiteral("header counts %1 transactions, block holds %2")
            .arg(m_header.transactionCount)
            .arg(m_transactions.size());
    }
    // The store keeps one row per transaction id: a repeated id would leave the header
    // counting more transactions than the ledger holds.
    QSet<QString> seenIds;
    seenIds.reserve(m_transactions.size());
    for (const Transaction& transaction : m_transactions) {
        const QString error = transaction.validationError();
        if (!error.isEmpty()) {
            return QStringLiteral("transaction %1: %2").arg(transaction.transactionId, error);
        }
        if (seenIds.contains(transaction.transactionId)) {
            return QStringLiteral("transaction %1 appears twice").arg(transaction.transactionId);
        }
        seenIds.insert(transaction.transactionId);
    }
    // The root is built from the ids alone; a transaction's other fields are left to its own check
    // in the loop above.
    if (computeMerkleRoot(transactionIds()) != m_header.merkleRoot) {
        return QStringLiteral("Merkle root does not match the transactions");
    }
    // A stored hash that differs from the header's would let a block claim a place in the
    // chain that its content does not support.
    if (m_hash != m_header.calculateHash()) {
        return QStringLiteral("block hash does not match the header");
    }
    return QString();
}

bool ZirovaBlock::isSignatureWellFormed(const QString& signature)
{
    if (signature.isEmpty()) {
        return false;
    }
    // Compared before decoding, since the marker's underscores are outside the standard Base64
    // alphabet and would be refused below.
    if (signature == GenesisSignatureMarker) {
        return true;
    }
    // Without the abort option Qt skips characters outside the alphabet: "QU*D" would then decode,
    // while here it is refused and "QUJD" passes.
    const auto decoded
        = QByteArray::fromBase64Encoding(signature.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok && !decoded.decoded.isEmpty();
}

QStringList ZirovaBlock::transactionIds() const
{
    // Made anew on each call, in the block's order, so it cannot lag behind the list.
    QStringList ids;
    ids.reserve(m_transactions.size());
    for (const Transaction& transaction : m_transactions) {
        ids.append(transaction.transactionId);
    }
    return ids;
}

} // namespace ZirovaBlockchain
