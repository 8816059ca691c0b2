#pragma once

#include "overlay/overlaymanager.h"
#include "overlay/thirdpartytoolmanager.h"

#include <QPointer>
#include <QProgressDialog>
#include <QWidget>

class AccountPrompts;
class BlockchainStorage;
class LedgerReset;
class NetworkManager;
class QLabel;
class QPushButton;

// The "Tools" page of the preferences window: a short summary of the overlay network and the
// external tools, a button that asks for the tool window, and the user's own reset of the
// local ledger (the current ledger is archived and a fresh one takes its place; keys, pages
// and settings stay). The reset runs off the GUI thread behind a progress dialog.
class ToolsPreferencesPage : public QWidget
{
    Q_OBJECT

public:
    ToolsPreferencesPage(NetworkManager* networkManager, OverlayManager* overlayManager,
        ThirdPartyToolManager* toolManager, BlockchainStorage* ledgerStore, QWidget* parent = nullptr,
        AccountPrompts* prompts = nullptr);
    ~ToolsPreferencesPage() override;

    void refreshPage();
    bool isResetRunning() const;

    QLabel* overlayStatusLabel() const { return m_overlayStatus; }
    QLabel* overlayDetailsLabel() const { return m_overlayDetails; }
    QLabel* toolStatusLabel() const { return m_toolStatus; }
    QPushButton* resetButton() const { return m_resetButton; }
    QPushButton* openToolManagerButton() const { return m_openToolManagerButton; }
    QProgressDialog* resetProgress() const { return m_resetProgress; }

public Q_SLOTS:
    void refreshSummary();
    void onResetBlockchain();

Q_SIGNALS:
    void openToolManagerRequested();
    // The ledger was replaced: services holding state derived from it must read it again.
    void ledgerReset();

private:
    void buildUi();
    void connectSignals();
    void onResetFinished(bool success, const QString& archivedPath, const QString& errorText);

    QPointer<NetworkManager> m_networkManager;
    QPointer<OverlayManager> m_overlayManager;
    QPointer<ThirdPartyToolManager> m_toolManager;
    QPointer<BlockchainStorage> m_ledgerStore;
    AccountPrompts* m_prompts = nullptr;
    QLabel* m_overlayStatus = nullptr;
    QLabel* m_overlayDetails = nullptr;
    QLabel* m_toolStatus = nullptr;
    QPushButton* m_openToolManagerButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_resetButton = nullptr;
    QPointer<LedgerReset> m_reset;
    QPointer<QProgressDialog> m_resetProgress;
};
