#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Reads the host firewall's state for the node's ports: nftables, iptables, ufw and firewalld,
// each asked through its own command-line tool run as an argument vector (never through a
// shell), with a time limit to start and one to finish. It only reads: rules are never added
// or removed here, since the node must not need or use root to change the host's firewall.
//
// A tool that is not installed says nothing; one that does not answer in time, or fails, makes
// the answer unknown rather than "no". The runner can be replaced, so tests feed it canned
// outputs. Every operation can run on any thread.
class FirewallProbe
{
public:
    static constexpr int StartTimeoutMs = 3000;
    static constexpr int FinishTimeoutMs = 5000;

    struct CommandResult
    {
        bool started = false; // false when the program is missing or could not start
        bool finished = false; // false when it did not end in time (it was killed)
        int exitCode = -1;
        QByteArray output; // standard output
    };
    using Runner = std::function<CommandResult(const QString& program, const QStringList& arguments)>;

    enum class Answer { No, Yes, Unknown };

    // Runs the real tools unless a runner is given.
    explicit FirewallProbe(Runner runner = Runner());

    // The real runner: QProcess, no shell, the two time limits.
    static CommandResult runProcess(const QString& program, const QStringList& arguments);

    Answer isFirewallEnabled() const;
    // Whether an accepting inbound rule names the port for the protocol ("TCP" or "UDP").
    Answer hasInboundRule(quint16 port, const QString& protocol) const;
    // Host firewalls filter by port, not by program, so there are no application rules here.
    Answer hasApplicationRule(const QString& applicationPath) const;
    bool isRunningAsAdmin() const;
    // The multi-line diagnosis written to the log.
    QString getFirewallDiagnostics(quint16 port, const QString& applicationPath = QString()) const;

    static QString answerText(Answer answer);

private:
    struct ToolOutput
    {
        bool present = false; // the tool ran
        bool answered = false; // and answered in time, successfully
        QString text;
    };
    ToolOutput run(const QString& program, const QStringList& arguments) const;

    Runner m_runner;
};
