#include "community/delegation.h"

#include "community/governancejson.h"

#include <QJsonArray>

namespace ZirovaGovernance {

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

Delegation Delegation::fromJson(const QJsonObject& json)
{
    Delegation delegation;
    delegation.delegationId = GovernanceJson::text(json, QStringLiteral("delegationId"));
    delegation.scope = scopeFromString(GovernanceJson::text(json, QStringLiteral("scope")));
    delegation.communityId = GovernanceJson::text(json, QStringLiteral("communityId"));
    delegation.representativeEnvelope = GovernanceJson::text(json, QStringLiteral("representativeEnvelope"));
    delegation.delegatorEnvelope = GovernanceJson::text(json, QStringLiteral("delegatorEnvelope"));
    delegation.credentialCommitment = GovernanceJson::text(json, QStringLiteral("credentialCommitment"));
    delegation.representativeCommitment = GovernanceJson::text(json, QStringLiteral("representativeCommitment"));
    delegation.carriedCredentialCommitments = GovernanceJson::list(json, QStringLiteral("carriedCredentialCommitments"));
    delegation.carriedRepresentativeCommitments
        = GovernanceJson::list(json, QStringLiteral("carriedRepresentativeCommitments"));
    delegation.changedAt = GovernanceJson::time(json, QStringLiteral("changedAt"));
    delegation.selectedAt = GovernanceJson::time(json, QStringLiteral("selectedAt"));
    if (delegation.selectedAt < 1) {
        delegation.selectedAt = delegation.changedAt;
    }
    delegation.revoked = GovernanceJson::flag(json, QStringLiteral("revoked"));
    return delegation;
}

} // namespace ZirovaGovernance
