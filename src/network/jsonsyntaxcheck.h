#pragma once

#include <QByteArrayView>

// Whether a text is one JSON object that QJsonDocument::fromJson reads whole, told without
// building any values. A node puts texts it keeps (stored blocks) into its messages as they
// are only when they pass: one bad text would make the peer throw the whole message away.
// Where Qt is lenient (unknown escapes, control characters in strings, a lone "-") or where
// its reading depends on the number (an exponent past the range of a double), the check
// refuses: it may turn down a text Qt would read, never the other way round.
class JsonSyntaxCheck
{
public:
    // Nesting deeper than this is refused, so the text stays well inside Qt's own limit
    // wherever it is put.
    static constexpr int MaximumDepth = 64;

    // One object with at least one member, with nothing but white space around it.
    static bool isObjectWithMembers(QByteArrayView text);
};
