// Goodput of a page attachment between two real nodes, beside plain TCP over the same link in
// the same run.
//
// Alice and Bob are node driver processes in a lab of network namespaces joined by veth pairs
// (the multi-node test harness). Alice serves a 64 MiB attachment of one of her pages; Bob
// fetches it the way a viewer of the page does: chunk requests of the transfer manager, each
// chunk checked against its hash, written and the whole file checked and imported. The
// baseline pours the same number of bytes from Alice to Bob over one plain TCP connection.
//
// Both run twice: with Alice's side of the link shaped by tc's token bucket filter to
// 100 Mbit/s, as a home uplink would be, and unshaped. Chunks travel Base64-encoded twice (in
// the chunk message and again in the session envelope), so about 0.56 of the link is the
// most a transfer can use: shaped, the ratio shows whether the request window keeps the link
// full. Unshaped, the link is far faster than the nodes, and the ratio shows what the nodes'
// own work (JSON, Base64, AES-GCM, hashing on one thread each) and the serving rate limit allow.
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
constexpr int s_sinkPort = 5001;
constexpr int s_transferTimeoutMs = 180000;

struct Lab
{
    std::unique_ptr<HarnessNetwork> network;
    QJsonArray attachments; // as Alice's page announced them
    QString aliceId;
    QString error;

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
bool shapeAlicesLink(bool shaped, QString* error)
{
    const QString ns = s_lab->alice().namespaceName();
    QString ignored;
    run({ "netns", "exec", ns, "tc", "qdisc", "del", "dev", "eth0", "root" }, &ignored);
    if (!shaped) {
        return true;
    }
    return run({ "netns", "exec", ns, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "100mbit",
                   "burst", "256kb", "latency", "50ms" },
        error);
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
    const QJsonObject stored = lab.alice().command("addAttachment",
        { { "pageId", "film" }, { "name", "film.mp4" }, { "size", double(s_fileBytes) }, { "seed", 7 } }, 120000);
    if (stored.value("fileId").toString().isEmpty()) {
        lab.error = QStringLiteral("Alice could not store the file:\n") + lab.alice().diagnostics();
        return false;
    }
    lab.alice().command("savePage", { { "pageId", "film" }, { "name", "Film" }, { "content", "<p>A film.</p>" } });
    // Asked by the name that stands for its id, as a page list would give it.
    lab.bob().command("requestPageContent", { { "peer", lab.aliceId }, { "pageName", "film" } });
    QJsonObject page;
    const bool arrived = lab.bob().waitForEvent(
        [](const QJsonObject& event) {
            return event.value("event").toString() == "pageContent" && event.value("pageId").toString() == "film";
        },
        20000, &page);
    lab.attachments = page.value("attachments").toArray();
    if (!arrived || lab.attachments.size() != 1) {
        lab.error = QStringLiteral("Bob did not receive the page with its file:\n") + lab.bob().diagnostics();
        return false;
    }
    return true;
}

// Seconds for Bob to have the whole attachment stored and verified, or a negative value.
double fetchAttachment()
{
    Lab& lab = *s_lab;
    // Gone from Bob's store, so that every round fetches all of it.
    lab.bob().command("removeAttachments", { { "pageId", "film" }, { "ownerId", lab.aliceId } });
    QElapsedTimer clock;
    clock.start();
    lab.bob().command("downloadAttachments",
        { { "peer", lab.aliceId }, { "pageId", "film" }, { "ownerId", lab.aliceId }, { "attachments", lab.attachments } });
    const bool done = lab.bob().waitForEvent(
        [](const QJsonObject& event) {
            const QString kind = event.value("event").toString();
            return (kind == "attachmentComplete" || kind == "attachmentError")
                && event.value("pageId").toString() == "film";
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
double pourRawTcp()
{
    Lab& lab = *s_lab;
    if (!lab.bob().command("tcpSink", { { "port", s_sinkPort }, { "size", double(s_fileBytes) } }).value("ok").toBool()) {
        return -1;
    }
    QElapsedTimer clock;
    clock.start();
    lab.alice().command("tcpSource",
        { { "address", lab.bob().address() }, { "port", s_sinkPort }, { "size", double(s_fileBytes) } });
    const bool done = lab.bob().waitForEvent(HarnessNode::eventOfType(QStringLiteral("tcpSinkDone")), s_transferTimeoutMs);
    return done ? clock.nsecsElapsed() / 1e9 : -1;
}

void measure(benchmark::State& state, bool shaped, double (*transfer)())
{
    if (!s_lab) {
        state.SkipWithError("the lab is not available");
        return;
    }
    QString error;
    if (!shapeAlicesLink(shaped, &error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    for (auto _ : state) {
        const double seconds = transfer();
        if (seconds < 0) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * s_fileBytes);
}

void BM_RawTcpShaped(benchmark::State& state)
{
    measure(state, true, &pourRawTcp);
}

void BM_AttachmentShaped(benchmark::State& state)
{
    measure(state, true, &fetchAttachment);
}

void BM_RawTcpUnshaped(benchmark::State& state)
{
    measure(state, false, &pourRawTcp);
}

void BM_AttachmentUnshaped(benchmark::State& state)
{
    measure(state, false, &fetchAttachment);
}

} // namespace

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
        // Goodput at least half of raw TCP's: our time at most twice the baseline's.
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
