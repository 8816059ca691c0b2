#pragma once

#include <QString>
#include <QtGlobal>

// The process's message handler: prefixes each line with its level ("[DEBUG] ", "[INFO] ",
// "[WARNING] ", "[CRITICAL] ", "[FATAL] "), writes it to standard error and posts it to the
// logger when one exists. A fatal line is written to the log file at once before the process
// aborts. Install with qInstallMessageHandler(customMessageHandler).
void customMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The level prefix the handler puts in front of a line of the given type.
QString messageLevelPrefix(QtMsgType type);
