#include "stunserverprocess.h"

#include "networklab.h"

#include <QStandardPaths>
#include <QThread>

namespace {

QString stundPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("stund"), { "/usr/sbin", "/usr/bin", "/sbin" });
}

} // namespace

StunServerProcess::~StunServerProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool StunServerProcess::isAvailable(QString* reason)
{
    if (stundPath().isEmpty()) {
        *reason = QStringLiteral("stund (package stun-server) is not installed");
        return false;
    }
    return true;
}

bool StunServerProcess::start(const QString& namespaceName, const QString& primaryAddress,
    const QString& alternateAddress, quint16 primaryPort, quint16 alternatePort)
{
    QProcess address;
    address.start(QStringLiteral("ip"),
        { "-n", namespaceName, "addr", "add", alternateAddress + QStringLiteral("/24"), "dev", "eth0" });
    if (!address.waitForFinished(10000) || address.exitCode() != 0) {
        m_error = QStringLiteral("cannot add %1: %2")
                      .arg(alternateAddress, QString::fromLocal8Bit(address.readAllStandardError()));
        return false;
    }
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral("ip"),
        { "netns", "exec", namespaceName, stundPath(), "-h", primaryAddress, "-a", alternateAddress, "-p",
            QString::number(primaryPort), "-o", QString::number(alternatePort) });
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("stund did not start: ") + m_process.errorString();
        return false;
    }
    // stund says nothing when it is ready; it binds its four sockets at once.
    QThread::msleep(300);
    if (m_process.state() != QProcess::Running) {
        m_error = QStringLiteral("stund ended: ") + output();
        return false;
    }
    return true;
}

bool StunServerProcess::startOnNewHost(NetworkLab& lab, quint16 primaryPort, quint16 alternatePort)
{
    QString hostNamespace;
    if (!lab.addHost(&hostNamespace, &m_address)) {
        m_error = lab.error();
        return false;
    }
    return start(hostNamespace, m_address, lab.spareBridgeAddress(), primaryPort, alternatePort);
}

QString StunServerProcess::output()
{
    return QString::fromLocal8Bit(m_process.readAll());
}
