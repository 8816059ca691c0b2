/*
 * Packs a JSON object into one line of URL-safe text and unpacks it again. Encoding adds a
 * checksum taken over the compact JSON and then applies Base64; decoding strips white space,
 * restores the padding and checks the Base64, the JSON, the version and the checksum in that
 * order, stopping at the first failure. Both directions get the checksum from the same function,
 * and QJsonObject keeps its keys sorted, so equal objects give equal bytes.
 */
#include "network/connectionsharecode.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("NetworkManager", text);
}

QByteArray compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool fail(QString* error, const QString& text)
{
    if (error) {
        *error = text;
    }
    return false;
}

} // namespace

QString ConnectionShareCode::checksumOf(const QJsonObject& object)
{
    QJsonObject withoutChecksum = object;
    // The sum cannot cover itself. Dropping the member here lets decode pass the object as
    // received and still get the value that encode computed.
    withoutChecksum.remove(QStringLiteral("checksum"));
    return QString::fromLatin1(
        QCryptographicHash::hash(compactJson(withoutChecksum), QCryptographicHash::Sha256).toHex().left(16));
}

QString ConnectionShareCode::encode(const QJsonObject& object)
{
    QJsonObject withChecksum = object;
    withChecksum.insert(QStringLiteral("checksum"), checksumOf(object));
    return QString::fromLatin1(
        compactJson(withChecksum).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QJsonObject ConnectionShareCode::decode(const QString& code, QString* error)
{
    QString text = code;
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    text = text.trimmed();
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\t'));
    if (text.isEmpty()) {
        fail(error, tr("Enter a connection code before attempting to connect."));
        return {};
    }
    QByteArray encoded = text.toUtf8();
    // Puts back the padding that encode leaves out: 10 characters give 10 % 4 = 2, so two '=' are
    // added. Without the test, a length that is already a multiple of 4 would gain four.
    if (encoded.size() % 4 != 0) {
        encoded.append(QByteArray(4 - encoded.size() % 4, '='));
    }
    const QByteArray bytes = QByteArray::fromBase64(encoded, QByteArray::Base64UrlEncoding);
    // By default fromBase64 skips characters outside the alphabet, so a damaged code can still
    // yield bytes; the JSON and checksum tests below have to catch that.
    if (bytes.isEmpty()) {
        fail(error, tr("The provided code could not be decoded. Double-check that it was copied correctly."));
        return {};
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(error, tr("The connection code format is invalid (%1).").arg(parseError.errorString()));
        return {};
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QLatin1String("version"));
    const double versionNumber = version.toDouble(0);
    // Only a whole JSON number passes: 1.5 is cut to 1 and differs from itself, and the string "1"
    // is not a double.
    if (!version.isDouble() || versionNumber != double(qint64(versionNumber)) || qint64(versionNumber) != Version) {
        fail(error, tr("Unsupported connection code version."));
        return {};
    }
    const QJsonValue checksum = object.value(QLatin1String("checksum"));
    if (checksum.isString() && !checksum.toString().isEmpty() && checksum.toString() != checksumOf(object)) {
        fail(error, tr("The connection code failed validation. Request a fresh code and try again."));
        return {};
    }
    return object;
}

void ConnectionShareCode::collectStrings(const QJsonValue& value, QStringList& into)
{
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        // The comparison uses the trimmed text and includes what the caller already had in the
        // list.
        if (!text.isEmpty() && !into.contains(text)) {
            into.append(text);
        }
    } else if (value.isArray()) {
        for (const QJsonValue& element : value.toArray()) {
            collectStrings(element, into);
        }
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            collectStrings(it.value(), into);
        }
    }
}
