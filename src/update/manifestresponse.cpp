/*
 * Builds an UpdatePackage from a peer's JSON and checks its file list in a separate step. Because
 * read accepts whatever it is given, listsValidFiles has to pass before the list is acted on.
 */
#include "update/manifestresponse.h"

#include "update/updateinstaller.h"
#include "update/versionmanager.h"

#include <QJsonArray>
#include <QSet>

UpdatePackage ManifestResponse::read(const QJsonObject& body)
{
    UpdatePackage package;
    package.version = AppVersion::fromJson(body.value(QLatin1String("version")).toObject());
    for (const QJsonValue& element : body.value(QLatin1String("manifest")).toArray()) {
        package.files.append(FileManifest::fromJson(element.toObject()));
    }
    package.releaseNotes = body.value(QLatin1String("releaseNotes")).toString();
    package.releaseDate = AppVersion::parseDateTime(body.value(QLatin1String("releaseDate")).toString());
    if (body.value(QLatin1String("signature")).isObject()) {
        package.signature = ZirovaCrypto::DigitalSignature::fromJson(body.value(QLatin1String("signature")).toObject());
    }
    return package;
}

// Uppercase digits are refused, so a digest has one spelling and can be compared as plain text
// with the lowercase output of toHex().
bool ManifestResponse::isDigest(const QString& text)
{
    if (text.size() != 64) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'))) {
            return false;
        }
    }
    return true;
}

// Stops at the first bad entry. Names are compared with case, and an empty list passes.
bool ManifestResponse::listsValidFiles(const UpdatePackage& package)
{
    QSet<QString> names;
    for (const FileManifest& file : package.files) {
        if (!UpdateInstaller::isSafeRelativePath(file.filename) || !isDigest(file.hash) || file.size < 0
            || file.filename == QLatin1String(VersionManager::SidecarFileName) || names.contains(file.filename)) {
            return false;
        }
        names.insert(file.filename);
    }
    return true;
}
