#include "daemonlauncher.h"

#include "overlay/daemonpidrecord.h"
#include "platform/backgroundpriority.h"
#include "platform/childprocesslifetime.h"
#include "platform/privatefile.h"
#include "platform/unixsocketfile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>

namespace {

const char* const LauncherTag = "[DaemonLauncher]";

} // namespace

DaemonLauncher::DaemonLauncher(QObject* parent)
    : QObject(parent)
    , m_process(new QProcess)
{
    m_thread.setObjectName(QStringLiteral("DaemonLauncher"));
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    watchProcess();
    m_process->moveToThread(&m_thread);
    m_thread.start();
}

DaemonLauncher::~DaemonLauncher()
{
    QMetaObject::invokeMethod(
        m_process,
        [this, process = m_process] {
            process->disconnect();
            if (process->state() != QProcess::NotRunning) {
                signalDaemon(false);
                if (!process->waitForFinished(ShutdownWaitMs)) {
                    signalDaemon(true);
                    process->waitForFinished(ShutdownWaitMs);
                }
            }
            // A daemon that would not end keeps its record, for the next start to deal with.
            if (process->state() == QProcess::NotRunning) {
                forgetRunningDaemon();
            }
            delete process;
            m_process = nullptr;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void DaemonLauncher::watchProcess()
{
    // Every handler runs on the launcher's thread and hands plain values over to the caller.
    connect(m_process, &QProcess::readyReadStandardOutput, m_process, [this] { forwardOutput(); });
    connect(m_process, &QProcess::started, m_process, [this] {
        const qint64 processId = m_process->processId();
        BackgroundPriority::confirm(processId, m_childNiceness, m_process->program());
        if (!m_runningRecordPath.isEmpty()) {
            QString error;
            if (!DaemonPidRecord(m_runningRecordPath)
                     .write(processId, m_process->program(), m_process->arguments(), &error)) {
                qWarning().noquote() << LauncherTag
                                     << QStringLiteral("The running daemon could not be recorded in %1: %2")
                                            .arg(m_runningRecordPath, error);
            }
        }
        report([this, processId] {
            m_state = QProcess::Running;
            m_processId = processId;
            Q_EMIT started();
        });
    });
    connect(m_process, &QProcess::errorOccurred, m_process, [this](QProcess::ProcessError error) {
        forwardOutput();
        const QString text = m_process->errorString();
        const QProcess::ProcessState state = m_process->state();
        if (state == QProcess::NotRunning) {
            forgetRunningDaemon();
        }
        report([this, error, text, state] {
            m_errorString = text;
            m_state = state;
            if (state == QProcess::NotRunning) {
                m_processId = 0;
            }
            Q_EMIT errorOccurred(error);
        });
    });
    connect(m_process, &QProcess::finished, m_process, [this](int exitCode, QProcess::ExitStatus exitStatus) {
        forwardOutput();
        forgetRunningDaemon();
        report([this, exitCode, exitStatus] {
            m_state = QProcess::NotRunning;
            m_processId = 0;
            Q_EMIT finished(exitCode, exitStatus);
        });
    });
}

void DaemonLauncher::forwardOutput()
{
    const QByteArray output = m_process->readAll();
    if (!output.isEmpty()) {
        report([this, output] { Q_EMIT outputReceived(output); });
    }
}

void DaemonLauncher::report(std::function<void()> update)
{
    // Dropped by Qt if this object is gone by then.
    QMetaObject::invokeMethod(this, std::move(update), Qt::QueuedConnection);
}

void DaemonLauncher::start(const QString& program, const QStringList& arguments)
{
    m_processId = 0;
    if (!QDir::isAbsolutePath(program)) {
        // A bare name would be looked up in the search path, where anything may answer to it.
        m_state = QProcess::NotRunning;
        m_errorString = tr("The program \"%1\" is not an absolute path.").arg(program);
        report([this] { Q_EMIT errorOccurred(QProcess::FailedToStart); });
        return;
    }
    m_state = QProcess::Starting;
    m_errorString.clear();
    QMetaObject::invokeMethod(
        m_process,
        [this, program, arguments, niceness = m_niceness, recordPath = m_recordPath,
            socketPath = m_socketPath] {
            if (m_process->state() != QProcess::NotRunning) {
                // QProcess refuses the start; the record names the daemon that runs.
                m_process->start(program, arguments, QIODevice::ReadWrite);
                return;
            }
            clearLeftovers(recordPath, socketPath);
            m_runningRecordPath = recordPath;
            // Set here: the child inherits the priority of the thread that starts it, and is
            // tied to the life of that thread.
            m_childNiceness = BackgroundPriority::targetNiceness(niceness);
            m_process->setChildProcessModifier(
                [target = m_childNiceness, parent = QCoreApplication::applicationPid()] {
                    ChildProcessLifetime::bindToParent(parent);
                    if (target > 0) {
                        BackgroundPriority::lowerCurrentProcess(target);
                    }
                });
            m_process->start(program, arguments, QIODevice::ReadWrite);
        },
        Qt::QueuedConnection);
}

void DaemonLauncher::clearLeftovers(const QString& recordPath, const QString& socketPath)
{
    if (!recordPath.isEmpty()) {
        QString detail;
        switch (DaemonPidRecord(recordPath).endLeftoverDaemon(LeftoverWaitMs, &detail)) {
        case DaemonPidRecord::Cleanup::NoRecord:
            break;
        case DaemonPidRecord::Cleanup::Gone:
        case DaemonPidRecord::Cleanup::NotOurs:
        case DaemonPidRecord::Cleanup::Ended:
            qInfo().noquote() << LauncherTag << detail;
            break;
        case DaemonPidRecord::Cleanup::Unreadable:
        case DaemonPidRecord::Cleanup::Failed:
            qWarning().noquote() << LauncherTag << detail;
            break;
        }
    }
    if (!socketPath.isEmpty()) {
        QString reason;
        switch (UnixSocketFile::removeIfStale(socketPath, &reason)) {
        case UnixSocketFile::Check::Absent:
            break;
        case UnixSocketFile::Check::Removed:
            qInfo().noquote()
                << LauncherTag
                << QStringLiteral("Removed the socket %1, which an earlier run left behind.").arg(socketPath);
            break;
        case UnixSocketFile::Check::Listening:
            qWarning().noquote() << LauncherTag
                                 << QStringLiteral(
                                        "Another program already listens on the socket %1; the daemon "
                                        "may not be able to start.")
                                        .arg(socketPath);
            break;
        case UnixSocketFile::Check::Kept:
            qWarning().noquote() << LauncherTag
                                 << QStringLiteral("The socket file is left as it is: %1.").arg(reason);
            break;
        }
    }
}

void DaemonLauncher::forgetRunningDaemon()
{
    if (!m_runningRecordPath.isEmpty()) {
        DaemonPidRecord(m_runningRecordPath).remove();
    }
}

void DaemonLauncher::signalDaemon(bool force)
{
    const qint64 pid = m_process->processId();
    if (m_process->state() == QProcess::NotRunning || pid <= 0) {
        return;
    }
    const bool sent
        = force ? ChildProcessLifetime::killGroup(pid) : ChildProcessLifetime::terminateGroup(pid);
    if (!sent) {
        if (force) {
            m_process->kill();
        } else {
            m_process->terminate();
        }
    }
}

void DaemonLauncher::terminate()
{
    QMetaObject::invokeMethod(
        m_process, [this] { signalDaemon(false); }, Qt::QueuedConnection);
}

void DaemonLauncher::kill()
{
    QMetaObject::invokeMethod(
        m_process, [this] { signalDaemon(true); }, Qt::QueuedConnection);
}

void DaemonLauncher::writePrivateFile(
    const QString& path, const QByteArray& contents, std::function<void(bool written, const QString& error)> done)
{
    QMetaObject::invokeMethod(
        m_process,
        [this, path, contents, done = std::move(done)] {
            QString error;
            const bool written = PrivateFile::write(path, contents, &error);
            report([done, written, error] { done(written, error); });
        },
        Qt::QueuedConnection);
}
