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
// The same installation against the least work a safe one must do, done by bare calls (limit
// 1.5 too, to show what the installation costs beyond that work): the same raw download,
// written to a file and hashed with OpenSSL's SHA-256 on the way, the digest compared with the
// expected one; then each regular file of the package's data member (the 20 MB payload and the
// two executables, whose byte ranges in the uncompressed package are found once before the
// runs) copied with pread/write into a new file of a new folder, each file fdatasync'ed, then
// the folder, the folder renamed to its final name and its parent folder fdatasync'ed. The
// flushes run one after another; nothing of the package is read before the digest matched.
// The three are measured in turns (see installRounds).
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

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

// Where a regular file of a package's data member lies in the package file.
struct PackedFile
{
    QByteArray name;
    qint64 offset = 0;
    qint64 size = 0;
};

// The regular files of an uncompressed package's data member, from its ar and tar headers.
QList<PackedFile> packedFiles(const QByteArray& package)
{
    const auto number = [&package](qint64 at, int length, int base) {
        QByteArray field = package.mid(at, length);
        field.truncate(field.indexOf('\0') < 0 ? field.size() : field.indexOf('\0'));
        return field.trimmed().toLongLong(nullptr, base);
    };
    QList<PackedFile> files;
    for (qint64 member = 8; member + 60 <= package.size();) {
        const qint64 size = number(member + 48, 10, 10);
        const qint64 data = member + 60;
        if (package.mid(member, 16).startsWith("data.tar ") || package.mid(member, 16).startsWith("data.tar/")) {
            for (qint64 header = data; header + 512 <= data + size && package.at(header) != 0;) {
                const qint64 length = number(header + 124, 12, 8);
                const char type = package.at(header + 156);
                if (type == '0' || type == 0) {
                    const char* name = package.constData() + header;
                    files.append({ QByteArray(name, qstrnlen(name, 100)), header + 512, length });
                }
                header += 512 + (length + 511) / 512 * 512;
            }
        }
        member = data + size + size % 2;
    }
    return files;
}

// A package of the release server: two executables and 20 MB of payload, with its signature.
struct Release
{
    QByteArray package;
    QString name = QStringLiteral("yggdrasil-0.4.7-amd64.deb");
    QByteArray sha256;
    QList<PackedFile> files;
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
        made.sha256 = QCryptographicHash::hash(made.package, QCryptographicHash::Sha256);
        made.files = packedFiles(made.package);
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
    facts.sha256 = QString::fromLatin1(published.sha256.toHex());
    facts.size = published.package.size();
    server.setBody("/" + published.name, published.package);
    server.setBody("/" + published.name + ".sig", facts.sign(ZirovaTest::fixtureKeyPair("alice")));
    const QJsonArray assets {
        QJsonObject { { "name", published.name }, { "browser_download_url", server.url("/" + published.name) } },
        QJsonObject { { "name", published.name + ".sig" }, { "browser_download_url", server.url("/" + published.name + ".sig") } },
    };
    server.setBody("/release", QJsonDocument(QJsonObject { { "tag_name", "v0.4.7" }, { "assets", assets } }).toJson());
}

// One installation into an emptied tools folder, timed as a whole and step by step.
struct InstallTimes
{
    double totalMs = 0;
    double lookupMs = 0;
    double downloadMs = 0;
    double verifyMs = 0;
    double unpackMs = 0;
};

std::optional<InstallTimes> installOnce(const LocalHttpServer& server, QString* error)
{
    ThirdPartyToolManager tools;
    QDir(tools.toolsRoot()).removeRecursively();
    QDir().mkpath(tools.toolsRoot());
    tools.setSystemSearchPaths({});
    tools.setMetadataUrl(QStringLiteral("yggdrasil"), server.url("/release"));
    bool finished = false;
    QObject::connect(&tools, &ThirdPartyToolManager::toolReady, [&finished] { finished = true; });
    QObject::connect(&tools, &ThirdPartyToolManager::toolError, [&](const QString&, const QString& failure) {
        *error = failure;
        finished = true;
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
    if (!error->isEmpty() || !finished) {
        if (error->isEmpty()) {
            *error = QStringLiteral("the installation did not finish");
        }
        return std::nullopt;
    }
    if (downloadStarted < 0 || lastByte < downloadStarted || verified < lastByte) {
        *error = QStringLiteral("the install's steps were not all seen in order");
        return std::nullopt;
    }
    InstallTimes times;
    times.totalMs = double(total) / 1e6;
    times.lookupMs = double(downloadStarted) / 1e6;
    times.downloadMs = double(lastByte - downloadStarted) / 1e6;
    times.verifyMs = double(verified - lastByte) / 1e6;
    times.unpackMs = double(total - verified) / 1e6;
    return times;
}

// The raw download: every byte of url into file and into context (set up by the caller). The
// reply stays for the caller to delete.
QNetworkReply* rawDownload(QNetworkAccessManager& network, const QUrl& url, QFile& file, EVP_MD_CTX* context)
{
    QNetworkReply* reply = network.get(QNetworkRequest(url));
    QObject::connect(reply, &QNetworkReply::readyRead, [reply, &file, context] {
        const QByteArray data = reply->readAll();
        file.write(data);
        EVP_DigestUpdate(context, data.constData(), size_t(data.size()));
    });
    spinUntil([&] { return reply->isFinished(); }, 120000);
    const QByteArray rest = reply->readAll();
    file.write(rest);
    EVP_DigestUpdate(context, rest.constData(), size_t(rest.size()));
    return reply;
}

// Copies each packed file out of the package into a new file of staging, flushes the files and
// then the folder, renames it to target and flushes the parent: false on the first failed call.
bool rawInstall(const QString& packagePath, const QString& staging, const QString& target)
{
    static std::vector<char> buffer(1024 * 1024);
    const int package = ::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_CLOEXEC);
    bool ok = package >= 0 && ::mkdir(QFile::encodeName(staging).constData(), 0755) == 0;
    std::vector<int> written;
    for (const PackedFile& packed : release().files) {
        const QByteArray path = QFile::encodeName(staging) + '/' + packed.name.mid(packed.name.lastIndexOf('/') + 1);
        const int out = ok ? ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755) : -1;
        ok = out >= 0;
        if (ok) {
            written.push_back(out);
        }
        for (qint64 done = 0; ok && done < packed.size;) {
            const qint64 piece = qMin<qint64>(qint64(buffer.size()), packed.size - done);
            const ssize_t read = ::pread(package, buffer.data(), size_t(piece), off_t(packed.offset + done));
            ok = read > 0 && ::write(out, buffer.data(), size_t(read)) == read;
            done += read;
        }
    }
    for (const int out : written) {
        ok = ::fdatasync(out) == 0 && ok;
        ::close(out);
    }
    if (package >= 0) {
        ::close(package);
    }
    const auto syncFolder = [](const QString& folder) {
        const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = descriptor >= 0 && ::fdatasync(descriptor) == 0;
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return synced;
    };
    return ok && syncFolder(staging)
        && ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(target).constData()) == 0
        && syncFolder(QFileInfo(target).absolutePath());
}

// One raw download of the package with its SHA-256; with install, the digest is then compared
// and the package's files put in place by bare calls. Returns its time in milliseconds.
std::optional<double> rawOnce(QNetworkAccessManager& network, const LocalHttpServer& server, bool install, QString* error)
{
    QTemporaryDir folder;
    QFile file(folder.filePath("package.deb"));
    file.open(QIODevice::WriteOnly);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    QElapsedTimer timer;
    timer.start();
    QNetworkReply* reply = rawDownload(network, QUrl(server.url("/" + release().name)), file, context);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    file.close();
    const bool matches = !install
        || (length == unsigned(release().sha256.size()) && std::memcmp(digest, release().sha256.constData(), length) == 0);
    const bool installed = !install
        || (matches && rawInstall(file.fileName(), folder.filePath("tool.unpacking"), folder.filePath("tool")));
    const double milliseconds = double(timer.nsecsElapsed()) / 1e6;
    EVP_MD_CTX_free(context);
    reply->deleteLater();
    if (!installed) {
        *error = matches ? QStringLiteral("the raw installation failed")
                         : QStringLiteral("the downloaded package does not match its SHA-256");
        return std::nullopt;
    }
    return milliseconds;
}

// The three sides are measured in turns, one round at a time in rotating order, after one
// untimed round: each then meets the same state of the process's heap and of the shared disk.
// Run one after the other, whichever ran second found the heap the first had grown and freed,
// and the first round of a fresh process cost about twice a later one.
struct InstallRounds
{
    QList<InstallTimes> install;
    QList<double> raw;
    QList<double> rawInstall;
    QString error;
};

constexpr int InstallRoundCount = 5;

const InstallRounds& installRounds()
{
    static const InstallRounds measured = [] {
        InstallRounds rounds;
        if (release().files.size() != 3) {
            rounds.error = QStringLiteral("the package's data member was not found");
            return rounds;
        }
        LocalHttpServer server;
        server.start();
        serve(server);
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), ZirovaTest::fixturePublicKey("alice"));
        QNetworkAccessManager network;
        // A raw side, with or without putting the package's files in place.
        const auto rawSide = [&](bool install, QList<double>& into) {
            return [&, install](bool timed) {
                const std::optional<double> milliseconds = rawOnce(network, server, install, &rounds.error);
                if (milliseconds && timed) {
                    into.append(*milliseconds);
                }
                return milliseconds.has_value();
            };
        };
        const std::function<bool(bool)> sides[] = {
            [&](bool timed) {
                const std::optional<InstallTimes> times = installOnce(server, &rounds.error);
                if (times && timed) {
                    rounds.install.append(*times);
                }
                return times.has_value();
            },
            rawSide(false, rounds.raw),
            rawSide(true, rounds.rawInstall),
        };
        constexpr int SideCount = int(std::size(sides));
        for (int round = 0; round <= InstallRoundCount; ++round) {
            for (int turn = 0; turn < SideCount; ++turn) {
                if (!sides[(round + turn) % SideCount](round > 0)) {
                    return rounds;
                }
            }
        }
        return rounds;
    }();
    return measured;
}

// Each benchmark reports the rounds of its own side.
void reportRounds(benchmark::State& state, const QList<double>& milliseconds)
{
    const InstallRounds& rounds = installRounds();
    if (!rounds.error.isEmpty() || milliseconds.size() != InstallRoundCount) {
        state.SkipWithError(rounds.error.isEmpty() ? "the rounds did not all run" : rounds.error.toUtf8().constData());
        return;
    }
    qsizetype round = 0;
    for (auto _ : state) {
        state.SetIterationTime(milliseconds.at(round++ % milliseconds.size()) / 1e3);
    }
}

void BM_ToolInstall(benchmark::State& state)
{
    const InstallRounds& rounds = installRounds();
    QList<double> totals;
    InstallTimes sums;
    for (const InstallTimes& times : rounds.install) {
        totals.append(times.totalMs);
        sums.lookupMs += times.lookupMs;
        sums.downloadMs += times.downloadMs;
        sums.verifyMs += times.verifyMs;
        sums.unpackMs += times.unpackMs;
    }
    reportRounds(state, totals);
    const double count = qMax<qsizetype>(1, rounds.install.size());
    state.counters["lookup_ms"] = sums.lookupMs / count;
    state.counters["download_ms"] = sums.downloadMs / count;
    state.counters["verify_ms"] = sums.verifyMs / count;
    state.counters["unpack_ms"] = sums.unpackMs / count;
}

void BM_RawDownloadAndSha256(benchmark::State& state)
{
    reportRounds(state, installRounds().raw);
}

void BM_RawDownloadVerifyAndUnpack(benchmark::State& state)
{
    reportRounds(state, installRounds().rawInstall);
}

BENCHMARK(BM_OverlayGuiStall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlToolRoundTrip)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolInstall)->UseManualTime()->Iterations(InstallRoundCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDownloadAndSha256)->UseManualTime()->Iterations(InstallRoundCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDownloadVerifyAndUnpack)->UseManualTime()->Iterations(InstallRoundCount)->Unit(benchmark::kMillisecond);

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
    reporter.addPair(
        "BM_ToolInstall/iterations:5/manual_time", "BM_RawDownloadVerifyAndUnpack/iterations:5/manual_time", 1.5, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
