/*
 * Drives the tool manager through looking up, downloading, checking, unpacking and recording a
 * release, using packages built on the spot and a local HTTP server. publish() puts a release
 * document, a package and its signature on the server; manager() points a tool manager at it;
 * ensure() runs one installation to its end and gathers the outcome. Release signatures are
 * checked against alice's fixture key, which initTestCase() stores in the settings. init() empties
 * the tools folder before each test and each data row, while the server and its request counts
 * carry on throughout.
 */
#include "core/releasekeyconfig.h"
#include "localhttpserver.h"
#include "overlay/thirdpartytoolmanager.h"
#include "overlay/toolpackagesignature.h"
#include "platform/disksync.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

const QString ToolId = QStringLiteral("yggdrasil");

// A Debian package holding the two executables (small scripts) and a maintainer script that
// would leave a marker if anything ran it.
QByteArray buildPackage(const QString& version, const QString& marker, const QByteArray& filler = QByteArray(),
    const QString& compression = QStringLiteral("none"), bool controlToolRuns = true)
{
    // The tree and the finished package live in this folder, which is removed on return; that is
    // why the package is handed back as bytes.
    QTemporaryDir root;
    const QDir tree(root.filePath("tree"));
    tree.mkpath("DEBIAN");
    tree.mkpath("usr/sbin");
    ZirovaTest::writeFileBytes(tree.filePath("DEBIAN/control"),
        QStringLiteral("Package: yggdrasil\nVersion: %1\nArchitecture: amd64\nMaintainer: Test <t@example.org>\n"
                       "Description: test package\n")
            .arg(version)
            .toUtf8());
    // The marker file is how the tests notice a maintainer script being run: installing must only
    // unpack files, so the marker must never appear.
    ZirovaTest::writeFileBytes(tree.filePath("DEBIAN/postinst"), "#!/bin/sh\ntouch " + marker.toUtf8() + "\n");
    for (const char* name : { "usr/sbin/yggdrasil", "usr/sbin/yggdrasilctl" }) {
        ZirovaTest::writeFileBytes(tree.filePath(name), "#!/bin/sh\necho " + version.toUtf8() + "\n");
    }
    // dpkg-deb records these modes in the package, so they decide whether the unpacked files can
    // be run; it also refuses a maintainer script that is not executable.
    for (const char* name : { "DEBIAN/postinst", "usr/sbin/yggdrasil", "usr/sbin/yggdrasilctl" }) {
        QFile::setPermissions(tree.filePath(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                | QFileDevice::ExeOther);
    }
    // Takes the execute bit from one of the two tools only, for a package that is complete and
    // well formed but of no use once installed.
    if (!controlToolRuns) {
        QFile::setPermissions(tree.filePath("usr/sbin/yggdrasilctl"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    if (!filler.isEmpty()) {
        ZirovaTest::writeFileBytes(tree.filePath("usr/sbin/payload.bin"), filler);
    }
    const QString output = root.filePath("package.deb");
    QProcess build;
    // --root-owner-group records root as the owner of the files without the test having to run as
    // root; -Z chooses the compression of the archive members.
    build.start("dpkg-deb", { "--root-owner-group", "-Z" + compression, "-b", tree.path(), output });
    // On failure the result is empty, which callers check, so a missing dpkg-deb shows up as a
    // failed test and not as a strange package.
    if (!build.waitForFinished(60000) || build.exitCode() != 0) {
        qWarning() << build.readAllStandardError();
        return {};
    }
    return ZirovaTest::readFileBytes(output);
}

// Signs a statement that ties the bytes to a tool, a version, a file name and a size. The signer
// picks the fixture key: alice's is the one accepted as the release key, so a statement signed by
// bob is well formed but must be refused.
QByteArray signatureFor(const QByteArray& package, const QString& file, const QString& version, const QString& signer)
{
    ToolPackageSignature facts;
    facts.toolId = ToolId;
    facts.version = version;
    facts.file = file;
    facts.sha256 = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    facts.size = package.size();
    return facts.sign(ZirovaTest::fixtureKeyPair(signer));
}

// Used for the asset in the release document, the path on the server and the signed statement
// alike, so the three cannot drift apart.
QString assetName(const QString& version)
{
    return QStringLiteral("yggdrasil-%1-amd64.deb").arg(version);
}

} // namespace

class TestThirdPartyToolManager : public QObject
{
    Q_OBJECT

    LocalHttpServer m_server;
    QString m_marker;
    // Packages by version. Each is built once and reused, so every test that names a version works
    // with the same bytes.
    QHash<QString, QByteArray> m_packages;

    // Publishes a release: its document, its package and (unless told otherwise) its signature.
    void publish(const QString& version, const QByteArray& package, const QByteArray& signature)
    {
        const QString name = assetName(version);
        QJsonArray assets { QJsonObject { { "name", name }, { "browser_download_url", m_server.url("/" + name) } } };
        // isNull() and not isEmpty(): passing QByteArray() is how a test leaves the signature out
        // of the release altogether.
        if (!signature.isNull()) {
            assets.append(QJsonObject { { "name", name + ".sig" }, { "browser_download_url", m_server.url("/" + name + ".sig") } });
            m_server.setBody("/" + name + ".sig", signature);
        }
        m_server.setBody("/" + name, package);
        // There is one release document, so each call replaces the release published before it.
        // The tag carries a leading v that the manager has to strip: "v0.4.7" is reported as
        // 0.4.7.
        m_server.setBody("/release", QJsonDocument(QJsonObject { { "tag_name", "v" + version }, { "assets", assets } }).toJson());
    }

    void publishGood(const QString& version)
    {
        const QByteArray package = packageOf(version);
        publish(version, package, signatureFor(package, assetName(version), version, "alice"));
    }

    QByteArray packageOf(const QString& version)
    {
        if (!m_packages.contains(version)) {
            m_packages.insert(version, buildPackage(version, m_marker));
        }
        return m_packages.value(version);
    }

    std::unique_ptr<ThirdPartyToolManager> manager()
    {
        auto tools = std::make_unique<ThirdPartyToolManager>();
        // Without this, a yggdrasil installed on the test machine would be taken and nothing would
        // be downloaded.
        tools->setSystemSearchPaths({});
        tools->setMetadataUrl(ToolId, m_server.url("/release"));
        return tools;
    }

    // Runs one ensure to its end: the status texts and the error, if any.
    bool ensure(ThirdPartyToolManager& tools, QStringList* statuses = nullptr, QString* error = nullptr)
    {
        // The spies are attached before the call because a result can be signalled while
        // ensureToolInstalled() is still running.
        QSignalSpy status(&tools, &ThirdPartyToolManager::toolStatusChanged);
        QSignalSpy ready(&tools, &ThirdPartyToolManager::toolReady);
        QSignalSpy errors(&tools, &ThirdPartyToolManager::toolError);
        tools.ensureToolInstalled(ToolId);
        // Either signal ends the wait. After 30 seconds without one the function returns false and
        // leaves the caller's lists and error text untouched.
        if (!QTest::qWaitFor([&] { return !ready.isEmpty() || !errors.isEmpty(); }, 30000)) {
            return false;
        }
        QTest::qWait(100); // a second report would show here
        if (statuses) {
            for (const QList<QVariant>& arguments : status) {
                statuses->append(arguments.at(1).toString());
            }
        }
        if (error) {
            *error = errors.isEmpty() ? QString() : errors.first().at(1).toString();
            // More than one error replaces the message itself, so a test that looks for a
            // particular text fails on a repeated report as well.
            if (errors.size() > 1) {
                *error = QStringLiteral("reported %1 times").arg(errors.size());
            }
        }
        // Success means exactly one ready signal and no error at all.
        return errors.isEmpty() && ready.size() == 1;
    }

    // A short-lived manager is asked for its folder, so the tests follow the manager's own choice
    // of location.
    QString toolsRoot() const { return ThirdPartyToolManager().toolsRoot(); }

    // Release 0.4.7, installed by a manager of its own, for a later one to replace.
    bool installEarlierRelease()
    {
        publishGood("0.4.7");
        // The manager is gone when this returns, so a later one can know of 0.4.7 only from what
        // was written to disk.
        auto first = manager();
        return ensure(*first);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        m_marker = QDir::temp().filePath("maintainer-script-ran");
        // Makes alice's public key the release key. It has to be stored before any manager checks
        // a signature.
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), ZirovaTest::fixturePublicKey("alice"));
        // Builds the first package early, so trouble with dpkg-deb stops the whole run here and
        // not in the middle of a test.
        QVERIFY(!packageOf("0.4.7").isEmpty());
    }

    void init()
    {
        // Removes installations, cache and state file together, so that no test starts from
        // another's installed version.
        QDir(toolsRoot()).removeRecursively();
        QFile::remove(m_marker);
    }

    void installsFromTheLocalServerInOrder()
    {
        publishGood("0.4.7");
        auto tools = manager();
        QSignalSpy progress(tools.get(), &ThirdPartyToolManager::toolDownloadProgress);
        QStringList statuses;
        QString error;
        QVERIFY2(ensure(*tools, &statuses, &error), qPrintable(error));
        // The full list is compared, so an extra, missing or misplaced status fails the test. The
        // order also shows that installing begins only after the download is complete.
        QCOMPARE(statuses,
            (QStringList { "Checking latest release for Yggdrasil Overlay...", "Latest Yggdrasil Overlay release: 0.4.7",
                "Downloading Yggdrasil Overlay from " + m_server.url("/" + assetName("0.4.7")) + "...",
                "Download complete for Yggdrasil Overlay; installing...", "Installed Yggdrasil Overlay 0.4.7" }));
        QVERIFY(!progress.isEmpty());
        QVERIFY(tools->isToolReady(ToolId));
        QCOMPARE(tools->installedVersion(ToolId), QStringLiteral("0.4.7"));
        const QString daemon = tools->binaryPath(ToolId, "daemon");
        // Each version has a folder of its own below the tool's id, which lets a newer release be
        // unpacked without touching the installed one.
        QVERIFY(daemon.startsWith(QDir(toolsRoot()).filePath("yggdrasil/0.4.7/")));
        QVERIFY(QFileInfo(daemon).isExecutable());
        QVERIFY(!QFile::exists(m_marker));
        // The downloaded package is deleted once it has been installed.
        QVERIFY(QDir(QDir(toolsRoot()).filePath("cache")).isEmpty());

        // A later run finds the installation in the state file and only looks the release up.
        auto later = manager();
        QCOMPARE(later->binaryPath(ToolId, "daemon"), daemon);
        QStringList again;
        QVERIFY(ensure(*later, &again));
        // Two statuses, the check and the release found: the version matches the installed one, so
        // the download and install steps are not reached.
        QCOMPARE(again.size(), 2);
        // The total is 1 over the whole run, which holds because this is the first test to
        // download 0.4.7. Tests further down compare with a count taken beforehand.
        QCOMPARE(m_server.requestCount("/" + assetName("0.4.7")), 1);
    }

    // Whatever goes wrong with a newer release: one clear error, nothing unpacked or run,
    // no file left in the cache, and the earlier installation still ready.
    void refusedReleasesLeaveTheEarlierInstall_data()
    {
        // Every row ends the same way, in one error containing the given text. The fault column is
        // what the test function uses to choose how to spoil the release.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("tampered package") << "tampered" << "does not match its signed SHA-256";
        QTest::newRow("signed with another key") << "wrong key" << "does not match the release key";
        QTest::newRow("no signature") << "unsigned" << "offers no signature";
        QTest::newRow("unsigned statement") << "no signature member" << "is not signed";
        QTest::newRow("older release") << "older" << "older than the installed version";
        QTest::newRow("server error") << "server error" << "Download failed";
        QTest::newRow("cut-off download") << "cut off" << "Download failed";
        QTest::newRow("silent server") << "stalled" << "no data arrived for 0.5 seconds";
        QTest::newRow("full disk") << "full disk" << "could not be written";
        QTest::newRow("broken release document") << "bad document" << "Invalid release metadata";
        QTest::newRow("signed package with a link out") << "hostile" << "points outside the install folder";
        QTest::newRow("signed package cut short") << "damaged" << "damaged";
        QTest::newRow("signed package whose tool cannot run") << "not executable" << "is missing yggdrasilctl";
    }

    void refusedReleasesLeaveTheEarlierInstall()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QVERIFY(installEarlierRelease());
        // 0.4.6 lies below the installed 0.4.7 and must be refused as a step back, although it is
        // correctly signed. Every other fault uses 0.4.8, which would be installed if nothing were
        // wrong with it.
        const QString version = fault == QLatin1String("older") ? QStringLiteral("0.4.6") : QStringLiteral("0.4.8");
        const QString name = assetName(version);
        // The reader's refusals come after the digest check: these packages are signed as they are.
        const QString seeds = QStringLiteral(ZIROVA_FIXTURES_DIR "/../fuzz/corpus/debpackage/");
        // Two faults take ready-made broken packages, one is built with a tool that lacks its
        // execute bit, and the rest begin with a good package that is spoiled further down.
        const QByteArray package = fault == QLatin1String("hostile") ? ZirovaTest::readFileBytes(seeds + "bad-link-out.deb")
            : fault == QLatin1String("damaged")                      ? ZirovaTest::readFileBytes(seeds + "bad-truncated.deb")
            : fault == QLatin1String("not executable") ? buildPackage(version, m_marker, {}, QStringLiteral("none"), false)
                                                       : packageOf(version);
        QVERIFY(!package.isEmpty());
        // Made from the package as it is here, before any tampering, so that a changed download no
        // longer agrees with it.
        const QByteArray signature = signatureFor(package, name, version, "alice");
        if (fault == QLatin1String("tampered")) {
            // XOR with a non-zero value is certain to change the byte, and the length stays the
            // same. Only the digest can give this package away, not its size.
            QByteArray changed = package;
            changed[changed.size() / 2] = char(changed.at(changed.size() / 2) ^ 0x55);
            publish(version, changed, signature);
        } else if (fault == QLatin1String("wrong key")) {
            publish(version, package, signatureFor(package, name, version, "bob"));
        } else if (fault == QLatin1String("unsigned")) {
            publish(version, package, QByteArray());
        } else if (fault == QLatin1String("no signature member")) {
            // Everything else in the statement stays correct, so the refusal can rest only on the
            // absent signature.
            QJsonObject statement = QJsonDocument::fromJson(signature).object();
            statement.remove("signature");
            publish(version, package, QJsonDocument(statement).toJson());
        } else if (fault == QLatin1String("server error")) {
            publish(version, package, signature);
            // The route is set after publish(), which has just given the same path a good body;
            // the later setting is the one that counts.
            m_server.setRoute("/" + name, { 500, "broken", -1 });
        } else if (fault == QLatin1String("cut off")) {
            publish(version, package, signature);
            // Only half of the package is sent before the connection ends. What has arrived must
            // be thrown away and not handed on to the check.
            m_server.setRoute("/" + name, { 200, package, package.size() / 2 });
        } else if (fault == QLatin1String("stalled")) {
            publish(version, package, signature);
            // Sends the same half as the cut-off case but then keeps the connection open, so the
            // server never signals an end and only the manager's own timeout can finish the
            // download.
            m_server.setRoute("/" + name, { 200, package, package.size() / 2, true });
        } else if (fault == QLatin1String("full disk")) {
            publish(version, package, signature);
            // init() has removed the tools folder and the cache empties itself after an install,
            // so the folder is made if needed before the link goes in.
            QDir().mkpath(QDir(toolsRoot()).filePath("cache"));
            // Every write to /dev/full fails with "no space left on device". The link has the name
            // under which the package is cached, so the download runs into a full disk without one
            // being needed.
            QVERIFY(QFile::link("/dev/full", QDir(toolsRoot()).filePath("cache/" + name)));
        } else if (fault == QLatin1String("bad document")) {
            // The document breaks off after the first key, so it cannot be parsed and the lookup
            // fails before any package is asked for.
            m_server.setBody("/release", "{\"tag_name\": ");
        } else {
            publish(version, package, signature);
        }

        auto tools = manager();
        if (fault == QLatin1String("stalled")) {
            // Half a second keeps the test short, and it is the source of the "0.5 seconds"
            // expected in the message.
            tools->setTransferTimeoutMs(500);
        }
        QString error;
        QVERIFY(!ensure(*tools, nullptr, &error));
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(tools->isToolReady(ToolId));
        QCOMPARE(tools->installedVersion(ToolId), QStringLiteral("0.4.7"));
        // Neither the final folder nor the working folder with the .unpacking ending may remain,
        // whether the refusal came before or during unpacking.
        QVERIFY(!QDir(QDir(toolsRoot()).filePath("yggdrasil/" + version)).exists());
        QVERIFY(!QFileInfo::exists(QDir(toolsRoot()).filePath("yggdrasil/" + version + ".unpacking")));
        // Holds for the full-disk row too: the link placed in the cache has to be gone like any
        // other partial file.
        QVERIFY(QDir(QDir(toolsRoot()).filePath("cache")).isEmpty());
        QVERIFY(!QFile::exists(m_marker));
        // The checks above asked the manager that saw the failure. A new one reads the state file,
        // which shows that the record on disk still names 0.4.7.
        auto reloaded = manager();
        QCOMPARE(reloaded->installedVersion(ToolId), QStringLiteral("0.4.7"));
    }

    // The package downloads while its signature is fetched: when the signature comes last, the
    // package waits for it, and is installed only when it matches.
    void signatureArrivingAfterThePackage_data()
    {
        QTest::addColumn<bool>("tampered");
        QTest::addColumn<QString>("signer");
        QTest::addColumn<QString>("fault");
        QTest::newRow("good") << false << "alice" << QString();
        QTest::newRow("tampered package") << true << "alice" << "does not match its signed SHA-256";
        QTest::newRow("signed with another key") << false << "bob" << "does not match the release key";
    }

    void signatureArrivingAfterThePackage()
    {
        QFETCH(bool, tampered);
        QFETCH(QString, signer);
        QFETCH(QString, fault);
        const QString version = QStringLiteral("0.5.1");
        const QString name = assetName(version);
        QByteArray package = packageOf(version);
        const QByteArray signature = signatureFor(package, name, version, signer);
        // Changes one byte 100 places before the end and keeps the length, so again the digest
        // alone tells the difference.
        if (tampered) {
            package[package.size() - 100] = char(package.at(package.size() - 100) ^ 0x55);
        }
        publish(version, package, signature);
        // The signature is held back for 300 ms while the package is served at once, so the small
        // local download is done first and has to wait for its verdict.
        m_server.setRoute("/" + name + ".sig", { 200, signature, -1, false, 300 });
        // The three rows share one server and one version, so the count is taken now and the check
        // at the end looks at the increase.
        const int downloads = m_server.requestCount("/" + name);
        auto tools = manager();
        QString error;
        // An empty fault marks the row that is expected to succeed; the other two must end in an
        // error and leave no version folder.
        QCOMPARE(ensure(*tools, nullptr, &error), fault.isEmpty());
        QVERIFY2(error.contains(fault), qPrintable(error));
        QCOMPARE(QDir(QDir(toolsRoot()).filePath("yggdrasil/" + version)).exists(), fault.isEmpty());
        QVERIFY(!QFileInfo::exists(QDir(toolsRoot()).filePath("yggdrasil/" + version + ".unpacking")));
        QVERIFY(QDir(QDir(toolsRoot()).filePath("cache")).isEmpty());
        // Exactly one more request: waiting for the signature must not make the manager fetch the
        // package again.
        QCOMPARE(m_server.requestCount("/" + name), downloads + 1);
    }

    // Whatever dpkg-deb compressed the files with, the same tree is installed, unpacked by the
    // node itself.
    void installsEveryDataCompression_data()
    {
        QTest::addColumn<QString>("compression");
        QTest::newRow("none") << "none";
        QTest::newRow("gzip") << "gzip";
        QTest::newRow("xz") << "xz";
        QTest::newRow("zstd") << "zstd";
    }

    void installsEveryDataCompression()
    {
        QFETCH(QString, compression);
        const QString version = QStringLiteral("0.5.0");
        // 23 bytes repeated 40000 times give 920000 bytes. That is far more than the small
        // scripts, so the unpacker has to handle a file of some length and not only tiny ones.
        const QByteArray filler = QByteArray("payload of the package ").repeated(40000);
        const QByteArray package = buildPackage(version, m_marker, filler, compression);
        QVERIFY(!package.isEmpty());
        // The signature covers the compressed package as built, so each row needs its own although
        // the version is the same.
        publish(version, package, signatureFor(package, assetName(version), version, "alice"));
        auto tools = manager();
        QString error;
        QVERIFY2(ensure(*tools, nullptr, &error), qPrintable(error));
        const QString root = QDir(toolsRoot()).filePath("yggdrasil/" + version);
        QCOMPARE(tools->binaryPath(ToolId, "ctl"), root + "/usr/sbin/yggdrasilctl");
        QVERIFY(QFileInfo(tools->binaryPath(ToolId, "daemon")).isExecutable());
        // Compared byte for byte, so an output that is cut short or has a block out of place would
        // show.
        QCOMPARE(ZirovaTest::readFileBytes(root + "/usr/sbin/payload.bin"), filler);
        QVERIFY(!QFile::exists(m_marker));
        QVERIFY(!QFileInfo::exists(root + ".unpacking"));
        QVERIFY(QDir(QDir(toolsRoot()).filePath("cache")).isEmpty());
    }

    // The unpacked tree reaches the disk whole before the state file names it, whatever the
    // package's compression, so a power loss never leaves a state that names lost files; a tree
    // that cannot be synced is not installed.
    void treeReachesTheDiskBeforeTheStateNamesIt_data()
    {
        QTest::addColumn<QString>("compression");
        QTest::addColumn<bool>("syncFails");
        // Each compression appears with a working sync and with a refused one, since the order of
        // steps must hold in both cases.
        QTest::newRow("uncompressed") << "none" << false;
        QTest::newRow("xz") << "xz" << false;
        QTest::newRow("sync refused, uncompressed") << "none" << true;
        QTest::newRow("sync refused, xz") << "xz" << true;
    }

    void treeReachesTheDiskBeforeTheStateNamesIt()
    {
        QFETCH(QString, compression);
        QFETCH(bool, syncFails);
        // With 0.4.7 in place the state file already exists, and a refused sync has something to
        // fall back on.
        QVERIFY(installEarlierRelease());
        const QString version = QStringLiteral("0.5.2");
        const QByteArray filler = QByteArray("payload of the package ").repeated(40000);
        const QByteArray package = buildPackage(version, m_marker, filler, compression);
        QVERIFY(!package.isEmpty());
        publish(version, package, signatureFor(package, assetName(version), version, "alice"));

        auto tools = manager();
        const QString statePath = tools->stateFilePath();
        QStringList synced;
        bool stateNamedTheTree = false;
        QByteArray payloadWhenSynced;
        bool executablesWhenSynced = false;
        // The hook takes the place of the real sync and notes how things stand on disk at that
        // moment. It holds references to the locals above, so they are read only after ensure()
        // has finished.
        tools->setTreeSync([&](const QString& folder, QString* errorText) {
            synced << folder;
            // The file holds 0.4.7 at this point. Finding 0.5.2 in it would mean the state was
            // written ahead of the tree it describes.
            stateNamedTheTree = ZirovaTest::readFileBytes(statePath).contains(version.toUtf8());
            // The payload and the execute bits are looked at inside the hook because anything
            // added to the tree after the sync would not be covered by it.
            payloadWhenSynced = ZirovaTest::readFileBytes(folder + "/usr/sbin/payload.bin");
            executablesWhenSynced = QFileInfo(folder + "/usr/sbin/yggdrasil").isExecutable()
                && QFileInfo(folder + "/usr/sbin/yggdrasilctl").isExecutable();
            if (syncFails) {
                *errorText = QStringLiteral("The disk refused the sync.");
                return false;
            }
            // The successful rows still carry out the real sync, so its own result decides whether
            // the install goes ahead.
            return DiskSync::syncTree(folder, errorText);
        });
        QString error;
        QCOMPARE(ensure(*tools, nullptr, &error), !syncFails);
        const QString root = QDir(toolsRoot()).filePath("yggdrasil/" + version);
        // One sync for the whole tree, made while it still has its working name. The final name
        // therefore never belongs to a tree that has not been synced.
        QCOMPARE(synced, QStringList { root + ".unpacking" });
        QVERIFY(!stateNamedTheTree);
        QCOMPARE(payloadWhenSynced, filler);
        QVERIFY(executablesWhenSynced);
        QVERIFY(!QFileInfo::exists(root + ".unpacking"));
        const QString expectedVersion = syncFails ? QStringLiteral("0.4.7") : version;
        if (syncFails) {
            QVERIFY2(error.contains("The disk refused the sync."), qPrintable(error));
            // A refused sync must leave nothing under the final name, and the line above checks
            // that the working folder is gone as well.
            QVERIFY(!QFileInfo::exists(root));
        }
        QCOMPARE(tools->installedVersion(ToolId), expectedVersion);
        QVERIFY(tools->isToolReady(ToolId));
        // A new manager answers from the state file alone: 0.4.7 after a refused sync, 0.5.2
        // otherwise.
        QCOMPARE(manager()->installedVersion(ToolId), expectedVersion);
    }

    // Takes the signature from the command-line signing tool and not from signatureFor(), so it
    // shows that the tool's output and the manager's check agree.
    void signingToolMakesAnInstallableRelease()
    {
        QTemporaryDir folder;
        const QString version = QStringLiteral("0.4.9");
        // The file has to carry the asset name: the tool is given this path, and the release
        // offers the package under the same name.
        const QString packagePath = folder.filePath(assetName(version));
        QVERIFY(ZirovaTest::writeFileBytes(packagePath, packageOf(version)));
        QProcess tool;
        // Signs with alice's private key, the counterpart of the public key that initTestCase()
        // stored as the release key.
        tool.start(QStringLiteral(ZIROVA_BINARY_DIR "/src/tools/zirova-sign-package"),
            { "--package", packagePath, "--tool", ToolId, "--version", version, "--key",
                QStringLiteral(ZIROVA_FIXTURES_DIR "/keys/alice_private.pem"), "--key-id", "release" });
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitCode(), 0);
        // The tool leaves its result beside the package, under the package's name with .sig added.
        publish(version, packageOf(version), ZirovaTest::readFileBytes(packagePath + ".sig"));
        auto tools = manager();
        QString error;
        QVERIFY2(ensure(*tools, nullptr, &error), qPrintable(error));
        QCOMPARE(tools->installedVersion(ToolId), version);
    }

    void systemPackageIsUsedWithoutDownload()
    {
        QTemporaryDir system;
        for (const char* name : { "yggdrasil", "yggdrasilctl" }) {
            ZirovaTest::writeFileBytes(system.filePath(name), "#!/bin/sh\n");
            QFile::setPermissions(system.filePath(name), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        auto tools = manager();
        // Replaces the empty search list set by manager(). The release address still points to the
        // local server, so an unwanted lookup would be counted.
        tools->setSystemSearchPaths({ system.path() });
        QSignalSpy ready(tools.get(), &ThirdPartyToolManager::toolReady);
        const int lookups = m_server.requestCount("/release");
        tools->ensureToolInstalled(ToolId);
        // Checked without waiting: with a system package the ready signal is sent before
        // ensureToolInstalled() returns.
        QCOMPARE(ready.size(), 1);
        // No version number is worked out for a system package; the word "system" stands in its
        // place.
        QCOMPARE(tools->installedVersion(ToolId), QStringLiteral("system"));
        QCOMPARE(tools->binaryPath(ToolId, "ctl"), system.filePath("yggdrasilctl"));
        QCOMPARE(m_server.requestCount("/release"), lookups);
        // Only one of the two executables: not the system package.
        QFile::remove(system.filePath("yggdrasilctl"));
        auto partial = manager();
        partial->setSystemSearchPaths({ system.path() });
        // Plain http to an address that is not the local machine is refused before any request
        // goes out, so the error is there at once and the test needs no network.
        partial->setMetadataUrl(ToolId, QStringLiteral("http://192.0.2.1/release"));
        QSignalSpy errors(partial.get(), &ThirdPartyToolManager::toolError);
        partial->ensureToolInstalled(ToolId);
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().at(1).toString().contains("Refusing to look up"));
    }

    void platformKeysAndVersions()
    {
        QCOMPARE(ThirdPartyToolManager::platformKeyFor("x86_64"), QStringLiteral("linux-x64"));
        QCOMPARE(ThirdPartyToolManager::platformKeyFor("arm64"), QStringLiteral("linux-arm64"));
        QCOMPARE(ThirdPartyToolManager::platformKeyFor("i386"), QStringLiteral("linux-x86"));
        // The parts are compared as numbers: 10 is greater than 9, although as text "10" would
        // sort before "9".
        QCOMPARE(ThirdPartyToolManager::compareVersions("0.4.10", "0.4.9"), 1);
        // A missing part counts as zero, so 0.4 and 0.4.0 are the same version.
        QCOMPARE(ThirdPartyToolManager::compareVersions("0.4", "0.4.0"), 0);
        QCOMPARE(ThirdPartyToolManager::compareVersions("0.4.6", "0.4.7"), -1);
        // Plain http is accepted for the loopback address, which is what lets these tests use a
        // local server; for other hosts the address must be https, and file addresses are refused.
        QVERIFY(ThirdPartyToolManager::isAllowedUrl(QUrl("http://127.0.0.1:8080/x")));
        QVERIFY(ThirdPartyToolManager::isAllowedUrl(QUrl("https://example.org/x")));
        QVERIFY(!ThirdPartyToolManager::isAllowedUrl(QUrl("http://example.org/x")));
        QVERIFY(!ThirdPartyToolManager::isAllowedUrl(QUrl("file:///etc/passwd")));
    }

    void stateFileEdgeCases()
    {
        // init() has just removed this folder, and no manager has run yet to make it again.
        QDir().mkpath(toolsRoot());
        const QString path = QDir(toolsRoot()).filePath("tools_state.json");
        // The version is a number where text is expected, and the daemon's path leads nowhere. The
        // members are judged one by one: the version reads as empty while the path is still taken
        // over.
        QVERIFY(ZirovaTest::writeFileBytes(path,
            R"({"tools":{"yggdrasil":{"version":7,"binaries":{"daemon":"/nonexistent/yggdrasil"}},"other":{"version":"1"}}})"));
        auto tools = manager();
        QCOMPARE(tools->installedVersion(ToolId), QString());
        QCOMPARE(tools->binaryPath(ToolId, "daemon"), QStringLiteral("/nonexistent/yggdrasil"));
        // A path in the state file is not enough to be ready; here the file it names does not
        // exist.
        QVERIFY(!tools->isToolReady(ToolId));
        QCOMPARE(tools->installedVersion("other"), QStringLiteral("1"));
        // An entry for a tool the manager does not know can be read back, but it does not add that
        // tool to the known ones.
        QVERIFY(!tools->toolIds().contains("other"));
        QVERIFY(ZirovaTest::writeFileBytes(path, "not json"));
        // The file is no JSON at all, and the manager must start with an empty state and not fail.
        auto broken = manager();
        QCOMPARE(broken->binaryPath(ToolId, "daemon"), QString());
    }

    // The state is written off the GUI thread: after a burst of saves the file holds the last
    // one once the manager is gone (shut-down waits for it), and the next start reads it.
    void lastSavedStateSurvivesARestart()
    {
        auto tools = manager();
        // This is a text prefix and not a folder: adding the save's number gives
        // "yggdrasil/0.4.30" for the last one.
        const QString root = QDir(toolsRoot()).filePath("yggdrasil/0.4.");
        constexpr int Saves = 30;
        for (int save = 1; save <= Saves; ++save) {
            // stateFor() gives access to the manager's own record, so the changes below take
            // effect in place and saveAllState() picks them up.
            ThirdPartyToolManager::ToolRuntimeState* state = tools->stateFor(ToolId);
            state->installedVersion = QStringLiteral("0.4.%1").arg(save);
            state->installRoot = root + QString::number(save);
            state->binaries = { { "daemon", state->installRoot + "/yggdrasil" } };
            // Thirty saves follow each other without a pause, so later ones are asked for while
            // earlier ones may still be waiting. An older state written last would leave a lower
            // number in the file.
            tools->saveAllState();
        }
        // Destroying the manager is the only wait in this test; the file is read straight
        // afterwards.
        tools.reset();
        const QJsonObject saved = QJsonDocument::fromJson(
            ZirovaTest::readFileBytes(QDir(toolsRoot()).filePath("tools_state.json"))).object();
        // Version, install folder and binary path were all built from the same number, so checking
        // the version here and the path below would reveal a mix of two saves.
        QCOMPARE(saved["tools"]["yggdrasil"]["version"].toString(), QStringLiteral("0.4.%1").arg(Saves));
        auto later = manager();
        QCOMPARE(later->installedVersion(ToolId), QStringLiteral("0.4.%1").arg(Saves));
        QCOMPARE(later->binaryPath(ToolId, "daemon"), root + QString::number(Saves) + "/yggdrasil");
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestThirdPartyToolManager)
#include "tst_thirdpartytoolmanager.moc"
