// The members and pending requests of the selected community, and the moderators' actions on
// them. Invitations go by user id, as the picker returns them.

#include "community/communitymanager.h"
#include "identity/globalidentitymanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/community/communitywindow.h"
#include "ui/community/personname.h"
#include "ui/community/userselectordialog.h"

#include <QDateTime>
#include <QDebug>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Builds the members and pending requests panels, fills their tables from m_communityManager and
// runs the moderators' actions on the chosen row. A row that stands for a person holds its index
// into m_currentMembers or m_pendingRequests under Qt::UserRole, and the getSelected methods turn
// the current row back into a record, so rows and list must be replaced together. The setup
// methods have to run before the update methods, which use the tables unchecked. Actions on a row
// go through runMemberAction, which checks rights, asks where needed and reports the result;
// inviting has its own path because it starts from a picker.
QTreeWidget* newTable(QWidget* parent, const char* name, const QStringList& headers)
{
    auto* table = new QTreeWidget(parent);
    // The object name lets style sheets and findChild address the table.
    table->setObjectName(QLatin1String(name));
    table->setHeaderLabels(headers);
    // One row at a time, because the actions work on the single record behind the current item.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // The rows have no children, so the space for expand arrows would only indent the first
    // column.
    table->setRootIsDecorated(false);
    table->setAlternatingRowColors(true);
    return table;
}

// Appends to the given layout, so the order of the calls is the order of the buttons from left to
// right.
QPushButton* newButton(
    QWidget* parent, QHBoxLayout* row, const char* name, const QString& text, const char* icon)
{
    auto* button = new QPushButton(QIcon(QLatin1String(icon)), text, parent);
    button->setObjectName(QLatin1String(name));
    row->addWidget(button);
    return button;
}

// An item takes its background cell by cell, so colouring a row means visiting each of its
// columns.
void paintRow(QTreeWidgetItem* row, const QColor& colour)
{
    for (int column = 0; column < row->columnCount(); ++column) {
        row->setBackground(column, QBrush(colour));
    }
}

// Measures what the table holds at the moment of the call, so it has to run after the rows are
// added.
void fitColumns(QTreeWidget* table)
{
    for (int column = 0; column < table->columnCount(); ++column) {
        table->resizeColumnToContents(column);
    }
}

} // namespace

// Creates the panel and stores the table and buttons in the window's fields for later use. Qt's
// parent chain owns the widgets; the caller gets the panel back to place it.
QWidget* CommunityWindow::setupMembersSection()
{
    auto* panel = new QWidget(this);
    auto* panelLayout = new QVBoxLayout(panel);
    auto* group = new QGroupBox(tr("Members"), panel);
    panelLayout->addWidget(group);
    auto* layout = new QVBoxLayout(group);
    m_membersTable
        = newTable(group, "membersTable", { tr("Username"), tr("Role"), tr("Joined"), tr("Status") });
    layout->addWidget(m_membersTable);
    auto* row = new QHBoxLayout;
    m_promoteButton = newButton(group, row, "promoteButton", tr("Promote to Mod"), ":/icons/promote.png");
    m_removeModeratorButton
        = newButton(group, row, "removeModeratorButton", tr("Remove Mod"), ":/icons/demote.png");
    m_banButton = newButton(group, row, "banButton", tr("Ban Member"), ":/icons/ban.png");
    m_unbanButton = newButton(group, row, "unbanButton", tr("Unban Member"), ":/icons/unban.png");
    m_inviteButton = newButton(group, row, "inviteButton", tr("Invite Member"), ":/icons/invite.png");
    layout->addLayout(row);
    // This signal also fires for keyboard moves and for the setCurrentItem call during a reload,
    // not just for clicks, so the buttons follow the selection however it changes.
    connect(
        m_membersTable, &QTreeWidget::itemSelectionChanged, this, &CommunityWindow::onMemberSelectionChanged);
    connect(m_promoteButton, &QPushButton::clicked, this, &CommunityWindow::onPromoteToModeratorClicked);
    connect(m_removeModeratorButton, &QPushButton::clicked, this, &CommunityWindow::onRemoveModeratorClicked);
    connect(m_banButton, &QPushButton::clicked, this, &CommunityWindow::onBanMemberClicked);
    connect(m_unbanButton, &QPushButton::clicked, this, &CommunityWindow::onUnbanMemberClicked);
    connect(m_inviteButton, &QPushButton::clicked, this, &CommunityWindow::onInviteMemberClicked);
    return panel;
}

// Built like the members panel, but the group is kept in a field too, because
// updatePendingRequests shows and hides it as a whole.
QWidget* CommunityWindow::setupPendingRequestsSection()
{
    auto* panel = new QWidget(this);
    auto* panelLayout = new QVBoxLayout(panel);
    m_pendingGroup = new QGroupBox(tr("Pending Membership Requests"), panel);
    m_pendingGroup->setObjectName(QStringLiteral("pendingGroup"));
    panelLayout->addWidget(m_pendingGroup);
    auto* layout = new QVBoxLayout(m_pendingGroup);
    m_pendingTable
        = newTable(m_pendingGroup, "pendingTable", { tr("Username"), tr("Requested"), tr("Type") });
    layout->addWidget(m_pendingTable);
    auto* row = new QHBoxLayout;
    m_approveButton = newButton(m_pendingGroup, row, "approveButton", tr("Approve"), ":/icons/approve.png");
    m_rejectButton = newButton(m_pendingGroup, row, "rejectButton", tr("Reject"), ":/icons/reject.png");
    // The stretch comes after both buttons and so keeps them together at the left.
    row->addStretch();
    layout->addLayout(row);
    connect(m_pendingTable, &QTreeWidget::itemSelectionChanged, this,
        &CommunityWindow::onPendingRequestSelectionChanged);
    connect(m_approveButton, &QPushButton::clicked, this, &CommunityWindow::onApproveRequestClicked);
    connect(m_rejectButton, &QPushButton::clicked, this, &CommunityWindow::onRejectRequestClicked);
    // Stays hidden until updatePendingRequests finds a selected community whose members the user
    // may manage.
    m_pendingGroup->hide();
    return panel;
}

// Works in two halves: the table is emptied at once, and the manager's callback fills it again.
// Only the chosen user's id is carried across, since the old rows and their indexes don't survive
// the reload.
void CommunityWindow::updateMembersList()
{
    // The list is reloaded every so often and on every change; the member the user chose
    // stays chosen, or the buttons that act on it would go grey under the user's hand.
    const std::optional<CommunityMembership> chosen = getSelectedMember();
    // The community is compared as well, because one person can belong to several. If a member was
    // chosen in community A and the window now shows B, nothing is kept, and the same person is
    // not picked out in B's list.
    const QString keepUserId
        = chosen && chosen->communityId == m_currentCommunityId ? chosen->userId : QString();
    // Clearing deletes the items, the current one included, so the choice had to be read before
    // this.
    m_membersTable->clear();
    const std::optional<Community> community = getCurrentCommunity();
    if (!community || !m_communityManager) {
        return;
    }
    const QString communityId = community->communityId;
    m_communityManager->getCommunityMembers(communityId,
        [this, communityId, keepUserId](
            bool ok, const QList<CommunityMembership>& members, const QString& error) {
            if (!ok) {
                qDebug().noquote() << "[CommunityWindow] Failed to load members:" << error;
                // This row gets no index under Qt::UserRole, so getSelectedMember returns nothing
                // for it and no action can run on the error text.
                new QTreeWidgetItem(m_membersTable, { tr("Failed to load members: ") + error, {}, {}, {} });
                return;
            }
            // Stored before the rows are made. Choosing a row further down fires the selection
            // handler, and its index must already point into this list.
            m_currentMembers = members;
            m_membersCommunityId = communityId;
            for (qsizetype index = 0; index < members.size(); ++index) {
                const CommunityMembership& member = members.at(index);
                const QString name = PersonName::of(m_identityManager, member.userId);
                // Joined times are seconds since the epoch. A zero or negative value means no
                // usable date and shows "Unknown"; formatted as a date, 0 would appear as a day
                // around the start of 1970.
                auto* row = new QTreeWidgetItem(m_membersTable,
                    { name, formatCommunityRole(int(member.role)),
                        member.joinedTimestamp > 0 ? QDateTime::fromSecsSinceEpoch(member.joinedTimestamp)
                                                         .toString(QStringLiteral("yyyy-MM-dd"))
                                                   : tr("Unknown"),
                        formatMembershipStatus(int(member.status)) });
                // The index links the row to its record: the third member gets 2, which
                // getSelectedMember uses to look it up. It must be set before the row can become
                // current.
                row->setData(0, Qt::UserRole, int(index));
                row->setToolTip(0, PersonName::idToolTip(member.userId));
                // The current community is compared again, as the user may have picked another one
                // while the request was running.
                if (!keepUserId.isEmpty() && member.userId == keepUserId
                    && communityId == m_currentCommunityId) {
                    m_membersTable->setCurrentItem(row);
                }
                // Banned is tested first, so a banned moderator gets the colour of a ban and not
                // that of a moderator.
                if (member.status == MembershipStatus::Banned) {
                    paintRow(row, QColor(255, 200, 200));
                } else if (member.role == CommunityRole::Moderator) {
                    paintRow(row, QColor(83, 143, 131));
                }
            }
            fitColumns(m_membersTable);
            // The count beside the table is the table's own: the community record the details
            // were read from may be older than this list (a member approved since).
            if (communityId == m_currentCommunityId) {
                // Counts approved members only, so the label can be lower than the number of rows:
                // three approved and one banned give four rows and "Members: 3".
                const auto approved
                    = std::count_if(members.cbegin(), members.cend(), [](const CommunityMembership& member) {
                          return member.status == MembershipStatus::Approved;
                      });
                m_membersLabel->setText(tr("Members: %1").arg(approved));
            }
            qDebug().noquote() << "[CommunityWindow] Loaded" << members.size() << "members";
            // The selection is read afresh for the role and the buttons, as it may differ from the
            // community this list was requested for.
            if (const std::optional<Community> current = getCurrentCommunity()) {
                const CommunityRole role = getCurrentUserRole(*current);
                setRoleLabel(role);
                updateButtonStates();
                // A user without a role may still have a request waiting. The look-up comes after
                // the label and buttons are set, because its answer overwrites them.
                if (role == CommunityRole::None) {
                    showOwnPendingRequest(current->communityId);
                }
            }
        });
}

// Searches the community's requests for the user's own and, if one is pending, shows that as the
// role and blocks a second join. If none is found or the call fails, the label and button stay as
// updateMembersList left them.
void CommunityWindow::showOwnPendingRequest(const QString& communityId)
{
    const QString userId = currentUserId();
    if (userId.isEmpty()) {
        return;
    }
    m_communityManager->getPendingRequests(communityId,
        [this, communityId, userId](bool ok, const QList<CommunityMembership>& requests, const QString&) {
            const std::optional<Community> current = getCurrentCommunity();
            // A reply for a community that is no longer selected is dropped; otherwise its pending
            // state would appear against the wrong one.
            if (!ok || !current || current->communityId != communityId) {
                return;
            }
            for (const CommunityMembership& request : requests) {
                // The status matters as well as the user, since the same list can hold
                // invitations. A user who is only invited keeps the join button as it was.
                if (request.userId == userId && request.status == MembershipStatus::Pending) {
                    m_roleLabel->setText(tr("Your role: %1").arg(tr("Pending")));
                    m_roleLabel->setToolTip(tr("Your request to join waits for a moderator of the community."));
                    m_joinButton->setEnabled(false);
                    return;
                }
            }
        });
}

// Follows the same pattern as updateMembersList: remember the chosen user, clear, then refill from
// the callback. It also decides whether the group is visible at all.
void CommunityWindow::updatePendingRequests()
{
    // Read before the table is cleared, because the choice is found through the current item.
    const std::optional<CommunityMembership> chosen = getSelectedPendingRequest();
    const QString keepUserId
        = chosen && chosen->communityId == m_currentCommunityId ? chosen->userId : QString();
    m_pendingTable->clear();
    const std::optional<Community> community = getCurrentCommunity();
    // Users who can't manage members don't see the group, and the requests are not fetched for
    // them here.
    if (!community || !canManageMembers(*community) || !m_communityManager) {
        m_pendingGroup->hide();
        return;
    }
    m_pendingGroup->show();
    const QString communityId = community->communityId;
    m_communityManager->getPendingRequests(communityId,
        [this, communityId, keepUserId](
            bool ok, const QList<CommunityMembership>& requests, const QString& error) {
            if (!ok) {
                qDebug().noquote() << "[CommunityWindow] Failed to load pending requests:" << error;
                new QTreeWidgetItem(m_pendingTable, { tr("Failed to load requests: ") + error, {}, {} });
                return;
            }
            // Replaced before the rows are added, so the indexes set below refer to this list and
            // not to the previous one.
            m_pendingRequests = requests;
            if (requests.isEmpty()) {
                // A plain text row without an index, so approving or rejecting with it selected
                // does nothing. The loop below then has no entries to add.
                new QTreeWidgetItem(m_pendingTable, { tr("No pending requests"), {}, {} });
            }
            for (qsizetype index = 0; index < requests.size(); ++index) {
                const CommunityMembership& request = requests.at(index);
                // The time shown is the record's joinedTimestamp, which this table presents as the
                // time of the request, with hours and minutes.
                auto* row = new QTreeWidgetItem(m_pendingTable,
                    { PersonName::of(m_identityManager, request.userId),
                        request.joinedTimestamp > 0 ? QDateTime::fromSecsSinceEpoch(request.joinedTimestamp)
                                                          .toString(QStringLiteral("yyyy-MM-dd hh:mm"))
                                                    : tr("Unknown"),
                        formatMembershipStatus(int(request.status)) });
                row->setData(0, Qt::UserRole, int(index));
                row->setToolTip(0, PersonName::idToolTip(request.userId));
                if (!keepUserId.isEmpty() && request.userId == keepUserId
                    && communityId == m_currentCommunityId) {
                    m_pendingTable->setCurrentItem(row);
                }
                // Invitations share the table with requests to join, and the light blue sets them
                // apart.
                if (request.status == MembershipStatus::Invited) {
                    paintRow(row, QColor(200, 230, 255));
                }
            }
            fitColumns(m_pendingTable);
            qDebug().noquote() << "[CommunityWindow] Loaded" << requests.size() << "pending requests";
        });
}

// Goes from the current item to its stored index and then to the record. No table yet, no current
// row, a message row without an index, or an index outside the list all give nullopt. The record
// is returned as a copy, so it stays valid when a reload replaces the list.
std::optional<CommunityMembership> CommunityWindow::getSelectedMember() const
{
    const QTreeWidgetItem* item = m_membersTable ? m_membersTable->currentItem() : nullptr;
    const QVariant index = item ? item->data(0, Qt::UserRole) : QVariant();
    if (!index.isValid() || index.toInt() < 0 || index.toInt() >= m_currentMembers.size()) {
        return std::nullopt;
    }
    return m_currentMembers.at(index.toInt());
}

// Same look-up for the requests. It must be paired with m_pendingRequests, because an index from
// one table means a different person in the other list.
std::optional<CommunityMembership> CommunityWindow::getSelectedPendingRequest() const
{
    const QTreeWidgetItem* item = m_pendingTable ? m_pendingTable->currentItem() : nullptr;
    const QVariant index = item ? item->data(0, Qt::UserRole) : QVariant();
    if (!index.isValid() || index.toInt() < 0 || index.toInt() >= m_pendingRequests.size()) {
        return std::nullopt;
    }
    return m_pendingRequests.at(index.toInt());
}

void CommunityWindow::onMemberSelectionChanged()
{
    updateButtonStates();
}

void CommunityWindow::onPendingRequestSelectionChanged()
{
    updateButtonStates();
}

// The common path for actions on one person: check the selection, check the rights, ask if the
// action wants it, then start the call and report its result. The texts come in action and the
// manager's method in call, so a new action needs only those two.
void CommunityWindow::runMemberAction(
    const std::optional<CommunityMembership>& target, const MemberAction& action, const ManagerCall& call)
{
    const std::optional<Community> community = getCurrentCommunity();
    // With no community or no row chosen there is nothing to act on, so the click is ignored
    // without a message.
    if (!community || !target) {
        return;
    }
    if (!canManageMembers(*community)) {
        m_prompts->warning(this, tr("Permission Denied"), action.refusal);
        return;
    }
    // An empty confirmTitle means the action runs without a question, as approving does. Otherwise
    // %1 in confirmText becomes the person's shown name: "Ban '%1' from this community?" asks "Ban
    // 'Ann' from this community?" for a member shown as Ann.
    if (!action.confirmTitle.isEmpty()
        && !m_prompts->question(this, action.confirmTitle, action.confirmText.arg(PersonName::of(m_identityManager, target->userId)))) {
        return;
    }
    setBusy(action.runningText);
    // The arguments are community, person acted on, acting user. The two user ids are both
    // strings, so swapping them would still compile. The callback copies action, since the
    // caller's temporary is gone by the time a later reply arrives.
    call(community->communityId, target->userId, currentUserId(),
        [this, action](bool ok, const QString& error) {
            finishAction(ok, action.successText, action.failureTitle, error);
        });
}

namespace {

// Shared by promoting, removing a moderator, banning and unbanning. Approving and rejecting bring
// their own wording.
const QString s_memberRefusal
    = QObject::tr("You do not have permission to manage members in this community.");

} // namespace

void CommunityWindow::onPromoteToModeratorClicked()
{
    const std::optional<CommunityMembership> member = getSelectedMember();
    // The message about the role is given only to someone who may manage members. Anyone else
    // falls through to runMemberAction and gets the refusal instead.
    if (member && getCurrentCommunity() && canManageMembers(*getCurrentCommunity())
        && isModeratorRole(member->role)) {
        m_prompts->information(this, tr("Already Moderator"), tr("This user is already a moderator."));
        return;
    }
    // The braces fill MemberAction by position: refusal, question title, question text, running
    // text, success text, failure title. All are strings, so a swapped pair would go unnoticed by
    // the compiler.
    runMemberAction(member,
        { s_memberRefusal, tr("Promote to Moderator"), tr("Promote '%1' to moderator?"),
            tr("Promoting to moderator..."), tr("Moderator appointed successfully"), tr("Promote Failed") },
        [this](const QString& communityId, const QString& userId, const QString& actor, const auto& done) {
            m_communityManager->assignModerator(communityId, userId, actor, done);
        });
}

void CommunityWindow::onRemoveModeratorClicked()
{
    const std::optional<CommunityMembership> member = getSelectedMember();
    // The reverse of the test for promoting: a member who holds no moderator role is turned away
    // here, before any question is asked.
    if (member && getCurrentCommunity() && canManageMembers(*getCurrentCommunity())
        && !isModeratorRole(member->role)) {
        m_prompts->information(this, tr("Not a Moderator"), tr("This user is not a moderator."));
        return;
    }
    runMemberAction(member,
        { s_memberRefusal, tr("Remove Moderator"), tr("Remove moderator privileges from '%1'?"),
            tr("Removing moderator..."), tr("Moderator privileges revoked successfully"),
            tr("Remove Moderator Failed") },
        [this](const QString& communityId, const QString& userId, const QString& actor, const auto& done) {
            m_communityManager->removeModerator(communityId, userId, actor, done);
        });
}

void CommunityWindow::onBanMemberClicked()
{
    const std::optional<CommunityMembership> member = getSelectedMember();
    // Looks at the status and not the role, so moderators and ordinary members are treated alike
    // here. A person already banned needs no second request.
    if (member && getCurrentCommunity() && canManageMembers(*getCurrentCommunity())
        && member->status == MembershipStatus::Banned) {
        m_prompts->information(this, tr("Already Banned"), tr("This user is already banned."));
        return;
    }
    runMemberAction(member,
        { s_memberRefusal, tr("Ban Member"), tr("Ban '%1' from this community?"), tr("Banning member..."),
            tr("Member banned successfully"), tr("Ban Member Failed") },
        [this](const QString& communityId, const QString& userId, const QString& actor, const auto& done) {
            m_communityManager->banFromCommunity(communityId, userId, actor, QString(), done);
        });
}

void CommunityWindow::onUnbanMemberClicked()
{
    const std::optional<CommunityMembership> member = getSelectedMember();
    // Any status other than Banned ends here, so the request to lift a ban is sent only for
    // members the loaded list shows as banned.
    if (member && getCurrentCommunity() && canManageMembers(*getCurrentCommunity())
        && member->status != MembershipStatus::Banned) {
        m_prompts->information(this, tr("Not Banned"), tr("This user is not banned."));
        return;
    }
    runMemberAction(member,
        { s_memberRefusal, tr("Unban Member"), tr("Unban '%1' from this community?"),
            tr("Unbanning member..."), tr("Member unbanned successfully"), tr("Unban Member Failed") },
        [this](const QString& communityId, const QString& userId, const QString& actor, const auto& done) {
            m_communityManager->unbanFromCommunity(communityId, userId, actor, done);
        });
}

// Takes its target from the pending table, not the members table. The two empty strings stand in
// the places of the question's title and text, so approval starts with the click.
void CommunityWindow::onApproveRequestClicked()
{
    runMemberAction(getSelectedPendingRequest(),
        { tr("You do not have permission to approve membership requests."), QString(), QString(),
            tr("Approving membership request..."), tr("Membership request approved"), tr("Approve Failed") },
        [this](const QString& communityId, const QString& userId, const QString& actor, const auto& done) {
            m_communityManager->approveMembership(communityId, userId, actor, done);
        });
}

// Unlike approving, this gives a title and text for the question, so the user must confirm before
// the request is turned down.
void CommunityWindow::onRejectRequestClicked()
{
    runMemberAction(getSelectedPendingRequest(),
        { tr("You do not have permission to reject membership requests."), tr("Reject Request"),
            tr("Reject membership request from '%1'?"), tr("Rejecting membership request..."),
            tr("Membership request rejected"), tr("Reject Failed") },
        [this](const QString& communityId, const QString& userId, const QString& actor, const auto& done) {
            m_communityManager->rejectMembership(communityId, userId, actor, QString(), done);
        });
}

// Lets the user pick several people and sends one invitation for each. The rights are checked
// before the picker opens, and an empty or cancelled choice ends without a request.
void CommunityWindow::onInviteMemberClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        return;
    }
    if (!canManageMembers(*community)) {
        m_prompts->warning(this, tr("Permission Denied"),
            tr("You do not have permission to invite members to this community."));
        return;
    }
    auto* selector = new UserSelectorDialog(m_identityManager, UserSelectorDialog::MultipleUsers, this);
    selector->setDialogInfo(tr("Invite Members"),
        tr("Choose users to invite to this community. You can select multiple users to invite at once."));
    selector->setExcludedUsers({});
    // By id, as picked: a shown name may be a display name that several users share.
    const QStringList userIds
        = selector->exec() == QDialog::Accepted ? selector->getSelectedUserIds() : QStringList();
    // Read while the dialog still exists. The names serve the messages only; the ids decide who is
    // invited.
    const QStringList names = selector->getSelectedUsernames();
    // Comes after the last read from the dialog. It was made with new and has the window as
    // parent, so without this call each use would leave one behind until the window closes.
    selector->deleteLater();
    if (userIds.isEmpty()) {
        return;
    }
    setBusy(tr("Sending invitations..."));
    const QString actor = currentUserId();
    for (qsizetype index = 0; index < userIds.size(); ++index) {
        // Names are matched to ids by position, and the id stands in where a name is missing: with
        // three ids and two names, the third person is shown by id.
        const QString shown = index < names.size() ? names.at(index) : userIds.at(index);
        // Each invitation has its own callback, so one failure brings up its own warning and
        // doesn't stop the others. Success goes to the log only.
        m_communityManager->inviteMember(
            community->communityId, userIds.at(index), actor, [this, shown](bool ok, const QString& error) {
                if (ok) {
                    qDebug().noquote() << "Successfully invited member:" << shown;
                    return;
                }
                qWarning().noquote() << "Failed to invite member" << shown << ":" << error;
                m_prompts->warning(
                    this, tr("Invite Failed"), tr("Failed to invite '%1': %2").arg(shown, error));
            });
    }
    m_progressBar->hide();
    // The number is how many people were picked, whatever the single results were: three picked
    // with one refused still gives 3, and the refusal has its own warning.
    m_statusLabel->setText(tr("Invitations processed: %1").arg(userIds.size()));
    loadCommunities();
}
