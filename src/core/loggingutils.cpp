/*
 * Controls debug output of one logging category and prepares file names and foreign text for the
 * log.
 */
#include "core/loggingutils.h"

#include <QSettings>

namespace {

QLoggingCategory& peerInputCategory()
{
    static QLoggingCategory category("zirova.peer.input", QtInfoMsg);
    return category;
}

} // namespace

const QLoggingCategory& lcPeerInput()
{
    return peerInputCategory();
}

// Switches debug messages only; isVerboseLoggingEnabled() merely reads the setting, so a caller
// must pass it on.
void applyVerboseLogging(bool enabled)
{
    peerInputCategory().setEnabled(QtDebugMsg, enabled);
}

bool isVerboseLoggingEnabled()
{
    return QSettings().value(QStringLiteral("debug/verbose_logging"), false).toBool();
}

QString logFileName(const QDateTime& startTime)
{
    return QStringLiteral("debug_log_%1.txt").arg(startTime.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
}

QString loggableText(const QString& text, int limit)
{
    // The limit excludes the dots: "abcdef" with limit 4 gives "abcd...".
    QString shown = text.size() <= limit ? text : text.left(limit) + QStringLiteral("...");
    for (QChar& c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            c = u'?';
        }
    }
    return shown;
}
