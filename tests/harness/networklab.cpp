#include "networklab.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <unistd.h>

namespace {

constexpr int CommandTimeoutMs = 10000;
const QString NamePrefix = QStringLiteral("zlab");

bool runIp(const QStringList& arguments, QString* output, QString* error)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(CommandTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        if (error) {
            *error = QStringLiteral("ip %1: %2")
                         .arg(arguments.join(' '),
                             QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        }
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output) {
        *output = QString::fromLocal8Bit(process.readAllStandardOutput());
    }
    return true;
}

} // namespace

bool NetworkLab::isAvailable(QString* reason)
{
    if (::geteuid() != 0) {
        *reason = QStringLiteral("network namespaces need root");
        return false;
    }
    QString error;
    if (!runIp({ QStringLiteral("netns"), QStringLiteral("list") }, nullptr, &error)) {
        *reason = QStringLiteral("\"ip netns\" is not available: ") + error;
        return false;
    }
    return true;
}

void NetworkLab::removeLeftovers()
{
    QString listing;
    if (!runIp({ QStringLiteral("netns"), QStringLiteral("list") }, &listing, nullptr)) {
        return;
    }
    // Names carry the pid of the test that made them; a lab whose test is gone is removed.
    const QRegularExpression pattern(QStringLiteral("^%1(\\d+)x").arg(NamePrefix));
    const QStringList lines = listing.split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QString name = line.section(' ', 0, 0);
        const QRegularExpressionMatch match = pattern.match(name);
        if (match.hasMatch() && !QFile::exists(QStringLiteral("/proc/") + match.captured(1))) {
            runIp({ QStringLiteral("netns"), QStringLiteral("delete"), name }, nullptr, nullptr);
        }
    }
}

NetworkLab::NetworkLab()
{
    static int labs = 0;
    removeLeftovers();
    m_prefix = QStringLiteral("%1%2x%3").arg(NamePrefix).arg(QCoreApplication::applicationPid()).arg(labs++);
    m_hub = m_prefix + QStringLiteral("hub");
    if (!ip({ "netns", "add", m_hub }) || !ip({ "-n", m_hub, "link", "set", "lo", "up" })
        || !ip({ "-n", m_hub, "link", "add", "br0", "type", "bridge" })
        || !ip({ "-n", m_hub, "link", "set", "br0", "up" })) {
        return;
    }
}

NetworkLab::~NetworkLab()
{
    for (const QString& host : std::as_const(m_hosts)) {
        runIp({ QStringLiteral("netns"), QStringLiteral("delete"), host }, nullptr, nullptr);
    }
    runIp({ QStringLiteral("netns"), QStringLiteral("delete"), m_hub }, nullptr, nullptr);
}

bool NetworkLab::ip(const QStringList& arguments)
{
    QString error;
    if (!runIp(arguments, nullptr, &error)) {
        if (m_error.isEmpty()) {
            m_error = error;
        }
        return false;
    }
    return true;
}

bool NetworkLab::addHost(QString* namespaceName, QString* address)
{
    if (!isReady()) {
        return false;
    }
    const int number = int(m_hosts.size()) + 1;
    const QString host = m_prefix + QStringLiteral("h%1").arg(number);
    const QString hostAddress = QStringLiteral("10.77.0.%1").arg(number + 1);
    const QString bridgePort = QStringLiteral("p%1").arg(number);
    if (!ip({ "netns", "add", host })) {
        return false;
    }
    m_hosts.append(host);
    // Both ends are made inside their namespaces, so nothing appears in the machine's own.
    if (!ip({ "link", "add", "eth0", "netns", host, "type", "veth", "peer", "name", bridgePort, "netns",
            m_hub })
        || !ip({ "-n", m_hub, "link", "set", bridgePort, "master", "br0" })
        || !ip({ "-n", m_hub, "link", "set", bridgePort, "up" })
        || !ip({ "-n", host, "addr", "add", hostAddress + "/24", "dev", "eth0" })
        || !ip({ "-n", host, "link", "set", "eth0", "up" })
        || !ip({ "-n", host, "link", "set", "lo", "up" })) {
        return false;
    }
    *namespaceName = host;
    *address = hostAddress;
    return true;
}
