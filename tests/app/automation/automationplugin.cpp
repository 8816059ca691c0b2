#include "automationplugin.h"

#include "automationserver.h"

#include <QCoreApplication>

QObject* AutomationPlugin::create(const QString& name, const QString& specification)
{
    Q_UNUSED(specification)
    if (name.compare(QStringLiteral("zirovaautomation"), Qt::CaseInsensitive) != 0) {
        return nullptr;
    }
    const QString socketPath = qEnvironmentVariable("ZIROVA_AUTOMATION_SOCKET");
    if (socketPath.isEmpty()) {
        return nullptr;
    }
    // Qt owns what a generic plugin creates and deletes it with the application: a parent
    // would delete it a second time.
    return new AutomationServer(socketPath, nullptr);
}
