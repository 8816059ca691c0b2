#pragma once

#include "overlay/sha256stream.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Writes a downloaded package to its file and hashes it, off the GUI thread: the GUI thread
// only hands the chunks over as they arrive, so neither the disk nor SHA-256 holds up the
// event loop that also carries the download. Writing and hashing run on two threads of their
// own, side by side, each taking every chunk strictly in the order given; the hash therefore
// covers exactly the bytes in the file, and the package is ready about as soon as its last
// byte has arrived.
//
// Memory stays bounded by the caller: it asks pendingBytes() before handing more over and,
// above HighWaterBytes, waits for drained().
class PackageDownloadSink : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 HighWaterBytes = 16 * 1024 * 1024;

    struct Outcome
    {
        bool ok = false;
        QString sha256;
        qint64 bytes = 0;
        QString error;
    };
    using Callback = std::function<void(const Outcome& outcome)>;

    explicit PackageDownloadSink(QObject* parent = nullptr);
    ~PackageDownloadSink() override;
    // Stops both threads at once (chunks not taken yet are dropped) and closes the file,
    // which stays for the caller to remove; nothing is reported afterwards.
    void stop();

    // Creates (truncates) the file and starts the threads.
    bool open(const QString& path, QString* error);
    void append(const QByteArray& data);
    // What the slower of the two threads still has to take.
    qint64 pendingBytes() const;
    // drained() follows once every chunk handed over so far is written and hashed.
    void notifyWhenDrained();
    // After the last append: once every byte is written and hashed and the file closed, done
    // runs on this object's thread with the SHA-256 of the bytes (or the first write error).
    void finish(Callback done);

Q_SIGNALS:
    // The first write error (a full disk, say); later chunks are not written.
    void writeFailed(const QString& error);
    void drained();

private:
    // One of the two threads, with its own queue of the chunks.
    struct Lane
    {
        std::thread thread;
        std::deque<QByteArray> queue;
        qint64 pending = 0;
        bool done = false;
    };

    void run(Lane& lane, const std::function<void(const QByteArray&)>& take);
    qint64 pendingLocked() const;
    void complete();

    QFile m_file;
    Sha256Stream m_hash;
    qint64 m_written = 0;
    QString m_failure;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Lane m_writer;
    Lane m_hasher;
    bool m_drainWanted = false;
    bool m_finishing = false;
    bool m_stopping = false;
    Callback m_done;
};
