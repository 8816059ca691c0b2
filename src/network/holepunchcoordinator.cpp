#include "holepunchcoordinator.h"

#include "network/udpreliablesocket.h"
#include "network/udpsessions.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>

namespace {

void forgetOlderThan(QHash<QString, qint64>& times, qint64 now, qint64 ageMs)
{
    for (auto it = times.begin(); it != times.end();) {
        it = now - it.value() > ageMs ? times.erase(it) : std::next(it);
    }
}

} // namespace

HolePunchCoordinator::HolePunchCoordinator(UdpSessions* sessions, QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
{
    m_pollTimer.setInterval(m_pollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &HolePunchCoordinator::pollTick);
    connect(m_sessions, &UdpSessions::sessionConnected, this, &HolePunchCoordinator::onSessionConnected);
}

qint64 HolePunchCoordinator::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void HolePunchCoordinator::setPollInterval(int milliseconds)
{
    m_pollIntervalMs = milliseconds;
    m_pollTimer.setInterval(milliseconds);
}

void HolePunchCoordinator::onHolePunchInitiated(
    const QString& requestId, const QString& targetAddress, quint16 targetPort)
{
    const qint64 started = now();
    qInfo() << "[NetworkManager] 🔵 INITIATOR: UDP hole-punch initiated to" << targetAddress << ":"
            << targetPort << "at"
            << QDateTime::fromMSecsSinceEpoch(started).toString(QStringLiteral("hh:mm:ss.zzz"));
    if (!m_firewallChecked) {
        m_firewallChecked = true;
        if (m_hooks.firstPunch) {
            m_hooks.firstPunch();
        }
    }
    qDebug() << "[NetworkManager] HOLE-PUNCH INITIATED (UDP RELIABLE)";
    qDebug() << "[NetworkManager]   Request ID:" << requestId;
    qDebug() << "[NetworkManager]   Target:" << targetAddress << ":" << targetPort;
    qDebug() << "[NetworkManager]   Strategy: UDP with reliability layer (SYN/ACK, retransmit, keepalive)";
    qInfo() << "[NetworkManager] 🔵 INITIATOR: Using shared UDP socket (port" << m_sessions->boundPort()
            << ")";
    qInfo() << "[NetworkManager] 🔵 INITIATOR: Starting UDP reliable connection to" << targetAddress << ":"
            << targetPort;
    if (m_sessions->openSession(targetAddress, targetPort)) {
        qDebug() << "[NetworkManager] 🔑 INITIATOR: Stored socket with key:"
                 << UdpSessions::sessionKey(QHostAddress(targetAddress), targetPort);
    }
}

void HolePunchCoordinator::onHolePunchRequested(
    const QString& requestId, const QString& initiatorAddress, quint16 initiatorPort)
{
    const QString key = UdpSessions::sessionKey(QHostAddress(initiatorAddress), initiatorPort);
    const qint64 current = now();
    forgetOlderThan(m_holePunchRequestTimes, current, RequestMemoryMs);
    forgetOlderThan(m_recentHolePunchTargets, current, TargetMemoryMs);

    if (m_holePunchRequestTimes.contains(requestId)) {
        qDebug() << "[DiscoveryServerClient] Ignoring already-processed hole-punch request"
                 << requestId.left(8);
        return;
    }
    if (m_recentHolePunchTargets.contains(key)) {
        qDebug() << "[DiscoveryServerClient] ⚠ Ignoring hole-punch - already connecting to" << key
                 << "(prevents port conflicts)";
        return;
    }
    if (m_processedHolePunchRequests.contains(requestId)) {
        qDebug() << "[DiscoveryServerClient] Ignoring duplicate hole-punch request" << requestId.left(8);
        return;
    }
    // The server is the only source of requests, but its answers are not trusted to stay
    // small: the memories are bounded like everything else a remote party can make grow.
    if (m_processedHolePunchRequests.size() >= MaximumRemembered) {
        m_processedHolePunchRequests.clear();
    }
    if (m_holePunchRequestTimes.size() >= MaximumRemembered) {
        m_holePunchRequestTimes.clear();
    }
    if (m_recentHolePunchTargets.size() >= MaximumRemembered) {
        m_recentHolePunchTargets.clear();
    }
    m_processedHolePunchRequests.insert(requestId);
    m_holePunchRequestTimes.insert(requestId, current);
    m_recentHolePunchTargets.insert(key, current);

    qInfo() << "[NetworkManager] HOLE-PUNCH REQUESTED (UDP RELIABLE)";
    qInfo() << "[NetworkManager]   Request ID:" << requestId;
    qInfo() << "[NetworkManager]   From:" << initiatorAddress << ":" << initiatorPort;
    qInfo() << "[NetworkManager]   Starting responder UDP reliable connection...";
    qInfo() << "[DiscoveryServerClient] 🔔 UDP hole-punch request from" << initiatorAddress << ":"
            << initiatorPort << "RequestID:" << requestId;
    qInfo() << "[DiscoveryServerClient] 🔔 RESPONDER: Using shared UDP socket (port" << m_sessions->boundPort()
            << ")";
    qInfo() << "[DiscoveryServerClient] 🔔 RESPONDER: Starting UDP reliable connection to" << initiatorAddress
            << ":" << initiatorPort;
    if (m_sessions->openSession(initiatorAddress, initiatorPort)) {
        qDebug() << "[NetworkManager] 🔑 RESPONDER: Stored socket with key:" << key;
    }
}

void HolePunchCoordinator::onSessionConnected(const QString& key)
{
    m_processedHolePunchRequests.clear();
    m_recentHolePunchTargets.remove(key);
}

void HolePunchCoordinator::onRegistered(bool success)
{
    if (!success) {
        qWarning() << "[NetworkManager] Failed to register with discovery server";
        stopPoll();
        return;
    }
    qDebug() << "[NetworkManager] Successfully registered with discovery server";
    startPollIfIdle();
}

void HolePunchCoordinator::startPollIfIdle()
{
    if (m_hooks.peerCount && m_hooks.peerCount() > 0) {
        return;
    }
    m_pollTimer.start(m_pollIntervalMs);
    qDebug() << "[NetworkManager] ✓ Started hole-punch request timer (" << m_pollIntervalMs << "ms interval)";
}

void HolePunchCoordinator::stopPoll()
{
    m_pollTimer.stop();
}

void HolePunchCoordinator::pollTick()
{
    if (m_hooks.peerCount && m_hooks.peerCount() > 0) {
        m_pollTimer.stop();
        qDebug() << "[NetworkManager] Stopped hole-punch timer - peers connected";
        return;
    }
    if (m_hooks.poll) {
        m_hooks.poll();
    }
}
