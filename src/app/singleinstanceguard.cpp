#include "app/singleinstanceguard.h"

#include "platform/processcontrol.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QThread>

namespace {

// A lock file whose content cannot be read may be one that its owner is still writing.
const int s_unreadableLockGraceMs = 500;

} // namespace

SingleInstanceGuard::SingleInstanceGuard(const QString& lockPath)
    : m_lockPath(lockPath)
    , m_lockFile(lockPath)
{
    // Held for the whole run: only a dead owner makes the lock stale, never its age.
    m_lockFile.setStaleLockTime(0);
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    release();
}

QString SingleInstanceGuard::defaultLockPath()
{
    return QDir::tempPath() + QStringLiteral("/ZirovaNet.lock");
}

bool SingleInstanceGuard::isHeld() const
{
    return m_lockFile.isLocked();
}

void SingleInstanceGuard::release()
{
    // Silent: the entry point releases the lock after the message handler is gone.
    if (m_lockFile.isLocked()) {
        m_lockFile.unlock();
    }
}

bool SingleInstanceGuard::tryLock()
{
    if (m_lockFile.tryLock(0)) {
        qInfo().noquote() << "[SingleInstance] Lock acquired:" << m_lockPath;
        return true;
    }
    return false;
}

SingleInstanceGuard::Outcome SingleInstanceGuard::fail(const QString& text)
{
    m_errorText = text;
    qCritical().noquote() << "[SingleInstance]" << text;
    return Outcome::Failed;
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire(const ConflictResolver& resolver)
{
    m_errorText.clear();
    if (isHeld()) {
        return Outcome::Acquired;
    }
    if (tryLock()) {
        return Outcome::Acquired;
    }
    if (m_lockFile.error() != QLockFile::LockFailedError) {
        return fail(QStringLiteral("Cannot create the lock file %1").arg(m_lockPath));
    }

    qint64 otherPid = 0;
    QString otherHost;
    QString otherApplication;
    if (!m_lockFile.getLockInfo(&otherPid, &otherHost, &otherApplication)) {
        QThread::msleep(s_unreadableLockGraceMs);
        if (!m_lockFile.getLockInfo(&otherPid, &otherHost, &otherApplication)) {
            // Without an owner the lock would never count as stale and block every start.
            if (removeUnusableLockFile() && tryLock()) {
                return Outcome::Acquired;
            }
            return fail(QStringLiteral("The lock file %1 is damaged and cannot be removed").arg(m_lockPath));
        }
    }

    if (!otherHost.isEmpty() && otherHost != QSysInfo::machineHostName()) {
        return fail(
            QStringLiteral("The lock file %1 belongs to ZirovaNet on host %2; remove it if that instance "
                           "no longer runs")
                .arg(m_lockPath, otherHost));
    }
    if (otherPid == QCoreApplication::applicationPid() || !ProcessControl::isRunning(otherPid)) {
        // Left behind by a crashed run whose process id is gone or now is ours.
        if (removeUnusableLockFile() && tryLock()) {
            return Outcome::Acquired;
        }
        return fail(QStringLiteral("The stale lock file %1 cannot be removed").arg(m_lockPath));
    }
    // The process id comes from a file that anyone may have written, or belongs by now to
    // another program: only a process running this very program is ever offered for ending.
    if (ProcessControl::executableName(otherPid)
        != ProcessControl::executableName(QCoreApplication::applicationPid())) {
        if (removeUnusableLockFile() && tryLock()) {
            return Outcome::Acquired;
        }
        return fail(QStringLiteral(
            "The lock file %1 names process %2, which is not a ZirovaNet of this user, and cannot "
            "be removed")
                        .arg(m_lockPath)
                        .arg(otherPid));
    }
    if (ProcessControl::isProtected(otherPid)) {
        return fail(QStringLiteral("The lock file %1 names process %2, which is never ended")
                        .arg(m_lockPath)
                        .arg(otherPid));
    }

    qInfo().noquote() << "[SingleInstance] Another instance is running, process" << otherPid;
    if (!resolver || resolver(otherPid) == Choice::Exit) {
        qInfo().noquote() << "[SingleInstance] Leaving the other instance running";
        return Outcome::UserExited;
    }
    return closeOtherAndLock(otherPid);
}

SingleInstanceGuard::Outcome SingleInstanceGuard::closeOtherAndLock(qint64 otherPid)
{
    qInfo().noquote() << "[SingleInstance] Ending the other instance, process" << otherPid;
    QString reason;
    if (!ProcessControl::terminate(otherPid, m_terminateTimeoutMs, &reason)) {
        return fail(QStringLiteral("Could not close the other instance: %1").arg(reason));
    }
    // The owner is gone, so its lock is stale even while its exit is not yet reaped (which
    // the lock file's own staleness check cannot tell from a live process).
    qint64 ownerPid = 0;
    QString ownerHost;
    QString ownerApplication;
    if (m_lockFile.getLockInfo(&ownerPid, &ownerHost, &ownerApplication) && ownerPid == otherPid) {
        removeUnusableLockFile();
    }
    if (tryLock()) {
        return Outcome::Acquired;
    }
    return fail(
        QStringLiteral("The other instance ended but the lock file %1 is still in use").arg(m_lockPath));
}

bool SingleInstanceGuard::removeUnusableLockFile()
{
    qWarning().noquote() << "[SingleInstance] Removing a stale or damaged lock file:" << m_lockPath;
    return QFile::remove(m_lockPath) || !QFile::exists(m_lockPath);
}
