#include "core/messagehandler.h"

#include "core/asynclogger.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Set while this thread is inside the handler, so that a diagnostic raised by the logger
// itself goes only to standard error instead of looping back into the queue.
thread_local bool t_insideHandler = false;

} // namespace

QString messageLevelPrefix(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("[DEBUG] ");
    case QtInfoMsg:
        return QStringLiteral("[INFO] ");
    case QtWarningMsg:
        return QStringLiteral("[WARNING] ");
    case QtCriticalMsg:
        return QStringLiteral("[CRITICAL] ");
    case QtFatalMsg:
        return QStringLiteral("[FATAL] ");
    }
    return QString();
}

void customMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Q_UNUSED(context);
    const QString line = messageLevelPrefix(type) + message;
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);

    if (!t_insideHandler) {
        t_insideHandler = true;
        AsyncLogger::postIfRunning(line, type == QtWarningMsg || type == QtCriticalMsg);
        if (type == QtFatalMsg) {
            AsyncLogger::flushToFileNow();
        }
        t_insideHandler = false;
    }
    if (type == QtFatalMsg) {
        std::abort();
    }
}
