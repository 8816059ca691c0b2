/*
 * Builds the window for writing pages and carries a page from the list into the editor and back
 * into the store. A selection change saves the page being left and then loads the new one; typing
 * marks the page unsaved and arms two timers that end in the same store call. m_currentPageId
 * tells what is open: while it is empty, loading, saving and the auto-save timers do nothing. A
 * save has two stages, the handover in storeCurrentPage() and the outcome in onPageSaved().
 * Rebuilding the list closes the open page, so a caller that wants it back must select it again.
 */
#include "ui/pages/pageswindow.h"

#include "ui/icons/uiicons.h"

#include "content/contentmanager.h"
#include "content/pageattachmentmanager.h"
#include "ui/main/mainwindowpointer.h"
#include "ui/main/tilemainwindow.h"
#include "ui/main/universalsettingswidget.h"
#include "ui/pages/pageprompts.h"
#include "ui/pages/richtexteditor.h"

#include "ui_pageswindow.h"

#include <QCloseEvent>
#include <QDebug>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>

namespace {

const QString s_noPageOpen = QStringLiteral("Select a page to edit or create a new one");
// The Save button's look when nothing is pending; s_unsavedStyle replaces it while edits wait.
// updateButtonStates() picks between the two.
const QString s_savedStyle = QStringLiteral("QPushButton { background-color: #2471a3; color: white; "
                                            "font-weight: bold; padding: 8px 16px; border-radius: "
                                            "5px; }QPushButton:hover { background-color: #1f618d; "
                                            "}QPushButton:pressed { background-color: #1f618d; }");
const QString s_unsavedStyle = QStringLiteral("QPushButton { background-color: #a04000; color: white; "
                                              "font-weight: bold; padding: 8px 16px; border-radius: "
                                              "5px; }QPushButton:hover { background-color: #873600; "
                                              "}QPushButton:pressed { background-color: #ba4a00; }");

// saveWindowState() and restoreWindowState() must open the same settings, so both take the two
// names from here. Changing either one makes the window forget its stored size and position.
const QString s_settingsOrganisation = QStringLiteral("ZirovaNet");
const QString s_settingsApplication = QStringLiteral("PagesWindow");

} // namespace

// The order of the steps matters. The timers exist before setupUI() connects the editor, because a
// text change or a load uses them at once. setupUI() creates the editor and the preview button
// that updateButtonStates() reads, and the list is filled last, when all of these are in place.
// Without a content manager the window still opens, with an empty list.
PagesWindow::PagesWindow(ContentManager* contentManager, QWidget* parent)
    : QMainWindow(parent)
    , m_ui(new Ui::PagesWindow)
    , m_contentManager(contentManager)
{
    m_ui->setupUi(this);
    // Qt::Window makes this a top-level window even when it has a parent widget.
    setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setMinimumSize(600, 400);

    // Both save timers are single-shot: after firing they stay quiet until the next edit starts
    // them.
    m_autoSaveTimer = new QTimer(this);
    m_autoSaveTimer->setSingleShot(true);
    connect(m_autoSaveTimer, &QTimer::timeout, this, &PagesWindow::onAutoSaveTimeout);
    m_maxTypingTimer = new QTimer(this);
    m_maxTypingTimer->setSingleShot(true);
    connect(m_maxTypingTimer, &QTimer::timeout, this, &PagesWindow::onMaxTypingTimeout);
    if (m_contentManager) {
        connect(m_contentManager, &ContentManager::userPageSaved, this, &PagesWindow::onPageSaved);
        // The list is always the signed-in user's: edits of the user who leaves are stored
        // as theirs, and the next user's pages are listed in place of them.
        connect(m_contentManager, &ContentManager::currentUserChanging, this, &PagesWindow::savePendingEdits);
        connect(m_contentManager, &ContentManager::currentUserChanged, this, &PagesWindow::onCurrentUserChanged);
    }
    m_sharedPageTimer = new QTimer(this);
    m_sharedPageTimer->setSingleShot(true);
    m_sharedPageTimer->setInterval(SharedPageTimeoutMs);
    connect(m_sharedPageTimer, &QTimer::timeout, this, &PagesWindow::onSharedPageTimeout);

    setupUI();
    setupMenuBar();
    setupKeyboardShortcuts();
    restoreWindowState();
    refreshPageList();
}

PagesWindow::~PagesWindow()
{
    // Quitting must not lose what was typed since the last save.
    savePendingEdits();
    saveWindowState();
    // Freed last, because the two calls above still reach widgets through the form. The widgets
    // themselves are children of the window and are destroyed by its base class.
    delete m_ui;
}

void PagesWindow::setupUI()
{
    // Created without a parent: adding it to the form's layout makes it a child of the widget that
    // holds the layout, which then owns it.
    m_editor = new RichTextEditor;
    m_editor->setEditorMode(RichTextEditor::Editable);
    m_ui->editorLayout->addWidget(m_editor);

    m_previewButton = new QPushButton(UiIcons::icon(UiIcons::Preview), tr("Preview"), this);
    m_previewButton->setObjectName(QStringLiteral("previewButton"));
    m_previewButton->setToolTip(tr("Preview this page as other users would see it (with video playback)"));
    m_previewButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #2471a3; color: white; font-weight: bold; padding: 3px 12px; "
        "border-radius: 4px; font-size: 12px; }QPushButton:hover { background-color: #1f618d; "
        "}QPushButton:pressed { background-color: #1a6fa0; }QPushButton:disabled { background-color: "
        "#bdc3c7; }"));
    m_previewButton->setMaximumHeight(25);
    m_previewButton->setEnabled(false);

    // The form places the label alone, so it is taken out and put back in a row shared with the
    // preview button. The new row is created while the label still has its old parent; adding the
    // label to headerLayout moves it under the row. If the layout is not a vertical box, the label
    // stays where the form put it.
    if (auto* rightLayout = qobject_cast<QVBoxLayout*>(m_ui->editorLabel->parentWidget()->layout())) {
        rightLayout->removeWidget(m_ui->editorLabel);
        auto* header = new QWidget(m_ui->editorLabel->parentWidget());
        auto* headerLayout = new QHBoxLayout(header);
        headerLayout->setContentsMargins(0, 0, 0, 0);
        headerLayout->setSpacing(8);
        headerLayout->addWidget(m_ui->editorLabel);
        headerLayout->addStretch();
        headerLayout->addWidget(m_previewButton);
        header->setMaximumHeight(28);
        rightLayout->insertWidget(0, header);
    }

    // The settings widget needs the main window: the parent if it is one, otherwise the global
    // pointer. With neither, the corner stays empty and m_settingsWidget stays null.
    TileMainWindow* mainWindow = qobject_cast<TileMainWindow*>(parentWidget());
    if (!mainWindow) {
        mainWindow = g_mainWindow;
    }
    if (mainWindow) {
        m_settingsWidget = new UniversalSettingsWidget(mainWindow, this);
        auto* corner = new QWidget(this);
        auto* cornerLayout = new QHBoxLayout(corner);
        cornerLayout->setContentsMargins(0, 5, 10, 0);
        cornerLayout->addStretch();
        cornerLayout->addWidget(m_settingsWidget);
        menuBar()->setCornerWidget(corner, Qt::TopRightCorner);
    }

    statusBar()->showMessage(tr("Ready - Use Ctrl+N, Ctrl+S, Delete, and F11"));

    // Selecting a row is what opens a page. The Load button below calls loadPage() directly and so
    // works on the page that is already open.
    connect(m_ui->pageList, &QListWidget::itemSelectionChanged, this, &PagesWindow::onPageSelectionChanged);
    connect(m_ui->newPageButton, &QPushButton::clicked, this, &PagesWindow::createNewPage);
    connect(m_ui->deletePageButton, &QPushButton::clicked, this, &PagesWindow::deletePage);
    connect(m_ui->savePageButton, &QPushButton::clicked, this, &PagesWindow::savePage);
    connect(m_ui->loadPageButton, &QPushButton::clicked, this, &PagesWindow::loadPage);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_ui->copyShareLinkButton, &QPushButton::clicked, this, &PagesWindow::copyShareLink);
    connect(m_ui->openShareLinkButton, &QPushButton::clicked, this, &PagesWindow::openShareLink);
    connect(m_ui->permissionsButton, &QPushButton::clicked, this, &PagesWindow::showPagePermissions);
    connect(m_previewButton, &QPushButton::clicked, this, &PagesWindow::previewPage);
    m_ui->pageList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_ui->pageList, &QListWidget::customContextMenuRequested, this, &PagesWindow::showPageListMenu);
    connect(m_editor, &RichTextEditor::pageLinkClicked, this, &PagesWindow::openShareCode);
    connect(m_editor, &RichTextEditor::textChanged, this, &PagesWindow::onEditorTextChanged);
    connect(m_editor, &RichTextEditor::saveRequested, this, &PagesWindow::savePage);
    // Must come after the editor and the preview button are created, since it reads both without a
    // null check.
    updateButtonStates();
}

void PagesWindow::setupMenuBar()
{
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* exportAction = file->addAction(tr("&Export Page..."), this, &PagesWindow::exportPage);
    exportAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+E")));
    QAction* importAction = file->addAction(tr("&Import Page..."), this, &PagesWindow::importPage);
    // Ctrl+I is the editor's Italic; one key may not mean two things in this window.
    importAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+I")));
}

void PagesWindow::setupKeyboardShortcuts()
{
    // Makes a shortcut owned by the window, so the returned pointers need no delete. Window
    // context lets a key work whichever child has the focus, unless that child claims the key for
    // itself first. The slot type takes no arguments, so a slot with parameters does not fit here.
    const auto shortcut = [this](const QKeySequence& keys, void (PagesWindow::*slot)()) {
        auto* created = new QShortcut(keys, this);
        created->setContext(Qt::WindowShortcut);
        connect(created, &QShortcut::activated, this, slot);
        return created;
    };
    m_newPageShortcut = shortcut(QKeySequence::New, &PagesWindow::createNewPage);
    m_saveShortcut = shortcut(QKeySequence::Save, &PagesWindow::savePage);
    m_deleteShortcut = shortcut(QKeySequence::Delete, &PagesWindow::deletePage);
    m_maximizeShortcut = shortcut(QKeySequence(Qt::Key_F11), &PagesWindow::toggleMaximized);
    m_ui->newPageButton->setToolTip(tr("Create a new page (Ctrl+N)"));
    m_ui->savePageButton->setToolTip(tr("Save current page (Ctrl+S)"));
    m_ui->deletePageButton->setToolTip(tr("Delete selected page (Delete)"));
    m_ui->loadPageButton->setToolTip(tr("Load selected page"));
}

// ---- managers ----

void PagesWindow::setFollowManager(FollowManager* manager)
{
    m_followManager = manager;
}

void PagesWindow::setAttachmentManager(PageAttachmentManager* manager)
{
    m_attachmentManager = manager;
    // The editor needs the manager too; setting just the member would leave the editor with its
    // former one.
    m_editor->setAttachmentManager(manager);
}

void PagesWindow::setAttachmentTransferManager(AttachmentTransferManager* manager)
{
    m_transferManager = manager;
}

void PagesWindow::setSafetyCheck(SafetyCheck check)
{
    m_pageGate.setCheck(std::move(check));
}

void PagesWindow::setSharedPageTimeoutMs(int milliseconds)
{
    // If a request is already waiting, Qt starts its running timer over with the new interval.
    m_sharedPageTimer->setInterval(milliseconds);
}

void PagesWindow::setPrompts(PagePrompts* prompts)
{
    // Null is allowed here: prompts() then falls back to the standard ones. The editor is handed
    // the same pointer, so window and editor ask through the same prompts.
    m_prompts = prompts;
    m_editor->setPrompts(prompts);
}

PagePrompts& PagesWindow::prompts() const
{
    return m_prompts ? *m_prompts : PagePrompts::standardPages();
}

// ---- the page list ----

void PagesWindow::refreshPageList()
{
    // The open page's edits are stored before its row goes away.
    savePendingEdits();
    // Without the blocker, clearing a selected row would run onPageSelectionChanged() in the
    // middle of the rebuild. Since the signal is held back, the open page is closed by hand below.
    // No row is selected afterwards.
    const QSignalBlocker blocker(m_ui->pageList);
    m_ui->pageList->clear();
    if (!m_currentPageId.isEmpty()) {
        // Emptied before the editor is cleared: onEditorTextChanged() then finds no open page and
        // does not start an auto-save for the vanishing text.
        m_currentPageId.clear();
        m_editor->clear();
        m_ui->editorLabel->setText(s_noPageOpen);
        statusBar()->showMessage(tr("Ready - Select a page or create a new one"), 2000);
    }
    if (m_contentManager) {
        for (const ContentManager::PageVisibilityInfo& page :
            m_contentManager->getUserPagesWithVisibility()) {
            // Passing the list as parent appends the item and gives the list ownership, so clear()
            // deletes it. Item pointers must not be kept across a refresh.
            auto* item = new QListWidgetItem(page.name, m_ui->pageList);
            if (page.visibility == QLatin1String("private")) {
                item->setIcon(UiIcons::icon(UiIcons::Lock));
                item->setToolTip(tr("Private: only you and the users you allow can see this page."));
            }
            // The id under UserRole is what selection, deletion, export and permissions read back;
            // names need not be unique. The name is stored beside it for currentItemName().
            item->setData(Qt::UserRole, page.pageId);
            item->setData(Qt::UserRole + 1, page.name);
        }
    }
    updateButtonStates();
}

bool PagesWindow::selectPage(const QString& pageId)
{
    for (int row = 0; row < m_ui->pageList->count(); ++row) {
        if (m_ui->pageList->item(row)->data(Qt::UserRole).toString() == pageId) {
            // Making the row current emits the selection signal, and that loads the page. If the
            // row is already current and selected, nothing changes and the page is not loaded
            // again.
            m_ui->pageList->setCurrentRow(row);
            return true;
        }
    }
    return false;
}

QString PagesWindow::currentItemName() const
{
    const QListWidgetItem* item = m_ui->pageList->currentItem();
    if (!item) {
        return QString();
    }
    // The stored name wins over the text shown in the row; the row's text serves when no name was
    // stored.
    const QString name = item->data(Qt::UserRole + 1).toString();
    return name.isEmpty() ? item->text() : name;
}

void PagesWindow::showPageListMenu(const QPoint& position)
{
    // The position is in the coordinates of the list's viewport, which is why the viewport also
    // maps it to the screen below. A click beside the rows opens no menu.
    if (!m_ui->pageList->itemAt(position)) {
        return;
    }
    auto* menu = new QMenu(this);
    menu->addAction(UiIcons::icon(UiIcons::Lock), tr("Permissions..."), this, &PagesWindow::showPagePermissions);
    prompts().runMenu(menu, m_ui->pageList->viewport()->mapToGlobal(position));
    // Deleted once control is back in the event loop, so an action that is still being handled
    // does not lose its menu.
    menu->deleteLater();
}

// While this runs, the list already points at the new row but m_currentPageId and
// m_currentPageName still describe the old page. Saving has to happen in that gap; once the two
// members are overwritten, the editor's text would be stored under the wrong page.
void PagesWindow::onPageSelectionChanged()
{
    const QListWidgetItem* item = m_ui->pageList->currentItem();
    const QString nextPageId = item ? item->data(Qt::UserRole).toString() : QString();
    if (nextPageId != m_currentPageId) {
        // The page being left keeps its edits.
        savePendingEdits();
    }
    if (item) {
        m_currentPageId = nextPageId;
        const QString name = currentItemName();
        // Kept for storeCurrentPage(), which cannot ask the list for the name because the current
        // row may have moved on by then.
        m_currentPageName = name;
        m_ui->editorLabel->setText(tr("Editing: ") + name);
        statusBar()->showMessage(tr("Loaded page: %1").arg(name), 2000);
        loadPage();
    } else {
        m_currentPageId.clear();
        m_editor->clear();
        m_ui->editorLabel->setText(s_noPageOpen);
        statusBar()->showMessage(tr("Ready - Select a page or create a new one"), 2000);
    }
    updateButtonStates();
}

// ---- loading and saving ----

void PagesWindow::loadPage()
{
    if (m_currentPageId.isEmpty()) {
        return;
    }
    // Drops a repeated request for the page that was just loaded. A second call 400 ms after the
    // first returns here, while one after 1000 ms reads the store again.
    if (!m_lastLoadedPageId.isEmpty() && m_lastLoadedPageId == m_currentPageId && m_lastLoadTimer.isValid()
        && m_lastLoadTimer.elapsed() <= 999) {
        qDebug() << "PagesWindow::loadPage - Skipping duplicate load for page" << m_currentPageId;
        return;
    }
    if (!m_contentManager) {
        return;
    }
    // Missing keys give empty text, so a page the store does not have shows as an empty editor.
    const QJsonObject page = m_contentManager->loadUserPageData(m_currentPageId);
    const QString content = page.value(QStringLiteral("content")).toString();
    const QString format = page.value(QStringLiteral("format")).toString();
    m_editor->setCurrentPageId(m_currentPageId);
    // Any format other than "html", including none, is read as Markdown. storeCurrentPage() writes
    // HTML, so a Markdown page becomes an HTML page with its first save.
    if (format == QLatin1String("html")) {
        m_editor->setHtml(content);
    } else {
        m_editor->setMarkdown(content);
    }
    // What is shown now is what is stored: nothing is pending any more.
    m_hasUnsavedChanges = false;
    // Filling the editor can report a text change, which starts both timers through
    // onEditorTextChanged(). Stopping them afterwards keeps a mere load from being saved as an
    // edit.
    m_autoSaveTimer->stop();
    m_maxTypingTimer->stop();
    m_lastLoadedPageId = m_currentPageId;
    m_lastLoadTimer.restart();
    updateButtonStates();
}

// Callers make sure that a page is open; this method does not check the id itself. On refusal it
// leaves the unsaved flag and the timers as they are.
bool PagesWindow::storeCurrentPage()
{
    // The row may already be another page's while the page being left is stored.
    const QString name = m_currentPageName;
    if (!m_contentManager) {
        return false;
    }
    // The attachment list is taken afresh at each save; without an attachment manager an empty
    // list goes with the page.
    const QJsonArray attachments
        = m_attachmentManager ? m_attachmentManager->getAttachments(m_currentPageId) : QJsonArray();
    if (!m_contentManager->saveUserPageInBackground(
            m_currentPageId, name, m_editor->toHtml(), QStringLiteral("html"), attachments)) {
        qWarning() << "[PagesWindow] The page store did not save page" << m_currentPageId;
        statusBar()->showMessage(
            tr("Could not save page '%1'. Your edits are kept in the editor; saving will be tried again.")
                .arg(name),
            5000);
        return false;
    }
    // Remembered by id so that onPageSaved() can name the page even when the user has moved on to
    // another one.
    m_namesBeingSaved.insert(m_currentPageId, name);
    // Cleared at the handover, not when the write is done. Text typed while the write runs sets
    // the flag again and is saved by a later call; a failed write sets it again in onPageSaved().
    m_hasUnsavedChanges = false;
    m_editor->setModified(false);
    m_autoSaveTimer->stop();
    m_maxTypingTimer->stop();
    updateButtonStates();
    return true;
}

void PagesWindow::onPageSaved(const QString& pageId, bool ok, const QString& errorText)
{
    const QString name = m_namesBeingSaved.value(pageId);
    // Success leaves the unsaved flag alone, because the user may have typed more since the
    // handover.
    if (ok) {
        Q_EMIT pageChanged();
        statusBar()->showMessage(tr("Page '%1' saved successfully").arg(name.isEmpty() ? pageId : name), 3000);
        return;
    }
    qWarning() << "[PagesWindow] The page store could not write page" << pageId << errorText;
    // The editor shows another page by now, so its unsaved flag must not be touched. The message
    // has no time limit and stays until another one replaces it.
    if (pageId != m_currentPageId) {
        statusBar()->showMessage(tr("Could not save page '%1': %2").arg(name.isEmpty() ? pageId : name, errorText));
        return;
    }
    // The editor still holds the edits: they count as unsaved and the next save tries again.
    m_hasUnsavedChanges = true;
    updateButtonStates();
    statusBar()->showMessage(
        tr("Could not save page '%1'. Your edits are kept in the editor; saving will be tried again.")
            .arg(name.isEmpty() ? pageId : name),
        5000);
}

void PagesWindow::savePage()
{
    if (m_currentPageId.isEmpty() || !m_ui->pageList->currentItem()) {
        return;
    }
    if (!storeCurrentPage()) {
        // Try again after the next pause rather than lose the edits.
        m_hasUnsavedChanges = true;
        updateButtonStates();
    }
}

bool PagesWindow::savePendingEdits()
{
    // Either sign of a change is enough: the window's own flag or the editor's modified state.
    // Having nothing to save counts as success.
    if (m_currentPageId.isEmpty() || !(m_hasUnsavedChanges || m_editor->isModified())) {
        return true;
    }
    return storeCurrentPage();
}

void PagesWindow::onCurrentUserChanged()
{
    // Whatever the editor still holds was the previous user's, stored as theirs when the user
    // was changing: none of it may be saved into the pages of the user who comes next.
    m_autoSaveTimer->stop();
    m_maxTypingTimer->stop();
    m_hasUnsavedChanges = false;
    // Emptied before refreshPageList(), which starts with savePendingEdits(): with no page open,
    // that call returns at once. The refresh then skips its own reset as well, so editor and label
    // are cleared here.
    m_currentPageId.clear();
    m_currentPageName.clear();
    // Forgotten so that loadPage() does not take a page of the next user with the same id for a
    // duplicate load.
    m_lastLoadedPageId.clear();
    m_editor->clear();
    m_editor->setModified(false);
    m_ui->editorLabel->setText(s_noPageOpen);
    refreshPageList();
}

// ---- auto-save ----

void PagesWindow::onEditorTextChanged()
{
    if (!m_currentPageId.isEmpty()) {
        m_hasUnsavedChanges = true;
        // Each change starts the idle delay over. With edits at 0, 1.5 and 3 seconds and then a
        // pause, the save comes at 5 seconds.
        m_autoSaveTimer->start(IdleSaveMs);
        // Started by the first unsaved edit and not pushed back by later ones. Someone who types
        // without a two-second pause is therefore still saved after 60 seconds; the save stops
        // both timers and the next edit starts a new round.
        if (!m_maxTypingTimer->isActive()) {
            m_maxTypingTimer->start(TypingSaveMs);
        }
    }
    updateButtonStates();
}

void PagesWindow::onAutoSaveTimeout()
{
    // A timeout that finds nothing pending, or no open page, has nothing to write.
    if (!m_hasUnsavedChanges || m_currentPageId.isEmpty()) {
        return;
    }
    qDebug() << "[PagesWindow] Auto-saving page after 2 seconds of inactivity";
    savePage();
}

void PagesWindow::onMaxTypingTimeout()
{
    if (!m_hasUnsavedChanges || m_currentPageId.isEmpty()) {
        return;
    }
    qDebug() << "[PagesWindow] Auto-saving page after 60 seconds of continuous typing";
    savePage();
}

// ---- controls ----

void PagesWindow::updateButtonStates()
{
    // Deleting, sharing and permissions act on the current row, while saving and previewing act on
    // the open page, so the two conditions are kept apart.
    const bool hasRow = m_ui->pageList->currentItem() != nullptr;
    const bool pageOpen = !m_currentPageId.isEmpty();
    m_ui->deletePageButton->setEnabled(hasRow);
    m_ui->savePageButton->setEnabled(pageOpen && (m_editor->isModified() || m_hasUnsavedChanges));
    // Sharing also needs a network manager or a message transport, so the button stays off until
    // one of them is set.
    m_ui->copyShareLinkButton->setEnabled(hasRow && (m_networkManager || m_transport));
    m_ui->permissionsButton->setEnabled(hasRow);
    m_previewButton->setEnabled(pageOpen);
    const bool unsaved = m_hasUnsavedChanges && pageOpen;
    m_ui->savePageButton->setText(unsaved ? tr("Save *") : tr("Save"));
    m_ui->savePageButton->setStyleSheet(unsaved ? s_unsavedStyle : s_savedStyle);
    // With unsaved edits in a page named Recipes the label reads "Editing: Recipes *"; the star
    // goes away once the page is handed to the store.
    if (hasRow && pageOpen) {
        m_ui->editorLabel->setText(
            tr("Editing: ") + currentItemName() + (unsaved ? QStringLiteral(" *") : QString()));
    }
}

void PagesWindow::toggleMaximized()
{
    if (isMaximized()) {
        showNormal();
        statusBar()->showMessage(tr("Window restored"), 2000);
    } else {
        showMaximized();
        statusBar()->showMessage(tr("Window maximized"), 2000);
    }
}

// ---- window state ----

void PagesWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides the window, but what was typed is stored now.
    savePendingEdits();
    QMainWindow::closeEvent(event);
}

void PagesWindow::saveWindowState()
{
    QSettings settings(s_settingsOrganisation, s_settingsApplication);
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    // The version number 0 must equal the one given to restoreState(), or Qt refuses the stored
    // state. Raise both together.
    settings.setValue(QStringLiteral("windowState"), saveState(0));
    settings.setValue(QStringLiteral("maximized"), isMaximized());
}

void PagesWindow::restoreWindowState()
{
    QSettings settings(s_settingsOrganisation, s_settingsApplication);
    const QByteArray geometry = settings.value(QStringLiteral("geometry")).toByteArray();
    // The default size serves the first start as well as stored data that Qt cannot read.
    if (geometry.isEmpty() || !restoreGeometry(geometry)) {
        // Wide enough for the editor's whole toolbar next to the page list.
        resize(1024, 680);
    }
    const QByteArray state = settings.value(QStringLiteral("windowState")).toByteArray();
    if (!state.isEmpty()) {
        restoreState(state, 0);
    }
    setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    // Comes last because changing window flags hides a widget. showMaximized() also makes the
    // window visible.
    if (settings.value(QStringLiteral("maximized"), false).toBool()) {
        showMaximized();
    }
}
