/*
 * Carries signals from a handler through a non-blocking pipe to a socket notifier, whose slot
 * emits them as Qt signals. A handler gets no object pointer, so the pipe ends and the earlier
 * actions are file-level state, owned by one object at a time; a write end of 0 or more marks it
 * as taken. The pipe is opened before the handlers go in, and on teardown the handlers are put
 * back before it is closed.
 */
#include "platform/terminationsignals.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Installing and restoring both loop over this list, and s_previousActions uses the same indexes.
// A signal added here also needs a case in signalName to be shown by name.
constexpr std::array<int, 3> s_handledSignals { SIGTERM, SIGINT, SIGHUP };

// The pipe's write end while an object holds the handlers, else -1. The handler reads it and
// nothing else; std::atomic<int> is lock-free here, so reading it in a handler is safe.
std::atomic<int> s_writeEnd { -1 };
int s_readEnd = -1;
std::array<struct sigaction, s_handledSignals.size()> s_previousActions {};

extern "C" void onTerminationSignal(int signalNumber)
{
    // The signal may land between a failed call and the check of its errno, and write() could
    // change the value in between.
    const int savedErrno = errno;
    const int descriptor = s_writeEnd.load();
    if (descriptor >= 0) {
        // One byte stands for one signal: SIGTERM is 15, travels as the byte 15 and is emitted as
        // 15.
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe means many signals are already waiting; one more adds nothing.
        [[maybe_unused]] const ssize_t written = ::write(descriptor, &byte, 1);
    }
    errno = savedErrno;
}

// Reads errno itself, so it has to be called right after the call that failed.
QString systemError(const char* what)
{
    return QStringLiteral("%1 failed: %2")
        .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    // A second object stays inactive, and since m_active is false its destructor leaves the first
    // one's handlers alone.
    if (s_writeEnd.load() >= 0) {
        m_errorText = QStringLiteral("Another object already receives the termination signals.");
        return;
    }
    int ends[2] = { -1, -1 };
    // Non-blocking matters at both ends: the handler must not hang on a full pipe, and the reading
    // loop ends when the pipe is empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_errorText = systemError("pipe2");
        return;
    }
    s_readEnd = ends[0];
    // Stored before any handler is installed, so the first signal already finds the pipe.
    s_writeEnd.store(ends[1]);

    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Calls that the signal interrupts go on where they were.
    action.sa_flags = SA_RESTART;
    for (size_t index = 0; index < s_handledSignals.size(); ++index) {
        if (::sigaction(s_handledSignals[index], &action, &s_previousActions[index]) != 0) {
            m_errorText = systemError("sigaction");
            // Undoes just the handlers already replaced: if index 2 fails, 0 and 1 are put back.
            // Exchanging the write end for -1 also lets a later object try again.
            for (size_t installed = 0; installed < index; ++installed) {
                ::sigaction(s_handledSignals[installed], &s_previousActions[installed], nullptr);
            }
            ::close(s_writeEnd.exchange(-1));
            ::close(s_readEnd);
            s_readEnd = -1;
            return;
        }
    }
    m_notifier = new QSocketNotifier(s_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPendingSignals);
    m_active = true;
}

TerminationSignals::~TerminationSignals()
{
    if (m_active) {
        restoreHandlers();
    }
}

void TerminationSignals::restoreHandlers()
{
    // Handlers go back first, so that later signals no longer lead to the pipe that is about to be
    // closed.
    for (size_t index = 0; index < s_handledSignals.size(); ++index) {
        ::sigaction(s_handledSignals[index], &s_previousActions[index], nullptr);
    }
    // The notifier goes before its descriptor is closed, since the system may give the same number
    // to another file.
    delete m_notifier;
    m_notifier = nullptr;
    ::close(s_writeEnd.exchange(-1));
    ::close(s_readEnd);
    s_readEnd = -1;
    m_active = false;
}

// Empties the pipe in portions of up to 16 signals. SIGINT followed by SIGTERM arrives as the
// bytes 2 and 15 and gives two emissions in that order. An interrupted read is repeated; an empty
// pipe ends the loop.
void TerminationSignals::readPendingSignals()
{
    unsigned char received[16];
    for (;;) {
        const ssize_t count = ::read(s_readEnd, received, sizeof(received));
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        for (ssize_t index = 0; index < count; ++index) {
            Q_EMIT terminationRequested(int(received[index]));
        }
    }
}

QString TerminationSignals::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}
