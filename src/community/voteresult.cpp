#include "community/voteresult.h"

#include "community/governancejson.h"

namespace ZirovaGovernance {

QJsonObject VoteResult::toJson() const
{
    return QJsonObject {
        { QStringLiteral("proposalId"), proposalId },
        { QStringLiteral("yayWeight"), yayWeight },
        { QStringLiteral("nayWeight"), nayWeight },
        { QStringLiteral("thresholdPercent"), thresholdPercent },
        { QStringLiteral("passed"), passed },
        { QStringLiteral("finalizedAt"), finalizedAt },
        { QStringLiteral("rulesRevisionHash"), rulesRevisionHash },
    };
}

VoteResult VoteResult::fromJson(const QJsonObject& json)
{
    VoteResult result;
    result.proposalId = GovernanceJson::text(json, QStringLiteral("proposalId"));
    result.yayWeight = GovernanceJson::int32(json, QStringLiteral("yayWeight"), 0);
    result.nayWeight = GovernanceJson::int32(json, QStringLiteral("nayWeight"), 0);
    result.thresholdPercent = GovernanceJson::int32(json, QStringLiteral("thresholdPercent"), 50);
    result.passed = GovernanceJson::flag(json, QStringLiteral("passed"));
    result.finalizedAt = GovernanceJson::time(json, QStringLiteral("finalizedAt"));
    result.rulesRevisionHash = GovernanceJson::text(json, QStringLiteral("rulesRevisionHash"));
    return result;
}

} // namespace ZirovaGovernance
