#pragma once

#include <QDateTime>
#include <QString>

// Whether extra diagnostics are switched on ("debug/verbose_logging" in the application's
// default settings store, false when absent). Read on every call, so a change made by the
// settings window or a remote administrator takes effect at once.
bool isVerboseLoggingEnabled();

// The log file name for a session started at the given local time:
// "debug_log_yyyy-MM-dd_hh-mm-ss.txt".
QString logFileName(const QDateTime& startTime);

// Text from outside (a peer's id, a file name) as a log line may show it: at most limit
// characters, control characters replaced by "?", so it can neither flood nor forge lines.
QString loggableText(const QString& text, int limit = 64);
