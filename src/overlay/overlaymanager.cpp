/*
 * Creates the enabled providers from registered factories, configures them, and starts those that
 * are not waiting for a tool. Provider signals come back through the handlers, which use
 * m_serviceIds to turn the sending service into its id, store its addresses and pass the news on
 * under that id. The tool manager's ready signal is the second way to a start, for a provider that
 * was held back. Providers and their defaults must be registered before initialize, which reads
 * both.
 */
#include "overlaymanager.h"

#include "overlay/thirdpartytoolmanager.h"
#include "overlay/yggdrasiloverlayservice.h"

#include <QDebug>
#include <QFileInfo>

namespace {

const QString YggdrasilId = QStringLiteral("yggdrasil");

} // namespace

OverlayManager::OverlayManager(QObject* parent)
    : OverlayControl(parent)
    , m_toolManager(new ThirdPartyToolManager(this))
{
    // Connected before any provider exists, so no tool signal raised by a later configuration is
    // missed.
    connect(m_toolManager, &ThirdPartyToolManager::toolReady, this, &OverlayManager::handleToolReady);
    connect(m_toolManager, &ThirdPartyToolManager::toolStatusChanged, this, &OverlayManager::handleToolStatusChanged);
    connect(m_toolManager, &ThirdPartyToolManager::toolError, this, &OverlayManager::handleToolError);
    registerBuiltInProviders();
}

OverlayManager::~OverlayManager()
{
    // Stops the providers while their signals are still connected and their ids still known. The
    // maps are emptied next, and each service is cut off before its deletion, so nothing it emits
    // while dying reaches this half-destroyed object. Leaving the deletion to QObject's child
    // cleanup would be too late, since that runs after the members here are gone.
    stopAllProviders();
    const QList<ActiveProvider> providers = m_activeProviders.values();
    m_activeProviders.clear();
    m_serviceIds.clear();
    for (const ActiveProvider& provider : providers) {
        // The QPointer is null if the service was already deleted elsewhere, which avoids a second
        // delete.
        if (provider.service) {
            disconnect(provider.service, nullptr, this, nullptr);
            delete provider.service.data();
        }
    }
}

void OverlayManager::registerBuiltInProviders()
{
    registerProvider(YggdrasilId, tr("Yggdrasil Overlay"),
        [](QObject* parent) -> OverlayService* { return new YggdrasilOverlayService(parent); });
}

void OverlayManager::registerProvider(const QString& id, const QString& displayName, ProviderFactory factory)
{
    // An empty std::function tests false; refusing it here keeps initialize from calling a factory
    // that would throw.
    if (id.isEmpty() || !factory) {
        qWarning() << "[ThirdPartyTool][Overlay]" << "Attempted to register invalid provider" << id;
        return;
    }
    // A second registration under the same id replaces the first, but a provider already created
    // from the old factory stays as it is.
    m_registry.insert(id, { displayName, std::move(factory) });
}

void OverlayManager::setProviderDefaults(const QString& id, const QJsonObject& defaults)
{
    // Only stored here, replacing earlier defaults for the id; they take effect at the next
    // initialize.
    m_providerDefaults.insert(id, defaults);
}

// May be called again with new settings: providers no longer listed are detached, those that stay
// are reconfigured in place, and new ones are created. The final start skips providers that
// already run, so a repeated call does not itself restart them.
void OverlayManager::initialize(const QStringList& enabledProviderIds, const QJsonObject& config)
{
    m_enabledProviders = enabledProviderIds;
    // A copy of the keys, because detachService removes entries from the hash during the loop.
    const QStringList active = m_activeProviders.keys();
    for (const QString& id : active) {
        if (!m_enabledProviders.contains(id)) {
            detachService(id);
        }
    }
    for (const QString& id : std::as_const(m_enabledProviders)) {
        if (!m_registry.contains(id)) {
            qWarning() << "[ThirdPartyTool][Overlay]" << "Requested provider" << id << "is not registered.";
            continue;
        }
        // The settings win over the deployment's defaults, key by key.
        QJsonObject providerConfig = m_providerDefaults.value(id);
        // Merging is for top-level keys only. Defaults {a: 1, b: 2} with settings {b: 3} give {a:
        // 1, b: 3}, while a nested object in the settings replaces the default one whole. A
        // missing or non-object entry counts as empty and leaves the defaults.
        const QJsonObject configured = config.value(id).toObject();
        for (auto it = configured.constBegin(); it != configured.constEnd(); ++it) {
            providerConfig.insert(it.key(), it.value());
        }
        const auto existing = m_activeProviders.constFind(id);
        if (existing != m_activeProviders.constEnd()) {
            if (existing->service) {
                configureProvider(id, existing->service, providerConfig);
            }
            continue;
        }
        OverlayService* provider = m_registry.value(id).factory(this);
        if (!provider) {
            qWarning() << "[ThirdPartyTool][Overlay]" << "Provider factory for" << id << "returned null.";
            continue;
        }
        // Both maps are filled before the signals are attached and the configuration applied,
        // because the handlers drop signals from a service whose id they cannot find.
        m_activeProviders.insert(id, { provider, {} });
        m_serviceIds.insert(provider, id);
        attachServiceSignals(id, provider);
        configureProvider(id, provider, providerConfig);
    }
    startEnabledProviders();
}

// Applies the settings first and the tool's paths second, so that the paths found by the tool
// manager win over the same keys in the settings. Providers other than Yggdrasil need no tool and
// are done after the first step.
void OverlayManager::configureProvider(const QString& id, OverlayService* provider, const QJsonObject& providerConfig)
{
    if (!provider) {
        return;
    }
    provider->applyConfiguration(providerConfig);
    if (id != YggdrasilId) {
        return;
    }
    // Marked as waiting before the tool is requested, so the mark is already there to be cleared
    // if the tool manager signals readiness during the call. If the tool is not ready, the mark
    // stays and startEnabledProviders passes the provider over.
    m_waitingOnTools.insert(id);
    m_toolManager->ensureToolInstalled(YggdrasilId);
    if (applyToolingOverrides(id, provider)) {
        m_waitingOnTools.remove(id);
    }
}

// Returns true when nothing holds the provider back, which includes every id that needs no tool.
// False means the executables cannot be used yet, and the waiting mark is left alone.
bool OverlayManager::applyToolingOverrides(const QString& id, OverlayService* provider)
{
    if (id != YggdrasilId || !provider || !m_toolManager) {
        return true;
    }
    if (!m_toolManager->isToolReady(YggdrasilId)) {
        return false;
    }
    const QString daemon = m_toolManager->binaryPath(YggdrasilId, QStringLiteral("daemon"));
    const QString control = m_toolManager->binaryPath(YggdrasilId, QStringLiteral("ctl"));
    // A ready tool is not enough: the daemon must also exist on disk at this moment.
    if (daemon.isEmpty() || !QFileInfo::exists(daemon)) {
        return false;
    }
    QJsonObject overrides { { QStringLiteral("binaryPath"), daemon } };
    // The control program is optional. Without it the key is left out, and the provider keeps its
    // current value.
    if (!control.isEmpty()) {
        overrides.insert(QStringLiteral("ctlBinaryPath"), control);
    }
    provider->applyConfiguration(overrides);
    m_waitingOnTools.remove(id);
    return true;
}

void OverlayManager::attachServiceSignals(const QString& id, OverlayService* provider)
{
    Q_UNUSED(id);
    connect(provider, &OverlayService::stateChanged, this, &OverlayManager::handleServiceStateChanged);
    connect(provider, &OverlayService::addressesUpdated, this, &OverlayManager::handleServiceAddressesChanged);
    // The pointer serves only as a lookup key here. With this object as the connection's context,
    // the disconnect in detachService removes the lambda too.
    connect(provider, &OverlayService::peerEnrollmentFinished, this,
        [this, provider](const QString& endpoint, bool success, const QString& message) {
            const QString providerId = m_serviceIds.value(provider);
            if (!providerId.isEmpty()) {
                Q_EMIT peerEnrollmentFinished(providerId, endpoint, success, message);
            }
        });
}

void OverlayManager::detachService(const QString& id)
{
    const ActiveProvider entry = m_activeProviders.take(id);
    m_waitingOnTools.remove(id);
    if (!entry.service) {
        return;
    }
    // Disconnected before the stop, so signals raised by stopping do not reach the handlers for a
    // provider that is no longer listed.
    disconnect(entry.service, nullptr, this, nullptr);
    m_serviceIds.remove(entry.service);
    entry.service->stop();
    // Deferred to the event loop, so calls of the service still on the stack can return first.
    entry.service->deleteLater();
}

void OverlayManager::startEnabledProviders()
{
    for (const QString& id : std::as_const(m_enabledProviders)) {
        const auto it = m_activeProviders.constFind(id);
        if (it == m_activeProviders.constEnd() || !it->service) {
            continue;
        }
        // Not lost, only postponed: handleToolReady starts the provider once its executables can
        // be used.
        if (m_waitingOnTools.contains(id)) {
            qInfo() << "[ThirdPartyTool][Overlay]" << "Waiting for tooling prerequisites before starting" << id;
            continue;
        }
        // A failed start is logged and the loop goes on, so one provider cannot keep the others
        // from starting.
        if (!it->service->isRunning() && !it->service->start()) {
            qWarning() << "[ThirdPartyTool][Overlay]" << "Failed to start provider" << id;
        }
    }
}

// The services stay in m_activeProviders, so startEnabledProviders can start them again without a
// new initialize.
void OverlayManager::stopAllProviders()
{
    const QList<QString> ids = m_activeProviders.keys();
    for (const QString& id : ids) {
        // Looked up afresh for each id, because stop may emit signals whose handlers run before it
        // returns.
        const auto it = m_activeProviders.constFind(id);
        if (it != m_activeProviders.constEnd() && it->service) {
            it->service->stop();
        }
    }
    m_aggregatedAddresses.clear();
    Q_EMIT overlayAddressesChanged(m_aggregatedAddresses);
    Q_EMIT overlayAvailabilityChanged(false);
}

QStringList OverlayManager::activeAddresses() const
{
    return m_aggregatedAddresses;
}

QStringList OverlayManager::addressesForProvider(const QString& providerId) const
{
    // An unknown id yields a default entry, hence an empty list.
    return m_activeProviders.value(providerId).addresses;
}

bool OverlayManager::hasRunningProvider() const
{
    for (const ActiveProvider& provider : m_activeProviders) {
        if (provider.service && provider.service->isRunning()) {
            return true;
        }
    }
    return false;
}

OverlayService::State OverlayManager::providerState(const QString& providerId) const
{
    const OverlayService* service = serviceForProvider(providerId);
    return service ? service->state() : OverlayService::Stopped;
}

QString OverlayManager::providerDisplayName(const QString& providerId) const
{
    const auto it = m_registry.constFind(providerId);
    return it == m_registry.constEnd() ? providerId : it->displayName;
}

bool OverlayManager::isProviderWaitingOnTools(const QString& providerId) const
{
    return m_waitingOnTools.contains(providerId);
}

OverlayService* OverlayManager::serviceForProvider(const QString& providerId) const
{
    return m_activeProviders.value(providerId).service.data();
}

QString OverlayManager::providerIdForService(const OverlayService* service) const
{
    return m_serviceIds.value(service);
}

QStringList OverlayManager::providerListenerEndpoints(const QString& providerId, const QStringList& localAddresses) const
{
    const OverlayService* service = serviceForProvider(providerId);
    if (!service) {
        return {};
    }
    QStringList endpoints = service->shareableListenerEndpoints(localAddresses);
    // Falls back to the plain listener endpoints when the provider has none to share for these
    // addresses. Empty strings and repeats are then dropped with the order kept: "a", "", "b", "a"
    // becomes "a", "b".
    if (endpoints.isEmpty()) {
        endpoints = service->listenerEndpoints();
    }
    QStringList result;
    for (const QString& endpoint : std::as_const(endpoints)) {
        if (!endpoint.isEmpty() && !result.contains(endpoint)) {
            result.append(endpoint);
        }
    }
    return result;
}

// Refuses an absent or stopped provider before it is asked, with a separate message for each case;
// otherwise the provider's own answer is returned.
bool OverlayManager::addPeerEndpoint(const QString& providerId, const QString& endpoint, QString* errorMessage)
{
    OverlayService* service = serviceForProvider(providerId);
    if (!service) {
        if (errorMessage) {
            *errorMessage = tr("Overlay provider %1 is not active.").arg(providerId);
        }
        return false;
    }
    if (!service->isRunning()) {
        if (errorMessage) {
            *errorMessage = tr("Overlay provider %1 is not currently running.").arg(providerId);
        }
        return false;
    }
    return service->addPeerEndpoint(endpoint, errorMessage);
}

void OverlayManager::handleServiceStateChanged(OverlayService::State state, const QString& message)
{
    const auto* service = qobject_cast<OverlayService*>(sender());
    // A detached service has no id any more, so a late signal from it ends here.
    const QString id = m_serviceIds.value(service);
    if (!service || id.isEmpty()) {
        return;
    }
    Q_EMIT overlayProviderStateChanged(id, int(state), message);
    // Recomputed over all providers, since one that stops does not make the overlay unavailable
    // while another runs. Sent with each state change, even when the value is the same as before.
    Q_EMIT overlayAvailabilityChanged(hasRunningProvider());
}

void OverlayManager::handleServiceAddressesChanged(const QStringList& addresses)
{
    const auto* service = qobject_cast<OverlayService*>(sender());
    const QString id = m_serviceIds.value(service);
    if (!service || id.isEmpty()) {
        return;
    }
    auto it = m_activeProviders.find(id);
    if (it == m_activeProviders.end()) {
        return;
    }
    it->addresses = addresses;
    Q_EMIT overlayProviderAddressesChanged(id, addresses);
    // The provider's own signal goes out on every report, the merged one only if the combined list
    // differs.
    rebuildAggregatedAddresses();
}

void OverlayManager::rebuildAggregatedAddresses()
{
    QStringList merged;
    for (const ActiveProvider& provider : std::as_const(m_activeProviders)) {
        for (const QString& address : provider.addresses) {
            // An address reported by two providers is listed once: "b", "a" and "a", "c" merge to
            // "a", "b", "c".
            if (!address.isEmpty() && !merged.contains(address)) {
                merged.append(address);
            }
        }
    }
    // Sorted, so that the same addresses always make the same list and peers are not told of
    // a change that is only a new order.
    merged.sort();
    if (merged == m_aggregatedAddresses) {
        return;
    }
    m_aggregatedAddresses = merged;
    Q_EMIT overlayAddressesChanged(m_aggregatedAddresses);
}

void OverlayManager::handleToolReady(const QString& toolId)
{
    if (toolId != YggdrasilId) {
        return;
    }
    OverlayService* provider = serviceForProvider(YggdrasilId);
    // The order of the tests matters: the paths are applied before the running check, so a running
    // provider also receives them but is not started again.
    if (!provider || !applyToolingOverrides(YggdrasilId, provider) || provider->isRunning()
        || !m_enabledProviders.contains(YggdrasilId)) {
        return;
    }
    if (!provider->start()) {
        qWarning() << "[ThirdPartyTool][Overlay]" << "Provider" << YggdrasilId
                   << "failed to start after tooling became ready.";
    }
}

void OverlayManager::handleToolStatusChanged(const QString& toolId, const QString& message)
{
    qInfo() << "[ThirdPartyTool]" << toolId << message;
}

void OverlayManager::handleToolError(const QString& toolId, const QString& error)
{
    qWarning() << "[ThirdPartyTool]" << toolId << error;
    if (toolId == YggdrasilId && m_activeProviders.contains(YggdrasilId)) {
        // Reports the tool's failure as an error of the provider. The service's own state is
        // untouched, so providerState may still return something else.
        Q_EMIT overlayProviderStateChanged(YggdrasilId, int(OverlayService::Error), error);
    }
}
