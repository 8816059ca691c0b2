// Identities between real nodes: three driver processes, each in a network namespace of its own,
// talking over real sessions. A user registered on one node reaches the ledger of the node it
// talks to, and a third node that announces that user with its own key changes nothing there.

#include "core/cryptomanager.h"
#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "zirovatest.h"

#include <QJsonArray>

using ZirovaTest::fixtureUserId;

namespace {

// What a node knows of a user once it knows the user under this name, or an empty object.
QJsonObject waitForUser(HarnessNode& node, const QString& userId, const QString& username)
{
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        const QJsonObject known = node.command("identity", { { "userId", userId } });
        if (known.value("username").toString() == username) {
            return known;
        }
        QTest::qWait(50);
    }
    return {};
}

} // namespace

class TestIdentityMultiNode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
    }

    void registrationTravelsAndSubstitutedKeyChangesNothing();
};

void TestIdentityMultiNode::registrationTravelsAndSubstitutedKeyChangesNothing()
{
    HarnessNetwork network;
    QString error;
    QVERIFY2(network.start({ "alice", "bob", "carol" }, &error), qPrintable(error));
    HarnessNode& alice = network.node(0);
    HarnessNode& bob = network.node(1);
    HarnessNode& carol = network.node(2);
    for (HarnessNode* node : { &alice, &bob, &carol }) {
        QVERIFY2(node->command("identityStart").value("ok").toBool(), qPrintable(node->diagnostics()));
    }
    // Bob is the one both others dial; what passes between Alice and Carol is not looked at.
    QVERIFY2(HarnessNetwork::connect(alice, "alice", bob, "bob"), qPrintable(alice.diagnostics()));
    QVERIFY2(HarnessNetwork::connect(carol, "carol", bob, "bob"), qPrintable(carol.diagnostics()));

    // Somebody new signs up on Alice's node.
    const QJsonObject registration = alice.command("identityRegister",
        { { "username", "dave" }, { "password", "correct horse" }, { "displayName", "Dave" },
            { "keys", "dave" } });
    QVERIFY2(registration.value("ok").toBool(), qPrintable(registration.value("error").toString()));
    const QString daveId = registration.value("userId").toString();
    const QString daveKey
        = ZirovaCrypto::CryptoManager::derKeyFingerprint(ZirovaTest::fixturePublicKey("dave"));
    for (HarnessNode* node : { &alice, &bob }) {
        const QJsonObject known = waitForUser(*node, daveId, "dave");
        QVERIFY2(!known.isEmpty(), qPrintable(node->diagnostics()));
        QCOMPARE(known.value("displayName").toString(), QStringLiteral("Dave"));
        QCOMPARE(known.value("keyFingerprint").toString(), daveKey);
    }

    // Carol tells Bob that Dave's key is hers, signed with it.
    QVERIFY(carol
                .command("identityForgeAnnouncement",
                    { { "userId", daveId }, { "username", "dave" }, { "keys", "carol" },
                        { "peer", fixtureUserId("bob") } })
                .value("sent")
                .toBool());
    const QString carolKeyText
        = QString::fromLatin1(ZirovaTest::fixturePublicKey("carol").toUtf8().toBase64());
    QVERIFY2(bob.waitForEvent(
                 [&](const QJsonObject& event) {
                     const QJsonObject body = event.value("body").toObject();
                     return event.value("event").toString() == "bus"
                         && body.value("type").toString() == "identity_announcement"
                         && body.value("userId").toString() == daveId
                         && body.value("publicKey").toString() == carolKeyText;
                 },
                 10000),
        qPrintable(bob.diagnostics()));
    const QJsonObject atBob = bob.command("identity", { { "userId", daveId } });
    QCOMPARE(atBob.value("keyFingerprint").toString(), daveKey);
    QCOMPARE(atBob.value("resolvedKeyFingerprint").toString(), daveKey);
    QVERIFY(atBob.value("overlayAddresses").toArray().isEmpty());

    // Dave's own announcement, with his own key, tells Bob's ledger row that he was seen now.
    const auto lastSeenAtBob = [&bob, &daveId] {
        return bob.command("ledgerSql", { { "sql", QStringLiteral("SELECT last_seen FROM identities WHERE user_id = '%1'").arg(daveId) } })
            .value("rows").toArray().at(0).toArray().at(0).toString().toLongLong();
    };
    const qint64 before = lastSeenAtBob();
    QTest::qWait(5);
    QVERIFY(alice
                .command("identityForgeAnnouncement",
                    { { "userId", daveId }, { "username", "dave" }, { "keys", "dave" },
                        { "peer", fixtureUserId("bob") } })
                .value("sent")
                .toBool());
    QTRY_VERIFY2_WITH_TIMEOUT(lastSeenAtBob() > before, qPrintable(bob.diagnostics()), 10000);
    const QJsonObject refreshed = bob.command("identity", { { "userId", daveId } });
    QCOMPARE(refreshed.value("keyFingerprint").toString(), daveKey);
}

ZIROVA_TEST_GUILESS_MAIN(TestIdentityMultiNode)
#include "tst_identitymultinode.moc"
