/*
 * Routes a network manager's signals to three outlets: the console sink, the statusNotice() signal
 * and modal-style boxes from the prompts object. Connection and peer events are written to the
 * console inside the signal itself, while announcements and kicks become Notice records in
 * m_queue. enqueue() starts a chain of zero-delay timers, and showNext() handles one record per
 * turn and re-arms itself until it finds the queue empty. m_showing is true for as long as that
 * chain runs, which keeps a second chain from starting beside it.
 */
#include "ui/main/networknotifications.h"

#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/optionalsignal.h"

#include <QDateTime>
#include <QTimer>

namespace {

// Takes milliseconds since the epoch in UTC and gives the local wall-clock time without a date: 0
// reads "02:00:00" where local time was two hours ahead of UTC.
QString timeText(qint64 timestampMs)
{
    return QDateTime::fromMSecsSinceEpoch(timestampMs).toLocalTime().toString(QStringLiteral("hh:mm:ss"));
}

QString connectedText(bool connected)
{
    return connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected");
}

} // namespace

NetworkNotifications::NetworkNotifications(
    QWidget* mainWindow, AccountPrompts* prompts, ConsoleSink console, QObject* parent)
    : QObject(parent)
    , m_mainWindow(mainWindow)
    , m_prompts(prompts)
    , m_console(std::move(console))
{ }

void NetworkNotifications::console(const QString& line) const
{
    // Calling an empty std::function throws, so without a sink the line is dropped.
    if (m_console) {
        m_console(line);
    }
}

void NetworkNotifications::connectTo(NetworkManager* networkManager)
{
    if (!networkManager) {
        return;
    }
    // Passing this as the context object ends the connection when this object dies, so the lambda
    // cannot run on a dangling pointer.
    connect(networkManager, &NetworkManager::connectionStatusChanged, this, [this](bool connected) {
        console(QStringLiteral("Connection status changed: %1").arg(connectedText(connected)));
    });
    connect(networkManager, &NetworkManager::internetStatusChanged, this, [this](bool connected) {
        console(QStringLiteral("Internet status changed: %1").arg(connectedText(connected)));
    });
    connect(networkManager, &NetworkManager::p2pStatusChanged, this, [this](bool active) {
        console(QStringLiteral("P2P status changed: %1").arg(connectedText(active)));
    });
    connect(networkManager, &NetworkManager::publicIPDetected, this,
        [this](const QString& address) { console(QStringLiteral("Public IP detected: %1").arg(address)); });
    connect(networkManager, &LedgerNetwork::peerConnected, this,
        [this](const QString& peerId, const QString& username) {
            console(QStringLiteral("Peer connected: %1 (%2)").arg(peerId, username));
        });
    connect(networkManager, &LedgerNetwork::peerDisconnected, this,
        [this](const QString& peerId) { console(QStringLiteral("Peer disconnected: %1").arg(peerId)); });
    // A peer this node drops on purpose is not simply gone: the user is told why.
    connect(networkManager, &NetworkManager::peerRefused, this, [this](const QString& address, const QString& reason) {
        const QString text = refusalText(address, reason);
        console(text);
        Q_EMIT statusNotice(text);
    });
    // The administrators' notices come with the message families of the peer layer.
    connectIfDeclared(networkManager, SIGNAL(adminAnnouncementReceived(QString, QString, QString, qint64)),
        this, SLOT(onAdminAnnouncement(QString, QString, QString, qint64)));
    connectIfDeclared(
        networkManager, SIGNAL(adminKickReceived(QString, qint64)), this, SLOT(onAdminKick(QString, qint64)));
}

QString NetworkNotifications::announcementText(
    const QString& message, const QString& priority, const QString& adminName, qint64 timestampMs)
{
    // The arguments go into one arg() call, which fills the places in a single pass. With chained
    // calls, a "%1" typed inside the administrator's message would itself be replaced.
    return tr("[%1] Admin Announcement (%2 priority)\nFrom: %3\n\n%4")
        .arg(timeText(timestampMs), priority.isEmpty() ? QStringLiteral("normal") : priority,
            adminName.isEmpty() ? QStringLiteral("System Admin") : adminName, message);
}

QString NetworkNotifications::refusalText(const QString& address, const QString& reason)
{
    return tr("The peer at %1 was disconnected and is refused for a while (%2).").arg(address, reason);
}

QString NetworkNotifications::kickText(const QString& reason, qint64 timestampMs)
{
    return tr("You have been kicked from the network.\n\nTime: %1\nReason: %2")
        .arg(timeText(timestampMs), reason.isEmpty() ? QStringLiteral("No reason provided") : reason);
}

void NetworkNotifications::onAdminAnnouncement(
    const QString& message, const QString& priority, const QString& adminName, qint64 timestampMs)
{
    enqueue({ false, tr("Admin Announcement"), announcementText(message, priority, adminName, timestampMs),
        QStringLiteral("Admin announcement received: %1").arg(message) });
}

void NetworkNotifications::onAdminKick(const QString& reason, qint64 timestampMs)
{
    // The box says "No reason provided" for an empty reason, while the console line then ends
    // after its colon.
    const Notice kick { true, tr("Network Disconnection"), kickText(reason, timestampMs),
        QStringLiteral("Kicked from network: %1").arg(reason) };
    // One waiting kick box is enough: the latest one replaces it.
    for (Notice& waiting : m_queue) {
        if (waiting.isKick) {
            waiting = kick;
            return;
        }
    }
    enqueue(kick);
}

void NetworkNotifications::enqueue(const Notice& notice)
{
    m_queue.append(notice);
    // While a box is open the flag is still true, so a new notice is only appended and waits its
    // turn.
    if (!m_showing) {
        m_showing = true;
        QTimer::singleShot(0, this, &NetworkNotifications::showNext);
    }
}

void NetworkNotifications::showNext()
{
    if (m_queue.isEmpty()) {
        m_showing = false;
        return;
    }
    // Taken out before the box opens, so the queue may grow meanwhile and pendingNotices() no
    // longer counts the notice on screen.
    const Notice notice = m_queue.takeFirst();
    if (notice.isKick) {
        m_prompts->warning(m_mainWindow, notice.title, notice.text);
    } else {
        m_prompts->information(m_mainWindow, notice.title, notice.text);
    }
    console(notice.consoleLine);
    // Armed even when nothing is left: that last turn finds the queue empty and clears m_showing,
    // which lets the next enqueue() start again.
    QTimer::singleShot(0, this, &NetworkNotifications::showNext);
}
