// A node serving its signed release: only listed files whose bytes still match, within the
// limits per connection, and only to the connection that asks in its own name.
#include "loopbacknode.h"
#include "opensslreleasekey.h"
#include "releasefixture.h"
#include "core/cryptomanager.h"
#include "fixtureaccounts.h"
#include "core/releasekeyconfig.h"
#include "update/canonicalmanifest.h"
#include "update/updatefileserver.h"
#include "update/updatemanager.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>

class TestUpdateServing : public QObject
{
    Q_OBJECT

private:
    OpenSslReleaseKey m_key;

    struct Serving
    {
        QTemporaryDir installation;
        ReleaseFixture release;
        LoopbackNode source { QStringLiteral("alice") };
        LoopbackNode asker { QStringLiteral("bob") };
        std::unique_ptr<UpdateManager> manager;
        QList<QJsonObject> answers;
        QString sourceKey;
    };

    std::unique_ptr<Serving> serve()
    {
        auto serving = std::make_unique<Serving>();
        QByteArray big(3 * int(UpdateDownload::ChunkSize) + 10, 'b');
        for (int i = 0; i < big.size(); ++i) {
            big[i] = char(i % 253);
        }
        serving->release = ReleaseFixture::make(serving->installation.path(), VersionManager::compiledVersion(),
            { { "zirova", big }, { "lib/libz.so", "library" } }, m_key, "notes");
        ZirovaTest::writeFileBytes(serving->installation.filePath("unlisted.txt"), "not part of the release");
        ZirovaTest::writeFileBytes(serving->installation.filePath("version.json"),
            QJsonDocument(CanonicalManifest::sidecarFromPackage(serving->release.package)).toJson());
        serving->asker.dial(serving->source);
        if (!serving->asker.waitForPeer(serving->source.userId(), true)
            || !serving->source.waitForPeer(serving->asker.userId(), true)) {
            return nullptr;
        }
        serving->manager = std::make_unique<UpdateManager>(&serving->source.manager(), nullptr, serving->installation.path());
        serving->sourceKey = serving->asker.manager().resolvePeerKey(serving->source.userId());
        Serving* raw = serving.get();
        for (const char* type : { "file_response", "manifest_response", "version_json_response" }) {
            serving->asker.manager().registerMessageHandler(QLatin1String(type), &serving->asker,
                [raw](const PeerMessage& message) { raw->answers.append(message.body); });
        }
        return serving;
    }

    static void ask(Serving& serving, const QString& filename, const QJsonArray& indices, const QString& requester = {})
    {
        serving.asker.manager().sendMessageToPeer(serving.sourceKey,
            QJsonObject { { "type", "file_request" },
                { "requesterId", requester.isEmpty() ? serving.asker.userId() : requester },
                { "targetPeerId", serving.source.userId() }, { "filename", filename }, { "requestId", 7 },
                { "chunkIndices", indices } });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_key.isValid());
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), m_key.publicKeyPem());
    }

    void servesListedChunksAndItsRelease()
    {
        auto serving = serve();
        QVERIFY(serving);
        QVERIFY(serving->manager->isUpdateSource());
        ask(*serving, "zirova", { 3, 1 });
        QTRY_COMPARE_WITH_TIMEOUT(serving->answers.size(), 2, 5000);
        const QByteArray bytes = ZirovaTest::readFileBytes(serving->installation.filePath("zirova"));
        for (const QJsonObject& answer : serving->answers) {
            const int index = answer.value("chunkIndex").toInt();
            QCOMPARE(QByteArray::fromBase64(answer.value("data").toString().toLatin1()),
                bytes.mid(qint64(index) * UpdateDownload::ChunkSize, UpdateDownload::ChunkSize));
            QCOMPARE(answer.value("targetPeerId").toString(), serving->asker.userId());
            // The request's id comes back as it went, a number.
            QVERIFY(answer.value("requestId").isDouble());
            QCOMPARE(answer.value("requestId").toInteger(), 7);
        }

        // The manifest answer carries what the signature covers, and it verifies.
        serving->answers.clear();
        serving->asker.manager().sendMessageToPeer(serving->sourceKey,
            QJsonObject { { "type", "manifest_request" }, { "requesterId", serving->asker.userId() },
                { "targetPeerId", serving->source.userId() } });
        QTRY_COMPARE_WITH_TIMEOUT(serving->answers.size(), 1, 5000);
        const QJsonObject response = serving->answers.first();
        UpdatePackage package;
        package.version = AppVersion::fromJson(response.value("version").toObject());
        for (const QJsonValue& file : response.value("manifest").toArray()) {
            package.files.append(FileManifest::fromJson(file.toObject()));
        }
        package.releaseNotes = response.value("releaseNotes").toString();
        package.releaseDate = AppVersion::parseDateTime(response.value("releaseDate").toString());
        package.signature = ZirovaCrypto::DigitalSignature::fromJson(response.value("signature").toObject());
        ZirovaCrypto::CryptoManager crypto;
        VersionManager checker(QString(), nullptr);
        checker.setCryptoManager(&crypto);
        checker.setReleasePublicKey(m_key.publicKeyPem());
        QVERIFY(checker.verifyManifestSignature(package));
        QCOMPARE(package.releaseNotes, QStringLiteral("notes"));
    }

    void refusedRequests_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QJsonArray>("indices");
        QTest::addColumn<int>("variant");
        QTest::newRow("parent folder") << "../zirova" << QJsonArray { 0 } << 0;
        QTest::newRow("absolute path") << "/etc/passwd" << QJsonArray { 0 } << 0;
        QTest::newRow("file not in the release") << "unlisted.txt" << QJsonArray { 0 } << 0;
        QTest::newRow("the sidecar") << "version.json" << QJsonArray { 0 } << 0;
        QJsonArray tooMany;
        for (int i = 0; i < 51; ++i) {
            tooMany.append(0);
        }
        QTest::newRow("more than 50 indices") << "zirova" << tooMany << 0;
        QTest::newRow("index out of range") << "zirova" << QJsonArray { 4 } << 0;
        QTest::newRow("negative index") << "zirova" << QJsonArray { -1 } << 0;
        QTest::newRow("asked in another's name") << "zirova" << QJsonArray { 0 } << 1;
        QTest::newRow("installed file altered") << "zirova" << QJsonArray { 0 } << 2;
        QTest::newRow("sharing switched off") << "zirova" << QJsonArray { 0 } << 3;
    }

    void refusedRequests()
    {
        QFETCH(QString, filename);
        QFETCH(QJsonArray, indices);
        QFETCH(int, variant);
        auto serving = serve();
        QVERIFY(serving);
        QString requester;
        if (variant == 1) {
            requester = ZirovaTest::fixtureUserId(QStringLiteral("carol"));
        } else if (variant == 2) {
            QByteArray bytes = ZirovaTest::readFileBytes(serving->installation.filePath("zirova"));
            bytes[5] = char(bytes[5] ^ 1);
            QVERIFY(ZirovaTest::writeFileBytes(serving->installation.filePath("zirova"), bytes));
        } else if (variant == 3) {
            serving->manager->enableUpdateSharing(false);
        }
        ask(*serving, filename, indices, requester);
        // A good request afterwards on a fresh file shows the node still answers in time.
        ask(*serving, "lib/libz.so", { 0 });
        if (variant == 3) {
            QTest::qWait(500);
            QVERIFY(serving->answers.isEmpty());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!serving->answers.isEmpty(), 5000);
        QTest::qWait(300);
        QCOMPARE(serving->answers.size(), 1);
        QCOMPARE(serving->answers.first().value("filename").toString(), QStringLiteral("lib/libz.so"));
    }

    // Requests that arrive while a file is being checked wait for that one check instead of
    // hashing the whole file again each; a file altered since is checked again and not served.
    void requestsShareOneCheckOfAFile()
    {
        QTemporaryDir root;
        const int chunks = 6;
        QByteArray bytes(chunks * int(UpdateDownload::ChunkSize), Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i) {
            bytes[i] = char((i * 7) % 251);
        }
        const QString path = root.filePath("big.bin");
        QVERIFY(ZirovaTest::writeFileBytes(path, bytes));
        UpdateFileServer server(root.path(), nullptr);
        server.setServedFiles({ { "big.bin", VersionManager::generateFileHash(path), bytes.size(), false, false } });
        QMap<int, QByteArray> received;
        const auto reply = [&received](const QString&, qint64, const QList<UpdateFileServer::Chunk>& answered) {
            for (const UpdateFileServer::Chunk& chunk : answered) {
                received.insert(chunk.index, QByteArray::fromBase64(chunk.base64));
            }
        };
        bool hostile = false;
        for (int i = 0; i < chunks; ++i) {
            QVERIFY(server.handleRequest(QStringLiteral("peer%1").arg(i), "big.bin", i, { i }, reply, &hostile).isEmpty());
        }
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), chunks, 5000);
        for (int i = 0; i < chunks; ++i) {
            QCOMPARE(received.value(i), bytes.mid(qint64(i) * UpdateDownload::ChunkSize, UpdateDownload::ChunkSize));
        }
        QCOMPARE(server.wholeFileChecks(), 1);

        bytes[3] = char(bytes[3] ^ 1);
        QVERIFY(ZirovaTest::writeFileBytes(path, bytes));
        QFile altered(path);
        QVERIFY(altered.open(QIODevice::ReadWrite));
        QVERIFY(altered.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        altered.close();
        received.clear();
        QVERIFY(server.handleRequest(QStringLiteral("peer0"), "big.bin", 9, { 0 }, reply, &hostile).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(server.wholeFileChecks(), 2, 5000);
        QTest::qWait(200);
        QVERIFY(received.isEmpty());
    }

    void floodsAreCutOff()
    {
        auto serving = serve();
        QVERIFY(serving);
        const int flood = UpdateFileServer::RequestsPerWindow + 100;
        for (int i = 0; i < flood; ++i) {
            ask(*serving, "lib/libz.so", { 0 });
        }
        // The flooding connection is cut off, and only a bounded part of the flood was served.
        QTRY_VERIFY_WITH_TIMEOUT(!serving->source.manager().isPeerConnected(serving->asker.userId()), 10000);
        QTest::qWait(300);
        QVERIFY2(serving->answers.size() <= UpdateFileServer::RequestsPerWindow,
            qPrintable(QString::number(serving->answers.size())));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUpdateServing)
#include "tst_updateserving.moc"
