/*
 * Converts a ballot to and from the JSON object that its transaction carries. Writing lets privacy
 * and role decide which members appear at all, while reading takes whatever members are there and
 * skips names it does not know. A ballot read here still lacks its id, voter and ledger position,
 * which the caller has to fill in.
 */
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
    // The tally reads a representative's choice directly, without decrypting, so it is written in
    // the clear even when the ballot is marked private.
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
    // One pass over the members, not a search for each: a long history holds many ballots.
    // A member that is absent keeps the default, as a search that finds nothing would give.
    Ballot ballot;
    for (auto member = json.constBegin(); member != json.constEnd(); ++member) {
        const QString key = member.key();
        const QJsonValue value = member.value();
        if (key == QLatin1StringView("proposalId")) {
            ballot.proposalId = GovernanceJson::text(value);
        } else if (key == QLatin1StringView("choice")) {
            // Read whatever the privacy says; for a private ballot that is not a representative's,
            // the tally ignores this value and opens the encrypted one.
            ballot.choice = choiceFromString(GovernanceJson::text(value));
        } else if (key == QLatin1StringView("encryptedChoice")) {
            ballot.encryptedChoice = GovernanceJson::text(value);
        } else if (key == QLatin1StringView("statement")) {
            ballot.statement = GovernanceJson::text(value);
        } else if (key == QLatin1StringView("delegatedVoteTags")) {
            ballot.delegatedVoteTags = GovernanceJson::list(value);
        } else if (key == QLatin1StringView("delegationProofs")) {
            ballot.delegationProofs = GovernanceJson::list(value);
        } else if (key == QLatin1StringView("privacy")) {
            // Anything but the exact word "public" reads as private.
            ballot.isPublic = GovernanceJson::text(value) == QLatin1StringView("public");
        } else if (key == QLatin1StringView("representative")) {
            ballot.representative = GovernanceJson::flag(value);
        } else if (key == QLatin1StringView("weight")) {
            // Raised to at least 1, so that 0 or -5 becomes 1, the same as an absent member. The
            // tally works out its own weight and does not read this one.
            ballot.weight = qMax(1, GovernanceJson::int32(value, 1));
        } else if (key == QLatin1StringView("castAt")) {
            ballot.castAt = GovernanceJson::time(value);
        }
    }
    return ballot;
}

} // namespace ZirovaGovernance
