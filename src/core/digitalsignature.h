#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace ZirovaCrypto {

// A signature with the facts a verifier needs beside the raw bytes. Transactions carry the
// compact JSON of toJson(); blocks, proposals and votes carry only the Base64 signature.
class DigitalSignature
{
public:
    QString signature; // Base64 of the raw RSA signature
    QString publicKeyId;
    QString algorithm; // "SHA256withRSA" when made by CryptoManager
    QDateTime timestamp; // UTC
    QString dataHash; // lowercase hex SHA-256 of the signed bytes

    // dataHash is deliberately not required here: verification compares it itself.
    bool isValid() const;

    // Timestamp written as canonical text (UTC, milliseconds, "Z").
    QJsonObject toJson() const;

    // Never fails: a missing or non-text member leaves its field empty, an unreadable
    // timestamp leaves it invalid, so the result simply fails isValid().
    static DigitalSignature fromJson(const QJsonObject& object);

    // The same as fromJson() on the parsed text, never failing either. The compact text
    // toJson() writes is read directly (every stored transaction carries one, and a full
    // JSON parse of it costs more than the rest of its checks); any other text, however
    // slightly different, goes through the JSON parser.
    static DigitalSignature fromJsonText(const QString& text);
};

} // namespace ZirovaCrypto
