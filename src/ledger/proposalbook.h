#pragma once

#include "ledger/blockproposal.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class LedgerDatabase;

// The block proposals of the proof-of-authority round: the block_proposals table, the
// write-through cache in front of it, the votes gathered and the approval rule.
//
// A proposal names one block for good: storing it again keeps the votes it has gathered,
// and a proposal for another block under the same id is refused. "committed" is final: a
// vote that arrives later is recorded, but changes no status and announces nothing again.
//
// Locking: the database mutex before the proposal mutex. Signals are emitted after both are
// released, so a receiver may call back.
class ProposalBook : public QObject
{
    Q_OBJECT

public:
    explicit ProposalBook(LedgerDatabase& database, QObject* parent = nullptr);

    enum class VoteResult {
        Recorded, // a new vote
        Repeated, // this validator had voted already; the first signature stays
        NotRequired, // the validator is not among the required voters
        UnknownProposal,
        Failed // the table refused the write
    };

    // Stores a new proposal, or for one already held with the same block, keeps what that
    // copy has gathered (votes, and a status past "pending"). False for a proposal without id
    // or block hash, for another block under a known id, or when the table refuses the row.
    bool store(const BlockProposal& proposal);
    // The cached copy, else the table's; an empty record when unknown.
    BlockProposal find(const QString& proposalId);
    // The newest pending proposal for the block hash.
    BlockProposal findPendingByBlockHash(const QString& blockHash);
    VoteResult addVote(const QString& proposalId, const QString& validatorId, const QString& signature);
    // Writes any status except over a "committed" proposal (refused: it is final). True only
    // when a row changed.
    bool updateStatus(const QString& proposalId, const QString& status);
    // Marks pending proposals whose voting window ended before `now` (seconds) "expired";
    // the proposals marked, as they were.
    QList<BlockProposal> expireOld(qint64 now);
    // Deletes proposals whose proposer is no longer in the validators table; how many.
    int deleteOrphaned();
    // Every pending proposal, oldest first, from the table.
    QList<BlockProposal> pending();
    void clearCache();

    // More than half of the distinct required voters have voted.
    static bool approvalHolds(const BlockProposal& proposal);
    static bool isApproved(const BlockProposal& proposal);
    static QStringList missingVotes(const BlockProposal& proposal);

Q_SIGNALS:
    void proposalCreated(QString proposalId, QString blockHash);
    void voteReceived(QString proposalId, QString validatorId);
    void proposalApproved(QString proposalId, QString blockHash);
    void proposalRejected(QString proposalId, QString reason);
    void proposalExpired(QString proposalId);
    void consensusReached(QString blockHash);

private:
    bool writeLocked(const BlockProposal& proposal, QString* errorText);
    BlockProposal readLocked(const QString& proposalId);
    void cache(const BlockProposal& proposal);

    LedgerDatabase& m_database;
    QMap<QString, BlockProposal> m_cache; // guarded by m_cacheMutex
    QMutex m_cacheMutex;
};
