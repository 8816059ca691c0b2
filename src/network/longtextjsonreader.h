#pragma once

#include <QByteArray>
#include <QJsonDocument>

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

    static QJsonDocument fromJson(const QByteArray& text, QJsonParseError* error = nullptr);
};
