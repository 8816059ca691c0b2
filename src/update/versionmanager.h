#pragma once

#include "core/keypair.h"
#include "update/appversion.h"
#include "update/filemanifest.h"
#include "update/updatepackage.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace ZirovaCrypto {
class CryptoManager;
}

// Which build is running: the compiled-in identity completed by the signing sidecar
// "version.json" beside the executable, whether a peer's version is an update, and the
// manifest operations built on it (hashing, building, comparing and verifying release
// manifests, and the release tooling).
//
// Split by concern:
//   versionmanager.cpp           identity, the sidecar, version checks
//   versionmanager_manifest.cpp  hashing, building, comparing and verifying manifests
//   versionmanager_release.cpp   signing, packaging, build information, installers
class VersionManager : public QObject
{
    Q_OBJECT

public:
    // Path fragments that never enter a manifest (matched anywhere, ignoring case).
    static const QStringList SYSTEM_FILES;
    static constexpr char SidecarFileName[] = "version.json";

    // Reads the sidecar beside the running executable.
    explicit VersionManager(QObject* parent = nullptr);
    // Reads the sidecar of another application directory (installations under test, tools).
    VersionManager(const QString& applicationDirectory, QObject* parent);

    // The identity this binary was compiled with, without sidecar data.
    static AppVersion compiledVersion();

    AppVersion getCurrentVersion() const { return m_currentVersion; }
    QString applicationDirectory() const { return m_applicationDirectory; }
    QString sidecarPath() const;
    // True while no valid manifest signature of this build is loaded: the node cannot serve
    // its release until it gets a matching sidecar.
    bool needsVersionJson() const;
    // Higher versions are always updates; on the DEBUG and TESTING tracks a later build of the
    // same or a lower version is one too.
    bool isUpdateAvailable(const AppVersion& remote, const QString& buildTrack) const;
    // Re-reads the sidecar (after a peer's copy was saved); true when signing data came in.
    bool reloadFromVersionJson();
    void logVersionInfo() const;

    void setCryptoManager(ZirovaCrypto::CryptoManager* cryptoManager);
    void setReleasePublicKey(const QString& pem);
    QString releasePublicKey() const { return m_releasePublicKey; }
    void setReleaseKeyPair(const ZirovaCrypto::KeyPair& keyPair);

    // ---- manifests (versionmanager_manifest.cpp) ----

    // 64 lowercase hex digits, streamed; empty when the file cannot be read.
    static QString generateFileHash(const QString& path);
    // Reads only the files, never the manager: safe on any thread, whatever becomes of it.
    static QList<FileManifest> generateManifest(const QString& directory, bool includeDebug);
    QList<FileManifest> generateManifest(const QString& directory) const;
    static bool isSystemFile(const QString& path);
    static bool shouldIncludeFile(const QString& relativePath, bool includeDebug);
    // Remote entries that the local list lacks or holds with another (or no) hash.
    static QList<FileManifest> getChangedFiles(
        const QList<FileManifest>& localFiles, const QList<FileManifest>& remoteFiles);
    bool verifyManifestSignature(const UpdatePackage& package) const;
    bool validateUpdatePackage(const UpdatePackage& package) const;

    // ---- release tooling (versionmanager_release.cpp) ----

    // Signs the package's canonical manifest text, so that verifyManifestSignature accepts it.
    ZirovaCrypto::DigitalSignature signManifest(const UpdatePackage& package) const;
    UpdatePackage generateUpdatePackage(const QString& directory) const;
    static void embedBuildInfo(const QString& directory);
    QString findInstallerPath() const;
    bool hasInstaller() const;
    FileManifest generateInstallerManifest() const;

Q_SIGNALS:
    void updateAvailable(const AppVersion& newVersion);
    void updateDownloadProgress(const QString& filename, qint64 bytesReceived, qint64 bytesTotal);
    void updateInstallProgress(const QString& status);
    void updateComplete();
    void updateError(const QString& error);

private:
    void loadSidecar();
    // Takes the signing members the sidecar carries with the right JSON type; true when a
    // signature or the file list came in.
    bool takeSigningData(const QJsonObject& sidecar, bool reloading);
    bool matchesCompiledIdentity(const QJsonObject& sidecar) const;

    QString m_applicationDirectory;
    AppVersion m_currentVersion;
    ZirovaCrypto::CryptoManager* m_cryptoManager = nullptr;
    ZirovaCrypto::KeyPair m_releaseKeyPair;
    QString m_releasePublicKey;
};
