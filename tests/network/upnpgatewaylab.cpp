#include "upnpgatewaylab.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

namespace {

constexpr int CommandTimeoutMs = 15000;

// A device description without any WAN connection service: miniupnpc finds it and reports a
// UPnP device that is no Internet gateway.
const char* NonGatewayResponder = R"PY(
import socket, sys, threading, http.server
host, port = sys.argv[1], int(sys.argv[2])
DESC = b"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Not a gateway</friendlyName>
<UDN>uuid:11111111-2222-3333-4444-555555555555</UDN><serviceList><service>
<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>
<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><controlURL>/ctl/cd</controlURL>
<eventSubURL>/evt/cd</eventSubURL><SCPDURL>/cd.xml</SCPDURL></service></serviceList></device></root>"""
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(DESC)))
        self.end_headers()
        self.wfile.write(DESC)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((host, port), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("239.255.255.250") + socket.inet_aton(host))
print("responder ready", flush=True)
while True:
    data, sender = s.recvfrom(2048)
    text = data.decode("latin-1")
    if not text.startswith("M-SEARCH"):
        continue
    st = "upnp:rootdevice"
    for line in text.split("\r\n"):
        if line.lower().startswith("st:"):
            st = line[3:].strip()
    reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: uuid:11111111-2222-3333-4444-555555555555::%s\r\n"
             "EXT:\r\nSERVER: Test/1.0 UPnP/1.1 Test/1.0\r\nLOCATION: http://%s:%d/desc.xml\r\n\r\n") % (st, st, host, port)
    s.sendto(reply.encode("latin-1"), sender)
)PY";

} // namespace

bool UpnpGatewayLab::isAvailable(QString* reason)
{
    for (const char* program : { "miniupnpd", "upnpc", "nft", "python3" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()
            && QStandardPaths::findExecutable(QString::fromLatin1(program), { "/usr/sbin", "/sbin" }).isEmpty()) {
            *reason = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return false;
        }
    }
    if (!QFile::exists(QStringLiteral("/etc/miniupnpd/nft_init.sh"))) {
        *reason = QStringLiteral("miniupnpd's nft_init.sh is missing");
        return false;
    }
    return true;
}

UpnpGatewayLab::UpnpGatewayLab(NetworkLab& lab)
    : m_lab(lab)
{
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("no folder for the gateway");
        return;
    }
    if (!lab.addHost(&m_router, &m_routerLanAddress) || !lab.addHost(&m_host, &m_hostAddress)) {
        m_error = lab.error();
        return;
    }
    // The WAN side carries the router's name, so a lab left behind by a crash is found with it.
    m_wan = m_router + QStringLiteral("wan");
    const QString external = QString::fromLatin1(ExternalAddress);
    if (!run("ip", { "netns", "add", m_wan })
        || !run("ip", { "link", "add", "wan0", "netns", m_router, "type", "veth", "peer", "name", "eth0", "netns", m_wan })
        || !run("ip", { "-n", m_router, "addr", "add", external + "/24", "dev", "wan0" })
        || !run("ip", { "-n", m_router, "link", "set", "wan0", "up" })
        || !run("ip", { "-n", m_wan, "addr", "add", "44.0.0.2/24", "dev", "eth0" })
        || !run("ip", { "-n", m_wan, "link", "set", "eth0", "up" })
        || !run("ip", { "-n", m_wan, "link", "set", "lo", "up" })
        || !run("ip", { "-n", m_host, "route", "add", "default", "via", m_routerLanAddress })
        || !run("ip", { "netns", "exec", m_router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1" })) {
        return;
    }
}

UpnpGatewayLab::~UpnpGatewayLab()
{
    if (m_routerProcess.state() != QProcess::NotRunning) {
        m_routerProcess.terminate();
        if (!m_routerProcess.waitForFinished(3000)) {
            m_routerProcess.kill();
            m_routerProcess.waitForFinished(2000);
        }
    }
    if (!m_wan.isEmpty()) {
        run("ip", { "netns", "delete", m_wan });
    }
}

bool UpnpGatewayLab::run(
    const QString& name, const QStringList& arguments, QString* output, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(name, arguments);
    const bool finished = process.waitForFinished(CommandTimeoutMs);
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output) {
        *output = text;
    }
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (m_error.isEmpty()) {
            m_error = QStringLiteral("%1 %2: %3").arg(name, arguments.join(' '), text.trimmed());
        }
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    return true;
}

bool UpnpGatewayLab::startRouterProcess(const QStringList& arguments, const QByteArray& readyText)
{
    m_routerProcess.setProcessChannelMode(QProcess::MergedChannels);
    m_routerProcess.start(QStringLiteral("ip"), QStringList { "netns", "exec", m_router } + arguments);
    if (!m_routerProcess.waitForStarted(5000)) {
        m_error = QStringLiteral("the router process did not start: ") + m_routerProcess.errorString();
        return false;
    }
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        m_routerProcess.waitForReadyRead(200);
        m_routerOutput += m_routerProcess.readAll();
        if (m_routerOutput.contains(readyText)) {
            return true;
        }
        if (m_routerProcess.state() == QProcess::NotRunning) {
            break;
        }
    }
    m_error = QStringLiteral("the router process did not come up:\n") + QString::fromLocal8Bit(m_routerOutput);
    return false;
}

bool UpnpGatewayLab::startGateway()
{
    if (!isReady()) {
        return false;
    }
    // The package's own table layout; its helper names the forward chain MINIUPNPD and takes the
    // table names from the environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NFT", "nft");
    environment.insert("TABLE", "filter");
    environment.insert("NAT_TABLE", "filter");
    environment.insert("PREROUTING_CHAIN", "prerouting_miniupnpd");
    environment.insert("POSTROUTING_CHAIN", "postrouting_miniupnpd");
    if (!run("ip", { "netns", "exec", m_router, "sh", "/etc/miniupnpd/nft_init.sh" }, nullptr, environment)) {
        return false;
    }
    // The forward chain drops by default: the LAN may go out, and answers may come back in.
    if (!run("ip", { "netns", "exec", m_router, "nft", "insert", "rule", "inet", "filter", "forward", "ct", "state",
             "established,related", "accept" })
        || !run("ip", { "netns", "exec", m_router, "nft", "add", "rule", "inet", "filter", "forward", "iifname",
            "eth0", "accept" })) {
        return false;
    }
    const QString configuration = m_folder.filePath("miniupnpd.conf");
    QFile file(configuration);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = file.errorString();
        return false;
    }
    file.write(QStringLiteral("ext_ifname=wan0\n"
                              "listening_ip=eth0\n"
                              "port=5555\n"
                              "enable_natpmp=no\n"
                              "enable_upnp=yes\n"
                              "secure_mode=yes\n"
                              "system_uptime=yes\n"
                              "lease_file=%1\n"
                              "upnp_table_name=filter\n"
                              "upnp_nat_table_name=filter\n"
                              "upnp_forward_chain=MINIUPNPD\n"
                              "upnp_nat_chain=prerouting_miniupnpd\n"
                              "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                              "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                              "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                              "deny 0-65535 0.0.0.0/0 0-65535\n")
                   .arg(m_folder.filePath("leases"))
                   .toUtf8());
    file.close();
    // The daemon refuses to start while its pid file names a running daemon, and the default one
    // is shared by every namespace: another test's gateway running at the same time stopped it.
    return startRouterProcess(
        { "miniupnpd", "-f", configuration, "-P", m_folder.filePath("miniupnpd.pid"), "-d", "-v" },
        "HTTP listening on port");
}

bool UpnpGatewayLab::startNonGateway()
{
    if (!isReady()) {
        return false;
    }
    const QString script = m_folder.filePath("responder.py");
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = file.errorString();
        return false;
    }
    file.write(NonGatewayResponder);
    file.close();
    return startRouterProcess({ "python3", script, m_routerLanAddress, "5556" }, "responder ready");
}

QString UpnpGatewayLab::gatewayLog()
{
    m_routerOutput += m_routerProcess.readAll();
    return QString::fromLocal8Bit(m_routerOutput.right(4000));
}

QString UpnpGatewayLab::upnpc(const QStringList& arguments)
{
    // upnpc exits with an error code for a list that ends on an unused index: only its output counts.
    QString output;
    const QString previousError = m_error;
    run("ip", QStringList { "netns", "exec", m_host, "upnpc" } + arguments, &output);
    m_error = previousError;
    return output;
}

QString UpnpGatewayLab::listedMapping(const QString& description)
{
    const QStringList lines = upnpc({ "-l" }).split('\n');
    for (const QString& line : lines) {
        if (line.contains(QLatin1Char('\'') + description + QLatin1Char('\''))) {
            return line.trimmed();
        }
    }
    return {};
}

bool UpnpGatewayLab::dialFromWan(quint16 port)
{
    QString output;
    const QString previousError = m_error;
    const bool connected = run("ip",
        { "netns", "exec", m_wan, "timeout", "5", "bash", "-c",
            QStringLiteral("exec 3<>/dev/tcp/%1/%2").arg(QString::fromLatin1(ExternalAddress)).arg(port) },
        &output);
    m_error = previousError;
    return connected;
}
