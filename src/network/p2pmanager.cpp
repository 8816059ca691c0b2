#include "p2pmanager.h"

P2PManager::P2PManager(QObject* parent)
    : QObject(parent)
{ }

void P2PManager::setUserInfo(const QString& peerId, const QString& username)
{
    m_peerId = peerId;
    m_username = username;
}

void P2PManager::setLocalAddresses(const QStringList& addresses)
{
    m_localAddresses.clear();
    for (const QString& address : addresses) {
        if (!address.isEmpty() && !m_localAddresses.contains(address)) {
            m_localAddresses.append(address);
        }
    }
}

void P2PManager::stopP2PNetwork()
{
    // The mesh cannot be started yet, so there is never anything to stop.
}

bool P2PManager::addManualPeer(const P2PPeerInfo& peer, const QStringList& overlayEndpoints, QString* error)
{
    Q_UNUSED(peer)
    Q_UNUSED(overlayEndpoints)
    if (error) {
        *error = QStringLiteral("The mesh network is not running.");
    }
    return false;
}

void P2PManager::broadcastTextUpdate(const QString& text)
{
    // Gossip needs a running mesh; without one the text stays with the TCP peers.
    Q_UNUSED(text)
}
