/*
 * Shows the state of the overlay network and of the external tools in a few labels, and lets the
 * user replace the local ledger with a fresh one. The constructor builds the widgets, connects the
 * signals and fills the labels; after that a manager signal or a click on the refresh button runs
 * refreshSummary(), which reads the managers anew instead of relying on remembered state. A ledger
 * reset goes from the user's confirmation to a LedgerReset object and ends in onResetFinished(),
 * also when it fails or cannot be started.
 */
#include "ui/settings/toolspreferencespage.h"

#include "ledger/blockchainstorage.h"
#include "ledger/ledgerreset.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"

#include <QDebug>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

// The managers and the ledger store are borrowed and may be null, so the methods test them before
// use. Null prompts are replaced by the standard ones, which is why m_prompts is used without a
// test.
ToolsPreferencesPage::ToolsPreferencesPage(NetworkManager* networkManager, OverlayManager* overlayManager,
    ThirdPartyToolManager* toolManager, BlockchainStorage* ledgerStore, QWidget* parent, AccountPrompts* prompts)
    : QWidget(parent)
    , m_networkManager(networkManager)
    , m_overlayManager(overlayManager)
    , m_toolManager(toolManager)
    , m_ledgerStore(ledgerStore)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
{
    // The order matters: connectSignals() and refreshSummary() use the button and label pointers
    // that buildUi() sets.
    buildUi();
    connectSignals();
    refreshSummary();
}

ToolsPreferencesPage::~ToolsPreferencesPage() = default;

void ToolsPreferencesPage::buildUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    auto* intro = new QLabel(tr("Manage third-party tooling and overlay networking."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* overlayGroup = new QGroupBox(tr("Overlay Status"), this);
    auto* overlayLayout = new QVBoxLayout(overlayGroup);
    // Placeholder text: refreshSummary() overwrites it in both of its overlay branches before the
    // constructor returns.
    m_overlayStatus = new QLabel(tr("Overlay subsystem status unavailable."), overlayGroup);
    overlayLayout->addWidget(m_overlayStatus);
    m_overlayDetails = new QLabel(overlayGroup);
    m_overlayDetails->setWordWrap(true);
    overlayLayout->addWidget(m_overlayDetails);
    layout->addWidget(overlayGroup);

    auto* toolGroup = new QGroupBox(tr("Tool Automation"), this);
    auto* toolLayout = new QVBoxLayout(toolGroup);
    m_toolStatus = new QLabel(tr("Tool automation status unavailable."), toolGroup);
    m_toolStatus->setWordWrap(true);
    toolLayout->addWidget(m_toolStatus);
    layout->addWidget(toolGroup);

    auto* buttonRow = new QHBoxLayout();
    buttonRow->addStretch();
    m_refreshButton = new QPushButton(tr("Refresh Status"), this);
    buttonRow->addWidget(m_refreshButton);
    m_openToolManagerButton = new QPushButton(tr("Open Tool Manager"), this);
    buttonRow->addWidget(m_openToolManagerButton);
    layout->addLayout(buttonRow);

    auto* resetGroup = new QGroupBox(tr("Blockchain Reset"), this);
    auto* resetLayout = new QVBoxLayout(resetGroup);
    auto* resetHelp = new QLabel(
        tr("If your blockchain data becomes corrupted or out of sync, you can reset it to a fresh state. Your personal "
           "data (encryption keys, pages, and settings) will be preserved.\n\nAfter resetting, you will need to log "
           "out and log back in to re-register your identity on the fresh blockchain."),
        resetGroup);
    resetHelp->setWordWrap(true);
    resetLayout->addWidget(resetHelp);
    auto* resetRow = new QHBoxLayout();
    resetRow->addStretch();
    m_resetButton = new QPushButton(tr("Reset Blockchain..."), resetGroup);
    m_resetButton->setToolTip(tr("Archive current blockchain and start fresh (preserves personal data)"));
    resetRow->addWidget(m_resetButton);
    resetLayout->addLayout(resetRow);
    layout->addWidget(resetGroup);
    layout->addStretch();
}

// refreshSummary() takes no arguments, so Qt drops whatever the signals carry. It makes no
// difference which tool or address changed, because the whole summary is read again.
void ToolsPreferencesPage::connectSignals()
{
    connect(m_refreshButton, &QPushButton::clicked, this, &ToolsPreferencesPage::refreshSummary);
    // Passed on from signal to signal: the page opens no window itself and leaves that to whoever
    // listens.
    connect(m_openToolManagerButton, &QPushButton::clicked, this, &ToolsPreferencesPage::openToolManagerRequested);
    connect(m_resetButton, &QPushButton::clicked, this, &ToolsPreferencesPage::onResetBlockchain);
    // A missing manager is skipped, as connect() with a null sender only fails with a warning.
    if (m_networkManager) {
        connect(m_networkManager, &NetworkManager::overlayEnabledChanged, this, &ToolsPreferencesPage::refreshSummary);
    }
    if (m_overlayManager) {
        connect(m_overlayManager, &OverlayControl::overlayAvailabilityChanged, this, &ToolsPreferencesPage::refreshSummary);
        connect(m_overlayManager, &OverlayControl::overlayAddressesChanged, this, &ToolsPreferencesPage::refreshSummary);
    }
    if (m_toolManager) {
        connect(m_toolManager, &ThirdPartyToolManager::toolStatusChanged, this, &ToolsPreferencesPage::refreshSummary);
        connect(m_toolManager, &ThirdPartyToolManager::toolReady, this, &ToolsPreferencesPage::refreshSummary);
        connect(m_toolManager, &ThirdPartyToolManager::toolError, this, &ToolsPreferencesPage::refreshSummary);
    }
}

void ToolsPreferencesPage::refreshPage()
{
    refreshSummary();
}

// Safe to call at any time after buildUi(); it changes label texts only, never the reset button or
// a running reset.
void ToolsPreferencesPage::refreshSummary()
{
    if (m_overlayManager) {
        // Without a network manager the overlay counts as disabled, even if the overlay manager
        // exists.
        const bool enabled = m_networkManager && m_networkManager->isOverlayEnabled();
        const QStringList addresses = m_overlayManager->activeAddresses();
        m_overlayDetails->setText(addresses.isEmpty()
                ? tr("No overlay addresses available.")
                : tr("Active addresses: %1").arg(addresses.join(tr(", "))));
        // The disabled state is tested first, so it is shown even while a provider is still
        // running. The address list above does not depend on it.
        m_overlayStatus->setText(!enabled                            ? tr("Overlay networking is currently disabled.")
                : m_overlayManager->hasRunningProvider() ? tr("Overlay network is running.")
                                                         : tr("Overlay enabled but waiting on providers."));
    } else {
        m_overlayStatus->setText(tr("Overlay subsystem unavailable on this platform."));
        m_overlayDetails->clear();
    }
    if (m_toolManager) {
        const QStringList tools = m_toolManager->toolIds();
        // Readiness is asked per tool at this moment. With three registered tools of which two are
        // ready, the label reads "2 of 3 tools ready."
        const auto ready = std::count_if(tools.cbegin(), tools.cend(),
            [this](const QString& toolId) { return m_toolManager->isToolReady(toolId); });
        m_toolStatus->setText(tools.isEmpty() ? tr("No tools are registered yet.")
                                              : tr("%1 of %2 tools ready.").arg(ready).arg(tools.size()));
    } else {
        m_toolStatus->setText(tr("Tool automation is unavailable."));
    }
    qDebug().noquote() << "[ToolsPreferencesPage] Summary refreshed";
}

// m_reset is a QPointer and turns null when the LedgerReset object is deleted, so this gives false
// before the first reset and after a finished one has been cleaned up.
bool ToolsPreferencesPage::isResetRunning() const
{
    return m_reset && m_reset->isRunning();
}

void ToolsPreferencesPage::onResetBlockchain()
{
    if (!m_ledgerStore) {
        m_prompts->warning(this, tr("Unavailable"), tr("Blockchain storage is not available."));
        return;
    }
    // The null test above must come first, as the store is dereferenced here. A second reset is
    // refused while one is running, because m_reset and m_resetProgress can track only one.
    if (!m_ledgerStore->isInitialized() || isResetRunning()) {
        m_prompts->warning(this, tr("Blockchain Offline"),
            tr("Blockchain storage has not finished initializing. Please try again later."));
        return;
    }
    if (!m_prompts->question(this, tr("Reset Blockchain"),
            tr("Are you sure you want to reset your blockchain?\n\nWhat is kept:\n  • Your encryption keys\n  • Your "
               "pages\n  • Your settings\n  • The old database, archived (not deleted)\n\nWhat changes:\n  • All "
               "blockchain data (identities, transactions) will be lost\n  • You will need to log out and log back "
               "in\n  • Your data will re-sync from connected peers\n\nDo you want to proceed?"))) {
        return;
    }
    qInfo().noquote() << "[ToolsPreferencesPage] User-initiated blockchain reset starting...";
    auto* reset = new LedgerReset(m_ledgerStore, this);
    m_reset = reset;
    // The range 0 to 0 makes a busy indicator without a percentage, and the null button text
    // leaves out the cancel button.
    auto* progress = new QProgressDialog(tr("Resetting the blockchain..."), QString(), 0, 0, this);
    progress->setWindowTitle(tr("Reset Blockchain"));
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    // Closing deletes the dialog, which also sets the QPointer m_resetProgress to null.
    progress->setAttribute(Qt::WA_DeleteOnClose);
    m_resetProgress = progress;
    // Both connections are made before start(), so that no early progress text or result is
    // missed.
    connect(reset, &LedgerReset::progressChanged, progress, &QProgressDialog::setLabelText);
    connect(reset, &LedgerReset::finished, this, &ToolsPreferencesPage::onResetFinished);
    m_resetButton->setEnabled(false);
    progress->open();
    // A reset that does not start takes the same way out as a failed one, which closes the dialog
    // and enables the button again.
    if (!reset->start()) {
        onResetFinished(false, QString(), tr("The reset could not be started."));
    }
}

// Cleans up first, for success and failure alike, and only then reports. The error text and the
// archive path go to the log; the message boxes show general wording.
void ToolsPreferencesPage::onResetFinished(bool success, const QString& archivedPath, const QString& errorText)
{
    if (m_resetProgress) {
        m_resetProgress->close();
    }
    if (m_reset) {
        // This method may be running inside the finished signal of this very object, so the
        // deletion waits for the event loop.
        m_reset->deleteLater();
    }
    m_resetButton->setEnabled(true);
    if (!success) {
        qCritical().noquote() << "[ToolsPreferencesPage] Blockchain reset FAILED:" << errorText;
        m_prompts->critical(this, tr("Reset Failed"),
            tr("The blockchain reset failed.\n\nCheck the debug log for details. You may need to contact the support "
               "team for assistance."));
        return;
    }
    qInfo().noquote() << "[ToolsPreferencesPage] Blockchain reset completed successfully; archive" << archivedPath;
    // Emitted on success only, and before the message box, so that directly connected listeners
    // have reacted by the time the user reads that the reset is complete.
    Q_EMIT ledgerReset();
    m_prompts->information(this, tr("Reset Complete"),
        tr("Your blockchain has been reset successfully.\n\nThe old database has been archived.\nYour encryption keys, "
           "pages, and settings are intact.\n\nPlease log out and log back in order to re-register your identity."));
}
