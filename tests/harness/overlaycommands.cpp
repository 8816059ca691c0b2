/*
 * Gives a node an overlay and the commands to watch and steer it. Two static initialisers hand the
 * driver a setup step and a command set. The setup runs before the network manager is created and
 * installs a factory for the overlay manager; registerOn() runs once the services exist, looks for
 * that manager and, if it is there, forwards its signals as events and registers the commands.
 * Both steps depend on the same environment variable, the second through what the first left
 * behind.
 */
#include "overlaycommands.h"

#include "network/networkmanager.h"
#include "network/networkservicefactories.h"
#include "nodedriver.h"
#include "overlay/overlaymanager.h"
#include "overlay/yggdrasiloverlayservice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace {

// The explicit "ok" matters: the driver fills in true when a handler's answer has none.
QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

// Null when the network manager has no overlay manager or one of another type, which is how
// registerOn() tells that the setup did not apply.
OverlayManager* overlayOf(NetworkManager* network)
{
    return qobject_cast<OverlayManager*>(network->overlayManager());
}

} // namespace

static const bool setUp = NodeDriver::addNetworkSetup(&OverlayCommands::setUpNetwork);
static const bool registered = NodeDriver::addCommandSet(&OverlayCommands::registerOn);

void OverlayCommands::setUpNetwork()
{
    // Being set is enough: text that is no JSON object still turns the overlay on, with empty
    // provider defaults.
    if (!qEnvironmentVariableIsSet("ZIROVA_NODE_OVERLAY")) {
        return;
    }
    // Other command sets may have set factories of their own.
    NetworkServiceFactories factories = NetworkManager::serviceFactories();
    // The environment is read when the factory is called, not here. The defaults are in place
    // before the manager is handed over.
    factories.overlayManager = [](NetworkManager* network) -> OverlayControl* {
        auto* manager = new OverlayManager(network);
        manager->setProviderDefaults(QStringLiteral("yggdrasil"),
            QJsonDocument::fromJson(qgetenv("ZIROVA_NODE_OVERLAY")).object());
        return manager;
    };
    // "factories" is a copy, so the new entry takes effect only by being written back.
    NetworkManager::setServiceFactories(factories);
}

void OverlayCommands::registerOn(NodeDriver& driver)
{
    NetworkManager* network = driver.network();
    OverlayManager* overlay = overlayOf(network);
    // Without an overlay none of these commands enter the table, and the driver answers them as
    // unknown.
    if (!overlay) {
        return;
    }
    // The lambdas capture nothing and the connections have no context object, so they last as long
    // as the sender does.
    QObject::connect(network, &NetworkManager::overlayMetadataChanged,
        [](const QList<QString>& addresses, bool available, quint16 port) {
            NodeDriver::emitEvent(QStringLiteral("overlayMetadata"),
                { { "addresses", QJsonArray::fromStringList(addresses) }, { "available", available },
                    { "port", int(port) } });
        });
    QObject::connect(overlay, &OverlayControl::overlayProviderStateChanged,
        [](const QString& providerId, int state, const QString& message) {
            NodeDriver::emitEvent(
                QStringLiteral("overlayState"), { { "provider", providerId }, { "state", state }, { "message", message } });
        });
    // The outcome of an enrolment arrives as this event; the reply to "overlayEnrol" only tells
    // whether the endpoint was taken.
    QObject::connect(overlay, &OverlayManager::peerEnrollmentFinished,
        [](const QString& providerId, const QString& endpoint, bool success, const QString& message) {
            NodeDriver::emitEvent(QStringLiteral("overlayEnrolled"),
                { { "provider", providerId }, { "endpoint", endpoint }, { "success", success }, { "message", message } });
        });

    // {"localAddresses": [...]}: the node's overlay state and its endpoints for a share code.
    driver.registerCommand("overlayStatus", [network, overlay](const QJsonObject& command) {
        QStringList local;
        const QJsonArray given = command.value("localAddresses").toArray();
        for (const QJsonValue& value : given) {
            local.append(value.toString());
        }
        // May be null: "status" is then an empty object and "pid" 0. The casts below also give 0
        // for a provider of another type, which has no daemon id to ask for.
        OverlayService* provider = overlay->serviceForProvider(QStringLiteral("yggdrasil"));
        return QJsonObject { { "enabled", network->isOverlayEnabled() }, { "available", network->isOverlayAvailable() },
            { "addresses", QJsonArray::fromStringList(network->overlayAddresses()) },
            { "running", overlay->hasRunningProvider() },
            { "state", int(overlay->providerState(QStringLiteral("yggdrasil"))) },
            { "shareable",
                QJsonArray::fromStringList(overlay->providerListenerEndpoints(QStringLiteral("yggdrasil"), local)) },
            { "status", provider ? provider->statusPayload() : QJsonObject() },
            { "pid",
                qobject_cast<YggdrasilOverlayService*>(provider)
                    ? double(qobject_cast<YggdrasilOverlayService*>(provider)->daemonProcessId())
                    : 0.0 } };
    });
    // {"endpoint": "tcp://10.77.0.2:45000"}
    driver.registerCommand("overlayEnrol", [overlay](const QJsonObject& command) {
        QString error;
        if (!overlay->addPeerEndpoint(QStringLiteral("yggdrasil"), command.value("endpoint").toString(), &error)) {
            return failure(error);
        }
        return QJsonObject();
    });
    driver.registerCommand("overlayEnabled", [network](const QJsonObject& command) {
        // A missing or non-boolean "enabled" reads as false and so switches the overlay off.
        network->setOverlayEnabled(command.value("enabled").toBool());
        return QJsonObject();
    });
    // The daemon's own view of its peers, straight from its control tool.
    driver.registerCommand("overlayPeers", [overlay](const QJsonObject&) {
        auto* provider = qobject_cast<YggdrasilOverlayService*>(overlay->serviceForProvider(QStringLiteral("yggdrasil")));
        if (!provider) {
            return failure(QStringLiteral("no overlay provider"));
        }
        QProcess control;
        control.start(provider->ctlBinaryPath(),
            { QStringLiteral("-endpoint"), provider->adminEndpoint(), QStringLiteral("-json"), QStringLiteral("getPeers") });
        // The wait blocks the driver's event loop, so no other command or event is handled for up
        // to five seconds. It also returns false when the program could not be started, so a wrong
        // path gives this same error.
        if (!control.waitForFinished(5000)) {
            control.kill();
            // Gives the killed process up to a second to end before its QProcess is destroyed.
            control.waitForFinished(1000);
            return failure(QStringLiteral("the control tool did not answer"));
        }
        // Output that is no JSON object comes back as an empty "answer".
        return QJsonObject { { "answer", QJsonDocument::fromJson(control.readAllStandardOutput()).object() } };
    });
}
