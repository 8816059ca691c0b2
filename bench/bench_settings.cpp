// The preferences window's two long jobs, measured as the user feels them: the longest time
// the GUI thread stops answering.
//
// 1. Showing the User page with update sharing on and opening "View Shared Files...", which
//    lists (and hashes) every file of a signed installation; baseline: raw OpenSSL SHA-256
//    over the same files in the same run. Limit: the stall is at most 0.1 of the baseline.
// 2. Resetting a ledger of 10,000 blocks from the Tools page; baseline: the reset's own wall
//    time. Limit: the stall is at most 0.05 of it.
//
// Runs on all cores, then again pinned to two (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "core/cryptomanager.h"
#include "core/datapathmanager.h"
#include "core/releasekeyconfig.h"
#include "ledger/blockchainstorage.h"
#include "ledger/ledgerreset.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "network/networkmanager.h"
#include "pinnedrun.h"
#include "benchsupport.h"
#include "ratioreporter.h"
#include "releasefixture.h"
#include "testchainbuilder.h"
#include "ui/accounts/accountprompts.h"
#include "ui/settings/userpreferencesform.h"
#include "ui/settings/userpreferencespage.h"
#include "update/canonicalmanifest.h"
#include "update/updatemanager.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

constexpr int InstallationFiles = 24;
constexpr qint64 InstallationFileBytes = 4 * 1024 * 1024;
constexpr int LedgerBlocks = 10000;

// The longest time the GUI thread's event loop ran late while work ran: the longest gap between
// two ticks of a 1 ms timer, less the 1 ms the timer waits by design.
class StallMeter
{
public:
    StallMeter()
    {
        // Precise: a coarse 1 ms timer is rounded to even milliseconds, which alone shows
        // stalls of a few tenths of a millisecond on an idle loop.
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this]() { tick(); });
    }
    static constexpr qint64 IntervalNs = 1000000;

    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_last = 0;
        m_ticker.start();
    }
    qint64 stopNs()
    {
        tick();
        m_ticker.stop();
        return m_longest;
    }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = qMax(m_longest, now - m_last - IntervalNs);
        m_last = now;
    }
    QTimer m_ticker;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// The stall meter's timer gets its turn on the same loop.
bool runUntil(const std::function<bool()>& done)
{
    return BenchSupport::spinUntil(done, 600000);
}

using BenchSupport::randomBytes;

class SilentPrompts : public AccountPrompts
{
public:
    void information(QWidget*, const QString&, const QString&) override { }
    void warning(QWidget*, const QString&, const QString&) override { }
    void critical(QWidget*, const QString&, const QString&) override { }
};

// A signed installation served by the update manager of this node, and the User page on it.
struct SharingLab
{
    QString installation;
    QStringList files;
    OpenSslReleaseKey key;
    SilentPrompts prompts;
    std::unique_ptr<UserPreferencesPage> page;

    bool prepare()
    {
        installation = qEnvironmentVariable("HOME") + QStringLiteral("/installation");
        QMap<QString, QByteArray> contents;
        for (int index = 0; index < InstallationFiles; ++index) {
            const QString name = QStringLiteral("lib/module%1.so").arg(index);
            contents.insert(name, randomBytes(InstallationFileBytes, quint32(index + 1)));
            files << installation + QLatin1Char('/') + name;
        }
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), key.publicKeyPem());
        const ReleaseFixture release
            = ReleaseFixture::make(installation, VersionManager::compiledVersion(), contents, key, QStringLiteral("bench"));
        ZirovaTest::writeFileBytes(installation + QStringLiteral("/version.json"),
            QJsonDocument(CanonicalManifest::sidecarFromPackage(release.package)).toJson());
        const QString folder = installation;
        NetworkServiceFactories factories;
        factories.updateManager = [folder](NetworkManager* network) -> UpdateService* {
            return new UpdateManager(network, network, folder);
        };
        NetworkManager::setServiceFactories(factories);
        NetworkManager::createInstance(nullptr);
        NetworkManager::instance()->secureSettings()->setSecureValue(QStringLiteral("update_seeding_enabled"), true);
        page = std::make_unique<UserPreferencesPage>(nullptr, &prompts);
        auto* updates = qobject_cast<UpdateManager*>(NetworkManager::instance()->getUpdateManager());
        return updates && updates->isUpdateSource();
    }
};

// Set once the lab is built: a run that never needed it (a listing, a filter) builds none.
SharingLab* s_builtSharingLab = nullptr;

SharingLab& sharingLab()
{
    static SharingLab lab;
    static const bool ready = lab.prepare();
    if (!ready) {
        qFatal("The signed installation is not served; the benchmark cannot run");
    }
    s_builtSharingLab = &lab;
    return lab;
}

void BM_ShowUserPageAndSharedFiles(benchmark::State& state)
{
    SharingLab& lab = sharingLab();
    StallMeter meter;
    for (auto _ : state) {
        meter.start();
        lab.page->refreshPage();
        lab.page->form()->shareUpdateFilesButton->click();
        QDialog* dialog = lab.page->sharedFilesDialog();
        auto* list = dialog ? dialog->findChild<QPlainTextEdit*>(QStringLiteral("sharedFilesList")) : nullptr;
        if (!list || !runUntil([list]() { return !list->toPlainText().isEmpty(); })) {
            state.SkipWithError("the shared files were not listed");
            return;
        }
        state.SetIterationTime(double(meter.stopNs()) / 1e9);
        dialog->close();
        QCoreApplication::processEvents();
    }
}

void BM_RawSha256OfInstallation(benchmark::State& state)
{
    SharingLab& lab = sharingLab();
    std::vector<unsigned char> buffer(1 << 20);
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        for (const QString& path : std::as_const(lab.files)) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
            qint64 read = 0;
            while ((read = file.read(reinterpret_cast<char*>(buffer.data()), qint64(buffer.size()))) > 0) {
                EVP_DigestUpdate(context, buffer.data(), size_t(read));
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(context, digest, &length);
            EVP_MD_CTX_free(context);
            benchmark::DoNotOptimize(digest);
        }
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
}

// A ledger of 10,000 blocks, written once and copied for every reset.
QString ledgerTemplate()
{
    static QString path;
    if (!path.isEmpty()) {
        return path;
    }
    LedgerTestFixture::installFixtureFounder();
    path = qEnvironmentVariable("HOME") + QStringLiteral("/ledger-template/blockchain.db");
    QDir().mkpath(QFileInfo(path).absolutePath());
    ZirovaCrypto::CryptoManager crypto;
    QObject owner;
    BlockchainStorage store(nullptr, QStringLiteral("BenchTemplate"));
    store.setDatabasePath(path);
    store.setStarterDatabasePath(path + QStringLiteral(".none"));
    if (!store.initialize(nullptr, nullptr, &crypto)) {
        qFatal("The template ledger did not open");
    }
    TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(),
        LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    const QList<ZirovaBlockchain::ZirovaBlock*> chain = builder.buildBlocks(
        store.getGenesisBlockHash(), 0, LedgerBlocks, 1, QStringLiteral("bench"), &owner);
    for (const ZirovaBlockchain::ZirovaBlock* block : chain) {
        store.storeBlock(block, false, false);
    }
    return path;
}

// One reset of a fresh copy of the template: the longest stall and the whole wall time.
QPair<qint64, qint64> measureReset(int round)
{
    const QString path = qEnvironmentVariable("HOME") + QStringLiteral("/reset%1/blockchain.db").arg(round);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::copy(ledgerTemplate(), path);
    ZirovaCrypto::CryptoManager crypto;
    BlockchainStorage store(nullptr, QStringLiteral("BenchReset%1").arg(round));
    store.setDatabasePath(path);
    store.setStarterDatabasePath(path + QStringLiteral(".none"));
    if (!store.initialize(nullptr, nullptr, &crypto)) {
        qFatal("The ledger copy did not open");
    }
    LedgerReset reset(&store);
    bool finished = false;
    QObject::connect(&reset, &LedgerReset::finished, [&finished](bool success, const QString&, const QString& error) {
        if (!success) {
            qFatal("The reset failed: %s", qPrintable(error));
        }
        finished = true;
    });
    StallMeter meter;
    QElapsedTimer wall;
    meter.start();
    wall.start();
    reset.start();
    runUntil([&finished]() { return finished; });
    return { meter.stopNs(), wall.nsecsElapsed() };
}

QList<QPair<qint64, qint64>>& resetMeasurements()
{
    static QList<QPair<qint64, qint64>> measurements;
    return measurements;
}

void BM_ResetLedgerGuiStall(benchmark::State& state)
{
    int round = 0;
    for (auto _ : state) {
        const QPair<qint64, qint64> measured = measureReset(round++);
        resetMeasurements().append(measured);
        state.SetIterationTime(double(measured.first) / 1e9);
    }
}

// The same resets' wall time (measured with the stalls, reported here).
void BM_ResetLedgerWallTime(benchmark::State& state)
{
    int index = 0;
    for (auto _ : state) {
        const QList<QPair<qint64, qint64>>& measured = resetMeasurements();
        state.SetIterationTime(measured.isEmpty() ? 1.0 : double(measured.at(index++ % measured.size()).second) / 1e9);
    }
}

} // namespace

BENCHMARK(BM_ShowUserPageAndSharedFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSha256OfInstallation)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResetLedgerGuiStall)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResetLedgerWallTime)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_settings");
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZirovaNet"));
    QCoreApplication::setApplicationName(QStringLiteral("ZirovaNet"));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    DataPathManager::createInstance(&application);
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_ShowUserPageAndSharedFiles/iterations:5/manual_time",
        "BM_RawSha256OfInstallation/iterations:5/manual_time", 0.1, true);
    reporter.addPair("BM_ResetLedgerGuiStall/iterations:5/manual_time",
        "BM_ResetLedgerWallTime/iterations:5/manual_time", 0.05, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (s_builtSharingLab) {
        s_builtSharingLab->page.reset();
    }
    NetworkManager::destroyInstance();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
