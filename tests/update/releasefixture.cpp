#include "releasefixture.h"

#include "update/canonicalmanifest.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

void ReleaseFixture::sign(UpdatePackage& package, const OpenSslReleaseKey& key)
{
    const QString text = CanonicalManifest::text(package);
    package.signature.signature = key.sign(text);
    package.signature.publicKeyId = QStringLiteral("release-test");
    package.signature.algorithm = QStringLiteral("SHA256withRSA");
    package.signature.timestamp = QDateTime::currentDateTimeUtc();
    package.signature.dataHash
        = QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

ReleaseFixture ReleaseFixture::make(const QString& directory, const AppVersion& version,
    const QMap<QString, QByteArray>& files, const OpenSslReleaseKey& key, const QString& notes)
{
    ReleaseFixture release;
    release.directory = directory;
    release.package.version = version;
    release.package.releaseNotes = notes;
    release.package.releaseDate = QDateTime::fromString(QStringLiteral("2026-11-03T08:30:00Z"), Qt::ISODate);
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QString path = directory + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(path).absolutePath());
        ZirovaTest::writeFileBytes(path, it.value());
        release.package.files.append(
            FileManifest { it.key(), VersionManager::generateFileHash(path), it.value().size(), false, false });
    }
    sign(release.package, key);
    return release;
}
