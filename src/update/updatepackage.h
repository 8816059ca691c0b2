#pragma once

#include "core/digitalsignature.h"
#include "update/appversion.h"
#include "update/filemanifest.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

// A whole release: the version, its files in manifest order, its notes and date, and the
// release signature over its canonical manifest text (CanonicalManifest).
struct UpdatePackage
{
    AppVersion version;
    QList<FileManifest> files;
    QString releaseNotes;
    ZirovaCrypto::DigitalSignature signature;
    QDateTime releaseDate;

    QJsonObject toJson() const;
    static UpdatePackage fromJson(const QJsonObject& object);
};
