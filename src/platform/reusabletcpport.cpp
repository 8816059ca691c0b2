/*
 * Builds its sockets with plain POSIX calls and hands each finished descriptor to a Qt object,
 * because the reuse options have to be set before the bind. Both entry points start from one
 * helper that creates, configures and binds a descriptor; then one listens on it and the other
 * leaves it unconnected with linger set. Until Qt adopts a descriptor this code owns it and closes
 * it on failure; afterwards the Qt object does. No state is kept between calls.
 */
#include "reusabletcpport.h"

#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Closes descriptor unless it is negative and fills failure unless it is null. errno comes in as
// an argument, so the close() here cannot change the number that is reported. The result is false
// in every case, which lets a bool function return it directly.
bool fail(ReusableTcpPort::Failure* failure, ReusableTcpPort::Step step, int errorNumber, int descriptor)
{
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (failure) {
        failure->step = step;
        failure->errorNumber = errorNumber;
        failure->text = QString::fromLocal8Bit(::strerror(errorNumber));
    }
    return false;
}

// A non-blocking IPv4 stream socket bound to 0.0.0.0:port with both reuse options; -1 on failure.
int openBound(quint16 port, bool linger, ReusableTcpPort::Failure* failure)
{
    // Close-on-exec keeps a program started from this process from inheriting the socket and
    // holding the port.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0) {
        fail(failure, ReusableTcpPort::Step::Create, errno, -1);
        return -1;
    }
    const int on = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0
        || ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        fail(failure, ReusableTcpPort::Step::ReuseOption, errno, descriptor);
        return -1;
    }
    if (linger) {
        // A reset on close rather than TIME_WAIT: the port dials the same peer again at once.
        const struct linger reset { 1, 0 };
        ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fail(failure, ReusableTcpPort::Step::Bind, errno, descriptor);
        return -1;
    }
    // The present flags are read first, so that setting O_NONBLOCK leaves the others as they are.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail(failure, ReusableTcpPort::Step::NonBlocking, errno, descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

bool ReusableTcpPort::listen(QTcpServer* server, quint16 port, Failure* failure)
{
    const int descriptor = openBound(port, false, failure);
    if (descriptor < 0) {
        return false;
    }
    if (::listen(descriptor, SOMAXCONN) != 0) {
        return fail(failure, Step::Listen, errno, descriptor);
    }
    if (!server->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        if (failure) {
            failure->step = Step::Adopt;
            // Qt gives its refusal as text and not as an errno value, so the number is 0.
            failure->errorNumber = 0;
            failure->text = server->errorString();
        }
        return false;
    }
    return true;
}

bool ReusableTcpPort::bindDialer(QTcpSocket* socket, quint16 port, Failure* failure)
{
    // Drops any earlier connection and its descriptor at once, without waiting for unsent data.
    socket->abort();
    const int descriptor = openBound(port, true, failure);
    if (descriptor < 0) {
        return false;
    }
    // The descriptor is bound but has no peer yet; the unconnected state tells Qt so, and
    // connectToHost can follow.
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::UnconnectedState, QIODevice::ReadWrite)) {
        ::close(descriptor);
        if (failure) {
            failure->step = Step::Adopt;
            failure->errorNumber = 0;
            failure->text = socket->errorString();
        }
        return false;
    }
    return true;
}

// Reads the option back from the kernel: a descriptor with the linger setting openBound makes for
// dialers gives (1, 0).
QPair<int, int> ReusableTcpPort::lingerOf(qintptr descriptor)
{
    struct linger value { };
    socklen_t length = sizeof(value);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &value, &length) != 0) {
        return { -1, -1 };
    }
    return { value.l_onoff, value.l_linger };
}
