/*
 * Turns a release package into one fixed text and converts it to and from the JSON sidecar. The
 * text covers the files, release date, notes and version identity but no signature, so adding a
 * signature to a package leaves its text unchanged.
 */
#include "update/canonicalmanifest.h"

#include <QJsonArray>
#include <QJsonDocument>

// Equal packages must give identical bytes, so the output is compact and dates are cut to the
// second: 12:00:00.750 is written as 12:00:00. Only object members are sorted; the files keep the
// order of package.files, and reordering them changes the text.
QString CanonicalManifest::text(const UpdatePackage& package)
{
    QJsonArray files;
    for (const FileManifest& file : package.files) {
        files.append(QJsonObject {
            { QStringLiteral("filename"), file.filename },
            { QStringLiteral("hash"), file.hash },
            { QStringLiteral("isExecutable"), file.isExecutable },
            { QStringLiteral("isRequired"), file.isRequired },
            { QStringLiteral("size"), file.size },
        });
    }
    const AppVersion& version = package.version;
    // QJsonObject keeps its members sorted by name, which is the order the text needs.
    const QJsonObject canonical {
        { QStringLiteral("files"), files },
        { QStringLiteral("releaseDate"), AppVersion::dateTimeText(package.releaseDate) },
        { QStringLiteral("releaseNotes"), package.releaseNotes },
        { QStringLiteral("version"),
            QJsonObject {
                { QStringLiteral("buildDate"), AppVersion::dateTimeText(version.buildDate) },
                { QStringLiteral("buildHash"), version.buildHash },
                { QStringLiteral("major"), version.major },
                { QStringLiteral("minor"), version.minor },
                { QStringLiteral("patch"), version.patch },
            } },
    };
    return QString::fromUtf8(QJsonDocument(canonical).toJson(QJsonDocument::Compact));
}

// The package signature comes from the manifestSignature entry, and the file list from the
// precomputed manifest. Missing release notes read as empty text.
UpdatePackage CanonicalManifest::packageFromSidecar(const QJsonObject& sidecar)
{
    UpdatePackage package;
    package.version = AppVersion::fromJson(sidecar);
    package.files = package.version.precomputedManifest;
    package.releaseNotes = sidecar.value(QLatin1String("releaseNotes")).toString();
    package.releaseDate = package.version.releaseDate;
    package.signature = package.version.manifestSignature;
    return package;
}

QJsonObject CanonicalManifest::sidecarFromPackage(const UpdatePackage& package)
{
    AppVersion identity = package.version;
    identity.releaseSignature = ZirovaCrypto::DigitalSignature();
    identity.manifestSignature = ZirovaCrypto::DigitalSignature();
    QJsonObject sidecar = identity.toJson();
    QJsonArray files;
    for (const FileManifest& file : package.files) {
        files.append(file.toJson());
    }
    // Both entries receive the package's signature; those held by package.version are not written.
    sidecar.insert(QStringLiteral("releaseSignature"), package.signature.toJson());
    sidecar.insert(QStringLiteral("manifestSignature"), package.signature.toJson());
    // AppVersion::toJson() omits the file list and release date, so they are added here for
    // packageFromSidecar() to find.
    sidecar.insert(QStringLiteral("precomputedManifest"), files);
    sidecar.insert(QStringLiteral("releaseDate"), AppVersion::dateTimeText(package.releaseDate));
    sidecar.insert(QStringLiteral("releaseNotes"), package.releaseNotes);
    return sidecar;
}
