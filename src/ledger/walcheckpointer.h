#pragma once

#include <QMutex>
#include <QSemaphore>
#include <QString>

// Copies a ledger file's write-ahead log back into the file on a worker thread, through a
// connection of its own, so a thread writing many transactions in a row does not stop for
// the copy (and its disk sync) at every commit. A passive checkpoint: it never waits for or
// blocks a writer, and what it cannot copy yet is copied by a later one. A truncating one
// (after a long run of writes) also empties the log file, so what a catch-up wrote does not
// stay on disk twice; it holds the write lock only briefly, so a writer waits for it but
// never fails for it.
class WalCheckpointer
{
public:
    enum class Mode { Passive, Truncate };

    WalCheckpointer() = default;
    // Waits for a checkpoint still running.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Starts a checkpoint of databasePath unless one is running already (that one copies
    // what is there by then, or the next request does; a truncating request then runs right
    // after it). Safe from any thread.
    void request(const QString& databasePath, Mode mode = Mode::Passive);
    // Returns once every checkpoint started so far has ended, so that the file can be closed
    // for the last time and set aside with no connection of this class still on it.
    void waitUntilIdle();

private:
    void checkpoint(const QString& databasePath, Mode mode);

    QMutex m_mutex;
    bool m_running = false; // guarded by m_mutex
    bool m_truncateWanted = false; // asked for while one ran; guarded by m_mutex
    int m_started = 0; // checkpoints started; guarded by m_mutex
    int m_waited = 0; // of those, the ones already taken from m_finished; guarded by m_mutex
    QSemaphore m_finished;
};
