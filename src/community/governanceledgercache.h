#pragma once

#include "community/governancerebuild.h"
#include "community/governancestate.h"
#include "ledger/blockchainstorage.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>

// What the last governance rebuild read from the ledger, kept for the next one. A rebuild
// asks the ledger for a summary of its rows (per block, and the pending ones), reads and
// parses only the blocks that are new or changed and the pending rows it lacks, drops what
// the ledger no longer holds (a reorganisation, a reset), and replays the whole history again
// from memory, so its state is exactly that of a rebuild from nothing. The replay is not made
// incremental: a later block can change what an earlier record means (a ballot carried after
// its proposal's result still counts in the recount of that result; a reorganisation can move
// a membership change before or after a ballot). When nothing the rebuild reads has
// changed, the last state is reused.
//
// Rebuilds run on worker threads and take turns on the cache's lock.
class GovernanceLedgerCache
{
public:
    using Placed = BlockchainStorage::PlacedTransaction;

    GovernanceState rebuild(
        BlockchainStorage& storage, const GovernanceHistory::AdministratorCheck& isAdministratorAt, qint64 now);

    // Forgets the last state (not the rows): the next rebuild replays even when no row
    // changed. For changes the rows do not show, such as an identity's stored key.
    void forgetState();

    // Rows read whole by the last rebuild, and whether it replayed the history (for tests
    // and benchmarks).
    qsizetype lastRowsRead() const;
    bool lastReplayed() const;

private:
    struct HeldBlock
    {
        QList<Placed> rows; // in ledger order
    };
    // Takes in what changed; false when nothing did.
    bool merge(BlockchainStorage::PlacedChanges changes);
    void parseBallots(const QList<const Placed*>& placed);
    void order();
    void clear();

    // The rows of a kind in ledger order, by id and place, to see what a rebuild repeats.
    using Sequence = QList<QPair<QString, LedgerPosition>>;
    // Identity and community rows, and ballot rows, of m_ordered.
    void sequences(Sequence& standing, Sequence& ballots) const;
    GovernanceRebuild::Carried carriedFor(const Sequence& standing, const Sequence& ballots) const;

    mutable QMutex m_mutex;
    Sequence m_standing; // of the last replay
    Sequence m_ballotRows; // of the last replay
    BlockchainStorage::PlacedSummary m_summary;
    QHash<QString, HeldBlock> m_blocks;
    QHash<QString, Placed> m_pending;
    GovernanceRebuild::ParsedBallots m_ballots;
    QList<const Placed*> m_ordered;
    std::optional<GovernanceState> m_state;
    qint64 m_stateTime = 0;
    qsizetype m_lastRowsRead = 0;
    bool m_lastReplayed = false;
};
