/*
 * Gets a daemon start ready: takes in the settings, settles the admin endpoint, and reads,
 * corrects or generates the configuration file. A start enters at prepareConfigThenLaunch, which
 * either uses the file on disk or has the daemon's own binary print a new one; success leads to
 * launchDaemon and an error to failStart. The generator and the file writes of a start answer
 * later, so each callback compares the run number it captured with m_run and does nothing when
 * they differ. The correction rules are copied from the members at the moment of use, so the admin
 * endpoint has to be settled before the file is corrected.
 */
#include "platform/privatefile.h"
#include "yggdrasiloverlayservice.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrl>

#include <sys/un.h>
#include <unistd.h>

namespace {

const char* const ConfigLogTag = "[Yggdrasil][Overlay]";

} // namespace

// The length is counted in encoded bytes, not characters, so a non-ASCII folder name uses up more
// of the room than it shows. On Linux sun_path has 108 bytes: an encoded path of 107 bytes fits,
// one of 108 does not, because the terminating zero needs the last byte.
bool YggdrasilOverlayService::fitsUnixSocket(const QString& path)
{
    // The kernel takes a socket's path in sun_path, terminating zero included; a longer one
    // makes the daemon's bind fail.
    return !path.isEmpty() && QFile::encodeName(path).size() < qsizetype(sizeof(sockaddr_un::sun_path));
}

// Returns the first candidate whose socket path fits; it creates nothing, the folder is made later
// by ensureAdminEndpointAvailable. With the runtime folder /run/user/1000 the path comes to 44
// bytes and the first candidate wins.
QString YggdrasilOverlayService::defaultAdminEndpoint()
{
    // The user's runtime folder first; a deep one (a long home or test folder) leaves no room for
    // the socket's name, and then a folder of this user's own under the temporary folders.
    const QString ownFolder = QStringLiteral("zirova-overlay-%1").arg(::getuid());
    QStringList folders;
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // writableLocation gives an empty string when it finds no runtime folder; appending to that
    // would make a path relative to the working directory.
    if (!runtime.isEmpty()) {
        folders.append(QDir(runtime).filePath(QStringLiteral("zirova-overlay")));
    }
    // The temporary folder is shared between users, so the user id in the folder's name keeps two
    // users of one machine from meeting in the same folder.
    folders.append(QDir(QDir::tempPath()).filePath(ownFolder));
    // The temporary folder can be set to a deep path too, so the short literal comes last. With a
    // ten-digit user id its socket path is 45 bytes, so the loop finds a fitting one here at the
    // latest.
    folders.append(QStringLiteral("/tmp/") + ownFolder);
    for (const QString& folder : std::as_const(folders)) {
        const QString path = QDir(folder).filePath(QStringLiteral("yggdrasil.sock"));
        if (fitsUnixSocket(path)) {
            return QStringLiteral("unix://") + path;
        }
    }
    return QStringLiteral("unix://") + QDir(folders.constLast()).filePath(QStringLiteral("yggdrasil.sock"));
}

QString YggdrasilOverlayService::adminSocketPath() const
{
    const QUrl url(m_adminEndpoint, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().compare(QStringLiteral("unix"), Qt::CaseInsensitive) != 0) {
        return QString();
    }
    return url.path();
}

QString YggdrasilOverlayService::defaultListenerEndpoint() const
{
    return configRules().defaultListenerEndpoint();
}

// Each key is taken only when it is present with the right JSON type; otherwise the member keeps
// its value, so a partial object changes just what it names. An empty string is still a string and
// does overwrite the old value.
void YggdrasilOverlayService::applyConfiguration(const QJsonObject& config)
{
    const auto takeString = [&config](const char* key, QString* member) {
        const QJsonValue value = config.value(QLatin1String(key));
        if (value.isString()) {
            *member = value.toString();
        }
    };
    takeString("binaryPath", &m_binaryPath);
    takeString("ctlBinaryPath", &m_ctlBinaryPath);
    takeString("configPath", &m_configPath);
    takeString("adminEndpoint", &m_adminEndpoint);
    const QJsonValue poll = config.value(QStringLiteral("pollIntervalMs"));
    if (poll.isDouble()) {
        // One second is the floor, so 200 becomes 1000 while 5000 stays. toInt gives 0 for a
        // number with a fraction, so 2500.5 also ends up as 1000.
        m_pollIntervalMs = qMax(1000, poll.toInt());
        m_pollTimer->setInterval(m_pollIntervalMs);
    }
    const QJsonValue generate = config.value(QStringLiteral("autoGenerateConfig"));
    if (generate.isBool()) {
        m_autoGenerateConfig = generate.toBool();
    }
    const QJsonValue bootstrap = config.value(QStringLiteral("autoBootstrapPeers"));
    if (bootstrap.isBool()) {
        m_autoBootstrapPeers = bootstrap.toBool();
    }
    const QJsonValue port = config.value(QStringLiteral("listenerPort"));
    if (port.isDouble()) {
        const double number = port.toDouble();
        // The range is tested first so that the cast to int is only reached with a number that
        // fits. A fraction fails the last test: 8080.5 is cast to 8080, which differs. A refused
        // number leaves the earlier override in place.
        if (number >= 1 && number <= 65535 && number == double(int(number))) {
            m_listenerPortOverride = int(number);
        }
    }
    takeString("ifName", &m_interfaceName);
    const QJsonValue peers = config.value(QStringLiteral("bootstrapPeers"));
    if (peers.isArray()) {
        // A given array replaces the whole list, so an empty array leaves no bootstrap peers.
        // Entries that are not strings turn into empty text and are dropped with the blank ones.
        m_bootstrapPeers.clear();
        const QJsonArray array = peers.toArray();
        for (const QJsonValue& peer : array) {
            const QString text = peer.toString().trimmed();
            if (!text.isEmpty()) {
                m_bootstrapPeers.append(text);
            }
        }
    }
}

// The rules are a snapshot: a later change of the endpoint, port or interface name does not reach
// an object already built, so callers ask for a new one each time they need it.
YggdrasilConfigFile YggdrasilOverlayService::configRules() const
{
    YggdrasilConfigFile rules;
    rules.adminEndpoint = m_adminEndpoint;
    rules.listenerPortOverride = m_listenerPortOverride;
    rules.interfaceName = m_interfaceName;
    rules.configPath = m_configPath;
    return rules;
}

// Returns false only after setting the error state. For a tcp endpoint whose port is taken it
// rewrites m_adminEndpoint, so it has to run before the configuration is corrected and before
// control commands are built; otherwise those would carry the old port. Endpoints it cannot judge
// (invalid, another scheme, no usable port) pass unchanged.
bool YggdrasilOverlayService::ensureAdminEndpointAvailable()
{
    const QUrl url(m_adminEndpoint, QUrl::TolerantMode);
    if (!url.isValid()) {
        return true;
    }
    if (url.scheme().compare(QStringLiteral("unix"), Qt::CaseInsensitive) == 0) {
        if (!fitsUnixSocket(url.path())) {
            const QString message = tr("Unable to reserve admin port for Yggdrasil overlay: %1")
                                        .arg(tr("the admin socket path %1 is longer than a Unix socket path may be "
                                                "(%2 bytes)")
                                                 .arg(url.path())
                                                 .arg(sizeof(sockaddr_un::sun_path) - 1));
            qWarning().noquote() << ConfigLogTag << message;
            setState(Error, message);
            return false;
        }
        // The socket's folder must be this user's alone: whoever can reach the socket can
        // command the daemon.
        const QString folder = QFileInfo(url.path()).absolutePath();
        // The results of these two calls are not looked at, because the check below reads the
        // folder's real state afterwards. If another user owns the folder, for instance, changing
        // its permissions fails and the owner test then refuses it.
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QFileInfo info(folder);
        // All three must hold: a real folder, owned by this user, with no group or other bit set.
        // Mode 0700 passes, 0750 is refused.
        const bool privateFolder = info.isDir() && info.ownerId() == ::getuid()
            && !(info.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
        if (!privateFolder) {
            const QString message = tr("Unable to reserve admin port for Yggdrasil overlay: %1")
                                        .arg(tr("the folder %1 of the admin socket is not private to this user")
                                                 .arg(folder));
            qWarning().noquote() << ConfigLogTag << message;
            setState(Error, message);
            return false;
        }
        return true;
    }
    if (url.scheme().compare(QStringLiteral("tcp"), Qt::CaseInsensitive) != 0) {
        return true;
    }
    QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty()) {
        host = QStringLiteral("127.0.0.1");
    }
    const int port = url.port(0);
    // An endpoint without a port yields 0 from url.port(0), so there is nothing to probe and it is
    // left as it is.
    if (port < 1 || port > 65535) {
        return true;
    }
    QHostAddress address;
    // setAddress reads numeric addresses only and looks up no names, so a host such as "localhost"
    // fails here and loopback is used.
    if (!address.setAddress(host)) {
        address = QHostAddress(QHostAddress::LocalHost);
    }
    QTcpServer probe;
    // Being able to listen shows that the port is free at this moment. The probe is closed again
    // at once because the daemon itself has to bind the port.
    if (probe.listen(address, quint16(port))) {
        probe.close();
        return true;
    }
    qWarning().noquote() << ConfigLogTag << "Admin endpoint" << m_adminEndpoint
                         << "is unavailable; attempting to allocate a new port.";
    QTcpServer fallback;
    // Port 0 lets the system pick a free port. If even that fails, the address itself may not be
    // usable on this machine, so loopback is tried before giving up.
    if (!fallback.listen(address, 0)) {
        address = QHostAddress(QHostAddress::LocalHost);
        if (!fallback.listen(address, 0)) {
            const QString message
                = tr("Unable to reserve admin port for Yggdrasil overlay: %1").arg(fallback.errorString());
            qWarning().noquote() << ConfigLogTag << message;
            setState(Error, message);
            return false;
        }
    }
    QUrl reassigned;
    reassigned.setScheme(QStringLiteral("tcp"));
    reassigned.setHost(address.toString());
    reassigned.setPort(fallback.serverPort());
    fallback.close();
    m_adminEndpoint = reassigned.toString(QUrl::FullyEncoded);
    qInfo().noquote() << ConfigLogTag << "Admin endpoint reassigned to" << m_adminEndpoint;
    return true;
}

// Does its work before returning, writing on the calling thread, unlike launchWithExistingConfig.
// A failed write of the corrected text is only logged and the file still counts as usable. When
// reading fails, failStart has already emitted configurationReady(false), so nothing is emitted
// here.
bool YggdrasilOverlayService::checkExistingConfig()
{
    QString original;
    QString text;
    if (!readExistingConfig(&original, &text)) {
        return false;
    }
    if (text != original) {
        QString errorText;
        if (!writeConfig(text, &errorText)) {
            qWarning().noquote() << ConfigLogTag << "The corrected configuration could not be written:" << errorText;
        }
    }
    Q_EMIT configurationReady(true);
    return true;
}

// Changes nothing on disk; the caller compares the two texts to learn whether a write is needed.
// original is filled as soon as the file is read, corrected only when every check has passed, so
// corrected must not be used after a false return.
bool YggdrasilOverlayService::readExistingConfig(QString* original, QString* corrected)
{
    QFile file(m_configPath);
    if (!file.open(QIODevice::ReadOnly)) {
        failStart(tr("Unable to read overlay config %1: %2").arg(m_configPath, file.errorString()));
        return false;
    }
    *original = QString::fromUtf8(file.readAll());
    file.close();
    QString text = *original;
    const YggdrasilConfigFile rules = configRules();
    if (!rules.correctExisting(text)) {
        failStart(tr("Unable to normalize Yggdrasil configuration at %1").arg(m_configPath));
        return false;
    }
    // Tested on the corrected text, which is what the daemon is to run with. The key is the node's
    // identity, so a file without one is refused and not filled in.
    if (!YggdrasilConfigFile::hasPrivateKey(text)) {
        failStart(tr("The overlay configuration %1 has no PrivateKey, so the daemon is not started with it. "
                     "Remove the file to let ZirovaNet generate a new one.")
                      .arg(m_configPath));
        return false;
    }
    *corrected = text;
    return true;
}

// Chooses between three ways: use the existing file, generate a new one, or, with generation
// switched off and no file there, write a placeholder and report the error.
void YggdrasilOverlayService::prepareConfigThenLaunch()
{
    QFile existing(m_configPath);
    if (existing.exists()) {
        bool regenerate = false;
        // If the file cannot be opened, regenerate stays false and readExistingConfig then reports
        // the read error, so an unreadable file is not overwritten. With generation switched off a
        // placeholder is not looked for either.
        if (m_autoGenerateConfig && existing.open(QIODevice::ReadOnly)) {
            // A placeholder left by an earlier failed generation is replaced by a real one.
            regenerate = YggdrasilConfigFile::isPlaceholder(QString::fromUtf8(existing.readAll()));
            existing.close();
        }
        if (!regenerate) {
            launchWithExistingConfig();
            return;
        }
    }
    const QDir directory = QFileInfo(m_configPath).absoluteDir();
    if (!directory.exists() && !directory.mkpath(QStringLiteral("."))) {
        failStart(tr("Unable to create overlay config directory: %1").arg(directory.absolutePath()));
        return;
    }
    if (m_autoGenerateConfig) {
        generateConfigViaBinary();
        return;
    }
    // A false return means writePlaceholder has already called failStart; calling it again would
    // report the same start twice.
    if (writePlaceholder()) {
        failStart(tr("The overlay configuration %1 has no PrivateKey, so the daemon is not started with it. "
                     "Remove the file to let ZirovaNet generate a new one.")
                      .arg(m_configPath));
    }
}

void YggdrasilOverlayService::launchWithExistingConfig()
{
    QString original;
    QString text;
    if (!readExistingConfig(&original, &text)) {
        return;
    }
    // An unchanged file needs no write, so the launch follows directly.
    if (text == original) {
        Q_EMIT configurationReady(true);
        launchDaemon();
        return;
    }
    setState(Starting, tr("Launching Yggdrasil daemon"));
    // The launch waits for the write, so the daemon does not read the file before the correction
    // is in it. A failed write is not fatal here: an existing file with a key is already on disk.
    writeConfigThen(text, [this](bool written, const QString& errorText) {
        if (!written) {
            qWarning().noquote() << ConfigLogTag << "The corrected configuration could not be written:" << errorText;
        }
        Q_EMIT configurationReady(true);
        launchDaemon();
    });
}

void YggdrasilOverlayService::generateConfigViaBinary()
{
    setState(Starting, tr("Launching Yggdrasil daemon"));
    // Captured before the process starts, so that an answer arriving after a newer start has begun
    // is recognised and dropped, without touching state or file.
    const quint64 run = m_run;
    // "-json": Debian's daemon prints HJSON by default.
    m_generator = TimedProcess::run(m_binaryPath, { QStringLiteral("-genconf"), QStringLiteral("-json") },
        GenerateTimeoutMs, this,
        [this, run](const TimedProcess::Result& result) {
            if (run == m_run) {
                finishGeneration(result);
            }
        },
        TimedProcess::DefaultOutputCap, m_niceness);
}

void YggdrasilOverlayService::finishGeneration(const TimedProcess::Result& result)
{
    QString text = QString::fromUtf8(result.standardOutput);
    // A clean exit with nothing but white space printed counts as a failure too, since there is no
    // configuration to write.
    if (!result.succeeded() || text.trimmed().isEmpty()) {
        qWarning().noquote() << ConfigLogTag << "Configuration generation failed:"
                             << (result.errorText.isEmpty() ? QStringLiteral("exit code %1").arg(result.exitCode)
                                                            : result.errorText);
        failGeneration();
        return;
    }
    configRules().correctGenerated(text);
    if (!YggdrasilConfigFile::hasPrivateKey(text)) {
        qWarning().noquote() << ConfigLogTag << "The generated configuration could not be used: it has no PrivateKey.";
        failGeneration();
        return;
    }
    // Here a failed write ends the start, because the generated text would then exist in memory
    // only and the daemon reads its configuration from the file.
    writeConfigThen(text, [this](bool written, const QString& errorText) {
        if (!written) {
            qWarning().noquote() << ConfigLogTag << "The generated configuration could not be used" << errorText;
            failGeneration();
            return;
        }
        // Set only once the file is written, so a failed generation never shows up as a generated
        // configuration.
        m_configGenerated = true;
        Q_EMIT configurationReady(true);
        launchDaemon();
    });
}

// The placeholder left here is what prepareConfigThenLaunch recognises on a later start, which
// then tries the generation again. If it cannot be written, writePlaceholder has already reported
// the error.
void YggdrasilOverlayService::failGeneration()
{
    if (writePlaceholder()) {
        failStart(tr("Yggdrasil could not generate a configuration, so the daemon is not started. A placeholder "
                     "without a PrivateKey was written to %1; replace it with a valid configuration or remove it.")
                      .arg(m_configPath));
    }
}

// Returning true does not end the start: the caller still has to call failStart with its own
// reason. Returning false means that has been done.
bool YggdrasilOverlayService::writePlaceholder()
{
    QString errorText;
    if (!writeConfig(configRules().placeholderContents(), &errorText)) {
        failStart(tr("Unable to write overlay config: %1").arg(m_configPath));
        return false;
    }
    qWarning().noquote() << ConfigLogTag << "Yggdrasil overlay placeholder configuration created at" << m_configPath
                         << "- please replace with a valid configuration.";
    return true;
}

void YggdrasilOverlayService::writeConfigThen(
    const QString& contents, std::function<void(bool written, const QString& errorText)> next)
{
    // Written (with its sync to disk) on the daemon's thread, where the daemon is then started;
    // an answer for an earlier start is dropped.
    const quint64 run = m_run;
    m_daemon->writePrivateFile(
        m_configPath, contents.toUtf8(), [this, run, next = std::move(next)](bool written, const QString& errorText) {
            if (run == m_run) {
                next(written, errorText);
            }
        });
}

bool YggdrasilOverlayService::writeConfig(const QString& contents, QString* errorText)
{
    // Whole or not at all, and readable by this user only: the file holds the node's key.
    return PrivateFile::write(m_configPath, contents.toUtf8(), errorText);
}

// The launch flag is cleared before the signal and the state report, so whoever reacts to either
// finds no launch in progress.
void YggdrasilOverlayService::failStart(const QString& message)
{
    m_launching = false;
    qWarning().noquote() << ConfigLogTag << message;
    Q_EMIT configurationReady(false);
    setState(Error, message);
}
