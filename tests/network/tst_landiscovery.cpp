/*
 * Drives LanDiscovery through a Rig, which replaces its clock, identity, dialling and sending with
 * hooks, so that a test feeds in a JSON datagram and then reads what was sent or dialled from two
 * lists. Time stands still unless test code moves it, which makes the gaps, lifetimes and
 * per-second caps exact. Tests about the back-off first stretch the interval to 30 s, because only
 * then does heard traffic show as a drop to 15 s. The last test uses real loopback sockets, as it
 * is about reading from a socket.
 */
#include "network/landiscovery.h"
#include "network/localnetworks.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUdpSocket>
#include <QTest>

namespace {

// A datagram handed to the send hook, already parsed back so that tests can look at its members.
struct Sent
{
    QJsonObject message;
    QHostAddress address;
    quint16 port = 0;
};

// A connection LanDiscovery asked for; nothing is opened, so a dial never succeeds or fails here.
struct Dial
{
    QString address;
    quint16 port = 0;
    QString key;
};

// Also used for sizes: the socket test compares the bytes written with the length of this same
// compact form.
QByteArray datagram(const QJsonObject& message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

// The device id is derived from the user id, so the cache key can be foretold: "alice" gives
// "alice::dev-alice". The port is where the peer accepts connections, while udpPort is where it
// listens for discovery; tests pass 0 for a sender without a discovery port.
QJsonObject discovery(const QString& userId, quint16 port = 54321, quint16 udpPort = 50000)
{
    return QJsonObject { { "type", "peer_discovery" }, { "userId", userId }, { "deviceId", "dev-" + userId },
        { "username", userId }, { "port", port }, { "udpPort", udpPort }, { "buildTrack", "stable" } };
}

// One LAN discovery with its datagrams, dials and clock in the test's hands; no socket is bound,
// so nothing leaves the process.
class Rig
{
public:
    // The hooks capture this, so a Rig has to stay at the address where it was built. They read
    // the members at each call, which lets a test change serverPort, localMode or known halfway
    // through.
    Rig()
        : discovery(&networks)
    {
        // The clock is set before the reset so that the schedule starts over on the test's time,
        // not on the real one.
        discovery.schedule().setClock([this] { return now; });
        discovery.schedule().reset();
        LanDiscovery::Hooks hooks;
        hooks.self = [this] {
            LanDiscovery::Self self;
            self.userId = QStringLiteral("me");
            self.deviceId = QStringLiteral("dev-me");
            self.username = QStringLiteral("me");
            self.serverPort = serverPort;
            self.buildTrack = QStringLiteral("stable");
            // The sameUserWithOurOverlayIdentityIsIgnored test announces this same address; the
            // two have to change together.
            self.overlayAddresses = { QStringLiteral("200:aaaa::1") };
            return self;
        };
        hooks.localModeOn = [this] { return localMode; };
        // A datagram that names no track passes as well as a stable one.
        hooks.acceptsTrack = [](const QString& track) { return track.isEmpty() || track == "stable"; };
        // An empty string means the peer is unknown. Only the key counts here; the other two
        // arguments are ignored.
        hooks.knownPeerKey = [this](const QString& key, const QString&, const QString&) {
            return known.contains(key) ? key : QString();
        };
        hooks.dial = [this](const QString& address, quint16 port, const QString& key, const QStringList&) {
            dials.append({ address, port, key });
        };
        hooks.send = [this](const QByteArray& bytes, const QHostAddress& address, quint16 port) {
            sent.append({ QJsonDocument::fromJson(bytes).object(), address, port });
            // Returning the full length reports a complete write, as a UDP socket does on success.
            return qint64(bytes.size());
        };
        discovery.setHooks(hooks);
    }

    // Enters where a datagram read from a socket would be handled, with the source address and
    // port chosen by the test. The default source is one fixed LAN address, so two calls without
    // an address count as the same source for the limit on dials.
    void receive(const QJsonObject& message, const QString& from = "10.250.1.2", quint16 port = 50000)
    {
        discovery.handleDatagram(datagram(message), QHostAddress(from), port);
    }

    // Makes the network quiet long enough that the interval stretches to 30 s.
    void stretchInterval()
    {
        // 46 s without traffic is enough for the penalty to take the interval from 15 s to 30 s.
        // The clock has to move first, since the penalty depends on how long it has been quiet.
        now += 46000;
        discovery.applyDiscoveryQuietPenalty();
        QCOMPARE(discovery.schedule().intervalMs(), 30000);
    }

    // Milliseconds. Datagrams received without a change to this value in between all arrive at the
    // same instant.
    qint64 now = 10'000'000;
    quint16 serverPort = 54321;
    bool localMode = true;
    QStringList known;
    QList<Sent> sent;
    QList<Dial> dials;
    LocalNetworks networks;
    // Declared last because its constructor takes the address of networks and its hooks use the
    // members above; it is therefore also destroyed first. Inside Rig the name hides the helper
    // function discovery(), so tests build the messages and pass them to receive().
    LanDiscovery discovery;
};

} // namespace

// LAN discovery's datagram handling: who is answered and dialled, caps, its own echo, the pass
// and the schedule the peers window tunes.
class TestLanDiscovery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answersAndDialsALanPeer()
    {
        Rig rig;
        rig.receive(discovery("alice"));
        QCOMPARE(rig.sent.size(), 1);
        const QJsonObject answer = rig.sent.first().message;
        QCOMPARE(answer.value("type").toString(), QString("discovery_response"));
        QVERIFY(answer.value("isResponse").toBool());
        // An answer names no discovery port, unlike the request built by discovery().
        QVERIFY(!answer.contains("udpPort"));
        QCOMPARE(answer.value("userId").toString(), QString("me"));
        QCOMPARE(answer.value("port").toInt(), 54321);
        QCOMPARE(rig.sent.first().address, QHostAddress("10.250.1.2"));
        QCOMPARE(rig.sent.first().port, quint16(50000));
        QCOMPARE(rig.dials.size(), 1);
        QCOMPARE(rig.dials.first().address, QString("10.250.1.2"));
        // The dial goes to the announced connection port, 54321, and not to 50000, where the
        // datagram came from.
        QCOMPARE(rig.dials.first().port, quint16(54321));
        QCOMPARE(rig.dials.first().key, QString("alice::dev-alice"));
        QVERIFY(rig.discovery.udpPeerCache().contains("alice::dev-alice"));

        // A response changes nothing: no cache entry, no dial.
        QJsonObject response = discovery("bob");
        response.insert("type", "discovery_response");
        // Each further peer gets a source address of its own, so the wait between dials to one
        // source cannot be the reason why no dial follows.
        rig.receive(response, "10.250.1.3");
        QCOMPARE(rig.dials.size(), 1);
        QVERIFY(!rig.discovery.udpPeerCache().contains("bob::dev-bob"));

        // A known peer is refreshed, not dialled again.
        rig.known.append("carol::dev-carol");
        rig.receive(discovery("carol"), "10.250.1.4");
        QCOMPARE(rig.dials.size(), 1);
    }

    void sourcesOutsideTheLanGetNothing_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("documentation range") << "198.51.100.7";
        QTest::newRow("public address") << "8.8.8.8";
        QTest::newRow("multicast") << "224.0.0.1";
        QTest::newRow("global IPv6") << "2001:db8::1";
        QTest::newRow("limited broadcast") << "255.255.255.255";
    }

    void sourcesOutsideTheLanGetNothing()
    {
        QFETCH(QString, source);
        Rig rig;
        // Starting from 30 s makes the last check count: had the datagram been taken for LAN
        // traffic, the interval would have dropped to 15 s.
        rig.stretchInterval();
        rig.receive(discovery("mallory"), source);
        QVERIFY(rig.sent.isEmpty());
        QVERIFY(rig.dials.isEmpty());
        QVERIFY(rig.discovery.udpPeerCache().isEmpty());
        QCOMPARE(rig.discovery.schedule().intervalMs(), 30000);
    }

    void privateAndLinkLocalSourcesAreLan_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("10/8") << "10.9.8.7";
        QTest::newRow("172.16/12") << "172.31.0.9";
        QTest::newRow("192.168/16") << "192.168.77.5";
        QTest::newRow("link-local") << "169.254.3.4";
        // A socket that serves both IPv4 and IPv6 can report an IPv4 sender in this form, so the
        // address has to be judged by the IPv4 part inside it.
        QTest::newRow("IPv4-mapped private") << "::ffff:192.168.77.5";
    }

    void privateAndLinkLocalSourcesAreLan()
    {
        QFETCH(QString, source);
        Rig rig;
        rig.receive(discovery("alice"), source);
        QCOMPARE(rig.dials.size(), 1);
        QCOMPARE(rig.sent.size(), 1);
    }

    // The node's own broadcast comes back to it; so does everything on a network that loops.
    // Only other nodes' traffic may hold the interval down.
    void ownEchoDoesNotHoldTheBackOffDown()
    {
        Rig rig;
        rig.stretchInterval();
        QJsonObject sameDevice = discovery("me");
        sameDevice.insert("deviceId", "dev-me");
        // Three kinds of echo follow: our own user and device from a LAN address, a loopback
        // sender without a discovery port, and a response bearing our own id. None of them may
        // count as traffic heard.
        rig.receive(sameDevice, "10.250.1.2");
        rig.receive(discovery("other", 54321, 0), "127.0.0.1");
        QJsonObject response = discovery("me");
        response.insert("type", "discovery_response");
        rig.receive(response, "10.250.1.2");
        QCOMPARE(rig.discovery.schedule().intervalMs(), 30000);
        QVERIFY(rig.dials.isEmpty());
        QVERIFY(rig.sent.isEmpty());

        // The counterpart to the checks above: one datagram from another node brings 30 s back to
        // 15 s, so the interval was able to move all along.
        rig.receive(discovery("alice"));
        QCOMPARE(rig.discovery.schedule().intervalMs(), 15000);
    }

    void anotherInstanceOnThisMachineIsDialledNotAnswered()
    {
        Rig rig;
        // A loopback source counts as another instance because it announces a discovery port, here
        // 50001. With udpPort 0, as in the echo test, the same address is ignored.
        rig.receive(discovery("twin", 54400, 50001), "127.0.0.1", 50001);
        QCOMPARE(rig.dials.size(), 1);
        QVERIFY(rig.sent.isEmpty());
    }

    void sameUserWithOurOverlayIdentityIsIgnored()
    {
        Rig rig;
        QJsonObject shared = discovery("me");
        // A different device id rules out the plain echo check, so only the shared overlay address
        // can make the node ignore this one.
        shared.insert("deviceId", "dev-laptop");
        shared.insert("overlayAddresses", QJsonArray { "200:aaaa::1" });
        rig.receive(shared);
        QVERIFY(rig.dials.isEmpty());
        // The same user on another device without a shared overlay address is dialled.
        shared.remove("overlayAddresses");
        rig.receive(shared, "10.250.1.3");
        QCOMPARE(rig.dials.size(), 1);
    }

    void repeatsAreAnsweredOnceAndDialledOncePerMinute()
    {
        Rig rig;
        rig.receive(discovery("alice"));
        // Counted from the first datagram, the steps fall at 1 s (no answer, no dial), 3.5 s
        // (answered, no dial) and 64.5 s (dialled again). The first dial was at 0 s, so only the
        // last step is past the minute.
        rig.now += 1000;
        rig.receive(discovery("alice"));
        QCOMPARE(rig.sent.size(), 1);
        QCOMPARE(rig.dials.size(), 1);
        // After a gap of 2 s it is answered again; the dial waits a minute per source.
        rig.now += 2500;
        rig.receive(discovery("alice"));
        QCOMPARE(rig.sent.size(), 2);
        QCOMPARE(rig.dials.size(), 1);
        // Another id from the same source does not get a dial of its own either.
        rig.receive(discovery("alias"));
        QCOMPARE(rig.dials.size(), 1);
        rig.now += 61000;
        rig.receive(discovery("alice"));
        QCOMPARE(rig.dials.size(), 2);
    }

    void otherBuildTrackIsCachedAndAnsweredButNotDialled()
    {
        Rig rig;
        QJsonObject beta = discovery("bob");
        // The acceptsTrack hook refuses "beta", which holds back the dial alone; the answer and
        // the cache entry do not depend on the track.
        beta.insert("buildTrack", "beta");
        rig.receive(beta);
        QCOMPARE(rig.sent.size(), 1);
        QVERIFY(rig.discovery.udpPeerCache().contains("bob::dev-bob"));
        QVERIFY(rig.dials.isEmpty());
    }

    void forgedBurstStaysWithinTheCaps()
    {
        Rig rig;
        for (int i = 0; i < 600; ++i) {
            rig.receive(discovery(QStringLiteral("forged%1").arg(i)),
                QStringLiteral("10.200.%1.%2").arg(i / 200).arg(i % 200 + 1));
        }
        QCOMPARE(rig.discovery.udpPeerCache().size(), LanDiscovery::MaximumCachedPeers);
        QCOMPARE(rig.sent.size(), LanDiscovery::MaximumResponsesPerSecond);
        QCOMPARE(rig.dials.size(), LanDiscovery::MaximumDialsPerSecond);
        // Entries age out at the next pass, and new peers are heard again.
        rig.now += LanDiscovery::PeerLifetimeMs + 1000;
        rig.discovery.sendPeerDiscovery();
        QVERIFY(rig.discovery.udpPeerCache().isEmpty());
        // The pass may itself have sent broadcasts, which would spoil the count of answers. It
        // does not dial, so dials is kept and the last check expects one more than the cap.
        rig.sent.clear();
        rig.receive(discovery("alice"), "10.250.9.9");
        QCOMPARE(rig.sent.size(), 1);
        QCOMPARE(rig.dials.size(), LanDiscovery::MaximumDialsPerSecond + 1);
    }

    void malformedDatagrams_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not JSON") << QByteArray("hello there");
        QTest::newRow("truncated") << QByteArray("{\"type\":\"peer_discovery\",\"userId\":\"x");
        QTest::newRow("array") << QByteArray("[1,2,3]");
        QTest::newRow("type not a string") << QByteArray("{\"type\":5,\"userId\":\"x\"}");
        QTest::newRow("wrong member types")
            << QByteArray("{\"type\":\"peer_discovery\",\"userId\":[1],\"port\":\"x\",\"overlayAddresses\":7}");
        QTest::newRow("no id, no port") << QByteArray("{\"type\":\"peer_discovery\"}");
        // The number is valid JSON, so parsing succeeds and the value has to be refused as a port,
        // being far outside both quint16 and int.
        QTest::newRow("port out of range")
            << QByteArray("{\"type\":\"peer_discovery\",\"userId\":\"x\",\"port\":-1e300}");
        // Id and port are well formed, so what sets this datagram apart is its size of more than
        // 9000 bytes.
        QTest::newRow("oversized") << datagram(QJsonObject { { "type", "peer_discovery" }, { "userId", "big" },
            { "port", 54321 }, { "padding", QString(9000, 'x') } });
        QTest::newRow("deeply nested") << QByteArray(5000, '[');
        // The length is given because the first byte is zero; without it QByteArray would stop
        // there and the row would be empty.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe{\x01", 5);
    }

    void malformedDatagrams()
    {
        QFETCH(QByteArray, bytes);
        Rig rig;
        rig.discovery.handleDatagram(bytes, QHostAddress("10.250.1.2"), 50000);
        QVERIFY(rig.dials.isEmpty());
        // The node still works afterwards.
        rig.receive(discovery("alice"), "10.250.1.3");
        QCOMPARE(rig.dials.size(), 1);
    }

    void passSendsDirectAndBroadcastAndPrunesTheCache()
    {
        Rig rig;
        // The two peers announce different discovery ports, so the port of a direct datagram tells
        // whom it was meant for.
        rig.receive(discovery("alice", 54321, 50007), "10.250.1.2");
        rig.now += 20000;
        rig.receive(discovery("bob", 54321, 50008), "10.250.1.3");
        // A local address without a discovery port is this node itself: never cached.
        rig.receive(discovery("ghost", 54400, 0), "127.0.0.1");
        QVERIFY(!rig.discovery.udpPeerCache().contains("ghost::dev-ghost"));
        // At the pass Alice was heard 35 s ago and Bob 15 s ago, so the lifetime has to lie
        // between the two for this test to hold.
        rig.now += 15000;
        rig.sent.clear();
        rig.discovery.sendPeerDiscovery();
        // Alice is stale (35 s): only Bob is left.
        QCOMPARE(rig.discovery.udpPeerCache().keys(), QStringList { "bob::dev-bob" });
        bool direct = false;
        for (const Sent& datagram : std::as_const(rig.sent)) {
            QCOMPARE(datagram.message.value("type").toString(), QString("peer_discovery"));
            if (datagram.address == QHostAddress("10.250.1.3")) {
                // Bob has to be reached on the port he announced, 50008, and not on 50000, the
                // source port of his datagram.
                direct = datagram.port == 50008;
            } else {
                // Everything else goes to an interface's broadcast address on the well-known port.
                QCOMPARE(datagram.port, LanDiscovery::BroadcastPort);
            }
        }
        QVERIFY(direct);
        QVERIFY(rig.discovery.isTimerActive());

        // Without a listening peer port a pass sends nothing and costs no quiet penalty.
        rig.serverPort = 0;
        rig.sent.clear();
        // In stretchInterval() 46 s of quiet were enough for a penalty, so an interval still at 15
        // s after 100 s shows that this pass applied none.
        rig.now += 100000;
        rig.discovery.sendPeerDiscovery();
        QVERIFY(rig.sent.isEmpty());
        QCOMPARE(rig.discovery.schedule().intervalMs(), 15000);
    }

    void peersWindowSwitchesReschedule()
    {
        Rig rig;
        rig.discovery.setAutoDiscoveryEnabled(true);
        QVERIFY(rig.discovery.isTimerActive());
        QVERIFY(rig.discovery.timerInterval() >= 6000 && rig.discovery.timerInterval() <= 9000);
        rig.discovery.setDiscoveryInterval(60000);
        // A range, not one value: the timer may be set to anything from 80 to 100 percent of the
        // 60 s asked for.
        QVERIFY(rig.discovery.timerInterval() >= 48000 && rig.discovery.timerInterval() <= 60000);
        // The value is in milliseconds, so 15 is far too short: the schedule holds 5000 instead,
        // and the timer is set to 15000. The interval and the timer are separate values and need
        // not agree.
        rig.discovery.setDiscoveryInterval(15);
        QCOMPARE(rig.discovery.schedule().intervalMs(), 5000);
        QCOMPARE(rig.discovery.timerInterval(), 15000);

        rig.discovery.setAutoDiscoveryEnabled(false);
        QVERIFY(!rig.discovery.isTimerActive());
        // A new interval must not start the timer again while automatic discovery is off.
        rig.discovery.setDiscoveryInterval(30000);
        QVERIFY(!rig.discovery.isTimerActive());

        // Connection modes 1 and 2: a pass sends nothing and stops the timer; a manual scan still
        // reaches the discovery server.
        rig.discovery.setAutoDiscoveryEnabled(true);
        rig.localMode = false;
        rig.discovery.sendPeerDiscovery();
        QVERIFY(rig.sent.isEmpty());
        QVERIFY(!rig.discovery.isTimerActive());
    }

    // A flood is read 20 datagrams per readiness signal; the rest wait for the next.
    void readsAtMostTwentyDatagramsPerSignal()
    {
        Rig rig;
        QUdpSocket receiver;
        // Port 0 lets the system pick a free port, so test runs side by side do not collide.
        QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
        QUdpSocket sender;
        for (int i = 0; i < 25; ++i) {
            // The announced discovery port 50001 matters: the datagrams come from loopback, and
            // without it they would be taken for the node's own and not be cached.
            QCOMPARE(sender.writeDatagram(datagram(discovery(QStringLiteral("p%1").arg(i), 54400, 50001)),
                         QHostAddress::LocalHost, receiver.localPort()),
                qint64(datagram(discovery(QStringLiteral("p%1").arg(i), 54400, 50001)).size()));
        }
        QTRY_VERIFY(receiver.hasPendingDatagrams());
        // The line above is satisfied by the first datagram; the wait lets the rest of the 25
        // arrive before the count.
        QTest::qWait(100);
        // 20 of the 25 are read here and 5 by the next call. The cache then holds 25 entries, so
        // none was lost between the two calls.
        QCOMPARE(rig.discovery.readDatagrams(&receiver), LanDiscovery::DatagramsPerSignal);
        QVERIFY(receiver.hasPendingDatagrams());
        QCOMPARE(rig.discovery.readDatagrams(&receiver), 5);
        QCOMPARE(rig.discovery.udpPeerCache().size(), 25);
    }
};

// The .moc file is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
ZIROVA_TEST_GUILESS_MAIN(TestLanDiscovery)
#include "tst_landiscovery.moc"
