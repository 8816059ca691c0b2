// The version manager: its signing sidecar, which versions count as updates, which files make a
// manifest, what differs between two manifests, and release signature checks against
// signatures made by the openssl program.
#include "core/cryptomanager.h"
#include "opensslreleasekey.h"
#include "update/canonicalmanifest.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

// Builds small install folders, version.json sidecars and update packages, puts them through
// VersionManager and compares what comes back with expected values. Expected identities are taken
// from compiledVersion(), so many rows stay correct when the build's numbers change. Sidecar tests
// write a file and then construct a manager or call reloadFromVersionJson(), since both of these
// read it. Signature tests start from the sample package, sign its canonical text either with the
// openssl program or with signManifest(), and let the other side verify it. Refusal tests first
// prove that an undamaged package passes, then change one thing and expect a refusal.
AppVersion version(int major, int minor, int patch, const QDateTime& buildDate = QDateTime())
{
    AppVersion result;
    result.major = major;
    result.minor = minor;
    result.patch = patch;
    result.buildDate = buildDate;
    return result;
}

// The identity members of this build, as a sidecar written for it carries them.
QJsonObject ownIdentity()
{
    const AppVersion compiled = VersionManager::compiledVersion();
    return QJsonObject {
        { QStringLiteral("major"), compiled.major },
        { QStringLiteral("minor"), compiled.minor },
        { QStringLiteral("patch"), compiled.patch },
        { QStringLiteral("buildHash"), compiled.buildHash },
    };
}

// The signature text is fixed and was not computed over any data, so this object serves where a
// signature merely has to be present in a sidecar. It cannot stand in for one that is going to be
// verified.
QJsonObject signatureJson(const QString& keyId)
{
    ZirovaCrypto::DigitalSignature signature;
    signature.signature = QStringLiteral("c2ln");
    signature.publicKeyId = keyId;
    signature.algorithm = QStringLiteral("SHA256withRSA");
    signature.timestamp = QDateTime::currentDateTimeUtc();
    return signature.toJson();
}

// Takes the first object by value, so the caller's copy stays as it was. Inserting an existing key
// replaces its value, which is how rows swap a single identity member: ownIdentity() with { patch:
// n } keeps major, minor and buildHash and changes patch alone.
QJsonObject with(QJsonObject object, const QJsonObject& more)
{
    for (auto it = more.begin(); it != more.end(); ++it) {
        object.insert(it.key(), it.value());
    }
    return object;
}

// QVERIFY returns from the function it stands in, here the helper. A failed write marks the test
// as failed, but the calling test still runs on to its next line.
void writeSidecar(const QString& directory, const QJsonObject& sidecar)
{
    QVERIFY(ZirovaTest::writeFileBytes(directory + QStringLiteral("/version.json"), QJsonDocument(sidecar).toJson()));
}

// Creates missing parent folders first, so tests can name nested paths directly. mkpath also
// succeeds when the folder is already there, which lets several files go into one folder.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QVERIFY(ZirovaTest::writeFileBytes(path, bytes));
}

// The order of the two files matters: tests change files[0] and files[1] by index, and the
// canonical text is expected to begin with "zirova", the first in the list, though "lib/libz.so"
// would sort before it. The notes hold non-ASCII letters so that signer and verifier must also
// agree on the text encoding.
UpdatePackage samplePackage()
{
    UpdatePackage package;
    package.version = version(0, 1, 7, ZirovaTest::utcTime("2026-11-02T10:00:00.000Z"));
    package.version.buildHash = QStringLiteral("Release_next");
    package.files = { FileManifest { QStringLiteral("zirova"), QString(64, QLatin1Char('a')), 1234, false, false },
        FileManifest { QStringLiteral("lib/libz.so"), QString(64, QLatin1Char('b')), 99, false, false } };
    package.releaseNotes = QStringLiteral("Schnellere Übertragung — ünïcödé");
    package.releaseDate = ZirovaTest::utcTime("2026-11-03T08:30:00.000Z");
    return package;
}

} // namespace

// Qt Test runs the private slots as tests, with initTestCase() first. A slot ending in _data fills
// the table for the slot of the same name, which then runs once per row. opensslSigned() is a
// plain private method, so it is not run as a test.
class TestVersionManager : public QObject
{
    Q_OBJECT

private:
    // Handed to managers by pointer. Those managers are locals of a test, so this member outlives
    // them.
    ZirovaCrypto::CryptoManager m_crypto;
    // One key pair serves the whole run; managers get its public half through publicKeyPem() while
    // sign() produces the signatures.
    OpenSslReleaseKey m_releaseKey;

    // A package signed over its canonical text by the openssl program.
    UpdatePackage opensslSigned(const UpdatePackage& package)
    {
        UpdatePackage signedPackage = package;
        // The text is taken before the signature members are filled in, while a verifier starts
        // from the finished package. Both reach the same text only because the package signature
        // is not part of it.
        const QString text = CanonicalManifest::text(package);
        signedPackage.signature.signature = m_releaseKey.sign(text);
        signedPackage.signature.publicKeyId = QStringLiteral("release-test");
        signedPackage.signature.algorithm = QStringLiteral("SHA256withRSA");
        signedPackage.signature.timestamp = QDateTime::currentDateTimeUtc();
        // Must be the hash of the same text that was signed. A test that signs some other text has
        // to replace this value too.
        signedPackage.signature.dataHash = m_crypto.sha256Hash(text);
        return signedPackage;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in initTestCase() keeps Qt Test from running the other tests, so without
        // openssl there is one clear message instead of many failed signature checks.
        QVERIFY2(m_releaseKey.isValid(), "the openssl program is needed to make a release key");
    }

    void sidecarLoading_data()
    {
        QTest::addColumn<QJsonObject>("sidecar");
        QTest::addColumn<bool>("needsVersionJson");
        QTest::addColumn<int>("manifestFiles");
        QTest::addColumn<QString>("staleWarning"); // what the warning says differs; empty: no warning
        const AppVersion compiled = VersionManager::compiledVersion();
        // Copies the whole compiled version, build hash included, and then raises the patch
        // number, giving a version that differs in its numbers alone.
        AppVersion next = compiled;
        next.patch += 1;
        // The manifest holds one entry, so manifestFiles tells the outcomes apart: 1 when the
        // sidecar is accepted, 0 when it is refused or has no list.
        const QJsonObject signatures { { "manifestSignature", signatureJson("k") },
            { "releaseSignature", signatureJson("k") },
            { "precomputedManifest", QJsonArray { QJsonObject { { "filename", "a" } } } } };
        QTest::newRow("matching and signed") << with(ownIdentity(), signatures) << false << 1 << QString();
        // A sidecar that fits this build but has no signatures is not stale, so it causes no
        // warning; it still leaves the manager in need of a signed one.
        QTest::newRow("matching without signatures") << ownIdentity() << true << 0 << QString();
        // One wrong identity member discards all signing data: the signatures are ignored and the
        // manifest stays empty, although both are well formed.
        QTest::newRow("another build") << with(with(ownIdentity(), signatures), { { "buildHash", "Release_other" } })
                                       << true << 0
                                       << QStringLiteral("the build hash Release_other (not %1)").arg(compiled.buildHash);
        // The hashes agree here: the warning names the numbers, not a hash "mismatch".
        QTest::newRow("same build name, other numbers")
            << with(with(ownIdentity(), signatures), { { "patch", next.patch } }) << true << 0
            << QStringLiteral("the version %1 (not %2)").arg(next.toString(), compiled.toString());
        // A string where an object is expected counts as no signature. The identity matches, so
        // this is not reported as stale.
        QTest::newRow("signature member of the wrong type")
            << with(ownIdentity(), { { "manifestSignature", "text" } }) << true << 0 << QString();
    }

    void sidecarLoading()
    {
        QFETCH(QJsonObject, sidecar);
        QFETCH(QString, staleWarning);
        QTemporaryDir directory;
        writeSidecar(directory.path(), sidecar);
        // The expectation has to be registered before the manager exists, because the constructor
        // reads the sidecar and warns. Qt Test also fails the test if a registered message never
        // arrives.
        if (!staleWarning.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg,
                qPrintable(QStringLiteral("[VersionManager] ✗ version.json is STALE — it is written for ") + staleWarning));
        }
        const VersionManager manager(directory.path(), nullptr);
        // QTEST compares with the column of the given name in the current row, which is why these
        // two columns are not fetched above. The types must agree, hence the cast to int below.
        QTEST(manager.needsVersionJson(), "needsVersionJson");
        QTEST(int(manager.getCurrentVersion().precomputedManifest.size()), "manifestFiles");
        // The compiled-in identity always wins over the file's.
        QCOMPARE(manager.getCurrentVersion().toString(), VersionManager::compiledVersion().toString());
        QCOMPARE(manager.getCurrentVersion().buildHash, VersionManager::compiledVersion().buildHash);
    }

    void missingOrBrokenSidecarKeepsCompiledIdentity()
    {
        QTemporaryDir directory;
        VersionManager absent(directory.path(), nullptr);
        QVERIFY(absent.needsVersionJson());
        // With no file to read, reload reports false and the manager stays usable.
        QVERIFY(!absent.reloadFromVersionJson());
        QVERIFY(ZirovaTest::writeFileBytes(directory.filePath(QStringLiteral("version.json")), "{ not json"));
        // A second manager is needed because this part is about the constructor meeting unreadable
        // JSON, not about a reload.
        const VersionManager broken(directory.path(), nullptr);
        QVERIFY(broken.needsVersionJson());
        QCOMPARE(broken.getCurrentVersion().buildHash, VersionManager::compiledVersion().buildHash);
    }

    void reloadTakesOnlyMatchingSigningData()
    {
        QTemporaryDir directory;
        // Created while the folder is empty, so whatever it holds later came in through a reload.
        // The steps below share this manager and build on each other; their order matters.
        VersionManager manager(directory.path(), nullptr);
        QVERIFY(manager.needsVersionJson());

        // Another version of the same build name is refused.
        writeSidecar(directory.path(),
            with(ownIdentity(),
                { { "patch", VersionManager::compiledVersion().patch + 1 }, { "manifestSignature", signatureJson("k") } }));
        // The refused sidecar carried a manifest signature, so the next check also shows that
        // nothing of it was kept.
        QVERIFY(!manager.reloadFromVersionJson());
        QVERIFY(manager.needsVersionJson());

        // Only a date and a signature text: copied, but no signing data came in.
        writeSidecar(directory.path(),
            with(ownIdentity(), { { "releaseDate", "2026-11-03T08:30:00Z" }, { "signature", "sig-text" } }));
        // The result tells whether signing data arrived, not whether anything changed: it is false
        // here although both members below were taken over. The "signature" text is a separate
        // member from "manifestSignature" and does not count as signing data.
        QVERIFY(!manager.reloadFromVersionJson());
        QCOMPARE(manager.getCurrentVersion().signature, QStringLiteral("sig-text"));
        QVERIFY(manager.getCurrentVersion().releaseDate.isValid());

        writeSidecar(directory.path(),
            with(ownIdentity(),
                { { "manifestSignature", signatureJson("k") },
                    { "precomputedManifest", QJsonArray { QJsonObject { { "filename", "a" } }, QJsonObject {} } } }));
        // A manifest signature is enough here without a releaseSignature. The empty object in the
        // list is kept as an entry, which makes the size 2.
        QVERIFY(manager.reloadFromVersionJson());
        QVERIFY(!manager.needsVersionJson());
        QCOMPARE(manager.getCurrentVersion().precomputedManifest.size(), 2);

        // An empty list replaces the old one.
        writeSidecar(directory.path(), with(ownIdentity(), { { "precomputedManifest", QJsonArray {} } }));
        // The sidecar has no signature this time. The presence of the list, even an empty one, is
        // what makes the reload succeed.
        QVERIFY(manager.reloadFromVersionJson());
        QVERIFY(manager.getCurrentVersion().precomputedManifest.isEmpty());
    }

    void updateAvailability_data()
    {
        const AppVersion current = VersionManager::compiledVersion();
        // One day after this build's own date, so the rows using it are newer by date whatever
        // their version numbers say.
        const QDateTime later = current.buildDate.addDays(1);
        QTest::addColumn<AppVersion>("remote");
        QTest::addColumn<QString>("track");
        QTest::addColumn<bool>("update");
        // version() leaves the build date invalid unless one is given, so in this row the numbers
        // alone decide.
        QTest::newRow("higher patch, no track")
            << version(current.major, current.minor, current.patch + 1) << QString() << true;
        QTest::newRow("higher major, release")
            << version(current.major + 1, 0, 0) << QStringLiteral("RELEASE") << true;
        // On the release track a newer build of the same version is no update; the two rows after
        // this one show the build date deciding on the testing and debug tracks, even for a lower
        // version number.
        QTest::newRow("same version, later build, release")
            << version(current.major, current.minor, current.patch, later) << QStringLiteral("RELEASE") << false;
        QTest::newRow("same version, later build, testing in lower case")
            << version(current.major, current.minor, current.patch, later) << QStringLiteral("testing") << true;
        QTest::newRow("lower version, later build, debug")
            << version(0, 0, 1, later) << QStringLiteral("DEBUG") << true;
        QTest::newRow("same version, earlier build, debug")
            << version(current.major, current.minor, current.patch, current.buildDate.addDays(-1))
            << QStringLiteral("DEBUG") << false;
        // An invalid build date must not count as newer, or a package without a date would be
        // offered again and again on this track.
        QTest::newRow("same version, no build date, debug")
            << version(current.major, current.minor, current.patch) << QStringLiteral("DEBUG") << false;
        QTest::newRow("lower version, no track") << version(0, 0, 9) << QString() << false;
    }

    void updateAvailability()
    {
        QFETCH(AppVersion, remote);
        QFETCH(QString, track);
        QTemporaryDir directory;
        // The folder is empty, so the comparison runs against the compiled-in version with no
        // sidecar involved.
        const VersionManager manager(directory.path(), nullptr);
        QTEST(manager.isUpdateAvailable(remote, track), "update");
    }

    void inclusionRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("includeDebug");
        QTest::addColumn<bool>("included");
        QTest::newRow("plain file") << "zirova" << false << true;
        QTest::newRow("qt.conf under a folder") << "platforms/qt.conf" << false << false;
        QTest::newRow("logs folder") << "logs/today.txt" << false << false;
        // Folder rules match part of a path, not whole folder names: "dialogs/" contains "logs/".
        // A new folder whose name happens to contain such a word would drop out of the manifest as
        // well.
        QTest::newRow("dialogs matches logs") << "dialogs/about.ui" << false << false;
        QTest::newRow("templates matches temp") << "templates/a.html" << false << false;
        QTest::newRow("system dll in capitals") << "QT6CORE.DLL" << false << false;
        QTest::newRow("debug symbols without debug") << "zirova.debug" << false << false;
        QTest::newRow("debug symbols with debug") << "zirova.debug" << true << true;
        // Under third_party, programs are left out and libraries stay. The extension is compared
        // without regard to case, as lib.DLL shows, but the folder name is not, so Third_Party
        // escapes the rule.
        QTest::newRow("third_party executable") << "third_party/tool.exe" << false << false;
        QTest::newRow("third_party library") << "third_party/lib.DLL" << false << true;
        QTest::newRow("Third_Party respects case") << "Third_Party/tool.exe" << false << true;
        // The tests folder rule applies when something stands before the folder, while the
        // Makefile rule below works the other way round and applies to the top level alone.
        QTest::newRow("top-level tests folder") << "tests/run.exe" << false << true;
        QTest::newRow("nested tests folder") << "x/tests/run.exe" << false << false;
        QTest::newRow("nested Makefile") << "sub/Makefile" << false << true;
        QTest::newRow("top-level Makefile") << "Makefile" << false << false;
        QTest::newRow("logging text") << "network_logging.txt" << false << false;
        QTest::newRow("logging config") << "logging.cfg" << false << true;
        QTest::newRow("CMake anywhere") << "build/cmake_install.cmake" << false << false;
        QTest::newRow("test binaries at the top") << "TST_foo" << false << false;
        QTest::newRow("object files") << "a.o" << false << false;
    }

    void inclusionRules()
    {
        QFETCH(QString, path);
        QFETCH(bool, includeDebug);
        QFETCH(bool, included);
        // A file has to pass both checks, so a row expecting false does not say which of the two
        // turned the file away.
        QCOMPARE(!VersionManager::isSystemFile(path) && VersionManager::shouldIncludeFile(path, includeDebug), included);
    }

    void manifestOfADirectory()
    {
        QTemporaryDir directory;
        const QString root = directory.path();
        writeFile(root + "/Setup.EXE", "installer");
        writeFile(root + "/readme.md", "hello");
        // 3145735 bytes: large, and not a multiple of any usual block size, so hashing in blocks
        // would have to deal with a short last block.
        writeFile(root + "/lib/libz.so", QByteArray(3 * 1024 * 1024 + 7, 'z'));
        // From here on come the entries that a normal manifest must leave out: a log folder, a
        // hidden folder, debug symbols and a symbolic link to a file that is itself included.
        writeFile(root + "/logs/run.log", "x");
        writeFile(root + "/.hidden/secret", "x");
        writeFile(root + "/zirova.debug", "symbols");
        QVERIFY(QFile::link(root + "/readme.md", root + "/link.md"));

        VersionManager manager(root, nullptr);
        // Keyed by file name, so the checks below do not depend on the order in which the folder
        // is walked.
        QHash<QString, FileManifest> entries;
        for (const FileManifest& entry : manager.generateManifest(root)) {
            entries.insert(entry.filename, entry);
        }
        QCOMPARE(QSet<QString>(entries.keyBegin(), entries.keyEnd()),
            QSet<QString>({ "Setup.EXE", "readme.md", "lib/libz.so" }));
        // The flags follow from the name, not the content: these bytes are plain text, and the
        // capital .EXE is still recognised.
        QVERIFY(entries.value("Setup.EXE").isExecutable && entries.value("Setup.EXE").isRequired);
        QVERIFY(!entries.value("readme.md").isExecutable && !entries.value("readme.md").isRequired);
        QCOMPARE(entries.value("lib/libz.so").size, qint64(3 * 1024 * 1024 + 7));
        // toHex() gives lower-case digits, so this also fixes the letter case of manifest hashes,
        // which matters because getChangedFiles() compares them exactly.
        QCOMPARE(entries.value("lib/libz.so").hash,
            QString::fromLatin1(
                QCryptographicHash::hash(QByteArray(3 * 1024 * 1024 + 7, 'z'), QCryptographicHash::Sha256).toHex()));
        // The three files from above plus zirova.debug. Asking for debug files does not let in the
        // log, the hidden file or the link.
        QVERIFY(manager.generateManifest(root, true).size() == 4);
        // A missing folder or file gives an empty result, so callers have to check for emptiness
        // themselves.
        QVERIFY(manager.generateManifest(root + "/missing").isEmpty());
        QVERIFY(VersionManager::generateFileHash(root + "/missing").isEmpty());
    }

    void changedFiles()
    {
        const QString hash(64, QLatin1Char('a'));
        // "twice" is listed first with an outdated hash and then with the current one, to settle
        // which of two local entries with the same name counts.
        const QList<FileManifest> local = { { "same", hash, 1, false, false }, { "case", hash, 1, false, false },
            { "empty", QString(), 1, false, false }, { "onlyLocal", hash, 1, false, false },
            { "twice", "old", 1, false, false }, { "twice", hash, 1, false, false } };
        const QList<FileManifest> remote = { { "same", hash, 999, true, true },
            { "case", hash.toUpper(), 1, false, false }, { "empty", QString(), 1, false, false },
            { "new", hash, 5, true, false }, { "twice", hash, 1, false, false } };
        QStringList changed;
        for (const FileManifest& file : VersionManager::getChangedFiles(local, remote)) {
            changed.append(file.filename);
        }
        // "same" is left out because the hashes agree, although size and flags differ. "case"
        // counts as changed since upper and lower case are not treated as equal, and "empty"
        // because two missing hashes prove nothing. "twice" is unchanged as the later local entry
        // wins, and "onlyLocal" is not reported, so files gone from the remote side do not show up
        // here.
        QCOMPARE(changed, QStringList({ "case", "empty", "new" }));
        QCOMPARE(VersionManager::getChangedFiles(local, remote).at(2).size, 5);
    }

    void canonicalTextShape()
    {
        // The executable flag and the version's own signature text are set so that the checks
        // below can find the first in the signed text and miss the second.
        UpdatePackage package = samplePackage();
        package.files.first().isExecutable = true;
        package.version.signature = QStringLiteral("never signed");
        const QString text = CanonicalManifest::text(package);
        // No spaces, and members in alphabetical order. Signer and verifier each build this text
        // themselves, so a single differing byte would make a valid signature fail.
        QVERIFY(text.startsWith(QLatin1String("{\"files\":[{\"filename\":\"zirova\",\"hash\":\"")));
        // The flags the installer acts on are signed with the file they describe.
        QVERIFY(text.contains(QLatin1String("\"isExecutable\":true,\"isRequired\":false,\"size\":")));
        // The sample dates carry milliseconds (08:30:00.000Z); the text drops them and keeps whole
        // seconds in UTC.
        QVERIFY(text.contains(QLatin1String("\"releaseDate\":\"2026-11-03T08:30:00Z\",\"releaseNotes\":\"Schnellere")));
        QVERIFY(text.endsWith(QLatin1String(
            "\"version\":{\"buildDate\":\"2026-11-02T10:00:00Z\",\"buildHash\":\"Release_next\",\"major\":0,\"minor\":1,\"patch\":7}}")));
        QVERIFY(text.contains(QStringLiteral("Übertragung")));
        QVERIFY(!text.contains(QLatin1String("never signed")));
    }

    void opensslSignatureVerifiesInCode()
    {
        // No install folder is given: checking a signature needs just the cryptography and the
        // release public key set below.
        VersionManager manager(QString(), nullptr);
        manager.setCryptoManager(&m_crypto);
        manager.setReleasePublicKey(m_releaseKey.publicKeyPem());
        QVERIFY(manager.verifyManifestSignature(opensslSigned(samplePackage())));
    }

    void codeSignatureVerifiesInOpenssl()
    {
        VersionManager manager(QString(), nullptr);
        manager.setCryptoManager(&m_crypto);
        ZirovaCrypto::KeyPair pair = ZirovaTest::fixtureKeyPair(QStringLiteral("alice"));
        // Signing uses the key pair and verification uses the public key. They are set separately,
        // so both calls are needed for a manager that does both.
        manager.setReleaseKeyPair(pair);
        manager.setReleasePublicKey(pair.publicKey);
        const UpdatePackage package = samplePackage();
        const ZirovaCrypto::DigitalSignature signature = manager.signManifest(package);
        QVERIFY(signature.isValid());
        // openssl checks against its own key file, so hand it alice's public key for this one.
        QTemporaryDir keyDirectory;
        const QString publicKeyPath = keyDirectory.filePath("alice.pem");
        const QString textPath = keyDirectory.filePath("text");
        const QString signaturePath = keyDirectory.filePath("sig");
        QVERIFY(ZirovaTest::writeFileBytes(publicKeyPath, pair.publicKey.toUtf8()));
        // Exactly the canonical text in UTF-8, with no newline added, because openssl hashes the
        // file byte for byte.
        QVERIFY(ZirovaTest::writeFileBytes(textPath, CanonicalManifest::text(package).toUtf8()));
        // The package carries the signature as Base64 text, while openssl expects the raw bytes.
        QVERIFY(ZirovaTest::writeFileBytes(signaturePath, QByteArray::fromBase64(signature.signature.toLatin1())));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            { "dgst", "-sha256", "-verify", publicKeyPath, "-signature", signaturePath, textPath });
        // Waits up to 30 seconds. The result is also false when the program could not be started.
        QVERIFY(openssl.waitForFinished(30000));
        // openssl ends with 0 when the signature fits and with a non-zero code when it does not.
        QCOMPARE(openssl.exitCode(), 0);

        // And the package signed by the tooling passes the node's own check.
        UpdatePackage signedPackage = package;
        signedPackage.signature = signature;
        QVERIFY(manager.verifyManifestSignature(signedPackage));
    }

    // The numbers select a case in the switch of verificationRefusals(). A new row needs a case of
    // its own; without one the package stays intact, verifies, and the row fails.
    void verificationRefusals_data()
    {
        QTest::addColumn<int>("damage");
        QTest::newRow("altered file hash") << 0;
        QTest::newRow("altered notes") << 1;
        QTest::newRow("altered version") << 2;
        QTest::newRow("added file") << 3;
        QTest::newRow("foreign key") << 4;
        QTest::newRow("unsigned") << 5;
        QTest::newRow("indented text signed") << 6;
        QTest::newRow("no release key") << 7;
        QTest::newRow("no cryptography") << 8;
        QTest::newRow("data file made executable") << 9;
        QTest::newRow("required flag changed") << 10;
    }

    void verificationRefusals()
    {
        QFETCH(int, damage);
        VersionManager manager(QString(), nullptr);
        manager.setCryptoManager(&m_crypto);
        manager.setReleasePublicKey(m_releaseKey.publicKeyPem());
        UpdatePackage package = opensslSigned(samplePackage());
        // Proves that the package is accepted before the damage, so the refusal at the end comes
        // from the one change made in the switch.
        QVERIFY(manager.verifyManifestSignature(package));
        switch (damage) {
        case 0:
            package.files[1].hash[0] = QLatin1Char('c');
            break;
        case 1:
            package.releaseNotes += QLatin1Char('!');
            break;
        case 2:
            package.version.patch += 1;
            break;
        case 3:
            package.files.append(FileManifest { "evil.so", QString(64, QLatin1Char('e')), 1, false, false });
            break;
        // The package is untouched here; the manager is given a valid public key that belongs to
        // somebody else.
        case 4:
            manager.setReleasePublicKey(ZirovaTest::fixturePublicKey(QStringLiteral("bob")));
            break;
        case 5:
            package.signature = ZirovaCrypto::DigitalSignature();
            break;
        case 6: {
            // The indented text has the same JSON content and differs in white space alone.
            // Signature and data hash are both renewed for it, so they agree with each other, but
            // not with the compact text that the verifier builds from the package.
            const QString text = CanonicalManifest::text(package);
            const QString indented
                = QString::fromUtf8(QJsonDocument::fromJson(text.toUtf8()).toJson(QJsonDocument::Indented));
            package.signature.signature = m_releaseKey.sign(indented);
            package.signature.dataHash = m_crypto.sha256Hash(indented);
            break;
        }
        case 7:
            manager.setReleasePublicKey(QString());
            break;
        // Without cryptography nothing can be checked, and this has to end in a refusal, not in
        // acceptance.
        case 8:
            manager.setCryptoManager(nullptr);
            break;
        // Turns the flag of lib/libz.so from false to true. Name, hash and size stay the same, so
        // the refusal depends on the flags being part of the signed text.
        case 9:
            package.files[1].isExecutable = !package.files[1].isExecutable;
            break;
        case 10:
            package.files[0].isRequired = !package.files[0].isRequired;
            break;
        }
        QVERIFY(!manager.verifyManifestSignature(package));
    }

    void packageValidation()
    {
        VersionManager manager(QString(), nullptr);
        manager.setCryptoManager(&m_crypto);
        manager.setReleasePublicKey(m_releaseKey.publicKeyPem());
        UpdatePackage package = opensslSigned(samplePackage());
        // Returns a changed copy, so each check starts from the same signed package. The key id is
        // outside the canonical text, which means changing it leaves the signature itself valid
        // and the results below turn on the id.
        const auto withKeyId = [&package](const QString& keyId) {
            UpdatePackage copy = package;
            copy.signature.publicKeyId = keyId;
            return copy;
        };
        QVERIFY(manager.validateUpdatePackage(withKeyId(QStringLiteral("zadadevar-izedidaz"))));
        // The capital letter shows that the id is matched without regard to case.
        QVERIFY(manager.validateUpdatePackage(withKeyId(QStringLiteral("Official-2026"))));
        QVERIFY(manager.validateUpdatePackage(withKeyId(QStringLiteral("release-2026"))));
        // Starting with "release" is not enough: this id is refused while release-2026 is
        // accepted.
        QVERIFY(!manager.validateUpdatePackage(withKeyId(QStringLiteral("release-dev"))));
        QVERIFY(!manager.validateUpdatePackage(withKeyId(QStringLiteral("someone"))));
        UpdatePackage empty = withKeyId(QStringLiteral("release"));
        // The file list is part of the canonical text, so emptying it also means that the old
        // signature no longer fits.
        empty.files.clear();
        QVERIFY(!manager.validateUpdatePackage(empty));
    }

    void unsignedToolingPackage()
    {
        QTemporaryDir directory;
        writeFile(directory.filePath("a"), "1");
        VersionManager manager(directory.path(), nullptr);
        // No release key pair was set, so the package comes back complete but unsigned.
        const UpdatePackage first = manager.generateUpdatePackage(directory.path());
        QVERIFY(!first.signature.isValid());
        // The generated package proposes the next patch number after this build, with no input
        // from the caller.
        QCOMPARE(first.version.patch, VersionManager::compiledVersion().patch + 1);
        QCOMPARE(first.files.size(), 1);
        // The build hash is the first 16 hex digits of a SHA-256 over the file hashes. The input
        // is their hex text, here the 64 characters of a single file, not the 32 raw bytes.
        QCOMPARE(first.version.buildHash,
            QString::fromLatin1(QCryptographicHash::hash(first.files.first().hash.toUtf8(), QCryptographicHash::Sha256)
                                    .toHex()
                                    .left(16)));
        // The same files give the same build hash again, so nothing like the time of the call may
        // go into it.
        QCOMPARE(manager.generateUpdatePackage(directory.path()).version.buildHash, first.version.buildHash);
        // A missing folder yields no files, and the build hash becomes that of empty input, not an
        // empty string.
        const UpdatePackage none = manager.generateUpdatePackage(directory.filePath("missing"));
        QCOMPARE(none.version.buildHash,
            QString::fromLatin1(QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256).toHex().left(16)));
    }

    void installerLookup()
    {
        QTemporaryDir root;
        const QString application = root.filePath("app/bin");
        // Lies in a folder below the application and is named in capitals, so finding it needs a
        // search downwards that ignores case.
        writeFile(application + "/Release/ZIROVANET_SETUP_2.EXE", "below");
        QVERIFY(VersionManager(application, nullptr).findInstallerPath().endsWith("ZIROVANET_SETUP_2.EXE"));
        // Adds a second installer in a folder next to bin. Both now exist, and the checks below
        // expect this one to win over the one in Release.
        writeFile(root.filePath("app/installer/ZirovaNet-Installer-1.exe"), "above");
        const VersionManager manager(application, nullptr);
        QVERIFY(manager.hasInstaller());
        QVERIFY(manager.findInstallerPath().endsWith("app/installer/ZirovaNet-Installer-1.exe"));
        const FileManifest entry = manager.generateInstallerManifest();
        // The entry holds the bare file name without its folder, unlike generateManifest(), which
        // gives paths relative to the root.
        QCOMPARE(entry.filename, QStringLiteral("ZirovaNet-Installer-1.exe"));
        QCOMPARE(entry.size, qint64(5));
        // Setup.EXE in a folder manifest is marked as required; the separate installer entry is
        // executable but not required.
        QVERIFY(entry.isExecutable && !entry.isRequired);
        QVERIFY(!VersionManager(root.filePath("nowhere"), nullptr).hasInstaller());
    }
};

// The test class is declared in a .cpp file, so the code that moc generates for it has to be
// included here, after the class, for its slots and signals to link.
ZIROVA_TEST_GUILESS_MAIN(TestVersionManager)
#include "tst_versionmanager.moc"
