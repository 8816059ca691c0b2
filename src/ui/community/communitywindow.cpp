/*
 * Shows the communities in a list and, beside it, the details, members, join requests and pages of
 * the selected one. The selection is kept as an id in m_currentCommunityId, and the record behind
 * it is looked up in m_communities, the result of the last load. loadCommunities refills both the
 * records and the list; it runs at start, on a timer, on request and after many of the manager's
 * signals. The update methods then redraw the panels from that shared state, and
 * updateButtonStates derives what the user may press from login, role and selection. Actions
 * report through setBusy and finishAction, which share the status line and progress bar with
 * loading.
 */
#include "ui/community/communitywindow.h"

#include "community/communitymanager.h"
#include "community/communitypagesync.h"
#include "content/contentmanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Appended to the buttons that set their own colours: a fixed text and background colour would
// otherwise also apply while the button is disabled, and it would look clickable. The leading
// space separates this rule from the one before it.
const char* const s_disabledStyle = " QPushButton:disabled { color: #999; background-color: #555; }";

// Takes seconds since the epoch, not milliseconds, and gives the time in this computer's time zone
// on a 24-hour clock. A value of 0 would print as a day around the start of 1970, so callers with
// an optional time test for it first.
QString localTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
}

} // namespace

// The managers are borrowed and may be null; the methods that use them test for that. The prompts
// start as the application's own, so m_prompts can be used without a check from here on.
CommunityWindow::CommunityWindow(CommunityManager* communityManager, PermissionManager* permissionManager,
    GlobalIdentityManager* identityManager, ContentManager* contentManager, NetworkManager* networkManager,
    QWidget* parent)
    : QMainWindow(parent)
    , m_communityManager(communityManager)
    , m_permissionManager(permissionManager)
    , m_identityManager(identityManager)
    , m_contentManager(contentManager)
    , m_networkManager(networkManager)
    , m_prompts(&AccountPrompts::standard())
{
    qDebug().noquote() << "[CommunityWindow] Constructor started";
    setWindowTitle(tr("ZirovaNet - Communities"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/community.png")));
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(RefreshIntervalMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &CommunityWindow::onRefreshTimer);
    // Builds the labels, lists and buttons that the calls further down write to, so it has to come
    // before updateUIForCurrentUser and loadCommunities. The size below also depends on it,
    // because minimumSizeHint measures the finished layout.
    setupUI();
    // Never smaller than the details, members, requests and pages need: squeezed, their
    // labels would be cut to a sliver.
    resize(minimumSizeHint().expandedTo(QSize(900, 700)));
    // Without a manager the window still opens, but its list stays empty: loadCommunities returns
    // at once in that case.
    if (communityManager) {
        connect(communityManager, &CommunityManager::communityCreated, this,
            &CommunityWindow::onCommunityCreatedSignal);
        connect(communityManager, &CommunityManager::communityUpdated, this,
            &CommunityWindow::onCommunityUpdatedSignal);
        connect(communityManager, &CommunityManager::communityDeleted, this,
            &CommunityWindow::onCommunityDeletedSignal);
        connect(communityManager, &CommunityManager::membershipChanged, this,
            &CommunityWindow::onMembershipChangedSignal);
        connect(communityManager, &CommunityManager::moderatorAssigned, this,
            &CommunityWindow::onModeratorAssignedSignal);
        connect(communityManager, &CommunityManager::moderatorRemoved, this,
            &CommunityWindow::onModeratorRemovedSignal);
        connect(communityManager, &CommunityManager::communityArchived, this,
            &CommunityWindow::onCommunityArchivedSignal);
        connect(communityManager, &CommunityManager::communityUnarchived, this,
            &CommunityWindow::onCommunityUnarchivedSignal);
        connect(communityManager, &CommunityManager::localCommunityAccessRevoked, this,
            &CommunityWindow::onLocalCommunityAccessRevokedSignal);
        // A rebuild from the ledger changes what the list shows without a signal of its own.
        connect(
            communityManager, &CommunityManager::rebuildFinished, this, &CommunityWindow::loadCommunities);
    }
    if (identityManager) {
        // User names can become known after the lists were drawn. A list is redrawn only if the
        // resolved user is in it, so names of strangers cost nothing. The members are looked at
        // first, and the requests only when the user is not among them.
        connect(identityManager, &GlobalIdentityManager::userResolved, this, [this](const QString& userId) {
            const auto listed = [&userId](const QList<CommunityMembership>& entries) {
                return std::any_of(entries.cbegin(), entries.cend(),
                    [&userId](const CommunityMembership& entry) { return entry.userId == userId; });
            };
            if (listed(m_currentMembers)) {
                updateMembersList();
            } else if (listed(m_pendingRequests)) {
                updatePendingRequests();
            }
        });
    }
    // From here the window is live: the widgets exist and the manager's signals are connected, so
    // a change announced during the first load is not missed. The timer starts last and repeats
    // the load every RefreshIntervalMs.
    updateUIForCurrentUser();
    loadCommunities();
    m_refreshTimer->start();
    qDebug().noquote() << "[CommunityWindow] Constructor completed successfully";
}

CommunityWindow::~CommunityWindow()
{
    m_refreshTimer->stop();
}

// Null puts the application's own prompts back, so m_prompts never becomes null and finishAction
// can call it directly. The window does not take ownership: a replacement must outlive its use
// here.
void CommunityWindow::setPrompts(AccountPrompts* prompts)
{
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

void CommunityWindow::setPageSync(CommunityPageSync* pageSync)
{
    // Drops the connections to the previous service. Without this, setting the same service twice
    // would run each handler below twice per signal, and a replaced service would still write to
    // this window.
    if (m_pageSync) {
        disconnect(m_pageSync, nullptr, this, nullptr);
    }
    m_pageSync = pageSync;
    if (pageSync) {
        connect(pageSync, &CommunityPageSync::pageSaved, this,
            [this](const QString& communityId, const QString&, const QString& pageName) {
                // With nothing selected the current id is empty, so an empty id in the signal
                // would count as a match; the second test rules that out. The two handlers below
                // guard themselves in the same way.
                if (communityId == m_currentCommunityId && !communityId.isEmpty()) {
                    refreshCommunityPages();
                    m_statusLabel->setText(tr("Synced page: %1").arg(pageName));
                }
            });
        connect(pageSync, &CommunityPageSync::peerVersionRefused, this,
            [this](const QString& communityId, const QString& pageName, CommunityPageSync::Outcome outcome) {
                if (communityId != m_currentCommunityId || communityId.isEmpty()) {
                    return;
                }
                // NotNewer means that the copy held here is at least as recent, which is no
                // failure and gets a calm text. Other outcomes reported by this signal share the
                // second text.
                m_statusLabel->setText(outcome == CommunityPageSync::Outcome::NotNewer
                        ? tr("Page '%1' is already up to date").arg(pageName)
                        : tr("Page '%1' from a peer was not kept: it is not signed by a moderator")
                              .arg(pageName));
            });
        connect(pageSync, &CommunityPageSync::pagesRequested, this,
            [this](const QString&, const QString& communityId, int count) {
                if (communityId == m_currentCommunityId && !communityId.isEmpty()) {
                    // The count goes in as the %n of the translation, which lets each language
                    // choose its plural form. A count of 0 means the peer had nothing to offer
                    // that is missing here.
                    m_statusLabel->setText(count > 0
                            ? tr("Downloading %n new page(s) from peer...", nullptr, count)
                            : tr("Pages already up to date with this peer"));
                }
            });
    }
    // Creating and renaming pages need the sync service, so their buttons change when it is set or
    // taken away.
    updateButtonStates();
}

// ---- layout ----

void CommunityWindow::setupUI()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* mainSplitter = new QSplitter(Qt::Horizontal, central);
    layout->addWidget(mainSplitter);
    setCentralWidget(central);
    QWidget* list = setupCommunityListSection();
    // The details sit above the lists in a layout, so they always get the height their lines
    // need, however the texts change; the lists share the rest through a splitter.
    auto* right = new QWidget(mainSplitter);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(setupCommunityDetailsSection());
    auto* rightSplitter = new QSplitter(Qt::Vertical, right);
    rightSplitter->addWidget(setupMembersSection());
    rightSplitter->addWidget(setupPendingRequestsSection());
    rightSplitter->addWidget(setupPagesSection());
    // These are weights rather than fixed heights: the splitter scales them to the room it has.
    // With 600 pixels to share, 300, 200 and 250 out of 750 become about 240, 160 and 200, as long
    // as no section needs more.
    rightSplitter->setSizes({ 300, 200, 250 });
    // The stretch of 1 hands the spare height to the lists, while the details above keep just what
    // they need.
    rightLayout->addWidget(rightSplitter, 1);
    mainSplitter->addWidget(list);
    // The right side was created with the splitter as its parent and so is already in it, ahead of
    // the list. Adding it again moves it behind the list, which puts the list on the left and
    // matches the order of the sizes below.
    mainSplitter->addWidget(right);
    mainSplitter->setSizes({ 300, 700 });
    // Comes after the sections because updateButtonStates takes the status label as the sign that
    // the widgets exist. The call after it then sets the buttons for a window with no selection.
    setupStatusBar();
    updateButtonStates();
}

QWidget* CommunityWindow::setupCommunityListSection()
{
    auto* panel = new QWidget(this);
    auto* layout = new QVBoxLayout(panel);
    auto* title = new QLabel(tr("Communities"), panel);
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    layout->addWidget(title);
    m_communityList = new QListWidget(panel);
    m_communityList->setObjectName(QStringLiteral("communityList"));
    m_communityList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Everything that depends on the selected community starts from this signal. loadCommunities
    // blocks it while it empties the list, so a reload does not count as the user deselecting.
    connect(m_communityList, &QListWidget::itemSelectionChanged, this,
        &CommunityWindow::onCommunitySelectionChanged);
    layout->addWidget(m_communityList);
    // Gives each button an object name, by which it can be found with findChild or addressed in a
    // style sheet without relying on its translated text.
    const auto button = [panel](const char* name, const QString& text, const char* icon) {
        auto* created = new QPushButton(QIcon(QLatin1String(icon)), text, panel);
        created->setObjectName(QLatin1String(name));
        return created;
    };
    m_createButton = button("createCommunityButton", tr("Create Community"), ":/icons/plus.png");
    m_refreshButton = button("refreshCommunitiesButton", tr("Refresh"), ":/icons/refresh.png");
    m_joinButton = button("joinCommunityButton", tr("Join Community"), ":/icons/join.png");
    m_leaveButton = button("leaveCommunityButton", tr("Leave Community"), ":/icons/leave.png");
    auto* firstRow = new QHBoxLayout;
    firstRow->addWidget(m_createButton);
    firstRow->addWidget(m_refreshButton);
    auto* secondRow = new QHBoxLayout;
    secondRow->addWidget(m_joinButton);
    secondRow->addWidget(m_leaveButton);
    layout->addLayout(firstRow);
    layout->addLayout(secondRow);
    connect(m_createButton, &QPushButton::clicked, this, &CommunityWindow::onCreateCommunityClicked);
    connect(m_refreshButton, &QPushButton::clicked, this, &CommunityWindow::onRefreshCommunitiesClicked);
    connect(m_joinButton, &QPushButton::clicked, this, &CommunityWindow::onJoinCommunityClicked);
    connect(m_leaveButton, &QPushButton::clicked, this, &CommunityWindow::onLeaveCommunityClicked);
    return panel;
}

QWidget* CommunityWindow::setupCommunityDetailsSection()
{
    auto* panel = new QWidget(this);
    auto* panelLayout = new QVBoxLayout(panel);
    auto* group = new QGroupBox(tr("Community Details"), panel);
    panelLayout->addWidget(group);
    auto* layout = new QVBoxLayout(group);
    const auto label = [group, layout](const char* name) {
        auto* created = new QLabel(group);
        created->setObjectName(QLatin1String(name));
        layout->addWidget(created);
        return created;
    };
    m_nameLabel = label("nameLabel");
    m_nameLabel->setText(tr("No community selected"));
    m_nameLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px;"));
    m_descriptionLabel = label("descriptionLabel");
    // A description can be long; wrapped, it grows downwards instead of forcing the window wider.
    m_descriptionLabel->setWordWrap(true);
    m_typeLabel = label("typeLabel");
    m_createdLabel = label("createdLabel");
    m_membersLabel = label("membersLabel");
    m_roleLabel = label("roleLabel");
    m_roleLabel->setStyleSheet(QStringLiteral("font-weight: bold; color: #0066cc;"));
    auto* buttons = new QHBoxLayout;
    const auto button
        = [group, buttons](const char* name, const QString& text, const QString& style, const QString& tip) {
              auto* created = new QPushButton(text, group);
              created->setObjectName(QLatin1String(name));
              // A button without a style of its own keeps the platform's look, which already shows
              // the disabled state, so it gets no extra rule.
              if (!style.isEmpty()) {
                  created->setStyleSheet(style + QLatin1String(s_disabledStyle));
              }
              created->setToolTip(tip);
              buttons->addWidget(created);
              return created;
          };
    m_editButton = button("editCommunityButton", tr("Edit Community"), QString(), QString());
    m_editButton->setIcon(QIcon(QStringLiteral(":/icons/edit.png")));
    m_deleteButton = button("deleteCommunityButton", tr("Delete"),
        QStringLiteral("QPushButton { color: white; background-color: #a30000; border: none; border-radius: "
                       "3px; padding: 5px 12px; }"),
        tr("Permanently delete this community (ZirovaNet Admin only)"));
    m_archiveButton = button("archiveCommunityButton", tr("Archive"),
        QStringLiteral("QPushButton { color: white; background-color: #a04000; border: none; border-radius: "
                       "3px; padding: 5px 12px; }"),
        tr("Archive this community - can be restored later (ZirovaNet Admin only)"));
    m_unarchiveButton = button("unarchiveCommunityButton", tr("Unarchive"),
        QStringLiteral("QPushButton { color: white; background-color: #1e7e34; border: none; border-radius: "
                       "3px; padding: 5px 12px; }"),
        tr("Restore this archived community (ZirovaNet Admin only)"));
    // Takes up the space behind the last button, so the row stays at the left however many of its
    // buttons are hidden.
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(m_editButton, &QPushButton::clicked, this, &CommunityWindow::onEditCommunityClicked);
    connect(m_deleteButton, &QPushButton::clicked, this, &CommunityWindow::onDeleteCommunityClicked);
    connect(m_archiveButton, &QPushButton::clicked, this, &CommunityWindow::onArchiveCommunityClicked);
    connect(m_unarchiveButton, &QPushButton::clicked, this, &CommunityWindow::onUnarchiveCommunityClicked);
    return panel;
}

void CommunityWindow::setupStatusBar()
{
    m_statusLabel = new QLabel(tr("Ready"), this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    // The label takes the free width. The progress bar goes in as a permanent widget, which sits
    // at the right end and is not covered by temporary status messages.
    statusBar()->addWidget(m_statusLabel, 1);
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setMaximumWidth(200);
    // Hidden until a load or an action starts; loadCommunities and setBusy show it, and the end of
    // either hides it.
    m_progressBar->hide();
    statusBar()->addPermanentWidget(m_progressBar);
}

// ---- texts ----

QString CommunityWindow::formatCommunityType(int type)
{
    // Callers pass a CommunityType cast to int, so these numbers have to stay in step with that
    // enum. A value without a case here does not fail but reads "Unknown".
    switch (type) {
    case 1:
        return tr("Public");
    case 2:
        return tr("Private");
    case 3:
        return tr("Read Only");
    default:
        return tr("Unknown");
    }
}

QString CommunityWindow::formatCommunityRole(int role)
{
    // As with the types, these are enum values cast to int. 0 is a real answer here, the role of
    // somebody who does not belong to the community, and must not be treated as a missing value.
    switch (role) {
    case 0:
        return tr("Not a Member");
    case 1:
        return tr("Member");
    case 2:
        return tr("Moderator");
    case 3:
        return tr("Creator");
    default:
        return tr("Unknown");
    }
}

QString CommunityWindow::formatMembershipStatus(int status)
{
    // Expects the number of a MembershipStatus. Four values have a text; one outside them, such as
    // 3, falls through to "Unknown".
    switch (status) {
    case 1:
        return tr("Pending");
    case 2:
        return tr("Active");
    case 4:
        return tr("Banned");
    case 5:
        return tr("Invited");
    default:
        return tr("Unknown");
    }
}

// ---- who may do what ----

QString CommunityWindow::currentUserId() const
{
    // An empty string stands for "nobody is logged in", also when there is no identity manager.
    // The permission checks below rely on that and test for an empty id before they grant anything
    // by role.
    return m_identityManager ? m_identityManager->getCurrentIdentity().userId : QString();
}

// Fails closed: without a logged-in user or a permission manager nobody counts as administrator.
// It is asked anew each time, so a change of identity takes effect at the next update.
bool CommunityWindow::isAdministrator() const
{
    const QString userId = currentUserId();
    return !userId.isEmpty() && m_permissionManager && m_permissionManager->isZirovaNetAdmin(userId);
}

// Returns a copy of the record from the last load, so it stays valid when m_communities is
// replaced. The result is empty if nothing is selected, and also if the selected community was
// absent from the last answer; the id itself may still be set then.
std::optional<Community> CommunityWindow::getCurrentCommunity() const
{
    if (m_currentCommunityId.isEmpty()) {
        return std::nullopt;
    }
    for (const Community& community : m_communities) {
        if (community.communityId == m_currentCommunityId) {
            return community;
        }
    }
    return std::nullopt;
}

CommunityRole CommunityWindow::getCurrentUserRole(const Community& community) const
{
    const QString userId = currentUserId();
    if (userId.isEmpty()) {
        return CommunityRole::None;
    }
    // The creator needs no membership entry and is recognised before the members have been loaded.
    // The result is Moderator, not Creator, so callers get one role for both.
    if (userId == community.creatorUserId) {
        return CommunityRole::Moderator;
    }
    // The loaded members may belong to another community, so they are used only if their id
    // matches. Until the members of this one are there, a plain moderator gets None and the
    // buttons for managing stay off.
    if (m_membersCommunityId == community.communityId) {
        for (const CommunityMembership& member : m_currentMembers) {
            // The role counts only while the membership is approved. An entry with the role
            // Moderator and the status Banned is passed over and ends in None.
            if (member.userId == userId && member.status == MembershipStatus::Approved) {
                return member.role;
            }
        }
    }
    return CommunityRole::None;
}

// Founding a community is reserved for administrators; merely being logged in is not enough. The
// identity must also be valid, which is tested first so that nobody else is looked up or logged.
bool CommunityWindow::canCreateCommunity() const
{
    if (!m_identityManager || !m_identityManager->hasValidIdentity()) {
        return false;
    }
    const bool administrator = isAdministrator();
    qDebug().noquote() << "[CommunityWindow] canCreateCommunity() - currentUserId:" << currentUserId()
                       << "isZirovaNetAdmin:" << (administrator ? "true" : "false");
    return administrator;
}

bool CommunityWindow::canEditCommunity(const Community& community) const
{
    return isAdministrator() || currentUserId() == community.creatorUserId
        || isModeratorRole(getCurrentUserRole(community));
}

// Decides on the buttons for members, requests and pages. An administrator passes without being a
// member; for others the answer depends on the loaded members, so it can turn from false to true
// once they arrive.
bool CommunityWindow::canManageMembers(const Community& community) const
{
    // One definition of a moderator: the Moderator and Creator roles, and the creator.
    return !currentUserId().isEmpty()
        && (isAdministrator() || isModeratorRole(getCurrentUserRole(community)));
}

// ---- the list ----

namespace {

QString loadedText(int count)
{
    return CommunityWindow::tr("Loaded %n communities", nullptr, count);
}

} // namespace

// A call during a running load is dropped, not queued. A change that falls into that gap shows up
// with the next load, at the latest on a later tick of the timer.
void CommunityWindow::loadCommunities()
{
    if (m_isLoading || !m_communityManager) {
        return;
    }
    m_isLoading = true;
    m_statusLabel->setText(tr("Loading communities..."));
    m_progressBar->show();
    m_communityManager->getAllCommunities(
        currentUserId(), [this](bool ok, const QList<Community>& communities, const QString& error) {
            // Cleared before the result is looked at, so a failed load also frees the way for the
            // next one; left set, it would block every later load.
            m_isLoading = false;
            m_progressBar->hide();
            // On failure the old records and rows stay as they were: an outdated list is more
            // useful than an empty one.
            if (!ok) {
                m_statusLabel->setText(tr("Failed to load communities: ") + error);
                return;
            }
            m_communities = communities;
            // Clearing a list with a selected row emits itemSelectionChanged, and that handler
            // would forget the current community. With the signals blocked, m_currentCommunityId
            // survives the reload and the panels on the right keep showing the same community,
            // although no row is highlighted afterwards.
            m_communityList->blockSignals(true);
            m_communityList->clear();
            m_communityList->blockSignals(false);
            const bool administrator = isAdministrator();
            for (const Community& community : communities) {
                // Archived communities are for administrators; the manager decides the rest.
                if (community.isArchived && !administrator) {
                    continue;
                }
                auto* item = new QListWidgetItem(
                    community.isArchived ? tr("[ARCHIVED] %1").arg(community.name) : community.name);
                // The selection is read back from this id. The shown text cannot serve for that:
                // names may repeat, and archived ones carry a prefix.
                item->setData(Qt::UserRole, community.communityId);
                if (community.isArchived) {
                    item->setForeground(QBrush(QColor(150, 150, 150)));
                    QFont font = item->font();
                    font.setItalic(true);
                    item->setFont(font);
                }
                switch (community.type) {
                case CommunityType::Public:
                    item->setIcon(QIcon(QStringLiteral(":/icons/public.png")));
                    break;
                case CommunityType::Private:
                    item->setIcon(QIcon(QStringLiteral(":/icons/private.png")));
                    break;
                case CommunityType::ReadOnly:
                    item->setIcon(QIcon(QStringLiteral(":/icons/readonly.png")));
                    break;
                }
                m_communityList->addItem(item);
            }
            // Counts the rows, not the records received: of five communities with two archived, an
            // administrator reads 5 and everybody else 3.
            m_statusLabel->setText(loadedText(m_communityList->count()));
            // The records were just replaced, so the panels are drawn again for the community that
            // is still selected. If it is no longer among them, getCurrentCommunity returns
            // nothing and the details go blank. The pages are not fetched again here.
            updateCommunityDetails();
            updateMembersList();
            updatePendingRequests();
            updateButtonStates();
        });
}

void CommunityWindow::refreshCommunityData()
{
    loadCommunities();
}

void CommunityWindow::onRefreshCommunitiesClicked()
{
    loadCommunities();
}

void CommunityWindow::onRefreshTimer()
{
    if (!m_isLoading) {
        loadCommunities();
    }
}

void CommunityWindow::onCommunitySelectionChanged()
{
    // Emptied first, so that a deselected list leaves no current community behind and the updates
    // below show the blank state.
    m_currentCommunityId.clear();
    if (QListWidgetItem* current = m_communityList->currentItem()) {
        m_currentCommunityId = current->data(Qt::UserRole).toString();
    }
    // The members and requests belong to the community left behind. They have to go before the
    // updates run, or the new one would be drawn with the old one's people. The role shown at
    // first may therefore be "Not a Member" until its own members are loaded.
    m_currentMembers.clear();
    m_membersCommunityId.clear();
    m_pendingRequests.clear();
    updateCommunityDetails();
    updateMembersList();
    updatePendingRequests();
    refreshCommunityPages();
    updateButtonStates();
}

// ---- details ----

void CommunityWindow::clearCommunityDetails()
{
    m_nameLabel->setText(tr("No community selected"));
    for (QLabel* label : { m_descriptionLabel, m_typeLabel, m_createdLabel, m_membersLabel, m_roleLabel }) {
        label->clear();
    }
}

void CommunityWindow::setRoleLabel(CommunityRole role)
{
    // The creator reads "Moderator" here, in the moderator's colour, because getCurrentUserRole
    // reports that role for both.
    m_roleLabel->setText(tr("Your role: %1").arg(formatCommunityRole(int(role))));
    if (role == CommunityRole::Moderator) {
        m_roleLabel->setStyleSheet(QStringLiteral("font-weight: bold; color: #a04000;"));
    } else if (role == CommunityRole::Member) {
        m_roleLabel->setStyleSheet(QStringLiteral("font-weight: bold; color: #196f3d;"));
    } else {
        m_roleLabel->setStyleSheet(QStringLiteral("font-weight: bold; color: #666666;"));
    }
}

void CommunityWindow::updateCommunityDetails()
{
    // Starts from blank labels, so nothing of the community shown before remains when the lookup
    // below finds none.
    clearCommunityDetails();
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        return;
    }
    // Every text a community carries is written by its editors: shown as text, never as markup.
    const QString name = community->name.toHtmlEscaped();
    const QString description = community->description.toHtmlEscaped();
    m_nameLabel->setText(name);
    m_descriptionLabel->setText(description);
    m_typeLabel->setText(tr("Type: %1").arg(formatCommunityType(int(community->type))));
    m_createdLabel->setText(tr("Created: %1").arg(localTime(community->createdTimestamp)));
    m_membersLabel->setText(tr("Members: %1").arg(community->memberCount));
    // The note is put together from what is known. With the reason "inactive" and no time it reads
    // "ARCHIVED - Reason: inactive"; without a reason it is just "ARCHIVED", followed by the time
    // if there is one. It goes above the description.
    if (community->isArchived) {
        QString note = tr("ARCHIVED");
        if (!community->archiveReason.isEmpty()) {
            note += tr(" - Reason: %1").arg(community->archiveReason.toHtmlEscaped());
        }
        // 0 means that no time was recorded; formatted, it would show a date near 1970.
        if (community->archivedTimestamp > 0) {
            note += tr(" (on %1)").arg(localTime(community->archivedTimestamp));
        }
        m_nameLabel->setText(tr("[ARCHIVED] %1").arg(name));
        m_nameLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px; color: #a04000;"));
        m_descriptionLabel->setText(note + QStringLiteral("\n\n") + description);
    } else {
        // Sets the normal style again, because the label keeps the archive colour if an archived
        // community was shown before.
        m_nameLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px;"));
    }
    setRoleLabel(getCurrentUserRole(*community));
}

// ---- button states ----

void CommunityWindow::updateUIForCurrentUser()
{
    // The coarse first setting, made before a community is selected: joining and leaving depend on
    // the login alone. updateButtonStates narrows both down once it knows the community and the
    // membership.
    const bool loggedIn = !currentUserId().isEmpty();
    m_createButton->setEnabled(loggedIn && canCreateCommunity());
    m_joinButton->setEnabled(loggedIn);
    m_leaveButton->setEnabled(loggedIn);
    if (!loggedIn) {
        m_statusLabel->setText(tr("Not logged in - some features disabled"));
    }
}

void CommunityWindow::updateButtonStates()
{
    // The sections are built before the status bar, and the lists in them can lead here while some
    // buttons do not exist yet. Once the label is there, the buttons are too.
    if (!m_statusLabel) {
        return;
    }
    const std::optional<Community> community = getCurrentCommunity();
    const QString userId = currentUserId();
    const bool loggedIn = !userId.isEmpty();
    // Worked out once and reused below, together with the selection, so that all buttons are
    // judged by the same state.
    const bool administrator = loggedIn && isAdministrator();
    const bool archived = community && community->isArchived;
    const bool manages = community && canManageMembers(*community);
    const std::optional<CommunityMembership> member = getSelectedMember();
    const bool pending = getSelectedPendingRequest().has_value();
    // A row that cannot be selected is no page, even if it is the current row, so it enables none
    // of the page buttons.
    const bool pageSelected = m_pageList && m_pageList->currentItem()
        && (m_pageList->currentItem()->flags() & Qt::ItemIsSelectable);

    m_createButton->setEnabled(loggedIn && canCreateCommunity());
    m_editButton->setEnabled(community && canEditCommunity(*community));
    m_deleteButton->setEnabled(community && administrator);
    // Hidden from those who may never use it, greyed out for an administrator who has not selected
    // a community yet.
    m_deleteButton->setVisible(administrator);
    m_archiveButton->setEnabled(community && administrator && !archived);
    // Archive and Unarchive take each other's place. An administrator sees Archive with nothing
    // selected (greyed out) or with an active community, and Unarchive instead as soon as an
    // archived one is selected.
    m_archiveButton->setVisible(administrator && !(community && archived));
    m_unarchiveButton->setEnabled(community && administrator && archived);
    m_unarchiveButton->setVisible(community && administrator && archived);
    // Only approved members who are not moderators yet can be promoted, so a pending or banned
    // user has to be approved or unbanned first. Ban and unban below exclude each other through
    // the same status.
    m_promoteButton->setEnabled(
        manages && member && !isModeratorRole(member->role) && member->status == MembershipStatus::Approved);
    m_removeModeratorButton->setEnabled(manages && member && isModeratorRole(member->role));
    m_banButton->setEnabled(manages && member && member->status != MembershipStatus::Banned);
    m_unbanButton->setEnabled(manages && member && member->status == MembershipStatus::Banned);
    m_inviteButton->setEnabled(manages);
    m_approveButton->setEnabled(manages && pending);
    m_rejectButton->setEnabled(manages && pending);
    m_createPageButton->setEnabled(manages && m_pageSync);
    // Everybody may open a page, so this needs no rights; the text set further down tells whether
    // it opens for editing or for reading. Creating and renaming also need the sync service,
    // deleting does not.
    m_editPageButton->setEnabled(pageSelected);
    m_renamePageButton->setEnabled(pageSelected && manages && m_pageSync);
    m_deletePageButton->setEnabled(pageSelected && manages);
    m_refreshPagesButton->setEnabled(community.has_value());
    m_editPageButton->setText(manages ? tr("Edit Page") : tr("View Page"));
    m_editPageButton->setToolTip(manages ? tr("Edit selected page") : tr("View selected page (read-only)"));

    // Without a user, a community or a manager there is no membership to ask about, so both
    // buttons are switched off here.
    if (!loggedIn || !community || !m_communityManager) {
        m_joinButton->setEnabled(false);
        m_leaveButton->setEnabled(false);
        return;
    }
    const QString communityId = community->communityId;
    // The loaded members are not enough to decide on joining, so the manager is asked. Until its
    // answer comes, Join and Leave keep their earlier state. If the question fails, both are
    // switched off; otherwise exactly one of them is on.
    m_communityManager->checkMembership(
        communityId, userId, [this, communityId](bool ok, bool isMember, CommunityRole, const QString&) {
            m_joinButton->setEnabled(ok && !isMember);
            m_leaveButton->setEnabled(ok && isMember);
            if (ok && !isMember) {
                // A request already waiting is not sent twice.
                showOwnPendingRequest(communityId);
            }
        });
}

// ---- the manager's signals ----

void CommunityWindow::onCommunityCreatedSignal(const Community& community)
{
    // The list is loaded again instead of adding this record to it, so the manager keeps deciding
    // which communities the user gets to see. The handlers for updating, deleting and archiving do
    // the same.
    qDebug().noquote() << "[CommunityWindow] Community created signal:" << community.name;
    m_statusLabel->setText(tr("Community '%1' created successfully").arg(community.name));
    loadCommunities();
}

void CommunityWindow::onCommunityUpdatedSignal(const Community& community)
{
    qDebug().noquote() << "[CommunityWindow] Community updated signal:" << community.name;
    m_statusLabel->setText(tr("Community '%1' updated successfully").arg(community.name));
    loadCommunities();
}

void CommunityWindow::onCommunityDeletedSignal(const QString& communityId)
{
    qDebug().noquote() << "[CommunityWindow] Community deleted signal:" << communityId;
    m_statusLabel->setText(tr("Community deleted successfully"));
    // The deleted community may be the selected one. Its id stays set, but once the answer no
    // longer contains it the lookup finds nothing and the details and buttons fall back to "no
    // selection".
    loadCommunities();
}

void CommunityWindow::onCommunityArchivedSignal(const QString& communityId)
{
    qDebug().noquote() << "[CommunityWindow] Community archived signal:" << communityId;
    m_statusLabel->setText(tr("Community archived"));
    // What the reload changes depends on the user: an administrator sees the row turn grey with a
    // prefix, for everybody else it disappears.
    loadCommunities();
}

void CommunityWindow::onCommunityUnarchivedSignal(const QString& communityId)
{
    qDebug().noquote() << "[CommunityWindow] Community unarchived signal:" << communityId;
    m_statusLabel->setText(tr("Community restored from archive"));
    loadCommunities();
}

void CommunityWindow::onMembershipChangedSignal(const CommunityMembership& membership)
{
    qDebug().noquote() << "[CommunityWindow] Membership changed signal:" << membership.communityId
                       << membership.userId;
    // Changes in other communities do not touch what is on screen; they are read when that
    // community is selected.
    if (membership.communityId != m_currentCommunityId || m_currentCommunityId.isEmpty()) {
        return;
    }
    // Uses the record of the last load, since this handler does not start a new one. The number of
    // members shown can therefore lag behind until the next load.
    updateCommunityDetails();
    updateMembersList();
    updatePendingRequests();
    switch (membership.status) {
    case MembershipStatus::Pending:
        m_statusLabel->setText(tr("New membership request from %1").arg(membership.userId));
        break;
    case MembershipStatus::Approved:
        m_statusLabel->setText(tr("Member %1 approved").arg(membership.userId));
        break;
    case MembershipStatus::Rejected:
        m_statusLabel->setText(tr("Member %1 rejected").arg(membership.userId));
        break;
    case MembershipStatus::Banned:
        m_statusLabel->setText(tr("Member %1 banned").arg(membership.userId));
        break;
    case MembershipStatus::Invited:
        m_statusLabel->setText(tr("Member %1 invited").arg(membership.userId));
        break;
    default:
        m_statusLabel->clear();
        break;
    }
    // The changed membership can be the user's own or that of the selected member, and either can
    // switch buttons on or off.
    updateButtonStates();
}

void CommunityWindow::onModeratorAssignedSignal(const QString& communityId, const QString& userId)
{
    qDebug().noquote() << "[CommunityWindow] Moderator assigned signal:" << communityId << userId;
    if (communityId != m_currentCommunityId || communityId.isEmpty()) {
        return;
    }
    // Roles are read from the membership entries, not from the community's record, so updating the
    // members is enough and the list of communities is not reloaded. Removing a moderator works
    // the same way.
    updateMembersList();
    m_statusLabel->setText(tr("User %1 promoted to moderator").arg(userId));
}

void CommunityWindow::onModeratorRemovedSignal(const QString& communityId, const QString& userId)
{
    qDebug().noquote() << "[CommunityWindow] Moderator removed signal:" << communityId << userId;
    if (communityId != m_currentCommunityId || communityId.isEmpty()) {
        return;
    }
    updateMembersList();
    m_statusLabel->setText(tr("User %1 removed as moderator").arg(userId));
}

void CommunityWindow::onLocalCommunityAccessRevokedSignal(const QString& communityId, const QString& reason)
{
    qDebug().noquote() << "[CommunityWindow] Local access to community" << communityId << "revoked ("
                       << reason << ") - purging cached pages";
    // The downloaded pages go for whichever community lost access, selected or not. The part below
    // only brings the screen in line when that community is the one shown.
    if (m_contentManager) {
        m_contentManager->deleteAllCommunityPages(communityId);
    }
    if (communityId == m_currentCommunityId && !communityId.isEmpty()) {
        // Empties the page list at once, so no row is left that points to a page just deleted. The
        // buttons for the pages are updated after it for the same reason.
        m_pageList->clear();
        m_statusLabel->setText(reason == QLatin1String("banned")
                ? tr("You have been removed from this community; downloaded pages were deleted")
                : tr("You left this community; downloaded pages were deleted"));
        updateButtonStates();
    }
    loadCommunities();
}

// Closing only hides the window. The ignored event keeps Qt from closing it, so its selection and
// lists are still there when it is shown again, and the timer goes on refreshing in the meantime
// because it is stopped only in the destructor.
void CommunityWindow::closeEvent(QCloseEvent* event)
{
    qDebug().noquote() << "[CommunityWindow] closeEvent triggered - hiding window instead of closing";
    Q_EMIT windowCloseRequested();
    hide();
    event->ignore();
}

// ---- shared by the actions ----

void CommunityWindow::setBusy(const QString& text)
{
    // The first half of an action: whoever calls this must reach finishAction on success and on
    // failure, or the progress bar stays on screen.
    m_statusLabel->setText(text);
    m_progressBar->show();
}

void CommunityWindow::finishAction(
    bool ok, const QString& successText, const QString& failureTitle, const QString& error)
{
    // Hidden before the outcome is known, so the bar is not still running behind the warning. On
    // success loadCommunities may show it again for its own load.
    m_progressBar->hide();
    if (ok) {
        m_statusLabel->setText(successText);
        loadCommunities();
        return;
    }
    // A failed action starts no reload. The status line goes back to "Ready", so the busy text
    // does not remain, and the reason is shown in a message box.
    m_statusLabel->setText(tr("Ready"));
    m_prompts->warning(this, failureTitle, error);
}
