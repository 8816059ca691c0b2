/*
 * Turns a governance proposal into a JSON object and reads one back. Both directions must use the
 * same key names, because reading goes by key and a name changed on one side only would lose that
 * field. Scope and status travel as text, so each needs its pair of string conversions to agree.
 * The ledger position takes part in neither direction.
 */
#include "community/proposal.h"

#include "community/governancejson.h"

namespace ZirovaGovernance {

QJsonObject Proposal::toJson() const
{
    return QJsonObject {
        { QStringLiteral("proposalId"), proposalId },
        { QStringLiteral("scope"), scopeToString(scope) },
        { QStringLiteral("communityId"), communityId },
        { QStringLiteral("title"), title },
        { QStringLiteral("rationale"), rationale },
        { QStringLiteral("previousRules"), previousRules },
        { QStringLiteral("proposedRules"), proposedRules },
        { QStringLiteral("proposerUserId"), proposerUserId },
        { QStringLiteral("electionPublicKey"), electionPublicKey },
        { QStringLiteral("baseRevisionHash"), baseRevisionHash },
        { QStringLiteral("testingDuration"), testingDuration },
        { QStringLiteral("createdAt"), createdAt },
        { QStringLiteral("closesAt"), closesAt },
        { QStringLiteral("thresholdPercent"), thresholdPercent },
        { QStringLiteral("status"), statusToString(status) },
        { QStringLiteral("yayWeight"), yayWeight },
        { QStringLiteral("nayWeight"), nayWeight },
    };
}

// Builds a proposal from whatever object it is given and has no failure result. A caller that
// depends on a filled id or on closesAt lying after createdAt has to check that itself.
Proposal Proposal::fromJson(const QJsonObject& json)
{
    Proposal proposal;
    proposal.proposalId = GovernanceJson::text(json, QLatin1StringView("proposalId"));
    proposal.scope = scopeFromString(GovernanceJson::text(json, QLatin1StringView("scope")));
    proposal.communityId = GovernanceJson::text(json, QLatin1StringView("communityId"));
    proposal.title = GovernanceJson::text(json, QLatin1StringView("title"));
    proposal.rationale = GovernanceJson::text(json, QLatin1StringView("rationale"));
    proposal.previousRules = GovernanceJson::text(json, QLatin1StringView("previousRules"));
    proposal.proposedRules = GovernanceJson::text(json, QLatin1StringView("proposedRules"));
    proposal.proposerUserId = GovernanceJson::text(json, QLatin1StringView("proposerUserId"));
    proposal.electionPublicKey = GovernanceJson::text(json, QLatin1StringView("electionPublicKey"));
    proposal.baseRevisionHash = GovernanceJson::text(json, QLatin1StringView("baseRevisionHash"));
    proposal.testingDuration = GovernanceJson::flag(json, QLatin1StringView("testingDuration"));
    proposal.createdAt = GovernanceJson::time(json, QLatin1StringView("createdAt"));
    // With createdAt this bounds the range isOpenAt tests: for 100 and 200, an open proposal takes
    // ballots at 100 and 199 but not at 200.
    proposal.closesAt = GovernanceJson::time(json, QLatin1StringView("closesAt"));
    // The 50 equals the member's initialiser in the header; change both together.
    proposal.thresholdPercent = GovernanceJson::int32(json, QLatin1StringView("thresholdPercent"), 50);
    proposal.status = statusFromString(GovernanceJson::text(json, QLatin1StringView("status")));
    proposal.yayWeight = GovernanceJson::int32(json, QLatin1StringView("yayWeight"), 0);
    proposal.nayWeight = GovernanceJson::int32(json, QLatin1StringView("nayWeight"), 0);
    return proposal;
}

} // namespace ZirovaGovernance
