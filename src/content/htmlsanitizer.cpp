#include "content/htmlsanitizer.h"

#include "content/htmlcharacterreferences.h"

#include <QList>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace {

// A fixed list of lower-case ASCII names, looked up by a view of the wanted name so that a
// scan need not make a string of every name it meets.
class NameList
{
public:
    NameList(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            m_names.append(QLatin1StringView(name));
        }
        std::sort(m_names.begin(), m_names.end(),
            [](QLatin1StringView left, QLatin1StringView right) { return left.compare(right) < 0; });
    }

    bool contains(QStringView name) const
    {
        const auto found = std::lower_bound(m_names.cbegin(), m_names.cend(), name,
            [](QLatin1StringView known, QStringView wanted) { return wanted.compare(known) > 0; });
        return found != m_names.cend() && name.compare(*found) == 0;
    }

private:
    QList<QLatin1StringView> m_names;
};

const NameList& allowedTags()
{
    static const NameList tags = {
        // blocks
        "p",
        "br",
        "hr",
        "div",
        "blockquote",
        "pre",
        // headings
        "h1",
        "h2",
        "h3",
        "h4",
        "h5",
        "h6",
        // inline
        "b",
        "strong",
        "i",
        "em",
        "u",
        "s",
        "strike",
        "sub",
        "sup",
        "span",
        "font",
        "code",
        "tt",
        // lists
        "ul",
        "ol",
        "li",
        // tables
        "table",
        "thead",
        "tbody",
        "tfoot",
        "tr",
        "td",
        "th",
        "caption",
        "colgroup",
        "col",
        // links and images
        "a",
        "img",
    };
    return tags;
}

const NameList& globalAllowedAttributes()
{
    static const NameList attributes
        = { "style", "class", "id", "align", "valign", "width", "height", "colspan", "rowspan", "cellpadding",
              "cellspacing", "border", "color", "bgcolor", "face", "size", "dir", "lang" };
    return attributes;
}

const NameList& safeCssProperties()
{
    static const NameList properties = { "color", "background-color", "font-size", "font-weight",
        "font-style", "font-family", "text-align", "text-decoration", "text-indent", "line-height",
        "letter-spacing", "word-spacing", "margin", "margin-top", "margin-bottom", "margin-left",
        "margin-right", "padding", "padding-top", "padding-bottom", "padding-left", "padding-right", "border",
        "border-top", "border-bottom", "border-left", "border-right", "border-color", "border-style",
        "border-width", "border-collapse", "border-spacing", "vertical-align", "white-space",
        "list-style-type", "width", "height", "max-width", "max-height" };
    return properties;
}

// The text in lower case, as QString::toLower gives it. ASCII text that fits is lowered into
// the caller's buffer; anything else into fallback.
constexpr qsizetype LoweringBufferSize = 24;
QStringView lowered(QStringView text, char16_t (&buffer)[LoweringBufferSize], QString& fallback)
{
    if (text.size() <= LoweringBufferSize) {
        bool ascii = true;
        for (qsizetype index = 0; index < text.size() && ascii; ++index) {
            const char16_t unit = text[index].unicode();
            ascii = unit < 0x80;
            buffer[index] = unit >= u'A' && unit <= u'Z' ? char16_t(unit + (u'a' - u'A')) : unit;
        }
        if (ascii) {
            return QStringView(buffer, text.size());
        }
    }
    fallback = text.toString().toLower();
    return fallback;
}

// Schemes of the application itself, and its built-in resources.
constexpr std::array<QLatin1String, 4> s_ownUrlPrefixes = {
    QLatin1String("zirova-page:"),
    QLatin1String("zirova-video:"),
    QLatin1String("zirova-image:"),
    QLatin1String("qrc:"),
};

// Image types that may be embedded as data URLs; "svg+xml" can carry script and is not one.
constexpr std::array<QLatin1String, 6> s_embeddedImageTypes = {
    QLatin1String("png"),
    QLatin1String("jpeg"),
    QLatin1String("jpg"),
    QLatin1String("gif"),
    QLatin1String("bmp"),
    QLatin1String("webp"),
};

constexpr std::array<QLatin1String, 4> s_deviceNames = {
    QLatin1String("con"),
    QLatin1String("prn"),
    QLatin1String("aux"),
    QLatin1String("nul"),
};

// A word character of tag and attribute names: ASCII letter, digit or underscore.
bool isWordCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
}

bool isNameCharacter(QChar c)
{
    return isWordCharacter(c) || c == u'-';
}

bool startsWithCaseInsensitive(QStringView text, qsizetype position, QLatin1String word)
{
    return text.size() - position >= word.size()
        && text.sliced(position, word.size()).compare(word, Qt::CaseInsensitive) == 0;
}

// Finds the next occurrence of a needle at or after a position, for positions that never
// move backwards: an answer is reused while it still lies ahead, and "none" stays "none",
// so all the searches of one scan together read the text once.
class ForwardSearch
{
public:
    ForwardSearch(QStringView text, QStringView needle)
        : m_text(text)
        , m_needle(needle)
    { }

    qsizetype from(qsizetype position)
    {
        if (m_searched && position >= m_searchedFrom && (m_found < 0 || position <= m_found)) {
            return m_found;
        }
        m_searched = true;
        m_searchedFrom = position;
        m_found = m_text.indexOf(m_needle, position);
        return m_found;
    }

private:
    QStringView m_text;
    QStringView m_needle;
    bool m_searched = false;
    qsizetype m_searchedFrom = 0;
    qsizetype m_found = -1;
};

// The nearest closing tag of one raw-text element ("</script", blanks, ">") at or after a
// position, with the same forward-only reuse as ForwardSearch.
class CloserSearch
{
public:
    CloserSearch(QStringView text, QLatin1String word)
        : m_text(text)
        , m_word(word)
    { }

    // Start of the closer, or -1; *end is the position after its ">".
    qsizetype from(qsizetype position, qsizetype* end)
    {
        if (!m_searched || position < m_searchedFrom || (m_found >= 0 && position > m_found)) {
            m_searched = true;
            m_searchedFrom = position;
            m_found = find(position, &m_end);
        }
        *end = m_end;
        return m_found;
    }

private:
    qsizetype find(qsizetype position, qsizetype* end) const
    {
        qsizetype candidate = m_text.indexOf(u"</", position);
        while (candidate >= 0) {
            qsizetype i = candidate + 2;
            if (startsWithCaseInsensitive(m_text, i, m_word)) {
                i += m_word.size();
                while (i < m_text.size() && m_text.at(i).isSpace()) {
                    ++i;
                }
                if (i < m_text.size() && m_text.at(i) == u'>') {
                    *end = i + 1;
                    return candidate;
                }
            }
            candidate = m_text.indexOf(u"</", candidate + 1);
        }
        return -1;
    }

    QStringView m_text;
    QLatin1String m_word;
    bool m_searched = false;
    qsizetype m_searchedFrom = 0;
    qsizetype m_found = -1;
    qsizetype m_end = -1;
};

// Removes every style and script element with what it holds: from an opening tag whose
// name begins with "style" or "script" to the nearest closing tag of that word. An opener
// without such a closer stays; the tag scan then drops the tag alone.
QString stripScriptAndStyleBlocks(const QString& html)
{
    const QStringView text(html);
    const std::array<QLatin1String, 2> words = { QLatin1String("style"), QLatin1String("script") };
    std::array<CloserSearch, 2> closers = { CloserSearch(text, words[0]), CloserSearch(text, words[1]) };
    ForwardSearch tagEnd(text, u">");

    QString out;
    qsizetype copyFrom = 0;
    qsizetype i = 0;
    while (true) {
        const qsizetype open = text.indexOf(u'<', i);
        if (open < 0) {
            break;
        }
        i = open + 1;
        int word = -1;
        for (int w = 0; w < int(words.size()); ++w) {
            if (startsWithCaseInsensitive(text, open + 1, words[w])) {
                word = w;
                break;
            }
        }
        if (word < 0) {
            continue;
        }
        const qsizetype openerEnd = tagEnd.from(open + 1 + words[word].size());
        if (openerEnd < 0) {
            continue;
        }
        qsizetype closerEnd = -1;
        if (closers[word].from(openerEnd + 1, &closerEnd) < 0) {
            continue;
        }
        if (out.isEmpty()) {
            out.reserve(html.size());
        }
        out.append(text.sliced(copyFrom, open - copyFrom));
        copyFrom = closerEnd;
        i = closerEnd;
    }
    if (copyFrom == 0) {
        return html;
    }
    out.append(text.sliced(copyFrom));
    return out;
}

// The URL as a browser reads it from a decoded attribute value: blanks and control
// characters anywhere in it are dropped ("jav&#x09;ascript:" is "javascript:").
QString normalisedUrl(QStringView decodedValue)
{
    QString out;
    out.reserve(decodedValue.size());
    for (const QChar c : decodedValue) {
        const char16_t u = c.unicode();
        if (u <= 0x20 || (u >= 0x7F && u <= 0x9F) || c.isSpace()) {
            continue;
        }
        out.append(c);
    }
    return out;
}

// A file name next to the page: letters, digits, ".", "_" and "-", starting with a letter,
// digit or "_", without "..". No scheme, no folder, no query.
bool isPlainRelativeName(QStringView url)
{
    if (url.isEmpty() || url.contains(QLatin1String(".."))) {
        return false;
    }
    for (qsizetype i = 0; i < url.size(); ++i) {
        const QChar c = url.at(i);
        const bool allowed = isWordCharacter(c) || (i > 0 && (c == u'.' || c == u'-'));
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool isEmbeddedImage(QStringView lowerUrl)
{
    const QLatin1String prefix("data:image/");
    if (!lowerUrl.startsWith(prefix)) {
        return false;
    }
    const QStringView rest = lowerUrl.sliced(prefix.size());
    qsizetype typeEnd = 0;
    while (typeEnd < rest.size() && rest.at(typeEnd) != u';' && rest.at(typeEnd) != u',') {
        ++typeEnd;
    }
    if (typeEnd == rest.size()) {
        return false;
    }
    const QStringView type = rest.first(typeEnd);
    for (const QLatin1String& allowed : s_embeddedImageTypes) {
        if (type == allowed) {
            return true;
        }
    }
    return false;
}

bool isAllowedNormalisedUrl(const QString& url)
{
    if (url.isEmpty() || url.startsWith(u'#')) {
        return true;
    }
    const QString lower = url.toLower();
    for (const QLatin1String& prefix : s_ownUrlPrefixes) {
        if (lower.startsWith(prefix)) {
            return true;
        }
    }
    return isEmbeddedImage(lower) || isPlainRelativeName(url);
}

bool isReservedDeviceName(const QString& component)
{
    const qsizetype dot = component.indexOf(u'.');
    const QString base = (dot < 0 ? component : component.left(dot)).toLower();
    for (const QLatin1String& name : s_deviceNames) {
        if (base == name) {
            return true;
        }
    }
    const bool numbered = base.size() == 4
        && (base.startsWith(QLatin1String("com")) || base.startsWith(QLatin1String("lpt")))
        && base.at(3) >= u'1' && base.at(3) <= u'9';
    return numbered;
}

bool isPathSeparatorOrReserved(QChar c)
{
    switch (c.unicode()) {
    case u'/':
    case u'\\':
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'|':
    case u'?':
    case u'*':
        return true;
    default:
        return c.unicode() <= 31;
    }
}

// A "<" of the text that ends the output just before a dropped tag or comment would meet
// whatever follows the drop: "<" + "img ...", "</" + "script>", "<!" + "--". Written as a
// reference it stays text, so the output reads the same when sanitised again.
void escapeDanglingOpener(QString& out)
{
    static const std::array<QLatin1String, 4> openers
        = { QLatin1String("<"), QLatin1String("</"), QLatin1String("<!"), QLatin1String("<!-") };
    for (const QLatin1String& opener : openers) {
        if (out.endsWith(opener)) {
            out.replace(out.size() - opener.size(), 1, QLatin1String("&lt;"));
            return;
        }
    }
}

// Whether a tag keeps an attribute; both names in lower case.
bool isAllowedAttributeName(QStringView tag, QStringView name)
{
    if (name.startsWith(QLatin1String("on"))) {
        return false; // every event handler
    }
    if (tag == QLatin1String("a") && name == QLatin1String("href")) {
        return true;
    }
    if (tag == QLatin1String("img")
        && (name == QLatin1String("src") || name == QLatin1String("alt") || name == QLatin1String("title"))) {
        return true;
    }
    return globalAllowedAttributes().contains(name);
}

// Whether a CSS value loads, runs or hides text behind escapes or comments.
bool isActiveCssValue(QStringView value)
{
    const auto containsAny = [](QStringView lower, Qt::CaseSensitivity sensitivity) {
        return lower.contains(QLatin1String("url("), sensitivity)
            || lower.contains(QLatin1String("expression("), sensitivity) || lower.contains(u'\\')
            || lower.contains(QLatin1String("/*"));
    };
    const bool ascii = std::all_of(value.cbegin(), value.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        return containsAny(value, Qt::CaseInsensitive);
    }
    // Outside ASCII, case-insensitive matching folds case where toLower does not (and back).
    return containsAny(value.toString().toLower(), Qt::CaseSensitive);
}

// Appends the surviving declarations of a style value, joined by "; ", with the values
// escaped when they go inside an attribute; true when any survived.
bool appendSafeDeclarations(QString& out, QStringView style, bool escapeValues)
{
    bool written = false;
    qsizetype start = 0;
    while (start < style.size()) {
        qsizetype end = style.indexOf(u';', start);
        if (end < 0) {
            end = style.size();
        }
        const QStringView piece = style.sliced(start, end - start);
        start = end + 1;
        const qsizetype colon = piece.indexOf(u':');
        if (colon < 0) {
            continue;
        }
        char16_t buffer[LoweringBufferSize];
        QString fallback;
        const QStringView property = lowered(piece.first(colon).trimmed(), buffer, fallback);
        const QStringView value = piece.sliced(colon + 1).trimmed();
        if (value.isEmpty() || !safeCssProperties().contains(property)) {
            continue;
        }
        const bool control = std::any_of(
            value.cbegin(), value.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
        if (control || isActiveCssValue(value)) {
            continue;
        }
        if (written) {
            out.append(QLatin1String("; "));
        }
        out.append(property);
        out.append(QLatin1String(": "));
        if (escapeValues) {
            HtmlCharacterReferences::appendEscaped(out, value);
        } else {
            out.append(value);
        }
        written = true;
    }
    return written;
}

// Appends the surviving attributes of one tag (name in lower case), each after a blank and
// written as name="value", with the value decoded, checked and escaped again.
void appendSanitizedAttributes(QString& out, QStringView tag, QStringView text)
{
    const qsizetype length = text.size();
    ForwardSearch doubleQuote(text, u"\"");
    ForwardSearch singleQuote(text, u"'");

    qsizetype i = 0;
    while (i < length) {
        if (!isWordCharacter(text.at(i))) {
            ++i;
            continue;
        }
        const qsizetype nameStart = i;
        ++i;
        while (i < length && isNameCharacter(text.at(i))) {
            ++i;
        }
        char16_t buffer[LoweringBufferSize];
        QString fallback;
        const QStringView name = lowered(text.sliced(nameStart, i - nameStart), buffer, fallback);

        // An optional "=" and value: double-quoted, single-quoted, or up to the next blank.
        QStringView value;
        qsizetype j = i;
        while (j < length && text.at(j).isSpace()) {
            ++j;
        }
        if (j < length && text.at(j) == u'=') {
            ++j;
            while (j < length && text.at(j).isSpace()) {
                ++j;
            }
            qsizetype quoteEnd = -1;
            if (j < length && text.at(j) == u'"') {
                quoteEnd = doubleQuote.from(j + 1);
            } else if (j < length && text.at(j) == u'\'') {
                quoteEnd = singleQuote.from(j + 1);
            }
            if (quoteEnd >= 0) {
                value = text.sliced(j + 1, quoteEnd - j - 1);
                i = quoteEnd + 1;
            } else if (j < length) {
                qsizetype end = j;
                while (end < length && !text.at(end).isSpace()) {
                    ++end;
                }
                value = text.sliced(j, end - j);
                i = end;
            }
        }

        if (!isAllowedAttributeName(tag, name)) {
            continue;
        }
        QString decodedText;
        QStringView decoded = value;
        if (value.contains(u'&')) {
            decodedText = HtmlCharacterReferences::decode(value);
            decoded = decodedText;
        }
        const qsizetype attributeStart = out.size();
        out.append(QLatin1Char(' '));
        out.append(name);
        if (name == QLatin1String("href") || name == QLatin1String("src")) {
            const QString url = normalisedUrl(decoded);
            if (!isAllowedNormalisedUrl(url)) {
                out.truncate(attributeStart);
                continue;
            }
            decodedText = url;
            decoded = decodedText;
        } else if (name == QLatin1String("style")) {
            out.append(QLatin1String("=\""));
            if (!appendSafeDeclarations(out, decoded, true)) {
                out.truncate(attributeStart);
                continue;
            }
            out.append(QLatin1Char('"'));
            continue;
        }
        if (!decoded.isEmpty()) {
            out.append(QLatin1String("=\""));
            HtmlCharacterReferences::appendEscaped(out, decoded);
            out.append(QLatin1Char('"'));
        }
    }
}

// Writes one tag that the scan found to out, rewritten; false when the tag is dropped.
bool appendRewrittenTag(
    QString& out, QStringView name, bool closing, QStringView attributeText, bool selfClosing)
{
    // The name is word characters and "-", so ASCII: it is lowered into a buffer and looked
    // up as it is, and a tag with nothing but blanks after its name has no attributes to read.
    char16_t buffer[LoweringBufferSize];
    QString fallback;
    const QStringView tag = lowered(name, buffer, fallback);
    if (!allowedTags().contains(tag)) {
        return false;
    }
    if (closing) {
        out.append(QLatin1String("</"));
        out.append(tag);
        out.append(QLatin1Char('>'));
        return true;
    }
    out.append(QLatin1Char('<'));
    out.append(tag);
    if (!attributeText.trimmed().isEmpty()) {
        appendSanitizedAttributes(out, tag, attributeText);
    }
    if (selfClosing) {
        out.append(QLatin1String(" /"));
    }
    out.append(QLatin1Char('>'));
    return true;
}

} // namespace

QString HtmlSanitizer::sanitize(const QString& html)
{
    if (html.isEmpty()) {
        return html;
    }
    const QString stripped = stripScriptAndStyleBlocks(html);
    const QStringView text(stripped);
    const qsizetype length = text.size();
    ForwardSearch tagEnd(text, u">");
    ForwardSearch commentEnd(text, u"-->");

    QString out;
    out.reserve(length);
    qsizetype copyFrom = 0;
    qsizetype i = 0;
    while (i < length) {
        const qsizetype open = text.indexOf(u'<', i);
        if (open < 0) {
            break;
        }
        if (text.sliced(open).startsWith(u"<!--")) {
            out.append(text.sliced(copyFrom, open - copyFrom));
            const qsizetype end = commentEnd.from(open + 4);
            if (end >= 0) {
                escapeDanglingOpener(out);
                copyFrom = i = end + 3;
            } else {
                // Unterminated, it would hide the rest of the page, and a "-->" joined
                // together later would make it a comment after all.
                out.append(QLatin1String("&lt;"));
                copyFrom = i = open + 1;
            }
            continue;
        }
        qsizetype nameStart = open + 1;
        const bool closing = nameStart < length && text.at(nameStart) == u'/';
        if (closing) {
            ++nameStart;
        }
        if (nameStart >= length || !isWordCharacter(text.at(nameStart))) {
            // "<" before anything but a name is text ("a < b", "<!DOCTYPE"); "</" before a
            // blank is read as an end tag by lenient parsers, so it is written as text.
            if (closing) {
                out.append(text.sliced(copyFrom, open - copyFrom));
                out.append(QLatin1String("&lt;"));
                copyFrom = open + 1;
            }
            i = open + 1;
            continue;
        }
        qsizetype nameEnd = nameStart + 1;
        while (nameEnd < length && isNameCharacter(text.at(nameEnd))) {
            ++nameEnd;
        }
        const qsizetype close = tagEnd.from(nameEnd);
        out.append(text.sliced(copyFrom, open - copyFrom));
        if (close < 0) {
            // A tag that never ends here could be ended by whatever follows this page later
            // (an appended comment, the next page): written as text it can never be markup.
            out.append(QLatin1String("&lt;"));
            copyFrom = i = open + 1;
            continue;
        }
        const bool selfClosing = close > nameEnd && text.at(close - 1) == u'/';
        const QStringView attributeText = text.sliced(nameEnd, close - nameEnd - (selfClosing ? 1 : 0));
        if (!appendRewrittenTag(out, text.sliced(nameStart, nameEnd - nameStart), closing, attributeText, selfClosing)) {
            escapeDanglingOpener(out);
        }
        copyFrom = i = close + 1;
    }
    out.append(text.sliced(qMin(copyFrom, length)));
    return out;
}

QString HtmlSanitizer::sanitizeAttributes(const QString& tag, const QString& attributeText)
{
    QString out;
    appendSanitizedAttributes(out, tag, attributeText);
    return out.isEmpty() ? out : out.sliced(1);
}

QString HtmlSanitizer::sanitizeStyleAttribute(const QString& style)
{
    QString out;
    appendSafeDeclarations(out, style, false);
    return out;
}

bool HtmlSanitizer::isAllowedTag(const QString& tag)
{
    return allowedTags().contains(tag.toLower());
}

bool HtmlSanitizer::isAllowedAttribute(const QString& tag, const QString& attribute)
{
    return isAllowedAttributeName(tag, attribute.toLower());
}

bool HtmlSanitizer::isSafeCssProperty(const QString& property)
{
    return safeCssProperties().contains(property.toLower().trimmed());
}

bool HtmlSanitizer::isSafeUrl(const QString& url)
{
    return isAllowedNormalisedUrl(normalisedUrl(HtmlCharacterReferences::decode(url)));
}

bool HtmlSanitizer::isSafePathComponent(const QString& component)
{
    if (component.isEmpty() || component.size() > MaximumPathComponentLength) {
        return false;
    }
    if (component.contains(QLatin1String(".."))) {
        return false;
    }
    if (std::any_of(component.cbegin(), component.cend(), isPathSeparatorOrReserved)) {
        return false;
    }
    const bool allDots = std::all_of(component.cbegin(), component.cend(), [](QChar c) { return c == u'.'; });
    if (allDots || component.trimmed().isEmpty()) {
        return false;
    }
    return !isReservedDeviceName(component);
}

QString HtmlSanitizer::sanitizePathComponent(const QString& component)
{
    QString out;
    out.reserve(component.size());
    for (const QChar c : component) {
        if (isPathSeparatorOrReserved(c)) {
            continue;
        }
        if (c == u'.' && out.endsWith(u'.')) {
            continue;
        }
        out.append(c);
    }
    return isSafePathComponent(out) ? out : QString();
}
