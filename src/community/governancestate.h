#pragma once

#include "community/ballot.h"
#include "community/delegation.h"
#include "community/governancehistory.h"
#include "community/proposal.h"
#include "community/voteresult.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QSet>
#include <QString>

#include <memory>

// The governance state of every scope as one rebuild from the ledger leaves it. A rebuild
// makes a new one and the manager swaps it in whole, so readers never see half a state.
struct GovernanceState
{
    QHash<QString, ZirovaGovernance::Proposal> proposals;
    QMultiHash<QString, ZirovaGovernance::Ballot> ballots;
    QList<ZirovaGovernance::Delegation> delegations;
    QHash<QString, ZirovaGovernance::VoteResult> results;
    QHash<QString, QString> rules;
    QHash<QString, qint64> rulesAppliedAt;
    QHash<QString, QString> revisionHashes;
    // Result transactions the rebuild refused, by transaction id, with the reason.
    QHash<QString, QString> refusedResults;
    // Proposals that got no accepted result before their deadline.
    QSet<QString> lapsedProposals;
    std::shared_ptr<const GovernanceHistory> history = std::make_shared<GovernanceHistory>();

    QString currentRules(ZirovaGovernance::Scope scope, const QString& communityId) const;
    QString currentRevisionHash(ZirovaGovernance::Scope scope, const QString& communityId) const;
    // The ballots of one proposal in the order the ledger recorded them.
    QList<ZirovaGovernance::Ballot> ballotsInLedgerOrder(const QString& proposalId) const;
};
