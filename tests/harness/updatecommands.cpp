// Self-update on a harness node: only for a driver started with ZIROVA_NODE_UPDATES set, whose
// network manager then runs the real update manager over the driver's own installation (the
// folder of the executable the node runs from). Reports what the update manager does as events
// and lets the test start, pause and install a download and restart into the new version.
#include "network/networkmanager.h"
#include "network/networkservicefactories.h"
#include "nodedriver.h"
#include "update/updatemanager.h"
#include "update/versionmanager.h"

#include <QCoreApplication>

#include <memory>

namespace UpdateCommands {

namespace {

UpdateManager* updatesOf(NetworkManager* network)
{
    return qobject_cast<UpdateManager*>(network->getUpdateManager());
}

void setUpNetwork()
{
    if (!qEnvironmentVariableIsSet("ZIROVA_NODE_UPDATES")) {
        return;
    }
    // Other command sets may have set factories of their own.
    NetworkServiceFactories factories = NetworkManager::serviceFactories();
    factories.updateManager = [](NetworkManager* network) -> UpdateService* { return new UpdateManager(network, network); };
    NetworkManager::setServiceFactories(factories);
}

void reportEvents(UpdateManager* updates)
{
    QObject::connect(updates, &UpdateManager::peerVersionDetected, [](const QString& peerId, const AppVersion& version) {
        NodeDriver::emitEvent(QStringLiteral("peerVersion"), { { "peerId", peerId }, { "version", version.toString() } });
    });
    QObject::connect(updates, &UpdateService::updateAvailable, [](const QString& version, const QString& notes) {
        NodeDriver::emitEvent(QStringLiteral("updateAvailable"), { { "version", version }, { "notes", notes } });
    });
    QObject::connect(updates, &UpdateManager::downloadStarted, [](int files, qint64 bytes) {
        NodeDriver::emitEvent(QStringLiteral("updateDownloadStarted"), { { "files", files }, { "bytes", bytes } });
    });
    QObject::connect(updates, &UpdateManager::fileDownloadProgress,
        [](const QString& filename, qint64 received, qint64 total, double, int) {
            NodeDriver::emitEvent(
                QStringLiteral("updateFileProgress"), { { "filename", filename }, { "received", received }, { "total", total } });
        });
    QObject::connect(updates, &UpdateManager::fileDownloadComplete, [](const QString& filename, bool success) {
        NodeDriver::emitEvent(QStringLiteral("updateFileComplete"), { { "filename", filename }, { "success", success } });
    });
    QObject::connect(updates, &UpdateService::updateReadyToInstall, [](const QString& version) {
        NodeDriver::emitEvent(QStringLiteral("updateReadyToInstall"), { { "version", version } });
    });
    QObject::connect(updates, &UpdateService::updateInstalled, [](const QString& version) {
        NodeDriver::emitEvent(QStringLiteral("updateInstalled"), { { "version", version } });
    });
    QObject::connect(updates, &UpdateService::updateError, [](const QString& error) {
        NodeDriver::emitEvent(QStringLiteral("updateError"), { { "error", error } });
    });
}

void registerOn(NodeDriver& driver)
{
    UpdateManager* updates = updatesOf(driver.network());
    if (!updates) {
        return;
    }
    reportEvents(updates);

    // The running build and what the update manager knows.
    driver.registerCommand("updateStatus", [updates](const QJsonObject&) {
        const AppVersion current = updates->getVersionManager()->getCurrentVersion();
        return QJsonObject { { "version", current.toString() }, { "buildHash", current.buildHash },
            { "installation", updates->applicationDirectory() },
            { "executable", QCoreApplication::applicationFilePath() }, { "updateSource", updates->isUpdateSource() },
            { "updateAvailable", updates->hasUpdateAvailable() },
            { "availableVersion", updates->getAvailableVersion().toString() },
            { "downloading", updates->isDownloading() }, { "cacheFolder", updates->getUpdateCacheDir() } };
    });
    // {"pauseFile": name, "pauseAtBytes": n}: pauses the download once that file holds n bytes,
    // so a test can interrupt it at a known point ("updatePaused" reports the moment).
    driver.registerCommand("startUpdate", [updates](const QJsonObject& command) {
        const QString pauseFile = command.value("pauseFile").toString();
        if (!pauseFile.isEmpty()) {
            const qint64 pauseAt = command.value("pauseAtBytes").toInteger();
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = QObject::connect(updates, &UpdateManager::fileDownloadProgress,
                [updates, pauseFile, pauseAt, connection](const QString& filename, qint64 received, qint64, double, int) {
                    if (filename == pauseFile && received >= pauseAt) {
                        QObject::disconnect(*connection);
                        updates->pauseUpdate();
                        NodeDriver::emitEvent(
                            QStringLiteral("updatePaused"), { { "filename", filename }, { "received", received } });
                    }
                });
        }
        updates->startUpdate();
        return QJsonObject { { "downloading", updates->isDownloading() } };
    });
    driver.registerCommand("pauseUpdate", [updates](const QJsonObject&) {
        updates->pauseUpdate();
        return QJsonObject();
    });
    driver.registerCommand("checkForUpdates", [updates](const QJsonObject&) {
        updates->checkForUpdates();
        return QJsonObject();
    });
    // Starts the installed version once this driver has quit, as "Restart Now" does.
    driver.registerCommand("restartNow", [updates](const QJsonObject&) {
        updates->restartNow();
        return QJsonObject();
    });
}

} // namespace

static const bool setUp = NodeDriver::addNetworkSetup(&setUpNetwork);
static const bool registered = NodeDriver::addCommandSet(&registerOn);

} // namespace UpdateCommands
