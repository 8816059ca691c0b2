// The overlay's two costs a user can feel, each against its own baseline in the same run.
//
// Daemon supervision: the longest stall of the GUI event loop while a node starts Debian's
// Yggdrasil daemon, polls it ten times through its control tool, enrols a peer and stops it,
// against one direct "yggdrasilctl -json getSelf" round trip (the time one control command
// would hold a loop that waited for it). Limit: 0.5.
//
// Tool installation: lookup, signature check, download, verification and unpacking of a 20 MB
// package from a local HTTP server, against a raw download of the same file plus its OpenSSL
// SHA-256. Limit: 1.5.
//
// Ratios (ours / baseline) are printed at the end, for the run on all cores and again for the
// run pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "benchsupport.h"
#include "core/releasekeyconfig.h"
#include "localhttpserver.h"
#include "overlay/thirdpartytoolmanager.h"
#include "overlay/toolpackagesignature.h"
#include "overlay/yggdrasiloverlayservice.h"
#include "pinnedrun.h"
#include "ratioreporter.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <functional>

namespace {

constexpr qint64 PackagePayloadBytes = 20 * 1024 * 1024;
const QString Daemon = QStringLiteral("/usr/sbin/yggdrasil");
const QString Control = QStringLiteral("/usr/sbin/yggdrasilctl");

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 60000)
{
    return BenchSupport::spinUntil(done, timeoutMs);
}

// The longest time between two turns of the event loop while it runs.
class StallMeter
{
public:
    StallMeter()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = qMax(m_longest, now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    double longestSeconds() const { return double(m_longest) / 1e9; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

void BM_OverlayGuiStall(benchmark::State& state)
{
    if (!QFileInfo(Daemon).isExecutable()) {
        state.SkipWithError("Debian's yggdrasil package is not installed");
        return;
    }
    for (auto _ : state) {
        QTemporaryDir folder;
        YggdrasilOverlayService provider;
        provider.applyConfiguration({ { "binaryPath", Daemon }, { "ctlBinaryPath", Control },
            { "configPath", folder.filePath("yggdrasil.conf") }, { "ifName", "none" }, { "autoBootstrapPeers", false },
            { "pollIntervalMs", 1000 } });
        int refreshed = 0;
        QObject::connect(&provider, &YggdrasilOverlayService::statusRefreshed, [&refreshed] { ++refreshed; });
        bool enrolled = false;
        QObject::connect(&provider, &OverlayService::peerEnrollmentFinished,
            [&enrolled](const QString&, bool, const QString&) { enrolled = true; });

        StallMeter meter;
        provider.start();
        if (!spinUntil([&] { return provider.state() == OverlayService::Running; })) {
            state.SkipWithError("the daemon did not start");
            return;
        }
        for (int poll = 0; poll < 10; ++poll) {
            const int before = refreshed;
            provider.refreshStatus();
            spinUntil([&] { return refreshed > before; }, 10000);
        }
        provider.addPeerEndpoint(QStringLiteral("tcp://127.0.0.1:9"), nullptr);
        spinUntil([&] { return enrolled; }, 20000);
        provider.stop();
        spinUntil([&] { return !provider.isRunning(); }, 10000);
        state.SetIterationTime(meter.longestSeconds());
    }
}

void BM_ControlToolRoundTrip(benchmark::State& state)
{
    if (!QFileInfo(Daemon).isExecutable()) {
        state.SkipWithError("Debian's yggdrasil package is not installed");
        return;
    }
    QTemporaryDir folder;
    YggdrasilOverlayService provider;
    provider.applyConfiguration({ { "binaryPath", Daemon }, { "ctlBinaryPath", Control },
        { "configPath", folder.filePath("yggdrasil.conf") }, { "ifName", "none" }, { "autoBootstrapPeers", false } });
    provider.start();
    if (!spinUntil([&] { return provider.state() == OverlayService::Running; })) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    spinUntil([&] { return !provider.allAddresses().isEmpty(); }, 10000);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QProcess control;
        control.start(Control, { "-endpoint", provider.adminEndpoint(), "-json", "getSelf" });
        control.waitForFinished(10000);
        benchmark::DoNotOptimize(control.readAllStandardOutput());
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    provider.stop();
    spinUntil([&] { return !provider.isRunning(); }, 10000);
}

// A package of the release server: two executables and 20 MB of payload, with its signature.
struct Release
{
    QByteArray package;
    QString name = QStringLiteral("yggdrasil-0.4.7-amd64.deb");
};

Release& release()
{
    static Release built = [] {
        Release made;
        QTemporaryDir root;
        const QDir tree(root.filePath("tree"));
        tree.mkpath("DEBIAN");
        tree.mkpath("usr/sbin");
        ZirovaTest::writeFileBytes(tree.filePath("DEBIAN/control"),
            "Package: yggdrasil\nVersion: 0.4.7\nArchitecture: amd64\nMaintainer: Bench <b@example.org>\n"
            "Description: benchmark package\n");
        QByteArray payload(PackagePayloadBytes, Qt::Uninitialized);
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32*>(payload.data()), payload.size() / 4);
        ZirovaTest::writeFileBytes(tree.filePath("usr/sbin/payload.bin"), payload);
        for (const char* name : { "usr/sbin/yggdrasil", "usr/sbin/yggdrasilctl" }) {
            ZirovaTest::writeFileBytes(tree.filePath(name), "#!/bin/sh\n");
            QFile::setPermissions(tree.filePath(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                    | QFileDevice::ExeOther);
        }
        QProcess build;
        build.start("dpkg-deb", { "--root-owner-group", "-Znone", "-b", tree.path(), root.filePath("p.deb") });
        build.waitForFinished(60000);
        made.package = ZirovaTest::readFileBytes(root.filePath("p.deb"));
        return made;
    }();
    return built;
}

void serve(LocalHttpServer& server)
{
    const Release& published = release();
    ToolPackageSignature facts;
    facts.toolId = QStringLiteral("yggdrasil");
    facts.version = QStringLiteral("0.4.7");
    facts.file = published.name;
    facts.sha256 = QString::fromLatin1(QCryptographicHash::hash(published.package, QCryptographicHash::Sha256).toHex());
    facts.size = published.package.size();
    server.setBody("/" + published.name, published.package);
    server.setBody("/" + published.name + ".sig", facts.sign(ZirovaTest::fixtureKeyPair("alice")));
    const QJsonArray assets {
        QJsonObject { { "name", published.name }, { "browser_download_url", server.url("/" + published.name) } },
        QJsonObject { { "name", published.name + ".sig" }, { "browser_download_url", server.url("/" + published.name + ".sig") } },
    };
    server.setBody("/release", QJsonDocument(QJsonObject { { "tag_name", "v0.4.7" }, { "assets", assets } }).toJson());
}

void BM_ToolInstall(benchmark::State& state)
{
    LocalHttpServer server;
    server.start();
    serve(server);
    QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), ZirovaTest::fixturePublicKey("alice"));
    double lookupMs = 0;
    double downloadMs = 0;
    double verifyMs = 0;
    double unpackMs = 0;
    for (auto _ : state) {
        ThirdPartyToolManager tools;
        QDir(tools.toolsRoot()).removeRecursively();
        QDir().mkpath(tools.toolsRoot());
        tools.setSystemSearchPaths({});
        tools.setMetadataUrl(QStringLiteral("yggdrasil"), server.url("/release"));
        bool finished = false;
        QObject::connect(&tools, &ThirdPartyToolManager::toolReady, [&finished] { finished = true; });
        QObject::connect(&tools, &ThirdPartyToolManager::toolError, [&state](const QString&, const QString& error) {
            state.SkipWithError(error.toUtf8().constData());
        });
        // Where the time goes, each step timed from its own event: the release lookup up to the
        // package's request; the package's bytes until the last has arrived (hashed on the
        // way); the check that the whole file matches its signed SHA-256 (and the signature, if
        // that is still on its way); and the unpacking, which may start only after that check.
        QElapsedTimer timer;
        qint64 downloadStarted = -1;
        qint64 lastByte = -1;
        qint64 verified = -1;
        QObject::connect(&tools, &ThirdPartyToolManager::toolStatusChanged, [&](const QString&, const QString& message) {
            if (message.startsWith(QLatin1String("Downloading"))) {
                downloadStarted = timer.nsecsElapsed();
            } else if (message.startsWith(QLatin1String("Download complete"))) {
                verified = timer.nsecsElapsed();
            }
        });
        QObject::connect(&tools, &ThirdPartyToolManager::toolDownloadProgress,
            [&](const QString&, qint64 received, qint64 total) {
                if (total > 0 && received >= total) {
                    lastByte = timer.nsecsElapsed();
                }
            });
        timer.start();
        tools.ensureToolInstalled(QStringLiteral("yggdrasil"));
        spinUntil([&] { return finished; }, 120000);
        const qint64 total = timer.nsecsElapsed();
        state.SetIterationTime(double(total) / 1e9);
        if (downloadStarted < 0 || lastByte < downloadStarted || verified < lastByte) {
            state.SkipWithError("the install's steps were not all seen in order");
            return;
        }
        lookupMs += double(downloadStarted) / 1e6;
        downloadMs += double(lastByte - downloadStarted) / 1e6;
        verifyMs += double(verified - lastByte) / 1e6;
        unpackMs += double(total - verified) / 1e6;
    }
    state.counters["lookup_ms"] = benchmark::Counter(lookupMs, benchmark::Counter::kAvgIterations);
    state.counters["download_ms"] = benchmark::Counter(downloadMs, benchmark::Counter::kAvgIterations);
    state.counters["verify_ms"] = benchmark::Counter(verifyMs, benchmark::Counter::kAvgIterations);
    state.counters["unpack_ms"] = benchmark::Counter(unpackMs, benchmark::Counter::kAvgIterations);
}

void BM_RawDownloadAndSha256(benchmark::State& state)
{
    LocalHttpServer server;
    server.start();
    serve(server);
    QNetworkAccessManager network;
    for (auto _ : state) {
        QTemporaryDir folder;
        QFile file(folder.filePath("package.deb"));
        file.open(QIODevice::WriteOnly);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        QElapsedTimer timer;
        timer.start();
        QNetworkReply* reply = network.get(QNetworkRequest(QUrl(server.url("/" + release().name))));
        QObject::connect(reply, &QNetworkReply::readyRead, [&] {
            const QByteArray data = reply->readAll();
            file.write(data);
            EVP_DigestUpdate(context, data.constData(), size_t(data.size()));
        });
        spinUntil([&] { return reply->isFinished(); }, 120000);
        const QByteArray rest = reply->readAll();
        file.write(rest);
        EVP_DigestUpdate(context, rest.constData(), size_t(rest.size()));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        file.close();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        EVP_MD_CTX_free(context);
        reply->deleteLater();
    }
}

BENCHMARK(BM_OverlayGuiStall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlToolRoundTrip)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolInstall)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDownloadAndSha256)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_overlay");
    QCoreApplication application(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\n*.warning=false"));
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_OverlayGuiStall/iterations:3/manual_time", "BM_ControlToolRoundTrip/iterations:20/manual_time", 0.5, true);
    reporter.addPair("BM_ToolInstall/iterations:5/manual_time", "BM_RawDownloadAndSha256/iterations:5/manual_time", 1.5, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
