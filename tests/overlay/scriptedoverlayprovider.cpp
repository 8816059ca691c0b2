#include "scriptedoverlayprovider.h"

ScriptedOverlayProvider::ScriptedOverlayProvider(const QString& id, const QStringList& addressesOnStart, QObject* parent)
    : OverlayService(id, QStringLiteral("Scripted Overlay"), parent)
    , m_addressesOnStart(addressesOnStart)
{ }

void ScriptedOverlayProvider::applyConfiguration(const QJsonObject& config)
{
    configurations.append(config);
}

bool ScriptedOverlayProvider::start()
{
    ++starts;
    m_running = true;
    setState(Running, QStringLiteral("Overlay online"));
    if (!m_addressesOnStart.isEmpty()) {
        report(m_addressesOnStart);
    }
    return true;
}

void ScriptedOverlayProvider::stop()
{
    m_running = false;
    if (!m_addresses.isEmpty()) {
        report({});
    }
    setState(Stopped, QStringLiteral("Overlay stopped"));
}

void ScriptedOverlayProvider::report(const QStringList& addresses)
{
    m_addresses = addresses;
    notifyAddressesChanged(addresses);
}
