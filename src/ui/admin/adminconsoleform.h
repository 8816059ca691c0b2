/*
 * Gives the console's other classes direct access to its widgets through public pointers, in the
 * manner of the Ui classes that Qt's own form tool writes. The members start out null, so
 * setupUi() has to run on the main window before any of them is used. After that, classes such as
 * AdminLedgerTab get the form from their AdminConsoleContext and read or write the members
 * directly. The class is not a QObject, so it has no signals, slots or parent of its own.
 */
#pragma once

#include <QCoreApplication>

// Forward declarations are enough because the class only holds and passes pointers to these types.
// Code that calls a method on one of the members must include that widget's header itself, as
// adminledgertab.cpp does for QLabel and QPushButton.
class QAction;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTableWidget;
class QTextEdit;
class QVBoxLayout;
class QWidget;

// The widget tree of the administration console: six tabs, their tables and buttons, the menus
// and the status bar, every control under the object name the rest of the console (and its
// tests) look it up by. It only builds and labels; the console wires and fills.
class AdminConsoleForm
{
    // Adds a static tr() to a class that is not a QObject. Translations are looked up under the
    // context name given here, not under the class name, so changing it detaches the existing
    // translations of the form's texts.
    Q_DECLARE_TR_FUNCTIONS(ZirovaNetAdminWindow)

public:
    void setupUi(QMainWindow* window);
    // Sizes the table's columns to their headings and cells as the window's style draws them.
    static void fitColumns(QTableWidget* table);

    // The form declares no destructor and so deletes none of these objects; their lifetime is not
    // tied to that of the form. A pointer kept here must not be used after its widget has been
    // destroyed.
    QWidget* centralwidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* titleLabel = nullptr;
    QTabWidget* tabWidget = nullptr;
    QMenuBar* menubar = nullptr;
    QMenu* menuFile = nullptr;
    QMenu* menuView = nullptr;
    QMenu* menuTools = nullptr;
    QMenu* menuHelp = nullptr;
    QStatusBar* statusbar = nullptr;

    QAction* actionExportUsers = nullptr;
    QAction* actionExportBlockchain = nullptr;
    QAction* actionClose = nullptr;
    QAction* actionRefreshAll = nullptr;
    QAction* actionAutoRefresh = nullptr;
    QAction* actionValidateBlockchain = nullptr;
    QAction* actionRunDiagnostics = nullptr;
    QAction* actionSettings = nullptr;
    QAction* actionAdminGuide = nullptr;
    QAction* actionAbout = nullptr;

    // Users
    QWidget* userManagementTab = nullptr;
    QLineEdit* userSearchEdit = nullptr;
    QPushButton* searchUsersButton = nullptr;
    QPushButton* refreshUsersButton = nullptr;
    QPushButton* createUserButton = nullptr;
    QTableWidget* usersTable = nullptr;
    QPushButton* promoteUserButton = nullptr;
    QPushButton* demoteUserButton = nullptr;
    QPushButton* banUserButton = nullptr;
    QPushButton* unbanUserButton = nullptr;
    QPushButton* editUserButton = nullptr;
    QPushButton* deleteUserButton = nullptr;
    QPushButton* viewUserDetailsButton = nullptr;

    // Blockchain
    QWidget* blockchainTab = nullptr;
    // AdminLedgerTab writes these values: updateBlockchainStats() fills the block count, the
    // transaction count and the last sync time, while setHealth() sets both the text and the
    // colour of chainHealthValue.
    QLabel* currentBlockValue = nullptr;
    QLabel* totalTransactionsValue = nullptr;
    QLabel* chainHealthValue = nullptr;
    QLabel* lastSyncValue = nullptr;
    // AdminLedgerTab::setButtonsEnabled() disables the ledger buttons by name while an operation
    // runs. A new button that starts such an operation must be added to that list as well.
    QPushButton* syncBlockchainButton = nullptr;
    QPushButton* validateChainButton = nullptr;
    QPushButton* repairIdentityButton = nullptr;
    // Not in the list that AdminLedgerTab::setButtonsEnabled() switches, so a running ledger
    // operation leaves this button as it was.
    QPushButton* exportChainButton = nullptr;
    QPushButton* diagnoseBlockchainButton = nullptr;
    QPushButton* repairHashesButton = nullptr;
    QPushButton* rebuildChainButton = nullptr;
    QLabel* recentTransactionsLabel = nullptr;
    QTableWidget* transactionsTable = nullptr;

    // Network
    QWidget* networkTab = nullptr;
    QLabel* connectedPeersValue = nullptr;
    QLabel* networkModeValue = nullptr;
    QLabel* uptimeValue = nullptr;
    QLabel* publicIPValue = nullptr;
    QLabel* activePeersLabel = nullptr;
    QTableWidget* peersTable = nullptr;
    QGroupBox* remoteSupportGroupBox = nullptr;
    QTableWidget* remoteSupportTable = nullptr;
    QPushButton* requestRemoteLogsButton = nullptr;
    QPushButton* broadcastMessageButton = nullptr;
    QPushButton* kickPeerButton = nullptr;

    // System
    QWidget* systemTab = nullptr;
    QGroupBox* emergencyControlsGroup = nullptr;
    QPushButton* emergencyStopButton = nullptr;
    QPushButton* lockdownModeButton = nullptr;
    QTextEdit* emergencyReasonEdit = nullptr;
    QGroupBox* announcementGroup = nullptr;
    QTextEdit* announcementEdit = nullptr;
    QComboBox* announcementPriorityCombo = nullptr;
    QPushButton* sendAnnouncementButton = nullptr;
    QPushButton* generateKeysButton = nullptr;
    QGroupBox* systemInfoGroup = nullptr;
    QLabel* appVersionValue = nullptr;
    // Shows the schema version of the ledger file. AdminLedgerTab::updateBlockchainStats() fills
    // it together with the blockchain counts, although the label sits among the system values.
    QLabel* dbVersionValue = nullptr;
    QLabel* adminCountValue = nullptr;
    QLabel* userCountValue = nullptr;

    // Password resets
    QWidget* passwordResetsTab = nullptr;
    QPushButton* refreshPasswordResetsButton = nullptr;
    QPushButton* generateResetTokenButton = nullptr;
    QTableWidget* passwordResetTable = nullptr;
    QPushButton* viewResetRequestButton = nullptr;
    QPushButton* approveResetRequestButton = nullptr;
    QPushButton* denyResetRequestButton = nullptr;

    // Validators
    QWidget* validatorsTab = nullptr;
    QVBoxLayout* validatorsTabLayout = nullptr;
    QLabel* activeValidatorsValue = nullptr;
    QLabel* pendingProposalsValue = nullptr;
    QLabel* consensusStatusValue = nullptr;
    QGroupBox* validatorListGroup = nullptr;
    QPushButton* refreshValidatorsButton = nullptr;
    QPushButton* addValidatorButton = nullptr;
    QPushButton* requestValidatorSyncButton = nullptr;
    QTableWidget* validatorsTable = nullptr;
    QPushButton* viewValidatorButton = nullptr;
    QPushButton* activateValidatorButton = nullptr;
    QPushButton* revokeValidatorButton = nullptr;
    QPushButton* rotateKeyButton = nullptr;
    QPushButton* deleteValidatorButton = nullptr;
    QGroupBox* proposalsGroup = nullptr;
    QTableWidget* proposalsTable = nullptr;

private:
    void buildUsersTab();
    void buildBlockchainTab();
    void buildNetworkTab();
    void buildSystemTab();
    void buildPasswordResetsTab();
    void buildValidatorsTab();
    void buildMenus(QMainWindow* window);

    // The name is a plain C string and the visible text a QString, so the texts can pass through
    // tr() while the names stay the same in every language. The tip may be left out.
    QPushButton* button(QWidget* parent, const char* name, const QString& text, const QString& tip = {});
    QLabel* label(QWidget* parent, const char* name, const QString& text);
    QTableWidget* table(QWidget* parent, const char* name, const QStringList& headers);
    QHBoxLayout* row(const char* name);
    QAction* action(QMainWindow* window, const char* name, const QString& text);
};
