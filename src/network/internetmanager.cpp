#include "internetmanager.h"

InternetManager::InternetManager(QObject* parent)
    : QObject(parent)
{ }

void InternetManager::setUserInfo(const QString& userId, const QString& username, quint16 port)
{
    m_userId = userId;
    m_username = username;
    m_port = port;
}

void InternetManager::stopInternetDiscovery()
{
    m_peers.clear();
}
