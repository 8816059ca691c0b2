// Release tooling: signing packages, packaging a directory, build information, installers.
#include "update/versionmanager.h"

#include "core/cryptomanager.h"
#include "update/canonicalmanifest.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace {

// Keeps the first 16 hex digits of the SHA-256, that is 8 of its 32 bytes. That is enough to label
// a build in a version record, but it does not replace the full file hashes in the manifest.
QString shortDigest(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

} // namespace

// Needs both a CryptoManager and a valid release key pair; without either it logs a warning and
// returns a default-constructed signature, so callers must check these conditions or the result.
// generateUpdatePackage tests the same two before calling.
ZirovaCrypto::DigitalSignature VersionManager::signManifest(const UpdatePackage& package) const
{
    if (!m_cryptoManager) {
        qWarning().noquote() << "[VersionManager] Cannot sign: No CryptoManager available";
        return {};
    }
    if (!m_releaseKeyPair.isValid()) {
        qWarning().noquote() << "[VersionManager] Cannot sign: No release key pair configured";
        return {};
    }
    // The canonical text, the same one verifyManifestSignature checks; anything else would make
    // signatures that no node accepts.
    const ZirovaCrypto::DigitalSignature signature
        = m_cryptoManager->signString(CanonicalManifest::text(package), m_releaseKeyPair);
    qDebug().noquote() << "[VersionManager] Manifest signed with key:" << m_releaseKeyPair.keyId;
    qDebug().noquote() << "[VersionManager] Signature hash:" << signature.dataHash.left(16);
    return signature;
}

UpdatePackage VersionManager::generateUpdatePackage(const QString& directory) const
{
    // The version is a copy with only the patch raised, so patch 2 gives a package with patch 3
    // while m_currentVersion stays as it was.
    UpdatePackage package;
    package.version = m_currentVersion;
    package.version.patch += 1;
    package.version.buildDate = QDateTime::currentDateTime();
    package.files = generateManifest(directory);
    // The build hash is a digest over the file hashes, joined in manifest order. A change to one
    // file changes it, and so does listing the same files in another order.
    QByteArray joined;
    for (const FileManifest& file : package.files) {
        joined += file.hash.toUtf8();
    }
    package.version.buildHash = shortDigest(joined);
    package.releaseDate = QDateTime::currentDateTime();
    package.releaseNotes = QStringLiteral("Auto-generated P2P update");
    // Signing comes last because the canonical text is built from the package as it stands.
    // Changing a field that text covers after this point would leave a signature that no longer
    // matches.
    if (m_cryptoManager && m_releaseKeyPair.isValid()) {
        package.signature = signManifest(package);
        qDebug().noquote() << "[VersionManager] Update package signed successfully";
    } else {
        qWarning().noquote() << "[VersionManager] No signing capability - package will be unsigned!";
        qWarning().noquote() << "[VersionManager] Users will not be able to verify this update.";
    }
    return package;
}

// Starts from a default AppVersion, not from m_currentVersion, and hashes the current time as
// text, so the build hash marks the moment of the call and says nothing about the files in the
// directory. An existing sidecar is replaced whole.
void VersionManager::embedBuildInfo(const QString& directory)
{
    AppVersion version;
    version.buildDate = QDateTime::currentDateTime();
    version.buildHash = shortDigest(QDateTime::currentDateTime().toString(Qt::TextDate).toUtf8());
    QFile file(directory + QLatin1Char('/') + QLatin1String(SidecarFileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return;
    }
    file.write(QJsonDocument(version.toJson()).toJson(QJsonDocument::Indented));
    qDebug().noquote() << "Embedded build info:" << version.toString();
}

// Tries the candidate directories in order and stops at the first that holds a match, so an
// installer in a sibling directory wins over one beside the application. Returns an empty string
// when there is none.
QString VersionManager::findInstallerPath() const
{
    const QString base = m_applicationDirectory;
    const QStringList candidates = {
        base + QLatin1String("/../installer"),
        base + QLatin1String("/../../installer"),
        base + QLatin1String("/../Release"),
        base + QLatin1String("/Release"),
        base,
    };
    const QStringList patterns = {
        QStringLiteral("ZirovaNet-Installer-*.exe"),
        QStringLiteral("ZirovaNet_Setup_*.exe"),
        QStringLiteral("*installer*.exe"),
    };
    for (const QString& candidate : candidates) {
        QDir directory(candidate);
        if (!directory.exists()) {
            continue;
        }
        directory.setNameFilters(patterns);
        directory.setFilter(QDir::Files);
        // Unsorted leaves the order to the file system: when one directory holds several
        // installers, neither version nor date decides which is taken.
        directory.setSorting(QDir::Unsorted);
        const QFileInfoList found = directory.entryInfoList();
        if (!found.isEmpty()) {
            const QString path = found.first().absoluteFilePath();
            qDebug().noquote() << "[VersionManager] Found installer at:" << path;
            return path;
        }
    }
    qDebug().noquote() << "[VersionManager] No installer found in search paths";
    return QString();
}

bool VersionManager::hasInstaller() const
{
    return !findInstallerPath().isEmpty();
}

// Hashes and measures the installer by its full path but records only the bare file name, so the
// local directory stays out of the entry. Without an installer the result is a default
// FileManifest.
FileManifest VersionManager::generateInstallerManifest() const
{
    const QString path = findInstallerPath();
    if (path.isEmpty()) {
        qWarning().noquote() << "[VersionManager] Cannot generate installer manifest - no installer found";
        return {};
    }
    const QFileInfo info(path);
    FileManifest entry;
    entry.filename = info.fileName();
    entry.hash = generateFileHash(path);
    entry.size = info.size();
    entry.isExecutable = true;
    entry.isRequired = false;
    qDebug().noquote() << "[VersionManager] Generated installer manifest:" << entry.filename << "Size:"
                       << entry.size << "Hash:" << entry.hash.left(16);
    return entry;
}
