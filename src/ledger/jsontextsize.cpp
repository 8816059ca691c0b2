#include "ledger/jsontextsize.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

qsizetype JsonTextSize::ofString(const QString& text)
{
    // Two quotes, then each UTF-16 unit as the JSON writer turns it into UTF-8.
    qsizetype bytes = 2;
    const qsizetype length = text.size();
    const QChar* characters = text.constData();
    for (qsizetype index = 0; index < length; ++index) {
        const char16_t unit = characters[index].unicode();
        if (unit < 0x80) {
            if (unit == u'"' || unit == u'\\' || unit == u'\b' || unit == u'\f' || unit == u'\n'
                || unit == u'\r' || unit == u'\t') {
                bytes += 2;
            } else if (unit < 0x20) {
                bytes += 6; // \u00XX
            } else {
                bytes += 1;
            }
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && index + 1 < length
            && QChar::isLowSurrogate(characters[index + 1].unicode())) {
            bytes += 4; // the pair is one character of four bytes
            ++index;
        } else if (QChar::isSurrogate(unit)) {
            bytes += 6; // a lone half is written escaped
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

qsizetype JsonTextSize::of(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        // Braces, and between members a comma; each member its key, a colon and its value.
        qsizetype bytes = 2 + qMax<qsizetype>(0, object.size() - 1);
        for (auto member = object.constBegin(); member != object.constEnd(); ++member) {
            bytes += ofString(member.key()) + 1 + of(member.value());
        }
        return bytes;
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        qsizetype bytes = 2 + qMax<qsizetype>(0, array.size() - 1);
        for (const QJsonValue& element : array) {
            bytes += of(element);
        }
        return bytes;
    }
    case QJsonValue::String:
        return ofString(value.toString());
    case QJsonValue::Double:
        return LongestNumber;
    case QJsonValue::Bool:
        return value.toBool() ? 4 : 5;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return 4; // written as null
    }
    return LongestNumber;
}
