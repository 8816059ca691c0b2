#include "zirovatest.h"

#include "labaccounts.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>

namespace ZirovaTest {

namespace {

// The folders that stand in for the user's own under root, created, with the variable that
// names each; the runtime folder is private to its owner, as the session's is.
QList<QPair<const char*, QString>> createIsolatedFolders(const QString& root)
{
    const QList<QPair<const char*, QString>> folders = {
        { "HOME", root + QStringLiteral("/home") },
        { "XDG_CONFIG_HOME", root + QStringLiteral("/config") },
        { "XDG_DATA_HOME", root + QStringLiteral("/data") },
        { "XDG_CACHE_HOME", root + QStringLiteral("/cache") },
        { "XDG_RUNTIME_DIR", root + QStringLiteral("/runtime") },
        { "TMPDIR", root + QStringLiteral("/tmp") },
    };
    for (const auto& [variable, folder] : folders) {
        QDir().mkpath(folder);
    }
    QFile::setPermissions(root + QStringLiteral("/runtime"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folders;
}

} // namespace

QString isolateEnvironment(const char* testName)
{
    // A child process that a test starts from its own executable (to see what survives a
    // restart) shares the parent's isolated folders instead of getting new ones.
    if (qEnvironmentVariableIsSet("ZIROVA_TEST_SHARED_ENVIRONMENT")) {
        return QDir(qEnvironmentVariable("HOME") + "/..").absolutePath();
    }
    // Removed when the process exits (set ZIROVA_KEEP_TEST_DIRS=1 to inspect it afterwards).
    static QTemporaryDir directory(QDir::tempPath() + "/zirova-" + QString::fromLatin1(testName) + "-XXXXXX");
    if (!directory.isValid()) {
        qFatal("Could not create an isolated test directory: %s", qPrintable(directory.errorString()));
    }
    directory.setAutoRemove(qEnvironmentVariableIsEmpty("ZIROVA_KEEP_TEST_DIRS"));
    const QString root = directory.path();
    for (const auto& [variable, folder] : createIsolatedFolders(root)) {
        qputenv(variable, folder.toLocal8Bit());
    }
    // No keyring answers inside tests: the settings store must use its file fallback.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // No overlay daemon unless a test asks for one (children started by the test inherit it).
    qputenv("ZIROVA_OVERLAY_DISABLED", "1");
    // No mesh either: test processes on one machine would find each other by broadcast. Tests
    // of the mesh clear it for the nodes they start.
    qputenv("ZIROVA_MESH_DISABLED", "1");
    // No LAN broadcasts from the machine's own network either; tests that need them run their
    // nodes in namespaces of their own and lift this there.
    qputenv("ZIROVA_LAN_DISCOVERY_DISABLED", "1");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return root;
}

QProcessEnvironment isolatedEnvironment(const QString& root)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [variable, folder] : createIsolatedFolders(root)) {
        environment.insert(QString::fromLatin1(variable), folder);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // A child started by a test without the isolated set-up (a plain QTest main) runs no mesh
    // either; tests of the mesh lift this for the nodes they start.
    if (!environment.contains(QStringLiteral("ZIROVA_MESH_DISABLED"))) {
        environment.insert(QStringLiteral("ZIROVA_MESH_DISABLED"), QStringLiteral("1"));
    }
    return environment;
}

QString fixtureText(const QString& relativePath)
{
    QFile file(QStringLiteral(ZIROVA_FIXTURES_DIR) + "/" + relativePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Missing test fixture %s", qPrintable(relativePath));
    }
    return QString::fromUtf8(file.readAll());
}

namespace {

// A fixture account's key half, or a lab account's (see LabAccounts) when the fixtures have
// no such account.
QString keyHalf(const QString& name, const QString& half)
{
    const QString relative = QStringLiteral("keys/%1_%2.pem").arg(name, half);
    if (!QFile::exists(QStringLiteral(ZIROVA_FIXTURES_DIR) + "/" + relative)) {
        const QString labKey = LabAccounts::keyText(name, half);
        if (!labKey.isEmpty()) {
            return labKey;
        }
    }
    return fixtureText(relative);
}

} // namespace

ZirovaCrypto::KeyPair fixtureKeyPair(const QString& name)
{
    ZirovaCrypto::KeyPair keyPair;
    keyPair.publicKey = fixturePublicKey(name);
    keyPair.privateKey = keyHalf(name, QStringLiteral("private"));
    keyPair.createdAt = QDateTime(QDate(2025, 1, 1), QTime(0, 0), QTimeZone::utc());
    keyPair.keyId = name;
    return keyPair;
}

QString fixturePublicKey(const QString& name)
{
    return keyHalf(name, QStringLiteral("public"));
}

QDateTime utcTime(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs).toUTC();
}

QString findPageFile(const QString& folder, const QString& name)
{
    QDirIterator files(folder, { QStringLiteral("*.json") }, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QJsonObject page = QJsonDocument::fromJson(readFileBytes(path)).object();
        if (page.value(QStringLiteral("name")).toString() == name && page.contains(QStringLiteral("content"))) {
            return path;
        }
    }
    return QString();
}

QByteArray readFileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace ZirovaTest

QMap<QString, QByteArray> ZirovaTest::treeSnapshot(const QString& folder)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        entries.insert(path,
            info.isSymLink()    ? "<link>" + info.symLinkTarget().toUtf8()
                : info.isFile() ? readFileBytes(path)
                                : QByteArray("<dir>"));
    }
    return entries;
}
