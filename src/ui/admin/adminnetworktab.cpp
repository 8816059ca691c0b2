/*
 * Fills the network statistics, the peers table and the remote log table from the network
 * manager's current peer list, and turns an administrator's clicks into messages to those peers.
 * Each refresh takes its own snapshot of the list, so no peer data is kept here between calls.
 * Kicks and announcements pass through signedCommand, which stamps and signs the JSON, and then go
 * out through sendMessageToPeer to peers with an encrypted session. The network manager may be
 * null, so the methods that need it check first. Widgets, prompts, boxes and the status line are
 * reached through the shared context.
 */
#include "ui/admin/adminnetworktab.h"

#include "core/clock.h"
#include "identity/adminmessagesigner.h"
#include "identity/globalidentitymanager.h"
#include "network/networkmanager.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminprompts.h"

#include <QComboBox>
#include <QHash>
#include <QLineEdit>

#include <algorithm>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTextEdit>
#include <QTimer>
#include <QUuid>

namespace {

// True only for a peer with a socket in the connected state. The peer list can hold entries that
// fail this test: the table shows them as "Disconnected" and announcements skip them.
bool connected(const PeerInfo& peer)
{
    return peer.socket && peer.socket->state() == QAbstractSocket::ConnectedState;
}

// The time a kicked peer gets to read its notice before the connection closes.
constexpr int s_kickGraceMs = 1000;

} // namespace

// The context and the uptime timer are kept as references, so both must outlive this tab. The
// timer is read at each refresh, never copied, so a restart by its owner shows up here.
AdminNetworkTab::AdminNetworkTab(AdminConsoleContext& context, const QElapsedTimer& uptime, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_uptime(uptime)
{ }

// Without a network manager it returns at once and the labels keep their last values. It has to be
// called again for the uptime to move on, as it only writes the time elapsed at this moment.
void AdminNetworkTab::updateNetworkStats()
{
    NetworkManager* network = m_context.networkManager;
    if (!network) {
        return;
    }
    AdminConsoleForm* ui = m_context.ui();
    ui->uptimeValue->setText(AdminConsoleContext::formatUptime(m_uptime.elapsed()));
    ui->uptimeValue->setStyleSheet(QStringLiteral("color: #4da3ff; font-weight: bold;"));
    // One snapshot feeds both counts, so the peers shown as ready for log assistance can never
    // outnumber the connected total.
    const QList<PeerInfo> peers = network->getConnectedPeers();
    int ready = 0;
    for (const PeerInfo& peer : peers) {
        ready += peer.logUploadOffer ? 1 : 0;
    }
    ui->connectedPeersValue->setText(QString::number(peers.size()));
    ui->connectedPeersValue->setStyleSheet(peers.isEmpty() ? QStringLiteral("color: #ffc107; font-weight: bold;")
                                                           : QStringLiteral("color: #28a745; font-weight: bold;"));
    QString mode;
    // Switching on the number gives every mode other than 0, 1 and 2 the "Hybrid" label, including
    // a mode added later.
    switch (int(network->connectionMode())) {
    case 0: mode = tr("Local Only"); break;
    case 1: mode = tr("Internet Only"); break;
    case 2: mode = tr("P2P Only"); break;
    default: mode = tr("Hybrid"); break;
    }
    ui->networkModeValue->setText(mode);
    ui->networkModeValue->setStyleSheet(QStringLiteral("color: #17a2b8; font-weight: bold;"));
    const QString address = network->getPublicIP();
    ui->publicIPValue->setText(address.isEmpty() ? tr("Detecting...") : address);
    ui->remoteSupportGroupBox->setTitle(tr("Remote Log Assistance (%1 ready)").arg(ready));
}

// Empties the table before it looks for the network manager, so a missing manager leaves no stale
// peers on show. The rows are rebuilt from scratch.
void AdminNetworkTab::populatePeersTable()
{
    QTableWidget* table = m_context.ui()->peersTable;
    table->setRowCount(0);
    NetworkManager* network = m_context.networkManager;
    if (!network) {
        qDebug() << "ZirovaNetAdminWindow: No network manager available for peer population";
        return;
    }
    // With sorting on, setting a cell in the sorted column can move the row at once, and the
    // remaining cells would land in another peer's row. The earlier setting is put back after the
    // last row.
    const bool sorting = table->isSortingEnabled();
    table->setSortingEnabled(false);
    const QList<PeerInfo> peers = network->getConnectedPeers();
    for (const PeerInfo& peer : peers) {
        const int row = table->rowCount();
        table->insertRow(row);
        const QString type = PeerConnectionKind::label(network->connectionKindOf(peer));
        const QString address = peer.address.isNull() ? QString() : peer.address.toString();
        // Column 0 must stay the user id: getSelectedPeerId reads it back to find the peer to
        // kick. lastSeen is in milliseconds and the date wants seconds, so 1700000000999 becomes
        // 1700000000.
        const QStringList cells { peer.userId, peer.username.isEmpty() ? QStringLiteral("Unknown") : peer.username,
            address.isEmpty() ? QStringLiteral("Unknown") : address, type,
            AdminConsoleContext::formatDateTime(QDateTime::fromSecsSinceEpoch(peer.lastSeen / 1000)),
            connected(peer) ? QStringLiteral("Connected") : QStringLiteral("Disconnected") };
        for (int column = 0; column < cells.size(); ++column) {
            table->setItem(row, column, new QTableWidgetItem(cells.at(column)));
        }
    }
    table->setSortingEnabled(sorting);
    AdminConsoleForm::fitColumns(table);
    qDebug() << "ZirovaNetAdminWindow: Populated peers table with" << peers.size() << "peers";
}

// Lists every peer, ready or not, and enables the request button only if at least one has offered
// its logs. With no network manager the table stays empty and the tooltip tells why the button is
// off.
void AdminNetworkTab::populateRemoteSupportTable()
{
    AdminConsoleForm* ui = m_context.ui();
    QTableWidget* table = ui->remoteSupportTable;
    table->setRowCount(0);
    NetworkManager* network = m_context.networkManager;
    if (!network) {
        ui->requestRemoteLogsButton->setEnabled(false);
        ui->requestRemoteLogsButton->setToolTip(tr("Network manager is not available."));
        return;
    }
    int ready = 0;
    for (const PeerInfo& peer : network->getConnectedPeers()) {
        const int row = table->rowCount();
        table->insertRow(row);
        // The first identifier that is not empty wins: peer id, then user id, then address. A peer
        // that has not yet given an id can still be told apart by its address.
        const QString label = !peer.peerId.isEmpty() ? peer.peerId
            : !peer.userId.isEmpty()                 ? peer.userId
                                                     : peer.address.toString();
        table->setItem(row, 0, new QTableWidgetItem(label));
        table->setItem(row, 1, new QTableWidgetItem(peer.username.isEmpty() ? tr("Unknown") : peer.username));
        auto* state = new QTableWidgetItem(peer.logUploadOffer ? tr("Ready") : tr("Not Ready"));
        state->setTextAlignment(Qt::AlignCenter);
        table->setItem(row, 2, state);
        ready += peer.logUploadOffer ? 1 : 0;
    }
    // The count is taken from the rows just written, so button, tooltip and table agree. With
    // three peers of whom two offer logs, ready is 2 and the tooltip names two peers.
    ui->requestRemoteLogsButton->setEnabled(ready > 0);
    ui->requestRemoteLogsButton->setToolTip(ready > 0 ? tr("Request logs from %n opted-in peer(s).", nullptr, ready)
                                                      : tr("No peers have opted in to share logs."));
}

// The signal comes last, so a slot connected to peerArrived finds both tables and the statistics
// already showing the new peer.
void AdminNetworkTab::onPeerConnected(const QString& peerId, const QString& username)
{
    qDebug() << "ZirovaNetAdminWindow: Peer connected:" << peerId << username;
    populatePeersTable();
    populateRemoteSupportTable();
    updateNetworkStats();
    Q_EMIT peerArrived(peerId);
}

void AdminNetworkTab::onPeerDisconnected(const QString& peerId)
{
    qDebug() << "ZirovaNetAdminWindow: Peer disconnected:" << peerId;
    populatePeersTable();
    populateRemoteSupportTable();
    updateNetworkStats();
}

// Keeps the kick button usable only while something is selected; onKickPeer still checks for an
// empty id itself.
void AdminNetworkTab::onPeerSelectionChanged()
{
    m_context.ui()->kickPeerButton->setEnabled(!m_context.ui()->peersTable->selectedItems().isEmpty());
}

// Returns the user id that populatePeersTable wrote into column 0 of the current row. The result
// is empty when no row is current, when the cell has no item or when the peer has no user id, so
// callers must treat empty as no selection.
QString AdminNetworkTab::getSelectedPeerId() const
{
    QTableWidget* table = m_context.ui()->peersTable;
    const int row = table->currentRow();
    const QTableWidgetItem* item = row >= 0 ? table->item(row, 0) : nullptr;
    return item ? item->text() : QString();
}

// Takes the command by value and adds its own fields to that copy. Everything that the signature
// must cover has to be inserted before the call to sign; a field added to the returned object
// would not be part of what was signed. Callers send nothing when the result is empty.
QJsonObject AdminNetworkTab::signedCommand(QJsonObject command)
{
    const GlobalIdentity admin = m_context.actingAdministrator();
    if (admin.userId.isEmpty()) {
        return {};
    }
    // The time and a nonce bind the signature to this one command.
    command.insert(QStringLiteral("timestamp"), Clock::system().nowMs());
    command.insert(QStringLiteral("nonce"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    command.insert(QStringLiteral("adminName"), admin.username.isEmpty() ? admin.displayName : admin.username);
    // Signs with the key of the acting administrator's user id. An empty object is the sign of
    // failure, here taken to mean that the key is not loaded.
    const QJsonObject signedMessage = AdminMessageSigner::sign(m_context.identityManager, command, admin.userId);
    if (signedMessage.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("Signing Failed"),
            QStringLiteral("Your administrator key is not loaded, so the command could not be signed. Unlock the key "
                           "and try again."));
    }
    return signedMessage;
}

// Works through its checks in order: a selection, a confirmation, a network manager, a peer still
// listed, an encrypted session, a signature, a successful send. Any failure ends the kick with the
// connection untouched. Only after the send has succeeded is the socket scheduled to close.
void AdminNetworkTab::onKickPeer()
{
    const QString peerId = getSelectedPeerId();
    if (peerId.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("No Selection"), QStringLiteral("Please select a peer to kick."));
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Kick Peer"),
            QStringLiteral("Are you sure you want to kick peer %1?\n\nThis will forcibly disconnect them from the "
                           "network.")
                .arg(peerId))) {
        return;
    }
    NetworkManager* network = m_context.networkManager;
    if (!network) {
        m_context.showErrorMessage(QStringLiteral("Network Error"), QStringLiteral("No network manager available to kick peer."));
        return;
    }
    // The list is read after the confirmation, since the peer may have left while the question was
    // open. In that case the table is refreshed to drop its row.
    const QList<PeerInfo> peers = network->getConnectedPeers();
    // A peer with a user id is matched by that id alone; the name counts only for a peer without
    // one. So for the id "ann", a peer with user id "u7" and username "ann" is not taken by
    // mistake.
    const auto found = std::find_if(peers.cbegin(), peers.cend(), [&peerId](const PeerInfo& peer) {
        return peer.userId.isEmpty() ? peer.username == peerId : peer.userId == peerId;
    });
    if (found == peers.cend()) {
        m_context.showErrorMessage(QStringLiteral("Peer Not Found"), QStringLiteral("Peer %1 is no longer connected.").arg(peerId));
        populatePeersTable();
        return;
    }
    const PeerInfo peer = *found;
    if (!network->isSessionEncrypted(peer.peerId)) {
        m_context.showErrorMessage(QStringLiteral("Kick Failed"),
            QStringLiteral("Peer %1 has no encrypted session yet, so the kick was not sent.").arg(peerId));
        return;
    }
    // Two identifiers are in play: the message names its target by user id, while the network
    // manager is given the peer id to check the session and to send.
    const QJsonObject kick = signedCommand(QJsonObject { { QStringLiteral("type"), QStringLiteral("admin_kick") },
        { QStringLiteral("reason"), QStringLiteral("Kicked by administrator") },
        { QStringLiteral("targetPeer"), peer.userId } });
    if (kick.isEmpty()) {
        return;
    }
    if (!network->sendMessageToPeer(peer.peerId, kick)) {
        m_context.showErrorMessage(QStringLiteral("Kick Failed"),
            QStringLiteral("The kick could not be sent to peer %1. The peer stays connected.").arg(peerId));
        return;
    }
    qDebug() << "Kicked peer:" << peerId << "(" << peer.username << ")";
    // The notice goes first; the connection closes once it has had time to arrive.
    QPointer<QTcpSocket> socket = peer.socket;
    // The socket belongs to others and may be deleted during the second of waiting; the QPointer
    // then turns null and nothing is done. The timer has no context object, so the connection is
    // closed even if this tab is gone by then.
    QTimer::singleShot(s_kickGraceMs, [socket] {
        if (socket) {
            socket->disconnectFromHost();
            // disconnectFromHost may run slots that delete the socket, hence the second test of
            // the pointer. If the socket is still waiting to close, abort ends the connection at
            // once, so a peer that does not read cannot hold it open.
            if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
                socket->abort();
            }
        }
    });
    m_context.showSuccessMessage(QStringLiteral("Peer %1 has been kicked from the network.").arg(peerId));
    // Runs after 2000 ms, one second after the socket was told to close, so the refreshed table
    // can reflect it. With this as context the call is dropped if the tab is destroyed first.
    QTimer::singleShot(2 * s_kickGraceMs, this, &AdminNetworkTab::populatePeersTable);
}

// Checks for the network manager before prompting, so nobody types a message that cannot be sent.
void AdminNetworkTab::onBroadcastMessage()
{
    if (!m_context.networkManager) {
        m_context.showErrorMessage(QStringLiteral("Network Error"), QStringLiteral("No network manager available to broadcast message."));
        return;
    }
    bool accepted = false;
    QString text = m_context.prompts()->multiLineText(m_context.window(), tr("Broadcast Message"),
        tr("Enter the message to broadcast to all connected peers:"), &accepted);
    // Cancelling and entering only blanks both end as empty text and take the same way out.
    text = accepted ? text.trimmed() : QString();
    if (text.isEmpty()) {
        m_context.showStatus(tr("Broadcast cancelled – no message entered."), 3000);
        return;
    }
    // The question shows at most the first 500 characters to keep the box small; the whole text is
    // sent. Of a message of 800 characters, 500 are shown and 800 go out.
    if (!m_context.confirmAction(tr("Broadcast Message"),
            tr("Send the following message to all connected peers?\n\n%1").arg(text.left(500)))) {
        m_context.showStatus(tr("Broadcast cancelled."), 2000);
        return;
    }
    sendNetworkAnnouncement(text, QStringLiteral("Normal"));
}

void AdminNetworkTab::onSendAnnouncement()
{
    AdminConsoleForm* ui = m_context.ui();
    const QString text = ui->announcementEdit->toPlainText().trimmed();
    if (text.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("Message Required"), QStringLiteral("Please enter an announcement message."));
        return;
    }
    // Only the first word of the chosen entry is the priority, so an entry reading "High - read
    // now" would give "High". Entries in the combo box must therefore begin with the priority
    // word.
    const QString level = ui->announcementPriorityCombo->currentText().section(QLatin1Char(' '), 0, 0);
    // Both values are filled in by one arg call, so a "%1" typed in the announcement stays as
    // typed and is not replaced.
    if (!m_context.confirmAction(QStringLiteral("Send Announcement"),
            QStringLiteral("Send the following announcement with %1 priority?\n\n%2").arg(level.toLower(), text))) {
        return;
    }
    sendNetworkAnnouncement(text, level);
    ui->announcementEdit->clear();
}

// Signs the announcement once and sends the same object to each peer, so all recipients see the
// same time and nonce. Returns 0 when there is no manager, no signature or no peer reached.
int AdminNetworkTab::sendNetworkAnnouncement(const QString& message, const QString& priority)
{
    qDebug() << "Sending network announcement with priority" << priority;
    NetworkManager* network = m_context.networkManager;
    if (!network) {
        m_context.showErrorMessage(QStringLiteral("Network Error"), QStringLiteral("No network manager available to send announcement."));
        return 0;
    }
    const QJsonObject announcement = signedCommand(QJsonObject {
        { QStringLiteral("type"), QStringLiteral("admin_announcement") }, { QStringLiteral("message"), message },
        { QStringLiteral("priority"), priority.toLower() }, { QStringLiteral("sender"), QStringLiteral("Admin") } });
    if (announcement.isEmpty()) {
        return 0;
    }
    // Counts the sends that the network manager accepted. With five peers, one disconnected, one
    // without an encrypted session and one whose send fails, the result is 2.
    int reached = 0;
    for (const PeerInfo& peer : network->getConnectedPeers()) {
        // Only inside an encrypted session, through the network manager's own send path.
        if (!connected(peer) || !network->isSessionEncrypted(peer.peerId)) {
            continue;
        }
        if (network->sendMessageToPeer(peer.peerId, announcement)) {
            qDebug() << "Sent announcement to peer:" << peer.username;
            ++reached;
        }
    }
    if (reached > 0) {
        m_context.showSuccessMessage(tr("Network announcement sent to %n connected peer(s).", nullptr, reached));
        m_context.showStatus(tr("Announcement sent to %n peer(s) (%1 priority)", nullptr, reached).arg(priority.toLower()), 5000);
    } else {
        m_context.showErrorMessage(QStringLiteral("Send Failed"),
            QStringLiteral("No connected peers with an encrypted session are available to receive the announcement."));
    }
    return reached;
}

// The acting administrator is checked before anything is asked of peers. The network manager
// itself picks the peers that opted in and returns how many it asked; 0 is reported as nobody
// having opted in.
void AdminNetworkTab::onRequestRemoteLogs()
{
    NetworkManager* network = m_context.networkManager;
    if (!network) {
        m_context.showErrorMessage(tr("Network Unavailable"), tr("Cannot send requests without an active network manager."));
        return;
    }
    if (m_context.actingAdministrator().userId.isEmpty()) {
        return;
    }
    const int asked = network->requestLogUploadFromOptedInPeers();
    m_context.showStatus(asked > 0 ? tr("Requested log uploads from %n peer(s).", nullptr, asked)
                                   : tr("No peers have opted in to share logs."),
        4000);
}

void AdminNetworkTab::onRemoteLogsSaved(const QString& peerId, const QString& folderPath, int fileCount,
    const QString& requestId, const QString& errorMessage)
{
    Q_UNUSED(requestId)
    QString label = peerId;
    // The id may be either a user id or a peer id, so both are compared. The first match ends the
    // search, and the id itself remains the label if that peer has no name or is no longer listed.
    if (NetworkManager* network = m_context.networkManager) {
        for (const PeerInfo& peer : network->getConnectedPeers()) {
            if (peer.userId == peerId || peer.peerId == peerId) {
                if (!peer.username.isEmpty()) {
                    label = peer.username;
                }
                break;
            }
        }
    }
    QString message;
    // An error takes precedence over the file count. Success needs both a count above zero and a
    // folder; anything else is reported as no files received.
    if (!errorMessage.isEmpty()) {
        // The table is built once and holds untranslated text; tr is applied on each use, so the
        // language in force at that moment counts. A code that is not in the table is shown as it
        // came.
        static const QHash<QString, const char*> reasons { { QStringLiteral("assistance_disabled"), "peer disabled assistance" },
            { QStringLiteral("no_logs_available"), "peer has no logs available" },
            { QStringLiteral("connection_unavailable"), "connection to peer dropped" },
            { QStringLiteral("directory_error"), "unable to create local log folder" },
            { QStringLiteral("write_failure"), "unable to save received log files" } };
        const QString reason = reasons.contains(errorMessage) ? tr(reasons.value(errorMessage)) : errorMessage;
        message = tr("Remote log request from %1 failed: %2").arg(label, reason);
    } else if (fileCount > 0 && !folderPath.isEmpty()) {
        message = tr("Saved %n log file(s) from %1 to %2", nullptr, fileCount).arg(label, QDir::toNativeSeparators(folderPath));
    } else {
        message = tr("No log files received from %1.").arg(label);
    }
    m_context.showStatus(message, 6000);
}
