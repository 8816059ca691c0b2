// Three nodes on the in-memory bus: a registration made on one reaches the others' ledgers,
// an administrator's verification follows it, a user's new display name reaches every node,
// and a node that substitutes another key in an announcement changes nothing anywhere.

#include "identity/identitymessages.h"
#include "identitytestnode.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/signedmessage.h"
#include "ledger/transactionsigning.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QUuid>

#include <memory>
#include <vector>

class TestIdentityNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void registrationReachesEveryNode();
    void substitutedKeyChangesNothing();
    void displayNameReachesEveryNode();
    void syncRequestsHaveOneOwner();

private:
    IdentityTestNode& node(int index) { return *m_nodes.at(index); }
    QString registerOnFirstNode();

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    std::vector<std::unique_ptr<IdentityTestNode>> m_nodes;
};

void TestIdentityNetwork::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

void TestIdentityNetwork::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_bus = std::make_unique<InMemoryLedgerBus>();
    const QStringList names = { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third") };
    for (const QString& name : names) {
        m_nodes.push_back(std::make_unique<IdentityTestNode>(*m_ledgers, name, m_bus->addNode(name)));
        QVERIFY(m_nodes.back()->isReady());
    }
    m_bus->connectNodes(names.at(0), names.at(1));
    m_bus->connectNodes(names.at(1), names.at(2));
    m_bus->connectNodes(names.at(0), names.at(2));
    QVERIFY(m_bus->waitUntilIdle());
}

void TestIdentityNetwork::cleanup()
{
    m_nodes.clear();
    m_bus.reset();
    m_ledgers.reset();
}

QString TestIdentityNetwork::registerOnFirstNode()
{
    node(0).manager().registrationKeys = { QStringLiteral("alice") };
    if (!node(0).manager().registerUser(QStringLiteral("alice"), QStringLiteral("correct horse"),
            QStringLiteral("Alice"), -1, true, false)) {
        return QString();
    }
    return node(0).manager().getCurrentIdentity().userId;
}

void TestIdentityNetwork::registrationReachesEveryNode()
{
    const QString aliceId = registerOnFirstNode();
    QVERIFY(!aliceId.isEmpty());
    QVERIFY(m_bus->waitUntilIdle());
    for (int index = 1; index < 3; ++index) {
        const GlobalIdentity row = node(index).store()->getIdentity(aliceId);
        QCOMPARE(row.username, QStringLiteral("alice"));
        QCOMPARE(row.publicKey, ZirovaTest::fixturePublicKey(QStringLiteral("alice")).toUtf8());
        QCOMPARE(node(index).manager().resolveUserIdentity(aliceId)->displayName, QStringLiteral("Alice"));
        // Taken on every node, so nobody else can register the name there either.
        QCOMPARE(node(index).store()->usernameHolder(QStringLiteral("alice")), aliceId);
    }

    // The founder, signed in on the second node, verifies her; the edit reaches the others.
    QVERIFY(node(1).signInAsFounder());
    QVERIFY(node(1).manager().setUserVerificationStatus(aliceId, true, QStringLiteral("met in person")));
    QVERIFY(m_bus->waitUntilIdle());
    for (int index = 0; index < 3; ++index) {
        QVERIFY2(node(index).store()->getIdentity(aliceId).isVerified, qPrintable(QString::number(index)));
    }
}

void TestIdentityNetwork::substitutedKeyChangesNothing()
{
    const QString aliceId = registerOnFirstNode();
    QVERIFY(!aliceId.isEmpty());
    QVERIFY(m_bus->waitUntilIdle());
    QSignalSpy resolvedOnSecond(&node(1).manager(), &GlobalIdentityManager::userResolved);

    // The third node announces alice with its own key, signed with it, to the second.
    GlobalIdentity forged = node(2).store()->getIdentity(aliceId);
    forged.publicKey = ZirovaTest::fixturePublicKey(QStringLiteral("carol")).toUtf8();
    forged.displayName = QStringLiteral("Alice (really Carol)");
    forged.overlayAddresses = { QStringLiteral("200::bad") };
    forged.overlayPort = 1;
    ZirovaCrypto::CryptoManager crypto;
    QVERIFY(m_bus->post(QStringLiteral("third"), QStringLiteral("second"),
        SignedMessage::sign(IdentityMessages::announcement(forged, QDateTime::currentMSecsSinceEpoch()),
            crypto, ZirovaTest::fixtureKeyPair(QStringLiteral("carol")))));
    QVERIFY(m_bus->waitUntilIdle());

    const GlobalIdentity row = node(1).store()->getIdentity(aliceId);
    QCOMPARE(row.publicKey, ZirovaTest::fixturePublicKey(QStringLiteral("alice")).toUtf8());
    QCOMPARE(row.displayName, QStringLiteral("Alice"));
    QVERIFY(row.overlayAddresses.isEmpty());
    QCOMPARE(resolvedOnSecond.size(), 0);
    QCOMPARE(node(1).manager().resolveUserIdentity(aliceId)->publicKey, row.publicKey);
}

void TestIdentityNetwork::displayNameReachesEveryNode()
{
    const QString aliceId = registerOnFirstNode();
    QVERIFY(!aliceId.isEmpty());
    QVERIFY(m_bus->waitUntilIdle());

    QVERIFY(node(0).manager().updateDisplayName(QStringLiteral("  Alice Liddell ")));
    QVERIFY(m_bus->waitUntilIdle());
    for (int index = 0; index < 3; ++index) {
        QCOMPARE(node(index).store()->getIdentity(aliceId).displayName, QStringLiteral("Alice Liddell"));
    }
    // Blank and over-long names are refused before anything is sent.
    QVERIFY(!node(0).manager().updateDisplayName(QStringLiteral("   ")));
    QVERIFY(!node(0).manager().updateDisplayName(QString(51, QLatin1Char('a'))));

    // Another user's signed update that names alice changes nothing: only her own counts.
    node(2).manager().registrationKeys = { QStringLiteral("carol") };
    QVERIFY(node(2).manager().registerUser(
        QStringLiteral("carol"), QStringLiteral("correct horse"), QString(), -1, true, false));
    const QString carolId = node(2).manager().getCurrentIdentity().userId;
    QVERIFY(m_bus->waitUntilIdle());
    ZirovaBlockchain::Transaction forged;
    forged.transactionType = ZirovaBlockchain::UserUpdate;
    forged.timestamp = QDateTime::currentDateTimeUtc();
    forged.fromUserId = carolId;
    forged.toUserId = aliceId;
    forged.data = QJsonObject { { QStringLiteral("status"), QString() },
        { QStringLiteral("displayName"), QStringLiteral("Alice (really Carol)") } };
    forged.transactionId = forged.calculateTransactionId();
    ZirovaCrypto::CryptoManager crypto;
    forged.signature = QString::fromUtf8(
        QJsonDocument(crypto.signString(ZirovaBlockchain::TransactionSigning::profileUpdateText(forged),
                              ZirovaTest::fixtureKeyPair(QStringLiteral("carol")))
                          .toJson())
            .toJson(QJsonDocument::Compact));
    node(2).store()->storeTransaction(forged, BlockchainStorage::ValidateAndEnqueue);
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(node(2).store()->getIdentity(aliceId).displayName, QStringLiteral("Alice Liddell"));
}

// Ledger sync messages belong to the ledger store alone: handed to the identity manager they
// are not answered a second time. A request without its id is refused and leaves nothing
// behind, so later requests from any peer are answered.
void TestIdentityNetwork::syncRequestsHaveOneOwner()
{
    QSignalSpy delivered(m_bus.get(), &InMemoryLedgerBus::messageDelivered);
    const auto answersFromFirst = [&delivered] {
        int count = 0;
        for (const QList<QVariant>& arguments : std::as_const(delivered)) {
            count += arguments.at(0).toString() == "first"
                && arguments.at(2).value<QJsonObject>().value("type").toString() == "sync_response";
        }
        return count;
    };
    const auto request = [](int startBlock, bool withId) {
        QJsonObject message { { "type", "sync_request" }, { "start_block", startBlock }, { "count", 1 } };
        if (withId) {
            message.insert("request_id", QUuid::createUuid().toString(QUuid::WithBraces));
        }
        return message;
    };

    node(0).manager().onNetworkMessageReceived("second", request(0, true));
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(answersFromFirst(), 0);

    QVERIFY(m_bus->post("second", "first", request(1, false)));
    QVERIFY(m_bus->post("third", "first", request(2, false)));
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(answersFromFirst(), 0);

    QVERIFY(m_bus->post("third", "first", request(3, true)));
    QVERIFY(m_bus->post("second", "first", request(4, true)));
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(answersFromFirst(), 2);
}

ZIROVA_TEST_GUILESS_MAIN(TestIdentityNetwork)
#include "tst_identitynetwork.moc"
