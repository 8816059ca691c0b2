#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QString>

// The text form of a connection share code: the compact JSON of the code's object in URL-safe
// Base64 without padding, with a "checksum" member (the first 16 hex digits of the SHA-256 of
// the compact JSON without it) that catches a damaged copy. Reading is lenient about white
// space and padding, strict about version and checksum.
class ConnectionShareCode
{
public:
    ConnectionShareCode() = delete;

    static constexpr int Version = 1;

    // The object with its checksum added, encoded.
    static QString encode(const QJsonObject& object);
    static QString checksumOf(const QJsonObject& object);

    // The code's object, or an empty object with a sentence for the user in *error.
    static QJsonObject decode(const QString& code, QString* error);

    // Every non-blank string in value, at any depth (object members in key order), trimmed,
    // appended when not yet present: how a code's endpoint and address lists are read.
    static void collectStrings(const QJsonValue& value, QStringList& into);
};
