/*
 * Answers what one user may see and do from the profile's own fields, and turns the profile into
 * JSON and back. The permission checks return at the first rule that decides, so the order of
 * their tests is part of the result, and none of them changes the profile. toJson() and fromJson()
 * mirror each other through the key texts, so a new field needs a line in both or it is lost on
 * the next save and load. fromJson() does not call isValid(); checking a loaded profile is a
 * separate step.
 */
#include "safety/usersafetyprofile.h"

#include "safety/agerules.h"
#include "safety/safetyjson.h"

#include <QJsonArray>

// Checks that the fields agree with each other, stopping at the first failure. It looks at
// identity, age range, parental contact and admin level; ratings, lists and dates are not
// examined.
bool UserSafetyProfile::isValid() const
{
    if (userId.isEmpty() || username.isEmpty()) {
        return false;
    }
    // -1 is the initial value of userAge and stands for an age that was not given, so it passes,
    // as do 0 and 150; -2 and 151 fail.
    if (userAge < -1 || userAge > 150) {
        return false;
    }
    // Active parental controls need somebody to answer to: either an e-mail address or a
    // supervisor's ID is enough.
    if (parentalControlsActive && parentEmail.isEmpty() && parentSupervisorId.isEmpty()) {
        return false;
    }
    return adminLevel >= 0 && adminLevel <= 3;
}

// Every test can only refuse, so content has to pass all that apply. Tags and keywords are not
// tested here, because the method receives just the rating and the warnings.
bool UserSafetyProfile::canAccessContent(ContentRating rating, ContentWarnings warnings) const
{
    // The ratings are compared by their enum numbers, so the enum must stay ordered from mildest
    // to strongest. A rating equal to the ceiling passes.
    if (int(rating) > int(maxContentRating)) {
        return false;
    }
    // Both sides are bit flags: one warning in common is enough to refuse, whatever other warnings
    // the content carries.
    if (warnings & blockedWarnings) {
        return false;
    }
    // The age rule counts only in strict mode; with strictSafetyMode off, userAge has no influence
    // on the answer. An unset age is handed over as -1 and left to AgeRules to judge.
    if (strictSafetyMode && !AgeRules::isContentAppropriateForAge(userAge, rating, warnings)) {
        return false;
    }
    // A child account under active controls is held to General even when maxContentRating is
    // higher. Both flags are needed: a child account without active controls is bound by the
    // earlier tests alone.
    if (parentalControlsActive && isChildAccount && int(rating) > int(General)) {
        return false;
    }
    return true;
}

// The end is exclusive: at exactly suspensionEndDate the user is free again. The isSuspended flag
// itself stays set after that moment, so ask this method rather than reading the flag.
bool UserSafetyProfile::isSuspendedAt(const QDateTime& now) const
{
    // A suspension without a valid end lasts until it is lifted.
    return isSuspended && (!suspensionEndDate.isValid() || now < suspensionEndDate);
}

// The supervisor's ID is required, so a profile with only a parentEmail does not count as
// supervised even though isValid() accepts it. With an ID, either of the two flags is enough.
bool UserSafetyProfile::isSupervisedChild() const
{
    return !parentSupervisorId.isEmpty() && (isChildAccount || parentalControlsActive);
}

// Looks from this user's side only: the other user's own block list is not known here, so a check
// in both directions takes a call on each profile.
bool UserSafetyProfile::canInteractWithUser(const QString& otherUserId) const
{
    // Tested before the trusted list, so a user who is on both lists is refused.
    if (blockedUsers.contains(otherUserId)) {
        return false;
    }
    if (isSuspendedAt(QDateTime::currentDateTime())) {
        return false;
    }
    // With approval required, trustedUsers becomes an allow list and anyone not on it is refused.
    // Without it, being trusted makes no difference here.
    if (requireApprovalForConnections) {
        return trustedUsers.contains(otherUserId);
    }
    return true;
}

// Combines three sources: the admin level, the can... and is... flags, and the names in
// moderationPermissions. Which of them count depends on the permission, and names are compared
// exactly, including letter case.
bool UserSafetyProfile::hasPermission(const QString& permission) const
{
    // Level 3 holds every permission, even a name this method does not know, so the flags and the
    // list are not consulted.
    if (adminLevel >= 3) {
        return true;
    }
    const bool listed = moderationPermissions.contains(permission);
    // The list is not consulted for this permission or for manage_reports: level 2 or the matching
    // flag grants it, and a name in moderationPermissions alone does not.
    if (permission == QLatin1String("moderate_content")) {
        return adminLevel == 2 || canModerateContent;
    }
    if (permission == QLatin1String("manage_reports")) {
        return adminLevel == 2 || canManageReports;
    }
    if (permission == QLatin1String("warn_users")) {
        return adminLevel == 2 || listed;
    }
    // Level 2 may always view. At level 1 canModerateContent decides, and at the remaining levels
    // the list does.
    if (permission == QLatin1String("view_reports")) {
        if (adminLevel == 2) {
            return true;
        }
        return adminLevel == 1 ? canModerateContent : listed;
    }
    // Level 2 does not bring this right with it; below level 3 only the flag grants it.
    if (permission == QLatin1String("ban_users")) {
        return canBanUsers;
    }
    if (permission == QLatin1String("supervise_children")) {
        return isParentalSupervisor;
    }
    // Any other name is granted through the list alone, so a new permission works without a branch
    // here, but level 2 does not include it.
    return listed;
}

// Writes every field, also those still at their initial value, so a saved record is complete.
QJsonObject UserSafetyProfile::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("userId"), userId);
    json.insert(QStringLiteral("username"), username);
    json.insert(QStringLiteral("displayName"), displayName);
    json.insert(QStringLiteral("accountCreated"), SafetyJson::dateTimeText(accountCreated));
    json.insert(QStringLiteral("lastActivity"), SafetyJson::dateTimeText(lastActivity));
    json.insert(QStringLiteral("userAge"), userAge);
    json.insert(QStringLiteral("ageVerified"), ageVerified);
    json.insert(QStringLiteral("parentEmail"), parentEmail);
    json.insert(QStringLiteral("parentalControlsActive"), parentalControlsActive);
    json.insert(QStringLiteral("verificationMethod"), verificationMethod);
    json.insert(QStringLiteral("ageVerificationDate"), SafetyJson::dateTimeText(ageVerificationDate));
    // Stored as the enum's number, and the warnings below as their bit mask. Renumbering either
    // enum would change the meaning of records already saved.
    json.insert(QStringLiteral("maxContentRating"), int(maxContentRating));
    json.insert(QStringLiteral("blockedWarnings"), int(blockedWarnings));
    json.insert(QStringLiteral("customBlockedTags"), SafetyJson::stringArray(customBlockedTags));
    json.insert(QStringLiteral("customBlockedKeywords"), SafetyJson::stringArray(customBlockedKeywords));
    json.insert(QStringLiteral("allowExplicitContent"), allowExplicitContent);
    json.insert(QStringLiteral("strictSafetyMode"), strictSafetyMode);
    json.insert(QStringLiteral("blockedUsers"), SafetyJson::stringArray(blockedUsers));
    json.insert(QStringLiteral("trustedUsers"), SafetyJson::stringArray(trustedUsers));
    json.insert(QStringLiteral("reportedUsers"), SafetyJson::stringArray(reportedUsers));
    json.insert(QStringLiteral("reportedByUsers"), SafetyJson::stringArray(reportedByUsers));
    json.insert(QStringLiteral("mutedUsers"), SafetyJson::stringArray(mutedUsers));
    json.insert(QStringLiteral("allowDirectMessages"), allowDirectMessages);
    json.insert(QStringLiteral("allowGroupInvites"), allowGroupInvites);
    json.insert(QStringLiteral("allowContentSharing"), allowContentSharing);
    json.insert(QStringLiteral("showOnlineStatus"), showOnlineStatus);
    json.insert(QStringLiteral("allowProfileViewing"), allowProfileViewing);
    json.insert(QStringLiteral("requireApprovalForConnections"), requireApprovalForConnections);
    json.insert(QStringLiteral("adminLevel"), adminLevel);
    json.insert(QStringLiteral("adminVerificationKey"), adminVerificationKey);
    json.insert(QStringLiteral("moderationPermissions"), SafetyJson::stringArray(moderationPermissions));
    json.insert(QStringLiteral("canModerateContent"), canModerateContent);
    json.insert(QStringLiteral("canBanUsers"), canBanUsers);
    json.insert(QStringLiteral("canManageReports"), canManageReports);
    json.insert(QStringLiteral("isParentalSupervisor"), isParentalSupervisor);
    json.insert(QStringLiteral("supervisedAccounts"), SafetyJson::stringArray(supervisedAccounts));
    json.insert(QStringLiteral("isChildAccount"), isChildAccount);
    json.insert(QStringLiteral("parentSupervisorId"), parentSupervisorId);
    // The key is spelled like the field and must stay identical in fromJson(); changing it would
    // lose the date in saved records.
    json.insert(QStringLiteral("supervisonEndDate"), SafetyJson::dateTimeText(supervisonEndDate));
    json.insert(QStringLiteral("reportCount"), reportCount);
    json.insert(QStringLiteral("warningCount"), warningCount);
    json.insert(QStringLiteral("lastWarningDate"), SafetyJson::dateTimeText(lastWarningDate));
    json.insert(QStringLiteral("isSuspended"), isSuspended);
    json.insert(QStringLiteral("suspensionEndDate"), SafetyJson::dateTimeText(suspensionEndDate));
    json.insert(QStringLiteral("suspensionReason"), suspensionReason);
    json.insert(QStringLiteral("deviceId"), deviceId);
    json.insert(QStringLiteral("trustedDevices"), SafetyJson::stringArray(trustedDevices));
    json.insert(QStringLiteral("requireDeviceVerification"), requireDeviceVerification);
    json.insert(QStringLiteral("lastPasswordChange"), SafetyJson::dateTimeText(lastPasswordChange));
    json.insert(QStringLiteral("twoFactorEnabled"), twoFactorEnabled);
    return json;
}

// Starts from a default profile and overwrites each field. The fallbacks given for numbers and
// switches repeat the initial values in the class, so change both together.
UserSafetyProfile UserSafetyProfile::fromJson(const QJsonObject& json)
{
    using J = SafetyJson;
    UserSafetyProfile p;
    p.userId = J::readString(json, QStringLiteral("userId"));
    p.username = J::readString(json, QStringLiteral("username"));
    p.displayName = J::readString(json, QStringLiteral("displayName"));
    p.accountCreated = J::readDateTime(json, QStringLiteral("accountCreated"));
    p.lastActivity = J::readDateTime(json, QStringLiteral("lastActivity"));
    // The fallback is -1 and not 0, because 0 is a valid age and would pass for a real one.
    p.userAge = J::readInt(json, QStringLiteral("userAge"), -1);
    p.ageVerified = J::readBool(json, QStringLiteral("ageVerified"), false);
    p.parentEmail = J::readString(json, QStringLiteral("parentEmail"));
    p.parentalControlsActive = J::readBool(json, QStringLiteral("parentalControlsActive"), false);
    p.verificationMethod = J::readString(json, QStringLiteral("verificationMethod"));
    p.ageVerificationDate = J::readDateTime(json, QStringLiteral("ageVerificationDate"));
    p.maxContentRating = ContentRating(J::readInt(json, QStringLiteral("maxContentRating"), 0));
    p.blockedWarnings = ContentWarnings(J::readInt(json, QStringLiteral("blockedWarnings"), 0));
    p.customBlockedTags = J::readStringList(json, QStringLiteral("customBlockedTags"));
    p.customBlockedKeywords = J::readStringList(json, QStringLiteral("customBlockedKeywords"));
    p.allowExplicitContent = J::readBool(json, QStringLiteral("allowExplicitContent"), false);
    // Falls back to true, unlike most switches here, so a record without this key keeps the age
    // rule in canAccessContent() working.
    p.strictSafetyMode = J::readBool(json, QStringLiteral("strictSafetyMode"), true);
    p.blockedUsers = J::readStringList(json, QStringLiteral("blockedUsers"));
    p.trustedUsers = J::readStringList(json, QStringLiteral("trustedUsers"));
    p.reportedUsers = J::readStringList(json, QStringLiteral("reportedUsers"));
    p.reportedByUsers = J::readStringList(json, QStringLiteral("reportedByUsers"));
    p.mutedUsers = J::readStringList(json, QStringLiteral("mutedUsers"));
    p.allowDirectMessages = J::readBool(json, QStringLiteral("allowDirectMessages"), true);
    p.allowGroupInvites = J::readBool(json, QStringLiteral("allowGroupInvites"), true);
    p.allowContentSharing = J::readBool(json, QStringLiteral("allowContentSharing"), true);
    p.showOnlineStatus = J::readBool(json, QStringLiteral("showOnlineStatus"), true);
    p.allowProfileViewing = J::readBool(json, QStringLiteral("allowProfileViewing"), true);
    p.requireApprovalForConnections
        = J::readBool(json, QStringLiteral("requireApprovalForConnections"), false);
    p.adminLevel = J::readInt(json, QStringLiteral("adminLevel"), 0);
    p.adminVerificationKey = J::readString(json, QStringLiteral("adminVerificationKey"));
    p.moderationPermissions = J::readStringList(json, QStringLiteral("moderationPermissions"));
    p.canModerateContent = J::readBool(json, QStringLiteral("canModerateContent"), false);
    p.canBanUsers = J::readBool(json, QStringLiteral("canBanUsers"), false);
    p.canManageReports = J::readBool(json, QStringLiteral("canManageReports"), false);
    p.isParentalSupervisor = J::readBool(json, QStringLiteral("isParentalSupervisor"), false);
    p.supervisedAccounts = J::readStringList(json, QStringLiteral("supervisedAccounts"));
    p.isChildAccount = J::readBool(json, QStringLiteral("isChildAccount"), false);
    p.parentSupervisorId = J::readString(json, QStringLiteral("parentSupervisorId"));
    p.supervisonEndDate = J::readDateTime(json, QStringLiteral("supervisonEndDate"));
    p.reportCount = J::readInt(json, QStringLiteral("reportCount"), 0);
    p.warningCount = J::readInt(json, QStringLiteral("warningCount"), 0);
    p.lastWarningDate = J::readDateTime(json, QStringLiteral("lastWarningDate"));
    p.isSuspended = J::readBool(json, QStringLiteral("isSuspended"), false);
    p.suspensionEndDate = J::readDateTime(json, QStringLiteral("suspensionEndDate"));
    p.suspensionReason = J::readString(json, QStringLiteral("suspensionReason"));
    p.deviceId = J::readString(json, QStringLiteral("deviceId"));
    p.trustedDevices = J::readStringList(json, QStringLiteral("trustedDevices"));
    p.requireDeviceVerification = J::readBool(json, QStringLiteral("requireDeviceVerification"), false);
    p.lastPasswordChange = J::readDateTime(json, QStringLiteral("lastPasswordChange"));
    p.twoFactorEnabled = J::readBool(json, QStringLiteral("twoFactorEnabled"), false);
    return p;
}
