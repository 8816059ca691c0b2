#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace ZirovaGovernance {

// A voting credential and the delegations it travelled through, its owner's own first.
struct DelegationCredentialPath
{
    QString credential;
    QStringList delegationIds;

    // False for an empty id or one already on the path.
    bool appendDelegation(const QString& delegationId);
    // A credential, at least one id, no id empty or repeated.
    bool isValid() const;

    QJsonObject toJson() const;
    static DelegationCredentialPath fromJson(const QJsonObject& json);
};

} // namespace ZirovaGovernance
