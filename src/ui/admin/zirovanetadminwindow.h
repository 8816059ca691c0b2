#pragma once

#include <QElapsedTimer>
#include <QMainWindow>

#include <memory>

class AdminConsoleContext;
class AdminConsoleForm;
class AdminLedgerTab;
class AdminNetworkTab;
class AdminPasswordResetsTab;
class AdminPrompts;
class AdminSystemTab;
class AdminTransactionsTable;
class AdminUserActions;
class AdminUsersTab;
class AdminValidatorsTab;
class BlockchainAsyncCommandHandler;
class BlockchainStorage;
class GlobalIdentityManager;
class NetworkManager;
class PermissionManager;
class QTimer;

// The network administrator's console: users, password resets, the ledger's health, the
// connected peers, the validators and the system controls, one tab each. The window owns
// the widgets, the timers and the refresh cycle; each tab's behaviour is a small class of its
// own, reached through the accessors below. Every action checks again that the signed-in
// user is an administrator by the ledger, so rights revoked while the console is open stop
// the next action. Closing the window only hides it.
class ZirovaNetAdminWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int FullRefreshMs = 30000;
    static constexpr int StatisticsRefreshMs = 5000;

    explicit ZirovaNetAdminWindow(QWidget* parent = nullptr, AdminPrompts* prompts = nullptr);
    ~ZirovaNetAdminWindow() override;

    void initialize(GlobalIdentityManager* identityManager, BlockchainStorage* blockchainStorage,
        BlockchainAsyncCommandHandler* commandHandler, NetworkManager* networkManager,
        PermissionManager* permissionManager);
    bool isInitialized() const { return m_initialized; }
    void setPrompts(AdminPrompts* prompts);

    AdminConsoleForm* form() const { return m_ui.get(); }
    AdminConsoleContext& context() const { return *m_context; }
    AdminUsersTab& usersTab() const { return *m_usersTab; }
    AdminUserActions& userActions() const { return *m_userActions; }
    AdminPasswordResetsTab& passwordResetsTab() const { return *m_resetsTab; }
    AdminLedgerTab& ledgerTab() const { return *m_ledgerTab; }
    AdminTransactionsTable& transactionsTable() const { return *m_transactionsTable; }
    AdminNetworkTab& networkTab() const { return *m_networkTab; }
    AdminValidatorsTab& validatorsTab() const { return *m_validatorsTab; }
    AdminSystemTab& systemTab() const { return *m_systemTab; }

    // The shared message forms of the tabs.
    void showErrorMessage(const QString& title, const QString& message);
    void showSuccessMessage(const QString& message);
    bool confirmAction(const QString& title, const QString& message);
    static QString formatDateTime(const QDateTime& dateTime);
    static QString formatUptime(qint64 milliseconds);

public Q_SLOTS:
    void refreshAllData();
    void onAutoRefreshToggled(bool enabled);
    void updateSystemInfo();

private:
    void setupUI();
    void setupConnections();
    void setupTables();
    void setupMenuActions();
    void setupAutoRefresh();

    std::unique_ptr<AdminConsoleForm> m_ui;
    std::unique_ptr<AdminConsoleContext> m_context;
    AdminUsersTab* m_usersTab = nullptr;
    AdminUserActions* m_userActions = nullptr;
    AdminPasswordResetsTab* m_resetsTab = nullptr;
    AdminLedgerTab* m_ledgerTab = nullptr;
    AdminTransactionsTable* m_transactionsTable = nullptr;
    AdminNetworkTab* m_networkTab = nullptr;
    AdminValidatorsTab* m_validatorsTab = nullptr;
    AdminSystemTab* m_systemTab = nullptr;
    QTimer* m_refreshTimer = nullptr;
    QTimer* m_networkStatsTimer = nullptr;
    QTimer* m_blockchainStatsTimer = nullptr;
    QElapsedTimer m_uptimeTimer;
    bool m_autoRefreshEnabled = true;
    bool m_initialized = false;
};
