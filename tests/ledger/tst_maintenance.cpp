/*
 * Runs the maintenance work of BlockchainStorage: statistics, diagnosis, validation, repairs,
 * rebuilds and the joining of duplicate accounts. Most tests build a chain of several blocks with
 * chainStore(), damage it through a second SQLite connection to the same file, and then call the
 * store. Success is judged by LedgerChainAudit reading the file, and failure by snapshot() showing
 * the same rows as before. Because the damage goes around the store, tests call clearCache() where
 * remembered rows could hide it.
 */
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "core/gatedpointer.h"
#include "ledger/blockchainstorage.h"
#include "ledger/starterdatabasegenerator.h"
#include "ledger/zirovablock.h"
#include "ledgerchainaudit.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QThread>

#include <memory>
#include <thread>

using Kit = LedgerFlowTestKit;
using ZirovaBlockchain::Transaction;

namespace {

// Written out in full and not computed, so that any change in how the genesis block is made shows
// up as a failure. The starter database and both kinds of rebuild have to arrive at this same
// hash.
const QString s_genesisHash
    = QStringLiteral("bfcc3b1ed7a715455bf1182bec696075f86c248ae535d6923b7e7ff953693bf7");

// QMap returns its keys in ascending order, so the expected lists have to be ascending too. The
// texts stored under the keys are checked separately, since they contain computed hashes.
QList<quint64> keysOf(const QMap<quint64, QString>& map)
{
    return map.keys();
}

} // namespace

// The test functions share only the crypto manager; stores and files are made anew for each test
// and each data row.
class TestMaintenance : public QObject
{
    Q_OBJECT

private:
    // The tests use plain store pointers and never delete them. A pointer is valid only until
    // cleanup() lets go of the fixture.
    std::unique_ptr<LedgerTestFixture> m_fixture;
    // Stores from chainStore() hold a bare pointer to this object, so it has to outlive them. It
    // does, because cleanup() destroys the fixture after every test while this one stays for the
    // whole run.
    std::unique_ptr<ZirovaCrypto::CryptoManager> m_crypto;

    // A ledger whose founder cuts the blocks (no validator yet): the seeded founder, alice and
    // bob registered by their own signed transactions, and memberships, in blocks of ten.
    BlockchainStorage* chainStore(const QString& name = QStringLiteral("node"))
    {
        // QVERIFY leaves a function with a plain return, which does not fit one that returns a
        // pointer. Failures are reported as null here instead, and every caller checks the result
        // with QVERIFY(store).
        BlockchainStorage* store = m_fixture->createInitializedStore(name, nullptr, m_crypto.get());
        if (!store) {
            return nullptr;
        }
        // The user and the key are set before anything is queued, so that the founder can already
        // sign when the first block is cut.
        store->setLocalUserId(LedgerTestFixture::fixtureFounderUserId());
        store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
        // Both users are registered before alice's memberships are stored, because
        // ValidateAndEnqueue checks each transaction as it comes in.
        for (const QString& user : { QStringLiteral("alice"), QStringLiteral("bob") }) {
            const QJsonObject data { { QStringLiteral("username"), user },
                { QStringLiteral("publicKey"), LedgerTestFixture::fixtureKeyPair(user).publicKey } };
            if (!store->storeTransaction(
                    Kit::signedTransaction(*m_crypto, user, ZirovaBlockchain::UserRegistration, data),
                    BlockchainStorage::ValidateAndEnqueue)) {
                return nullptr;
            }
        }
        // With the two registrations this makes 24 transactions. At ten to a block they need three
        // blocks, the third only partly filled. The index gives each membership a different
        // community.
        for (int index = 0; index < 22; ++index) {
            if (!store->storeTransaction(Kit::membership(*m_crypto, QStringLiteral("alice"),
                                             QStringLiteral("community-%1").arg(index)),
                    BlockchainStorage::ValidateAndEnqueue)) {
                return nullptr;
            }
        }
        // The limit on the rounds turns a queue that never empties into a failed test instead of
        // an endless loop.
        for (int round = 0; round < 10 && !store->getPendingTransactions(1).isEmpty(); ++round) {
            store->processPendingTransactions();
        }
        // Height 3 is the least the tests can work with: they damage blocks 1 and 2, and a repair
        // of block 2 needs a later block that has to follow it.
        if (!store->getPendingTransactions(1).isEmpty() || store->getBlockchainHeight() < 3) {
            qWarning() << "the test chain was not cut into blocks";
            return nullptr;
        }
        return store;
    }

    // The default name matches that of chainStore(), so path() without an argument is the file of
    // the usual test chain.
    QString path(const QString& name = QStringLiteral("node")) const { return m_fixture->databasePath(name); }

    // Returns the chain as text for comparison before and after an operation. The block_hash of
    // each transaction is part of it, with pending ones shown as empty, so moving a transaction to
    // another block counts as a change. Rows of the identities table are not included.
    QStringList snapshot(const QString& databasePath) const
    {
        SqlTestConnection db(databasePath);
        return db.rows(QStringLiteral(
                   "SELECT hash, number, previous_hash, merkle_root, data FROM blocks ORDER BY number"))
            + db.rows(QStringLiteral(
                "SELECT id, IFNULL(block_hash, ''), user_id, data FROM transactions ORDER BY id"));
    }

private Q_SLOTS:
    // The founder is installed before any store exists, since the chains built later are seeded
    // with it and signed with its key.
    void initTestCase()
    {
        LedgerTestFixture::installFixtureFounder();
        m_crypto = std::make_unique<ZirovaCrypto::CryptoManager>();
    }

    // Called before each data row as well, which is why every row can use a store named "node".
    void init() { m_fixture = std::make_unique<LedgerTestFixture>(); }

    void cleanup() { m_fixture.reset(); }

    void statisticsCountEachTable()
    {
        // This test starts from the generated starter database and not from chainStore(), so the
        // numbers it expects are fixed and small.
        const QString starter = QDir(m_fixture->directory()).filePath(QStringLiteral("starter.db"));
        QVERIFY(StarterDatabaseGenerator::generate(starter));
        BlockchainStorage* store = m_fixture->createStore(QStringLiteral("node"));
        // The path must be set before initialize(), which is the call that brings the starter's
        // content into the new store.
        store->setStarterDatabasePath(starter);
        QVERIFY(store->initialize(nullptr, nullptr, nullptr));

        BlockchainStorage::BlockchainStatistics statistics = store->getStatistics();
        // The starter holds the genesis block alone, so the first and the last block time are the
        // same value.
        QCOMPARE(statistics.totalBlocks, quint64(1));
        QCOMPARE(statistics.totalTransactions, quint64(2));
        QCOMPARE(statistics.totalIdentities, quint64(1));
        QCOMPARE(statistics.bannedIdentities, quint64(0));
        QCOMPARE(statistics.totalCommunities, quint64(0));
        QCOMPARE(statistics.firstBlockTime, qint64(1735689600000));
        QCOMPARE(statistics.lastBlockTime, qint64(1735689600000));
        QCOMPARE(statistics.genesisHash, s_genesisHash);

        {
            SqlTestConnection db(path());
            QVERIFY(db.exec(QStringLiteral("UPDATE identities SET is_banned = 1 WHERE user_id = ?"),
                { LedgerTestFixture::fixtureFounderUserId() }));
            QVERIFY(db.exec(
                QStringLiteral("INSERT INTO communities (community_id, name, type, created_timestamp, "
                               "created_by) VALUES ('c1', 'One', '1', 1, 'x')")));
        }
        // Asked again without clearing any cache: the counts must follow the tables as they are
        // now. The banned count goes from 0 to 1 and so does the number of communities.
        statistics = store->getStatistics();
        QCOMPARE(statistics.bannedIdentities, quint64(1));
        QCOMPARE(statistics.totalCommunities, quint64(1));

        // A store without a database reports zeros rather than failing.
        const BlockchainStorage::BlockchainStatistics closed
            = m_fixture->createStore(QStringLiteral("closed"))->getStatistics();
        QCOMPARE(closed.totalBlocks, quint64(0));
        QVERIFY(closed.genesisHash.isEmpty());
    }

    void diagnosisNamesEachDamage_data()
    {
        // The three lists hold the block numbers expected under each kind of mismatch. An empty
        // damage text stands for a sound chain, and the test derives from it whether the report
        // should be valid.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QList<quint64>>("previousHashBlocks");
        QTest::addColumn<QList<quint64>>("blockHashBlocks");
        QTest::addColumn<QList<quint64>>("merkleBlocks");
        QTest::addColumn<QString>("expectedText");

        QTest::newRow("sound") << QString() << QList<quint64>() << QList<quint64>() << QList<quint64>()
                               << QString();
        // Only the stored root is changed, while the block's payload stays as it was. The block is
        // therefore listed under the root alone, and its hash still agrees with the computed one.
        QTest::newRow("merkle root") << QStringLiteral(
            "UPDATE blocks SET merkle_root = 'ab' WHERE number = 1")
                                     << QList<quint64>() << QList<quint64>() << QList<quint64> { 1 }
                                     << QStringLiteral("Block 1 merkle root mismatch: stored=ab, computed=");
        QTest::newRow("previous hash")
            << QStringLiteral("UPDATE blocks SET previous_hash = 'cd' WHERE number = 2")
            << QList<quint64> { 2 } << QList<quint64>() << QList<quint64>()
            << QStringLiteral("Block 2 previous hash mismatch: stored=cd, expected=");
        // Block 0 has no predecessor to compare with, so its parent hash is held against a fixed
        // value of zeros and gets a message of its own.
        QTest::newRow("genesis parent")
            << QStringLiteral("UPDATE blocks SET previous_hash = 'ef' WHERE number = 0")
            << QList<quint64> { 0 } << QList<quint64>() << QList<quint64>()
            << QStringLiteral("Genesis block has incorrect previous hash: ef (expected "
                              "all zeros)");
        // A wrong hash also breaks the link of the block after it.
        QTest::newRow("block hash") << QStringLiteral("UPDATE blocks SET hash = 'ff' WHERE number = 1")
                                    << QList<quint64> { 2 } << QList<quint64> { 1 } << QList<quint64>()
                                    << QStringLiteral("Block 1 hash mismatch: stored=ff, computed=");
        // The payload of block 2 now gives another hash than the stored one. Block 3 is not
        // listed, because its link is compared with the stored hash of block 2, which has not
        // changed.
        QTest::newRow("content") << QStringLiteral("UPDATE blocks SET data = json_set(data, '$.timestamp', "
                                                   "'2030-01-01T00:00:00.000Z') WHERE number = 2")
                                 << QList<quint64>() << QList<quint64> { 2 } << QList<quint64>()
                                 << QStringLiteral("Block 2 hash mismatch");
        // A payload that cannot be parsed gives no hash or root to compare, so the block appears
        // in none of the three lists but among the errors. Block 2 still links to the stored hash
        // and stays unmentioned.
        QTest::newRow("corrupt payload")
            << QStringLiteral("UPDATE blocks SET data = '{broken' WHERE number = 1") << QList<quint64>()
            << QList<quint64>() << QList<quint64>() << QStringLiteral("Block 1: Corrupt JSON payload - ");
    }

    void diagnosisNamesEachDamage()
    {
        QFETCH(QString, damage);
        QFETCH(QList<quint64>, previousHashBlocks);
        QFETCH(QList<quint64>, blockHashBlocks);
        QFETCH(QList<quint64>, merkleBlocks);
        QFETCH(QString, expectedText);

        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        // Blocks are numbered from 0, so a chain of height 3 holds 4 blocks.
        const quint64 blocks = store->getBlockchainHeight() + 1;
        if (!damage.isEmpty()) {
            // The second connection is closed at the end of this block, before the store reads the
            // damaged table.
            SqlTestConnection db(path());
            QVERIFY(db.exec(damage));
        }
        const BlockchainStorage::BlockchainDiagnostics report = store->diagnoseBlockchain();
        QCOMPARE(keysOf(report.previousHashMismatches), previousHashBlocks);
        QCOMPARE(keysOf(report.blockHashMismatches), blockHashBlocks);
        QCOMPARE(keysOf(report.merkleRootMismatches), merkleBlocks);
        QCOMPARE(report.totalBlocks, blocks);
        QCOMPARE(report.valid, damage.isEmpty());
        // Every block is counted exactly once, either as valid or as corrupt, and that includes
        // one whose payload cannot be read.
        QCOMPARE(report.validBlocks + report.corruptBlocks, blocks);
        QCOMPARE(report.corruptBlocks == 0, damage.isEmpty());
        if (!expectedText.isEmpty()) {
            // The messages of all kinds are put together because the expected text may come from
            // any of them. Only a part of it is looked for, since the computed hash at its end
            // differs from run to run.
            const QString all = (report.previousHashMismatches.values() + report.blockHashMismatches.values()
                + report.merkleRootMismatches.values() + report.errors)
                                    .join(QLatin1Char('\n'));
            QVERIFY2(all.contains(expectedText), qPrintable(all));
        }
    }

    void diagnosisOfAnUnreadableTableIsNotValid()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        {
            SqlTestConnection db(path());
            // With the table renamed, the query itself fails. The report has to say so, because no
            // rows and no mismatches could otherwise pass for a sound chain.
            QVERIFY(db.exec(QStringLiteral("ALTER TABLE blocks RENAME TO blocks_gone")));
        }
        const BlockchainStorage::BlockchainDiagnostics report = store->diagnoseBlockchain();
        QVERIFY(!report.valid);
        QCOMPARE(report.errors.size(), 1);
        QVERIFY(report.errors.first().startsWith(QLatin1String("Failed to query blocks table: ")));
    }

    void repairMendsTheChain_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("merkle root") << QStringLiteral(
            "UPDATE blocks SET merkle_root = 'ab' WHERE number = 1");
        QTest::newRow("previous hash")
            << QStringLiteral("UPDATE blocks SET previous_hash = 'cd' WHERE number = 2");
        QTest::newRow("block hash") << QStringLiteral("UPDATE blocks SET hash = 'ff' WHERE number = 1");
        // A changed header gives block 2 a new hash, which every later block must chain to.
        QTest::newRow("content, cascading")
            << QStringLiteral("UPDATE blocks SET data = json_set(data, '$.timestamp', "
                              "'2030-01-01T00:00:00.000Z') WHERE number = 2");
    }

    void repairMendsTheChain()
    {
        QFETCH(QString, damage);
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        // Height and transaction count are noted first, since a repair has to mend the blocks in
        // place and may not reach a valid chain by dropping some of them.
        const quint64 height = store->getBlockchainHeight();
        const qint64 transactions = Kit::scalar(*store, QStringLiteral("SELECT COUNT(*) FROM transactions"));
        {
            SqlTestConnection db(path());
            QVERIFY(db.exec(damage));
        }
        // Makes sure the damage took effect, so that the success after the repair means something.
        QVERIFY(!store->diagnoseBlockchain().valid);
        QVERIFY(store->repairBlockchainHashes());
        QVERIFY(store->diagnoseBlockchain().valid);
        // The audit gets only the path of the file and not the store, so it does not depend on
        // what the store keeps in memory.
        QCOMPARE(LedgerChainAudit::problems(path()), QStringList());
        QCOMPARE(store->getBlockchainHeight(), height);
        QCOMPARE(Kit::scalar(*store, QStringLiteral("SELECT COUNT(*) FROM transactions")), transactions);
        // What the store serves afterwards is the repaired chain, not a cached one.
        std::unique_ptr<ZirovaBlockchain::ZirovaBlock> tip(store->getBlockByNumber(height));
        // The caller owns the block that getBlockByNumber() returns, hence the unique_ptr, and a
        // null result means there is no such block.
        QVERIFY(tip);
        QCOMPARE(tip->hash(), store->getLatestBlockHash());
        QVERIFY(store->repairBlockchainHashes()); // a sound chain: nothing to do
    }

    void failedRepairChangesNoRow()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        {
            SqlTestConnection db(path());
            // Two blocks are damaged so that the work on the first can succeed before the second
            // one is refused.
            QVERIFY(db.exec(QStringLiteral("UPDATE blocks SET merkle_root = 'ab' WHERE number IN (1, 2)")));
            // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the
            // surrounding transaction open. The change to block 1 therefore disappears only if the
            // store itself rolls back.
            QVERIFY(db.exec(
                QStringLiteral("CREATE TRIGGER refuse_block_two BEFORE UPDATE ON blocks WHEN OLD.number = 2 "
                               "BEGIN SELECT RAISE(ABORT, 'forced failure'); END")));
        }
        const QStringList before = snapshot(path());
        QSignalSpy errors(store, &BlockchainStorage::databaseError);
        QVERIFY(!store->repairBlockchainHashes());
        QCOMPARE(snapshot(path()), before); // block 1 was repaired first, and rolled back
        // One failure is announced once, not once for every block that was to be repaired.
        QCOMPARE(errors.size(), 1);

        {
            SqlTestConnection db(path());
            QVERIFY(db.exec(QStringLiteral("DROP TRIGGER refuse_block_two")));
        }
        // The same store has to succeed now that the trigger is gone, which would not work if the
        // failed attempt had left a transaction open.
        QVERIFY(store->repairBlockchainHashes());
        QVERIFY(store->diagnoseBlockchain().valid);
    }

    void unreadableBlockIsNotRepaired()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        {
            SqlTestConnection db(path());
            // Block 1 could be mended by itself, but block 2 has no readable payload to compute a
            // hash from. The repair must then leave block 1 alone as well and not stop halfway.
            QVERIFY(db.exec(QStringLiteral("UPDATE blocks SET merkle_root = 'ab' WHERE number = 1")));
            QVERIFY(db.exec(QStringLiteral("UPDATE blocks SET data = '{broken' WHERE number = 2")));
        }
        const QStringList before = snapshot(path());
        QVERIFY(!store->repairBlockchainHashes());
        QCOMPARE(snapshot(path()), before);
    }

    void validationReportsIdentityGaps()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        // The spy is created before the first call, so a signal sent during a validation that
        // succeeds would be noticed too.
        QSignalSpy issues(store, &BlockchainStorage::validationError);
        QVERIFY(store->validateBlockchain(0, false));
        QCOMPARE(issues.size(), 0);

        // Bob is deleted by an administrator's signed transaction: no issue. Alice's row is
        // lost without one: exactly one issue, in one summary.
        QVERIFY(store->deleteIdentity(Kit::userIdOf(QStringLiteral("bob")),
            LedgerTestFixture::fixtureFounderUserId(), QStringLiteral("test")));
        QVERIFY(store->validateBlockchain(0, true));
        QCOMPARE(issues.size(), 0);
        {
            SqlTestConnection db(path());
            QVERIFY(db.exec(QStringLiteral("DELETE FROM identities WHERE user_id = ?"),
                { Kit::userIdOf(QStringLiteral("alice")) }));
        }
        // The row was deleted behind the store's back. Without this call the store could still
        // answer for alice from memory and the gap would stay hidden.
        store->clearCache();
        QVERIFY(!store->validateBlockchain(0, true));
        // All identity gaps are gathered into one signal. Its first argument names the kind of
        // check and the second holds the count and the ids.
        QCOMPARE(issues.size(), 1);
        QCOMPARE(issues.first().at(0).toString(), QStringLiteral("identity_consistency"));
        const QString summary = issues.first().at(1).toString();
        QVERIFY2(
            summary.startsWith(QLatin1String("Found 1 identity consistency issues: ")), qPrintable(summary));
        QVERIFY(summary.contains(Kit::userIdOf(QStringLiteral("alice"))));
    }

    void validationChecksBlocksFromTheStartBlock()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        const quint64 height = store->getBlockchainHeight();
        {
            SqlTestConnection db(path());
            QVERIFY(db.exec(QStringLiteral("UPDATE blocks SET merkle_root = 'ab' WHERE number = 1")));
        }
        QSignalSpy issues(store, &BlockchainStorage::validationError);
        QVERIFY(!store->validateBlockchain(0, false));
        QCOMPARE(issues.size(), 1);
        // For damage to a block the first argument is the block's number as text, where the
        // identity check uses a fixed word.
        QCOMPARE(issues.first().at(0).toString(), QStringLiteral("1"));
        QVERIFY(issues.first().at(1).toString().startsWith(
            QLatin1String("Block 1 merkle root mismatch: stored=ab")));

        issues.clear();
        QVERIFY(store->validateBlockchain(2, false)); // the damage lies before the start
        QVERIFY(store->validateBlockchain(0, true)); // hashes not checked
        QCOMPARE(issues.size(), 0);

        // Block height + 2 would follow block height + 1, which does not exist, so there is no
        // hash to start from. That is reported as an issue and not taken for an empty range with
        // nothing wrong in it.
        QVERIFY(!store->validateBlockchain(height + 2, false)); // its parent is not stored
        QCOMPARE(issues.size(), 1);

        issues.clear();
        // This store was created but never initialized. Validation has to fail with a clear issue,
        // as a plain success would vouch for a chain that nobody looked at.
        BlockchainStorage* closed = m_fixture->createStore(QStringLiteral("closed"));
        QSignalSpy closedIssues(closed, &BlockchainStorage::validationError);
        QVERIFY(!closed->validateBlockchain(0, true));
        QCOMPARE(closedIssues.size(), 1);
        QCOMPARE(closedIssues.first(),
            (QVariantList { QStringLiteral("blockchain"), QStringLiteral("Storage not initialized") }));
    }

    void identityRepairRestoresOnlyMissingRows()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        const QString alice = Kit::userIdOf(QStringLiteral("alice"));
        const QString bob = Kit::userIdOf(QStringLiteral("bob"));
        const QString founder = LedgerTestFixture::fixtureFounderUserId();
        // Bob leaves through a signed deletion that the ledger records, while alice's row below is
        // simply removed. The repair has to tell these two cases apart.
        QVERIFY(store->deleteIdentity(bob, founder, QStringLiteral("test")));
        {
            SqlTestConnection db(path());
            QVERIFY(db.exec(QStringLiteral("DELETE FROM identities WHERE user_id = ?"), { alice }));
            // The changed display name serves as a marker: if the repair wrote the founder's row
            // again from the ledger, it would be lost.
            QVERIFY(db.exec(QStringLiteral("UPDATE identities SET display_name = 'Kept' WHERE user_id = ?"),
                { founder }));
        }
        store->clearCache();
        // Created after the setup, so it counts only the rows that the repair itself stores.
        // Alice's has to be the only one.
        QSignalSpy stored(store, &BlockchainStorage::identityStored);
        QVERIFY(store->repairIdentityDatabase());

        const GlobalIdentity restored = store->getIdentity(alice);
        QCOMPARE(restored.username, QStringLiteral("alice"));
        QCOMPARE(restored.publicKey,
            LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")).publicKey.toUtf8());
        // getIdentity() answers for an unknown user with an identity whose userId is empty, so
        // that is what has to be tested here.
        QVERIFY(store->getIdentity(bob).userId.isEmpty()); // deleted stays deleted
        QCOMPARE(store->getIdentity(founder).displayName, QStringLiteral("Kept"));
        QCOMPARE(stored.size(), 1);
        QVERIFY(store->validateBlockchain(0, true));

        QVERIFY(!m_fixture->createStore(QStringLiteral("closed"))->repairIdentityDatabase());
    }

    // The ids the blocks carry, block by block, each in its place.
    static QStringList idsInLedgerOrder(SqlTestConnection& db)
    {
        // Although it stands among the slots, Qt Test does not run this as a test, because it
        // takes a parameter.
        QStringList ids;
        // Goes by the payload of the blocks and not by the transactions table, as only the payload
        // shows in which order a block carries its transactions. The genesis block is skipped.
        for (const QString& data : db.rows(QStringLiteral("SELECT data FROM blocks WHERE number > 0 ORDER BY number"))) {
            const QJsonArray carried
                = QJsonDocument::fromJson(data.toUtf8()).object().value(QStringLiteral("transactions")).toArray();
            for (const QJsonValue& transaction : carried) {
                ids.append(transaction.toObject().value(QStringLiteral("transactionId")).toString());
            }
        }
        return ids;
    }

    void rebuildRecutsEveryTransaction()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        // The last transaction the ledger took claims a time before all the others: the rebuild
        // keeps it last, as the ledger placed it.
        const ZirovaBlockchain::Transaction backdated = Kit::signedTransaction(*m_crypto, QStringLiteral("bob"),
                                            ZirovaBlockchain::CommunityMembership,
                                            { { QStringLiteral("communityId"), QStringLiteral("late") },
                                                { QStringLiteral("userId"), Kit::userIdOf(QStringLiteral("bob")) },
                                                { QStringLiteral("role"), 1 } },
                                            {},
                                            QDateTime::currentDateTimeUtc().addDays(-3));
        QVERIFY(store->storeTransaction(backdated, BlockchainStorage::ValidateAndEnqueue));
        // The late transaction has to be in a block before the rebuild, because the test is about
        // the order the ledger gave it and not about the queue.
        for (int round = 0; round < 5 && !store->getPendingTransactions(1).isEmpty(); ++round) {
            store->processPendingTransactions();
        }
        SqlTestConnection db(path());
        const QStringList ledgerOrder = idsInLedgerOrder(db);
        // More than 20 ids at ten to a block means at least three blocks, so the order is tested
        // across block borders.
        QVERIFY(ledgerOrder.size() > 20);
        QCOMPARE(ledgerOrder.last(), backdated.transactionId);
        // Rows of the user SYSTEM are left out here and in the comparison after the rebuild, which
        // looks only at blocks above 0.
        const QStringList transactionIds
            = db.rows(QStringLiteral("SELECT id FROM transactions WHERE user_id != 'SYSTEM' ORDER BY id"));
        QVERIFY(transactionIds.size() > 20);

        QVERIFY(store->rebuildBlockchainFromScratch());
        QCOMPARE(LedgerChainAudit::problems(path()), QStringList());
        QCOMPARE(store->getGenesisBlockHash(), s_genesisHash);
        // Counts blocks above genesis with another creator. The result 0 shows that every one was
        // cut anew and none was carried over from the old chain.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM blocks WHERE number > 0 AND creator_id != "
                                          "'system-rebuild'"))
                     .toInt(),
            0);
        // Every id from before has to be found in a block above genesis, so nothing was lost and
        // nothing stayed behind as pending.
        QCOMPARE(
            db.rows(QStringLiteral("SELECT id FROM transactions WHERE user_id != 'SYSTEM' AND block_hash IN "
                                   "(SELECT hash FROM blocks WHERE number > 0) ORDER BY id")),
            transactionIds);
        const int blocks = db.scalar(QStringLiteral("SELECT COUNT(*) FROM blocks")).toInt();
        // With the genesis block at 0, a highest number of one less than the count means there is
        // no gap in the numbering.
        QCOMPARE(db.scalar(QStringLiteral("SELECT MAX(number) FROM blocks")).toInt(), blocks - 1);
        // Adding 9 before dividing rounds up to full blocks of ten. For 26 transactions this gives
        // 35 / 10 = 3, and with the genesis block 4. More blocks than that would mean some were
        // cut before they were full.
        QCOMPARE(blocks, 1 + (int(transactionIds.size()) + 9) / 10);
        QVERIFY(store->getPendingTransactions(100).isEmpty());
        QCOMPARE(idsInLedgerOrder(db), ledgerOrder);
    }

    void failedRebuildKeepsTheChain_data()
    {
        QTest::addColumn<bool>("withKey");
        QTest::newRow("no validator key") << false;
        QTest::newRow("a block cannot be written") << true;
    }

    void failedRebuildKeepsTheChain()
    {
        QFETCH(bool, withKey);
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        // The trigger lets block 1 be written and refuses block 2, so the failure comes when part
        // of the new chain is already there. In the other case the empty key pair leaves nothing
        // to sign a block with.
        if (withKey) {
            SqlTestConnection db(path());
            QVERIFY(db.exec(
                QStringLiteral("CREATE TRIGGER refuse_block_two BEFORE INSERT ON blocks WHEN NEW.number = 2 "
                               "BEGIN SELECT RAISE(ABORT, 'forced failure'); END")));
        } else {
            store->setLocalValidatorKeyPair(ZirovaCrypto::KeyPair());
        }
        const QStringList before = snapshot(path());
        QVERIFY(!store->rebuildBlockchainFromScratch());
        QCOMPARE(snapshot(path()), before);
        // Beyond the unchanged rows, the store itself must still find its chain in order after the
        // failed attempt.
        QVERIFY(store->diagnoseBlockchain().valid);
    }

    // Shut-down while a check, repair or rebuild runs on a worker: the store's destruction
    // waits for it, so each stops at its next step (a change rolls back, leaving the ledger as
    // it was; a check claims nothing).
    void closingStoreStopsChangesAndKeepsTheLedger_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("damage");
        QTest::newRow("rebuild") << QStringLiteral("rebuild") << QString();
        // The two repairs need real damage. A repair of a sound chain succeeds with nothing to do,
        // and the test could not tell that from one that ignored the closing store.
        QTest::newRow("hash repair")
            << QStringLiteral("hashes") << QStringLiteral("UPDATE blocks SET merkle_root = 'ab' WHERE number = 1");
        QTest::newRow("identity repair")
            << QStringLiteral("identities") << QStringLiteral("DELETE FROM identities WHERE username = 'alice'");
        QTest::newRow("diagnosis") << QStringLiteral("diagnosis") << QString();
        QTest::newRow("validation") << QStringLiteral("validation") << QString();
    }

    void closingStoreStopsChangesAndKeepsTheLedger()
    {
        QFETCH(QString, operation);
        QFETCH(QString, damage);
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        if (!damage.isEmpty()) {
            SqlTestConnection db(path());
            QVERIFY(db.exec(damage));
            store->clearCache();
        }
        const QStringList before = snapshot(path());
        // Held as a shared pointer, and copied into the closing thread below, so the gate exists
        // for as long as either side uses it.
        const std::shared_ptr<StoreReadGate> gate = store->readGate();
        bool done = false;
        // Declared outside the inner block so that it is destroyed after the pass. Its destructor
        // waits for close(), which in turn waits for the pass to be given back. In the opposite
        // order, a check that fails inside the block would hang forever.
        std::jthread closer; // joined after the pass below has left
        {
            // The operation runs inside the gate, as the console's worker runs it, while
            // another thread has begun closing the store and waits for it.
            const auto ledger = GatedPointer<BlockchainStorage>(store).enter();
            // Entry has to be gained before the closing begins, since the case under test is an
            // operation that is already inside.
            QVERIFY(bool(ledger));
            closer = std::jthread([gate] { gate->close(); });
            // Waits until the other thread has really announced the closing, but no more than
            // 10000 turns of a millisecond or so. Otherwise the operation could start, and perhaps
            // finish, while the store still counted as open.
            for (int waited = 0; waited < 10000 && !gate->isClosing(); ++waited) {
                QThread::msleep(1);
            }
            const bool closing = gate->isClosing();
            if (operation == QLatin1String("rebuild")) {
                done = ledger->rebuildBlockchainFromScratch();
            } else if (operation == QLatin1String("hashes")) {
                done = ledger->repairBlockchainHashes();
            } else if (operation == QLatin1String("diagnosis")) {
                done = ledger->diagnoseBlockchain().valid;
            } else if (operation == QLatin1String("validation")) {
                done = ledger->validateBlockchain(0, false);
            } else {
                done = ledger->repairIdentityDatabase();
            }
            QVERIFY(closing);
        }
        closer.join();
        QCOMPARE(gate->readersInside(), 0);
        // Holds for diagnosis and validation too, although their chain is sound: a check that was
        // cut short may not report it as valid.
        QVERIFY(!done);
        QCOMPARE(snapshot(path()), before);
    }

    // A transaction no block may carry (its sender edited, so its id no longer matches) keeps
    // its row.
    void rebuildLeavesUnpackableTransactionsPending()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        const qint64 count = Kit::scalar(*store, QStringLiteral("SELECT COUNT(*) FROM transactions"));
        {
            SqlTestConnection db(path());
            const QString edited = QStringLiteral("b0b0b0b0b0b0b0b1");
            // The column and the payload are changed together so that they agree with each other.
            // What no longer fits is the transaction id, which was computed for the old sender.
            QVERIFY(db.exec(QStringLiteral("UPDATE transactions SET user_id = ?, data = json_set(data, "
                                           "'$.fromUserId', ?) WHERE user_id = ?"),
                { edited, edited, Kit::userIdOf(QStringLiteral("bob")) }));
        }
        store->clearCache();
        QVERIFY(store->rebuildBlockchainFromScratch());
        QCOMPARE(Kit::scalar(*store, QStringLiteral("SELECT COUNT(*) FROM transactions")), count);
        // Bob took part in the chain with his registration only, so exactly one row is affected.
        // An empty block_hash marks it as pending.
        QCOMPARE(Kit::scalar(*store,
                     QStringLiteral("SELECT COUNT(*) FROM transactions WHERE block_hash IS NULL AND "
                                    "user_id = 'b0b0b0b0b0b0b0b1'")),
            qint64(1));
        // The new chain must be sound without the transaction that was left out.
        QCOMPARE(LedgerChainAudit::problems(path()), QStringList());
    }

    void nuclearRebuildStartsAFreshLedger()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        // Height and tip of the old ledger are kept, so that it can be recognised in the archive
        // and missed in the new store.
        const quint64 oldHeight = store->getBlockchainHeight();
        const QString oldTip = store->getLatestBlockHash();
        const QString starter
            = QDir(m_fixture->directory()).filePath(QStringLiteral("starter_blockchain.db"));
        QVERIFY(StarterDatabaseGenerator::generate(starter));
        store->setStarterDatabasePath(starter);

        QVERIFY(store->nuclearRebuildBlockchain());
        QVERIFY(store->isInitialized());
        // The starter file is used up by the rebuild and no longer lies beside the ledger.
        QVERIFY(!QFileInfo::exists(starter));

        const QStringList archived
            = QDir(m_fixture->directory()).entryList({ QStringLiteral("node.db.archived_*") }, QDir::Files);
        QCOMPARE(archived.size(), 1);
        // The name ends in eight digits, an underscore and six digits. The expression is anchored
        // at both ends, so a further suffix, such as that of a journal file, would not match.
        QVERIFY2(QRegularExpression(QStringLiteral("^node\\.db\\.archived_\\d{8}_\\d{6}$"))
                     .match(archived.first())
                     .hasMatch(),
            qPrintable(archived.first()));
        {
            // The archive has to open as a database of its own and still reach the old height,
            // which shows that the ledger was kept whole and not just renamed after being emptied.
            SqlTestConnection old(QDir(m_fixture->directory()).filePath(archived.first()));
            QCOMPARE(old.scalar(QStringLiteral("SELECT MAX(number) FROM blocks")).toULongLong(), oldHeight);
        }

        // Genesis and the founder only; with the founder's key here the seeded registration
        // may already sit in block 1.
        const BlockchainStorage::BlockchainStatistics statistics = store->getStatistics();
        QCOMPARE(statistics.genesisHash, s_genesisHash);
        QCOMPARE(statistics.totalTransactions, quint64(2));
        QCOMPARE(statistics.totalIdentities, quint64(1));
        QVERIFY(statistics.totalBlocks <= 2);
        QVERIFY(store->hasTransaction(BlockchainStorage::founderSeedTransaction().transactionId));
        QVERIFY(FirstAdminConfig::verifyFounderIdentity(LedgerTestFixture::fixtureFounderUserId(),
            store->getIdentity(LedgerTestFixture::fixtureFounderUserId()).publicKey));
        QCOMPARE(LedgerChainAudit::problems(path()), QStringList());
        // Nothing of the old ledger is served from memory.
        std::unique_ptr<ZirovaBlockchain::ZirovaBlock> oldBlock(store->getBlock(oldTip));
        // The old tip is looked up by its hash, and alice by her id. Either one could still be
        // found if a cache outlived the exchange of the files.
        QVERIFY(!oldBlock);
        QVERIFY(store->getIdentity(Kit::userIdOf(QStringLiteral("alice"))).userId.isEmpty());
        const QList<Transaction> pending = store->getPendingTransactions(100);
        QVERIFY(pending.size() <= 1);
        if (!pending.isEmpty()) {
            QCOMPARE(
                pending.first().transactionId, BlockchainStorage::founderSeedTransaction().transactionId);
        }
    }

    // Archiving fails when the archive's name cannot exist (longer than a file name may be,
    // which no permission bit of a superuser can get around).
    void nuclearRebuildThatCannotArchiveKeepsTheLedger()
    {
        // 240 characters and ".db" make 243, which fits the usual limit of 255 for a file name. An
        // ending like that in the test above, ".archived_" with 15 more characters, adds 25 and
        // brings it to 268, which is too long.
        const QString name = QString(240, QLatin1Char('n'));
        BlockchainStorage* store = chainStore(name);
        QVERIFY(store);
        const quint64 height = store->getBlockchainHeight();
        const QStringList before = QDir(m_fixture->directory()).entryList(QDir::Files);

        QVERIFY(!store->nuclearRebuildBlockchain());
        // The failed attempt must leave the store open on its old file and not closed halfway
        // through the exchange.
        QVERIFY(store->isInitialized());
        QCOMPARE(store->getBlockchainHeight(), height);
        QCOMPARE(QDir(m_fixture->directory()).entryList(QDir::Files), before);
        QVERIFY(store->diagnoseBlockchain().valid);
    }

    // The store's connection and timers belong to its thread: from another thread the nuclear
    // rebuild refuses and the ledger stays in use, untouched.
    void nuclearRebuildOffTheStoresThreadChangesNothing()
    {
        BlockchainStorage* store = chainStore();
        QVERIFY(store);
        const quint64 height = store->getBlockchainHeight();

        // Starts as true so that the false checked below can only come from the call in the other
        // thread.
        bool rebuilt = true;
        std::unique_ptr<QThread> worker(QThread::create([&] { rebuilt = store->nuclearRebuildBlockchain(); }));
        worker->start();
        // The variable is written by the worker, so it may be read only after the thread has
        // ended. The time limit keeps a blocked call from holding up the whole run.
        QVERIFY(worker->wait(20000));

        QVERIFY(!rebuilt);
        QVERIFY(store->isInitialized());
        QCOMPARE(store->getBlockchainHeight(), height);
        QCOMPARE(QDir(m_fixture->directory()).entryList({ QStringLiteral("*.archived_*") }, QDir::Files),
            QStringList());
        // Looks the connection up by name without opening it. It would be invalid if the refused
        // rebuild had already removed it.
        QVERIFY(QSqlDatabase::database(store->connectionName(), false).isValid());
        QVERIFY(store->diagnoseBlockchain().valid);
    }

    // Duplicate accounts become aliases of the kept one: their transactions are found under
    // the kept id, and no signed row changes.
    void reassignmentKeepsSignedRowsAndFindsThemUnderTheKeptId()
    {
        BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("node"));
        QVERIFY(store);
        const QString oldId = QStringLiteral("0123456789abcdef");
        const QString newId = QStringLiteral("fedcba9876543210");
        const QString other = QStringLiteral("1111111111111111");
        // The old id appears as sender, as recipient and twice in the payload, so a rewrite in any
        // of these places would show in the comparison of the rows.
        Transaction transaction(oldId, ZirovaBlockchain::CommunityMembership,
            QJsonObject { { QStringLiteral("userId"), oldId }, { QStringLiteral("adminId"), oldId } });
        transaction.toUserId = oldId;
        transaction.signature = QStringLiteral("x");
        // Calculated last, once the other fields are filled in, because the id is derived from the
        // transaction.
        transaction.transactionId = transaction.calculateTransactionId();
        Transaction untouched(other, ZirovaBlockchain::CommunityMembership,
            QJsonObject { { QStringLiteral("userId"), other } });
        untouched.signature = QStringLiteral("x");
        untouched.transactionId = untouched.calculateTransactionId();
        QVERIFY(store->storeTransaction(transaction, BlockchainStorage::Trusted));
        // The signatures here are a mere "x", so both transactions are stored as Trusted and not
        // through the validating mode that chainStore() uses.
        QVERIFY(store->storeTransaction(untouched, BlockchainStorage::Trusted));
        const QStringList rowsBefore = SqlTestConnection(path()).rows(
            QStringLiteral("SELECT id || user_id || target_user_id || data FROM transactions ORDER BY id"));

        // The list contains the kept id as well. This has to be accepted without making that
        // account an alias of itself.
        QVERIFY(store->reassignTransactions({ oldId, newId }, newId));
        QCOMPARE(SqlTestConnection(path()).rows(QStringLiteral(
                     "SELECT id || user_id || target_user_id || data FROM transactions ORDER BY id")),
            rowsBefore);
        QVERIFY(store->getTransaction(transaction.transactionId).isValid());
        QCOMPARE(store->canonicalUserId(oldId), newId);
        // An account that is not in the list keeps its own id, and below it is still found with
        // its one transaction.
        QCOMPARE(store->canonicalUserId(other), other);
        QList<QString> found;
        for (const Transaction& listed : store->getTransactionsForUser(newId)) {
            found.append(listed.transactionId);
        }
        QCOMPARE(found, QList<QString> { transaction.transactionId });
        QVERIFY(store->getTransactionsForUser(other).size() == 1);
        // The kept account never becomes an alias of one of its own aliases.
        QVERIFY(!store->reassignTransactions({ newId }, oldId));
        QCOMPARE(store->canonicalUserId(newId), newId);
    }

    void reassignmentRefusesInvalidParameters_data()
    {
        QTest::addColumn<QList<QString>>("oldIds");
        QTest::addColumn<QString>("newId");
        QTest::newRow("no old ids") << QList<QString>() << QStringLiteral("fedcba9876543210");
        QTest::newRow("no new id") << QList<QString> { QStringLiteral("0123456789abcdef") } << QString();
    }

    void reassignmentRefusesInvalidParameters()
    {
        QFETCH(QList<QString>, oldIds);
        QFETCH(QString, newId);
        BlockchainStorage* store = m_fixture->createInitializedStore(QStringLiteral("node"));
        QVERIFY(store);
        // Has to come before the call that prints the message. Qt Test also fails the test if the
        // announced warning never appears, so the wording is checked along with the refusal.
        QTest::ignoreMessage(
            QtWarningMsg, "[BlockchainStorage] Cannot reassign transactions: invalid parameters");
        QVERIFY(!store->reassignTransactions(oldIds, newId));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMaintenance)
#include "tst_maintenance.moc"
