/*
 * Converts a version record to and from JSON, orders versions and lists how two records differ.
 * Reading is lenient: a missing or mistyped member becomes zero, empty or invalid instead of
 * raising an error, so callers judge the result by its values. fromJson also reads a file manifest
 * and a release date, which toJson does not write.
 */
#include "update/appversion.h"

#include <QDebug>
#include <QJsonArray>

namespace {

// Accepts only whole numbers that fit an int: 3 and 3.0 give 3, while 3.5, the string "3" and a
// missing member give 0.
int integralMember(const QJsonObject& object, QLatin1String name)
{
    const QJsonValue value = object.value(name);
    if (!value.isDouble()) {
        return 0;
    }
    const double number = value.toDouble();
    const int integral = value.toInt(0);
    // Comparing the converted value with the original catches fractions and numbers out of range.
    return double(integral) == number ? integral : 0;
}

} // namespace

QJsonObject AppVersion::toJson() const
{
    QJsonObject object {
        { QStringLiteral("major"), major },
        { QStringLiteral("minor"), minor },
        { QStringLiteral("patch"), patch },
        { QStringLiteral("buildHash"), buildHash },
        { QStringLiteral("buildDate"), dateTimeText(buildDate) },
        { QStringLiteral("signature"), signature },
    };
    // An invalid signature is left out altogether, so readers find no member instead of an empty
    // object.
    if (releaseSignature.isValid()) {
        object.insert(QStringLiteral("releaseSignature"), releaseSignature.toJson());
    }
    if (manifestSignature.isValid()) {
        object.insert(QStringLiteral("manifestSignature"), manifestSignature.toJson());
    }
    return object;
}

AppVersion AppVersion::fromJson(const QJsonObject& object)
{
    AppVersion version;
    version.major = integralMember(object, QLatin1String("major"));
    version.minor = integralMember(object, QLatin1String("minor"));
    version.patch = integralMember(object, QLatin1String("patch"));
    version.buildHash = object.value(QLatin1String("buildHash")).toString();
    version.signature = object.value(QLatin1String("signature")).toString();
    version.buildDate = parseDateTime(object.value(QLatin1String("buildDate")).toString());

    const QJsonValue release = object.value(QLatin1String("releaseSignature"));
    // Any other kind of value, or none, leaves the default-constructed signature in place.
    if (release.isObject()) {
        version.releaseSignature = ZirovaCrypto::DigitalSignature::fromJson(release.toObject());
        qDebug().noquote() << "[VersionManager] Loaded release signature from version.json (keyId:"
                           << version.releaseSignature.publicKeyId << ")";
    }
    const QJsonValue manifest = object.value(QLatin1String("manifestSignature"));
    if (manifest.isObject()) {
        version.manifestSignature = ZirovaCrypto::DigitalSignature::fromJson(manifest.toObject());
        qDebug().noquote() << "[VersionManager] Loaded manifest signature from version.json (keyId:"
                           << version.manifestSignature.publicKeyId << ")";
    }
    const QJsonValue files = object.value(QLatin1String("precomputedManifest"));
    if (files.isArray()) {
        const QJsonArray array = files.toArray();
        for (const QJsonValue& element : array) {
            // An element that is not an object is read as an empty one, so the list keeps the
            // length of the array.
            version.precomputedManifest.append(FileManifest::fromJson(element.toObject()));
        }
        qDebug().noquote() << "[VersionManager] Loaded precomputed manifest with"
                           << version.precomputedManifest.size() << "files";
    }
    if (object.contains(QLatin1String("releaseDate"))) {
        version.releaseDate = parseDateTime(object.value(QLatin1String("releaseDate")).toString());
    }
    return version;
}

QString AppVersion::toString() const
{
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
}

// Returns phrases meant to be built into a message; an empty list means that no difference was
// found.
QStringList AppVersion::identityDifferences(const AppVersion& other) const
{
    QStringList differences;
    if (!isSameVersion(other)) {
        differences.append(QStringLiteral("the version %1 (not %2)").arg(toString(), other.toString()));
    }
    if (buildHash != other.buildHash) {
        differences.append(QStringLiteral("the build hash %1 (not %2)").arg(buildHash, other.buildHash));
    }
    // A date missing on either side does not count as a difference, unlike the build hash, which
    // is compared even when empty.
    if (buildDate.isValid() && other.buildDate.isValid() && buildDate != other.buildDate) {
        differences.append(
            QStringLiteral("the build date %1 (not %2)").arg(dateTimeText(buildDate), dateTimeText(other.buildDate)));
    }
    return differences;
}

// Compares number by number, so 1.10.0 ranks above 1.9.5, which a text comparison would reverse.
// Hash, dates and signatures play no part.
int AppVersion::compare(const AppVersion& other) const
{
    if (major != other.major) {
        return major < other.major ? -1 : 1;
    }
    if (minor != other.minor) {
        return minor < other.minor ? -1 : 1;
    }
    if (patch != other.patch) {
        return patch < other.patch ? -1 : 1;
    }
    return 0;
}

QString AppVersion::dateTimeText(const QDateTime& time)
{
    if (!time.isValid()) {
        return QString();
    }
    // ISODate writes whole seconds and the suffix of the value's own zone.
    return time.toString(Qt::ISODate);
}

QDateTime AppVersion::parseDateTime(const QString& text)
{
    if (text.isEmpty()) {
        return QDateTime();
    }
    // Takes text with or without milliseconds, so it reads what dateTimeText writes; malformed
    // text gives an invalid time.
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}
