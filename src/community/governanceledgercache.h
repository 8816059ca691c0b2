#pragma once

#include "community/ballot.h"
#include "community/governancerebuild.h"
#include "community/governancestate.h"
#include "ledger/blockchainstorage.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>
#include <vector>

class PlacedRowStream;

// What the last governance rebuild read from the ledger, kept for the next one. A rebuild
// asks the ledger for a summary of its rows (per block, and the pending ones), reads only the
// blocks that are new or changed and the pending rows it lacks, drops what the ledger no
// longer holds (a reorganisation, a reset), and replays the whole history again from memory,
// so its state is exactly that of a rebuild from nothing. The replay is not made incremental:
// a later block can change what an earlier record means (a ballot carried after its
// proposal's result still counts in the recount of that result; a reorganisation can move a
// membership change before or after a ballot). When nothing the rebuild reads has changed,
// the last state is reused.
//
// Ballots, most of a long history and most of its bytes, are held as the replay counts them:
// their records are read once, on other cores, as they arrive, the ones that do not count
// are not kept, and no ballot is held twice (as its record and as what was read from it).
// The few other rows are held parsed: a replay after a new membership reads them all again.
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

    // Rows read by the last rebuild, and whether it replayed the history (for tests and
    // benchmarks).
    qsizetype lastRowsRead() const;
    bool lastReplayed() const;

private:
    // The rows of one block, or one pending row; each kind in ledger order.
    struct Held
    {
        std::vector<Placed> rows; // all but ballots
        std::vector<ZirovaGovernance::Ballot> ballots; // counted ones, as GovernanceRebuild::readBallot leaves them
    };
    // Takes in what changed; false when nothing did.
    bool merge(BlockchainStorage::PlacedSummary summary, const PlacedRowStream& arrived);
    void take(const PlacedRowStream& arrived);
    void order();
    void clear();

    // The rows of a kind in ledger order, by id and place, to see what a rebuild repeats.
    using Sequence = QList<QPair<QString, LedgerPosition>>;
    // Identity and community rows, and counted ballots, in ledger order.
    void sequences(Sequence& standing, Sequence& ballots) const;
    GovernanceRebuild::Carried carriedFor(const Sequence& standing, const Sequence& ballots) const;

    mutable QMutex m_mutex;
    Sequence m_standing; // of the last replay
    Sequence m_ballotRows; // of the last replay
    BlockchainStorage::PlacedSummary m_summary;
    QHash<QString, Held> m_blocks;
    QHash<QString, Held> m_pending; // by transaction id
    QList<const Placed*> m_orderedRows;
    QList<const ZirovaGovernance::Ballot*> m_orderedBallots;
    std::optional<GovernanceState> m_state;
    qint64 m_stateTime = 0;
    qsizetype m_lastRowsRead = 0;
    bool m_lastReplayed = false;
};
