/*
 * Runs DiscoveryServerClient against a DiscoveryTestServer in the same process and checks both
 * ends: the requests the server logged, and the signals and peer list of the client. init gives
 * each test function or data row a new listening server. startClient then makes the client and
 * clears the log of the health check that comes with the URL, so a test finds only the requests it
 * caused. Faults set for a path make the server fail on demand. The last test leaves that server
 * aside and uses a TLS server of its own.
 */
#include "discoverytestserver.h"
#include "network/discoveryserverclient.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>

#include <functional>

using Fault = DiscoveryTestServer::Fault;

namespace {

const QString ApiKey = QStringLiteral("test-key-0123456789abcdef0123456789abcdef0123");

QJsonObject registrationOf(const QString& userId, int port)
{
    return QJsonObject { { QStringLiteral("userId"), userId },
        { QStringLiteral("username"), userId + "-name" }, { QStringLiteral("port"), port },
        { QStringLiteral("serverPort"), 54321 },
        { QStringLiteral("buildTrack"), QStringLiteral("RELEASE") } };
}

// Registers user-1 with the fixed UDP port 54322 and local mesh port 7001; a test varies only the
// values that have a fallback or can be left out of the body.
void registerDefault(DiscoveryServerClient& client, quint16 serverPort = 54321, quint16 publicP2P = 7000,
    const QJsonArray& overlay = QJsonArray())
{
    client.registerPeer(QStringLiteral("user-1"), QStringLiteral("Ada"),
        { QStringLiteral("text_sync"), QStringLiteral("pages"), QStringLiteral("streaming") }, 54322,
        QStringLiteral("hash"), publicP2P, 7001, serverPort, { QStringLiteral("10.0.0.5") }, overlay);
}

} // namespace

class TestDiscoveryServerClient : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DiscoveryTestServer> m_server;
    std::unique_ptr<DiscoveryServerClient> m_client;

    void startClient(const QString& track = QStringLiteral("RELEASE"))
    {
        m_client = std::make_unique<DiscoveryServerClient>();
        // Bounds the Hang fault too: with no answer the request ends after half a second, well
        // inside the tests' waits.
        m_client->setRequestTimeout(500);
        m_client->setBuildTrack(track);
        m_client->setApiKey(ApiKey);
        // Setting the URL is what sends the health check, so the spy must be listening before
        // that.
        QSignalSpy checked(m_client.get(), &DiscoveryServerClient::healthChecked);
        m_client->setServerUrl(m_server->url());
        QVERIFY(QTest::qWaitFor([&checked] { return checked.count() == 1; }, 30000));
        QCOMPARE(m_server->requestsTo("/health").size(), 1);
        // Tests read the first logged request as their own, which the health check would otherwise
        // be.
        m_server->clearRequests();
    }

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<DiscoveryTestServer>();
        m_server->setApiKey(ApiKey);
        QVERIFY(m_server->listen());
    }

    void cleanup()
    {
        // The client goes first, so its open requests end while the server still exists.
        m_client.reset();
        m_server.reset();
    }

    void routesCarryTheKeyAndTheirBodies_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("json");
        QTest::newRow("health") << "health"
                                << "GET"
                                << "/health"
                                << "" << false << false;
        QTest::newRow("register") << "register"
                                  << "POST"
                                  << "/api/register"
                                  << "" << true << true;
        QTest::newRow("peers") << "peers"
                               << "GET"
                               << "/api/peers"
                               << "buildTrack=RELEASE" << true << false;
        QTest::newRow("initiate") << "initiate"
                                  << "POST"
                                  << "/api/hole-punch/initiate"
                                  << "" << true << true;
        QTest::newRow("check") << "check"
                               << "GET"
                               << "/api/hole-punch/check/user-1"
                               << "" << true << false;
    }

    void routesCarryTheKeyAndTheirBodies()
    {
        QFETCH(QString, operation);
        startClient();
        const QMap<QString, std::function<void()>> operations {
            { "health", [this] { m_client->checkHealth(); } },
            { "register", [this] { registerDefault(*m_client); } },
            { "peers", [this] { m_client->discoverPeers(); } },
            { "initiate", [this] { m_client->initiateHolePunch(QStringLiteral("user-2")); } },
            { "check", [this] { m_client->checkHolePunchRequests(QStringLiteral("user-1")); } },
        };
        // A row name missing from the map would give an empty std::function, and calling that
        // throws std::bad_function_call.
        operations.value(operation)();
        QVERIFY(QTest::qWaitFor([this] { return !m_server->requests().isEmpty(); }, 5000));
        // A registration is followed by a peer list request, so the log may hold more than one
        // entry; the operation's own comes first.
        const DiscoveryTestServer::Request request = m_server->requests().first();
        QTEST(request.method, "method");
        QTEST(request.path, "path");
        QTEST(request.query, "query");
        QFETCH(bool, withKey);
        // A header that was not sent reads as an empty array, so the row without a key also checks
        // that none went out, although startClient has set one.
        QCOMPARE(request.headers.value("x-api-key"), withKey ? ApiKey.toUtf8() : QByteArray());
        QFETCH(bool, json);
        QCOMPARE(request.headers.value("content-type"), json ? QByteArray("application/json") : QByteArray());
        if (operation == "initiate") {
            QCOMPARE(QJsonDocument::fromJson(request.body).object().value("targetId").toString(),
                QString("user-2"));
        }
    }

    void registrationBody_data()
    {
        QTest::addColumn<QString>("track");
        QTest::addColumn<int>("serverPort");
        QTest::addColumn<int>("publicP2P");
        QTest::addColumn<QJsonArray>("overlay");
        QTest::addColumn<QJsonObject>(
            "expected"); // members that must be as given ("absent": must be missing)
        QTest::newRow("as given") << "RELEASE" << 54321 << 7000 << QJsonArray { "ygg" }
                                  << QJsonObject { { "serverPort", 54321 }, { "p2pPort", 7000 },
                                         { "overlayProviders", QJsonArray { "ygg" } },
                                         { "buildTrack", "RELEASE" } };
        // The fallbacks are registerDefault's own arguments: 54322, the UDP port, replaces server
        // port 0, and 7001, the local mesh port, replaces public port 0. An empty overlay list is
        // left out, not sent as an empty array.
        QTest::newRow("server port 0 is the UDP port")
            << "RELEASE" << 0 << 7000 << QJsonArray()
            << QJsonObject { { "serverPort", 54322 }, { "overlayProviders", "absent" } };
        QTest::newRow("no public mesh port")
            << "RELEASE" << 54321 << 0 << QJsonArray() << QJsonObject { { "p2pPort", 7001 } };
        QTest::newRow("no track") << "" << 54321 << 7000 << QJsonArray()
                                  << QJsonObject { { "buildTrack", "absent" } };
    }

    void registrationBody()
    {
        QFETCH(QString, track);
        QFETCH(int, serverPort);
        QFETCH(int, publicP2P);
        QFETCH(QJsonArray, overlay);
        QFETCH(QJsonObject, expected);
        startClient(track);
        registerDefault(*m_client, quint16(serverPort), quint16(publicP2P), overlay);
        QVERIFY(QTest::qWaitFor([this] { return !m_server->requestsTo("/api/register").isEmpty(); }, 5000));
        const QJsonObject body
            = QJsonDocument::fromJson(m_server->requestsTo("/api/register").first().body).object();
        QCOMPARE(body.value("userId").toString(), QString("user-1"));
        QCOMPARE(body.value("capabilities").toArray(), (QJsonArray { "text_sync", "pages", "streaming" }));
        QCOMPARE(body.value("localAddresses").toArray(), QJsonArray { "10.0.0.5" });
        // Only the members a row names are compared here. The text "absent" is a marker, so no row
        // can expect it as a real value.
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            if (it.value() == QJsonValue("absent")) {
                QVERIFY2(!body.contains(it.key()), qPrintable(it.key()));
            } else {
                QCOMPARE(body.value(it.key()), it.value());
            }
        }
        // Nothing in this test asks for the peer list; the client fetches it after the
        // registration, and without a track that request has no query either.
        if (track.isEmpty()) {
            QVERIFY(QTest::qWaitFor([this] { return !m_server->requestsTo("/api/peers").isEmpty(); }, 5000));
            QCOMPARE(m_server->requestsTo("/api/peers").first().query, QString());
        }
    }

    void successfulRegistrationFetchesThePeerList()
    {
        startClient();
        m_server->addRegistration(registrationOf("user-2", 54322), "198.51.100.7");
        QSignalSpy registered(m_client.get(), &DiscoveryServerClient::registered);
        QSignalSpy discovered(m_client.get(), &DiscoveryServerClient::peersDiscovered);
        registerDefault(*m_client);
        QVERIFY(discovered.wait(5000));
        QCOMPARE(registered.count(), 1);
        QCOMPARE(registered.first().first().toBool(), true);
        // The node itself, as the server saw it, and the other registration.
        const auto peers = m_client->discoveredPeers();
        QCOMPARE(peers.size(), 2);
        // user-2 was entered before this node, yet this node comes first: the list is not in order
        // of registration.
        QCOMPARE(peers.first().publicAddress, QString("127.0.0.1"));
        QCOMPARE(peers.last().userId, QString("user-2"));
        QCOMPARE(peers.last().port, quint16(54322));
    }

    void failedAnswersKeepTheOldList_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("errorSignal");
        QTest::newRow("server error") << int(Fault::ServerError) << true;
        // An answer that arrives but holds no usable object is dropped without an error signal; a
        // server error or a time-out raises one.
        QTest::newRow("malformed body") << int(Fault::Malformed) << false;
        QTest::newRow("top-level array") << int(Fault::TopLevelArray) << false;
        QTest::newRow("no answer") << int(Fault::Hang) << true;
    }

    void failedAnswersKeepTheOldList()
    {
        QFETCH(int, fault);
        QFETCH(bool, errorSignal);
        startClient();
        m_server->addRegistration(registrationOf("user-2", 54322), "198.51.100.7");
        QSignalSpy discovered(m_client.get(), &DiscoveryServerClient::peersDiscovered);
        // This first, good answer gives the client a list it could lose. The client does not
        // register itself here, so user-2 is the one entry.
        m_client->discoverPeers();
        QVERIFY(discovered.wait(5000));
        QCOMPARE(m_client->discoveredPeers().size(), 1);

        m_server->setFault("/api/peers", Fault(fault));
        QSignalSpy errors(m_client.get(), &DiscoveryServerClient::error);
        // Every answer, a failed or timed-out one too, finishes its reply; the client has
        // handled it by the time the signal is back.
        QSignalSpy answered(m_client->findChild<QNetworkAccessManager*>(), &QNetworkAccessManager::finished);
        m_client->discoverPeers();
        QVERIFY(QTest::qWaitFor([&answered] { return answered.count() == 1; }, 30000));
        QCOMPARE(m_server->requestsTo("/api/peers").size(), 2);
        QCOMPARE(discovered.count(), 1);
        QCOMPARE(m_client->discoveredPeers().size(), 1);
        QCOMPARE(m_client->discoveredPeers().first().userId, QString("user-2"));
        QCOMPARE(errors.count() > 0, errorSignal);
    }

    void failedRegistrationIsReported()
    {
        startClient();
        // The answer is valid JSON but not an object, so it holds no success to read, and the
        // registration counts as failed.
        m_server->setFault("/api/register", Fault::TopLevelArray);
        QSignalSpy registered(m_client.get(), &DiscoveryServerClient::registered);
        QSignalSpy errors(m_client.get(), &DiscoveryServerClient::error);
        registerDefault(*m_client);
        QVERIFY(registered.wait(5000));
        QCOMPARE(registered.first().first().toBool(), false);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QString("Failed to register with discovery server"));
    }

    void aMissingRegistrationIsSentAgain()
    {
        startClient();
        QSignalSpy registered(m_client.get(), &DiscoveryServerClient::registered);
        registerDefault(*m_client);
        QVERIFY(registered.wait(5000));
        // The server forgot the node: the self-check registers it again, unchanged.
        m_server = std::make_unique<DiscoveryTestServer>();
        // The new server knows no registrations and its log is empty, so the first registration
        // request in it is the repeated one.
        QVERIFY(m_server->listen());
        m_client->setServerUrl(m_server->url());
        // Called by name, so checkRegistration must stay a slot or be invokable; after a rename
        // this line would still compile and then fail at run time.
        QVERIFY(QMetaObject::invokeMethod(m_client.get(), "checkRegistration"));
        QVERIFY(registered.wait(5000));
        const QJsonObject body
            = QJsonDocument::fromJson(m_server->requestsTo("/api/register").first().body).object();
        QCOMPARE(body.value("userId").toString(), QString("user-1"));
        QCOMPARE(body.value("port").toInt(), 54322);
    }

    // Two clients, user-2 and user-3, each ask for a hole punch to user-1, which exists only as an
    // entry in the server; one check for user-1 must then report both.
    void holePunchCheckReportsEveryRequestInOrder()
    {
        startClient();
        m_server->addRegistration(registrationOf("user-1", 54322), "203.0.113.1");
        m_client->registerPeer("user-2", "B", {}, 54322, {}, 0, 0, 0, {}, {});
        QVERIFY(QTest::qWaitFor([this] { return !m_server->requestsTo("/api/register").isEmpty(); }, 5000));
        m_client->initiateHolePunch("user-1");
        // The spy can follow the call, because the answer is delivered only once the event loop
        // runs in wait.
        QSignalSpy initiated(m_client.get(), &DiscoveryServerClient::holePunchInitiated);
        QVERIFY(initiated.wait(5000));

        // The sender is not an argument of initiateHolePunch, so a second sender needs a second
        // client, registered under its own id.
        DiscoveryServerClient other;
        other.setApiKey(ApiKey);
        other.setServerUrl(m_server->url());
        other.registerPeer("user-3", "C", {}, 54322, {}, 0, 0, 0, {}, {});
        QVERIFY(QTest::qWaitFor([this] { return m_server->requestsTo("/api/register").size() == 2; }, 5000));
        other.initiateHolePunch("user-1");
        QVERIFY(QTest::qWaitFor(
            [this] { return m_server->requestsTo("/api/hole-punch/initiate").size() == 2; }, 5000));

        QSignalSpy requested(m_client.get(), &DiscoveryServerClient::holePunchRequested);
        // The id is an argument, so this client can ask on behalf of user-1 though it registered
        // as user-2.
        m_client->checkHolePunchRequests("user-1");
        QVERIFY(QTest::qWaitFor([&] { return requested.count() == 2; }, 5000));
        QCOMPARE(requested.at(0).at(1).toString(), QString("127.0.0.1"));
        QCOMPARE(requested.at(0).at(2).value<quint16>(), quint16(54322));
        // The senders must differ, so one request reported twice does not pass.
        QVERIFY(requested.at(0).at(0).toString() != requested.at(1).at(0).toString());
    }

    // The server here would answer a request with success, so the failed registration has to come
    // from the TLS handshake, where the client turns down a certificate that no known authority
    // has signed.
    void aSelfSignedServerIsRefused()
    {
        QTemporaryDir dir;
        QProcess openssl;
        // -nodes leaves the key without a passphrase, so QSslKey can read it from the file as it
        // is.
        openssl.start("openssl",
            { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem") });
        // waitForFinished is also false when openssl could not be started, so a machine without it
        // skips the test.
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
            QSKIP("openssl cannot make a certificate here");
        }
        QSslServer server;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate::fromPath(dir.filePath("cert.pem")).value(0));
        QFile keyFile(dir.filePath("key.pem"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        server.setSslConfiguration(configuration);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        int answered = 0;
        connect(&server, &QSslServer::pendingConnectionAvailable, this, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                // readyRead on these sockets means decrypted data, so the counter rises only after
                // a finished handshake.
                connect(socket, &QTcpSocket::readyRead, socket, [&answered, socket] {
                    ++answered;
                    // Content-Length must match the body, 16 bytes here; change both together.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"success\":true}");
                });
            }
        });

        DiscoveryServerClient client;
        client.setServerUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()));
        QSignalSpy registered(&client, &DiscoveryServerClient::registered);
        QSignalSpy errors(&client, &DiscoveryServerClient::error);
        registerDefault(client);
        QVERIFY(registered.wait(10000));
        QCOMPARE(registered.first().first().toBool(), false);
        QVERIFY(!errors.isEmpty());
        // Neither the registration nor the health check sent on setting the URL got as far as
        // HTTP.
        QCOMPARE(answered, 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestDiscoveryServerClient)
#include "tst_discoveryserverclient.moc"
