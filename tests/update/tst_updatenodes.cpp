// Self-update between real nodes: harness drivers, each in a network namespace of its own and
// each running from a writable installation of its own. Bob runs the next release (the node
// driver built as another version with its own build identity, signed by the release tool with
// a key made by openssl, which every node trusts through "release/publicKeyPem" in its own
// configuration). Alice, on the current build, updates from Bob, is killed half-way through the
// download and resumes, installs and relaunches into the new version; Carol then updates from
// Alice.
#include "harnessnetwork.h"
#include "networklab.h"
#include "opensslreleasekey.h"
#include "core/releasekeyconfig.h"
#include "update/updatedownload.h"
#include "zirovatest.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace {

const QString s_executable = QStringLiteral("zirova-node-driver");
const QString s_bigFile = QStringLiteral("share/data.bin");
// Large enough that the download is still running well after it was paused (at most 50
// chunks of a file are asked for at once).
constexpr qint64 s_bigFileSize = 96 * UpdateDownload::ChunkSize + 4321;

enum Node { Alice, Bob, Carol };

// How many chunks of the file the resume record in the update cache names (0 without one).
qsizetype recordedChunks(const QString& cacheFolder, const QString& filename)
{
    QDirIterator records(cacheFolder, { QFileInfo(filename).fileName() + ".partial" }, QDir::Files,
        QDirIterator::Subdirectories);
    qsizetype chunks = 0;
    while (records.hasNext()) {
        QFile record(records.next());
        if (record.open(QIODevice::ReadOnly)) {
            chunks = qMax(chunks, QJsonDocument::fromJson(record.readAll()).object().value("chunks").toObject().size());
        }
    }
    return chunks;
}

// Copies an executable into an installation; what went wrong, or nothing. The bytes are read
// whole and compared with the source's size, so a failed copy says which step failed and why.
QString copyExecutable(const QString& from, const QString& to)
{
    if (!QDir().mkpath(QFileInfo(to).absolutePath())) {
        return QStringLiteral("cannot make the folder of %1").arg(to);
    }
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        return QStringLiteral("cannot open %1: %2").arg(from, source.errorString());
    }
    const qint64 expectedSize = source.size();
    const QByteArray bytes = source.readAll();
    if (bytes.size() != expectedSize) {
        return QStringLiteral("read %1 of %2 bytes of %3: %4")
            .arg(bytes.size())
            .arg(expectedSize)
            .arg(from, source.errorString());
    }
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate) || target.write(bytes) != bytes.size()
        || !target.flush()) {
        return QStringLiteral("cannot write %1: %2").arg(to, target.errorString());
    }
    target.close();
    if (!QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner | QFileDevice::ExeUser)) {
        return QStringLiteral("cannot make %1 executable").arg(to);
    }
    return QString();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    return QDir().mkpath(QFileInfo(path).absolutePath()) && ZirovaTest::writeFileBytes(path, bytes);
}

// Every file below root, hidden ones included, by relative path.
QMap<QString, QByteArray> treeOf(const QString& root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), ZirovaTest::readFileBytes(path));
    }
    return files;
}

HarnessNode::EventMatch eventWith(const QString& event, const QString& member, const QString& value)
{
    return [=](const QJsonObject& candidate) {
        return candidate.value("event").toString() == event && candidate.value(member).toString() == value;
    };
}

} // namespace

class TestUpdateNodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void olderNodeUpdatesFromTheNewerOneAcrossAKillAndComesBackAsIt();
    void aThirdNodeUpdatesFromTheUpdatedOne();

private:
    HarnessNode& node(Node which) { return m_network->node(int(which)); }
    QString installation(Node which) const { return m_folders.filePath(QStringLiteral("node%1").arg(int(which))); }
    // Waits for the release to be offered and starts its download.
    void startWhenOffered(Node which, const QJsonObject& startArguments = QJsonObject());
    // Waits for the install; the installation then holds exactly the release's files.
    void waitForInstall(Node which);
    // "Restart Now": the node relaunches from its installation, and is prepared again.
    void relaunch(Node which);

    OpenSslReleaseKey m_key;
    QTemporaryDir m_folders;
    QString m_release;
    std::unique_ptr<HarnessNetwork> m_network;
};

void TestUpdateNodes::initTestCase()
{
    QString reason;
    if (!NetworkLab::isAvailable(&reason)) {
        QSKIP(qPrintable(reason));
    }
    QVERIFY(m_key.isValid());
    QVERIFY(m_folders.isValid());

    // The next release as a release manager makes it: its files, signed by the release tool.
    m_release = m_folders.filePath(QStringLiteral("release"));
    const QString releaseCopy = copyExecutable(QStringLiteral(ZIROVA_NODE_DRIVER_NEXT), m_release + "/" + s_executable);
    QVERIFY2(releaseCopy.isEmpty(), qPrintable(releaseCopy));
    QVERIFY(writeFile(m_release + "/share/notes.txt", "What is new in " ZIROVA_NEXT_VERSION));
    QByteArray big(s_bigFileSize, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(big.data()), big.size() / 4);
    QVERIFY(writeFile(m_release + "/" + s_bigFile, big));
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(ZIROVA_RELEASE_TOOL),
        { "--dir", m_release, "--key", m_key.privateKeyPath(), "--key-id", "release-test", "--version",
            ZIROVA_NEXT_VERSION, "--build-hash", ZIROVA_NEXT_BUILD_HASH, "--build-date", ZIROVA_NEXT_BUILD_DATE,
            "--notes", "Faster updates" });
    QVERIFY(tool.waitForFinished(30000));
    QVERIFY2(tool.exitCode() == 0, tool.readAll().constData());

    // Alice and Carol run the current build (an older installation: another notes file), Bob
    // a copy of the release.
    for (Node which : { Alice, Carol }) {
        const QString copied
            = copyExecutable(QStringLiteral(ZIROVA_NODE_DRIVER_CURRENT), installation(which) + "/" + s_executable);
        QVERIFY2(copied.isEmpty(), qPrintable(copied));
        QVERIFY(writeFile(installation(which) + "/share/notes.txt", "The current version"));
    }
    const QMap<QString, QByteArray> released = treeOf(m_release);
    for (auto it = released.constBegin(); it != released.constEnd(); ++it) {
        const QString path = installation(Bob) + "/" + it.key();
        if (it.key() == s_executable) {
            const QString copied = copyExecutable(m_release + "/" + it.key(), path);
            QVERIFY2(copied.isEmpty(), qPrintable(copied));
        } else {
            QVERIFY(writeFile(path, it.value()));
        }
    }

    m_network = std::make_unique<HarnessNetwork>();
    const auto setUp = [this](HarnessNode& harnessNode, int index) {
        harnessNode.runFrom(installation(Node(index)) + "/" + s_executable);
        harnessNode.setEnvironmentVariable(QStringLiteral("ZIROVA_NODE_UPDATES"), QStringLiteral("1"));
        // Each node trusts the test's release key through its own configuration.
        QSettings configuration(
            harnessNode.folder() + QStringLiteral("/config/ZirovaNet/ZirovaNet.conf"), QSettings::IniFormat);
        configuration.setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey), m_key.publicKeyPem());
    };
    QString error;
    QVERIFY2(m_network->start({ "alice", "bob", "carol" }, &error, setUp), qPrintable(error));

    const QJsonObject alice = node(Alice).command("updateStatus");
    const QJsonObject bob = node(Bob).command("updateStatus");
    QCOMPARE(alice.value("version").toString(), QStringLiteral("0.1.6"));
    QCOMPARE(bob.value("version").toString(), QStringLiteral(ZIROVA_NEXT_VERSION));
    QCOMPARE(bob.value("buildHash").toString(), QStringLiteral(ZIROVA_NEXT_BUILD_HASH));
    QVERIFY2(bob.value("updateSource").toBool(), qPrintable(node(Bob).diagnostics()));
    QVERIFY(!alice.value("updateSource").toBool());
}

void TestUpdateNodes::cleanupTestCase()
{
    m_network.reset();
}

void TestUpdateNodes::startWhenOffered(Node which, const QJsonObject& startArguments)
{
    HarnessNode& updating = node(which);
    QVERIFY2(updating.waitForEvent(eventWith("updateAvailable", "version", ZIROVA_NEXT_VERSION), 30000),
        qPrintable(updating.diagnostics()));
    QVERIFY(updating.command("startUpdate", startArguments).value("downloading").toBool());
}

void TestUpdateNodes::waitForInstall(Node which)
{
    HarnessNode& updating = node(which);
    QVERIFY2(updating.waitForEvent(eventWith("updateInstalled", "version", ZIROVA_NEXT_VERSION), 120000),
        qPrintable(updating.diagnostics()));
    // Exactly the release's files, its signed description included, and nothing left over.
    const QMap<QString, QByteArray> installed = treeOf(installation(which));
    const QMap<QString, QByteArray> released = treeOf(m_release);
    QCOMPARE(installed.keys(), released.keys());
    for (auto it = released.constBegin(); it != released.constEnd(); ++it) {
        if (it.key() == QLatin1String("version.json")) {
            QCOMPARE(QJsonDocument::fromJson(installed.value(it.key())), QJsonDocument::fromJson(it.value()));
        } else {
            QVERIFY2(installed.value(it.key()) == it.value(), qPrintable(it.key()));
        }
    }
    QVERIFY(QFileInfo(installation(which) + "/" + s_executable).isExecutable());
}

void TestUpdateNodes::relaunch(Node which)
{
    HarnessNode& relaunched = node(which);
    const qint64 before = relaunched.pid();
    QVERIFY(relaunched.command("restartNow").value("ok").toBool());
    QVERIFY2(relaunched.waitForEvent(HarnessNode::eventOfType("ready"), 30000), qPrintable(relaunched.diagnostics()));
    QVERIFY(relaunched.pid() != before);
    QString error;
    QVERIFY2(m_network->prepareRelaunchedNode(int(which), &error), qPrintable(error));
    const QJsonObject status = relaunched.command("updateStatus");
    QCOMPARE(status.value("version").toString(), QStringLiteral(ZIROVA_NEXT_VERSION));
    QCOMPARE(status.value("buildHash").toString(), QStringLiteral(ZIROVA_NEXT_BUILD_HASH));
    QCOMPARE(status.value("executable").toString(), installation(which) + "/" + s_executable);
    // The release came with its signed description, so the node serves it onward at once.
    QVERIFY(status.value("updateSource").toBool());
}

void TestUpdateNodes::olderNodeUpdatesFromTheNewerOneAcrossAKillAndComesBackAsIt()
{
    QVERIFY(HarnessNetwork::connect(node(Alice), "alice", node(Bob), "bob"));
    // Paused once ten chunks of the big file are in, then killed: a crash half-way.
    startWhenOffered(Alice, { { "pauseFile", s_bigFile }, { "pauseAtBytes", 10 * UpdateDownload::ChunkSize } });
    QJsonObject paused;
    QVERIFY2(node(Alice).waitForEvent(HarnessNode::eventOfType("updatePaused"), 60000, &paused),
        qPrintable(node(Alice).diagnostics()));
    // Killed once the chunks it holds are on disk, named by their resume record.
    const QString cacheFolder = node(Alice).command("updateStatus").value("cacheFolder").toString();
    QVERIFY(!cacheFolder.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(recordedChunks(cacheFolder, s_bigFile) >= 10, 30000);
    QString error;
    QVERIFY2(m_network->restartNode(int(Alice), &error), qPrintable(error));
    QCOMPARE(node(Alice).command("updateStatus").value("version").toString(), QStringLiteral("0.1.6"));
    QVERIFY(HarnessNetwork::connect(node(Alice), "alice", node(Bob), "bob"));

    startWhenOffered(Alice);
    waitForInstall(Alice);
    // The download went on from what was on disk: the first report of the big file after the
    // restart already counted the chunks fetched before the kill.
    QJsonObject resumed;
    QVERIFY(node(Alice).waitForEvent(eventWith("updateFileProgress", "filename", s_bigFile), 1000, &resumed));
    QVERIFY2(resumed.value("received").toInteger() >= 10 * UpdateDownload::ChunkSize,
        qPrintable(QJsonDocument(resumed).toJson()));
    QVERIFY(resumed.value("received").toInteger() < s_bigFileSize);

    relaunch(Alice);
}

void TestUpdateNodes::aThirdNodeUpdatesFromTheUpdatedOne()
{
    QCOMPARE(node(Carol).command("updateStatus").value("version").toString(), QStringLiteral("0.1.6"));
    // Carol knows only Alice, who now serves the release she installed.
    QVERIFY(HarnessNetwork::connect(node(Carol), "carol", node(Alice), "alice"));
    startWhenOffered(Carol);
    waitForInstall(Carol);
    relaunch(Carol);
}

ZIROVA_TEST_GUILESS_MAIN(TestUpdateNodes)
#include "tst_updatenodes.moc"
