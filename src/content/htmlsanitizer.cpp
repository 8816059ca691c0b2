#include "content/htmlsanitizer.h"

#include "content/htmlcharacterreferences.h"

#include <QSet>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <array>

namespace {

const QSet<QString>& allowedTags()
{
    static const QSet<QString> tags = {
        // blocks
        QStringLiteral("p"),
        QStringLiteral("br"),
        QStringLiteral("hr"),
        QStringLiteral("div"),
        QStringLiteral("blockquote"),
        QStringLiteral("pre"),
        // headings
        QStringLiteral("h1"),
        QStringLiteral("h2"),
        QStringLiteral("h3"),
        QStringLiteral("h4"),
        QStringLiteral("h5"),
        QStringLiteral("h6"),
        // inline
        QStringLiteral("b"),
        QStringLiteral("strong"),
        QStringLiteral("i"),
        QStringLiteral("em"),
        QStringLiteral("u"),
        QStringLiteral("s"),
        QStringLiteral("strike"),
        QStringLiteral("sub"),
        QStringLiteral("sup"),
        QStringLiteral("span"),
        QStringLiteral("font"),
        QStringLiteral("code"),
        QStringLiteral("tt"),
        // lists
        QStringLiteral("ul"),
        QStringLiteral("ol"),
        QStringLiteral("li"),
        // tables
        QStringLiteral("table"),
        QStringLiteral("thead"),
        QStringLiteral("tbody"),
        QStringLiteral("tfoot"),
        QStringLiteral("tr"),
        QStringLiteral("td"),
        QStringLiteral("th"),
        QStringLiteral("caption"),
        QStringLiteral("colgroup"),
        QStringLiteral("col"),
        // links and images
        QStringLiteral("a"),
        QStringLiteral("img"),
    };
    return tags;
}

const QSet<QString>& globalAllowedAttributes()
{
    static const QSet<QString> attributes = {
        QStringLiteral("style"),
        QStringLiteral("class"),
        QStringLiteral("id"),
        QStringLiteral("align"),
        QStringLiteral("valign"),
        QStringLiteral("width"),
        QStringLiteral("height"),
        QStringLiteral("colspan"),
        QStringLiteral("rowspan"),
        QStringLiteral("cellpadding"),
        QStringLiteral("cellspacing"),
        QStringLiteral("border"),
        QStringLiteral("color"),
        QStringLiteral("bgcolor"),
        QStringLiteral("face"),
        QStringLiteral("size"),
        QStringLiteral("dir"),
        QStringLiteral("lang"),
    };
    return attributes;
}

const QSet<QString>& safeCssProperties()
{
    static const QSet<QString> properties = {
        QStringLiteral("color"),
        QStringLiteral("background-color"),
        QStringLiteral("font-size"),
        QStringLiteral("font-weight"),
        QStringLiteral("font-style"),
        QStringLiteral("font-family"),
        QStringLiteral("text-align"),
        QStringLiteral("text-decoration"),
        QStringLiteral("text-indent"),
        QStringLiteral("line-height"),
        QStringLiteral("letter-spacing"),
        QStringLiteral("word-spacing"),
        QStringLiteral("margin"),
        QStringLiteral("margin-top"),
        QStringLiteral("margin-bottom"),
        QStringLiteral("margin-left"),
        QStringLiteral("margin-right"),
        QStringLiteral("padding"),
        QStringLiteral("padding-top"),
        QStringLiteral("padding-bottom"),
        QStringLiteral("padding-left"),
        QStringLiteral("padding-right"),
        QStringLiteral("border"),
        QStringLiteral("border-top"),
        QStringLiteral("border-bottom"),
        QStringLiteral("border-left"),
        QStringLiteral("border-right"),
        QStringLiteral("border-color"),
        QStringLiteral("border-style"),
        QStringLiteral("border-width"),
        QStringLiteral("border-collapse"),
        QStringLiteral("border-spacing"),
        QStringLiteral("vertical-align"),
        QStringLiteral("white-space"),
        QStringLiteral("list-style-type"),
        QStringLiteral("width"),
        QStringLiteral("height"),
        QStringLiteral("max-width"),
        QStringLiteral("max-height"),
    };
    return properties;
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
QString normalisedUrl(const QString& decodedValue)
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

// The allowed tag names, sorted, for lookups without making a string of each name.
const QStringList& sortedAllowedTags()
{
    static const QStringList tags = [] {
        QStringList names = allowedTags().values();
        names.sort();
        return names;
    }();
    return tags;
}

// Writes one tag that the scan found to out, rewritten; false when the tag is dropped.
bool appendRewrittenTag(QString& out, QStringView name, bool closing, QStringView attributeText, bool selfClosing)
{
    // Pages are mostly short tags without attributes: the name (word characters and "-", so
    // ASCII) is lowered into a buffer and looked up as it is, and a tag with nothing but
    // blanks after its name has no attributes to read.
    constexpr qsizetype LongestAllowedName = 16;
    if (name.size() > LongestAllowedName) {
        return false;
    }
    char16_t lowered[LongestAllowedName];
    for (qsizetype index = 0; index < name.size(); ++index) {
        const char16_t unit = name[index].unicode();
        lowered[index] = unit >= u'A' && unit <= u'Z' ? char16_t(unit + (u'a' - u'A')) : unit;
    }
    const QStringView tag(lowered, name.size());
    const QStringList& allowed = sortedAllowedTags();
    const auto found = std::lower_bound(allowed.cbegin(), allowed.cend(), tag,
        [](const QString& known, QStringView wanted) { return QStringView(known).compare(wanted) < 0; });
    if (found == allowed.cend() || *found != tag) {
        return false;
    }
    if (closing) {
        out.append(QLatin1String("</"));
        out.append(tag);
        out.append(QLatin1Char('>'));
        return true;
    }
    const QString attributes = attributeText.trimmed().isEmpty()
        ? QString()
        : HtmlSanitizer::sanitizeAttributes(*found, attributeText.toString());
    out.append(QLatin1Char('<'));
    out.append(tag);
    if (!attributes.isEmpty()) {
        out.append(QLatin1Char(' '));
        out.append(attributes);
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
    const QStringView text(attributeText);
    const qsizetype length = text.size();
    ForwardSearch doubleQuote(text, u"\"");
    ForwardSearch singleQuote(text, u"'");
    QStringList written;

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
        const QString name = text.sliced(nameStart, i - nameStart).toString().toLower();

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

        if (!isAllowedAttribute(tag, name)) {
            continue;
        }
        QString decoded = HtmlCharacterReferences::decode(value);
        if (name == QLatin1String("href") || name == QLatin1String("src")) {
            decoded = normalisedUrl(decoded);
            if (!isAllowedNormalisedUrl(decoded)) {
                continue;
            }
        } else if (name == QLatin1String("style")) {
            decoded = sanitizeStyleAttribute(decoded);
            if (decoded.isEmpty()) {
                continue;
            }
        }
        written.append(decoded.isEmpty()
                ? name
                : QStringLiteral("%1=\"%2\"").arg(name, HtmlCharacterReferences::escape(decoded)));
    }
    return written.join(QLatin1Char(' '));
}

QString HtmlSanitizer::sanitizeStyleAttribute(const QString& style)
{
    QStringList declarations;
    const QStringList pieces = style.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        const qsizetype colon = piece.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            continue;
        }
        const QString property = piece.left(colon).trimmed().toLower();
        const QString value = piece.mid(colon + 1).trimmed();
        if (value.isEmpty() || !isSafeCssProperty(property)) {
            continue;
        }
        const QString lower = value.toLower();
        // Anything that loads, runs or hides text behind escapes or comments.
        const bool active = lower.contains(QLatin1String("url("))
            || lower.contains(QLatin1String("expression(")) || lower.contains(QLatin1Char('\\'))
            || lower.contains(QLatin1String("/*"));
        const bool control = std::any_of(
            value.cbegin(), value.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
        if (active || control) {
            continue;
        }
        declarations.append(property + QLatin1String(": ") + value);
    }
    return declarations.join(QLatin1String("; "));
}

bool HtmlSanitizer::isAllowedTag(const QString& tag)
{
    return allowedTags().contains(tag.toLower());
}

bool HtmlSanitizer::isAllowedAttribute(const QString& tag, const QString& attribute)
{
    const QString name = attribute.toLower();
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
