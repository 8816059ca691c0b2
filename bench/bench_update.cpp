// Update transfer between two real nodes on loopback (verified bytes per second) beside its raw
// counterpart in the same run, and building a release manifest beside raw OpenSSL SHA-256 over
// the same files.
//
// The transfer is what a node does when it updates: the real update manager fetches a signed
// 64 MiB release from a peer that serves it with the real file server, in chunks, checks every
// file and stops when all are verified. The raw counterpart does the same work with nothing of
// the product: the served files are read and written from one thread into a plain loopback TCP
// pair in 256 KiB writes, and a reader thread writes what arrives into files of its own with
// plain write calls while raw OpenSSL hashes each file. The peer session's own throughput with
// 256 KiB Base64 JSON messages through the same two network managers is measured too, to show
// what of the transfer's time is the session's.
//
// Ratios printed at the end (time ours / time baseline): transfer over raw <= 6.25 (the session
// may take 2.5 times raw sockets' time, the transfer 2.5 times the session's), transfer over
// the session <= 2.5, manifest <= 1.25 (>= 0.8 of raw SHA-256). The same run is repeated pinned
// to two cores (taskset -c 0,1):
//   build/bench/bench_update
#include "benchsupport.h"
#include "core/cryptomanager.h"
#include "core/releasekeyconfig.h"
#include "fixtureaccounts.h"
#include "loopbacknode.h"
#include "pinnedrun.h"
#include "ratioreporter.h"
#include "rawsockets.h"
#include "update/canonicalmanifest.h"
#include "update/updatefileserver.h"
#include "update/updatemanager.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QSettings>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Four files of 16 MiB make the 64 MiB that the benchmark names state, so a change to either
// constant means renaming the benchmarks and the pairs in main. The raw reader also relies on
// every file having exactly ReleaseFileBytes.
constexpr int ReleaseFiles = 4;
constexpr qint64 ReleaseFileBytes = 16 * 1024 * 1024;
// Payload of one session message and size of one raw write. It must divide the release evenly,
// because the session benchmark derives its message count from it: 67108864 / 262144 = 256.
constexpr qint64 MessagePayload = 256 * 1024;

using BenchSupport::randomBytes;
using BenchSupport::spinUntil;

// The two nodes, a signed release on disk and the serving side, made once.
struct Lab
{
    // Declared first and therefore destroyed last, after the file server and both nodes that work
    // with its contents.
    QTemporaryDir releaseDir;
    std::unique_ptr<LoopbackNode> server;
    std::unique_ptr<LoopbackNode> client;
    std::unique_ptr<UpdateFileServer> files;
    UpdatePackage release;
    QString serverKey;
    QString clientKey;
    // Counts bench_payload messages that reached the client; the session benchmark resets it
    // before each iteration.
    int received = 0;

    Lab()
    {
        // The release is one patch above the running build, for example 1.4.3 when 1.4.2 is
        // compiled in, so the client has something newer to be offered.
        AppVersion version = VersionManager::compiledVersion();
        version.patch += 1;
        version.buildHash = QStringLiteral("Release_bench");
        release.version = version;
        release.releaseNotes = QStringLiteral("benchmark release");
        release.releaseDate = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < ReleaseFiles; ++i) {
            const QString name = QStringLiteral("lib/part%1.bin").arg(i);
            const QString path = releaseDir.filePath(name);
            // The names contain a lib/ folder that a new temporary directory does not have, so it
            // is created before the file is written.
            QDir().mkpath(QFileInfo(path).absolutePath());
            ZirovaTest::writeFileBytes(path, randomBytes(ReleaseFileBytes, quint32(i + 1)));
            // The hash is taken from the file on disk, so it has to follow the write above.
            release.files.append(
                { name, VersionManager::generateFileHash(path), ReleaseFileBytes, false, false });
        }
        ZirovaCrypto::CryptoManager crypto;
        // Signs the canonical text of the whole release, so version, notes, date and file list
        // must be final by now. A field of that text changed later would no longer match the
        // signature.
        release.signature
            = crypto.signString(CanonicalManifest::text(release), ZirovaTest::fixtureKeyPair("alice"));
        // The release is signed with alice's fixture key, so her public key is stored as the
        // release key before any update manager is created. This goes into the application's
        // settings, which is why main isolates the environment first.
        QSettings().setValue(
            QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), ZirovaTest::fixturePublicKey("alice"));

        server = std::make_unique<LoopbackNode>("alice");
        client = std::make_unique<LoopbackNode>("bob");
        client->dial(*server);
        // Each side waits for its own view of the connection, since one node can know its peer
        // before the other does. The keys below are looked up only after both waits.
        client->waitForPeer(server->userId(), true, 10000);
        server->waitForPeer(client->userId(), true, 10000);
        // Each key comes from the manager that will use it: clientKey is the server's handle for
        // the client, and it is what the benchmarks pass when the server sends.
        serverKey = client->manager().resolvePeerKey(server->userId());
        clientKey = server->manager().resolvePeerKey(client->userId());
        files = std::make_unique<UpdateFileServer>(releaseDir.path(), nullptr);
        files->setServedFiles(release.files);

        NetworkManager* network = &server->manager();
        // Answers with the same version, notes, date, files and signature that were signed above.
        // They have to travel unchanged for the signature to fit them at the receiving end.
        network->registerMessageHandler(
            QStringLiteral("manifest_request"), server.get(), [this](const PeerMessage& m) {
                QJsonArray list;
                for (const FileManifest& file : release.files) {
                    list.append(file.toJson());
                }
                server->manager().sendMessageToPeer(m.peerKey,
                    QJsonObject { { "type", "manifest_response" }, { "senderId", server->userId() },
                        { "targetPeerId", m.body.value("requesterId") }, { "manifest", list },
                        { "signature", release.signature.toJson() },
                        { "releaseDate", AppVersion::dateTimeText(release.releaseDate) },
                        { "releaseNotes", release.releaseNotes }, { "version", release.version.toJson() } });
            });
        network->registerMessageHandler(
            QStringLiteral("file_request"), server.get(), [this](const PeerMessage& m) {
                const QString requester = m.body.value("requesterId").toString();
                const QString peer = m.peerKey;
                bool hostile = false;
                // The request id travels as JSON text and is converted here; a value that is not a
                // string becomes 0. The callback copies peer and requester instead of referring to
                // the message, so it does not depend on how long that message lives.
                files->handleRequest(
                    peer, m.body.value("filename").toString(),
                    m.body.value("requestId").toString().toLongLong(), m.body.value("chunkIndices").toArray(),
                    [this, peer, requester](
                        const QString& name, qint64 id, const QList<UpdateFileServer::Chunk>& chunks) {
                        // Each chunk leaves as a message of its own. The text is already
                        // serialised, so the message type is passed beside it.
                        for (const UpdateFileServer::Chunk& chunk : chunks) {
                            server->manager().sendMessageTextToPeer(peer,
                                UpdateFileServer::responseText(server->userId(), requester, name, id, chunk),
                                QStringLiteral("file_response"));
                        }
                    },
                    &hostile);
            });
        // Only counts arrivals and leaves the Base64 undecoded, so decoding the payload is not
        // part of the session's measured time.
        client->manager().registerMessageHandler(
            QStringLiteral("bench_payload"), client.get(), [this](const PeerMessage&) { ++received; });
    }
};

Lab& lab()
{
    // Built on the first call and then shared. Every benchmark calls lab() before its timed loop,
    // so writing, hashing and signing the release and connecting the nodes stay out of the
    // results.
    static Lab instance;
    return instance;
}

void BM_UpdateTransfer64MiB(benchmark::State& state)
{
    Lab& l = lab();
    for (auto _ : state) {
        // Creating the manager and waiting for the offer are not timed; the clock runs again just
        // before startUpdate.
        state.PauseTiming();
        // New directories for each iteration, so no file from an earlier download can shorten this
        // one. They are declared before the manager, so it is destroyed while they still exist.
        QTemporaryDir installation, cache;
        auto manager = std::make_unique<UpdateManager>(&l.client->manager(), nullptr, installation.path());
        manager->setUpdateCacheDirectory(cache.path());
        bool offered = false;
        bool verified = false;
        QObject::connect(manager.get(), &UpdateService::updateAvailable, [&offered] { offered = true; });
        QObject::connect(
            manager.get(), &UpdateService::updateReadyToInstall, [&verified] { verified = true; });
        // The announcement starts the exchange: the client's manager learns of the newer version
        // and gets the manifest and file chunks through the handlers registered in Lab.
        l.server->manager().sendMessageToPeer(l.clientKey,
            QJsonObject { { "type", "version_announcement" }, { "userId", l.server->userId() },
                { "version", l.release.version.toJson() }, { "isUpdateSource", true },
                { "buildTrack", "RELEASE" } });
        if (!spinUntil([&offered] { return offered; }, 10000)) {
            // Leaving the loop early is allowed only after SkipWithError; the library expects a
            // loop without an error to run to its end.
            state.SkipWithError("the release was not offered");
            return;
        }
        state.ResumeTiming();
        manager->startUpdate();
        if (!spinUntil([&verified] { return verified; })) {
            state.SkipWithError("the update did not finish");
            return;
        }
    }
    // Counts release bytes, not what crosses the wire: three iterations give 3 x 64 MiB =
    // 201326592 bytes.
    state.SetBytesProcessed(state.iterations() * ReleaseFiles * ReleaseFileBytes);
}
// Wall time is used because much of a transfer is waiting, which CPU time would miss. These
// options also become part of the reported name, "/iterations:3/real_time", which the pairs in
// main must match exactly.
BENCHMARK(BM_UpdateTransfer64MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionMessages256KiB(benchmark::State& state)
{
    Lab& l = lab();
    // Encoded once, outside the timing. 262144 bytes become 349528 Base64 characters, while the
    // throughput below counts only the 262144.
    const QString data = QString::fromLatin1(randomBytes(MessagePayload, 7).toBase64());
    const int count = int(ReleaseFiles * ReleaseFileBytes / MessagePayload);
    for (auto _ : state) {
        l.received = 0;
        for (int i = 0; i < count; ++i) {
            l.server->manager().sendMessageToPeer(
                l.clientKey, QJsonObject { { "type", "bench_payload" }, { "index", i }, { "data", data } });
            // Lets the nodes send and receive between messages, so the 256 messages do not all
            // pile up before the first is handled.
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        // An iteration ends only when all its messages have arrived, so none can spill into the
        // next iteration's count.
        if (!spinUntil([&l] { return l.received >= count; })) {
            state.SkipWithError("messages were lost");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * ReleaseFiles * ReleaseFileBytes);
}
BENCHMARK(BM_SessionMessages256KiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw counterpart of the transfer: the release's bytes read from its files by a writer
// thread, over a plain socket pair, written into new files by a reader thread that hashes them.
void BM_RawTransfer64MiB(benchmark::State& state)
{
    Lab& l = lab();
    std::vector<char> buffer(static_cast<size_t>(MessagePayload));
    for (auto _ : state) {
        QTemporaryDir target;
        RawSockets::TcpPair pair;
        if (!pair.isOpen()) {
            state.SkipWithError("no loopback socket pair");
            return;
        }
        const size_t total = size_t(ReleaseFiles * ReleaseFileBytes);
        // Written by the reader thread and read here only after join, which orders the two
        // accesses, so no atomic is needed.
        bool complete = false;
        // Taken after the directory and sockets exist, so their setup is excluded, while starting
        // the threads is included.
        const auto start = std::chrono::steady_clock::now();
        std::thread reader([&] {
            size_t received = 0;
            for (int index = 0; index < ReleaseFiles; ++index) {
                const QByteArray path
                    = QFile::encodeName(target.filePath(QStringLiteral("part%1.bin").arg(index)));
                const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                EVP_MD_CTX* context = EVP_MD_CTX_new();
                EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
                bool written = file >= 0;
                // TCP carries no file boundaries, so the stream is cut by length: each file takes
                // exactly 16 MiB, in the order the writer sends them.
                received += RawSockets::readTotal(
                    pair.reader, size_t(ReleaseFileBytes), [&](const char* bytes, size_t size) {
                        // Once opening or writing has failed, written stays false and no more
                        // writes are tried, but the rest of this file is still read and hashed.
                        written = written && ::write(file, bytes, size) == ssize_t(size);
                        EVP_DigestUpdate(context, bytes, size);
                    });
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                EVP_DigestFinal_ex(context, digest, &length);
                EVP_MD_CTX_free(context);
                benchmark::DoNotOptimize(digest);
                if (file >= 0) {
                    ::close(file);
                }
                if (!written) {
                    return;
                }
            }
            // Reached only if every file was written in full; the sum then also catches a
            // connection that ended early.
            complete = received == total;
        });
        std::thread writer([&] {
            for (const FileManifest& file : l.release.files) {
                const QByteArray path = QFile::encodeName(l.releaseDir.filePath(file.filename));
                const int source = ::open(path.constData(), O_RDONLY);
                ssize_t read = 0;
                // Read gives 0 at the end of the file and -1 on an error, and both end the loop.
                // The buffer belongs to this thread alone while it runs.
                while (source >= 0 && (read = ::read(source, buffer.data(), buffer.size())) > 0) {
                    if (!RawSockets::writeAll(pair.writer, buffer.data(), size_t(read))) {
                        break;
                    }
                }
                if (source >= 0) {
                    ::close(source);
                }
            }
        });
        writer.join();
        reader.join();
        // The work happens on other threads, so the time is measured by hand, from before they
        // start until both have finished.
        state.SetIterationTime(RawSockets::secondsSince(start));
        if (!complete) {
            state.SkipWithError("the raw transfer lost bytes");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * ReleaseFiles * ReleaseFileBytes);
}
BENCHMARK(BM_RawTransfer64MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ManifestHashing(benchmark::State& state)
{
    Lab& l = lab();
    VersionManager versions(l.releaseDir.path(), nullptr);
    for (auto _ : state) {
        // Keeps the otherwise unused manifest from being optimised away.
        benchmark::DoNotOptimize(versions.generateManifest(l.releaseDir.path()));
    }
    state.SetBytesProcessed(state.iterations() * ReleaseFiles * ReleaseFileBytes);
}
BENCHMARK(BM_ManifestHashing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSha256(benchmark::State& state)
{
    Lab& l = lab();
    // Left uninitialised because only bytes just read into it are hashed. At 1 MiB, a release file
    // takes about 16 reads.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (auto _ : state) {
        // Hashes the files listed in the release, which are the same four that lie in the
        // directory given to generateManifest.
        for (const FileManifest& file : l.release.files) {
            QFile input(l.releaseDir.filePath(file.filename));
            input.open(QIODevice::ReadOnly);
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
            qint64 read = 0;
            while ((read = input.read(buffer.data(), buffer.size())) > 0) {
                EVP_DigestUpdate(context, buffer.constData(), size_t(read));
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(context, digest, &length);
            EVP_MD_CTX_free(context);
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(state.iterations() * ReleaseFiles * ReleaseFileBytes);
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Must come before the first call to lab(), which stores a test key in the application's
    // settings.
    ZirovaTest::isolateEnvironment("bench_update");
    QCoreApplication application(argc, argv);
    // Silences the nodes' log output, whose cost would otherwise count towards the timings.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    // Names must equal the reported ones, suffixes included. The hashing benchmarks set no
    // iteration count, so theirs end in "/real_time" alone.
    reporter.addPair("BM_UpdateTransfer64MiB/iterations:3/real_time",
        "BM_RawTransfer64MiB/iterations:3/manual_time", 6.25, true);
    reporter.addPair("BM_UpdateTransfer64MiB/iterations:3/real_time",
        "BM_SessionMessages256KiB/iterations:3/real_time", 2.5, true);
    reporter.addPair("BM_ManifestHashing/real_time", "BM_RawSha256/real_time", 1.25, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
