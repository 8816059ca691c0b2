#pragma once

#include "overlay/overlayservice.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>

// An overlay provider that runs nothing: it starts and stops at once, reports the addresses it
// is given, and counts what it was asked to do.
class ScriptedOverlayProvider : public OverlayService
{
public:
    ScriptedOverlayProvider(const QString& id, const QStringList& addressesOnStart, QObject* parent);

    Capabilities capabilities() const override { return {}; }
    void applyConfiguration(const QJsonObject& config) override;
    bool start() override;
    void stop() override;
    bool isRunning() const override { return m_running; }
    QString primaryAddress() const override { return m_addresses.value(0); }
    QStringList allAddresses() const override { return m_addresses; }
    void report(const QStringList& addresses);

    QList<QJsonObject> configurations;
    int starts = 0;

private:
    QStringList m_addressesOnStart;
    QStringList m_addresses;
    bool m_running = false;
};
