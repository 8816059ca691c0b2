// Reusable-port dialling: mesh sessions opened per second the way an offer opens them (the
// offer's JSON text read, its candidate dialled from the mesh port that the mesh's listener
// also holds, the connection registered as the peer's session, then closed), against plain
// QTcpSocket connects from ports the system chooses to the same loopback server, in the same
// run. Target: the mesh path reaches at least half the plain connect rate, that is a time
// ratio of at most 2.00 below.
//
// The program runs itself a second time pinned with taskset -c 0,1.
#include "benchsupport.h"
#include "network/meshconnectionoffers.h"
#include "network/meshtcpsessions.h"
#include "pinnedrun.h"
#include "ratioreporter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

namespace {

constexpr int ConnectionsPerIteration = 50;

// Runs the event loop until done() holds, with the deferred deletions the loop of a running
// node performs between events.
bool spinUntil(const std::function<bool()>& done)
{
    return BenchSupport::spinUntil(
        [&done] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return done();
        },
        10000);
}

// The far end: accepts every connection and lets it go when the dialler closes it.
class Acceptor
{
public:
    Acceptor()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++m_accepted;
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int accepted() const { return m_accepted; }

private:
    QTcpServer m_server;
    int m_accepted = 0;
};

void BM_PlainConnect(benchmark::State& state)
{
    Acceptor acceptor;
    for (auto _ : state) {
        const int before = acceptor.accepted();
        for (int index = 0; index < ConnectionsPerIteration; ++index) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, acceptor.port());
            if (!spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; })) {
                state.SkipWithError(("plain connect failed: " + socket.errorString().toStdString()).c_str());
                return;
            }
            socket.abort();
        }
        spinUntil([&] { return acceptor.accepted() - before == ConnectionsPerIteration; });
    }
    state.counters["connections_per_second"] = benchmark::Counter(
        double(state.iterations() * ConnectionsPerIteration), benchmark::Counter::kIsRate);
}

void BM_MeshOfferDial(benchmark::State& state)
{
    Acceptor acceptor;
    QUdpSocket mesh;
    mesh.bind(QHostAddress::AnyIPv4, 0);
    MeshTcpSessions sessions;
    sessions.setLocalPeerId(QStringLiteral("bench-node"));
    // The listener's port is the mesh port; the datagram socket follows it, as the mesh does.
    QString moveError;
    const quint16 meshPort = sessions.listen(mesh.localPort());
    if (meshPort == 0 || !MeshTcpSessions::alignDatagramSocket(&mesh, meshPort, &moveError)) {
        state.SkipWithError("no mesh port");
        return;
    }
    MeshConnectionOffers::Host host;
    host.localOffer = [] { return QJsonObject(); };
    host.gossipOffer = [](const QJsonObject&, const QString&) { };
    host.sendDatagram = [](const QByteArray&, const QHostAddress&, quint16) { return true; };
    host.contactable = [](const QHostAddress&) { return true; };
    host.sharesPrivateSubnet = [](const QHostAddress&) { return false; };
    host.targetPort = [](const P2PPeerInfo& peer, const QHostAddress&) { return peer.port; };
    host.discoveredPeer = [](const QString&) { return std::optional<P2PPeerInfo>(); };
    host.allowOffer = [](const QString&) { return true; };
    host.running = [] { return true; };
    host.autoDiscovery = [] { return true; };
    host.localPort = [&mesh] { return mesh.localPort(); };
    host.maxConnections = [] { return 8; };
    MeshConnectionOffers offers(&sessions, host);
    const QByteArray offerText = QJsonDocument(QJsonObject {
        { QStringLiteral("type"), QStringLiteral("connection_offer") }, { QStringLiteral("peerId"), QStringLiteral("far") },
        { QStringLiteral("username"), QStringLiteral("far") }, { QStringLiteral("port"), acceptor.port() },
        { QStringLiteral("localPort"), acceptor.port() }, { QStringLiteral("publicIP"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("timestamp"), 1700000000000.0 } })
                                     .toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        const int before = acceptor.accepted();
        for (int index = 0; index < ConnectionsPerIteration; ++index) {
            const QJsonObject offer = QJsonDocument::fromJson(offerText).object();
            offers.handleConnectionOffer(offer, offer.value(QLatin1String("peerId")).toString(), QString(), 0);
            if (!spinUntil([&] { return sessions.hasSession(QStringLiteral("far")); })) {
                state.SkipWithError("mesh dial failed");
                return;
            }
            QTcpSocket* session = sessions.session(QStringLiteral("far"));
            if (session->localPort() != mesh.localPort()) {
                state.SkipWithError(("the dial did not leave from the mesh port: " + std::to_string(session->localPort()) + " vs " + std::to_string(mesh.localPort()) + " after " + std::to_string(index)).c_str());
                return;
            }
            session->abort(); // a reset: the same four-tuple can be dialled again at once
        }
        spinUntil([&] { return acceptor.accepted() - before == ConnectionsPerIteration; });
    }
    state.counters["connections_per_second"] = benchmark::Counter(
        double(state.iterations() * ConnectionsPerIteration), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainConnect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MeshOfferDial)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_MeshOfferDial/min_time:2.000/real_time", "BM_PlainConnect/min_time:2.000/real_time", 2.0, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
