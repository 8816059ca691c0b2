/*
 * Sorts log lines by shape and decides for each whether it passes or is only counted. admit()
 * opens and fills the windows; takeSummaries() erases those that have ended, so the caller must
 * keep calling it, and nextSummaryMs() says when. Times come from the caller, and no lock is taken
 * here.
 */
#include "core/repeatedlinelimiter.h"

QString RepeatedLineLimiter::shapeOf(const QString& line)
{
    QString shape;
    shape.reserve(line.size());
    bool inNumber = false;
    for (const QChar c : line) {
        if (c.isDigit()) {
            if (!inNumber) {
                shape.append(QLatin1Char('#'));
            }
            inNumber = true;
            continue;
        }
        inNumber = false;
        shape.append(c);
    }
    return shape;
}

bool RepeatedLineLimiter::admit(const QString& line, qint64 nowMs)
{
    const QString shape = shapeOf(line.left(MaximumTrackedChars));
    auto found = m_windows.find(shape);
    if (found == m_windows.end()) {
        if (m_windows.size() >= MaximumShapes) {
            return true;
        }
        found = m_windows.insert(shape, Window { nowMs, 0, 0, QString() });
    } else if (nowMs - found->startMs >= WindowMs || nowMs < found->startMs) {
        // Lines held back in the window that ended are told by takeSummaries; this one opens
        // a new window only when nothing is left to tell.
        if (found->heldBack == 0) {
            *found = Window { nowMs, 0, 0, QString() };
        }
    }
    // With Burst at 5, five lines pass and the sixth is held. Once one is held the rest are too,
    // even past the window's end, until takeSummaries() erases the window.
    if (found->passed < Burst && found->heldBack == 0) {
        ++found->passed;
        return true;
    }
    ++found->heldBack;
    found->lastLine = line.size() > MaximumTrackedChars
        ? line.left(MaximumTrackedChars) + QStringLiteral("…")
        : line;
    return false;
}

QList<QString> RepeatedLineLimiter::takeSummaries(qint64 nowMs)
{
    QList<QString> summaries;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        // A clock set back to before the start also ends the window.
        if (nowMs - it->startMs < WindowMs && nowMs >= it->startMs) {
            ++it;
            continue;
        }
        if (it->heldBack == 1) {
            summaries.append(it->lastLine);
        } else if (it->heldBack > 1) {
            summaries.append(
                QStringLiteral("%1 … and %2 more like this").arg(it->lastLine).arg(it->heldBack - 1));
        }
        // Windows with nothing held back go too, which frees room for new shapes.
        it = m_windows.erase(it);
    }
    return summaries;
}

qint64 RepeatedLineLimiter::nextSummaryMs() const
{
    qint64 due = -1;
    for (const Window& window : m_windows) {
        if (window.heldBack > 0 && (due < 0 || window.startMs + WindowMs < due)) {
            due = window.startMs + WindowMs;
        }
    }
    return due;
}
