#include "longtextjsonreader.h"

#include "network/jsonstringscan.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>

#include <cstring>
#include <optional>

namespace {

// A lifted string is replaced by this escape and its index. The escape is never in a text the
// reader lifts from (it is checked), so no string of the sender's can be taken for one.
constexpr QByteArrayView PlaceholderEscape("\\u0001");
constexpr QChar PlaceholderMark(u'\x01');

using LiftedString = LongTextJsonReader::Lifted;

// The first backslash at or after from, or size: a page's HTML holds few among many bytes.
qsizetype nextBackslash(const char* data, qsizetype from, qsizetype size)
{
    const void* found = from < size ? std::memchr(data + from, '\\', size_t(size - from)) : nullptr;
    return found ? static_cast<const char*>(found) - data : size;
}

// Whether every escape in the run is one of the two-character ones ("\"", "\\", "\/", "\b",
// "\f", "\n", "\r", "\t"): those the reader undoes itself. A "\u" escape, or one JSON does
// not know, leaves the string to Qt, so every result and error stays Qt's own.
bool hasOnlySimpleEscapes(const char* data, qsizetype size)
{
    for (qsizetype index = nextBackslash(data, 0, size); index < size; index = nextBackslash(data, index + 1, size)) {
        if (++index >= size) {
            return false;
        }
        if (!JsonStringScan::isShortEscape(data[index])) {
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
    for (qsizetype index = nextBackslash(data, 0, size); index < size; index = nextBackslash(data, index + 1, size)) {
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

// True when every byte is printable ASCII (0x20-0x7f), quotes and backslashes included.
bool isPrintableAscii(const char* data, qsizetype size)
{
    for (qsizetype index = JsonStringScan::firstNotPlain(data, 0, size); index < size;
         index = JsonStringScan::firstNotPlain(data, index + 1, size)) {
        if (data[index] != '"' && data[index] != '\\') {
            return false;
        }
    }
    return true;
}

// Whether the string that ended just before after is a value, not a member name.
bool isValue(const char* data, qsizetype after, qsizetype size)
{
    while (after < size
        && (data[after] == ' ' || data[after] == '\t' || data[after] == '\n' || data[after] == '\r')) {
        ++after;
    }
    return after >= size || data[after] != ':';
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
        // Most long strings (Base64) hold nothing but plain bytes up to their closing quote.
        const qsizetype plainEnd = JsonStringScan::firstNotPlain(data, start, size);
        if (plainEnd < size && data[plainEnd] == '"') {
            index = plainEnd + 1;
            if (plainEnd - start >= LongTextJsonReader::MinimumLiftedBytes && isValue(data, index, size)) {
                found.append({ start, plainEnd, false });
            }
            continue;
        }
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
        const bool escaped = std::memchr(data + start, '\\', size_t(close - start)) != nullptr;
        if (close - start < LongTextJsonReader::MinimumLiftedBytes || !isPrintableAscii(data + start, close - start)
            || (escaped && !hasOnlySimpleEscapes(data + start, close - start))) {
            continue;
        }
        if (isValue(data, index, size)) {
            found.append({ start, close, escaped });
        }
    }
    return found;
}

// Each restore gives the value with the lifted strings put back in place of its placeholders,
// or nothing when it holds none: a value is written back only where it changes, since Qt
// converts every string it is given.
std::optional<QJsonValue> restored(const QJsonValue& value, const QByteArray& text, const QList<LiftedString>& lifted);

std::optional<QJsonObject> restoredObject(
    const QJsonObject& object, const QByteArray& text, const QList<LiftedString>& lifted)
{
    std::optional<QJsonObject> result;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (std::optional<QJsonValue> value = restored(it.value(), text, lifted)) {
            if (!result) {
                result = object;
            }
            result->insert(it.key(), *value);
        }
    }
    return result;
}

std::optional<QJsonArray> restoredArray(
    const QJsonArray& array, const QByteArray& text, const QList<LiftedString>& lifted)
{
    std::optional<QJsonArray> result;
    for (qsizetype index = 0; index < array.size(); ++index) {
        if (std::optional<QJsonValue> value = restored(array.at(index), text, lifted)) {
            if (!result) {
                result = array;
            }
            result->replace(index, *value);
        }
    }
    return result;
}

std::optional<QJsonValue> restored(const QJsonValue& value, const QByteArray& text, const QList<LiftedString>& lifted)
{
    if (value.isObject()) {
        return restoredObject(value.toObject(), text, lifted);
    }
    if (value.isArray()) {
        return restoredArray(value.toArray(), text, lifted);
    }
    const LiftedString* run = LongTextJsonReader::liftedOf(value, lifted);
    if (!run) {
        return std::nullopt;
    }
    // Kept as Latin-1 text, as Qt keeps the ASCII strings it parses.
    if (run->escaped) {
        return QJsonValue(QLatin1StringView(LongTextJsonReader::textOf(*run, text)));
    }
    return QJsonValue(QLatin1StringView(text.constData() + run->start, run->end - run->start));
}

} // namespace

const LongTextJsonReader::Lifted* LongTextJsonReader::liftedOf(
    const QJsonValue& value, const QList<Lifted>& lifted)
{
    if (lifted.isEmpty() || !value.isString()) {
        return nullptr;
    }
    const QString string = value.toString();
    if (string.size() < 2 || string.at(0) != PlaceholderMark) {
        return nullptr;
    }
    bool ok = false;
    const qsizetype index = QStringView(string).mid(1).toLongLong(&ok);
    if (!ok || index < 0 || index >= lifted.size()) {
        return nullptr;
    }
    return &lifted.at(index);
}

QByteArray LongTextJsonReader::textOf(const Lifted& run, const QByteArray& text)
{
    const char* data = text.constData() + run.start;
    return run.escaped ? unescaped(data, run.end - run.start) : QByteArray(data, run.end - run.start);
}

QJsonValue LongTextJsonReader::restored(const QJsonValue& value, const QByteArray& text, const QList<Lifted>& lifted)
{
    return ::restored(value, text, lifted).value_or(value);
}

QJsonDocument LongTextJsonReader::restored(const Skeleton& skeleton, const QByteArray& text)
{
    const QJsonDocument& document = skeleton.document;
    if (document.isObject()) {
        const std::optional<QJsonObject> object = restoredObject(document.object(), text, skeleton.lifted);
        return object ? QJsonDocument(*object) : document;
    }
    if (document.isArray()) {
        const std::optional<QJsonArray> array = restoredArray(document.array(), text, skeleton.lifted);
        return array ? QJsonDocument(*array) : document;
    }
    return document;
}

QJsonDocument LongTextJsonReader::fromJson(const QByteArray& text, QJsonParseError* error)
{
    return restored(parse(text, error), text);
}

LongTextJsonReader::Skeleton LongTextJsonReader::parse(const QByteArray& text, QJsonParseError* error)
{
    if (text.size() < MinimumLiftedBytes) {
        return { QJsonDocument::fromJson(text, error), {} };
    }
    QList<LiftedString> lifted = findLongValues(text);
    if (lifted.isEmpty()) {
        return { QJsonDocument::fromJson(text, error), {} };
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
        return { QJsonDocument::fromJson(text, error), {} };
    }

    QJsonParseError skeletonError;
    QJsonDocument document = QJsonDocument::fromJson(skeleton, &skeletonError);
    if (skeletonError.error != QJsonParseError::NoError) {
        // Offsets in the skeleton mean nothing to the caller: let Qt report on the real text.
        return { QJsonDocument::fromJson(text, error), {} };
    }
    if (error) {
        *error = skeletonError;
    }
    return { std::move(document), std::move(lifted) };
}
