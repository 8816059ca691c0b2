#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Puts the chunks of one update file together in its ".download" file, off the GUI thread.
// Every call only queues work; the queue runs on the global thread pool strictly in the order
// of the calls, so a record or a digest always covers exactly the chunks added before it.
//
// The file is opened once and hashed once, while it fills: a chunk that continues the bytes
// hashed so far is hashed from memory as it is written, one that came early is read back from
// the file when the gap before it closes. The digest of each chunk (for the ".partial" record
// that lets a later download resume) is only worked out when a record is written, by reading
// the chunk back; a download that finishes between two records never pays for it.
class UpdateFileAssembler
{
public:
    // Reported on the context's thread; error empty on success.
    using Finished = std::function<void(const QString& sha256Hex, const QString& error)>;
    using Failed = std::function<void(const QString& error)>;

    // present: chunks already in the file from an earlier download, with the digests they
    // were recorded with (and checked against just before). failed is told of the first
    // write error, on context's thread; later chunks are then not written. The context owns
    // the assembler (it outlives the queued work, which the destructor waits for).
    UpdateFileAssembler(const QString& path, qint64 size, qint64 chunkSize, const QHash<int, QString>& present,
        QObject* context, Failed failed);
    // Lets the queued work finish: a record asked for is written.
    ~UpdateFileAssembler();
    UpdateFileAssembler(const UpdateFileAssembler&) = delete;
    UpdateFileAssembler& operator=(const UpdateFileAssembler&) = delete;

    void addChunk(int index, const QByteArray& bytes);
    // Writes the resume record of the chunks added so far: a new file renamed over the old one,
    // so a crash leaves either record whole.
    void saveRecord(const QString& recordPath, const QString& expectedHash);
    // Once every chunk is added: the SHA-256 of the whole file, its bytes written and the file
    // closed (nothing added afterwards is written).
    void finish(Finished done);
    // Blocks until everything queued so far is done.
    void wait();
    // Once finish() has run (wait() for it): the SHA-256 it worked out, empty when the file
    // could not be completed. For an owner that goes before the finished callback can reach it.
    QString digest() const;

private:
    struct State;
    void post(std::function<void(State&)> job);

    std::shared_ptr<State> m_state;
};
