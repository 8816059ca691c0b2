/*
 * Builds a small admin page of status labels and fills them from three sources: the identity
 * manager, the ledger store and the network manager. The constructor lays out the widgets and then
 * takes a first reading. Later readings come from the refresh button or from refreshPage, and both
 * end in refreshSummary. Nothing here polls, so the labels show the state at the last refresh.
 * Each source may be null, in which case its label shows a fallback text.
 */
#include "ui/settings/adminpreferencespage.h"

#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"

#include <QDebug>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

AdminPreferencesPage::AdminPreferencesPage(NetworkManager* networkManager, GlobalIdentityManager* identityManager,
    BlockchainStorage* ledgerStore, QWidget* parent)
    : QWidget(parent)
    , m_networkManager(networkManager)
    , m_identityManager(identityManager)
    , m_ledgerStore(ledgerStore)
{
    // The labels must exist before the first refresh, because refreshSummary writes to them
    // without checking the pointers.
    buildUi();
    refreshSummary();
}

AdminPreferencesPage::~AdminPreferencesPage() = default;

void AdminPreferencesPage::buildUi()
{
    setObjectName(QStringLiteral("AdminPreferencesPage"));
    setWindowTitle(tr("Admin Preferences"));
    auto* mainLayout = new QVBoxLayout(this);
    mainLayout->setObjectName(QStringLiteral("mainLayout"));
    mainLayout->setSpacing(12);
    auto* intro = new QLabel(tr("Administrative controls are restricted to verified supervisors."), this);
    intro->setObjectName(QStringLiteral("introLabel"));
    intro->setWordWrap(true);
    mainLayout->addWidget(intro);

    // The doubled ampersand shows as a single one; a lone ampersand in a group box title would be
    // taken as a shortcut marker.
    auto* identityGroup = new QGroupBox(tr("Identity && Blockchain"), this);
    identityGroup->setObjectName(QStringLiteral("identityGroup"));
    auto* identityLayout = new QVBoxLayout(identityGroup);
    m_identityStatus = new QLabel(identityGroup);
    m_identityStatus->setObjectName(QStringLiteral("identityStatusLabel"));
    identityLayout->addWidget(m_identityStatus);
    m_blockchainStatus = new QLabel(identityGroup);
    m_blockchainStatus->setObjectName(QStringLiteral("blockchainStatusLabel"));
    identityLayout->addWidget(m_blockchainStatus);
    mainLayout->addWidget(identityGroup);

    auto* networkGroup = new QGroupBox(tr("Network Overview"), this);
    networkGroup->setObjectName(QStringLiteral("networkGroup"));
    auto* networkLayout = new QVBoxLayout(networkGroup);
    m_peerStatus = new QLabel(networkGroup);
    m_peerStatus->setObjectName(QStringLiteral("peerStatusLabel"));
    networkLayout->addWidget(m_peerStatus);
    mainLayout->addWidget(networkGroup);

    // Created without a parent; addLayout below hands it to the main layout, which then owns it.
    auto* buttonRow = new QHBoxLayout();
    // The expanding spacer takes the spare width and so keeps both buttons at the far end of the
    // row.
    buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_refreshButton = new QPushButton(tr("Refresh Status"), this);
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    buttonRow->addWidget(m_refreshButton);
    m_openAdminButton = new QPushButton(tr("Open Admin Console"), this);
    m_openAdminButton->setObjectName(QStringLiteral("openAdminButton"));
    buttonRow->addWidget(m_openAdminButton);
    mainLayout->addLayout(buttonRow);
    mainLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    connect(m_refreshButton, &QPushButton::clicked, this, &AdminPreferencesPage::refreshSummary);
    // The click is only passed on; the page opens no console itself.
    connect(m_openAdminButton, &QPushButton::clicked, this, &AdminPreferencesPage::openAdminConsoleRequested);
}

void AdminPreferencesPage::refreshPage()
{
    refreshSummary();
}

void AdminPreferencesPage::refreshSummary()
{
    if (m_identityManager && m_identityManager->hasValidIdentity()) {
        const GlobalIdentity identity = m_identityManager->getCurrentIdentity();
        // With an empty display name, username "sam" and user id "42", the label reads "Active
        // identity: sam (42)".
        const QString name = identity.displayName.isEmpty() ? identity.username : identity.displayName;
        // Both values go into one arg call, so a name that itself contains "%2" is shown as typed
        // and not replaced by the user id.
        m_identityStatus->setText(tr("Active identity: %1 (%2)").arg(name, identity.userId));
    } else {
        m_identityStatus->setText(tr("No verified identity loaded."));
    }
    // Statistics are read only once the store reports itself initialized; a store that is present
    // but not yet initialized gets the same text as a null one.
    if (m_ledgerStore && m_ledgerStore->isInitialized()) {
        const BlockchainStorage::BlockchainStatistics statistics = m_ledgerStore->getStatistics();
        m_blockchainStatus->setText(tr("Blocks: %1, Transactions: %2")
                                        .arg(statistics.totalBlocks)
                                        .arg(statistics.totalTransactions));
    } else {
        m_blockchainStatus->setText(tr("Blockchain storage unavailable."));
    }
    m_peerStatus->setText(m_networkManager ? tr("Connected peers: %1").arg(m_networkManager->getConnectedPeerCount())
                                           : tr("Network manager unavailable."));
    qDebug().noquote() << "[AdminPreferencesPage] Summary refreshed";
}
