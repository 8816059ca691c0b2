/*
 * Builds throwaway networks out of Linux namespaces, veth pairs and bridges by running the ip,
 * sysctl, tc and nft programs. The constructor clears leftovers, makes the hub with its bridges
 * and, for a line of segments, the routers; hosts and NAT routers are then added one by one and
 * can be filtered, split or slowed. Namespaces are recorded in m_hosts as soon as they exist,
 * which is what the destructor deletes and what several methods check names against. Failures land
 * in m_error, and once that is set isReady() is false and no further host is added.
 */
#include "networklab.h"

#include "network/landiscovery.h"
#include "network/meshlanlistener.h"
#include "network/networkmanager.h"
#include "network/udpsessions.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

// How long one ip call, or one program run inside a namespace, may take in milliseconds before it
// is killed and counted as failed.
constexpr int CommandTimeoutMs = 10000;
// The two addresses of the router between segments n and n + 1: its own on each of them.
constexpr int RouterAddressBefore = 254; // on segment n
constexpr int RouterAddressAfter = 253; // on segment n + 1

// Runs ip to its end, blocking the caller. A program that cannot start, runs too long, crashes or
// returns a non-zero code gives false, with its stderr in error; output is written only on
// success. Both pointers may be null.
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
        // Matters after a timeout, when the process still runs; the short wait then collects it
        // before the QProcess is destroyed.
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

// The reason is written only on failure and must not be null. Root is tested first, so the
// commoner obstacle gets the plainer message.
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

bool NetworkLab::isAvailableWithNftables(QString* reason)
{
    if (!isAvailable(reason)) {
        return false;
    }
    // With a list of directories given, findExecutable looks only there and not in PATH.
    if (QStandardPaths::findExecutable(QStringLiteral("nft"), { "/usr/sbin", "/sbin" }).isEmpty()) {
        *reason = QStringLiteral("nft (package nftables) is not installed");
        return false;
    }
    return true;
}

// Deletes labs whose process has ended. The pattern is anchored at the start, so a run prefix of
// "ab" looks for "abzlab<pid>x" and leaves plain "zlab<pid>x" names alone, and the other way
// round. Failures are ignored, as cleaning up must not stop the new lab.
void NetworkLab::removeLeftovers() const
{
    QString listing;
    if (!runIp({ QStringLiteral("netns"), QStringLiteral("list") }, &listing, nullptr)) {
        return;
    }
    // Names carry the pid of the test that made them; a lab whose test is gone is removed.
    const QRegularExpression pattern(
        QStringLiteral("^%1(\\d+)x").arg(QRegularExpression::escape(m_layout.namePrefix)));
    const QStringList lines = listing.split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        // The listing may add an id after the name, as in "name (id: 3)", so only the first word
        // is taken.
        const QString name = line.section(' ', 0, 0);
        const QRegularExpressionMatch match = pattern.match(name);
        // Labs of this very process pass the test too and stay, since its own /proc entry exists.
        // If a dead test's pid is in use again, its lab stays until that process ends and another
        // lab starts.
        if (match.hasMatch() && !QFile::exists(QStringLiteral("/proc/") + match.captured(1))) {
            runIp({ QStringLiteral("netns"), QStringLiteral("delete"), name }, nullptr, nullptr);
        }
    }
}

NetworkLab::NetworkLab(Bridge bridge)
    : NetworkLab(Layout { bridge })
{ }

NetworkLab::NetworkLab(const Layout& layout)
    : m_layout(layout)
    , m_bridgePrefix(layout.bridge == Bridge::Public ? QStringLiteral("198.18.0.") : QStringLiteral("10.77.0."))
{
    // Counts the labs of this process, so that several alive at once get different names.
    static int labs = 0;
    // A run given a prefix of its own (ZIROVA_LAB_PREFIX: a few lowercase letters or digits)
    // names its labs apart from every other run on the machine, and so removes only its own
    // leftovers.
    static const QRegularExpression runPrefixForm(QStringLiteral("^[a-z0-9]{1,8}$"));
    const QString runPrefix = qEnvironmentVariable("ZIROVA_LAB_PREFIX");
    // A value of any other form, such as "Run1", is ignored without an error and the lab keeps its
    // plain prefix.
    if (runPrefixForm.match(runPrefix).hasMatch()) {
        m_layout.namePrefix = runPrefix + m_layout.namePrefix;
    }
    // At least one segment: hosts are placed with a modulo by this number, and m_onSegment needs
    // an entry for each segment.
    m_layout.segments = qMax(1, m_layout.segments);
    m_onSegment.fill(0, m_layout.segments);
    // Has to come after the name prefix is final, because the search pattern is built from it.
    removeLeftovers();
    // Process 4711 names its first lab "zlab4711x0" and its second "zlab4711x1"; the "x" marks
    // where the pid ends for removeLeftovers().
    m_prefix = QStringLiteral("%1%2x%3").arg(m_layout.namePrefix).arg(QCoreApplication::applicationPid()).arg(labs++);
    m_hub = m_prefix + QStringLiteral("hub");
    if (m_layout.segments > 1 && m_layout.bridge == Bridge::Public) {
        m_error = QStringLiteral("a line of segments is made of private bridges only");
        return;
    }
    if (!ip({ "netns", "add", m_hub }) || !ip({ "-n", m_hub, "link", "set", "lo", "up" })) {
        return;
    }
    // The first bridge keeps the name "br0" that tests shaping a host's link refer to.
    for (int segment = 0; segment < m_layout.segments; ++segment) {
        const QString bridgeName = QStringLiteral("br%1").arg(segment);
        if (!ip({ "-n", m_hub, "link", "add", bridgeName, "type", "bridge" })
            || !ip({ "-n", m_hub, "link", "set", bridgeName, "up" })) {
            return;
        }
    }
    // The result can be dropped because a failure is already kept in m_error, which isReady()
    // reads.
    addRouters();
}

// The first three numbers of a segment's /24 with the closing dot, ready for a host number. A lab
// of one bridge uses the bridge's own prefix, which may be the public one.
QString NetworkLab::segmentPrefix(int segment) const
{
    return m_layout.segments > 1 ? QStringLiteral("10.77.%1.").arg(segment) : m_bridgePrefix;
}

int NetworkLab::segmentOf(const QString& address) const
{
    for (int segment = 0; segment < m_layout.segments; ++segment) {
        if (address.startsWith(segmentPrefix(segment))) {
            return segment;
        }
    }
    return -1;
}

bool NetworkLab::addRouters()
{
    for (int segment = 0; segment + 1 < m_layout.segments; ++segment) {
        const QString router = m_prefix + QStringLiteral("g%1").arg(segment);
        if (!ip({ "netns", "add", router })) {
            return false;
        }
        // Recorded before anything else can fail, so that the destructor also removes a half-built
        // router.
        m_hosts.append(router);
        const QString before = QStringLiteral("g%1a").arg(segment);
        const QString after = QStringLiteral("g%1b").arg(segment);
        if (!ip({ "link", "add", "w0", "netns", router, "type", "veth", "peer", "name", before, "netns", m_hub })
            || !ip({ "link", "add", "w1", "netns", router, "type", "veth", "peer", "name", after, "netns", m_hub })
            || !ip({ "-n", m_hub, "link", "set", before, "master", QStringLiteral("br%1").arg(segment) })
            || !ip({ "-n", m_hub, "link", "set", after, "master", QStringLiteral("br%1").arg(segment + 1) })
            || !ip({ "-n", m_hub, "link", "set", before, "up" }) || !ip({ "-n", m_hub, "link", "set", after, "up" })
            || !ip({ "-n", router, "addr", "add", segmentPrefix(segment) + QString::number(RouterAddressBefore) + "/24",
                "dev", "w0" })
            || !ip({ "-n", router, "addr", "add",
                segmentPrefix(segment + 1) + QString::number(RouterAddressAfter) + "/24", "dev", "w1" })
            || !ip({ "-n", router, "link", "set", "w0", "up" }) || !ip({ "-n", router, "link", "set", "w1", "up" })
            || !ip({ "-n", router, "link", "set", "lo", "up" })
            || !inNamespace(router, "sysctl", { "-q", "-w", "net.ipv4.ip_forward=1" })) {
            return false;
        }
        // Segments further along the line are reached through the next router on that side.
        for (int other = 0; other < m_layout.segments; ++other) {
            if (other < segment
                && !ip({ "-n", router, "route", "add", segmentPrefix(other) + "0/24", "via",
                    segmentPrefix(segment) + QString::number(RouterAddressAfter) })) {
                return false;
            }
            if (other > segment + 1
                && !ip({ "-n", router, "route", "add", segmentPrefix(other) + "0/24", "via",
                    segmentPrefix(segment + 1) + QString::number(RouterAddressBefore) })) {
                return false;
            }
        }
        // Each way out of the router is held back: one crossing costs one link's delay.
        for (const char* link : { "w0", "w1" }) {
            // The delay applies on leaving, so each direction pays once per router: three segments
            // at 50 ms take 100 ms from end to end and 200 ms there and back. The high limit is
            // there because netem queues the packets it holds back and drops those above its
            // limit.
            if (m_layout.linkDelayMs > 0
                && !inNamespace(router, "tc",
                    { "qdisc", "add", "dev", link, "root", "netem", "delay",
                        QStringLiteral("%1ms").arg(m_layout.linkDelayMs), "limit", "100000" })) {
                return false;
            }
        }
    }
    return true;
}

// Deleting a namespace takes its veth ends along, and with each end its peer; the bridges go with
// the hub. This also serves a lab whose construction stopped halfway.
NetworkLab::~NetworkLab()
{
    for (const QString& host : std::as_const(m_hosts)) {
        runIp({ QStringLiteral("netns"), QStringLiteral("delete"), host }, nullptr, nullptr);
    }
    runIp({ QStringLiteral("netns"), QStringLiteral("delete"), m_hub }, nullptr, nullptr);
}

// Keeps the first error only, since later failures are mostly consequences of it.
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

// Works for every namespace in m_hosts, routers included. Sockets belong to the namespace they
// were made in, so those opened before the call stay outside the lab.
bool NetworkLab::enterHost(const QString& namespaceName)
{
    if (!m_hosts.contains(namespaceName)) {
        m_error = QStringLiteral("%1 is no host of this lab").arg(namespaceName);
        return false;
    }
    const QByteArray path = QByteArrayLiteral("/var/run/netns/") + namespaceName.toLocal8Bit();
    const int handle = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        m_error = QStringLiteral("cannot open %1").arg(QString::fromLocal8Bit(path));
        return false;
    }
    // Only the network namespace changes; files and processes look the same as before. The thread
    // stays inside after the handle is closed.
    const bool entered = ::setns(handle, CLONE_NEWNET) == 0;
    ::close(handle);
    if (!entered) {
        m_error = QStringLiteral("cannot enter %1").arg(namespaceName);
    }
    return entered;
}

bool NetworkLab::addHost(QString* namespaceName, QString* address)
{
    if (!isReady()) {
        return false;
    }
    // m_hosts also counts routers and hosts behind NATs, so numbers can skip: in a line of three
    // segments, with two routers, the first host is "h3". The list never shrinks while the lab
    // lives, so no name comes twice.
    const QString host = m_prefix + QStringLiteral("h%1").arg(m_hosts.size() + 1);
    if (!addBridgedNamespace(host, address)) {
        return false;
    }
    *namespaceName = host;
    return true;
}

// Used for plain hosts and for NAT routers alike, so both take their turn on the segments and use
// up addresses. The counters move before anything is made, and a failed attempt does not give its
// number back.
bool NetworkLab::addBridgedNamespace(const QString& host, QString* address)
{
    const int number = ++m_bridged;
    const int segment = (number - 1) % m_layout.segments;
    const int onSegment = ++m_onSegment[segment];
    // Host numbers start at 2. With three segments the fourth namespace is on segment 0 again, as
    // its second, and gets 10.77.0.3. A segment has room for 248 before they reach .250, the
    // address spareBridgeAddress() hands out.
    const QString hostAddress = segmentPrefix(segment) + QString::number(onSegment + 1);
    const QString bridgePort = QStringLiteral("p%1").arg(number);
    const QString bridgeName = QStringLiteral("br%1").arg(segment);
    if (!ip({ "netns", "add", host })) {
        return false;
    }
    m_hosts.append(host);
    // Both ends are made inside their namespaces, so nothing appears in the machine's own.
    if (!ip({ "link", "add", "eth0", "netns", host, "type", "veth", "peer", "name", bridgePort, "netns",
            m_hub })
        || !ip({ "-n", m_hub, "link", "set", bridgePort, "master", bridgeName })
        || !ip({ "-n", m_hub, "link", "set", bridgePort, "up" })
        || !ip({ "-n", host, "addr", "add", hostAddress + "/24", "dev", "eth0" })
        || !ip({ "-n", host, "link", "set", "eth0", "up" })
        || !ip({ "-n", host, "link", "set", "lo", "up" }) || !reserveNodePorts(host)) {
        return false;
    }
    for (int other = 0; other < m_layout.segments; ++other) {
        if (other == segment) {
            continue;
        }
        const QString gateway = segmentPrefix(segment)
            + QString::number(other < segment ? RouterAddressAfter : RouterAddressBefore);
        if (!ip({ "-n", host, "route", "add", segmentPrefix(other) + "0/24", "via", gateway })) {
            return false;
        }
    }
    *address = hostAddress;
    return true;
}

bool NetworkLab::reserveNodePorts(const QString& name)
{
    // A node binds its fixed ports some time after it starts, while its other sockets (a UPnP
    // search, a STUN probe, outgoing connections) take ports from the ephemeral range, which
    // holds most of the fixed ones: now and then one of them got a fixed port first, and the
    // node could not bind it. The namespace keeps them out of the ephemeral range.
    const QString ports = QStringLiteral("%1,%2,%3,%4,%5,%6-%7")
                              .arg(NetworkManager::DefaultPort)
                              .arg(UdpSessions::DefaultPort)
                              .arg(MeshLanListener::DiscoveryPort)
                              .arg(MeshLanListener::GossipPort)
                              .arg(LanDiscovery::BroadcastPort)
                              .arg(LanDiscovery::FirstSocketPort)
                              .arg(LanDiscovery::LastSocketPort);
    // The kernel passes over reserved ports only when it picks one itself; a bind that names such
    // a port still works.
    return inNamespace(name, QStringLiteral("sysctl"), { "-q", "-w", "net.ipv4.ip_local_reserved_ports=" + ports });
}

// Runs a program inside a namespace under the same time limit and failure rules as runIp(), with
// input as its stdin. Like ip(), it keeps the first error.
bool NetworkLab::inNamespace(
    const QString& name, const QString& program, const QStringList& arguments, const QByteArray& input)
{
    QProcess process;
    process.start(QStringLiteral("ip"), QStringList { "netns", "exec", name, program } + arguments);
    if (!input.isEmpty()) {
        process.write(input);
    }
    // Gives the program its end of file: "nft -f -" reads until then and would otherwise wait for
    // the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(CommandTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        if (m_error.isEmpty()) {
            m_error = QStringLiteral("%1 in %2: %3")
                          .arg(program, name, QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        }
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    return true;
}

// Both names are checked before either host is touched. Packets are dropped on arrival, so the
// sender gets no error and sees only silence. The rules have a table of their own, which heal()
// does not remove.
bool NetworkLab::separateHosts(const QString& firstNamespace, const QString& firstAddress,
    const QString& secondNamespace, const QString& secondAddress)
{
    const auto deafTo = [](const QString& address) {
        return QStringLiteral("table ip separation {\n"
                              "  chain input { type filter hook input priority filter; policy accept;\n"
                              "    ip saddr %1 drop\n  }\n"
                              "}\n")
            .arg(address)
            .toUtf8();
    };
    if (!m_hosts.contains(firstNamespace) || !m_hosts.contains(secondNamespace)) {
        m_error = QStringLiteral("%1 and %2 are not both hosts of this lab").arg(firstNamespace, secondNamespace);
        return false;
    }
    return inNamespace(firstNamespace, QStringLiteral("nft"), { "-f", "-" }, deafTo(secondAddress))
        && inNamespace(secondNamespace, QStringLiteral("nft"), { "-f", "-" }, deafTo(firstAddress));
}

// Derives the router from the host's name, "zlab4711x0n2" giving "zlab4711x0r2". The "n" must lie
// beyond the lab's prefix, so one inside the prefix itself is not taken for the marker.
bool NetworkLab::dropUnsolicitedTcp(const QString& hostNamespace)
{
    // Hosts behind a router are named "...n<k>" and their router "...r<k>".
    const qsizetype marker = hostNamespace.lastIndexOf(QLatin1Char('n'));
    const QString router = hostNamespace.left(marker) + QLatin1Char('r') + hostNamespace.mid(marker + 1);
    if (marker <= m_prefix.size() - 1 || !hostNamespace.startsWith(m_prefix) || !m_hosts.contains(router)) {
        m_error = QStringLiteral("%1 is no host behind a router of this lab").arg(hostNamespace);
        return false;
    }
    // Goes into the input chain that addHostBehindNat() loaded, which sees only traffic for the
    // router itself. Replies to the host's own connections are translated back before routing and
    // take the forward chain, so they still pass.
    return inNamespace(router, QStringLiteral("nft"),
        { "add", "rule", "ip", "nat", "input", "iifname", "eth0", "meta", "l4proto", "tcp", "drop" });
}

QString NetworkLab::natTypeName(NatType type)
{
    switch (type) {
    case NatType::FullCone:
        return QStringLiteral("full-cone");
    case NatType::AddressRestricted:
        return QStringLiteral("address-restricted");
    case NatType::PortRestricted:
        return QStringLiteral("port-restricted");
    case NatType::Symmetric:
        break;
    }
    return QStringLiteral("symmetric");
}

// The router joins the bridge like a host, and the real host hangs behind it on 192.168.<n>.0/24
// with the router as .1 and itself as .2. The two result strings are written only once everything
// has succeeded.
bool NetworkLab::addHostBehindNat(
    NatType type, quint16 natUdpPort, int lossPercent, QString* namespaceName, QString* publicAddress)
{
    if (!isReady()) {
        return false;
    }
    const int number = ++m_natted;
    const QString router = m_prefix + QStringLiteral("r%1").arg(number);
    const QString host = m_prefix + QStringLiteral("n%1").arg(number);
    const QString subnet = QStringLiteral("192.168.%1.").arg(number);
    QString routerAddress;
    if (!addBridgedNamespace(router, &routerAddress) || !ip({ "netns", "add", host })) {
        return false;
    }
    m_hosts.append(host);
    if (!ip({ "link", "add", "eth0", "netns", host, "type", "veth", "peer", "name", "lan0", "netns", router })
        || !ip({ "-n", router, "addr", "add", subnet + "1/24", "dev", "lan0" })
        || !ip({ "-n", router, "link", "set", "lan0", "up" })
        || !ip({ "-n", host, "addr", "add", subnet + "2/24", "dev", "eth0" })
        || !ip({ "-n", host, "link", "set", "eth0", "up" }) || !ip({ "-n", host, "link", "set", "lo", "up" })
        || !ip({ "-n", host, "route", "add", "default", "via", subnet + "1" }) || !reserveNodePorts(host)
        || !inNamespace(router, "sysctl", { "-q", "-w", "net.ipv4.ip_forward=1" })) {
        return false;
    }
    // Used by the full-cone and address-restricted cases alone; the other two types ignore
    // natUdpPort.
    const QString forwarded = QStringLiteral("udp dport %1 dnat to %2").arg(natUdpPort).arg(subnet + "2");
    QString inbound;
    QString outbound;
    QString remember;
    switch (type) {
    case NatType::FullCone:
        inbound = QStringLiteral("iifname \"eth0\" ") + forwarded;
        outbound = QStringLiteral("oifname \"eth0\" snat to %1").arg(routerAddress);
        break;
    case NatType::AddressRestricted:
        inbound = QStringLiteral("iifname \"eth0\" ip saddr @contacted ") + forwarded;
        outbound = QStringLiteral("oifname \"eth0\" snat to %1").arg(routerAddress);
        // Stands in the forward filter chain because a nat chain sees only the first packet of a
        // flow, while here each outgoing packet renews the ten minutes of its destination.
        remember = QStringLiteral("oifname \"eth0\" update @contacted { ip daddr }");
        break;
    case NatType::PortRestricted:
        // The inbound rule stays empty: only packets that belong to a flow the host began are
        // translated back to it.
        outbound = QStringLiteral("oifname \"eth0\" masquerade");
        break;
    case NatType::Symmetric:
        // Each new flow gets a random public port, so the port one destination sees does not tell
        // another where to send.
        outbound = QStringLiteral("oifname \"eth0\" masquerade fully-random");
        break;
    }
    // The random number runs from 0 to 99, so 20 drops about one datagram in five. The rule names
    // no interface and so hits both directions.
    const QString loss = lossPercent > 0
        ? QStringLiteral("meta l4proto udp numgen random mod 100 < %1 drop").arg(lossPercent)
        : QString();
    // An unused placeholder leaves a blank line, which nft accepts. In the forward chain the
    // contacted set is updated ahead of the loss rule, so a datagram lost there still counts as
    // contact.
    const QString rules = QStringLiteral("table ip nat {\n"
                                         "  set contacted { type ipv4_addr; flags dynamic,timeout; timeout 10m; }\n"
                                         "  chain prerouting { type nat hook prerouting priority dstnat; policy accept;\n    %1\n  }\n"
                                         "  chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n    %2\n  }\n"
                                         "  chain forward { type filter hook forward priority filter; policy accept;\n    %3\n    %4\n  }\n"
                                         // Like a home router, it takes no unsolicited datagram
                                         // for itself: such a datagram leaves no tracking entry
                                         // behind that would push the host's mapping to another port.
                                         "  chain input { type filter hook input priority filter; policy accept;\n"
                                         "    iifname \"eth0\" meta l4proto udp drop\n  }\n"
                                         "}\n")
                              .arg(inbound, outbound, remember, loss);
    if (!inNamespace(router, "nft", { "-f", "-" }, rules.toUtf8())) {
        return false;
    }
    *namespaceName = host;
    *publicAddress = routerAddress;
    return true;
}

// With A on one side and B and C on the other, A drops what comes from B and C, and each of those
// drops what comes from A. On failure, hosts already handled stay split until heal().
bool NetworkLab::partition(const QList<HostAddress>& first, const QList<HostAddress>& second)
{
    const auto deafTo = [](const QList<HostAddress>& others) {
        QStringList addresses;
        for (const HostAddress& other : others) {
            addresses.append(other.second);
        }
        return QStringLiteral("table ip partition {\n"
                              "  chain input { type filter hook input priority filter; policy accept;\n"
                              "    ip saddr { %1 } drop\n  }\n"
                              "}\n")
            .arg(addresses.join(QStringLiteral(", ")))
            .toUtf8();
    };
    for (const QList<HostAddress>* side : { &first, &second }) {
        const QList<HostAddress>& others = side == &first ? second : first;
        // An empty address set would be a syntax error for nft, and there is nobody to be deaf to.
        if (others.isEmpty()) {
            continue;
        }
        const QByteArray rules = deafTo(others);
        for (const HostAddress& host : *side) {
            if (!m_hosts.contains(host.first)) {
                m_error = QStringLiteral("%1 is no host of this lab").arg(host.first);
                return false;
            }
            // A host split off before keeps one table: the new one replaces it.
            if (m_partitioned.contains(host.first)) {
                // Loading a table that exists adds to it, so without the delete the addresses of
                // the earlier split would stay blocked too.
                inNamespace(host.first, QStringLiteral("nft"), { "delete", "table", "ip", "partition" });
            }
            if (!inNamespace(host.first, QStringLiteral("nft"), { "-f", "-" }, rules)) {
                return false;
            }
            if (!m_partitioned.contains(host.first)) {
                m_partitioned.append(host.first);
            }
        }
    }
    return true;
}

bool NetworkLab::heal()
{
    bool healed = true;
    while (!m_partitioned.isEmpty()) {
        // The call stands before "&& healed" so that it still runs for the remaining hosts after
        // one has failed.
        healed = inNamespace(m_partitioned.takeLast(), QStringLiteral("nft"), { "delete", "table", "ip", "partition" })
            && healed;
    }
    return healed;
}

bool NetworkLab::shapeLink(const QString& namespaceName, const QString& rate)
{
    if (rate.isEmpty()) {
        return inNamespace(namespaceName, QStringLiteral("tc"),
            { QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"), QStringLiteral("eth0"),
                QStringLiteral("root") });
    }
    // "replace" works whether or not the link is shaped already. The latency bounds the queue: at
    // 8mbit, 400 ms is about 400 kB of waiting data, and what exceeds it is dropped.
    return inNamespace(namespaceName, QStringLiteral("tc"),
        { QStringLiteral("qdisc"), QStringLiteral("replace"), QStringLiteral("dev"), QStringLiteral("eth0"),
            QStringLiteral("root"), QStringLiteral("tbf"), QStringLiteral("rate"), rate, QStringLiteral("burst"),
            QStringLiteral("32kbit"), QStringLiteral("latency"), QStringLiteral("400ms") });
}

// Reads the kernel's transmit counter of eth0 from ip's JSON output. It counts everything the host
// sent, including what a receiver then dropped, so a test compares two readings to measure a
// period.
qint64 NetworkLab::sentBytes(const QString& namespaceName)
{
    QString listing;
    if (!runIp({ QStringLiteral("-n"), namespaceName, QStringLiteral("-s"), QStringLiteral("-j"),
                   QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), QStringLiteral("eth0") },
            &listing, &m_error)) {
        return -1;
    }
    const QJsonArray links = QJsonDocument::fromJson(listing.toUtf8()).array();
    const QJsonValue bytes
        = links.at(0).toObject().value(QStringLiteral("stats64")).toObject().value(QStringLiteral("tx")).toObject().value(
            QStringLiteral("bytes"));
    // A missing step on the way to the number gives an undefined value rather than a crash, and so
    // ends here as -1. JSON numbers are doubles, exact for whole bytes up to 2^53.
    return bytes.isDouble() ? qint64(bytes.toDouble()) : -1;
}
