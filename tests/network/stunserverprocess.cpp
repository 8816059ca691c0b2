#include "stunserverprocess.h"

#include "networklab.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

namespace {

QString stundPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("stund"), { "/usr/sbin", "/usr/bin", "/sbin" });
}

// Whether the process has UDP sockets bound to every one of the ports, as its own network
// namespace lists them.
bool listensOn(quint64 pid, const QList<quint16>& ports)
{
    QFile table(QStringLiteral("/proc/%1/net/udp").arg(pid));
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    QSet<quint16> bound;
    const QList<QByteArray> rows = table.readAll().split('\n');
    for (const QByteArray& row : rows.mid(1)) {
        // "  sl  local_address rem_address ...", the local address as hex "ADDRESS:PORT".
        const QList<QByteArray> columns = row.simplified().split(' ');
        if (columns.size() > 1) {
            bool ok = false;
            const quint16 port = quint16(columns.at(1).mid(columns.at(1).indexOf(':') + 1).toUInt(&ok, 16));
            if (ok) {
                bound.insert(port);
            }
        }
    }
    for (const quint16 port : ports) {
        if (!bound.contains(port)) {
            return false;
        }
    }
    return true;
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
    // stund says nothing when it is ready: it is once both its ports are bound in the namespace.
    QDeadlineTimer deadline(30000);
    while (!listensOn(quint64(m_process.processId()), { primaryPort, alternatePort })) {
        if (m_process.state() != QProcess::Running) {
            m_error = QStringLiteral("stund ended: ") + output();
            return false;
        }
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("stund did not bind its ports: ") + output();
            return false;
        }
        QThread::msleep(20);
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
