#include "community/governanceledgercache.h"

#include "community/ballot.h"
#include "ledger/parallelwork.h"
#include "ledger/transactiontype.h"

#include <QMutexLocker>

#include <algorithm>

using ZirovaGovernance::Ballot;

namespace {

bool inLedgerOrder(const BlockchainStorage::PlacedTransaction* left, const BlockchainStorage::PlacedTransaction* right)
{
    return left->position < right->position;
}

} // namespace

GovernanceState GovernanceLedgerCache::rebuild(
    BlockchainStorage& storage, const GovernanceHistory::AdministratorCheck& isAdministratorAt, qint64 now)
{
    QMutexLocker locker(&m_mutex);
    BlockchainStorage::PlacedChanges changes
        = storage.getPlacedTransactionsChangedSince(GovernanceRebuild::transactionTypes(), m_summary);
    if (!changes.ok) {
        // The ledger could not be read: start over next time rather than keep a guess.
        clear();
        m_lastRowsRead = 0;
        m_lastReplayed = true;
        return GovernanceRebuild::run(QList<Placed>(), isAdministratorAt, now);
    }
    const bool changed = merge(std::move(changes));
    // Only the clock moves a state whose rows are the same, and only forward (an overdue
    // proposal lapses); a clock set back is answered by a full replay.
    if (!changed && m_state && now >= m_stateTime) {
        GovernanceState state = *m_state;
        GovernanceRebuild::lapseOverdue(state, now);
        m_lastReplayed = false;
        return state;
    }
    Sequence standing;
    Sequence ballotRows;
    sequences(standing, ballotRows);
    m_state = GovernanceRebuild::run(
        m_ordered, isAdministratorAt, now, &m_ballots, carriedFor(standing, ballotRows));
    m_standing = std::move(standing);
    m_ballotRows = std::move(ballotRows);
    m_stateTime = now;
    m_lastReplayed = true;
    return *m_state;
}

bool GovernanceLedgerCache::merge(BlockchainStorage::PlacedChanges changes)
{
    BlockchainStorage::PlacedSummary& summary = changes.summary;
    bool changed = false;
    // What the ledger no longer holds as it was leaves first: blocks gone or changed (the
    // changed ones come back whole below), pending rows gone or now in a block.
    for (auto held = m_summary.blocks.cbegin(); held != m_summary.blocks.cend(); ++held) {
        if (summary.blocks.value(held.key(), QPair<qint64, qint64>(-2, -2)) != held.value()) {
            const auto block = m_blocks.constFind(held.key());
            if (block != m_blocks.constEnd()) {
                for (const Placed& placed : block->rows) {
                    m_ballots.remove(placed.transaction.transactionId);
                }
                m_blocks.erase(block);
            }
            changed = true;
        }
    }
    for (const QString& id : std::as_const(m_summary.pending)) {
        if (!summary.pending.contains(id)) {
            m_pending.remove(id);
            m_ballots.remove(id);
            changed = true;
        }
    }
    m_summary = std::move(summary);
    QList<const Placed*> arrived;
    m_lastRowsRead = changes.pending.size();
    for (auto block = changes.blocks.begin(); block != changes.blocks.end(); ++block) {
        m_lastRowsRead += block->size();
        HeldBlock& held = m_blocks[block.key()];
        held.rows = std::move(block.value());
        std::sort(held.rows.begin(), held.rows.end(),
            [](const Placed& left, const Placed& right) { return left.position < right.position; });
        for (const Placed& placed : std::as_const(held.rows)) {
            arrived.append(&placed);
        }
        changed = true;
    }
    QStringList arrivedPending;
    for (Placed& placed : changes.pending) {
        arrivedPending.append(placed.transaction.transactionId);
        m_pending.insert(arrivedPending.last(), std::move(placed));
        changed = true;
    }
    // Pointers into the pending rows once all have been inserted (an insertion moves them).
    for (const QString& id : std::as_const(arrivedPending)) {
        arrived.append(&*m_pending.constFind(id));
    }
    if (!changed) {
        return false;
    }
    parseBallots(arrived);
    order();
    return true;
}

void GovernanceLedgerCache::parseBallots(const QList<const Placed*>& placed)
{
    QList<const Placed*> ballots;
    for (const Placed* entry : placed) {
        if (entry->transaction.transactionType == ZirovaBlockchain::GovernanceBallot) {
            ballots.append(entry);
        }
    }
    // Ballots are most rows; each reads alone, so a long history reads them on every core.
    // Rebuilds run as tasks of the shared pool: waiting there for work queued on that same
    // pool never ends once its other threads wait too, so helpers come from threads free now
    // and this thread does the rest.
    QList<Ballot> parsed(ballots.size());
    Ballot* const out = parsed.data();
    ParallelWork::forEachIndex(ballots.size(), [&ballots, out](qsizetype index) {
        out[index] = Ballot::fromJson(ballots.at(index)->transaction.data);
    });
    for (qsizetype index = 0; index < ballots.size(); ++index) {
        m_ballots.insert(ballots.at(index)->transaction.transactionId, parsed.at(index));
    }
}

void GovernanceLedgerCache::order()
{
    // Blocks by number, each already in order; rows with no place in a stored block (pending,
    // or in a block not stored) follow, by their own order.
    QList<QPair<qint64, const HeldBlock*>> blocks;
    QList<const Placed*> unplaced;
    for (auto held = m_blocks.cbegin(); held != m_blocks.cend(); ++held) {
        blocks.append({ m_summary.blocks.value(held.key()).first, &held.value() });
    }
    std::sort(blocks.begin(), blocks.end(),
        [](const auto& left, const auto& right) { return left.first < right.first; });
    m_ordered.clear();
    for (const auto& block : std::as_const(blocks)) {
        for (const Placed& placed : block.second->rows) {
            (placed.position.isPending() ? unplaced : m_ordered).append(&placed);
        }
    }
    for (const Placed& placed : std::as_const(m_pending)) {
        unplaced.append(&placed);
    }
    std::sort(unplaced.begin(), unplaced.end(), inLedgerOrder);
    m_ordered.append(unplaced);
}

namespace {

bool samePlace(const LedgerPosition& left, const LedgerPosition& right)
{
    return !(left < right) && !(right < left);
}

// Whether `earlier` is the start of `later`, row by row.
bool isPrefix(const QList<QPair<QString, LedgerPosition>>& earlier, const QList<QPair<QString, LedgerPosition>>& later)
{
    if (earlier.size() > later.size()) {
        return false;
    }
    for (qsizetype index = 0; index < earlier.size(); ++index) {
        if (earlier.at(index).first != later.at(index).first
            || !samePlace(earlier.at(index).second, later.at(index).second)) {
            return false;
        }
    }
    return true;
}

} // namespace

void GovernanceLedgerCache::sequences(Sequence& standing, Sequence& ballots) const
{
    for (const Placed* placed : m_ordered) {
        const int type = placed->transaction.transactionType;
        if (type == ZirovaBlockchain::GovernanceBallot) {
            ballots.append({ placed->transaction.transactionId, placed->position });
        } else if (type < ZirovaBlockchain::GovernanceProposal || type > ZirovaBlockchain::GovernanceRulesRevision) {
            standing.append({ placed->transaction.transactionId, placed->position });
        }
    }
}

GovernanceRebuild::Carried GovernanceLedgerCache::carriedFor(const Sequence& standing, const Sequence& ballots) const
{
    GovernanceRebuild::Carried carried;
    if (!m_state) {
        return carried;
    }
    // The history replays identities and communities as a whole (memberships by time), so it
    // is taken over only when those rows are exactly the same; ballots enter the table one
    // by one in ledger order, so an unchanged start is enough.
    if (standing.size() == m_standing.size() && isPrefix(m_standing, standing)) {
        carried.history = m_state->history;
    }
    if (isPrefix(m_ballotRows, ballots)) {
        carried.ballots = m_state->ballots;
        carried.ballotRows = m_ballotRows.size();
    }
    return carried;
}

void GovernanceLedgerCache::clear()
{
    m_summary = {};
    m_blocks.clear();
    m_pending.clear();
    m_ballots.clear();
    m_ordered.clear();
    m_state.reset();
    m_standing.clear();
    m_ballotRows.clear();
}

void GovernanceLedgerCache::forgetState()
{
    QMutexLocker locker(&m_mutex);
    m_state.reset();
}

qsizetype GovernanceLedgerCache::lastRowsRead() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastRowsRead;
}

bool GovernanceLedgerCache::lastReplayed() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastReplayed;
}
