#pragma once

#include "community/ballot.h"
#include "community/delegation.h"
#include "community/governancehistory.h"
#include "community/proposal.h"
#include "community/voteresult.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// Counting the ballots of one proposal. The author, who alone holds the key that opens
// private choices and delegation proofs, counts exactly; every other node bounds what the
// author can honestly have counted from what it sees without that key, and refuses a result
// outside the bounds.
//
// Both see the same ballots: cast while the proposal was open, by a voter who had no
// representative at the moment of casting and who was eligible just before the proposal's
// place in the ledger, just before the ballot's own place and just before the result's place;
// a voter's first counted ballot (by castAt, then ballot id) is their vote. A carried vote
// counts when its delegator was eligible at the proposal's and the result's places and every
// delegation on its path was written by someone eligible just before that record's place.
// Eligibility is never judged at a time someone claims.
class BallotTally
{
public:
    using Decrypt = std::function<QByteArray(const QString& text)>;

    struct Context
    {
        ZirovaGovernance::Proposal proposal;
        QList<ZirovaGovernance::Ballot> ballots;
        const QList<ZirovaGovernance::Delegation>* delegations = nullptr;
        const GovernanceHistory* history = nullptr;
        // Where the result stands in the ledger; the author, counting, takes the ledger's end.
        LedgerPosition resultPosition = LedgerPosition::end();
    };

    struct Count
    {
        int yay = 0;
        int nay = 0;
    };

    // What another node can be sure of: the weights that certainly count for each side,
    // the votes that may count for either side (private choices, and voters whose vote a
    // representative may have carried first), and what representatives may have carried.
    struct Bounds
    {
        int definiteYay = 0;
        int definiteNay = 0;
        int either = 0;
        int carriedYay = 0;
        int carriedNay = 0;
    };

    // SHA-256 hex of credential + "|" + proposalId; empty when either is empty.
    static QString delegatedVoteTag(const QString& credential, const QString& proposalId);

    // The ballots that may count, in counting order.
    static QList<ZirovaGovernance::Ballot> candidates(const Context& context);
    // The author's exact count; decrypt opens private choices and delegation proofs.
    static Count count(const Context& context, const Decrypt& decrypt);
    static Bounds bounds(const Context& context);
    // Empty when the result's weights lie within the bounds, else why not.
    static QString checkWeights(const ZirovaGovernance::VoteResult& result, const Bounds& bounds);
};
