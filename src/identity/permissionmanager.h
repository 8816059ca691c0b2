#pragma once

#include "identity/permissionlevel.h"
#include "ledger/globalidentity.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class BlockchainStorage;
class CommunityRoleLookup;
class GlobalIdentityManager;

// The one place that answers whether a user may do something. Network administrators are
// whom the ledger's signed chain of grants, rooted in the founder's pinned key, makes one;
// verified members are whom the ledger's identity row marks verified. Flags in local settings
// or in the current identity are a display cache and grant nothing. Community standing comes
// from the community manager. Nothing is cached here: every check asks afresh.
//
// A refused check of the can… family emits permissionDenied before answering false; the plain
// queries never do. Lives on the GUI thread; the ledger reads also work from other threads
// (they then run on the ledger store's thread, which must not be waiting for the caller).
class PermissionManager : public QObject
{
    Q_OBJECT

public:
    explicit PermissionManager(QObject* parent = nullptr);
    ~PermissionManager() override;

    void initialize(GlobalIdentityManager* identityManager, BlockchainStorage* storage);
    // Until this is set, community roles are unknown: only administrators pass community checks.
    void setCommunityManager(CommunityRoleLookup* communityManager);

    bool isZirovaNetAdmin(const QString& userId) const;
    bool isVerifiedMember(const QString& userId) const;
    bool isModeratorOf(const QString& userId, const QString& communityId) const;
    bool isMemberOfCommunity(const QString& userId, const QString& communityId) const;
    bool isModerator(const QString& userId) const;
    bool isBannedFromCommunity(const QString& userId, const QString& communityId) const;
    PermissionLevel getPermissionLevel(const QString& userId) const;
    bool canJoinCommunity(const QString& userId, const QString& communityId) const;
    bool canViewPage(const QString& userId, const QString& pageId, const QString& visibility) const;

    bool canAccessAdminPanel(const QString& userId);
    bool canManageUsers(const QString& userId);
    bool canAccessPrivateData(const QString& userId);
    bool canBanUserGlobally(const QString& userId);
    bool canCreateCommunity(const QString& userId);
    bool canDeleteCommunity(const QString& userId);
    bool canManageAdmins(const QString& userId);
    bool canViewCommunity(const QString& userId, const QString& communityId);
    bool canPostInCommunity(const QString& userId, const QString& communityId);
    bool canCreatePage(const QString& userId, const QString& communityId);
    bool canModerateCommunity(const QString& userId, const QString& communityId);
    bool canManageCommunity(const QString& userId, const QString& communityId);
    bool canInviteToCommunity(const QString& userId, const QString& communityId);
    bool canApproveMember(const QString& userId, const QString& communityId);
    bool canBanFromCommunity(const QString& userId, const QString& communityId);
    bool canEditPage(const QString& userId, const QString& pageId, const QString& pageOwnerId);
    bool canDeletePage(const QString& userId, const QString& pageId, const QString& pageOwnerId);
    bool canEditProfile(const QString& userId, const QString& profileUserId);
    bool canViewProfile(const QString& userId, const QString& profileUserId);

    // ---- appointing administrators (permissionmanager_admins.cpp) ----

    // The signed-in administrator (adminId must be that user) appoints or removes a network
    // administrator with a signed ledger edit; the reason is required and goes to the audit
    // log. True when the target holds (grant) or lacks (revoke) the right afterwards.
    bool grantZirovaNetAdmin(const QString& adminId, const QString& targetId, const QString& reason);
    bool revokeZirovaNetAdmin(const QString& adminId, const QString& targetId, const QString& reason);
    void logAudit(const QString& adminId, const QString& targetId, const QString& communityId,
        const QString& action, const QString& reason, const QJsonObject& details);

Q_SIGNALS:
    void permissionDenied(const QString& userId, const QString& action, const QString& reason);
    void auditLogEntry(const QString& userId, const QString& action, const QString& details);
    void permissionLevelChanged(const QString& userId, PermissionLevel newLevel);

private:
    // True (after permissionDenied) when adminId is not the signed-in user.
    bool refuseActor(const QString& adminId, const QString& targetId, const char* action);
    QJsonObject adminEditData(
        const QString& adminId, const GlobalIdentity& changed, const QString& reason) const;
    // Signs and stores the edit that gives changed its administrator flag; verb names it in logs.
    bool submitAdminEdit(
        const QString& adminId, const GlobalIdentity& changed, const QString& reason, const char* verb);
    // Emits the refusal and answers false.
    bool refuse(const QString& userId, const QString& action, const QString& reason);
    bool adminCheck(const QString& userId, const char* action);
    bool communityCheck(const QString& userId, const QString& communityId, bool membersPass,
        const char* action, const char* reason);
    // Runs work where the ledger store lives: directly on its thread, else as a blocking call
    // posted to it. False when it could not be run.
    bool runOnStoreThread(const std::function<void()>& work) const;
    GlobalIdentity ledgerIdentity(const QString& userId, const char* purpose) const;
    struct CommunityStanding
    {
        bool isCreator = false; // the community record names the user as its creator
        bool isMember = false; // an approved membership
        bool isModerator = false; // an approved membership in the Moderator role
    };
    // Needs the community manager.
    CommunityStanding communityStanding(const QString& userId, const QString& communityId) const;
    // False (logging for question) when either id is empty or there is no community manager.
    bool standingIn(const QString& userId, const QString& communityId, const char* question,
        CommunityStanding* standing) const;

    GlobalIdentityManager* m_identityManager = nullptr;
    QPointer<BlockchainStorage> m_storage;
    CommunityRoleLookup* m_communityManager = nullptr;
};
