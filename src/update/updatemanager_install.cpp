// Installing a downloaded update and restarting into it.
#include "update/updatemanager.h"

#include "platform/relauncher.h"
#include "update/canonicalmanifest.h"
#include "update/updateinstaller.h"
#include "update/versionmanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QTimer>

// Moves a completely downloaded update into the application folder and starts the program again.
// applyUpdate() gives UpdateInstaller the cached files with their signed hashes, and clears the
// cache and the pending state only after success, so a failed install can be tried again without a
// new download. restartNow() is a separate step, which checkUpdateCompletion() schedules in
// automatic mode only.
bool UpdateManager::applyUpdate()
{
    if (m_isDownloading || m_pendingUpdate.files.isEmpty()
        || m_finishedFiles.size() < m_pendingUpdate.files.size()) {
        reportError(QStringLiteral("The update is not completely downloaded; nothing was installed."));
        return false;
    }
    QList<UpdateInstaller::Item> items;
    for (const FileManifest& file : std::as_const(m_pendingUpdate.files)) {
        items.append(UpdateInstaller::Item { file.filename, cachedFilePath(file.filename), file.hash, file.isExecutable });
    }
    // The release's own signed description goes in with its files, so the updated node can
    // serve the release at once.
    const QByteArray sidecar
        = QJsonDocument(CanonicalManifest::sidecarFromPackage(m_releasePackage)).toJson(QJsonDocument::Indented);
    QString error;
    if (!UpdateInstaller(applicationDirectory()).install(items, sidecar, &error)) {
        reportError(error);
        return false;
    }
    // The version is copied and the folder removed before m_pendingUpdate is reset, because
    // updateFolder() builds its path from that package.
    const AppVersion installed = m_pendingUpdate.version;
    QDir(updateFolder()).removeRecursively();
    m_pendingUpdate = UpdatePackage();
    m_finishedFiles.clear();
    m_hasAvailableUpdate = false;
    qInfo().noquote() << "[UpdateManager] Update installed successfully:" << installed.toString();
    Q_EMIT updateInstalled(installed.toString());
    Q_EMIT updateComplete(QStringLiteral("Version %1 is installed. Restart ZirovaNet to use it.").arg(installed.toString()));
    return true;
}

void UpdateManager::restartNow()
{
    const QString program = QCoreApplication::applicationFilePath();
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) {
        // The first argument is normally the program's own path, which is passed separately: "app
        // --x" hands on only "--x".
        arguments.removeFirst();
    }
    QString error;
    // The relauncher must be in place before quitting; if it fails, the program keeps running and
    // the user is told.
    if (!Relauncher::relaunchAfterExit(program, arguments, 60000, &error)) {
        reportError(QStringLiteral("ZirovaNet could not restart itself: %1 Please start it again.").arg(error));
        return;
    }
    qInfo().noquote() << "[UpdateManager] Restarting into the installed version";
    QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
}
