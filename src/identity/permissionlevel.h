#pragma once

#include <QMetaType>

// How much a user may do network-wide, as PermissionManager answers it. There is no 3.
enum class PermissionLevel : int { Member = 1, VerifiedMember = 2, NetworkAdmin = 4 };

Q_DECLARE_METATYPE(PermissionLevel)
