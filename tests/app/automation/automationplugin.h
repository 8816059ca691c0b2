#pragma once

#include <QGenericPlugin>

// Lets a test drive the real application's windows. Qt loads generic plugins that the
// environment names (QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=zirovaautomation) into any
// QGuiApplication, so the shipped executable is driven as it is, with no hook of its own.
// The plugin only answers when ZIROVA_AUTOMATION_SOCKET names the local socket to listen on.
class AutomationPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "automation.json")

public:
    QObject* create(const QString& name, const QString& specification) override;
};
