#pragma once

#include "core/digitalsignature.h"
#include "update/filemanifest.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// What a build is: its version numbers, its identity, and the release signatures that let a
// node serve it to others. Versions order by major, minor, patch only.
struct AppVersion
{
    int major = 0;
    int minor = 1;
    int patch = 0;
    QString buildHash; // compared exactly wherever builds are matched
    QDateTime buildDate;
    QString signature;
    ZirovaCrypto::DigitalSignature releaseSignature;
    ZirovaCrypto::DigitalSignature manifestSignature;
    QList<FileManifest> precomputedManifest;
    QDateTime releaseDate;

    // Writes neither the precomputed manifest nor the release date, and a signature only
    // when it is valid.
    QJsonObject toJson() const;
    // Numbers missing or not integral read as 0.
    static AppVersion fromJson(const QJsonObject& object);
    QString toString() const;

    // Negative, zero or positive as this version is lower than, the same as or higher than
    // other; builds and dates take no part.
    int compare(const AppVersion& other) const;
    bool isSameVersion(const AppVersion& other) const { return compare(other) == 0; }
    // What of the identity (version numbers, build hash, and build date when both have one)
    // differs from other's, each as "the version 0.1.7 (not 0.1.6)"; empty when nothing does.
    QStringList identityDifferences(const AppVersion& other) const;

    // Date-times of these records: ISO 8601 to the second with the zone suffix the value has
    // ("Z", an offset, or none for local time); empty text for an invalid value.
    static QString dateTimeText(const QDateTime& time);
    // Accepts the same with or without milliseconds; anything else gives an invalid value.
    static QDateTime parseDateTime(const QString& text);
};

Q_DECLARE_METATYPE(AppVersion)
