// The release tool: it signs an installation with a key made by openssl, and a node of that
// build then holds a release it can serve, checked with the public half of the key.
#include "core/cryptomanager.h"
#include "core/releasekeyconfig.h"
#include "opensslreleasekey.h"
#include "programrun.h"
#include "update/canonicalmanifest.h"
#include "update/releasekeywriter.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>

namespace {

QString releaseTool()
{
    return QStringLiteral(ZIROVA_BINARY_DIR "/src/tools/zirova-release");
}

QJsonObject readSidecar(const QString& directory)
{
    return QJsonDocument::fromJson(ZirovaTest::readFileBytes(directory + QStringLiteral("/version.json"))).object();
}

} // namespace

class TestReleaseSigning : public QObject
{
    Q_OBJECT

private:
    OpenSslReleaseKey m_releaseKey;
    ZirovaCrypto::CryptoManager m_crypto;

    ProgramRun sign(const QString& directory, const QString& keyPath, const AppVersion& version,
        const QString& notes = QString())
    {
        return ProgramRun::run(releaseTool(),
            { "--dir", directory, "--key", keyPath, "--key-id", "release-test", "--version", version.toString(),
                "--build-hash", version.buildHash, "--build-date", AppVersion::dateTimeText(version.buildDate),
                "--notes", notes },
            QProcessEnvironment::systemEnvironment());
    }

    // Signs as this build with a key file sealed under a passphrase (none: the variable unset).
    static ProgramRun signSealed(const QString& directory, const QString& keyPath, const QString& passphrase)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("ZIROVA_RELEASE_KEY_PASSPHRASE"));
        if (!passphrase.isEmpty()) {
            environment.insert(QStringLiteral("ZIROVA_RELEASE_KEY_PASSPHRASE"), passphrase);
        }
        const AppVersion compiled = VersionManager::compiledVersion();
        return ProgramRun::run(releaseTool(),
            { "--dir", directory, "--key", keyPath, "--key-id", "release-test", "--version", compiled.toString(),
                "--build-hash", compiled.buildHash, "--build-date", AppVersion::dateTimeText(compiled.buildDate) },
            environment);
    }

    // An installation of this build: the library that carries its identity, and other files.
    static void populate(const QString& root, bool withIdentity = true)
    {
        QVERIFY(QDir(root).mkpath(QStringLiteral("lib")));
        QVERIFY(ZirovaTest::writeFileBytes(root + "/zirova", QByteArray(70000, 'x')));
        if (withIdentity) {
            QVERIFY(QFile::copy(QStringLiteral(ZIROVA_BINARY_DIR "/src/update/libzirova_build_identity.so"),
                root + "/lib/libzirova_build_identity.so"));
        } else {
            QVERIFY(ZirovaTest::writeFileBytes(root + "/lib/libextra.so", "library"));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_releaseKey.isValid(), "the openssl program is needed to make a release key");
    }

    void signedInstallationServesItsRelease()
    {
        QTemporaryDir installation;
        populate(installation.path());
        const AppVersion compiled = VersionManager::compiledVersion();
        const ProgramRun run = sign(installation.path(), m_releaseKey.privateKeyPath(), compiled, "Notes — ünïcode");
        QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));

        const QJsonObject sidecar = readSidecar(installation.path());
        const UpdatePackage package = CanonicalManifest::packageFromSidecar(sidecar);
        QCOMPARE(package.files.size(), 2); // the sidecar never lists itself
        QCOMPARE(package.releaseNotes, QStringLiteral("Notes — ünïcode"));

        // A node of that build loads it and can verify its own release with the public key.
        VersionManager node(installation.path(), nullptr);
        node.setCryptoManager(&m_crypto);
        node.setReleasePublicKey(m_releaseKey.publicKeyPem());
        QVERIFY(!node.needsVersionJson());
        QCOMPARE(node.getCurrentVersion().precomputedManifest.size(), 2);
        QVERIFY(node.verifyManifestSignature(package));
        // The listed digests are the files' own.
        QVERIFY(VersionManager::getChangedFiles(node.generateManifest(installation.path()), package.files).isEmpty());

        // openssl agrees with the signature the tool made.
        QVERIFY(m_releaseKey.verify(CanonicalManifest::text(package), package.signature.signature));

        // Another key does not verify it, and a changed file list does not either.
        node.setReleasePublicKey(ZirovaTest::fixturePublicKey(QStringLiteral("carol")));
        QVERIFY(!node.verifyManifestSignature(package));
        node.setReleasePublicKey(m_releaseKey.publicKeyPem());
        UpdatePackage altered = package;
        altered.files[0].size += 1;
        QVERIFY(!node.verifyManifestSignature(altered));
    }

    void encryptedKeyOpensOnlyWithItsPassphrase()
    {
        // The key as the administration console writes it: a heading, then encrypted PKCS#8.
        QFile plain(m_releaseKey.privateKeyPath());
        QVERIFY(plain.open(QIODevice::ReadOnly));
        const QByteArray sealed = ReleaseKeyWriter::encryptedPkcs8(QString::fromUtf8(plain.readAll()), "tin roof rusted");
        QVERIFY(sealed.startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        QTemporaryDir keys;
        const QString keyPath = keys.filePath(QStringLiteral("release_private.key"));
        QVERIFY(ZirovaTest::writeFileBytes(keyPath, "RELEASE PRIVATE KEY\nKey ID: release-test\n\n" + sealed));

        QTemporaryDir installation;
        populate(installation.path());
        for (const QString& wrong : { QStringLiteral("tin roof"), QString() }) {
            const ProgramRun refused = signSealed(installation.path(), keyPath, wrong);
            QVERIFY(refused.exitCode != 0);
            QVERIFY2(refused.standardError.contains(QLatin1String("passphrase does not open it")),
                qPrintable(refused.standardError));
            QVERIFY(!QFile::exists(installation.filePath(QStringLiteral("version.json"))));
        }
        const ProgramRun run = signSealed(installation.path(), keyPath, QStringLiteral("tin roof rusted"));
        QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
        QVERIFY(!(run.standardOutput + run.standardError).contains(QLatin1String("rusted")));
        const UpdatePackage package = CanonicalManifest::packageFromSidecar(readSidecar(installation.path()));
        QVERIFY(m_releaseKey.verify(CanonicalManifest::text(package), package.signature.signature));
    }

    void consoleKeyFilesSignAndCheckReleases()
    {
        // The files "Generate Release Keys" writes: the release tool signs with the private one,
        // and a node whose setting holds the public one, pasted whole with its heading, checks
        // the release against it.
        QTemporaryDir keys;
        ReleaseKeyWriter writer;
        writer.setKeySource([] { return ZirovaTest::fixtureKeyPair(QStringLiteral("alice")); });
        const ReleaseKeyWriter::Result written = writer.generateAndWrite(keys.path(),
            { { QStringLiteral("release"), QStringLiteral("zadadevar-izedidaz"), QStringLiteral("RELEASE") } },
            QStringLiteral("tin roof rusted"));
        QVERIFY2(written.ok, qPrintable(written.error));
        QTemporaryDir installation;
        populate(installation.path());
        const ProgramRun run = signSealed(installation.path(), written.keys.at(0).privateKeyPath, QStringLiteral("tin roof rusted"));
        QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));

        const QByteArray publicFile = ZirovaTest::readFileBytes(written.keys.at(0).publicKeyPath);
        QVERIFY(publicFile.startsWith("RELEASE PUBLIC KEY\nKey ID: zadadevar-izedidaz\n"));
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), QString::fromUtf8(publicFile));
        VersionManager node(installation.path(), nullptr);
        node.setCryptoManager(&m_crypto);
        node.setReleasePublicKey(ReleaseKeyConfig::publicKeyPem());
        QSettings().remove(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey));
        QVERIFY(node.verifyManifestSignature(CanonicalManifest::packageFromSidecar(readSidecar(installation.path()))));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("keyText");
        QTest::addColumn<bool>("emptyDirectory");
        QTest::addColumn<bool>("withIdentity");
        QTest::addColumn<int>("patchOffset"); // added to this build's patch number in --version
        QTest::addColumn<QString>("says");
        const AppVersion compiled = VersionManager::compiledVersion();
        AppVersion next = compiled;
        next.patch += 1;
        QTest::newRow("not a key") << "hello" << false << true << 0 << QString();
        QTest::newRow("a public key") << "public" << false << true << 0 << QString();
        QTest::newRow("nothing to sign") << QString() << true << true << 0 << QString();
        // A node of the build would refuse the release: the tool refuses it first, and says why.
        QTest::newRow("another version than the files")
            << QString() << false << true << 1
            << QStringLiteral("the version %1 (not %2)").arg(next.toString(), compiled.toString());
        QTest::newRow("files of no known build")
            << QString() << false << false << 0 << QStringLiteral("carries a ZirovaNet build identity");
    }

    void refusals()
    {
        QFETCH(QString, keyText);
        QFETCH(bool, emptyDirectory);
        QFETCH(bool, withIdentity);
        QFETCH(int, patchOffset);
        QFETCH(QString, says);
        QTemporaryDir installation;
        if (!emptyDirectory) {
            populate(installation.path(), withIdentity);
        }
        QTemporaryDir keys;
        QString keyPath = m_releaseKey.privateKeyPath();
        if (!keyText.isEmpty()) {
            keyPath = keys.filePath("key.pem");
            const QString text = keyText == QLatin1String("public") ? m_releaseKey.publicKeyPem() : keyText;
            QVERIFY(ZirovaTest::writeFileBytes(keyPath, text.toUtf8()));
        }
        const auto before = ZirovaTest::treeSnapshot(installation.path());
        AppVersion version = VersionManager::compiledVersion();
        version.patch += patchOffset;
        const ProgramRun run = sign(installation.path(), keyPath, version);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.standardError.contains(QLatin1String("zirova-release: ")));
        QVERIFY2(run.standardError.contains(says), qPrintable(run.standardError));
        QVERIFY(!QFile::exists(installation.filePath("version.json")));
        QCOMPARE(ZirovaTest::treeSnapshot(installation.path()), before);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestReleaseSigning)
#include "tst_releasesigning.moc"
