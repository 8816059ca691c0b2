/*
 * Walks JSON text once by recursive descent, moving a single shared position over bytes that stay
 * in the caller's buffer. The value scanners only check syntax; the outermost object also records
 * views of its member names and string values. A failing scanner notes why and at which byte, and
 * false then passes up through its callers. Lookups run on the recorded views afterwards, so a
 * scan has to succeed before they can find anything, and text is decoded only on request or when a
 * name contains an escape.
 */
#include "jsonobjectscan.h"

#include "network/jsonstringscan.h"
#include "network/longtextjsonreader.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// These four are all the white space JSON allows; the C library's isspace would also let vertical
// tab and form feed through.
bool isWhiteSpace(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool isHexDigit(char byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

// Tests for the bit pattern 10xxxxxx, so 0x82 passes (0x82 & 0xc0 is 0x80) and 0xc3 does not.
bool isContinuation(uchar byte)
{
    return (byte & 0xc0) == 0x80;
}

} // namespace

// Always returns false, so a scanner can fail and return in one statement, or write "condition ||
// fail(...)". The position goes into the message as it stands, so it must not be moved back or on
// before the call.
bool JsonObjectScan::fail(const char* why)
{
    m_error = QStringLiteral("%1 at byte %2").arg(QLatin1String(why)).arg(m_position);
    return false;
}

void JsonObjectScan::skipWhiteSpace()
{
    while (m_position < m_text.size() && isWhiteSpace(m_text[m_position])) {
        ++m_position;
    }
}

bool JsonObjectScan::scan(QByteArrayView text, QString* error)
{
    m_text = text;
    m_position = 0;
    m_error.clear();
    m_members.clear();
    skipWhiteSpace();
    bool ok = m_position < m_text.size() && m_text[m_position] == '{' ? scanObject(1, true)
                                                                        : fail("no object");
    if (ok) {
        skipWhiteSpace();
        ok = m_position == m_text.size() || fail("text after the object");
    }
    // Members found before the error are dropped, so a lookup after a failed scan finds nothing.
    // The caller's error string is written only here and keeps its old content on success.
    if (!ok) {
        m_members.clear();
        if (error) {
            *error = m_error;
        }
    }
    return ok;
}

// Expects the caller to have skipped white space. The depth is that of the enclosing container: in
// {"a":[1]} the object is at 1 and the array at 2.
bool JsonObjectScan::scanValue(int depth)
{
    if (m_position >= m_text.size()) {
        return fail("end of text where a value belongs");
    }
    switch (m_text[m_position]) {
    case '{':
        return scanObject(depth + 1, false);
    case '[':
        return scanArray(depth + 1);
    case '"':
        return scanString();
    case 't':
        return scanLiteral("true");
    case 'f':
        return scanLiteral("false");
    case 'n':
        return scanLiteral("null");
    // Any other byte goes to the number scanner, which consumes nothing for a stray one and
    // reports "no value". That is also how the trailing comma in [1,] is refused.
    default:
        return scanNumber();
    }
}

bool JsonObjectScan::scanObject(int depth, bool topLevel)
{
    // This check bounds the recursion, and with it the stack that hostile or broken nesting could
    // use up.
    if (depth > MaximumDepth) {
        return fail("nesting too deep");
    }
    ++m_position; // '{'
    skipWhiteSpace();
    if (m_position < m_text.size() && m_text[m_position] == '}') {
        ++m_position;
        return true;
    }
    // An empty object has returned already, so a name is required on each round; {"a":1,} fails
    // here because '}' follows the comma.
    for (;;) {
        skipWhiteSpace();
        if (m_position >= m_text.size() || m_text[m_position] != '"') {
            return fail("no member name");
        }
        const qsizetype nameStart = m_position;
        if (!scanString()) {
            return false;
        }
        const QByteArrayView name = m_text.sliced(nameStart, m_position - nameStart);
        skipWhiteSpace();
        if (m_position >= m_text.size() || m_text[m_position] != ':') {
            return fail("no colon after a member name");
        }
        ++m_position;
        skipWhiteSpace();
        const qsizetype valueStart = m_position;
        if (!scanValue(depth)) {
            return false;
        }
        // Members that are not strings are recorded too, with an empty view. In {"a":"x","a":1}
        // the later number then hides the earlier string. An empty JSON string still differs from
        // that, as its view holds the two quotes.
        if (topLevel) {
            const bool isString = m_text[valueStart] == '"';
            m_members.append(
                { name, isString ? m_text.sliced(valueStart, m_position - valueStart) : QByteArrayView() });
        }
        skipWhiteSpace();
        if (m_position >= m_text.size()) {
            return fail("unterminated object");
        }
        // The position moves past the byte before it is judged, so the "no comma" error reports
        // the byte after the offending one.
        const char next = m_text[m_position++];
        if (next == '}') {
            return true;
        }
        if (next != ',') {
            return fail("no comma between members");
        }
    }
}

bool JsonObjectScan::scanArray(int depth)
{
    if (depth > MaximumDepth) {
        return fail("nesting too deep");
    }
    ++m_position; // '['
    skipWhiteSpace();
    if (m_position < m_text.size() && m_text[m_position] == ']') {
        ++m_position;
        return true;
    }
    for (;;) {
        skipWhiteSpace();
        if (!scanValue(depth)) {
            return false;
        }
        skipWhiteSpace();
        if (m_position >= m_text.size()) {
            return fail("unterminated array");
        }
        const char next = m_text[m_position++];
        if (next == ']') {
            return true;
        }
        if (next != ',') {
            return fail("no comma between values");
        }
    }
}

bool JsonObjectScan::scanString()
{
    const char* data = m_text.data();
    const qsizetype size = m_text.size();
    ++m_position; // the opening quote
    for (;;) {
        // Long HTML is mostly plain ASCII, passed over many bytes a step.
        m_position = JsonStringScan::firstNotPlain(data, m_position, size);
        if (m_position >= size) {
            return fail("unterminated string");
        }
        const auto byte = uchar(data[m_position]);
        if (byte == '"') {
            ++m_position;
            return true;
        }
        if (byte == '\\') {
            // A backslash may be the last byte of the text, so the length is checked before the
            // letter after it is read.
            if (m_position + 1 >= size) {
                return fail("unterminated string");
            }
            if (JsonStringScan::isShortEscape(data[m_position + 1])) {
                m_position += 2;
                continue;
            }
            if (data[m_position + 1] != 'u') {
                return fail("unknown escape");
            }
            for (qsizetype digit = m_position + 2; digit < m_position + 6; ++digit) {
                if (digit >= size || !isHexDigit(data[digit])) {
                    return fail("bad unicode escape");
                }
            }
            // Six bytes are the backslash, the 'u' and four hex digits.
            m_position += 6;
            continue;
        }
        if (byte < 0x20) {
            return fail("control character in a string");
        }
        // Quotes, backslashes and control characters are dealt with above, so what stopped the
        // search here is a byte from 0x80 up.
        if (!scanUtf8Sequence()) {
            return false;
        }
    }
}

bool JsonObjectScan::scanUtf8Sequence()
{
    // Reads past the end give 0, which is no continuation byte, so a sequence cut off by the end
    // of the text fails as invalid.
    const auto at = [this](qsizetype index) {
        return index < m_text.size() ? uchar(m_text[index]) : uchar(0);
    };
    const uchar lead = at(m_position);
    // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
    uchar low = 0x80;
    uchar high = 0xbf;
    qsizetype length = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return fail("invalid UTF-8");
    }
    // For E2 82 AC the length is 3 and 0x82 lies within 0x80 to 0xbf; for ED A0 80, a surrogate,
    // the upper limit is 0x9f and 0xa0 is refused.
    const uchar second = at(m_position + 1);
    if (second < low || second > high) {
        return fail("invalid UTF-8");
    }
    for (qsizetype index = 2; index < length; ++index) {
        if (!isContinuation(at(m_position + index))) {
            return fail("invalid UTF-8");
        }
    }
    m_position += length;
    return true;
}

bool JsonObjectScan::scanNumber()
{
    // Qt's own reading: the characters a number may have, then a conversion that must take
    // them all.
    const qsizetype start = m_position;
    const auto digits = [this] {
        while (m_position < m_text.size() && m_text[m_position] >= '0' && m_text[m_position] <= '9') {
            ++m_position;
        }
    };
    if (m_position < m_text.size() && m_text[m_position] == '-') {
        ++m_position;
    }
    // A leading zero ends the integer part: for 01 only the 0 is taken, and the caller then fails
    // on the 1 where it wants a comma or a closing bracket.
    if (m_position < m_text.size() && m_text[m_position] == '0') {
        ++m_position;
    } else {
        digits();
    }
    if (m_position < m_text.size() && m_text[m_position] == '.') {
        ++m_position;
        digits();
    }
    if (m_position < m_text.size() && (m_text[m_position] == 'e' || m_text[m_position] == 'E')) {
        ++m_position;
        if (m_position < m_text.size() && (m_text[m_position] == '-' || m_text[m_position] == '+')) {
            ++m_position;
        }
        digits();
    }
    if (m_position == start) {
        return fail("no value");
    }
    // The conversion refuses what the loose steps above let by, such as a lone minus sign, and
    // numbers too large for a double, such as 1e999.
    bool ok = false;
    QByteArray(m_text.data() + start, m_position - start).toDouble(&ok);
    return ok || fail("bad number");
}

// Compares only the literal's own length; in truex the caller trips over the x.
bool JsonObjectScan::scanLiteral(QByteArrayView literal)
{
    if (m_text.sliced(m_position).startsWith(literal)) {
        m_position += literal.size();
        return true;
    }
    return fail("no value");
}

QByteArrayView JsonObjectScan::stringText(QLatin1StringView key) const
{
    // Searching from the end makes the last of several equal names win.
    for (qsizetype index = m_members.size() - 1; index >= 0; --index) {
        const Member& member = m_members.at(index);
        const QByteArrayView plainName = member.name.sliced(1, member.name.size() - 2);
        const bool named = plainName.contains('\\') ? decoded(member.name) == key
                                                     : plainName == QByteArrayView(key.data(), key.size());
        if (named) {
            return member.value;
        }
    }
    return {};
}

QString JsonObjectScan::decoded(QByteArrayView quoted)
{
    if (quoted.isEmpty()) {
        return QString();
    }
    // A JSON document holds an array or object at its root, so the quoted text is wrapped as the
    // one element of an array, "x" becoming ["x"], and read back from index 0.
    QByteArray array;
    array.reserve(quoted.size() + 2);
    array.append('[');
    array.append(quoted);
    array.append(']');
    return LongTextJsonReader::fromJson(array).array().at(0).toString();
}
