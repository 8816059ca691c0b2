/*
 * Checks by which route two nodes behind simulated routers reach each other, for every combination
 * of four NAT types. All pairs live in one NetworkLab and run side by side, so the slow waits are
 * shared. The order of the stages matters: nodes are placed in their namespaces before they start,
 * relay hosts are connected before discovery begins, and only discovery makes the two sides dial
 * each other. The results are polled into each NatPair, printed as a table and compared with the
 * expected route last.
 */
#include "harnessnetwork.h"
#include "harnessnode.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <memory>
#include <vector>

using NatType = NetworkLab::NatType;

namespace {

// UdpPort is handed to the router set-up, PeerPort is the port on which the relay host is dialled,
// and PollMs is the discovery interval in milliseconds. At 1000 about 45 polls fit into the time
// the test allows.
constexpr quint16 UdpPort = 54322;
constexpr int PeerPort = 54321;
constexpr int PollMs = 1000;
// Datagrams every router drops at random on the way through.
constexpr int LossPercent = 5;

// One pair of nodes, each behind a router of the given type, with a discovery server of its
// own on the public bridge, and (when a side is symmetric) a public node hosting the relay.
struct NatPair
{
    NatType left;
    NatType right;
    // Members are destroyed in reverse order, so the nodes of a pair go before the discovery
    // server they talk to.
    std::unique_ptr<QProcess> server;
    QString serverUrl;
    std::unique_ptr<HarnessNode> alice;
    std::unique_ptr<HarnessNode> bob;
    // Stays null for pairs without a symmetric side, so needsRelay() has to be asked before it is
    // used.
    std::unique_ptr<HarnessNode> relay;
    // Started when discovery is switched on, so the time for bringing up servers and nodes is not
    // part of the result.
    QElapsedTimer clock;
    QString route; // how alice reached bob, once both verified each other
    // Doubles as the marker for a finished pair: -1 means not verified yet, and any value from 0
    // up makes the polling loop pass over the pair.
    qint64 elapsedMs = -1;

    // One symmetric side is enough, because such a router uses a new mapping for each destination
    // and the port learned through the server does not hold for the peer. Full cone with symmetric
    // needs the relay, while port restricted with port restricted does not.
    bool needsRelay() const { return left == NatType::Symmetric || right == NatType::Symmetric; }
    QString name() const { return NetworkLab::natTypeName(left) + " + " + NetworkLab::natTypeName(right); }
};

// Brings a started node to the point where it accepts peers. All three accounts are registered on
// every node, so each knows the users it will meet, and this comes before the login because
// account is one of them. On failure *error names the node and holds its diagnostics.
bool prepareNode(HarnessNode& node, const QString& account, QString* error)
{
    node.command("seedFounder");
    for (const QString& other : { QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol") }) {
        node.command("register", { { "account", other } });
    }
    const QJsonObject login = node.command("login", { { "account", account } });
    const QJsonObject listening = node.command("start");
    if (!login.value("ok").toBool() || !listening.value("ok").toBool()) {
        *error = node.name() + ": " + node.diagnostics();
        return false;
    }
    return true;
}

// Asks one node how it currently reaches an account. The answer describes that node's side only,
// so callers that need both directions ask twice.
QJsonObject pathOf(HarnessNode& node, const QString& account)
{
    return node.command("peerPath", { { "peer", HarnessNetwork::userIdOf(account) } });
}

} // namespace

// Nodes behind real NATs made with nftables in router namespaces: a failed dial ends in a
// hole-punched session between cone NATs, and on a peer-hosted relay where a side is symmetric.
class TestNatBed : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        // With a list of directories given, findExecutable searches those and not PATH, which for
        // ordinary users often lacks the sbin directories.
        if (QStandardPaths::findExecutable("nft", { "/usr/sbin", "/sbin" }).isEmpty()) {
            QSKIP("nft (package nftables) is not installed");
        }
    }

    void everyPairOfNatTypesReachesAVerifiedPeer()
    {
        NetworkLab lab;
        QVERIFY2(lab.isReady(), qPrintable(lab.error()));
        const QList<NatType> types { NatType::FullCone, NatType::AddressRestricted, NatType::PortRestricted,
            NatType::Symmetric };
        // Declared after lab and therefore destroyed before it, so no node outlives the lab it was
        // created with.
        std::vector<std::unique_ptr<NatPair>> pairs;
        for (int first = 0; first < types.size(); ++first) {
            // Starting at first leaves out mirrored pairs: full cone with symmetric is tested,
            // symmetric with full cone is not. Four types give 4 + 3 + 2 + 1 = 10 pairs.
            for (int second = first; second < types.size(); ++second) {
                auto pair = std::make_unique<NatPair>();
                pair->left = types[first];
                pair->right = types[second];
                pairs.push_back(std::move(pair));
            }
        }

        // Servers and nodes come up for every pair at once.
        for (auto& pair : pairs) {
            QString serverNamespace;
            QString serverAddress;
            QVERIFY2(lab.addHost(&serverNamespace, &serverAddress), qPrintable(lab.error()));
            pair->server = std::make_unique<QProcess>();
            // Each server runs in a namespace with its own address, so all of them can use port
            // 8080.
            pair->server->start(
                "ip", { "netns", "exec", serverNamespace, ZIROVA_DISCOVERY_SERVER, serverAddress, "8080" });
            pair->serverUrl = QStringLiteral("http://%1:8080").arg(serverAddress);
            pair->alice = std::make_unique<HarnessNode>(lab, "alice");
            pair->bob = std::make_unique<HarnessNode>(lab, "bob");
            for (auto [node, type] :
                { std::pair { pair->alice.get(), pair->left }, std::pair { pair->bob.get(), pair->right } }) {
                QString nodeNamespace;
                QString publicAddress;
                QVERIFY2(lab.addHostBehindNat(type, UdpPort, LossPercent, &nodeNamespace, &publicAddress),
                    qPrintable(lab.error()));
                // The namespace has to be settled before start() is called in the next loop, since
                // that is where the process is launched.
                node->placeIn(nodeNamespace, publicAddress);
            }
        }
        for (auto& pair : pairs) {
            QProcess* server = pair->server.get();
            // readLine() runs only if a line came within ten seconds. The server announces itself
            // this way, and the nodes must not be pointed at it earlier.
            QVERIFY2(QTest::qWaitFor([server] { return server->canReadLine(); }, 10000)
                    && server->readLine().startsWith("listening"),
                qPrintable(QString::fromLocal8Bit(pair->server->readAllStandardError())));
            QString error;
            QVERIFY2(pair->alice->start() && pair->bob->start(),
                qPrintable(pair->alice->error() + pair->bob->error()));
            QVERIFY2(prepareNode(*pair->alice, "alice", &error) && prepareNode(*pair->bob, "bob", &error),
                qPrintable(error));
            if (pair->needsRelay()) {
                pair->relay = std::make_unique<HarnessNode>(lab, "carol");
                QVERIFY2(pair->relay->start(), qPrintable(pair->relay->error()));
                QVERIFY2(prepareNode(*pair->relay, "carol", &error), qPrintable(error));
                pair->relay->command("relayHosting", { { "enabled", true } });
                // Both sides dial the relay host themselves, as outgoing connections pass their
                // routers without any help.
                for (HarnessNode* node : { pair->alice.get(), pair->bob.get() }) {
                    node->command("connect",
                        { { "address", pair->relay->address() }, { "port", PeerPort },
                            { "peerId", HarnessNetwork::userIdOf("carol") } });
                }
            }
        }
        // A loop of its own lets all relay sessions form in parallel. Discovery must not start
        // before both sides see a relay host, or a pair with a symmetric side would have nothing
        // to fall back on.
        for (auto& pair : pairs) {
            if (pair->needsRelay()) {
                for (HarnessNode* node : { pair->alice.get(), pair->bob.get() }) {
                    QVERIFY2(
                        QTest::qWaitFor(
                            [&] { return pathOf(*node, "carol").value("relayEnabled").toBool(); }, 20000),
                        qPrintable(pair->name() + ": no relay host\n" + node->diagnostics()));
                }
            }
        }

        // Registration makes each node dial the other's public address, which its router
        // refuses: the server brokers a punch, and the relay host is asked at the same time.
        for (auto& pair : pairs) {
            pair->clock.start();
            for (HarnessNode* node : { pair->alice.get(), pair->bob.get() }) {
                QVERIFY(node->command("discovery", { { "url", pair->serverUrl }, { "pollMs", PollMs } })
                            .value("ok")
                            .toBool());
            }
        }
        QElapsedTimer overall;
        overall.start();
        // The 45 seconds are shared by all pairs, not granted to each.
        while (overall.elapsed() < 45000) {
            bool pending = false;
            for (auto& pair : pairs) {
                if (pair->elapsedMs >= 0) {
                    continue;
                }
                const QJsonObject there = pathOf(*pair->alice, "bob");
                const QJsonObject back = pathOf(*pair->bob, "alice");
                // Both directions must be verified before a pair counts as done. The time includes
                // up to one round of polling with its 200 ms pause, so it is slightly more than
                // the real one.
                if (there.value("verified").toBool() && back.value("verified").toBool()) {
                    pair->elapsedMs = pair->clock.elapsed();
                    pair->route = there.value("connectionType").toString();
                } else {
                    pending = true;
                }
            }
            if (!pending) {
                break;
            }
            QTest::qWait(200);
        }

        // The table is printed before any check, because the first failing QVERIFY2 leaves the
        // function and the other pairs' results would be lost.
        qInfo() << "pair | route | time to a verified peer (ms)";
        for (auto& pair : pairs) {
            qInfo().noquote() << pair->name() << "|" << (pair->route.isEmpty() ? "none" : pair->route) << "|"
                              << pair->elapsedMs;
        }
        for (auto& pair : pairs) {
            // The route itself is compared, not just success: a cone pair that ended up on another
            // route than the punched one fails as well. An empty route means the pair never got
            // verified in time.
            const QString expected = pair->needsRelay() ? "relay" : "udp-holepunch";
            QVERIFY2(pair->route == expected,
                qPrintable(pair->name() + ": " + (pair->route.isEmpty() ? "no verified peer" : pair->route)
                    + "\n" + pair->alice->diagnostics().right(6000)));
        }
        // Waiting after kill() lets each process end before its QProcess is destroyed.
        for (auto& pair : pairs) {
            pair->server->kill();
            pair->server->waitForFinished(2000);
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestNatBed)
#include "tst_natbed.moc"
