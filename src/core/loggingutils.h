#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

// Whether extra diagnostics are switched on ("debug/verbose_logging" in the application's
// default settings store, false when absent). Read on every call, so a change made by the
// settings window or a remote administrator takes effect at once.
bool isVerboseLoggingEnabled();

// The category of the lines written for single messages from peers (what came, where it went,
// what was answered). Its debug lines are on only while verbose logging is: otherwise every
// message a peer sends would write lines, and a peer could fill the disk by sending.
const QLoggingCategory& lcPeerInput();
// Switches the debug lines of peer input on or off; called at start-up and whenever the
// verbose-logging setting changes.
void applyVerboseLogging(bool enabled);

// The log file name for a session started at the given local time:
// "debug_log_yyyy-MM-dd_hh-mm-ss.txt".
QString logFileName(const QDateTime& startTime);

// Text from outside (a peer's id, a file name) as a log line may show it: at most limit
// characters, control characters replaced by "?", so it can neither flood nor forge lines.
QString loggableText(const QString& text, int limit = 64);
