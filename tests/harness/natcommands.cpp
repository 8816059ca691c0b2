/*
 * Adds the commands with which a test points a node at a discovery server, switches its relay
 * hosting and asks how it reaches a peer. Registration runs from a static initialiser. Every
 * handler captures the NetworkManager pointer taken from the driver, so that object has to outlive
 * the command set.
 */
#include "natcommands.h"

#include "network/discoveryserverclient.h"
#include "network/holepunchcoordinator.h"
#include "network/networkmanager.h"
#include "nodedriver.h"

static const bool registered = NodeDriver::addCommandSet(&NatCommands::registerOn);

void NatCommands::registerOn(NodeDriver& driver)
{
    NetworkManager* network = driver.network();

    // {"url": "http://10.77.0.2:8080", "pollMs": 1000}: registers with the server and listens
    // for hole punches through it.
    driver.registerCommand("discovery", [network](const QJsonObject& command) {
        network->getDiscoveryClient()->setServerUrl(command.value("url").toString());
        // Without "pollMs" the interval stays as it was; a value that is no number becomes 0
        // through toInt().
        if (command.contains("pollMs")) {
            network->holePunching()->setPollInterval(command.value("pollMs").toInt());
        }
        const bool bound = network->createSharedUdpSocket();
        network->scheduleDiscoveryRegistration();
        // "ok" tells only whether the shared socket was made: registration is scheduled either way
        // and its outcome is not part of this reply.
        return QJsonObject { { "ok", bound } };
    });
    // {"enabled": true}
    driver.registerCommand("relayHosting", [network](const QJsonObject& command) {
        network->setRelayHostingEnabled(command.value("enabled").toBool());
        return QJsonObject();
    });
    // {"peer": user id}: how the node reaches that peer, if it does.
    driver.registerCommand("peerPath", [network](const QJsonObject& command) {
        const auto record = network->getPeerInfo(command.value("peer").toString());
        if (!record) {
            return QJsonObject { { "known", false } };
        }
        return QJsonObject { { "known", true }, { "connectionType", record->connectionType },
            { "verified", record->verified }, { "relayEnabled", record->relayEnabled } };
    });
}
