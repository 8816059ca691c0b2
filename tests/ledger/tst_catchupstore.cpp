// A node taking a long chain from a peer stores each answer of the pull as a whole, so what
// it announces must already be there for every reader of the ledger file, and a reader that
// reacts to an announcement must find the block, its transactions and their community rows.

#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "testchainbuilder.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

using ZirovaBlockchain::ZirovaBlock;

namespace {

constexpr int s_chainLength = 250;
constexpr int s_transactionsPerBlock = 3;

// How many rows a statement with one bound value counts, on a connection of its own.
qint64 countOnOwnConnection(const QString& databasePath, const QString& statement, const QString& value)
{
    const QString name = QStringLiteral("catchup_reader");
    qint64 count = -1;
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        reader.setDatabaseName(databasePath);
        reader.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (reader.open()) {
            QSqlQuery query(reader);
            query.prepare(statement);
            query.addBindValue(value);
            if (query.exec() && query.next()) {
                count = query.value(0).toLongLong();
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return count;
}

} // namespace

class TestCatchUpStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void announcedBlocksAreCommitted();

private:
    ZirovaCrypto::CryptoManager m_crypto;
    QObject m_blockOwner;
    QList<ZirovaBlock*> m_chain;
    QString m_genesisHash;
};

void TestCatchUpStore::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    LedgerTestFixture probe;
    BlockchainStorage* store = probe.createInitializedStore(QStringLiteral("genesis"), nullptr, &m_crypto);
    QVERIFY(store);
    m_genesisHash = store->getGenesisBlockHash();
    TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(),
        LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    m_chain = builder.buildBlocks(
        m_genesisHash, 0, s_chainLength, s_transactionsPerBlock, QStringLiteral("catchup"), &m_blockOwner);
    QCOMPARE(m_chain.size(), s_chainLength);
}

void TestCatchUpStore::announcedBlocksAreCommitted()
{
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* source = fixture.createInitializedStore(
        QStringLiteral("source"), bus.addNode(QStringLiteral("source")), &m_crypto);
    BlockchainStorage* newcomer = fixture.createInitializedStore(
        QStringLiteral("newcomer"), bus.addNode(QStringLiteral("newcomer")), &m_crypto);
    QVERIFY(source && newcomer);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(source));
    QVERIFY(LedgerTestFixture::seedFixtureFounder(newcomer));
    for (const ZirovaBlock* block : std::as_const(m_chain)) {
        QVERIFY(source->storeBlock(block, false, false));
    }
    QVERIFY(bus.waitUntilIdle());

    // Every announcement is checked the moment it is made, from a connection of its own.
    QStringList unseenBlocks;
    QStringList unseenTransactions;
    QStringList unseenCommunities;
    QStringList announced;
    const QString path = newcomer->databasePath();
    connect(newcomer, &BlockchainStorage::blockStored, this, [&](const QString& hash, quint64) {
        announced.append(hash);
        if (countOnOwnConnection(path, QStringLiteral("SELECT COUNT(*) FROM blocks WHERE hash = ?"), hash)
            != 1) {
            unseenBlocks.append(hash);
        }
        if (countOnOwnConnection(
                path, QStringLiteral("SELECT COUNT(*) FROM transactions WHERE block_hash = ?"), hash)
            != s_transactionsPerBlock) {
            unseenTransactions.append(hash);
        }
    });
    connect(newcomer, &BlockchainStorage::transactionStored, this, [&](const QString& transactionId) {
        const ZirovaBlockchain::Transaction transaction = newcomer->getTransaction(transactionId);
        const QString communityId = transaction.data.value(QStringLiteral("communityId")).toString();
        if (countOnOwnConnection(
                path, QStringLiteral("SELECT COUNT(*) FROM communities WHERE community_id = ?"), communityId)
            != 1) {
            unseenCommunities.append(communityId);
        }
    });
    QSignalSpy received(newcomer, &BlockchainStorage::blockReceived);

    bus.connectNodes(QStringLiteral("source"), QStringLiteral("newcomer"));
    QVERIFY(bus.waitUntilIdle(60000));

    QCOMPARE(newcomer->getBlockchainHeight(), quint64(s_chainLength));
    QCOMPARE(announced.size(), s_chainLength);
    QCOMPARE(received.size(), s_chainLength);
    // In chain order: listeners may follow the chain block by block.
    for (int index = 0; index < s_chainLength; ++index) {
        QCOMPARE(announced.at(index), m_chain.at(index)->hash());
    }
    QVERIFY2(unseenBlocks.isEmpty(), qPrintable(unseenBlocks.join(QLatin1Char(' '))));
    QVERIFY2(unseenTransactions.isEmpty(), qPrintable(unseenTransactions.join(QLatin1Char(' '))));
    QVERIFY2(unseenCommunities.isEmpty(), qPrintable(unseenCommunities.join(QLatin1Char(' '))));
}

ZIROVA_TEST_GUILESS_MAIN(TestCatchUpStore)
#include "tst_catchupstore.moc"
