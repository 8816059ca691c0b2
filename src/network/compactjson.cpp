#include "compactjson.h"

#include "network/jsonstringscan.h"
#include "network/stringbytessink.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>
#include <memory>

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
        _mm_or_si128(
            _mm_cmpeq_epi16(units, _mm_set1_epi16(u'"')), _mm_cmpeq_epi16(units, _mm_set1_epi16(u'\\'))));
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

// A control, a quote, a backslash, or a surrogate without its other half (which cannot be
// UTF-8): like Qt, written as an escape.
void appendEscaped(QByteArray& out, char16_t unit)
{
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

// The text of one message as it is written, with the means to read its strings' bytes.
// QJsonValue gives a string only as UTF-16; the CBOR form of the same storage (which QCborMap
// and QCborArray share with the JSON containers) gives the bytes as Qt keeps them, ASCII as
// it is: a long Base64 string is copied once instead of widened and narrowed again.
class Writer
{
public:
    // A member whose array elements are texts written already.
    struct TextArray
    {
        const QString& key;
        const QList<QByteArray>& elements;
    };
    // A member whose string is given as Latin-1 bytes.
    struct Latin1Member
    {
        const QString& key;
        QByteArrayView text;
    };

    QByteArray out;

    void appendObject(const QJsonObject& object, const TextArray* textArray = nullptr,
        const Latin1Member* latin1 = nullptr);
    void appendLatin1String(QByteArrayView text);
    void appendArray(const QJsonArray& array);
    void appendTexts(const QList<QByteArray>& elements);
    void appendValue(const QJsonValue& value, const QCborValueConstRef& stored);
    void appendString(QStringView text) { CompactJson::appendString(out, text); }

private:
    // Writes the stored string from its bytes; false (and nothing written) when it holds
    // anything beyond ASCII, which the UTF-16 way writes as Qt does.
    bool appendAsciiString(const QCborValueConstRef& stored);
    // Appends ASCII text that holds a character JSON escapes, with its escapes; false at a
    // byte beyond ASCII.
    bool appendEscapedAscii(QByteArrayView text);

    // Reads stored strings as bytes (made at the first string).
    std::unique_ptr<StringBytesSink> m_sink;
};

void Writer::appendObject(const QJsonObject& object, const TextArray* textArray, const Latin1Member* latin1)
{
    out.append('{');
    const QCborMap stored = QCborMap::fromJsonObject(object);
    auto storedMember = stored.constBegin();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it, ++storedMember) {
        if (it != object.constBegin()) {
            out.append(',');
        }
        appendString(it.key());
        out.append(':');
        if (textArray && it.key() == textArray->key) {
            appendTexts(textArray->elements);
        } else if (latin1 && it.key() == latin1->key) {
            appendLatin1String(latin1->text);
        } else {
            appendValue(it.value(), storedMember.value());
        }
    }
    out.append('}');
}

void Writer::appendLatin1String(QByteArrayView text)
{
    const qsizetype before = out.size();
    out.resize(before + text.size() + 2);
    out[before] = '"';
    if (JsonStringScan::copyPlain(text.data(), 0, text.size(), out.data() + before + 1) == text.size()) {
        out[before + text.size() + 1] = '"';
        return;
    }
    // Escapes or characters beyond ASCII: written as the string Qt would hold.
    out.truncate(before);
    appendString(QString::fromLatin1(text));
}

void Writer::appendTexts(const QList<QByteArray>& elements)
{
    qsizetype size = out.size() + 2;
    for (const QByteArray& element : elements) {
        size += element.size() + 1;
    }
    out.reserve(size);
    out.append('[');
    for (qsizetype index = 0; index < elements.size(); ++index) {
        if (index > 0) {
            out.append(',');
        }
        out.append(elements.at(index));
    }
    out.append(']');
}

void Writer::appendArray(const QJsonArray& array)
{
    out.append('[');
    const QCborArray stored = QCborArray::fromJsonArray(array);
    for (qsizetype index = 0; index < array.size(); ++index) {
        if (index > 0) {
            out.append(',');
        }
        appendValue(array.at(index), *(stored.constBegin() + index));
    }
    out.append(']');
}

void Writer::appendValue(const QJsonValue& value, const QCborValueConstRef& stored)
{
    switch (value.type()) {
    case QJsonValue::String:
        if (!appendAsciiString(stored)) {
            appendString(value.toString());
        }
        return;
    case QJsonValue::Object:
        appendObject(value.toObject());
        return;
    case QJsonValue::Array:
        appendArray(value.toArray());
        return;
    default: {
        // Numbers, booleans and null in Qt's own spelling.
        const QByteArray scalar = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
        out.append(scalar.constData() + 1, scalar.size() - 2);
        return;
    }
    }
}

bool Writer::appendAsciiString(const QCborValueConstRef& stored)
{
    if (!m_sink) {
        m_sink = std::make_unique<StringBytesSink>();
    }
    const qsizetype before = out.size();
    out.append('"');
    const qsizetype length = m_sink->append(stored, out);
    if (length < 0) {
        out.truncate(before);
        return false;
    }
    const char* data = out.constData() + before + 1;
    // Most strings are plain and stand as they were copied; the sink marks the first byte
    // that is not (or is a question mark), and only the rest is looked at again.
    const qsizetype plainEnd = m_sink->firstSpecial();
    // Qt writes a surrogate without its other half as "?" in the CBOR form, where JSON has an
    // escape: a string with a question mark takes the UTF-16 way.
    if (plainEnd >= 0 && std::memchr(data + plainEnd, '?', size_t(length - plainEnd))) {
        out.truncate(before);
        return false;
    }
    // From the first byte that is not plain, the rest is written again with its escapes.
    if (plainEnd >= 0) {
        const QByteArray rest(data + plainEnd, length - plainEnd);
        out.truncate(before + 1 + plainEnd);
        if (!appendEscapedAscii(rest)) {
            out.truncate(before);
            return false;
        }
    }
    out.append('"');
    return true;
}

bool Writer::appendEscapedAscii(QByteArrayView text)
{
    const char* data = text.data();
    const qsizetype length = text.size();
    for (qsizetype index = 0; index < length;) {
        const qsizetype written = out.size();
        out.resize(written + (length - index));
        const qsizetype plainEnd = JsonStringScan::copyPlain(data, index, length, out.data() + written);
        out.resize(written + (plainEnd - index));
        if (plainEnd == length) {
            break;
        }
        if (uchar(data[plainEnd]) >= 0x80) {
            return false;
        }
        appendEscaped(out, char16_t(uchar(data[plainEnd])));
        index = plainEnd + 1;
    }
    return true;
}

} // namespace

QByteArray CompactJson::write(const QJsonObject& object)
{
    Writer writer;
    writer.appendObject(object);
    return writer.out;
}

QByteArray CompactJson::writeWithTextArray(
    const QJsonObject& object, const QString& key, const QList<QByteArray>& elements)
{
    // An empty array stands in for the member, so the writer meets it where key order puts it.
    QJsonObject withMember = object;
    withMember.insert(key, QJsonArray());
    const Writer::TextArray textArray { key, elements };
    Writer writer;
    writer.appendObject(withMember, &textArray);
    return writer.out;
}

QByteArray CompactJson::writeWithLatin1String(
    const QJsonObject& object, const QString& key, QByteArrayView latin1Text)
{
    // An empty string stands in for the member, so the writer meets it where key order puts it.
    QJsonObject withMember = object;
    withMember.insert(key, QString());
    const Writer::Latin1Member member { key, latin1Text };
    Writer writer;
    writer.appendObject(withMember, nullptr, &member);
    return writer.out;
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
        appendEscaped(out, data[index++]);
    }
    out.append('"');
}
