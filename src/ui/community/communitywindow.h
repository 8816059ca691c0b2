#pragma once

#include "community/communityrecords.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

class AccountPrompts;
class CommunityManager;
class CommunityPageSync;
class ContentManager;
class GlobalIdentityManager;
class NetworkManager;
class PermissionManager;
class QGroupBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

// The user's view of communities: the list the community manager delivers for the current
// user, the selected community's details, its members and pending requests, and its pages.
// Everything shown is read again from the manager after each of its signals, each action and
// every 30 seconds; closing the window only hides it.
class CommunityWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int RefreshIntervalMs = 30000;

    CommunityWindow(CommunityManager* communityManager, PermissionManager* permissionManager,
        GlobalIdentityManager* identityManager, ContentManager* contentManager,
        NetworkManager* networkManager, QWidget* parent = nullptr);
    ~CommunityWindow() override;

    // The boxes the window shows; the application's own unless a test answers them.
    void setPrompts(AccountPrompts* prompts);
    // Where pages are saved and synchronised; without it pages can be listed, opened and deleted.
    void setPageSync(CommunityPageSync* pageSync);

    static QString formatCommunityType(int type);
    static QString formatCommunityRole(int role);
    static QString formatMembershipStatus(int status);

    std::optional<Community> getCurrentCommunity() const;
    CommunityRole getCurrentUserRole(const Community& community) const;
    bool canCreateCommunity() const;
    bool canEditCommunity(const Community& community) const;
    bool canManageMembers(const Community& community) const;

Q_SIGNALS:
    void windowCloseRequested();

public Q_SLOTS:
    // Selects the community and opens its pages window at the page (a followed share code);
    // false, with a box saying why, when the user cannot see that community here.
    bool openCommunityPage(const QString& communityId, const QString& pageId, const QString& title);
    void loadCommunities();
    void refreshCommunityData();
    void updateUIForCurrentUser();
    void updateCommunityDetails();
    void updateMembersList();
    void updatePendingRequests();
    void refreshCommunityPages();

private Q_SLOTS:
    void onCommunitySelectionChanged();
    void onCreateCommunityClicked();
    void onEditCommunityClicked();
    void onRefreshCommunitiesClicked();
    void onJoinCommunityClicked();
    void onLeaveCommunityClicked();
    void onDeleteCommunityClicked();
    void onArchiveCommunityClicked();
    void onUnarchiveCommunityClicked();
    void onMemberSelectionChanged();
    void onPromoteToModeratorClicked();
    void onRemoveModeratorClicked();
    void onBanMemberClicked();
    void onUnbanMemberClicked();
    void onInviteMemberClicked();
    void onPendingRequestSelectionChanged();
    void onApproveRequestClicked();
    void onRejectRequestClicked();
    void onPageSelectionChanged();
    void onCreatePageClicked();
    void onEditPageClicked();
    void onRenamePageClicked();
    void onDeletePageClicked();
    void onRefreshPagesClicked();
    void onSyncPagesClicked();
    void onCommunityCreatedSignal(const Community& community);
    void onCommunityUpdatedSignal(const Community& community);
    void onCommunityDeletedSignal(const QString& communityId);
    void onMembershipChangedSignal(const CommunityMembership& membership);
    void onModeratorAssignedSignal(const QString& communityId, const QString& userId);
    void onModeratorRemovedSignal(const QString& communityId, const QString& userId);
    void onCommunityArchivedSignal(const QString& communityId);
    void onCommunityUnarchivedSignal(const QString& communityId);
    void onLocalCommunityAccessRevokedSignal(const QString& communityId, const QString& reason);
    void onRefreshTimer();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // One member action of the members or pending table.
    struct MemberAction
    {
        QString refusal;
        QString confirmTitle; // empty: no confirmation
        QString confirmText;
        QString runningText;
        QString successText;
        QString failureTitle;
    };
    using ManagerCall = std::function<void(const QString& communityId, const QString& userId,
        const QString& actingUserId, const std::function<void(bool, const QString&)>& done)>;

    void setupUI();
    void openPagesWindow(const Community& community, const QString& pageId);
    QWidget* setupCommunityListSection();
    QWidget* setupCommunityDetailsSection();
    QWidget* setupMembersSection();
    QWidget* setupPendingRequestsSection();
    QWidget* setupPagesSection();
    void setupStatusBar();
    void updateButtonStates();
    void clearCommunityDetails();
    void setRoleLabel(CommunityRole role);
    // Shows "Pending" while the signed-in user's request to join waits for a moderator.
    void showOwnPendingRequest(const QString& communityId);
    QString currentUserId() const;
    bool isAdministrator() const;
    std::optional<CommunityMembership> getSelectedMember() const;
    std::optional<CommunityMembership> getSelectedPendingRequest() const;
    void runMemberAction(const std::optional<CommunityMembership>& target, const MemberAction& action,
        const ManagerCall& call);
    // Shows the busy marker and the text while an operation runs.
    void setBusy(const QString& text);
    void finishAction(bool ok, const QString& successText, const QString& failureTitle, const QString& error);

    QPointer<CommunityManager> m_communityManager;
    QPointer<PermissionManager> m_permissionManager;
    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<ContentManager> m_contentManager;
    QPointer<NetworkManager> m_networkManager;
    QPointer<CommunityPageSync> m_pageSync;
    AccountPrompts* m_prompts;

    QList<Community> m_communities;
    QList<CommunityMembership> m_currentMembers;
    QString m_membersCommunityId;
    QList<CommunityMembership> m_pendingRequests;
    QTimer* m_refreshTimer = nullptr;
    bool m_isLoading = false;
    QString m_currentCommunityId;

    QListWidget* m_communityList = nullptr;
    QPushButton* m_createButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_joinButton = nullptr;
    QPushButton* m_leaveButton = nullptr;
    QLabel* m_nameLabel = nullptr;
    QLabel* m_descriptionLabel = nullptr;
    QLabel* m_typeLabel = nullptr;
    QLabel* m_createdLabel = nullptr;
    QLabel* m_membersLabel = nullptr;
    QLabel* m_roleLabel = nullptr;
    QPushButton* m_editButton = nullptr;
    QPushButton* m_deleteButton = nullptr;
    QPushButton* m_archiveButton = nullptr;
    QPushButton* m_unarchiveButton = nullptr;
    QTreeWidget* m_membersTable = nullptr;
    QPushButton* m_promoteButton = nullptr;
    QPushButton* m_removeModeratorButton = nullptr;
    QPushButton* m_banButton = nullptr;
    QPushButton* m_unbanButton = nullptr;
    QPushButton* m_inviteButton = nullptr;
    QGroupBox* m_pendingGroup = nullptr;
    QTreeWidget* m_pendingTable = nullptr;
    QPushButton* m_approveButton = nullptr;
    QPushButton* m_rejectButton = nullptr;
    QListWidget* m_pageList = nullptr;
    QPushButton* m_createPageButton = nullptr;
    QPushButton* m_editPageButton = nullptr;
    QPushButton* m_renamePageButton = nullptr;
    QPushButton* m_deletePageButton = nullptr;
    QPushButton* m_refreshPagesButton = nullptr;
    QPushButton* m_syncPagesButton = nullptr;
    QLabel* m_statusLabel = nullptr;
    QProgressBar* m_progressBar = nullptr;
};
