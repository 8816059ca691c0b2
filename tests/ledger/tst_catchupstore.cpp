// A node taking a long chain from a peer stores each answer of the pull as a whole, so what
// it announces must already be there for every reader of the ledger file, and a reader that
// reacts to an announcement must find the block, its transactions and their community rows.
// An answer's signatures are checked ahead, all at once; a signer that only an earlier block
// of the same answer introduces must still have every signature of theirs verified, and one
// forged signature deep in an answer stops the answer there, with nothing of it or after it kept.

#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "ledger/zirovablock.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "testchainbuilder.h"
#include "zirovatest.h"

#include <QFileInfo>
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
    void endedPullLeavesNoLogBehind();
    void signerIntroducedInSameAnswerIsVerified_data();
    void signerIntroducedInSameAnswerIsVerified();
    void forgedSignatureDeepInAnswerStopsThere_data();
    void forgedSignatureDeepInAnswerStopsThere();
    void revertedRegistrationIsForgotten();
    void laterRegistrationInAnswerCannotReplaceKey();
    void answerBlockOvertakesPendingCommunityRow();
    void nextAnswerIsCheckedWhileHeldOneCommits_data();
    void nextAnswerIsCheckedWhileHeldOneCommits();
    void writeBetweenAnswersVoidsChecksMadeAhead();

private:
    // A peer "peer" joined to "node" on the bus, whose answers the test sends as it chooses.
    struct AnsweringPeer
    {
        InMemoryLedgerNetwork* network = nullptr;
        QList<QJsonObject> requests; // the node's sync requests, in the order they came
    };
    void joinAnsweringPeer(InMemoryLedgerBus& bus, AnsweringPeer& peer);
    // Blocks from number 1 on, one per list of transactions, each signed by the founder.
    std::vector<std::unique_ptr<ZirovaBlock>> founderChain(
        BlockchainStorage& node, const QList<QList<ZirovaBlockchain::Transaction>>& carried);
    // Answers the node's request for the blocks from number `first` on, once it has come.
    void answerRequestFor(InMemoryLedgerBus& bus, AnsweringPeer& peer, const BlockchainStorage& node, quint64 first,
        const QList<const ZirovaBlock*>& blocks, const ZirovaBlock& peerTip, bool hasMore);

    // "source", holding the whole chain, and "newcomer", knowing only the founder, on the bus
    // and not yet connected; the newcomer, or null when either did not start.
    BlockchainStorage* startSourceAndNewcomer(LedgerTestFixture& fixture, InMemoryLedgerBus& bus);
    // A node "node" on the bus that knows only the founder; null when it did not start.
    BlockchainStorage* startNode(LedgerTestFixture& fixture, InMemoryLedgerBus& bus);
    // Joins a peer to "node" on the bus and answers the node's first pull with these blocks,
    // numbered from 1, at once.
    void answerFirstPull(InMemoryLedgerBus& bus, const QJsonArray& blocks, const QString& tipHash);
    // The signed registration of the fixture user `name`, with its fixture key.
    ZirovaBlockchain::Transaction registrationOf(const QString& name);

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

BlockchainStorage* TestCatchUpStore::startSourceAndNewcomer(LedgerTestFixture& fixture, InMemoryLedgerBus& bus)
{
    BlockchainStorage* source = fixture.createInitializedStore(
        QStringLiteral("source"), bus.addNode(QStringLiteral("source")), &m_crypto);
    BlockchainStorage* newcomer = fixture.createInitializedStore(
        QStringLiteral("newcomer"), bus.addNode(QStringLiteral("newcomer")), &m_crypto);
    if (!source || !newcomer || !LedgerTestFixture::seedFixtureFounder(source)
        || !LedgerTestFixture::seedFixtureFounder(newcomer)) {
        return nullptr;
    }
    for (const ZirovaBlock* block : std::as_const(m_chain)) {
        if (!source->storeBlock(block, false, false)) {
            return nullptr;
        }
    }
    return bus.waitUntilIdle() ? newcomer : nullptr;
}

void TestCatchUpStore::announcedBlocksAreCommitted()
{
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* newcomer = startSourceAndNewcomer(fixture, bus);
    QVERIFY(newcomer);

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

// The answers of a pull are written with the automatic checkpoint off, so the log holds
// what the catch-up wrote; once the pull has ended it is copied into the file and cut back.
void TestCatchUpStore::endedPullLeavesNoLogBehind()
{
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* newcomer = startSourceAndNewcomer(fixture, bus);
    QVERIFY(newcomer);
    const QString log = newcomer->databasePath() + QStringLiteral("-wal");

    bus.connectNodes(QStringLiteral("source"), QStringLiteral("newcomer"));
    QVERIFY(bus.waitUntilIdle(60000));

    QCOMPARE(newcomer->getBlockchainHeight(), quint64(s_chainLength));
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(log).size(), qint64(0), 10000);
    // Everything the log held is in the file: a reader of the file alone finds the last block.
    QCOMPARE(countOnOwnConnection(newcomer->databasePath(), QStringLiteral("SELECT COUNT(*) FROM blocks WHERE hash = ?"),
                 m_chain.constLast()->hash()),
        qint64(1));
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
    BlockchainStorage* node = startNode(fixture, bus);
    QVERIFY(node);

    // Block 1 registers carol, whom the node has never seen; block 2 carries a membership in
    // her name, so its signature can only be checked once block 1 is in.
    const QString carol = QStringLiteral("carol");
    const ZirovaBlockchain::Transaction registration = registrationOf(carol);
    ZirovaBlockchain::Transaction membership = Kit::membership(m_crypto, carol, QStringLiteral("c-answer"));
    membership.signature = Kit::signatureFor(
        m_crypto, membershipSigner, ZirovaBlockchain::TransactionSigning::administrativeText(membership));
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    std::unique_ptr<ZirovaBlock> first(Kit::signedBlock(
        m_crypto, QStringLiteral("founder_test"), founder, 1, node->getGenesisBlockHash(), { registration }));
    std::unique_ptr<ZirovaBlock> second(Kit::signedBlock(
        m_crypto, QStringLiteral("founder_test"), founder, 2, first->hash(), { membership }));

    // A peer that answers the node's pull with both blocks at once.
    answerFirstPull(bus, QJsonArray { node->blockToJson(first.get()), node->blockToJson(second.get()) },
        second->hash());
    QVERIFY(!QTest::currentTestFailed());

    QVERIFY(node->hasBlock(first->hash()));
    QCOMPARE(node->getIdentity(Kit::userIdOf(carol)).username, carol);
    QCOMPARE(node->hasBlock(second->hash()), membershipBlockStored);
    QCOMPARE(node->hasTransaction(membership.transactionId), membershipBlockStored);
    QCOMPARE(node->getBlockchainHeight(), quint64(membershipBlockStored ? 2 : 1));
}

void TestCatchUpStore::forgedSignatureDeepInAnswerStopsThere_data()
{
    QTest::addColumn<QString>("forgedName"); // whose name the forged transaction carries
    QTest::newRow("a signer known before the answer") << QStringLiteral("founder_test");
    QTest::newRow("a user who joined earlier in the answer") << QStringLiteral("alice");
}

void TestCatchUpStore::forgedSignatureDeepInAnswerStopsThere()
{
    QFETCH(QString, forgedName);
    using Kit = LedgerFlowTestKit;
    constexpr int answerLength = 60;
    constexpr int aliceJoins = 5;
    constexpr int forgedNumber = 45;

    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* node = startNode(fixture, bus);
    QVERIFY(node);

    // One answer of 60 blocks: alice joins in block 5 and writes from then on; block 45
    // carries a membership in forgedName's name that bob signed. Every block is sealed by the
    // founder, so only the transaction's own signature can tell.
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    const QString alice = QStringLiteral("alice");
    std::vector<std::unique_ptr<ZirovaBlock>> blocks;
    QString parentHash = node->getGenesisBlockHash();
    for (int number = 1; number <= answerLength; ++number) {
        ZirovaBlockchain::Transaction transaction;
        if (number == aliceJoins) {
            transaction = registrationOf(alice);
        } else if (number == forgedNumber) {
            transaction = Kit::membership(m_crypto, forgedName, QStringLiteral("c-forged"));
            transaction.signature = Kit::signatureFor(m_crypto, QStringLiteral("bob"),
                ZirovaBlockchain::TransactionSigning::administrativeText(transaction));
        } else {
            transaction = Kit::membership(m_crypto, number > aliceJoins ? alice : QStringLiteral("founder_test"),
                QStringLiteral("c-%1").arg(number));
        }
        blocks.emplace_back(Kit::signedBlock(
            m_crypto, QStringLiteral("founder_test"), founder, quint64(number), parentHash, { transaction }));
        parentHash = blocks.back()->hash();
    }
    QJsonArray answer;
    for (const std::unique_ptr<ZirovaBlock>& block : blocks) {
        answer.append(node->blockToJson(block.get()));
    }

    QSignalSpy refusals(node, &BlockchainStorage::validationError);
    QSignalSpy stored(node, &BlockchainStorage::blockStored);
    answerFirstPull(bus, answer, blocks.back()->hash());
    QVERIFY(!QTest::currentTestFailed());

    // Everything before the forgery is kept; nothing of the forged block or after it is.
    QCOMPARE(node->getBlockchainHeight(), quint64(forgedNumber - 1));
    QCOMPARE(stored.size(), forgedNumber - 1);
    for (int number = 1; number <= answerLength; ++number) {
        const ZirovaBlock* block = blocks.at(size_t(number - 1)).get();
        const bool kept = number < forgedNumber;
        QVERIFY2(node->hasBlock(block->hash()) == kept, qPrintable(QString::number(number)));
        QVERIFY2(node->hasTransaction(block->transactions().constFirst().transactionId) == kept,
            qPrintable(QString::number(number)));
    }
    QCOMPARE(node->getIdentity(Kit::userIdOf(alice)).username, alice);
    const QString forgedId = blocks.at(size_t(forgedNumber - 1))->transactions().constFirst().transactionId;
    bool refusedWithReason = false;
    for (const QList<QVariant>& refusal : std::as_const(refusals)) {
        refusedWithReason = refusedWithReason
            || (refusal.at(0).toString() == blocks.at(size_t(forgedNumber - 1))->hash()
                && refusal.at(1).toString().contains(forgedId));
    }
    QVERIFY2(refusedWithReason, "the forged block is refused, naming the transaction");
}

// What a user's registration in a block says (the block and the key) is kept across answers;
// once that block is taken back the registration waits in the pool again, and a block that
// carries the user's writing without it must be refused.
void TestCatchUpStore::revertedRegistrationIsForgotten()
{
    using Kit = LedgerFlowTestKit;
    LedgerTestFixture fixture;
    BlockchainStorage* node = fixture.createInitializedStore(QStringLiteral("node"), nullptr, &m_crypto);
    QVERIFY(node);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(node));

    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    const QString carol = QStringLiteral("carol");
    const ZirovaBlockchain::Transaction registration = registrationOf(carol);
    const auto block = [&](quint64 number, const QString& parent, const ZirovaBlockchain::Transaction& carried) {
        return std::unique_ptr<ZirovaBlock>(
            Kit::signedBlock(m_crypto, QStringLiteral("founder_test"), founder, number, parent, { carried }));
    };
    std::unique_ptr<ZirovaBlock> joined = block(1, node->getGenesisBlockHash(), registration);
    std::unique_ptr<ZirovaBlock> wrote
        = block(2, joined->hash(), Kit::membership(m_crypto, carol, QStringLiteral("c-before")));
    QVERIFY(node->storeBlock(joined.get(), false, false));
    QVERIFY(node->storeBlock(wrote.get(), false, false)); // carol's registration is read here

    QList<ZirovaBlockchain::Transaction> removed;
    QVERIFY(node->revertBlocksFrom(1, removed));
    QCOMPARE(node->getBlockchainHeight(), quint64(0));

    std::unique_ptr<ZirovaBlock> other = block(
        1, node->getGenesisBlockHash(), Kit::membership(m_crypto, QStringLiteral("founder_test"), QStringLiteral("c-other")));
    std::unique_ptr<ZirovaBlock> unregistered
        = block(2, other->hash(), Kit::membership(m_crypto, carol, QStringLiteral("c-after")));
    QVERIFY(node->storeBlock(other.get(), false, false));
    QVERIFY(!node->storeBlock(unregistered.get(), false, false));
    QCOMPARE(node->getBlockchainHeight(), quint64(1));
}

// A user who joined earlier in an answer keeps the key that joining brought: a second
// registration further on in the same answer, under another key, was planned before the first
// one was stored, so it must be judged again at its turn. Its block and everything after it are
// refused, on disk and in what the store keeps in memory.
void TestCatchUpStore::laterRegistrationInAnswerCannotReplaceKey()
{
    using Kit = LedgerFlowTestKit;
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* node = startNode(fixture, bus);
    QVERIFY(node);

    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    const QString carol = QStringLiteral("carol");
    const QString carolId = Kit::userIdOf(carol);
    // Bob signs a registration of carol's user id with his own key: it verifies on its own.
    const ZirovaBlockchain::Transaction takeover = Kit::signedTransaction(m_crypto, QStringLiteral("bob"),
        ZirovaBlockchain::UserRegistration,
        QJsonObject { { QStringLiteral("username"), QStringLiteral("carol-again") },
            { QStringLiteral("displayName"), QStringLiteral("carol-again") },
            { QStringLiteral("publicKey"), LedgerTestFixture::fixtureKeyPair(QStringLiteral("bob")).publicKey } },
        carolId);
    const QList<QList<ZirovaBlockchain::Transaction>> carried {
        { registrationOf(carol) },
        { Kit::membership(m_crypto, carol, QStringLiteral("c-joined")) },
        { takeover },
        { Kit::membership(m_crypto, QStringLiteral("founder_test"), QStringLiteral("c-after")) },
    };
    std::vector<std::unique_ptr<ZirovaBlock>> blocks;
    QJsonArray answer;
    QString parentHash = node->getGenesisBlockHash();
    for (qsizetype index = 0; index < carried.size(); ++index) {
        blocks.emplace_back(Kit::signedBlock(m_crypto, QStringLiteral("founder_test"), founder,
            quint64(index + 1), parentHash, carried.at(index)));
        parentHash = blocks.back()->hash();
        answer.append(node->blockToJson(blocks.back().get()));
    }

    answerFirstPull(bus, answer, parentHash);
    QVERIFY(!QTest::currentTestFailed());

    QCOMPARE(node->getBlockchainHeight(), quint64(2));
    for (size_t index = 0; index < blocks.size(); ++index) {
        const bool kept = index < 2;
        QVERIFY2(node->hasBlock(blocks.at(index)->hash()) == kept, qPrintable(QString::number(index + 1)));
        const QString transactionId = blocks.at(index)->transactions().constFirst().transactionId;
        QVERIFY2(node->hasTransaction(transactionId) == kept, qPrintable(QString::number(index + 1)));
        QCOMPARE(Kit::scalar(*node, QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ?"),
                     { transactionId }),
            qint64(kept ? 1 : 0));
    }
    const GlobalIdentity kept = node->getIdentity(carolId);
    QCOMPARE(kept.username, carol);
    QCOMPARE(QString::fromUtf8(kept.publicKey).trimmed(),
        QString(LedgerTestFixture::fixtureKeyPair(carol).publicKey).trimmed());
}

// A community transaction an answer's block carries comes before every pending one in
// ledger order, though the pending one was applied first: the community is made again in that
// order. Carol's leave waits for a block while the answer brings her joining, so she ends up
// out of the community, as every node that saw the blocks first has her.
void TestCatchUpStore::answerBlockOvertakesPendingCommunityRow()
{
    using Kit = LedgerFlowTestKit;
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* node = startNode(fixture, bus);
    QVERIFY(node);

    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    const QString carol = QStringLiteral("carol");
    const QString community = QStringLiteral("c-pending");
    std::unique_ptr<ZirovaBlock> joined(Kit::signedBlock(m_crypto, QStringLiteral("founder_test"), founder, 1,
        node->getGenesisBlockHash(), { registrationOf(carol) }));
    QVERIFY(node->storeBlock(joined.get(), false, false));

    const ZirovaBlockchain::Transaction leave = Kit::signedTransaction(m_crypto, carol,
        ZirovaBlockchain::CommunityLeave,
        QJsonObject { { QStringLiteral("communityId"), community },
            { QStringLiteral("userId"), Kit::userIdOf(carol) } });
    QVERIFY(node->storeTransaction(leave, BlockchainStorage::ValidateAndEnqueue));
    QCOMPARE(Kit::scalar(*node,
                 QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ? AND block_hash IS NULL"),
                 { leave.transactionId }),
        qint64(1));

    std::unique_ptr<ZirovaBlock> member(Kit::signedBlock(m_crypto, QStringLiteral("founder_test"), founder, 2,
        joined->hash(), { Kit::membership(m_crypto, carol, community) }));
    answerFirstPull(bus,
        QJsonArray { node->blockToJson(joined.get()), node->blockToJson(member.get()) }, member->hash());
    QVERIFY(!QTest::currentTestFailed());

    QCOMPARE(node->getBlockchainHeight(), quint64(2));
    QCOMPARE(Kit::scalar(*node,
                 QStringLiteral("SELECT COUNT(*) FROM community_memberships WHERE community_id = ?"), { community }),
        qint64(0));
}

// The answers of a pull are stored one behind the other: an answer is held until the next one
// is in, whose signatures are then planned on the held one's writes and verified while the held
// one commits. A user who joins in the held answer and signs in the next must be verified with
// the key that joining brought, and a forged signature in the next answer must stop it there.
void TestCatchUpStore::nextAnswerIsCheckedWhileHeldOneCommits_data()
{
    QTest::addColumn<bool>("forged");
    QTest::newRow("signer joined in the held answer") << false;
    QTest::newRow("forged signature in the next answer") << true;
}

void TestCatchUpStore::nextAnswerIsCheckedWhileHeldOneCommits()
{
    using Kit = LedgerFlowTestKit;
    QFETCH(bool, forged);
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* node = startNode(fixture, bus);
    QVERIFY(node);
    // Held until the next answer comes, however slow the machine.
    node->setHeldSyncAnswerWait(600000);

    const QString carol = QStringLiteral("carol");
    ZirovaBlockchain::Transaction carolWrites = Kit::membership(m_crypto, carol, QStringLiteral("c-next"));
    if (forged) {
        carolWrites.signature = Kit::signatureFor(m_crypto, QStringLiteral("bob"), QStringLiteral("not this"));
    }
    const QList<QList<ZirovaBlockchain::Transaction>> carried {
        { registrationOf(carol) },
        { Kit::membership(m_crypto, QStringLiteral("founder_test"), QStringLiteral("c-held")) },
        { carolWrites },
        { Kit::membership(m_crypto, QStringLiteral("founder_test"), QStringLiteral("c-last")) },
    };
    const std::vector<std::unique_ptr<ZirovaBlock>> blocks = founderChain(*node, carried);
    const ZirovaBlock& tip = *blocks.back();

    AnsweringPeer peer;
    joinAnsweringPeer(bus, peer);
    QVERIFY(!QTest::currentTestFailed());
    answerRequestFor(bus, peer, *node, 1, { blocks.at(0).get(), blocks.at(1).get() }, tip, true);
    QVERIFY(!QTest::currentTestFailed());
    QCOMPARE(node->getBlockchainHeight(), quint64(0)); // held for the next answer
    answerRequestFor(bus, peer, *node, 3, { blocks.at(2).get() }, tip, true);
    QVERIFY(!QTest::currentTestFailed());
    QCOMPARE(node->getBlockchainHeight(), quint64(2)); // stored, with the next one in view
    answerRequestFor(bus, peer, *node, 4, { blocks.at(3).get() }, tip, false);
    QVERIFY(!QTest::currentTestFailed());

    QCOMPARE(node->getBlockchainHeight(), quint64(forged ? 2 : 4));
    QCOMPARE(node->hasTransaction(carolWrites.transactionId), !forged);
    QCOMPARE(QString::fromUtf8(node->getIdentity(Kit::userIdOf(carol)).publicKey).trimmed(),
        QString(LedgerTestFixture::fixtureKeyPair(carol).publicKey).trimmed());
}

// Checks made ahead for the next answer rest on the ledger as the held answer left it. A write
// between the two (here a known user's key replaced) must send the next answer through checks
// made afresh, so a signature by the replaced key no longer passes.
void TestCatchUpStore::writeBetweenAnswersVoidsChecksMadeAhead()
{
    using Kit = LedgerFlowTestKit;
    LedgerTestFixture fixture;
    InMemoryLedgerBus bus;
    BlockchainStorage* node = startNode(fixture, bus);
    QVERIFY(node);
    node->setHeldSyncAnswerWait(600000);
    // Alice is known from her identity, not from a registration in the chain, so her key may
    // still be replaced.
    const QString alice = QStringLiteral("alice");
    QVERIFY(Kit::registerIdentity(*node, alice));

    const ZirovaBlockchain::Transaction aliceWrites = Kit::membership(m_crypto, alice, QStringLiteral("a-next"));
    const QList<QList<ZirovaBlockchain::Transaction>> carried {
        { Kit::membership(m_crypto, QStringLiteral("founder_test"), QStringLiteral("c-held")) },
        { aliceWrites },
        { Kit::membership(m_crypto, QStringLiteral("founder_test"), QStringLiteral("c-last")) },
    };
    const std::vector<std::unique_ptr<ZirovaBlock>> blocks = founderChain(*node, carried);
    const ZirovaBlock& tip = *blocks.back();

    AnsweringPeer peer;
    joinAnsweringPeer(bus, peer);
    QVERIFY(!QTest::currentTestFailed());
    answerRequestFor(bus, peer, *node, 1, { blocks.at(0).get() }, tip, true);
    QVERIFY(!QTest::currentTestFailed());
    answerRequestFor(bus, peer, *node, 2, { blocks.at(1).get() }, tip, true);
    QVERIFY(!QTest::currentTestFailed());
    QCOMPARE(node->getBlockchainHeight(), quint64(1)); // alice's block held, its checks made

    QVERIFY(node->updateIdentityPublicKey(Kit::userIdOf(alice), Kit::identityOf(QStringLiteral("bob")).publicKey));
    answerRequestFor(bus, peer, *node, 3, { blocks.at(2).get() }, tip, false);
    QVERIFY(!QTest::currentTestFailed());

    QCOMPARE(node->getBlockchainHeight(), quint64(1));
    QVERIFY(!node->hasTransaction(aliceWrites.transactionId));
}

std::vector<std::unique_ptr<ZirovaBlock>> TestCatchUpStore::founderChain(
    BlockchainStorage& node, const QList<QList<ZirovaBlockchain::Transaction>>& carried)
{
    std::vector<std::unique_ptr<ZirovaBlock>> blocks;
    QString parentHash = node.getGenesisBlockHash();
    for (qsizetype index = 0; index < carried.size(); ++index) {
        blocks.emplace_back(LedgerFlowTestKit::signedBlock(m_crypto, QStringLiteral("founder_test"),
            LedgerTestFixture::fixtureFounderUserId(), quint64(index + 1), parentHash, carried.at(index)));
        parentHash = blocks.back()->hash();
    }
    return blocks;
}

void TestCatchUpStore::joinAnsweringPeer(InMemoryLedgerBus& bus, AnsweringPeer& peer)
{
    peer.network = bus.addNode(QStringLiteral("peer"));
    connect(peer.network, &LedgerNetwork::messageReceived, this, [&peer](const QString&, const QJsonObject& message) {
        if (message.value(QStringLiteral("type")).toString() == QLatin1String("sync_request")) {
            peer.requests.append(message);
        }
    });
    bus.connectNodes(QStringLiteral("node"), QStringLiteral("peer"));
    QTRY_VERIFY_WITH_TIMEOUT(!peer.requests.isEmpty(), 10000);
}

void TestCatchUpStore::answerRequestFor(InMemoryLedgerBus& bus, AnsweringPeer& peer, const BlockchainStorage& node,
    quint64 first, const QList<const ZirovaBlock*>& blocks, const ZirovaBlock& peerTip, bool hasMore)
{
    QJsonObject request;
    const auto findRequest = [&peer, &request, first] {
        for (const QJsonObject& candidate : std::as_const(peer.requests)) {
            if (candidate.value(QStringLiteral("start_block")).toInteger() == qint64(first)) {
                request = candidate;
                return true;
            }
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(findRequest(), 10000);
    QJsonArray answer;
    for (const ZirovaBlock* block : blocks) {
        answer.append(node.blockToJson(block));
    }
    peer.network->sendMessageToPeer(QStringLiteral("node"),
        QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
            { QStringLiteral("request_id"), request.value(QStringLiteral("request_id")) },
            { QStringLiteral("start_block"), qint64(first) },
            { QStringLiteral("latest_block_number"), qint64(peerTip.blockNumber()) },
            { QStringLiteral("latest_block_hash"), peerTip.hash() }, { QStringLiteral("block_count"), answer.size() },
            { QStringLiteral("has_more"), hasMore }, { QStringLiteral("blocks"), answer } });
    QVERIFY(bus.waitUntilIdle());
}

BlockchainStorage* TestCatchUpStore::startNode(LedgerTestFixture& fixture, InMemoryLedgerBus& bus)
{
    BlockchainStorage* node = fixture.createInitializedStore(
        QStringLiteral("node"), bus.addNode(QStringLiteral("node")), &m_crypto);
    if (!node || !LedgerTestFixture::seedFixtureFounder(node) || !bus.waitUntilIdle()) {
        return nullptr;
    }
    return node;
}

void TestCatchUpStore::answerFirstPull(InMemoryLedgerBus& bus, const QJsonArray& blocks, const QString& tipHash)
{
    InMemoryLedgerNetwork* peer = bus.addNode(QStringLiteral("peer"));
    QList<QJsonObject> requests;
    connect(peer, &LedgerNetwork::messageReceived, this, [&](const QString&, const QJsonObject& message) {
        if (message.value(QStringLiteral("type")).toString() == QLatin1String("sync_request")) {
            requests.append(message);
        }
    });
    bus.connectNodes(QStringLiteral("node"), QStringLiteral("peer"));
    // The node pulls as soon as the peer joins; on a slow run its periodic pass may ask again
    // before the answer goes out, so only the first request is answered.
    QTRY_VERIFY_WITH_TIMEOUT(!requests.isEmpty(), 10000);
    peer->sendMessageToPeer(QStringLiteral("node"),
        QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_response") },
            { QStringLiteral("request_id"), requests.first().value(QStringLiteral("request_id")) },
            { QStringLiteral("start_block"), 1 }, { QStringLiteral("latest_block_number"), blocks.size() },
            { QStringLiteral("latest_block_hash"), tipHash }, { QStringLiteral("block_count"), blocks.size() },
            { QStringLiteral("has_more"), false }, { QStringLiteral("blocks"), blocks } });
    QVERIFY(bus.waitUntilIdle());
    disconnect(peer, &LedgerNetwork::messageReceived, this, nullptr);
}

ZirovaBlockchain::Transaction TestCatchUpStore::registrationOf(const QString& name)
{
    return LedgerFlowTestKit::signedTransaction(m_crypto, name, ZirovaBlockchain::UserRegistration,
        QJsonObject { { QStringLiteral("username"), name }, { QStringLiteral("displayName"), name },
            { QStringLiteral("publicKey"), LedgerTestFixture::fixtureKeyPair(name).publicKey } },
        LedgerFlowTestKit::userIdOf(name));
}

ZIROVA_TEST_GUILESS_MAIN(TestCatchUpStore)
#include "tst_catchupstore.moc"
