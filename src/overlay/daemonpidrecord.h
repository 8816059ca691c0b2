#pragma once

#include <QString>
#include <QStringList>

// A note, kept in the installation's data folder while the node runs its daemon, of that
// daemon's process id and the exact command it was started with. Should the daemon outlive
// the node anyway (a crash at the wrong moment, a node started by an older version), the next
// start finds it through the note and ends it, so the new daemon can take its ports.
//
// A process id alone proves nothing: once a process has ended its id may be given to any
// other. The recorded process is ended only while it is still the recorded program with the
// recorded arguments, running as this user.
class DaemonPidRecord
{
public:
    enum class Cleanup {
        NoRecord, // nothing was recorded
        Gone, // the recorded process no longer runs
        NotOurs, // the id now belongs to another process, which is left alone
        Ended, // the daemon left behind was ended
        Unreadable, // the record could not be read; it is left for the user
        Failed, // the daemon left behind could not be ended; the record stays
    };

    explicit DaemonPidRecord(const QString& path);

    QString path() const { return m_path; }

    // Records a started daemon (whole or not at all, readable by this user only).
    bool write(
        qint64 pid, const QString& program, const QStringList& arguments, QString* errorText = nullptr);
    // Forgets the record, once its daemon has ended.
    void remove();

    // Ends the recorded daemon when it still runs (asked politely, forced after
    // terminateTimeoutMs), then removes the record unless the outcome is Unreadable or
    // Failed. Blocks for as long as the daemon takes to end. detail explains the outcome.
    Cleanup endLeftoverDaemon(int terminateTimeoutMs, QString* detail = nullptr) const;

    // Whether the process is the daemon described: running as this user, its program the
    // given one and its arguments exactly these.
    static bool runs(qint64 pid, const QString& program, const QStringList& arguments);

private:
    QString m_path;
};
