#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QStringView>

// The compact JSON text of a message, exactly as QJsonDocument writes it (members in key order,
// the same escapes and number forms), but with long strings copied in runs rather than
// character by character: messages carry megabytes of Base64 text, and writing them was the
// largest cost of sending. ASCII strings are copied from the bytes Qt keeps them in, not
// widened to UTF-16 and narrowed again.
class CompactJson
{
public:
    static QByteArray write(const QJsonObject& object);
    // Appends text as a JSON string (quoted and escaped).
    static void appendString(QByteArray& out, QStringView text);
};
