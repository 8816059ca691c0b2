/*
 * Writes the outcome of a vote to JSON and reads it back by the same keys. Members it does not
 * know, such as the writer's "thresholdMet", are ignored on reading and so are gone if the result
 * is written again.
 */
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
    result.proposalId = GovernanceJson::text(json, QLatin1StringView("proposalId"));
    result.yayWeight = GovernanceJson::int32(json, QLatin1StringView("yayWeight"), 0);
    result.nayWeight = GovernanceJson::int32(json, QLatin1StringView("nayWeight"), 0);
    result.thresholdPercent = GovernanceJson::int32(json, QLatin1StringView("thresholdPercent"), 50);
    // Taken as recorded, not worked out again from the weights and the threshold read above.
    result.passed = GovernanceJson::flag(json, QLatin1StringView("passed"));
    result.finalizedAt = GovernanceJson::time(json, QLatin1StringView("finalizedAt"));
    result.rulesRevisionHash = GovernanceJson::text(json, QLatin1StringView("rulesRevisionHash"));
    return result;
}

} // namespace ZirovaGovernance
