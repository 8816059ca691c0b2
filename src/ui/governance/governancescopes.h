#pragma once

#include "community/governancetypes.h"

#include <QList>
#include <QPair>
#include <QString>

#include <functional>

// The voting scopes a window offers: the whole network and the communities in which the
// current user holds an approved membership. Scopes travel through the windows as keys:
// "global", or "community:" followed by the community id.
namespace GovernanceScopes {

// The communities to offer, as (name, community id), for a user id; supplied by the
// community services. Without one only the network is offered.
using CommunitySource = std::function<QList<QPair<QString, QString>>(const QString& userId)>;

inline constexpr char GlobalKey[] = "global";
inline constexpr char GlobalName[] = "Zirova Project";

// "global" is the network; any other key is a community, its id after the first 10
// characters (the length of "community:").
inline ZirovaGovernance::Scope scopeOf(const QString& key)
{
    return key == QLatin1String(GlobalKey) ? ZirovaGovernance::Scope::Global : ZirovaGovernance::Scope::Community;
}

inline QString communityOf(const QString& key)
{
    return key == QLatin1String(GlobalKey) ? QString() : key.mid(10);
}

} // namespace GovernanceScopes
