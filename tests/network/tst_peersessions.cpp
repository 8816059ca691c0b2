#include "core/cryptomanager.h"
#include "fixtureaccounts.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "testchainbuilder.h"
#include "wireproxy.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QMap>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <vector>

using ZirovaTest::fixtureUserId;

// Nodes of one process on loopback: the handshake, encryption and verification, the peer table,
// introductions, sending and gossip.
class TestPeerSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handshakeVerifiesAndEncryptsBothWays()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        QSignalSpy aliceConnected(&alice.manager(), &LedgerNetwork::peerConnected);
        QSignalSpy bobConnected(&bob.manager(), &LedgerNetwork::peerConnected);
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(fixtureUserId("bob"), true));
        QVERIFY(bob.waitForPeer(fixtureUserId("alice"), true));
        QCOMPARE(alice.manager().verifiedUserId(fixtureUserId("bob")), fixtureUserId("bob"));
        QVERIFY(alice.manager().isSessionEncrypted(fixtureUserId("bob")));
        QVERIFY(bob.manager().isSessionEncrypted(fixtureUserId("alice")));
        // The last segment of a message goes out at once on both ends, not after an
        // acknowledgement the far end may hold back.
        for (const auto& [node, peer] : { std::pair { &alice, "bob" }, std::pair { &bob, "alice" } }) {
            const std::optional<PeerInfo> record = node->manager().getPeerInfo(fixtureUserId(peer));
            QVERIFY(record && record->socket);
            QCOMPARE(record->socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
        }

        QVERIFY(alice.manager().sendMessageToPeer(fixtureUserId("bob"), LoopbackNode::note("to bob {\"}")));
        QVERIFY(bob.manager().sendMessageToPeer(fixtureUserId("alice"), LoopbackNode::note("to alice")));
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(alice.waitForNotes(1));
        const PeerMessage atBob = bob.notes.first();
        QCOMPARE(atBob.body.value("text").toString(), QString("to bob {\"}"));
        QVERIFY(atBob.encrypted);
        QCOMPARE(atBob.verifiedUserId, fixtureUserId("alice"));
        QVERIFY(alice.notes.first().encrypted);
        // Each side announces the other once, although "user_info" crosses three times.
        QCOMPARE(aliceConnected.count(), 1);
        QCOMPARE(bobConnected.count(), 1);
    }

    // Large envelopes are opened away from the node's thread; every message still arrives whole
    // and in the order it was sent, small ones behind large ones included, and those sent as
    // text among those sent as objects.
    void largeAndSmallMessagesArriveInOrder()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QStringList sent;
        for (int index = 0; index < 16; ++index) {
            const int length = index % 3 == 0 ? 10 : 1100000 + index;
            sent.append(QString::number(index) + QLatin1Char(':') + QString(length, QChar(u'a' + index % 26)));
            const QJsonObject note = LoopbackNode::note(sent.last());
            QVERIFY(index % 2 == 0
                    ? alice.manager().sendMessageToPeer(bob.userId(), note)
                    : alice.manager().sendMessageTextToPeer(bob.userId(),
                        QJsonDocument(note).toJson(QJsonDocument::Compact), note.value("type").toString()));
        }
        QVERIFY(bob.waitForNotes(int(sent.size()), 20000));
        for (qsizetype index = 0; index < sent.size(); ++index) {
            const PeerMessage& note = bob.notes.at(index);
            QCOMPARE(note.body.value("text").toString(), sent.at(index));
            QVERIFY(note.encrypted);
            QCOMPARE(note.verifiedUserId, alice.userId());
        }
    }

    // A peer that does not read gets no more once a cap of bytes waits for it; a message so
    // dropped must not have taken an envelope number, or the next one would arrive out of turn
    // and end the session.
    void messageDroppedForAPeerThatDoesNotReadLeavesNoGap()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        // Sealed on the node's thread, and, without the event loop, kept in the socket.
        const QJsonObject large = LoopbackNode::note(QString(900000, QChar(u'x')));
        int accepted = 0;
        for (int index = 0; index < 200; ++index) {
            if (!alice.manager().sendMessageToPeer(bob.userId(), large)) {
                break;
            }
            ++accepted;
        }
        QVERIFY(accepted > 0 && accepted < 200);
        QVERIFY(bob.waitForNotes(accepted, 60000));
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note(QStringLiteral("after"))));
        QVERIFY(bob.waitForNotes(accepted + 1));
        QCOMPARE(bob.notes.last().body.value("text").toString(), QStringLiteral("after"));
    }

    // What a peer sent just before it hung up is still handed on, large messages included,
    // though the hang-up is seen while they are still being opened.
    // A file's chunk goes to the handlers of its type as the bytes it came in, and not on the
    // bus, which would make a whole object of it; other messages still reach the bus.
    void chunksGoOnlyToTheirHandlers()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QList<QByteArray> chunks;
        QObject context;
        bob.manager().registerMessageHandler(
            QStringLiteral("attachment_chunk_response"), &context, [&chunks](const PeerMessage& message) {
                const std::optional<QByteArrayView> data = message.body.plainText(QLatin1String("data"));
                chunks.append(data ? data->toByteArray() : QByteArray());
            });
        QSignalSpy bus(&bob.manager(), &LedgerNetwork::messageReceived);
        const QByteArray base64 = QByteArray(64 * 1024, 'z').toBase64();
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(),
            QJsonObject { { "type", "attachment_chunk_response" }, { "data", QString::fromLatin1(base64) } }));
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note(QStringLiteral("after"))));
        // Messages are handed on in order: once the note is there, the chunk was too.
        QVERIFY(bob.waitForNotes(1));
        QCOMPARE(chunks, QList<QByteArray> { base64 });
        QStringList busTypes;
        for (const QList<QVariant>& arguments : std::as_const(bus)) {
            busTypes.append(arguments.at(1).toJsonObject().value("type").toString());
        }
        QVERIFY(busTypes.contains(QString::fromLatin1(LoopbackNode::NoteType)));
        QVERIFY(!busTypes.contains(QStringLiteral("attachment_chunk_response")));
    }

    // A message's bytes go raw, in frames of bytes, only where both ends offered to read such
    // frames; to a node from before them every frame is the JSON envelope, the bytes its
    // Base64. The handler gets the same bytes either way, and the frames that follow in the
    // same numbering still open.
    void dataGoesRawOnlyToNodesThatReadIt_data()
    {
        QTest::addColumn<bool>("aliceOffers");
        QTest::addColumn<bool>("bobOffers");
        QTest::newRow("both read frames of bytes") << true << true;
        QTest::newRow("the receiver does not") << true << false;
        QTest::newRow("the sender does not") << false << true;
    }
    void dataGoesRawOnlyToNodesThatReadIt()
    {
        QFETCH(bool, aliceOffers);
        QFETCH(bool, bobOffers);
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        alice.manager().setOffersByteFrames(aliceOffers);
        bob.manager().setOffersByteFrames(bobOffers);
        QList<QByteArray> framesToEach[2];
        WireProxy proxy(bob.port(), QHostAddress("127.0.0.10"), [&](WireProxy::Direction direction, const QByteArray& frame) {
            framesToEach[direction == WireProxy::Direction::ToTarget ? 0 : 1].append(frame);
            return QList<QByteArray> { frame };
        });
        alice.manager().connectToPeer("127.0.0.1", proxy.port(), bob.userId());
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QList<PeerMessage> chunks;
        QObject context;
        bob.manager().registerMessageHandler(QStringLiteral("attachment_chunk_response"), &context,
            [&chunks](const PeerMessage& message) { chunks.append(message); });
        QByteArray bytes(262144, Qt::Uninitialized);
        for (qsizetype index = 0; index < bytes.size(); ++index) {
            bytes[index] = char(index * 13 + index / 509);
        }
        const QJsonObject chunk { { "type", "attachment_chunk_response" }, { "chunkIndex", 2 } };
        QVERIFY(alice.manager().sendMessageWithDataToPeer(bob.userId(), chunk, bytes));
        QVERIFY(alice.manager().sendMessageWithDataToPeer(bob.userId(), chunk, QByteArray()));
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note(QStringLiteral("after"))));
        QVERIFY(bob.waitForNotes(1));
        QCOMPARE(chunks.size(), 2);
        const bool raw = aliceOffers && bobOffers;
        for (const PeerMessage& received : std::as_const(chunks)) {
            QVERIFY(received.encrypted);
            QCOMPARE(received.body.value("chunkIndex").toInt(), 2);
            QCOMPARE(received.body.rawData().has_value(), raw);
        }
        QCOMPARE(chunks.at(0).body.value("data").toString(), QString::fromLatin1(bytes.toBase64()));
        QCOMPARE(chunks.at(1).body.value("data").toString(), QString());
        if (raw) {
            QCOMPARE(*chunks.at(0).body.rawData(), bytes);
        }
        // What crossed the wire, either way: frames of bytes only where both ends offered them.
        for (const QList<QByteArray>& frames : framesToEach) {
            const bool anyByteFrame = std::any_of(frames.cbegin(), frames.cend(),
                [](const QByteArray& frame) { return frame.startsWith(PeerFramer::BinaryFrameMarker); });
            QCOMPARE(anyByteFrame, raw);
        }
    }

    void messagesSentJustBeforeHangingUpArrive()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        bool holding = false;
        QList<QByteArray> held;
        WireProxy proxy(bob.port(), QHostAddress("127.0.0.10"), [&](WireProxy::Direction direction, const QByteArray& frame) {
            if (holding && direction == WireProxy::Direction::ToTarget) {
                held.append(frame);
                return QList<QByteArray>();
            }
            return QList<QByteArray> { frame };
        });
        alice.manager().connectToPeer("127.0.0.1", proxy.port(), bob.userId());
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        holding = true;
        QStringList sent;
        for (int index = 0; index < 6; ++index) {
            sent.append(QString::number(index) + QLatin1Char(':') + QString(1100000, QChar(u'h')));
            QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note(sent.last())));
        }
        // The node's own periodic messages may be held beside the six; they go through too.
        QTRY_VERIFY(held.size() >= sent.size());
        // All of it at once, and the end of the connection right behind it.
        proxy.inject(WireProxy::Direction::ToTarget, held.join());
        proxy.hangUp(WireProxy::Direction::ToTarget);
        QVERIFY(bob.waitForNotes(int(sent.size()), 20000));
        for (qsizetype index = 0; index < sent.size(); ++index) {
            QCOMPARE(bob.notes.at(index).body.value("text").toString(), sent.at(index));
        }
        QTRY_VERIFY(!bob.manager().isPeerConnected(alice.userId()));
    }

    void peersWithoutProvenAccountsStayUnverified_data()
    {
        QTest::addColumn<QString>("account");
        QTest::newRow("nobody logged in") << QString();
        QTest::newRow("account unknown to the ledger") << QString("carol");
    }
    void peersWithoutProvenAccountsStayUnverified()
    {
        QFETCH(QString, account);
        LoopbackNode stranger(account);
        LoopbackNode bob("bob");
        if (!account.isEmpty()) {
            // Bob's ledger does not know this account yet.
            bob.manager().setAccountKeyLookup([](const QString& userId) {
                return userId == fixtureUserId("carol") ? QString()
                                                        : ZirovaTest::fixtureAccountPublicKey(userId);
            });
        }
        stranger.dial(bob);
        QVERIFY(bob.waitForPeer(stranger.userId(), false));
        QVERIFY(stranger.waitForPeer(bob.userId(), true));
        QVERIFY(bob.manager().verifiedUserId(stranger.userId()).isEmpty());
        QVERIFY(bob.manager().isSessionEncrypted(stranger.userId()));
        QVERIFY(stranger.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("hello")));
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(bob.notes.first().verifiedUserId.isEmpty());
        QCOMPARE(bob.notes.first().peerKey, bob.manager().resolvePeerKey(stranger.userId()));
    }

    void newcomerLearnsAndDialsTheOtherPeers()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        LoopbackNode carol("carol");
        alice.dial(bob);
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        // Carol only dials Bob; Bob's peer list brings her to Alice.
        carol.dial(bob);
        QVERIFY(carol.waitForPeer(bob.userId(), true));
        QVERIFY(carol.waitForPeer(alice.userId(), true));
        QVERIFY(alice.waitForPeer(carol.userId(), true));

        alice.manager().broadcastMessage(LoopbackNode::note("to everyone"));
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(carol.waitForNotes(1));
        QCOMPARE(alice.manager().getConnectedPeers().size(), 2);
    }

    // A node dials introduced peers only while its connections and the dials under way leave
    // room under its limit: a dial beyond it would connect only to be dropped.
    void introducedPeersAreDialledOnlyWithinTheLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("dialled");
        QTest::newRow("at the limit") << 1 << 0;
        QTest::newRow("room for one more") << 2 << 1;
        QTest::newRow("room for all") << 8 << 3;
    }

    void introducedPeersAreDialledOnlyWithinTheLimit()
    {
        QFETCH(int, limit);
        QFETCH(int, dialled);
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        PeerConnections::Limits limits;
        limits.maximumConnections = limit;
        bob.manager().setConnectionLimits(limits);
        bob.dial(alice);
        QVERIFY(alice.waitForPeer(bob.userId(), true));

        // Listeners that count the connections they are offered; Alice introduces them to Bob.
        std::vector<std::unique_ptr<QTcpServer>> listeners;
        int offered = 0;
        QJsonArray introduced;
        for (int index = 0; index < 3; ++index) {
            auto listener = std::make_unique<QTcpServer>();
            QVERIFY(listener->listen(QHostAddress::LocalHost));
            connect(listener.get(), &QTcpServer::newConnection, listener.get(), [&offered, server = listener.get()] {
                while (QTcpSocket* socket = server->nextPendingConnection()) {
                    ++offered;
                    socket->deleteLater();
                }
            });
            introduced.append(QJsonObject { { "userId", QStringLiteral("introduced-%1").arg(index) },
                { "username", QStringLiteral("peer %1").arg(index) }, { "address", "127.0.0.1" },
                { "port", listener->serverPort() } });
            listeners.push_back(std::move(listener));
        }
        QVERIFY(alice.manager().sendMessageToPeer(
            bob.userId(), QJsonObject { { "type", "peer_list" }, { "peers", introduced } }));
        QTRY_COMPARE_WITH_TIMEOUT(offered, dialled, 5000);
        // Nothing more follows.
        QTest::qWait(300);
        QCOMPARE(offered, dialled);
        QVERIFY(bob.manager().isPeerConnected(alice.userId()));
    }

    // Ledgers behind real sessions: a transaction from a node that no validator's node is
    // linked to crosses the node in between. Alice and Carol keep one connection each, so the
    // peer lists Bob hands out link them to nobody else.
    void transactionsCrossANodeOnRealSessions()
    {
        LedgerTestFixture::installFixtureFounder();
        LedgerTestFixture fixture;
        ZirovaCrypto::CryptoManager crypto;
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        LoopbackNode carol("carol");
        PeerConnections::Limits single;
        single.maximumConnections = 1;
        alice.manager().setConnectionLimits(single);
        carol.manager().setConnectionLimits(single);
        QMap<QString, BlockchainStorage*> ledgers;
        for (LoopbackNode* node : { &alice, &bob, &carol }) {
            BlockchainStorage* ledger = fixture.createInitializedStore(node->userId(), &node->manager(), &crypto);
            QVERIFY(ledger);
            QVERIFY(LedgerTestFixture::seedFixtureFounder(ledger));
            ledgers.insert(node->userId(), ledger);
        }
        bob.dial(alice);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        carol.dial(bob);
        QVERIFY(bob.waitForPeer(carol.userId(), true));

        TestChainBuilder founder(
            LedgerTestFixture::fixtureFounderUserId(), LedgerTestFixture::fixtureKeyPair("founder_test"));
        const ZirovaBlockchain::Transaction made
            = founder.makeTransaction("line", 0, QDateTime::currentDateTimeUtc().addSecs(-60));
        BlockchainStorage* carolLedger = ledgers.value(carol.userId());
        QVERIFY(carolLedger->storeTransaction(made, BlockchainStorage::ValidateOnly));
        QJsonObject message = carolLedger->transactionToJson(made);
        message.insert("type", "transaction");
        carol.manager().broadcastUpdateMessage(message);

        QTRY_VERIFY_WITH_TIMEOUT(ledgers.value(alice.userId())->hasTransaction(made.transactionId), 10000);
        QVERIFY(ledgers.value(bob.userId())->hasTransaction(made.transactionId));
        QVERIFY(!alice.manager().isPeerConnected(carol.userId()));
    }

    // The handshake tells each side the other's log-upload offer: a newcomer always learns it
    // ("log_upload_offer" after the introductions), and the peer's own offer is reported.
    void handshakeTellsTheLogUploadOffer()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        QList<bool> offersAtBob;
        QList<bool> offersAtAlice;
        bob.manager().registerMessageHandler(
            QStringLiteral("log_upload_offer"), &bob, [&](const PeerMessage& message) {
                offersAtBob.append(message.body.value("available").toBool());
            });
        alice.manager().registerMessageHandler(
            QStringLiteral("log_upload_offer"), &alice, [&](const PeerMessage& message) {
                offersAtAlice.append(message.body.value("available").toBool());
            });
        QSignalSpy offerSeenByBob(&bob.manager(), &NetworkManager::logUploadOfferChanged);
        // Switched on before any peer is connected: nobody hears of it yet.
        alice.manager().setLogUploadOfferEnabled(true);
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QTRY_VERIFY_WITH_TIMEOUT(offersAtBob.contains(true), 5000);
        QVERIFY(!offersAtBob.contains(false));
        // Bob offers nothing, and says so once Alice is new to him.
        QTRY_VERIFY_WITH_TIMEOUT(!offersAtAlice.isEmpty(), 5000);
        QVERIFY(!offersAtAlice.contains(true));
        QTRY_COMPARE_WITH_TIMEOUT(offerSeenByBob.count(), 1, 5000);
        QCOMPARE(offerSeenByBob.first().at(1).toBool(), true);
        QVERIFY(bob.manager().getPeerInfo(alice.userId())->logUploadOffer);
        QCOMPARE(bob.manager().requestLogUploadFromOptedInPeers(), 1);
    }

    void disconnectAndReconnect()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        alice.dial(bob);
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QSignalSpy bobLost(&bob.manager(), &LedgerNetwork::peerDisconnected);
        QSignalSpy aliceLost(&alice.manager(), &LedgerNetwork::peerDisconnected);

        alice.manager().disconnectFromPeer(bob.userId());
        QVERIFY(bobLost.wait(5000) || bobLost.count() == 1);
        QCOMPARE(aliceLost.count(), 1);
        QVERIFY(!alice.manager().isPeerConnected(bob.userId()));
        QTRY_VERIFY(!bob.manager().isPeerConnected(alice.userId()));
        QTRY_COMPARE(bob.manager().liveConnectionCount(), 0);

        alice.dial(bob);
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("again")));
        QVERIFY(bob.waitForNotes(1));
    }

    void nodesThatDialEachOtherAtOnceKnowWhoSpeaks()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        alice.dial(bob);
        bob.dial(alice);
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QTRY_COMPARE(alice.manager().liveConnectionCount(), 2);
        QTRY_COMPARE(bob.manager().liveConnectionCount(), 2);

        // Each sends on the connection its record names, which need not be the one the other
        // side's record names; both connections proved the same accounts.
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("from alice")));
        QVERIFY(bob.manager().sendMessageToPeer(alice.userId(), LoopbackNode::note("from bob")));
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(alice.waitForNotes(1));
        QCOMPARE(bob.notes.first().verifiedUserId, alice.userId());
        QCOMPARE(alice.notes.first().verifiedUserId, bob.userId());
    }

    void aLinkRetiredAfterLoginKeepsNoTraceOfTheNodeId()
    {
        // Carol dials Alice before logging in, so the link first speaks for her node id.
        LoopbackNode alice("alice");
        LoopbackNode carol;
        const QString carolNode = carol.userId();
        const QString carolId = ZirovaTest::fixtureUserId("carol");
        carol.dial(alice);
        QVERIFY(alice.waitForPeer(carolNode, false));
        QVERIFY(carol.waitForPeer(alice.userId(), true));
        QPointer<QTcpSocket> early = alice.manager().getPeerInfo(carolNode)->socket;
        QVERIFY(early);

        // Her login's re-introduction on that link, and a note she sends on it, reach Alice only
        // after a second link, which Alice dialled, has introduced the account. Both ends then
        // keep one of the two links (their session keys choose which) and retire the other.
        early->blockSignals(true);
        QVERIFY(carol.manager().setAccountIdentity(carolId, ZirovaTest::fixtureKeyPair("carol")));
        QVERIFY(carol.manager().sendMessageToPeer(alice.userId(), LoopbackNode::note("on the first link")));
        alice.dial(carol);
        QVERIFY(alice.waitForPeer(carolId, true));
        early->blockSignals(false);
        Q_EMIT early->readyRead();

        // What arrives on the first link is Carol's, not her node id's: no record of the node id
        // is left to take it, nor to keep the retired link open past its grace.
        QVERIFY(alice.waitForNotes(1));
        QCOMPARE(alice.notes.first().verifiedUserId, carolId);
        QVERIFY(!alice.manager().getPeerInfo(carolNode));
        QVERIFY(alice.waitForPeer(carolId, true));
        QTRY_COMPARE_WITH_TIMEOUT(alice.manager().liveConnectionCount(), 1, 6000);
        QTRY_COMPARE(carol.manager().liveConnectionCount(), 1);
        QVERIFY(carol.manager().sendMessageToPeer(alice.userId(), LoopbackNode::note("after login")));
        QVERIFY(alice.waitForNotes(2));
        QCOMPARE(alice.notes.last().verifiedUserId, carolId);
    }

    void shutDownClosesConnectionsWithoutAnnouncing()
    {
        LoopbackNode bob("bob");
        auto alice = std::make_unique<LoopbackNode>("alice");
        alice->dial(bob);
        QVERIFY(bob.waitForPeer(alice->userId(), true));
        QVERIFY(alice->waitForPeer(bob.userId(), true));
        QSignalSpy aliceLost(&alice->manager(), &LedgerNetwork::peerDisconnected);
        QSignalSpy bobLost(&bob.manager(), &LedgerNetwork::peerDisconnected);
        alice.reset();
        QCOMPARE(aliceLost.count(), 0);
        QVERIFY(bobLost.wait(5000));
        QVERIFY(!bob.manager().isPeerConnected(ZirovaTest::fixtureUserId("alice")));
    }

    void singletonKeepsItsFirstInstance()
    {
        QObject firstOwner;
        QObject secondOwner;
        QVERIFY(!NetworkManager::instance());
        NetworkManager::createInstance(&firstOwner);
        NetworkManager* first = NetworkManager::instance();
        QVERIFY(first);
        NetworkManager::createInstance(&secondOwner);
        QCOMPARE(NetworkManager::instance(), first);
        QCOMPARE(first->parent(), &firstOwner);
        NetworkManager::destroyInstance();
        QVERIFY(!NetworkManager::instance());
        NetworkManager::destroyInstance();
        QVERIFY(firstOwner.children().isEmpty());
    }

    void busyPortIsReportedAndASecondStartKeepsTheServer()
    {
        NetworkManager first;
        first.setPortMappingEnabled(false);
        QVERIFY(first.startServerOn(QHostAddress::LocalHost, 0));
        const quint16 port = first.serverPort();
        QSignalSpy firstStatus(&first, &NetworkManager::connectionStatusChanged);
        QVERIFY(first.startServerOn(QHostAddress::LocalHost, 0));
        QCOMPARE(first.serverPort(), port);
        QVERIFY(firstStatus.isEmpty());

        NetworkManager second;
        second.setPortMappingEnabled(false);
        QSignalSpy secondStatus(&second, &NetworkManager::connectionStatusChanged);
        QSignalSpy secondError(&second, &NetworkManager::serverError);
        QVERIFY(!second.startServerOn(QHostAddress::LocalHost, port));
        QCOMPARE(secondStatus.size(), 1);
        QCOMPARE(secondStatus.first().at(0).toBool(), false);
        QCOMPARE(secondError.size(), 1);
        QVERIFY(secondError.first().at(0).toString().contains(QString::number(port)));
    }

    void overlayCandidatesAreDialledAtMostOnceAMinute()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        // Without a running overlay of its own the node cannot reach overlay addresses.
        alice.manager().considerOverlayCandidate(bob.userId(), { "127.0.0.1" }, bob.port());
        QVERIFY(!alice.manager().hasPendingConnectionForPeer(bob.userId()));
        QVERIFY(QMetaObject::invokeMethod(&alice.manager(), "onOverlayAvailabilityChanged", Q_ARG(bool, true)));
        QVERIFY(QMetaObject::invokeMethod(
            &alice.manager(), "onOverlayAddressesChanged", Q_ARG(QList<QString>, { QStringLiteral("127.0.0.9") })));
        // A list holding the node's own overlay address would dial the node itself.
        alice.manager().considerOverlayCandidate(bob.userId(), { "127.0.0.9", "127.0.0.1" }, bob.port());
        QVERIFY(!alice.manager().hasPendingConnectionForPeer(bob.userId()));
        // Nothing listens at the first address; the dial moves on to the next one.
        alice.manager().considerOverlayCandidate(bob.userId(), { " ", "127.0.0.7", "127.0.0.1" }, bob.port());
        QVERIFY(alice.waitForPeer(bob.userId(), true));

        const QString carolId = fixtureUserId("carol");
        alice.manager().considerOverlayCandidate(carolId, { "127.0.0.8" }, 1);
        QVERIFY(alice.manager().hasPendingConnectionForPeer(carolId));
        QTRY_VERIFY(!alice.manager().hasPendingConnectionForPeer(carolId));
        alice.manager().considerOverlayCandidate(carolId, { "127.0.0.8" }, 1);
        QVERIFY(!alice.manager().hasPendingConnectionForPeer(carolId));
    }

    void silentConnectionsAreClosed()
    {
        LoopbackNode bob("bob");
        bob.manager().setHandshakeTimeout(300);
        // With no connection owing its introduction the deadline check sleeps; each new
        // connection wakes it again.
        QVERIFY(!bob.manager().isWatchingHandshakes());
        for (int round = 0; round < 2; ++round) {
            QTcpSocket silent;
            silent.connectToHost(QHostAddress::LocalHost, bob.port());
            QVERIFY(silent.waitForConnected(2000));
            QTRY_COMPARE(bob.manager().liveConnectionCount(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 5000);
            QCOMPARE(bob.manager().liveConnectionCount(), 0);
            QTRY_VERIFY(!bob.manager().isWatchingHandshakes());
        }
    }

    void announcementsAreHeldBackButLedgerTrafficIsNot()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        int transactions = 0;
        int announcements = 0;
        bob.manager().registerMessageHandler(
            "transaction", &bob, [&](const PeerMessage&) { ++transactions; });
        bob.manager().registerMessageHandler(
            "version_announcement", &bob, [&](const PeerMessage&) { ++announcements; });

        const QJsonObject announcement { { "type", "version_announcement" } };
        QVERIFY(alice.manager().sendMessageToPeerWithBroadcastFallback("nobody-known", announcement));
        QVERIFY(!alice.manager().sendMessageToPeerWithBroadcastFallback("nobody-known", announcement));
        for (int index = 0; index < 5; ++index) {
            alice.manager().broadcastUpdateMessage(QJsonObject { { "type", "transaction" }, { "n", index } });
        }
        QTRY_COMPARE(transactions, 5);
        QCOMPARE(announcements, 1);
    }

    void gossipNamingATargetGoesOnlyThere()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        LoopbackNode carol("carol");
        alice.dial(bob);
        alice.dial(carol);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(alice.waitForPeer(carol.userId(), true));
        // "peerId" names the sender here, as in most messages; it does not make a target.
        QJsonObject note = LoopbackNode::note("for carol");
        note.insert("peerId", alice.userId());
        note.insert("targetPeer", carol.userId());
        alice.manager().broadcastUpdateMessage(note);
        QVERIFY(carol.waitForNotes(1));
        QJsonObject fromSender = LoopbackNode::note("for all");
        fromSender.insert("peerId", bob.userId());
        alice.manager().broadcastUpdateMessage(fromSender);
        QVERIFY(carol.waitForNotes(2));
        QVERIFY(bob.waitForNotes(1));
        QCOMPARE(bob.notes.first().body.value("text").toString(), QString("for all"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerSessions)
#include "tst_peersessions.moc"
