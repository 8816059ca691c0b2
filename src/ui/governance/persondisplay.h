#pragma once

#include "identity/globalidentitymanager.h"

#include <QString>

// How the governance windows show a person: the display name, else the user name, else the
// user id (also without an identity manager or a known identity).
inline QString personDisplayName(GlobalIdentityManager* identities, const QString& userId)
{
    if (!identities) {
        return userId;
    }
    const std::optional<GlobalIdentity> identity = identities->resolveUserIdentity(userId);
    if (!identity) {
        return userId;
    }
    return !identity->displayName.isEmpty() ? identity->displayName
        : !identity->username.isEmpty()     ? identity->username
                                            : userId;
}
