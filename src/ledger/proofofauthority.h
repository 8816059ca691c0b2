#pragma once

#include "ledger/blockproposal.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class ConsensusLedger;
class LedgerNetwork;
class ProposalBook;

namespace ZirovaBlockchain {
class ZirovaBlock;
}

// Block finality among several validators: an active validator proposes the next block
// ("block_proposal"), the validators check it and vote ("block_vote"), and once more than
// half of them have voted every node that holds the votes stores the block; the proposer
// also tells every node to commit it ("block_commit").
//
// What a node checks before it votes: the proposer and every listed voter are active
// validators here, the voters are exactly the validators active here, the proposer signed
// the proposal, the block is the one the proposal names (its hash recomputed), was signed
// by the proposer and may follow the local tip. A node votes for one block per height while
// that proposal lives; a proposal that gathers no majority expires, and its proposer takes
// its transactions back into the pool. "committed" is final.
//
// Everything runs on the owner's thread.
class ProofOfAuthority : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 defaultProposalLifetimeSeconds = 300;

    ProofOfAuthority(ProposalBook& book, ConsensusLedger& ledger, QObject* parent = nullptr);
    ~ProofOfAuthority() override;

    void setNetwork(LedgerNetwork* network);
    // The voting window a proposer gives its proposals (and the most a receiver accepts).
    void setProposalLifetime(qint64 seconds);
    qint64 proposalLifetime() const { return m_lifetimeSeconds; }

    // Whether it is this node's turn to propose the next block: the turn follows the height,
    // and passes to the next validator for every voting window the transactions have waited.
    bool shouldPropose(qint64 oldestWaitMs);
    // A proposal for the next height that this node proposed or voted for still lives.
    bool isRoundOpen();
    // Proposes the block (owned by the caller) and records this node's own vote; with no
    // other validator reachable the block is stored at once.
    bool initiate(const ZirovaBlockchain::ZirovaBlock* block);
    bool broadcastProposal(const BlockProposal& proposal);
    bool validateProposal(const BlockProposal& proposal);
    bool verifyProposalSignature(const BlockProposal& proposal, const QString& signature);
    bool verifyVoteSignature(const QString& proposalId, const QString& validatorId, const QString& signature,
        const QString& blockHash);
    bool castVote(const QString& proposalId, bool approve);
    // Stores the approved proposal's block; the proposer then sends "block_commit".
    void finalize(const QString& proposalId);

    void onProposalReceived(const QString& peerId, const QJsonObject& proposalData);
    void onVoteReceived(const QString& peerId, const QJsonObject& voteData);
    void onCommitReceived(const QString& peerId, const QJsonObject& commitData);
    // Expires overdue proposals; this node's own give their transactions back to the pool.
    void expireProposals();

    static QString proposalText(const BlockProposal& proposal);
    static QString voteText(const QString& proposalId, const QString& blockHash, const QString& validatorId);
    // The proposal's form of a block, and the block again (finalised with the given hash;
    // null when the data cannot be read).
    static QJsonObject blockData(const ZirovaBlockchain::ZirovaBlock* block);
    static std::unique_ptr<ZirovaBlockchain::ZirovaBlock> blockFrom(
        const QJsonObject& blockData, const QString& blockHash);

Q_SIGNALS:
    void validationError(const QString& itemId, const QString& error);
    // A block of the round was stored here.
    void consensusReached(QString blockHash);

private:
    struct EarlyVote
    {
        QString peerId;
        QJsonObject vote;
        qint64 receivedAt = 0;
    };
    // One vote per height: the live proposal this node voted for at that block number.
    struct HeightVote
    {
        QString proposalId;
        qint64 expiresAt = 0;
    };

    static qint64 nowSeconds();
    static quint64 blockNumberOf(const BlockProposal& proposal);
    QString voterIdFor(const BlockProposal& proposal);
    bool mayVoteAt(quint64 number, const QString& proposalId);
    void noteVoteAt(quint64 number, const BlockProposal& proposal);
    QString blockCheck(const BlockProposal& proposal);
    void keepEarlyVote(const QString& peerId, const QJsonObject& vote);
    void replayEarlyVotes(const QString& proposalId);
    void sendVote(const BlockProposal& proposal, const QString& voterId, const QString& signature);

    ProposalBook& m_book;
    ConsensusLedger& m_ledger;
    QPointer<LedgerNetwork> m_network;
    qint64 m_lifetimeSeconds = defaultProposalLifetimeSeconds;
    QTimer m_expiryTimer;
    QHash<quint64, HeightVote> m_votes; // bounded: heights at or below the tip are dropped
    QHash<QString, QList<EarlyVote>> m_earlyVotes; // bounded by count and age
    QStringList m_earlyVoteOrder;
};
