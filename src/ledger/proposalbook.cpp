/*
 * Keeps block proposals as rows of block_proposals with a map of copies in front, and turns a
 * pending one approved when its votes reach a majority. Writers hold the database mutex, change
 * the table first and touch the map only after the write succeeded, so a refused write leaves the
 * map as it was. A lookup by id tries the map and then the table, while the searches over many
 * rows read the table directly. Received votes and their signatures are two parallel lists, stored
 * as JSON arrays: entry n of one belongs to entry n of the other.
 */
#include "ledger/proposalbook.h"

#include "ledger/ledgerdatabase.h"
#include "ledger/preparedquery.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// The column order is a contract with proposalFromQuery(), which reads by position 0 to 9; a
// column added in the middle shifts every later index there. The trailing space lets callers
// append their WHERE clause directly.
const QString s_proposalColumns = QStringLiteral(
    "SELECT proposal_id, block_hash, proposer_id, proposed_at, required_votes, received_votes, "
    "vote_signatures, status, expires_at, block_data FROM block_proposals ");

QByteArray listBytes(const QStringList& list)
{
    return QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact);
}

// Bytes that are not a JSON array give an empty list. An element that is not a string becomes an
// empty string instead of being skipped, so later entries keep their index and votes stay lined up
// with signatures.
QStringList listFrom(const QByteArray& bytes)
{
    QStringList list;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isArray()) {
        return list;
    }
    const QJsonArray array = document.array();
    for (const QJsonValue& value : array) {
        list.append(value.toString());
    }
    return list;
}

BlockProposal proposalFromQuery(const QSqlQuery& query)
{
    BlockProposal proposal;
    proposal.proposalId = query.value(0).toString();
    proposal.blockHash = query.value(1).toString();
    proposal.proposerId = query.value(2).toString();
    proposal.proposedAt = query.value(3).toLongLong();
    proposal.requiredVotes = listFrom(query.value(4).toByteArray());
    proposal.receivedVotes = listFrom(query.value(5).toByteArray());
    proposal.voteSignatures = listFrom(query.value(6).toByteArray());
    proposal.status = query.value(7).toString();
    proposal.expiresAt = query.value(8).toLongLong();
    proposal.blockData = QJsonDocument::fromJson(query.value(9).toByteArray()).object();
    return proposal;
}

// An empty status counts as not past pending, so a held copy without one does not override the
// status offered to store().
bool isPastPending(const QString& status)
{
    return !status.isEmpty() && status != BlockProposal::StatusPending;
}

} // namespace

ProposalBook::ProposalBook(LedgerDatabase& database, QObject* parent)
    : QObject(parent)
    , m_database(database)
{ }

// The intersection drops votes from names outside the required list, and the integer division
// gives a strict majority: 4 voters need 4 / 2 + 1 = 3 votes, 5 also need 3, and a single voter
// needs 1. The status plays no part here.
bool ProposalBook::approvalHolds(const BlockProposal& proposal)
{
    // Each voter counts once, however often a list names it: a proposer cannot weigh its
    // own vote by listing itself twice.
    const QStringList required = QStringList(proposal.requiredVotes);
    const QSet<QString> voters(required.cbegin(), required.cend());
    if (voters.isEmpty()) {
        return false;
    }
    const QSet<QString> voted(proposal.receivedVotes.cbegin(), proposal.receivedVotes.cend());
    const qsizetype votes = (voters & voted).size();
    return votes >= voters.size() / 2 + 1;
}

// Both halves are needed: the word "approved" without the majority behind it is not enough. A
// committed proposal answers false, since its status has moved on.
bool ProposalBook::isApproved(const BlockProposal& proposal)
{
    return proposal.status == BlockProposal::StatusApproved && approvalHolds(proposal);
}

// Follows the order of the required list. A silent voter listed twice is returned twice, whereas
// approvalHolds() counts distinct names.
QStringList ProposalBook::missingVotes(const BlockProposal& proposal)
{
    QStringList missing;
    for (const QString& voter : proposal.requiredVotes) {
        if (!proposal.receivedVotes.contains(voter)) {
            missing.append(voter);
        }
    }
    return missing;
}

// The caller holds the database mutex and passes a valid errorText, which is written on failure.
// The whole row is written, not selected columns, so votes already gathered must be merged into
// the proposal beforehand, as store() does.
bool ProposalBook::writeLocked(const BlockProposal& proposal, QString* errorText)
{
    QSqlQuery query(m_database.connection());
    query.prepare(
        QStringLiteral("INSERT OR REPLACE INTO block_proposals (proposal_id, block_hash, proposer_id, "
                       "proposed_at, required_votes, received_votes, vote_signatures, status, expires_at, "
                       "block_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    query.addBindValue(proposal.proposalId);
    query.addBindValue(proposal.blockHash);
    query.addBindValue(proposal.proposerId);
    query.addBindValue(proposal.proposedAt);
    query.addBindValue(listBytes(proposal.requiredVotes));
    query.addBindValue(listBytes(proposal.receivedVotes));
    query.addBindValue(listBytes(proposal.voteSignatures));
    query.addBindValue(proposal.status);
    query.addBindValue(proposal.expiresAt);
    query.addBindValue(QJsonDocument(proposal.blockData).toJson(QJsonDocument::Compact));
    if (!query.exec()) {
        *errorText = query.lastError().text();
        return false;
    }
    return true;
}

// The caller holds the database mutex. A failed query and an unknown id look alike: both give an
// empty record, which callers recognise by its empty proposalId.
BlockProposal ProposalBook::readLocked(const QString& proposalId)
{
    PreparedQuery prepared(m_database.statements(), m_database.connection(),
        s_proposalColumns + QStringLiteral("WHERE proposal_id = ?"));
    prepared->addBindValue(proposalId);
    if (!prepared->exec() || !prepared->next()) {
        return BlockProposal();
    }
    return proposalFromQuery(prepared.query());
}

// Called with the database mutex held and after a successful write, which keeps both the lock
// order and the rule that the map follows the table.
void ProposalBook::cache(const BlockProposal& proposal)
{
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_cache.insert(proposal.proposalId, proposal);
}

bool ProposalBook::store(const BlockProposal& proposal)
{
    if (proposal.proposalId.isEmpty() || proposal.blockHash.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot store proposal - invalid data";
        return false;
    }
    BlockProposal toWrite = proposal;
    bool isNew = true;
    {
        QMutexLocker locker(&m_database.mutex());
        // Comparing with the held row and writing the merged one happen under one hold of the
        // mutex, hence readLocked() and not find(), which does its own locking.
        const BlockProposal held = readLocked(proposal.proposalId);
        if (!held.proposalId.isEmpty()) {
            if (held.blockHash != proposal.blockHash) {
                qWarning() << "[BlockchainStorage] Refusing proposal" << proposal.proposalId
                           << "- it already names another block";
                return false;
            }
            // Offered again: what this copy has gathered stays.
            isNew = false;
            toWrite.receivedVotes = held.receivedVotes;
            toWrite.voteSignatures = held.voteSignatures;
            // With A and B held and B and C offered, the result is A, B, C, and B keeps its held
            // signature. value() yields an empty string when the offered signature list is
            // shorter, so both lists still grow together.
            for (qsizetype index = 0; index < proposal.receivedVotes.size(); ++index) {
                if (!toWrite.receivedVotes.contains(proposal.receivedVotes.at(index))) {
                    toWrite.receivedVotes.append(proposal.receivedVotes.at(index));
                    toWrite.voteSignatures.append(proposal.voteSignatures.value(index));
                }
            }
            // A proposal offered again usually says "pending"; without this, a held "approved" or
            // "committed" would fall back to it.
            if (isPastPending(held.status)) {
                toWrite.status = held.status;
            }
        }
        QString errorText;
        if (!writeLocked(toWrite, &errorText)) {
            qWarning() << "[BlockchainStorage] Failed to store proposal:" << errorText;
            return false;
        }
        cache(toWrite);
    }
    if (isNew) {
        Q_EMIT proposalCreated(toWrite.proposalId, toWrite.blockHash);
    }
    return true;
}

// The cache mutex is released before the database mutex is taken. Nesting them in this order could
// deadlock with a writer that holds the database mutex and waits for the cache. A copy read from
// the table is not added to the map; only store() and addVote() insert there.
BlockProposal ProposalBook::find(const QString& proposalId)
{
    if (proposalId.isEmpty()) {
        return BlockProposal();
    }
    {
        QMutexLocker cacheLocker(&m_cacheMutex);
        const auto cached = m_cache.constFind(proposalId);
        if (cached != m_cache.constEnd()) {
            return cached.value();
        }
    }
    QMutexLocker locker(&m_database.mutex());
    return readLocked(proposalId);
}

BlockProposal ProposalBook::findPendingByBlockHash(const QString& blockHash)
{
    if (blockHash.isEmpty()) {
        return BlockProposal();
    }
    QString proposalId;
    {
        QMutexLocker locker(&m_database.mutex());
        QSqlQuery query(m_database.connection());
        query.prepare(QStringLiteral("SELECT proposal_id FROM block_proposals WHERE block_hash = ? AND "
                                     "status = 'pending' ORDER BY proposed_at DESC LIMIT 1"));
        query.addBindValue(blockHash);
        if (!query.exec() || !query.next()) {
            return BlockProposal();
        }
        proposalId = query.value(0).toString();
    }
    // Called after the locker's scope has ended, because find() takes the cache mutex first and
    // the database mutex after it.
    return find(proposalId);
}

// Works on a copy from find(), so the new vote becomes visible only once the UPDATE has succeeded.
// The signature is stored as given, without being checked here.
ProposalBook::VoteResult ProposalBook::addVote(
    const QString& proposalId, const QString& validatorId, const QString& signature)
{
    BlockProposal proposal = find(proposalId);
    if (proposal.proposalId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Proposal not found:" << proposalId;
        return VoteResult::UnknownProposal;
    }
    if (!proposal.requiredVotes.contains(validatorId)) {
        qWarning() << "[BlockchainStorage] Validator" << validatorId
                   << "not required to vote on proposal:" << proposalId;
        return VoteResult::NotRequired;
    }
    if (proposal.receivedVotes.contains(validatorId)) {
        return VoteResult::Repeated;
    }
    proposal.receivedVotes.append(validatorId);
    proposal.voteSignatures.append(signature);
    // Only a pending proposal becomes approved; a later vote is kept without reopening one
    // that is committed, failed or expired.
    const bool nowApproved = proposal.status == BlockProposal::StatusPending && approvalHolds(proposal);
    // With four required voters of whom A and B have voted, C brings the count to 3 of the 3
    // needed and the status changes. When D votes later the status is no longer pending, so the
    // approval signals are not sent again.
    if (nowApproved) {
        proposal.status = BlockProposal::StatusApproved;
    }
    {
        QMutexLocker locker(&m_database.mutex());
        // Votes, signatures and status go into one UPDATE, so the vote that completes the majority
        // and the approved status reach the row together.
        if (!m_database.runRowUpdate(QStringLiteral("UPDATE block_proposals SET received_votes = ?, "
                                                    "vote_signatures = ?, status = ? WHERE proposal_id = ?"),
                { listBytes(proposal.receivedVotes), listBytes(proposal.voteSignatures), proposal.status,
                    proposalId },
                "[BlockchainStorage] Failed to add vote to proposal:")) {
            return VoteResult::Failed;
        }
        cache(proposal);
    }
    Q_EMIT voteReceived(proposalId, validatorId);
    if (nowApproved) {
        Q_EMIT proposalApproved(proposalId, proposal.blockHash);
        Q_EMIT consensusReached(proposal.blockHash);
    }
    return VoteResult::Recorded;
}

bool ProposalBook::updateStatus(const QString& proposalId, const QString& status)
{
    if (proposalId.isEmpty()) {
        return false;
    }
    {
        QMutexLocker locker(&m_database.mutex());
        // The status is bound twice, as the new value and for the guard. On a committed row
        // "expired" matches nothing and the call fails, while "committed" still matches, so the
        // guard lets a commit be repeated.
        if (!m_database.runRowUpdate(
                QStringLiteral("UPDATE block_proposals SET status = ? WHERE proposal_id = ? AND "
                               "(status != 'committed' OR ? = 'committed')"),
                { status, proposalId, status }, "[BlockchainStorage] Failed to update proposal status:")) {
            return false;
        }
        // A proposal that is not in the map needs no change here: the next find() reads its new
        // status from the table.
        QMutexLocker cacheLocker(&m_cacheMutex);
        const auto cached = m_cache.find(proposalId);
        if (cached != m_cache.end()) {
            cached->status = status;
        }
    }
    if (status == BlockProposal::StatusExpired) {
        Q_EMIT proposalExpired(proposalId);
    } else if (status == BlockProposal::StatusRejected) {
        Q_EMIT proposalRejected(proposalId, QStringLiteral("Rejected by consensus"));
    }
    return true;
}

QList<BlockProposal> ProposalBook::expireOld(qint64 now)
{
    QList<BlockProposal> expired;
    {
        QMutexLocker locker(&m_database.mutex());
        QSqlQuery overdue(m_database.connection());
        // The comparison is strict: a window ending at 1000 still lives when now is 1000 and is
        // overdue at 1001. The UPDATE below repeats this condition with the same now under the
        // same lock, so the rows collected are the rows marked.
        overdue.prepare(s_proposalColumns + QStringLiteral("WHERE status = 'pending' AND expires_at < ?"));
        overdue.addBindValue(now);
        if (!overdue.exec()) {
            qWarning() << "[BlockchainStorage] Failed to expire old proposals:" << overdue.lastError().text();
            return expired;
        }
        while (overdue.next()) {
            expired.append(proposalFromQuery(overdue));
        }
        // Ends the read before the UPDATE, so that an open cursor does not stand in the way of a
        // write on the same connection.
        overdue.finish();
        if (expired.isEmpty()) {
            return expired;
        }
        QSqlQuery update(m_database.connection());
        update.prepare(QStringLiteral(
            "UPDATE block_proposals SET status = 'expired' WHERE status = 'pending' AND expires_at < ?"));
        update.addBindValue(now);
        if (!update.exec()) {
            qWarning() << "[BlockchainStorage] Failed to expire old proposals:" << update.lastError().text();
            // The collected rows are still pending in the table, so returning them would let the
            // caller treat live proposals as expired.
            return {};
        }
        QMutexLocker cacheLocker(&m_cacheMutex);
        for (const BlockProposal& proposal : std::as_const(expired)) {
            // Dropped, not rewritten: the next find() loads the expired row from the table.
            m_cache.remove(proposal.proposalId);
        }
    }
    for (const BlockProposal& proposal : std::as_const(expired)) {
        Q_EMIT proposalExpired(proposal.proposalId);
    }
    return expired;
}

int ProposalBook::deleteOrphaned()
{
    QStringList ids;
    int deleted = 0;
    {
        QMutexLocker locker(&m_database.mutex());
        QSqlQuery collect(m_database.connection());
        // The ids are collected before the DELETE because afterwards the table can no longer tell
        // which map entries to drop, and find() would go on returning deleted proposals.
        if (!collect.exec(QStringLiteral("SELECT proposal_id FROM block_proposals WHERE proposer_id NOT IN "
                                         "(SELECT validator_id FROM validators)"))) {
            return 0;
        }
        while (collect.next()) {
            ids.append(collect.value(0).toString());
        }
        collect.finish();
        if (ids.isEmpty()) {
            return 0;
        }
        QSqlQuery remove(m_database.connection());
        if (!remove.exec(QStringLiteral("DELETE FROM block_proposals WHERE proposer_id NOT IN "
                                        "(SELECT validator_id FROM validators)"))) {
            qWarning() << "[BlockchainStorage] Failed to delete orphaned proposals:"
                       << remove.lastError().text();
            return 0;
        }
        deleted = remove.numRowsAffected();
        QMutexLocker cacheLocker(&m_cacheMutex);
        for (const QString& id : std::as_const(ids)) {
            m_cache.remove(id);
        }
    }
    return deleted;
}

QList<BlockProposal> ProposalBook::pending()
{
    QList<BlockProposal> proposals;
    // Held until every row is copied, since the query keeps reading from the shared connection as
    // it steps. A failed query gives an empty list, just as when nothing is pending.
    QMutexLocker locker(&m_database.mutex());
    QSqlQuery query(m_database.connection());
    if (!query.exec(
            s_proposalColumns + QStringLiteral("WHERE status = 'pending' ORDER BY proposed_at ASC"))) {
        qWarning() << "[BlockchainStorage] Failed to query pending proposals:" << query.lastError().text();
        return proposals;
    }
    while (query.next()) {
        proposals.append(proposalFromQuery(query));
    }
    return proposals;
}

// Loses no data, because an entry enters the map only after its row was written; later lookups go
// to the table.
void ProposalBook::clearCache()
{
    QMutexLocker cacheLocker(&m_cacheMutex);
    m_cache.clear();
}
