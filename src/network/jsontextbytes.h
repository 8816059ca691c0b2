#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// Reads the text of a long string member as the bytes Qt keeps it in. QJsonValue gives a string
// only as UTF-16, so reading hundreds of kilobytes of Base64 (a file chunk) widened it and
// narrowed it again; an ASCII string is kept as ASCII underneath, and its CBOR form gives those
// bytes with one copy.
class JsonTextBytes
{
public:
    // The member's characters when it is a string of ASCII only (each character one byte, as
    // toString().toLatin1() would give them); nothing otherwise, and the caller reads it the
    // usual way.
    static std::optional<QByteArray> ascii(const QJsonObject& object, const QString& key);
};
