// The community pages of the selected community: listed from the page store; created,
// renamed and synchronised through the page-sync service, which signs every version and keeps
// a peer's only from a moderator by the ledger.

#include "community/communitymanager.h"
#include "community/communitypagesync.h"
#include "content/contentmanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/community/communitypageswindow.h"
#include "ui/community/communitywindow.h"

#include <QDateTime>
#include <QDebug>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

// Builds the pages panel and hands it to the caller, with this window as its Qt parent. It fills
// in m_pageList and the button members, so it has to run before refreshCommunityPages() or a page
// handler, which use m_pageList without a null check. The signals are connected last, once the
// widgets they involve exist.
QWidget* CommunityWindow::setupPagesSection()
{
    auto* panel = new QWidget(this);
    auto* panelLayout = new QVBoxLayout(panel);
    auto* group = new QGroupBox(tr("Community Pages"), panel);
    panelLayout->addWidget(group);
    auto* layout = new QVBoxLayout(group);
    m_pageList = new QListWidget(group);
    m_pageList->setObjectName(QStringLiteral("pageList"));
    m_pageList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pageList->setAlternatingRowColors(true);
    layout->addWidget(m_pageList);
    auto* row = new QHBoxLayout;
    // Makes one button with `group` as its parent and appends it to `row`, so the order of the
    // calls below is the order from left to right. The row itself joins the group's layout only
    // after the last button.
    const auto button
        = [group, row](const char* name, const QString& text, const char* icon, const QString& tip) {
              auto* created = new QPushButton(QIcon(QLatin1String(icon)), text, group);
              created->setObjectName(QLatin1String(name));
              created->setToolTip(tip);
              row->addWidget(created);
              return created;
          };
    m_createPageButton = button("createPageButton", tr("Create Page"), ":/icons/plus.png", QString());
    m_editPageButton = button("editPageButton", tr("Edit Page"), ":/icons/edit.png", QString());
    m_renamePageButton = button("renamePageButton", tr("Rename Page"), "", tr("Change this page's title"));
    m_deletePageButton = button("deletePageButton", tr("Delete Page"), ":/icons/delete.png", QString());
    m_refreshPagesButton = button("refreshPagesButton", tr("Refresh"), ":/icons/refresh.png", QString());
    m_syncPagesButton = button("syncPagesButton", tr("Sync from Peers"), ":/icons/network.png",
        tr("Download community pages shared by connected peers"));
    // Without a network manager the button stays disabled. onSyncPagesClicked() still checks the
    // manager again, together with the page-sync service, before using either.
    m_syncPagesButton->setEnabled(m_networkManager);
    layout->addLayout(row);
    connect(m_pageList, &QListWidget::itemSelectionChanged, this, &CommunityWindow::onPageSelectionChanged);
    connect(m_createPageButton, &QPushButton::clicked, this, &CommunityWindow::onCreatePageClicked);
    connect(m_editPageButton, &QPushButton::clicked, this, &CommunityWindow::onEditPageClicked);
    connect(m_renamePageButton, &QPushButton::clicked, this, &CommunityWindow::onRenamePageClicked);
    connect(m_deletePageButton, &QPushButton::clicked, this, &CommunityWindow::onDeletePageClicked);
    connect(m_refreshPagesButton, &QPushButton::clicked, this, &CommunityWindow::onRefreshPagesClicked);
    connect(m_syncPagesButton, &QPushButton::clicked, this, &CommunityWindow::onSyncPagesClicked);
    return panel;
}

// Rebuilds the list from the content manager. Clearing comes first, so with no selected community
// or no content manager the list ends up empty instead of showing the pages of the community
// before. Item pointers taken earlier are dead after this call.
void CommunityWindow::refreshCommunityPages()
{
    m_pageList->clear();
    const std::optional<Community> community = getCurrentCommunity();
    if (!community || !m_contentManager) {
        return;
    }
    // Maps page name to page id. QMap iterates in key order, so rows come out sorted by name and
    // case-sensitively: "Zoo" stands before "apple".
    const QMap<QString, QString> pages
        = m_contentManager->getCommunityPageNamesAndIds(community->communityId);
    for (auto it = pages.cbegin(); it != pages.cend(); ++it) {
        auto* item = new QListWidgetItem(QIcon(QStringLiteral(":/icons/page.png")), it.key(), m_pageList);
        // The row shows the name and carries the id in Qt::UserRole. Edit, rename and delete read
        // the id from there, so a row added without it could not be acted on.
        item->setData(Qt::UserRole, it.value());
    }
    qDebug().noquote() << "[CommunityWindow] Refreshed" << pages.size()
                       << "community pages for:" << community->communityId;
    if (pages.isEmpty()) {
        auto* placeholder = new QListWidgetItem(tr("No community pages yet"), m_pageList);
        // The placeholder has no page id. Removing ItemIsSelectable marks it as no page, and the
        // edit, rename and delete handlers test this flag because currentItem() alone does not
        // tell it from a real row.
        placeholder->setFlags(placeholder->flags() & ~Qt::ItemIsSelectable);
        placeholder->setForeground(QBrush(QColor(128, 128, 128)));
    }
}

void CommunityWindow::onPageSelectionChanged()
{
    updateButtonStates();
}

// Checks run from cheap to final: a community is selected, the user may manage it, a name was
// given, the name is free, and only then is the page saved. Each failed step returns before
// anything is written.
void CommunityWindow::onCreatePageClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    if (!community || !m_contentManager) {
        m_prompts->warning(
            this, tr("No Community Selected"), tr("Please select a community to create pages for."));
        return;
    }
    // A missing page-sync service also ends here, since the first version of the page is saved
    // through it below.
    if (!canManageMembers(*community) || !m_pageSync) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("You must be a moderator to create community pages."));
        return;
    }
    bool accepted = false;
    const QString name = m_prompts->text(
        this, tr("Create Community Page"), tr("Enter page name:"), QLineEdit::Normal, &accepted);
    // An empty name is treated like a cancelled prompt: no message and no page.
    if (!accepted || name.isEmpty()) {
        return;
    }
    // One page per name: a second file under the same name would hide the first in the list.
    if (m_contentManager->getCommunityPageNamesAndIds(community->communityId).contains(name)) {
        m_prompts->warning(this, tr("Page Exists"), tr("A page named '%1' already exists.").arg(name));
        return;
    }
    // The id comes from the clock in milliseconds, for example "community_page_1700000000000". It
    // does not contain the name, so a later rename can address the page by the same id.
    const QString pageId = QStringLiteral("community_page_%1").arg(QDateTime::currentMSecsSinceEpoch());
    const QString content = CommunityPagesWindow::newPageHtml(name);
    // Only Outcome::Saved counts as success. For any other outcome localSaveRefusal() supplies the
    // reason, which is appended to the general message, and the list is left as it was.
    if (const CommunityPageSync::Outcome outcome
        = m_pageSync->saveLocalVersion(community->communityId, pageId, name, content, {});
        outcome != CommunityPageSync::Outcome::Saved) {
        m_prompts->warning(this, tr("Create Failed"),
            tr("The page '%1' could not be saved.").arg(name) + QLatin1Char(' ')
                + m_pageSync->localSaveRefusal(outcome));
        return;
    }
    refreshCommunityPages();
    m_statusLabel->setText(tr("Community page '%1' created successfully").arg(name));
}

// Needs a community, a real page row and the content manager. Unlike rename and delete it does not
// ask canManageMembers(); the window it opens is given the permission and identity managers.
void CommunityWindow::onEditPageClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    QListWidgetItem* item = m_pageList->currentItem();
    if (!community || !item || !(item->flags() & Qt::ItemIsSelectable) || !m_contentManager) {
        m_prompts->information(this, tr("No Page Selected"), tr("Please select a page to edit."));
        return;
    }
    openPagesWindow(*community, item->data(Qt::UserRole).toString());
}

// Shared by the Edit button and openCommunityPage(). Every call creates a new window, which is
// deleted when closed, or with this window as its parent. The page-sync service and the prompts
// are handed over before openPage(), so they are in place when the page loads.
void CommunityWindow::openPagesWindow(const Community& community, const QString& pageId)
{
    auto* editor = new CommunityPagesWindow(community.communityId, community.name, m_contentManager,
        m_permissionManager, m_identityManager, m_communityManager, m_networkManager, this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setPageSync(m_pageSync);
    editor->setPrompts(m_prompts);
    // The signal's argument is compared with the selected community's id because an editor can
    // stay open while another community is selected. A change to a community that is not on
    // display then leaves the list alone; its pages are read when the list is next rebuilt for it.
    connect(editor, &CommunityPagesWindow::pageChanged, this, [this](const QString& changed) {
        if (changed == m_currentCommunityId) {
            refreshCommunityPages();
        }
    });
    editor->show();
    editor->openPage(pageId);
}

// Opens a page from a link: reloads the communities, finds the row with this id, selects it and
// opens the page window. Returns true only when the window was opened. `title` is used just for
// the message shown when the community is not listed.
bool CommunityWindow::openCommunityPage(const QString& communityId, const QString& pageId, const QString& title)
{
    // The list as the community manager shows it to this user now.
    loadCommunities();
    QListWidgetItem* found = nullptr;
    for (int row = 0; row < m_communityList->count() && !found; ++row) {
        if (m_communityList->item(row)->data(Qt::UserRole).toString() == communityId) {
            found = m_communityList->item(row);
        }
    }
    if (!found || !m_contentManager) {
        m_prompts->information(this, tr("Community Page"),
            tr("'%1' is a page of a community you cannot open here. Join the community first, then follow "
               "the link again.")
                .arg(title));
        return false;
    }
    // The row has to become current before getCurrentCommunity() is asked, so that the window
    // opens for the linked community and not for the one selected before. If no community results,
    // the call returns false without a message.
    m_communityList->setCurrentItem(found);
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        return false;
    }
    openPagesWindow(*community, pageId);
    return true;
}

// Renames the chosen page through the page-sync service. The old name is used for the messages and
// to notice an unchanged name, while the page itself is addressed by its id.
void CommunityWindow::onRenamePageClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    QListWidgetItem* item = m_pageList->currentItem();
    if (!community || !item || !(item->flags() & Qt::ItemIsSelectable) || !m_contentManager) {
        m_prompts->information(this, tr("No Page Selected"), tr("Please select a page to rename."));
        return;
    }
    if (!canManageMembers(*community) || !m_pageSync) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("You must be a moderator to rename community pages."));
        return;
    }
    const QString oldName = item->text();
    bool accepted = false;
    const QString newName = m_prompts->text(
        this, tr("Rename Community Page"), tr("Enter new page name:"), QLineEdit::Normal, &accepted);
    // Cancelling, an empty name and the unchanged name all end quietly, so that no new version of
    // the page is saved for nothing.
    if (!accepted || newName.isEmpty() || newName == oldName) {
        return;
    }
    if (const CommunityPageSync::Outcome outcome
        = m_pageSync->renamePage(community->communityId, item->data(Qt::UserRole).toString(), newName);
        outcome != CommunityPageSync::Outcome::Saved) {
        m_prompts->warning(this, tr("Rename Failed"),
            tr("The page '%1' could not be renamed.").arg(oldName) + QLatin1Char(' ')
                + m_pageSync->localSaveRefusal(outcome));
        return;
    }
    refreshCommunityPages();
    m_statusLabel->setText(tr("Renamed page '%1' to '%2'").arg(oldName, newName));
}

// Deletes through the content manager and not through the page-sync service, which is why
// m_pageSync is not required here as it is for creating and renaming. The user confirms by page
// name before the call is made.
void CommunityWindow::onDeletePageClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    QListWidgetItem* item = m_pageList->currentItem();
    if (!community || !item || !(item->flags() & Qt::ItemIsSelectable) || !m_contentManager) {
        m_prompts->information(this, tr("No Page Selected"), tr("Please select a page to delete."));
        return;
    }
    if (!canManageMembers(*community)) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("You must be a moderator to delete community pages."));
        return;
    }
    // A copy of the name, because the refresh after a successful deletion destroys `item` while
    // the status text still needs the name.
    const QString name = item->text();
    if (!m_prompts->question(this, tr("Delete Community Page"),
            tr("Are you sure you want to delete the community page '%1'?").arg(name))) {
        return;
    }
    if (!m_contentManager->deleteCommunityPage(community->communityId, item->data(Qt::UserRole).toString())) {
        m_prompts->warning(this, tr("Delete Failed"), tr("Failed to delete community page '%1'.").arg(name));
        return;
    }
    refreshCommunityPages();
    m_statusLabel->setText(tr("Community page '%1' deleted successfully").arg(name));
}

void CommunityWindow::onRefreshPagesClicked()
{
    refreshCommunityPages();
    m_statusLabel->setText(tr("Community pages refreshed"));
}

// Asks the connected peers for their pages of the selected community. Every obstacle is reported
// in the status label and not in a prompt, and each has its own text: no network or service, no
// community, no peers.
void CommunityWindow::onSyncPagesClicked()
{
    if (!m_networkManager || !m_pageSync) {
        m_statusLabel->setText(tr("Network not available"));
        return;
    }
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        m_statusLabel->setText(tr("Select a community first"));
        return;
    }
    QStringList peers;
    for (const PeerInfo& peer : m_networkManager->getConnectedPeers()) {
        peers.append(peer.peerId);
    }
    if (peers.isEmpty()) {
        m_statusLabel->setText(tr("No peers connected — cannot sync"));
        return;
    }
    qDebug().noquote() << "[CommunityWindow] Syncing pages for community" << community->communityId << "from"
                       << peers.size() << "peer(s)";
    // This only sends the requests, and the list is not rebuilt here. The status shows the count
    // returned by requestSync(), which is the number of peers asked according to the service, not
    // the length of `peers`.
    const int asked = m_pageSync->requestSync(community->communityId, peers);
    m_statusLabel->setText(tr("Requested page list from %n peer(s)...", nullptr, asked));
}
