#pragma once

#include <QList>
#include <QObject>
#include <QString>

// What the network manager needs of the overlay manager, which lives in a library above this
// one: its address and availability notifications and the stop at shut-down. The overlay
// manager derives from it; the composition root registers its factory.
class OverlayControl : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~OverlayControl() override;

    virtual void stopAllProviders() = 0;

Q_SIGNALS:
    void overlayAddressesChanged(const QList<QString>& addresses);
    void overlayAvailabilityChanged(bool available);
    // state is the provider's OverlayService::State as a number.
    void overlayProviderStateChanged(const QString& providerId, int state, const QString& detail);
};
