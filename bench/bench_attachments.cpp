// Goodput of a page attachment between two real nodes, beside plain TCP over the same link in
// the same run.
//
// Alice and Bob are node driver processes in a lab of network namespaces joined by veth pairs
// (the multi-node test harness). Alice serves a 64 MiB attachment of one of her pages; Bob
// fetches it the way a viewer of the page does: chunk requests of the transfer manager, each
// chunk checked against its hash, written and the whole file checked and imported. The
// baseline pours the same number of bytes from Alice to Bob over one plain TCP connection.
//
// Both run on four links, Alice's side shaped by tc's token bucket filter: at 8 Mbit/s as the
// transfer tests shape a slow uplink (NetworkLab::shapeLink), an 8 MiB file; the same with
// 100 ms of delay before the bucket (tc netem, where the kernel has it: the run says so where
// it has not); at 100 Mbit/s, as a home uplink would be, and unshaped, a 64 MiB file. Shaped,
// the ratio shows how much of the link a transfer gets: what the chunks' encoding adds on the
// wire and whether the request window keeps the link full. Unshaped, the link is far faster
// than the nodes, and the ratio shows what the nodes' own work (JSON, AES-GCM, hashing on one
// thread each) and the serving rate limit allow.
//
// Needs root for the namespaces. Runs on all cores, then again pinned to two (taskset;
// ZIROVA_BENCH_PINNED_CORES chooses them) once its own lab is taken down.
// The RATIO lines compare times (ours over raw TCP): goodput ratio = 1 / time ratio.
#include "harnessnetwork.h"
#include "pinnedrun.h"
#include "ratioreporter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

constexpr qint64 s_fileBytes = 64LL * 1024 * 1024;
constexpr qint64 s_slowFileBytes = 8LL * 1024 * 1024;
constexpr int s_sinkPort = 5001;
constexpr int s_transferTimeoutMs = 180000;
constexpr int s_delayMs = 100;

// How Alice's side of the link is shaped for a run.
enum class Link { Slow, SlowDelayed, Fast, Unshaped };

// One of Alice's pages with its one file, as Bob received it.
struct SharedFile
{
    QString pageId;
    qint64 bytes = 0;
    QJsonArray attachments; // as Alice's page announced them
};

struct Lab
{
    std::unique_ptr<HarnessNetwork> network;
    SharedFile film { QStringLiteral("film"), s_fileBytes, {} };
    SharedFile clip { QStringLiteral("clip"), s_slowFileBytes, {} };
    QString aliceId;
    QString error;
    bool netemAvailable = false;

    HarnessNode& alice() { return network->node(0); }
    HarnessNode& bob() { return network->node(1); }
};

Lab* s_lab = nullptr;

bool run(const QStringList& arguments, QString* error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        *error = QStringLiteral("ip %1: %2").arg(arguments.join(' '), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// Shapes (or frees) the egress of Alice's end of the link, which carries the data to Bob.
bool shapeAlicesLink(Link link, QString* error)
{
    const QString ns = s_lab->alice().namespaceName();
    const QStringList tc { "netns", "exec", ns, "tc", "qdisc" };
    QString ignored;
    run(tc + QStringList { "del", "dev", "eth0", "root" }, &ignored);
    // The slow link's bucket is the transfer tests' own.
    const QStringList slowBucket { "tbf", "rate", "8mbit", "burst", "32kbit", "latency", "400ms" };
    switch (link) {
    case Link::Unshaped:
        return true;
    case Link::Fast:
        return run(tc + QStringList { "add", "dev", "eth0", "root", "tbf", "rate", "100mbit", "burst", "256kb",
                                "latency", "50ms" },
            error);
    case Link::Slow:
        return run(tc + QStringList { "add", "dev", "eth0", "root" } + slowBucket, error);
    case Link::SlowDelayed:
        return run(tc + QStringList { "add", "dev", "eth0", "root", "handle", "1:", "netem", "delay",
                                QStringLiteral("%1ms").arg(s_delayMs) },
                   error)
            && run(tc + QStringList { "add", "dev", "eth0", "parent", "1:", "handle", "2:" } + slowBucket, error);
    }
    return false;
}

// Whether this kernel has tc's netem (many containers' kernels lack it).
bool hasNetem(const QString& ns)
{
    QString error;
    const QStringList tc { "netns", "exec", ns, "tc", "qdisc" };
    if (!run(tc + QStringList { "add", "dev", "lo", "root", "netem", "delay", "1ms" }, &error)) {
        return false;
    }
    run(tc + QStringList { "del", "dev", "lo", "root" }, &error);
    return true;
}

// Alice stores a file of the given size on a page of her own, and Bob receives the page with
// its file's announcement.
bool shareFile(Lab& lab, SharedFile& shared, int seed)
{
    const QJsonObject stored = lab.alice().command("addAttachment",
        { { "pageId", shared.pageId }, { "name", shared.pageId + ".mp4" }, { "size", double(shared.bytes) },
            { "seed", seed } },
        120000);
    if (stored.value("fileId").toString().isEmpty()) {
        lab.error = QStringLiteral("Alice could not store the file:\n") + lab.alice().diagnostics();
        return false;
    }
    lab.alice().command("savePage",
        { { "pageId", shared.pageId }, { "name", shared.pageId }, { "content", "<p>A film.</p>" } });
    // Asked by the name that stands for its id, as a page list would give it.
    lab.bob().command("requestPageContent", { { "peer", lab.aliceId }, { "pageName", shared.pageId } });
    QJsonObject page;
    const QString pageId = shared.pageId;
    const bool arrived = lab.bob().waitForEvent(
        [pageId](const QJsonObject& event) {
            return event.value("event").toString() == "pageContent" && event.value("pageId").toString() == pageId;
        },
        20000, &page);
    shared.attachments = page.value("attachments").toArray();
    if (!arrived || shared.attachments.size() != 1) {
        lab.error = QStringLiteral("Bob did not receive the page with its file:\n") + lab.bob().diagnostics();
        return false;
    }
    return true;
}

bool setUpLab(Lab& lab)
{
    QString reason;
    if (!NetworkLab::isAvailable(&reason)) {
        lab.error = reason;
        return false;
    }
    lab.network = std::make_unique<HarnessNetwork>();
    if (!lab.network->start({ "alice", "bob" }, &lab.error)) {
        return false;
    }
    lab.aliceId = HarnessNetwork::userIdOf(QStringLiteral("alice"));
    if (!HarnessNetwork::connect(lab.bob(), "bob", lab.alice(), "alice")) {
        lab.error = QStringLiteral("Bob and Alice did not connect:\n") + lab.bob().diagnostics();
        return false;
    }
    lab.netemAvailable = hasNetem(lab.alice().namespaceName());
    return shareFile(lab, lab.film, 7) && shareFile(lab, lab.clip, 11);
}

// Seconds for Bob to have the whole attachment stored and verified, or a negative value.
double fetchAttachment(const SharedFile& shared)
{
    Lab& lab = *s_lab;
    const QString pageId = shared.pageId;
    // Gone from Bob's store, so that every round fetches all of it.
    lab.bob().command("removeAttachments", { { "pageId", pageId }, { "ownerId", lab.aliceId } });
    QElapsedTimer clock;
    clock.start();
    lab.bob().command("downloadAttachments",
        { { "peer", lab.aliceId }, { "pageId", pageId }, { "ownerId", lab.aliceId },
            { "attachments", shared.attachments } });
    const bool done = lab.bob().waitForEvent(
        [pageId](const QJsonObject& event) {
            const QString kind = event.value("event").toString();
            return (kind == "attachmentComplete" || kind == "attachmentError")
                && event.value("pageId").toString() == pageId;
        },
        s_transferTimeoutMs);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const QList<QJsonObject> events = lab.bob().events();
    const bool completed = done && !events.isEmpty()
        && std::any_of(events.crbegin(), events.crend(), [](const QJsonObject& event) {
               return event.value("event").toString() == "attachmentComplete";
           });
    return completed ? seconds : -1;
}

// Seconds for the same bytes over one plain TCP connection, or a negative value.
double pourRawTcp(const SharedFile& shared)
{
    Lab& lab = *s_lab;
    if (!lab.bob().command("tcpSink", { { "port", s_sinkPort }, { "size", double(shared.bytes) } }).value("ok").toBool()) {
        return -1;
    }
    QElapsedTimer clock;
    clock.start();
    lab.alice().command("tcpSource",
        { { "address", lab.bob().address() }, { "port", s_sinkPort }, { "size", double(shared.bytes) } });
    const bool done = lab.bob().waitForEvent(HarnessNode::eventOfType(QStringLiteral("tcpSinkDone")), s_transferTimeoutMs);
    return done ? clock.nsecsElapsed() / 1e9 : -1;
}

void measure(benchmark::State& state, Link link, double (*transfer)(const SharedFile&))
{
    if (!s_lab) {
        state.SkipWithError("the lab is not available");
        return;
    }
    if (link == Link::SlowDelayed && !s_lab->netemAvailable) {
        state.SkipWithError("this kernel has no tc netem: the delayed link is not measured");
        return;
    }
    QString error;
    if (!shapeAlicesLink(link, &error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    const SharedFile& shared = link == Link::Slow || link == Link::SlowDelayed ? s_lab->clip : s_lab->film;
    for (auto _ : state) {
        const double seconds = transfer(shared);
        if (seconds < 0) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * shared.bytes);
}

void BM_RawTcpSlow(benchmark::State& state)
{
    measure(state, Link::Slow, &pourRawTcp);
}

void BM_AttachmentSlow(benchmark::State& state)
{
    measure(state, Link::Slow, &fetchAttachment);
}

void BM_RawTcpSlowDelayed(benchmark::State& state)
{
    measure(state, Link::SlowDelayed, &pourRawTcp);
}

void BM_AttachmentSlowDelayed(benchmark::State& state)
{
    measure(state, Link::SlowDelayed, &fetchAttachment);
}

void BM_RawTcpShaped(benchmark::State& state)
{
    measure(state, Link::Fast, &pourRawTcp);
}

void BM_AttachmentShaped(benchmark::State& state)
{
    measure(state, Link::Fast, &fetchAttachment);
}

void BM_RawTcpUnshaped(benchmark::State& state)
{
    measure(state, Link::Unshaped, &pourRawTcp);
}

void BM_AttachmentUnshaped(benchmark::State& state)
{
    measure(state, Link::Unshaped, &fetchAttachment);
}

} // namespace

BENCHMARK(BM_RawTcpSlow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachmentSlow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpSlowDelayed)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachmentSlowDelayed)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpShaped)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachmentShaped)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpUnshaped)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachmentUnshaped)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (StreamBench::listedBenchmarksOnly(&argc, argv)) {
        return 0; // no lab for a listing
    }
    benchmark::Initialize(&argc, argv);
    {
        // Taken down before the pinned run, which sets up a lab of its own.
        Lab lab;
        if (setUpLab(lab)) {
            s_lab = &lab;
        } else {
            std::fprintf(stderr, "No lab: %s\n", qPrintable(lab.error));
        }
        StreamBench::RatioReporter reporter;
        // Goodput on the slow link at least 0.8 of raw TCP's (our time at most 1.25 times the
        // baseline's), and at least half of it with the delay; elsewhere at least half.
        reporter.addPair(
            "BM_AttachmentSlow/iterations:3/manual_time", "BM_RawTcpSlow/iterations:3/manual_time", 1.25, true);
        reporter.addPair("BM_AttachmentSlowDelayed/iterations:3/manual_time",
            "BM_RawTcpSlowDelayed/iterations:3/manual_time", 2.0, true);
        reporter.addPair(
            "BM_AttachmentShaped/iterations:2/manual_time", "BM_RawTcpShaped/iterations:2/manual_time", 2.0, true);
        reporter.addPair("BM_AttachmentUnshaped/iterations:3/manual_time",
            "BM_RawTcpUnshaped/iterations:3/manual_time", 1000.0, true);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        s_lab = nullptr;
    }
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
