/*
 * Establishes which build is running: it starts from the compiled-in identity and adds signing
 * data from a JSON sidecar, provided the sidecar's build hash and version numbers match.
 * Construction and later reloads share that identity check and the same merge into
 * m_currentVersion, which the update check and the logging then read. The merge leaves the version
 * numbers, build hash and build date as compiled. The setters only store the crypto manager and
 * keys for later signature work.
 */
#include "update/versionmanager.h"

#include "update/build/buildidentity.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

// Needs a QCoreApplication to exist already, because the directory is taken from it.
VersionManager::VersionManager(QObject* parent)
    : VersionManager(QCoreApplication::applicationDirPath(), parent)
{
}

VersionManager::VersionManager(const QString& applicationDirectory, QObject* parent)
    : QObject(parent)
    , m_applicationDirectory(applicationDirectory)
    , m_currentVersion(compiledVersion())
{
    qDebug().noquote() << "[VersionManager] Compiled-in version:" << m_currentVersion.toString()
                       << "| build:" << m_currentVersion.buildHash
                       << "| date:" << m_currentVersion.buildDate.toString(Qt::ISODate);
    // Has to run after both members are set, since it builds the path from one and merges into the
    // other. A failed load is not fatal: the object keeps its compiled identity.
    loadSidecar();
    const QString initialized = QStringLiteral("VersionManager initialized - Current version: %1, Build: %2")
                                    .arg(m_currentVersion.toString(), m_currentVersion.buildHash);
    qDebug().noquote() << initialized;
    // Written to stderr directly as well, so the line still appears when Qt's debug output is
    // filtered or redirected. The flush gets it out even if the process dies soon after.
    std::fprintf(stderr, "[VersionManager] %s\n", initialized.toUtf8().constData());
    std::fflush(stderr);
}

// Builds a fresh value on every call, so the identity check compares against data that no sidecar
// has touched.
AppVersion VersionManager::compiledVersion()
{
    const BuildIdentity identity = BuildIdentity::compiledIn();
    AppVersion version;
    version.major = identity.major;
    version.minor = identity.minor;
    version.patch = identity.patch;
    version.buildHash = QString::fromUtf8(identity.buildHash);
    // Text that is not an ISO date gives an invalid QDateTime, which makes isUpdateAvailable skip
    // its build date comparison.
    version.buildDate = QDateTime::fromString(QString::fromUtf8(identity.buildDate), Qt::ISODate);
    return version;
}

QString VersionManager::sidecarPath() const
{
    // Qt accepts the forward slash on Windows too.
    return m_applicationDirectory + QLatin1Char('/') + QLatin1String(SidecarFileName);
}

// Both the hash and the numbers have to agree. The three numbers are copied into an object of
// their own, so nothing else in the sidecar reaches the version comparison.
bool VersionManager::matchesCompiledIdentity(const QJsonObject& sidecar) const
{
    const AppVersion compiled = compiledVersion();
    return sidecar.value(QLatin1String("buildHash")).toString() == compiled.buildHash
        && AppVersion::fromJson(QJsonObject {
                                    { QStringLiteral("major"), sidecar.value(QLatin1String("major")) },
                                    { QStringLiteral("minor"), sidecar.value(QLatin1String("minor")) },
                                    { QStringLiteral("patch"), sidecar.value(QLatin1String("patch")) },
                                })
               .isSameVersion(compiled);
}

// A file that is absent, unparsable or written for another build ends the load with a log message,
// before anything is merged.
void VersionManager::loadSidecar()
{
    QFile file(sidecarPath());
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug().noquote() << "[VersionManager] No version.json found (signing sidecar absent)"
                           << "— version identity is compiled-in, update sharing disabled";
        return;
    }
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << "[VersionManager] Failed to parse version.json";
        return;
    }
    // Valid JSON whose root is an array yields an empty object here, which then faces the identity
    // check like any other.
    const QJsonObject sidecar = document.object();
    const QString fileHash = sidecar.value(QLatin1String("buildHash")).toString();
    // The numbers are checked as well as the hash: a sidecar written for another version of the
    // same build name would otherwise lend this build a release it is not.
    if (!matchesCompiledIdentity(sidecar)) {
        // Say what differs: a sidecar of the same build hash but other numbers is stale too.
        const AppVersion described = AppVersion::fromJson(sidecar);
        qWarning().noquote() << "[VersionManager] ✗ version.json is STALE — it is written for"
                             << described.identityDifferences(compiledVersion()).join(QStringLiteral(" and "));
        qWarning().noquote() << "[VersionManager]   version.json:" << described.toString() << fileHash;
        qWarning().noquote() << "[VersionManager]   compiled-in:" << m_currentVersion.toString()
                             << m_currentVersion.buildHash;
        qWarning().noquote() << "[VersionManager]   Skipping signature/manifest loading"
                             << "— will fetch updated version.json from a peer";
        return;
    }
    takeSigningData(sidecar, false);
    // The signatures are tested directly because takeSigningData also returns true when only a
    // file list came in.
    if (!m_currentVersion.releaseSignature.isValid() && !m_currentVersion.manifestSignature.isValid()) {
        qDebug().noquote() << "[VersionManager] ✗ No signatures in version.json"
                           << "— this build cannot be an update source";
    }
}

// Makes no identity check of its own, so callers must have passed matchesCompiledIdentity first.
// Members are taken independently: on a reload, a sidecar that carries only a manifest signature
// leaves the earlier release signature and file list in place.
bool VersionManager::takeSigningData(const QJsonObject& sidecar, bool reloading)
{
    const QString verb = reloading ? QStringLiteral("Reloaded") : QStringLiteral("Loaded");
    bool loaded = false;
    const QJsonValue release = sidecar.value(QLatin1String("releaseSignature"));
    if (release.isObject()) {
        m_currentVersion.releaseSignature = ZirovaCrypto::DigitalSignature::fromJson(release.toObject());
        qDebug().noquote() << QStringLiteral("[VersionManager] ✓ %1 releaseSignature (keyId:").arg(verb)
                           << m_currentVersion.releaseSignature.publicKeyId << ")";
        loaded = true;
    }
    const QJsonValue manifest = sidecar.value(QLatin1String("manifestSignature"));
    if (manifest.isObject()) {
        m_currentVersion.manifestSignature = ZirovaCrypto::DigitalSignature::fromJson(manifest.toObject());
        qDebug().noquote() << QStringLiteral("[VersionManager] ✓ %1 manifestSignature (keyId:").arg(verb)
                           << m_currentVersion.manifestSignature.publicKeyId << ")";
        loaded = true;
    }
    const QJsonValue files = sidecar.value(QLatin1String("precomputedManifest"));
    if (files.isArray()) {
        // Cleared first so that a reload replaces the list: with 40 entries loaded, an array of 42
        // leaves 42, not 82. An empty array empties the list and still counts as loaded.
        m_currentVersion.precomputedManifest.clear();
        const QJsonArray array = files.toArray();
        for (const QJsonValue& element : array) {
            m_currentVersion.precomputedManifest.append(FileManifest::fromJson(element.toObject()));
        }
        qDebug().noquote() << QStringLiteral("[VersionManager] ✓ %1 precomputed manifest with").arg(verb)
                           << m_currentVersion.precomputedManifest.size() << "files";
        loaded = true;
    }
    // The date and the plain signature text do not set the result. A sidecar carrying nothing else
    // is stored but still returns false, so a reload does not report success.
    if (sidecar.contains(QLatin1String("releaseDate"))) {
        m_currentVersion.releaseDate
            = AppVersion::parseDateTime(sidecar.value(QLatin1String("releaseDate")).toString());
    }
    if (sidecar.contains(QLatin1String("signature"))) {
        m_currentVersion.signature = sidecar.value(QLatin1String("signature")).toString();
    }
    return loaded;
}

// Every early return before the merge leaves m_currentVersion as it was. True means that a
// signature or the file list came in; whether a valid manifest signature is present is answered by
// needsVersionJson.
bool VersionManager::reloadFromVersionJson()
{
    QFile file(sidecarPath());
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "[VersionManager] reloadFromVersionJson: Cannot open" << sidecarPath();
        return false;
    }
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << "[VersionManager] reloadFromVersionJson: Failed to parse version.json";
        return false;
    }
    const QJsonObject sidecar = document.object();
    if (!matchesCompiledIdentity(sidecar)) {
        const AppVersion fileVersion = AppVersion::fromJson(sidecar);
        qWarning().noquote() << "[VersionManager] reloadFromVersionJson: Version mismatch!"
                             << "File:" << fileVersion.toString() << fileVersion.buildHash
                             << "Compiled:" << m_currentVersion.toString() << m_currentVersion.buildHash;
        return false;
    }
    if (!takeSigningData(sidecar, true)) {
        return false;
    }
    qDebug().noquote() << "[VersionManager] Successfully reloaded signing data from version.json"
                       << "— this node can now act as an update source";
    return true;
}

bool VersionManager::needsVersionJson() const
{
    // A release signature alone is not enough to end the need for a sidecar.
    return !m_currentVersion.manifestSignature.isValid();
}

// With 2.1.0 built at 10:00 running, a remote 2.0.9 built at 11:00 is no update on an empty or
// unknown track, but is one on "debug", where the build dates decide.
bool VersionManager::isUpdateAvailable(const AppVersion& remote, const QString& buildTrack) const
{
    if (remote.compare(m_currentVersion) > 0) {
        return true;
    }
    if (buildTrack.isEmpty()) {
        return false;
    }
    if (buildTrack.compare(QLatin1String("DEBUG"), Qt::CaseInsensitive) != 0
        && buildTrack.compare(QLatin1String("TESTING"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    // Without two valid dates there is no later build to speak of, and the comparison below would
    // rank a missing date against a real one.
    if (!remote.buildDate.isValid() || !m_currentVersion.buildDate.isValid()) {
        return false;
    }
    // Strictly later, so a peer running the very same build is not offered as an update.
    return remote.buildDate > m_currentVersion.buildDate;
}

void VersionManager::logVersionInfo() const
{
    qDebug().noquote() << QStringLiteral("[VersionManager] Version: %1 | Build: %2 | Date: %3")
                              .arg(m_currentVersion.toString(), m_currentVersion.buildHash,
                                  m_currentVersion.buildDate.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}

void VersionManager::setCryptoManager(ZirovaCrypto::CryptoManager* cryptoManager)
{
    // Kept as a plain pointer without taking ownership, so the object must stay alive as long as
    // manifests are verified through it.
    m_cryptoManager = cryptoManager;
    qDebug().noquote() << "[VersionManager] CryptoManager connected for signature operations";
}

void VersionManager::setReleasePublicKey(const QString& pem)
{
    // The text is not parsed here, so a malformed key goes unnoticed until it is used. While it is
    // empty, verifyManifestSignature refuses every package.
    m_releasePublicKey = pem;
    qDebug().noquote() << "[VersionManager] Release public key configured for verification";
}

void VersionManager::setReleaseKeyPair(const ZirovaCrypto::KeyPair& keyPair)
{
    m_releaseKeyPair = keyPair;
    qDebug().noquote() << "[VersionManager] Release key pair configured for signing";
    // Only the identifier is logged, which keeps the key material out of the output.
    qDebug().noquote() << "[VersionManager] Key ID:" << keyPair.keyId;
}
