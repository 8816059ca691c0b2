#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QList>
#include <QString>

// Checks that a text is one well-formed JSON object, with the rules Qt reads JSON by (UTF-8
// checked, the same escapes, nesting at most 1024 deep), and finds the text of its top-level
// string members without making a value of any of them. A long string that is passed on as
// JSON anyway (a stored page's HTML into an answer) is then copied as the JSON text it
// already is, rather than decoded to UTF-16 and encoded again.
class JsonObjectScan
{
public:
    // Containers nested deeper than this are refused, as Qt refuses them.
    static constexpr int MaximumDepth = 1024;

    // Scans text, which must outlive what stringText() returns. False, with *error, when it is
    // not exactly one JSON object (white space around it aside); nothing is found then.
    bool scan(QByteArrayView text, QString* error = nullptr);
    // The quoted JSON text of the top-level member named key when its value is a string (the
    // last one when the name comes twice, as Qt keeps it); empty when there is none.
    QByteArrayView stringText(QLatin1StringView key) const;
    // The value of a quoted JSON string text as stringText() gives it; empty for an empty view.
    static QString decoded(QByteArrayView quoted);

private:
    struct Member
    {
        QByteArrayView name; // quoted, as written
        QByteArrayView value; // quoted when a string, else empty
    };

    bool scanValue(int depth);
    bool scanObject(int depth, bool topLevel);
    bool scanArray(int depth);
    // From the opening quote; on success the position is past the closing quote.
    bool scanString();
    bool scanNumber();
    bool scanLiteral(QByteArrayView literal);
    bool scanUtf8Sequence();
    void skipWhiteSpace();
    bool fail(const char* why);

    QByteArrayView m_text;
    qsizetype m_position = 0;
    QString m_error;
    QList<Member> m_members;
};
