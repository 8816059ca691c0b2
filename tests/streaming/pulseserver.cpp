/*
 * Runs a private pulseaudio process whose socket, home and runtime folder all lie in one temporary
 * directory. start() launches it and blocks until a client can connect to the socket, and
 * serverAddress() names that same socket for clients. kill() ends the process and is also what the
 * destructor and a failed start use.
 */
#include "pulseserver.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

PulseServer::~PulseServer()
{
    kill();
}

bool PulseServer::isInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty();
}

QString PulseServer::serverAddress() const
{
    return QStringLiteral("unix:%1/native").arg(m_runtimeDir.path());
}

bool PulseServer::start(QString* error)
{
    if (!m_runtimeDir.isValid()) {
        if (error) {
            *error = QStringLiteral("No runtime folder for the sound server.");
        }
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Home and runtime folder point into the temporary directory, and the display and session bus
    // are removed, so that the server stays apart from the user's desktop session.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir.path());
    environment.insert(QStringLiteral("HOME"), m_runtimeDir.path());
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    const QString socketPath = m_runtimeDir.filePath(QStringLiteral("native"));
    m_process.start(QStringLiteral("pulseaudio"),
        { QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
            QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
            QStringLiteral("--log-target=stderr"), QStringLiteral("-L"),
            QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=%1").arg(socketPath),
            QStringLiteral("-L"), QStringLiteral("module-null-sink"), QStringLiteral("-L"),
            QStringLiteral("module-sine-source") });
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
        // The socket file alone does not prove that the server answers, so success needs a real
        // connection. A refused probe leads to another try after 50 ms, until the 15 seconds are
        // over.
        if (QFileInfo::exists(socketPath)) {
            QLocalSocket probe;
            probe.connectToServer(socketPath);
            if (probe.waitForConnected(500)) {
                return true;
            }
        }
        QThread::msleep(50);
    }
    if (error) {
        *error
            = QStringLiteral("pulseaudio did not start: %1").arg(QString::fromLocal8Bit(m_process.readAll()));
    }
    kill();
    return false;
}

void PulseServer::kill()
{
    // Does nothing once the process has ended, so a test may call it before the destructor does.
    // The wait lets the process finish before its folder is deleted.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
