/*
 * Checks how the starter ledger file is written and how a node's first start uses it. The tests
 * generate files in temporary folders and inspect them with plain SQL and with LedgerChainAudit,
 * which returns a list of problems. Others start a BlockchainStorage with or without such a file
 * and compare the ledger it ends up with. The last test damages a file on purpose to show that the
 * audit notices. Generation depends on the founder that initTestCase() installs, a setting shared
 * by the whole run, so a test that changes it must put it back.
 */
#include "core/firstadminconfig.h"
#include "ledger/blockchainstorage.h"
#include "ledger/starterdatabasegenerator.h"
#include "ledgerchainaudit.h"
#include "ledgertestfixture.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// Values every node computes for itself, worked out independently of this code.
const QString s_genesisTransactionId
    = QStringLiteral("e0f67ec099aa041a9eefea95029eef6e3a8b2db4eb247e75491afcc1dbaed755");
// Pinned as text, not computed here, so a change to the genesis block or to the way blocks are
// hashed fails the tests instead of moving the expected value along.
const QString s_genesisHash
    = QStringLiteral("bfcc3b1ed7a715455bf1182bec696075f86c248ae535d6923b7e7ff953693bf7");
// The genesis block has no block before it; 64 zeros fill the place of a previous hash.
const QString s_zeroHash = QString(64, QLatin1Char('0'));

// Hidden files are included and names are sorted, so a stray journal or temporary file shows up in
// a plain list comparison. Folders are not listed.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

class TestStarterDatabase : public QObject
{
    Q_OBJECT

private:
    QString m_founderPem;

private Q_SLOTS:
    void initTestCase()
    {
        LedgerTestFixture::installFixtureFounder();
        m_founderPem = ZirovaTest::fixtureText(QStringLiteral("keys/founder_test_public.pem"));
    }

    void writesOneSelfContainedFileWithGenesis()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("starter.db"));
        QString errorText;
        QVERIFY2(StarterDatabaseGenerator::generate(path, &errorText), qPrintable(errorText));

        // Nothing but the file: a copy of it alone is the whole ledger.
        QCOMPARE(filesIn(folder.path()), QStringList { QStringLiteral("starter.db") });
        SqlTestConnection db(path, QStringLiteral("QSQLITE_OPEN_READONLY"));
        // In WAL mode recent changes can sit in a separate -wal file. The "delete" mode keeps
        // committed data in the database file itself, which is what makes a lone copy complete.
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("delete"));
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 7);
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));

        const QVariantList genesis
            = db.row(QStringLiteral("SELECT hash, previous_hash, merkle_root, creator_id, timestamp, "
                                    "signature FROM blocks WHERE number = 0"));
        // The Merkle root equals the transaction id, because the block holds a single transaction.
        // Creator, time and signature are constants, so the row comes out the same on every node.
        QCOMPARE(genesis,
            (QVariantList { s_genesisHash, s_zeroHash, s_genesisTransactionId,
                QStringLiteral("GENESIS_SYSTEM"), qint64(1735689600000),
                QStringLiteral("GENESIS_SELF_SIGNED") }));
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM blocks")).toInt(), 1);
        const QVariantList genesisTransaction = db.row(QStringLiteral(
            "SELECT user_id, target_user_id, block_hash, signature FROM transactions WHERE id = '%1'")
                                                           .arg(s_genesisTransactionId));
        QCOMPARE(genesisTransaction,
            (QVariantList { QStringLiteral("SYSTEM"), QStringLiteral("NETWORK"), s_genesisHash,
                QStringLiteral("GENESIS_SELF_SIGNED") }));

        // The stored block JSON has the store's shape.
        const QJsonObject blockJson = QJsonDocument::fromJson(
            db.scalar(QStringLiteral("SELECT data FROM blocks WHERE number = 0")).toByteArray())
                                          .object();
        // The whole key list is compared, so a field that is added, dropped or renamed in the
        // block JSON fails here.
        QStringList keys = blockJson.keys();
        keys.sort();
        QCOMPARE(keys,
            (QStringList { QStringLiteral("blockNumber"), QStringLiteral("creatorId"), QStringLiteral("hash"),
                QStringLiteral("merkleRoot"), QStringLiteral("previousHash"), QStringLiteral("signature"),
                QStringLiteral("timestamp"), QStringLiteral("transactions"), QStringLiteral("version") }));
        QCOMPARE(LedgerChainAudit::problems(path), QStringList());
    }

    void seedsThePinnedFounder()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("starter.db"));
        QVERIFY(StarterDatabaseGenerator::generate(path));
        SqlTestConnection db(path, QStringLiteral("QSQLITE_OPEN_READONLY"));

        const QString founderId = LedgerTestFixture::fixtureFounderUserId();
        // The system identity is filtered out by name; the count that follows makes sure that the
        // row read here is the only other one.
        const QVariantList founder
            = db.row(QStringLiteral("SELECT user_id, username, public_key, is_zirovanet_admin, "
                                    "is_verified FROM identities WHERE username != "
                                    "'GENESIS_SYSTEM'"));
        QCOMPARE(
            db.scalar(QStringLiteral("SELECT COUNT(*) FROM identities WHERE username != 'GENESIS_SYSTEM'"))
                .toInt(),
            1);
        QCOMPARE(founder.value(0).toString(), founderId);
        QCOMPARE(founder.value(1).toString(), QStringLiteral("testfounder"));
        // The column holds the PEM text in base64, so it is decoded once before it is compared
        // with the key file and before its fingerprint is taken.
        const QByteArray storedPem = QByteArray::fromBase64(founder.value(2).toByteArray());
        QCOMPARE(QString::fromUtf8(storedPem), m_founderPem);
        QCOMPARE(FirstAdminConfig::derFingerprint(storedPem), FirstAdminConfig::pinnedFingerprint());
        QCOMPARE(founder.value(3).toInt(), 1);
        QCOMPARE(founder.value(4).toInt(), 1);

        // Rows come back as fields joined by '|'. The expected text ends in '|' because block_hash
        // is NULL, turned into an empty text by IFNULL: the founder's registration belongs to no
        // block.
        const QStringList registrations = db.rows(QStringLiteral(
            "SELECT id, user_id, signature, IFNULL(block_hash, '') FROM transactions WHERE type = 1 AND "
            "target_user_id = '%1'")
                                                      .arg(founderId));
        const QString expectedId = BlockchainStorage::founderSeedTransaction().transactionId;
        QCOMPARE(registrations,
            QStringList { QStringLiteral("%1|%2|GENESIS_FOUNDER_SEED|").arg(expectedId, founderId) });
        // The genesis transaction and the founder's registration, nothing else.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM transactions")).toInt(), 2);
    }

    // Every node must start from identical rows, whenever its starter file was written.
    void twoRunsWriteIdenticalRows()
    {
        QTemporaryDir folder;
        const QString first = folder.filePath(QStringLiteral("first.db"));
        const QString second = folder.filePath(QStringLiteral("second.db"));
        QVERIFY(StarterDatabaseGenerator::generate(first));
        // More than a second passes between the runs, so a column filled from the clock, even in
        // whole seconds, would differ between the two files.
        QTest::qWait(1100);
        QVERIFY(StarterDatabaseGenerator::generate(second));

        SqlTestConnection one(first, QStringLiteral("QSQLITE_OPEN_READONLY"));
        SqlTestConnection two(second, QStringLiteral("QSQLITE_OPEN_READONLY"));
        for (const char* table : { "blocks", "transactions", "identities" }) {
            const QString statement = QStringLiteral("SELECT * FROM %1 ORDER BY 1").arg(QLatin1String(table));
            QCOMPARE(one.rows(statement), two.rows(statement));
            // Two empty tables would also compare equal, so each must hold rows for the comparison
            // to mean something.
            QVERIFY(!one.rows(statement).isEmpty());
        }
    }

    void replacesAnExistingFileOnlyWhenComplete()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("starter.db"));
        // A damaged old starter with a stray journal that must not be applied to the new file.
        QVERIFY(ZirovaTest::writeFileBytes(path, QByteArrayLiteral("not a database")));
        // SQLite looks for a write-ahead log under the database name plus "-wal", so a leftover
        // one would be taken as belonging to the new file.
        QVERIFY(ZirovaTest::writeFileBytes(path + QStringLiteral("-wal"), QByteArrayLiteral("stale log")));
        QVERIFY(StarterDatabaseGenerator::generate(path));
        QCOMPARE(filesIn(folder.path()), QStringList { QStringLiteral("starter.db") });
        QCOMPARE(LedgerChainAudit::problems(path), QStringList());

        // A founder whose key does not match the pinned fingerprint cannot be seeded: the run
        // fails and the file already there stays byte for byte, with no leftovers beside it.
        const QByteArray before = ZirovaTest::readFileBytes(path);
        {
            // The inner block ends the QSettings object, whose destructor writes out pending
            // changes, before generate() runs.
            QSettings settings;
            settings.setValue(QLatin1String(FirstAdminConfig::PublicKeyPemKey),
                ZirovaTest::fixtureText(QStringLiteral("keys/alice_public.pem")));
        }
        QString errorText;
        // The result is kept and checked only after the founder is back in place. A failing
        // QVERIFY returns at once and would leave alice's key configured for the tests that
        // follow.
        const bool written = StarterDatabaseGenerator::generate(path, &errorText);
        LedgerTestFixture::installFixtureFounder();
        QVERIFY(!written);
        QVERIFY(errorText.contains(QLatin1String("founder")));
        QCOMPARE(ZirovaTest::readFileBytes(path), before);
        QCOMPARE(filesIn(folder.path()), QStringList { QStringLiteral("starter.db") });
    }

    // The first row needs a folder where a file stands, the second would put a file where a folder
    // stands, and the third gives no path at all.
    void refusesPathsItCannotWrite_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::newRow("parent is a file") << QStringLiteral("plainfile/starter.db");
        QTest::newRow("path is a folder") << QStringLiteral("folder");
        QTest::newRow("empty") << QString();
    }

    void refusesPathsItCannotWrite()
    {
        QFETCH(QString, relativePath);
        QTemporaryDir folder;
        QVERIFY(
            ZirovaTest::writeFileBytes(folder.filePath(QStringLiteral("plainfile")), QByteArrayLiteral("x")));
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("folder")));
        const QStringList before = filesIn(folder.path());

        QString errorText;
        // The empty row is passed on as it is; joined with the folder it would become a real path
        // and test something else.
        QVERIFY(!StarterDatabaseGenerator::generate(
            relativePath.isEmpty() ? QString() : folder.filePath(relativePath), &errorText));
        QVERIFY(!errorText.isEmpty());
        QCOMPARE(filesIn(folder.path()), before);
    }

    // A new node copies the starter file; without one it builds the same ledger itself.
    void firstRunSeedsTheLedger_data()
    {
        QTest::addColumn<bool>("withStarter");
        QTest::newRow("from the starter file") << true;
        QTest::newRow("without a starter file") << false;
    }

    // Both rows must end with the same ledger: the pinned genesis hash, one block, two
    // transactions and a founder with administrator rights. The starter path is set before
    // initialize() in both, but in the second row no file is there.
    void firstRunSeedsTheLedger()
    {
        QFETCH(bool, withStarter);
        LedgerTestFixture fixture;
        const QString starter = QDir(fixture.directory()).filePath(QStringLiteral("starter_blockchain.db"));
        if (withStarter) {
            QVERIFY(StarterDatabaseGenerator::generate(starter));
        }
        BlockchainStorage* store = fixture.createStore(QStringLiteral("node"));
        store->setStarterDatabasePath(starter);
        QVERIFY(store->initialize(nullptr, nullptr, nullptr));

        const BlockchainStorage::BlockchainStatistics statistics = store->getStatistics();
        QCOMPARE(statistics.genesisHash, s_genesisHash);
        QCOMPARE(statistics.totalBlocks, quint64(1));
        QCOMPARE(statistics.totalTransactions, quint64(2)); // seeded once, never twice
        const GlobalIdentity founder = store->getIdentity(LedgerTestFixture::fixtureFounderUserId());
        QVERIFY(FirstAdminConfig::verifyFounderIdentity(founder.userId, founder.publicKey));
        QVERIFY(store->isLedgerAdministrator(founder.userId));
        if (withStarter) {
            // The starter rows themselves, not rows written anew.
            SqlTestConnection db(fixture.databasePath(QStringLiteral("node")));
            // This is the genesis time 1735689600000 ms in whole seconds. Taking the maximum
            // covers both transactions, so a single row written at the time of the test would
            // exceed it.
            QCOMPARE(db.scalar(QStringLiteral("SELECT MAX(created_at) FROM transactions")).toLongLong(),
                qint64(1735689600));
        }
        QCOMPARE(LedgerChainAudit::problems(fixture.databasePath(QStringLiteral("node"))), QStringList());
    }

    // A first start cut short between the genesis block and the founder still ends with the
    // founder; a ledger already in use is never given one behind its back.
    void founderSeededOnlyIntoANewLedger_data()
    {
        QTest::addColumn<bool>("ledgerInUse");
        QTest::addColumn<int>("expectedFounderRows");
        QTest::newRow("only genesis") << false << 1;
        QTest::newRow("in use") << true << 0;
    }

    void founderSeededOnlyIntoANewLedger()
    {
        // The first start builds a complete ledger. Deleting the founder's transaction and
        // identity afterwards leaves the genesis rows alone, as if that start had been cut short,
        // and the second start must then decide whether to seed again.
        QFETCH(bool, ledgerInUse);
        QFETCH(int, expectedFounderRows);
        LedgerTestFixture fixture;
        BlockchainStorage* store = fixture.createStore(QStringLiteral("node"));
        QVERIFY(store->initialize(nullptr, nullptr, nullptr));
        // The store is destroyed before the rows are edited, and the inner block closes the
        // editing connection before the next store opens the file.
        fixture.destroyStore(store);
        const QString founderId = LedgerTestFixture::fixtureFounderUserId();
        {
            SqlTestConnection db(fixture.databasePath(QStringLiteral("node")));
            QVERIFY(db.exec(QStringLiteral("DELETE FROM transactions WHERE user_id = ?"), { founderId }));
            QVERIFY(db.exec(QStringLiteral("DELETE FROM identities WHERE user_id = ?"), { founderId }));
            // One transaction from somebody else is enough to make the ledger count as in use,
            // even though it belongs to no block.
            if (ledgerInUse) {
                QVERIFY(
                    db.exec(QStringLiteral("INSERT INTO transactions (id, type, timestamp, user_id, data, "
                                           "signature) VALUES ('other', 30, 1, 'someone', '{}', 'x')")));
            }
        }
        store = fixture.createStore(QStringLiteral("node"));
        QVERIFY(store->initialize(nullptr, nullptr, nullptr));
        SqlTestConnection db(fixture.databasePath(QStringLiteral("node")));
        QCOMPARE(
            db.scalar(QStringLiteral("SELECT COUNT(*) FROM identities WHERE user_id = '%1'").arg(founderId))
                .toInt(),
            expectedFounderRows);
        // Identity and seed transaction must go together: both present after the first row, both
        // absent after the second.
        QCOMPARE(store->hasTransaction(BlockchainStorage::founderSeedTransaction().transactionId),
            expectedFounderRows == 1);
    }

    // The audit itself must see a broken chain, or a clean result means nothing.
    void chainAuditFindsTampering_data()
    {
        // Each row pairs one damaging statement with a piece of the text that the audit must
        // report for it.
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("expected");
        QTest::newRow("merkle root") << QStringLiteral("UPDATE blocks SET merkle_root = 'x'")
                                     << QStringLiteral("merkle_root");
        QTest::newRow("previous hash")
            << QStringLiteral("UPDATE blocks SET previous_hash = 'x'") << QStringLiteral("previous_hash");
        QTest::newRow("hash") << QStringLiteral("UPDATE blocks SET hash = 'x'")
                              << QStringLiteral("does not hash");
        // Only the genesis transaction has a block hash, so it is the one deleted; the founder's
        // registration stays. The block still lists a transaction that the table no longer holds.
        QTest::newRow("lost transaction")
            << QStringLiteral("DELETE FROM transactions WHERE block_hash IS NOT NULL")
            << QStringLiteral("not stored");
    }

    void chainAuditFindsTampering()
    {
        QFETCH(QString, statement);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("starter.db"));
        QVERIFY(StarterDatabaseGenerator::generate(path));
        {
            // Opened without the read-only option used elsewhere, and closed by the inner block
            // before the audit reads the file.
            SqlTestConnection db(path);
            QVERIFY(db.exec(statement));
        }
        const QStringList problems = LedgerChainAudit::problems(path);
        // One matching problem is enough, since a single change may break several rules at once;
        // on failure the whole list is printed.
        QVERIFY2(!problems.filter(expected).isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestStarterDatabase)
#include "tst_starterdatabase.moc"
