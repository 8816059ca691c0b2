#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace ZirovaBlockchain {

// Strict readers for records that come from files and peers: each returns false, leaving
// *out untouched, when the member is missing or of the wrong kind, so a record is never
// accepted half filled.
class JsonFields
{
public:
    static bool readString(const QJsonObject& json, const QString& key, QString* out);
    static bool readBool(const QJsonObject& json, const QString& key, bool* out);
    static bool readObject(const QJsonObject& json, const QString& key, QJsonObject* out);
    // Whole numbers only (no fraction), within the range of qint64.
    static bool readInteger(const QJsonObject& json, const QString& key, qint64* out);
    static bool readInteger(const QJsonValue& value, qint64* out);
    // Every element must be a string.
    static bool readStringList(const QJsonObject& json, const QString& key, QStringList* out);

    // The same, for members that may be absent: absent leaves *out as it is and succeeds;
    // present but mistyped fails.
    static bool readOptionalString(const QJsonObject& json, const QString& key, QString* out);
    static bool readOptionalBool(const QJsonObject& json, const QString& key, bool* out);
    static bool readOptionalObject(const QJsonObject& json, const QString& key, QJsonObject* out);

    // The compact text (members in key order) that ids, hashes and stored rows are made of.
    static QByteArray compact(const QJsonObject& object);
    // compact() of `rest` with one more member, `key`, whose value's compact text is
    // valueText: for a value already written once. Every key of `rest` must sort after `key`
    // (compact text lists members in key order); otherwise the text is empty.
    static QByteArray compactWithFirstMember(QLatin1StringView key, const QByteArray& valueText, const QJsonObject& rest);
};

} // namespace ZirovaBlockchain
