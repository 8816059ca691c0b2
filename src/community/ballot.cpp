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
    ballot.proposalId = GovernanceJson::text(json, QStringLiteral("proposalId"));
    ballot.choice = choiceFromString(GovernanceJson::text(json, QStringLiteral("choice")));
    ballot.encryptedChoice = GovernanceJson::text(json, QStringLiteral("encryptedChoice"));
    ballot.statement = GovernanceJson::text(json, QStringLiteral("statement"));
    ballot.delegatedVoteTags = GovernanceJson::list(json, QStringLiteral("delegatedVoteTags"));
    ballot.delegationProofs = GovernanceJson::list(json, QStringLiteral("delegationProofs"));
    ballot.isPublic = GovernanceJson::text(json, QStringLiteral("privacy")) == QLatin1String("public");
    ballot.representative = GovernanceJson::flag(json, QStringLiteral("representative"));
    ballot.weight = qMax(1, GovernanceJson::int32(json, QStringLiteral("weight"), 1));
    ballot.castAt = GovernanceJson::time(json, QStringLiteral("castAt"));
    return ballot;
}

} // namespace ZirovaGovernance
