// A ledger reset (the administrator's nuclear rebuild, or the reset that swaps a fresh ledger
// in off the GUI thread) leaves nothing of the old ledger's users in memory: the identity
// manager no longer knows them, whether it read them from the ledger or heard of them from a
// peer, and the store's aliases of duplicate accounts are gone with the rows they came from.

#include "identitytestkit.h"
#include "identitytestnode.h"
#include "ledger/blockchainstorage.h"
#include "ledger/ledgerreset.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "zirovatest.h"

#include <QSignalSpy>

#include <memory>

namespace {

const QString Alice = QStringLiteral("a11ce00000000001");
const QString AliceDuplicate = QStringLiteral("a11ce00000000002");
const QString Stranger = QStringLiteral("5742a00000000009");

} // namespace

class TestLedgerReplacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void oldUsersAreForgotten_data();
    void oldUsersAreForgotten();

private:
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<RecordingLedgerNetwork> m_network;
    std::unique_ptr<IdentityTestNode> m_node;
};

void TestLedgerReplacement::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

void TestLedgerReplacement::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_network = std::make_unique<RecordingLedgerNetwork>();
    m_node = std::make_unique<IdentityTestNode>(*m_ledgers, QStringLiteral("node"), m_network.get());
    QVERIFY(m_node->isReady());
    QVERIFY(m_node->store()->storeTransaction(
        IdentityTestKit::signedRegistration(ZirovaTest::fixtureKeyPair("alice"), Alice, QStringLiteral("alice")),
        BlockchainStorage::ValidateOnly));
}

void TestLedgerReplacement::cleanup()
{
    m_node.reset();
    m_network.reset();
    m_ledgers.reset();
}

void TestLedgerReplacement::oldUsersAreForgotten_data()
{
    QTest::addColumn<bool>("swapOffTheGuiThread");
    QTest::newRow("nuclear rebuild") << false;
    QTest::newRow("fresh ledger swapped in") << true;
}

void TestLedgerReplacement::oldUsersAreForgotten()
{
    QFETCH(bool, swapOffTheGuiThread);
    BlockchainStorage* store = m_node->store();
    GlobalIdentityManager& manager = m_node->manager();

    // What the node knows before: alice from its ledger (with her key), a stranger only from
    // a peer, and a duplicate account of alice's.
    const std::optional<GlobalIdentity> alice = manager.resolveUserIdentity(Alice);
    QVERIFY(alice && !alice->publicKey.isEmpty());
    GlobalIdentity stranger;
    stranger.userId = Stranger;
    stranger.username = QStringLiteral("stranger");
    stranger.publicKey = ZirovaTest::fixturePublicKey(QStringLiteral("bob")).toUtf8();
    manager.cacheUserIdentity(stranger);
    QVERIFY(manager.isIdentityCacheValid(Stranger));
    QVERIFY(store->reassignTransactions({ AliceDuplicate }, Alice));
    QCOMPARE(store->canonicalUserId(AliceDuplicate), Alice);

    QSignalSpy replaced(store, &BlockchainStorage::ledgerReplaced);
    if (swapOffTheGuiThread) {
        LedgerReset reset(store);
        QSignalSpy finished(&reset, &LedgerReset::finished);
        QVERIFY(reset.start());
        QVERIFY(finished.wait(20000));
        QVERIFY2(finished.first().at(0).toBool(), qPrintable(finished.first().at(2).toString()));
    } else {
        QVERIFY(store->nuclearRebuildBlockchain());
    }
    QCOMPARE(replaced.size(), 1);

    QVERIFY(store->getIdentity(Alice).userId.isEmpty());
    QVERIFY(!manager.resolveUserIdentity(Alice));
    QVERIFY(!manager.isIdentityCacheValid(Stranger));
    QVERIFY(!manager.resolveUserIdentity(Stranger));
    QCOMPARE(store->canonicalUserId(AliceDuplicate), AliceDuplicate);
    // The fresh ledger's own founder is known as before.
    QVERIFY(manager.resolveUserIdentity(LedgerTestFixture::fixtureFounderUserId()));
}

ZIROVA_TEST_GUILESS_MAIN(TestLedgerReplacement)
#include "tst_ledgerreplacement.moc"
