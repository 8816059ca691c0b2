#include "core/loggingutils.h"

#include <QSettings>

bool isVerboseLoggingEnabled()
{
    return QSettings().value(QStringLiteral("debug/verbose_logging"), false).toBool();
}

QString logFileName(const QDateTime& startTime)
{
    return QStringLiteral("debug_log_%1.txt").arg(startTime.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
}
