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

Proposal Proposal::fromJson(const QJsonObject& json)
{
    Proposal proposal;
    proposal.proposalId = GovernanceJson::text(json, QStringLiteral("proposalId"));
    proposal.scope = scopeFromString(GovernanceJson::text(json, QStringLiteral("scope")));
    proposal.communityId = GovernanceJson::text(json, QStringLiteral("communityId"));
    proposal.title = GovernanceJson::text(json, QStringLiteral("title"));
    proposal.rationale = GovernanceJson::text(json, QStringLiteral("rationale"));
    proposal.previousRules = GovernanceJson::text(json, QStringLiteral("previousRules"));
    proposal.proposedRules = GovernanceJson::text(json, QStringLiteral("proposedRules"));
    proposal.proposerUserId = GovernanceJson::text(json, QStringLiteral("proposerUserId"));
    proposal.electionPublicKey = GovernanceJson::text(json, QStringLiteral("electionPublicKey"));
    proposal.baseRevisionHash = GovernanceJson::text(json, QStringLiteral("baseRevisionHash"));
    proposal.testingDuration = GovernanceJson::flag(json, QStringLiteral("testingDuration"));
    proposal.createdAt = GovernanceJson::time(json, QStringLiteral("createdAt"));
    proposal.closesAt = GovernanceJson::time(json, QStringLiteral("closesAt"));
    proposal.thresholdPercent = GovernanceJson::int32(json, QStringLiteral("thresholdPercent"), 50);
    proposal.status = statusFromString(GovernanceJson::text(json, QStringLiteral("status")));
    proposal.yayWeight = GovernanceJson::int32(json, QStringLiteral("yayWeight"), 0);
    proposal.nayWeight = GovernanceJson::int32(json, QStringLiteral("nayWeight"), 0);
    return proposal;
}

} // namespace ZirovaGovernance
