#include "core/cryptomanager.h"
#include "failingcommit.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "rawledgerwriter.h"
#include "recordingledgernetwork.h"
#include "sqltestconnection.h"
#include "testchainbuilder.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QTest>

#include <sqlite3.h>

#include <memory>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

constexpr int s_mainChainLength = 1000;

// A peer of the bus without a ledger: the test speaks for it, and sees what it is sent.
struct ScriptedPeer
{
    InMemoryLedgerNetwork* network = nullptr;
    QList<QJsonObject> received;

    QList<QJsonObject> receivedOfType(const QString& type) const
    {
        QList<QJsonObject> matching;
        for (const QJsonObject& message : received) {
            if (message.value(QStringLiteral("type")).toString() == type) {
                matching.append(message);
            }
        }
        return matching;
    }

    // What the node asked of this peer alone. Its periodic pass also broadcasts a pull (one that
    // carries the node's own height), which a slow run may deliver at any point; those are left
    // out so a count here means what the node chose to ask.
    QList<QJsonObject> requestsToThisPeer() const
    {
        QList<QJsonObject> asked;
        const QList<QJsonObject> requests = receivedOfType(QStringLiteral("sync_request"));
        for (const QJsonObject& request : requests) {
            if (!request.contains(QStringLiteral("my_height"))) {
                asked.append(request);
            }
        }
        return asked;
    }
};

QList<quint64> blockNumbersOf(const QJsonObject& response)
{
    QList<quint64> numbers;
    const QJsonArray blocks = response.value(QStringLiteral("blocks")).toArray();
    for (const QJsonValue& block : blocks) {
        numbers.append(
            static_cast<quint64>(block.toObject().value(QStringLiteral("blockNumber")).toInteger()));
    }
    return numbers;
}

QList<quint64> range(quint64 first, quint64 last)
{
    QList<quint64> numbers;
    for (quint64 number = first; number <= last; ++number) {
        numbers.append(number);
    }
    return numbers;
}

} // namespace

class TestChainSync : public QObject
{
    Q_OBJECT

private:
    BlockchainStorage* addNode(const QString& name);
    BlockchainStorage* addNodeWithChain(const QString& name, int length);
    // A scripted peer linked to the node, after the node's request at connection has arrived.
    ScriptedPeer* connectScriptedPeer(const QString& name, const QString& nodeName);
    void loadBlocks(BlockchainStorage* store, const QList<ZirovaBlock*>& blocks);
    QList<ZirovaBlock*> mainChain(int length) const { return m_mainChain.mid(0, length); }
    QList<ZirovaBlock*> branchFrom(int forkAfter, int length, const QString& tag);
    QStringList chainHashes(BlockchainStorage* store);
    bool settle(const QList<BlockchainStorage*>& stores, int rounds = 6);
    QJsonObject askFor(ScriptedPeer* peer, const QString& nodeName, const QJsonObject& request);
    QJsonArray blocksJson(BlockchainStorage* store, const QList<ZirovaBlock*>& blocks);
    // The peer answers one of the node's requests with these blocks, naming its height.
    void answerFrom(ScriptedPeer* peer, const QString& nodeName, const QJsonObject& request,
        const QJsonArray& blocks, qint64 peerHeight, bool hasMore);
    // The first block each request to the peer alone asks for, in the order they were sent.
    static QList<qint64> startsOf(const ScriptedPeer* peer);
    QStringList blockHashesOfTransactionsIn(const QString& nodeName, const QList<ZirovaBlock*>& blocks);

    ZirovaCrypto::CryptoManager m_crypto;
    std::unique_ptr<TestChainBuilder> m_founderChain;
    QObject m_blockOwner;
    QString m_genesisHash;
    QList<ZirovaBlock*> m_mainChain;

    std::unique_ptr<LedgerTestFixture> m_fixture;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    QMap<QString, BlockchainStorage*> m_nodes;
    std::vector<std::unique_ptr<ScriptedPeer>> m_scriptedPeers;

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void emptyNodeCatchesUpThousandBlocks();
    void pullKeepsRangesAskedAhead();
    void answerThatDoesNotLinkAsksForNothingMore();
    void newPullAsksAgainForRangesLeftUnanswered();
    void forkedNodesSettleOnOneTip_data();
    void forkedNodesSettleOnOneTip();
    void failedReorganisationLeavesOldChainWhole();
    void failedAnswerCommitAnnouncesNothing();
    void reorganisationDepthIsBounded_data();
    void reorganisationDepthIsBounded();
    void revertKeepsTransactionsWhole();
    void answersWaitForAWriterThatHoldsTheFile_data();
    void answersWaitForAWriterThatHoldsTheFile();
    void answersFromUnaskedPeersChangeNothing();
    void badBlocksFromPeerAreRefused_data();
    void badBlocksFromPeerAreRefused();
    void forkProbeAnswersDoNotCircle();
    void malformedMessagesLeaveNodeServing();
    void answersPullRequests_data();
    void answersPullRequests();
    void answersCarryStoredTextsAsTheyAre();
    void holdsBackOnlyRepeatedRequests();
    void answersAreBoundedInBytes();
    void announcementsAreStoredOrPulled();
};

BlockchainStorage* TestChainSync::addNode(const QString& name)
{
    InMemoryLedgerNetwork* network = m_bus->addNode(name);
    BlockchainStorage* store = m_fixture->createInitializedStore(name, network, &m_crypto);
    if (store) {
        LedgerTestFixture::seedFixtureFounder(store);
        m_nodes.insert(name, store);
        // Its first periodic pull goes out now, to nobody, so tests start from a quiet bus.
        m_bus->waitUntilIdle();
    }
    return store;
}

BlockchainStorage* TestChainSync::addNodeWithChain(const QString& name, int length)
{
    BlockchainStorage* store = addNode(name);
    if (store) {
        loadBlocks(store, mainChain(length));
    }
    return store;
}

ScriptedPeer* TestChainSync::connectScriptedPeer(const QString& name, const QString& nodeName)
{
    auto peer = std::make_unique<ScriptedPeer>();
    peer->network = m_bus->addNode(name);
    ScriptedPeer* raw = peer.get();
    connect(peer->network, &LedgerNetwork::messageReceived, this,
        [raw](const QString&, const QJsonObject& message) { raw->received.append(message); });
    m_scriptedPeers.push_back(std::move(peer));
    m_bus->connectNodes(nodeName, name);
    m_bus->waitUntilIdle();
    return raw;
}

void TestChainSync::loadBlocks(BlockchainStorage* store, const QList<ZirovaBlock*>& blocks)
{
    for (const ZirovaBlock* block : blocks) {
        QVERIFY2(store->storeBlock(block, false, false),
            qPrintable(QStringLiteral("block %1").arg(block->blockNumber())));
    }
}

QList<ZirovaBlock*> TestChainSync::branchFrom(int forkAfter, int length, const QString& tag)
{
    const QString parentHash = forkAfter == 0 ? m_genesisHash : m_mainChain.at(forkAfter - 1)->hash();
    return m_founderChain->buildBlocks(
        parentHash, static_cast<quint64>(forkAfter), length, 1, tag, &m_blockOwner);
}

QStringList TestChainSync::chainHashes(BlockchainStorage* store)
{
    QStringList hashes;
    const quint64 height = store->getBlockchainHeight();
    const QList<ZirovaBlock*> blocks = store->getBlocks(0, height + 1);
    for (const ZirovaBlock* block : blocks) {
        hashes.append(block->hash());
    }
    qDeleteAll(blocks);
    return hashes;
}

bool TestChainSync::settle(const QList<BlockchainStorage*>& stores, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        if (!m_bus->waitUntilIdle()) {
            return false;
        }
        bool same = true;
        for (BlockchainStorage* store : stores) {
            same = same && store->getLatestBlockHash() == stores.first()->getLatestBlockHash();
        }
        if (same) {
            return true;
        }
        for (BlockchainStorage* store : stores) {
            store->performPeriodicSync();
        }
    }
    return m_bus->waitUntilIdle();
}

QJsonObject TestChainSync::askFor(ScriptedPeer* peer, const QString& nodeName, const QJsonObject& request)
{
    peer->received.clear();
    peer->network->sendMessageToPeer(nodeName, request);
    m_bus->waitUntilIdle();
    const QList<QJsonObject> responses = peer->receivedOfType(QStringLiteral("sync_response"));
    return responses.isEmpty() ? QJsonObject() : responses.last();
}

QJsonArray TestChainSync::blocksJson(BlockchainStorage* store, const QList<ZirovaBlock*>& blocks)
{
    QJsonArray array;
    for (const ZirovaBlock* block : blocks) {
        array.append(store->blockToJson(block));
    }
    return array;
}

void TestChainSync::answerFrom(ScriptedPeer* peer, const QString& nodeName, const QJsonObject& request,
    const QJsonArray& blocks, qint64 peerHeight, bool hasMore)
{
    peer->received.clear();
    peer->network->sendMessageToPeer(nodeName,
        QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
            { QStringLiteral("request_id"), request.value(QStringLiteral("request_id")) },
            { QStringLiteral("start_block"), request.value(QStringLiteral("start_block")) },
            { QStringLiteral("latest_block_number"), peerHeight },
            { QStringLiteral("latest_block_hash"), m_mainChain.at(int(peerHeight) - 1)->hash() },
            { QStringLiteral("block_count"), blocks.size() }, { QStringLiteral("has_more"), hasMore },
            { QStringLiteral("blocks"), blocks } });
    m_bus->waitUntilIdle();
}

QList<qint64> TestChainSync::startsOf(const ScriptedPeer* peer)
{
    QList<qint64> starts;
    for (const QJsonObject& request : peer->requestsToThisPeer()) {
        starts.append(request.value(QStringLiteral("start_block")).toInteger());
    }
    return starts;
}

// The block hash recorded for every transaction of the given blocks, read straight from the file.
QStringList TestChainSync::blockHashesOfTransactionsIn(
    const QString& nodeName, const QList<ZirovaBlock*>& blocks)
{
    QHash<QString, QString> blockHashById;
    const SqlTestConnection sql(m_fixture->databasePath(nodeName));
    for (const QString& row : sql.rows(QStringLiteral("SELECT id, block_hash FROM transactions"))) {
        blockHashById.insert(row.section(QLatin1Char('|'), 0, 0), row.section(QLatin1Char('|'), 1));
    }
    QStringList hashes;
    for (const ZirovaBlock* block : blocks) {
        for (const Transaction& transaction : block->transactions()) {
            hashes.append(blockHashById.value(transaction.transactionId, QStringLiteral("<missing>")));
        }
    }
    return hashes;
}

void TestChainSync::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    m_founderChain = std::make_unique<TestChainBuilder>(LedgerTestFixture::fixtureFounderUserId(),
        LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    LedgerTestFixture probe;
    BlockchainStorage* store = probe.createInitializedStore(QStringLiteral("genesis"), nullptr, &m_crypto);
    QVERIFY(store);
    m_genesisHash = store->getGenesisBlockHash();
    QVERIFY(!m_genesisHash.isEmpty());
    m_mainChain = m_founderChain->buildBlocks(
        m_genesisHash, 0, s_mainChainLength, 1, QStringLiteral("main"), &m_blockOwner);
    QCOMPARE(m_mainChain.size(), s_mainChainLength);
}

void TestChainSync::init()
{
    m_fixture = std::make_unique<LedgerTestFixture>();
    m_bus = std::make_unique<InMemoryLedgerBus>();
}

void TestChainSync::cleanup()
{
    m_nodes.clear();
    m_fixture.reset();
    m_scriptedPeers.clear();
    m_bus.reset();
}

void TestChainSync::emptyNodeCatchesUpThousandBlocks()
{
    BlockchainStorage* source = addNode(QStringLiteral("source"));
    BlockchainStorage* newcomer = addNode(QStringLiteral("newcomer"));
    QVERIFY(source && newcomer);
    loadBlocks(source, mainChain(s_mainChainLength));

    // Only the request at connection and the continuations it brings: no periodic pass
    // runs, so every batch of 100 after the first must follow the previous one at once.
    m_bus->connectNodes(QStringLiteral("source"), QStringLiteral("newcomer"));
    QVERIFY(m_bus->waitUntilIdle(30000));

    QCOMPARE(newcomer->getBlockchainHeight(), quint64(s_mainChainLength));
    QCOMPARE(chainHashes(newcomer), chainHashes(source));
    QVERIFY(newcomer->hasTransaction(m_mainChain.last()->transactions().first().transactionId));
}

void TestChainSync::forkedNodesSettleOnOneTip_data()
{
    // Each node holds the shared chain up to the fork, then its own branch of the given length.
    QTest::addColumn<int>("forkAfter");
    QTest::addColumn<QList<int>>("branchLengths");

    QTest::newRow("equal length, two nodes") << 20 << QList<int> { 3, 3 };
    QTest::newRow("longer branch wins") << 20 << QList<int> { 2, 6 };
    QTest::newRow("fork right after genesis") << 0 << QList<int> { 4, 4 };
    QTest::newRow("three nodes, two equal longest") << 30 << QList<int> { 2, 5, 5 };
    QTest::newRow("fork far from genesis") << 200 << QList<int> { 30, 40 };
}

void TestChainSync::forkedNodesSettleOnOneTip()
{
    QFETCH(int, forkAfter);
    QFETCH(QList<int>, branchLengths);

    QList<BlockchainStorage*> stores;
    QList<QList<ZirovaBlock*>> branches;
    for (int index = 0; index < branchLengths.size(); ++index) {
        const QString name = QStringLiteral("node%1").arg(index);
        BlockchainStorage* store = addNode(name);
        QVERIFY(store);
        const QList<ZirovaBlock*> branch = branchFrom(forkAfter, branchLengths.at(index), name);
        loadBlocks(store, mainChain(forkAfter));
        loadBlocks(store, branch);
        stores.append(store);
        branches.append(branch);
    }
    // The longest branch wins; among equally long ones, the smallest tip hash.
    int winner = 0;
    for (int index = 1; index < branches.size(); ++index) {
        const int length = branchLengths.at(index);
        const int best = branchLengths.at(winner);
        if (length > best
            || (length == best && branches.at(index).last()->hash() < branches.at(winner).last()->hash())) {
            winner = index;
        }
    }

    for (int first = 0; first < stores.size(); ++first) {
        for (int second = first + 1; second < stores.size(); ++second) {
            m_bus->connectNodes(QStringLiteral("node%1").arg(first), QStringLiteral("node%1").arg(second));
        }
    }
    QVERIFY(settle(stores));

    const QString expectedTip = branches.at(winner).last()->hash();
    for (int index = 0; index < stores.size(); ++index) {
        QCOMPARE(stores.at(index)->getLatestBlockHash(), expectedTip);
        QCOMPARE(chainHashes(stores.at(index)), chainHashes(stores.at(winner)));
    }
    // What a losing branch carried is not lost: back in the pool of the node that held it.
    for (int index = 0; index < stores.size(); ++index) {
        if (index == winner) {
            continue;
        }
        const Transaction orphan = branches.at(index).first()->transactions().first();
        QVERIFY(stores.at(index)->hasTransaction(orphan.transactionId));
        bool pooled = false;
        for (const Transaction& pending : stores.at(index)->getPendingTransactions(1000)) {
            pooled = pooled || pending.transactionId == orphan.transactionId;
        }
        QVERIFY2(pooled, qPrintable(QStringLiteral("node%1 lost its orphaned transaction").arg(index)));
    }
}

void TestChainSync::failedReorganisationLeavesOldChainWhole()
{
    BlockchainStorage* loser = addNode(QStringLiteral("loser"));
    BlockchainStorage* winner = addNode(QStringLiteral("winner"));
    QVERIFY(loser && winner);
    const QList<ZirovaBlock*> losingBranch = branchFrom(15, 4, QStringLiteral("losing"));
    const QList<ZirovaBlock*> winningBranch = branchFrom(15, 7, QStringLiteral("winning"));
    loadBlocks(loser, mainChain(15));
    loadBlocks(loser, losingBranch);
    loadBlocks(winner, mainChain(15));
    loadBlocks(winner, winningBranch);
    const QStringList chainBefore = chainHashes(loser);
    const QStringList attachedBefore = blockHashesOfTransactionsIn(QStringLiteral("loser"), losingBranch);

    // A fault in the middle of the reorganisation: the third block of the winning branch
    // cannot be written (after the revert and two stored blocks).
    const QString faultyHash = winningBranch.at(2)->hash();
    const SqlTestConnection sql(m_fixture->databasePath(QStringLiteral("loser")));
    QVERIFY(
        sql.exec(QStringLiteral("CREATE TRIGGER injected_fault BEFORE INSERT ON blocks WHEN NEW.hash = '%1' "
                                "BEGIN SELECT RAISE(ABORT, 'injected fault'); END")
                     .arg(faultyHash)));

    // Nothing of the rolled-back reorganisation is announced.
    QSignalSpy blocksStored(loser, &BlockchainStorage::blockStored);
    QSignalSpy transactionsStored(loser, &BlockchainStorage::transactionStored);
    m_bus->connectNodes(QStringLiteral("loser"), QStringLiteral("winner"));
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(blocksStored.count(), 0);
    QCOMPARE(transactionsStored.count(), 0);

    QCOMPARE(chainHashes(loser), chainBefore);
    QCOMPARE(blockHashesOfTransactionsIn(QStringLiteral("loser"), losingBranch), attachedBefore);
    QVERIFY(!loser->hasBlock(winningBranch.first()->hash()));
    QVERIFY(!loser->hasTransaction(winningBranch.first()->transactions().first().transactionId));

    // Once the fault is gone, the next pass settles the fork.
    QVERIFY(sql.exec(QStringLiteral("DROP TRIGGER injected_fault")));
    QVERIFY(settle({ loser, winner }));
    QCOMPARE(chainHashes(loser), chainHashes(winner));
}

void TestChainSync::failedAnswerCommitAnnouncesNothing()
{
    constexpr int length = 250;
    BlockchainStorage* source = addNodeWithChain(QStringLiteral("source"), length);
    BlockchainStorage* newcomer = addNode(QStringLiteral("newcomer"));
    QVERIFY(source && newcomer);

    // The first answer's commit fails (an answer of 100 blocks changes hundreds of rows,
    // nothing else the newcomer writes comes near); the next answer is asked for before it.
    FailingCommit failing(QSqlDatabase::database(newcomer->connectionName(), false), 100);
    QVERIFY(failing.isArmed());
    QSignalSpy stored(newcomer, &BlockchainStorage::blockStored);
    QSignalSpy received(newcomer, &BlockchainStorage::blockReceived);
    QSignalSpy errors(newcomer, &BlockchainStorage::databaseError);
    m_bus->connectNodes(QStringLiteral("source"), QStringLiteral("newcomer"));
    QVERIFY(m_bus->waitUntilIdle());
    QVERIFY(failing.fired());
    QCOMPARE(errors.count(), 1);

    // Nothing of that answer, nor of the answers after it, is announced or kept.
    QCOMPARE(stored.count(), 0);
    QCOMPARE(received.count(), 0);
    QCOMPARE(newcomer->getBlockchainHeight(), quint64(0));
    const SqlTestConnection sql(m_fixture->databasePath(QStringLiteral("newcomer")));
    QCOMPARE(sql.scalar(QStringLiteral("SELECT COUNT(*) FROM blocks WHERE number > 0")).toInt(), 0);
    QVERIFY(!newcomer->hasTransaction(m_mainChain.first()->transactions().first().transactionId));

    // The next pull takes the whole chain, every block announced once and in the chain's order.
    QVERIFY(settle({ source, newcomer }));
    QCOMPARE(chainHashes(newcomer), chainHashes(source));
    QCOMPARE(stored.count(), length);
    QCOMPARE(received.count(), length);
    for (int index = 0; index < length; ++index) {
        QCOMPARE(stored.at(index).at(0).toString(), m_mainChain.at(index)->hash());
    }
}

void TestChainSync::reorganisationDepthIsBounded_data()
{
    // The local chain is 80 blocks long; the peer's branch forks after forkAfter and reaches 90.
    QTest::addColumn<int>("forkAfter");
    QTest::addColumn<bool>("adopted");
    QTest::newRow("fork 50 blocks below the tip") << 30 << true;
    QTest::newRow("fork 70 blocks below the tip") << 10 << false;
}

void TestChainSync::reorganisationDepthIsBounded()
{
    QFETCH(int, forkAfter);
    QFETCH(bool, adopted);
    BlockchainStorage* local = addNode(QStringLiteral("local"));
    QVERIFY(local);
    loadBlocks(local, mainChain(forkAfter));
    loadBlocks(local, branchFrom(forkAfter, 80 - forkAfter, QStringLiteral("local")));
    const QList<ZirovaBlock*> peerBranch = branchFrom(forkAfter, 90 - forkAfter, QStringLiteral("peer"));
    const QStringList localChain = chainHashes(local);

    // The peer claims another tip at the same height, and answers the node's fork probe with
    // its whole branch from the fork on: valid, linked and longer, so only the depth decides.
    ScriptedPeer* peer = connectScriptedPeer(QStringLiteral("peer"), QStringLiteral("local"));
    const auto answer = [&](const QJsonObject& request, const QJsonArray& blocks, quint64 start) {
        peer->received.clear();
        peer->network->sendMessageToPeer(QStringLiteral("local"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
                { QStringLiteral("request_id"), request.value(QStringLiteral("request_id")) },
                { QStringLiteral("start_block"), qint64(start) }, { QStringLiteral("latest_block_number"), 80 },
                { QStringLiteral("latest_block_hash"), QString(64, QLatin1Char('e')) },
                { QStringLiteral("block_count"), blocks.size() }, { QStringLiteral("has_more"), false },
                { QStringLiteral("blocks"), blocks } });
        return m_bus->waitUntilIdle();
    };
    const QList<QJsonObject> asked = peer->requestsToThisPeer();
    QCOMPARE(asked.size(), 1);
    QVERIFY(answer(asked.first(), QJsonArray(), 81));
    const QList<QJsonObject> probes = peer->requestsToThisPeer();
    QCOMPARE(probes.size(), 1);
    QVERIFY(answer(probes.first(), blocksJson(local, peerBranch), quint64(forkAfter) + 1));

    if (adopted) {
        QCOMPARE(local->getLatestBlockHash(), peerBranch.last()->hash());
    } else {
        QCOMPARE(chainHashes(local), localChain);
    }
}

namespace {

// Another connection holding the ledger file's write lock (as the checkpoint that empties the
// log at the end of every pull does), let go only once the store waits for it: the moment the
// store's connection first finds the file busy, its busy handler releases the holder.
struct WriteLockHolder
{
    explicit WriteLockHolder(const QString& path)
        : connection(path)
    {
        held = connection.exec(QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~WriteLockHolder() { release(); }
    void release()
    {
        if (held) {
            held = !connection.exec(QStringLiteral("ROLLBACK"));
        }
    }
    SqlTestConnection connection;
    bool held = false;
    int waits = 0;
};

int releaseHolderWhenWaited(void* context, int)
{
    auto* holder = static_cast<WriteLockHolder*>(context);
    ++holder->waits;
    holder->release();
    return holder->held || holder->waits > 1000 ? 0 : 1;
}

sqlite3* handleOf(const QSqlDatabase& database)
{
    const QVariant handle = database.driver()->handle();
    return qstrcmp(handle.typeName(), "sqlite3*") == 0 ? *static_cast<sqlite3* const*>(handle.data()) : nullptr;
}

} // namespace

void TestChainSync::answersWaitForAWriterThatHoldsTheFile_data()
{
    QTest::addColumn<bool>("fork");
    QTest::newRow("catch-up answer") << false;
    QTest::newRow("fork answer") << true;
}

// A store's write that begins by reading (is the block new? which blocks does the fork
// replace?) must take the write lock before it reads: a connection that has read cannot wait
// for the lock, and fails at once with "database is locked" while another connection holds it,
// which every ended pull's checkpoint does for a moment. Answers arriving then wait instead.
void TestChainSync::answersWaitForAWriterThatHoldsTheFile()
{
    QFETCH(bool, fork);
    BlockchainStorage* local = addNode(QStringLiteral("local"));
    QVERIFY(local);
    loadBlocks(local, mainChain(30));
    QList<ZirovaBlock*> offered = mainChain(40).mid(30);
    if (fork) {
        loadBlocks(local, branchFrom(30, 10, QStringLiteral("local")));
        offered = branchFrom(30, 15, QStringLiteral("peer"));
    }
    ScriptedPeer* peer = connectScriptedPeer(QStringLiteral("peer"), QStringLiteral("local"));
    const auto answer = [&](const QJsonObject& request, const QJsonArray& blocks, quint64 start, qint64 height) {
        peer->received.clear();
        peer->network->sendMessageToPeer(QStringLiteral("local"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
                { QStringLiteral("request_id"), request.value(QStringLiteral("request_id")) },
                { QStringLiteral("start_block"), qint64(start) }, { QStringLiteral("latest_block_number"), height },
                { QStringLiteral("latest_block_hash"), fork ? QString(64, QLatin1Char('e')) : offered.last()->hash() },
                { QStringLiteral("block_count"), blocks.size() }, { QStringLiteral("has_more"), false },
                { QStringLiteral("blocks"), blocks } });
        return m_bus->waitUntilIdle();
    };
    QList<QJsonObject> asked = peer->requestsToThisPeer();
    QCOMPARE(asked.size(), 1);
    if (fork) {
        // Another tip at the local height: the node probes for where the peer's chain parts from
        // its own.
        QVERIFY(answer(asked.first(), QJsonArray(), 41, 40));
        asked = peer->requestsToThisPeer();
        QCOMPARE(asked.size(), 1);
    }

    sqlite3* storeConnection = handleOf(QSqlDatabase::database(local->connectionName(), false));
    QVERIFY(storeConnection);
    WriteLockHolder holder(m_fixture->databasePath(QStringLiteral("local")));
    QVERIFY(holder.held);
    sqlite3_busy_handler(storeConnection, releaseHolderWhenWaited, &holder);
    const bool delivered = answer(asked.first(), blocksJson(local, offered), 31, 40);
    sqlite3_busy_timeout(storeConnection, 2000);
    QVERIFY(delivered);

    // The store waited for the lock, and the answer's blocks are the chain.
    QCOMPARE(holder.waits, 1);
    QCOMPARE(local->getLatestBlockHash(), offered.last()->hash());
    QCOMPARE(local->getBlockchainHeight(), quint64(offered.last()->blockNumber()));
}

void TestChainSync::revertKeepsTransactionsWhole()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 9);
    QVERIFY(node);
    const QList<ZirovaBlock*> reverted = mainChain(9).mid(4);
    // Read once, so the block cache holds it too.
    QVERIFY(std::unique_ptr<ZirovaBlock>(node->getBlock(reverted.first()->hash())));
    QList<Transaction> removed;
    QVERIFY(node->revertBlocksFrom(5, removed));

    QCOMPARE(node->getBlockchainHeight(), quint64(4));
    QVERIFY(!node->hasBlock(reverted.first()->hash()));
    // The records come back exactly as signed, so they can be pooled and stored again.
    QCOMPARE(removed.size(), reverted.size());
    for (int index = 0; index < removed.size(); ++index) {
        const Transaction& original = reverted.at(index)->transactions().first();
        QCOMPARE(removed.at(index).transactionId, original.transactionId);
        QCOMPARE(removed.at(index).data, original.data);
        QCOMPARE(removed.at(index).signature, original.signature);
        QVERIFY(removed.at(index).isValid());
    }
    // Their rows stay, detached from any block.
    QCOMPARE(blockHashesOfTransactionsIn(QStringLiteral("node"), reverted),
        QStringList(reverted.size(), QString()));
}

void TestChainSync::pullKeepsRangesAskedAhead()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 20);
    QVERIFY(node);
    ScriptedPeer* peer = connectScriptedPeer(QStringLiteral("peer"), QStringLiteral("node"));
    QCOMPARE(startsOf(peer), QList<qint64>({ 21 }));
    QList<QJsonObject> asked = peer->requestsToThisPeer();
    // The peer answers the request for the range from first on, and the test notes what the
    // node asks next.
    const auto answerRange = [&](qint64 first, int count, bool hasMore) {
        QJsonObject request;
        for (const QJsonObject& candidate : std::as_const(asked)) {
            if (candidate.value(QStringLiteral("start_block")).toInteger() == first) {
                request = candidate;
            }
        }
        QVERIFY2(!request.isEmpty(), qPrintable(QStringLiteral("no request for block %1").arg(first)));
        answerFrom(peer, QStringLiteral("node"), request, blocksJson(node, m_mainChain.mid(int(first) - 1, count)),
            330, hasMore);
        asked += peer->requestsToThisPeer();
    };

    // The first answer of a long chain brings the next two ranges at once.
    // An answer in the middle of a pull is held a moment for the next one, then stored.
    answerRange(21, 100, true);
    QTRY_COMPARE(node->getBlockchainHeight(), quint64(120));
    QCOMPARE(startsOf(peer), QList<qint64>({ 121, 221 }));

    // Each answer after it asks only for the range not yet asked, and none past the height the
    // peer named.
    answerRange(121, 100, true);
    QTRY_COMPARE(node->getBlockchainHeight(), quint64(220));
    QCOMPARE(startsOf(peer), QList<qint64>({ 321 }));
    answerRange(221, 100, true);
    QTRY_COMPARE(node->getBlockchainHeight(), quint64(320));
    QCOMPARE(startsOf(peer), QList<qint64>());
    answerRange(321, 10, false);
    QCOMPARE(node->getBlockchainHeight(), quint64(330));
    QCOMPARE(startsOf(peer), QList<qint64>());
}

void TestChainSync::answerThatDoesNotLinkAsksForNothingMore()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 20);
    QVERIFY(node);
    ScriptedPeer* peer = connectScriptedPeer(QStringLiteral("peer"), QStringLiteral("node"));
    const QList<QJsonObject> requests = peer->requestsToThisPeer();
    QCOMPARE(requests.size(), 1);

    // Valid blocks of the chain, but from block 23 on: the node holds neither 21 nor 22, so the
    // answer cannot be stored, and a pull that went on from it would fetch the whole chain for
    // nothing.
    answerFrom(peer, QStringLiteral("node"), requests.first(), blocksJson(node, m_mainChain.mid(22, 50)), 900, true);
    QCOMPARE(node->getBlockchainHeight(), quint64(20));
    QCOMPARE(startsOf(peer), QList<qint64>());
}

void TestChainSync::newPullAsksAgainForRangesLeftUnanswered()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 20);
    QVERIFY(node);
    ScriptedPeer* peer = connectScriptedPeer(QStringLiteral("peer"), QStringLiteral("node"));
    const QList<QJsonObject> first = peer->requestsToThisPeer();
    QCOMPARE(first.size(), 1);
    answerFrom(peer, QStringLiteral("node"), first.first(), blocksJson(node, m_mainChain.mid(20, 100)), 500, true);
    QCOMPARE(startsOf(peer), QList<qint64>({ 121, 221 }));

    // The peer never answers those two. The periodic pull asks everyone from block 121 again;
    // when the peer answers that, the range after it was asked of the peer by the old pull,
    // which is no reason to leave it out now.
    peer->received.clear();
    node->performPeriodicSync();
    QVERIFY(m_bus->waitUntilIdle());
    QJsonObject periodic;
    for (const QJsonObject& request : peer->receivedOfType(QStringLiteral("sync_request"))) {
        if (request.contains(QStringLiteral("my_height"))) {
            periodic = request;
        }
    }
    QCOMPARE(periodic.value(QStringLiteral("start_block")).toInteger(), 121);
    answerFrom(peer, QStringLiteral("node"), periodic, blocksJson(node, m_mainChain.mid(120, 100)), 500, true);
    QTRY_COMPARE(node->getBlockchainHeight(), quint64(220));
    QCOMPARE(startsOf(peer), QList<qint64>({ 221, 321 }));
}

void TestChainSync::answersFromUnaskedPeersChangeNothing()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 20);
    QVERIFY(node);
    ScriptedPeer* silent = connectScriptedPeer(QStringLiteral("silent"), QStringLiteral("node"));
    const QList<QJsonObject> requests = silent->requestsToThisPeer();
    QCOMPARE(requests.size(), 1);

    // Silent claims another tip at the node's height, so the node asks it for the blocks around
    // its tip to find the fork: an answer to that probe may reorganise the chain.
    silent->received.clear();
    silent->network->sendMessageToPeer(QStringLiteral("node"),
        QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
            { QStringLiteral("request_id"), requests.first().value(QStringLiteral("request_id")) },
            { QStringLiteral("start_block"), 21 }, { QStringLiteral("latest_block_number"), 20 },
            { QStringLiteral("latest_block_hash"), QString(64, QLatin1Char('0')) },
            { QStringLiteral("block_count"), 0 }, { QStringLiteral("has_more"), false },
            { QStringLiteral("blocks"), QJsonArray() } });
    QVERIFY(m_bus->waitUntilIdle());
    const QList<QJsonObject> probes = silent->requestsToThisPeer();
    QCOMPARE(probes.size(), 1);
    const QString probeToSilent = probes.first().value(QStringLiteral("request_id")).toString();

    ScriptedPeer* mallory = connectScriptedPeer(QStringLiteral("mallory"), QStringLiteral("node"));
    const QStringList chainBefore = chainHashes(node);
    // Blocks the node would take from a peer it asked: the next blocks of its own chain, and a
    // valid, longer branch forking within reach, which wins any honest fork choice.
    const QJsonArray extension = blocksJson(node, m_mainChain.mid(20, 10));
    const QList<ZirovaBlock*> branch = branchFrom(5, 30, QStringLiteral("mallory"));
    const QJsonArray fork = blocksJson(node, branch);

    struct Answer
    {
        QString name;
        QString requestId;
        QJsonArray blocks;
        quint64 startBlock;
    };
    const QList<Answer> answers = {
        { QStringLiteral("unsolicited"), QUuid::createUuid().toString(QUuid::WithBraces), extension, 21 },
        { QStringLiteral("no request id"), QString(), extension, 21 },
        { QStringLiteral("the probe asked of another peer"), probeToSilent, fork, 6 },
    };
    for (const Answer& answer : answers) {
        QJsonObject response { { QStringLiteral("type"), QStringLiteral("sync_response") },
            { QStringLiteral("start_block"), qint64(answer.startBlock) },
            { QStringLiteral("latest_block_number"), 35 },
            { QStringLiteral("latest_block_hash"), QString(64, QLatin1Char('0')) },
            { QStringLiteral("block_count"), answer.blocks.size() }, { QStringLiteral("has_more"), false },
            { QStringLiteral("blocks"), answer.blocks } };
        if (!answer.requestId.isEmpty()) {
            response.insert(QStringLiteral("request_id"), answer.requestId);
        }
        mallory->network->sendMessageToPeer(QStringLiteral("node"), response);
        QVERIFY(m_bus->waitUntilIdle());
        QVERIFY2(chainHashes(node) == chainBefore, qPrintable(answer.name));
        QVERIFY2(!node->hasBlock(branch.first()->hash()), qPrintable(answer.name));
        QVERIFY2(!node->hasBlock(m_mainChain.at(20)->hash()), qPrintable(answer.name));
    }
}

void TestChainSync::badBlocksFromPeerAreRefused_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("asForkBranch");

    const QStringList faults = { QStringLiteral("unknown signer"), QStringLiteral("claimed hash not its own"),
        QStringLiteral("transaction altered after signing"),
        QStringLiteral("forged transaction in a validly signed block"), QStringLiteral("broken link"),
        QStringLiteral("number far ahead") };
    for (const QString& fault : faults) {
        QTest::newRow(qPrintable(fault + QStringLiteral(", extending the chain"))) << fault << false;
        QTest::newRow(qPrintable(fault + QStringLiteral(", as a winning fork"))) << fault << true;
    }
}

void TestChainSync::badBlocksFromPeerAreRefused()
{
    QFETCH(QString, fault);
    QFETCH(bool, asForkBranch);

    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 20);
    QVERIFY(node);
    const QStringList chainBefore = chainHashes(node);

    // Extending: blocks 21..25 on the node's tip. As a fork: a longer branch from block 16.
    const int forkAfter = asForkBranch ? 15 : 20;
    QList<ZirovaBlock*> offered;
    if (fault == QLatin1String("unknown signer")) {
        TestChainBuilder stranger(
            QStringLiteral("a11ce0000000a11c"), LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
        offered = stranger.buildBlocks(
            m_mainChain.at(forkAfter - 1)->hash(), forkAfter, 10, 1, QStringLiteral("alice"), &m_blockOwner);
    } else {
        offered = branchFrom(forkAfter, 10, QStringLiteral("offered"));
    }
    QJsonArray blocks = blocksJson(node, offered);
    QJsonObject second = blocks.at(1).toObject();
    if (fault == QLatin1String("claimed hash not its own")) {
        second.insert(QStringLiteral("hash"),
            QString::fromLatin1(QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex()));
    } else if (fault == QLatin1String("transaction altered after signing")) {
        QJsonArray transactions = second.value(QStringLiteral("transactions")).toArray();
        QJsonObject transaction = transactions.at(0).toObject();
        QJsonObject data = transaction.value(QStringLiteral("data")).toObject();
        data.insert(QStringLiteral("name"), QStringLiteral("Renamed by a relay"));
        transaction.insert(QStringLiteral("data"), data);
        transactions.replace(0, transaction);
        second.insert(QStringLiteral("transactions"), transactions);
    } else if (fault == QLatin1String("forged transaction in a validly signed block")) {
        // Alice signs in the founder's name; the block around it is sealed by the real signer.
        TestChainBuilder forger(LedgerTestFixture::fixtureFounderUserId(),
            LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
        const Transaction forged
            = forger.makeTransaction(QStringLiteral("forged"), 1, offered.at(1)->header().timestamp);
        auto* block = new ZirovaBlock(offered.at(1)->header(), { forged }, &m_blockOwner);
        m_founderChain->sealBlock(block);
        second = node->blockToJson(block);
    } else if (fault == QLatin1String("broken link")) {
        second.insert(QStringLiteral("previousHash"), QString(64, QLatin1Char('e')));
    } else if (fault == QLatin1String("number far ahead")) {
        second.insert(QStringLiteral("blockNumber"), 1000000000);
    }
    blocks.replace(1, second);

    ScriptedPeer* mallory = connectScriptedPeer(QStringLiteral("mallory"), QStringLiteral("node"));
    QList<QJsonObject> requests = mallory->requestsToThisPeer();
    QCOMPARE(requests.size(), 1);

    const auto answer = [&](const QJsonObject& request, const QJsonArray& payload, qint64 height,
                            const QString& tip, bool hasMore = false) {
        mallory->received.clear();
        mallory->network->sendMessageToPeer(QStringLiteral("node"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
                { QStringLiteral("request_id"), request.value(QStringLiteral("request_id")) },
                { QStringLiteral("start_block"), request.value(QStringLiteral("start_block")) },
                { QStringLiteral("latest_block_number"), height },
                { QStringLiteral("latest_block_hash"), tip },
                { QStringLiteral("block_count"), payload.size() }, { QStringLiteral("has_more"), hasMore },
                { QStringLiteral("blocks"), payload } });
        m_bus->waitUntilIdle();
    };

    if (asForkBranch) {
        // Same height, another tip: the node asks for the blocks around its tip, and gets the
        // shared blocks followed by the bad branch.
        answer(requests.first(), QJsonArray(), 20, QString(64, QLatin1Char('0')));
        requests = mallory->requestsToThisPeer();
        QCOMPARE(requests.size(), 1);
        QJsonArray window = blocksJson(node, mainChain(forkAfter).mid(std::max(0, forkAfter - 3)));
        for (const QJsonValue& block : blocks) {
            window.append(block);
        }
        answer(requests.first(), window, forkAfter + 10, offered.last()->hash());
    } else {
        answer(requests.first(), blocks, forkAfter + 10, offered.last()->hash());
    }

    // Blocks before the bad one may be taken when they extend the chain; a fork is all or nothing.
    QStringList expectedChain = chainBefore;
    if (!asForkBranch && fault != QLatin1String("unknown signer")) {
        expectedChain.append(offered.first()->hash());
    }
    QCOMPARE(chainHashes(node), expectedChain);
    for (const ZirovaBlock* block : offered.mid(1)) {
        QVERIFY(!node->hasBlock(block->hash()));
    }

    // Nothing of the bad answer steers later pulls: the next good answer from that peer is
    // followed on from the last block it brought.
    if (expectedChain.size() > chainBefore.size()) {
        node->performPeriodicSync();
        QVERIFY(m_bus->waitUntilIdle());
        requests = mallory->receivedOfType(QStringLiteral("sync_request"));
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.last().value(QStringLiteral("start_block")).toInteger(), forkAfter + 2);
        answer(requests.last(), blocksJson(node, offered.mid(1, 3)), forkAfter + 10, offered.last()->hash(),
            true);
        requests = mallory->requestsToThisPeer();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().value(QStringLiteral("start_block")).toInteger(), forkAfter + 5);
    }
}

void TestChainSync::forkProbeAnswersDoNotCircle()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 20);
    QVERIFY(node);
    ScriptedPeer* mallory = connectScriptedPeer(QStringLiteral("mallory"), QStringLiteral("node"));
    const QStringList chainBefore = chainHashes(node);
    const auto answer = [&](const QJsonArray& blocks) {
        const QJsonObject request = mallory->requestsToThisPeer().value(0);
        mallory->received.clear();
        mallory->network->sendMessageToPeer(QStringLiteral("node"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
                { QStringLiteral("request_id"), request.value(QStringLiteral("request_id")) },
                { QStringLiteral("latest_block_number"), 20 },
                { QStringLiteral("latest_block_hash"), QString(64, QLatin1Char('0')) },
                { QStringLiteral("has_more"), false }, { QStringLiteral("blocks"), blocks } });
        return m_bus->waitUntilIdle();
    };

    // Same height, another tip: the node probes once ...
    QVERIFY(answer(QJsonArray()));
    QCOMPARE(mallory->requestsToThisPeer().size(), 1);
    // ... and an answer that agrees with its chain but then does not link is refused, not
    // probed again.
    QJsonArray agreeing = blocksJson(node, mainChain(20));
    agreeing.append(node->blockToJson(branchFrom(19, 2, QStringLiteral("stray")).last()));
    QVERIFY(answer(agreeing));
    QVERIFY(mallory->requestsToThisPeer().isEmpty());
    QCOMPARE(chainHashes(node), chainBefore);
}

void TestChainSync::malformedMessagesLeaveNodeServing()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 50);
    QVERIFY(node);
    ScriptedPeer* mallory = connectScriptedPeer(QStringLiteral("mallory"), QStringLiteral("node"));
    const QString requestId
        = mallory->requestsToThisPeer().value(0).value(QStringLiteral("request_id")).toString();

    // The block that would extend the node's chain: every shape below must fail to deliver it.
    const QJsonObject validBlock = node->blockToJson(m_mainChain.at(50));
    QJsonArray deep;
    for (int level = 0; level < 64; ++level) {
        deep = QJsonArray { deep, QJsonObject { { QStringLiteral("x"), level } } };
    }
    QJsonArray tooMany;
    for (int index = 0; index < 150; ++index) {
        tooMany.append(validBlock);
    }
    const QString huge(200000, QLatin1Char('9'));
    const auto message = [](const QString& type, const QJsonObject& members) {
        QJsonObject object = members;
        object.insert(QStringLiteral("type"), type);
        return object;
    };
    const QList<QJsonObject> shapes = {
        QJsonObject(),
        QJsonObject { { QStringLiteral("type"), 42 } },
        QJsonObject {
            { QStringLiteral("type"), QJsonObject { { QStringLiteral("type"), QStringLiteral("block") } } } },
        QJsonObject {
            { QStringLiteral("type"), QStringLiteral("Block") }, { QStringLiteral("block"), validBlock } },
        message(QStringLiteral("block"), {}),
        message(QStringLiteral("block"), { { QStringLiteral("block"), QStringLiteral("not an object") } }),
        message(QStringLiteral("block"), { { QStringLiteral("block"), deep } }),
        message(QStringLiteral("block"),
            { { QStringLiteral("blockNumber"), 1e300 }, { QStringLiteral("hash"), huge } }),
        message(QStringLiteral("block"),
            { { QStringLiteral("block"),
                QJsonObject {
                    { QStringLiteral("blockNumber"), -1 }, { QStringLiteral("transactions"), deep } } } }),
        message(QStringLiteral("block"),
            { { QStringLiteral("block"),
                QJsonObject { { QStringLiteral("blockNumber"), QStringLiteral("18446744073709551616") },
                    { QStringLiteral("previousHash"), 7 } } } }),
        message(QStringLiteral("transaction"), {}),
        message(QStringLiteral("transaction"), { { QStringLiteral("transaction"), deep } }),
        message(QStringLiteral("transaction"),
            { { QStringLiteral("transactionId"), huge }, { QStringLiteral("data"), 3 } }),
        message(QStringLiteral("sync_request"), { { QStringLiteral("start_block"), QStringLiteral("abc") } }),
        message(QStringLiteral("sync_request"), { { QStringLiteral("start_block"), -5 } }),
        message(QStringLiteral("sync_request"),
            { { QStringLiteral("start_block"), 1e300 }, { QStringLiteral("count"), 1e300 } }),
        message(QStringLiteral("sync_request"),
            { { QStringLiteral("count"), QJsonObject() }, { QStringLiteral("request_id"), deep } }),
        message(QStringLiteral("sync_request"), { { QStringLiteral("request_id"), huge } }),
        message(QStringLiteral("sync_request"), { { QStringLiteral("target_hash"), deep } }),
        message(QStringLiteral("sync_response"), {}),
        message(QStringLiteral("sync_response"),
            { { QStringLiteral("request_id"), requestId },
                { QStringLiteral("blocks"), QStringLiteral("[]") } }),
        message(QStringLiteral("sync_response"),
            { { QStringLiteral("request_id"), requestId }, { QStringLiteral("blocks"), tooMany } }),
        message(QStringLiteral("sync_response"),
            { { QStringLiteral("request_id"), requestId }, { QStringLiteral("blocks"), deep } }),
        message(QStringLiteral("sync_response"),
            { { QStringLiteral("request_id"), requestId },
                { QStringLiteral("latest_block_number"), QStringLiteral("x") } }),
        message(QStringLiteral("sync_response"),
            { { QStringLiteral("request_id"), 12 },
                { QStringLiteral("blocks"), QJsonArray { validBlock } } }),
        message(QStringLiteral("validator_sync_request"), { { QStringLiteral("requesterId"), deep } }),
        message(QStringLiteral("password_reset_token_generated"),
            { { QStringLiteral("token_hash"), QStringLiteral("chosen") },
                { QStringLiteral("username"), QStringLiteral("testfounder") } }),
    };
    constexpr int messageCount = 1000;
    for (int index = 0; index < messageCount; ++index) {
        QJsonObject garbage = shapes.at(index % shapes.size());
        garbage.insert(QStringLiteral("noise"), index);
        QVERIFY(mallory->network->sendMessageToPeer(QStringLiteral("node"), garbage));
        if (index % 100 == 99) {
            QVERIFY(m_bus->waitUntilIdle());
        }
    }
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(node->getBlockchainHeight(), quint64(50));
    QVERIFY(!node->hasBlock(m_mainChain.at(50)->hash()));

    // Still serving: an honest newcomer catches up from it.
    BlockchainStorage* newcomer = addNode(QStringLiteral("newcomer"));
    QVERIFY(newcomer);
    m_bus->connectNodes(QStringLiteral("node"), QStringLiteral("newcomer"));
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(chainHashes(newcomer), chainHashes(node));
}

void TestChainSync::answersPullRequests_data()
{
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QList<quint64>>("expectedNumbers");
    QTest::addColumn<bool>("expectedHasMore");

    const auto pull = [](const QJsonObject& members) {
        QJsonObject request = members;
        request.insert(QStringLiteral("type"), QStringLiteral("sync_request"));
        request.insert(QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithBraces));
        return request;
    };
    // The node holds blocks 0..250.
    QTest::newRow("first hundred") << pull(
        { { QStringLiteral("start_block"), 1 }, { QStringLiteral("count"), 100 } })
                                   << range(1, 100) << true;
    QTest::newRow("count 0 means a full answer")
        << pull({ { QStringLiteral("start_block"), 1 }, { QStringLiteral("count"), 0 } }) << range(1, 100)
        << true;
    QTest::newRow("negative count") << pull(
        { { QStringLiteral("start_block"), 1 }, { QStringLiteral("count"), -4 } })
                                    << range(1, 100) << true;
    QTest::newRow("count over the cap")
        << pull({ { QStringLiteral("start_block"), 1 }, { QStringLiteral("count"), 500 } }) << range(1, 100)
        << true;
    QTest::newRow("numbers as text") << pull({ { QStringLiteral("start_block"), QStringLiteral("11") },
        { QStringLiteral("count"), QStringLiteral("5") } })
                                     << range(11, 15) << true;
    QTest::newRow("no start: from genesis")
        << pull({ { QStringLiteral("count"), 3 } }) << range(0, 2) << true;
    QTest::newRow("last blocks") << pull({ { QStringLiteral("start_block"), 201 } }) << range(201, 250)
                                 << false;
    QTest::newRow("beyond the tip") << pull({ { QStringLiteral("start_block"), 400 } }) << QList<quint64>()
                                    << false;
}

void TestChainSync::answersPullRequests()
{
    QFETCH(QJsonObject, request);
    QFETCH(QList<quint64>, expectedNumbers);
    QFETCH(bool, expectedHasMore);

    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 250);
    QVERIFY(node);
    ScriptedPeer* asker = connectScriptedPeer(QStringLiteral("asker"), QStringLiteral("node"));

    const QJsonObject response = askFor(asker, QStringLiteral("node"), request);
    QVERIFY(!response.isEmpty());
    QCOMPARE(response.value(QStringLiteral("request_id")), request.value(QStringLiteral("request_id")));
    QCOMPARE(blockNumbersOf(response), expectedNumbers);
    QCOMPARE(response.value(QStringLiteral("block_count")).toInt(), expectedNumbers.size());
    QCOMPARE(response.value(QStringLiteral("has_more")).toBool(), expectedHasMore);
    QCOMPARE(response.value(QStringLiteral("latest_block_number")).toInteger(), 250);
    QCOMPARE(response.value(QStringLiteral("latest_block_hash")).toString(), node->getLatestBlockHash());

    // A block asked for by hash comes alone and never with "has_more".
    QJsonObject byHash { { QStringLiteral("type"), QStringLiteral("sync_request") },
        { QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithBraces) },
        { QStringLiteral("target_hash"), m_mainChain.at(41)->hash() } };
    QJsonObject answer = askFor(asker, QStringLiteral("node"), byHash);
    QCOMPARE(blockNumbersOf(answer), QList<quint64> { 42 });
    QCOMPARE(answer.value(QStringLiteral("has_more")).toBool(), false);
    byHash.insert(QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithBraces));
    byHash.insert(QStringLiteral("target_hash"), QString(64, QLatin1Char('a')));
    answer = askFor(asker, QStringLiteral("node"), byHash);
    QVERIFY(blockNumbersOf(answer).isEmpty());
    QCOMPARE(answer.value(QStringLiteral("block_count")).toInt(), 0);
}

// The stored blocks' texts go into the answer as they are: the peer reads exactly the answer
// that parsing them into objects would have made, whatever the blocks hold. A stored text
// that would not read as one whole object is written again, or left out when unreadable,
// and never spoils the answer.
void TestChainSync::answersCarryStoredTextsAsTheyAre()
{
    RecordingLedgerNetwork network;
    network.acceptsDirectSends = true;
    BlockchainStorage* node = m_fixture->createInitializedStore(QStringLiteral("node"), &network, &m_crypto);
    QVERIFY(node && LedgerTestFixture::seedFixtureFounder(node));
    const ZirovaCrypto::KeyPair validatorKeys = LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice"));
    node->setLocalValidatorKeyPair(validatorKeys);
    qint64 height = 0;
    {
        using namespace ZirovaBlockchain;
        const QList<TransactionType> types { UserRegistration, UserUpdate, CommunityCreateOrUpdate,
            CommunityMembership, UserFollow, PageFavorite, GovernanceProposal, GovernanceBallot };
        const QStringList texts { QStringLiteral("plain"),
            QStringLiteral("Caf\u00e9 \u20ac \U0001F600 \u4e2d\u6587"),
            QStringLiteral("quote \" backslash \\ slash / tab \t line \n"),
            QStringLiteral("controls \x01\x1f\x7f"), QStringLiteral("<b>html & \u2028</b>") };
        RawLedgerWriter raw(m_fixture->databasePath(QStringLiteral("node")));
        const QDateTime start = QDateTime::fromSecsSinceEpoch(1765000000, Qt::UTC);
        for (int index = 0; index < 24; ++index) {
            const QString text = texts.at(index % texts.size());
            raw.add(types.at(index % types.size()), QStringLiteral("user-%1").arg(index % 3),
                QStringLiteral("\u00fcser-%1").arg(index % 2),
                QJsonObject { { QStringLiteral("name"), text },
                    { QStringLiteral("amount"), index * 0.25 - 2 },
                    { QStringLiteral("nested"),
                        QJsonObject { { text, QJsonArray { index, true, QJsonValue() } } } } },
                start.addSecs(index));
        }
        // With whatever the store itself left pending.
        height = raw.sealPending(4).size();
        QVERIFY(height >= 6);
    }
    {
        // Block 3 cut short (unreadable); block 5 readable only by Qt's lenient parser.
        const SqlTestConnection sql(m_fixture->databasePath(QStringLiteral("node")));
        QVERIFY(sql.exec(
            QStringLiteral("UPDATE blocks SET data = substr(data, 1, length(data) - 5) WHERE number = 3")));
        QVERIFY(sql.exec(QStringLiteral("UPDATE blocks SET data = ? WHERE number = 5"),
            { QByteArray("{\"header\":{\"blockNumber\":5},\"note\":\"bell \\a and \x01 raw\"}") }));
    }
    QJsonArray storedObjects;
    {
        const SqlTestConnection sql(m_fixture->databasePath(QStringLiteral("node")));
        for (qint64 number = 1; number <= height; ++number) {
            const QJsonDocument stored = QJsonDocument::fromJson(
                sql.scalar(QStringLiteral("SELECT data FROM blocks WHERE number = %1").arg(number))
                    .toByteArray());
            if (number != 3) {
                QVERIFY2(stored.isObject(), qPrintable(QStringLiteral("block %1").arg(number)));
                storedObjects.append(stored.object());
            }
        }
    }

    const auto ask = [&](const QString& requestId, int start, int count) {
        network.directTexts.clear();
        node->onSyncRequest(QStringLiteral("asker"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_request") },
                { QStringLiteral("request_id"), requestId }, { QStringLiteral("start_block"), start },
                { QStringLiteral("count"), count } });
        return network.directTexts.size() == 1 ? network.directTexts.first().second : QByteArray();
    };
    const auto answerOf = [&](const QString& requestId, int start, const QJsonArray& blocks, bool hasMore) {
        return QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
            { QStringLiteral("request_id"), requestId }, { QStringLiteral("start_block"), start },
            { QStringLiteral("latest_block_number"), height },
            { QStringLiteral("latest_block_hash"), node->getLatestBlockHash() },
            { QStringLiteral("block_count"), blocks.size() }, { QStringLiteral("has_more"), hasMore },
            { QStringLiteral("blocks"), blocks },
            { QStringLiteral("validatorPublicKey"), validatorKeys.publicKey },
            { QStringLiteral("validatorUserId"), node->resolveLocalValidatorId() } };
    };

    const QByteArray whole = ask(QStringLiteral("whole"), 1, 100);
    const QJsonObject expected = answerOf(QStringLiteral("whole"), 1, storedObjects, false);
    QCOMPARE(QJsonDocument::fromJson(whole).object(), expected);
    // Byte for byte what the answer written from objects was.
    QCOMPARE(whole, QJsonDocument(expected).toJson(QJsonDocument::Compact));

    // A part of the chain, with more to come after it.
    const QByteArray part = ask(QStringLiteral("part"), 4, 2);
    QCOMPARE(QJsonDocument::fromJson(part).object(),
        answerOf(QStringLiteral("part"), 4, QJsonArray { storedObjects.at(2), storedObjects.at(3) }, true));
}

void TestChainSync::holdsBackOnlyRepeatedRequests()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), 250);
    QVERIFY(node);
    ScriptedPeer* asker = connectScriptedPeer(QStringLiteral("asker"), QStringLiteral("node"));

    const auto pull = [](const QString& requestId, int start) {
        return QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_request") },
            { QStringLiteral("request_id"), requestId }, { QStringLiteral("start_block"), start },
            { QStringLiteral("count"), 100 } };
    };
    const QString first = QUuid::createUuid().toString(QUuid::WithBraces);
    QCOMPARE(blockNumbersOf(askFor(asker, QStringLiteral("node"), pull(first, 1))), range(1, 100));
    // The same request delivered twice (router and identity forwarding) is answered once.
    QVERIFY(askFor(asker, QStringLiteral("node"), pull(first, 1)).isEmpty());
    // The same range at once under a new id is held back ...
    QVERIFY(askFor(asker, QStringLiteral("node"), pull(QUuid::createUuid().toString(QUuid::WithBraces), 1))
                .isEmpty());
    // ... while the continuation of the last answer is answered at once.
    QCOMPARE(blockNumbersOf(askFor(
                 asker, QStringLiteral("node"), pull(QUuid::createUuid().toString(QUuid::WithBraces), 101))),
        range(101, 200));
}

void TestChainSync::answersAreBoundedInBytes()
{
    BlockchainStorage* node = addNodeWithChain(QStringLiteral("node"), s_mainChainLength);
    QVERIFY(node);
    constexpr qint64 rate = 1024 * 1024;
    constexpr qint64 burst = 2 * 1024 * 1024;
    node->setSyncAnswerRate(rate, burst);
    ScriptedPeer* greedy = connectScriptedPeer(QStringLiteral("greedy"), QStringLiteral("node"));
    greedy->received.clear();

    // Every request asks for another range, so none is held back as a repeat.
    QElapsedTimer elapsed;
    elapsed.start();
    for (int index = 0; index < 100; ++index) {
        greedy->network->sendMessageToPeer(QStringLiteral("node"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_request") },
                { QStringLiteral("request_id"), QStringLiteral("greedy-%1").arg(index) },
                { QStringLiteral("start_block"), 1 + (index * 7) % 900 }, { QStringLiteral("count"), 100 } });
        if (index % 10 == 9) {
            QVERIFY(m_bus->waitUntilIdle());
        }
    }
    QVERIFY(m_bus->waitUntilIdle());
    const double seconds = double(elapsed.elapsed()) / 1000.0;

    qint64 answered = 0;
    qint64 largest = 0;
    const QList<QJsonObject> responses = greedy->receivedOfType(QStringLiteral("sync_response"));
    for (const QJsonObject& response : responses) {
        const qint64 size = QJsonDocument(response).toJson(QJsonDocument::Compact).size();
        answered += size;
        largest = std::max(largest, size);
    }
    QVERIFY(!responses.isEmpty());
    QVERIFY2(responses.size() < 100, qPrintable(QStringLiteral("%1 answers").arg(responses.size())));
    // The burst, what refilled meanwhile, and the one answer that may overdraw the bucket.
    const double allowed = double(burst) + double(rate) * seconds + double(largest);
    QVERIFY2(double(answered) <= allowed,
        qPrintable(QStringLiteral("%1 bytes answered, %2 allowed").arg(answered).arg(allowed)));
}

void TestChainSync::announcementsAreStoredOrPulled()
{
    BlockchainStorage* producer = addNode(QStringLiteral("producer"));
    BlockchainStorage* follower = addNode(QStringLiteral("follower"));
    QVERIFY(producer && follower);
    loadBlocks(producer, mainChain(20));
    loadBlocks(follower, mainChain(20));
    m_bus->connectNodes(QStringLiteral("producer"), QStringLiteral("follower"));
    QVERIFY(m_bus->waitUntilIdle());

    // Two blocks announced back to back both arrive.
    QSignalSpy received(follower, &BlockchainStorage::blockReceived);
    for (ZirovaBlock* block : mainChain(22).mid(20)) {
        QVERIFY(producer->storeBlock(block, true, false));
    }
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(follower->getLatestBlockHash(), m_mainChain.at(21)->hash());
    QCOMPARE(received.count(), 2);

    // An announcement of a block far ahead makes the follower pull what lies between.
    loadBlocks(producer, mainChain(40).mid(22));
    producer->broadcastBlock(m_mainChain.at(39));
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(chainHashes(follower), chainHashes(producer));

    // A bare block object at the top level of the message is read as well.
    ScriptedPeer* relay = connectScriptedPeer(QStringLiteral("relay"), QStringLiteral("follower"));
    QJsonObject bare = follower->blockToJson(m_mainChain.at(40));
    bare.insert(QStringLiteral("type"), QStringLiteral("block"));
    relay->network->sendMessageToPeer(QStringLiteral("follower"), bare);
    QVERIFY(m_bus->waitUntilIdle());
    QCOMPARE(follower->getLatestBlockHash(), m_mainChain.at(40)->hash());
}

ZIROVA_TEST_GUILESS_MAIN(TestChainSync)
#include "tst_chainsync.moc"
