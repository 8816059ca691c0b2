#pragma once

#include "ledger/blockheader.h"
#include "ledger/transaction.h"

#include <QList>
#include <QObject>
#include <QString>

namespace ZirovaBlockchain {

class ZirovaBlock : public QObject
{
    Q_OBJECT

public:
    // Empty, unfinalised, version-1 header, no transactions, empty hash.
    explicit ZirovaBlock(QObject* parent = nullptr);
    // Unfinalised block from stored or received parts, taken as given (isValid judges them).
    ZirovaBlock(const BlockHeader& header, const QList<Transaction>& transactions, QObject* parent = nullptr);
    ~ZirovaBlock() override;

    // Both refuse (false) once the block is finalised; addTransaction also refuses a
    // transaction that fails Transaction::isValid.
    bool setHeader(const BlockHeader& header);
    bool addTransaction(const Transaction& transaction);

    // Seals the block: validator id and signature, a missing timestamp filled with now (UTC),
    // the Merkle root recomputed and the hash set to the header hash. Refused (false) when the
    // block is already finalised, so a sealed block's hash never changes under its holders.
    bool finalizeBlock(const QString& validatorId, const QString& signature);
    // Marks a block rebuilt from stored data as finalised with the given hash (the header
    // hash when it is empty).
    void restoreFinalizedState(const QString& hash);

    // Finalised, validator id and signature present and well formed, the hash equal to the
    // header hash, counts and Merkle root matching, and every transaction valid.
    bool isValid() const;
    // Empty when isValid(); otherwise the reason.
    QString validationError() const;

    const BlockHeader& header() const { return m_header; }
    const QList<Transaction>& transactions() const { return m_transactions; }
    QString hash() const { return m_hash; }
    bool isFinalized() const { return m_finalized; }
    quint64 blockNumber() const { return m_header.blockNumber; }

    // The block's own form check of a validator signature: the genesis marker, or non-empty
    // standard Base64. The cryptographic check belongs to the block-signature validator.
    static bool isSignatureWellFormed(const QString& signature);

private:
    QStringList transactionIds() const;

    BlockHeader m_header;
    QList<Transaction> m_transactions;
    QString m_hash;
    bool m_finalized = false;
};

} // namespace ZirovaBlockchain
