#include "reachabilitycommands.h"

#include "network/landiscovery.h"
#include "network/networkmanager.h"
#include "nodedriver.h"

#include <QJsonArray>

static const bool registered = NodeDriver::addCommandSet(&ReachabilityCommands::registerOn);

void ReachabilityCommands::registerOn(NodeDriver& driver)
{
    NetworkManager* network = driver.network();

    // What LAN discovery holds: its ports, interval, timer and the peers heard.
    driver.registerCommand("lanDiscovery", [network](const QJsonObject&) {
        LanDiscovery* discovery = network->lanDiscovery();
        QJsonArray heard;
        const auto& cache = discovery->udpPeerCache();
        for (auto it = cache.cbegin(); it != cache.cend(); ++it) {
            heard.append(QJsonObject { { "key", it.key() }, { "address", it->address }, { "port", it->port },
                { "udpPort", it->udpPort } });
        }
        return QJsonObject { { "socketPort", discovery->socketPort() }, { "listenerPort", discovery->listenerPort() },
            { "interval", discovery->schedule().intervalMs() }, { "timerActive", discovery->isTimerActive() },
            { "timerInterval", discovery->timerInterval() }, { "heard", heard } };
    });
    // {"milliseconds": 20000}, as the peers window sets it.
    driver.registerCommand("setDiscoveryInterval", [network](const QJsonObject& command) {
        network->setDiscoveryInterval(command.value("milliseconds").toInt());
        return QJsonObject();
    });
    driver.registerCommand("triggerDiscovery", [network](const QJsonObject&) {
        network->triggerManualDiscovery();
        return QJsonObject();
    });
    driver.registerCommand("setAutoDiscovery", [network](const QJsonObject& command) {
        network->setAutoDiscoveryEnabled(command.value("enabled").toBool());
        return QJsonObject();
    });
}
