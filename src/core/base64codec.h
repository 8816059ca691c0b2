#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// Standard Base64 (RFC 4648 alphabet, "=" padding) for the session envelope, the largest text
// on every connection, and for the entries of the encrypted settings file. The decoder is strict: anything but the alphabet, padding that is not
// at the end, or a length that no encoder writes is refused rather than skipped.
class Base64Codec
{
public:
    static QByteArray encode(QByteArrayView bytes);
    // Writes the text of bytes, (size + 2) / 3 * 4 characters, to out. The texts of pieces whose
    // sizes are multiples of 3 join into the text of the whole, so a long text can be made as its
    // bytes arrive.
    static void encodeInto(QByteArrayView bytes, char* out);
    // Accepts padded text and text whose padding was left off.
    static std::optional<QByteArray> decode(QByteArrayView text);

    // The length of the text of that many bytes.
    static constexpr qsizetype encodedSize(qsizetype bytes) { return ((bytes + 2) / 3) * 4; }
    // The number of bytes text decodes to, or -1 when no encoder writes a text of that shape.
    static qsizetype decodedSize(QByteArrayView text);
    // Writes decodedSize(text) bytes to out and returns that count, or -1 for a text that does
    // not decode (out may then hold part of it).
    static qsizetype decodeTo(QByteArrayView text, char* out);
};
