#pragma once

#include "network/overlaycontrol.h"
#include "overlay/overlayservice.h"

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <functional>

class ThirdPartyToolManager;

// Owns the node's overlay providers: a registry of provider kinds, the providers that the
// overlay settings enable, their configuration, start and stop, and one sorted list of the
// node's overlay addresses. It owns the tool manager and holds the Yggdrasil provider back
// until the tool of the same id has its executables, which it then hands to the provider.
class OverlayManager : public OverlayControl
{
    Q_OBJECT

public:
    using ProviderFactory = std::function<OverlayService*(QObject* parent)>;

    struct ProviderInfo
    {
        QString displayName;
        ProviderFactory factory;
    };

    struct ActiveProvider
    {
        QPointer<OverlayService> service;
        QStringList addresses;
    };

    explicit OverlayManager(QObject* parent = nullptr);
    ~OverlayManager() override;

    void initialize(const QStringList& enabledProviderIds, const QJsonObject& config) override;
    void startEnabledProviders() override;
    void stopAllProviders() override;
    void registerProvider(const QString& id, const QString& displayName, ProviderFactory factory);
    // Values a deployment gives a provider's configuration where the settings have none.
    void setProviderDefaults(const QString& id, const QJsonObject& defaults);

    QStringList activeAddresses() const override;
    QStringList addressesForProvider(const QString& providerId) const override;
    bool hasRunningProvider() const override;
    OverlayService::State providerState(const QString& providerId) const;
    QString providerDisplayName(const QString& providerId) const;
    bool isProviderWaitingOnTools(const QString& providerId) const;
    OverlayService* serviceForProvider(const QString& providerId) const;
    QString providerIdForService(const OverlayService* service) const;
    QStringList providerListenerEndpoints(
        const QString& providerId, const QStringList& localAddresses) const override;
    bool addPeerEndpoint(const QString& providerId, const QString& endpoint, QString* errorMessage) override;
    QStringList enabledProviders() const override { return m_enabledProviders; }
    ThirdPartyToolManager* toolManager() const { return m_toolManager; }

Q_SIGNALS:
    void overlayProviderAddressesChanged(const QString& providerId, const QStringList& addresses);
    // The outcome of an accepted addPeerEndpoint.
    void peerEnrollmentFinished(const QString& providerId, const QString& endpoint, bool success, const QString& message);

private Q_SLOTS:
    void handleServiceStateChanged(OverlayService::State state, const QString& message);
    void handleServiceAddressesChanged(const QStringList& addresses);
    void handleToolReady(const QString& toolId);
    void handleToolStatusChanged(const QString& toolId, const QString& message);
    void handleToolError(const QString& toolId, const QString& error);

private:
    void registerBuiltInProviders();
    void configureProvider(const QString& id, OverlayService* provider, const QJsonObject& providerConfig);
    bool applyToolingOverrides(const QString& id, OverlayService* provider);
    void attachServiceSignals(const QString& id, OverlayService* provider);
    void detachService(const QString& id);
    void rebuildAggregatedAddresses();

    QHash<QString, ProviderInfo> m_registry;
    QHash<QString, ActiveProvider> m_activeProviders;
    QHash<const OverlayService*, QString> m_serviceIds;
    QStringList m_enabledProviders;
    QStringList m_aggregatedAddresses;
    ThirdPartyToolManager* m_toolManager = nullptr;
    QSet<QString> m_waitingOnTools;
    QHash<QString, QJsonObject> m_providerDefaults;
};
