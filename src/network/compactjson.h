#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

// The compact JSON text of a message, exactly as QJsonDocument writes it (members in key order,
// the same escapes and number forms), but with long strings copied in runs rather than
// character by character: messages carry megabytes of Base64 text, and writing them was the
// largest cost of sending.
class CompactJson
{
public:
    static QByteArray write(const QJsonObject& object);
    // Appends text as a JSON string (quoted and escaped).
    static void appendString(QByteArray& out, QStringView text);

private:
    static void appendObject(QByteArray& out, const QJsonObject& object);
    static void appendArray(QByteArray& out, const QJsonArray& array);
    static void appendValue(QByteArray& out, const QJsonValue& value);
};
