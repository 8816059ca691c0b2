#include "community/governanceledgercache.h"

#include "ledger/parallelwork.h"
#include "ledger/placedrowstream.h"
#include "ledger/transactiontype.h"

#include <QMutexLocker>

#include <algorithm>

using ZirovaGovernance::Ballot;

namespace {

// Rows taken in or parsed together on one core: enough work per piece to outweigh handing
// it over.
constexpr qsizetype RowsPerPiece = 256;

bool isGovernanceKind(int type)
{
    return type >= ZirovaBlockchain::GovernanceProposal && type <= ZirovaBlockchain::GovernanceRulesRevision;
}

bool isWellFormed(const BlockchainStorage::PlacedTransaction& placed)
{
    return !placed.transaction.transactionId.isEmpty() && !placed.transaction.fromUserId.isEmpty();
}

// The items of the held blocks (given in block order, each in ledger order), then those no
// stored block places and the pending ones, by their own order.
template<typename Holder, typename Item>
QList<const Item*> inLedgerOrder(
    const QList<const Holder*>& blocks, const QHash<QString, Holder>& pending, std::vector<Item> Holder::*items)
{
    QList<const Item*> ordered;
    QList<const Item*> unplaced;
    for (const Holder* block : blocks) {
        for (const Item& item : block->*items) {
            (item.position.isPending() ? unplaced : ordered).append(&item);
        }
    }
    for (const Holder& held : pending) {
        for (const Item& item : held.*items) {
            unplaced.append(&item);
        }
    }
    std::sort(unplaced.begin(), unplaced.end(),
        [](const Item* left, const Item* right) { return left->position < right->position; });
    ordered.append(unplaced);
    return ordered;
}

} // namespace

GovernanceState GovernanceLedgerCache::rebuild(
    BlockchainStorage& storage, const GovernanceHistory::AdministratorCheck& isAdministratorAt, qint64 now)
{
    QMutexLocker locker(&m_mutex);
    bool changed = false;
    {
        // The rows read stay as their stored bytes only until they are taken in.
        PlacedRowStream arrived;
        BlockchainStorage::PlacedChanges changes
            = storage.getPlacedTransactionsChangedSince(GovernanceRebuild::transactionTypes(), m_summary, arrived);
        if (!changes.ok) {
            // The ledger could not be read: start over next time rather than keep a guess.
            clear();
            m_lastRowsRead = 0;
            m_lastReplayed = true;
            return GovernanceRebuild::run(QList<Placed>(), isAdministratorAt, now);
        }
        changed = merge(std::move(changes.summary), arrived);
    }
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
        m_orderedRows, m_orderedBallots, isAdministratorAt, now, carriedFor(standing, ballotRows));
    m_standing = std::move(standing);
    m_ballotRows = std::move(ballotRows);
    m_stateTime = now;
    m_lastReplayed = true;
    return *m_state;
}

bool GovernanceLedgerCache::merge(BlockchainStorage::PlacedSummary summary, const PlacedRowStream& arrived)
{
    bool changed = false;
    // What the ledger no longer holds as it was leaves first: blocks gone or changed (the
    // changed ones come back whole among the rows read), pending rows gone or now in a block.
    for (auto held = m_summary.blocks.cbegin(); held != m_summary.blocks.cend(); ++held) {
        if (summary.blocks.value(held.key(), QPair<qint64, qint64>(-2, -2)) != held.value()) {
            m_blocks.remove(held.key());
            changed = true;
        }
    }
    for (const QString& id : std::as_const(m_summary.pending)) {
        if (!summary.pending.contains(id)) {
            m_pending.remove(id);
            changed = true;
        }
    }
    m_summary = std::move(summary);
    m_lastRowsRead = arrived.size();
    if (arrived.size() > 0) {
        take(arrived);
        changed = true;
    }
    if (changed) {
        order();
    }
    return changed;
}

void GovernanceLedgerCache::take(const PlacedRowStream& arrived)
{
    // Each row gets its place in what is held first, so that every core can fill places of
    // its own without handing rows back; ballots that do not count and rows not of the
    // ledger's form are dropped afterwards.
    const qsizetype rows = arrived.size();
    const QStringList& blockHashes = arrived.blockHashes();
    // Every place first (an insertion may move the others), then the pointers to them.
    for (qsizetype index = 0; index < rows; ++index) {
        if (arrived.blockSlotAt(index) < 0) {
            m_pending[arrived.positionAt(index).transactionId];
        }
    }
    for (const QString& blockHash : blockHashes) {
        m_blocks[blockHash];
    }
    std::vector<Held*> heldOfSlot(size_t(blockHashes.size()), nullptr);
    for (qsizetype slot = 0; slot < blockHashes.size(); ++slot) {
        heldOfSlot[size_t(slot)] = &m_blocks[blockHashes.at(slot)];
    }
    std::vector<Held*> heldOfRow(size_t(rows), nullptr);
    std::vector<qsizetype> placeOfRow(size_t(rows), 0);
    QHash<Held*, QPair<qsizetype, qsizetype>> sizes; // rows, ballots
    for (qsizetype index = 0; index < rows; ++index) {
        const int slot = arrived.blockSlotAt(index);
        Held* held = slot < 0 ? &m_pending[arrived.positionAt(index).transactionId] : heldOfSlot[size_t(slot)];
        heldOfRow[size_t(index)] = held;
        QPair<qsizetype, qsizetype>& size = sizes[held];
        placeOfRow[size_t(index)]
            = arrived.typeAt(index) == ZirovaBlockchain::GovernanceBallot ? size.second++ : size.first++;
    }
    for (auto size = sizes.cbegin(); size != sizes.cend(); ++size) {
        size.key()->rows.resize(size_t(size->first));
        size.key()->ballots.resize(size_t(size->second));
    }
    const qsizetype pieces = (rows + RowsPerPiece - 1) / RowsPerPiece;
    ParallelWork::forEachIndex(pieces, [&arrived, rows, &heldOfRow, &placeOfRow](qsizetype piece) {
        const qsizetype end = std::min(rows, (piece + 1) * RowsPerPiece);
        for (qsizetype index = piece * RowsPerPiece; index < end; ++index) {
            Held& held = *heldOfRow[size_t(index)];
            const size_t place = size_t(placeOfRow[size_t(index)]);
            const int type = arrived.typeAt(index);
            if (type != ZirovaBlockchain::GovernanceBallot) {
                Placed& row = held.rows[place];
                row = arrived.parsedAt(index);
                if (!isWellFormed(row)) {
                    row = Placed(); // no id, dropped below
                }
                continue;
            }
            const Placed placed = arrived.parsedAt(index);
            Ballot& ballot = held.ballots[place];
            ballot = Ballot::fromJson(placed.transaction.data);
            if (!isWellFormed(placed) || !GovernanceRebuild::readBallot(placed, ballot)) {
                ballot = Ballot(); // not counted: no id, dropped below
            }
        }
    });
    for (auto size = sizes.cbegin(); size != sizes.cend(); ++size) {
        std::erase_if(size.key()->rows, [](const Placed& row) { return row.transaction.transactionId.isEmpty(); });
        std::erase_if(size.key()->ballots, [](const Ballot& ballot) { return ballot.ballotId.isEmpty(); });
    }
}

void GovernanceLedgerCache::order()
{
    // Blocks by number, each already in order.
    QList<QPair<qint64, const Held*>> numbered;
    for (auto held = m_blocks.cbegin(); held != m_blocks.cend(); ++held) {
        numbered.append({ m_summary.blocks.value(held.key()).first, &held.value() });
    }
    std::sort(numbered.begin(), numbered.end(),
        [](const auto& left, const auto& right) { return left.first < right.first; });
    QList<const Held*> blocks;
    blocks.reserve(numbered.size());
    for (const auto& block : std::as_const(numbered)) {
        blocks.append(block.second);
    }
    m_orderedRows = inLedgerOrder(blocks, m_pending, &Held::rows);
    m_orderedBallots = inLedgerOrder(blocks, m_pending, &Held::ballots);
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
    for (const Placed* row : m_orderedRows) {
        if (!isGovernanceKind(row->transaction.transactionType)) {
            standing.append({ row->transaction.transactionId, row->position });
        }
    }
    ballots.reserve(m_orderedBallots.size());
    for (const Ballot* ballot : m_orderedBallots) {
        ballots.append({ ballot->ballotId, ballot->position });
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
    m_orderedRows.clear();
    m_orderedBallots.clear();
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
