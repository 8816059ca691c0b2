#pragma once

#include <QSet>
#include <QString>

// A plain word list, one word per line, as spell checking reads it: lines are trimmed and
// lower-cased, blank lines and lines starting with "#" are skipped, and the flags of a
// Hunspell-style entry ("word/ABC") are cut off after the first "/" (a "/" in the first
// position belongs to the word).
class WordListFile
{
public:
    // The entry a line gives, or an empty text for a skipped line.
    static QString entryOf(const QString& line);
    // Every entry of the file; *acceptedLines counts accepted lines, repeats included. False
    // when the file cannot be opened.
    static bool read(const QString& path, QSet<QString>* words, int* acceptedLines = nullptr);
};
