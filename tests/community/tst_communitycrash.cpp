/*
 * Starts a driver program three times on the same ledger and page folder, and kills it after a
 * random number of reported lines. After each kill the test opens the files itself, counts the
 * community transactions against what the driver had reported, and compares the manager's rebuilt
 * state with a direct replay. It then reads the saved pages one by one.
 */
#include "community/communityledgerreplay.h"
#include "community/communitymanager.h"
#include "community/pageeditmetadata.h"
#include "content/contentmanager.h"
#include "core/cryptomanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The result is grouped by kind, not in ledger order, which is enough for the count it is used
// for.
QList<ZirovaBlockchain::Transaction> communityTransactions(BlockchainStorage& store)
{
    QList<ZirovaBlockchain::Transaction> all;
    for (const ZirovaBlockchain::TransactionType kind : CommunityLedgerReplay::communityKinds()) {
        all.append(store.getTransactionsByType(kind));
    }
    return all;
}

} // namespace

// A community node killed with SIGKILL while it changes memberships and saves pages: every
// change it reported is in the ledger when it comes back, the state it rebuilds is the ledger's
// replay, and every page file is whole.
class TestCommunityCrash : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { LedgerTestFixture::installFixtureFounder(); }
    void killedNodesKeepWhatTheyReported();
};

void TestCommunityCrash::killedNodesKeepWhatTheyReported()
{
    QTemporaryDir folder;
    // Both paths are set outside the loop, so each round continues on what the killed rounds
    // before it left behind.
    const QString ledger = folder.filePath("blockchain.db");
    const QString pages = folder.filePath("pages");
    int reported = 0;
    for (int round = 0; round < 3; ++round) {
        QProcess driver;
        driver.start(QStringLiteral(ZIROVA_COMMUNITY_CRASH_DRIVER), { ledger, pages });
        QVERIFY(driver.waitForStarted());
        QByteArray output;
        int lines = 0;
        // bounded(20) gives 0 to 19, so the kill comes once 4 to 23 lines have been seen.
        const int killAfter = 4 + int(QRandomGenerator::global()->bounded(20));
        QDeadlineTimer deadline(30000);
        bool ready = false;
        while (!deadline.hasExpired() && (!ready || lines < killAfter)) {
            driver.waitForReadyRead(100);
            output += driver.readAllStandardOutput();
            // The counts are taken afresh over the whole output, so a word split between two reads
            // is still found once its second half arrives.
            ready = output.contains("ready\n");
            lines = int(output.count("done ")) + int(output.count("page "));
        }
        // Reaching the deadline with too few lines is accepted; never becoming ready is not, and
        // then the driver's error output is shown.
        QVERIFY2(ready, driver.readAllStandardError().constData());
        driver.kill();
        driver.waitForFinished();
        // Lines written before the kill but not yet read are still promises the ledger must keep,
        // so they are collected before counting.
        output += driver.readAllStandardOutput();
        // This sum runs across the rounds because the ledger does too. The "page " lines help time
        // the kill but are not counted as ledger changes.
        reported += int(output.count("done "));

        // The node comes back on the same files.
        ZirovaCrypto::CryptoManager crypto;
        InMemoryLedgerBus bus;
        BlockchainStorage store(nullptr, QStringLiteral("CommunityCrashCheck%1").arg(round));
        store.setDatabasePath(ledger);
        store.setStarterDatabasePath(ledger + QStringLiteral(".none"));
        QVERIFY(store.initialize(bus.addNode("check"), nullptr, &crypto));
        // After 7 reported changes there must be at least 9 transactions. More is fine, since the
        // kill can fall between storing a change and reporting it.
        const QList<ZirovaBlockchain::Transaction> transactions = communityTransactions(store);
        // Every reported change (one transaction each) besides creation and the creator's entry.
        QVERIFY2(transactions.size() >= reported + 2,
            qPrintable(
                QStringLiteral("%1 transactions, %2 reported").arg(transactions.size()).arg(reported)));
        const CommunityState replayed = CommunityLedgerReplay::replayLedger(store);
        QCOMPARE(replayed.communities.size(), 1);

        GlobalIdentityManager identities;
        PermissionManager permissions;
        permissions.initialize(&identities, &store);
        CommunityManager communities;
        communities.initialize(&identities, &store, &permissions, bus.node("check"));
        // Attached before the load starts, so the signal cannot be missed.
        QSignalSpy rebuilt(&communities, &CommunityManager::rebuildFinished);
        communities.loadFromBlockchain();
        QVERIFY(rebuilt.wait(20000));
        QCOMPARE(communities.state().dump(), replayed.dump());

        // Every page file reads whole, with its signed version.
        ContentManager content;
        content.setSaveLocation(pages);
        const QString communityId = replayed.communities.firstKey();
        // The path of page_0 serves to find the community's folder; that page need not exist.
        const QFileInfo anyPage(content.getCommunityPageFilePath(communityId, "page_0"));
        const QFileInfoList files = QDir(anyPage.absolutePath()).entryInfoList({ "*.json" }, QDir::Files);
        for (const QFileInfo& file : files) {
            const QJsonObject page = content.loadCommunityPageData(communityId, file.completeBaseName());
            QVERIFY2(!page.isEmpty(), qPrintable(file.fileName()));
            QList<PageBlockAuthor> authors;
            PageVersionStamp stamp;
            PageEditMetadata::strip(page.value("content").toString(), &authors, &stamp);
            QVERIFY2(!stamp.signature.isEmpty(), qPrintable(file.fileName()));
        }
    }
    // Without a single reported change in three rounds, the count check above would have proved
    // nothing.
    QVERIFY(reported > 0);
}

QTEST_MAIN(TestCommunityCrash)
#include "tst_communitycrash.moc"
