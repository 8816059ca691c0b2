// The discovery switches that the peers window tunes, and the traffic figures of the
// debug console's statistics pane.
#include "networkmanager.h"

#include "core/securesettingsmanager.h"
#include "network/discoveryserverclient.h"
#include "network/hybridnetworkengine.h"

#include <QDebug>
#include <QSettings>

void NetworkManager::setAutoDiscoveryEnabled(bool enabled)
{
    m_settings.autoDiscoveryEnabled = enabled;
    m_hybridEngine->setP2PAutoDiscoveryEnabled(enabled);
    qDebug() << "[NetworkManager] Auto-discovery" << (enabled ? "enabled" : "disabled");
}

void NetworkManager::setDiscoveryInterval(int milliseconds)
{
    const int clamped = qBound(NetworkSettings::MinimumDiscoveryIntervalMs, milliseconds, 60000);
    if (clamped == m_settings.discoveryIntervalMs) {
        return;
    }
    m_settings.discoveryIntervalMs = clamped;
    qDebug() << "[NetworkManager] Discovery interval set to" << clamped << "ms";
}

void NetworkManager::triggerManualDiscovery()
{
    qInfo() << "[NetworkManager] Manual peer discovery triggered";
    if (m_discoveryClient && m_settings.internetEnabled) {
        qInfo() << "[NetworkManager] Manual discovery: Requesting peers from discovery server";
        m_discoveryClient->discoverPeers();
    }
}

void NetworkManager::clearManualPeerCache()
{
    qInfo() << "[NetworkManager][ManualPeers] Clearing saved manual peers";
    if (m_secureSettings) {
        m_secureSettings->removeSecureKey(QStringLiteral("manualPeers"));
        m_secureSettings->sync();
    }
    QSettings legacy;
    legacy.remove(QStringLiteral("manualPeers"));
    legacy.sync();
    Q_EMIT manualPeersCleared();
}

NetworkManager::TrafficStatistics NetworkManager::trafficStatistics() const
{
    TrafficStatistics statistics;
    statistics.bytesSent = m_bytesSent;
    statistics.bytesReceived = m_bytesReceived;
    statistics.uptimeMs = m_uptime.isValid() ? m_uptime.elapsed() : 0;
    statistics.connectedPeers = int(getConnectedPeers().size());
    statistics.openConnections = liveConnectionCount();
    return statistics;
}
