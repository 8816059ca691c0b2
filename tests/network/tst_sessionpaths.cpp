#include "discoverytestserver.h"
#include "fixtureaccounts.h"
#include "loopbacknode.h"
#include "network/discoveryserverclient.h"
#include "network/holepunchcoordinator.h"
#include "network/networkencryption.h"
#include "network/relayservice.h"
#include "network/udpreliablesocket.h"
#include "network/udpsessions.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>

// Paths to a peer without a TCP link of its own, between real network managers on loopback:
// a hole punch brokered by the test discovery server, and a relay hosted by a third node.
class TestSessionPaths : public QObject
{
    Q_OBJECT

private:
    static quint16 deadPort()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }

    static void useDiscoveryServer(LoopbackNode& node, const DiscoveryTestServer& server)
    {
        NetworkManager& manager = node.manager();
        manager.udpSessions()->setPort(0);
        manager.udpSessions()->setLoopbackDropped(false);
        manager.holePunching()->setPollInterval(200);
        manager.getDiscoveryClient()->setServerUrl(server.url());
        QVERIFY(manager.createSharedUdpSocket());
        manager.scheduleDiscoveryRegistration();
    }

    static bool connectVerified(LoopbackNode& a, LoopbackNode& b)
    {
        a.dial(b);
        return a.waitForPeer(b.userId(), true) && b.waitForPeer(a.userId(), true);
    }

    static QString connectionTypeOf(LoopbackNode& node, const QString& userId)
    {
        const auto record = node.manager().getPeerInfo(userId);
        return record ? record->connectionType : QString();
    }

    static bool waitForPath(
        LoopbackNode& node, const QString& userId, const QString& type, int timeoutMs = 15000)
    {
        return QTest::qWaitFor(
            [&] {
                return connectionTypeOf(node, userId) == type
                    && !node.manager().verifiedUserId(userId).isEmpty();
            },
            timeoutMs);
    }

    // Three nodes: source and target both linked to a relay-hosting node.
    struct RelayTriangle
    {
        LoopbackNode source { "alice" };
        LoopbackNode host { "carol" };
        LoopbackNode target { "bob" };
    };

    static bool prepare(RelayTriangle& nodes)
    {
        if (!connectVerified(nodes.source, nodes.host) || !connectVerified(nodes.target, nodes.host)) {
            return false;
        }
        // The host introduces the two to each other, and they dial: that direct link goes, so
        // the relay is the only path left.
        if (!nodes.source.waitForPeer(nodes.target.userId(), true)
            || !nodes.target.waitForPeer(nodes.source.userId(), true)) {
            return false;
        }
        nodes.source.manager().disconnectFromPeer(nodes.target.userId());
        nodes.target.manager().disconnectFromPeer(nodes.source.userId());
        if (!QTest::qWaitFor(
                [&] {
                    return !nodes.source.manager().isPeerConnected(nodes.target.userId())
                        && !nodes.target.manager().isPeerConnected(nodes.source.userId());
                },
                5000)) {
            return false;
        }
        nodes.host.manager().setRelayHostingEnabled(true);
        return QTest::qWaitFor(
            [&] {
                const auto record = nodes.source.manager().getPeerInfo(nodes.host.userId());
                return record && record->relayEnabled;
            },
            5000);
    }

private Q_SLOTS:
    void failedDialEndsInAVerifiedPunchedSession()
    {
        DiscoveryTestServer server;
        QVERIFY(server.listen());
        // No peer list: the nodes must not find each other's TCP port through it.
        server.setFault("/api/peers", DiscoveryTestServer::Fault::ServerError);
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        useDiscoveryServer(alice, server);
        useDiscoveryServer(bob, server);
        QVERIFY(QTest::qWaitFor([&] { return server.registrations().size() == 2; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return bob.manager().holePunching()->isPolling(); }, 5000));

        QElapsedTimer timer;
        timer.start();
        alice.manager().connectToPeer("127.0.0.1", deadPort(), bob.userId());
        QVERIFY(waitForPath(alice, bob.userId(), "udp-holepunch"));
        QVERIFY(waitForPath(bob, alice.userId(), "udp-holepunch"));
        qInfo() << "Punched session verified both ways after" << timer.elapsed() << "ms";
        // The session runs on loopback: alice reaches bob on the LAN, not over the Internet.
        const std::optional<PeerInfo> punched = alice.manager().getPeerInfo(bob.userId());
        QVERIFY(punched);
        QCOMPARE(alice.manager().connectionKindOf(*punched), PeerConnectionKind::Kind::Lan);
        QVERIFY(!punched->isInternet);
        // Application messages keep off UDP sessions.
        QVERIFY(!alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("over udp")));
        QCOMPARE(alice.manager().udpSessions()->sessionCount(), 1);
        // With a peer present the poll stops at its next tick.
        QVERIFY(QTest::qWaitFor([&] { return !bob.manager().holePunching()->isPolling(); }, 2000));

        // Alice closes the session: bob loses his only peer and listens for punches again.
        QSignalSpy lost(&bob.manager(), &NetworkManager::peerDisconnected);
        UdpSessions* sessions = alice.manager().udpSessions();
        sessions->session(sessions->sessionKeys().first())->disconnectFromHost();
        QVERIFY(lost.wait(5000));
        QCOMPARE(lost.first().first().toString(), alice.userId());
        QVERIFY(!bob.manager().isPeerConnected(alice.userId()));
        QVERIFY(bob.manager().holePunching()->isPolling());
    }

    void relayCarriesSealedMessagesBetweenVerifiedPeers()
    {
        RelayTriangle nodes;
        QVERIFY(prepare(nodes));
        QList<QJsonObject> forwarded;
        nodes.host.manager().relayService()->setForwardFilter([&](const QJsonObject& message, bool) {
            forwarded.append(message);
            return message;
        });

        nodes.source.manager().connectToPeer("127.0.0.1", deadPort(), nodes.target.userId());
        QVERIFY(waitForPath(nodes.source, nodes.target.userId(), "relay"));
        QVERIFY(waitForPath(nodes.target, nodes.source.userId(), "relay"));
        const std::optional<PeerInfo> relayed = nodes.source.manager().getPeerInfo(nodes.target.userId());
        QVERIFY(relayed);
        QCOMPARE(nodes.source.manager().connectionKindOf(*relayed), PeerConnectionKind::Kind::Relay);

        QVERIFY(nodes.source.manager().sendMessageToPeer(
            nodes.target.userId(), LoopbackNode::note("secret words")));
        QVERIFY(nodes.target.waitForNotes(1));
        QCOMPARE(nodes.target.notes.first().peerKey, nodes.source.userId());
        QCOMPARE(nodes.target.notes.first().verifiedUserId, nodes.source.userId());

        // The host saw session ids and ciphertext only.
        QVERIFY(!forwarded.isEmpty());
        for (const QJsonObject& message : std::as_const(forwarded)) {
            const QString type = message.value("payload").toObject().value("type").toString();
            QVERIFY2(type == "key_exchange" || type == "encrypted", qPrintable(type));
            const QByteArray text = QJsonDocument(message).toJson();
            QVERIFY(!text.contains("secret words"));
            QVERIFY(!text.contains(nodes.source.userId().toUtf8()));
        }
    }

    // Without a filter the host forwards sealed traffic as the text it came in: messages of
    // every size, sent as objects or as text, still arrive whole, in order and attributed, on
    // both ends.
    void relayedMessagesArriveWholeAndInOrder()
    {
        RelayTriangle nodes;
        QVERIFY(prepare(nodes));
        nodes.source.manager().connectToPeer("127.0.0.1", deadPort(), nodes.target.userId());
        QVERIFY(waitForPath(nodes.source, nodes.target.userId(), "relay"));
        QVERIFY(waitForPath(nodes.target, nodes.source.userId(), "relay"));

        QList<QJsonObject> sent;
        for (const int bytes : { 0, 1, 9 * 1024, 256 * 1024 }) {
            QByteArray payload(bytes, Qt::Uninitialized);
            for (int index = 0; index < bytes; ++index) {
                payload[index] = char(index * 7 + bytes);
            }
            QJsonObject message = LoopbackNode::note(QStringLiteral("size %1 \"quoted\" é").arg(bytes));
            message.insert("data", QString::fromLatin1(payload.toBase64()));
            sent.append(message);
            QVERIFY(sent.size() % 2 == 1
                    ? nodes.source.manager().sendMessageToPeer(nodes.target.userId(), message)
                    : nodes.source.manager().sendMessageTextToPeer(nodes.target.userId(),
                        QJsonDocument(message).toJson(QJsonDocument::Compact),
                        message.value("type").toString()));
        }
        QVERIFY(nodes.target.waitForNotes(int(sent.size()), 10000));
        for (qsizetype index = 0; index < sent.size(); ++index) {
            const PeerMessageBody& body = nodes.target.notes.at(index).body;
            QCOMPARE(body, sent.at(index));
            QCOMPARE(nodes.target.notes.at(index).verifiedUserId, nodes.source.userId());
            // A long Base64 text reaches the handler as the bytes it came in.
            const QByteArray data = sent.at(index).value("data").toString().toLatin1();
            if (data.size() >= LongTextJsonReader::MinimumLiftedBytes) {
                const std::optional<QByteArrayView> text = body.plainText(QLatin1String("data"));
                QVERIFY(text);
                QCOMPARE(text->toByteArray(), data);
            }
        }
        QVERIFY(nodes.target.manager().sendMessageToPeer(nodes.source.userId(), sent.last()));
        QVERIFY(nodes.source.waitForNotes(1, 10000));
        QCOMPARE(nodes.source.notes.first().body, sent.last());
        QCOMPARE(nodes.source.notes.first().peerKey, nodes.target.userId());
    }

    // A host sends a relayed envelope again, or holds one back: the target acts on nothing twice
    // and ends the session at the first envelope out of turn.
    void relayedEnvelopesOutOfTurnEndTheSession_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<int>("notesHeard");
        QTest::newRow("sent again later") << "repeat" << 1;
        QTest::newRow("held back") << "hold" << 0;
    }
    void relayedEnvelopesOutOfTurnEndTheSession()
    {
        QFETCH(QString, attack);
        QFETCH(int, notesHeard);
        RelayTriangle nodes;
        QVERIFY(prepare(nodes));
        bool armed = false;
        QJsonObject captured;
        nodes.host.manager().relayService()->setForwardFilter(
            [&](const QJsonObject& message, bool fromRequester) {
                const QJsonObject payload = message.value("payload").toObject();
                // Only the large note is taken; handshake envelopes are small.
                if (!armed || !fromRequester || payload.value("data").toString().size() < 4000) {
                    return message;
                }
                armed = false;
                captured = message;
                QJsonObject lost = message;
                lost.insert("sessionId", "held back");
                return attack == "hold" ? lost : message;
            });
        nodes.source.manager().connectToPeer("127.0.0.1", deadPort(), nodes.target.userId());
        QVERIFY(waitForPath(nodes.source, nodes.target.userId(), "relay"));
        QVERIFY(waitForPath(nodes.target, nodes.source.userId(), "relay"));

        armed = true;
        QVERIFY(nodes.source.manager().sendMessageToPeer(
            nodes.target.userId(), LoopbackNode::note(QString(4000, 'x'))));
        QVERIFY(QTest::qWaitFor([&] { return !captured.isEmpty(); }, 5000));
        if (attack == "repeat") {
            QVERIFY(nodes.target.waitForNotes(1));
            nodes.host.manager().sendMessageToPeer(nodes.target.userId(), captured);
        } else {
            QVERIFY(
                nodes.source.manager().sendMessageToPeer(nodes.target.userId(), LoopbackNode::note("after")));
        }
        QVERIFY(QTest::qWaitFor(
            [&] { return nodes.target.manager().relayService()->endpointSessionCount() == 0; }, 5000));
        QVERIFY(!nodes.target.manager().isPeerConnected(nodes.source.userId()));
        QTest::qWait(100);
        QCOMPARE(nodes.target.notes.size(), notesHeard);
    }

    void aHostSwappingTheKeysIsCaught()
    {
        RelayTriangle nodes;
        QVERIFY(prepare(nodes));
        // The classic attack: a key exchange of its own with each side, re-sealing everything.
        auto towardsSource = std::make_shared<NetworkEncryption>();
        auto towardsTarget = std::make_shared<NetworkEncryption>();
        QVERIFY(towardsSource->generateKeyPair());
        QVERIFY(towardsTarget->generateKeyPair());
        QList<QByteArray> read;
        nodes.host.manager().relayService()->setForwardFilter([&](const QJsonObject& message,
                                                                  bool fromRequester) {
            QJsonObject payload = message.value("payload").toObject();
            NetworkEncryption& facingSender = fromRequester ? *towardsSource : *towardsTarget;
            NetworkEncryption& facingReceiver = fromRequester ? *towardsTarget : *towardsSource;
            if (payload.value("type") == "key_exchange") {
                facingSender.computeSharedSecret(payload.value("pubkey").toString().toLatin1());
                payload.insert("pubkey", QString::fromLatin1(facingReceiver.getPublicKeyBase64()));
            } else {
                const QByteArray plain = facingSender.decrypt(payload.value("data").toString().toLatin1());
                read.append(plain);
                payload.insert("data",
                    QString::fromLatin1(facingReceiver.encrypt(plain, facingReceiver.takeSendCounter())));
            }
            QJsonObject altered = message;
            altered.insert("payload", payload);
            return altered;
        });
        nodes.source.manager().connectToPeer("127.0.0.1", deadPort(), nodes.target.userId());
        QVERIFY(QTest::qWaitFor([&] { return !read.isEmpty(); }, 10000));
        // The target refuses the source's proof and ends the session; the source loses it too.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return nodes.source.manager().relayService()->endpointSessionCount() == 0
                    && nodes.target.manager().relayService()->endpointSessionCount() == 0;
            },
            10000));
        QVERIFY(!nodes.target.manager().isPeerConnected(nodes.source.userId()));
        QVERIFY(!nodes.source.manager().isPeerConnected(nodes.target.userId()));
        QCOMPARE(nodes.host.manager().relayService()->forwardingPairCount(), 0);
    }

    void losingTheHostEndsTheSessionOnBothEnds()
    {
        auto nodes = std::make_unique<RelayTriangle>();
        QVERIFY(prepare(*nodes));
        nodes->source.manager().connectToPeer("127.0.0.1", deadPort(), nodes->target.userId());
        QVERIFY(waitForPath(nodes->source, nodes->target.userId(), "relay"));
        QVERIFY(waitForPath(nodes->target, nodes->source.userId(), "relay"));
        QSignalSpy sourceLost(&nodes->source.manager(), &NetworkManager::peerDisconnected);
        QSignalSpy targetLost(&nodes->target.manager(), &NetworkManager::peerDisconnected);

        nodes->host.manager().disconnectFromPeer(nodes->target.userId());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !nodes->source.manager().isPeerConnected(nodes->target.userId())
                    && !nodes->target.manager().isPeerConnected(nodes->source.userId());
            },
            5000));
        QVERIFY(sourceLost.contains(QVariantList { nodes->target.userId() }));
        QVERIFY(targetLost.contains(QVariantList { nodes->source.userId() }));
    }

    void aFloodOfRelayKeyExchangesStaysBounded()
    {
        RelayTriangle nodes;
        QVERIFY(prepare(nodes));
        QVERIFY(connectVerified(nodes.source, nodes.target));
        NetworkEncryption key;
        QVERIFY(key.generateKeyPair());
        for (int index = 0; index < 200; ++index) {
            nodes.host.manager().sendMessageToPeer(nodes.target.userId(),
                QJsonObject { { "type", "relay_data" },
                    { "sessionId", QStringLiteral("flood-%1").arg(index) },
                    { "payload",
                        QJsonObject { { "type", "key_exchange" },
                            { "pubkey", QString::fromLatin1(key.getPublicKeyBase64()) } } } });
        }
        // A note on the same link after the flood: once it is in, the flood has been handled.
        QVERIFY(nodes.host.manager().sendMessageToPeer(nodes.target.userId(), LoopbackNode::note("flood done")));
        QVERIFY(nodes.target.waitForNotes(1));
        QCOMPARE(nodes.target.manager().relayService()->endpointSessionCount(),
            RelayService::MaximumPendingSessionsPerHop);
        // The node keeps serving an honest peer.
        QVERIFY(nodes.source.manager().sendMessageToPeer(
            nodes.target.userId(), LoopbackNode::note("still there")));
        QVERIFY(nodes.target.waitForNotes(2));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSessionPaths)
#include "tst_sessionpaths.moc"
