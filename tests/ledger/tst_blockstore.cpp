/*
 * Checks what a BlockchainStorage does with blocks: which it stores, which it refuses, and what
 * its tables, signals and look-ups hold afterwards. For each data row init() builds a new store
 * with two registered users and one active validator, and cleanup() drops it again. Many tests go
 * through nextBlock(), which signs a block on the current tip, so one block has to be stored
 * before the next is built. Refusals are checked from several sides, by return value, signal, row
 * counts and the store's own look-ups, because a block must go in whole or not at all.
 */
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/blockheader.h"
#include "ledger/blocktransactionorder.h"
#include "ledger/jsonfields.h"
#include "ledger/zirovablock.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>

#include <memory>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;
using Kit = LedgerFlowTestKit;

class TestBlockStore : public QObject
{
    Q_OBJECT

public:
    // Public because Q_DECLARE_METATYPE names it outside the class. Each value is one way a block
    // can be wrong: forged() builds it, and the data rows of refusesForgedBlocksWithoutWriting()
    // go through all of them.
    enum class Forgery {
        UnregisteredValidator,
        ValidatorIdWithAnotherKey,
        PublicKeyAsValidatorId,
        ClaimedHashDiffers,
        TamperedTransactionKeepingId,
        TamperedTransactionWithFreshId,
        ForgedTransactionInSignedBlock,
        WrongPreviousHash,
    };

private:
    std::unique_ptr<ZirovaBlock> nextBlock(
        const QString& signer, const QString& validatorId, const QList<Transaction>& transactions);
    std::unique_ptr<ZirovaBlock> forged(Forgery kind, QList<Transaction>* carried);
    std::unique_ptr<ZirovaBlock> fromEditedJson(
        const ZirovaBlock& block, const std::function<void(QJsonObject&)>& edit);
    qint64 count(const QString& sql, const QVariantList& values = {}) const;
    QList<Transaction> memberships(int count);

    std::unique_ptr<LedgerTestFixture> m_fixture;
    // The store is handed this manager's pointer and the tests sign with the same one, so it must
    // live as long as the store does.
    std::unique_ptr<ZirovaCrypto::CryptoManager> m_crypto;
    // A plain pointer that is not deleted here: it comes from the fixture and may be used only
    // between init() and cleanup().
    BlockchainStorage* m_store = nullptr;
    // The id under which alice is registered as validator. A block that alice signs under this id
    // is the tests' well-formed case; the forgeries depart from it.
    QString m_validatorId;

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void storesBlocksAndAnswersQueries();
    void storedBlockKeepsTheOrderOfItsTransactions();
    void storedRowsHoldTheRecordsCompactText_data();
    void storedRowsHoldTheRecordsCompactText();
    void firstMissingBlockFindsGaps();
    void refusesForgedBlocksWithoutWriting_data();
    void refusesForgedBlocksWithoutWriting();
    void failureMidWriteLeavesNoBlockWithoutItsTransactions();
    void refusesBlocksCarryingTransactionsOfEarlierBlocks_data();
    void refusesBlocksCarryingTransactionsOfEarlierBlocks();
    void peerBlocksWaitForTheirParent();
    void blocksFarAheadAreRefusedBeforeTheirChecks();
    void bootstrapBlocksOnlyFromLedgerAdministrators();
    void blockNumbersThatAreNoCountAreRefused_data();
    void blockNumbersThatAreNoCountAreRefused();
};

// Lets the enum travel through a QTest data column, which carries its values as QVariant.
Q_DECLARE_METATYPE(TestBlockStore::Forgery)

void TestBlockStore::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

// QTest calls this before each test function and again before each of its data rows, so the tests
// can count on a chain that holds nothing above genesis. Both users are registered because
// memberships() signs with both, and only alice becomes a validator.
void TestBlockStore::init()
{
    m_fixture = std::make_unique<LedgerTestFixture>();
    m_crypto = std::make_unique<ZirovaCrypto::CryptoManager>();
    m_store = m_fixture->createInitializedStore(QStringLiteral("node"), nullptr, m_crypto.get());
    QVERIFY(m_store);
    QVERIFY(Kit::registerIdentity(*m_store, QStringLiteral("alice")));
    QVERIFY(Kit::registerIdentity(*m_store, QStringLiteral("bob")));
    m_validatorId = Kit::registerActiveValidator(*m_store, QStringLiteral("alice"));
    QVERIFY(!m_validatorId.isEmpty());
}

void TestBlockStore::cleanup()
{
    // The fixture goes first, while the manager whose pointer the store was given is still alive;
    // init() replaces m_crypto only after that.
    m_fixture.reset();
    m_store = nullptr;
}

qint64 TestBlockStore::count(const QString& sql, const QVariantList& values) const
{
    return Kit::scalar(*m_store, sql, values);
}

// Even places are alice's and odd ones bob's: memberships(3) gives alice community-0, bob
// community-1 and alice community-2. The tests call this repeatedly for the same users and
// communities and need new transaction ids each time, or the second block would count as a replay.
QList<Transaction> TestBlockStore::memberships(int count)
{
    QList<Transaction> transactions;
    for (int index = 0; index < count; ++index) {
        transactions.append(
            Kit::membership(*m_crypto, index % 2 ? QStringLiteral("bob") : QStringLiteral("alice"),
                QStringLiteral("community-%1").arg(index)));
    }
    return transactions;
}

// Takes number and parent from the store at the moment of the call: at height 0 it builds block 1
// on the genesis hash. Two calls without a stored block between them give two rivals for the same
// number, not a chain.
std::unique_ptr<ZirovaBlock> TestBlockStore::nextBlock(
    const QString& signer, const QString& validatorId, const QList<Transaction>& transactions)
{
    return std::unique_ptr<ZirovaBlock>(Kit::signedBlock(*m_crypto, signer, validatorId,
        m_store->getBlockchainHeight() + 1, m_store->getLatestBlockHash(), transactions));
}

// Sends a block through its JSON form so that a test can change what the block's own interface
// would not let it change. Nothing is signed again: hash and signature stay as they were unless
// edit touches them. The result is null if blockFromJson() refuses the edited text.
std::unique_ptr<ZirovaBlock> TestBlockStore::fromEditedJson(
    const ZirovaBlock& block, const std::function<void(QJsonObject&)>& edit)
{
    QJsonObject json = m_store->blockToJson(&block);
    edit(json);
    return std::unique_ptr<ZirovaBlock>(m_store->blockFromJson(json));
}

// Builds one wrong block and leaves in carried the transactions that block really holds, including
// the altered ones, so the caller can check by id that none of them was written.
std::unique_ptr<ZirovaBlock> TestBlockStore::forged(Forgery kind, QList<Transaction>* carried)
{
    const QString alice = QStringLiteral("alice");
    const QString bob = QStringLiteral("bob");
    *carried = memberships(2);
    switch (kind) {
    case Forgery::UnregisteredValidator:
        // Bob is a registered user and signs with his own key, so what is wrong is the validator
        // id, which was never registered.
        return nextBlock(bob, QStringLiteral("validator-bob"), *carried);
    case Forgery::ValidatorIdWithAnotherKey:
        // The id is alice's and known to the store, but the signature comes from bob's key:
        // finding the id is not enough, the key must belong to it.
        return nextBlock(bob, m_validatorId, *carried);
    case Forgery::PublicKeyAsValidatorId:
        return nextBlock(bob, LedgerTestFixture::fixtureKeyPair(bob).publicKey, *carried);
    case Forgery::ClaimedHashDiffers:
        // Header, transactions and signature stay as signed; only the claimed hash is replaced, by
        // 64 times the letter a.
        return fromEditedJson(*nextBlock(alice, m_validatorId, *carried),
            [](QJsonObject& json) { json.insert(QStringLiteral("hash"), QString(64, QLatin1Char('a'))); });
    case Forgery::TamperedTransactionKeepingId:
    case Forgery::TamperedTransactionWithFreshId: {
        // With the old id, the id no longer fits the contents. With a fresh id that trace is gone,
        // and the refusal must come from the transaction's signature or from the block that was
        // signed over the earlier contents.
        const bool freshId = kind == Forgery::TamperedTransactionWithFreshId;
        return fromEditedJson(
            *nextBlock(alice, m_validatorId, *carried), [this, freshId, carried](QJsonObject& json) {
                QJsonArray transactions = json.value(QStringLiteral("transactions")).toArray();
                // The change is made on a parsed Transaction, not on the raw JSON, because
                // withFreshId() and carried both need the object.
                Transaction changed = m_store->transactionFromJson(transactions.at(0).toObject());
                changed.data.insert(QStringLiteral("role"), 3);
                if (freshId) {
                    changed = Kit::withFreshId(changed);
                }
                (*carried)[0] = changed;
                transactions.replace(0, m_store->transactionToJson(changed));
                json.insert(QStringLiteral("transactions"), transactions);
            });
    }
    case Forgery::ForgedTransactionInSignedBlock: {
        // The validator signs, but one transaction claims bob while carol's key signed it.
        Transaction impostor = Kit::membership(*m_crypto, QStringLiteral("carol"), QStringLiteral("c1"));
        // The sender is changed after carol's key has signed. The fresh id on the next line then
        // keeps a stale id from being the reason for the refusal.
        impostor.fromUserId = Kit::userIdOf(bob);
        (*carried)[1] = Kit::withFreshId(impostor);
        return nextBlock(alice, m_validatorId, *carried);
    }
    case Forgery::WrongPreviousHash:
        // Built by hand because nextBlock() would fill in the true parent. Number, signer and
        // transactions are all in order; only the parent hash, 64 times the letter b, belongs to
        // no stored block.
        return std::unique_ptr<ZirovaBlock>(Kit::signedBlock(*m_crypto, alice, m_validatorId,
            m_store->getBlockchainHeight() + 1, QString(64, QLatin1Char('b')), *carried));
    }
    // Reached only for a value outside the enumerators above; the caller's QVERIFY(block) then
    // fails instead of testing nothing.
    return nullptr;
}

// The block's order is kept as the block is stored, so no later read parses the block for it.
void TestBlockStore::storedBlockKeepsTheOrderOfItsTransactions()
{
    const QList<Transaction> carried = memberships(3);
    const std::unique_ptr<ZirovaBlock> block = nextBlock(QStringLiteral("alice"), m_validatorId, carried);
    QVERIFY(m_store->storeBlock(block.get(), false, false));
    // Taken from the block and not from carried, since the order the block itself holds is the one
    // to be kept.
    QStringList ids;
    for (const Transaction& transaction : block->transactions()) {
        ids.append(transaction.transactionId);
    }
    QCOMPARE(ids.size(), 3);
    {
        // In the cache beside the ledger file, with the block's number.
        SqlTestConnection cache(BlockTransactionOrder::cachePathFor(m_store->databasePath()));
        // The expected hash and list are put into a temporary table, so SQLite itself compares the
        // list with the kept one, and one full match gives the count 1.
        QVERIFY(cache.exec(QStringLiteral("CREATE TEMP TABLE wanted (hash TEXT, ids BLOB)")));
        QVERIFY(cache.exec(QStringLiteral("INSERT INTO wanted VALUES (?, ?)"),
            { block->hash(), BlockTransactionOrder::listText(ids) }));
        QCOMPARE(cache.scalar(QStringLiteral("SELECT count(*) FROM block_transaction_order o, wanted w WHERE "
                                             "o.block_hash = w.hash AND o.transaction_ids = w.ids AND "
                                             "o.block_number = %1")
                                  .arg(block->blockNumber())),
            QVariant(1));
    }
    int placed = 0;
    for (const BlockchainStorage::PlacedTransaction& row :
        m_store->getPlacedTransactionsByTypes({ int(ZirovaBlockchain::CommunityMembership) })) {
        // Memberships in other blocks, or still pending, are passed over. An id the block does not
        // hold would give indexOf() -1 and fail the comparison.
        if (row.position.blockNumber == qint64(block->blockNumber())) {
            QCOMPARE(row.position.index, qint64(ids.indexOf(row.transaction.transactionId)));
            ++placed;
        }
    }
    // Without this count the loop would also pass if the store returned no row of the block at
    // all.
    QCOMPARE(placed, 3);
}

void TestBlockStore::storesBlocksAndAnswersQueries()
{
    // The spies start after init(), so what the setup stored is not counted.
    QSignalSpy blockSpy(m_store, &BlockchainStorage::blockStored);
    QSignalSpy transactionSpy(m_store, &BlockchainStorage::transactionStored);
    const QString genesisHash = m_store->getGenesisBlockHash();
    QVERIFY(!genesisHash.isEmpty());

    const QList<Transaction> firstCarried = memberships(3);
    const std::unique_ptr<ZirovaBlock> first
        = nextBlock(QStringLiteral("alice"), m_validatorId, firstCarried);
    QVERIFY(m_store->storeBlock(first.get(), false, false));
    const std::unique_ptr<ZirovaBlock> second
        = nextBlock(QStringLiteral("alice"), m_validatorId, memberships(1));
    QVERIFY(m_store->storeBlock(second.get(), false, false));
    // Storing a known block again succeeds but must not repeat its signals: the counts below stay
    // at 2 blocks and 3 + 1 = 4 transactions.
    QVERIFY(m_store->storeBlock(second.get(), false, false)); // known: true, nothing new

    QCOMPARE(blockSpy.count(), 2);
    QCOMPARE(transactionSpy.count(), 4);
    QCOMPARE(m_store->getBlockchainHeight(), quint64(2));
    QCOMPARE(m_store->getLatestBlockHash(), second->hash());
    // Genesis is block 0, so with blocks 1 and 2 stored nothing is missing below the tip and the
    // answer is the number after it.
    QCOMPARE(m_store->findFirstMissingBlockNumber(), quint64(3));
    QCOMPARE(first->header().previousHash, genesisHash);

    // The block look-ups return a new object that the caller must delete, hence the unique_ptr
    // here and qDeleteAll() for the range below.
    const std::unique_ptr<ZirovaBlock> byHash(m_store->getBlock(first->hash()));
    QVERIFY(byHash);
    QCOMPARE(m_store->blockToJson(byHash.get()), m_store->blockToJson(first.get()));
    const std::unique_ptr<ZirovaBlock> byNumber(m_store->getBlockByNumber(2));
    QVERIFY(byNumber);
    QCOMPARE(byNumber->hash(), second->hash());

    // The request reaches past the tip at 2 and simply yields the blocks there are, in ascending
    // order. A second argument of 0 yields none.
    QList<ZirovaBlock*> range = m_store->getBlocks(1, 5);
    QCOMPARE(range.size(), 2);
    QCOMPARE(range.at(0)->blockNumber(), quint64(1));
    QCOMPARE(range.at(1)->blockNumber(), quint64(2));
    qDeleteAll(range);
    QVERIFY(m_store->getBlocks(1, 0).isEmpty());

    for (const Transaction& transaction : firstCarried) {
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ? AND block_hash = ?"),
                     { transaction.transactionId, first->hash() }),
            1);
    }
}

void TestBlockStore::storedRowsHoldTheRecordsCompactText_data()
{
    QTest::addColumn<QStringList>("communityIds");
    QTest::newRow("one transaction") << QStringList { QStringLiteral("plain") };
    QTest::newRow("several") << QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") };
    // Texts a spliced block row could stumble over: the member name it splices at, quotes,
    // brackets and text outside ASCII.
    QTest::newRow("member-like text inside values")
        << QStringList { QStringLiteral("\"transactions\":[]"), QStringLiteral("]},{\"x\":\"ü\u00e9\"") };
}

// A block's row holds the compact text of its whole JSON and each transaction's row the compact
// text of its own; peers are answered with these texts.
void TestBlockStore::storedRowsHoldTheRecordsCompactText()
{
    QFETCH(QStringList, communityIds);
    QList<Transaction> carried;
    for (const QString& communityId : std::as_const(communityIds)) {
        carried.append(Kit::membership(*m_crypto, QStringLiteral("alice"), communityId));
    }
    const std::unique_ptr<ZirovaBlock> block = nextBlock(QStringLiteral("alice"), m_validatorId, carried);
    QVERIFY(m_store->storeBlock(block.get(), false, false));

    // The comparison is made in SQL on the whole column, so a different member order or one extra
    // space would give 0 rows instead of 1.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM blocks WHERE hash = ? AND data = ?"),
                 { block->hash(), ZirovaBlockchain::JsonFields::compact(m_store->blockToJson(block.get())) }),
        1);
    for (const Transaction& transaction : std::as_const(carried)) {
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ? AND data = ?"),
                     { transaction.transactionId,
                         ZirovaBlockchain::JsonFields::compact(m_store->transactionToJson(transaction)) }),
            1);
    }
}

void TestBlockStore::firstMissingBlockFindsGaps()
{
    // Gives blocks 1 to 4 on top of genesis. Each must be stored inside the loop, because
    // nextBlock() reads the tip.
    for (int index = 0; index < 4; ++index) {
        const std::unique_ptr<ZirovaBlock> block = nextBlock(QStringLiteral("alice"), m_validatorId, memberships(1));
        QVERIFY(m_store->storeBlock(block.get(), false, false));
    }
    QCOMPARE(m_store->findFirstMissingBlockNumber(), quint64(5));

    // A hole below the tip (as a damaged file could leave) is what a pull must start from.
    const SqlTestConnection sql(m_fixture->databasePath(QStringLiteral("node")));
    // Deleted over a second connection, so the store is not told. The right answer can come only
    // from the rows, not from a remembered height.
    QVERIFY(sql.exec(QStringLiteral("DELETE FROM blocks WHERE number = 2")));
    QCOMPARE(m_store->findFirstMissingBlockNumber(), quint64(2));
    // Now 0 and 2 are both missing, and the lowest one counts. The search has to start at genesis,
    // not at block 1.
    QVERIFY(sql.exec(QStringLiteral("DELETE FROM blocks WHERE number = 0")));
    QCOMPARE(m_store->findFirstMissingBlockNumber(), quint64(0));
}

void TestBlockStore::refusesForgedBlocksWithoutWriting_data()
{
    QTest::addColumn<Forgery>("kind");
    QTest::newRow("validator not in the validators table") << Forgery::UnregisteredValidator;
    QTest::newRow("known validator id, another key") << Forgery::ValidatorIdWithAnotherKey;
    QTest::newRow("public key written as validator id") << Forgery::PublicKeyAsValidatorId;
    QTest::newRow("claimed hash differs from the header") << Forgery::ClaimedHashDiffers;
    QTest::newRow("tampered transaction, old id") << Forgery::TamperedTransactionKeepingId;
    QTest::newRow("tampered transaction, id recomputed") << Forgery::TamperedTransactionWithFreshId;
    QTest::newRow("forged transaction in a signed block") << Forgery::ForgedTransactionInSignedBlock;
    QTest::newRow("previous hash not the stored parent") << Forgery::WrongPreviousHash;
}

void TestBlockStore::refusesForgedBlocksWithoutWriting()
{
    QFETCH(Forgery, kind);
    QList<Transaction> carried;
    const std::unique_ptr<ZirovaBlock> block = forged(kind, &carried);
    QVERIFY(block);
    // The spies are set up after the block is built, so only what storeBlock() itself emits is
    // seen.
    QSignalSpy errors(m_store, &BlockchainStorage::validationError);
    QSignalSpy stored(m_store, &BlockchainStorage::blockStored);
    // Compared with the count afterwards rather than with a fixed number, since the store already
    // holds at least its genesis block.
    const qint64 blocksBefore = count(QStringLiteral("SELECT COUNT(*) FROM blocks"));

    QVERIFY(!m_store->storeBlock(block.get(), false, true));

    QVERIFY(!errors.isEmpty());
    QCOMPARE(stored.count(), 0);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM blocks")), blocksBefore);
    QVERIFY(!m_store->hasBlock(block->hash()));
    for (const Transaction& transaction : carried) {
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ?"),
                     { transaction.transactionId }),
            0);
        // The store's own look-up is asked as well as the table, because an id remembered in
        // memory after a refusal would make a later, proper block look like a replay.
        QVERIFY(!m_store->hasTransaction(transaction.transactionId));
    }
}

void TestBlockStore::failureMidWriteLeavesNoBlockWithoutItsTransactions()
{
    const QList<Transaction> carried = memberships(3);
    const std::unique_ptr<ZirovaBlock> block = nextBlock(QStringLiteral("alice"), m_validatorId, carried);
    // The disk refuses the second transaction row, as a full disk or an I/O error would.
    QVERIFY(Kit::execute(*m_store,
        QStringLiteral("CREATE TRIGGER refuse_row BEFORE INSERT ON transactions "
                       "WHEN NEW.id = '%1' BEGIN SELECT RAISE(ABORT, 'disk refused'); END")
            .arg(carried.at(1).transactionId)));
    // RAISE(ABORT) undoes only the failing insert and leaves the surrounding SQL transaction open.
    // Rows written before it disappear only if the store rolls back itself, which the counts of 0
    // below check.
    QSignalSpy databaseErrors(m_store, &BlockchainStorage::databaseError);
    QSignalSpy transactionSpy(m_store, &BlockchainStorage::transactionStored);

    QVERIFY(!m_store->storeBlock(block.get(), false, true));
    QCOMPARE(databaseErrors.count(), 1);
    QCOMPARE(databaseErrors.first().at(0).toString(), QStringLiteral("store_block"));
    // No transaction may be announced here, not even one whose insert succeeded: listeners would
    // otherwise act on rows that the rollback takes away again.
    QCOMPARE(transactionSpy.count(), 0);
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM blocks WHERE hash = ?"), { block->hash() }), 0);
    QCOMPARE(
        count(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE block_hash = ?"), { block->hash() }),
        0);
    QVERIFY(!m_store->hasBlock(block->hash()));
    QVERIFY(!m_store->hasTransaction(carried.at(0).transactionId));

    QVERIFY(Kit::execute(*m_store, QStringLiteral("DROP TRIGGER refuse_row")));
    // The same block now goes in, so the failed attempt left nothing behind that marks the block
    // as known or its transactions as already carried.
    QVERIFY(m_store->storeBlock(block.get(), false, true));
    QCOMPARE(
        count(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE block_hash = ?"), { block->hash() }),
        3);
}

void TestBlockStore::refusesBlocksCarryingTransactionsOfEarlierBlocks_data()
{
    QTest::addColumn<bool>("withNewTransaction");
    QTest::newRow("earlier block's transactions only") << false;
    QTest::newRow("one of them beside a new one") << true;
}

void TestBlockStore::refusesBlocksCarryingTransactionsOfEarlierBlocks()
{
    QFETCH(bool, withNewTransaction);
    const QList<Transaction> carried = memberships(2);
    const std::unique_ptr<ZirovaBlock> first = nextBlock(QStringLiteral("alice"), m_validatorId, carried);
    QVERIFY(m_store->storeBlock(first.get(), false, true));

    // A validly signed block of its own, whose transactions are already in the ledger.
    QList<Transaction> replayed = carried;
    QString newId;
    if (withNewTransaction) {
        // A new transaction of alice's beside bob's from the first block. The new one must not
        // slip in on its own: the block is refused as a whole, and newId is looked up at the end.
        replayed = { memberships(1).first(), carried.at(1) };
        newId = replayed.first().transactionId;
    }
    // Gets number 2 and the first block as parent, so it fits the chain; what stands against it is
    // the repeated transactions.
    const std::unique_ptr<ZirovaBlock> replay = nextBlock(QStringLiteral("alice"), m_validatorId, replayed);
    QSignalSpy errors(m_store, &BlockchainStorage::validationError);
    QSignalSpy stored(m_store, &BlockchainStorage::blockStored);

    QVERIFY(!m_store->storeBlock(replay.get(), false, true));
    QVERIFY(!errors.isEmpty());
    QCOMPARE(stored.count(), 0);
    QCOMPARE(m_store->getBlockchainHeight(), quint64(1));
    QVERIFY(!m_store->hasBlock(replay->hash()));
    // The two rows still point to the first block. A write that replaced rows by id would have
    // moved them to the replay's hash.
    QCOMPARE(
        count(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE block_hash = ?"), { first->hash() }),
        2);
    if (withNewTransaction) {
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ?"), { newId }), 0);
    }
}

void TestBlockStore::peerBlocksWaitForTheirParent()
{
    const std::unique_ptr<ZirovaBlock> first
        = nextBlock(QStringLiteral("alice"), m_validatorId, memberships(1));
    // Built by hand with number 2, because first is not stored yet and nextBlock() would give
    // number 1 again.
    auto* second = Kit::signedBlock(
        *m_crypto, QStringLiteral("alice"), m_validatorId, 2, first->hash(), memberships(1));
    // Copied now, since the block may be deleted at any time after it is handed over.
    const QString secondHash = second->hash();
    QPointer<ZirovaBlock> handedOver = second;
    QSignalSpy received(m_store, &BlockchainStorage::blockReceived);

    m_store->processBlockFromPeer(QStringLiteral("peer"), second);
    // processBlockFromPeer() takes ownership of the block. The QPointer turns null once the block
    // is deleted, which shows that the store is done with it; QTRY keeps the event loop running
    // until then.
    QTRY_VERIFY(handedOver.isNull());
    QCOMPARE(received.count(), 0);
    QVERIFY(!m_store->hasBlock(secondHash));

    // A copy made through JSON is handed over, because the store deletes what it receives while
    // first stays owned by this test.
    m_store->processBlockFromPeer(
        QStringLiteral("peer"), m_store->blockFromJson(m_store->blockToJson(first.get())));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().at(0).toString(), first->hash());
    QVERIFY(m_store->hasBlock(first->hash()));
}

// An announcement far ahead of the chain is refused for its missing parent before any of its
// signatures is checked, so a stream of them costs a lookup each, not a verification.
void TestBlockStore::blocksFarAheadAreRefusedBeforeTheirChecks()
{
    ZirovaBlockchain::BlockHeader header;
    header.blockNumber = 5000;
    header.previousHash = QString(64, QLatin1Char('a'));
    header.merkleRoot = QString(64, QLatin1Char('0'));
    header.timestamp = QDateTime::currentDateTimeUtc();
    auto* farAhead = new ZirovaBlock;
    QVERIFY(farAhead->setHeader(header));
    // The signature is a fixed text that was not made from this header. The block could not pass a
    // signature check, so the message expected below shows which check came first.
    QVERIFY(farAhead->finalizeBlock(m_validatorId, QStringLiteral("bm90IGEgc2lnbmF0dXJl")));
    const QString hash = farAhead->hash();
    QSignalSpy refused(m_store, &BlockchainStorage::validationError);

    m_store->processBlockFromPeer(QStringLiteral("peer"), farAhead);
    QTRY_COMPARE(refused.count(), 1);
    QCOMPARE(refused.first(), (QVariantList { hash, QStringLiteral("Parent block not found locally") }));
    QVERIFY(!m_store->hasBlock(hash));
}

void TestBlockStore::bootstrapBlocksOnlyFromLedgerAdministrators()
{
    // A second store beside m_store, without validators. The blocks here are built with
    // signedBlock() directly, since nextBlock() reads the tip of m_store.
    BlockchainStorage* fresh
        = m_fixture->createInitializedStore(QStringLiteral("fresh"), nullptr, m_crypto.get());
    QVERIFY(fresh);
    QCOMPARE(fresh->getActiveValidatorCount(), 0);
    QVERIFY(Kit::registerIdentity(*fresh, QStringLiteral("founder_test")));
    // Bob is registered too, so he is refused for his standing and not for being unknown.
    QVERIFY(Kit::registerIdentity(*fresh, QStringLiteral("bob")));
    // The blocks carry a transaction of alice's: a block may not carry a signer nobody knows.
    QVERIFY(Kit::registerIdentity(*fresh, QStringLiteral("alice")));
    const QString founderId = Kit::userIdOf(QStringLiteral("founder_test"));
    const QString bobId = Kit::userIdOf(QStringLiteral("bob"));

    // With no validator registered, the signer's user id takes the place of the validator id. This
    // block and the founder's claim the same number and the same parent, so the signer is what
    // decides.
    const std::unique_ptr<ZirovaBlock> byBob(Kit::signedBlock(
        *m_crypto, QStringLiteral("bob"), bobId, 1, fresh->getLatestBlockHash(), memberships(1)));
    QVERIFY(!fresh->storeBlock(byBob.get(), false, true));
    const std::unique_ptr<ZirovaBlock> byFounder(Kit::signedBlock(*m_crypto, QStringLiteral("founder_test"),
        founderId, 1, fresh->getLatestBlockHash(), memberships(1)));
    QVERIFY(fresh->storeBlock(byFounder.get(), false, true));
    QCOMPARE(fresh->getBlockchainHeight(), quint64(1));
}

void TestBlockStore::blockNumbersThatAreNoCountAreRefused_data()
{
    QTest::addColumn<QJsonValue>("number");
    QTest::addColumn<bool>("read");
    // Looked at only where read is true; the zeros in the refused rows are fillers.
    QTest::addColumn<quint64>("expected");
    QTest::newRow("integer") << QJsonValue(7) << true << quint64(7);
    QTest::newRow("decimal text") << QJsonValue(QStringLiteral("12")) << true << quint64(12);
    QTest::newRow("fraction") << QJsonValue(1.5) << false << quint64(0);
    // Far above the largest quint64, about 1.8e19. Likewise, -1 converted without a check would
    // turn into 18446744073709551615.
    QTest::newRow("beyond any count") << QJsonValue(1e300) << false << quint64(0);
    QTest::newRow("negative") << QJsonValue(-1) << false << quint64(0);
    QTest::newRow("words") << QJsonValue(QStringLiteral("seven")) << false << quint64(0);
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << quint64(0);
}

void TestBlockStore::blockNumbersThatAreNoCountAreRefused()
{
    // A number read as 0 would pass as a genesis block, which is never validated.
    QFETCH(QJsonValue, number);
    QFETCH(bool, read);
    QFETCH(quint64, expected);
    const std::unique_ptr<ZirovaBlock> block
        = nextBlock(QStringLiteral("alice"), m_validatorId, memberships(1));
    QJsonObject json = m_store->blockToJson(block.get());
    // The Undefined value marks the row in which the member is left out altogether.
    if (number.isUndefined()) {
        json.remove(QStringLiteral("blockNumber"));
    } else {
        json.insert(QStringLiteral("blockNumber"), number);
    }
    const std::unique_ptr<ZirovaBlock> parsed(m_store->blockFromJson(json));
    // Only reading is tested: 7 is accepted although the block was signed as number 1. Refusal
    // means a null result, not a block with a substitute number.
    QCOMPARE(bool(parsed), read);
    if (parsed) {
        QCOMPARE(parsed->blockNumber(), expected);
    }
}

// The .moc include below is needed because the Q_OBJECT class is declared in this .cpp file.
ZIROVA_TEST_GUILESS_MAIN(TestBlockStore)
#include "tst_blockstore.moc"
