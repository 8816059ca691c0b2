#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// The transactions a node offers a peer that has just connected: those it keeps that no block
// carries yet, so that one it stored while it had no onward link still reaches the rest of
// the network. Rows are put forward newest first; an offer takes at most MaxTransactions of
// them, at most MaxBytes of messages and at most MaxPerSigner of any one signer, so one
// account's flood neither fills it nor makes it large. It is sent in ledger order.
class TransactionOffer
{
public:
    static constexpr int MaxTransactions = 100;
    static constexpr qsizetype MaxBytes = 256 * 1024;
    static constexpr int MaxPerSigner = 10;
    // How many of the newest waiting rows are looked at for one offer.
    static constexpr int RowsConsidered = 1000;

    // Whether a row of this signer may still join (read before its message is made).
    bool wants(const QString& signerId) const;
    // Adds one "transaction" message of signerId unless it would pass a bound; true when taken.
    bool take(const QString& signerId, const QByteArray& message);
    bool isComplete() const;
    // The messages taken, oldest first.
    QList<QByteArray> messages() const;

private:
    QList<QByteArray> m_newestFirst;
    QHash<QString, int> m_bySigner;
    qsizetype m_bytes = 0;
};
