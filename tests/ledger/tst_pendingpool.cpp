/*
 * Takes a BlockchainStorage and its PendingPool through the life of a transaction that is in no
 * block yet: taken in, held, cut into a block, forwarded, refused or brought back after a restart.
 * Most tests build a store, register alice as validator, put signed transactions in and then
 * compare ids, in order, between the pool and the blocks. Opening alice's key is what lets a store
 * cut blocks, so tests open it late when they first need to arrange the pool. Some work happens in
 * the event loop: expected results are polled with QTRY macros, while a short qWait gives an
 * unwanted result time to appear. One test drives a PendingPool without a store.
 */
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/pendingpool.h"
#include "ledger/zirovablock.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <algorithm>
#include <memory>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;
using Kit = LedgerFlowTestKit;

namespace {

// Keeps order and duplicates, so comparing two of these lists checks the sequence of transactions
// and catches one that appears twice, not just which ones are present.
QStringList idsOf(const QList<Transaction>& transactions)
{
    QStringList ids;
    for (const Transaction& transaction : transactions) {
        ids.append(transaction.transactionId);
    }
    return ids;
}

} // namespace

// QtTest calls init() and cleanup() around each test function and around each row of its _data
// function, so no pool, store or height carries over from one case to the next.
class TestPendingPool : public QObject
{
    Q_OBJECT

private:
    // Returns an empty list if the store refuses one of the transactions, so callers that depend
    // on the number check the size of the result.
    QList<Transaction> poolTransactions(BlockchainStorage& store, int count);
    // Takes the time from the caller, so that a test can make the order of timestamps differ from
    // the order in which the store receives the transactions.
    Transaction membershipAt(const QString& signer, const QString& communityId, const QDateTime& time);
    // A store on which the fixture user "alice" is the active validator (key not open yet),
    // and the validator's id.
    BlockchainStorage* validatorStore(QString* validatorId = nullptr);

    // Hands out the stores as raw pointers. Tests never delete one themselves; they go through
    // destroyStore() or leave it to the fixture.
    std::unique_ptr<LedgerTestFixture> m_fixture;
    // Stores receive this object as a raw pointer, so it must stay alive for as long as a store
    // may use it.
    std::unique_ptr<ZirovaCrypto::CryptoManager> m_crypto;

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void thresholdCutsBlocksWithTheValidatorKey();
    void urgentTransactionsOfAdministratorsSkipTheWait_data();
    void urgentTransactionsOfAdministratorsSkipTheWait();
    void pooledTransactionsLeaveOnceAStoredBlockCarriesThem();
    void poolIsReloadedAfterRestart();
    void reopeningALargePoolQueuesOnePass();
    void forgedRowAmongPooledOnesIsEvictedAndTheRestCut();
    void nodesThatMayNotCutBlocksForwardEachTransactionOnce_data();
    void nodesThatMayNotCutBlocksForwardEachTransactionOnce();
    void everyKeptTransactionIsACandidateForABlock_data();
    void everyKeptTransactionIsACandidateForABlock();
    void registrationGoesAheadOfItsSignersTransactions();
    void transactionWhoseSignerIsNotKnownYetWaitsForALaterBlock();
    void signerShareCountsWhatWaitsInTheTable();
    void oneSignerCannotTakeMoreThanItsShare();
    void drainedPoolRefillsFromTheTable();
};

void TestPendingPool::initTestCase()
{
    // Runs once, ahead of the first init(), so the founder is in place before any test creates a
    // store.
    LedgerTestFixture::installFixtureFounder();
}

void TestPendingPool::init()
{
    // The old fixture is already gone through cleanup() when this runs, so replacing the crypto
    // manager on the next line does not pull it away from a store of the previous test.
    m_fixture = std::make_unique<LedgerTestFixture>();
    m_crypto = std::make_unique<ZirovaCrypto::CryptoManager>();
}

void TestPendingPool::cleanup()
{
    // Only the fixture goes here. The crypto manager stays until the next init() replaces it,
    // which keeps it alive while the fixture is being destroyed.
    m_fixture.reset();
}

// Stores count signed transactions with the validate-and-enqueue origin, as managers do.
QList<Transaction> TestPendingPool::poolTransactions(BlockchainStorage& store, int count)
{
    QList<Transaction> transactions;
    // Numbering starts at 0 on each call. Two calls on one store therefore repeat community ids,
    // as the threshold test does with 9 and then 16, and the transactions must still count as 25
    // different ones.
    for (int index = 0; index < count; ++index) {
        const Transaction transaction
            = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("community-%1").arg(index));
        // QVERIFY cannot be used here because it leaves the function with a plain return, which
        // does not compile where a value is expected. A refusal is logged and reported as an empty
        // list instead; transactions stored before it stay in the store.
        if (!store.storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
            qWarning() << "storing a pooled transaction failed";
            return {};
        }
        transactions.append(transaction);
    }
    return transactions;
}

Transaction TestPendingPool::membershipAt(
    const QString& signer, const QString& communityId, const QDateTime& time)
{
    // The signer is also the user the membership is for, so the transaction speaks only for the
    // account that signs it.
    return Kit::signedTransaction(*m_crypto, signer, ZirovaBlockchain::CommunityMembership,
        QJsonObject { { QStringLiteral("communityId"), communityId },
            { QStringLiteral("userId"), Kit::userIdOf(signer) }, { QStringLiteral("role"), 1 } },
        {}, time);
}

// Gives nullptr if any step fails, which is why callers check the pointer before they do anything
// else. The key is left closed so that a test can fill the pool before the store is able to cut a
// block.
BlockchainStorage* TestPendingPool::validatorStore(QString* validatorId)
{
    BlockchainStorage* store
        = m_fixture->createInitializedStore(QStringLiteral("validator"), nullptr, m_crypto.get());
    if (!store || !Kit::registerIdentity(*store, QStringLiteral("alice"))) {
        return nullptr;
    }
    const QString registered = Kit::registerActiveValidator(*store, QStringLiteral("alice"));
    // Written before the check for an empty id, so after a failed registration the caller finds an
    // empty string here together with a null store. If an earlier step fails, the variable is left
    // as it was.
    if (validatorId) {
        *validatorId = registered;
    }
    return registered.isEmpty() ? nullptr : store;
}

void TestPendingPool::thresholdCutsBlocksWithTheValidatorKey()
{
    BlockchainStorage* store
        = m_fixture->createInitializedStore(QStringLiteral("validator"), nullptr, m_crypto.get());
    QVERIFY(store);
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("alice")));
    const QString validatorId = Kit::registerActiveValidator(*store, QStringLiteral("alice"));
    store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));

    // A new key cuts what already waits (the founder's seeded registration) into block 1.
    QTRY_VERIFY(store->getPendingTransactions(100).isEmpty());
    // Fixes the starting point: the blocks checked below are numbers 2 and 3 because block 1 has
    // taken what the store held before.
    QCOMPARE(store->getBlockchainHeight(), quint64(1));

    // Nine is one short of a full block of ten, so nothing may be cut yet.
    const QList<Transaction> firstNine = poolTransactions(*store, 9);
    QCOMPARE(firstNine.size(), 9);
    // Runs the event loop for a moment. Without it the next check would pass even if a cut were
    // already queued.
    QTest::qWait(50);
    QCOMPARE(store->getBlockchainHeight(), quint64(1));
    QCOMPARE(store->getPendingTransactions(100).size(), 9);

    const QList<Transaction> rest = poolTransactions(*store, 16);
    QCOMPARE(rest.size(), 16);
    // 25 pooled: two full blocks at once, the last five wait for the block timer.
    QTRY_COMPARE(store->getBlockchainHeight(), quint64(3));
    // QTRY_COMPARE stops at the first match, so this second look is what would catch a fourth
    // block made from the five left over.
    QTest::qWait(50);
    QCOMPARE(store->getBlockchainHeight(), quint64(3));

    const QList<Transaction> all = firstNine + rest;
    const std::unique_ptr<ZirovaBlock> first(store->getBlockByNumber(2));
    const std::unique_ptr<ZirovaBlock> second(store->getBlockByNumber(3));
    QVERIFY(first && second);
    QCOMPARE(first->header().validatorId, validatorId);
    // The cut follows the order of arrival across both calls: block 2 holds the first nine and one
    // of the sixteen, block 3 the next ten, and positions 20 to 24 stay in the pool.
    QCOMPARE(idsOf(first->transactions()), idsOf(all.mid(0, 10)));
    QCOMPARE(idsOf(second->transactions()), idsOf(all.mid(10, 10)));
    QCOMPARE(idsOf(store->getPendingTransactions(100)), idsOf(all.mid(20)));
}

void TestPendingPool::urgentTransactionsOfAdministratorsSkipTheWait_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("cutAtOnce");
    // Both rows send the same kind of transaction with the urgent flag set, so the sender's
    // standing is the only thing that can change the outcome.
    QTest::newRow("founder, an administrator by the ledger") << QStringLiteral("founder_test") << true;
    QTest::newRow("ordinary user") << QStringLiteral("bob") << false;
}

void TestPendingPool::urgentTransactionsOfAdministratorsSkipTheWait()
{
    QFETCH(QString, sender);
    QFETCH(bool, cutAtOnce);
    BlockchainStorage* store
        = m_fixture->createInitializedStore(QStringLiteral("validator"), nullptr, m_crypto.get());
    QVERIFY(store);
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("alice")));
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("bob")));
    QVERIFY(!Kit::registerActiveValidator(*store, QStringLiteral("alice")).isEmpty());
    store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    QTRY_VERIFY(store->getPendingTransactions(100).isEmpty());
    // Read after the pool has drained, because opening the key already leads to a block for what
    // was waiting. The checks below count from here instead of from a fixed number.
    const quint64 height = store->getBlockchainHeight();

    Transaction urgent = Kit::membership(*m_crypto, sender, QStringLiteral("c1"));
    // Set after signing, and the store is still expected to accept the transaction with validation
    // on, so the flag is not among the things the signature check covers.
    urgent.urgent = true;
    QVERIFY(store->storeTransaction(urgent, BlockchainStorage::ValidateAndEnqueue));
    if (cutAtOnce) {
        // One waiting transaction is nowhere near the ten that fill a block, so the size of the
        // pool cannot be what causes this cut.
        QTRY_COMPARE_WITH_TIMEOUT(store->getBlockchainHeight(), height + 1, 30000);
    } else {
        QTest::qWait(100); // a block cut at once would show by now
    }
    // For bob both checks matter: the height stays the same and the transaction is still in the
    // pool, so it was held back and not dropped.
    QCOMPARE(store->getBlockchainHeight(), cutAtOnce ? height + 1 : height);
    QCOMPARE(store->getPendingTransactions(100).isEmpty(), cutAtOnce);
}

void TestPendingPool::pooledTransactionsLeaveOnceAStoredBlockCarriesThem()
{
    BlockchainStorage* store
        = m_fixture->createInitializedStore(QStringLiteral("follower"), nullptr, m_crypto.get());
    QVERIFY(store);
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("alice")));
    const QString validatorId = Kit::registerActiveValidator(*store, QStringLiteral("alice"));
    // What the store holds before the test adds anything. Later checks are built on this list, so
    // they do not depend on how many transactions the setup leaves behind.
    const QList<Transaction> seeded = store->getPendingTransactions(100);
    const QList<Transaction> pooled = poolTransactions(*store, 3);
    QCOMPARE(store->getPendingTransactions(100).size(), seeded.size() + 3);

    // Another validator's block carries the first two of them.
    const std::unique_ptr<ZirovaBlock> block(Kit::signedBlock(
        *m_crypto, QStringLiteral("alice"), validatorId, 1, store->getLatestBlockHash(), pooled.mid(0, 2)));
    QVERIFY(store->storeBlock(block.get(), false, false));
    QCOMPARE(idsOf(store->getPendingTransactions(100)),
        idsOf(seeded) + QStringList { pooled.at(2).transactionId });

    // Offered again, a transaction that a block carries is not cut into a second block.
    QVERIFY(store->storeTransaction(pooled.at(0), BlockchainStorage::ValidateAndEnqueue));
    store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    QVERIFY(store->processPendingTransactions());
    const std::unique_ptr<ZirovaBlock> next(store->getBlockByNumber(2));
    QVERIFY(next);
    QCOMPARE(idsOf(next->transactions()), idsOf(seeded) + QStringList { pooled.at(2).transactionId });
    QVERIFY(store->getPendingTransactions(100).isEmpty());
    // Exactly one row, still tied to the first block's hash: the second offer neither added a row
    // nor moved the transaction to another block.
    QCOMPARE(Kit::scalar(*store,
                 QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ? AND block_hash = ?"),
                 { pooled.at(0).transactionId, block->hash() }),
        1);
}

void TestPendingPool::poolIsReloadedAfterRestart()
{
    BlockchainStorage* store
        = m_fixture->createInitializedStore(QStringLiteral("node"), nullptr, m_crypto.get());
    QVERIFY(store);
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("alice")));
    const QString validatorId = Kit::registerActiveValidator(*store, QStringLiteral("alice"));
    const QList<Transaction> seeded = store->getPendingTransactions(100);
    QList<Transaction> pooled = poolTransactions(*store, 4);
    // Stored last, dated before all the others: the pool keeps the order the store took them
    // in, after a restart as before it.
    const Transaction backdated = membershipAt(QStringLiteral("alice"), QStringLiteral("late"),
        QDateTime::currentDateTimeUtc().addSecs(-3600));
    QVERIFY(store->storeTransaction(backdated, BlockchainStorage::ValidateAndEnqueue));
    pooled.append(backdated);
    // Carries one pooled transaction, so the reopened store has to tell rows that belong to a
    // block from rows that still wait. Of the five pooled here, four must come back.
    const std::unique_ptr<ZirovaBlock> block(Kit::signedBlock(
        *m_crypto, QStringLiteral("alice"), validatorId, 1, store->getLatestBlockHash(), pooled.mid(0, 1)));
    QVERIFY(store->storeBlock(block.get(), false, false));
    // Written with plain SQL to get a row past the checks in storeTransaction(). It has an empty
    // signature and names no block, so at the next start it sits among the waiting rows.
    QVERIFY(Kit::execute(*store,
        QStringLiteral("INSERT INTO transactions (id, type, timestamp, user_id, data, "
                       "signature) VALUES ('unsigned', 11, 1, 'a1a1a1a1a1a1a1a1', "
                       "'{\"transactionId\":\"unsigned\"}', '')")));
    // The store pointer must not be used after this. What the test still needs, the transactions
    // and the validator id, it holds as values of its own.
    m_fixture->destroyStore(store);

    // The same name as before is what makes this store open the data the first one left behind.
    BlockchainStorage* restarted = m_fixture->createStore(QStringLiteral("node"));
    QVERIFY(restarted->initialize(nullptr, nullptr, m_crypto.get()));
    const QStringList waiting = idsOf(seeded + pooled.mid(1));
    QCOMPARE(idsOf(restarted->getPendingTransactions(100)), waiting);
    // The unsigned row must be gone from the table itself, not merely kept out of the pool. The
    // forged but signed row in a later test is treated differently and keeps its row.
    QCOMPARE(
        Kit::scalar(*restarted, QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = 'unsigned'")),
        0);

    restarted->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    // Called directly after the key is opened, with no wait in between, so block 2 has to exist as
    // soon as this returns.
    QVERIFY(restarted->processPendingTransactions());
    const std::unique_ptr<ZirovaBlock> cut(restarted->getBlockByNumber(2));
    QVERIFY(cut);
    QCOMPARE(idsOf(cut->transactions()), waiting);
    QVERIFY(restarted->getPendingTransactions(100).isEmpty());
}

namespace {
// Lives at file scope because a Qt message handler is a plain function pointer, so the lambda
// installed below cannot capture a local counter.
int s_processingPasses = 0;
}

// Each pooled row that the reopened store takes back past the threshold asks for a pass; the
// asks made while one is queued are one pass, not one pass each over the same front of the pool.
void TestPendingPool::reopeningALargePoolQueuesOnePass()
{
    BlockchainStorage* store
        = m_fixture->createInitializedStore(QStringLiteral("node"), nullptr, m_crypto.get());
    QVERIFY(store);
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("alice")));
    // Well past the threshold of ten. If each row beyond it queued a pass of its own, about twenty
    // would run, far above the limit of two checked at the end.
    QCOMPARE(poolTransactions(*store, 30).size(), 30);
    m_fixture->destroyStore(store);

    BlockchainStorage* restarted = m_fixture->createStore(QStringLiteral("node"));
    QVERIFY(restarted->initialize(nullptr, nullptr, m_crypto.get()));
    QVERIFY(restarted->getPendingTransactions(100).size() >= 30);
    // The passes its event loop runs from here on, counted by the line each pass writes.
    s_processingPasses = 0;
    // Must be installed before the first wait, as waiting runs the event loop and the queued pass
    // with it. The count rests on the exact start of the log line: if the store words that line
    // differently, no pass is counted and the wait below times out. While installed, the handler
    // prints nothing.
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
              if (message.startsWith(QLatin1String("[BlockchainStorage] Processing "))) {
                  ++s_processingPasses;
              }
          });
    QTRY_VERIFY_WITH_TIMEOUT(s_processingPasses >= 1, 30000);
    QTest::qWait(300); // a pass for each ask would follow right after the first
    qInstallMessageHandler(previous);
    // The lower bound proves that the reopened pool is processed at all; the upper bound leaves
    // room for one extra pass but not for one per row.
    QVERIFY2(s_processingPasses >= 1 && s_processingPasses <= 2,
        qPrintable(QStringLiteral("%1 passes").arg(s_processingPasses)));
}

void TestPendingPool::forgedRowAmongPooledOnesIsEvictedAndTheRestCut()
{
    BlockchainStorage* store
        = m_fixture->createInitializedStore(QStringLiteral("node"), nullptr, m_crypto.get());
    QVERIFY(store);
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("alice")));
    QVERIFY(!Kit::registerActiveValidator(*store, QStringLiteral("alice")).isEmpty());
    const QList<Transaction> seeded = store->getPendingTransactions(100);
    const QList<Transaction> pooled = poolTransactions(*store, 3);
    // A row whose signature no longer fits its data, read back among the pending rows at
    // start-up.
    Transaction forged = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("forged"));
    // The order of these steps matters: sign first, then change the data, then renew the id. The
    // signature belongs to the earlier data, while the id is made after the change.
    forged.data.insert(QStringLiteral("role"), 2);
    forged = Kit::withFreshId(forged);
    // The Trusted origin takes the row in spite of its signature; with a validating origin it
    // could not get into the table for the restart to find.
    QVERIFY(store->storeTransaction(forged, BlockchainStorage::Trusted));
    m_fixture->destroyStore(store);

    BlockchainStorage* restarted = m_fixture->createStore(QStringLiteral("node"));
    QVERIFY(restarted->initialize(nullptr, nullptr, m_crypto.get()));
    restarted->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    // Has to succeed although a bad transaction is in the way: one forged row must not cost the
    // others their block.
    QVERIFY(restarted->processPendingTransactions());
    const std::unique_ptr<ZirovaBlock> cut(restarted->getBlockByNumber(1));
    QVERIFY(cut);
    QCOMPARE(idsOf(cut->transactions()), idsOf(seeded + pooled));
    QVERIFY(restarted->getPendingTransactions(100).isEmpty());
    // Eviction concerns the pool only. The row itself stays in the table, still without a block.
    QCOMPARE(Kit::scalar(*restarted,
                 QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ? AND block_hash IS NULL"),
                 { forged.transactionId }),
        1);
}

void TestPendingPool::nodesThatMayNotCutBlocksForwardEachTransactionOnce_data()
{
    QTest::addColumn<QString>("localKey");
    // The empty name means that the test opens no key at all; the second row opens one that
    // belongs to a registered user without the validator role.
    QTest::newRow("no validator key") << QString();
    QTest::newRow("key of a user who is not a validator") << QStringLiteral("bob");
}

void TestPendingPool::nodesThatMayNotCutBlocksForwardEachTransactionOnce()
{
    QFETCH(QString, localKey);
    RecordingLedgerNetwork network;
    BlockchainStorage* store
        = m_fixture->createInitializedStore(QStringLiteral("relay"), &network, m_crypto.get());
    QVERIFY(store);
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("alice")));
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("bob")));
    QVERIFY(!Kit::registerActiveValidator(*store, QStringLiteral("alice")).isEmpty());
    if (!localKey.isEmpty()) {
        store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(localKey));
    }
    const QList<Transaction> seeded = store->getPendingTransactions(100);
    const QList<Transaction> pooled = seeded + poolTransactions(*store, 3);
    // Reads everything recorded so far and removes no duplicates, so a transaction sent twice
    // shows up as an extra id. The ids are sorted because the order of sending is not what this
    // test checks.
    const auto forwardedIds = [&network, store] {
        QStringList ids;
        for (const QJsonObject& message : network.updatesOfType(QStringLiteral("transaction"))) {
            ids.append(store->transactionFromJson(message).transactionId);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    QStringList expected = idsOf(pooled);
    std::sort(expected.begin(), expected.end());

    // False because no block was cut, even though the transactions were passed on. The second call
    // is the real test of "once": it finds the same transactions in the pool and must not send
    // them again.
    QVERIFY(!store->processPendingTransactions());
    QVERIFY(!store->processPendingTransactions());
    QTRY_COMPARE(forwardedIds(), expected);
    // The poll above ends as soon as the list matches, so a repeated message that arrives a little
    // later would only be seen after this wait.
    QTest::qWait(20);
    QCOMPARE(forwardedIds(), expected);

    // Forwarded, not cut: the transactions wait for a validator's block.
    QCOMPARE(store->getBlockchainHeight(), quint64(0));
    QCOMPARE(idsOf(store->getPendingTransactions(100)), idsOf(pooled));
    // What goes out must still validate once it is read back from JSON, otherwise the peers that
    // receive it could not accept it.
    for (const QJsonObject& message : network.updatesOfType(QStringLiteral("transaction"))) {
        QVERIFY(store->validateTransaction(store->transactionFromJson(message)));
    }
}

void TestPendingPool::everyKeptTransactionIsACandidateForABlock_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("keyOpenFirst");
    // The path texts are compared in the test body, where anything other than "pooled" or
    // "validate-only" takes the peer route. A new path needs its own branch there.
    QTest::newRow("pooled by a manager") << QStringLiteral("pooled") << true;
    QTest::newRow("kept on the validate-only path") << QStringLiteral("validate-only") << true;
    QTest::newRow("received from a peer") << QStringLiteral("peer") << true;
    QTest::newRow("validate-only while no key was open") << QStringLiteral("validate-only") << false;
    QTest::newRow("received from a peer while no key was open") << QStringLiteral("peer") << false;
}

// Whichever way a valid transaction was kept, the next production step of a validator puts it
// into a block: none waits for a restart.
void TestPendingPool::everyKeptTransactionIsACandidateForABlock()
{
    QFETCH(QString, path);
    QFETCH(bool, keyOpenFirst);
    BlockchainStorage* store = validatorStore();
    QVERIFY(store);
    const auto openKey = [store] {
        store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    };
    if (keyOpenFirst) {
        openKey();
        // Waits for the block that opening the key brings about, so the height read next is
        // settled and the following block can be expected at exactly one more.
        QTRY_VERIFY(store->getPendingTransactions(100).isEmpty());
    }
    const quint64 height = store->getBlockchainHeight();

    const Transaction transaction
        = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("kept"));
    if (path == QLatin1String("pooled")) {
        QVERIFY(store->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue));
    } else if (path == QLatin1String("validate-only")) {
        QVERIFY(store->storeTransaction(transaction, BlockchainStorage::ValidateOnly));
    } else {
        // Builds the message as a peer would send it. The "type" entry is set last because
        // insert() replaces an entry of the same name.
        QJsonObject message = store->transactionToJson(transaction);
        message.insert(QStringLiteral("type"), QStringLiteral("transaction"));
        store->onTransactionReceived(QStringLiteral("peer"), message);
        // The receiving call returns no result, so the test watches the store until the
        // transaction is there.
        QTRY_VERIFY(store->hasTransaction(transaction.transactionId));
    }
    // Without a key the store may keep the transaction but not cut it, hence the unchanged height.
    if (!keyOpenFirst) {
        QCOMPARE(store->getBlockchainHeight(), height);
        openKey();
    }

    // The step the block timer runs.
    QVERIFY(store->processPendingTransactions());
    QCOMPARE(store->getBlockchainHeight(), height + 1);
    const std::unique_ptr<ZirovaBlock> block(store->getBlockByNumber(height + 1));
    QVERIFY(block);
    // Only asks whether the block contains the transaction, since with a key opened late the block
    // also carries the seeded ones.
    QVERIFY(idsOf(block->transactions()).contains(transaction.transactionId));
    QVERIFY(store->getPendingTransactions(100).isEmpty());
}

// A pool may hold a user's first transaction ahead of the registration that makes the user
// known (pooled first, the registration taken into the pool later): the block puts the
// registration first.
void TestPendingPool::registrationGoesAheadOfItsSignersTransactions()
{
    BlockchainStorage* store = validatorStore();
    QVERIFY(store);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Dated ten seconds after the membership, so sorting by timestamp alone would put the two in
    // the wrong order for a block.
    const Transaction registration = Kit::registration(*m_crypto, QStringLiteral("erin"), now.addSecs(-10));
    const Transaction membership
        = membershipAt(QStringLiteral("erin"), QStringLiteral("club"), now.addSecs(-20));
    // The registration goes in first because it makes erin known to the store. ValidateOnly with
    // no key open leaves both in the table and out of the pool, so the list read next holds
    // neither.
    QVERIFY(store->storeTransaction(registration, BlockchainStorage::ValidateOnly));
    QVERIFY(store->storeTransaction(membership, BlockchainStorage::ValidateOnly));
    const QList<Transaction> seeded = store->getPendingTransactions(100);
    // Pools the membership by hand, which puts it ahead of the registration that is still only in
    // the table.
    QVERIFY(store->addPendingTransaction(membership));

    store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    // Opening the key has brought the registration in from the table, behind the membership. This
    // is the awkward order the test needs, and it is checked before the cut so that the result
    // below proves a reordering.
    QCOMPARE(idsOf(store->getPendingTransactions(100)),
        idsOf(seeded) + QStringList({ membership.transactionId, registration.transactionId }));
    QVERIFY(store->processPendingTransactions());
    const std::unique_ptr<ZirovaBlock> block(store->getBlockByNumber(1));
    QVERIFY(block);
    // Only the pair changes places; the seeded transactions keep their position at the front.
    QCOMPARE(idsOf(block->transactions()),
        idsOf(seeded) + QStringList({ registration.transactionId, membership.transactionId }));
    QVERIFY(store->getPendingTransactions(100).isEmpty());
}

// A transaction whose signer only a registration outside the pool makes known cannot go into
// the next block: the block goes without it, and it follows with its registration later.
void TestPendingPool::transactionWhoseSignerIsNotKnownYetWaitsForALaterBlock()
{
    BlockchainStorage* store = validatorStore();
    QVERIFY(store);
    store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    QTRY_VERIFY(store->getPendingTransactions(100).isEmpty());
    const quint64 height = store->getBlockchainHeight();

    // Kept as given, the registration makes the user's row but waits in no pool.
    const Transaction registration = Kit::registration(*m_crypto, QStringLiteral("erin"));
    QVERIFY(store->storeTransaction(registration, BlockchainStorage::Trusted));
    const Transaction membership = Kit::membership(*m_crypto, QStringLiteral("erin"), QStringLiteral("club"));
    const Transaction other = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("other"));
    // Pooled ahead of alice's transaction, so the cut has to step over the front of the pool
    // instead of stopping there.
    QVERIFY(store->storeTransaction(membership, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(store->storeTransaction(other, BlockchainStorage::ValidateAndEnqueue));

    QVERIFY(store->processPendingTransactions());
    const std::unique_ptr<ZirovaBlock> first(store->getBlockByNumber(height + 1));
    QVERIFY(first);
    QCOMPARE(idsOf(first->transactions()), QStringList { other.transactionId });
    // Passed over, not evicted: unlike a forged transaction, this one can still become valid for a
    // block.
    QCOMPARE(idsOf(store->getPendingTransactions(100)), QStringList { membership.transactionId });

    // Once the registration waits in the pool too (behind the user's transaction), both go
    // into one block, the registration first.
    QVERIFY(store->storeTransaction(registration, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(store->processPendingTransactions());
    const std::unique_ptr<ZirovaBlock> second(store->getBlockByNumber(height + 2));
    QVERIFY(second);
    QCOMPARE(idsOf(second->transactions()),
        (QStringList { registration.transactionId, membership.transactionId }));
    QVERIFY(store->getPendingTransactions(100).isEmpty());
}

// The pool alone: what a full pool leaves in the table counts against its signer until a
// refill counts again, so a signer cannot pile up rows there either.
void TestPendingPool::signerShareCountsWhatWaitsInTheTable()
{
    // Room for two transactions in all, and at most two for one signer, counting both pooled ones
    // and those left waiting in the table.
    PendingPool pool(2, 2);
    // The same signer and index give the same id, which is how the second call for mallory 1
    // becomes a duplicate. No signature is filled in, and the pool takes these transactions
    // without one.
    const auto of = [](const QString& signer, int index) {
        Transaction transaction;
        transaction.transactionId = QStringLiteral("%1-%2").arg(signer).arg(index);
        transaction.fromUserId = signer;
        return transaction;
    };
    QCOMPARE(pool.add(of("mallory", 1)), PendingPool::Added::New);
    QCOMPARE(pool.add(of("mallory", 1)), PendingPool::Added::AlreadyPooled);
    QCOMPARE(pool.add(of("bob", 1)), PendingPool::Added::New);
    // The pool is full with mallory 1 and bob 1, so this one is counted as waiting and brings
    // mallory to one pooled plus one waiting. The next one is over the share, an answer that comes
    // before "full" and adds nothing to the count.
    QCOMPARE(pool.add(of("mallory", 2)), PendingPool::Added::Full);
    QCOMPARE(pool.add(of("mallory", 3)), PendingPool::Added::OverSignerShare);
    QCOMPARE(pool.keepWaiting(QStringLiteral("mallory")), PendingPool::Added::OverSignerShare);
    QCOMPARE(pool.add(of("carol", 1)), PendingPool::Added::Full);
    // The two are mallory 2 and carol 1. No refill is due while the pool has no free place,
    // however many wait.
    QCOMPARE(pool.waitingCount(), 2);
    QVERIFY(!pool.needsRefill());

    // Frees one place while two still wait, so a refill becomes due. Mallory is still charged with
    // one: the transaction left in the table.
    pool.forget({ of("mallory", 1).transactionId });
    QVERIFY(pool.needsRefill());
    QCOMPARE(pool.heldBy(QStringLiteral("mallory")), 1);
    // Sets the waiting counts to zero so that a walk through the table can build them up again;
    // without this, rows would be counted twice. Mallory 2 then takes the free place, and
    // keepWaiting() charges one more row to mallory, which reaches the share of two and shuts out
    // mallory 3.
    pool.startRecount();
    QCOMPARE(pool.waitingCount(), 0);
    QCOMPARE(pool.add(of("mallory", 2)), PendingPool::Added::New);
    QCOMPARE(pool.keepWaiting(QStringLiteral("mallory")), PendingPool::Added::Full);
    QCOMPARE(pool.add(of("mallory", 3)), PendingPool::Added::OverSignerShare);
    QCOMPARE(pool.size(), 2);
}

// One account that sends without pause, itself or through a peer, holds its share of a
// validator's pool and no more: the next is refused before anything is stored, others still
// get in (through the same peer too), and the account gets in again once a block carries some.
void TestPendingPool::oneSignerCannotTakeMoreThanItsShare()
{
    BlockchainStorage* store = validatorStore();
    QVERIFY(store);
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("bob")));
    QVERIFY(Kit::registerIdentity(*store, QStringLiteral("carol")));
    store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    QTRY_VERIFY(store->getPendingTransactions(100).isEmpty());
    const quint64 height = store->getBlockchainHeight();
    // Fifty in all and three for each signer. Set once the pool is empty, so that bob and carol
    // both start from zero.
    store->setPendingPoolLimits(50, 3);

    const auto signedBy = [this](const QString& signer, int count) {
        QList<Transaction> transactions;
        for (int index = 0; index < count; ++index) {
            transactions.append(
                Kit::membership(*m_crypto, signer, QStringLiteral("%1-%2").arg(signer).arg(index)));
        }
        return transactions;
    };
    const auto fromPeer = [store](const Transaction& transaction) {
        QJsonObject message = store->transactionToJson(transaction);
        message.insert(QStringLiteral("type"), QStringLiteral("transaction"));
        store->onTransactionReceived(QStringLiteral("relay"), message);
    };
    // Bob's five split into three that fill his share, a fourth refused when stored directly and a
    // fifth refused when it comes through the peer.
    const QList<Transaction> flood = signedBy(QStringLiteral("bob"), 5);
    const QList<Transaction> others = signedBy(QStringLiteral("carol"), 2);
    for (const Transaction& transaction : flood.mid(0, 3)) {
        QVERIFY(store->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue));
    }
    // Created after the accepted ones and before the refused one, so the single signal it records
    // can only belong to the fourth, whose id is the first argument.
    QSignalSpy refusals(store, &BlockchainStorage::validationError);
    QVERIFY(!store->storeTransaction(flood.at(3), BlockchainStorage::ValidateAndEnqueue));
    QCOMPARE(refusals.size(), 1);
    QCOMPARE(refusals.first().at(0).toString(), flood.at(3).transactionId);
    QVERIFY(store->storeTransaction(others.at(0), BlockchainStorage::ValidateAndEnqueue));
    // The same relay passes on one more of the flood and another signer's transaction.
    fromPeer(flood.at(4));
    fromPeer(others.at(1));
    // The flood transaction was handed over first, so with messages handled in order its turn is
    // past once the other one has arrived. Only then does it mean something that it is absent.
    QTRY_VERIFY(store->hasTransaction(others.at(1).transactionId));
    for (const Transaction& refused : { flood.at(3), flood.at(4) }) {
        QVERIFY(!store->hasTransaction(refused.transactionId));
    }
    // Five are waiting, fewer than the ten that would start a cut, so the full list can still be
    // compared here.
    QCOMPARE(idsOf(store->getPendingTransactions(100)), idsOf(flood.mid(0, 3) + others));

    QVERIFY(store->processPendingTransactions());
    QCOMPARE(store->getBlockchainHeight(), height + 1);
    // The very transaction refused before is taken now: the block has emptied bob's share, and a
    // refusal leaves nothing behind that would block a later try.
    QVERIFY(store->storeTransaction(flood.at(3), BlockchainStorage::ValidateAndEnqueue));
    QCOMPARE(idsOf(store->getPendingTransactions(100)), QStringList { flood.at(3).transactionId });
}

// Transactions a full pool leaves in the table come in once blocks have taken pooled ones,
// without a restart, in the order the store took them.
void TestPendingPool::drainedPoolRefillsFromTheTable()
{
    QString validatorId;
    BlockchainStorage* store = validatorStore(&validatorId);
    QVERIFY(store);
    const QList<Transaction> seeded = store->getPendingTransactions(100);
    // Room for exactly three more than are there already. The share of 100 keeps the limit per
    // signer out of play, since alice signs all seven.
    store->setPendingPoolLimits(int(seeded.size()) + 3, 100);
    // All seven are expected to be stored although only three fit. A full pool is no reason to
    // refuse a transaction, while a used up signer share is.
    const QList<Transaction> stored = poolTransactions(*store, 7);
    QCOMPARE(stored.size(), 7);
    QCOMPARE(idsOf(store->getPendingTransactions(100)), idsOf(seeded + stored.mid(0, 3)));

    // Signed outside the store, whose own key is never opened in this test, so only these two
    // blocks take anything out of the pool. The first removes 0 to 2 and makes room for 3 to 5,
    // with 6 still in the table; the second removes 3 to 5 and lets 6 in.
    const std::unique_ptr<ZirovaBlock> block(Kit::signedBlock(
        *m_crypto, QStringLiteral("alice"), validatorId, 1, store->getLatestBlockHash(), stored.mid(0, 3)));
    QVERIFY(store->storeBlock(block.get(), false, false));
    QTRY_COMPARE(idsOf(store->getPendingTransactions(100)), idsOf(seeded + stored.mid(3, 3)));
    const std::unique_ptr<ZirovaBlock> next(Kit::signedBlock(
        *m_crypto, QStringLiteral("alice"), validatorId, 2, store->getLatestBlockHash(), stored.mid(3, 3)));
    QVERIFY(store->storeBlock(next.get(), false, false));
    QTRY_COMPARE(idsOf(store->getPendingTransactions(100)), idsOf(seeded + stored.mid(6)));
}

// The moc include after this line has to stay in the file, below the class, because a Q_OBJECT
// class defined in a .cpp file gets its meta-object code that way.
ZIROVA_TEST_GUILESS_MAIN(TestPendingPool)
#include "tst_pendingpool.moc"
