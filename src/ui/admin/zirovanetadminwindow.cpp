/*
 * Builds the admin console's main window and joins its tabs to the form's widgets, to each other
 * and to the ledger and network managers. The constructor creates the form, a shared context and
 * one object for each area, then styles, wires and arranges the widgets. The tabs hold that
 * context by reference, and initialize later stores the manager pointers in it, connects the
 * managers' signals and sets m_initialized. From then on refreshAllData reloads the tabs, whether
 * a timer, the menu or a user action asks for it. The message and formatting methods at the end
 * only pass on to the context.
 */
#include "ui/admin/zirovanetadminwindow.h"

#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminprompts.h"
#include "ui/admin/adminledgertab.h"
#include "ui/admin/adminnetworktab.h"
#include "ui/admin/adminpasswordresetstab.h"
#include "ui/admin/adminsystemtab.h"
#include "ui/admin/admintransactionstable.h"
#include "ui/admin/adminuseractions.h"
#include "ui/admin/adminuserstab.h"
#include "ui/admin/adminvalidatorstab.h"

#include <QAction>
#include <QDateTime>
#include <QDebug>
#include <QPalette>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Set on the window, so it cascades to every child widget. A widget's own style sheet takes
// precedence over it, which setupUI uses for the title and three coloured buttons. It is read
// through QLatin1String, so keep the text to Latin-1 characters.
const char* const s_styleSheet = R"(
QMainWindow, QWidget { background-color: #2b2b2b; color: white; }
QTabWidget::pane { background-color: #3c3c3c; border: 1px solid #555555; }
QTabBar::tab { background-color: #404040; padding: 10px 16px; margin-right: 2px;
    border-top-left-radius: 4px; border-top-right-radius: 4px; }
QTabBar::tab:selected { background-color: #3c3c3c; border-bottom: 2px solid #0078d4; }
QTabBar::tab:hover { background-color: #4a4a4a; }
QTableWidget { background-color: #3c3c3c; alternate-background-color: #464646; color: white;
    gridline-color: #555555; }
QTableWidget::item { padding: 8px; }
QTableWidget::item:selected { background-color: #0078d4; }
QTableWidget::item:hover { background-color: #4a4a4a; }
QHeaderView::section { background-color: #404040; font-weight: bold; padding: 8px; }
QPushButton { background-color: #404040; border: 1px solid #555555; border-radius: 4px;
    padding: 8px 16px; font-weight: bold; }
QPushButton:hover { background-color: #4a4a4a; }
QPushButton:pressed { background-color: #333333; }
QPushButton:disabled { background-color: #2b2b2b; color: #666666; }
QLineEdit, QTextEdit, QComboBox { background-color: #3c3c3c; border: 1px solid #555555; }
QLineEdit:focus, QTextEdit:focus, QComboBox:focus { border-color: #0078d4; }
QGroupBox { border: 2px solid #555555; border-radius: 6px; font-weight: bold; margin-top: 12px; }
QGroupBox::title { color: #4da3ff; }
QMenuBar, QStatusBar { background-color: #404040; }
QMenu { background-color: #3c3c3c; }
QMenu::item:selected { background-color: #0078d4; }
QScrollBar { background-color: #404040; width: 12px; height: 12px; }
QScrollBar::handle { background-color: #666666; }
QScrollBar::handle:hover { background-color: #777777; }
)";

} // namespace

// The order in the body matters: the form's widgets come first, then the context that points to
// them, then the tabs that take the context by reference, and last the setup steps that connect
// all of these.
ZirovaNetAdminWindow::ZirovaNetAdminWindow(QWidget* parent, AdminPrompts* prompts)
    : QMainWindow(parent)
    , m_ui(std::make_unique<AdminConsoleForm>())
    , m_refreshTimer(new QTimer(this))
    , m_networkStatsTimer(new QTimer(this))
    , m_blockchainStatsTimer(new QTimer(this))
{
    // Creates the widgets that the context, the tabs and the setup methods below work on.
    m_ui->setupUi(this);
    // A null prompts falls back to the shared standard prompts, so the context is given a usable
    // object either way; setPrompts follows the same rule.
    m_context = std::make_unique<AdminConsoleContext>(
        this, m_ui.get(), prompts ? prompts : &AdminPrompts::standardAdmin());
    // The users tab comes before the user actions and the password resets tab, because both take
    // it by reference. In the same way the ledger tab must exist before the system tab.
    m_usersTab = new AdminUsersTab(*m_context, this);
    m_userActions = new AdminUserActions(*m_context, *m_usersTab, this);
    // Lets a user action reload the whole window without knowing the window's type. The lambda
    // captures this, which is valid because the window is the parent of m_userActions.
    m_userActions->refreshAll = [this] { refreshAllData(); };
    m_resetsTab = new AdminPasswordResetsTab(*m_context, *m_usersTab, this);
    m_ledgerTab = new AdminLedgerTab(*m_context, this);
    m_ledgerTab->setUsersRefresh([this] { m_usersTab->onRefreshUsers(); });
    m_transactionsTable = new AdminTransactionsTable(*m_context, this);
    // The uptime timer is handed over here but started only near the end of the constructor.
    m_networkTab = new AdminNetworkTab(*m_context, m_uptimeTimer, this);
    m_validatorsTab = new AdminValidatorsTab(*m_context, this);
    m_systemTab = new AdminSystemTab(*m_context, *m_ledgerTab, this);
    // User actions reach the password resets and validators tabs through callbacks, as they are
    // given a reference to the users tab only. Both callbacks are set before setupConnections
    // makes any button able to trigger an action.
    m_userActions->generateResetTokenForUser
        = [this](const QString& username) { m_resetsTab->onGenerateResetTokenForUser(username); };
    m_userActions->promoteToValidator = [this](const QString& userId, const GlobalIdentity& identity) {
        m_validatorsTab->onPromoteToValidator(userId, identity);
    };
    // Keeps the user and administrator counts in step with the users tab whenever it reports a new
    // count, not just when refreshAllData runs.
    connect(m_usersTab, &AdminUsersTab::usersCounted, this, &ZirovaNetAdminWindow::updateSystemInfo);

    // Styling comes first because the columns are fitted to the styled headings. setupTables then
    // overrides the header modes of the validator and proposal tables, and the timers start last,
    // when their targets exist.
    setupUI();
    setupConnections();
    setupTables();
    setupMenuActions();
    setupAutoRefresh();
    m_uptimeTimer.start();
    setWindowTitle(QStringLiteral("ZirovaNet Admin Console"));
    setMinimumSize(800, 560);
}

// Defined here, where the form and context classes are complete, as the owning pointers need that
// to delete them. Members are destroyed before QObject deletes the window's children, so m_context
// is already gone when the tabs' destructors run: those destructors must not use their context
// reference.
ZirovaNetAdminWindow::~ZirovaNetAdminWindow() = default;

// Replaces the prompts in the shared context, so the tabs need not be rebuilt. Passing null goes
// back to the standard prompts.
void ZirovaNetAdminWindow::setPrompts(AdminPrompts* prompts)
{
    m_context->setPrompts(prompts ? prompts : &AdminPrompts::standardAdmin());
}

void ZirovaNetAdminWindow::setupUI()
{
    m_ui->tabWidget->setCurrentIndex(0);
    statusBar()->showMessage(QStringLiteral("ZirovaNet Admin Console Ready"));
    // Must come before the column fitting below, which depends on the bold font and padding set
    // here.
    setStyleSheet(QLatin1String(s_styleSheet));
    // The tables' alternate rows are coloured by the style sheet above and again by the palette:
    // a style or platform theme that reads only one of them would otherwise put the white text
    // on a near-white row.
    QPalette dark = palette();
    // The same colours as #3c3c3c and #464646 in the style sheet's QTableWidget rule; change them
    // in both places together.
    dark.setColor(QPalette::Base, QColor(0x3c, 0x3c, 0x3c));
    dark.setColor(QPalette::AlternateBase, QColor(0x46, 0x46, 0x46));
    dark.setColor(QPalette::Text, Qt::white);
    setPalette(dark);
    // The form sized the columns to headings in the plain font; the style sheet's bold,
    // padded headings need more.
    for (QTableWidget* table : findChildren<QTableWidget*>()) {
        // findChildren searches recursively, so tables nested inside the tab pages are fitted too.
        AdminConsoleForm::fitColumns(table);
    }
    m_ui->titleLabel->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold; color: #0078d4; padding: 20px;"));
    // These buttons carry their own hover and pressed rules because a widget's own sheet beats an
    // inherited one even where the inherited rule is more specific. With a plain background rule
    // alone, the window's hover and pressed colours would no longer show.
    m_ui->emergencyStopButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #b02a37; color: white; font-weight: bold; padding: 10px 16px; "
        "border-radius: 4px; border: none; } QPushButton:hover { background-color: #c82333; } "
        "QPushButton:pressed { background-color: #bd2130; }"));
    m_ui->lockdownModeButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #a04000; color: white; font-weight: bold; padding: 10px 16px; "
        "border-radius: 4px; border: none; } QPushButton:hover { background-color: #e8690b; } "
        "QPushButton:pressed { background-color: #d46209; }"));
    m_ui->sendAnnouncementButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #1e7e34; color: white; font-weight: bold; padding: 8px 16px; "
        "border-radius: 4px; border: none; } QPushButton:hover { background-color: #19692c; } "
        "QPushButton:pressed { background-color: #155724; }"));
}

// Joins the form's buttons, search field and table selections to the object that handles each. It
// needs all the tabs to exist, and it runs before initialize, so a slot can be reached while the
// context has no managers yet.
void ZirovaNetAdminWindow::setupConnections()
{
    AdminConsoleForm* ui = m_ui.get();
    connect(ui->searchUsersButton, &QPushButton::clicked, m_usersTab, &AdminUsersTab::onSearchUsers);
    // Pressing Enter in the search field runs the same search as the button.
    connect(ui->userSearchEdit, &QLineEdit::returnPressed, m_usersTab, &AdminUsersTab::onSearchUsers);
    connect(ui->refreshUsersButton, &QPushButton::clicked, m_usersTab, &AdminUsersTab::onRefreshUsers);
    connect(ui->viewUserDetailsButton, &QPushButton::clicked, m_usersTab, &AdminUsersTab::onViewUserDetails);
    connect(ui->usersTable, &QTableWidget::itemSelectionChanged, m_usersTab, &AdminUsersTab::onUserSelectionChanged);
    connect(ui->createUserButton, &QPushButton::clicked, m_userActions, &AdminUserActions::onCreateUser);
    connect(ui->promoteUserButton, &QPushButton::clicked, m_userActions, &AdminUserActions::onPromoteUser);
    connect(ui->demoteUserButton, &QPushButton::clicked, m_userActions, &AdminUserActions::onDemoteUser);
    connect(ui->banUserButton, &QPushButton::clicked, m_userActions, &AdminUserActions::onBanUser);
    connect(ui->unbanUserButton, &QPushButton::clicked, m_userActions, &AdminUserActions::onUnbanUser);
    connect(ui->editUserButton, &QPushButton::clicked, m_userActions, &AdminUserActions::onEditUser);
    connect(ui->deleteUserButton, &QPushButton::clicked, m_userActions, &AdminUserActions::onDeleteUser);
    // QWidget emits this signal only under the Qt::CustomContextMenu policy, so the menu depends
    // on that policy being set on usersTable; this method does not set it.
    connect(ui->usersTable, &QWidget::customContextMenuRequested, m_userActions,
        &AdminUserActions::onUsersTableContextMenu);

    connect(ui->syncBlockchainButton, &QPushButton::clicked, m_ledgerTab, &AdminLedgerTab::onSyncBlockchain);
    connect(ui->validateChainButton, &QPushButton::clicked, m_ledgerTab, &AdminLedgerTab::onValidateChain);
    connect(ui->repairIdentityButton, &QPushButton::clicked, m_ledgerTab, &AdminLedgerTab::onRepairIdentityDatabase);
    connect(ui->diagnoseBlockchainButton, &QPushButton::clicked, m_ledgerTab, &AdminLedgerTab::onDiagnoseBlockchain);
    connect(ui->repairHashesButton, &QPushButton::clicked, m_ledgerTab, &AdminLedgerTab::onRepairBlockchainHashes);
    connect(ui->rebuildChainButton, &QPushButton::clicked, m_ledgerTab, &AdminLedgerTab::onRebuildBlockchain);
    // Handled by the system tab, unlike the other chain buttons, and through a different slot from
    // the Export Blockchain menu action.
    connect(ui->exportChainButton, &QPushButton::clicked, m_systemTab, &AdminSystemTab::onExportChain);

    connect(ui->broadcastMessageButton, &QPushButton::clicked, m_networkTab, &AdminNetworkTab::onBroadcastMessage);
    connect(ui->kickPeerButton, &QPushButton::clicked, m_networkTab, &AdminNetworkTab::onKickPeer);
    connect(ui->requestRemoteLogsButton, &QPushButton::clicked, m_networkTab, &AdminNetworkTab::onRequestRemoteLogs);
    connect(ui->sendAnnouncementButton, &QPushButton::clicked, m_networkTab, &AdminNetworkTab::onSendAnnouncement);
    connect(ui->peersTable, &QTableWidget::itemSelectionChanged, m_networkTab, &AdminNetworkTab::onPeerSelectionChanged);

    connect(ui->emergencyStopButton, &QPushButton::clicked, m_systemTab, &AdminSystemTab::onEmergencyStop);
    connect(ui->lockdownModeButton, &QPushButton::clicked, m_systemTab, &AdminSystemTab::onLockdownMode);
    connect(ui->generateKeysButton, &QPushButton::clicked, m_systemTab, &AdminSystemTab::onGenerateReleaseKeys);

    connect(ui->refreshPasswordResetsButton, &QPushButton::clicked, m_resetsTab, &AdminPasswordResetsTab::onRefreshPasswordResets);
    connect(ui->generateResetTokenButton, &QPushButton::clicked, m_resetsTab, &AdminPasswordResetsTab::onGenerateResetToken);
    connect(ui->viewResetRequestButton, &QPushButton::clicked, m_resetsTab, &AdminPasswordResetsTab::onViewResetRequest);
    connect(ui->approveResetRequestButton, &QPushButton::clicked, m_resetsTab, &AdminPasswordResetsTab::onApproveResetRequest);
    connect(ui->denyResetRequestButton, &QPushButton::clicked, m_resetsTab, &AdminPasswordResetsTab::onDenyResetRequest);
    connect(ui->passwordResetTable, &QTableWidget::itemSelectionChanged, m_resetsTab,
        &AdminPasswordResetsTab::onResetRequestSelectionChanged);

    connect(ui->refreshValidatorsButton, &QPushButton::clicked, m_validatorsTab, &AdminValidatorsTab::onRefreshValidators);
    connect(ui->addValidatorButton, &QPushButton::clicked, m_validatorsTab, &AdminValidatorsTab::onAddValidator);
    connect(ui->requestValidatorSyncButton, &QPushButton::clicked, m_validatorsTab, &AdminValidatorsTab::onRequestValidatorSync);
    connect(ui->viewValidatorButton, &QPushButton::clicked, m_validatorsTab, &AdminValidatorsTab::onViewValidator);
    connect(ui->activateValidatorButton, &QPushButton::clicked, m_validatorsTab, &AdminValidatorsTab::onActivateValidator);
    connect(ui->revokeValidatorButton, &QPushButton::clicked, m_validatorsTab, &AdminValidatorsTab::onRevokeValidator);
    connect(ui->rotateKeyButton, &QPushButton::clicked, m_validatorsTab, &AdminValidatorsTab::onRotateValidatorKey);
    connect(ui->deleteValidatorButton, &QPushButton::clicked, m_validatorsTab, &AdminValidatorsTab::onDeleteValidator);
    connect(ui->validatorsTable, &QTableWidget::itemSelectionChanged, m_validatorsTab,
        &AdminValidatorsTab::onValidatorSelectionChanged);
}

// Sets the starting state of the buttons and rebuilds the validators page so that its two groups
// share a movable divider.
void ZirovaNetAdminWindow::setupTables()
{
    AdminConsoleForm* ui = m_ui.get();
    // Nothing is selected yet, so nothing can be acted on.
    for (QPushButton* button : { ui->promoteUserButton, ui->demoteUserButton, ui->banUserButton, ui->unbanUserButton,
             ui->editUserButton, ui->deleteUserButton, ui->viewUserDetailsButton, ui->kickPeerButton }) {
        button->setEnabled(false);
    }
    // Kept apart from the loop above because this button depends on a peer having opted in, not
    // just on a selected row, and the tooltip tells the user why it is off.
    ui->requestRemoteLogsButton->setEnabled(false);
    ui->requestRemoteLogsButton->setToolTip(tr("No peers have opted in to share logs."));

    // Validator columns can be dragged by the user while the last one fills the leftover width.
    // The proposal columns below use Stretch instead, which shares the width among them and rules
    // out resizing by hand.
    ui->validatorsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    ui->validatorsTable->horizontalHeader()->setStretchLastSection(true);
    ui->validatorsTable->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    ui->proposalsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui->proposalsTable->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    // removeWidget takes a group out of the layout without deleting it, and addWidget then makes
    // the splitter its parent. The order of the two addWidget calls puts the validator list at
    // index 0, on top, and the proposals at index 1.
    auto* splitter = new QSplitter(Qt::Vertical, ui->validatorsTab);
    splitter->setObjectName(QStringLiteral("validatorsSplitter"));
    ui->validatorsTabLayout->removeWidget(ui->validatorListGroup);
    ui->validatorsTabLayout->removeWidget(ui->proposalsGroup);
    splitter->addWidget(ui->validatorListGroup);
    splitter->addWidget(ui->proposalsGroup);
    // The factors weight how a change in height is shared, favouring the validator list; they are
    // not fixed proportions, and the user can still drag the divider.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    // Stops either group from being dragged down to nothing, which would hide it.
    splitter->setChildrenCollapsible(false);
    ui->validatorsTabLayout->addWidget(splitter);
    // These indexes count the layout's items after the two groups have left and the splitter has
    // been appended. The splitter is item 1, and so takes the spare height, only while exactly one
    // other item stays above it; adding an item to the page means changing these numbers.
    ui->validatorsTabLayout->setStretch(0, 0);
    ui->validatorsTabLayout->setStretch(1, 1);
}

void ZirovaNetAdminWindow::setupMenuActions()
{
    connect(m_ui->actionClose, &QAction::triggered, this, &QWidget::close);
    connect(m_ui->actionRefreshAll, &QAction::triggered, this, &ZirovaNetAdminWindow::refreshAllData);
    // Uses toggled rather than triggered so that the handler also runs when code changes the check
    // mark, and it receives the new state as its argument.
    connect(m_ui->actionAutoRefresh, &QAction::toggled, this, &ZirovaNetAdminWindow::onAutoRefreshToggled);
    connect(m_ui->actionExportUsers, &QAction::triggered, m_systemTab, &AdminSystemTab::onExportUsers);
    connect(m_ui->actionExportBlockchain, &QAction::triggered, m_systemTab, &AdminSystemTab::onExportBlockchain);
    // Shares its slot with the Validate Chain button, so both entry points behave alike.
    connect(m_ui->actionValidateBlockchain, &QAction::triggered, m_ledgerTab, &AdminLedgerTab::onValidateChain);
    connect(m_ui->actionRunDiagnostics, &QAction::triggered, m_systemTab, &AdminSystemTab::onRunDiagnostics);
    connect(m_ui->actionAdminGuide, &QAction::triggered, m_systemTab, &AdminSystemTab::onShowAdminGuide);
    connect(m_ui->actionAbout, &QAction::triggered, m_systemTab, &AdminSystemTab::onShowAbout);
}

// Sets up one slow path that reloads everything and two statistics timers with a shared interval
// of their own. They may start in the constructor, before initialize: refreshAllData then returns
// at once, but the two statistics slots are called directly, without that check.
void ZirovaNetAdminWindow::setupAutoRefresh()
{
    m_refreshTimer->setInterval(FullRefreshMs);
    m_networkStatsTimer->setInterval(StatisticsRefreshMs);
    m_blockchainStatsTimer->setInterval(StatisticsRefreshMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &ZirovaNetAdminWindow::refreshAllData);
    connect(m_networkStatsTimer, &QTimer::timeout, m_networkTab, &AdminNetworkTab::updateNetworkStats);
    connect(m_blockchainStatsTimer, &QTimer::timeout, m_ledgerTab, &AdminLedgerTab::updateBlockchainStats);
    if (m_autoRefreshEnabled) {
        m_refreshTimer->start();
        m_networkStatsTimer->start();
        m_blockchainStatsTimer->start();
    }
}

// Takes effect once. Null managers leave m_initialized false and make no connections, so the
// caller can try again with a complete set.
void ZirovaNetAdminWindow::initialize(GlobalIdentityManager* identityManager, BlockchainStorage* blockchainStorage,
    BlockchainAsyncCommandHandler* commandHandler, NetworkManager* networkManager, PermissionManager* permissionManager)
{
    // A second successful pass would connect every signal again, and each event would then be
    // handled twice.
    if (m_initialized) {
        return;
    }
    // Stored before the null check, so after a failed call the context holds whatever was passed,
    // nulls included, until a later call overwrites it.
    m_context->identityManager = identityManager;
    m_context->blockchainStorage = blockchainStorage;
    m_context->commandHandler = commandHandler;
    m_context->networkManager = networkManager;
    m_context->permissionManager = permissionManager;
    if (!identityManager || !blockchainStorage || !commandHandler || !networkManager || !permissionManager) {
        qWarning() << "ZirovaNetAdminWindow: Cannot initialize with null managers";
        // Works even though initialization failed, because the context that shows the message was
        // made in the constructor.
        showErrorMessage(QStringLiteral("Initialization Error"),
            QStringLiteral("Failed to initialize admin window. Required managers are missing."));
        return;
    }
    connect(blockchainStorage, &BlockchainStorage::identityStored, m_usersTab, &AdminUsersTab::onIdentityStored);
    // A resolved user is handled just like a stored identity. Naming m_usersTab as the context
    // object ends the connection when that tab is destroyed.
    connect(identityManager, &GlobalIdentityManager::userResolved, m_usersTab, [this](const QString& userId) {
        qDebug() << "ZirovaNetAdminWindow: User resolved, refreshing user list";
        m_usersTab->onIdentityStored(userId);
    });
    connect(blockchainStorage, &BlockchainStorage::transactionStored, m_transactionsTable,
        &AdminTransactionsTable::onNewTransactionAdded);
    connect(blockchainStorage, &BlockchainStorage::passwordResetRequestReceived, m_resetsTab,
        &AdminPasswordResetsTab::onPasswordResetRequestReceived);
    connect(networkManager, &NetworkManager::peerConnected, m_networkTab, &AdminNetworkTab::onPeerConnected);
    // Validator updates are sent to a peer when the network tab announces its arrival, not
    // straight from peerConnected, so the network tab decides when this happens.
    connect(m_networkTab, &AdminNetworkTab::peerArrived, m_validatorsTab, &AdminValidatorsTab::syncValidatorsToPeer);
    connect(networkManager, &NetworkManager::peerDisconnected, m_networkTab, &AdminNetworkTab::onPeerDisconnected);
    // A changed offer affects both the remote support table and the network statistics, so both
    // are brought up to date without waiting for a timer.
    connect(networkManager, &NetworkManager::logUploadOfferChanged, m_networkTab, [this] {
        m_networkTab->populateRemoteSupportTable();
        m_networkTab->updateNetworkStats();
    });
    connect(networkManager, &NetworkManager::remoteLogsSaved, m_networkTab, &AdminNetworkTab::onRemoteLogsSaved);
    // Must be set before the call below, since refreshAllData and updateSystemInfo return early
    // while it is false.
    m_initialized = true;
    refreshAllData();
    qDebug() << "ZirovaNetAdminWindow initialized with managers";
}

// Reached from the full refresh timer, the menu, user actions and the end of initialize, so calls
// can follow each other closely. For the validator and proposal tables, which are read on workers,
// only the newest read fills the table.
void ZirovaNetAdminWindow::refreshAllData()
{
    if (!m_initialized) {
        qDebug() << "ZirovaNetAdminWindow not initialized, skipping refresh";
        return;
    }
    qDebug() << "ZirovaNetAdminWindow: Refreshing all data";
    m_usersTab->populateUsersTable();
    m_transactionsTable->populateTransactionsTable();
    m_networkTab->populatePeersTable();
    m_networkTab->populateRemoteSupportTable();
    m_validatorsTab->populateValidatorsTable();
    m_validatorsTab->populateProposalsTable();
    m_validatorsTab->updateValidatorStats();
    m_networkTab->updateNetworkStats();
    m_ledgerTab->updateBlockchainStats();
    m_resetsTab->populatePasswordResetRequestsTable();
    // Shows the counts the users tab holds at this moment; its usersCounted signal calls the same
    // method again when a new count is ready.
    updateSystemInfo();
    // The message clears after 3000 ms, which is three seconds. It marks the time the refresh was
    // asked for: validator rows read on a worker may still arrive after it appears.
    statusBar()->showMessage(
        QStringLiteral("Data refreshed at ") + QDateTime::currentDateTime().toString(Qt::TextDate), 3000);
}

// Switches all three timers together and records the choice in m_autoRefreshEnabled. Enabling does
// not refresh at once; the first reload comes one full interval later.
void ZirovaNetAdminWindow::onAutoRefreshToggled(bool enabled)
{
    m_autoRefreshEnabled = enabled;
    for (QTimer* timer : { m_refreshTimer, m_networkStatsTimer, m_blockchainStatsTimer }) {
        if (enabled) {
            // Starting a QTimer that is already running restarts its interval, so enabling twice
            // does not produce extra ticks.
            timer->start();
        } else {
            timer->stop();
        }
    }
    qDebug() << (enabled ? "Auto-refresh enabled" : "Auto-refresh disabled");
}

// Copies the users tab's counts into the two labels. Until initialize succeeds, the labels keep
// the text the form gave them.
void ZirovaNetAdminWindow::updateSystemInfo()
{
    if (!m_initialized) {
        return;
    }
    m_ui->userCountValue->setText(QString::number(m_usersTab->listedUsers()));
    m_ui->adminCountValue->setText(QString::number(m_usersTab->listedAdministrators()));
}

// Usable as soon as the constructor has made the context; initialize relies on this to report
// missing managers.
void ZirovaNetAdminWindow::showErrorMessage(const QString& title, const QString& message)
{
    m_context->showErrorMessage(title, message);
}

void ZirovaNetAdminWindow::showSuccessMessage(const QString& message)
{
    m_context->showSuccessMessage(message);
}

bool ZirovaNetAdminWindow::confirmAction(const QString& title, const QString& message)
{
    return m_context->confirmAction(title, message);
}

// Calls a static method of the context class, so the result depends on neither the managers nor
// the prompts; formatUptime below works the same way.
QString ZirovaNetAdminWindow::formatDateTime(const QDateTime& dateTime)
{
    return AdminConsoleContext::formatDateTime(dateTime);
}

QString ZirovaNetAdminWindow::formatUptime(qint64 milliseconds)
{
    return AdminConsoleContext::formatUptime(milliseconds);
}
