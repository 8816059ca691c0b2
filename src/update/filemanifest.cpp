/*
 * Converts one file entry of a release to and from JSON, with the same five member names in both
 * directions.
 */
#include "update/filemanifest.h"

#include <QVariant>

QJsonObject FileManifest::toJson() const
{
    return QJsonObject {
        { QStringLiteral("filename"), filename },
        { QStringLiteral("hash"), hash },
        { QStringLiteral("size"), size },
        { QStringLiteral("isExecutable"), isExecutable },
        { QStringLiteral("isRequired"), isRequired },
    };
}

// Checks nothing: a size of 2048 or "2048" gives 2048, other text gives 0, and a negative number
// passes through until ManifestResponse::listsValidFiles rejects it.
FileManifest FileManifest::fromJson(const QJsonObject& object)
{
    FileManifest entry;
    entry.filename = object.value(QLatin1String("filename")).toString();
    entry.hash = object.value(QLatin1String("hash")).toString();
    // Older signers wrote sizes as text; both forms mean the same count of bytes.
    entry.size = object.value(QLatin1String("size")).toVariant().toLongLong();
    entry.isExecutable = object.value(QLatin1String("isExecutable")).toBool(false);
    entry.isRequired = object.value(QLatin1String("isRequired")).toBool(false);
    return entry;
}
