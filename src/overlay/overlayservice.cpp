/*
 * Supplies the defaults a provider inherits when it has no configuration, manual peers or
 * listeners, and keeps the state that subclasses change through setState.
 */
#include "overlayservice.h"

#include <QJsonArray>

OverlayService::OverlayService(const QString& id, const QString& displayName, QObject* parent)
    : QObject(parent)
    , m_id(id)
    , m_displayName(displayName)
{ }

OverlayService::~OverlayService() = default;

void OverlayService::applyConfiguration(const QJsonObject& config)
{
    Q_UNUSED(config);
}

QJsonObject OverlayService::statusPayload() const
{
    QJsonObject payload;
    payload.insert(QStringLiteral("id"), m_id);
    payload.insert(QStringLiteral("name"), m_displayName);
    payload.insert(QStringLiteral("state"), int(m_state));
    // Asks the subclass for its addresses at the time of the call; nothing is cached here.
    payload.insert(QStringLiteral("addresses"), QJsonArray::fromStringList(allAddresses()));
    return payload;
}

bool OverlayService::addPeerEndpoint(const QString& endpoint, QString* errorMessage)
{
    Q_UNUSED(endpoint);
    if (errorMessage) {
        *errorMessage = tr("Overlay provider %1 does not support manual peer enrollment.").arg(m_displayName);
    }
    return false;
}

QStringList OverlayService::listenerEndpoints() const
{
    return {};
}

QStringList OverlayService::shareableListenerEndpoints(const QStringList& localAddresses) const
{
    Q_UNUSED(localAddresses);
    // A virtual call, so a subclass that overrides only listenerEndpoints shares those endpoints
    // whatever the local addresses.
    return listenerEndpoints();
}

void OverlayService::setState(State state, const QString& message)
{
    // A repeated state with a message still goes out, so progress within one state can be
    // reported.
    if (state == m_state && message.isEmpty()) {
        return;
    }
    // Stored before the signal, so slots that call state() see the new value.
    m_state = state;
    Q_EMIT stateChanged(state, message);
}

void OverlayService::notifyAddressesChanged(const QStringList& addresses)
{
    Q_EMIT addressesUpdated(addresses);
}
