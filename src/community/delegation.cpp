/*
 * Writes a delegation to JSON and reads it back under the same keys. The transaction id, the
 * delegator and the ledger position are left out, so a record fresh from fromJson has them at
 * their defaults. isLaterThan compares positions alone, so it can order such records only after
 * their positions have been set.
 */
#include "community/delegation.h"

#include "community/governancejson.h"

#include <QJsonArray>

namespace ZirovaGovernance {

// A key changed here has to change in fromJson too, or the field is lost on the way back.
QJsonObject Delegation::toJson() const
{
    return QJsonObject {
        { QStringLiteral("delegationId"), delegationId },
        { QStringLiteral("scope"), scopeToString(scope) },
        { QStringLiteral("communityId"), communityId },
        { QStringLiteral("representativeEnvelope"), representativeEnvelope },
        { QStringLiteral("delegatorEnvelope"), delegatorEnvelope },
        { QStringLiteral("credentialCommitment"), credentialCommitment },
        { QStringLiteral("representativeCommitment"), representativeCommitment },
        { QStringLiteral("carriedCredentialCommitments"), QJsonArray::fromStringList(carriedCredentialCommitments) },
        { QStringLiteral("carriedRepresentativeCommitments"),
            QJsonArray::fromStringList(carriedRepresentativeCommitments) },
        { QStringLiteral("selectedAt"), selectedAt },
        { QStringLiteral("changedAt"), changedAt },
        { QStringLiteral("revoked"), revoked },
    };
}

// Nothing is checked or refused here: a record with fields missing still comes back, so a caller
// that needs them filled has to look for itself.
Delegation Delegation::fromJson(const QJsonObject& json)
{
    Delegation delegation;
    delegation.delegationId = GovernanceJson::text(json, QLatin1StringView("delegationId"));
    delegation.scope = scopeFromString(GovernanceJson::text(json, QLatin1StringView("scope")));
    delegation.communityId = GovernanceJson::text(json, QLatin1StringView("communityId"));
    delegation.representativeEnvelope = GovernanceJson::text(json, QLatin1StringView("representativeEnvelope"));
    delegation.delegatorEnvelope = GovernanceJson::text(json, QLatin1StringView("delegatorEnvelope"));
    delegation.credentialCommitment = GovernanceJson::text(json, QLatin1StringView("credentialCommitment"));
    delegation.representativeCommitment = GovernanceJson::text(json, QLatin1StringView("representativeCommitment"));
    delegation.carriedCredentialCommitments = GovernanceJson::list(json, QLatin1StringView("carriedCredentialCommitments"));
    delegation.carriedRepresentativeCommitments
        = GovernanceJson::list(json, QLatin1StringView("carriedRepresentativeCommitments"));
    delegation.changedAt = GovernanceJson::time(json, QLatin1StringView("changedAt"));
    delegation.selectedAt = GovernanceJson::time(json, QLatin1StringView("selectedAt"));
    // changedAt has to be read before this step, which falls back on it. A selectedAt of 0 with a
    // changedAt of 5000 becomes 5000, while a selectedAt of 4000 stays; if both are 0, it stays 0.
    if (delegation.selectedAt < 1) {
        delegation.selectedAt = delegation.changedAt;
    }
    delegation.revoked = GovernanceJson::flag(json, QLatin1StringView("revoked"));
    return delegation;
}

} // namespace ZirovaGovernance
