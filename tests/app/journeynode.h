#pragma once

#include "xvfbserver.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QVariantList>

// One node of the journey: the real ZirovaNet executable on an X server of its own, in a
// network namespace of the lab, with a home, XDG folders and temp folder of its own. Its
// windows are driven through the automation plugin that Qt loads into it from the environment
// (see tests/app/automation), so the program under test is the shipped executable itself.
class JourneyNode
{
public:
    JourneyNode(const QString& name, const QString& root, const QString& program, const QString& pluginDirectory);
    ~JourneyNode();
    JourneyNode(const JourneyNode&) = delete;
    JourneyNode& operator=(const JourneyNode&) = delete;

    QString name() const { return m_name; }
    QString root() const { return m_root; }
    QString placement() const { return m_namespace; }
    // The lab's namespace to run in; without one, the program runs in a namespace of its own
    // that has only loopback.
    void placeIn(const QString& namespaceName);
    // A variable for the program's next starts (a moved clock, say).
    void setEnvironmentValue(const QString& name, const QString& value) { m_extraEnvironment.insert(name, value); }
    // The executable of the program's next starts (a copy set up differently, say).
    void setProgram(const QString& program) { m_program = program; }

    // Starts the program and waits until its automation socket answers; false with a reason.
    bool start(QString* error);
    // Sends a signal to the program (SIGTERM, SIGKILL, …) and waits for it to end.
    bool signalAndWait(int signal, int milliseconds, QString* error);
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // Waits for the program to end by itself.
    bool waitForExit(int milliseconds);

    // One automation request; the answer, or {"ok": false, "error"} when none came.
    QJsonObject call(const QJsonObject& request);
    // call() that must succeed; otherwise *error says why and the result is false.
    bool act(const QJsonObject& request, QString* error);
    // Polls until a visible window's title starts with the text (or its object/class name is it).
    bool waitForWindow(const QString& window, int milliseconds);
    bool waitForNoWindow(const QString& window, int milliseconds);
    // All the program wrote since its last start, standard output and error together.
    QByteArray output();
    // How often the program was started: names the run output() is about.
    int starts() const { return m_starts; }
    bool waitForOutput(const QString& text, int milliseconds);
    // The last line of this run's output that holds the text, for a failure message that
    // must stay short; "(none)" when no line does.
    QString lastLineWith(const QByteArray& text);

    // Fills in the first-start registration dialog and submits it.
    bool registerAccount(const QString& username, const QString& password, QString* error);
    // Age verification asks at every start until it is answered; the user skips it.
    bool skipAgeVerification(QString* error);

    // The program's process id while it runs.
    qint64 processId() const { return m_process.processId(); }

    // A file below the node's root by name ("blockchain.db"); empty when there is none.
    QString findFile(const QString& fileName) const;
    // The rows of a read-only query on one of the node's SQLite files, each row's columns
    // joined by '|'.
    QStringList query(const QString& fileName, const QString& sql) const;

    // Everything the program wrote, across all its starts, into the file.
    void saveOutput(const QString& path);

    // Pictures of every visible window, into the directory, named after the node and step.
    void screenshots(const QString& directory, const QString& step);

private:
    // How long a dialog the user waits for may take on a loaded machine.
    static constexpr int DialogWaitMs = 60000;

    QProcessEnvironment environment() const;

    QString m_name;
    QString m_root;
    QString m_program;
    QString m_pluginDirectory;
    QString m_namespace;
    QString m_socketPath;
    XvfbServer m_xvfb;
    QProcess m_process;
    QLocalSocket m_socket;
    QByteArray m_output;
    QByteArray m_earlierOutput; // of the starts before the last
    int m_starts = 0;
    QProcessEnvironment m_extraEnvironment;
};
