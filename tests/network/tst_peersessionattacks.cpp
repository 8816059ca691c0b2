#include "core/cryptomanager.h"
#include "fixtureaccounts.h"
#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "network/peerframer.h"
#include "network/peermessagecodec.h"
#include "testchainbuilder.h"
#include "wireproxy.h"
#include "zirovatest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpSocket>

#include <memory>
#include <vector>

using Direction = WireProxy::Direction;

namespace {

// A raw connection from an address of its own on the loopback network.
std::unique_ptr<QTcpSocket> rawConnection(const QString& source, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(source), 0);
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The honest peer still gets in and is heard.
bool stillServes(LoopbackNode& node, LoopbackNode& honest)
{
    honest.dial(node);
    const int before = int(node.notes.size());
    return honest.waitForPeer(node.userId(), true)
        && honest.manager().sendMessageToPeer(node.userId(), LoopbackNode::note("still here"))
        && node.waitForNotes(before + 1);
}

// A thousand "user_info" frames that do not parse.
QByteArray malformedFlood()
{
    return QByteArray("{\"type\":\"user_info\",,}").repeated(1000);
}

// The node dials the other and both hold each other verified.
bool linkVerified(LoopbackNode& node, LoopbackNode& other)
{
    node.dial(other);
    return other.waitForPeer(node.userId(), true) && node.waitForPeer(other.userId(), true);
}

} // namespace

// What a node does when peers or someone on the path misbehave.
class TestPeerSessionAttacks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { LedgerTestFixture::installFixtureFounder(); }

    // A peer that asks a node for thousands of distinct ranges of its chain without waiting for
    // the answers draws the chain about once, not an answer per request: over the whole flood
    // the answers' bytes stay within 32 times the requests' bytes.
    void syncRequestFloodDrawsLittleMoreThanItAsks()
    {
        constexpr int ChainBlocks = 100;
        constexpr int Requests = 2000;
        LoopbackNode alice("alice");
        LoopbackNode mallory("carol");
        ZirovaCrypto::CryptoManager crypto;
        LedgerTestFixture fixture;
        BlockchainStorage* ledger = fixture.createInitializedStore("served", &alice.manager(), &crypto);
        QVERIFY(ledger && LedgerTestFixture::seedFixtureFounder(ledger));
        QObject blockOwner;
        TestChainBuilder builder(
            LedgerTestFixture::fixtureFounderUserId(), LedgerTestFixture::fixtureKeyPair("founder_test"));
        for (const ZirovaBlockchain::ZirovaBlock* block :
            builder.buildBlocks(ledger->getGenesisBlockHash(), 0, ChainBlocks, 1, "served", &blockOwner)) {
            QVERIFY(ledger->storeBlock(block, false, false));
        }

        qint64 answered = 0;
        int answers = 0;
        mallory.manager().registerMessageHandler("sync_response", &mallory, [&](const PeerMessage& message) {
            answered += compact(message.body).size();
            ++answers;
        });
        QVERIFY(linkVerified(mallory, alice));
        qint64 asked = 0;
        for (int index = 0; index < Requests; ++index) {
            const QJsonObject request { { "type", "sync_request" }, { "request_id", QString("flood-%1").arg(index) },
                { "start_block", 1 + index % ChainBlocks }, { "count", 100 } };
            asked += compact(request).size();
            QVERIFY(mallory.manager().sendMessageToPeer(alice.userId(), request));
        }
        // Until the answers stop coming (half a second without one), at most twenty seconds.
        QElapsedTimer elapsed;
        elapsed.start();
        int seen = -1;
        while (seen != answers && elapsed.elapsed() < 20000) {
            seen = answers;
            QTest::qWait(500);
        }
        qInfo("%d answers of %lld bytes to %lld bytes of requests", answers, answered, asked);
        QVERIFY(answers > 0);
        QVERIFY2(answered <= 32 * asked,
            qPrintable(QString("%1 answers of %2 bytes to %3 bytes of requests").arg(answers).arg(answered).arg(asked)));
        // Another peer catching up meanwhile is answered in full.
        LoopbackNode bob("bob");
        int bobsBlocks = -1;
        bob.manager().registerMessageHandler("sync_response", &bob, [&bobsBlocks](const PeerMessage& message) {
            bobsBlocks = int(message.body.value("blocks").toArray().size());
        });
        QVERIFY(linkVerified(bob, alice));
        QVERIFY(bob.manager().sendMessageToPeer(alice.userId(),
            QJsonObject { { "type", "sync_request" }, { "request_id", "honest" }, { "start_block", 1 },
                { "count", 100 } }));
        QTRY_COMPARE_WITH_TIMEOUT(bobsBlocks, ChainBlocks, 5000);
        fixture.destroyStore(ledger);
    }

    // Someone on the path runs a key exchange of its own with each side and passes the
    // introductions on. Neither side can tell it from a ledger that is behind a key replacement,
    // so nobody is banned; but neither takes the other as verified, so the intruder sees public
    // data only.
    void keySwappingIntruderGainsNoStanding()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        KeySwappingIntruder intruder;
        WireProxy proxy(bob.port(), QHostAddress("127.0.0.9"), std::ref(intruder));
        QSignalSpy bobRefused(&bob.manager(), &NetworkManager::peerRefused);
        alice.manager().connectToPeer("127.0.0.1", proxy.port(), bob.userId());

        QVERIFY(bob.waitForPeer(alice.userId(), false));
        QVERIFY(alice.waitForPeer(bob.userId(), false));
        QVERIFY(!intruder.readMessages.isEmpty());
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("through the intruder")));
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(bob.notes.last().verifiedUserId.isEmpty());
        QVERIFY(bob.manager().verifiedUserId(alice.userId()).isEmpty());
        QVERIFY(alice.manager().verifiedUserId(bob.userId()).isEmpty());
        QVERIFY(bobRefused.isEmpty());
    }

    void messagesAlteredOnThePathAreDropped_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::newRow("flipped byte in an envelope") << "tamper";
        // Large envelopes are opened away from the node's thread; the tag is checked all the same.
        QTest::newRow("flipped byte in a large envelope") << "tamper large";
        QTest::newRow("plain message after the session is ready") << "plain";
        QTest::newRow("second key exchange") << "rekey";
    }
    void messagesAlteredOnThePathAreDropped()
    {
        QFETCH(QString, attack);
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        bool tamperNext = false;
        WireProxy proxy(
            bob.port(), QHostAddress("127.0.0.10"), [&](Direction direction, const QByteArray& frame) {
                QByteArray out = frame;
                // Only the large note is altered; handshake messages may still be on their way.
                if (tamperNext && direction == Direction::ToTarget && frame.size() > 4000) {
                    tamperNext = false;
                    const qsizetype middle = out.size() / 2;
                    out[middle] = out.at(middle) == 'A' ? 'B' : 'A';
                }
                return QList<QByteArray> { out };
            });
        alice.manager().connectToPeer("127.0.0.1", proxy.port(), bob.userId());
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QVERIFY(alice.waitForPeer(bob.userId(), true));

        if (attack.startsWith("tamper")) {
            tamperNext = true;
            const int length = attack == "tamper large" ? 1100000 : 4000;
            QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note(QString(length, 'x'))));
        } else if (attack == "plain") {
            proxy.inject(Direction::ToTarget, compact(LoopbackNode::note("injected")));
        } else {
            proxy.inject(Direction::ToTarget,
                compact(QJsonObject {
                    { "type", "key_exchange" }, { "pubkey", QString(QByteArray(32, 'k').toBase64()) } }));
        }
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("genuine")));
        if (attack.startsWith("tamper")) {
            // The altered envelope is dropped, and the next one shows that one is missing: the
            // session ends without Bob hearing anything of it.
            QTRY_COMPARE_WITH_TIMEOUT(bob.manager().liveConnectionCount(), 0, 5000);
            QVERIFY(bob.notes.isEmpty());
            return;
        }
        // The session survives: the next genuine message still opens.
        QVERIFY(bob.waitForNotes(1));
        QTest::qWait(100);
        QCOMPARE(bob.notes.size(), 1);
        QCOMPARE(bob.notes.first().body.value("text").toString(), QString("genuine"));
    }

    // A key exchange sent into a ready session is refused whole: what it says of frames of bytes
    // changes nothing either, so a peer that never offered them is never sent one.
    void aRefusedKeyExchangeLeavesTheFramingAsItWas()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        alice.manager().setOffersByteFrames(false);
        int byteFramesToAlice = 0;
        WireProxy proxy(bob.port(), QHostAddress("127.0.0.12"), [&](Direction direction, const QByteArray& frame) {
            if (direction == Direction::ToDialler && frame.startsWith(PeerFramer::BinaryFrameMarker)) {
                ++byteFramesToAlice;
            }
            return QList<QByteArray> { frame };
        });
        alice.manager().connectToPeer("127.0.0.1", proxy.port(), bob.userId());
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        proxy.inject(Direction::ToTarget,
            compact(QJsonObject { { "type", "key_exchange" }, { "pubkey", QString(QByteArray(32, 'k').toBase64()) },
                { "byteFrames", 1 } }));
        // Alice's note comes behind the injected exchange: once Bob has it, he has judged that.
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("behind it")));
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(bob.manager().sendMessageWithDataToPeer(
            alice.userId(), QJsonObject { { "type", LoopbackNode::NoteType }, { "text", "back" } }, "bytes"));
        QVERIFY(alice.waitForNotes(1));
        QCOMPARE(alice.notes.first().body.value("data").toString(), QString::fromLatin1(QByteArray("bytes").toBase64()));
        QCOMPARE(byteFramesToAlice, 0);
    }

    // Someone on the path sends a captured envelope again, or holds one back: the peer acts on
    // nothing twice and ends the session at the first envelope out of turn.
    void envelopesOutOfTurnEndTheSession_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<int>("notesHeard");
        QTest::newRow("sent again") << "repeat" << 1;
        QTest::newRow("sent again later") << "repeat later" << 2;
        QTest::newRow("held back") << "hold" << 0;
    }
    void envelopesOutOfTurnEndTheSession()
    {
        QFETCH(QString, attack);
        QFETCH(int, notesHeard);
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        bool armed = false;
        QByteArray captured;
        WireProxy proxy(
            bob.port(), QHostAddress("127.0.0.11"), [&](Direction direction, const QByteArray& frame) {
                // Only the large note is taken; handshake messages may still be on their way.
                if (!armed || direction != Direction::ToTarget || frame.size() < 4000) {
                    return QList<QByteArray> { frame };
                }
                armed = false;
                captured = frame;
                if (attack == "repeat") {
                    return QList<QByteArray> { frame, frame };
                }
                return attack == "hold" ? QList<QByteArray>() : QList<QByteArray> { frame };
            });
        alice.manager().connectToPeer("127.0.0.1", proxy.port(), bob.userId());
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QVERIFY(alice.waitForPeer(bob.userId(), true));

        armed = true;
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note(QString(4000, 'x'))));
        QTRY_VERIFY_WITH_TIMEOUT(!captured.isEmpty(), 5000);
        // Sent again at once, the session may already be over when Alice sends this.
        const bool sent = alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("after"));
        QVERIFY(sent || attack == "repeat");
        if (attack == "repeat later") {
            QVERIFY(bob.waitForNotes(2));
            proxy.inject(Direction::ToTarget, captured);
        }
        QTRY_COMPARE_WITH_TIMEOUT(bob.manager().liveConnectionCount(), 0, 5000);
        QTest::qWait(100);
        QCOMPARE(bob.notes.size(), notesHeard);
    }

    void malformedFloodIsBannedWhileHonestPeersAreServed()
    {
        LoopbackNode bob("bob");
        LoopbackNode alice("alice");
        QSignalSpy refused(&bob.manager(), &NetworkManager::peerRefused);
        auto attacker = rawConnection("127.0.0.2", bob.port());
        QVERIFY(attacker->waitForConnected(2000));
        attacker->write(malformedFlood());
        QTRY_COMPARE_WITH_TIMEOUT(attacker->state(), QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(refused.count(), 1);

        // Banned: it cannot come back at once.
        auto again = rawConnection("127.0.0.2", bob.port());
        QVERIFY(again->waitForConnected(2000));
        QTRY_COMPARE_WITH_TIMEOUT(again->state(), QAbstractSocket::UnconnectedState, 5000);
        QVERIFY(stillServes(bob, alice));
    }

    void oversizedMessageClosesTheConnection()
    {
        LoopbackNode bob("bob");
        LoopbackNode alice("alice");
        bob.manager().setMaximumFrameBytes(64 * 1024);
        auto attacker = rawConnection("127.0.0.3", bob.port());
        QVERIFY(attacker->waitForConnected(2000));
        attacker->write("{\"type\":\"note\",\"text\":\"" + QByteArray(128 * 1024, 'x'));
        QTRY_COMPARE_WITH_TIMEOUT(attacker->state(), QAbstractSocket::UnconnectedState, 5000);
        QVERIFY(stillServes(bob, alice));
    }

    void connectionFloodIsCapped()
    {
        LoopbackNode bob("bob");
        LoopbackNode alice("alice");
        QSignalSpy refused(&bob.manager(), &NetworkManager::peerRefused);
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int index = 0; index < 200; ++index) {
            flood.push_back(rawConnection("127.0.0.4", bob.port()));
        }
        // Connections beyond the listen backlog arrive later, as their SYNs are retried.
        QTRY_VERIFY_WITH_TIMEOUT(refused.count() >= 100, 10000);
        QCOMPARE(bob.manager().liveConnectionCount(), PeerConnections::Limits().maximumPerAddress);
        QVERIFY(stillServes(bob, alice));
    }

    void peerListsAreTakenOnlyFromIntroducedPeers()
    {
        LoopbackNode bob("bob");
        LoopbackNode carol("carol");
        auto stranger = rawConnection("127.0.0.5", bob.port());
        QVERIFY(stranger->waitForConnected(2000));
        const QJsonObject list { { "type", "peer_list" },
            { "peers",
                QJsonArray { QJsonObject { { "userId", carol.userId() }, { "address", "127.0.0.1" },
                    { "port", carol.port() } } } } };
        stranger->write(compact(list));
        QTest::qWait(300);
        QVERIFY(!bob.manager().hasPendingConnectionForPeer(carol.userId()));
        QVERIFY(!carol.manager().isPeerConnected(bob.userId()));
    }

    void claimingAVerifiedPeersIdDoesNotDisplaceIt()
    {
        LoopbackNode bob("bob");
        LoopbackNode alice("alice");
        alice.dial(bob);
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        const QString aliceKey = bob.manager().resolvePeerKey(alice.userId());

        auto impostor = rawConnection("127.0.0.6", bob.port());
        QVERIFY(impostor->waitForConnected(2000));
        const PeerInfo real = *bob.manager().getPeerInfo(alice.userId());
        impostor->write(compact(QJsonObject { { "type", "user_info" }, { "userId", real.userId },
            { "deviceId", real.deviceId }, { "username", "alice" }, { "port", 1 } }));
        QTRY_COMPARE_WITH_TIMEOUT(impostor->state(), QAbstractSocket::UnconnectedState, 5000);
        QVERIFY(!bob.manager().verifiedUserId(aliceKey).isEmpty());
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("me")));
        QVERIFY(bob.waitForNotes(1));
        QCOMPARE(bob.notes.first().peerKey, aliceKey);
    }

    void rateLimitsCountPerConnection()
    {
        LoopbackNode bob("bob");
        LoopbackNode alice("alice");
        LoopbackNode carol("carol");
        alice.dial(bob);
        carol.dial(bob);
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QVERIFY(bob.waitForPeer(carol.userId(), true));
        const QString carolKey = bob.manager().resolvePeerKey(carol.userId());
        QSignalSpy lost(&bob.manager(), &LedgerNetwork::peerDisconnected);
        for (int message = 0; message < PeerBanList::MessageLimit; ++message) {
            QVERIFY(bob.manager().checkMessageRateLimit(carolKey, "version_announcement"));
        }
        QVERIFY(!bob.manager().checkMessageRateLimit(carolKey, "version_announcement"));
        QCOMPARE(lost.count(), 1);
        QCOMPARE(lost.first().at(0).toString(), carolKey);
        QVERIFY(bob.manager().isPeerBanned(carolKey));
        // Alice, counted on her own connection, is untouched.
        QVERIFY(bob.manager().checkMessageRateLimit(
            bob.manager().resolvePeerKey(alice.userId()), "version_announcement"));
        QVERIFY(bob.manager().isPeerConnected(alice.userId()));
        // She shares Carol's address, and her messages still arrive.
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("neighbour")));
        QVERIFY(bob.waitForNotes(1));

        // Carol's account is banned as itself: she cannot come back on a new connection.
        QSignalSpy refused(&bob.manager(), &NetworkManager::peerRefused);
        LoopbackNode carolAgain("carol");
        carolAgain.dial(bob);
        QTRY_VERIFY_WITH_TIMEOUT(!refused.isEmpty(), 5000);
        QCOMPARE(refused.last().at(1).toString(), QString("the account is banned"));
        QVERIFY(!bob.manager().isPeerConnected(carol.userId()));
    }

    // One address is often shared (a NAT, a host, a relay). A connection banned there before it
    // proved an account costs its neighbours nothing: the verified peer already connected from
    // the address is served, a new peer that proves its account is admitted, and only new
    // connections that prove none are refused.
    void aBanCostsNeighboursAtTheAddressNothing()
    {
        LoopbackNode bob("bob");
        LoopbackNode alice("alice");
        QVERIFY(linkVerified(alice, bob));
        QSignalSpy refused(&bob.manager(), &NetworkManager::peerRefused);
        auto attacker = rawConnection("127.0.0.1", bob.port());
        QVERIFY(attacker->waitForConnected(2000));
        attacker->write(malformedFlood());
        QTRY_COMPARE_WITH_TIMEOUT(attacker->state(), QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(refused.count(), 1);

        QVERIFY(bob.manager().isPeerConnected(alice.userId()));
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("still here")));
        QVERIFY(bob.waitForNotes(1));

        auto unproven = rawConnection("127.0.0.1", bob.port());
        QVERIFY(unproven->waitForConnected(2000));
        unproven->write(compact(QJsonObject { { "type", "user_info" }, { "userId", "someone" },
            { "deviceId", "somewhere" }, { "username", "someone" }, { "port", 1 } }));
        QTRY_COMPARE_WITH_TIMEOUT(unproven->state(), QAbstractSocket::UnconnectedState, 5000);
        QVERIFY(!bob.manager().isPeerConnected("someone"));

        LoopbackNode dave("dave");
        QVERIFY(linkVerified(dave, bob));
        QVERIFY(dave.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("new neighbour")));
        QVERIFY(bob.waitForNotes(2));
        QCOMPARE(bob.notes.last().body.value("text").toString(), QString("new neighbour"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerSessionAttacks)
#include "tst_peersessionattacks.moc"
