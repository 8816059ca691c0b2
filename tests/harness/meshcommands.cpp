#include "meshcommands.h"

#include "network/hybridnetworkengine.h"
#include "network/networkmanager.h"
#include "network/p2pmanager.h"
#include "nodedriver.h"

#include <QJsonArray>

static const bool registered = NodeDriver::addCommandSet(&MeshCommands::registerOn);

void MeshCommands::registerOn(NodeDriver& driver)
{
    NetworkManager* network = driver.network();
    P2PManager* mesh = network->getHybridEngine()->p2pManager();

    QObject::connect(mesh, &P2PManager::textUpdateReceived, mesh, [](const QString& peerId, const QString& text) {
        NodeDriver::emitEvent(QStringLiteral("meshText"), { { "peerId", peerId }, { "text", text } });
    });
    QObject::connect(mesh, &P2PManager::peerDiscovered, mesh, [](const QString& peerId, const QString& username) {
        NodeDriver::emitEvent(QStringLiteral("meshPeerDiscovered"), { { "peerId", peerId }, { "username", username } });
    });
    // Through the engine and the network manager, as a window would hear of it.
    QObject::connect(network, &NetworkManager::directConnectionFailed, mesh, [](const QString& peerId) {
        NodeDriver::emitEvent(QStringLiteral("meshDirectFailed"), { { "peerId", peerId } });
    });

    // {}: whether the mesh runs, its id and port, the public endpoint STUN gave it, every peer
    // it knows, the peers it holds sessions with and the outbound dials still alive.
    driver.registerCommand("meshStatus", [mesh](const QJsonObject&) {
        QJsonArray peers;
        for (const P2PPeerInfo& peer : mesh->getDiscoveredPeers()) {
            peers.append(QJsonObject { { "peerId", peer.peerId }, { "username", peer.username },
                { "port", peer.port }, { "addresses", QJsonArray::fromStringList(peer.addresses) } });
        }
        return QJsonObject { { "running", mesh->isRunning() }, { "peerId", mesh->peerId() },
            { "port", mesh->getLocalPort() }, { "publicIP", mesh->publicAddress() },
            { "publicPort", mesh->getPublicPort() }, { "peers", peers },
            { "sessions", QJsonArray::fromStringList(mesh->sessionPeerIds()) },
            { "dialers", mesh->outboundDialerCount() } };
    });
    // {"peerId", "username", "publicIP", "publicPort", "localPort", "addresses"}: a peer handed
    // to the mesh the way a pasted share code hands it over; it is queried and attempted at once.
    driver.registerCommand("meshAddPeer", [network](const QJsonObject& command) {
        P2PPeerInfo peer;
        peer.peerId = command.value("peerId").toString();
        peer.username = command.value("username").toString();
        peer.publicIP = command.value("publicIP").toString();
        peer.publicPort = quint16(command.value("publicPort").toInt());
        peer.localPort = quint16(command.value("localPort").toInt());
        QStringList addresses;
        for (const QJsonValue& address : command.value("addresses").toArray()) {
            addresses.append(address.toString());
        }
        QString error;
        const bool added = network->getHybridEngine()->addManualPeer(peer, addresses, &error);
        return QJsonObject { { "ok", added }, { "error", error } };
    });
    driver.registerCommand("meshStart", [network, mesh](const QJsonObject&) {
        network->startP2PNetwork();
        return QJsonObject { { "ok", mesh->isRunning() } };
    });
    driver.registerCommand("meshStop", [network](const QJsonObject&) {
        network->stopP2PNetwork();
        return QJsonObject();
    });
    // {"text": "..."}: gossips a text to the mesh sessions.
    driver.registerCommand("meshText", [network](const QJsonObject& command) {
        network->getHybridEngine()->broadcastTextUpdate(command.value("text").toString());
        return QJsonObject();
    });
}
