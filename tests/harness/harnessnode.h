#pragma once

#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QSocketNotifier>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>
#include <memory>

class NetworkLab;

// One node of a lab: the driver program (zirova-node-driver) running in a host namespace of the
// lab, with a home, configuration, data and temporary folder of its own. Commands go in as JSON
// lines; replies and events come back as JSON objects, kept in arrival order.
//
// A failure message shows the end of a node's diagnostic output. With ZIROVA_HARNESS_NODE_LOGS
// set to a folder, the whole of it is kept there as "<test pid>-<node>-<namespace>.log", for
// finding out afterwards why a run under load went wrong.
class HarnessNode
{
public:
    using EventMatch = std::function<bool(const QJsonObject& event)>;

    HarnessNode(NetworkLab& lab, const QString& name);
    ~HarnessNode();
    HarnessNode(const HarnessNode&) = delete;
    HarnessNode& operator=(const HarnessNode&) = delete;

    // Runs the node in a namespace the test made itself (a host behind a NAT), known to peers
    // under address; before the first start().
    void placeIn(const QString& namespaceName, const QString& address)
    {
        m_namespace = namespaceName;
        m_address = address;
    }
    // Runs the driver from program (a copy in an installation of the node's own) instead of the
    // build's, and keeps the node's standard channels open across a relaunch: a driver that
    // replaces itself (the restart after an update) goes on taking commands and reporting
    // events, and "ready" comes again from the new process. Before the first start().
    void runFrom(const QString& program) { m_program = program; }
    // The node's own folder (home, configuration, data and temporary folders below it).
    QString folder() const { return m_root.path(); }
    // The process id of the driver that last reported "ready".
    qint64 pid() const { return m_pid; }

    // The default bounds of the waits below. They only end a wait that failed: a reply or
    // event ends it as soon as it comes. They are set for a loaded two-core machine, where a
    // node's start (writing its key and settings files, opening its ledger) and a command that
    // signs or checks many records take many times what they take on an idle one.
    static constexpr int StartTimeoutMs = 120000;
    static constexpr int ReplyTimeoutMs = 60000;

    // Starts the driver and waits for its "ready" event; false with error() otherwise. After
    // kill() it starts the driver again on the same folders (a restart after a crash).
    bool start(int timeoutMs = StartTimeoutMs);
    // start() in two halves, for starting many nodes side by side: launch() starts the driver
    // and returns at once, waitUntilReady() waits for its "ready" event.
    bool launch();
    bool waitUntilReady(int timeoutMs = StartTimeoutMs);
    // A variable of the driver's environment from the next start on; an empty value removes it.
    void setEnvironmentVariable(const QString& name, const QString& value);
    // Writes a value of the node's application settings (the file QSettings reads in the
    // driver), as a user would have set it before the node starts.
    void setSetting(const QString& key, const QVariant& value);
    // Ends the driver at once with SIGKILL, as a crash or a power cut would; its folders stay.
    void kill();
    // kill() and start() with the events seen so far forgotten; the node keeps its address.
    bool restart(int timeoutMs = StartTimeoutMs);
    QString name() const { return m_name; }
    QString address() const { return m_address; }
    // The network namespace the node runs in (its link is "eth0" there).
    QString namespaceName() const { return m_namespace; }
    QString error() const { return m_error; }

    // Sends a command and waits for its reply; {"ok": false, "error": ...} on time-out.
    QJsonObject command(const QString& name, QJsonObject arguments = QJsonObject(), int timeoutMs = ReplyTimeoutMs);
    // command() in two halves, for commands to many nodes at once: sendCommand() gives the id
    // that awaitReply() waits for.
    int sendCommand(const QString& name, QJsonObject arguments = QJsonObject());
    QJsonObject awaitReply(int id, const QString& name, int timeoutMs = ReplyTimeoutMs);
    // Waits for an event that matches, among those not yet taken by an earlier wait; the match
    // is taken. False on time-out.
    bool waitForEvent(const EventMatch& match, int timeoutMs = ReplyTimeoutMs, QJsonObject* found = nullptr);
    static EventMatch eventOfType(const QString& event);
    QList<QJsonObject> events() const { return m_events; }
    // The end of the node's diagnostic output, for a failure message.
    QString diagnostics() const;

private:
    void readOutput();
    void takeOutput(const QByteArray& bytes);
    void takeDiagnostics(const QByteArray& bytes);
    bool isRunning() const;
    void writeCommand(const QByteArray& line);
    // The pipes of a node run with runFrom(), which outlive any one driver process.
    bool openChannels();
    void closeChannels();
    void readChannel(int fd, bool events);
    void waitForChannelsToClose(int timeoutMs);

    NetworkLab& m_lab;
    QString m_name;
    QString m_namespace;
    QString m_address;
    QString m_error;
    QTemporaryDir m_root;
    QProcess m_process;
    QList<QPair<QString, QString>> m_environmentChanges;
    QByteArray m_stdoutBuffer;
    QByteArray m_stderrTail;
    QFile m_diagnosticsLog;
    QList<QJsonObject> m_events;
    QList<bool> m_taken;
    int m_nextCommandId = 1;
    QString m_program;
    qint64 m_pid = 0;
    int m_commandFd = -1;
    int m_eventFd = -1;
    int m_errorFd = -1;
    int m_childEnds[3] = { -1, -1, -1 };
    std::unique_ptr<QSocketNotifier> m_eventNotifier;
    std::unique_ptr<QSocketNotifier> m_errorNotifier;
    bool m_eventsClosed = false;
};
