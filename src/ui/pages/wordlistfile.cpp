/*
 * Reads a plain word list, one entry per line, into a set.
 */
#include "ui/pages/wordlistfile.h"

#include <QFile>
#include <QTextStream>

QString WordListFile::entryOf(const QString& line)
{
    QString entry = line.trimmed().toLower();
    if (entry.isEmpty() || entry.startsWith(QLatin1Char('#'))) {
        return QString();
    }
    // "Run/SG" becomes "run"; searching from index 1 keeps a leading slash as part of the entry.
    const qsizetype slash = entry.indexOf(QLatin1Char('/'), 1);
    if (slash > 0) {
        entry.truncate(slash);
    }
    return entry;
}

// Adds to the set without clearing it and counts lines, not distinct words. On failure neither
// output is touched, so callers must initialise the count.
bool WordListFile::read(const QString& path, QSet<QString>* words, int* acceptedLines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    QTextStream stream(&file);
    int accepted = 0;
    QString line;
    while (stream.readLineInto(&line)) {
        const QString entry = entryOf(line);
        if (!entry.isEmpty()) {
            words->insert(entry);
            ++accepted;
        }
    }
    if (acceptedLines) {
        *acceptedLines = accepted;
    }
    return true;
}
