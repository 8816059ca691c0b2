#pragma once

#include "core/keypair.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

namespace ZirovaBlockchain {
class ZirovaBlock;
class Transaction;
} // namespace ZirovaBlockchain

namespace ZirovaCrypto {
class CryptoManager;
}

// Builds signed chains of blocks for ledger tests and benchmarks, quickly: a block is signed
// once with a fixture key (headers are chained first, then signed on several threads), and
// transactions with equal data share one signature, since what a transaction signs is its
// type, parties and data, not its time.
//
// Transactions are community records (type 10) from the signer, signed the way the ledger
// checks them, so the blocks pass the same validation as blocks from a real validator.
class TestChainBuilder
{
public:
    // The signer's user id (the blocks' validator id) and its key pair.
    TestChainBuilder(const QString& signerId, const ZirovaCrypto::KeyPair& keyPair);
    ~TestChainBuilder();

    // `count` blocks numbered from parentNumber + 1, the first linked to parentHash. Each
    // carries `transactionsPerBlock` transactions; `branch` keeps the blocks (and their
    // transactions) of two branches apart. Timestamps start at a fixed time, so the same
    // call gives the same blocks. The caller owns the blocks (children of `owner`).
    QList<ZirovaBlockchain::ZirovaBlock*> buildBlocks(const QString& parentHash, quint64 parentNumber,
        int count, int transactionsPerBlock, const QString& branch, QObject* owner);

    // One signed community transaction; equal (branch, index) give equal data.
    ZirovaBlockchain::Transaction makeTransaction(
        const QString& branch, int index, const QDateTime& timestamp);

    // Seals a header-complete block: fills the Merkle root, signs and finalises it.
    void sealBlock(ZirovaBlockchain::ZirovaBlock* block);

    // How many distinct data objects the transactions of one branch cycle through.
    void setDistinctTransactionData(int count) { m_distinctData = count; }

private:
    QString signText(const QString& text);

    QString m_signerId;
    ZirovaCrypto::KeyPair m_keyPair;
    ZirovaCrypto::CryptoManager* m_crypto;
    QHash<QString, QString> m_signatureCache;
    int m_distinctData = 16;
};
