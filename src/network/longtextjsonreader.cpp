#include "longtextjsonreader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>

#include <cstdint>
#include <cstring>

namespace {

// A lifted string is replaced by this escape and its index. The escape is never in a text the
// reader lifts from (it is checked), so no string of the sender's can be taken for one.
constexpr QByteArrayView PlaceholderEscape("\\u0001");
constexpr QChar PlaceholderMark(u'\x01');

struct LiftedString
{
    qsizetype start; // first character after the opening quote
    qsizetype end; // the closing quote
};

// Whether every escape in the run is one of the two-character ones ("\"", "\\", "\/", "\b",
// "\f", "\n", "\r", "\t"): those the reader undoes itself. A "\u" escape, or one JSON does
// not know, leaves the string to Qt, so every result and error stays Qt's own.
bool hasOnlySimpleEscapes(const char* data, qsizetype size)
{
    for (qsizetype index = 0; index < size; ++index) {
        if (data[index] != '\\') {
            continue;
        }
        if (++index >= size) {
            return false;
        }
        switch (data[index]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            break;
        default:
            return false;
        }
    }
    return true;
}

QByteArray unescaped(const char* data, qsizetype size)
{
    QByteArray text;
    text.reserve(size);
    qsizetype copied = 0;
    for (qsizetype index = 0; index < size; ++index) {
        if (data[index] != '\\') {
            continue;
        }
        text.append(data + copied, index - copied);
        ++index;
        switch (data[index]) {
        case 'b':
            text.append('\b');
            break;
        case 'f':
            text.append('\f');
            break;
        case 'n':
            text.append('\n');
            break;
        case 'r':
            text.append('\r');
            break;
        case 't':
            text.append('\t');
            break;
        default: // '"', '\\' and '/' stand for themselves
            text.append(data[index]);
            break;
        }
        copied = index + 1;
    }
    text.append(data + copied, size - copied);
    return text;
}

// True when every byte is printable ASCII (0x20-0x7f): such a run, free of quotes and
// backslashes, is a JSON string's value byte for byte. Eight bytes a step.
bool isPrintableAscii(const char* data, qsizetype size)
{
    constexpr uint64_t Ones = 0x0101010101010101ULL;
    constexpr uint64_t HighBits = 0x8080808080808080ULL;
    qsizetype index = 0;
    for (; index + 8 <= size; index += 8) {
        uint64_t word;
        std::memcpy(&word, data + index, sizeof word);
        // A high bit set, or a byte below 0x20 (it borrows when 0x20 is taken away).
        if (((word | (word - Ones * 0x20)) & HighBits) != 0) {
            return false;
        }
    }
    for (; index < size; ++index) {
        const auto byte = uint8_t(data[index]);
        if (byte < 0x20 || byte > 0x7f) {
            return false;
        }
    }
    return true;
}

// The long plain strings that are values (not member names), in order. Any text the scan does
// not understand gives no strings, and Qt parses it whole.
QList<LiftedString> findLongValues(const QByteArray& text)
{
    QList<LiftedString> found;
    const char* data = text.constData();
    const qsizetype size = text.size();
    qsizetype index = 0;
    while (index < size) {
        const auto* quote = static_cast<const char*>(std::memchr(data + index, '"', size_t(size - index)));
        if (!quote) {
            break;
        }
        const qsizetype start = quote - data + 1;
        // The closing quote: the next quote not preceded by an odd run of backslashes.
        qsizetype close = start;
        for (;;) {
            const auto* next = static_cast<const char*>(std::memchr(data + close, '"', size_t(size - close)));
            if (!next) {
                return {};
            }
            close = next - data;
            qsizetype backslashes = 0;
            while (close - backslashes - 1 >= start && data[close - backslashes - 1] == '\\') {
                ++backslashes;
            }
            if (backslashes % 2 == 0) {
                break;
            }
            ++close;
        }
        index = close + 1;
        // A string without escapes Qt reads fast and stores as it stands; putting one back
        // into the parsed object costs more than reading it.
        const bool escaped = std::memchr(data + start, '\\', size_t(close - start)) != nullptr;
        if (!escaped || close - start < LongTextJsonReader::MinimumLiftedBytes
            || !isPrintableAscii(data + start, close - start)
            || !hasOnlySimpleEscapes(data + start, close - start)) {
            continue;
        }
        qsizetype after = index;
        while (after < size
            && (data[after] == ' ' || data[after] == '\t' || data[after] == '\n' || data[after] == '\r')) {
            ++after;
        }
        if (after < size && data[after] == ':') {
            continue; // a member name
        }
        found.append({ start, close });
    }
    return found;
}

QJsonValue restore(const QJsonValue& value, const QByteArray& text, const QList<LiftedString>& lifted);

QJsonObject restoreObject(QJsonObject object, const QByteArray& text, const QList<LiftedString>& lifted)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue value = it.value();
        if (value.isString() || value.isObject() || value.isArray()) {
            it.value() = restore(value, text, lifted);
        }
    }
    return object;
}

QJsonArray restoreArray(QJsonArray array, const QByteArray& text, const QList<LiftedString>& lifted)
{
    for (qsizetype index = 0; index < array.size(); ++index) {
        const QJsonValue value = array.at(index);
        if (value.isString() || value.isObject() || value.isArray()) {
            array.replace(index, restore(value, text, lifted));
        }
    }
    return array;
}

QJsonValue restore(const QJsonValue& value, const QByteArray& text, const QList<LiftedString>& lifted)
{
    if (value.isObject()) {
        return restoreObject(value.toObject(), text, lifted);
    }
    if (value.isArray()) {
        return restoreArray(value.toArray(), text, lifted);
    }
    const QString string = value.toString();
    if (string.size() < 2 || string.at(0) != PlaceholderMark) {
        return value;
    }
    bool ok = false;
    const qsizetype index = string.mid(1).toLongLong(&ok);
    if (!ok || index < 0 || index >= lifted.size()) {
        return value;
    }
    const LiftedString& run = lifted.at(index);
    return QJsonValue(QLatin1StringView(unescaped(text.constData() + run.start, run.end - run.start)));
}

} // namespace

QJsonDocument LongTextJsonReader::fromJson(const QByteArray& text, QJsonParseError* error)
{
    if (text.size() < MinimumLiftedBytes) {
        return QJsonDocument::fromJson(text, error);
    }
    const QList<LiftedString> lifted = findLongValues(text);
    if (lifted.isEmpty()) {
        return QJsonDocument::fromJson(text, error);
    }
    QByteArray skeleton;
    skeleton.reserve(text.size() - lifted.size() * (MinimumLiftedBytes - 32));
    qsizetype copied = 0;
    for (qsizetype index = 0; index < lifted.size(); ++index) {
        skeleton.append(text.constData() + copied, lifted[index].start - copied);
        skeleton.append(PlaceholderEscape);
        skeleton.append(QByteArray::number(index));
        copied = lifted[index].end;
    }
    skeleton.append(text.constData() + copied, text.size() - copied);
    // Lifted strings hold no "\u" escape, so a placeholder escape can only have come from the
    // text that stayed: where the sender wrote one, the reader steps aside.
    if (skeleton.count(PlaceholderEscape) != lifted.size()) {
        return QJsonDocument::fromJson(text, error);
    }

    QJsonParseError skeletonError;
    const QJsonDocument document = QJsonDocument::fromJson(skeleton, &skeletonError);
    if (skeletonError.error != QJsonParseError::NoError) {
        // Offsets in the skeleton mean nothing to the caller: let Qt report on the real text.
        return QJsonDocument::fromJson(text, error);
    }
    if (error) {
        *error = skeletonError;
    }
    if (document.isObject()) {
        return QJsonDocument(restoreObject(document.object(), text, lifted));
    }
    if (document.isArray()) {
        return QJsonDocument(restoreArray(document.array(), text, lifted));
    }
    return document;
}
