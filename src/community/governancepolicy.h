#pragma once

#include "community/delegation.h"
#include "community/delegationcredentialpath.h"
#include "community/proposal.h"

#include <QList>
#include <QString>

namespace ZirovaGovernance {

// The stateless rules of governance, shared by the writers, the rebuild from the ledger and
// the windows.
class Policy
{
public:
    Policy() = delete;

    static constexpr qint64 SecondsPerDurationUnit = 86400;
    static constexpr qint64 ShortestSpanSeconds = 86400;
    static constexpr qint64 LongestSpanSeconds = 2678400;
    static constexpr qint64 ShortestMinuteSpanSeconds = 60;
    static constexpr qint64 DelegationChangeIntervalSeconds = 86400;
    // How long after its close a proposal waits for its author's result; after that every
    // node counts it as failed and its scope is free again.
    static constexpr qint64 ResultDeadlineSeconds = 7 * 86400;

    // Empty when acceptable, else the first failing rule's message.
    static QString validateProposal(const Proposal& proposal);
    static QString validateProposalForBuild(const Proposal& proposal, bool minutePeriodsAllowed);
    static bool usesMinuteDurations() { return false; }
    static int minimumDurationValue() { return 1; }
    static int maximumDurationValue() { return 31; }
    static qint64 durationSeconds(int days) { return qint64(days) * SecondsPerDurationUnit; }

    static bool canChangeDelegation(qint64 lastChange, qint64 now);
    static bool hasPassed(int yay, int nay, int thresholdPercent);
    static QString initialGlobalRules();

    static QString credentialCommitment(
        const QString& scopeKey, const QString& credential, const QString& delegationId);
    static QString representativeCommitment(const QString& scopeKey, const QString& credential,
        const QString& representativeUserId, const QString& delegationId);
    static int uniqueDelegatedVoteCount(const QList<DelegationCredentialPath>& paths);
    // Whether the vote of the path's credential reached the representative through the
    // path's delegations, each placed by the ledger after the one before it and before
    // `before`, and each its delegator's latest record there.
    static bool validateDelegationPath(const DelegationCredentialPath& path, const QString& representativeUserId,
        Scope scope, const QString& communityId, const LedgerPosition& before, const QList<Delegation>& records,
        QString* firstDelegator);
    // The delegator's latest record in the scope that the ledger places before `before`
    // (LedgerPosition::end() for any); null when none.
    static const Delegation* latestRecord(const QList<Delegation>& records, const QString& delegatorUserId,
        Scope scope, const QString& communityId, const LedgerPosition& before);
};

} // namespace ZirovaGovernance
