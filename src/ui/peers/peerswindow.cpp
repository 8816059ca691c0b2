/*
 * Builds the window and keeps its widgets in step with the network and follow managers. The
 * central state is m_currentPeerId, the key of the selected row: selection changes and refreshes
 * set it, and the details, buttons and follow state are recomputed from it. Row keys name
 * connections while follows and cached page names go by user id, so resolvedUserId translates
 * between them. Rows come from a periodic rebuild and, in between, from connect and disconnect
 * signals. Settings must be loaded before setupUI connects the controls, and the first refresh
 * needs the widgets setupUI creates.
 */
#include "ui/peers/peerswindow.h"

#include "content/attachmenttransfermanager.h"
#include "content/followmanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "core/securesettingsmanager.h"
#include "network/networkmanager.h"
#include "streaming/streamrouter.h"
#include "ui/accounts/accountprompts.h"
#include "ui/community/personname.h"
#include "ui/main/mainwindowpointer.h"
#include "ui/main/tilemainwindow.h"
#include "ui/main/universalsettingswidget.h"
#include "ui/peers/peerlistwidget.h"
#include "ui/peers/peerswindowform.h"

#include <QCheckBox>
#include <QDebug>
#include <QDialog>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

const QString PeersWindow::LoadingPagesText = QStringLiteral("Loading pages...");
const QString PeersWindow::NoPagesText = QStringLiteral("No pages available");

namespace {

const QString s_refreshIntervalKey = QStringLiteral("peersWindow/refreshInterval");
const QString s_autoDiscoveryKey = QStringLiteral("network/autoDiscoveryEnabled");
const QString s_discoveryIntervalKey = QStringLiteral("network/discoveryInterval");

const QString s_followStyle
    = QStringLiteral("QPushButton { background-color: #2e7d32; color: white; font-weight: bold; padding: 6px "
                     "16px; border-radius: 4px; }"
                     "QPushButton:hover { background-color: #276b2b; }"
                     "QPushButton:disabled { background-color: #cccccc; color: #666666; }");
const QString s_unfollowStyle = QStringLiteral(
    "QPushButton { background-color: #f44336; color: white; font-weight: bold; padding: 6px 16px; border-radius: 4px; }"
    "QPushButton:hover { background-color: #d32f2f; }");

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// Holds the interval within 5..300: 2 becomes 5, 60 stays 60 and 1000 becomes 300. A stored value
// that is no number reads as 0 through toInt and so ends up as 5.
int clampRefreshInterval(int seconds)
{
    return qBound(PeersWindow::MinimumRefreshIntervalSeconds, seconds, PeersWindow::MaximumRefreshIntervalSeconds);
}

} // namespace

PeersWindow::PeersWindow(NetworkManager* networkManager, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
    , ui(std::make_unique<PeersWindowForm>())
    , m_networkManager(networkManager)
    , m_prompts(&AccountPrompts::standard())
{
    ui->setupUi(this);
    resize(750, 500);
    ui->followButton->setStyleSheet(s_followStyle);

    // Lists and pages have a timer of their own, so one kind of request can be stopped without
    // ending the wait for the other. Both are made before setupUI connects the slots that use
    // them.
    m_listTimeout = new QTimer(this);
    m_listTimeout->setSingleShot(true);
    m_listTimeout->setInterval(RequestTimeoutMs);
    connect(m_listTimeout, &QTimer::timeout, this, &PeersWindow::onPageListTimedOut);
    m_pageTimeout = new QTimer(this);
    m_pageTimeout->setSingleShot(true);
    m_pageTimeout->setInterval(RequestTimeoutMs);
    connect(m_pageTimeout, &QTimer::timeout, this, &PeersWindow::onPageTimedOut);

    // The discovery and relay controls are not connected yet, so filling them in here cannot run
    // the handlers meant for a user's change.
    loadSettings();
    setupUI();

    m_refreshTimer = new QTimer(this);
    connect(m_refreshTimer, &QTimer::timeout, this, &PeersWindow::refreshPeerList);
    m_refreshInterval = clampRefreshInterval(m_refreshInterval);
    // The interval is kept in seconds and the timer wants milliseconds: 15 gives 15000.
    m_refreshTimer->start(m_refreshInterval * 1000);
    // Fills the list now; the timer's first tick comes a whole interval later.
    refreshPeerList();
}

// Nothing is written here: the refresh interval is stored when it changes, so closing the
// application never overwrites what the preferences page stored meanwhile.
PeersWindow::~PeersWindow() = default;

void PeersWindow::setPrompts(AccountPrompts* prompts)
{
    // The window does not own the prompts, so an object passed in must outlive its use here. Null
    // goes back to the standard ones, which keeps m_prompts usable without a check.
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

void PeersWindow::setRequestTimeoutMs(int milliseconds)
{
    m_listTimeout->setInterval(milliseconds);
    m_pageTimeout->setInterval(milliseconds);
}

// ---- settings ----

void PeersWindow::loadSettings()
{
    // The store is missing when there is no network manager or when the manager has none. Both
    // cases show the defaults and return, and an existing manager is then left with the discovery
    // settings it has.
    SecureSettingsManager* store = m_networkManager ? m_networkManager->secureSettings() : nullptr;
    if (!store) {
        if (!m_networkManager) {
            qDebug().noquote() << "[PeersWindow] Using default settings - NetworkManager unavailable";
        }
        m_refreshInterval = DefaultRefreshIntervalSeconds;
        // While blocked, the controls emit no change signals, so a value being shown is not
        // mistaken for a user's choice and stored.
        const QSignalBlocker autoBlocker(ui->autoDiscoveryCheckBox);
        const QSignalBlocker relayBlocker(ui->relayHostingCheckBox);
        const QSignalBlocker intervalBlocker(ui->discoveryIntervalSpinBox);
        ui->autoDiscoveryCheckBox->setChecked(true);
        ui->relayHostingCheckBox->setChecked(false);
        ui->discoveryIntervalSpinBox->setValue(15);
        return;
    }
    const QVariant stored = store->getSecureValue(s_refreshIntervalKey);
    // isValid tells a missing value from a stored one. With nothing stored the default of 15 is
    // used and not written back; a stored 2 becomes 5, differs from what was read, and is saved.
    const int storedSeconds = stored.isValid() ? stored.toInt() : DefaultRefreshIntervalSeconds;
    m_refreshInterval = clampRefreshInterval(storedSeconds);
    if (stored.isValid() && storedSeconds != m_refreshInterval) {
        // An out-of-range value is corrected once, where it is stored.
        saveSettings();
    }
    const bool autoDiscovery = store->getSecureValue(s_autoDiscoveryKey, true).toBool();
    const int discoverySeconds = store->getSecureValue(s_discoveryIntervalKey, 15).toInt();
    m_networkManager->setAutoDiscoveryEnabled(autoDiscovery);
    // The store holds seconds and the manager takes milliseconds, so 15 is passed on as 15000.
    m_networkManager->setDiscoveryInterval(discoverySeconds * 1000);
    {
        const QSignalBlocker autoBlocker(ui->autoDiscoveryCheckBox);
        const QSignalBlocker relayBlocker(ui->relayHostingCheckBox);
        const QSignalBlocker intervalBlocker(ui->discoveryIntervalSpinBox);
        ui->autoDiscoveryCheckBox->setChecked(autoDiscovery);
        ui->discoveryIntervalSpinBox->setValue(discoverySeconds);
        // Relay hosting is read from the manager and not from the store, so the box shows the
        // state the manager reports.
        ui->relayHostingCheckBox->setChecked(m_networkManager->isRelayHostingEnabled());
    }
    qDebug().noquote() << "[PeersWindow] Loaded settings - Auto-discovery:" << boolText(autoDiscovery)
                       << "Interval:" << discoverySeconds << "seconds" << "Relay hosting:"
                       << boolText(m_networkManager->isRelayHostingEnabled());
}

void PeersWindow::saveSettings()
{
    if (!m_networkManager) {
        qDebug().noquote() << "[PeersWindow] Skipping saveSettings - NetworkManager unavailable";
        return;
    }
    SecureSettingsManager* store = m_networkManager->secureSettings();
    if (!store) {
        return;
    }
    // The refresh interval is the one value written here; the discovery settings are stored by
    // their own handlers when the user changes them.
    store->setSecureValue(s_refreshIntervalKey, m_refreshInterval);
    store->sync();
}

void PeersWindow::setRefreshInterval(int seconds)
{
    const int clamped = clampRefreshInterval(seconds);
    // Compared before the assignment below, which would otherwise make the two equal.
    const bool changed = clamped != m_refreshInterval;
    m_refreshInterval = clamped;
    if (m_refreshTimer) {
        // Starting a running timer restarts its countdown, so the next refresh comes one full new
        // interval from now. The timer is null until the constructor has made it.
        m_refreshTimer->start(m_refreshInterval * 1000);
    }
    SecureSettingsManager* store = m_networkManager ? m_networkManager->secureSettings() : nullptr;
    // An unchanged interval is still written when the store disagrees. With nothing stored and the
    // window at its default of 15, a call with 15 changes nothing, but the store reads as 0, so 15
    // is saved.
    if (changed || (store && store->getSecureValue(s_refreshIntervalKey).toInt() != clamped)) {
        saveSettings();
    }
}

// ---- building ----

void PeersWindow::setupUI()
{
    // Made without a parent; adding it to the layout of this window gives it one, and with it an
    // owner.
    m_peerListWidget = new PeerListWidget();
    ui->peerListLayout->addWidget(m_peerListWidget);
    // Extra space goes to the second entry of the layout, while the first keeps the size it asks
    // for.
    ui->mainLayout->setStretch(0, 0);
    ui->mainLayout->setStretch(1, 1);

    TileMainWindow* mainWindow = nullptr;
    // Walks up the parents to the nearest main window and falls back to the global one. If neither
    // exists, the settings widget is not made and m_universalSettings stays null.
    for (QObject* ancestor = parent(); ancestor && !mainWindow; ancestor = ancestor->parent()) {
        mainWindow = qobject_cast<TileMainWindow*>(ancestor);
    }
    if (!mainWindow) {
        mainWindow = g_mainWindow;
    }
    if (mainWindow) {
        m_universalSettings = new UniversalSettingsWidget(mainWindow, ui->settingsContainer);
        ui->settingsContainerLayout->addWidget(m_universalSettings, 0, Qt::AlignRight);
    }

    connect(ui->refreshButton, &QPushButton::clicked, this, &PeersWindow::refreshPeerList);
    connect(ui->viewPagesButton, &QPushButton::clicked, this, &PeersWindow::viewPeerPages);
    connect(ui->viewSelectedPageButton, &QPushButton::clicked, this, &PeersWindow::viewSelectedPage);
    connect(ui->closeButton, &QPushButton::clicked, this, &QWidget::close);
    ui->viewPagesButton->setToolTip(tr("Load pages from the selected peer into the list below"));
    ui->viewSelectedPageButton->setToolTip(tr("Open the currently selected peer page"));

    connect(ui->autoDiscoveryCheckBox, &QCheckBox::toggled, this, &PeersWindow::onAutoDiscoveryToggled);
    connect(ui->relayHostingCheckBox, &QCheckBox::toggled, this, &PeersWindow::onRelayHostingToggled);
    connect(ui->discoveryIntervalSpinBox, &QSpinBox::valueChanged, this, &PeersWindow::onDiscoveryIntervalChanged);
    connect(ui->scanForPeersButton, &QPushButton::clicked, this, &PeersWindow::onScanForPeersClicked);
    connect(ui->clearSavedPeersButton, &QPushButton::clicked, this, &PeersWindow::onClearSavedPeersClicked);

    connect(m_peerListWidget, &PeerListWidget::peerSelectionChanged, this, &PeersWindow::onPeerSelectionChanged);
    // Rows are keyed by connection; streams are announced under the streamer's user id.
    connect(m_peerListWidget, &PeerListWidget::watchStreamRequested, this,
        [this](const QString& peerId, const QString&, const QString& streamTitle) {
            Q_EMIT watchStreamRequested(resolvedUserId(peerId), streamTitle);
        });
    connect(ui->followButton, &QPushButton::clicked, this, &PeersWindow::onFollowButtonClicked);
    connect(ui->peerPagesListWidget, &QListWidget::itemSelectionChanged, this, &PeersWindow::updateConnectionButtons);
    connect(ui->peerPagesListWidget, &QListWidget::itemDoubleClicked, this, &PeersWindow::viewSelectedPage);

    if (m_networkManager) {
        connect(m_networkManager, &LedgerNetwork::peerConnected, this,
            [this](const QString& peerId, const QString& username) {
                // The row a refresh of the list would make: the record's key and name (the id
                // of the event may be another of its ids, and its name the bare user name).
                // This computer itself is not a peer.
                const std::optional<PeerInfo> record
                    = m_networkManager ? m_networkManager->connectedPeer(peerId) : std::nullopt;
                if (!record && m_networkManager
                    && (peerId == m_networkManager->getUserId() || m_networkManager->getPeerInfo(peerId))) {
                    // Reached when the peer has no connected record but is this computer itself or
                    // is already known to the manager. An id with no record at all goes on and is
                    // listed under the id and name of the event.
                    return;
                }
                // The key must follow the same rule as in refreshPeerList. With a different one,
                // addPeer would not find the existing row and the peer would stand in the list
                // twice until the next rebuild.
                const QString key
                    = record ? (record->peerId.isEmpty() ? record->userId : record->peerId) : peerId;
                const QString name = record ? PersonName::ofPeer(*record) : username;
                m_peerListWidget->addPeer(key, name);
                qDebug().noquote() << "[PeersWindow] Added peer to list:" << name << "(" << key << ")";
            });
        connect(m_networkManager, &LedgerNetwork::peerDisconnected, this, [this](const QString& peerId) {
            // A peer whose old connection closes after a new one took over is still here.
            if (m_networkManager && m_networkManager->getPeerInfo(peerId)) {
                return;
            }
            // Deleting the current row changes the selection, which runs onPeerSelectionChanged
            // before this call returns. m_currentPeerId may therefore already name another peer,
            // or none, when it is compared below.
            m_peerListWidget->removePeer(peerId);
            qDebug().noquote() << "[PeersWindow] Removed peer from list:" << peerId;
            if (peerId == m_currentPeerId) {
                m_currentPeerId.clear();
                updatePeerDetails();
                updateConnectionButtons();
            }
        });
        connect(m_networkManager, &NetworkManager::manualPeersCleared, this, &PeersWindow::onManualPeersCleared);
    }
    updateConnectionButtons();
    clearPagesList();
}

// ---- the peer list ----

QString PeersWindow::resolvedUserId(const QString& peerKey) const
{
    if (m_networkManager) {
        const std::optional<PeerInfo> record = m_networkManager->getPeerInfo(peerKey);
        if (record && !record->userId.isEmpty()) {
            // With a record whose user id is "u1", the key "u1::d1" gives "u1".
            return record->userId;
        }
    }
    // Also reached when the manager is gone or the record has no user id, so callers get an empty
    // text only for an empty key.
    return peerKey;
}

// Rebuilds the rows from the connected peers and then puts the selection back by hand. It runs on
// the timer, on the refresh button, after a scan and after the saved peers are cleared.
void PeersWindow::refreshPeerList()
{
    if (!m_networkManager) {
        return;
    }
    // Remembered before the rebuild, because clearing the list loses its current row.
    const QString previous = m_currentPeerId;
    const QList<PeerInfo> peers = m_networkManager->getConnectedPeers();
    QString target;
    {
        // The list is rebuilt without a selection flicker: the selection is put back below.
        const QSignalBlocker blocker(m_peerListWidget);
        m_peerListWidget->clear();
        for (const PeerInfo& peer : peers) {
            const QString key = peer.peerId.isEmpty() ? peer.userId : peer.peerId;
            m_peerListWidget->addPeer(key, PersonName::ofPeer(peer));
            if (peer.isStreaming) {
                // The rows are new, so a stream mark has to be set again from the peer's record.
                m_peerListWidget->updatePeerStreamStatus(key, true, peer.streamTitle);
            }
            // Matching the user id as well lets the selection survive a change of key: a peer
            // selected as "u1" that is now listed as "u1::d1" is selected under the new key. The
            // first match wins.
            if (target.isEmpty() && !previous.isEmpty() && (previous == key || previous == peer.userId)) {
                target = key;
            }
        }
    }
    if (!previous.isEmpty()) {
        if (!target.isEmpty()) {
            // Selecting the row again must not look like a new choice, which would stop the wait
            // for a page list and might ask for one again.
            const QSignalBlocker blocker(m_peerListWidget);
            m_peerListWidget->selectPeer(target);
            m_currentPeerId = target;
            // Same peer: its details may have changed, its page names have not.
            updateConnectionButtons();
            updateFollowButton();
        } else {
            // The selected peer is no longer connected. Since the list's signals were blocked,
            // onPeerSelectionChanged did not run, and its clearing is done here.
            m_currentPeerId.clear();
            clearPagesList();
            updateConnectionButtons();
            updateFollowButton();
        }
    }
    qDebug().noquote() << "[PeersWindow] Refreshed peer list with" << peers.size() << "peers";
    // Comes last because it reads m_currentPeerId, which the branches above have just settled.
    updatePeerDetails();
}

void PeersWindow::onPeerSelectionChanged()
{
    // A list still on its way for the previous peer is no longer awaited.
    m_pendingListUserId.clear();
    m_listTimeout->stop();
    m_currentPeerId = m_peerListWidget->getSelectedPeerId();
    updatePeerDetails();
    updateConnectionButtons();
    updateFollowButton();
    if (m_currentPeerId.isEmpty()) {
        clearPagesList();
        return;
    }
    // Page names are cached by user id, so they are found again when the same user returns under
    // another connection key.
    const QString userId = resolvedUserId(m_currentPeerId);
    const auto cached = m_peerPagesCache.constFind(userId);
    if (cached != m_peerPagesCache.constEnd()) {
        // Cached names are shown without asking the peer again. An empty list that was cached
        // counts as an answer too, because the test is for the entry and not for its content.
        showPageNames(*cached);
        return;
    }
    // The previous peer's names are removed first, so they do not stand under the new peer while
    // its list is requested.
    clearPagesList();
    loadPeerPages();
}

void PeersWindow::updatePeerDetails()
{
    if (m_currentPeerId.isEmpty()) {
        ui->peerDetailsText->setPlainText(tr("Select a peer to view details"));
        ui->networkStatusText->setPlainText(tr("No peer selected"));
        return;
    }
    if (!m_networkManager) {
        // Without a manager there is nothing to look up, and the text already shown stays.
        return;
    }
    const std::optional<PeerInfo> record = m_networkManager->getPeerInfo(m_currentPeerId);
    if (!record) {
        ui->peerDetailsText->setPlainText(tr("Peer information not available"));
        ui->networkStatusText->setPlainText(tr("Peer not found"));
        return;
    }
    // A peer without a user name is shown by its row key, so the name is not left blank.
    const QString name = record->username.isEmpty() ? m_currentPeerId : record->username;
    const QString connection = PeerConnectionKind::label(m_networkManager->connectionKindOf(*record));
    ui->peerDetailsText->setPlainText(
        tr("Username: %1\nPeer ID: %2\nConnection: %3\nStatus: Connected\nLast Seen: Just now")
            .arg(name, m_currentPeerId, connection));
    ui->networkStatusText->setPlainText(tr("Connected to %1 via %2").arg(name, connection));
}

void PeersWindow::updateConnectionButtons()
{
    // Both buttons need a selected peer that the manager still has a record for. This must be
    // called again after a change to the selection, to a pending request or to the current page
    // row.
    const bool connected
        = m_networkManager && !m_currentPeerId.isEmpty() && m_networkManager->getPeerInfo(m_currentPeerId);
    // While a list is on its way the button stays off, so one request at a time is out.
    ui->viewPagesButton->setEnabled(connected && m_pendingListUserId.isEmpty());
    // The list also holds notices such as "Loading pages..." as ordinary rows. They are told apart
    // by their text, so a notice put in the list must use the same constants.
    const QListWidgetItem* item = ui->peerPagesListWidget->currentItem();
    ui->viewSelectedPageButton->setEnabled(connected && m_pendingPageName.isEmpty() && item
        && item->text() != LoadingPagesText && item->text() != NoPagesText);
}

void PeersWindow::updatePagesList()
{
    updateConnectionButtons();
}

// ---- follow ----

void PeersWindow::setFollowManager(FollowManager* followManager)
{
    // Held in a QPointer, which turns null when the manager is destroyed; the follow methods check
    // it for that reason. Passing null leaves the follow button disabled.
    m_followManager = followManager;
    if (m_followManager) {
        connectFollowManager();
    }
    updateFollowButton();
}

void PeersWindow::setStreamRouter(StreamRouter* router)
{
    // The router itself is not kept. The connections below are enough, and Qt removes them when
    // either side is destroyed.
    if (!router) {
        return;
    }
    connect(router, &StreamRouter::streamStarted, this,
        [this](const QString& streamerId, const QString&, const QString& title) {
            m_peerListWidget->updatePeerStreamStatus(streamerId, true, title);
            qDebug().noquote() << "[PeersWindow] Peer started streaming:" << streamerId << title;
        });
    connect(router, &StreamRouter::streamStopped, this, [this](const QString& streamerId) {
        m_peerListWidget->updatePeerStreamStatus(streamerId, false, QString());
        qDebug().noquote() << "[PeersWindow] Peer stopped streaming:" << streamerId;
    });
}

void PeersWindow::setAttachmentTransferManager(AttachmentTransferManager* manager)
{
    m_attachmentTransferManager = manager;
}

void PeersWindow::setAttachmentManager(PageAttachmentManager* manager)
{
    m_attachmentManager = manager;
}

void PeersWindow::connectFollowManager()
{
    // The button follows the manager's list and not just its own clicks, so a follow made
    // elsewhere shows here as well.
    connect(m_followManager, &FollowManager::followListChanged, this, &PeersWindow::updateFollowButton);
    connect(m_followManager, &FollowManager::userFollowed, this, [this](const QString& userId) {
        showFollowToolTip(tr("Now following user"), 2000);
        qDebug().noquote() << "[PeersWindow] User followed:" << userId;
    });
    connect(m_followManager, &FollowManager::userUnfollowed, this, [this](const QString& userId) {
        showFollowToolTip(tr("Unfollowed user"), 2000);
        qDebug().noquote() << "[PeersWindow] User unfollowed:" << userId;
    });
    connect(m_followManager, &FollowManager::pageFavorited, this,
        [](const QString& pageId, const QString&, const QString& title) {
            qDebug().noquote() << "[PeersWindow] Page favorited:" << pageId << title;
        });
    // A refused follow of this window's is told in a box (onFollowButtonClicked); this is the log.
    connect(m_followManager, &FollowManager::error, this, [](const QString& operation, const QString& message) {
        qWarning().noquote() << "[PeersWindow] FollowManager error:" << operation << "-" << message;
    });
}

void PeersWindow::showFollowToolTip(const QString& text, int milliseconds)
{
    // A follow can change while the window is hidden, and a tip would then appear on the screen
    // with no button near it. The tip is placed 30 pixels above the button's top left corner.
    if (ui->followButton->isVisible()) {
        QToolTip::showText(
            ui->followButton->mapToGlobal(QPoint(0, -30)), text, ui->followButton, QRect(), milliseconds);
    }
}

void PeersWindow::updateFollowButton()
{
    if (m_currentPeerId.isEmpty() || !m_followManager) {
        qDebug().noquote() << "[PeersWindow] updateFollowButton: disabled (peerId empty="
                           << boolText(m_currentPeerId.isEmpty()) << "followManager=" << boolText(m_followManager)
                           << ")";
        ui->followButton->setEnabled(false);
        ui->followButton->setText(tr("Follow"));
        // The style must be set back as well: the follow style has a grey look for a disabled
        // button and the unfollow style has none.
        ui->followButton->setStyleSheet(s_followStyle);
        return;
    }
    // Follows are kept by user id, so two connections of one user show the same state.
    const QString target = resolvedUserId(m_currentPeerId);
    const bool following = m_followManager->isFollowing(target);
    qDebug().noquote() << "[PeersWindow] updateFollowButton: targetUserId=" << target
                       << "isFollowing=" << boolText(following);
    ui->followButton->setEnabled(true);
    ui->followButton->setText(following ? tr("Unfollow") : tr("Follow"));
    ui->followButton->setStyleSheet(following ? s_unfollowStyle : s_followStyle);
}

void PeersWindow::onFollowButtonClicked()
{
    qDebug().noquote() << "[PeersWindow] Follow button clicked. m_followManager=" << boolText(m_followManager)
                       << "m_currentPeerId=" << m_currentPeerId;
    if (!m_followManager || m_currentPeerId.isEmpty()) {
        qDebug().noquote() << "[PeersWindow] Follow button early return: followManager=" << boolText(m_followManager)
                           << "peerId empty=" << boolText(m_currentPeerId.isEmpty());
        return;
    }
    const QString target = resolvedUserId(m_currentPeerId);
    qDebug().noquote() << "[PeersWindow] Resolved targetUserId=" << target << "from peerId=" << m_currentPeerId;
    // The manager's current state decides between follow and unfollow, not the button's text,
    // which might be out of date.
    if (m_followManager->isFollowing(target)) {
        qDebug().noquote() << "[PeersWindow] Unfollowing user:" << target;
        if (!m_followManager->unfollowUser(target)) {
            m_prompts->warning(this, tr("Unfollow Not Recorded"), m_followManager->lastError());
        }
    } else {
        qDebug().noquote() << "[PeersWindow] Following user:" << target;
        if (!m_followManager->followUser(target)) {
            // Why, for instance, this computer cannot sign for the account any more.
            m_prompts->warning(this, tr("Follow Not Recorded"), m_followManager->lastError());
        }
    }
    // Runs after a refusal too, so the button shows what the manager really holds and not what was
    // asked for.
    updateFollowButton();
}

// ---- discovery and relay ----

void PeersWindow::onAutoDiscoveryToggled(bool enabled)
{
    if (!m_networkManager) {
        qDebug().noquote() << "[PeersWindow] Cannot toggle auto-discovery - NetworkManager unavailable";
        return;
    }
    // Takes effect at once and is stored afterwards; if the manager has no store, the choice is
    // not written here.
    m_networkManager->setAutoDiscoveryEnabled(enabled);
    qDebug().noquote() << "[PeersWindow] Auto-discovery" << (enabled ? "enabled" : "disabled");
    if (SecureSettingsManager* store = m_networkManager->secureSettings()) {
        store->setSecureValue(s_autoDiscoveryKey, enabled);
        store->sync();
    }
}

void PeersWindow::onDiscoveryIntervalChanged(int seconds)
{
    if (!m_networkManager) {
        qDebug().noquote() << "[PeersWindow] Cannot change discovery interval - NetworkManager unavailable";
        return;
    }
    // The manager gets milliseconds and the store keeps seconds: 30 is passed on as 30000 and
    // stored as 30. loadSettings multiplies by 1000 again, so the stored unit must not change.
    m_networkManager->setDiscoveryInterval(seconds * 1000);
    qDebug().noquote() << "[PeersWindow] Discovery interval set to" << seconds << "seconds";
    if (SecureSettingsManager* store = m_networkManager->secureSettings()) {
        store->setSecureValue(s_discoveryIntervalKey, seconds);
        store->sync();
    }
}

void PeersWindow::onRelayHostingToggled(bool enabled)
{
    if (!m_networkManager) {
        qDebug().noquote() << "[PeersWindow] Cannot toggle relay hosting - NetworkManager unavailable";
        return;
    }
    // Nothing is written to the store here; loadSettings likewise asks the manager for this state.
    m_networkManager->setRelayHostingEnabled(enabled);
    qDebug().noquote() << "[PeersWindow] Relay hosting" << (enabled ? "enabled" : "disabled");
}

void PeersWindow::onScanForPeersClicked()
{
    if (!m_networkManager) {
        qDebug().noquote() << "[PeersWindow] Cannot scan for peers - NetworkManager unavailable";
        return;
    }
    qDebug().noquote() << "[PeersWindow] Manual peer discovery triggered";
    // Switched off until the timer below gives it back, so repeated clicks do not start
    // overlapping scans.
    ui->scanForPeersButton->setEnabled(false);
    ui->scanForPeersButton->setText(tr("Scanning..."));
    m_networkManager->triggerManualDiscovery();
    // The window does not wait for an end of the scan but uses fixed delays: the list is rebuilt
    // after 1.5 seconds and the button returns after 2. Both timers are tied to this window and do
    // nothing once it is destroyed.
    QTimer::singleShot(1500, this, &PeersWindow::refreshPeerList);
    QTimer::singleShot(2000, this, [this] {
        ui->scanForPeersButton->setEnabled(true);
        ui->scanForPeersButton->setText(tr("Scan for Peers Now"));
    });
}

void PeersWindow::onClearSavedPeersClicked()
{
    if (!m_networkManager) {
        qDebug().noquote() << "[PeersWindow] Cannot clear saved peers - NetworkManager unavailable";
        return;
    }
    if (!m_prompts->question(this, tr("Clear Saved Peers"),
            tr("This will remove all saved manual peers from persistent storage (secure and legacy). This "
               "cannot be undone. Do you want to proceed?"))) {
        return;
    }
    qDebug().noquote() << "[PeersWindow] User confirmed clearing saved manual peers";
    // The result is not reported here. onManualPeersCleared does that when the manager sends
    // manualPeersCleared.
    m_networkManager->clearManualPeerCache();
}

// Runs on the manager's signal and not on the button, so a clearing started elsewhere is reported
// here too.
void PeersWindow::onManualPeersCleared()
{
    m_prompts->information(this, tr("Saved Peers Cleared"),
        tr("Saved manual peers were removed. Restart ZirovaNet to ensure a full reset of connection state."));
    refreshPeerList();
}
