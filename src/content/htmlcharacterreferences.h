#pragma once

#include <QString>
#include <QStringView>

// Turns the character references of an HTML attribute value ("&amp;", "&#106;", "&#x6A")
// into the characters a browser would read there, so that values are checked as the
// viewer will see them and can then be written out again in one canonical escaped form.
class HtmlCharacterReferences
{
public:
    HtmlCharacterReferences() = delete;

    // One pass, left to right: a decoded "&" never starts another reference. Numeric
    // references are read with or without their ";"; named ones need it, except the
    // legacy few ("&amp", "&lt", "&gt", "&quot") when no letter, digit or "=" follows, as in
    // attribute values. A name this table does not know is left as it stands. Code points
    // that cannot stand in text (0, surrogates, beyond U+10FFFF) become U+FFFD.
    static QString decode(QStringView text);

    // "&", '"', "<" and ">" as references: the value can no longer end its quotes or open
    // markup, and decode() gives back exactly the text that was escaped.
    static QString escape(QStringView text);
    // The same, appended to out.
    static void appendEscaped(QString& out, QStringView text);
};
