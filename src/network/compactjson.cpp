#include "compactjson.h"

#include <QJsonDocument>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

bool needsEscape(char16_t unit)
{
    return unit < 0x20 || unit == u'"' || unit == u'\\';
}

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xd800 && unit < 0xdc00;
}

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xdc00 && unit < 0xe000;
}

// Index of the first code unit at or after from that is not simply copied (a control, a quote,
// a backslash or a surrogate), or size. Eight units at a time where SSE2 is there.
qsizetype firstNotPlain(const char16_t* data, qsizetype from, qsizetype size)
{
    qsizetype index = from;
#ifdef __SSE2__
    const __m128i signBit = _mm_set1_epi16(short(0x8000));
    const __m128i controlLimit = _mm_set1_epi16(short(0x20 ^ 0x8000));
    const __m128i quote = _mm_set1_epi16(u'"');
    const __m128i backslash = _mm_set1_epi16(u'\\');
    const __m128i surrogateMask = _mm_set1_epi16(short(0xf800));
    const __m128i surrogate = _mm_set1_epi16(short(0xd800));
    for (; index + 8 <= size; index += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
        // Unsigned "below 0x20" as a signed compare of values with the sign bit flipped.
        const __m128i control = _mm_cmplt_epi16(_mm_xor_si128(units, signBit), controlLimit);
        const __m128i special = _mm_or_si128(_mm_or_si128(control, _mm_cmpeq_epi16(units, quote)),
            _mm_or_si128(_mm_cmpeq_epi16(units, backslash),
                _mm_cmpeq_epi16(_mm_and_si128(units, surrogateMask), surrogate)));
        if (_mm_movemask_epi8(special) != 0) {
            break;
        }
    }
#endif
    for (; index < size; ++index) {
        const char16_t unit = data[index];
        if (needsEscape(unit) || isHighSurrogate(unit) || isLowSurrogate(unit)) {
            return index;
        }
    }
    return size;
}

char hexDigit(unsigned value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

} // namespace

QByteArray CompactJson::write(const QJsonObject& object)
{
    QByteArray out;
    appendObject(out, object);
    return out;
}

void CompactJson::appendObject(QByteArray& out, const QJsonObject& object)
{
    out.append('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first) {
            out.append(',');
        }
        first = false;
        appendString(out, it.key());
        out.append(':');
        appendValue(out, it.value());
    }
    out.append('}');
}

void CompactJson::appendArray(QByteArray& out, const QJsonArray& array)
{
    out.append('[');
    bool first = true;
    for (const QJsonValue& value : array) {
        if (!first) {
            out.append(',');
        }
        first = false;
        appendValue(out, value);
    }
    out.append(']');
}

void CompactJson::appendValue(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        appendString(out, value.toString());
        return;
    case QJsonValue::Object:
        appendObject(out, value.toObject());
        return;
    case QJsonValue::Array:
        appendArray(out, value.toArray());
        return;
    default: {
        // Numbers, booleans and null in Qt's own spelling.
        const QByteArray scalar = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
        out.append(scalar.constData() + 1, scalar.size() - 2);
        return;
    }
    }
}

void CompactJson::appendString(QByteArray& out, QStringView text)
{
    out.append('"');
    const char16_t* data = reinterpret_cast<const char16_t*>(text.data());
    const qsizetype size = text.size();
    qsizetype runStart = 0;
    for (qsizetype index = firstNotPlain(data, 0, size); index < size;
         index = firstNotPlain(data, index + 1, size)) {
        const char16_t unit = data[index];
        if (isHighSurrogate(unit) && index + 1 < size && isLowSurrogate(data[index + 1])) {
            ++index;
            continue;
        }
        // A surrogate without its other half cannot be UTF-8; like Qt, write it as an escape.
        const bool loneSurrogate = isHighSurrogate(unit) || isLowSurrogate(unit);
        if (!needsEscape(unit) && !loneSurrogate) {
            continue;
        }
        out.append(text.sliced(runStart, index - runStart).toUtf8());
        out.append('\\');
        switch (unit) {
        case u'"':
            out.append('"');
            break;
        case u'\\':
            out.append('\\');
            break;
        case u'\b':
            out.append('b');
            break;
        case u'\f':
            out.append('f');
            break;
        case u'\n':
            out.append('n');
            break;
        case u'\r':
            out.append('r');
            break;
        case u'\t':
            out.append('t');
            break;
        default:
            out.append('u');
            out.append(hexDigit((unit >> 12) & 0xf));
            out.append(hexDigit((unit >> 8) & 0xf));
            out.append(hexDigit((unit >> 4) & 0xf));
            out.append(hexDigit(unit & 0xf));
            break;
        }
        runStart = index + 1;
    }
    out.append(text.sliced(runStart).toUtf8());
    out.append('"');
}
