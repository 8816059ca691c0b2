/*
 * Lets a test read and steer how a node finds and keeps its peers. Each handler captures the
 * network manager and turns one command into a call on it or on its discovery, peer cache or port
 * mapper. The commands that change something answer with an empty object, which the driver reports
 * as success, so their effect is to be read back with the reporting commands.
 */
#include "reachabilitycommands.h"

#include "network/landiscovery.h"
#include "network/networkmanager.h"
#include "nodedriver.h"

#include <QJsonArray>

static const bool registered = NodeDriver::addCommandSet(&ReachabilityCommands::registerOn);

void ReachabilityCommands::registerOn(NodeDriver& driver)
{
    // Taken once, which holds because start() creates the manager before it runs the command sets
    // and the driver gives it up only in its destructor.
    NetworkManager* network = driver.network();

    // What LAN discovery holds: its ports, interval, timer and the peers heard.
    driver.registerCommand("lanDiscovery", [network](const QJsonObject&) {
        LanDiscovery* discovery = network->lanDiscovery();
        QJsonArray heard;
        // Bound by reference and walked with const iterators, so reading the cache does not change
        // it.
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
        // A missing or non-numeric value arrives as 0.
        network->setDiscoveryInterval(command.value("milliseconds").toInt());
        return QJsonObject();
    });
    driver.registerCommand("triggerDiscovery", [network](const QJsonObject&) {
        // The reply carries no findings; "lanDiscovery" shows the peers heard.
        network->triggerManualDiscovery();
        return QJsonObject();
    });
    // The remembered peers and when the reconnection pass last tried each.
    driver.registerCommand("manualPeers", [network](const QJsonObject&) {
        const ManualPeerCache& cache = network->manualPeerCache();
        QJsonArray records;
        for (const ManualPeerRecord& record : cache.records()) {
            // Goes through the cache's own map form of a record, so the reply has the same keys as
            // that map.
            records.append(QJsonObject::fromVariantMap(ManualPeerCache::recordToMap(record)));
        }
        QJsonObject attempts;
        for (auto it = cache.lastAttempts().cbegin(); it != cache.lastAttempts().cend(); ++it) {
            // JSON numbers are doubles, which hold whole numbers exactly up to 2^53.
            attempts.insert(it.key(), double(it.value()));
        }
        return QJsonObject { { "records", records }, { "attempts", attempts } };
    });
    driver.registerCommand("attemptManualReconnects", [network](const QJsonObject&) {
        // Starts a reconnection pass on demand, so that a test need not wait for one;
        // "manualPeers" shows the attempts recorded.
        network->attemptManualPeerReconnects();
        return QJsonObject();
    });
    driver.registerCommand("clearManualPeers", [network](const QJsonObject&) {
        network->clearManualPeerCache();
        return QJsonObject();
    });
    // {"seconds": 8}: the lease of the router's port mapping, before "start".
    driver.registerCommand("setPortMappingLease", [network](const QJsonObject& command) {
        network->portMapper()->setLeaseSeconds(command.value("seconds").toInt());
        return QJsonObject();
    });
    driver.registerCommand("portMapping", [network](const QJsonObject&) {
        const PortMapper* mapper = network->portMapper();
        // Read once, so that the outcome's members in the reply belong to the same result.
        const PortMapper::Outcome outcome = mapper->lastOutcome();
        // True only when a run has finished and none is in progress. A test that polls this member
        // therefore does not take the outcome as final while the mapper is still busy.
        return QJsonObject { { "finished", mapper->hasFinished() && !mapper->isBusy() },
            { "gatewayFound", outcome.gatewayFound }, { "mapped", outcome.mapped },
            { "mappedPort", mapper->mappedPort() }, { "externalAddress", outcome.externalAddress },
            { "error", outcome.error }, { "lease", mapper->leaseSeconds() } };
    });
    driver.registerCommand("setAutoDiscovery", [network](const QJsonObject& command) {
        // A missing or non-boolean "enabled" reads as false and switches automatic discovery off.
        network->setAutoDiscoveryEnabled(command.value("enabled").toBool());
        return QJsonObject();
    });
}
