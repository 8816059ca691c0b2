// Fetching the other build track's executable from a peer over real loopback sessions: the
// peer, driven by the test, announces itself as a source of the debug track and serves a signed
// release holding the executable, or misbehaves; the node runs the real update manager.
#include "loopbacknode.h"
#include "offeringpeer.h"
#include "opensslreleasekey.h"
#include "releasefixture.h"
#include "core/releasekeyconfig.h"
#include "update/binaryswitcher.h"
#include "update/updatedownload.h"
#include "update/updatemanager.h"
#include "zirovatest.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

Q_DECLARE_METATYPE(Fault)

namespace {

const QString s_executable = QStringLiteral("zirova");

// A node, the peer it asks, and the folder of the other build.
struct TrackLab
{
    QTemporaryDir releaseDir;
    QTemporaryDir installation;
    QTemporaryDir targetRoot;
    std::unique_ptr<LoopbackNode> offering;
    std::unique_ptr<LoopbackNode> node;
    std::unique_ptr<OfferingPeer> peer;
    std::unique_ptr<UpdateManager> manager;
    QByteArray executable = OfferingPeer::pattern(3 * int(UpdateDownload::ChunkSize) + 77, 'd');

    QString target() const { return targetRoot.filePath(QStringLiteral("debug/") + s_executable); }

    bool start(const OpenSslReleaseKey& key, const QString& releasedName = s_executable)
    {
        const ReleaseFixture release = ReleaseFixture::make(releaseDir.path(), OfferingPeer::nextVersion(),
            { { releasedName, executable }, { QStringLiteral("share/notes.txt"), "debug notes" } }, key);
        offering = std::make_unique<LoopbackNode>(QStringLiteral("alice"));
        node = std::make_unique<LoopbackNode>(QStringLiteral("bob"));
        peer = std::make_unique<OfferingPeer>(*offering, release, key);
        peer->buildTrack = QStringLiteral("DEBUG");
        node->dial(*offering);
        if (!node->waitForPeer(offering->userId(), true) || !offering->waitForPeer(node->userId(), true)) {
            return false;
        }
        manager = std::make_unique<UpdateManager>(&node->manager(), nullptr, installation.path());
        manager->setBinaryTrackTimings(300, 1000);
        return true;
    }

    void announce() { peer->announce(offering->manager().resolvePeerKey(node->userId())); }

    // Nothing under the target folder may be run.
    bool nothingExecutable() const
    {
        const QFileInfoList entries = QDir(targetRoot.filePath(QStringLiteral("debug"))).entryInfoList(QDir::Files);
        return std::none_of(entries.cbegin(), entries.cend(), [](const QFileInfo& info) { return info.isExecutable(); });
    }
};

} // namespace

class TestBinaryTrack : public QObject
{
    Q_OBJECT

private:
    OpenSslReleaseKey m_key;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), m_key.publicKeyPem());
    }

    void fetchesTheOtherBuildAndMakesItExecutableOnlyWhenVerified()
    {
        TrackLab lab;
        QVERIFY(lab.start(m_key));
        QSignalSpy started(lab.manager.get(), &UpdateManager::binaryTrackDownloadStarted);
        QSignalSpy progress(lab.manager.get(), &UpdateManager::binaryTrackDownloadProgress);
        QSignalSpy complete(lab.manager.get(), &UpdateManager::binaryTrackDownloadComplete);
        QSignalSpy errors(lab.manager.get(), &UpdateManager::binaryTrackDownloadError);

        lab.manager->downloadBinaryTrack(true, lab.target());
        QCOMPARE(started.size(), 1);
        QCOMPARE(started.first().at(0).toString(), QStringLiteral("DEBUG"));
        // The node presents itself as the debug track while it looks for a source.
        QCOMPARE(lab.node->manager().getCurrentBuildTrack(), QStringLiteral("DEBUG"));
        // A second request while the first runs is refused and changes nothing.
        lab.manager->downloadBinaryTrack(true, lab.target());
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).toString(), QStringLiteral("Download already in progress"));

        // Until the whole file has been checked, nothing of it may run or stand at the target.
        int runnableWhileFetching = 0;
        connect(lab.manager.get(), &UpdateManager::binaryTrackDownloadProgress, this, [&]() {
            if (QFileInfo(lab.target() + QStringLiteral(".part")).isExecutable() || QFileInfo::exists(lab.target())) {
                ++runnableWhileFetching;
            }
        });
        lab.announce();
        QVERIFY(complete.wait(10000));
        QCOMPARE(runnableWhileFetching, 0);
        QCOMPARE(complete.first().at(0).toBool(), true);
        QCOMPARE(complete.first().at(1).toString(), lab.target());
        QCOMPARE(errors.size(), 1);
        QCOMPARE(ZirovaTest::readFileBytes(lab.target()), lab.executable);
        QVERIFY(QFileInfo(lab.target()).isExecutable());
        QVERIFY(!QFileInfo::exists(lab.target() + QStringLiteral(".part")));
        // One report a chunk, rising to the whole file.
        QCOMPARE(progress.size(), 4);
        QCOMPARE(progress.last().at(0).toInt(), 100);
        QCOMPARE(progress.last().at(1).toLongLong(), qint64(lab.executable.size()));
        QCOMPARE(lab.node->manager().getCurrentBuildTrack(), QStringLiteral("RELEASE"));
        QVERIFY(!lab.manager->isBinaryTrackDownloadActive());
        // Only the executable was fetched, and the node's own update is untouched.
        QVERIFY(!lab.manager->hasUpdateAvailable());
    }

    void failuresEndTheDownloadAndLeaveNothingToRun_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<int>("answerLimit");
        QTest::addColumn<QString>("releasedName");
        QTest::addColumn<QString>("error");
        QTest::newRow("no source") << Fault::None << false << -1 << s_executable << "No peers found with DEBUG binary";
        QTest::newRow("unsigned") << Fault::Unsigned << true << -1 << s_executable << "was refused";
        QTest::newRow("foreign key") << Fault::ForeignKey << true << -1 << s_executable << "was refused";
        QTest::newRow("altered manifest") << Fault::AlteredManifest << true << -1 << s_executable << "was refused";
        QTest::newRow("older replay") << Fault::OlderReplay << true << -1 << s_executable << "was refused";
        QTest::newRow("swapped chunks") << Fault::SwappedChunk << true << -1 << s_executable
                                        << "did not match its signed checksum";
        QTest::newRow("truncated chunks") << Fault::TruncatedChunk << true << -1 << s_executable
                                          << "stopped answering";
        QTest::newRow("silent peer") << Fault::None << true << 0 << s_executable << "stopped answering";
        QTest::newRow("not released") << Fault::None << true << -1 << QStringLiteral("other")
                                      << "Binary file not found in peer manifest: zirova";
    }

    void failuresEndTheDownloadAndLeaveNothingToRun()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, announced);
        QFETCH(int, answerLimit);
        QFETCH(QString, releasedName);
        QFETCH(QString, error);
        TrackLab lab;
        if (fault == Fault::SwappedChunk) {
            lab.executable = OfferingPeer::pattern(4 * int(UpdateDownload::ChunkSize), 'w');
        }
        QVERIFY(lab.start(m_key, releasedName));
        lab.peer->fault = fault;
        lab.peer->chunkAnswerLimit = answerLimit;
        QSignalSpy complete(lab.manager.get(), &UpdateManager::binaryTrackDownloadComplete);
        QSignalSpy errors(lab.manager.get(), &UpdateManager::binaryTrackDownloadError);
        lab.manager->downloadBinaryTrack(true, lab.target());
        if (announced) {
            lab.announce();
        }
        QVERIFY(errors.wait(15000));
        QVERIFY2(errors.first().at(0).toString().contains(error), qPrintable(errors.first().at(0).toString()));
        QVERIFY(complete.isEmpty());
        QVERIFY(!QFileInfo::exists(lab.target()));
        QVERIFY(lab.nothingExecutable());
        QCOMPARE(lab.node->manager().getCurrentBuildTrack(), QStringLiteral("RELEASE"));
        // The mode ended: a new attempt starts, and cancelling it ends it too.
        QVERIFY(!lab.manager->isBinaryTrackDownloadActive());
        lab.manager->downloadBinaryTrack(true, lab.target());
        QVERIFY(lab.manager->isBinaryTrackDownloadActive());
        lab.manager->cancelBinaryTrackDownload();
        QCOMPARE(errors.last().at(0).toString(), QStringLiteral("Download cancelled by user"));
        QCOMPARE(lab.node->manager().getCurrentBuildTrack(), QStringLiteral("RELEASE"));
    }

    // The other build is fetched beside this one: into the sibling folder of a "release" or
    // "debug" folder (named exactly so), else below the executable's own folder.
    void theOtherBuildGoesBesideThisOne_data()
    {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("debugTarget");
        QTest::addColumn<QString>("releaseTarget");
        QTest::newRow("release folder") << "A/release/zirova" << "A/debug/zirova" << "A/release/zirova";
        QTest::newRow("debug folder") << "A/debug/zirova" << "A/debug/zirova" << "A/release/zirova";
        QTest::newRow("other name") << "A/Release/zirova" << "A/Release/debug/zirova" << "A/Release/release/zirova";
    }

    void theOtherBuildGoesBesideThisOne()
    {
        QFETCH(QString, running);
        QFETCH(QString, debugTarget);
        QFETCH(QString, releaseTarget);
        QTemporaryDir root;
        BinarySwitcher switcher;
        switcher.setInstallation(root.filePath(running), QStringLiteral("RELEASE"));
        QCOMPARE(switcher.getDebugBinaryPath(), root.filePath(debugTarget));
        QCOMPARE(switcher.getReleaseBinaryPath(), root.filePath(releaseTarget));
    }

    void anUnwritableTargetFolderIsReportedAtOnce()
    {
        TrackLab lab;
        QVERIFY(lab.start(m_key));
        QVERIFY(ZirovaTest::writeFileBytes(lab.targetRoot.filePath("debug"), "a file, not a folder"));
        QSignalSpy errors(lab.manager.get(), &UpdateManager::binaryTrackDownloadError);
        lab.manager->downloadBinaryTrack(true, lab.target());
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().at(0).toString().startsWith(QStringLiteral("Cannot download DEBUG binary:")));
        QVERIFY(!lab.manager->isBinaryTrackDownloadActive());
        QCOMPARE(lab.node->manager().getCurrentBuildTrack(), QStringLiteral("RELEASE"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestBinaryTrack)
#include "tst_binarytrack.moc"
