#pragma once

#include "ledger/transaction.h"
#include "ledger/transactiontype.h"

#include <QDateTime>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <optional>

// Writes ledger rows straight into a ledger file, the way the store leaves them, for tests
// and benchmarks of what is derived from the ledger: transactions (pending at first), blocks
// that carry them (the block's data lists its transactions whole, and their order is kept
// in the ledger's block order cache as the store keeps it), and the changes a reorganisation or a reset makes.
// Signatures are placeholders: derived state reads no signature.
class RawLedgerWriter
{
public:
    explicit RawLedgerWriter(const QString& databasePath);
    ~RawLedgerWriter();
    RawLedgerWriter(const RawLedgerWriter&) = delete;
    RawLedgerWriter& operator=(const RawLedgerWriter&) = delete;

    QSqlDatabase database() const;

    // A pending transaction; returns it (with its id).
    ZirovaBlockchain::Transaction add(ZirovaBlockchain::TransactionType type, const QString& from, const QString& to,
        const QJsonObject& data, const QDateTime& timestamp);
    // Puts every pending transaction into new blocks of up to perBlock, in (time, id) order,
    // after the highest block; returns the new blocks' hashes.
    QStringList sealPending(int perBlock);
    // What a reorganisation leaves: blocks from `number` on removed, their transactions pending.
    void dropBlocksFrom(qint64 number);
    // A pending transaction withdrawn from the pool.
    void removePending(const QString& transactionId);
    // Every block after the genesis block and every transaction they or the pool hold, gone.
    void reset();

private:
    QString m_name;
    std::optional<QSqlQuery> m_insert;
    int m_sealed = 0;
};
