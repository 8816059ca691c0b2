#include "ledger/storedrecordreader.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLatin1StringView>

#include <cstring>

namespace {

// Nesting the data object may have and still be parsed alone: below the JSON parser's own
// limit, so that it parses alone exactly when it parses within its record.
constexpr int MaximumDataDepth = 1000;
// Whole numbers of at most this many digits are exact in any reader.
constexpr int MaximumPlainDigits = 15;

// Steps through one record's text. Every method that accepts something moves past it and
// returns true; false means the text is not of the plain form (not that it is broken).
class PlainScanner
{
public:
    PlainScanner(const char* begin, const char* end)
        : m_at(begin)
        , m_end(end)
    {
    }

    bool atEnd() const { return m_at == m_end; }
    char peek() const { return m_at < m_end ? *m_at : '\0'; }

    void skipSpace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r')) {
            ++m_at;
        }
    }

    bool consume(char expected)
    {
        if (m_at < m_end && *m_at == expected) {
            ++m_at;
            return true;
        }
        return false;
    }

    // A string of printable ASCII without escapes; *text is its content.
    bool plainString(QLatin1StringView* text)
    {
        if (!consume('"')) {
            return false;
        }
        const char* const start = m_at;
        skipPlainBytes();
        if (!consume('"')) {
            return false;
        }
        *text = QLatin1StringView(start, m_at - 1 - start);
        return true;
    }

    // A string of printable ASCII whose escapes are the short ones or \u of a character
    // outside the surrogates (such as a signature record's quotes).
    bool skipString()
    {
        if (!consume('"')) {
            return false;
        }
        for (;;) {
            skipPlainBytes();
            if (consume('"')) {
                return true;
            }
            if (!consume('\\') || m_at == m_end) {
                return false;
            }
            const char escaped = *m_at++;
            if (escaped == 'u') {
                if (!unicodeEscape()) {
                    return false;
                }
            } else if (!std::strchr("\"\\/bfnrt", escaped) || escaped == '\0') {
                return false;
            }
        }
    }

    // -?(0|[1-9][0-9]*) of at most MaximumPlainDigits digits, followed by the end of the value.
    bool plainNumber()
    {
        consume('-');
        const char* const digits = m_at;
        if (consume('0')) {
            return endsValue();
        }
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9') {
            ++m_at;
        }
        const qsizetype count = m_at - digits;
        return count > 0 && count <= MaximumPlainDigits && endsValue();
    }

    bool literal()
    {
        for (const QLatin1StringView word : { QLatin1StringView("true"), QLatin1StringView("false"),
                 QLatin1StringView("null") }) {
            if (m_end - m_at >= word.size() && QLatin1StringView(m_at, word.size()) == word) {
                m_at += word.size();
                return endsValue();
            }
        }
        return false;
    }

    // An object's text from its "{" to the matching "}", strings stepped over; its contents are
    // left for the JSON parser to judge.
    bool objectSpan(QByteArray* span)
    {
        if (peek() != '{') {
            return false;
        }
        const char* const start = m_at;
        int depth = 0;
        while (m_at < m_end) {
            const char c = *m_at++;
            if (c == '"') {
                if (!stepOverString()) {
                    return false;
                }
            } else if (c == '{' || c == '[') {
                if (++depth > MaximumDataDepth) {
                    return false;
                }
            } else if ((c == '}' || c == ']') && --depth == 0) {
                *span = QByteArray::fromRawData(start, m_at - start);
                return true;
            }
        }
        return false;
    }

private:
    static bool isPlain(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

    // Past printable ASCII other than quote and backslash. Strings are most of a record, so
    // eight bytes are tested at once while none of them stops the run.
    void skipPlainBytes()
    {
        constexpr quint64 ones = 0x0101010101010101ULL;
        constexpr quint64 highBits = 0x8080808080808080ULL;
        const auto hasZeroByte = [](quint64 word) { return (word - ones) & ~word & highBits; };
        while (m_end - m_at >= 8) {
            quint64 word = 0;
            std::memcpy(&word, m_at, sizeof word);
            const quint64 below = (word - ones * 0x20) & ~word & highBits; // a byte under 0x20
            const quint64 above = ((word + ones * (127 - 0x7e)) | word) & highBits; // over 0x7e
            if (below | above | hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\'))) {
                break;
            }
            m_at += 8;
        }
        while (m_at < m_end && isPlain(*m_at)) {
            ++m_at;
        }
    }

    bool unicodeEscape()
    {
        if (m_end - m_at < 4) {
            return false;
        }
        uint code = 0;
        for (int index = 0; index < 4; ++index) {
            const char c = *m_at++;
            const int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'             ? c - 'a' + 10
                : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                                   : -1;
            if (digit < 0) {
                return false;
            }
            code = code * 16 + uint(digit);
        }
        return code < 0xd800 || code > 0xdfff;
    }

    // Past the closing quote of a string whose opening quote was just read: a quote closes
    // it unless an odd run of backslashes escapes it.
    bool stepOverString()
    {
        const char* const content = m_at;
        for (;;) {
            const char* quote = static_cast<const char*>(std::memchr(m_at, '"', m_end - m_at));
            if (!quote) {
                return false;
            }
            const char* run = quote;
            while (run > content && run[-1] == '\\') {
                --run;
            }
            m_at = quote + 1;
            if ((quote - run) % 2 == 0) {
                return true;
            }
        }
    }

    // What may follow a member's value.
    bool endsValue() const
    {
        const char next = peek();
        return next == ',' || next == '}' || next == ' ' || next == '\t' || next == '\n' || next == '\r';
    }

    const char* m_at;
    const char* m_end;
};

} // namespace

StoredRecordReader::Members StoredRecordReader::read(const QByteArray& text)
{
    Members members;
    if (readPlain(text, &members)) {
        return members;
    }
    const QJsonObject whole = QJsonDocument::fromJson(text).object();
    members.fromUserId = whole.value(QLatin1StringView("fromUserId")).toString();
    members.toUserId = whole.value(QLatin1StringView("toUserId")).toString();
    members.data = whole.value(QLatin1StringView("data")).toObject();
    return members;
}

bool StoredRecordReader::readPlain(const QByteArray& text, Members* out)
{
    PlainScanner scanner(text.constData(), text.constData() + text.size());
    QLatin1StringView from;
    QLatin1StringView to;
    QByteArray dataText;
    bool hasFrom = false;
    bool hasTo = false;
    bool hasData = false;
    scanner.skipSpace();
    if (!scanner.consume('{')) {
        return false;
    }
    scanner.skipSpace();
    if (!scanner.consume('}')) {
        for (;;) {
            QLatin1StringView key;
            if (!scanner.plainString(&key)) {
                return false;
            }
            scanner.skipSpace();
            if (!scanner.consume(':')) {
                return false;
            }
            scanner.skipSpace();
            // A repeated member of the three would leave it to the parser which one counts.
            bool read = false;
            if (key == QLatin1StringView("data")) {
                read = !hasData && scanner.objectSpan(&dataText);
                hasData = true;
            } else if (key == QLatin1StringView("fromUserId")) {
                read = !hasFrom && scanner.plainString(&from);
                hasFrom = true;
            } else if (key == QLatin1StringView("toUserId")) {
                read = !hasTo && scanner.plainString(&to);
                hasTo = true;
            } else {
                const char first = scanner.peek();
                read = first == '"'                                 ? scanner.skipString()
                    : (first == '-' || (first >= '0' && first <= '9')) ? scanner.plainNumber()
                                                                      : scanner.literal();
            }
            if (!read) {
                return false;
            }
            scanner.skipSpace();
            if (scanner.consume('}')) {
                break;
            }
            if (!scanner.consume(',')) {
                return false;
            }
            scanner.skipSpace();
        }
    }
    scanner.skipSpace();
    if (!scanner.atEnd()) {
        return false;
    }
    QJsonObject data;
    if (hasData) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(dataText, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            return false;
        }
        data = document.object();
    }
    out->fromUserId = from.toString();
    out->toUserId = to.toString();
    out->data = std::move(data);
    return true;
}
