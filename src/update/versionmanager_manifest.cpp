// Hashing, building, comparing and verifying release manifests.
#include "update/versionmanager.h"

#include "core/cryptomanager.h"
#include "core/release_keys.h"
#include "update/canonicalmanifest.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <openssl/evp.h>

#include <memory>

// Entries match as substrings of the relative path, so a short one reaches far: "logs" leaves out
// logs/today.txt but also catalogs/a.dat. Check a new fragment against the names of real release
// files before adding it.
const QStringList VersionManager::SYSTEM_FILES = {
    QStringLiteral("Qt6Core.dll"),
    QStringLiteral("Qt6Gui.dll"),
    QStringLiteral("Qt6Widgets.dll"),
    QStringLiteral("Qt6Network.dll"),
    QStringLiteral("libgcc_s_seh-1.dll"),
    QStringLiteral("libstdc++-6.dll"),
    QStringLiteral("libwinpthread-1.dll"),
    QStringLiteral("qt.conf"),
    QStringLiteral("README.txt"),
    QStringLiteral("Start_ZirovaNet.bat"),
    QStringLiteral("logs"),
    QStringLiteral(".log"),
    QStringLiteral("cache"),
    QStringLiteral("temp"),
    QStringLiteral(".tmp"),
};

// The empty string is the failure value, and getChangedFiles relies on that: a local file without
// a hash counts as changed.
QString VersionManager::generateFileHash(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "Cannot open file for hashing:" << path;
        return QString();
    }
    // Streamed in large blocks through OpenSSL's digest, so memory stays flat and release files
    // of any size hash at the library's full speed.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return QString();
    }
    // One MiB, left uninitialized because only the bytes that read() reports are passed to the
    // digest.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        // A read error discards the work so far, since a digest of part of the file would look
        // like a valid hash.
        if (read < 0) {
            qWarning().noquote() << "Cannot open file for hashing:" << path;
            return QString();
        }
        // Zero marks the end of the file. An empty file gets here on the first pass and still
        // receives a proper hash, that of no bytes.
        if (read == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.constData(), size_t(read));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return QString();
    }
    // The array has room for the largest digest, so only the reported length is used: 32 bytes for
    // SHA-256, giving 64 hex digits.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QList<FileManifest> VersionManager::generateManifest(const QString& directory) const
{
    // Leaves ".debug" files out.
    return generateManifest(directory, false);
}

// A missing directory and one without release files both return an empty list; only the log tells
// them apart. Entries keep the order of the directory walk and are not sorted.
QList<FileManifest> VersionManager::generateManifest(const QString& directory, bool includeDebug)
{
    QList<FileManifest> manifest;
    const QDir root(directory);
    if (directory.isEmpty() || !root.exists()) {
        qWarning().noquote() << "Deploy directory does not exist:" << directory;
        return manifest;
    }
    QDirIterator walk(directory, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        // Links are not release files: following one could hash (and later serve) a file
        // outside the installation.
        if (!info.isFile() || info.isSymLink()) {
            continue;
        }
        // The filters must see the relative path. With the absolute one, a root such as /temp/app
        // would lose every file to the "temp" fragment.
        const QString relative = root.relativeFilePath(info.filePath());
        if (isSystemFile(relative) || !shouldIncludeFile(relative, includeDebug)) {
            continue;
        }
        FileManifest entry;
        entry.filename = relative;
        // A file that cannot be read is still listed, with an empty hash.
        entry.hash = generateFileHash(info.filePath());
        entry.size = info.size();
        entry.isExecutable = relative.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
        entry.isRequired = entry.isExecutable;
        qDebug().noquote() << "Added to manifest:" << relative << "Hash:" << entry.hash.left(16);
        manifest.append(entry);
    }
    return manifest;
}

bool VersionManager::isSystemFile(const QString& path)
{
    for (const QString& fragment : SYSTEM_FILES) {
        if (path.contains(fragment, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// The exclusions run first, so includeDebug cannot bring back a file they reject:
// CMakeFiles/app.debug stays out either way.
bool VersionManager::shouldIncludeFile(const QString& relativePath, bool includeDebug)
{
    const QString& path = relativePath;
    const auto contains = [&path](const char* text) { return path.contains(QLatin1String(text), Qt::CaseInsensitive); };
    const auto endsWith = [&path](const char* text) { return path.endsWith(QLatin1String(text), Qt::CaseInsensitive); };
    // The "tst_" prefix is tested at the start of the relative path, not of the file name. The
    // tests folder is matched with its separators so that a folder like "latests" is not caught.
    if (contains("CMake") || contains("_autogen") || path.startsWith(QLatin1String("tst_"), Qt::CaseInsensitive)
        || endsWith(".obj") || endsWith(".o") || contains("/tests/") || contains("\\tests\\")) {
        return false;
    }
    // Exact matches, so these names are dropped at the root only; sub/Makefile passes this test.
    if (path == QLatin1String("Makefile") || path == QLatin1String("compile_commands.json")) {
        return false;
    }
    // "logging" excludes text files only, so a library with that word in its name still ships.
    if (endsWith("_probe.txt") || endsWith("_debug.txt") || (contains("logging") && endsWith(".txt"))) {
        return false;
    }
    if (path == QLatin1String("constructor_debug.txt") || path == QLatin1String("blockchain_db_probe.txt")) {
        return false;
    }
    if (path.contains(QLatin1String("third_party"), Qt::CaseSensitive) && !endsWith(".dll")) {
        return false;
    }
    if (endsWith(".debug")) {
        return includeDebug;
    }
    return true;
}

// Works in one direction: files that exist only locally are not reported, so the result says
// nothing about deletions. With local a=11 and b without a hash, and remote a=11, b=22, c=33, it
// returns b and c, in remote order and with the remote hashes.
QList<FileManifest> VersionManager::getChangedFiles(
    const QList<FileManifest>& localFiles, const QList<FileManifest>& remoteFiles)
{
    QHash<QString, QString> localHashes;
    localHashes.reserve(localFiles.size());
    for (const FileManifest& file : localFiles) {
        // If a name occurs twice, the later entry's hash wins.
        localHashes.insert(file.filename, file.hash);
    }
    QList<FileManifest> changed;
    for (const FileManifest& remote : remoteFiles) {
        const auto local = localHashes.constFind(remote.filename);
        // The emptiness test keeps two missing hashes from passing as equal contents.
        if (local != localHashes.constEnd() && !local->isEmpty() && *local == remote.hash) {
            continue;
        }
        qDebug().noquote() << "File changed:" << remote.filename;
        changed.append(remote);
    }
    return changed;
}

// Anything missing, be it the crypto manager, the public key or the signature, means refusal. The
// check uses the key configured on this object, whatever key id the package names.
bool VersionManager::verifyManifestSignature(const UpdatePackage& package) const
{
    if (!m_cryptoManager) {
        qWarning().noquote() << "[VersionManager] Cannot verify: No CryptoManager available";
        return false;
    }
    if (m_releasePublicKey.isEmpty()) {
        qWarning().noquote() << "[VersionManager] Cannot verify: No release public key configured";
        return false;
    }
    if (!package.signature.isValid()) {
        qWarning().noquote() << "[VersionManager] Cannot verify: Package has no valid signature";
        return false;
    }
    // Rebuilt from the package at hand, so a change to anything the canonical text covers no
    // longer fits the signature.
    const QString canonical = CanonicalManifest::text(package);
    if (m_cryptoManager->verifyStringSignature(canonical, package.signature, m_releasePublicKey)) {
        qDebug().noquote() << "[VersionManager] Manifest signature verification PASSED";
        return true;
    }
    qWarning().noquote() << "[VersionManager] Manifest signature verification FAILED";
    qDebug().noquote() << "[VersionManager] Canonical data:" << canonical.left(200) + QStringLiteral("...");
    qDebug().noquote() << "[VersionManager] Expected dataHash:" << package.signature.dataHash;
    return false;
}

// Cheap checks come first and the signature check last. An empty file list is refused even if it
// is signed.
bool VersionManager::validateUpdatePackage(const UpdatePackage& package) const
{
    if (package.files.isEmpty()) {
        qWarning().noquote() << "[VersionManager] SECURITY: Update package has no files";
        return false;
    }
    if (!package.signature.isValid()) {
        qWarning().noquote() << "[VersionManager] SECURITY: Update package has no valid signature - REJECTING";
        return false;
    }
    // The official key id names neither "official" nor "release", so it is accepted by name;
    // other ids must name an official or a release (not a development) track.
    const QString keyId = package.signature.publicKeyId;
    const bool officialKey = keyId.compare(QLatin1String(ZirovaRelease::KEY_ID), Qt::CaseInsensitive) == 0;
    // Case is ignored: "Release-2" goes on to the signature check, while "dev-release" is refused
    // here.
    const bool trackMatches = officialKey || keyId.contains(QLatin1String("official"), Qt::CaseInsensitive)
        || (keyId.contains(QLatin1String("release"), Qt::CaseInsensitive)
            && !keyId.contains(QLatin1String("dev"), Qt::CaseInsensitive));
    if (!trackMatches) {
        qCritical().noquote() << "[VersionManager] SECURITY: Build track mismatch!";
        qCritical().noquote() << "[VersionManager] This is a" << ZirovaRelease::BUILD_TRACK << "build";
        qCritical().noquote() << "[VersionManager] Update signed with:" << keyId;
        qCritical().noquote() << "[VersionManager] REJECTING update to prevent cross-contamination";
        return false;
    }
    // The key id is only text carried by the package, so passing the name test accepts nothing;
    // this check decides.
    if (verifyManifestSignature(package)) {
        qDebug().noquote() << "[VersionManager] Update package signature VERIFIED";
        qDebug().noquote() << "[VersionManager] Build track:" << ZirovaRelease::BUILD_TRACK << "(MATCH)";
        qDebug().noquote() << "[VersionManager] Signed by:" << keyId;
        qDebug().noquote() << "[VersionManager] Signature date:" << package.signature.timestamp;
        return true;
    }
    // Also reached when no crypto manager or public key is configured, because
    // verifyManifestSignature returns false for those as well. Its own warning, logged just
    // before, tells the cases apart.
    qCritical().noquote() << "[VersionManager] SECURITY WARNING: Invalid update signature detected!";
    qCritical().noquote() << "[VersionManager] This could be a malicious update attempt.";
    qCritical().noquote() << "[VersionManager] Package from:" << keyId;
    qCritical().noquote() << "[VersionManager] Signature timestamp:" << package.signature.timestamp;
    return false;
}
