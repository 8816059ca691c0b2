/*
 * Decides what a user may see, whom they may contact and what they may share, and edits their
 * block list. The decisions about access, contact and sharing copy the profiles out of the shared
 * table under m_profilesMutex, release it, and judge the copies in static functions that need no
 * lock. A missing profile means refusal for these three. Block list edits are made in the table
 * itself, with the save and the signal following once the lock is released.
 */
#include "safety/contentpermissionmanager.h"

#include "safety/textwords.h"

#include <QMutexLocker>

bool ContentPermissionManager::canUserAccessContent(const QString& userId, const ContentMetadata& metadata)
{
    UserSafetyProfile profile;
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(userId)) {
            // Released early so the warning is written without keeping other threads from the
            // table; the locker's destructor does not unlock a second time.
            locker.unlock();
            qWarning().noquote() << "[ContentPermissionManager] User profile not found:" << userId;
            return false;
        }
        profile = m_userProfiles.value(userId);
    }
    return validateContentAccess(profile, metadata);
}

bool ContentPermissionManager::validateContentAccess(const UserSafetyProfile& profile, const ContentMetadata& metadata)
{
    if (!profile.canAccessContent(metadata.rating, metadata.warnings)) {
        return false;
    }
    // Keywords are held against the description alone; tags have their own filter below.
    if (!checkKeywordFilter(profile.customBlockedKeywords, metadata.description)) {
        return false;
    }
    if (!checkTagFilter(profile.customBlockedTags, metadata.tags)) {
        return false;
    }
    // Private content is open to its author and to those it was shared with. Written by "a" and
    // shared with "b", it is refused to "c", while "b" goes on to the block check.
    if (metadata.isPrivate && !metadata.sharedWithUsers.contains(profile.userId)
        && metadata.authorId != profile.userId) {
        return false;
    }
    // Blocking an author hides their content even where it was shared with the viewer. Content
    // without an author id has nobody to look up and passes.
    return metadata.authorId.isEmpty() || !profile.blockedUsers.contains(metadata.authorId);
}

bool ContentPermissionManager::checkKeywordFilter(const QStringList& keywords, const QString& text)
{
    // Looks for one usable keyword first, so a list such as "" and "  " passes without the text
    // being split into words.
    bool anyKeyword = false;
    for (const QString& keyword : keywords) {
        if (!keyword.trimmed().isEmpty()) {
            anyKeyword = true;
            break;
        }
    }
    if (!anyKeyword) {
        return true;
    }
    return TextWords(text).firstFound(keywords).isEmpty();
}

bool ContentPermissionManager::checkTagFilter(const QStringList& blockedTags, const QStringList& contentTags)
{
    for (const QString& tag : contentTags) {
        // Whole tags are compared, ignoring case: a blocked "Horror" stops "horror" but not
        // "horror film".
        if (blockedTags.contains(tag, Qt::CaseInsensitive)) {
            return false;
        }
    }
    return true;
}

bool ContentPermissionManager::canUsersInteract(const QString& userId, const QString& otherUserId)
{
    UserSafetyProfile user;
    UserSafetyProfile other;
    {
        // One lock covers both copies, so no change can fall between them.
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(userId) || !presentLocked(otherUserId)) {
            return false;
        }
        user = m_userProfiles.value(userId);
        other = m_userProfiles.value(otherUserId);
    }
    return validateUserInteraction(user, other);
}

// Blocks and suspensions count in both directions, but the message setting is the other side's
// alone, so swapping the arguments can change the answer. If B takes no direct messages but trusts
// A, A may contact B.
bool ContentPermissionManager::validateUserInteraction(const UserSafetyProfile& user, const UserSafetyProfile& other)
{
    if (user.blockedUsers.contains(other.userId) || other.blockedUsers.contains(user.userId)) {
        return false;
    }
    const QDateTime now = QDateTime::currentDateTime();
    if (user.isSuspendedAt(now) || other.isSuspendedAt(now)) {
        return false;
    }
    if (other.allowDirectMessages) {
        return true;
    }
    return other.trustedUsers.contains(user.userId);
}

bool ContentPermissionManager::canUserShareContent(
    const QString& fromUserId, const QString& toUserId, const ContentMetadata& metadata)
{
    UserSafetyProfile sender;
    UserSafetyProfile recipient;
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(fromUserId) || !presentLocked(toUserId)) {
            return false;
        }
        sender = m_userProfiles.value(fromUserId);
        recipient = m_userProfiles.value(toUserId);
    }
    // The order of arguments matters: the recipient's message setting and trust list decide on the
    // contact, and the content is measured against the recipient's limits, not the sender's.
    if (!validateUserInteraction(sender, recipient) || !validateContentAccess(recipient, metadata)) {
        return false;
    }
    return sender.allowContentSharing;
}

// True means not suspended now, which includes a user without a profile.
bool ContentPermissionManager::checkSuspensionStatus(const QString& userId)
{
    QMutexLocker locker(&m_profilesMutex);
    const auto it = m_userProfiles.constFind(userId);
    return it == m_userProfiles.constEnd() || !it->isSuspendedAt(QDateTime::currentDateTime());
}

bool ContentPermissionManager::validateModerationPermission(const QString& userId, const QString& permission)
{
    UserSafetyProfile profile;
    {
        QMutexLocker locker(&m_profilesMutex);
        // An unknown user gets a default profile here instead of a refusal; the level set below is
        // then looked up for the id all the same.
        profile = m_userProfiles.value(userId);
    }
    // The moderation level is the ledger's word, whatever the stored profile says.
    profile.adminLevel = effectiveAdminLevel(userId);
    return profile.hasPermission(permission);
}

// Looks one way only: whether userId blocked otherUserId. Without a profile the list is empty and
// the answer is false.
bool ContentPermissionManager::isUserBlocked(const QString& userId, const QString& otherUserId)
{
    QMutexLocker locker(&m_profilesMutex);
    return m_userProfiles.value(userId).blockedUsers.contains(otherUserId);
}

QStringList ContentPermissionManager::getBlockedUsers(const QString& userId)
{
    QMutexLocker locker(&m_profilesMutex);
    return m_userProfiles.value(userId).blockedUsers;
}

// Blocking someone twice returns true both times, but only the first call saves and signals. The
// blocked id needs no profile here, and the reason goes to the log, not into the profile.
bool ContentPermissionManager::blockUser(const QString& blockerUserId, const QString& blockedUserId, const QString& reason)
{
    if (blockerUserId == blockedUserId) {
        qWarning().noquote() << "[ContentPermissionManager] User cannot block themselves";
        return false;
    }
    if (blockedUserId.trimmed().isEmpty()) {
        return false;
    }
    bool added = false;
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(blockerUserId)) {
            return false;
        }
        // operator[] would insert a missing entry, so the presence check must come first. The
        // reference may be used only while the lock is held.
        UserSafetyProfile& blocker = m_userProfiles[blockerUserId];
        if (!blocker.blockedUsers.contains(blockedUserId)) {
            blocker.blockedUsers.append(blockedUserId);
            added = true;
        }
    }
    if (added) {
        scheduleProfileSave();
        // Emitted with the mutex free: a directly connected slot that calls back into this manager
        // would otherwise deadlock on it.
        Q_EMIT userBlocked(blockerUserId, blockedUserId);
        qDebug().noquote() << "[ContentPermissionManager] User" << blockerUserId << "blocked" << blockedUserId
                           << "Reason:" << reason;
    }
    return true;
}

bool ContentPermissionManager::unblockUser(const QString& blockerUserId, const QString& blockedUserId)
{
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(blockerUserId)) {
            return false;
        }
        // Unlike a repeated block, removing an id that is not on the list returns false, with no
        // save or signal.
        if (!m_userProfiles[blockerUserId].blockedUsers.removeOne(blockedUserId)) {
            return false;
        }
    }
    scheduleProfileSave();
    Q_EMIT userUnblocked(blockerUserId, blockedUserId);
    qDebug().noquote() << "[ContentPermissionManager] User" << blockerUserId << "unblocked" << blockedUserId;
    return true;
}
