#pragma once

#include <QStringView>

// The comment in which a community page carries its edit metadata:
// "<!--ZN_EDIT_META:" + Base64 + "-->". Found with a plain search rather than a pattern: pages
// are long and the comment is short, and every received page is searched for it.
namespace EditMetadataComment {

struct Span
{
    qsizetype start = -1; // of the whole comment; -1 when there is none
    qsizetype length = 0;
    qsizetype payloadStart = 0; // of the Base64 text
    qsizetype payloadLength = 0;

    bool found() const { return start >= 0; }
};

// The first well-formed comment in text (Base64 characters only, at least one, between the
// opening and "-->").
Span find(QStringView text);

} // namespace EditMetadataComment
