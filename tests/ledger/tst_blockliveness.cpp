// One live validator among nodes that only relay, on the in-memory bus: every valid
// transaction is in a block within two block intervals, whichever way it reached the
// validator, including a new user's first transactions, which only the user's registration
// makes known, and from a node that is linked to the validator only through another node.
// Intervals pass by firing each node's block timer, never by waiting.

#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;
using Kit = LedgerFlowTestKit;

namespace {

const QString s_validator = QStringLiteral("alice");
const QStringList s_nodeNames = { s_validator, QStringLiteral("bob"), QStringLiteral("carol") };

// Where a transaction stands in the validator's chain: (block number, place in the block), or
// (-1, -1) while no block carries it.
QPair<qint64, qint64> placeOf(BlockchainStorage* store, const QString& transactionId)
{
    for (quint64 number = store->getBlockchainHeight(); number > 0; --number) {
        const std::unique_ptr<ZirovaBlock> block(store->getBlockByNumber(number));
        if (!block) {
            continue;
        }
        const QList<Transaction>& transactions = block->transactions();
        for (qsizetype index = 0; index < transactions.size(); ++index) {
            if (transactions.at(index).transactionId == transactionId) {
                return { qint64(number), qint64(index) };
            }
        }
    }
    return { -1, -1 };
}

} // namespace

class TestBlockLiveness : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void everyTransactionIsInABlockWithinTwoIntervals_data();
    void everyTransactionIsInABlockWithinTwoIntervals();
    void transactionsCrossANodeToReachTheValidator();
    void transactionKeptWithoutAnOnwardLinkReachesALaterPeer();
    void blockIntervalComesFromTheSettings_data();
    void blockIntervalComesFromTheSettings();

private:
    BlockchainStorage* node(const QString& name) const;
    void openValidatorKey();
    // What a peer's node sends when it passes a transaction on at once.
    void sendFrom(const QString& peer, const Transaction& transaction);
    // One block interval passes on every node: each block timer that runs fires, and the bus
    // then carries everything that sent.
    bool passInterval();

    std::unique_ptr<LedgerTestFixture> m_fixture;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    ZirovaCrypto::CryptoManager m_crypto;
    QMap<QString, BlockchainStorage*> m_nodes;
};

void TestBlockLiveness::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestBlockLiveness::init()
{
    m_fixture = std::make_unique<LedgerTestFixture>();
    m_bus = std::make_unique<InMemoryLedgerBus>();
    for (const QString& name : s_nodeNames) {
        BlockchainStorage* store = m_fixture->createInitializedStore(name, m_bus->addNode(name), &m_crypto);
        QVERIFY(store);
        QVERIFY(LedgerTestFixture::seedFixtureFounder(store));
        QVERIFY(Kit::registerIdentity(*store, s_validator));
        QVERIFY(!Kit::registerActiveValidator(*store, s_validator).isEmpty());
        m_nodes.insert(name, store);
    }
    for (qsizetype first = 0; first < s_nodeNames.size(); ++first) {
        for (qsizetype second = first + 1; second < s_nodeNames.size(); ++second) {
            m_bus->connectNodes(s_nodeNames.at(first), s_nodeNames.at(second));
        }
    }
    QVERIFY(m_bus->waitUntilIdle());
}

void TestBlockLiveness::cleanup()
{
    m_nodes.clear();
    m_fixture.reset();
    m_bus.reset();
}

BlockchainStorage* TestBlockLiveness::node(const QString& name) const
{
    return m_nodes.value(name);
}

void TestBlockLiveness::openValidatorKey()
{
    node(s_validator)->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(s_validator));
}

void TestBlockLiveness::sendFrom(const QString& peer, const Transaction& transaction)
{
    QJsonObject message = node(peer)->transactionToJson(transaction);
    message.insert(QStringLiteral("type"), QStringLiteral("transaction"));
    m_bus->node(peer)->broadcastUpdateMessage(message);
}

bool TestBlockLiveness::passInterval()
{
    for (BlockchainStorage* store : std::as_const(m_nodes)) {
        auto* timer = store->findChild<QTimer*>(QStringLiteral("blockTimer"));
        if (!timer) {
            return false;
        }
        if (timer->isActive()) {
            timer->start(0);
        }
    }
    return m_bus->waitUntilIdle();
}

void TestBlockLiveness::everyTransactionIsInABlockWithinTwoIntervals_data()
{
    // How the new user's registration reaches the validator; the user's next transaction
    // comes from a peer once the validator's key is open.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("keyOpenFirst");
    QTest::newRow("pooled by the validator's own manager") << QStringLiteral("pooled") << true;
    QTest::newRow("kept on the validate-only path") << QStringLiteral("validate-only") << true;
    QTest::newRow("sent by a peer") << QStringLiteral("peer") << true;
    QTest::newRow("sent by a peer before the validator's key was open") << QStringLiteral("peer") << false;
}

void TestBlockLiveness::everyTransactionIsInABlockWithinTwoIntervals()
{
    QFETCH(QString, path);
    QFETCH(bool, keyOpenFirst);
    BlockchainStorage* validator = node(s_validator);
    QSignalSpy refusals(validator, &BlockchainStorage::validationError);
    if (keyOpenFirst) {
        openValidatorKey();
        QVERIFY(m_bus->waitUntilIdle());
    }

    const Transaction registration = Kit::registration(m_crypto, QStringLiteral("erin"));
    if (path == QLatin1String("pooled")) {
        QVERIFY(validator->storeTransaction(registration, BlockchainStorage::ValidateAndEnqueue));
    } else if (path == QLatin1String("validate-only")) {
        QVERIFY(validator->storeTransaction(registration, BlockchainStorage::ValidateOnly));
    } else {
        QVERIFY(node(QStringLiteral("bob"))
                    ->storeTransaction(registration, BlockchainStorage::ValidateAndEnqueue));
        sendFrom(QStringLiteral("bob"), registration);
    }
    QVERIFY(m_bus->waitUntilIdle());
    QVERIFY(validator->hasTransaction(registration.transactionId));
    if (!keyOpenFirst) {
        openValidatorKey();
        QVERIFY(m_bus->waitUntilIdle());
    }

    // The new user's next transaction, and one that waits in a relay's pool until the relay
    // forwards it on its own timer.
    const Transaction membership = Kit::membership(m_crypto, QStringLiteral("erin"), QStringLiteral("club"));
    sendFrom(QStringLiteral("carol"), membership);
    const Transaction relayed = Kit::membership(m_crypto, s_validator, QStringLiteral("relayed"));
    QVERIFY(node(QStringLiteral("bob"))->storeTransaction(relayed, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(m_bus->waitUntilIdle());

    for (int interval = 0; interval < 2; ++interval) {
        QVERIFY(passInterval());
    }

    const QList<Transaction> expected { registration, membership, relayed };
    for (const Transaction& transaction : expected) {
        QVERIFY2(placeOf(validator, transaction.transactionId).first > 0,
            qPrintable(QStringLiteral("no block carries %1").arg(transaction.transactionId)));
    }
    QVERIFY(placeOf(validator, registration.transactionId) < placeOf(validator, membership.transactionId));
    QVERIFY(validator->getPendingTransactions(100).isEmpty());
    for (const QList<QVariant>& refusal : std::as_const(refusals)) {
        QVERIFY2(!refusal.at(1).toString().startsWith(QLatin1String("Block")),
            qPrintable(refusal.at(1).toString()));
    }
    // Every node holds the validator's chain.
    for (const QString& name : s_nodeNames) {
        QCOMPARE(node(name)->getLatestBlockHash(), validator->getLatestBlockHash());
    }
}

// Most users are never linked to a validator: Carol's node reaches it only through Bob's,
// which cuts no blocks. A new user's registration and first transaction, made on Carol's node,
// still reach a block, and the block every node; Bob passes each on once, and never back.
void TestBlockLiveness::transactionsCrossANodeToReachTheValidator()
{
    const QString bob = QStringLiteral("bob");
    const QString carol = QStringLiteral("carol");
    m_bus->disconnectNodes(s_validator, carol);
    openValidatorKey();
    QVERIFY(m_bus->waitUntilIdle());
    QMap<QString, QStringList> passedOnByBob; // receiver -> transaction ids, in order
    connect(m_bus.get(), &InMemoryLedgerBus::messageDelivered,
        [&passedOnByBob, &bob](const QString& from, const QString& to, const QJsonObject& message) {
            if (from == bob && message.value(QStringLiteral("type")).toString() == QLatin1String("transaction")) {
                passedOnByBob[to].append(message.value(QStringLiteral("transactionId")).toString());
            }
        });

    // The membership's signer is known only once the registration is stored: Bob holds it back
    // until then, and passes it on all the same.
    const Transaction registration = Kit::registration(m_crypto, QStringLiteral("erin"));
    const Transaction membership = Kit::membership(m_crypto, QStringLiteral("erin"), QStringLiteral("line"));
    QVERIFY(node(carol)->storeTransaction(registration, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(node(carol)->storeTransaction(membership, BlockchainStorage::ValidateAndEnqueue));
    // Carol's node hands its pool on at its interval; the validator cuts at its next one.
    QVERIFY(passInterval());
    // What Bob already stored is not passed on again, whoever repeats it.
    sendFrom(carol, registration);
    QVERIFY(m_bus->waitUntilIdle());
    QVERIFY(passInterval());

    BlockchainStorage* validator = node(s_validator);
    for (const Transaction& transaction : { registration, membership }) {
        QVERIFY2(placeOf(validator, transaction.transactionId).first > 0,
            qPrintable(QStringLiteral("no block carries %1").arg(transaction.transactionId)));
    }
    QCOMPARE(passedOnByBob.value(s_validator).size(), 2);
    QVERIFY(passedOnByBob.value(s_validator).contains(registration.transactionId));
    QVERIFY(passedOnByBob.value(s_validator).contains(membership.transactionId));
    QVERIFY(!passedOnByBob.contains(carol));

    // Bob holds the block as the validator announces it; Carol pulls it at its next sync pass,
    // which comes long after the pull Bob answered when they were linked (and a repeat of that
    // within a second would wait).
    QTest::qWait(1100);
    node(carol)->performPeriodicSync();
    QVERIFY(m_bus->waitUntilIdle());
    for (const QString& name : s_nodeNames) {
        QCOMPARE(node(name)->getLatestBlockHash(), validator->getLatestBlockHash());
    }
    QVERIFY(node(carol)->getPendingTransactions(100).isEmpty());
}

ZIROVA_TEST_GUILESS_MAIN(TestBlockLiveness)
#include "tst_blockliveness.moc"

// Bob stores Carol's transaction while no link leads on from Bob, and Carol goes away. When
// Bob links to the validator later, Bob offers what waits for a block, once for that link,
// and the transaction reaches a block.
void TestBlockLiveness::transactionKeptWithoutAnOnwardLinkReachesALaterPeer()
{
    const QString bob = QStringLiteral("bob");
    const QString carol = QStringLiteral("carol");
    m_bus->disconnectNodes(s_validator, bob);
    m_bus->disconnectNodes(s_validator, carol);
    openValidatorKey();
    QVERIFY(m_bus->waitUntilIdle());
    const Transaction membership = Kit::membership(m_crypto, s_validator, QStringLiteral("kept"));
    int offeredByBob = 0;
    connect(m_bus.get(), &InMemoryLedgerBus::messageDelivered,
        [&offeredByBob, &bob, &membership](
            const QString& from, const QString& to, const QJsonObject& message) {
            if (from == bob && to == s_validator
                && message.value(QStringLiteral("type")).toString() == QLatin1String("transaction")
                && message.value(QStringLiteral("transactionId")).toString() == membership.transactionId) {
                ++offeredByBob;
            }
        });

    QVERIFY(node(carol)->storeTransaction(membership, BlockchainStorage::ValidateAndEnqueue));
    sendFrom(carol, membership);
    QVERIFY(m_bus->waitUntilIdle());
    QVERIFY(node(bob)->hasTransaction(membership.transactionId));
    m_bus->disconnectNodes(carol, bob);
    QVERIFY(m_bus->waitUntilIdle());
    QVERIFY(!node(s_validator)->hasTransaction(membership.transactionId));

    m_bus->connectNodes(s_validator, bob);
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(offeredByBob, 1);
    QVERIFY(node(s_validator)->hasTransaction(membership.transactionId));
    // The link is announced again: nothing is offered twice on one link.
    Q_EMIT m_bus->node(bob)->peerConnected(s_validator, s_validator);
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(offeredByBob, 1);

    QVERIFY(passInterval());
    QVERIFY(placeOf(node(s_validator), membership.transactionId).first > 0);
}

void TestBlockLiveness::blockIntervalComesFromTheSettings_data()
{
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<int>("interval");
    QTest::newRow("not set: five minutes") << QVariant() << 300000;
    QTest::newRow("a small group's fifteen seconds") << QVariant(15000) << 15000;
    QTest::newRow("too short: one second") << QVariant(10) << 1000;
    QTest::newRow("too long: one hour") << QVariant(86400000) << 3600000;
    QTest::newRow("not a number: five minutes") << QVariant(QStringLiteral("soon")) << 300000;
}

void TestBlockLiveness::blockIntervalComesFromTheSettings()
{
    QFETCH(QVariant, setting);
    QFETCH(int, interval);
    QSettings settings;
    if (setting.isValid()) {
        settings.setValue(QStringLiteral("ledger/blockIntervalMs"), setting);
    }
    settings.sync();
    BlockchainStorage store;
    settings.remove(QStringLiteral("ledger/blockIntervalMs"));
    auto* timer = store.findChild<QTimer*>(QStringLiteral("blockTimer"));
    QVERIFY(timer);
    QCOMPARE(timer->interval(), interval);
}
