#include "compactjson.h"

#include <QJsonDocument>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xd800 && unit < 0xdc00;
}

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xdc00 && unit < 0xe000;
}

// Whether a code unit is printable ASCII that JSON writes as it stands (not a control, a quote
// or a backslash).
bool isPlainAscii(char16_t unit)
{
    return unit >= 0x20 && unit < 0x80 && unit != u'"' && unit != u'\\';
}

#ifdef __SSE2__
// Nonzero lanes where a unit is not plain ASCII: outside 0x20-0x7f (the unit less 0x20, as an
// unsigned value, above 0x5f), or a quote, or a backslash.
__m128i notPlainUnits(__m128i units)
{
    const __m128i outside = _mm_subs_epu16(_mm_sub_epi16(units, _mm_set1_epi16(0x20)), _mm_set1_epi16(0x5f));
    return _mm_or_si128(outside,
        _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16(u'"')), _mm_cmpeq_epi16(units, _mm_set1_epi16(u'\\'))));
}
#endif

// Narrows the run of plain ASCII units that starts at from into out, which has room for every
// unit up to size; returns the index of the first unit that is not plain ASCII (or size). The
// long strings of a message (Base64 of files and chunks) are one such run: sixteen units a
// step where SSE2 is there, so each unit is read once and written once.
qsizetype narrowPlainAscii(const char16_t* data, qsizetype from, qsizetype size, char* out)
{
    qsizetype index = from;
#ifdef __SSE2__
    for (; index + 16 <= size; index += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index + 8));
        const __m128i special = _mm_or_si128(notPlainUnits(low), notPlainUnits(high));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(special, _mm_setzero_si128())) != 0xffff) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (index - from)), _mm_packus_epi16(low, high));
    }
#endif
    for (; index < size && isPlainAscii(data[index]); ++index) {
        out[index - from] = char(data[index]);
    }
    return index;
}

// The end of the run of non-ASCII units that starts at from, with surrogates only in pairs:
// such a run is written as UTF-8. A lone surrogate ends it (it cannot be UTF-8).
qsizetype endOfWideRun(const char16_t* data, qsizetype from, qsizetype size)
{
    qsizetype index = from;
    while (index < size && data[index] >= 0x80) {
        const char16_t unit = data[index];
        if (isHighSurrogate(unit) && index + 1 < size && isLowSurrogate(data[index + 1])) {
            index += 2;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            break;
        } else {
            ++index;
        }
    }
    return index;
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
    const char16_t* data = reinterpret_cast<const char16_t*>(text.data());
    const qsizetype size = text.size();
    // Room for the whole string when it is plain ASCII, as long strings are; escapes and UTF-8
    // grow it further as they come.
    out.reserve(out.size() + size + 2);
    out.append('"');
    qsizetype index = 0;
    while (index < size) {
        const qsizetype written = out.size();
        out.resize(written + (size - index));
        const qsizetype plainEnd = narrowPlainAscii(data, index, size, out.data() + written);
        out.resize(written + (plainEnd - index));
        index = plainEnd;
        if (index == size) {
            break;
        }
        const qsizetype wideEnd = endOfWideRun(data, index, size);
        if (wideEnd > index) {
            out.append(text.sliced(index, wideEnd - index).toUtf8());
            index = wideEnd;
            continue;
        }
        // A control, a quote, a backslash, or a surrogate without its other half, which
        // cannot be UTF-8: like Qt, written as an escape.
        const char16_t unit = data[index++];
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
    }
    out.append('"');
}
