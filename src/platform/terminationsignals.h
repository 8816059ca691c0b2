#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// Turns the signals that ask a process to end (SIGTERM from the system or "kill", SIGINT from
// Ctrl+C, SIGHUP when the terminal or session goes away) into a Qt signal on the thread that
// created this object, so the program can shut down as it does when the user quits, instead of
// dying where it stands. A signal handler may do almost nothing safely: it only writes the
// signal's number into a pipe, whose other end the event loop watches.
//
// One object at a time per process. While it exists those signals no longer end the process
// by themselves; its destruction gives them back their earlier handling. A signal that arrives
// while no event loop runs (the shut-down itself) waits in the pipe and is never acted on.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the handlers could not be installed (another object holds them, or the
    // system refused); errorText() says why, and the signals keep their default effect.
    bool isActive() const { return m_active; }
    QString errorText() const { return m_errorText; }

    // "SIGTERM", "SIGINT", "SIGHUP", else "signal <number>".
    static QString signalName(int signalNumber);

Q_SIGNALS:
    // Once for every such signal received, in the order they came.
    void terminationRequested(int signalNumber);

private:
    void readPendingSignals();
    void restoreHandlers();

    QSocketNotifier* m_notifier = nullptr;
    bool m_active = false;
    QString m_errorText;
};
