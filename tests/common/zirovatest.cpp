#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace ZirovaTest {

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
    const QStringList folders = {"home", "config", "data", "cache", "tmp", "runtime"};
    for (const QString& folder : folders) {
        QDir().mkpath(root + "/" + folder);
    }
    QFile::setPermissions(root + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                 | QFileDevice::ExeOwner);
    qputenv("HOME", (root + "/home").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (root + "/runtime").toLocal8Bit());
    qputenv("TMPDIR", (root + "/tmp").toLocal8Bit());
    // No keyring answers inside tests: the settings store must use its file fallback.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return root;
}

QString fixtureText(const QString& relativePath)
{
    QFile file(QStringLiteral(ZIROVA_FIXTURES_DIR) + "/" + relativePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Missing test fixture %s", qPrintable(relativePath));
    }
    return QString::fromUtf8(file.readAll());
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
