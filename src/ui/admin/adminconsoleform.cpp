/*
 * Builds the administration console's widgets in code: a title over six tabs, a menu bar and a
 * status bar. setupUi makes the frame first, because the tab builders add their pages to
 * tabWidget, and each builder then leaves its controls in member pointers for other code to fill
 * and connect. Nothing here connects a signal or reads data, so values show start texts until
 * someone writes to them. Widgets belong to their Qt parents and go with the window, so the member
 * pointers must not be used after it. Small helpers give buttons, labels, tables and rows their
 * object names, by which style sheets and findChild can reach them.
 */
#include "ui/admin/adminconsoleform.h"

#include <QAction>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The spacer takes the spare width of a row. Called last, it keeps the buttons before it together
// on the left; called in the middle, it pushes what follows to the right edge. The layout owns the
// spacer.
void addStretch(QHBoxLayout* layout)
{
    layout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

// Makes an empty tab page and hands back two things: the page as the return value, to be the
// parent of the tab's controls, and its vertical layout through the last argument. The layout
// pointer must not be null, since it is written without a check.
QWidget* page(QTabWidget* tabs, const char* name, const char* layoutName, const QString& text, QVBoxLayout** layout)
{
    auto* widget = new QWidget(tabs);
    widget->setObjectName(QLatin1String(name));
    *layout = new QVBoxLayout(widget);
    (*layout)->setObjectName(QLatin1String(layoutName));
    // Pages are appended, so the order of the calls to this helper decides the tab order.
    tabs->addTab(widget, text);
    return widget;
}

} // namespace

// The parent owns the button, but the caller still has to put it in a layout. With an empty tip no
// tooltip is set.
QPushButton* AdminConsoleForm::button(QWidget* parent, const char* name, const QString& text, const QString& tip)
{
    auto* result = new QPushButton(text, parent);
    result->setObjectName(QLatin1String(name));
    if (!tip.isEmpty()) {
        result->setToolTip(tip);
    }
    return result;
}

// Captions whose pointer the caller does not keep are still owned by the parent, and can be found
// later by their object name.
QLabel* AdminConsoleForm::label(QWidget* parent, const char* name, const QString& text)
{
    auto* result = new QLabel(text, parent);
    result->setObjectName(QLatin1String(name));
    return result;
}

// Gives the console's tables one common behaviour; a builder that needs something else changes it
// on the returned table. The headings alone fix the column count, so adding one to the list adds a
// column and shifts the numbers of those after it.
QTableWidget* AdminConsoleForm::table(QWidget* parent, const char* name, const QStringList& headers)
{
    auto* result = new QTableWidget(0, int(headers.size()), parent);
    result->setObjectName(QLatin1String(name));
    // This creates the header items that the loop below reads; before it, horizontalHeaderItem
    // would return null.
    result->setHorizontalHeaderLabels(headers);
    // A heading narrowed by the user or by a long row still says in full what it heads.
    for (int column = 0; column < result->columnCount(); ++column) {
        result->horizontalHeaderItem(column)->setToolTip(headers.at(column));
    }
    // The tables show what the ledger and the network say; a stray key must not change a cell.
    result->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Whole rows, one at a time: a button that acts on the selection then has at most one record
    // to deal with.
    result->setSelectionBehavior(QAbstractItemView::SelectRows);
    result->setSelectionMode(QAbstractItemView::SingleSelection);
    result->setAlternatingRowColors(true);
    // With sorting on, setting an item in the sorted column can move its row at once. Code that
    // fills a row cell by cell has to switch sorting off meanwhile, or the later cells may land in
    // a different row.
    result->setSortingEnabled(true);
    result->verticalHeader()->setVisible(false);
    // The last column fills the width the others leave. The transactions table turns this off to
    // let its first column stretch instead.
    result->horizontalHeader()->setStretchLastSection(true);
    // Until rows arrive, at least the headings fit (measured again once the window's style
    // sheet gives them their font, see fitColumns).
    result->resizeColumnsToContents();
    return result;
}

// Call it again after rows have been filled in or the style sheet has changed, since widths
// measured earlier do not follow by themselves. Calling it repeatedly is harmless to the minimum
// width, which can grow but never shrinks here.
void AdminConsoleForm::fitColumns(QTableWidget* table)
{
    // Measured with the font and padding the window's style sheet gives headings and cells,
    // which the table takes only once it is polished.
    QHeaderView* header = table->horizontalHeader();
    table->ensurePolished();
    // The header is a widget of its own, so polishing the table does not bring the header's own
    // font and padding up to date.
    header->ensurePolished();
    table->resizeColumnsToContents();
    // A column that takes the width the others leave keeps room for its heading, however long
    // the others' cells are: the table scrolls sideways instead.
    for (int column = 0; column < table->columnCount(); ++column) {
        // This finds columns explicitly set to Stretch, such as the transaction id. A last column
        // widened through setStretchLastSection keeps its own resize mode and is not matched.
        if (header->sectionResizeMode(column) == QHeaderView::Stretch) {
            // The minimum belongs to the whole header, not to one column. If the stretched heading
            // needs 120 pixels and the minimum was 40, every column of this table is at least 120
            // wide from then on.
            header->setMinimumSectionSize(
                std::max(header->minimumSectionSize(), header->sectionSizeHint(column)));
        }
    }
}

// The layout has no parent yet. The caller must pass it to addLayout, which takes ownership; a row
// that is never added would leak and its widgets would not be arranged.
QHBoxLayout* AdminConsoleForm::row(const char* name)
{
    auto* layout = new QHBoxLayout();
    layout->setObjectName(QLatin1String(name));
    return layout;
}

// The window owns the action. A menu only refers to it, so the same action can be placed in
// several menus or toolbars without copies.
QAction* AdminConsoleForm::action(QMainWindow* window, const char* name, const QString& text)
{
    auto* result = new QAction(text, window);
    result->setObjectName(QLatin1String(name));
    return result;
}

// Meant to run once on a fresh window: a second call would create a second set of widgets and
// point the members at it.
void AdminConsoleForm::setupUi(QMainWindow* window)
{
    window->setObjectName(QStringLiteral("ZirovaNetAdminWindow"));
    window->resize(1200, 800);
    window->setWindowTitle(tr("ZirovaNet Admin Console"));

    // The frame has to stand before the builders run, because they use tabWidget as the parent of
    // their pages.
    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    verticalLayout = new QVBoxLayout(centralwidget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    titleLabel = label(centralwidget, "titleLabel", tr("ZirovaNet Admin Console"));
    titleLabel->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(titleLabel);
    tabWidget = new QTabWidget(centralwidget);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));
    verticalLayout->addWidget(tabWidget);
    window->setCentralWidget(centralwidget);

    // This order sets the tab indexes: users 0, blockchain 1, network 2, system 3, password resets
    // 4, validators 5. Inserting a builder in the middle shifts the later ones, so code that picks
    // a tab is better off comparing page pointers than numbers.
    buildUsersTab();
    buildBlockchainTab();
    buildNetworkTab();
    buildSystemTab();
    buildPasswordResetsTab();
    buildValidatorsTab();
    tabWidget->setCurrentIndex(0);

    buildMenus(window);
    statusbar = new QStatusBar(window);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    window->setStatusBar(statusbar);
}

// Stacks a search row, the table of users and a row of actions. The table takes the spare height,
// so both rows stay visible however many users there are.
void AdminConsoleForm::buildUsersTab()
{
    QVBoxLayout* layout = nullptr;
    userManagementTab = page(tabWidget, "userManagementTab", "userTabLayout", tr("User Management"), &layout);
    QWidget* tab = userManagementTab;

    QHBoxLayout* controls = row("userControlsLayout");
    userSearchEdit = new QLineEdit(tab);
    userSearchEdit->setObjectName(QStringLiteral("userSearchEdit"));
    userSearchEdit->setPlaceholderText(tr("Search users by ID, username or display name..."));
    controls->addWidget(userSearchEdit);
    searchUsersButton = button(tab, "searchUsersButton", tr("Search"));
    refreshUsersButton = button(tab, "refreshUsersButton", tr("Refresh"));
    controls->addWidget(searchUsersButton);
    controls->addWidget(refreshUsersButton);
    // The stretch sets Create User apart at the right edge, away from the search controls.
    addStretch(controls);
    createUserButton = button(tab, "createUserButton", tr("Create User"));
    controls->addWidget(createUserButton);
    layout->addLayout(controls);

    // Column numbers follow this list, from User ID at 0 to Actions at 7. Code that fills or reads
    // cells by number has to change along with it.
    usersTable = table(tab,
        "usersTable",
        { tr("User ID"), tr("Username"), tr("Display Name"), tr("Role"), tr("Status"), tr("Registration Date"),
            tr("Last Activity"), tr("Actions") });
    // The table now emits customContextMenuRequested on a right click instead of handling the menu
    // itself, so nothing pops up unless that signal is connected.
    usersTable->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(usersTable);

    QHBoxLayout* actions = row("userActionsLayout");
    promoteUserButton = button(tab, "promoteUserButton", tr("Promote to Admin"));
    demoteUserButton = button(tab, "demoteUserButton", tr("Demote User"));
    banUserButton = button(tab, "banUserButton", tr("Ban User"));
    unbanUserButton = button(tab, "unbanUserButton", tr("Unban User"));
    editUserButton = button(tab, "editUserButton", tr("Edit User"));
    deleteUserButton = button(tab, "deleteUserButton", tr("Delete User"));
    viewUserDetailsButton = button(tab, "viewUserDetailsButton", tr("View Details"));
    // The list copies the pointers, so the loop must come after the buttons are created. View
    // Details is left out because it goes to the right of the stretch. Unlike the row buttons of
    // the password reset and validator tabs, these start enabled, so a click can arrive while no
    // row is selected.
    for (QPushButton* each :
        { promoteUserButton, demoteUserButton, banUserButton, unbanUserButton, editUserButton, deleteUserButton }) {
        actions->addWidget(each);
    }
    addStretch(actions);
    actions->addWidget(viewUserDetailsButton);
    layout->addLayout(actions);
}

// Puts the chain's figures on top, then a row of everyday controls, a row of repair controls and
// the table of recent transactions.
void AdminConsoleForm::buildBlockchainTab()
{
    QVBoxLayout* layout = nullptr;
    blockchainTab = page(tabWidget, "blockchainTab", "blockchainTabLayout", tr("Blockchain Status"), &layout);
    QWidget* tab = blockchainTab;

    // Captions sit in columns 0 and 2 and their values in 1 and 3, two pairs to a row. Only the
    // value labels are kept in members, as the captions do not change.
    auto* stats = new QGridLayout();
    stats->setObjectName(QStringLiteral("blockchainStatsLayout"));
    stats->addWidget(label(tab, "currentBlockLabel", tr("Current Block:")), 0, 0);
    currentBlockValue = label(tab, "currentBlockValue", tr("Loading..."));
    stats->addWidget(currentBlockValue, 0, 1);
    stats->addWidget(label(tab, "totalTransactionsLabel", tr("Total Transactions:")), 0, 2);
    totalTransactionsValue = label(tab, "totalTransactionsValue", tr("Loading..."));
    stats->addWidget(totalTransactionsValue, 0, 3);
    stats->addWidget(label(tab, "chainHealthLabel", tr("Chain Health:")), 1, 0);
    // Unlike its neighbours, this value does not promise that a figure is on its way: it tells the
    // administrator that no check has given a result yet.
    chainHealthValue = label(tab, "chainHealthValue", tr("Not checked yet"));
    stats->addWidget(chainHealthValue, 1, 1);
    stats->addWidget(label(tab, "lastSyncLabel", tr("Last Sync:")), 1, 2);
    lastSyncValue = label(tab, "lastSyncValue", tr("Loading..."));
    stats->addWidget(lastSyncValue, 1, 3);
    layout->addLayout(stats);

    QHBoxLayout* controls = row("blockchainControlsLayout");
    syncBlockchainButton = button(tab, "syncBlockchainButton", tr("Force Sync"));
    validateChainButton = button(tab, "validateChainButton", tr("Validate Chain"));
    repairIdentityButton = button(tab, "repairIdentityButton", tr("Repair Identities"),
        tr("Re-extract identity data from blockchain transactions"));
    exportChainButton = button(tab, "exportChainButton", tr("Export Chain"));
    // This row has no stretch, so the four buttons share the full width, while the repair row
    // below keeps its buttons on the left.
    for (QPushButton* each : { syncBlockchainButton, validateChainButton, repairIdentityButton, exportChainButton }) {
        controls->addWidget(each);
    }
    layout->addLayout(controls);

    QHBoxLayout* repair = row("blockchainRepairLayout");
    diagnoseBlockchainButton = button(tab, "diagnoseBlockchainButton", tr("Diagnose Chain"),
        tr("Scan blockchain for hash mismatches and corruption"));
    repairHashesButton = button(tab, "repairHashesButton", tr("Repair Hashes"),
        tr("Fix hash chain linkage and recalculate block hashes"));
    rebuildChainButton = button(tab, "rebuildChainButton", tr("Rebuild Chain"),
        tr("Delete all blocks and rebuild from transactions (preserves data)"));
    // A style sheet set on the widget itself wins over the window's, so this button stays red
    // under any theme. It stands out from the two beside it because, as its tooltip says, it
    // deletes all blocks before rebuilding them.
    rebuildChainButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #c0392b; color: white; font-weight: bold; }"
                       "QPushButton:hover { background-color: #a93226; }"));
    repair->addWidget(diagnoseBlockchainButton);
    repair->addWidget(repairHashesButton);
    repair->addWidget(rebuildChainButton);
    addStretch(repair);
    layout->addLayout(repair);

    recentTransactionsLabel = label(tab, "recentTransactionsLabel", tr("Recent Transactions"));
    recentTransactionsLabel->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; margin-top: 20px;"));
    layout->addWidget(recentTransactionsLabel);
    transactionsTable = table(tab, "transactionsTable",
        { tr("Transaction ID"), tr("Type"), tr("From User"), tr("To User"), tr("Timestamp"), tr("Status") });
    // The long id takes the width the other columns leave, shortened in its middle (its tooltip
    // holds it whole), so that type, parties, time and status show whole.
    transactionsTable->horizontalHeader()->setStretchLastSection(false);
    // Being in Stretch mode also makes fitColumns reserve room for this column's heading.
    transactionsTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // The elide mode applies to the whole table, so a cell in another column that the user has
    // narrowed is shortened in its middle too.
    transactionsTable->setTextElideMode(Qt::ElideMiddle);
    layout->addWidget(transactionsTable);
}

// Shows the connection figures, the table of peers, a group for asking peers for their logs, and
// at the bottom the controls that act on peers.
void AdminConsoleForm::buildNetworkTab()
{
    QVBoxLayout* layout = nullptr;
    networkTab = page(tabWidget, "networkTab", "networkTabLayout", tr("Network Overview"), &layout);
    QWidget* tab = networkTab;

    auto* stats = new QGridLayout();
    stats->setObjectName(QStringLiteral("networkStatsLayout"));
    stats->addWidget(label(tab, "connectedPeersLabel", tr("Connected Peers:")), 0, 0);
    // The values in this grid start as fixed texts, not readings: 0 peers, Hybrid and Detecting...
    // stand there until other code replaces them.
    connectedPeersValue = label(tab, "connectedPeersValue", QStringLiteral("0"));
    stats->addWidget(connectedPeersValue, 0, 1);
    stats->addWidget(label(tab, "networkModeLabel", tr("Network Mode:")), 0, 2);
    networkModeValue = label(tab, "networkModeValue", tr("Hybrid"));
    stats->addWidget(networkModeValue, 0, 3);
    stats->addWidget(label(tab, "uptimeLabel", tr("Uptime:")), 1, 0);
    // The same shape that AdminConsoleContext::formatUptime gives for zero, so the first real
    // value does not change the look of the field.
    uptimeValue = label(tab, "uptimeValue", QStringLiteral("00:00:00"));
    stats->addWidget(uptimeValue, 1, 1);
    stats->addWidget(label(tab, "publicIPLabel", tr("Public IP:")), 1, 2);
    publicIPValue = label(tab, "publicIPValue", tr("Detecting..."));
    stats->addWidget(publicIPValue, 1, 3);
    layout->addLayout(stats);

    activePeersLabel = label(tab, "activePeersLabel", tr("Active Peers"));
    activePeersLabel->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; margin-top: 20px;"));
    layout->addWidget(activePeersLabel);
    peersTable = table(tab, "peersTable",
        { tr("Peer ID"), tr("Username"), tr("IP Address"), tr("Connection Type"), tr("Last Seen"), tr("Status") });
    layout->addWidget(peersTable);

    remoteSupportGroupBox = new QGroupBox(tr("Remote Log Assistance"), tab);
    remoteSupportGroupBox->setObjectName(QStringLiteral("remoteSupportGroupBox"));
    auto* support = new QVBoxLayout(remoteSupportGroupBox);
    support->setObjectName(QStringLiteral("remoteSupportLayout"));
    remoteSupportTable = table(remoteSupportGroupBox, "remoteSupportTable", { tr("Peer"), tr("Username"), tr("Assistance Ready") });
    // The rows here are for reading only. The request button below addresses all peers that opted
    // in, as its tooltip says, so there is no row to choose.
    remoteSupportTable->setSelectionMode(QAbstractItemView::NoSelection);
    // Undoes what table() switched on: rows stay in the order in which they are inserted, and
    // setting a cell does not move its row.
    remoteSupportTable->setSortingEnabled(false);
    support->addWidget(remoteSupportTable);
    QHBoxLayout* supportControls = row("remoteSupportControlsLayout");
    requestRemoteLogsButton = button(remoteSupportGroupBox, "requestRemoteLogsButton", tr("Request Log Upload"),
        tr("Send a log_upload_request message to all peers that opted in for assistance."));
    supportControls->addWidget(requestRemoteLogsButton);
    addStretch(supportControls);
    support->addLayout(supportControls);
    layout->addWidget(remoteSupportGroupBox);

    QHBoxLayout* controls = row("networkControlsLayout");
    broadcastMessageButton = button(tab, "broadcastMessageButton", tr("Broadcast Message"));
    kickPeerButton = button(tab, "kickPeerButton", tr("Kick Peer"));
    controls->addWidget(broadcastMessageButton);
    controls->addWidget(kickPeerButton);
    addStretch(controls);
    layout->addLayout(controls);
}

// Stacks three group boxes: emergency actions, announcements and system figures. The controls are
// children of their group box rather than of the tab, so disabling or hiding a box takes its
// controls with it.
void AdminConsoleForm::buildSystemTab()
{
    QVBoxLayout* layout = nullptr;
    systemTab = page(tabWidget, "systemTab", "systemTabLayout", tr("System Controls"), &layout);
    QWidget* tab = systemTab;

    emergencyControlsGroup = new QGroupBox(tr("Emergency Controls"), tab);
    emergencyControlsGroup->setObjectName(QStringLiteral("emergencyControlsGroup"));
    auto* emergency = new QVBoxLayout(emergencyControlsGroup);
    emergency->setObjectName(QStringLiteral("emergencyLayout"));
    QHBoxLayout* emergencyButtons = row("emergencyButtonsLayout");
    emergencyStopButton = button(emergencyControlsGroup, "emergencyStopButton", tr("Emergency Stop Network"));
    lockdownModeButton = button(emergencyControlsGroup, "lockdownModeButton", tr("Enable Lockdown Mode"));
    emergencyButtons->addWidget(emergencyStopButton);
    emergencyButtons->addWidget(lockdownModeButton);
    emergency->addLayout(emergencyButtons);
    emergencyReasonEdit = new QTextEdit(emergencyControlsGroup);
    emergencyReasonEdit->setObjectName(QStringLiteral("emergencyReasonEdit"));
    emergencyReasonEdit->setPlaceholderText(tr("Enter reason for emergency action..."));
    // A text edit would otherwise grow into the free height of the tab and push the groups below
    // it down. The announcement field is capped for the same reason.
    emergencyReasonEdit->setMaximumHeight(100);
    emergency->addWidget(emergencyReasonEdit);
    layout->addWidget(emergencyControlsGroup);

    announcementGroup = new QGroupBox(tr("Network Announcements"), tab);
    announcementGroup->setObjectName(QStringLiteral("announcementGroup"));
    auto* announcement = new QVBoxLayout(announcementGroup);
    announcement->setObjectName(QStringLiteral("announcementLayout"));
    announcementEdit = new QTextEdit(announcementGroup);
    announcementEdit->setObjectName(QStringLiteral("announcementEdit"));
    announcementEdit->setPlaceholderText(tr("Enter network-wide announcement message..."));
    announcementEdit->setMaximumHeight(120);
    announcement->addWidget(announcementEdit);
    QHBoxLayout* announcementButtons = row("announcementButtonsLayout");
    announcementPriorityCombo = new QComboBox(announcementGroup);
    announcementPriorityCombo->setObjectName(QStringLiteral("announcementPriorityCombo"));
    // The entries run from index 0, low, to 3, critical. The first one added to an empty box
    // becomes the current one, so Low Priority is preselected. Code that reads the index relies on
    // this order.
    announcementPriorityCombo->addItems(
        { tr("Low Priority"), tr("Normal Priority"), tr("High Priority"), tr("Critical Priority") });
    announcementButtons->addWidget(announcementPriorityCombo);
    addStretch(announcementButtons);
    sendAnnouncementButton = button(announcementGroup, "sendAnnouncementButton", tr("Send Announcement"));
    generateKeysButton = button(announcementGroup, "generateKeysButton", tr("Generate Release Keys"),
        tr("Generate DEV and RELEASE cryptographic key pairs for update signing"));
    announcementButtons->addWidget(sendAnnouncementButton);
    announcementButtons->addWidget(generateKeysButton);
    announcement->addLayout(announcementButtons);
    layout->addWidget(announcementGroup);

    systemInfoGroup = new QGroupBox(tr("System Information"), tab);
    systemInfoGroup->setObjectName(QStringLiteral("systemInfoGroup"));
    auto* info = new QGridLayout(systemInfoGroup);
    info->setObjectName(QStringLiteral("systemInfoLayout"));
    info->addWidget(label(systemInfoGroup, "appVersionLabel", tr("App Version:")), 0, 0);
    appVersionValue = label(systemInfoGroup, "appVersionValue", QString());
    info->addWidget(appVersionValue, 0, 1);
    info->addWidget(label(systemInfoGroup, "dbVersionLabel", tr("DB Version:")), 0, 2);
    dbVersionValue = label(systemInfoGroup, "dbVersionValue", tr("Loading..."));
    info->addWidget(dbVersionValue, 0, 3);
    info->addWidget(label(systemInfoGroup, "adminCountLabel", tr("Total Admins:")), 1, 0);
    adminCountValue = label(systemInfoGroup, "adminCountValue", tr("Loading..."));
    info->addWidget(adminCountValue, 1, 1);
    info->addWidget(label(systemInfoGroup, "userCountLabel", tr("Total Users:")), 1, 2);
    userCountValue = label(systemInfoGroup, "userCountValue", tr("Loading..."));
    info->addWidget(userCountValue, 1, 3);
    layout->addWidget(systemInfoGroup);
    // This tab has no table to take the spare height. The vertical spacer does it instead and
    // keeps the three groups together at the top.
    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

// Lays out the list of reset requests between a row of general controls and a row of buttons for
// the selected request.
void AdminConsoleForm::buildPasswordResetsTab()
{
    QVBoxLayout* layout = nullptr;
    passwordResetsTab
        = page(tabWidget, "passwordResetsTab", "passwordResetsTabLayout", tr("Password Resets"), &layout);
    QWidget* tab = passwordResetsTab;

    QHBoxLayout* controls = row("passwordResetControlsLayout");
    refreshPasswordResetsButton = button(tab, "refreshPasswordResetsButton", tr("Refresh Requests"),
        tr("Refresh the list of password reset requests"));
    // Starts enabled, unlike the buttons under the table: a token generated by the administrator's
    // own choice does not need a request to be selected first.
    generateResetTokenButton = button(tab, "generateResetTokenButton", tr("Generate Token"),
        tr("Generate a password reset token for a user (admin-initiated)"));
    controls->addWidget(refreshPasswordResetsButton);
    controls->addWidget(generateResetTokenButton);
    addStretch(controls);
    layout->addLayout(controls);

    passwordResetTable = table(tab, "passwordResetTable",
        { tr("Request ID"), tr("Username"), tr("Requested"), tr("Status"), tr("Admin"), tr("Requested From"),
            tr("Account Held There") });
    layout->addWidget(passwordResetTable);

    QHBoxLayout* actions = row("passwordResetActionsLayout");
    viewResetRequestButton = button(tab, "viewResetRequestButton", tr("View Details"),
        tr("View details of the selected password reset request"));
    approveResetRequestButton = button(tab, "approveResetRequestButton", tr("Approve Request"),
        tr("Approve the selected password reset request and generate a token"));
    denyResetRequestButton = button(tab, "denyResetRequestButton", tr("Deny Request"),
        tr("Deny the selected password reset request"));
    // These work on the selected request, and the table starts empty, so they begin disabled. Code
    // that follows the selection has to enable them, and disable them again when the selection
    // goes.
    for (QPushButton* each : { viewResetRequestButton, approveResetRequestButton, denyResetRequestButton }) {
        each->setEnabled(false);
        actions->addWidget(each);
    }
    addStretch(actions);
    layout->addLayout(actions);
}

// Stacks the figures, the group of registered validators with its controls, and the group of block
// proposals. Its page layout is kept in a member, not in a local as in the other builders, so
// further parts can be added to this tab after setupUi.
void AdminConsoleForm::buildValidatorsTab()
{
    validatorsTab = page(tabWidget, "validatorsTab", "validatorsTabLayout", tr("Validators (PoA)"), &validatorsTabLayout);
    QWidget* tab = validatorsTab;

    // One row holds all three pairs here, with captions in columns 0, 2 and 4 and values in 1, 3
    // and 5.
    auto* stats = new QGridLayout();
    stats->setObjectName(QStringLiteral("validatorStatsLayout"));
    stats->addWidget(label(tab, "activeValidatorsLabel", tr("Active Validators:")), 0, 0);
    activeValidatorsValue = label(tab, "activeValidatorsValue", QStringLiteral("0"));
    stats->addWidget(activeValidatorsValue, 0, 1);
    stats->addWidget(label(tab, "pendingProposalsLabel", tr("Pending Proposals:")), 0, 2);
    pendingProposalsValue = label(tab, "pendingProposalsValue", QStringLiteral("0"));
    stats->addWidget(pendingProposalsValue, 0, 3);
    stats->addWidget(label(tab, "consensusStatusLabel", tr("Consensus Status:")), 0, 4);
    consensusStatusValue = label(tab, "consensusStatusValue", tr("Ready"));
    // The green belongs to the start text Ready. Whoever changes the text must set the colour as
    // well, since it does not follow by itself.
    consensusStatusValue->setStyleSheet(QStringLiteral("color: #28a745;"));
    stats->addWidget(consensusStatusValue, 0, 5);
    validatorsTabLayout->addLayout(stats);

    validatorListGroup = new QGroupBox(tr("Registered Validators"), tab);
    validatorListGroup->setObjectName(QStringLiteral("validatorListGroup"));
    auto* list = new QVBoxLayout(validatorListGroup);
    list->setObjectName(QStringLiteral("validatorListLayout"));
    QHBoxLayout* controls = row("validatorControlsLayout");
    refreshValidatorsButton
        = button(validatorListGroup, "refreshValidatorsButton", tr("Refresh"), tr("Refresh the validator list"));
    addValidatorButton = button(validatorListGroup, "addValidatorButton", tr("Add Validator"),
        tr("Register a new validator (ZirovaNet Admin only)"));
    requestValidatorSyncButton = button(validatorListGroup, "requestValidatorSyncButton", tr("Request from Peers"),
        tr("Ask connected peers to send their validator list (use if this list is empty after a resync)"));
    controls->addWidget(refreshValidatorsButton);
    controls->addWidget(addValidatorButton);
    controls->addWidget(requestValidatorSyncButton);
    addStretch(controls);
    list->addLayout(controls);
    validatorsTable = table(validatorListGroup, "validatorsTable",
        { tr("Validator ID"), tr("Username"), tr("Status"), tr("Key ID"), tr("Registered"),
            tr("Activated") });
    list->addWidget(validatorsTable);
    QHBoxLayout* actions = row("validatorActionsLayout");
    viewValidatorButton = button(validatorListGroup, "viewValidatorButton", tr("View Details"),
        tr("View validator details and public key"));
    activateValidatorButton = button(validatorListGroup, "activateValidatorButton", tr("Activate"),
        tr("Activate the selected validator for consensus participation"));
    revokeValidatorButton = button(validatorListGroup, "revokeValidatorButton", tr("Revoke"),
        tr("Revoke the selected validator (requires reason)"));
    rotateKeyButton = button(validatorListGroup, "rotateKeyButton", tr("Rotate Key"),
        tr("Generate and register a new signing key for this validator"));
    deleteValidatorButton = button(validatorListGroup, "deleteValidatorButton", tr("Delete"),
        tr("Permanently remove this validator from the registry"));
    // The same rule as for reset requests: each button needs a selected validator, so all five
    // wait disabled until a selection enables them.
    for (QPushButton* each :
        { viewValidatorButton, activateValidatorButton, revokeValidatorButton, rotateKeyButton, deleteValidatorButton }) {
        each->setEnabled(false);
        actions->addWidget(each);
    }
    addStretch(actions);
    list->addLayout(actions);
    validatorsTabLayout->addWidget(validatorListGroup);

    // Proposals are only listed: this group has no buttons of its own, and the validator buttons
    // above belong to the other table.
    proposalsGroup = new QGroupBox(tr("Block Proposals"), tab);
    proposalsGroup->setObjectName(QStringLiteral("proposalsGroup"));
    auto* proposals = new QVBoxLayout(proposalsGroup);
    proposals->setObjectName(QStringLiteral("proposalsLayout"));
    proposalsTable = table(proposalsGroup, "proposalsTable",
        { tr("Proposal ID"), tr("Block Hash"), tr("Proposer"), tr("Votes"), tr("Status"), tr("Proposed") });
    proposals->addWidget(proposalsTable);
    validatorsTabLayout->addWidget(proposalsGroup);
}

// The menu bar owns its four menus, while the actions belong to the window. The actions are kept
// in members so that other code can connect to their triggered signals.
void AdminConsoleForm::buildMenus(QMainWindow* window)
{
    menubar = new QMenuBar(window);
    menubar->setObjectName(QStringLiteral("menubar"));
    menubar->setGeometry(QRect(0, 0, 1200, 22));
    menuFile = menubar->addMenu(tr("File"));
    menuFile->setObjectName(QStringLiteral("menuFile"));
    menuView = menubar->addMenu(tr("View"));
    menuView->setObjectName(QStringLiteral("menuView"));
    menuTools = menubar->addMenu(tr("Tools"));
    menuTools->setObjectName(QStringLiteral("menuTools"));
    menuHelp = menubar->addMenu(tr("Help"));
    menuHelp->setObjectName(QStringLiteral("menuHelp"));
    window->setMenuBar(menubar);

    actionExportUsers = action(window, "actionExportUsers", tr("Export Users..."));
    actionExportBlockchain = action(window, "actionExportBlockchain", tr("Export Blockchain..."));
    actionClose = action(window, "actionClose", tr("Close"));
    menuFile->addAction(actionExportUsers);
    menuFile->addAction(actionExportBlockchain);
    menuFile->addSeparator();
    menuFile->addAction(actionClose);

    actionRefreshAll = action(window, "actionRefreshAll", tr("Refresh All"));
    actionAutoRefresh = action(window, "actionAutoRefresh", tr("Auto Refresh"));
    actionAutoRefresh->setCheckable(true);
    // Auto refresh starts ticked. Nobody can be connected to the action this early, so no handler
    // hears of this change: code that depends on the start state has to read isChecked() once
    // itself.
    actionAutoRefresh->setChecked(true);
    menuView->addAction(actionRefreshAll);
    menuView->addAction(actionAutoRefresh);

    actionValidateBlockchain = action(window, "actionValidateBlockchain", tr("Validate Blockchain"));
    actionRunDiagnostics = action(window, "actionRunDiagnostics", tr("Run System Diagnostics"));
    actionSettings = action(window, "actionSettings", tr("Admin Settings..."));
    menuTools->addAction(actionValidateBlockchain);
    menuTools->addAction(actionRunDiagnostics);

    actionAdminGuide = action(window, "actionAdminGuide", tr("Admin Guide"));
    actionAbout = action(window, "actionAbout", tr("About ZirovaNet Admin"));
    menuHelp->addAction(actionAdminGuide);
    menuHelp->addAction(actionAbout);
}
