#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>

// Reads JSON text exactly as QJsonDocument::fromJson does, faster when the text carries long
// strings (Base64 of files and chunks, the HTML of pages, JSON inside JSON). Qt's parser walks
// a string a byte at a time, which made parsing the largest cost of receiving and of reading
// page files. Long printable-ASCII strings whose escapes, if any, are only the two-character
// ones (quotes, line breaks) are lifted out (and unescaped) here, the short rest is parsed by
// Qt, and the strings are put back in place, so the result, and every error, is the one Qt
// gives.
class LongTextJsonReader
{
public:
    // Strings shorter than this stay in the text Qt parses.
    static constexpr qsizetype MinimumLiftedBytes = 8 * 1024;

    // A long string left out of the parse: a range of the text read.
    struct Lifted
    {
        qsizetype start; // first character after the opening quote
        qsizetype end; // the closing quote
        bool escaped; // holds escapes to undo
    };

    // The document Qt parsed with every lifted string still standing as a placeholder, and the
    // strings' places in the text. Lifted is empty when nothing was lifted.
    struct Skeleton
    {
        QJsonDocument document;
        QList<Lifted> lifted;
    };

    static QJsonDocument fromJson(const QByteArray& text, QJsonParseError* error = nullptr);
    // The same read, stopping before the lifted strings are put back: a caller that needs only
    // some members, or a long string's bytes, takes them from here without converting the rest.
    static Skeleton parse(const QByteArray& text, QJsonParseError* error = nullptr);
    // The lifted string value stands for in skeleton, or nullptr when it is no placeholder.
    static const Lifted* liftedOf(const QJsonValue& value, const QList<Lifted>& lifted);
    // value with the lifted strings of text put back in place of its placeholders.
    static QJsonValue restored(const QJsonValue& value, const QByteArray& text, const QList<Lifted>& lifted);
    // The whole document of a skeleton read from text.
    static QJsonDocument restored(const Skeleton& skeleton, const QByteArray& text);
    // The characters of a lifted string, its escapes undone.
    static QByteArray textOf(const Lifted& run, const QByteArray& text);
};
