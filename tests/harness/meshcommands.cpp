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

    // {}: whether the mesh runs, its id and port, and every peer it knows.
    driver.registerCommand("meshStatus", [mesh](const QJsonObject&) {
        QJsonArray peers;
        for (const P2PPeerInfo& peer : mesh->getDiscoveredPeers()) {
            peers.append(QJsonObject { { "peerId", peer.peerId }, { "username", peer.username },
                { "port", peer.port }, { "addresses", QJsonArray::fromStringList(peer.addresses) } });
        }
        return QJsonObject { { "running", mesh->isRunning() }, { "peerId", mesh->peerId() },
            { "port", mesh->getLocalPort() }, { "peers", peers } };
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
