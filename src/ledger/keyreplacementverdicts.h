#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

// Whether each key replacement that a stored block carries counts, once judged. The verdict
// rests on the ledger up to the replacement's place alone, and blocks appended later change
// none of that, so it is judged once instead of each time a later block asks which key the
// account signs with. Only taking blocks back (a reorganisation, a rolled-back store, a
// rebuild or a fresh ledger) can change a verdict, and each of those forgets everything.
// Replacements still pending, or judged inside a block that is not stored yet, are never kept:
// their place is not settled. Safe on any thread.
class KeyReplacementVerdicts
{
public:
    // Verdicts kept at most; past it the memory starts over, so a chain of ever new
    // replacements cannot make it grow without end.
    static constexpr int Capacity = 16384;

    // The refusal kept for the replacement in that block: empty when it counts, nullopt when
    // it was not judged there yet.
    std::optional<QString> lookup(const QString& transactionId, qint64 blockNumber) const;
    void remember(const QString& transactionId, qint64 blockNumber, const QString& refusal);
    void clear();

private:
    static QString keyOf(const QString& transactionId, qint64 blockNumber);

    mutable QMutex m_mutex;
    QHash<QString, QString> m_refusals; // guarded by m_mutex
};
