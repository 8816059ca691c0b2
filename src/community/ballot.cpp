#include "community/ballot.h"

#include "community/governancejson.h"

#include <QJsonArray>

namespace ZirovaGovernance {

QJsonObject Ballot::toJson() const
{
    QJsonObject json {
        { QStringLiteral("proposalId"), proposalId },
        { QStringLiteral("privacy"), isPublic ? QStringLiteral("public") : QStringLiteral("private") },
        { QStringLiteral("representative"), representative },
        { QStringLiteral("weight"), weight },
        { QStringLiteral("castAt"), castAt },
    };
    if (isPublic || representative) {
        json.insert(QStringLiteral("choice"), choiceToString(choice));
        json.insert(QStringLiteral("statement"), statement);
        if (representative) {
            json.insert(QStringLiteral("delegatedVoteTags"), QJsonArray::fromStringList(delegatedVoteTags));
            json.insert(QStringLiteral("delegationProofs"), QJsonArray::fromStringList(delegationProofs));
        }
    } else {
        json.insert(QStringLiteral("encryptedChoice"), encryptedChoice);
    }
    return json;
}

Ballot Ballot::fromJson(const QJsonObject& json)
{
    Ballot ballot;
    ballot.proposalId = GovernanceJson::text(json, QLatin1StringView("proposalId"));
    ballot.choice = choiceFromString(GovernanceJson::text(json, QLatin1StringView("choice")));
    ballot.encryptedChoice = GovernanceJson::text(json, QLatin1StringView("encryptedChoice"));
    ballot.statement = GovernanceJson::text(json, QLatin1StringView("statement"));
    ballot.delegatedVoteTags = GovernanceJson::list(json, QLatin1StringView("delegatedVoteTags"));
    ballot.delegationProofs = GovernanceJson::list(json, QLatin1StringView("delegationProofs"));
    ballot.isPublic = GovernanceJson::text(json, QLatin1StringView("privacy")) == QLatin1String("public");
    ballot.representative = GovernanceJson::flag(json, QLatin1StringView("representative"));
    ballot.weight = qMax(1, GovernanceJson::int32(json, QLatin1StringView("weight"), 1));
    ballot.castAt = GovernanceJson::time(json, QLatin1StringView("castAt"));
    return ballot;
}

} // namespace ZirovaGovernance
