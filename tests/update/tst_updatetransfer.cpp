// Updating from a peer over real loopback sessions: the peer offering the release is driven by
// the test (so it can misbehave), the node being updated runs the real update manager.
#include "loopbacknode.h"
#include "opensslreleasekey.h"
#include "releasefixture.h"
#include "core/releasekeyconfig.h"
#include "fixtureaccounts.h"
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

namespace {

AppVersion nextVersion()
{
    AppVersion version = VersionManager::compiledVersion();
    version.patch += 1;
    version.buildHash = QStringLiteral("Release_next_build");
    version.buildDate = version.buildDate.addDays(30);
    return version;
}

QByteArray pattern(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        bytes[i] = char(seed + (i * 7) % 251);
    }
    return bytes;
}

enum class Fault {
    None,
    Unsigned,
    ForeignKey,
    AlteredManifest,
    OlderReplay,
    PathEscape,
    TruncatedChunk,
    SwappedChunk,
    OutOfRangeChunk,
    UnrequestedChunk,
};

} // namespace

Q_DECLARE_METATYPE(Fault)

// The peer offering the release: answers manifest and file requests from the release folder,
// with the fault the test asks for.
class OfferingPeer : public QObject
{
public:
    OfferingPeer(LoopbackNode& node, const ReleaseFixture& release, const OpenSslReleaseKey& key)
        : m_node(node)
        , m_release(release)
        , m_key(key)
    {
        node.manager().registerMessageHandler(
            QStringLiteral("manifest_request"), this, [this](const PeerMessage& message) { answerManifest(message); });
        node.manager().registerMessageHandler(
            QStringLiteral("file_request"), this, [this](const PeerMessage& message) { answerFiles(message); });
    }

    Fault fault = Fault::None;
    int chunkAnswerLimit = -1; // stop answering after this many chunks (-1: never)
    int chunksAnswered = 0;
    int fileRequests = 0;
    int chunksRequested = 0;

    void announce(const QString& peerKey)
    {
        m_node.manager().sendMessageToPeer(peerKey,
            QJsonObject { { "type", "version_announcement" }, { "userId", m_node.userId() },
                { "version", m_release.package.version.toJson() }, { "isUpdateSource", true },
                { "buildTrack", "RELEASE" } });
    }

private:
    void answerManifest(const PeerMessage& message)
    {
        UpdatePackage package = m_release.package;
        switch (fault) {
        case Fault::Unsigned:
            package.signature = ZirovaCrypto::DigitalSignature();
            break;
        case Fault::ForeignKey: {
            OpenSslReleaseKey other;
            ReleaseFixture::sign(package, other);
            break;
        }
        case Fault::AlteredManifest:
            package.files[0].hash = QString(64, QLatin1Char('0'));
            break;
        case Fault::OlderReplay:
            package.version = VersionManager::compiledVersion();
            package.version.patch -= 1;
            ReleaseFixture::sign(package, m_key);
            break;
        case Fault::PathEscape:
            package.files[0].filename = QStringLiteral("../escaped");
            ReleaseFixture::sign(package, m_key);
            break;
        default:
            break;
        }
        QJsonArray files;
        for (const FileManifest& file : package.files) {
            files.append(file.toJson());
        }
        QJsonObject response { { "type", "manifest_response" }, { "senderId", m_node.userId() },
            { "targetPeerId", message.body.value("requesterId") }, { "manifest", files },
            { "releaseDate", AppVersion::dateTimeText(package.releaseDate) }, { "releaseNotes", package.releaseNotes },
            { "version", package.version.toJson() } };
        if (package.signature.isValid()) {
            response.insert("signature", package.signature.toJson());
        }
        m_node.manager().sendMessageToPeer(message.peerKey, response);
    }

    void answerFiles(const PeerMessage& message)
    {
        ++fileRequests;
        const QString filename = message.body.value("filename").toString();
        const QByteArray bytes = ZirovaTest::readFileBytes(m_release.directory + "/" + filename);
        const QJsonArray indices = message.body.value("chunkIndices").toArray();
        chunksRequested += indices.size();
        for (const QJsonValue& value : indices) {
            if (chunkAnswerLimit >= 0 && chunksAnswered >= chunkAnswerLimit) {
                return;
            }
            ++chunksAnswered;
            int index = value.toInt();
            QByteArray data = bytes.mid(qint64(index) * UpdateDownload::ChunkSize, UpdateDownload::ChunkSize);
            QString requestId = message.body.value("requestId").toString();
            switch (fault) {
            case Fault::TruncatedChunk:
                data.chop(1);
                break;
            case Fault::SwappedChunk:
                data = bytes.mid(qint64(index == 0 ? 1 : 0) * UpdateDownload::ChunkSize, UpdateDownload::ChunkSize);
                break;
            case Fault::OutOfRangeChunk:
                index += 1000;
                break;
            case Fault::UnrequestedChunk:
                requestId = QStringLiteral("999999");
                break;
            default:
                break;
            }
            m_node.manager().sendMessageToPeer(message.peerKey,
                QJsonObject { { "type", "file_response" }, { "senderId", m_node.userId() },
                    { "targetPeerId", message.body.value("requesterId") }, { "filename", filename },
                    { "chunkIndex", index }, { "requestId", requestId },
                    { "data", QString::fromLatin1(data.toBase64()) } });
        }
    }

    LoopbackNode& m_node;
    ReleaseFixture m_release;
    const OpenSslReleaseKey& m_key;
};

class TestUpdateTransfer : public QObject
{
    Q_OBJECT

private:
    OpenSslReleaseKey m_key;

    static QMap<QString, QByteArray> releaseFiles()
    {
        return { { "zirova", pattern(3 * int(UpdateDownload::ChunkSize) + 1234, 'n') },
            { "lib/libshared.so", pattern(5000, 's') }, { "lib/plugins/new.so", pattern(70000, 'p') },
            { "empty.dat", QByteArray() } };
    }

    // An older installation: one file differs, one is the same, one is missing, one is extra.
    static void writeOldInstallation(const QString& root)
    {
        QDir().mkpath(root + "/lib");
        ZirovaTest::writeFileBytes(root + "/zirova", pattern(2 * int(UpdateDownload::ChunkSize), 'o'));
        ZirovaTest::writeFileBytes(root + "/lib/libshared.so", pattern(5000, 's'));
        ZirovaTest::writeFileBytes(root + "/notes.txt", "kept");
        QFile::setPermissions(root + "/zirova", QFile::permissions(root + "/zirova") | QFileDevice::ExeOwner);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), m_key.publicKeyPem());
    }

    void updatesFromAPeerAndResumes()
    {
        QTemporaryDir releaseDir, installation, cache;
        const ReleaseFixture release
            = ReleaseFixture::make(releaseDir.path(), nextVersion(), releaseFiles(), m_key, "Faster — schneller");
        writeOldInstallation(installation.path());

        LoopbackNode offering("alice");
        LoopbackNode old("bob");
        OfferingPeer peer(offering, release, m_key);
        old.dial(offering);
        QVERIFY(old.waitForPeer(offering.userId(), true));
        QVERIFY(offering.waitForPeer(old.userId(), true));

        auto* manager = new UpdateManager(&old.manager(), nullptr, installation.path());
        manager->setUpdateCacheDirectory(cache.path());
        QSignalSpy available(manager, &UpdateService::updateAvailable);
        peer.announce(offering.manager().resolvePeerKey(old.userId()));
        QVERIFY(available.wait(5000));
        QCOMPARE(available.first().at(0).toString(), release.package.version.toString());
        QCOMPARE(available.first().at(1).toString(), QStringLiteral("Faster — schneller"));
        // The unchanged library is not fetched again.
        QCOMPARE(manager->pendingUpdate().files.size(), 3);

        // The peer stops answering after two chunks, and the node goes down meanwhile: what it
        // received is kept with the digest of every chunk.
        peer.chunkAnswerLimit = 2;
        manager->startUpdate();
        QTRY_COMPARE_WITH_TIMEOUT(peer.chunksAnswered, 2, 5000);
        QTest::qWait(200);
        delete manager;
        QDirIterator downloads(cache.path(), { "zirova.download" }, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(downloads.hasNext());
        const QString partialFile = downloads.next();
        // One received chunk is damaged on disk while the node is down: it is fetched again.
        QByteArray onDisk = ZirovaTest::readFileBytes(partialFile);
        onDisk[10] = char(onDisk[10] ^ 0x55);
        QVERIFY(ZirovaTest::writeFileBytes(partialFile, onDisk));
        peer.chunkAnswerLimit = -1;
        const int chunksBefore = peer.chunksRequested;

        manager = new UpdateManager(&old.manager(), nullptr, installation.path());
        manager->setUpdateCacheDirectory(cache.path());
        QSignalSpy again(manager, &UpdateService::updateAvailable);
        QSignalSpy installed(manager, &UpdateService::updateInstalled);
        peer.announce(offering.manager().resolvePeerKey(old.userId()));
        QVERIFY(again.wait(5000));
        manager->startUpdate();
        QVERIFY(installed.wait(15000));
        QCOMPARE(installed.first().at(0).toString(), release.package.version.toString());
        // Of the five chunks of the release, the intact one received before was not asked again.
        QCOMPARE(peer.chunksRequested - chunksBefore, 4);

        // The installation now holds exactly the release's files, its signed description, and
        // the file the release does not name.
        const QMap<QString, QByteArray> files = releaseFiles();
        for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
            QCOMPARE(ZirovaTest::readFileBytes(installation.filePath(it.key())), it.value());
        }
        QVERIFY(QFileInfo(installation.filePath("zirova")).isExecutable());
        QCOMPARE(ZirovaTest::readFileBytes(installation.filePath("notes.txt")), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(installation.filePath(".zirova-update")));
        const QJsonObject sidecar
            = QJsonDocument::fromJson(ZirovaTest::readFileBytes(installation.filePath("version.json"))).object();
        const UpdatePackage written = CanonicalManifest::packageFromSidecar(sidecar);
        QCOMPARE(written.version.toString(), release.package.version.toString());
        QCOMPARE(CanonicalManifest::text(written), CanonicalManifest::text(release.package));
        // Nothing of this update is left in the cache.
        QVERIFY(QDir(cache.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        delete manager;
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
        QTemporaryDir releaseDir, installation, cache;
        const ReleaseFixture release = ReleaseFixture::make(releaseDir.path(), nextVersion(), releaseFiles(), m_key);
        writeOldInstallation(installation.path());
        const auto before = ZirovaTest::treeSnapshot(installation.path());

        LoopbackNode offering("alice");
        LoopbackNode old("bob");
        OfferingPeer peer(offering, release, m_key);
        peer.fault = fault;
        old.dial(offering);
        QVERIFY(old.waitForPeer(offering.userId(), true));
        QVERIFY(offering.waitForPeer(old.userId(), true));

        UpdateManager manager(&old.manager(), nullptr, installation.path());
        manager.setUpdateCacheDirectory(cache.path());
        QSignalSpy available(&manager, &UpdateService::updateAvailable);
        QSignalSpy errors(&manager, &UpdateService::updateError);
        QSignalSpy installed(&manager, &UpdateService::updateInstalled);
        peer.announce(offering.manager().resolvePeerKey(old.userId()));
        if (!offered) {
            QVERIFY(errors.wait(5000));
            QVERIFY(available.isEmpty());
        } else {
            QVERIFY(available.wait(5000));
            manager.startUpdate();
            QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 15000);
            QVERIFY(!manager.isDownloading());
        }
        // A clear sentence for the user, and nothing installed.
        const QString error = errors.first().at(0).toString();
        QVERIFY2(error.endsWith(QLatin1Char('.')) && error.size() > 20, qPrintable(error));
        QTest::qWait(1200);
        QVERIFY(installed.isEmpty());
        QCOMPARE(ZirovaTest::treeSnapshot(installation.path()), before);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUpdateTransfer)
#include "tst_updatetransfer.moc"
