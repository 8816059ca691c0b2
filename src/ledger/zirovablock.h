#pragma once

#include "ledger/blockheader.h"
#include "ledger/transaction.h"

#include <QList>
#include <QObject>
#include <QString>

namespace ZirovaBlockchain {

// One block of the chain while it is put together and after. Transactions are added to an open
// block, which keeps its header's count and Merkle root in step with them; finalizeBlock then
// signs it off, and from that moment nothing about it may change, because peers and the store
// identify it by its hash. Blocks read back from the database or from a peer arrive already
// sealed, so they are checked with isValid rather than trusted.
class ZirovaBlock : public QObject
{
    Q_OBJECT

public:
    // An open block with a fresh (version 1) header and nothing in it yet.
    explicit ZirovaBlock(QObject* parent = nullptr);
    // An open block holding the given parts as they are; nothing is checked here, that is
    // isValid's job.
    ZirovaBlock(const BlockHeader& header, const QList<Transaction>& transactions, QObject* parent = nullptr);
    ~ZirovaBlock() override;

    // false on a sealed block. addTransaction also turns away a transaction that is not valid
    // on its own, so a block never carries one.
    bool setHeader(const BlockHeader& header);
    bool addTransaction(const Transaction& transaction);

    // Signs the block off with the validator's id and signature, stamps it with the current
    // UTC time unless it has a time already, and fixes its Merkle root and hash. A second call
    // returns false and changes nothing: whoever holds a sealed block may rely on its hash.
    bool finalizeBlock(const QString& validatorId, const QString& signature);
    // For a block read back from the database: sealed as it was, keeping the hash it was
    // stored under, or computing it from the header when none was stored.
    void restoreFinalizedState(const QString& hash);

    // Whether the block is sealed and self-consistent: signed by someone, with a signature of
    // the right form, a hash and Merkle root that match its content, a transaction count that
    // matches the list, and no invalid transaction inside.
    bool isValid() const;
    // Why isValid() says no; empty when it says yes.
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
