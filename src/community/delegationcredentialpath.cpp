/*
 * Builds a credential's path one delegation at a time, checks it whole, and carries it through
 * JSON. appendDelegation refuses the ids that isValid would fail, but fromJson fills the list
 * directly, so a path that was read needs isValid before anyone relies on it.
 */
#include "community/delegationcredentialpath.h"

#include "community/governancejson.h"

#include <QJsonArray>
#include <QSet>

namespace ZirovaGovernance {

bool DelegationCredentialPath::appendDelegation(const QString& delegationId)
{
    if (delegationId.isEmpty() || delegationIds.contains(delegationId)) {
        return false;
    }
    delegationIds.append(delegationId);
    return true;
}

bool DelegationCredentialPath::isValid() const
{
    if (credential.isEmpty() || delegationIds.isEmpty()) {
        return false;
    }
    // One pass with a set finds a repeat at any distance: for A, B, A the third id is already in
    // seen.
    QSet<QString> seen;
    for (const QString& id : delegationIds) {
        if (id.isEmpty() || seen.contains(id)) {
            return false;
        }
        seen.insert(id);
    }
    return true;
}

QJsonObject DelegationCredentialPath::toJson() const
{
    return QJsonObject {
        { QStringLiteral("credential"), credential },
        { QStringLiteral("delegationIds"), QJsonArray::fromStringList(delegationIds) },
    };
}

DelegationCredentialPath DelegationCredentialPath::fromJson(const QJsonObject& json)
{
    DelegationCredentialPath path;
    path.credential = GovernanceJson::text(json, QLatin1StringView("credential"));
    path.delegationIds = GovernanceJson::list(json, QLatin1StringView("delegationIds"));
    return path;
}

} // namespace ZirovaGovernance
