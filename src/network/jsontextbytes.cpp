#include "network/jsontextbytes.h"

#include "network/stringbytessink.h"

#include <QCborMap>
#include <QCborValue>

std::optional<QByteArray> JsonTextBytes::ascii(const QJsonObject& object, const QString& key)
{
    const QCborValue value = QCborMap::fromJsonObject(object).value(key);
    if (!value.isString()) {
        return std::nullopt;
    }
    QByteArray bytes;
    StringBytesSink sink;
    const qsizetype length = sink.append(value, bytes);
    if (length < 0) {
        return std::nullopt;
    }
    // Plain ASCII up to the first byte that is not, and from there one more look: UTF-8 beyond
    // ASCII, or the "?" Qt writes in CBOR for half a surrogate pair, is read the usual way,
    // which gives what it always gave.
    const qsizetype special = sink.firstSpecial();
    if (special >= 0) {
        uchar high = 0;
        for (qsizetype index = special; index < length; ++index) {
            high |= uchar(bytes.at(index));
        }
        if ((high & 0x80) != 0 || bytes.indexOf('?', special) >= 0) {
            return std::nullopt;
        }
    }
    return bytes;
}
