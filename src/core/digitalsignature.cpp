/*
 * Converts signatures to and from JSON and tells whether one is complete. Reading from text first
 * tries a small parser that accepts only the compact form with its five members in sorted order
 * and plain values. Text that differs in any way goes to Qt's JSON parser and fromJson instead.
 * Both ways must give the same fields for the same text, so a change to the members has to be made
 * in both.
 */
#include "digitalsignature.h"

#include "core/timestamp.h"

#include <QJsonDocument>

#include <array>

namespace ZirovaCrypto {

namespace {

// These names are part of the stored format. readCompactText repeats them in its own sorted list,
// which must be kept in step.
const QString SignatureKey = QStringLiteral("signature");
const QString PublicKeyIdKey = QStringLiteral("publicKeyId");
const QString AlgorithmKey = QStringLiteral("algorithm");
const QString TimestampKey = QStringLiteral("timestamp");
const QString DataHashKey = QStringLiteral("dataHash");

// Reads `"key":"value"` at `*position` of the compact text, the value plain printable ASCII
// with nothing to unescape, and moves past it. False on anything else.
bool readPlainMember(QStringView text, qsizetype* position, QLatin1StringView key, QStringView* value)
{
    qsizetype at = *position;
    // The 4 counts the two quotes around the key, the colon and the quote that opens the value.
    // For "algorithm", with 9 letters, 13 characters must remain. This test comes first because it
    // keeps the indexes after it within the text.
    if (at + key.size() + 4 > text.size() || text[at] != u'"' || text.mid(at + 1, key.size()) != key
        || text[at + 1 + key.size()] != u'"' || text[at + 2 + key.size()] != u':'
        || text[at + 3 + key.size()] != u'"') {
        return false;
    }
    at += key.size() + 4;
    const qsizetype start = at;
    for (; at < text.size(); ++at) {
        const char16_t unit = text[at].unicode();
        if (unit == u'"') {
            *value = text.mid(start, at - start);
            *position = at + 1;
            return true;
        }
        // A backslash starts an escape, and other characters outside this range are also left to
        // the full parser. The view handed out can therefore be used without any conversion.
        if (unit < 0x20 || unit > 0x7e || unit == u'\\') {
            return false;
        }
    }
    return false;
}

// The members in the order toJson() writes them (a JSON object's keys sorted).
bool readCompactText(QStringView text, DigitalSignature* read)
{
    static constexpr std::array<QLatin1StringView, 5> keys { QLatin1StringView("algorithm"),
        QLatin1StringView("dataHash"), QLatin1StringView("publicKeyId"), QLatin1StringView("signature"),
        QLatin1StringView("timestamp") };
    // Views into the caller's text, copied into strings only once the whole text has matched.
    std::array<QStringView, 5> values;
    if (text.isEmpty() || text.front() != u'{') {
        return false;
    }
    qsizetype position = 1;
    for (size_t index = 0; index < keys.size(); ++index) {
        if (!readPlainMember(text, &position, keys[index], &values[index])) {
            return false;
        }
        // A comma follows the first four members and the closing brace the fifth.
        const char16_t after = index + 1 < keys.size() ? u',' : u'}';
        if (position >= text.size() || text[position] != after) {
            return false;
        }
        ++position;
    }
    // Anything after the brace, even a line break, sends the text to the full parser.
    if (position != text.size()) {
        return false;
    }
    // The indexes follow the sorted order of keys above, not the order in which toJson inserts the
    // members. Nothing is written to read before this point.
    read->algorithm = values[0].toString();
    read->dataHash = values[1].toString();
    read->publicKeyId = values[2].toString();
    read->signature = values[3].toString();
    read->timestamp = Zirova::Timestamp::fromStringCanonical(values[4].toString());
    return true;
}

} // namespace

bool DigitalSignature::isValid() const
{
    // dataHash is not required here; verifyStringSignature compares it with the text's digest.
    return !signature.isEmpty() && !publicKeyId.isEmpty() && !algorithm.isEmpty() && timestamp.isValid();
}

QJsonObject DigitalSignature::toJson() const
{
    QJsonObject object;
    object.insert(SignatureKey, signature);
    object.insert(PublicKeyIdKey, publicKeyId);
    object.insert(AlgorithmKey, algorithm);
    object.insert(TimestampKey, Zirova::Timestamp::toStringCanonical(timestamp));
    object.insert(DataHashKey, dataHash);
    return object;
}

DigitalSignature DigitalSignature::fromJson(const QJsonObject& object)
{
    // A missing member, or one that is not a string, becomes empty text, so the result should be
    // tested with isValid().
    DigitalSignature result;
    result.signature = object.value(SignatureKey).toString();
    result.publicKeyId = object.value(PublicKeyIdKey).toString();
    result.algorithm = object.value(AlgorithmKey).toString();
    result.timestamp = Zirova::Timestamp::fromStringCanonical(object.value(TimestampKey).toString());
    result.dataHash = object.value(DataHashKey).toString();
    return result;
}

DigitalSignature DigitalSignature::fromJsonText(const QString& text)
{
    DigitalSignature read;
    if (readCompactText(text, &read)) {
        return read;
    }
    // Text that is not a JSON object gives an empty object here. The signature is then empty and
    // isValid() returns false; no error is reported.
    return fromJson(QJsonDocument::fromJson(text.toUtf8()).object());
}

} // namespace ZirovaCrypto
