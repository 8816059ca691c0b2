#include "fixtureaccounts.h"
#include "ledgerkeys.h"
#include "loopbacknode.h"
#include "network/relayservice.h"
#include "network/udpreliablesocket.h"
#include "network/udpsessions.h"
#include "zirovatest.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTcpServer>

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

// Carol's sessions with Bob, who judges her proofs against what his ledger holds, over each
// kind of path: a TCP link, a reliable-UDP session (both ends open it, as a hole punch does),
// or a relay hosted by Alice.
class PathBed
{
public:
    explicit PathBed(const QString& path)
        : m_path(path)
    {
        ledger.installOn(bob.manager());
        bob.manager().setAdminVerifier([this](const QString& userId) { return userId == carol.userId(); });
    }

    // Opens the path; false when the two cannot get as far as exchanging their introductions.
    bool open()
    {
        if (m_path == "tcp") {
            carol.dial(bob);
            return true;
        }
        if (m_path == "udp") {
            for (LoopbackNode* node : { &carol, &bob }) {
                node->manager().udpSessions()->setPort(0);
                node->manager().udpSessions()->setLoopbackDropped(false);
                if (!node->manager().udpSessions()->createSharedSocket(QHostAddress::LocalHost)) {
                    return false;
                }
            }
            const auto portOf = [](LoopbackNode& node) { return node.manager().udpSessions()->boundPort(); };
            return carol.manager().udpSessions()->openSession("127.0.0.1", portOf(bob))
                && bob.manager().udpSessions()->openSession("127.0.0.1", portOf(carol));
        }
        host = std::make_unique<LoopbackNode>("alice");
        for (LoopbackNode* node : { &carol, &bob }) {
            node->dial(*host);
            if (!node->waitForPeer(host->userId(), true) || !host->waitForPeer(node->userId(), true)) {
                return false;
            }
        }
        // Alice introduces the two to each other and they dial: that link goes, so the relay
        // is the only path left.
        // Bob need not be able to verify Carol yet: her key may be missing from his ledger.
        if (!carol.waitForPeer(bob.userId(), false) || !bob.waitForPeer(carol.userId(), false)) {
            return false;
        }
        carol.manager().disconnectFromPeer(bob.userId());
        bob.manager().disconnectFromPeer(carol.userId());
        // Both may have dialled: a second link lingers a moment before it closes.
        if (!QTest::qWaitFor(
                [this] {
                    return carol.manager().liveConnectionCount() == 1
                        && bob.manager().liveConnectionCount() == 1;
                },
                8000)) {
            return false;
        }
        host->manager().setRelayHostingEnabled(true);
        if (!QTest::qWaitFor(
                [this] {
                    const auto record = carol.manager().getPeerInfo(host->userId());
                    return record && record->relayEnabled;
                },
                5000)) {
            return false;
        }
        carol.manager().initiateRelaySession(bob.userId());
        return true;
    }

    // Bob holds a session with Carol whose introduction has arrived, verified or not.
    bool waitForIntroduction()
    {
        return QTest::qWaitFor(
            [this] {
                const bool carolHeard = m_path == "tcp" ? bob.manager().isPeerConnected(carol.userId())
                    : m_path == "udp"                   ? bob.manager().udpSessions()->sessionCount() == 1
                                      : bob.manager().relayService()->endpointSessionCount() == 1;
                // Carol saw Bob's proof, which Bob sends once he has her introduction.
                return carolHeard && !carol.manager().verifiedUserId(bob.userId()).isEmpty();
            },
            10000);
    }

    // Carol's open sessions with Bob of the path under test.
    int sessionCount()
    {
        if (m_path == "tcp") {
            return bob.manager().liveConnectionCount() - (host ? 1 : 0);
        }
        return m_path == "udp" ? bob.manager().udpSessions()->sessionCount()
                               : bob.manager().relayService()->endpointSessionCount();
    }

    // Carol switches Bob's extra diagnostics on, as only an administrator's verified session may:
    // whether Bob took the command.
    bool commandTaken()
    {
        QSignalSpy taken(&bob.manager(), &NetworkManager::adminVerboseLoggingChanged);
        const QJsonObject command = carol.manager().signAdministratorCommand(
            { { "type", "admin_verbose_logging" }, { "enabled", true }, { "adminName", "carol" } });
        const int notesBefore = int(bob.notes.size());
        if (m_path == "udp") {
            UdpSessions* sessions = carol.manager().udpSessions();
            if (sessions->sessionCount() == 0) {
                return false;
            }
            UdpReliableSocket* session = sessions->session(sessions->sessionKeys().first());
            sessions->sendMessage(session, command);
            sessions->sendMessage(session, LoopbackNode::note("after the command"));
        } else if (!carol.manager().sendMessageToPeer(bob.userId(), command)
            || !carol.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("after the command"))) {
            return false;
        }
        // The note behind it arrives, unless the session no longer carries anything.
        const bool carried = bob.waitForNotes(notesBefore + 1, 2000);
        return carried && taken.size() == 1;
    }

    LedgerKeys ledger;
    LoopbackNode carol { "carol" };
    LoopbackNode bob { "bob" };
    std::unique_ptr<LoopbackNode> host;

private:
    QString m_path;
};

void addPaths()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("tcp link") << QString("tcp");
    QTest::newRow("reliable-udp session") << QString("udp");
    QTest::newRow("relay session") << QString("relay");
}

} // namespace

// A session's standing follows the key the ledger holds for its account, on every kind of path:
// a proof whose key has not arrived waits for it, and a session proven under a key the ledger
// then replaces loses its standing at once.
class TestSessionKeyChange : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aProofWaitsForItsKeyOnEveryPath_data() { addPaths(); }
    void aProofWaitsForItsKeyOnEveryPath()
    {
        QFETCH(QString, path);
        PathBed bed(path);
        const QString carolId = bed.carol.userId();
        bed.ledger.registerKey(carolId, QString());
        QVERIFY(bed.open());
        QVERIFY(bed.waitForIntroduction());
        QTest::qWait(200);
        QVERIFY(bed.bob.manager().verifiedUserId(carolId).isEmpty());
        QCOMPARE(bed.sessionCount(), 1);
        QVERIFY(!bed.commandTaken());

        QSignalSpy refused(&bed.bob.manager(), &NetworkManager::peerRefused);
        bed.ledger.registerKey(carolId, "carol");
        bed.bob.manager().recheckSessionProofs(carolId);
        QCOMPARE(bed.bob.manager().verifiedUserId(carolId), carolId);
        QCOMPARE(bed.sessionCount(), 1);
        QVERIFY(bed.commandTaken());
        QCOMPARE(bed.bob.notes.last().verifiedUserId, carolId);
        QVERIFY(refused.isEmpty());
    }

    void aSessionProvenUnderAReplacedKeyLosesItsStanding_data() { addPaths(); }
    void aSessionProvenUnderAReplacedKeyLosesItsStanding()
    {
        QFETCH(QString, path);
        PathBed bed(path);
        const QString carolId = bed.carol.userId();
        QVERIFY(bed.open());
        QVERIFY(bed.waitForIntroduction());
        QVERIFY(QTest::qWaitFor([&] { return !bed.bob.manager().verifiedUserId(carolId).isEmpty(); }, 5000));
        QVERIFY(bed.commandTaken());

        // Word of an unrelated change to her identity row changes nothing.
        bed.bob.manager().recheckSessionProofs(carolId);
        QCOMPARE(bed.bob.manager().verifiedUserId(carolId), carolId);

        // An administrator reset her account to another key pair (Alice's stands in for it).
        QSignalSpy refused(&bed.bob.manager(), &NetworkManager::peerRefused);
        bed.ledger.registerKey(carolId, "alice");
        bed.bob.manager().recheckSessionProofs(carolId);
        QVERIFY(bed.bob.manager().verifiedUserId(carolId).isEmpty());
        QVERIFY(!bed.commandTaken());
        if (path == "tcp") {
            // The link stays for public data, unverified, and is not taken for an attack.
            QCOMPARE(bed.sessionCount(), 1);
            QVERIFY(bed.bob.manager().isPeerConnected(carolId));
            QVERIFY(bed.bob.notes.last().verifiedUserId.isEmpty());
            QVERIFY(refused.isEmpty());
            QVERIFY(!bed.bob.manager().isPeerBanned(carolId));
        } else {
            // Only a verified peer may hold a path without a link of its own.
            QTRY_COMPARE(bed.sessionCount(), 0);
            QVERIFY(!bed.bob.manager().isPeerConnected(carolId));
        }

        // The key the session proved returns (the reset was undone): the kept proof holds again.
        if (path == "tcp") {
            bed.ledger.registerKey(carolId, "carol");
            bed.bob.manager().recheckSessionProofs(carolId);
            QCOMPARE(bed.bob.manager().verifiedUserId(carolId), carolId);
            QVERIFY(bed.commandTaken());
        }
    }

    // Carol's node takes a new key pair and proves itself with it on its links at once; Bob's
    // ledger learns the key a little later. Meanwhile her link is unverified, not refused.
    void aProofMadeWithTheNewKeyIsAccepted_data()
    {
        QTest::addColumn<bool>("ledgerFirst");
        QTest::newRow("the ledger learns the key first") << true;
        QTest::newRow("the node proves the new key first") << false;
    }
    void aProofMadeWithTheNewKeyIsAccepted()
    {
        QFETCH(bool, ledgerFirst);
        PathBed bed("tcp");
        const QString carolId = bed.carol.userId();
        QVERIFY(bed.open());
        QVERIFY(bed.bob.waitForPeer(carolId, true));
        QSignalSpy refused(&bed.bob.manager(), &NetworkManager::peerRefused);

        if (ledgerFirst) {
            bed.ledger.registerKey(carolId, "alice");
            bed.bob.manager().recheckSessionProofs(carolId);
            QVERIFY(bed.bob.manager().verifiedUserId(carolId).isEmpty());
        }
        QVERIFY(bed.carol.manager().setAccountIdentity(carolId, ZirovaTest::fixtureKeyPair("alice")));
        if (!ledgerFirst) {
            // Her new introduction reaches Bob before the key does.
            QVERIFY(
                QTest::qWaitFor([&] { return bed.bob.manager().verifiedUserId(carolId).isEmpty(); }, 5000));
            QTest::qWait(200);
            QVERIFY(bed.bob.manager().isPeerConnected(carolId));
            QVERIFY(!bed.commandTaken());
            bed.ledger.registerKey(carolId, "alice");
            bed.bob.manager().recheckSessionProofs(carolId);
        }
        QVERIFY(bed.bob.waitForPeer(carolId, true));
        QVERIFY(bed.commandTaken());
        QVERIFY(refused.isEmpty());
        QCOMPARE(bed.sessionCount(), 1);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSessionKeyChange)
#include "tst_sessionkeychange.moc"
