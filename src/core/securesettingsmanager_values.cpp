// How values become entries and text. An entry records the value's type, so values come back
// as they were stored: byte arrays exactly (not through UTF-8) and 64-bit integers without the
// rounding that a JSON number would bring.
#include "core/securesettingsmanager.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

QByteArray SecureSettingsManager::jsonText(const QJsonValue& value)
{
    // A document holds only an array or an object: the value goes in a one-element array, whose
    // brackets are then dropped.
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return text.sliced(1, text.size() - 2);
}

QByteArray SecureSettingsManager::encodedPrefix(const QString& typeName)
{
    // The members in the order of the compact form (ascending names), "value" last.
    return "{\"timestamp\":" + jsonText(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))
        + ",\"type\":" + jsonText(typeName) + ",\"value\":";
}

QByteArray SecureSettingsManager::encodeValue(const QVariant& value)
{
    QJsonValue json;
    QString type = QStringLiteral("null");
    if (value.isValid()) {
        type = QString::fromLatin1(value.typeName());
        switch (value.metaType().id()) {
        case QMetaType::QByteArray:
            json = QString::fromLatin1(value.toByteArray().toBase64());
            break;
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            json = value.toString();
            break;
        case QMetaType::QDateTime:
            json = value.toDateTime().toString(Qt::ISODateWithMs);
            break;
        default:
            json = QJsonValue::fromVariant(value);
            break;
        }
    }
    // A value JSON cannot hold reads back as null, as it did when the member was left out.
    return encodedPrefix(type) + jsonText(json.isUndefined() ? QJsonValue() : json) + '}';
}

QVariant SecureSettingsManager::decodeValue(const QJsonObject& entry)
{
    const QString type = entry.value(QStringLiteral("type")).toString();
    const QJsonValue json = entry.value(QStringLiteral("value"));
    if (json.isNull() || json.isUndefined()) {
        return QVariant();
    }
    const QMetaType metaType = QMetaType::fromName(type.toLatin1());
    switch (metaType.id()) {
    case QMetaType::QByteArray:
        return QByteArray::fromBase64(json.toString().toLatin1());
    case QMetaType::LongLong:
        return json.toString().toLongLong();
    case QMetaType::ULongLong:
        return json.toString().toULongLong();
    case QMetaType::QDateTime:
        return QDateTime::fromString(json.toString(), Qt::ISODateWithMs);
    case QMetaType::QStringList:
        return json.toVariant().toStringList();
    case QMetaType::QJsonObject:
        return json.toObject();
    case QMetaType::QJsonArray:
        return json.toArray();
    case QMetaType::QJsonValue:
        return json;
    default:
        break;
    }
    QVariant decoded = json.toVariant();
    // Numbers come back as double from JSON; give int, uint, bool and the like their type again.
    if (metaType.isValid() && decoded.metaType() != metaType && decoded.canConvert(metaType)) {
        QVariant converted = decoded;
        if (converted.convert(metaType)) {
            return converted;
        }
    }
    return decoded;
}

QString SecureSettingsManager::plainText(const QVariant& value)
{
    if (!value.isValid()) {
        return QString();
    }
    if (value.canConvert<QByteArray>()) {
        return QString::fromUtf8(value.toByteArray());
    }
    return value.toString();
}
