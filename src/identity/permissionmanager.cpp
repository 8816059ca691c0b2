#include "identity/permissionmanager.h"

#include "identity/communityrolelookup.h"
#include "ledger/blockchainstorage.h"

#include <QDebug>
#include <QMetaObject>
#include <QThread>

namespace {

const char* const s_adminReason = "Requires ZirovaNet Admin privileges";
const char* const s_memberReason = "Not a member of this community";
const char* const s_moderatorReason = "Requires Moderator or Admin privileges";

[[maybe_unused]] const int s_levelRegistered = qRegisterMetaType<PermissionLevel>();

} // namespace

PermissionManager::PermissionManager(QObject* parent)
    : QObject(parent)
{
    qDebug().noquote() << "[PermissionManager] Created";
}

PermissionManager::~PermissionManager()
{
    qDebug().noquote() << "[PermissionManager] Destroyed";
}

void PermissionManager::initialize(GlobalIdentityManager* identityManager, BlockchainStorage* storage)
{
    m_identityManager = identityManager;
    m_storage = storage;
    if (!identityManager) {
        qWarning().noquote() << "[PermissionManager] WARNING: GlobalIdentityManager is null!";
    }
    if (!storage) {
        qWarning().noquote() << "[PermissionManager] WARNING: BlockchainStorage is null!";
    }
    qDebug().noquote() << "[PermissionManager] Initialized with dependencies";
}

void PermissionManager::setCommunityManager(CommunityRoleLookup* communityManager)
{
    m_communityManager = communityManager;
    qDebug().noquote() << "[PermissionManager] CommunityManager linked for role lookups";
}

// ---- ledger reads ----

bool PermissionManager::runOnStoreThread(const std::function<void()>& work) const
{
    BlockchainStorage* storage = m_storage.data();
    if (!storage) {
        return false;
    }
    if (storage->thread() == QThread::currentThread()) {
        work();
        return true;
    }
    return QMetaObject::invokeMethod(storage, work, Qt::BlockingQueuedConnection);
}

GlobalIdentity PermissionManager::ledgerIdentity(const QString& userId, const char* purpose) const
{
    GlobalIdentity identity;
    BlockchainStorage* storage = m_storage.data();
    if (!runOnStoreThread([&identity, storage, &userId] { identity = storage->getIdentity(userId); })) {
        qWarning().noquote()
            << "[PermissionManager] Failed to invoke getIdentity on blockchain storage thread"
                + QLatin1String(purpose);
    }
    return identity;
}

bool PermissionManager::isZirovaNetAdmin(const QString& userId) const
{
    qDebug().noquote() << "[PermissionManager] isZirovaNetAdmin() called on thread:"
                       << QThread::currentThread();
    if (!m_storage) {
        qDebug().noquote() << "[PermissionManager] isZirovaNetAdmin() - No blockchain storage available";
        return false;
    }
    if (userId.isEmpty()) {
        return false;
    }
    // Only the signed chain of grants counts. The administrator flag of the current identity
    // or of an identity row can be set by anyone who edits their own settings or database.
    bool administrator = false;
    BlockchainStorage* storage = m_storage.data();
    if (!runOnStoreThread(
            [&administrator, storage, &userId] { administrator = storage->isLedgerAdministrator(userId); })) {
        qWarning().noquote()
            << "[PermissionManager] Failed to invoke getIdentity on blockchain storage thread";
        return false;
    }
    qDebug().noquote() << "[PermissionManager] isZirovaNetAdmin() - userId:" << userId
                       << "ledger chain:" << (administrator ? "true" : "false");
    return administrator;
}

bool PermissionManager::isVerifiedMember(const QString& userId) const
{
    if (!m_storage || userId.isEmpty()) {
        return false;
    }
    // The ledger row, never the current identity: that is a local copy the user can edit.
    return ledgerIdentity(userId, " for isVerifiedMember").isVerified;
}

PermissionLevel PermissionManager::getPermissionLevel(const QString& userId) const
{
    if (!m_storage) {
        qWarning().noquote()
            << "[PermissionManager] Cannot get permission level - dependencies not initialized";
        return PermissionLevel::Member;
    }
    if (isZirovaNetAdmin(userId)) {
        return PermissionLevel::NetworkAdmin;
    }
    if (isVerifiedMember(userId)) {
        return PermissionLevel::VerifiedMember;
    }
    return PermissionLevel::Member;
}

// ---- communities ----

PermissionManager::CommunityStanding PermissionManager::communityStanding(
    const QString& userId, const QString& communityId) const
{
    CommunityStanding standing;
    CommunityRoleLookup::CommunityFacts facts;
    // The creator of the community record moderates it whatever the membership rows say; an
    // approved row in the Moderator or the Creator role moderates too, the same definition
    // the community state counts moderators by.
    if (m_communityManager->lookupCommunity(communityId, &facts) && facts.creatorUserId == userId) {
        standing.isCreator = true;
        return standing;
    }
    bool isMember = false;
    int role = CommunityRoleLookup::MemberRole;
    if (m_communityManager->lookupMembership(communityId, userId, &isMember, &role) && isMember) {
        standing.isMember = true;
        standing.isModerator
            = role == CommunityRoleLookup::ModeratorRole || role == CommunityRoleLookup::CreatorRole;
    }
    return standing;
}

bool PermissionManager::isModeratorOf(const QString& userId, const QString& communityId) const
{
    CommunityStanding standing;
    return standingIn(userId, communityId, "isModeratorOf", &standing)
        && (standing.isCreator || standing.isModerator);
}

bool PermissionManager::isMemberOfCommunity(const QString& userId, const QString& communityId) const
{
    CommunityStanding standing;
    return standingIn(userId, communityId, "isMemberOfCommunity", &standing)
        && (standing.isCreator || standing.isMember);
}

bool PermissionManager::standingIn(const QString& userId, const QString& communityId, const char* question,
    CommunityStanding* standing) const
{
    if (userId.isEmpty() || communityId.isEmpty()) {
        return false;
    }
    if (!m_communityManager) {
        qDebug().noquote() << QStringLiteral("[PermissionManager] %1: CommunityManager not set")
                                  .arg(QLatin1String(question));
        return false;
    }
    *standing = communityStanding(userId, communityId);
    return true;
}

bool PermissionManager::isModerator(const QString&) const
{
    return false;
}

bool PermissionManager::isBannedFromCommunity(const QString&, const QString&) const
{
    return false;
}

bool PermissionManager::canJoinCommunity(const QString& userId, const QString& communityId) const
{
    return !communityId.isEmpty() && !isMemberOfCommunity(userId, communityId);
}

bool PermissionManager::canViewPage(const QString&, const QString& pageId, const QString&) const
{
    return !pageId.isEmpty();
}

// ---- checks that explain a refusal ----

bool PermissionManager::refuse(const QString& userId, const QString& action, const QString& reason)
{
    Q_EMIT permissionDenied(userId, action, reason);
    return false;
}

bool PermissionManager::adminCheck(const QString& userId, const char* action)
{
    return isZirovaNetAdmin(userId) || refuse(userId, QLatin1String(action), QLatin1String(s_adminReason));
}

bool PermissionManager::communityCheck(const QString& userId, const QString& communityId, bool membersPass,
    const char* action, const char* reason)
{
    if (communityId.isEmpty()) {
        return false;
    }
    if (isZirovaNetAdmin(userId) || isModeratorOf(userId, communityId)
        || (membersPass && isMemberOfCommunity(userId, communityId))) {
        return true;
    }
    return refuse(userId, QLatin1String(action), QLatin1String(reason));
}

bool PermissionManager::canAccessAdminPanel(const QString& userId)
{
    return adminCheck(userId, "access_admin_panel");
}

bool PermissionManager::canManageUsers(const QString& userId)
{
    return adminCheck(userId, "manage_users");
}

bool PermissionManager::canAccessPrivateData(const QString& userId)
{
    return adminCheck(userId, "access_private_data");
}

bool PermissionManager::canBanUserGlobally(const QString& userId)
{
    return adminCheck(userId, "ban_user_globally");
}

bool PermissionManager::canCreateCommunity(const QString& userId)
{
    const bool administrator = isZirovaNetAdmin(userId);
    qDebug().noquote() << "[PermissionManager] canCreateCommunity() - userId:" << userId
                       << "isZirovaNetAdmin:" << (administrator ? "true" : "false");
    return administrator || refuse(userId, QStringLiteral("create_community"), QLatin1String(s_adminReason));
}

bool PermissionManager::canDeleteCommunity(const QString& userId)
{
    return adminCheck(userId, "delete_community");
}

bool PermissionManager::canManageAdmins(const QString& userId)
{
    return adminCheck(userId, "manage_admins");
}

bool PermissionManager::canViewCommunity(const QString& userId, const QString& communityId)
{
    if (communityId.isEmpty()) {
        return false;
    }
    if (isZirovaNetAdmin(userId) || isModeratorOf(userId, communityId)
        || isMemberOfCommunity(userId, communityId)) {
        return true;
    }
    CommunityRoleLookup::CommunityFacts facts;
    if (m_communityManager && m_communityManager->lookupCommunity(communityId, &facts)
        && facts.allowPublicViewing) {
        return true;
    }
    return refuse(userId, QStringLiteral("view_community"), QLatin1String(s_memberReason));
}

bool PermissionManager::canPostInCommunity(const QString& userId, const QString& communityId)
{
    return communityCheck(userId, communityId, true, "post_in_community", s_memberReason);
}

bool PermissionManager::canCreatePage(const QString& userId, const QString& communityId)
{
    // A page of one's own needs no community.
    return communityId.isEmpty()
        || communityCheck(userId, communityId, true, "post_in_community", s_memberReason);
}

bool PermissionManager::canModerateCommunity(const QString& userId, const QString& communityId)
{
    return communityCheck(userId, communityId, false, "moderate_community", s_moderatorReason);
}

bool PermissionManager::canManageCommunity(const QString& userId, const QString& communityId)
{
    return communityCheck(userId, communityId, false, "moderate_community", s_moderatorReason);
}

bool PermissionManager::canInviteToCommunity(const QString& userId, const QString& communityId)
{
    return communityCheck(userId, communityId, false, "invite_to_community", s_moderatorReason);
}

bool PermissionManager::canApproveMember(const QString& userId, const QString& communityId)
{
    return communityCheck(userId, communityId, false, "approve_member", s_moderatorReason);
}

bool PermissionManager::canBanFromCommunity(const QString& userId, const QString& communityId)
{
    return communityCheck(userId, communityId, false, "ban_from_community", s_moderatorReason);
}

bool PermissionManager::canEditPage(const QString& userId, const QString& pageId, const QString& pageOwnerId)
{
    if (pageId.isEmpty()) {
        return false;
    }
    return isZirovaNetAdmin(userId) || (!userId.isEmpty() && pageOwnerId == userId)
        || refuse(userId, QStringLiteral("edit_page"), QStringLiteral("Can only edit your own pages"));
}

bool PermissionManager::canDeletePage(
    const QString& userId, const QString& pageId, const QString& pageOwnerId)
{
    if (pageId.isEmpty()) {
        return false;
    }
    return isZirovaNetAdmin(userId) || (!userId.isEmpty() && pageOwnerId == userId)
        || refuse(userId, QStringLiteral("delete_page"), QStringLiteral("Can only delete your own pages"));
}

bool PermissionManager::canEditProfile(const QString& userId, const QString& profileUserId)
{
    if (profileUserId.isEmpty()) {
        return false;
    }
    return profileUserId == userId || isZirovaNetAdmin(userId)
        || refuse(userId, QStringLiteral("edit_profile"), QStringLiteral("Can only edit your own profile"));
}

bool PermissionManager::canViewProfile(const QString& userId, const QString& profileUserId)
{
    if (profileUserId.isEmpty()) {
        return false;
    }
    return profileUserId == userId || isZirovaNetAdmin(userId) || isVerifiedMember(userId)
        || refuse(userId, QStringLiteral("view_profile"), QStringLiteral("Requires verified member status"));
}
