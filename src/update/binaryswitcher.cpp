/*
 * Locates the release and debug executables of an installation and hands over from the running
 * build to the other one. setInstallation() derives the root folder from the running executable,
 * and both binary paths are built from that root, so it must run before a path is asked for; the
 * constructor does this for the real application. switchBinaryTrack() checks the target, arranges
 * its start, announces the restart and then schedules the quit.
 */
#include "update/binaryswitcher.h"

#include "core/release_keys.h"
#include "platform/relauncher.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

BinarySwitcher::BinarySwitcher(QObject* parent)
    : QObject(parent)
{
    setInstallation(QCoreApplication::applicationFilePath(), QString::fromLatin1(ZirovaRelease::BUILD_TRACK));
}

void BinarySwitcher::setInstallation(const QString& runningExecutable, const QString& compiledTrack)
{
    m_runningExecutable = runningExecutable;
    m_compiledTrack = compiledTrack;
    const QString ownFolder = QFileInfo(runningExecutable).absolutePath();
    // A build inside a folder named exactly "release" or "debug" belongs to a root that holds
    // (or will hold, once the other build is fetched) both folders.
    const QString name = QFileInfo(ownFolder).fileName();
    // The match is case-sensitive: /opt/z/release/app gives the root /opt/z/, while
    // /opt/z/Release/app gives /opt/z/Release/. The trailing slash is part of the root, because
    // binaryPath() appends the folder name directly.
    if (name == QLatin1String("release") || name == QLatin1String("debug")) {
        m_installationRoot = QFileInfo(ownFolder).absolutePath() + QLatin1Char('/');
        qDebug().noquote() << "[BinarySwitcher] Detected dual-folder structure";
    } else {
        m_installationRoot = ownFolder + QLatin1Char('/');
        qDebug().noquote() << "[BinarySwitcher] Single-folder installation detected";
    }
}

QString BinarySwitcher::binaryPath(const QString& folder) const
{
    // The executable keeps the name it has on this platform.
    return m_installationRoot + folder + QLatin1Char('/') + QFileInfo(m_runningExecutable).fileName();
}

QString BinarySwitcher::getDebugBinaryPath() const
{
    return binaryPath(QStringLiteral("debug"));
}

QString BinarySwitcher::getReleaseBinaryPath() const
{
    return binaryPath(QStringLiteral("release"));
}

bool BinarySwitcher::targetBinaryExists(bool debug) const
{
    return QFileInfo::exists(debug ? getDebugBinaryPath() : getReleaseBinaryPath());
}

bool BinarySwitcher::switchBinaryTrack(bool toDebug)
{
    const QString track = toDebug ? QStringLiteral("DEBUG") : QStringLiteral("RELEASE");
    if (!toDebug && m_compiledTrack == QLatin1String("RELEASE")) {
        Q_EMIT switchFailed(tr("Already in Release mode"));
        return false;
    }
    const QString target = toDebug ? getDebugBinaryPath() : getReleaseBinaryPath();
    const QFileInfo info(target);
    if (!info.exists() || !info.isFile() || !info.isExecutable()) {
        Q_EMIT switchFailed(tr("Target %1 binary not found or invalid: %2").arg(track, target));
        return false;
    }
    QStringList arguments = QCoreApplication::arguments();
    // The first argument is the path of this program; the rest are passed on so that the other
    // build starts with the same options.
    if (!arguments.isEmpty()) {
        arguments.removeFirst();
    }
    QString errorText;
    if (!Relauncher::relaunchAfterExit(info.absoluteFilePath(), arguments, 60000, &errorText)) {
        qWarning().noquote() << "[BinarySwitcher] Could not start" << target << errorText;
        Q_EMIT switchFailed(tr("Failed to start %1 binary").arg(track));
        return false;
    }
    qInfo().noquote() << "[BinarySwitcher] Switching to the" << track << "build:" << target;
    Q_EMIT aboutToRestart();
    // The application object is the timer's context, so the quit still happens if this switcher is
    // destroyed during the delay.
    QTimer::singleShot(QuitDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
    return true;
}
