/*
 * Scans the text left to right for the opening marker and accepts the first one whose Base64 run
 * is not empty and is directly followed by the closing marker.
 */
#include "content/editmetadatacomment.h"

namespace EditMetadataComment {

namespace {

bool isBase64Character(QChar character)
{
    const char16_t unit = character.unicode();
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9')
        || unit == u'+' || unit == u'/' || unit == u'=';
}

} // namespace

Span find(QStringView text)
{
    static constexpr QStringView opening = u"<!--ZN_EDIT_META:";
    static constexpr QStringView closing = u"-->";
    for (qsizetype from = 0;;) {
        const qsizetype start = text.indexOf(opening, from);
        if (start < 0) {
            return Span();
        }
        const qsizetype payload = start + opening.size();
        qsizetype end = payload;
        while (end < text.size() && isBase64Character(text.at(end))) {
            ++end;
        }
        if (end > payload && text.sliced(end).startsWith(closing)) {
            return Span { start, end + closing.size() - start, payload, end - payload };
        }
        // Restarts one character after the failed opening, so a malformed comment does not hide a
        // well-formed one behind it.
        from = start + 1;
    }
}

} // namespace EditMetadataComment
