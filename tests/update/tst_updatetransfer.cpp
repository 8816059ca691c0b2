// Updating from a peer over real loopback sessions: the peer offering the release is driven by
// the test (so it can misbehave), the node being updated runs the real update manager.
#include "loopbacknode.h"
#include "offeringpeer.h"
#include "opensslreleasekey.h"
#include "releasefixture.h"
#include "core/releasekeyconfig.h"
#include "fixtureaccounts.h"
#include "network/peerbanlist.h"
#include "update/canonicalmanifest.h"
#include "update/updatefileserver.h"
#include "update/updatemanager.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace {

AppVersion nextVersion()
{
    return OfferingPeer::nextVersion();
}

QByteArray pattern(int size, char seed)
{
    return OfferingPeer::pattern(size, seed);
}

QMap<QString, QByteArray> releaseFiles()
{
    return { { "zirova", pattern(3 * int(UpdateDownload::ChunkSize) + 1234, 'n') },
        { "lib/libshared.so", pattern(5000, 's') }, { "lib/plugins/new.so", pattern(70000, 'p') },
        { "empty.dat", QByteArray() } };
}

// An older installation: one file differs, one is the same, one is missing, one is extra.
void writeOldInstallation(const QString& root)
{
    QDir().mkpath(root + "/lib");
    ZirovaTest::writeFileBytes(root + "/zirova", pattern(2 * int(UpdateDownload::ChunkSize), 'o'));
    ZirovaTest::writeFileBytes(root + "/lib/libshared.so", pattern(5000, 's'));
    ZirovaTest::writeFileBytes(root + "/notes.txt", "kept");
    QFile::setPermissions(root + "/zirova", QFile::permissions(root + "/zirova") | QFileDevice::ExeOwner);
}

// The release on disk, the older installation with its update cache, the node being updated
// ("bob") and the peer offering the release ("alice").
struct TransferLab
{
    TransferLab(const OpenSslReleaseKey& key, const QString& notes = QString())
        : release(ReleaseFixture::make(releaseDir.path(), nextVersion(), releaseFiles(), key, notes))
        , peer(offering, release, key)
    {
        writeOldInstallation(installation.path());
    }

    // Connects the two nodes; false when they did not verify each other.
    bool connect()
    {
        old.dial(offering);
        return old.waitForPeer(offering.userId(), true) && offering.waitForPeer(old.userId(), true);
    }

    std::unique_ptr<UpdateManager> newManager()
    {
        auto manager = std::make_unique<UpdateManager>(&old.manager(), nullptr, installation.path());
        manager->setUpdateCacheDirectory(cache.path());
        return manager;
    }

    void announce() { peer.announce(offering.manager().resolvePeerKey(old.userId())); }

    QTemporaryDir releaseDir, installation, cache;
    const ReleaseFixture release;
    LoopbackNode offering { QStringLiteral("alice") };
    LoopbackNode old { QStringLiteral("bob") };
    OfferingPeer peer;
};

using Chunks = QList<OfferingPeer::Chunk>;

// Starts the download and deletes the manager as soon as it has reported progress for count
// chunks, before it handles anything that came after the last of them: a node going down at
// that moment. False when the chunks did not come.
bool stopAfterChunks(std::unique_ptr<UpdateManager>& manager, int count)
{
    QObject context;
    int reported = 0;
    QObject::connect(
        manager.get(), &UpdateManager::fileDownloadProgress, &context,
        [&manager, &reported, count] {
            if (++reported == count) {
                manager.reset();
            }
        },
        Qt::QueuedConnection);
    manager->startUpdate();
    return QTest::qWaitFor([&manager] { return !manager; }, 60000);
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestUpdateTransfer : public QObject
{
    Q_OBJECT

private:
    OpenSslReleaseKey m_key;

private Q_SLOTS:
    // Requests stay large and few: the serving side limits reads per connection, and a flood
    // of one-chunk requests (little room left across files) would be dropped and cost a
    // thirty-second expiry each.
    void requestsAreLargeAndBounded_data()
    {
        QTest::addColumn<int>("chunks");
        QTest::addColumn<int>("received"); // the lowest ones are in
        QTest::addColumn<int>("requested"); // the next ones are on the way
        QTest::addColumn<int>("room"); // across all files
        QTest::addColumn<int>("first"); // first index asked for, -1 for none
        QTest::addColumn<int>("count");
        QTest::newRow("a fresh file") << 120 << 0 << 0 << 64 << 0 << 50;
        QTest::newRow("little room across files") << 120 << 0 << 0 << 3 << -1 << 0;
        QTest::newRow("a full request on the way") << 120 << 0 << 50 << 64 << -1 << 0;
        QTest::newRow("room for a good part") << 120 << 10 << 30 << 64 << 40 << 20;
        QTest::newRow("the end of a file") << 120 << 110 << 0 << 64 << 110 << 10;
        QTest::newRow("too little room for the rest") << 120 << 100 << 5 << 8 << -1 << 0;
    }

    void requestsAreLargeAndBounded()
    {
        QFETCH(int, chunks);
        QFETCH(int, received);
        QFETCH(int, requested);
        QFETCH(int, room);
        QFETCH(int, first);
        QFETCH(int, count);
        UpdateDownload download;
        download.size = qint64(chunks) * UpdateDownload::ChunkSize;
        for (int index = 0; index < received; ++index) {
            download.receivedChunks.insert(index);
        }
        for (int index = received; index < received + requested; ++index) {
            download.requestedChunks.insert(index, qMakePair(qint64(1), qint64(0)));
        }
        const QJsonArray indices = download.takeNextIndices(room, 2, 0);
        QCOMPARE(indices.size(), count);
        if (count > 0) {
            QCOMPARE(indices.first().toInt(), first);
            QCOMPARE(indices.last().toInt(), first + count - 1);
            QCOMPARE(download.requestedChunks.value(first).first, qint64(2));
        }
    }

    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), m_key.publicKeyPem());
    }

    void updatesFromAPeerAndResumes()
    {
        TransferLab lab(m_key, "Faster — schneller");
        QVERIFY(lab.connect());
        std::unique_ptr<UpdateManager> manager = lab.newManager();
        QSignalSpy available(manager.get(), &UpdateService::updateAvailable);
        lab.announce();
        QVERIFY(available.wait(30000));
        QCOMPARE(available.first().at(0).toString(), lab.release.package.version.toString());
        QCOMPARE(available.first().at(1).toString(), QStringLiteral("Faster — schneller"));
        // The unchanged library is not fetched again.
        QCOMPARE(manager->pendingUpdate().files.size(), 3);

        // The peer answers the first two chunks of the program only, and the node goes down
        // meanwhile: what it received is kept with the digest of every chunk.
        lab.peer.chunksToAnswer = { { "zirova", 0 }, { "zirova", 1 } };
        QVERIFY(stopAfterChunks(manager, 2));
        QDirIterator downloads(lab.cache.path(), { "zirova.download" }, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(downloads.hasNext());
        const QString partialFile = downloads.next();
        // The first chunk is damaged on disk while the node is down: it is fetched again.
        QByteArray onDisk = ZirovaTest::readFileBytes(partialFile);
        onDisk[10] = char(onDisk[10] ^ 0x55);
        QVERIFY(ZirovaTest::writeFileBytes(partialFile, onDisk));
        lab.peer.chunksToAnswer.clear();
        lab.peer.requestedChunks.clear();

        manager = lab.newManager();
        QSignalSpy again(manager.get(), &UpdateService::updateAvailable);
        QSignalSpy installed(manager.get(), &UpdateService::updateInstalled);
        lab.announce();
        QVERIFY(again.wait(30000));
        QSignalSpy started(manager.get(), &UpdateManager::downloadStarted);
        manager->startUpdate();
        // What was fetched before is hashed again beside the event loop, not inside the click.
        QVERIFY(manager->isDownloading());
        QVERIFY(started.isEmpty());
        QVERIFY(installed.wait(60000));
        QCOMPARE(started.size(), 1);
        QCOMPARE(installed.first().at(0).toString(), lab.release.package.version.toString());
        // Asked again: the damaged chunk and those never answered, not the intact one.
        Chunks asked = lab.peer.requestedChunks;
        std::sort(asked.begin(), asked.end());
        QCOMPARE(asked, Chunks({ { "lib/plugins/new.so", 0 }, { "zirova", 0 }, { "zirova", 2 }, { "zirova", 3 } }));
        // Every request named its id as a number, which a node reading it as one understands.
        QCOMPARE(lab.peer.requestIdsNotNumbers, 0);

        // The installation now holds exactly the release's files, its signed description, and
        // the file the release does not name.
        const QMap<QString, QByteArray> files = releaseFiles();
        for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
            QCOMPARE(ZirovaTest::readFileBytes(lab.installation.filePath(it.key())), it.value());
        }
        QVERIFY(QFileInfo(lab.installation.filePath("zirova")).isExecutable());
        QCOMPARE(ZirovaTest::readFileBytes(lab.installation.filePath("notes.txt")), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(lab.installation.filePath(".zirova-update")));
        const QJsonObject sidecar
            = QJsonDocument::fromJson(ZirovaTest::readFileBytes(lab.installation.filePath("version.json"))).object();
        const UpdatePackage written = CanonicalManifest::packageFromSidecar(sidecar);
        QCOMPARE(written.version.toString(), lab.release.package.version.toString());
        QCOMPARE(CanonicalManifest::text(written), CanonicalManifest::text(lab.release.package));
        // Nothing of this update is left in the cache.
        QVERIFY(QDir(lab.cache.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // A node that goes down while it downloads an update (quit, or ended by a signal, which
    // shuts it down the same way) keeps every chunk it reported as received and every file such
    // a chunk completed: the download started again asks for none of them.
    void aStopKeepsWhatTheDownloadTookIn_data()
    {
        QTest::addColumn<Chunks>("answered"); // in this order, before the node goes down
        QTest::addColumn<Chunks>("askedAgain"); // after the restart, in order
        const Chunks program = { { "zirova", 0 }, { "zirova", 1 }, { "zirova", 2 }, { "zirova", 3 } };
        const OfferingPeer::Chunk plugin { "lib/plugins/new.so", 0 };
        QTest::newRow("two chunks of one file") << program.mid(0, 2) << (Chunks { plugin } + program.mid(2));
        QTest::newRow("one chunk of each file") << Chunks { program[0], plugin } << program.mid(1);
        QTest::newRow("the only chunk of a one-chunk file") << Chunks { plugin } << program;
        QTest::newRow("every chunk of a file") << program << Chunks { plugin };
    }

    void aStopKeepsWhatTheDownloadTookIn()
    {
        QFETCH(Chunks, answered);
        QFETCH(Chunks, askedAgain);
        TransferLab lab(m_key);
        QVERIFY(lab.connect());
        const auto offeredManager = [&lab] {
            std::unique_ptr<UpdateManager> manager = lab.newManager();
            QSignalSpy available(manager.get(), &UpdateService::updateAvailable);
            lab.announce();
            if (!available.wait(30000)) {
                manager.reset();
            }
            return manager;
        };

        std::unique_ptr<UpdateManager> manager = offeredManager();
        QVERIFY(manager);
        lab.peer.chunksToAnswer = answered;
        QVERIFY(stopAfterChunks(manager, int(answered.size())));

        lab.peer.chunksToAnswer.clear();
        lab.peer.requestedChunks.clear();
        manager = offeredManager();
        QVERIFY(manager);
        QSignalSpy installed(manager.get(), &UpdateService::updateInstalled);
        manager->startUpdate();
        QVERIFY(installed.wait(60000));
        Chunks asked = lab.peer.requestedChunks;
        std::sort(asked.begin(), asked.end());
        QCOMPARE(asked, askedAgain);
        for (const QString& name : { QStringLiteral("zirova"), QStringLiteral("lib/plugins/new.so") }) {
            QCOMPARE(ZirovaTest::readFileBytes(lab.installation.filePath(name)), releaseFiles().value(name));
        }
    }

    // The user asks to install as soon as a peer offers a release, while its signed description
    // is still on its way: the download waits for the check, and a refused description ends it
    // with the refusal, not with "no update". The request for the description can be lost (the
    // far end drops what comes on a link it has not tied to its peer yet) or answered late: it
    // is asked for again until answered, a slow peer's answers to the repeated requests are not
    // held against it, and a peer that never answers ends the wait with a notice after a
    // bounded number of requests.
    void installAskedBeforeTheOfferIsVerified_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("lost"); // requests the peer drops
        QTest::addColumn<int>("held"); // requests it holds before answering them all
        QTest::newRow("description verifies") << Fault::None << 0 << 1;
        QTest::newRow("description refused") << Fault::Unsigned << 0 << 1;
        QTest::newRow("first request lost") << Fault::None << 1 << 0;
        QTest::newRow("slow peer answers every request") << Fault::None << 0 << PeerBanList::RejectionLimit + 2;
        QTest::newRow("peer never answers") << Fault::None << 1000 << 0;
    }

    void installAskedBeforeTheOfferIsVerified()
    {
        QFETCH(Fault, fault);
        QFETCH(int, lost);
        QFETCH(int, held);
        TransferLab lab(m_key);
        OfferingPeer& peer = lab.peer;
        peer.fault = fault;
        peer.manifestsToLose = lost;
        peer.holdManifests = held > 0;
        QVERIFY(lab.connect());

        const std::unique_ptr<UpdateManager> owned = lab.newManager();
        UpdateManager& manager = *owned;
        manager.setManifestRetryInterval(100);
        QSignalSpy errors(&manager, &UpdateService::updateError);
        QSignalSpy installed(&manager, &UpdateService::updateInstalled);
        const auto firstError = [&] { return errors.isEmpty() ? QString() : errors.first().at(0).toString(); };
        lab.announce();
        QTRY_VERIFY_WITH_TIMEOUT(peer.manifestRequests >= 1, 5000);
        // Offered, not yet verified: the settings page already offers "Install Update".
        QVERIFY(manager.hasUpdateAvailable());
        QVERIFY(manager.pendingUpdate().files.isEmpty());
        manager.startUpdate();
        QVERIFY(errors.isEmpty());

        if (held > 0) {
            QTRY_VERIFY_WITH_TIMEOUT(peer.heldManifests() >= held, 15000);
            peer.answerHeldManifests();
        }
        if (lost >= UpdateManager::ManifestRequestAttempts) {
            QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 15000);
            QVERIFY2(firstError().contains(QLatin1String("did not send its signed description")), qPrintable(firstError()));
            QVERIFY(!manager.isDownloading());
            QVERIFY2(peer.manifestRequests <= UpdateManager::ManifestRequestAttempts + 1,
                qPrintable(QString::number(peer.manifestRequests)));
        } else if (fault == Fault::None) {
            QVERIFY2(installed.wait(15000), qPrintable(firstError()));
            QVERIFY2(errors.isEmpty(), qPrintable(firstError()));
            QVERIFY(lab.old.manager().isPeerConnected(lab.offering.userId()));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 5000);
            QVERIFY2(firstError().contains(QLatin1String("was refused")), qPrintable(firstError()));
            QVERIFY(!manager.isDownloading());
            // Asked again at once, the peer is asked again, and the user hears the refusal again
            // (the notices a peer's offers raise on their own come at most once a minute).
            manager.startUpdate();
            QTRY_VERIFY_WITH_TIMEOUT(errors.size() == 2, 5000);
            QVERIFY(!manager.isDownloading());
        }
    }

    void badOffersLeaveTheInstallationAlone_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("offered");
        QTest::newRow("unsigned manifest") << Fault::Unsigned << false;
        QTest::newRow("foreign key") << Fault::ForeignKey << false;
        QTest::newRow("altered manifest") << Fault::AlteredManifest << false;
        QTest::newRow("replayed older manifest") << Fault::OlderReplay << false;
        QTest::newRow("file outside the installation") << Fault::PathEscape << false;
        QTest::newRow("truncated chunks") << Fault::TruncatedChunk << true;
        QTest::newRow("swapped chunks") << Fault::SwappedChunk << true;
        QTest::newRow("out-of-range chunks") << Fault::OutOfRangeChunk << true;
        QTest::newRow("unrequested chunks") << Fault::UnrequestedChunk << true;
    }

    void badOffersLeaveTheInstallationAlone()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, offered);
        TransferLab lab(m_key);
        const auto before = ZirovaTest::treeSnapshot(lab.installation.path());
        lab.peer.fault = fault;
        QVERIFY(lab.connect());

        const std::unique_ptr<UpdateManager> owned = lab.newManager();
        UpdateManager& manager = *owned;
        QSignalSpy available(&manager, &UpdateService::updateAvailable);
        QSignalSpy errors(&manager, &UpdateService::updateError);
        QSignalSpy refusedOffers(&manager, &UpdateManager::offerRefused);
        QSignalSpy installed(&manager, &UpdateService::updateInstalled);
        lab.announce();
        if (!offered) {
            // Nobody asked for the offer: a notice for the update section, not an error.
            QVERIFY(refusedOffers.wait(5000));
            QVERIFY(available.isEmpty());
            QVERIFY(errors.isEmpty());
            QCOMPARE(manager.refusedOfferNotice(), refusedOffers.first().at(0).toString());
        } else {
            QVERIFY(available.wait(5000));
            manager.startUpdate();
            QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 15000);
            QVERIFY(!manager.isDownloading());
        }
        // A clear sentence, and nothing installed.
        const QString error = (offered ? errors : refusedOffers).first().at(0).toString();
        QVERIFY2(error.endsWith(QLatin1Char('.')) && error.size() > 20, qPrintable(error));
        QTest::qWait(1200);
        QVERIFY(installed.isEmpty());
        QCOMPARE(ZirovaTest::treeSnapshot(lab.installation.path()), before);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUpdateTransfer)
#include "tst_updatetransfer.moc"
