#pragma once

#include "platform/savedfile.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// Keeps one file durably holding the latest of the contents handed to it, written on a thread of
// its own so that the caller never waits for the disk. Contents are written one at a time, in
// the order they were given; one that is still waiting when a newer one arrives is dropped, so
// an older content never lands after a newer one. Each write goes through SavedFile (whole,
// flushed, renamed). The destructor waits until the last content given is on the disk, and a
// reader in the same process can wait for every writer of a path before it reads the file.
class LatestFileWriter
{
public:
    // check is passed to every SavedFile write (tests hold or fail a step with it).
    explicit LatestFileWriter(QString path, SavedFile::Access access = SavedFile::Access::Default,
        DurableFileBatch::StepCheck check = {});
    ~LatestFileWriter();

    LatestFileWriter(const LatestFileWriter&) = delete;
    LatestFileWriter& operator=(const LatestFileWriter&) = delete;

    QString path() const { return m_path; }
    // Hands over the file's next content and returns at once.
    void write(QByteArray content);
    // Blocks until every content handed over before this call was written or has failed.
    void waitForWritten();
    // Blocks until every writer of path in this process has written what it was given so far.
    static void waitForWritesTo(const QString& path);

private:
    void run();

    const QString m_path;
    const SavedFile::Access m_access;
    const DurableFileBatch::StepCheck m_check;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<QByteArray> m_pending;
    quint64 m_handedOver = 0; // how many contents write() was given
    quint64 m_done = 0; // how many of them are written, dropped as outdated, or failed
    bool m_stopping = false;
    std::thread m_thread; // last: starts once everything above is set up
};
