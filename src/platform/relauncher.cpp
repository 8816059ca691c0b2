#include "platform/relauncher.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

void setRelaunchError(QString* errorText, const QString& text)
{
    if (errorText) {
        *errorText = text;
    }
}

} // namespace

bool Relauncher::relaunchAfterExit(
    const QString& program, const QStringList& arguments, int waitLimitMs, QString* errorText)
{
    const QFileInfo info(program);
    if (!info.isFile() || !info.isExecutable()) {
        setRelaunchError(errorText, QStringLiteral("The program %1 is not an executable file.").arg(program));
        return false;
    }
    // Everything the child needs is prepared here: between fork and exec it may only make
    // plain system calls.
    std::vector<QByteArray> storage;
    storage.reserve(size_t(arguments.size()) + 1);
    storage.push_back(QFile::encodeName(info.absoluteFilePath()));
    for (const QString& argument : arguments) {
        storage.push_back(argument.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& bytes : storage) {
        argv.push_back(bytes.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const long rounds = waitLimitMs / 50 + 1;

    const pid_t child = ::fork();
    if (child < 0) {
        setRelaunchError(errorText, QStringLiteral("Could not start the relaunch helper: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (child == 0) {
        ::setsid();
        timespec pause { 0, 50 * 1000 * 1000 };
        long round = 0;
        // Once the old process has exited this child is adopted by another process.
        while (::getppid() == parent) {
            if (++round > rounds) {
                ::_exit(1);
            }
            ::nanosleep(&pause, nullptr);
        }
        // Nothing of the old process (sockets, databases, lock files) is handed on.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return true;
}
