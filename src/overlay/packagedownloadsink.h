#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Writes a downloaded package to its file and hashes it on a thread of its own. The GUI
// thread only hands the chunks over as they arrive, so neither the disk nor SHA-256 holds up
// the event loop that also carries the download. Chunks are written and hashed strictly in
// the order given; the hash therefore covers exactly the bytes in the file.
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
    // Stops the writer at once (chunks not written yet are dropped) and closes the file,
    // which stays for the caller to remove; nothing is reported afterwards.
    void stop();

    // Creates (truncates) the file and starts the writer.
    bool open(const QString& path, QString* error);
    void append(const QByteArray& data);
    qint64 pendingBytes() const;
    // drained() follows once every chunk handed over so far is written.
    void notifyWhenDrained();
    // After the last append: once every byte is written and the file closed, done runs on
    // this object's thread with the SHA-256 of the bytes (or the first write error).
    void finish(Callback done);

Q_SIGNALS:
    // The first write error (a full disk, say); later chunks are dropped.
    void writeFailed(const QString& error);
    void drained();

private:
    void work();

    QFile m_file;
    std::thread m_writer;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_queue;
    qint64 m_pending = 0;
    bool m_drainWanted = false;
    bool m_finishing = false;
    bool m_stopping = false;
    Callback m_done;
};
