// "Sync from Peers" between two real nodes on loopback, beside the raw encrypted session
// throughput of the same nodes in the same run, and the GUI-thread time of a community rebuild.
//
// Node A (signed in as the network's founder, who created the community) holds 200 pages of
// 50 KiB, each a signed version. Node B asks A for the community's page list through its
// page-sync service, fetches every page, verifies each signature against the editor's ledger
// key and saves it durably: the whole path a user's "Sync from Peers" runs. The baseline is the
// least that path has to do, in two parts measured in the same run: 200 messages of 50 KiB from
// A to B over the same encrypted session, through the network manager's send and its handler
// dispatch; and a bare program writing the very files the sync wrote, durably with the same
// flushes (each written to a temporary file, flushed, renamed into place, the folder flushed
// once), with plain system calls on as many threads as the sync writes with.
//
// Real peers are separate processes, each with a main thread of its own: node A lives on a
// thread of its own with its own event loop, node B on the benchmark's (GUI) thread, for the
// sync and for the baseline alike, so neither figure counts the other node's work as B's.
//
// Counters: sync_MBps, raw_MBps, durable_write_ms; gui_cpu_ms (the processor time of node B's GUI
// thread per sync or per baseline run). Every timed sync starts from a page sync service of its
// own on node B, which has seen none of these versions: each checks all 200 signatures.
// cold_sync_MBps is the process's first sync, before the timed ones: it also makes the thread
// pools of both nodes and first touches their memory, and node A reads every page for its list
// once. Printed at the end: the timed syncs' throughput over the combined baseline's (session
// time plus durable writes), at least 0.6, and the same for the cold first sync. The rebuild
// benchmark replays 50,000 community transactions and reports gui_thread_ms (what the rebuild
// itself cost the GUI thread: starting it and swapping its result in), gui_busy_ms and
// gui_longest_ms (the stalls of a 1 ms heartbeat timer meanwhile, whatever their cause) beside
// the rebuild's wall time. The same run is repeated pinned to two cores (taskset -c 0,1):
//   build/bench/bench_communitysync
#include "benchsupport.h"
#include "community/communityledgerreplay.h"
#include "community/communitypagesync.h"
#include "communitytestnode.h"
#include "content/contentmanager.h"
#include "content/networkpagetransport.h"
#include "content/pagemessages.h"
#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "pinnedrun.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int PageCount = 200;
constexpr int PageBytes = 50 * 1024;

using BenchSupport::spinUntil;

// Processor time of the calling thread so far, in milliseconds.
double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Realistic page HTML of about PageBytes: paragraphs of words.
QString pageHtml(int page)
{
    static const QStringList words { "rose", "garden", "prune", "water", "soil", "compost", "bloom", "spring",
        "autumn", "leaf", "root", "seed", "moss", "path", "bench", "shade" };
    QRandomGenerator generator(quint32(page + 1));
    QString html;
    while (html.size() < PageBytes) {
        html += QStringLiteral("<p>");
        for (int word = 0; word < 40; ++word) {
            html += words.at(int(generator.bounded(words.size()))) + QLatin1Char(' ');
        }
        html += QStringLiteral("</p>");
    }
    return html;
}

// One node: network, ledger with identities and communities, page store, page messages, sync.
struct SyncNode
{
    SyncNode(LedgerTestFixture& ledgers, const QString& account, const QString& name)
        : network(account)
        , node(ledgers, name, &network.manager())
        , transport(&network.manager())
        , messages(&transport, &content, nullptr, nullptr)
    {
        content.setSaveLocation(folder.path());
        NetworkPageTransport::registerHandlers(&network.manager(), &messages);
        messages.responder().setCommunityAccessCheck(
            [this](const QString& userId, const QString& communityId) {
                return node.permissions().canViewCommunity(userId, communityId);
            });
        resetSync();
    }

    // A page sync service that has checked no version yet.
    void resetSync()
    {
        sync.reset();
        sync = std::make_unique<CommunityPageSync>(&content, &node.communities(), &node.permissions(),
            &node.identity().manager(), node.store(), &crypto);
        sync->attachReceiver(&messages.receiver());
    }

    LoopbackNode network;
    CommunityTestNode node;
    QTemporaryDir folder;
    ContentManager content;
    NetworkPageTransport transport;
    PageMessages messages;
    ZirovaCrypto::CryptoManager crypto;
    std::unique_ptr<CommunityPageSync> sync;
};

// Node A on a thread of its own: everything it does runs there, reached by queued calls.
class ServingNode
{
public:
    ServingNode(LedgerTestFixture& ledgers)
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        call([this, &ledgers] {
            node = std::make_unique<SyncNode>(ledgers, "alice", "a");
            userId = node->network.userId();
            port = node->network.port();
        });
    }
    ~ServingNode()
    {
        call([this] { node.reset(); });
        m_thread.quit();
        m_thread.wait();
    }

    // Runs work on A's thread and waits for it.
    void call(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }
    // Runs work on A's thread without waiting.
    void post(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(&m_context, work, Qt::QueuedConnection);
    }
    bool connectedTo(const QString& peer)
    {
        bool connected = false;
        call([&] {
            connected = node->network.manager().isPeerConnected(peer)
                && !node->network.manager().verifiedUserId(peer).isEmpty();
        });
        return connected;
    }

    std::unique_ptr<SyncNode> node; // used on A's thread only
    QString userId;
    quint16 port = 0;

private:
    QThread m_thread;
    QObject m_context;
};

struct SyncSetup
{
    LedgerTestFixture ledgers;
    std::unique_ptr<ServingNode> a;
    std::unique_ptr<SyncNode> b;
    QString communityId;
    bool ready = false;

    SyncSetup()
    {
        LedgerTestFixture::installFixtureFounder();
        IdentityTestNode::useFileKeyStore();
        a = std::make_unique<ServingNode>(ledgers);
        b = std::make_unique<SyncNode>(ledgers, "bob", "b");
        bool aReady = false;
        a->call([&] { aReady = a->node->node.isReady() && a->node->node.signIn("founder_test"); });
        if (!aReady || !b->node.isReady() || !b->node.signIn("bob")) {
            return;
        }
        b->network.manager().connectToPeer(QStringLiteral("127.0.0.1"), a->port, a->userId);
        if (!spinUntil([this] { return a->connectedTo(b->network.userId()); }, 10000)
            || !b->network.waitForPeer(a->userId, true, 10000)) {
            return;
        }
        a->call([this] {
            a->node->node.communities().createCommunity("Garden", "", CommunityType::Public,
                CommunityTestNode::userId("founder_test"), "", false, true,
                [this](bool ok, const QString& created, const QString&) {
                    communityId = ok ? created : QString();
                });
        });
        if (communityId.isEmpty()
            || !spinUntil(
                [this] { return b->node.communities().state().hasCommunity(communityId); }, 10000)) {
            return;
        }
        bool saved = true;
        a->call([this, &saved] {
            for (int page = 0; page < PageCount && saved; ++page) {
                saved = a->node->sync->saveLocalVersion(communityId, QStringLiteral("page_%1").arg(page),
                            QStringLiteral("Page %1").arg(page), pageHtml(page), {})
                    == CommunityPageSync::Outcome::Saved;
            }
        });
        ready = saved;
    }
};

std::unique_ptr<SyncSetup> s_setup;
// Seconds of one timed sync, of the process's first sync, of one run of the session baseline, and
// of the bare durable writes.
double s_syncSeconds = 0;
double s_coldSyncSeconds = 0;
double s_sessionSeconds = 0;
double s_durableSeconds = 0;
// The files a sync wrote (path under the save location, bytes).
QList<QPair<QString, QByteArray>> s_writtenFiles;

SyncSetup& setup()
{
    if (!s_setup) {
        s_setup = std::make_unique<SyncSetup>();
    }
    return *s_setup;
}

// Node B fetches the community's pages from A with a page sync service that knows none of their
// versions; the seconds until every page is saved, or a negative value.
double syncOnce(SyncSetup& s, double* guiCpuMs)
{
    s.b->content.deleteAllCommunityPages(s.communityId);
    s.b->resetSync();
    int saved = 0;
    QObject context; // the counter's connection ends with this sync
    QObject::connect(s.b->sync.get(), &CommunityPageSync::pageSaved, &context, [&saved] { ++saved; });
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = threadCpuMs();
    s.b->sync->requestSync(s.communityId, { s.a->userId });
    if (!spinUntil([&saved] { return saved >= PageCount; })) {
        return -1;
    }
    *guiCpuMs += threadCpuMs() - cpuBefore;
    return timer.nsecsElapsed() / 1e9;
}

void BM_SyncFromPeers(benchmark::State& state)
{
    SyncSetup& s = setup();
    if (!s.ready) {
        state.SkipWithError("the two nodes could not be set up");
        return;
    }
    double coldGuiCpuMs = 0;
    s_coldSyncSeconds = syncOnce(s, &coldGuiCpuMs);
    if (s_coldSyncSeconds < 0) {
        state.SkipWithError("not every page arrived");
        return;
    }
    double seconds = 0;
    double guiCpuMs = 0;
    for (auto _ : state) {
        const double once = syncOnce(s, &guiCpuMs);
        if (once < 0) {
            state.SkipWithError("not every page arrived");
            return;
        }
        state.SetIterationTime(once);
        seconds += once;
    }
    s_syncSeconds = seconds / double(state.iterations());
    const QDir saveLocation(s.b->folder.path());
    QDirIterator files(s.b->folder.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            s_writtenFiles.append({ saveLocation.relativeFilePath(path), file.readAll() });
        }
    }
    state.counters["sync_MBps"] = double(PageCount) * PageBytes / s_syncSeconds / 1e6;
    state.counters["cold_sync_MBps"] = double(PageCount) * PageBytes / s_coldSyncSeconds / 1e6;
    // What one sync cost node B's GUI thread.
    state.counters["gui_cpu_ms"] = guiCpuMs / double(state.iterations());
    state.counters["cold_gui_cpu_ms"] = coldGuiCpuMs;
}

void BM_RawSession(benchmark::State& state)
{
    SyncSetup& s = setup();
    if (!s.ready) {
        state.SkipWithError("the two nodes could not be set up");
        return;
    }
    int received = 0;
    QObject context;
    s.b->network.manager().registerMessageHandler(
        QStringLiteral("bench_page"), &context, [&received](const PeerMessage&) { ++received; });
    const QString payload = pageHtml(0).left(PageBytes);
    double seconds = 0;
    double guiCpuMs = 0;
    for (auto _ : state) {
        received = 0;
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMs();
        const QString target = s.b->network.userId();
        s.a->post([&s, target, payload] {
            for (int message = 0; message < PageCount; ++message) {
                s.a->node->network.manager().sendMessageToPeer(
                    target, { { "type", "bench_page" }, { "seq", message }, { "content", payload } });
                QCoreApplication::processEvents();
            }
        });
        if (!spinUntil([&received] { return received >= PageCount; })) {
            state.SkipWithError("not every message arrived");
            return;
        }
        seconds += timer.nsecsElapsed() / 1e9;
        guiCpuMs += threadCpuMs() - cpuBefore;
    }
    state.counters["gui_cpu_ms"] = guiCpuMs / double(state.iterations());
    state.counters["raw_MBps"] = double(PageCount) * PageBytes * state.iterations() / seconds / 1e6;
    s_sessionSeconds = seconds / double(state.iterations());
}

// Writes one file durably as a bare program would: a temporary twin, flushed, renamed into place.
bool writeDurably(const QByteArray& path, const QByteArray& bytes)
{
    QByteArray temporary = path + ".XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) {
        return false;
    }
    bool ok = ::write(descriptor, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size())
        && ::fdatasync(descriptor) == 0;
    ok = ::close(descriptor) == 0 && ok;
    return ok && std::rename(temporary.constData(), path.constData()) == 0;
}

bool flushFolder(const QByteArray& folder)
{
    const int descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) {
        return false;
    }
    const bool ok = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return ok;
}

// The same files the sync wrote, into a folder of their own on the same disk, with the same
// flushes: each file's data, then each folder once. The files are written by as many plain
// threads as the sync's writer pool has, so their waits on the disk overlap the same way.
void BM_BareDurableWrites(benchmark::State& state)
{
    if (s_writtenFiles.isEmpty()) {
        state.SkipWithError("the sync wrote no files to copy");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir target(
            QFileInfo(setup().b->folder.path()).absolutePath() + QStringLiteral("/bare-XXXXXX"));
        QSet<QString> folders;
        for (const auto& file : std::as_const(s_writtenFiles)) {
            folders.insert(QFileInfo(target.filePath(file.first)).absolutePath());
        }
        for (const QString& folder : std::as_const(folders)) {
            QDir().mkpath(folder);
        }
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        std::atomic<int> next { 0 };
        std::atomic<bool> failed { false };
        std::vector<std::thread> writers;
        for (int writer = 0; writer < CommunityPageSync::MaximumParallelWrites; ++writer) {
            writers.emplace_back([&] {
                for (int index = next++; index < s_writtenFiles.size(); index = next++) {
                    const auto& file = s_writtenFiles.at(index);
                    if (!writeDurably(QFile::encodeName(target.filePath(file.first)), file.second)) {
                        failed = true;
                    }
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        if (failed) {
            state.SkipWithError("a bare durable write failed");
            return;
        }
        for (const QString& folder : std::as_const(folders)) {
            flushFolder(QFile::encodeName(folder));
        }
        seconds += timer.nsecsElapsed() / 1e9;
    }
    s_durableSeconds = seconds / double(state.iterations());
    state.counters["durable_write_ms"] = s_durableSeconds * 1e3;
    state.counters["files"] = double(s_writtenFiles.size());
}

void BM_Rebuild50000(benchmark::State& state)
{
    LedgerTestFixture ledgers;
    InMemoryLedgerBus bus;
    CommunityTestNode node(ledgers, "rebuild", bus.addNode("rebuild"));
    if (!node.isReady()) {
        state.SkipWithError("no node");
        return;
    }
    // A community with its history: joins, appointments, bans and leaves of many users.
    const QString founder = CommunityTestNode::userId("founder_test");
    const QDateTime start(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());
    const auto trusted = [&](ZirovaBlockchain::TransactionType type, const QString& from, const QString& to,
                             const QJsonObject& data, int second) {
        ZirovaBlockchain::Transaction transaction;
        transaction.transactionType = type;
        transaction.fromUserId = from;
        transaction.toUserId = to;
        transaction.data = data;
        transaction.timestamp = start.addSecs(second);
        transaction.transactionId = transaction.calculateTransactionId();
        transaction.signature = QStringLiteral("{}");
        return transaction;
    };
    Community record;
    record.communityId = QStringLiteral("c1");
    record.name = QStringLiteral("Garden");
    record.creatorUserId = founder;
    QList<ZirovaBlockchain::Transaction> history {
        trusted(ZirovaBlockchain::CommunityCreateOrUpdate, founder, "c1", communityToJson(record), 0)
    };
    for (int index = 1; index < 50000; ++index) {
        const QString user = QStringLiteral("user%1").arg(index % 5000, 12, 10, QLatin1Char('0'));
        const int step = (index / 5000) % 4;
        const QJsonObject data { { "communityId", "c1" }, { "userId", user }, { "role", 1 },
            { "isCreator", false }, { "reason", "x" } };
        const ZirovaBlockchain::TransactionType type = step == 0 ? ZirovaBlockchain::CommunityMembership
            : step == 1                                          ? ZirovaBlockchain::CommunityBan
            : step == 2                                          ? ZirovaBlockchain::CommunityUnban
                                                                 : ZirovaBlockchain::CommunityMembership;
        history.append(trusted(type, step == 0 || step == 3 ? user : founder, user, data, index));
    }
    // The rows the store writes for these transactions (pending, as it stores them), written
    // into the ledger file in one SQL transaction: the fill is not what is measured, and
    // 50,000 stores one by one, each with its own checks and durable write, took minutes. What
    // the store derives from them besides (its community tables) is not read by the rebuild,
    // and the manager held nothing of them either way: the timed rebuild is its first.
    {
        const SqlTestConnection file(ledgers.databasePath(QStringLiteral("rebuild")));
        QSqlDatabase database = QSqlDatabase::database(file.connectionName());
        QSqlQuery insert(database);
        bool written = database.transaction()
            && insert.prepare(QStringLiteral("INSERT INTO transactions (id, type, timestamp, user_id, target_user_id, "
                                             "community_id, data, signature, block_hash) VALUES (?, ?, ?, ?, ?, '', ?, ?, "
                                             "NULL)"));
        for (qsizetype index = 0; written && index < history.size(); ++index) {
            const ZirovaBlockchain::Transaction& transaction = history.at(index);
            insert.bindValue(0, transaction.transactionId);
            insert.bindValue(1, int(transaction.transactionType));
            insert.bindValue(2, transaction.timestamp.toMSecsSinceEpoch());
            insert.bindValue(3, transaction.fromUserId);
            insert.bindValue(4, transaction.toUserId);
            insert.bindValue(5, transaction.toCompactJson());
            insert.bindValue(6, transaction.signature);
            written = insert.exec();
        }
        insert.finish();
        if (!written || !database.commit()) {
            state.SkipWithError("the history could not be written");
            return;
        }
    }
    const auto rebuild = [&node] {
        bool finished = false;
        const QMetaObject::Connection done = QObject::connect(
            &node.communities(), &CommunityManager::rebuildFinished, [&finished] { finished = true; });
        node.communities().loadCommunitiesFromBlockchain();
        spinUntil([&finished] { return finished; });
        QObject::disconnect(done);
    };
    for (auto _ : state) {
        qint64 longest = 0;
        qint64 busy = 0;
        QElapsedTimer beat;
        beat.start();
        QTimer heartbeat;
        // Precise: a coarse 1 ms timer is rounded to even milliseconds.
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 gap = beat.restart();
            longest = std::max(longest, gap);
            if (gap > 2) {
                busy += gap - 1;
            }
        });
        heartbeat.start();
        QElapsedTimer wall;
        wall.start();
        rebuild();
        state.counters["wall_ms"] = double(wall.elapsed());
        state.counters["gui_busy_ms"] = double(busy);
        state.counters["gui_thread_ms"] = node.communities().lastRebuildGuiThreadMicroseconds() / 1000.0;
        state.counters["gui_longest_ms"] = double(longest);
    }
}

} // namespace

BENCHMARK(BM_SyncFromPeers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_RawSession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareDurableWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Rebuild50000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    // A home of its own, and no mesh, LAN discovery or overlay: the two nodes talk over their
    // one loopback link only. Found by broadcast, other processes' nodes of the same accounts
    // (another run of this benchmark) and second links between A and B came and went during
    // the sync, and answers sent on a link that closed never arrived.
    ZirovaTest::isolateEnvironment("bench_communitysync");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (s_syncSeconds > 0 && s_sessionSeconds > 0 && s_durableSeconds > 0) {
        const double baseline = s_sessionSeconds + s_durableSeconds;
        std::printf("RATIO sync / (session + bare durable writes) throughput = %.2f "
                    "(session %.1f ms + writes %.1f ms against %.1f ms; at least 0.60) %s\n",
            baseline / s_syncSeconds, s_sessionSeconds * 1e3, s_durableSeconds * 1e3, s_syncSeconds * 1e3,
            baseline / s_syncSeconds >= 0.6 ? "OK" : "UNDER");
        std::printf("RATIO cold first sync / (session + bare durable writes) throughput = %.2f (%.1f ms)\n",
            baseline / s_coldSyncSeconds, s_coldSyncSeconds * 1e3);
    }
    s_setup.reset();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
