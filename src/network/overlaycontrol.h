#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// What the network manager needs of the overlay manager, which lives in a library above this
// one: starting and stopping the providers from the overlay settings, the node's overlay
// addresses and listener endpoints, enrolling a peer's endpoint, and the address and
// availability notifications. The overlay manager derives from it; the composition root
// registers its factory.
class OverlayControl : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~OverlayControl() override;

    virtual void initialize(const QStringList& enabledProviderIds, const QJsonObject& config) = 0;
    virtual void startEnabledProviders() = 0;
    virtual void stopAllProviders() = 0;
    virtual bool hasRunningProvider() const = 0;
    virtual QStringList activeAddresses() const = 0;
    virtual QStringList enabledProviders() const = 0;
    virtual QStringList addressesForProvider(const QString& providerId) const = 0;
    virtual QStringList providerListenerEndpoints(
        const QString& providerId, const QStringList& localAddresses) const = 0;
    virtual bool addPeerEndpoint(const QString& providerId, const QString& endpoint, QString* errorMessage) = 0;

Q_SIGNALS:
    void overlayAddressesChanged(const QList<QString>& addresses);
    void overlayAvailabilityChanged(bool available);
    // state is the provider's OverlayService::State as a number.
    void overlayProviderStateChanged(const QString& providerId, int state, const QString& detail);
};
