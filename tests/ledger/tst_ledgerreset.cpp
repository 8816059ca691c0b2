// The reset of the local ledger: the old ledger is archived whole and a fresh one with only the
// genesis block takes its place, without holding up the store's thread, and a kill at any
// moment leaves a ledger that opens intact and an archive that holds every block.
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/ledgerfilejob.h"
#include "ledger/ledgerreset.h"
#include "ledger/ledgerschema.h"
#include "ledger/starterdatabasegenerator.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "testchainbuilder.h"
#include "zirovatest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <atomic>
#include <csignal>

#include <sched.h>
#include <sys/resource.h>
#include <memory>

namespace {

// The template holds this many blocks on top of genesis, so a whole old ledger counts 401 rows and
// a fresh one counts 1. The tests tell the two ledgers apart by these counts.
constexpr int s_blocks = 400;

// What inspect() could read from a ledger file. The defaults stand for failure: a file that cannot
// be opened or read keeps an empty integrity text and a count of -1, which match none of the
// expected values.
struct LedgerFileState
{
    bool opened = false;
    QString integrity;
    // -1 keeps a failed count apart from an empty table, which would give 0.
    qint64 blocks = -1;
};

// Reads the file through a connection of its own, so the result shows what is on disk and not what
// a store has in memory. Opening a ledger left by a killed process also lets SQLite recover from
// its journal or log before the first read. SQLite creates a missing file on open, so a caller
// that cares about absence must check for the file first.
LedgerFileState inspect(const QString& path)
{
    LedgerFileState state;
    // A random name, because addDatabase() replaces an existing connection of the same name.
    const QString name = QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        if (database.open()) {
            state.opened = true;
            QSqlQuery integrity(database);
            if (integrity.exec(QStringLiteral("PRAGMA integrity_check")) && integrity.next()) {
                state.integrity = integrity.value(0).toString();
            }
            QSqlQuery count(database);
            if (count.exec(QStringLiteral("SELECT COUNT(*) FROM blocks")) && count.next()) {
                state.blocks = count.value(0).toLongLong();
            }
        }
        database.close();
    }
    // The handle and its queries must be gone before the connection is removed, which is why they
    // live in the inner block; Qt warns about a connection that is still in use.
    QSqlDatabase::removeDatabase(name);
    return state;
}

// Finds the archives by name beside the ledger: for blockchain.db these are the files
// blockchain.db.archived_*. Returns full paths, or an empty list when there are none.
QStringList archivesOf(const QString& path)
{
    const QFileInfo info(path);
    QStringList archives;
    for (const QString& name :
        QDir(info.absolutePath())
            .entryList({ info.fileName() + QStringLiteral(".archived_*") }, QDir::Files)) {
        // SQLite's side files carry the name of their database plus a suffix and would otherwise
        // count as further archives.
        if (!name.endsWith(QLatin1String("-wal")) && !name.endsWith(QLatin1String("-shm"))
            && !name.endsWith(QLatin1String("-journal"))) {
            archives.append(info.absoluteDir().filePath(name));
        }
    }
    return archives;
}

// One statement on a file of its own connection; the first column of its first row.
QVariant querySingle(const QString& path, const QString& statement)
{
    QVariant value;
    const QString name = QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        if (database.open()) {
            QSqlQuery query(database);
            if (query.exec(statement) && query.next()) {
                value = query.value(0);
            }
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return value;
}

// Copies only the main database file, so the source must be closed, with nothing left in a -wal
// file beside it. QFile::copy() does not overwrite: a target that already exists gives false, so
// each copy needs a folder of its own.
bool copyLedger(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    return QFile::copy(from, to);
}

} // namespace

// The tests that need a full ledger work on their own copy of one template, each in its own folder
// under HOME, so none depends on what another left behind.
class TestLedgerReset : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the test functions and runs none of them if it fails. Building the
    // 400 blocks once and copying the file afterwards spares each test the building.
    void initTestCase()
    {
        LedgerTestFixture::installFixtureFounder();
        m_template = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("template/blockchain.db"));
        QDir().mkpath(QFileInfo(m_template).absolutePath());
        ZirovaCrypto::CryptoManager crypto;
        // Declared outside the store's scope, so it outlives both the store and the loop that
        // reads the blocks.
        QObject owner;
        {
            // The inner scope destroys the store before the file is inspected and later copied,
            // since copyLedger() takes only the main file.
            BlockchainStorage store(nullptr, QStringLiteral("ResetTemplate"));
            store.setDatabasePath(m_template);
            store.setStarterDatabasePath(m_template + QStringLiteral(".none"));
            QVERIFY(store.initialize(nullptr, nullptr, &crypto));
            TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(),
                LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
            // The chain is built on the store's own genesis hash, so its first block follows block
            // 0 of this very ledger.
            const QList<ZirovaBlockchain::ZirovaBlock*> chain = builder.buildBlocks(
                store.getGenesisBlockHash(), 0, s_blocks, 2, QStringLiteral("reset"), &owner);
            for (const ZirovaBlockchain::ZirovaBlock* block : chain) {
                QVERIFY(store.storeBlock(block, false, false));
            }
        }
        const LedgerFileState state = inspect(m_template);
        // 400 stored blocks plus genesis make 401. Checked here so that a short template does not
        // show up later as blocks lost by a reset.
        QCOMPARE(state.blocks, qint64(s_blocks + 1));
    }

    // What the reset's worker settles before the swap: a file it refuses never takes the
    // ledger's place, and one it accepts is in write-ahead-log mode with the current schema.
    void preparesOnlyAUsableFreshLedger_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("fresh starter ledger") << "starter" << true;
        // Has neither version nor tables; it is accepted because the preparation is expected to
        // create the schema itself.
        QTest::newRow("empty database") << "empty" << true;
        QTest::newRow("not a database") << "text" << false;
        QTest::newRow("newer schema") << "newer" << false;
    }

    void preparesOnlyAUsableFreshLedger()
    {
        QFETCH(QString, kind);
        QFETCH(bool, accepted);
        const QString path
            = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("prepare-%1/fresh.db").arg(kind));
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (kind == QLatin1String("starter")) {
            QString error;
            QVERIFY2(StarterDatabaseGenerator::generate(path, &error), qPrintable(error));
        } else if (kind == QLatin1String("text")) {
            // 13 bytes repeated 200 times give 2600 bytes of plain text. The file must have
            // content, because SQLite treats a zero-length file as a new, empty database.
            QVERIFY(ZirovaTest::writeFileBytes(path, QByteArray("not a ledger\n").repeated(200)));
        } else {
            // Gives version 99 for the "newer" row, which stands above the current schema version,
            // and 0 for the "empty" row.
            querySingle(path,
                QStringLiteral("PRAGMA user_version = %1").arg(kind == QLatin1String("newer") ? 99 : 0));
        }
        // Kept for the refused rows: a file that is turned down must stay the same byte for byte.
        const QByteArray before = ZirovaTest::readFileBytes(path);
        QString error;
        QCOMPARE(LedgerDatabase::prepareFile(path, &error), accepted);
        if (accepted) {
            // Write-ahead-log mode is recorded in the database file, so a new connection sees what
            // the preparation set.
            QCOMPARE(
                querySingle(path, QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
            QCOMPARE(querySingle(path, QStringLiteral("PRAGMA user_version")).toInt(),
                LedgerSchema::CURRENT_VERSION);
            QVERIFY(
                querySingle(path, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'blocks'"))
                    .toInt()
                == 1);
        } else {
            QVERIFY(!error.isEmpty());
            QCOMPARE(ZirovaTest::readFileBytes(path), before);
        }
    }

    // The swap's short open trusts only a file of the current version; any other file gets the
    // full check (here: an empty one is given the ledger's tables).
    void theShortOpenFallsBackToTheFullCheck()
    {
        const QString path
            = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("short-open/blockchain.db"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Version 0 and no tables: the file cannot pass as one of the current version, so
        // openPrepared() has to take the longer way.
        querySingle(path, QStringLiteral("PRAGMA user_version = 0"));
        QObject owner;
        {
            LedgerDatabase database(&owner, QStringLiteral("ShortOpen"));
            database.setPath(path);
            database.setStarterPath(path + QStringLiteral(".none"));
            QString error;
            QVERIFY2(database.openPrepared(&error), qPrintable(error));
            database.close();
        }
        // Read through separate connections after the close, so the version and the table are
        // proven to be in the file.
        QCOMPARE(
            querySingle(path, QStringLiteral("PRAGMA user_version")).toInt(), LedgerSchema::CURRENT_VERSION);
        QCOMPARE(querySingle(path, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'blocks'"))
                     .toInt(),
            1);
    }

    // Block 0 is checked against a hash worked out once and without signing: a validator
    // node's signed genesis has the same hash as everyone's.
    void genesisIsCheckedWithoutSigning()
    {
        QCOMPARE(BlockchainStorage::expectedGenesisHash(), LedgerTestFixture::genesisHash());
        ZirovaCrypto::CryptoManager crypto;
        BlockchainStorage validator(nullptr, QStringLiteral("SigningValidator"));
        validator.initialize(nullptr, nullptr, &crypto);
        // Set after initialize() and before the block is created, so that this genesis is signed
        // with the validator's key.
        validator.setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
        const std::unique_ptr<ZirovaBlockchain::ZirovaBlock> signedGenesis(validator.createGenesisBlock());
        QVERIFY(signedGenesis);
        // Without this check the next comparison could pass on an unsigned genesis and prove
        // nothing about signing.
        QVERIFY(signedGenesis->header().validatorSignature != QLatin1String("GENESIS_SELF_SIGNED"));
        // The signature differs but the hash does not, so the signature takes no part in the block
        // hash.
        QCOMPARE(signedGenesis->hash(), BlockchainStorage::expectedGenesisHash());
    }

    // The reset's file work runs behind the window: at a normal priority the file thread keeps a
    // processor the GUI thread woke up for until the scheduler's next tick, milliseconds later.
    // The starting thread keeps its own priority.
    void fileWorkRunsBehindTheWindow()
    {
        errno = 0;
        // On Linux, niceness and scheduling policy belong to a thread and 0 means the calling one.
        // The same calls therefore read the test thread here and the file thread inside the job.
        const int ownNiceness = getpriority(PRIO_PROCESS, 0);
        const int ownPolicy = sched_getscheduler(0);
        LedgerFileJob job;
        // Both start values lie outside what the system can report, niceness running from -20 to
        // 19, so the checks fail if the work never ran.
        int niceness = -100;
        int policy = -1;
        bool done = false;
        QVERIFY(job.run(
            [&] {
                errno = 0;
                niceness = getpriority(PRIO_PROCESS, 0);
                policy = sched_getscheduler(0);
            },
            [&] { done = true; }));
        QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
        // The job must reach niceness 10 at least, but a process started at 15 is expected to stay
        // at 15 or above, since lowering niceness needs privileges.
        QVERIFY2(niceness >= qMax(10, ownNiceness), qPrintable(QString::number(niceness)));
        QCOMPARE(policy, SCHED_BATCH);
        QCOMPARE(getpriority(PRIO_PROCESS, 0), ownNiceness);
        QCOMPARE(sched_getscheduler(0), ownPolicy);
    }

    // Runs a whole reset through LedgerReset in this process and checks both results: the archive
    // on disk and the store, which the test does not reopen.
    void archivesEveryBlockAndStartsFresh()
    {
        QString path;
        const std::unique_ptr<BlockchainStorage> opened
            = openTemplateCopy(QStringLiteral("inprocess"), &path);
        QVERIFY(opened);
        BlockchainStorage& store = *opened;
        QCOMPARE(store.getStatistics().totalBlocks, quint64(s_blocks + 1));

        LedgerReset reset(&store);
        // The spies are attached before start(), so no early signal is missed.
        QSignalSpy finished(&reset, &LedgerReset::finished);
        QSignalSpy progress(&reset, &LedgerReset::progressChanged);
        QVERIFY(reset.start());
        // A second start is refused while the first reset is still running.
        QVERIFY(!reset.start());
        QVERIFY(finished.wait(30000));
        // The signal carries success, the archive's path and the error text, in that order.
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(2).toString()));
        QVERIFY(progress.count() >= 2);
        const QString archive = finished.at(0).at(1).toString();
        // Exactly one archive exists, and it is the one the signal named.
        QCOMPARE(archivesOf(path), QStringList { archive });

        QVERIFY(store.isInitialized());
        QCOMPARE(store.getStatistics().totalBlocks, quint64(1));
        const LedgerFileState archived = inspect(archive);
        QCOMPARE(archived.integrity, QStringLiteral("ok"));
        QCOMPARE(archived.blocks, qint64(s_blocks + 1));
        // The fresh file was moved into place, so nothing may remain at its temporary path.
        QVERIFY(!QFileInfo::exists(LedgerReset::freshLedgerPath(path)));
    }

    // The store keeps answering from the old ledger while the fresh one is written on another
    // thread, and afterwards answers from the fresh one on its own thread and on others.
    void theStoreStaysInUseUntilTheSwapAndThenAnswersFromTheFreshLedger()
    {
        QString path;
        const std::unique_ptr<BlockchainStorage> opened = openTemplateCopy(QStringLiteral("in-use"), &path);
        QVERIFY(opened);
        BlockchainStorage& store = *opened;

        const QString freshPath = LedgerReset::freshLedgerPath(path);
        QThread* const storeThread = QThread::currentThread();
        // Holds the preparation back until the checks below are done, so the store is surely
        // questioned in the middle of a reset and not by luck of timing.
        QSemaphore mayWrite;
        // Atomic because the preparing thread writes it and the test thread reads it.
        std::atomic<bool> preparedElsewhere { false };
        QSignalSpy swapping(&store, &BlockchainStorage::freshLedgerSwapping);
        QSignalSpy adopted(&store, &BlockchainStorage::freshLedgerAdopted);
        QVERIFY(store.adoptFreshLedger(freshPath, [&](QString* errorText) {
            preparedElsewhere = QThread::currentThread() != storeThread;
            // The limit keeps the worker from waiting for ever. It is shorter than the 30 seconds
            // the test waits for the adoption, so the error text can still reach the failure
            // message.
            if (!mayWrite.tryAcquire(1, 20000)) {
                *errorText = QStringLiteral("the test never let the preparation go on");
                return false;
            }
            return StarterDatabaseGenerator::generate(freshPath, errorText)
                && LedgerDatabase::prepareFile(freshPath, errorText);
        }));
        // Refused because the first adoption is pending; the semaphore guarantees that it cannot
        // have ended yet.
        QVERIFY(!store.adoptFreshLedger(freshPath, [](QString*) { return true; }));
        QVERIFY(store.isInitialized());
        QCOMPARE(store.getStatistics().totalBlocks, quint64(s_blocks + 1));
        mayWrite.release();

        QVERIFY(adopted.wait(30000));
        QVERIFY2(adopted.at(0).at(0).toBool(), qPrintable(adopted.at(0).at(2).toString()));
        QVERIFY(preparedElsewhere);
        QCOMPARE(swapping.count(), 1);
        QVERIFY(store.isInitialized());
        QCOMPARE(store.getStatistics().totalBlocks, quint64(1));
        // Qt hands a thread only the connections that belong to it.
        QVERIFY(QSqlDatabase::database(store.connectionName(), false).isOpen());
        // Counted straight from the file now at the ledger's path. The store's pool must agree
        // with it, which shows that no transactions of the old ledger linger in memory.
        const int unconfirmed = querySingle(path,
            QStringLiteral("SELECT COUNT(*) FROM transactions WHERE block_hash IS NULL OR block_hash = ''"))
                                    .toInt();
        QCOMPARE(store.getPendingTransactions(100).size(), unconfirmed);

        // A plain integer is enough: it is read only after wait() has joined the thread that
        // writes it.
        quint64 blocksSeenElsewhere = 0;
        std::unique_ptr<QThread> reader(QThread::create(
            [&store, &blocksSeenElsewhere]() { blocksSeenElsewhere = store.getStatistics().totalBlocks; }));
        reader->start();
        QVERIFY(reader->wait(10000));
        QCOMPARE(blocksSeenElsewhere, quint64(1));
    }

    // A fresh ledger that cannot be moved into place leaves the old one in use, pool and all,
    // and no archive behind.
    void aFreshLedgerThatCannotTakeThePlaceLeavesTheOldOneInUse()
    {
        QString path;
        const std::unique_ptr<BlockchainStorage> opened = openTemplateCopy(QStringLiteral("no-place"), &path);
        QVERIFY(opened);
        BlockchainStorage& store = *opened;
        // The pool must hold something beforehand, or finding it unchanged after the failed swap
        // would prove nothing.
        const int pending = int(store.getPendingTransactions(100).size());
        QVERIFY(pending > 0);

        QSignalSpy adopted(&store, &BlockchainStorage::freshLedgerAdopted);
        // Claims success but writes nothing, so the rename into place fails.
        QVERIFY(store.adoptFreshLedger(LedgerReset::freshLedgerPath(path), [](QString*) { return true; }));
        QVERIFY(adopted.wait(30000));
        QVERIFY(!adopted.at(0).at(0).toBool());
        QVERIFY(!adopted.at(0).at(2).toString().isEmpty());

        QVERIFY(store.isInitialized());
        // The full count shows that the store answers from the old ledger again, not from a new,
        // empty file at the same path.
        QCOMPARE(store.getStatistics().totalBlocks, quint64(s_blocks + 1));
        QCOMPARE(store.getPendingTransactions(100).size(), pending);
        QCOMPARE(archivesOf(path), QStringList());
        QVERIFY(QSqlDatabase::database(store.connectionName(), false).isOpen());
    }

    // A store closed while its reset runs ends the reset as failed and keeps its ledger whole.
    void aStoreClosedDuringTheResetKeepsItsLedger()
    {
        QString path;
        std::unique_ptr<BlockchainStorage> store = openTemplateCopy(QStringLiteral("closed"), &path);
        QVERIFY(store);

        LedgerReset reset(store.get());
        QSignalSpy finished(&reset, &LedgerReset::finished);
        QVERIFY(reset.start());
        // Destroys the store while the LedgerReset built on it lives on. No event loop runs before
        // the next check, so finished must be emitted during the destruction itself.
        store.reset();
        QCOMPARE(finished.count(), 1);
        QVERIFY(!finished.at(0).at(0).toBool());
        // Delivers whatever was still queued, to show that no second finished signal follows the
        // first.
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);

        const LedgerFileState ledger = inspect(path);
        QCOMPARE(ledger.integrity, QStringLiteral("ok"));
        QCOMPARE(ledger.blocks, qint64(s_blocks + 1));
        QCOMPARE(archivesOf(path), QStringList());
        QVERIFY(!QFileInfo::exists(LedgerReset::freshLedgerPath(path)));
    }

    // The reset runs in a separate process, because SIGKILL cannot be caught and would end the
    // test along with it. One undisturbed run gives the duration, then ten runs are killed at
    // random moments within it.
    void aKillAtAnyMomentLosesNothing()
    {
        // How long one whole reset takes here, to spread the kills over it.
        QElapsedTimer clock;
        qint64 fullRunMs = 0;
        {
            const QString path
                = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("timed/blockchain.db"));
            QVERIFY(copyLedger(m_template, path));
            QProcess driver;
            driver.start(QStringLiteral(ZIROVA_RESET_DRIVER), { path });
            // The driver's first output is the zero point for the timing here and for the delays
            // below, so the time it takes to start counts in neither.
            QVERIFY(driver.waitForReadyRead(120000));
            clock.start();
            QVERIFY(driver.waitForFinished(30000));
            fullRunMs = clock.elapsed();
            QVERIFY2(driver.exitCode() == 0, driver.readAllStandardError().constData());
        }
        const quint32 seed = QRandomGenerator::global()->generate();
        // The seed is logged because the delays follow from it and the measured duration; both are
        // needed to repeat a failing series.
        qInfo() << "kill moments seeded with" << seed << "over" << fullRunMs << "ms";
        QRandomGenerator random(seed);
        for (int round = 0; round < 10; ++round) {
            const QString path = QDir(qEnvironmentVariable("HOME"))
                                     .filePath(QStringLiteral("kill%1/blockchain.db").arg(round));
            QVERIFY(copyLedger(m_template, path));
            QProcess driver;
            driver.start(QStringLiteral(ZIROVA_RESET_DRIVER), { path });
            QVERIFY(driver.waitForReadyRead(120000));
            // The upper bound is exclusive: a full run of 180 ms gives delays from 0 to 199 ms, so
            // some kills can also fall just after the end.
            const int delay = int(random.bounded(quint32(fullRunMs + 20)));
            QTest::qSleep(delay);
            ::kill(pid_t(driver.processId()), SIGKILL);
            // The process must be gone before its files are opened, or the checks would look at a
            // ledger still being written.
            QVERIFY(driver.waitForFinished(10000));

            const QString context = QStringLiteral("round %1, killed after %2 ms").arg(round).arg(delay);
            qint64 blocksKept = 0;
            // The ledger may be missing at its path after a kill, as long as an archive holds the
            // blocks. The check also keeps inspect() from creating an empty database there.
            if (QFileInfo::exists(path)) {
                const LedgerFileState ledger = inspect(path);
                QVERIFY2(ledger.opened && ledger.integrity == QLatin1String("ok"), qPrintable(context));
                // Only the whole old ledger or the finished fresh one is allowed; any count in
                // between would mean a half-written file took the place.
                QVERIFY2(ledger.blocks == 1 || ledger.blocks == s_blocks + 1, qPrintable(context));
                blocksKept = qMax(blocksKept, ledger.blocks);
            }
            for (const QString& archive : archivesOf(path)) {
                const LedgerFileState archived = inspect(archive);
                QVERIFY2(archived.integrity == QLatin1String("ok"), qPrintable(context));
                // An archive must be complete by itself, even when the ledger beside it still
                // holds all the blocks.
                QCOMPARE(archived.blocks, qint64(s_blocks + 1));
                // The largest count found wins: a fresh ledger of 1 with an archive of 401 gives
                // 401, as does an untouched ledger without an archive. With neither file it stays
                // 0 and the round fails.
                blocksKept = qMax(blocksKept, archived.blocks);
            }
            // The old blocks are either still the ledger or in the archive, never lost.
            QVERIFY2(blocksKept == s_blocks + 1, qPrintable(context));
        }
    }

private:
    // A store on a copy of the template ledger at HOME/folder/blockchain.db; null when it
    // does not open.
    std::unique_ptr<BlockchainStorage> openTemplateCopy(const QString& folder, QString* path)
    {
        *path = QDir(qEnvironmentVariable("HOME")).filePath(folder + QStringLiteral("/blockchain.db"));
        auto store = std::make_unique<BlockchainStorage>(nullptr, QStringLiteral("Reset_") + folder);
        store->setDatabasePath(*path);
        store->setStarterDatabasePath(*path + QStringLiteral(".none"));
        // The copy comes first, and a failed copy skips initialize(), so the store never starts on
        // an empty path.
        if (!copyLedger(m_template, *path) || !store->initialize(nullptr, nullptr, &m_crypto)) {
            return nullptr;
        }
        return store;
    }

    QString m_template;
    // Handed by pointer to the stores that openTemplateCopy() opens. As a member it outlives them,
    // since each store is local to its test.
    ZirovaCrypto::CryptoManager m_crypto;
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the output of moc
// has to be included after it.
ZIROVA_TEST_GUILESS_MAIN(TestLedgerReset)
#include "tst_ledgerreset.moc"
