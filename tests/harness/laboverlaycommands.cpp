// A stand-in overlay for lab nodes: a provider that reports addresses the test gave the node
// (real IPv6 addresses of its namespace's link), so that overlay dials are real TCP and no
// overlay daemon is fetched or run.
#include "network/networkmanager.h"
#include "network/networkservicefactories.h"
#include "nodedriver.h"
#include "overlay/overlaymanager.h"
#include "overlay/overlayservice.h"

#include <QJsonArray>

namespace {

// One id for the service, its registration and the list given to initialize; the manager finds the
// provider only if they agree.
const QString s_providerId = QStringLiteral("lab");

class LabOverlayService : public OverlayService
{
public:
    LabOverlayService(const QStringList& addresses, QObject* parent)
        : OverlayService(s_providerId, QStringLiteral("Lab overlay"), parent)
        , m_addresses(addresses)
    {
    }

    Capabilities capabilities() const override
    {
        Capabilities capabilities;
        capabilities.providesAddresses = true;
        return capabilities;
    }
    bool start() override
    {
        // Set before the notifications, because allAddresses answers an empty list while this is
        // false: a listener that asks back at once already sees the addresses. stop clears it
        // first for the same reason.
        m_running = true;
        setState(Running, QStringLiteral("lab overlay running"));
        notifyAddressesChanged(m_addresses);
        return true;
    }
    void stop() override
    {
        m_running = false;
        setState(Stopped, QStringLiteral("lab overlay stopped"));
        notifyAddressesChanged({});
    }
    bool isRunning() const override { return m_running; }
    // value(0) gives an empty string for an empty list, so a stopped service has no primary
    // address.
    QString primaryAddress() const override { return allAddresses().value(0); }
    QStringList allAddresses() const override { return m_running ? m_addresses : QStringList(); }

private:
    QStringList m_addresses;
    bool m_running = false;
};

// Runs the lab provider whatever providers the settings name.
class LabOverlayManager : public OverlayManager
{
public:
    using OverlayManager::OverlayManager;
    // The provider list from the settings is dropped and replaced by the lab id alone; the config
    // passes through unchanged.
    void initialize(const QStringList&, const QJsonObject& config) override
    {
        OverlayManager::initialize({ s_providerId }, config);
    }
};

// ZIROVA_NODE_LAB_OVERLAY: the node's overlay addresses, separated by commas.
void setUpLabOverlay()
{
    const QString addresses = qEnvironmentVariable("ZIROVA_NODE_LAB_OVERLAY");
    // With the variable unset or empty no factory is installed, and the node keeps its usual
    // overlay manager.
    if (addresses.isEmpty()) {
        return;
    }
    NetworkServiceFactories factories;
    // The addresses are captured by value because the factory runs after this function has
    // returned.
    factories.overlayManager = [addresses](NetworkManager* network) -> OverlayControl* {
        auto* manager = new LabOverlayManager(network);
        // Empty parts are skipped, so "fd00::1,,fd00::2," gives two addresses; spaces are not
        // trimmed.
        const QStringList list = addresses.split(QLatin1Char(','), Qt::SkipEmptyParts);
        manager->registerProvider(s_providerId, QStringLiteral("Lab overlay"),
            [list](QObject* parent) { return new LabOverlayService(list, parent); });
        return manager;
    };
    NetworkManager::setServiceFactories(factories);
}

void registerLabOverlayCommands(NodeDriver& driver)
{
    NetworkManager* network = driver.network();
    // {"peerId", "addresses": [...], "port"}: as the identity registry offers a peer's overlay
    // addresses.
    driver.registerCommand("considerOverlayCandidate", [network](const QJsonObject& command) {
        QStringList addresses;
        const QJsonArray given = command.value("addresses").toArray();
        for (const QJsonValue& value : given) {
            addresses.append(value.toString());
        }
        const QString peerId = command.value("peerId").toString();
        // A missing or non-numeric port arrives here as 0, and an entry of "addresses" that is not
        // a string as an empty string.
        network->considerOverlayCandidate(peerId, addresses, quint16(command.value("port").toInt()));
        // Read right after the offer, so it tells whether a connection to the peer is pending at
        // that moment, not whether one succeeds.
        return QJsonObject { { "dialling", network->hasPendingConnectionForPeer(peerId) } };
    });
    driver.registerCommand("overlayState", [network](const QJsonObject&) {
        return QJsonObject { { "enabled", network->isOverlayEnabled() }, { "available", network->isOverlayAvailable() },
            { "addresses", QJsonArray::fromStringList(network->overlayAddresses()) } };
    });
}

} // namespace

// The setup needs no driver, as it sets the factories through a static call, while the command set
// reads driver.network() and so needs the network manager to exist.
static const bool setUp = NodeDriver::addNetworkSetup(&setUpLabOverlay);
static const bool registered = NodeDriver::addCommandSet(&registerLabOverlayCommands);
