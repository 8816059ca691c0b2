#pragma once

#include <QPointer>
#include <QWidget>

class BlockchainStorage;
class GlobalIdentityManager;
class NetworkManager;
class QLabel;
class QPushButton;

// The "Admin" page of the preferences window: a read-only summary of the local identity, the
// ledger and the peer network, and a button that asks for the administration console. The page
// checks no right: the main window verifies the user's administrator status before it opens
// the console.
class AdminPreferencesPage : public QWidget
{
    Q_OBJECT

public:
    AdminPreferencesPage(NetworkManager* networkManager, GlobalIdentityManager* identityManager,
        BlockchainStorage* ledgerStore, QWidget* parent = nullptr);
    ~AdminPreferencesPage() override;

    void refreshPage();

    QLabel* identityStatusLabel() const { return m_identityStatus; }
    QLabel* blockchainStatusLabel() const { return m_blockchainStatus; }
    QLabel* peerStatusLabel() const { return m_peerStatus; }
    QPushButton* openAdminButton() const { return m_openAdminButton; }

public Q_SLOTS:
    void refreshSummary();

Q_SIGNALS:
    void openAdminConsoleRequested();

private:
    void buildUi();

    QPointer<NetworkManager> m_networkManager;
    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<BlockchainStorage> m_ledgerStore;
    QLabel* m_identityStatus = nullptr;
    QLabel* m_blockchainStatus = nullptr;
    QLabel* m_peerStatus = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_openAdminButton = nullptr;
};
