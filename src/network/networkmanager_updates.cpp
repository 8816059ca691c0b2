// The update operations of the network manager. Update messages themselves reach the update
// manager through the dispatcher with the connection they came on (see UpdateManager), so each
// is judged against that connection's peer; these are the calls other components make.
#include "network/networkmanager.h"

#include "network/updateservice.h"

#include <QDebug>

bool NetworkManager::hasUpdateAvailable() const
{
    return m_updateManager && m_updateManager->hasUpdateAvailable();
}

void NetworkManager::installAvailableUpdate()
{
    if (m_updateManager) {
        m_updateManager->startUpdate();
    }
}

void NetworkManager::checkForUpdates()
{
    if (!m_updateManager) {
        qDebug().noquote() << "[NetworkManager] ERROR: UpdateManager is null!";
        return;
    }
    qDebug().noquote() << "[NetworkManager] Calling UpdateManager::checkForUpdates()";
    m_updateManager->checkForUpdates();
}

void NetworkManager::enableUpdateSharing(bool enable)
{
    if (!m_updateManager) {
        qDebug().noquote() << "[NetworkManager] ERROR: UpdateManager is null!";
        return;
    }
    qDebug().noquote() << "[NetworkManager] enableUpdateSharing() called with:" << enable;
    m_updateManager->enableUpdateSharing(enable);
}
