// A node taking a long chain from a peer stores each answer of the pull as a whole, so what
// it announces must already be there for every reader of the ledger file, and a reader that
// reacts to an announcement must find the block, its transactions and their community rows.
// An answer's signatures are checked ahead, all at once; a signer that only an earlier block
// of the same answer introduces must still have every signature of theirs verified.

#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "ledger/zirovablock.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "testchainbuilder.h"
#include "zirovatest.h"

#include <QJsonDocument>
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
    void signerIntroducedInSameAnswerIsVerified_data();
    void signerIntroducedInSameAnswerIsVerified();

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

void TestCatchUpStore::signerIntroducedInSameAnswerIsVerified_data()
{
    QTest::addColumn<QString>("membershipSigner");
    QTest::addColumn<bool>("membershipBlockStored");
    QTest::newRow("carol signs her own membership") << QStringLiteral("carol") << true;
    QTest::newRow("bob signs in carol's name") << QStringLiteral("bob") << false;
}

void TestCatchUpStore::signerIntroducedInSameAnswerIsVerified()
{
    QFETCH(QString, membershipSigner);
    QFETCH(bool, membershipBlockStored);
    using Kit = LedgerFlowTestKit;

    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* node = fixture.createInitializedStore(
        QStringLiteral("node"), bus.addNode(QStringLiteral("node")), &m_crypto);
    QVERIFY(node);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(node));
    QVERIFY(bus.waitUntilIdle());

    // Block 1 registers carol, whom the node has never seen; block 2 carries a membership in
    // her name, so its signature can only be checked once block 1 is in.
    const QString carol = QStringLiteral("carol");
    const ZirovaBlockchain::Transaction registration
        = Kit::signedTransaction(m_crypto, carol, ZirovaBlockchain::UserRegistration,
            QJsonObject { { QStringLiteral("username"), carol }, { QStringLiteral("displayName"), carol },
                { QStringLiteral("publicKey"), LedgerTestFixture::fixtureKeyPair(carol).publicKey } },
            Kit::userIdOf(carol));
    ZirovaBlockchain::Transaction membership = Kit::membership(m_crypto, carol, QStringLiteral("c-answer"));
    membership.signature = Kit::signatureFor(
        m_crypto, membershipSigner, ZirovaBlockchain::TransactionSigning::administrativeText(membership));
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    std::unique_ptr<ZirovaBlock> first(Kit::signedBlock(
        m_crypto, QStringLiteral("founder_test"), founder, 1, node->getGenesisBlockHash(), { registration }));
    std::unique_ptr<ZirovaBlock> second(Kit::signedBlock(
        m_crypto, QStringLiteral("founder_test"), founder, 2, first->hash(), { membership }));

    // A peer that answers the node's pull with both blocks at once.
    InMemoryLedgerNetwork* peer = bus.addNode(QStringLiteral("peer"));
    QList<QJsonObject> requests;
    connect(peer, &LedgerNetwork::messageReceived, this, [&](const QString&, const QJsonObject& message) {
        if (message.value(QStringLiteral("type")).toString() == QLatin1String("sync_request")) {
            requests.append(message);
        }
    });
    bus.connectNodes(QStringLiteral("node"), QStringLiteral("peer"));
    QVERIFY(bus.waitUntilIdle());
    QCOMPARE(requests.size(), 1);
    peer->sendMessageToPeer(QStringLiteral("node"),
        QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
            { QStringLiteral("request_id"), requests.first().value(QStringLiteral("request_id")) },
            { QStringLiteral("start_block"), 1 }, { QStringLiteral("latest_block_number"), 2 },
            { QStringLiteral("latest_block_hash"), second->hash() }, { QStringLiteral("block_count"), 2 },
            { QStringLiteral("has_more"), false },
            { QStringLiteral("blocks"),
                QJsonArray { node->blockToJson(first.get()), node->blockToJson(second.get()) } } });
    QVERIFY(bus.waitUntilIdle());

    QVERIFY(node->hasBlock(first->hash()));
    QCOMPARE(node->getIdentity(Kit::userIdOf(carol)).username, carol);
    QCOMPARE(node->hasBlock(second->hash()), membershipBlockStored);
    QCOMPARE(node->hasTransaction(membership.transactionId), membershipBlockStored);
    QCOMPARE(node->getBlockchainHeight(), quint64(membershipBlockStored ? 2 : 1));
}

ZIROVA_TEST_GUILESS_MAIN(TestCatchUpStore)
#include "tst_catchupstore.moc"
