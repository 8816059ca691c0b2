#pragma once

#include "network/p2ppeerinfo.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

// The serverless UDP mesh. It keeps the identity and addresses the node gives it; its sockets,
// gossip and hole punching come with the mesh work, and until then it never runs, so it sends
// nothing and has no peers.
class P2PManager : public QObject
{
    Q_OBJECT

public:
    explicit P2PManager(QObject* parent = nullptr);

    void setUserInfo(const QString& peerId, const QString& username);
    void setPublicAddress(const QString& address) { m_publicAddress = address; }
    // Keeps the list without empty entries and duplicates.
    void setLocalAddresses(const QStringList& addresses);
    void setAutoDiscoveryEnabled(bool enabled) { m_autoDiscoveryEnabled = enabled; }
    void stopP2PNetwork();
    // Needs a running mesh: refused with the reason in *error.
    bool addManualPeer(const P2PPeerInfo& peer, const QStringList& overlayEndpoints, QString* error);
    void broadcastTextUpdate(const QString& text);

    bool isRunning() const { return false; }
    bool isAutoDiscoveryEnabled() const { return m_autoDiscoveryEnabled; }
    quint16 localPort() const { return m_localPort; }
    quint16 publicPort() const { return m_publicPort; }
    QString nodeHash() const { return m_nodeHash; }
    QString peerId() const { return m_peerId; }
    QString username() const { return m_username; }
    QString publicAddress() const { return m_publicAddress; }
    QStringList localAddresses() const { return m_localAddresses; }

Q_SIGNALS:
    void peerDiscovered(const QString& peerId, const QString& username);
    void peerConnected(const QString& peerId, QTcpSocket* socket);
    void peerDisconnected(const QString& peerId);
    void textUpdateReceived(const QString& peerId, const QString& text);
    void networkStatusChanged(bool running);
    void bootstrapNodeConnected(const QString& address);
    void publicEndpointDiscovered(const QString& address, quint16 port);

private:
    QString m_peerId;
    QString m_username;
    QString m_publicAddress;
    QStringList m_localAddresses;
    bool m_autoDiscoveryEnabled = true;
    quint16 m_localPort = 0;
    quint16 m_publicPort = 0;
    QString m_nodeHash;
};
