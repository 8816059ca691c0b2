#pragma once

#include "ledger/ledgerfilejob.h"

#include <QObject>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <functional>

class LedgerDatabase;

// Puts a complete fresh ledger file in the place of the open one, with the old file kept as an
// archive, while the ledger's own thread keeps answering. One job on the ledger's file thread
// (LedgerFileJob) first prepares the fresh file beside the ledger, which stays in use
// meanwhile, and reports `prepared`; the ledger's thread then only hands its connection over
// (handOver()), and the job, under the ledger's mutex, closes the old connection, sets the old
// file aside, moves the fresh one into its place, opens it and hands the connection back.
// When the fresh file cannot take the old one's place, the old file is put back and opened
// again. `finished` arrives on the ledger's thread with a connection back in place (unless
// even the reopen failed). A kill at any moment leaves either the old ledger or the fresh one
// in place, each complete, and an archive that is a complete ledger file.
class LedgerFileSwap : public QObject
{
    Q_OBJECT

public:
    // Writes the fresh ledger file on the file thread; false with the reason when it cannot.
    using Preparation = std::function<bool(QString* errorText)>;

    LedgerFileSwap(LedgerDatabase& database, QObject* parent = nullptr);
    // Lets a job that waits for its hand-over go without swapping and waits for the job.
    ~LedgerFileSwap() override;

    // On the ledger's thread. Runs prepare, which must leave at freshPath a closed ledger file
    // that LedgerDatabase::prepareFile() has accepted. False when a swap runs already.
    bool start(const QString& freshPath, Preparation prepare);
    bool isRunning() const { return m_job.isRunning(); }
    // After prepared(true), on the ledger's thread with the mutex not held: gives the
    // connection to the job, which swaps the files and then reports `finished`.
    void handOver();

    // Renames the closed ledger file at path, with its journal files, to path + ".archived_"
    // + local time "yyyyMMdd_HHmmss" (with a number added when that name is taken); all of
    // them or none, so a stray write-ahead log never meets the ledger that takes its place.
    static bool setAside(const QString& path, QString* archivedPath);

Q_SIGNALS:
    // ready false: the fresh ledger could not be written (errorText says why), the ledger was
    // never touched and the swap has ended; no `finished` follows.
    void prepared(bool ready, const QString& errorText);
    // swapped: the fresh ledger is open in the old one's place. Otherwise errorText says why,
    // and the old ledger is open again when the database says so.
    void finished(bool swapped, const QString& archivedPath, const QString& errorText);

private:
    struct Outcome
    {
        bool prepared = false;
        bool swapped = false;
        QString archivedPath;
        QString errorText;
    };
    // The job's swap, under the ledger's mutex.
    Outcome swapFiles(const QString& freshPath);

    LedgerDatabase& m_database;
    // Released once the connection is handed over, or to let a waiting job go.
    QSemaphore m_handedOver;
    std::atomic<bool> m_abandoned { false };
    LedgerFileJob m_job;
};
