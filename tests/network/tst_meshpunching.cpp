// TCP hole punching through the lab's NATs: for every pair of NAT types, two mesh nodes each
// behind a router of that type learn their public endpoint from stund, then attempt each other
// at once the way an announcement makes them: an offer by gossip, punches from the mesh socket,
// and dials from the mesh port. The table says which pairs end in one shared session and how
// soon. The routers drop unsolicited TCP for themselves, as home routers do.
#include "network/meshconnectionoffers.h"
#include "network/meshstunprobe.h"
#include "network/meshtcpsessions.h"
#include "network/stunmessage.h"
#include "networklab.h"
#include "stunserverprocess.h"
#include "zirovatest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSemaphore>
#include <QThread>
#include <QUdpSocket>

#include <atomic>
#include <memory>
#include <vector>

using NatType = NetworkLab::NatType;

namespace {

// The UDP socket and the TCP listener of a node both take this number. Every node can use the same
// one, because each runs in the network namespace of its own host.
constexpr quint16 MeshPort = 41333;
// The attempt and its follow-ups (timers of a few seconds each) are over in about fifteen
// seconds on an idle machine; on a loaded one every timer fires late. The wait ends as soon as
// every pair that can punch has its session.
constexpr int PunchWindowMs = 60000;
// Spent in full on every run, on top of whatever part of PunchWindowMs was used, since no
// condition ends it early.
constexpr int SymmetricWindowMs = 4000;

// One mesh node on a thread of its own inside its host's namespace.
class PunchNode : public QThread
{
public:
    // Runs on the test's thread and only stores its arguments; sockets and mesh objects are made
    // in run(). The lab is kept by reference, so it must outlive the node.
    PunchNode(NetworkLab& lab, const QString& hostNamespace, const QString& peerId, const QString& stunServer)
        : m_lab(lab)
        , m_namespace(hostNamespace)
        , m_peerId(peerId)
        , m_stunServer(stunServer)
    {
    }

    // This field and the next three are written by the node's thread before it releases ready, and
    // stay unchanged afterwards. Other threads may therefore read them without a lock, but only
    // once ready has been acquired.
    QString error;
    QHostAddress publicAddress;
    quint16 publicPort = 0;
    QString lanAddress;
    // Stays -1 until the first session. It is atomic because the test polls it while the node's
    // thread may be setting it.
    std::atomic<qint64> connectedAfterMs { -1 };
    std::atomic<int> sessions { 0 };
    // Released once per run, either when starting failed or when the first public mapping is
    // known. Whoever acquires it must look at error to tell the two apart.
    QSemaphore ready;
    // Not owned. It must be set before the thread starts, since the callbacks made in run() use it
    // to reach the peer.
    PunchNode* other = nullptr;

    // Called by the test and, through discoveredPeer, by the other node's thread, so it is valid
    // only after ready. Here port carries the public port, while localPort keeps the port behind
    // the router.
    P2PPeerInfo record() const
    {
        P2PPeerInfo info;
        info.peerId = m_peerId;
        info.publicIP = publicAddress.toString();
        info.publicPort = publicPort;
        info.port = publicPort;
        info.localPort = MeshPort;
        info.addresses = { lanAddress };
        return info;
    }

    // From any thread: the offer arrives as gossip would bring it.
    void deliverOffer(const QJsonObject& offer, const QString& from)
    {
        // The context lives in the node's thread, so the queued call runs in that thread's event
        // loop and m_offers is used from one thread only. The empty address and port 0 are passed
        // because gossip has no datagram sender to report.
        QMetaObject::invokeMethod(m_context, [this, offer, from] {
            m_offers->handleConnectionOffer(offer, from, QString(), 0);
        }, Qt::QueuedConnection);
    }

    // Copying the clock keeps its starting instant, so the times of all nodes count from the same
    // moment and can be compared. The call returns at once; the attempt itself runs in the node's
    // thread.
    void attempt(const P2PPeerInfo& peer, const QElapsedTimer& clock)
    {
        m_clock = clock;
        QMetaObject::invokeMethod(m_context, [this, peer] { m_offers->attemptDirectConnection(peer); },
            Qt::QueuedConnection);
    }

protected:
    // The thread enters the namespace before it creates any socket, because a socket belongs to
    // the namespace its thread was in at creation. Everything the node uses is a local here, so it
    // has this thread's affinity and lives exactly as long as the event loop needs it.
    void run() override
    {
        if (!m_lab.enterHost(m_namespace)) {
            error = m_lab.error();
            // Released on failure too, so that the test reads the error at once instead of waiting
            // out its time limit for a STUN answer.
            ready.release();
            return;
        }
        QObject context;
        m_context = &context;
        QUdpSocket udp;
        MeshTcpSessions meshSessions;
        if (!udp.bind(QHostAddress::AnyIPv4, MeshPort) || meshSessions.listen(MeshPort) != MeshPort) {
            error = QStringLiteral("cannot take the mesh port: ") + udp.errorString();
            ready.release();
            return;
        }
        meshSessions.setLocalPeerId(m_peerId);
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
                lanAddress = address.toString();
            }
        }
        MeshConnectionOffers::Host host;
        // The offer is built anew at each call, because the public address and port are still
        // unknown when this callback is installed.
        host.localOffer = [this] {
            return QJsonObject { { "type", "connection_offer" }, { "peerId", m_peerId }, { "username", m_peerId },
                { "port", MeshPort }, { "localPort", MeshPort }, { "publicPort", publicPort },
                { "publicIP", publicAddress.toString() }, { "addresses", QJsonArray { lanAddress } } };
        };
        host.gossipOffer = [this](const QJsonObject& offer, const QString&) { other->deliverOffer(offer, m_peerId); };
        // Punches leave from the very socket that asked the STUN server, so they start from the
        // same local port whose mapping was learned.
        host.sendDatagram = [&udp](const QByteArray& datagram, const QHostAddress& address, quint16 port) {
            return udp.writeDatagram(datagram, address, port) == datagram.size();
        };
        host.contactable = [](const QHostAddress&) { return true; };
        // The lab's bridge (10.77.0.0/24) stands for the Internet: its addresses count as public.
        host.sharesPrivateSubnet = [this](const QHostAddress& address) {
            return address.isInSubnet(QHostAddress(lanAddress), 24)
                || address.isInSubnet(QHostAddress(QStringLiteral("10.77.0.0")), 24);
        };
        host.targetPort = [](const P2PPeerInfo& peer, const QHostAddress& address) {
            return address.isInSubnet(QHostAddress("192.168.0.0"), 16) ? peer.localPort : peer.publicPort;
        };
        // The id is ignored, as each node has a single possible peer.
        host.discoveredPeer = [this](const QString&) { return std::optional<P2PPeerInfo>(other->record()); };
        host.allowOffer = [](const QString&) { return true; };
        host.running = [] { return true; };
        host.autoDiscovery = [] { return true; };
        host.localPort = [] { return MeshPort; };
        host.maxConnections = [] { return 8; };
        MeshConnectionOffers offers(&meshSessions, host);
        m_offers = &offers;
        QObject::connect(&meshSessions, &MeshTcpSessions::peerConnected, &context, [this] {
            ++sessions;
            // Only the first session sets the time. If it comes at 850 ms, -1 is replaced by 850;
            // a second at 1200 ms finds 850 instead of -1 and changes nothing.
            qint64 unset = -1;
            connectedAfterMs.compare_exchange_strong(unset, m_clock.elapsed());
        });

        MeshStunProbe stun;
        stun.setServer(m_stunServer, 19302);
        QObject::connect(&udp, &QUdpSocket::readyRead, &context, [&] {
            while (udp.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = udp.receiveDatagram();
                // STUN answers and offers arrive on the same socket, so each datagram is sorted
                // here before anything tries to read it as JSON.
                if (StunMessage::isStunMessage(datagram.data())) {
                    const auto mapped = stun.acceptResponse(
                        datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
                    // Retries can bring several answers. The first usable one fixes the endpoint
                    // and releases ready; later ones must not alter fields that other threads
                    // already read.
                    if (!mapped.isEmpty() && publicPort == 0) {
                        publicAddress = mapped.last().address;
                        publicPort = mapped.last().port;
                        ready.release();
                    }
                    continue;
                }
                // Malformed JSON yields an empty object, whose type matches nothing, so such a
                // datagram is dropped.
                const QJsonObject offer = QJsonDocument::fromJson(datagram.data()).object();
                if (offer.value("type") == "connection_offer") {
                    offers.handleConnectionOffer(offer, offer.value("peerId").toString(),
                        datagram.senderAddress().toString(), quint16(datagram.senderPort()));
                }
            }
        });
        // UDP requests or answers may be lost, so the request is repeated every half second until
        // a mapping is known. After that the timer still fires but sends nothing.
        QTimer stunRetry;
        QObject::connect(&stunRetry, &QTimer::timeout, &context, [&] {
            if (publicPort == 0) {
                stun.requestPublicMapping(&udp);
            }
        });
        stunRetry.start(500);
        stun.requestPublicMapping(&udp);
        exec();
        // Reached after quit(). The offers work on meshSessions, so they are stopped first, while
        // both objects still exist.
        offers.stop();
        meshSessions.closeAll();
        m_offers = nullptr;
    }

private:
    NetworkLab& m_lab;
    QString m_namespace;
    QString m_peerId;
    QString m_stunServer;
    // This pointer and m_offers refer to locals of run(), so they are usable only while its event
    // loop runs.
    QObject* m_context = nullptr;
    MeshConnectionOffers* m_offers = nullptr;
    QElapsedTimer m_clock;
};

struct Pair
{
    NatType left;
    NatType right;
    std::unique_ptr<PunchNode> alice;
    std::unique_ptr<PunchNode> bob;
    QString name() const { return NetworkLab::natTypeName(left) + " + " + NetworkLab::natTypeName(right); }
    // A symmetric router maps each destination to a new port, so the port learned from stund is
    // not the one the peer would see.
    bool punchable() const { return left != NatType::Symmetric && right != NatType::Symmetric; }
};

} // namespace

class TestMeshPunching : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Builds all hosts first, then starts the nodes, waits for every public endpoint, lets all
    // pairs attempt each other, and judges the results only after the threads have ended.
    void everyPairOfNatTypes()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason) || !StunServerProcess::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        NetworkLab lab;
        QVERIFY2(lab.isReady(), qPrintable(lab.error()));
        StunServerProcess stund;
        QVERIFY2(stund.startOnNewHost(lab, 19302, 19303), qPrintable(stund.error()));
        const QString serverAddress = stund.address();

        const QList<NatType> types { NatType::FullCone, NatType::AddressRestricted, NatType::PortRestricted,
            NatType::Symmetric };
        std::vector<std::unique_ptr<Pair>> pairs;
        for (int first = 0; first < types.size(); ++first) {
            // Starting at first leaves out mirrored pairs: four types give 4 + 3 + 2 + 1 = 10
            // pairs, six of them without a symmetric side.
            for (int second = first; second < types.size(); ++second) {
                auto pair = std::make_unique<Pair>();
                pair->left = types[first];
                pair->right = types[second];
                // The tuples hold pointers to the pair's own members, so assigning through node
                // fills alice or bob in the pair itself.
                for (auto [node, type, id] : { std::tuple { &pair->alice, pair->left, "alice" },
                         std::tuple { &pair->bob, pair->right, "bob" } }) {
                    QString hostNamespace;
                    QString publicAddress;
                    QVERIFY2(lab.addHostBehindNat(type, MeshPort, 0, &hostNamespace, &publicAddress),
                        qPrintable(lab.error()));
                    QVERIFY2(lab.dropUnsolicitedTcp(hostNamespace), qPrintable(lab.error()));
                    *node = std::make_unique<PunchNode>(lab, hostNamespace, QString::fromLatin1(id), serverAddress);
                }
                pair->alice->other = pair->bob.get();
                pair->bob->other = pair->alice.get();
                pairs.push_back(std::move(pair));
            }
        }
        for (auto& pair : pairs) {
            pair->alice->start();
            pair->bob->start();
        }
        for (auto& pair : pairs) {
            for (PunchNode* node : { pair->alice.get(), pair->bob.get() }) {
                QVERIFY2(node->ready.tryAcquire(1, 10000), qPrintable(pair->name() + ": no STUN answer"));
                QVERIFY2(node->error.isEmpty(), qPrintable(node->error));
            }
        }

        // Both sides of every pair attempt each other at once, as crossing announcements make them.
        QElapsedTimer clock;
        clock.start();
        for (auto& pair : pairs) {
            pair->alice->attempt(pair->bob->record(), clock);
            pair->bob->attempt(pair->alice->record(), clock);
        }
        // Pairs that cannot punch are judged below; the wait ends when the others have.
        (void)QTest::qWaitFor(
            [&] {
                for (auto& pair : pairs) {
                    if (pair->punchable() && (pair->alice->connectedAfterMs < 0 || pair->bob->connectedAfterMs < 0)) {
                        return false;
                    }
                }
                return true;
            },
            PunchWindowMs);
        // The pairs with a symmetric side get the first follow-up attempt too.
        QTest::qWait(SymmetricWindowMs);

        qInfo() << "pair | TCP session | time to both sides (ms)";
        for (auto& pair : pairs) {
            const bool joined = pair->alice->connectedAfterMs >= 0 && pair->bob->connectedAfterMs >= 0;
            // A pair counts as joined when its slower side is: 420 and 610 ms are shown as 610,
            // and a pair without a session on both sides as -1.
            qInfo().noquote() << pair->name() << "|" << (joined ? "punched" : "none") << "|"
                              << (joined ? qMax(pair->alice->connectedAfterMs.load(), pair->bob->connectedAfterMs.load()) : -1);
        }
        // All threads are told to quit before any is waited for, so they wind down side by side.
        // The checks follow last because a failing QVERIFY2 returns at once, and no node may still
        // be running then.
        for (auto& pair : pairs) {
            pair->alice->quit();
            pair->bob->quit();
        }
        for (auto& pair : pairs) {
            pair->alice->wait();
            pair->bob->wait();
        }
        for (auto& pair : pairs) {
            const bool joined = pair->alice->connectedAfterMs >= 0 && pair->bob->connectedAfterMs >= 0;
            // Pairs with a symmetric side appear in the table only; either outcome passes.
            if (pair->punchable()) {
                QVERIFY2(joined, qPrintable(pair->name() + ": no session"));
            }
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshPunching)
#include "tst_meshpunching.moc"
