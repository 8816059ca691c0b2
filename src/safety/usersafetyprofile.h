#pragma once

#include "safety/contentrating.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// What one user may see and do: rating ceiling, blocked warnings, tags and keywords, blocked and
// trusted users, parental supervision, moderation level and suspension. A plain value; the
// content permission manager keeps one per user and stores it as JSON (field names as keys).
class UserSafetyProfile
{
public:
    QString userId;
    QString username;
    QString displayName;
    QDateTime accountCreated;
    QDateTime lastActivity;
    int userAge = -1;
    bool ageVerified = false;
    QString parentEmail;
    bool parentalControlsActive = false;
    QString verificationMethod;
    QDateTime ageVerificationDate;
    ContentRating maxContentRating = General;
    ContentWarnings blockedWarnings;
    QStringList customBlockedTags;
    QStringList customBlockedKeywords;
    bool allowExplicitContent = false;
    bool strictSafetyMode = true;
    QStringList blockedUsers;
    QStringList trustedUsers;
    QStringList reportedUsers;
    QStringList reportedByUsers;
    QStringList mutedUsers;
    bool allowDirectMessages = true;
    bool allowGroupInvites = true;
    bool allowContentSharing = true;
    bool showOnlineStatus = true;
    bool allowProfileViewing = true;
    bool requireApprovalForConnections = false;
    int adminLevel = 0;
    QString adminVerificationKey;
    QStringList moderationPermissions;
    bool canModerateContent = false;
    bool canBanUsers = false;
    bool canManageReports = false;
    bool isParentalSupervisor = false;
    QStringList supervisedAccounts;
    bool isChildAccount = false;
    QString parentSupervisorId;
    QDateTime supervisonEndDate;
    int reportCount = 0;
    int warningCount = 0;
    QDateTime lastWarningDate;
    bool isSuspended = false;
    QDateTime suspensionEndDate;
    QString suspensionReason;
    QString deviceId;
    QStringList trustedDevices;
    bool requireDeviceVerification = false;
    QDateTime lastPasswordChange;
    bool twoFactorEnabled = false;

    bool isValid() const;
    // Ceiling, blocked warnings, then (in strict mode) the age rule, then parental supervision.
    bool canAccessContent(ContentRating rating, ContentWarnings warnings) const;
    bool canInteractWithUser(const QString& otherUserId) const;
    bool hasPermission(const QString& permission) const;
    // Suspended now: the flag is set and the end lies ahead or is not set (indefinite).
    bool isSuspendedAt(const QDateTime& now) const;
    // A parent supervises this account: its protected settings change only with that parent.
    bool isSupervisedChild() const;

    QJsonObject toJson() const;
    static UserSafetyProfile fromJson(const QJsonObject& json);
};
