/*
 * Assembles the preferences window and keeps its category list, page stack and page contents in
 * step. The constructor builds the widgets, connects them, selects the User page and only then
 * restores the saved geometry. Every selection, by click or by call, ends in setActiveCategory(),
 * which moves the list and the stack to the same index and refreshes that page. This works only
 * while the list entries, the stacked pages and the Category values share one order. Page signals
 * are passed on as the window's own, and the geometry is written when the window is destroyed.
 */
#include "ui/settings/usersettingswindow.h"

#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"
#include "overlay/overlaymanager.h"
#include "overlay/thirdpartytoolmanager.h"
#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/parentalcontrolmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/mainwindowpointer.h"
#include "ui/main/tilemainwindow.h"
#include "ui/main/universalsettingswidget.h"
#include "ui/main/windowgeometry.h"
#include "ui/settings/adminpreferencespage.h"
#include "ui/settings/safetypreferencespage.h"
#include "ui/settings/storagepreferencespage.h"
#include "ui/settings/toolspreferencespage.h"
#include "ui/settings/userpreferencespage.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Gives loading and saving the same settings location. QSettings cannot be copied; returning the
// temporary directly works because C++17 constructs it in the caller's place.
QSettings windowSettings()
{
    return QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"));
}

// Used by the constructor and again by restoreWindowState(), so both give the window the same
// buttons. It makes a plain window with minimize and maximize buttons, not a dialog.
const Qt::WindowFlags s_windowFlags
    = Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

} // namespace

UserSettingsWindow::UserSettingsWindow(NetworkManager* networkManager,
    ContentPermissionManager* contentPermissionManager, AgeVerificationManager* ageVerificationManager,
    ParentalControlManager* parentalControlManager, EnhancedContentManager* enhancedContentManager,
    OverlayManager* overlayManager, ThirdPartyToolManager* toolManager, GlobalIdentityManager* identityManager,
    BlockchainStorage* ledgerStore, QWidget* parent, AccountPrompts* prompts)
    // Always a window of its own: a parent would tie its lifetime and position to another window.
    : QDialog(nullptr)
    , m_networkManager(networkManager)
    , m_overlayManager(overlayManager)
    , m_toolManager(toolManager)
    , m_contentPermissionManager(contentPermissionManager)
    , m_ageVerificationManager(ageVerificationManager)
    , m_parentalControlManager(parentalControlManager)
    , m_enhancedContentManager(enhancedContentManager)
    , m_identityManager(identityManager)
    , m_ledgerStore(ledgerStore)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
{
    Q_UNUSED(parent)
    setWindowTitle(tr("ZirovaNet Preferences"));
    setMinimumSize(700, 440);
    // The size used when no geometry has been saved; restoreWindowState() runs last and replaces
    // it otherwise.
    resize(800, 560);
    setWindowFlags(s_windowFlags);
    setModal(false);
    buildUi();
    connectSignals();
    setActiveCategory(User);
    restoreWindowState();
}

// The widget is still intact while this body runs, so its geometry can be read here. Closing the
// window does not save by itself.
UserSettingsWindow::~UserSettingsWindow()
{
    saveWindowState();
}

// Creates all widgets and pages. It must run before connectSignals() and setActiveCategory(),
// which use the page pointers without checking them.
void UserSettingsWindow::buildUi()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(12);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(tr("Preferences"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    header->addWidget(title);
    header->addStretch();
    TileMainWindow* mainWindow = nullptr;
    for (QWidget* ancestor = parentWidget(); ancestor && !mainWindow; ancestor = ancestor->parentWidget()) {
        mainWindow = qobject_cast<TileMainWindow*>(ancestor);
    }
    if (!mainWindow) {
        mainWindow = g_mainWindow;
    }
    // Without a main window the header gets no menu button and settingsButton() returns null, so
    // its callers have to check.
    if (mainWindow) {
        // This window is already open: its menu offers the layouts and the main window only.
        m_settingsButton = new UniversalSettingsWidget(mainWindow, this);
        m_settingsButton->showUserSettingsEntry = false;
        // Comes after the flag, so that the menu is brought up to date with the entry left out.
        m_settingsButton->updateMenu();
        header->addWidget(m_settingsButton);
    }
    outer->addLayout(header);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    outer->addWidget(separator);

    auto* body = new QHBoxLayout();
    body->setSpacing(12);
    m_categoryList = new QListWidget(this);
    m_categoryList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_categoryList->setFixedWidth(220);
    // The order must match the Category values and the page list below: Tools is 2, so it is the
    // third entry here and the third page there.
    m_categoryList->addItems({ tr("User"), tr("Safety"), tr("Tools"), tr("Admin"), tr("Storage") });
    body->addWidget(m_categoryList);
    m_pageStack = new QStackedWidget(this);
    body->addWidget(m_pageStack, 1);

    // The pages are created without a parent; each gets its owner further down, when its scroll
    // area takes it over.
    m_userPage = new UserPreferencesPage(nullptr, m_prompts);
    m_userPage->setIdentityManager(m_identityManager);
    m_safetyPage = new SafetyPreferencesPage(m_contentPermissionManager, m_ageVerificationManager,
        m_parentalControlManager, m_enhancedContentManager, nullptr, m_prompts);
    // The weak pointer is copied into the callback, so the callback outlives neither check: it
    // gives an empty id once the manager is gone or while there is no valid identity. The user is
    // looked up at each call, so a change of identity is picked up.
    const QPointer<GlobalIdentityManager> identities = m_identityManager;
    m_safetyPage->setCurrentUserIdSource([identities] {
        return identities && identities->hasValidIdentity() ? identities->getCurrentIdentity().userId : QString();
    });
    m_toolsPage = new ToolsPreferencesPage(
        m_networkManager, m_overlayManager, m_toolManager, m_ledgerStore, nullptr, m_prompts);
    m_adminPage = new AdminPreferencesPage(m_networkManager, m_identityManager, m_ledgerStore, nullptr);
    m_storagePage = new StoragePreferencesPage(nullptr, m_prompts);

    // Stacked in this order, which decides the index that each category opens.
    const QList<QWidget*> pages { m_userPage, m_safetyPage, m_toolsPage, m_adminPage, m_storagePage };
    for (QWidget* page : pages) {
        auto* scrollArea = new QScrollArea(this);
        scrollArea->setWidget(page);
        scrollArea->setWidgetResizable(true);
        scrollArea->setFrameShape(QFrame::NoFrame);
        // With no horizontal bar, the resizable page has to fit the width of the stack; only its
        // height can scroll.
        scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Names each area after its page's class, for example "scrollArea_UserPreferencesPage", so
        // it can be found by object name.
        scrollArea->setObjectName(QStringLiteral("scrollArea_%1").arg(QLatin1String(page->metaObject()->className())));
        m_pageStack->addWidget(scrollArea);
    }
    outer->addLayout(body, 1);

    auto* footer = new QHBoxLayout();
    footer->addStretch();
    auto* closeButton = new QPushButton(tr("Close"), this);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(closeButton);
    outer->addLayout(footer);
}

// The pages' requests are connected signal to signal, so the owner of the window need not know the
// pages. Changed settings pass through forwardSettingsChanged().
void UserSettingsWindow::connectSignals()
{
    connect(m_categoryList, &QListWidget::currentRowChanged, this, &UserSettingsWindow::handleCategorySelection);
    connect(m_userPage, &UserPreferencesPage::settingsChanged, this, &UserSettingsWindow::forwardSettingsChanged);
    connect(m_safetyPage, &SafetyPreferencesPage::settingsChanged, this, &UserSettingsWindow::forwardSettingsChanged);
    connect(m_safetyPage, &SafetyPreferencesPage::openSafetySettingsRequested, this,
        &UserSettingsWindow::openSafetySettingsRequested);
    connect(m_toolsPage, &ToolsPreferencesPage::openToolManagerRequested, this,
        &UserSettingsWindow::openToolManagerRequested);
    connect(m_toolsPage, &ToolsPreferencesPage::ledgerReset, this, &UserSettingsWindow::ledgerReset);
    connect(m_adminPage, &AdminPreferencesPage::openAdminConsoleRequested, this,
        &UserSettingsWindow::openAdminConsoleRequested);
    connect(m_storagePage, &StoragePreferencesPage::settingsChanged, this,
        &UserSettingsWindow::forwardSettingsChanged);
    // The network manager may be null, and then the user page refreshes only when it is selected.
    // When connected, a loaded user name refreshes it even while another page is in front.
    if (m_networkManager) {
        connect(m_networkManager, &NetworkManager::usernameLoaded, this, [this](const QString&) {
            m_userPage->refreshPage();
        });
        connect(m_networkManager, &NetworkManager::adminVerboseLoggingChanged, this,
            [this](bool enabled, const QString& adminName, qint64) {
                m_userPage->handleRemoteVerboseLoggingChange(enabled, adminName);
            });
    }
}

void UserSettingsWindow::setActiveCategory(int index)
{
    if (!m_categoryList || !m_pageStack) {
        return;
    }
    // An index outside the stack falls back to User. With five pages that covers 5 and above, and
    // also the -1 that the list reports when it has no current row.
    if (index < 0 || index >= m_pageStack->count()) {
        index = User;
    }
    // The list's signal is blocked while its row follows, so one selection refreshes its page
    // once, whether it came from a click or from here.
    const QSignalBlocker blocker(m_categoryList);
    m_categoryList->setCurrentRow(index);
    m_pageStack->setCurrentIndex(index);
    refreshPageAt(index);
}

void UserSettingsWindow::handleCategorySelection(int row)
{
    setActiveCategory(row);
}

// The stack holds scroll areas and the pages have no common type here that offers refreshPage(),
// so the index is matched to each page by hand. A new category needs a case here as well.
void UserSettingsWindow::refreshPageAt(int index)
{
    switch (index) {
    case User:
        m_userPage->refreshPage();
        break;
    case Safety:
        m_safetyPage->refreshPage();
        break;
    case Tools:
        m_toolsPage->refreshPage();
        break;
    case Admin:
        m_adminPage->refreshPage();
        break;
    case Storage:
        m_storagePage->refreshPage();
        break;
    default:
        break;
    }
}

// The page is selected and refreshed before the window is shown. A value outside the enum leaves
// the current page in place, but the window still opens.
void UserSettingsWindow::showCategory(Category category)
{
    switch (category) {
    case User:
    case Safety:
    case Tools:
    case Admin:
    case Storage:
        setActiveCategory(category);
        break;
    }
    show();
    // show() alone does not bring a window that is already open to the front or give it the focus.
    raise();
    activateWindow();
}

// The cache manager is handed straight to the user page; the window keeps no pointer to it.
void UserSettingsWindow::setContentCacheManager(ContentCacheManager* manager)
{
    m_userPage->setContentCacheManager(manager);
}

void UserSettingsWindow::forwardSettingsChanged()
{
    Q_EMIT settingsChanged();
}

void UserSettingsWindow::saveWindowState()
{
    QSettings settings = windowSettings();
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.sync();
}

// With nothing saved, the size from the constructor stays. Qt::Dialog includes the Qt::Window bit,
// so masking it out clears both, and s_windowFlags puts Qt::Window back. Changing the flags also
// hides a visible window, which does no harm here because the constructor calls this before the
// window is shown.
void UserSettingsWindow::restoreWindowState()
{
    const QByteArray geometry = windowSettings().value(QStringLiteral("geometry")).toByteArray();
    if (geometry.isEmpty()) {
        return;
    }
    // The flags first: changing them moves the window back to its position with the frame,
    // which would put the restored window lower by its title bar.
    setWindowFlags((windowFlags() & ~(Qt::Dialog | Qt::WindowStaysOnTopHint)) | s_windowFlags);
    WindowGeometry::restore(this, geometry);
}
