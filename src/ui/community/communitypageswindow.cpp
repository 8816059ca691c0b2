/*
 * Lets a community's administrators, creator and moderators list, edit, create and delete its
 * pages, and keeps the open page in step with versions that arrive from peers. A page goes from
 * the content store through fillEditor into the editor and leaves through savePage, which hands it
 * to the sync service and goes on before the write is done; the service's pageSaved and
 * pageNotSaved signals then settle the outcome. m_isModified says whether the editor holds unsaved
 * text, while m_lastBlockTexts and m_blockAuthors form the baseline for crediting edits. Saving
 * and syncing need setPageSync to be called first.
 */
#include "ui/community/communitypageswindow.h"

#include "community/communitymanager.h"
#include "community/communitypagesync.h"
#include "content/contentmanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/community/communitypagehistorydialog.h"
#include "ui/community/contributorcolordialog.h"
#include "ui/community/contributorcolormanager.h"
#include "ui/main/windowgeometry.h"
#include "ui/pages/richtexteditor.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

// One group serves all communities, so a window takes the layout left by the last one destroyed,
// whichever community that one showed.
const QString s_settingsGroup = QStringLiteral("CommunityPagesWindow");
// Set in the constructor and again after a saved state is restored, so both places must use this
// same set.
constexpr Qt::WindowFlags s_windowFlags
    = Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

} // namespace

// setupUI must come before the steps that follow it: restoring the state needs the splitter,
// filling the list needs the list widget, and the permission check may switch the editor to
// read-only. The sync service is not known yet, so Create, Delete, Save, Resync and History stay
// disabled until setPageSync supplies one.
CommunityPagesWindow::CommunityPagesWindow(const QString& communityId, const QString& communityName,
    ContentManager* contentManager, PermissionManager* permissionManager,
    GlobalIdentityManager* identityManager, CommunityManager* communityManager,
    NetworkManager* networkManager, QWidget* parent)
    : QMainWindow(parent)
    , m_communityId(communityId)
    , m_communityName(communityName)
    , m_contentManager(contentManager)
    , m_permissionManager(permissionManager)
    , m_identityManager(identityManager)
    , m_communityManager(communityManager)
    , m_networkManager(networkManager)
    , m_prompts(&AccountPrompts::standard())
{
    setWindowFlags(s_windowFlags);
    setWindowTitle(tr("Community Pages - %1").arg(communityName));
    setWindowIcon(QIcon(QStringLiteral(":/icons/community.png")));
    setMinimumSize(800, 600);
    resize(1200, 800);
    // Created stopped. loadPage and onAutoSyncToggled start it, and only when a page is loaded and
    // Auto Sync is ticked.
    m_autoSyncTimer = new QTimer(this);
    m_autoSyncTimer->setInterval(AutoSyncIntervalMs);
    connect(m_autoSyncTimer, &QTimer::timeout, this, &CommunityPagesWindow::resyncCurrentPage);
    setupUI();
    setupShortcuts();
    restoreWindowState();
    refreshPageList();
    if (!checkPermissions()) {
        m_editor->setEditorMode(RichTextEditor::ReadOnly);
    }
    updateButtonStates();
}

// The layout is saved here and not in closeEvent, so it is also kept when the window is destroyed
// without being closed. The splitter can still be read: Qt deletes child widgets in the base class
// destructor, which runs after this body.
CommunityPagesWindow::~CommunityPagesWindow()
{
    saveWindowState();
}

// Null brings back the standard prompts, so m_prompts is never null and the methods that ask or
// warn need no check.
void CommunityPagesWindow::setPrompts(AccountPrompts* prompts)
{
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

void CommunityPagesWindow::setupShortcuts()
{
    // Window-wide, but the editor keeps the keys it edits with: it claims them (a shortcut
    // override) while it has the focus, so Delete there deletes text, not the page.
    const auto add = [this](const QKeySequence& keys, void (CommunityPagesWindow::*slot)()) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    add(QKeySequence::New, &CommunityPagesWindow::createNewPage);
    add(QKeySequence::Save, &CommunityPagesWindow::savePage);
    add(QKeySequence::Delete, &CommunityPagesWindow::deletePage);
    add(QKeySequence(Qt::Key_F11), &CommunityPagesWindow::toggleMaximized);
}

void CommunityPagesWindow::saveWindowState() const
{
    QSettings settings;
    settings.beginGroup(s_settingsGroup);
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    // The 0 is a version number for the layout. restoreState refuses data saved under another
    // number, so this one and the one in restoreWindowState must change together.
    settings.setValue(QStringLiteral("windowState"), saveState(0));
    settings.setValue(QStringLiteral("splitterState"), m_splitter->saveState());
    settings.endGroup();
}

// Each part is restored only if it was saved before, so a first run keeps the constructor's 1200
// by 800 size and setupUI's 300 to 900 split. This belongs before the window is shown, because the
// setWindowFlags call at the end hides a visible widget.
void CommunityPagesWindow::restoreWindowState()
{
    QSettings settings;
    settings.beginGroup(s_settingsGroup);
    if (settings.contains(QStringLiteral("geometry"))) {
        WindowGeometry::restore(this, settings.value(QStringLiteral("geometry")).toByteArray());
    }
    if (settings.contains(QStringLiteral("windowState"))) {
        restoreState(settings.value(QStringLiteral("windowState")).toByteArray(), 0);
    }
    if (settings.contains(QStringLiteral("splitterState"))) {
        m_splitter->restoreState(settings.value(QStringLiteral("splitterState")).toByteArray());
    }
    settings.endGroup();
    // A restored state never changes which title-bar buttons the window has.
    setWindowFlags(s_windowFlags);
}

void CommunityPagesWindow::toggleMaximized()
{
    if (isMaximized()) {
        showNormal();
    } else {
        showMaximized();
    }
}

void CommunityPagesWindow::setupUI()
{
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter = splitter;
    setCentralWidget(splitter);

    auto* listGroup = new QGroupBox(tr("Community Pages"), splitter);
    auto* listLayout = new QVBoxLayout(listGroup);
    m_pageList = new QListWidget(listGroup);
    m_pageList->setObjectName(QStringLiteral("pageList"));
    m_pageList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pageList->setAlternatingRowColors(true);
    listLayout->addWidget(m_pageList);
    auto* listButtons = new QHBoxLayout;
    m_createButton = new QPushButton(QIcon(QStringLiteral(":/icons/plus.png")), tr("Create"), listGroup);
    m_createButton->setToolTip(tr("Create new community page (Ctrl+N)"));
    m_deleteButton = new QPushButton(QIcon(QStringLiteral(":/icons/delete.png")), tr("Delete"), listGroup);
    m_deleteButton->setToolTip(tr("Delete selected page (Delete)"));
    m_refreshButton = new QPushButton(QIcon(QStringLiteral(":/icons/refresh.png")), tr("Refresh"), listGroup);
    m_refreshButton->setToolTip(tr("Refresh page list"));
    for (QPushButton* button : { m_createButton, m_deleteButton, m_refreshButton }) {
        listButtons->addWidget(button);
    }
    listLayout->addLayout(listButtons);

    auto* editorGroup = new QGroupBox(tr("Page Editor"), splitter);
    auto* editorLayout = new QVBoxLayout(editorGroup);
    m_statusText = new QLabel(tr("Select a page to edit or create a new one"), editorGroup);
    m_statusText->setObjectName(QStringLiteral("editorLabel"));
    m_statusText->setStyleSheet(QStringLiteral("QLabel { color: #666; font-style: italic; }"));
    m_statusText->setWordWrap(false);
    m_statusText->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_statusText->setMaximumHeight(22);
    m_statusText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    editorLayout->addWidget(m_statusText);
    m_editor = new RichTextEditor(editorGroup);
    m_editor->setObjectName(QStringLiteral("editor"));
    editorLayout->addWidget(m_editor, 1);
    auto* controls = new QHBoxLayout;
    m_saveButton = new QPushButton(QIcon(QStringLiteral(":/icons/save.png")), tr("Save Page"), editorGroup);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setToolTip(tr("Save current page (Ctrl+S)"));
    m_showEditsButton = new QPushButton(tr("Show Edits"), editorGroup);
    m_showEditsButton->setObjectName(QStringLiteral("showEditsButton"));
    m_showEditsButton->setCheckable(true);
    m_showEditsButton->setToolTip(tr("Highlight which contributor last changed each paragraph"));
    m_colorsButton = new QPushButton(tr("Contributor Colors..."), editorGroup);
    m_colorsButton->setToolTip(tr("Assign a highlight color to each editor (stored locally on this device)"));
    m_resyncButton = new QPushButton(tr("Resync"), editorGroup);
    m_resyncButton->setToolTip(tr("Pull the latest version of this page from connected peers"));
    m_historyButton = new QPushButton(tr("History"), editorGroup);
    m_historyButton->setObjectName(QStringLiteral("historyButton"));
    m_historyButton->setToolTip(tr("Earlier versions of this page kept on this computer"));
    m_autoSyncCheck = new QCheckBox(tr("Auto Sync"), editorGroup);
    m_resyncButton->setObjectName(QStringLiteral("resyncButton"));
    m_autoSyncCheck->setObjectName(QStringLiteral("autoSyncCheck"));
    m_autoSyncCheck->setToolTip(tr("Periodically pull peer edits automatically.\nA newer version is loaded "
                                   "over your text only when you agree;\nreplaced versions stay in History."));
    auto* closeButton = new QPushButton(QIcon(QStringLiteral(":/icons/close.png")), tr("Close"), editorGroup);
    closeButton->setToolTip(tr("Close this window"));
    controls->addWidget(m_saveButton);
    controls->addWidget(m_showEditsButton);
    controls->addWidget(m_colorsButton);
    controls->addWidget(m_resyncButton);
    controls->addWidget(m_historyButton);
    controls->addWidget(m_autoSyncCheck);
    controls->addStretch();
    controls->addWidget(closeButton);
    editorLayout->addLayout(controls);
    splitter->setSizes({ 300, 900 });
    statusBar()->showMessage(tr("Ready"));

    // Selecting a row only updates the buttons; it takes a double-click to load the page. Moving
    // through the list therefore leaves the text in the editor alone.
    connect(
        m_pageList, &QListWidget::itemSelectionChanged, this, &CommunityPagesWindow::onPageSelectionChanged);
    connect(m_pageList, &QListWidget::itemDoubleClicked, this, &CommunityPagesWindow::loadPage);
    connect(m_createButton, &QPushButton::clicked, this, &CommunityPagesWindow::createNewPage);
    connect(m_deleteButton, &QPushButton::clicked, this, &CommunityPagesWindow::deletePage);
    connect(m_refreshButton, &QPushButton::clicked, this, &CommunityPagesWindow::refreshPageList);
    connect(m_saveButton, &QPushButton::clicked, this, &CommunityPagesWindow::savePage);
    connect(m_showEditsButton, &QPushButton::toggled, this, &CommunityPagesWindow::onShowEditsToggled);
    connect(m_colorsButton, &QPushButton::clicked, this, &CommunityPagesWindow::showContributorColorsDialog);
    connect(m_resyncButton, &QPushButton::clicked, this, &CommunityPagesWindow::resyncCurrentPage);
    connect(m_historyButton, &QPushButton::clicked, this, &CommunityPagesWindow::showHistory);
    connect(m_autoSyncCheck, &QCheckBox::toggled, this, &CommunityPagesWindow::onAutoSyncToggled);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    // The editor also reports changes when the window itself fills or empties it, which is why
    // fillEditor and clearEditor set m_isLoading around those calls.
    connect(m_editor, &RichTextEditor::textChanged, this, &CommunityPagesWindow::onTextChanged);
}

// May be called again to swap the service, or with null to take it away, which disables the
// buttons that need it.
void CommunityPagesWindow::setPageSync(CommunityPageSync* pageSync)
{
    if (m_pageSync) {
        // The lambdas below are connected with this window as their context object, so naming it
        // as the receiver removes them too. Without this step a replaced service would go on
        // reporting its saves here.
        disconnect(m_pageSync, nullptr, this, nullptr);
    }
    m_pageSync = pageSync;
    if (pageSync) {
        connect(pageSync, &CommunityPageSync::pageSaved, this,
            [this](const QString& communityId, const QString& pageId, const QString&, bool localVersion) {
                onPageSaved(communityId, pageId, localVersion);
            });
        connect(pageSync, &CommunityPageSync::pageNotSaved, this,
            [this](const QString& communityId, const QString& pageId, const QString&, bool localVersion) {
                // A version from a peer that could not be stored is not a save made on this
                // computer, so it raises no warning.
                if (localVersion) {
                    onPageNotSaved(communityId, pageId);
                }
            });
    }
    updateButtonStates();
}

// Empty when there is no identity manager, which checkPermissions treats as having no rights.
QString CommunityPagesWindow::currentUserId() const
{
    return m_identityManager ? m_identityManager->getCurrentIdentity().userId : QString();
}

// Asked anew by updateButtonStates and before a save, a creation or a deletion, so rights lost
// while the window is open stop the next of these actions. Without a permission manager or a user
// id the answer is no; without a community manager only network administrators pass.
bool CommunityPagesWindow::checkPermissions() const
{
    const QString userId = currentUserId();
    if (!m_permissionManager || userId.isEmpty()) {
        return false;
    }
    // Administrators, the creator and moderators: the same people whose versions peers keep.
    if (m_permissionManager->isZirovaNetAdmin(userId)
        || (m_communityManager && m_communityManager->isModeratorOf(userId, m_communityId))) {
        return true;
    }
    qDebug().noquote() << "[CommunityPagesWindow] Permission denied for user" << userId << "in community"
                       << m_communityId;
    return false;
}

QString CommunityPagesWindow::appendEditMetadata(
    const QString& html, const QList<PageBlockAuthor>& authors) const
{
    return PageEditMetadata::append(html, authors);
}

QString CommunityPagesWindow::stripEditMetadata(const QString& html, QList<PageBlockAuthor>& authors) const
{
    return PageEditMetadata::strip(html, &authors);
}

// Supplies the current time in seconds since the epoch as the time of the edits, the same unit
// createNewPage uses for the blocks of a new page.
QList<PageBlockAuthor> CommunityPagesWindow::diffBlockAuthors(const QStringList& oldTexts,
    const QList<PageBlockAuthor>& oldAuthors, const QStringList& newTexts, const QString& currentUserId)
{
    return PageEditMetadata::diffBlockAuthors(
        oldTexts, oldAuthors, newTexts, currentUserId, QDateTime::currentSecsSinceEpoch());
}

QStringList CommunityPagesWindow::blockPlainTexts() const
{
    return m_editor->blockPlainTexts();
}

// Tries the display name, then the username, then falls back to the id itself, so an editor who
// cannot be resolved still gets a label.
QString CommunityPagesWindow::shownName(const QString& userId) const
{
    const std::optional<GlobalIdentity> identity
        = m_identityManager ? m_identityManager->resolveUserIdentity(userId) : std::nullopt;
    if (identity && !identity->displayName.isEmpty()) {
        return identity->displayName;
    }
    if (identity && !identity->username.isEmpty()) {
        return identity->username;
    }
    return userId;
}

// Puts the creator first, then the members with a moderator role, each as an id with the name to
// show. An id that turns up twice is listed once: a creator who also has a moderator role gets a
// single row.
QList<QPair<QString, QString>> CommunityPagesWindow::getEditorsForCurrentCommunity() const
{
    QList<QPair<QString, QString>> editors;
    if (!m_communityManager || !m_identityManager || m_communityId.isEmpty()) {
        return editors;
    }
    // Both callbacks append to this local list by reference and the loop below reads it straight
    // afterwards, so the method relies on each callback having run by the time its call returns.
    QStringList ids;
    m_communityManager->getCommunity(m_communityId, [&ids](bool ok, const Community& community, const QString&) {
        if (ok) {
            ids.append(community.creatorUserId);
        }
    });
    m_communityManager->getCommunityMembers(
        m_communityId, [&ids](bool ok, const QList<CommunityMembership>& members, const QString&) {
            for (const CommunityMembership& member : members) {
                if (ok && isModeratorRole(member.role)) {
                    ids.append(member.userId);
                }
            }
        });
    for (const QString& userId : std::as_const(ids)) {
        const bool listed = std::any_of(editors.cbegin(), editors.cend(),
            [&userId](const QPair<QString, QString>& editor) { return editor.first == userId; });
        if (!userId.isEmpty() && !listed) {
            editors.append({ userId, shownName(userId) });
        }
    }
    return editors;
}

void CommunityPagesWindow::showContributorColorsDialog()
{
    ContributorColorDialog dialog(getEditorsForCurrentCommunity(), this);
    // Connected before exec, so a colour changed while the dialog is still open shows in the page
    // behind it at once, provided that Show Edits is on.
    connect(&dialog, &ContributorColorDialog::colorsChanged, this,
        &CommunityPagesWindow::applyEditHighlightsIfEnabled);
    dialog.exec();
}

// Delete goes by the row selected in the list, while Save, Show Edits, Resync, History and Auto
// Sync go by the page loaded in the editor, and the two can differ. With page A loaded and
// unchanged and page B selected, a user with rights gets Delete enabled, for B, and Save disabled.
// Call this after changing m_isModified, m_currentPageId, the sync service or the community.
void CommunityPagesWindow::updateButtonStates()
{
    const bool mayEdit = checkPermissions() && m_pageSync;
    const bool loaded = !m_currentPageId.isEmpty();
    const QListWidgetItem* current = m_pageList->currentItem();
    const bool selected = current && (current->flags() & Qt::ItemIsSelectable);
    m_createButton->setEnabled(mayEdit);
    m_deleteButton->setEnabled(mayEdit && selected);
    m_saveButton->setEnabled(mayEdit && loaded && m_isModified);
    m_showEditsButton->setEnabled(loaded);
    m_colorsButton->setEnabled(!m_communityId.isEmpty());
    m_resyncButton->setEnabled(loaded && m_networkManager && m_pageSync);
    m_historyButton->setEnabled(loaded && m_pageSync);
    m_autoSyncCheck->setEnabled(loaded && m_networkManager && m_pageSync);
}

// Rebuilds the rows from the content store. The map is keyed by page name, so they come out sorted
// by name. The page id goes into the user role, where openPage, savePage and currentPageName look
// it up. The selection is lost, but the page in the editor stays loaded.
void CommunityPagesWindow::refreshPageList()
{
    m_pageList->clear();
    if (!m_contentManager || m_communityId.isEmpty()) {
        return;
    }
    const QMap<QString, QString> pages = m_contentManager->getCommunityPageNamesAndIds(m_communityId);
    for (auto it = pages.cbegin(); it != pages.cend(); ++it) {
        auto* item = new QListWidgetItem(QIcon(QStringLiteral(":/icons/page.png")), it.key(), m_pageList);
        item->setData(Qt::UserRole, it.value());
    }
    if (pages.isEmpty()) {
        auto* placeholder = new QListWidgetItem(
            QIcon(QStringLiteral(":/icons/info.png")), tr("No community pages yet"), m_pageList);
        // loadPage, deletePage and updateButtonStates tell this row from a real page by the
        // missing flag, so it can be neither loaded nor deleted.
        placeholder->setFlags(placeholder->flags() & ~Qt::ItemIsSelectable);
        placeholder->setForeground(QBrush(QColor(128, 128, 128)));
    }
    qDebug().noquote() << "[CommunityPagesWindow] Refreshed" << pages.size()
                       << "community pages for:" << m_communityId;
    updateButtonStates();
}

void CommunityPagesWindow::onPageSelectionChanged()
{
    updateButtonStates();
}

// The page must already be in the list, so a new page needs refreshPageList first; an id that is
// not listed does nothing. The row is made current before loadPage is called because loadPage
// takes its page from the current item.
void CommunityPagesWindow::openPage(const QString& pageId)
{
    for (int row = 0; row < m_pageList->count(); ++row) {
        if (m_pageList->item(row)->data(Qt::UserRole).toString() == pageId) {
            m_pageList->setCurrentRow(row);
            loadPage();
            return;
        }
    }
}

// Replaces the editor's content with the stored page and resets the baseline for crediting edits.
// It neither asks about unsaved text nor touches m_isModified, so its callers deal with both. It
// needs the content manager, which loadPage checks before a page can become the current one.
void CommunityPagesWindow::fillEditor(const QString& pageId)
{
    // A save of the page still on its way would be read back as the version before it.
    if (m_pageSync && m_pageSync->isWriting(m_communityId, pageId)) {
        m_pageSync->waitForWrites();
    }
    const QJsonObject page = m_contentManager->loadCommunityPageData(m_communityId, pageId);
    const QString format = page.value(QLatin1String("format")).toString();
    QList<PageBlockAuthor> authors;
    const QString content = stripEditMetadata(page.value(QLatin1String("content")).toString(), authors);
    // The earlier value is put back afterwards instead of a plain false, so a fill inside another
    // guarded stretch would not end that guard too soon.
    const bool wasLoading = m_isLoading;
    m_isLoading = true;
    // A page without a format counts as HTML; a format other than html is read as Markdown.
    if (!format.isEmpty() && format != QLatin1String("html")) {
        m_editor->setMarkdown(content);
    } else {
        m_editor->setHtml(content);
    }
    m_isLoading = wasLoading;
    // Read back from the editor and not from the stored text, because savePage compares this
    // baseline with what the editor reports at that time.
    m_lastBlockTexts = blockPlainTexts();
    // Keeps one author entry for each block, as the two lists are matched by position. With 3
    // stored authors and 5 blocks, two empty entries are added at the end; with 7 authors and 5
    // blocks, the last two are dropped.
    authors.resize(m_lastBlockTexts.size());
    m_blockAuthors = authors;
}

// Loads the list's current page, after settling any unsaved text of the page open before. The
// stored copy is shown at once, and only then are the peers asked for something newer.
void CommunityPagesWindow::loadPage()
{
    if (m_isModified) {
        const int answer = m_prompts->choose(this, tr("Unsaved Changes"),
            tr("You have unsaved changes. Do you want to save before loading another page?"),
            { tr("Save"), tr("Discard") });
        // The answer is the index of the button: 0 is Save, 1 is Discard, and a negative number
        // means the question was dismissed. Dismissing it, or a save that does not succeed, keeps
        // the old page and its edits in the editor.
        if (answer < 0 || (answer == 0 && !saveBeforeLeaving())) {
            return;
        }
    }
    QListWidgetItem* item = m_pageList->currentItem();
    if (!item || !(item->flags() & Qt::ItemIsSelectable) || !m_contentManager) {
        return;
    }
    const QString pageId = item->data(Qt::UserRole).toString();
    // The timer restarts at the end of each load, so a repeated request for the same page is
    // dropped if it comes within 999 ms: one after 400 ms is skipped, one after 1200 ms reads the
    // page again. A different page is loaded without this wait.
    if (pageId == m_lastLoadedPageId && m_loadTimer.isValid() && m_loadTimer.elapsed() <= 999) {
        qDebug().noquote() << "CommunityPagesWindow::loadPage - Skipping duplicate load for page" << pageId;
        return;
    }
    m_currentPageId = pageId;
    fillEditor(pageId);
    m_statusText->setText(tr("Editing: %1").arg(item->text()));
    // fillEditor leaves the flag alone, and after Discard it is still set from the page before.
    m_isModified = false;
    updateButtonStates();
    applyEditHighlightsIfEnabled();
    qDebug().noquote() << "[CommunityPagesWindow] loadPage complete - m_isModified:" << m_isModified
                       << "page:" << pageId;
    m_lastLoadedPageId = pageId;
    m_loadTimer.restart();
    // This only sends a request. If a peer has a newer version, it comes in later through
    // onPageSaved.
    resyncCurrentPage();
    // Starting a timer that already runs restarts it, so a full interval passes after a load
    // before the next automatic request.
    if (m_autoSyncCheck->isChecked()) {
        m_autoSyncTimer->start();
    }
    statusBar()->showMessage(tr("Loaded page '%1'").arg(item->text()), 3000);
}

void CommunityPagesWindow::onTextChanged()
{
    // Text put in by the window itself is not an edit. Counting it would enable Save and raise the
    // unsaved-changes question for a page that was merely opened.
    if (m_isLoading) {
        qDebug().noquote() << "[CommunityPagesWindow] textChanged fired during load - ignored, page:"
                           << m_currentPageId;
        return;
    }
    qDebug().noquote() << "[CommunityPagesWindow] textChanged fired - marking modified, page:" << m_currentPageId;
    m_isModified = true;
    updateButtonStates();
    statusBar()->showMessage(tr("Page modified - remember to save changes"));
}

// Hands the text to the sync service and sets the window's state as if the write had succeeded.
// onPageSaved later confirms it, or onPageNotSaved marks the page as modified again.
void CommunityPagesWindow::savePage()
{
    if (m_currentPageId.isEmpty()) {
        m_prompts->information(this, tr("No Page Loaded"), tr("No page is currently being edited."));
        return;
    }
    if (!checkPermissions() || !m_pageSync) {
        m_prompts->warning(this, tr("Permission Denied"),
            tr("You do not have permission to save pages for this community."));
        return;
    }
    QString name;
    // Looked up by the id of the loaded page, since the row selected in the list may be another
    // page.
    for (int row = 0; row < m_pageList->count(); ++row) {
        if (m_pageList->item(row)->data(Qt::UserRole).toString() == m_currentPageId) {
            name = m_pageList->item(row)->text();
        }
    }
    if (name.isEmpty()) {
        return;
    }
    // The blocks are compared with the baseline from the last load or save to work out an author
    // for each of them.
    const QStringList newTexts = blockPlainTexts();
    const QList<PageBlockAuthor> authors
        = diffBlockAuthors(m_lastBlockTexts, m_blockAuthors, newTexts, currentUserId());
    // Signed here, written on a worker thread: the disk's wait is no pause in the typing.
    const CommunityPageSync::Outcome outcome = m_pageSync->saveLocalVersionInBackground(
        m_communityId, m_currentPageId, name, m_editor->toHtml(), authors);
    // Here Saved means that the service has taken the version over, not that it is on the disk.
    // After a refusal the baseline and m_isModified stay as they were, so the page still counts as
    // unsaved.
    if (outcome != CommunityPageSync::Outcome::Saved) {
        m_prompts->warning(this, tr("Save Failed"),
            tr("The page '%1' could not be saved.").arg(name) + QLatin1Char(' ')
                + m_pageSync->localSaveRefusal(outcome));
        return;
    }
    // This entry lets onPageSaved and onPageNotSaved recognise the window's own save, and name the
    // page even if another one is open by then.
    m_savesUnderWay.insert(m_currentPageId, name);
    // The baseline moves on with the save, so the next save credits only what changes after this
    // text.
    m_blockAuthors = authors;
    m_lastBlockTexts = newTexts;
    applyEditHighlightsIfEnabled();
    m_isModified = false;
    updateButtonStates();
    statusBar()->showMessage(tr("Saving page '%1'...").arg(name));
}

bool CommunityPagesWindow::saveBeforeLeaving()
{
    // Once the page is left its edits are out of the editor: a write that fails later would
    // lose them. So the page is left only once the save is on the disk; a failure is reported
    // (onPageNotSaved) and the page and its edits stay.
    const QString pageId = m_currentPageId;
    savePage();
    if (m_pageSync) {
        m_pageSync->waitForLocalSave(m_communityId, pageId);
    }
    // The flag tells the result in each case: a refused save never cleared it, and a write that
    // failed has set it again in onPageNotSaved. This relies on that report having been delivered
    // by the time the wait ends.
    return !m_isModified;
}

// The empty paragraph after the heading gives createNewPage a body line to place the cursor on.
QString CommunityPagesWindow::newPageHtml(const QString& name)
{
    // The name is text, not markup.
    return QStringLiteral("<h1>%1</h1><p></p>").arg(name.toHtmlEscaped());
}

// Stores a page with just a heading first, then lists it and opens it from the store like any
// other page, so there is no special state for a page not yet saved.
void CommunityPagesWindow::createNewPage()
{
    if (!checkPermissions() || !m_pageSync) {
        m_prompts->warning(this, tr("Permission Denied"),
            tr("You do not have permission to create pages for this community."));
        return;
    }
    bool accepted = false;
    const QString name
        = m_prompts->text(this, tr("Create Community Page"), tr("Enter page name:"), QLineEdit::Normal, &accepted);
    if (!accepted || name.isEmpty()) {
        return;
    }
    // The id comes from the clock in milliseconds: a reading of 5000 gives community_page_5000. It
    // does not depend on the name.
    const QString pageId = QStringLiteral("community_page_%1").arg(QDateTime::currentMSecsSinceEpoch());
    // The welcome goes to the status bar, not into the page.
    const QString html = newPageHtml(name);
    // Parsed only to count the blocks, so that the author list gets one entry for each block of
    // the page, all credited to the current user.
    QTextDocument document;
    document.setHtml(html);
    const QList<PageBlockAuthor> authors(
        document.blockCount(), PageBlockAuthor { currentUserId(), QDateTime::currentSecsSinceEpoch() });
    // Uses the direct save and not the background one, because the list and openPage read the page
    // back right below.
    if (const CommunityPageSync::Outcome outcome
        = m_pageSync->saveLocalVersion(m_communityId, pageId, name, html, authors);
        outcome != CommunityPageSync::Outcome::Saved) {
        m_prompts->warning(this, tr("Create Failed"),
            tr("The page '%1' could not be saved.").arg(name) + QLatin1Char(' ')
                + m_pageSync->localSaveRefusal(outcome));
        return;
    }
    refreshPageList();
    openPage(pageId);
    // openPage may leave another page in the editor, for instance when the user dismisses the
    // question about its unsaved changes. The cursor and the focus of that page are then left
    // alone.
    if (m_currentPageId == pageId) {
        // Typing starts on the body line below the heading.
        QTextEdit* area = m_editor->getCurrentEditor();
        QTextCursor body = area->textCursor();
        body.movePosition(QTextCursor::End);
        area->setTextCursor(body);
        area->setFocus();
    }
    Q_EMIT pageChanged(m_communityId);
    statusBar()->showMessage(tr("Community page '%1' created successfully. Welcome to the community page for %2: "
                                "start adding content below its heading.")
                                 .arg(name, m_communityName),
        5000);
}

void CommunityPagesWindow::deletePage()
{
    if (!checkPermissions()) {
        m_prompts->warning(this, tr("Permission Denied"),
            tr("You do not have permission to delete pages for this community."));
        return;
    }
    QListWidgetItem* item = m_pageList->currentItem();
    if (!item || !(item->flags() & Qt::ItemIsSelectable)) {
        m_prompts->information(this, tr("No Page Selected"), tr("Please select a page to delete."));
        return;
    }
    // Copied now, because refreshPageList deletes the item before the closing message needs its
    // name.
    const QString name = item->text();
    if (!m_prompts->question(this, tr("Delete Community Page"),
            tr("Are you sure you want to delete the community page '%1'?").arg(name))) {
        return;
    }
    // The editor and the list change only after the store has confirmed the deletion, so after a
    // failure the page is still open and still listed.
    if (!m_contentManager
        || !m_contentManager->deleteCommunityPage(m_communityId, item->data(Qt::UserRole).toString())) {
        m_prompts->warning(this, tr("Delete Failed"), tr("Failed to delete community page '%1'.").arg(name));
        return;
    }
    clearEditor();
    refreshPageList();
    Q_EMIT pageChanged(m_communityId);
    statusBar()->showMessage(tr("Community page '%1' deleted successfully").arg(name), 3000);
}

// Returns to the state with no page loaded, which the other methods recognise by the empty
// m_currentPageId. The timer stops because there is nothing left to sync; loadPage starts it again
// if Auto Sync is still ticked.
void CommunityPagesWindow::clearEditor()
{
    const bool wasLoading = m_isLoading;
    // Emptying the editor is reported as a text change too, and must not mark anything as
    // modified.
    m_isLoading = true;
    m_editor->clear();
    m_isLoading = wasLoading;
    m_editor->clearBlockHighlights();
    m_autoSyncTimer->stop();
    m_currentPageId.clear();
    m_blockAuthors.clear();
    m_lastBlockTexts.clear();
    m_isModified = false;
    m_statusText->setText(tr("Select a page to edit or create a new one"));
    updateButtonStates();
}

void CommunityPagesWindow::setCommunity(const QString& communityId, const QString& communityName)
{
    m_communityId = communityId;
    m_communityName = communityName;
    setWindowTitle(tr("Community Pages - %1").arg(communityName));
    // The loaded page's id belongs to the old community. Clearing it keeps it from being paired
    // with the new community id in a save or a sync.
    clearEditor();
    refreshPageList();
    updateButtonStates();
}

void CommunityPagesWindow::onShowEditsToggled(bool checked)
{
    m_showEdits = checked;
    applyEditHighlightsIfEnabled();
}

// Colours go by position: entry 0 of m_blockAuthors colours the first block, entry 1 the second.
// The entries are brought up to date by a load or a save, not while the user types.
void CommunityPagesWindow::applyEditHighlightsIfEnabled()
{
    if (!m_showEdits || m_currentPageId.isEmpty()) {
        m_editor->clearBlockHighlights();
        return;
    }
    QList<QColor> colours;
    colours.reserve(m_blockAuthors.size());
    for (const PageBlockAuthor& author : std::as_const(m_blockAuthors)) {
        colours.append(ContributorColorManager::colorForUser(author.userId));
    }
    m_editor->setBlockHighlightColors(colours);
}

// Serves the Resync button, the timer and loadPage. The request names the community and the
// connected peers, not the page, and nothing is loaded here: versions that arrive are reported
// through pageSaved.
void CommunityPagesWindow::resyncCurrentPage()
{
    if (!m_networkManager || !m_pageSync) {
        statusBar()->showMessage(tr("Network not available -- cannot resync"), 3000);
        return;
    }
    if (m_currentPageId.isEmpty() || m_communityId.isEmpty()) {
        return;
    }
    const QList<PeerInfo> peers = m_networkManager->getConnectedPeers();
    if (peers.isEmpty()) {
        statusBar()->showMessage(tr("No peers connected -- cannot resync"), 3000);
        return;
    }
    QStringList keys;
    for (const PeerInfo& peer : peers) {
        keys.append(peer.peerId);
    }
    m_pageSync->requestSync(m_communityId, keys);
    statusBar()->showMessage(tr("Requesting latest edits from %n peer(s)...", nullptr, int(keys.size())), 3000);
}

void CommunityPagesWindow::onAutoSyncToggled(bool checked)
{
    // With no page loaded the timer stays off even if the box is ticked; loadPage looks at the box
    // and starts it.
    if (checked && !m_currentPageId.isEmpty()) {
        m_autoSyncTimer->start();
    } else {
        m_autoSyncTimer->stop();
    }
}

// Sorts a finished write by whose it is. The window's own save is confirmed and the editor left
// alone; a write of a page that is not open is ignored; a peer's version of the open page is
// loaded, or offered if there is unsaved text; a local version saved in some other way is loaded
// only if nothing is unsaved. Own saves must be checked first, or a confirmation would reload the
// page over text typed since.
void CommunityPagesWindow::onPageSaved(const QString& communityId, const QString& pageId, bool localVersion)
{
    if (communityId != m_communityId || pageId.isEmpty()) {
        return;
    }
    // Only a local version can be this window's save, so for a peer's version the lookup is
    // skipped and the end iterator stands for no match.
    const auto own = localVersion ? m_savesUnderWay.constFind(pageId) : m_savesUnderWay.constEnd();
    if (own != m_savesUnderWay.constEnd()) {
        // This window's save is on the disk. A later save of the page still under way reports
        // in turn; the editor already shows what they write.
        const QString name = *own;
        // Two quick saves of a page share one entry but report twice. At the first report the
        // service is still saving, so the entry stays; the second report removes it. Removing it
        // at once would make the second look like a save from elsewhere.
        if (!m_pageSync || !m_pageSync->isSavingLocalVersion(communityId, pageId)) {
            m_savesUnderWay.erase(own);
        }
        Q_EMIT pageChanged(m_communityId);
        statusBar()->showMessage(tr("Page '%1' saved successfully").arg(name), 3000);
        return;
    }
    // The sync service kept a version of the open page from elsewhere.
    if (pageId != m_currentPageId) {
        return;
    }
    // This window's save follows it to the disk and reports in turn: it is the page's last word.
    if (m_pageSync && m_pageSync->isSavingLocalVersion(communityId, pageId)) {
        return;
    }
    // Loading now would overwrite what the user has typed, so the choice is theirs.
    if (!localVersion && m_isModified) {
        offerNewerVersion(pageId);
        return;
    }
    if (!localVersion) {
        // Nothing typed to lose: the newer version is shown, and the user is told whose it is.
        fillEditor(pageId);
        updateButtonStates();
        applyEditHighlightsIfEnabled();
        statusBar()->showMessage(
            tr("Loaded a newer version by %1. Earlier versions by other editors are in History.")
                .arg(shownEditorOf(pageId)),
            10000);
        return;
    }
    if (m_isModified) {
        statusBar()->showMessage(
            tr("A peer updated this page. Save your changes, then click Resync to merge."), 6000);
        return;
    }
    fillEditor(pageId);
    m_isModified = false;
    updateButtonStates();
    applyEditHighlightsIfEnabled();
    statusBar()->showMessage(tr("Page updated with peer edits"), 3000);
}

// Reads the editor from the stamp in the stored page, so it names the author of the newest version
// on the disk, not of the text in the editor. Without a content manager or an editor in the stamp,
// it gives a general phrase.
QString CommunityPagesWindow::shownEditorOf(const QString& pageId) const
{
    QList<PageBlockAuthor> authors;
    PageVersionStamp stamp;
    if (m_contentManager) {
        PageEditMetadata::strip(
            m_contentManager->loadCommunityPageData(m_communityId, pageId).value(QLatin1String("content")).toString(),
            &authors, &stamp);
    }
    return stamp.editorUserId.isEmpty() ? tr("another editor") : shownName(stamp.editorUserId);
}

// Empty when the loaded page is not in the list.
QString CommunityPagesWindow::currentPageName() const
{
    for (int row = 0; row < m_pageList->count(); ++row) {
        if (m_pageList->item(row)->data(Qt::UserRole).toString() == m_currentPageId) {
            return m_pageList->item(row)->text();
        }
    }
    return QString();
}

void CommunityPagesWindow::offerNewerVersion(const QString& pageId)
{
    // One question at a time: whatever arrives while it is asked is on the disk, and a reload
    // loads the newest.
    if (m_offeringNewerVersion || !m_contentManager) {
        return;
    }
    // Cleared again on each way out of the method, so an early return cannot block later
    // questions.
    const QScopedValueRollback<bool> asking(m_offeringNewerVersion, true);
    // Looked up before the question, since its text and the messages after it all name this
    // editor.
    const QString who = shownEditorOf(pageId);
    const QString text
        = tr("A newer version of this page by %1 arrived while you were editing. Reload shows it, and what you "
             "typed is kept in the page's History, to copy back from. Keep Editing leaves your text here: saving "
             "it makes yours the newest version, and the other one stays in History.")
              .arg(who);
    const int answer
        = m_prompts->choose(this, tr("Newer Version Arrived"), text, { tr("Reload"), tr("Keep Editing") });
    // An answer other than 0 keeps the text in the editor: Keep Editing is 1, and dismissing the
    // question gives a negative number. The page is compared again because another one may have
    // been opened while the question was up, and that one must not be overwritten.
    if (answer != 0 || pageId != m_currentPageId) {
        statusBar()->showMessage(
            tr("A newer version by %1 is saved; you are editing an older one. Click History or reopen the page "
               "to see it.")
                .arg(who));
        return;
    }
    // The typed text has to be in the history before fillEditor replaces it. If it cannot be kept,
    // the method stops here with the text still in the editor and still marked as unsaved.
    if (m_pageSync && !m_pageSync->keepUnsavedText(m_communityId, pageId, currentPageName(), m_editor->toHtml())) {
        m_prompts->warning(this, tr("Text Not Kept"),
            tr("Your unsaved text could not be kept in the page's history, so the newer version was not "
               "loaded. Save your text or copy it elsewhere, then reopen the page."));
        return;
    }
    fillEditor(pageId);
    m_isModified = false;
    updateButtonStates();
    applyEditHighlightsIfEnabled();
    statusBar()->showMessage(tr("Loaded the newer version by %1").arg(who), 6000);
}

// The dialog is not modal, so editing can go on beside it. It gets the versions once, when it is
// opened; versions kept later appear only in a dialog opened after that.
void CommunityPagesWindow::showHistory()
{
    if (m_currentPageId.isEmpty() || !m_pageSync) {
        return;
    }
    auto* dialog = new CommunityPageHistoryDialog(currentPageName(), m_pageSync->history(m_communityId, m_currentPageId),
        [this](const QString& userId) { return shownName(userId); }, this);
    // Frees the dialog when the user closes it; one still open goes with the window, its parent.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

// Acts only on saves recorded by savePage; a failure without an entry in m_savesUnderWay is passed
// over.
void CommunityPagesWindow::onPageNotSaved(const QString& communityId, const QString& pageId)
{
    const auto own = m_savesUnderWay.constFind(pageId);
    if (communityId != m_communityId || own == m_savesUnderWay.constEnd()) {
        return;
    }
    const QString name = *own;
    // The same rule as in onPageSaved: while a later save of the page is under way, the entry
    // stays for its report.
    if (!m_pageSync || !m_pageSync->isSavingLocalVersion(communityId, pageId)) {
        m_savesUnderWay.erase(own);
    }
    // The store keeps the page as it was; the edits are still in the editor, if it shows the
    // page, and count as unsaved again.
    if (pageId == m_currentPageId) {
        // saveBeforeLeaving reads this flag to learn that the write failed and the page must not
        // be left.
        m_isModified = true;
        updateButtonStates();
    }
    // Comes last, when the flag, the entry and the buttons are already right, because the window
    // may handle other events while the message is open.
    m_prompts->warning(this, tr("Save Failed"), tr("The page '%1' could not be saved.").arg(name));
}

// Refusing the event keeps the window open with its text. It is accepted when nothing is unsaved,
// when the user discards the changes, or when the save has reached the disk.
void CommunityPagesWindow::closeEvent(QCloseEvent* event)
{
    qDebug().noquote() << "[CommunityPagesWindow] closeEvent - m_isModified:" << m_isModified
                       << "page:" << m_currentPageId;
    if (m_isModified) {
        const int answer = m_prompts->choose(this, tr("Unsaved Changes"),
            tr("You have unsaved changes. Do you want to save before closing?"), { tr("Save"), tr("Discard") });
        // For Save, answer 0, closing depends on saveBeforeLeaving; for Discard, answer 1, the
        // window closes; a dismissed question gives neither number and cancels the close.
        if (answer == 0 ? !saveBeforeLeaving() : answer != 1) {
            event->ignore();
            return;
        }
    }
    // A closed window may live on until it is destroyed, and would otherwise go on asking the
    // peers at each interval.
    m_autoSyncTimer->stop();
    Q_EMIT windowCloseRequested();
    event->accept();
}
