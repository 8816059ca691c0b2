/*
 * Runs one driver process inside a network namespace and talks to it in JSON lines. Without a
 * program of its own the node uses QProcess's pipes; with one it uses three pipes it opened
 * itself, which a relaunched driver inherits. Both routes end in takeOutput, which cuts lines into
 * m_events, and takeDiagnostics. Commands carry an id, and waitForEvent finds the matching reply
 * among the events not yet taken. Output is read from the event loop, so it arrives while a wait
 * runs that loop.
 */
#include "harnessnode.h"

#include "networklab.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest/QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qsizetype DiagnosticTailBytes = 64 * 1024;

} // namespace

HarnessNode::HarnessNode(NetworkLab& lab, const QString& name)
    : m_lab(lab)
    , m_name(name)
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
        [this] { takeDiagnostics(m_process.readAllStandardError()); });
}

HarnessNode::~HarnessNode()
{
    if (!m_program.isEmpty()) {
        if (isRunning()) {
            // Goes through the node's own pipe, so it also reaches a relaunched driver, which
            // m_process does not know.
            writeCommand("{\"cmd\":\"quit\"}\n");
            waitForChannelsToClose(5000);
        }
        kill();
        closeChannels();
        return;
    }
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.write("{\"cmd\":\"quit\"}\n");
    // The channel closes once the pending bytes are written, so the driver reads "quit" and then
    // the end of its input.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool HarnessNode::start(int timeoutMs)
{
    return launch() && waitUntilReady(timeoutMs);
}

bool HarnessNode::launch()
{
    if (!m_root.isValid()) {
        m_error = QStringLiteral("no folder for the node");
        return false;
    }
    // A restarted node comes back in its own namespace, under the address peers know.
    if (m_namespace.isEmpty() && !m_lab.addHost(&m_namespace, &m_address)) {
        m_error = m_lab.error();
        return false;
    }
    const QString logFolder = qEnvironmentVariable("ZIROVA_HARNESS_NODE_LOGS");
    // The log stays open across restarts, so one file holds the output of all the node's
    // processes. It is unbuffered, so the last lines are there even if the test process dies.
    if (!logFolder.isEmpty() && !m_diagnosticsLog.isOpen()) {
        m_diagnosticsLog.setFileName(QStringLiteral("%1/%2-%3-%4.log")
                                         .arg(logFolder)
                                         .arg(QCoreApplication::applicationPid())
                                         .arg(m_name, m_namespace));
        m_diagnosticsLog.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    }
    QProcessEnvironment environment = ZirovaTest::isolatedEnvironment(m_root.path());
    // Named after its namespace, the node keeps its host name (and device id) across restarts.
    environment.insert(QStringLiteral("ZIROVA_HARNESS_HOST_NAME"), m_namespace);
    // Applied last and in order, so these win over the values above and a later change wins over
    // an earlier one: a variable set to "1" and then to an empty value ends up removed.
    for (const auto& [name, value] : std::as_const(m_environmentChanges)) {
        if (value.isEmpty()) {
            environment.remove(name);
        } else {
            environment.insert(name, value);
        }
    }
    m_process.setProcessEnvironment(environment);
    // The pipes must exist before the start, because the child takes over their ends between fork
    // and exec.
    if (!m_program.isEmpty() && !openChannels()) {
        m_error = QStringLiteral("no pipes for the driver: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // ip replaces itself with the driver through exec, so killing m_process ends the driver and
    // not just a wrapper.
    m_process.start(QStringLiteral("ip"),
        { QStringLiteral("netns"), QStringLiteral("exec"), m_namespace,
            m_program.isEmpty() ? QStringLiteral(ZIROVA_NODE_DRIVER) : m_program });
    // Shows only that ip was run. A driver that cannot be executed ends the process, which
    // waitUntilReady() reports.
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("the driver did not start: ") + m_process.errorString();
        return false;
    }
    if (!m_program.isEmpty()) {
        // Only the driver holds the child's ends now, so the event pipe ends exactly when the
        // last process of the node (the driver, or one it relaunched) is gone.
        ::close(std::exchange(m_childEnds[0], -1));
        ::close(std::exchange(m_childEnds[1], -1));
        ::close(std::exchange(m_childEnds[2], -1));
    }
    return true;
}

bool HarnessNode::waitUntilReady(int timeoutMs)
{
    // The wait takes the event, so a further call waits for the "ready" of a relaunched driver. It
    // also fails early when the node ends.
    if (!waitForEvent(eventOfType(QStringLiteral("ready")), timeoutMs)) {
        m_error = QStringLiteral("the driver did not become ready:\n") + diagnostics();
        return false;
    }
    return true;
}

void HarnessNode::setEnvironmentVariable(const QString& name, const QString& value)
{
    m_environmentChanges.append({ name, value });
}

void HarnessNode::setSetting(const QString& key, const QVariant& value)
{
    // The driver's organisation and application are both "ZirovaNet", and its configuration
    // folder is the node's own (see ZirovaTest::isolatedEnvironment).
    QSettings settings(m_root.path() + QStringLiteral("/config/ZirovaNet/ZirovaNet.conf"), QSettings::IniFormat);
    // The local object writes the file when it goes out of scope, so the value is on disk before a
    // later launch().
    settings.setValue(key, value);
}

void HarnessNode::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // A relaunched driver is no child of ours: it is ended by the id it reported.
    for (int round = 0; !m_program.isEmpty() && isRunning() && round < 3; ++round) {
        // Process id 0 would signal the test's own process group, so nothing is sent until a
        // driver has reported its id. The rounds are for a driver caught relaunching: the wait
        // below reads its output, and a "ready" found there gives the next round the new id.
        if (m_pid > 0) {
            ::kill(pid_t(m_pid), SIGKILL);
        }
        waitForChannelsToClose(5000);
    }
    closeChannels();
    // Half a line left by the dead process would be joined to the first line of the next one and
    // spoil its "ready".
    m_stdoutBuffer.clear();
}

bool HarnessNode::restart(int timeoutMs)
{
    kill();
    // Events and flags share their indexes and are cleared together. Command ids go on counting,
    // so no id is used twice.
    m_events.clear();
    m_taken.clear();
    return start(timeoutMs);
}

void HarnessNode::readOutput()
{
    takeOutput(m_process.readAllStandardOutput());
}

// Input may be cut anywhere: '{"event":"re' stays in the buffer until 'ady"}' and a newline
// complete it, and only then is it parsed.
void HarnessNode::takeOutput(const QByteArray& bytes)
{
    m_stdoutBuffer.append(bytes);
    qsizetype end = 0;
    while ((end = m_stdoutBuffer.indexOf('\n')) >= 0) {
        const QJsonObject event = QJsonDocument::fromJson(m_stdoutBuffer.left(end)).object();
        m_stdoutBuffer.remove(0, end + 1);
        // A line that is not a JSON object parses to an empty one and is dropped.
        if (!event.isEmpty()) {
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("ready")) {
                m_pid = event.value(QStringLiteral("pid")).toInteger();
            }
            m_events.append(event);
            m_taken.append(false);
        }
    }
}

void HarnessNode::takeDiagnostics(const QByteArray& bytes)
{
    m_stderrTail.append(bytes);
    // With 60 KiB held and 10 KiB arriving, the oldest 6 KiB go; the log file still gets all the
    // bytes.
    if (m_stderrTail.size() > DiagnosticTailBytes) {
        m_stderrTail = m_stderrTail.right(DiagnosticTailBytes);
    }
    if (m_diagnosticsLog.isOpen()) {
        m_diagnosticsLog.write(bytes);
    }
}

HarnessNode::EventMatch HarnessNode::eventOfType(const QString& event)
{
    return [event](const QJsonObject& candidate) {
        return candidate.value(QStringLiteral("event")).toString() == event;
    };
}

// Starts from the oldest event, so one that came before the call also counts. Within a call each
// event is tested once, as checked moves on between polls.
bool HarnessNode::waitForEvent(const EventMatch& match, int timeoutMs, QJsonObject* found)
{
    QDeadlineTimer deadline(timeoutMs);
    qsizetype checked = 0;
    while (true) {
        for (; checked < m_events.size(); ++checked) {
            if (!m_taken.at(checked) && match(m_events.at(checked))) {
                // Marked instead of removed, so indexes stay valid and events() still shows it.
                m_taken[checked] = true;
                if (found) {
                    *found = m_events.at(checked);
                }
                return true;
            }
        }
        // Checked after the scan, so events that arrived together with the driver's end are still
        // found, and a limit of 0 still looks at what is there.
        if (deadline.hasExpired() || !isRunning()) {
            return false;
        }
        // Runs the event loop, which delivers the output; a plain sleep would leave m_events
        // unchanged.
        QTest::qWait(10);
    }
}

QJsonObject HarnessNode::command(const QString& name, QJsonObject arguments, int timeoutMs)
{
    return awaitReply(sendCommand(name, std::move(arguments)), name, timeoutMs);
}

int HarnessNode::sendCommand(const QString& name, QJsonObject arguments)
{
    const int id = m_nextCommandId++;
    arguments.insert(QStringLiteral("cmd"), name);
    arguments.insert(QStringLiteral("id"), id);
    // The compact form has no line breaks, which keeps one command on one line.
    writeCommand(QJsonDocument(arguments).toJson(QJsonDocument::Compact) + '\n');
    return id;
}

QJsonObject HarnessNode::awaitReply(int id, const QString& name, int timeoutMs)
{
    QJsonObject reply;
    const bool answered = waitForEvent(
        [id](const QJsonObject& event) {
            // Replies to other ids stay untaken, so they can be awaited in any order. A reply
            // without an id reads as 0 and matches none, since ids start at 1.
            return event.value(QStringLiteral("event")).toString() == QLatin1String("reply")
                && event.value(QStringLiteral("id")).toInt() == id;
        },
        timeoutMs, &reply);
    // Also reached before the limit when the node has ended.
    if (!answered) {
        return QJsonObject { { "ok", false },
            { "error", QStringLiteral("no reply to %1 within %2 ms").arg(name).arg(timeoutMs) } };
    }
    return reply;
}

QString HarnessNode::diagnostics() const
{
    const QByteArray tail = m_stderrTail.right(8 * 1024);
    return QStringLiteral("--- %1 (%2), last diagnostics ---\n%3")
        .arg(m_name, m_address, QString::fromLocal8Bit(tail));
}

bool HarnessNode::isRunning() const
{
    // m_process knows only the first driver; after a relaunch the open event pipe is the sign of
    // life.
    if (m_program.isEmpty()) {
        return m_process.state() != QProcess::NotRunning;
    }
    return m_eventFd >= 0 && !m_eventsClosed;
}

void HarnessNode::writeCommand(const QByteArray& line)
{
    if (m_program.isEmpty()) {
        m_process.write(line);
        return;
    }
    qsizetype written = 0;
    // A pipe may accept only part of a line, so the rest is written in further rounds.
    while (m_commandFd >= 0 && written < line.size()) {
        const ssize_t count = ::write(m_commandFd, line.constData() + written, size_t(line.size() - written));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return; // the node is gone; the wait for the reply times out
        }
        written += count;
    }
}

bool HarnessNode::openChannels()
{
    closeChannels();
    int command[2];
    int events[2];
    int errors[2];
    // Close-on-exec keeps these ends out of other nodes' drivers started from this process; a
    // write end inherited there would keep the event pipe from ending.
    if (::pipe2(command, O_CLOEXEC) != 0) {
        return false;
    }
    if (::pipe2(events, O_CLOEXEC) != 0) {
        ::close(command[0]);
        ::close(command[1]);
        return false;
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        for (int fd : { command[0], command[1], events[0], events[1] }) {
            ::close(fd);
        }
        return false;
    }
    m_commandFd = command[1];
    m_eventFd = events[0];
    m_errorFd = errors[0];
    m_childEnds[0] = command[0];
    m_childEnds[1] = events[1];
    m_childEnds[2] = errors[1];
    m_eventsClosed = false;
    ::fcntl(m_eventFd, F_SETFL, ::fcntl(m_eventFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_errorFd, F_SETFL, ::fcntl(m_errorFd, F_GETFL) | O_NONBLOCK);
    // The child's ends become its standard channels (dup2 drops close-on-exec); they are
    // inherited by whatever the driver relaunches, while QProcess's own pipes would end with it.
    const int in = command[0];
    const int out = events[1];
    const int err = errors[1];
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // Runs in the child after QProcess has set up the null devices, so these channels replace
    // them. The descriptors are captured by value, and dup2 may be called between fork and exec.
    m_process.setChildProcessModifier([in, out, err]() {
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
    });
    m_eventNotifier = std::make_unique<QSocketNotifier>(m_eventFd, QSocketNotifier::Read);
    QObject::connect(m_eventNotifier.get(), &QSocketNotifier::activated, [this] { readChannel(m_eventFd, true); });
    m_errorNotifier = std::make_unique<QSocketNotifier>(m_errorFd, QSocketNotifier::Read);
    QObject::connect(m_errorNotifier.get(), &QSocketNotifier::activated, [this] { readChannel(m_errorFd, false); });
    return true;
}

// Reads until the pipe is empty; the descriptors are non-blocking, so the last read fails instead
// of hanging and the channel stays open.
void HarnessNode::readChannel(int fd, bool events)
{
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count > 0) {
            if (events) {
                takeOutput(QByteArray(buffer, count));
            } else {
                takeDiagnostics(QByteArray(buffer, count));
            }
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A pipe at its end stays readable, so an enabled notifier would fire without pause.
        if (count == 0) {
            // Every writer is gone: no process of the node is left.
            (events ? m_eventNotifier : m_errorNotifier)->setEnabled(false);
            if (events) {
                m_eventsClosed = true;
            }
        }
        return;
    }
}

void HarnessNode::waitForChannelsToClose(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (isRunning() && !deadline.hasExpired()) {
        // Reads directly to notice the end at once, while qWait lets the notifier empty the error
        // pipe; a driver blocked on a full one could not exit.
        readChannel(m_eventFd, true);
        if (isRunning()) {
            QTest::qWait(10);
        }
    }
}

void HarnessNode::closeChannels()
{
    // The notifiers go first, so none watches a closed descriptor. Setting each descriptor to -1
    // lets this run repeatedly without closing a number that has since been reused.
    m_eventNotifier.reset();
    m_errorNotifier.reset();
    for (int* fd : { &m_commandFd, &m_eventFd, &m_errorFd, &m_childEnds[0], &m_childEnds[1], &m_childEnds[2] }) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}
