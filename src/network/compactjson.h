#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>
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
    // The text of object with one more member, key, an array whose elements are the given
    // texts put in as they are, in the member's place by key order: what write gives for the
    // object with that array when each text is the writer's own text of its element. The
    // caller vouches that every text is one whole JSON value.
    static QByteArray writeWithTextArray(
        const QJsonObject& object, const QString& key, const QList<QByteArray>& elements);
    // The text of object with one more member, key, a string whose characters are the bytes of
    // latin1Text: what write gives for the object with that member as QString::fromLatin1 of
    // them. Plain ASCII text (Base64 of a file chunk) is copied as it stands, never widened.
    static QByteArray writeWithLatin1String(
        const QJsonObject& object, const QString& key, QByteArrayView latin1Text);
    // Appends text as a JSON string (quoted and escaped).
    static void appendString(QByteArray& out, QStringView text);
};
