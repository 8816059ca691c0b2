// The presence client, driven directly: announcements and peer lists against the suite's
// presence routes, the public address from the IP-echo route, direct dials to listed peers,
// single-use connection tokens, and the NAT type told by stund behind each kind of router.
#include "discoverytestserver.h"
#include "network/internetmanager.h"
#include "networklab.h"
#include "stunserverprocess.h"
#include "zirovatest.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>

#include <memory>
#include <thread>

namespace {

// Builds the JSON record that a peer's own announcement would leave on the server. The timestamp
// is a string of milliseconds since 1970, and the peer list test expects it back as the number
// 1700000000000.
QJsonObject entry(const QString& userId, const QString& name, const QString& address = "127.0.0.1", int port = 1)
{
    return { { "userId", userId }, { "username", name }, { "publicIP", address }, { "localIP", "192.168.1.9" },
        { "port", port }, { "natType", "Full Cone" }, { "timestamp", "1700000000000" } };
}

// Collects the first argument of each recorded signal in the order of emission, which for the peer
// signals is the user id. The arguments are read with value(0), so a signal without any would give
// an empty string instead of stopping on an assertion.
QStringList firstArguments(const QSignalSpy& spy)
{
    QStringList values;
    for (const QList<QVariant>& arguments : spy) {
        values << arguments.value(0).toString();
    }
    return values;
}

} // namespace

// The tests share one server and the application's settings. init() therefore brings the server
// back to a plain state before each test, and client() writes the settings again for each manager
// it builds. Waiting is done with the QTRY macros because they keep the event loop running, which
// the manager's timers and sockets depend on.
class TestInternetManager : public QObject
{
    Q_OBJECT

private:
    DiscoveryTestServer m_server;

    // Gives a manager that is set up but not started, so a test can attach its spies before the
    // first signal. The settings are written before the constructor runs, so the manager finds
    // them whether it reads them there or later. An empty userId is allowed and stands for a
    // client that has no identity yet.
    std::unique_ptr<InternetManager> client(const QString& userId = "alice-id")
    {
        QSettings().setValue("presence/serverUrl", m_server.url());
        QSettings().setValue("presence/ipEchoUrls", QStringList { m_server.url() + "/ip" });
        // No STUN here: the NAT type has a test of its own.
        QSettings().setValue("presence/stunHost", QString());
        auto manager = std::make_unique<InternetManager>();
        manager->setUserInfo(userId, "Alice", 54321);
        return manager;
    }

private Q_SLOTS:
    // Qt Test runs this once before the first test, and a failure here keeps the tests from
    // running at all.
    void initTestCase() { QVERIFY(m_server.listen()); }

    void init()
    {
        // Several tests compare request counts with exact numbers, so requests left from an
        // earlier test would break them.
        m_server.clearRequests();
        // keys() returns a list of its own, so entries can be removed while the loop runs over it.
        for (const QString& userId : m_server.presence().keys()) {
            m_server.removePresence(userId);
        }
        // Qt Test calls init() before each data row too, so a fault set for one row is gone when
        // the next begins.
        m_server.setFault("/", DiscoveryTestServer::Fault::None);
        m_server.setFault("/ip", DiscoveryTestServer::Fault::None);
        m_server.setFault("/peers", DiscoveryTestServer::Fault::None);
    }

    void announcesItselfAndFollowsThePeerList()
    {
        auto manager = client();
        QCOMPARE(manager->discoveryServer(), m_server.url());
        QSignalSpy discovered(manager.get(), &InternetManager::internetPeerDiscovered);
        QSignalSpy lost(manager.get(), &InternetManager::internetPeerLost);
        m_server.setPresence("a-id", entry("a-id", "A"));
        m_server.setPresence("c-id", entry("c-id", "C"));
        // This record has an address but no userId. The server lists it, yet the client must
        // report two peers, not three.
        m_server.setPresence("", QJsonObject { { "username", "nobody" }, { "publicIP", "127.0.0.1" } });

        manager->startInternetDiscovery();
        QVERIFY(manager->isAnnouncing());
        QTRY_COMPARE(discovered.count(), 2);
        QCOMPARE(firstArguments(discovered), QStringList({ "a-id", "c-id" }));
        // Read without another wait: the announcement must have reached the server by the time the
        // listed peers have been reported.
        const QJsonObject announced = m_server.presence().value("alice-id");
        QCOMPARE(announced.value("username").toString(), QStringLiteral("Alice"));
        QCOMPARE(announced.value("port").toInt(), 54321);
        QCOMPARE(announced.value("sessionToken").toString(), manager->sessionToken());
        // 32 lower-case hexadecimal digits, which is 128 bits.
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(manager->sessionToken()).hasMatch());
        QCOMPARE(m_server.requestsTo("/peers").first().query, QStringLiteral("exclude=alice-id"));
        QTRY_COMPARE(manager->publicIP(), QStringLiteral("127.0.0.1")); // the echo's line break trimmed
        const QList<InternetPeerInfo> peers = manager->getInternetPeers();
        QCOMPARE(peers.size(), 2); // the entry without a user id is skipped
        QCOMPARE(peers.first().timestamp, qint64(1700000000000));
        QVERIFY(peers.first().isOnline);

        // A and B listed while A and C were known: B found, A updated quietly, C lost.
        discovered.clear();
        m_server.removePresence("c-id");
        m_server.setPresence("a-id", entry("a-id", "A renamed"));
        m_server.setPresence("b-id", entry("b-id", "B"));
        // Counted before discovery is started again, without a stop in between. Only a count above
        // this one shows that a new list was asked for, since the earlier requests are still
        // recorded.
        const int peerLists = int(m_server.requestsTo("/peers").size());
        manager->startInternetDiscovery();
        QTRY_COMPARE(lost.count(), 1);
        QTRY_VERIFY(m_server.requestsTo("/peers").size() > peerLists);
        QCOMPARE(firstArguments(discovered), QStringList({ "b-id" }));
        QCOMPARE(firstArguments(lost), QStringList({ "c-id" }));
        QCOMPARE(manager->getInternetPeers().first().username, QStringLiteral("A renamed"));

        manager->stopInternetDiscovery();
        QVERIFY(!manager->isAnnouncing());
    }

    void badListsAndEchoesChangeNothing_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("fault");
        QTest::newRow("peer list not JSON") << "/peers" << int(DiscoveryTestServer::Fault::Malformed);
        QTest::newRow("peer list failing") << "/peers" << int(DiscoveryTestServer::Fault::ServerError);
        QTest::newRow("echo not an address") << "/ip" << int(DiscoveryTestServer::Fault::Malformed);
        QTest::newRow("echo failing") << "/ip" << int(DiscoveryTestServer::Fault::ServerError);
    }

    void badListsAndEchoesChangeNothing()
    {
        QFETCH(QString, route);
        QFETCH(int, fault);
        m_server.setPresence("a-id", entry("a-id", "A"));
        m_server.setFault(route, DiscoveryTestServer::Fault(fault));
        auto manager = client();
        QSignalSpy discovered(manager.get(), &InternetManager::internetPeerDiscovered);
        QSignalSpy detected(manager.get(), &InternetManager::publicIPDetected);
        manager->startInternetDiscovery();
        // One request to each route is expected. Waiting for both makes sure that the faulty
        // answer was really asked for, and not just that nothing came of it.
        QTRY_COMPARE(m_server.requestsTo("/ip").size() + m_server.requestsTo("/peers").size(), 2);
        // The sound answer is taken; the other one, answered at about the same time, not.
        QTRY_COMPARE_WITH_TIMEOUT(discovered.count() + detected.count(), 1, 30000);
        // The sum above does not tell which answer was taken, so each is checked by itself. With a
        // fault on /peers, for example, discovered must be 0 and detected 1.
        QCOMPARE(discovered.count(), route == "/peers" ? 0 : 1);
        QCOMPARE(detected.count(), route == "/ip" ? 0 : 1);
    }

    void withoutAUserIdItAsksButDoesNotAnnounce()
    {
        auto manager = client(QString());
        manager->startInternetDiscovery();
        QTRY_COMPARE(m_server.requestsTo("/peers").size(), 1);
        const QUrlQuery query(m_server.requestsTo("/peers").first().query);
        // queryItemValue() returns an empty string for a missing item as well as for an empty one,
        // so the item's presence is checked separately.
        QVERIFY(query.hasQueryItem("exclude"));
        QCOMPARE(query.queryItemValue("exclude"), QString());
        QCOMPARE(m_server.requestsTo("/announce").size(), 0);
    }

    void shortIntervalsKeepTheirPace_data()
    {
        QTest::addColumn<int>("seconds");
        // In whole seconds 1 / 2 is 0, and a QTimer with an interval of 0 fires on each pass of
        // the event loop. Requests sent at that rate would soon exceed the count the test allows.
        QTest::newRow("one second: half of it is none") << 1;
        QTest::newRow("no interval") << 0;
    }

    void shortIntervalsKeepTheirPace()
    {
        // The announcements come a second apart and the list is asked for no more often,
        // even when the interval has no half in whole seconds (or is no interval at all).
        QFETCH(int, seconds);
        auto manager = client();
        manager->setUpdateInterval(seconds);
        QElapsedTimer running;
        // The clock starts before discovery does, so the measured time is never shorter than the
        // time the client had for sending.
        running.start();
        manager->startInternetDiscovery();
        QTRY_VERIFY_WITH_TIMEOUT(m_server.requestsTo("/announce").size() >= 2, 5000);
        // A little more running time, so that requests coming too fast have a chance to show up in
        // the counts.
        QTest::qWait(200);
        manager->stopInternetDiscovery();
        // A period of a second at most one request more than the whole seconds that passed.
        const qsizetype allowed = running.elapsed() / 1000 + 1;
        QVERIFY2(m_server.requestsTo("/announce").size() <= allowed,
            qPrintable(QStringLiteral("%1 announcements in %2 ms")
                           .arg(m_server.requestsTo("/announce").size())
                           .arg(running.elapsed())));
        QVERIFY2(m_server.requestsTo("/peers").size() <= allowed,
            qPrintable(QStringLiteral("%1 peer lists in %2 ms").arg(m_server.requestsTo("/peers").size()).arg(running.elapsed())));
    }

    void dialsListedPeersAndDropsFailedSockets()
    {
        QTcpServer listening;
        QVERIFY(listening.listen(QHostAddress::LocalHost));
        // Listening for a moment yields a port number that was free, and closing again leaves
        // nobody there to answer, so a dial to it is refused. The number has to be read before
        // close(), because serverPort() is 0 afterwards.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 closedPort = closed.serverPort();
        closed.close();
        m_server.setPresence("up-id", entry("up-id", "Up", "127.0.0.1", listening.serverPort()));
        m_server.setPresence("down-id", entry("down-id", "Down", "127.0.0.1", closedPort));
        // The port is the one that does answer, so a dial would succeed if the name were resolved.
        // Only the form of the address can be the reason for leaving this peer out.
        m_server.setPresence("named-id", entry("named-id", "Named", "localhost", listening.serverPort()));
        auto manager = client();
        QSignalSpy discovered(manager.get(), &InternetManager::internetPeerDiscovered);
        QSignalSpy established(manager.get(), &InternetManager::connectionEstablished);
        manager->startInternetDiscovery();
        QTRY_COMPARE(discovered.count(), 3);

        manager->connectToInternetPeer("nobody");
        manager->connectToInternetPeer("named-id"); // a name is not looked up on a stranger's say
        // No event loop has run since the two calls, so a dial that had been started would still
        // be counted here.
        QCOMPARE(manager->pendingDirectConnections(), 0);

        manager->connectToInternetPeer("up-id");
        manager->connectToInternetPeer("down-id");
        QCOMPARE(manager->pendingDirectConnections(), 2);
        QTRY_COMPARE(established.count(), 1);
        QCOMPARE(established.first().value(0).toString(), QStringLiteral("up-id"));
        // The QPointer turns null if the socket is deleted, so the later checks fail cleanly
        // instead of reading freed memory.
        QPointer<QTcpSocket> handedOver = established.first().value(1).value<QTcpSocket*>();
        QVERIFY(handedOver && handedOver->state() == QAbstractSocket::ConnectedState);
        QTRY_COMPARE(manager->pendingDirectConnections(), 0);
        // The list may still hold the failed socket, whose deletion can be waiting for the event
        // loop, so it is only searched by pointer. Finding the handed-over socket in it shows that
        // the manager is still its parent and would delete it along with itself.
        const QList<QTcpSocket*> remaining = manager->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
        QTRY_COMPARE(manager->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly).size(), 1); // the failed one is deleted
        QVERIFY(remaining.contains(handedOver.data()));

        // Stopping leaves a handed-over connection alone.
        manager->stopInternetDiscovery();
        // Gives a deferred deletion or a disconnect the time to take effect before the socket is
        // looked at again.
        QTest::qWait(50);
        QVERIFY(handedOver && handedOver->state() == QAbstractSocket::ConnectedState);
    }

    void connectionTokensAreSingleUse()
    {
        auto manager = client();
        const QString token = manager->generateConnectionToken("bob-id");
        QCOMPARE(token.size(), 16);
        // A token holds only for the peer it was made for. The refused attempts come before the
        // right one on purpose of order: they must not use the token up, or the first valid check
        // below would fail.
        QVERIFY(!manager->verifyConnectionToken("carol-id", token));
        QVERIFY(!manager->verifyConnectionToken("bob-id", "0000000000000000"));
        QVERIFY(!manager->verifyConnectionToken("bob-id", QString()));
        QVERIFY(manager->verifyConnectionToken("bob-id", token));
        QVERIFY2(!manager->verifyConnectionToken("bob-id", token), "a token was accepted twice");
    }

    void stundTellsEachNatType()
    {
        QString reason;
        // The second check runs only if the first one passes, so reason comes from whichever
        // requirement was found lacking.
        if (!NetworkLab::isAvailable(&reason) || !StunServerProcess::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        NetworkLab lab;
        QVERIFY2(lab.isReady(), qPrintable(lab.error()));
        // Declared after the lab and so destroyed before it, while the host that the server was
        // started on still exists.
        StunServerProcess stund;
        QVERIFY2(stund.startOnNewHost(lab, 3478, 3479), qPrintable(stund.error()));
        const QString serverAddress = stund.address();
        // Must be set before the threads build their managers. It also replaces the empty host
        // that client() leaves in the settings.
        QSettings().setValue("presence/stunHost", serverAddress);
        QSettings().setValue("presence/stunPort", 3478);

        // All hosts can use the same port, since each has a network namespace of its own.
        constexpr quint16 NodePort = 40222;
        using NatType = NetworkLab::NatType;
        // One host and its outcome. The host's thread writes detected and error, and the main
        // thread reads them only after joining it, so no lock is needed.
        struct Case
        {
            QString expected;
            QString hostNamespace;
            QString detected;
            QString error;
        };
        QList<Case> cases;
        QString openNamespace;
        QString openAddress;
        QVERIFY2(lab.addHost(&openNamespace, &openAddress), qPrintable(lab.error()));
        cases.append({ "Open Internet", openNamespace, {}, {} });
        const QList<QPair<NatType, QString>> types { { NatType::FullCone, "Full Cone" },
            { NatType::AddressRestricted, "Restricted Cone" }, { NatType::PortRestricted, "Port Restricted Cone" },
            { NatType::Symmetric, "Symmetric" } };
        for (const auto& [type, expected] : types) {
            QString hostNamespace;
            QString publicAddress;
            QVERIFY2(lab.addHostBehindNat(type, NodePort, 0, &hostNamespace, &publicAddress), qPrintable(lab.error()));
            // The list has to be complete before the first thread starts: the threads keep
            // references to its elements, and appending could move them.
            cases.append({ expected, hostNamespace, {}, {} });
        }

        // Each client runs on a thread of its own inside its host's namespace, all at once.
        std::vector<std::thread> hosts;
        for (Case& test : cases) {
            hosts.emplace_back([&lab, &test] {
                // The thread changes namespace before it builds the manager, because on Linux a
                // socket belongs to the namespace its thread was in when it was created. A failure
                // is stored for the main thread to report.
                if (!lab.enterHost(test.hostNamespace)) {
                    test.error = lab.error();
                    return;
                }
                InternetManager manager;
                manager.setUserInfo("alice-id", "Alice", NodePort);
                QEventLoop loop;
                // Connected before detection starts, so that an early answer is not missed.
                QObject::connect(&manager, &InternetManager::natTypeDetected, &loop, [&](const QString& type) {
                    test.detected = type;
                    loop.quit();
                });
                // Without an answer the loop ends after 15 seconds and detected stays empty, so
                // the comparison fails and join() does not block forever.
                QTimer::singleShot(15000, &loop, &QEventLoop::quit);
                manager.detectNATType();
                loop.exec();
            });
        }
        // All threads are joined before any check, because a failing QVERIFY2 returns at once and
        // destroying a std::thread that is still joinable ends the program.
        for (std::thread& host : hosts) {
            host.join();
        }
        qInfo() << "host | NAT type told";
        for (const Case& test : std::as_const(cases)) {
            qInfo().noquote() << test.expected << "|" << test.detected;
        }
        for (const Case& test : std::as_const(cases)) {
            QVERIFY2(test.error.isEmpty(), qPrintable(test.error));
            QCOMPARE(test.detected, test.expected);
        }
        QSettings().remove("presence");
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestInternetManager)
#include "tst_internetmanager.moc"
