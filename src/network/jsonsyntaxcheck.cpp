/*
 * Walks a JSON text once from left to right and tells whether it is a single object with members,
 * building no values on the way. isObjectWithMembers() makes a Scanner for the text, and
 * readDocument() enters the outer object. From there readContainer() and readValue() call each
 * other for nested values, while strings, words and numbers have readers of their own. All of them
 * share m_at, which only grows. The first false ends the whole check, so m_at means nothing after
 * a failure.
 */
#include "jsonsyntaxcheck.h"

#include "network/jsonstringscan.h"

namespace {

// A recursive descent over the text that only moves on or fails; each read* function starts
// at the first byte of its value and leaves m_at after it.
class Scanner
{
public:
    explicit Scanner(QByteArrayView text)
        : m_data(text.data())
        , m_size(text.size())
    { }

    // The outer value must be an object at depth 1 that reports a member: {} and [1] fail, {"a":1}
    // passes. Anything but white space after the closing brace fails too, because m_at must then
    // equal m_size.
    bool readDocument()
    {
        skipSpace();
        if (!peekIs('{')) {
            return false;
        }
        bool hadMembers = false;
        if (!readContainer(1, true, &hadMembers) || !hadMembers) {
            return false;
        }
        skipSpace();
        return m_at == m_size;
    }

private:
    // False at the end of the text as well, so callers need no bounds check before they step over
    // the byte.
    bool peekIs(char byte) const { return m_at < m_size && m_data[m_at] == byte; }

    void skipSpace()
    {
        while (m_at < m_size) {
            const char byte = m_data[m_at];
            if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') {
                return;
            }
            ++m_at;
        }
    }

    // depth is that of the container the value stands in. A byte that starts no other kind goes to
    // readNumber(), which fails without digits: in [1,] the bracket after the comma is refused
    // there.
    bool readValue(int depth)
    {
        if (m_at >= m_size) {
            return false;
        }
        switch (m_data[m_at]) {
        case '{':
            return readContainer(depth + 1, true, nullptr);
        case '[':
            return readContainer(depth + 1, false, nullptr);
        case '"':
            return readString();
        case 't':
            return readWord("true");
        case 'f':
            return readWord("false");
        case 'n':
            return readWord("null");
        default:
            return readNumber();
        }
    }

    // An object or an array, up to its closing bracket; *hadEntries (when given) tells
    // whether it held anything.
    bool readContainer(int depth, bool isObject, bool* hadEntries)
    {
        // Checked before going in, which bounds the recursion and so the stack: the outer object
        // is 1, a container in it is 2, and one at 65 is refused.
        if (depth > JsonSyntaxCheck::MaximumDepth) {
            return false;
        }
        const char close = isObject ? '}' : ']';
        ++m_at; // the opening bracket
        skipSpace();
        // An empty container may close only here; after a comma the loop demands another entry.
        // *hadEntries keeps the value the caller gave it, which is how readDocument() learns of
        // {}.
        if (peekIs(close)) {
            ++m_at;
            return true;
        }
        for (;;) {
            if ((isObject && !readMemberName()) || !readValue(depth)) {
                return false;
            }
            if (hadEntries) {
                *hadEntries = true;
            }
            skipSpace();
            if (peekIs(close)) {
                ++m_at;
                return true;
            }
            if (!peekIs(',')) {
                return false;
            }
            ++m_at;
            skipSpace();
        }
    }

    // A member's name and its colon, and the space after them.
    bool readMemberName()
    {
        // readString() steps over its first byte without looking at it, so the quote has to be
        // confirmed here; readValue() has seen it already.
        if (!peekIs('"') || !readString()) {
            return false;
        }
        skipSpace();
        if (!peekIs(':')) {
            return false;
        }
        ++m_at;
        skipSpace();
        return true;
    }

    // Stops right after the word. The x in truex is left to readContainer(), which finds neither a
    // comma nor its bracket and fails.
    bool readWord(const char* word)
    {
        for (; *word; ++word, ++m_at) {
            if (m_at >= m_size || m_data[m_at] != *word) {
                return false;
            }
        }
        return true;
    }

    // Long strings (Base64 signatures and keys) are passed over many bytes a step; only
    // escapes and bytes beyond ASCII are looked at one by one.
    bool readString()
    {
        ++m_at; // '"'
        for (;;) {
            // Reaching the end means the closing quote is missing. Otherwise each branch below
            // moves m_at on or returns, so the loop cannot stand still.
            m_at = JsonStringScan::firstNotPlain(m_data, m_at, m_size);
            if (m_at >= m_size) {
                return false;
            }
            const auto byte = uchar(m_data[m_at]);
            if (byte == '"') {
                ++m_at;
                return true;
            }
            if (byte == '\\') {
                if (!readEscape()) {
                    return false;
                }
            } else if (byte >= 0x80) {
                if (!readUtf8Character()) {
                    return false;
                }
            } else {
                return false; // a control character
            }
        }
    }

    bool readEscape()
    {
        ++m_at; // '\\'
        if (m_at >= m_size) {
            return false;
        }
        const char kind = m_data[m_at++];
        // m_at is already past the letter, so a short escape is complete here; after a u the four
        // hex digits come next.
        if (JsonStringScan::isShortEscape(kind)) {
            return true;
        }
        if (kind != 'u') {
            return false;
        }
        char16_t unit = 0;
        if (!readHexUnit(&unit)) {
            return false;
        }
        if (unit >= 0xdc00 && unit < 0xe000) {
            return false; // a low surrogate without its high half
        }
        if (unit < 0xd800 || unit >= 0xdc00) {
            return true;
        }
        // A high surrogate stands only with its low half right after it.
        char16_t low = 0;
        if (m_at + 1 >= m_size || m_data[m_at] != '\\' || m_data[m_at + 1] != 'u') {
            return false;
        }
        m_at += 2;
        return readHexUnit(&low) && low >= 0xdc00 && low < 0xe000;
    }

    // Takes four hex digits in either case, the highest first: 00e9 builds up as 0, 0, 0xe, 0xe9.
    // The length is checked once before the loop, which then reads without further bounds checks.
    bool readHexUnit(char16_t* unit)
    {
        if (m_size - m_at < 4) {
            return false;
        }
        for (int digit = 0; digit < 4; ++digit) {
            const char byte = m_data[m_at++];
            int value = 0;
            if (byte >= '0' && byte <= '9') {
                value = byte - '0';
            } else if (byte >= 'a' && byte <= 'f') {
                value = byte - 'a' + 10;
            } else if (byte >= 'A' && byte <= 'F') {
                value = byte - 'A' + 10;
            } else {
                return false;
            }
            *unit = char16_t((*unit << 4) | value);
        }
        return true;
    }

    // One character of two to four bytes: no overlong form, no surrogate, nothing past
    // U+10FFFF, and no noncharacter.
    bool readUtf8Character()
    {
        const auto lead = uchar(m_data[m_at]);
        int length = 0;
        char32_t codePoint = 0;
        char32_t smallest = 0;
        // 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could only begin overlong forms, and
        // 0xf5 and up would go past U+10FFFF, so no branch takes them.
        if (lead >= 0xc2 && lead < 0xe0) {
            length = 2;
            codePoint = lead & 0x1f;
            smallest = 0x80;
        } else if (lead >= 0xe0 && lead < 0xf0) {
            length = 3;
            codePoint = lead & 0x0f;
            smallest = 0x800;
        } else if (lead >= 0xf0 && lead < 0xf5) {
            length = 4;
            codePoint = lead & 0x07;
            smallest = 0x10000;
        } else {
            return false;
        }
        if (m_size - m_at < length) {
            return false;
        }
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac, the
        // euro sign.
        for (int index = 1; index < length; ++index) {
            const auto next = uchar(m_data[m_at + index]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        const bool surrogate = codePoint >= 0xd800 && codePoint < 0xe000;
        // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
        const bool nonCharacter
            = (codePoint >= 0xfdd0 && codePoint <= 0xfdef) || (codePoint & 0xfffe) == 0xfffe;
        // smallest catches the overlong forms that the lead byte lets through: e0 80 80 decodes to
        // 0, below 0x800.
        if (codePoint < smallest || codePoint > 0x10ffff || surrogate || nonCharacter) {
            return false;
        }
        m_at += length;
        return true;
    }

    // The strict JSON grammar, with a bounded count of digits and exponent, so the value is
    // always a finite double (or an integer) in Qt's reading and never a range error.
    bool readNumber()
    {
        // Forty digits with an exponent of 250 stay below 1e290, inside the range of a double
        // (about 1.8e308).
        constexpr int maximumDigits = 40;
        constexpr int maximumExponent = 250;
        if (peekIs('-')) {
            ++m_at;
        }
        int digits = 0;
        // A leading zero stands alone: in 012 the number ends after the 0, and the 1 left over
        // makes readContainer() fail.
        if (peekIs('0')) {
            ++m_at;
            digits = 1;
        } else {
            digits = readDigits();
            if (digits == 0) {
                return false;
            }
        }
        if (peekIs('.')) {
            ++m_at;
            const int fraction = readDigits();
            if (fraction == 0) {
                return false;
            }
            digits += fraction;
        }
        if (digits > maximumDigits) {
            return false;
        }
        if (m_at < m_size && (m_data[m_at] == 'e' || m_data[m_at] == 'E')) {
            ++m_at;
            if (peekIs('+') || peekIs('-')) {
                ++m_at;
            }
            int exponent = 0;
            int exponentDigits = 0;
            while (m_at < m_size && m_data[m_at] >= '0' && m_data[m_at] <= '9') {
                exponent = exponent * 10 + (m_data[m_at++] - '0');
                // Tested after each digit, so exponent never gets past 2509, however many digits
                // follow.
                if (exponent > maximumExponent) {
                    return false;
                }
                ++exponentDigits;
            }
            if (exponentDigits == 0) {
                return false;
            }
        }
        return true;
    }

    int readDigits()
    {
        const qsizetype start = m_at;
        while (m_at < m_size && m_data[m_at] >= '0' && m_data[m_at] <= '9') {
            ++m_at;
        }
        // Capped at 1048576 so that the count fits an int and adding the fraction's count cannot
        // overflow; a capped count is far above the 40 allowed and is refused anyway.
        return int(qMin<qsizetype>(m_at - start, 1 << 20));
    }

    // Borrowed from the caller's view, so the text must outlive the scanner.
    const char* m_data;
    qsizetype m_size;
    qsizetype m_at = 0;
};

} // namespace

bool JsonSyntaxCheck::isObjectWithMembers(QByteArrayView text)
{
    return Scanner(text).readDocument();
}
