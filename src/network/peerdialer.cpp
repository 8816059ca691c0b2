#include "peerdialer.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

PeerDialer::PeerDialer(QObject* parent)
    : QObject(parent)
{ }

PeerDialer::~PeerDialer() = default;

bool PeerDialer::dial(
    const QString& address, quint16 port, const QString& peerId, const QStringList& overlayAddresses)
{
    if (m_pending.size() >= MaximumPendingDials) {
        qWarning() << "[NetworkManager] connectToPeer: too many dials pending, not dialling" << address << ":"
                   << port;
        return false;
    }
    auto* socket = new QTcpSocket(this);
    PendingConnectionInfo info;
    info.peerId = peerId;
    info.address = address;
    info.port = port;
    for (const QString& candidate : overlayAddresses) {
        if (!info.overlayCandidates.contains(candidate)) {
            info.overlayCandidates.append(candidate);
        }
    }
    info.viaOverlay = !info.overlayCandidates.isEmpty() || address.contains(QLatin1Char(':'));
    m_pending.insert(socket, info);

    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    m_attemptTimers.insert(socket, timer);
    connect(timer, &QTimer::timeout, this, [this, socket] {
        onAttemptFailed(socket, QStringLiteral("no answer within %1 ms").arg(m_attemptTimeoutMs));
    });
    connect(socket, &QTcpSocket::connected, this, [this, socket] { onConnected(socket); });
    connect(
        socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
            qWarning() << "[NetworkManager] ❌ Connection error:" << error << socket->errorString();
            onAttemptFailed(socket, socket->errorString());
        });
    qDebug() << "[NetworkManager] Attempting TCP connection to" << address << ":" << port;
    startAttempt(socket, address, port);
    return true;
}

void PeerDialer::startAttempt(QTcpSocket* socket, const QString& address, quint16 port)
{
    m_attemptTimers.value(socket)->start(m_attemptTimeoutMs);
    socket->connectToHost(address, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

bool PeerDialer::isSameTarget(const QString& first, const QString& second)
{
    if (first.isEmpty() || second.isEmpty()) {
        return false;
    }
    if (first == second) {
        return true;
    }
    // A peer key ("userId::deviceId") and the bare user id name the same peer, so two paths that
    // name one peer differently do not both dial it; two devices of a user stay apart.
    const QLatin1String separator("::");
    return (!first.contains(separator) || !second.contains(separator))
        && first.section(separator, 0, 0) == second.section(separator, 0, 0);
}

bool PeerDialer::hasPendingConnectionForPeer(const QString& peerId) const
{
    if (peerId.isEmpty()) {
        return false;
    }
    for (const PendingConnectionInfo& info : m_pending) {
        if (isSameTarget(info.peerId, peerId)) {
            return true;
        }
    }
    return false;
}

void PeerDialer::forget(QTcpSocket* socket)
{
    if (m_pending.remove(socket) > 0) {
        finish(socket);
    }
}

void PeerDialer::finish(QTcpSocket* socket)
{
    if (QTimer* timer = m_attemptTimers.take(socket)) {
        timer->stop();
        timer->deleteLater();
    }
    // The dial's own handlers go; whoever takes the socket makes its own.
    disconnect(socket, nullptr, this, nullptr);
}

void PeerDialer::onConnected(QTcpSocket* socket)
{
    const auto it = m_pending.constFind(socket);
    if (it == m_pending.constEnd()) {
        return;
    }
    qDebug() << "[NetworkManager] ✓ TCP connection successful!";
    const PendingConnectionInfo info = *it;
    m_pending.erase(it);
    finish(socket);
    Q_EMIT dialConnected(socket, info.viaOverlay, info.peerId);
}

void PeerDialer::onAttemptFailed(QTcpSocket* socket, const QString& reason)
{
    const auto it = m_pending.find(socket);
    if (it == m_pending.end()) {
        return;
    }
    PendingConnectionInfo& info = *it;
    while (info.nextCandidateIndex < info.overlayCandidates.size()) {
        const QString candidate = info.overlayCandidates.at(info.nextCandidateIndex++);
        if (candidate.isEmpty() || candidate == info.address) {
            continue;
        }
        qWarning() << "[NetworkManager][Overlay] Direct connection to" << info.address << "failed (" << reason
                   << "); attempting overlay address" << candidate << "for peer" << info.peerId;
        info.viaOverlay = true;
        // Aborting reports no further error; the next attempt reuses the socket and its handlers.
        QSignalBlocker blocker(socket);
        socket->abort();
        blocker.unblock();
        startAttempt(socket, candidate, info.port);
        return;
    }
    const PendingConnectionInfo failed = info;
    m_pending.erase(it);
    finish(socket);
    socket->abort();
    socket->deleteLater();
    qWarning() << "[NetworkManager] Connection to peer" << failed.peerId << "at" << failed.address << ":"
               << failed.port << "failed:" << reason;
    Q_EMIT dialFailed(failed.peerId, failed.address, failed.port);
}
