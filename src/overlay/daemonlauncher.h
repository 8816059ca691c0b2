#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

// Runs one long-lived child process (the overlay daemon) from a thread of its own. Forking a
// large process and writing its configuration with a sync to disk each cost about a
// millisecond; done here they never hold up the caller's event loop. The face mirrors
// QProcess: the caller asks for a start, a terminate or a kill, and hears back through the
// same signals QProcess gives, queued to the caller's thread.
//
// The daemon never outlives the launcher: its destruction ends a running daemon (a polite
// request, a short wait, then a kill) before the thread ends. Should the node die without that
// (killed, crashed), the kernel kills the daemon as the launcher's thread goes (see
// ChildProcessLifetime). The daemon and what it starts form a process group that terminate,
// kill and the destruction end as a whole. Given a record path, the launcher notes the running
// daemon there and, before each start, ends a daemon such a note names that an earlier run
// left behind; given the daemon's socket path, it removes that socket's file when a crash
// left it with nobody listening.
class DaemonLauncher : public QObject
{
    Q_OBJECT

public:
    // How long the destruction waits for the daemon, once after the request to end and once
    // after the kill.
    static constexpr int ShutdownWaitMs = 1000;

    explicit DaemonLauncher(QObject* parent = nullptr);
    ~DaemonLauncher() override;

    // The program must be an absolute path. The outcome arrives as started() or
    // errorOccurred(FailedToStart).
    void start(const QString& program, const QStringList& arguments);
    // The niceness the daemon of the following starts runs at, so that it works behind the
    // user's window (see BackgroundPriority); 0, the default, leaves it as this process runs.
    void setNiceness(int niceness) { m_niceness = niceness; }
    // Where the following starts note their daemon (see DaemonPidRecord); empty, the default,
    // keeps no note.
    void setRecordPath(const QString& path) { m_recordPath = path; }
    // The Unix socket the daemon of the following starts listens on (its admin socket); empty
    // for none.
    void setSocketPath(const QString& path) { m_socketPath = path; }
    // How long a start waits for a daemon left behind by an earlier run to end before it is
    // forced.
    static constexpr int LeftoverWaitMs = 1000;
    void terminate();
    void kill();

    // Writes a file readable by this user only, whole or not at all, on the launcher's thread,
    // so a configuration written just before a start(): done runs on this object's thread
    // with the outcome and, on failure, the reason.
    void writePrivateFile(
        const QString& path, const QByteArray& contents, std::function<void(bool written, const QString& error)> done);

    // The daemon as last reported by its thread: Starting from a start() until its outcome.
    QProcess::ProcessState state() const { return m_state; }
    // The running daemon's process id, 0 while none runs.
    qint64 processId() const { return m_processId; }
    QString errorString() const { return m_errorString; }

Q_SIGNALS:
    void started();
    void errorOccurred(QProcess::ProcessError error);
    void finished(int exitCode, QProcess::ExitStatus exitStatus);
    // Standard output and error of the daemon (merged), in the order it printed them.
    void outputReceived(const QByteArray& output);

private:
    void watchProcess();
    // On the launcher's thread, before a start: what an earlier run left behind.
    static void clearLeftovers(const QString& recordPath, const QString& socketPath);
    // On the launcher's thread: asks the running daemon's group to end, or forces it.
    void signalDaemon(bool force);
    // On the launcher's thread, once the daemon has ended: its record goes.
    void forgetRunningDaemon();
    // Runs on the caller's thread, after what the launcher's thread has already reported.
    void report(std::function<void()> update);
    void forwardOutput();

    QThread m_thread;
    // Lives on m_thread and is touched only there, like the niceness its child was asked for.
    QProcess* m_process = nullptr;
    int m_childNiceness = 0;
    QString m_runningRecordPath;

    int m_niceness = 0;
    QString m_recordPath;
    QString m_socketPath;
    QProcess::ProcessState m_state = QProcess::NotRunning;
    qint64 m_processId = 0;
    QString m_errorString;
};
