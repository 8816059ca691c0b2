/*
 * Finds out whether a socket file is still in use by connecting to it, and deletes it only when
 * the connection is refused. The checks run from cheap to telling: existence, file type, owner,
 * then the connection. Both public methods share one connect helper that returns an error number,
 * 0 meaning accepted.
 */
#include "platform/unixsocketfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void setReason(QString* reason, const QString& text)
{
    if (reason) {
        *reason = text;
    }
}

// connect(2) to the socket: 0 when accepted, else the error number.
int connectTo(const QByteArray& path)
{
    sockaddr_un address {};
    // The path must leave room for a terminating zero, which the zeroed address supplies: with the
    // 108 bytes of sun_path on Linux, 107 is the longest that fits.
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path)) {
        return ENAMETOOLONG;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Non-blocking: a listener whose queue is full makes a blocking connect wait for it.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        return errno;
    }
    int result = 0;
    // With a full queue this fails at once with EAGAIN, which is neither 0 nor ECONNREFUSED, so
    // removeIfStale keeps the file.
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved before close(), which may change errno.
        result = errno;
    }
    ::close(descriptor);
    return result;
}

} // namespace

// Every error counts as false here, a full queue or a missing permission included, so false alone
// does not show that the file is stale.
bool UnixSocketFile::isListening(const QString& path)
{
    return connectTo(QFile::encodeName(path)) == 0;
}

UnixSocketFile::Check UnixSocketFile::removeIfStale(const QString& path, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status
    {
    };
    // lstat looks at a symbolic link itself, so a link to a socket is not taken for a socket and
    // is kept.
    if (::lstat(name.constData(), &status) != 0) {
        if (errno == ENOENT) {
            return Check::Absent;
        }
        setReason(reason,
            QStringLiteral("%1 cannot be examined: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return Check::Kept;
    }
    if (!S_ISSOCK(status.st_mode)) {
        setReason(reason, QStringLiteral("%1 is not a socket").arg(path));
        return Check::Kept;
    }
    if (status.st_uid != ::geteuid()) {
        setReason(reason, QStringLiteral("%1 belongs to another user").arg(path));
        return Check::Kept;
    }
    const int connectError = connectTo(name);
    if (connectError == 0) {
        return Check::Listening;
    }
    // Refused is the one answer that proves nobody listens; anything else (no permission, a
    // path too long to reach) proves nothing.
    if (connectError != ECONNREFUSED) {
        setReason(reason,
            QStringLiteral("%1 cannot be reached: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(connectError))));
        return Check::Kept;
    }
    // ENOENT means the file vanished after the checks; the path is free either way, so that counts
    // as removed.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        setReason(reason,
            QStringLiteral("%1 cannot be removed: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return Check::Kept;
    }
    return Check::Removed;
}
