#pragma once

#include <QHash>
#include <QList>
#include <QString>

// Holds back a warning that keeps coming: a peer that sends the same bad message thousands of
// times must not write the same line thousands of times. Lines of one shape (the text with
// every run of digits taken as one number, so addresses, counters and sizes do not make lines
// differ) pass Burst times in a window of WindowMs; later ones of that window are only counted,
// and once the window is over one line says how many there were: "<line> … and 1234 more like
// this". At most MaximumShapes shapes are followed at once; when that many are, a new shape
// passes untracked until a window ends. Only the first MaximumTrackedChars characters of a
// line count for its shape and are kept for its summary, so a peer that gets its own long text
// into warnings cannot make what is followed here take more than a few megabytes.
class RepeatedLineLimiter
{
public:
    static constexpr int Burst = 5;
    static constexpr qint64 WindowMs = 60 * 1000;
    static constexpr int MaximumShapes = 1024;
    static constexpr int MaximumTrackedChars = 2048;

    // Whether line goes to the log now, at nowMs.
    bool admit(const QString& line, qint64 nowMs);
    // The summary lines of windows that ended by nowMs with lines held back; those windows are
    // forgotten.
    QList<QString> takeSummaries(qint64 nowMs);
    // When the first summary held so far is due (the end of its window), or -1 when no line
    // is held back.
    qint64 nextSummaryMs() const;

    static QString shapeOf(const QString& line);

private:
    struct Window
    {
        qint64 startMs = 0;
        int passed = 0;
        qint64 heldBack = 0;
        QString lastLine;
    };

    QHash<QString, Window> m_windows;
};
