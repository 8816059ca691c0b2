/*
 * Converts a release package to and from JSON under the same key names in both directions, leaving
 * each nested version, file entry and signature to its own type's converter. Reading reports no
 * errors: a missing or wrongly typed "files" member gives an empty list, and a missing
 * "releaseNotes" an empty string.
 */
#include "update/updatepackage.h"

#include <QJsonArray>

QJsonObject UpdatePackage::toJson() const
{
    QJsonArray fileArray;
    for (const FileManifest& file : files) {
        fileArray.append(file.toJson());
    }
    QJsonObject object {
        { QStringLiteral("version"), version.toJson() },
        { QStringLiteral("files"), fileArray },
        { QStringLiteral("releaseNotes"), releaseNotes },
        { QStringLiteral("releaseDate"), AppVersion::dateTimeText(releaseDate) },
    };
    // An unsigned package omits the key altogether, so fromJson leaves its signature
    // default-constructed.
    if (signature.isValid()) {
        object.insert(QStringLiteral("signature"), signature.toJson());
    }
    return object;
}

UpdatePackage UpdatePackage::fromJson(const QJsonObject& object)
{
    UpdatePackage package;
    package.version = AppVersion::fromJson(object.value(QLatin1String("version")).toObject());
    const QJsonArray fileArray = object.value(QLatin1String("files")).toArray();
    for (const QJsonValue& element : fileArray) {
        package.files.append(FileManifest::fromJson(element.toObject()));
    }
    package.releaseNotes = object.value(QLatin1String("releaseNotes")).toString();
    package.releaseDate = AppVersion::parseDateTime(object.value(QLatin1String("releaseDate")).toString());
    const QJsonValue signature = object.value(QLatin1String("signature"));
    if (signature.isObject()) {
        package.signature = ZirovaCrypto::DigitalSignature::fromJson(signature.toObject());
    }
    return package;
}
