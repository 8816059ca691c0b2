// libFuzzer target over the HTML sanitiser and the path-component guard, built with clang's
// address and undefined-behaviour sanitisers. Every input must come out of sanitize() as a
// fixed point that holds only allowed tags, attributes and URLs, and every component the
// guard accepts must stay one name inside its folder.

#include "content/htmlsanitizer.h"

#include <QSet>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Ends the process with abort(), which libFuzzer reports as a crash and keeps the input for. Both
// texts are printed as UTF-8.
[[noreturn]] void fail(const char* what, const QString& input, const QString& output)
{
    std::fprintf(stderr, "%s\n input: %s\n output: %s\n", what, input.toUtf8().constData(),
        output.toUtf8().constData());
    std::abort();
}

// ASCII only, so a letter such as é ends a name instead of becoming part of it.
bool isWord(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
}

// Reads one tag the sanitiser wrote ("<name attr=\"value\" bare>", "<name />", "</name>") at
// position and returns the position after it, or -1 when it is not of that form or not
// allowed.
qsizetype readWrittenTag(QStringView out, qsizetype position)
{
    qsizetype i = position + 1;
    const bool closing = i < out.size() && out.at(i) == u'/';
    if (closing) {
        ++i;
    }
    const qsizetype nameStart = i;
    while (i < out.size() && (isWord(out.at(i)) || out.at(i) == u'-')) {
        ++i;
    }
    const QString name = out.sliced(nameStart, i - nameStart).toString();
    // The name must already be in lower case: "P" fails even though "p" may be allowed.
    if (name.isEmpty() || name != name.toLower() || !HtmlSanitizer::isAllowedTag(name)) {
        return -1;
    }
    // A closing tag takes nothing after its name, so "</p >" gives -1.
    if (closing) {
        return i < out.size() && out.at(i) == u'>' ? i + 1 : -1;
    }
    // Each round takes one space and then one attribute. In "<br />" the round ends at "/>", while
    // a space followed by ">" leaves an empty attribute name and gives -1.
    while (i < out.size() && out.at(i) == u' ') {
        ++i;
        if (out.sliced(i).startsWith(u"/>")) {
            return i + 2;
        }
        const qsizetype attributeStart = i;
        while (i < out.size() && (isWord(out.at(i)) || out.at(i) == u'-')) {
            ++i;
        }
        const QString attribute = out.sliced(attributeStart, i - attributeStart).toString();
        if (attribute.isEmpty() || !HtmlSanitizer::isAllowedAttribute(name, attribute)) {
            return -1;
        }
        // Without "=" the attribute is bare and the loop goes on to the next space.
        if (i < out.size() && out.at(i) == u'=') {
            if (i + 1 >= out.size() || out.at(i + 1) != u'"') {
                return -1;
            }
            const qsizetype valueEnd = out.indexOf(u'"', i + 2);
            if (valueEnd < 0) {
                return -1;
            }
            // i is still at "=", so the value starts two further on. For href="ab" with i at 4,
            // valueEnd is 8 and the length is 8 - 4 - 2 = 2.
            const QStringView value = out.sliced(i + 2, valueEnd - i - 2);
            if (value.contains(u'<') || value.contains(u'>')) {
                return -1;
            }
            if ((attribute == QLatin1String("href") || attribute == QLatin1String("src"))
                && !HtmlSanitizer::isSafeUrl(value.toString())) {
                return -1;
            }
            i = valueEnd + 1;
        }
    }
    return i < out.size() && out.at(i) == u'>' ? i + 1 : -1;
}

void checkSanitized(const QString& input)
{
    const QString out = HtmlSanitizer::sanitize(input);
    // Removing one piece can join its neighbours into a new tag, which a second pass would then
    // change.
    if (HtmlSanitizer::sanitize(out) != out) {
        fail("sanitising again changed the output", input, out);
    }
    if (out.contains(QLatin1String("<!--"))) {
        fail("a comment opener survived", input, out);
    }
    const QStringView view(out);
    qsizetype i = view.indexOf(u'<');
    while (i >= 0) {
        // "<" before a space, as in "a < b", is plain text and is skipped, as is "</" at the very
        // end. "</" with anything after it must read as a whole closing tag.
        const bool tagLike = i + 1 < view.size()
            && (isWord(view.at(i + 1)) || (view.at(i + 1) == u'/' && i + 2 < view.size()));
        if (!tagLike) {
            i = view.indexOf(u'<', i + 1);
            continue;
        }
        const qsizetype after = readWrittenTag(view, i);
        if (after < 0) {
            fail("a tag outside the allow-lists survived", input, out);
        }
        // The search resumes behind the whole tag, so its attributes are not scanned twice.
        i = view.indexOf(u'<', after);
    }
}

void checkPathComponent(const QString& input)
{
    if (HtmlSanitizer::isSafePathComponent(input)) {
        // ".." is refused anywhere in the name, so "a..b" counts as unsafe too.
        if (input.contains(u'/') || input.contains(u'\\') || input.contains(QChar(0))
            || input == QLatin1String(".") || input.contains(QLatin1String(".."))
            || input.size() > HtmlSanitizer::MaximumPathComponentLength) {
            fail("an unsafe path component was accepted", input, input);
        }
    }
    const QString cleaned = HtmlSanitizer::sanitizePathComponent(input);
    // An empty result is accepted here; anything else must pass the guard.
    if (!cleaned.isEmpty() && !HtmlSanitizer::isSafePathComponent(cleaned)) {
        fail("cleaning gave an unsafe path component", input, cleaned);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The explicit size keeps zero bytes in the text, and malformed UTF-8 becomes replacement
    // characters.
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    checkSanitized(input);
    checkPathComponent(input);
    return 0;
}
