#include "network/jsontextbytes.h"

#include <QCborMap>
#include <QCborValue>

std::optional<QByteArray> JsonTextBytes::ascii(const QJsonObject& object, const QString& key)
{
    const QCborValue value = QCborMap::fromJsonObject(object).value(key);
    if (!value.isString()) {
        return std::nullopt;
    }
    QByteArray cbor = value.toCbor();
    // A text string's head: major type 3, then the length in the head itself or in the 1, 2,
    // 4 or 8 bytes after it.
    if (cbor.isEmpty() || (uchar(cbor.at(0)) >> 5) != 3) {
        return std::nullopt;
    }
    const uchar additional = uchar(cbor.at(0)) & 0x1f;
    const qsizetype lengthBytes = additional < 24 ? 0
        : additional <= 27                        ? qsizetype(1) << (additional - 24)
                                                  : -1;
    if (lengthBytes < 0 || cbor.size() < 1 + lengthBytes) {
        return std::nullopt;
    }
    cbor.remove(0, 1 + lengthBytes);
    // UTF-8 beyond ASCII, or the "?" Qt writes in CBOR for half a surrogate pair: read the
    // usual way, which gives what it always gave.
    // One pass that the compiler widens to vector steps: a chunk is hundreds of kilobytes.
    uchar high = 0;
    for (const char byte : std::as_const(cbor)) {
        high |= uchar(byte);
    }
    if ((high & 0x80) != 0 || cbor.contains('?')) {
        return std::nullopt;
    }
    return cbor;
}
