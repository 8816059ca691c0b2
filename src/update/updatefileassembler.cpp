/*
 * Writes the chunks of one file to disk in any order of arrival while computing the SHA-256 of the
 * whole file. Each public call queues a job with post, and a single runner on the global thread
 * pool works the queue off in order, so the jobs share State without locking its fields. Results
 * and failures go back as queued calls to the context object. The first error is kept and turns
 * later writes and records into no-ops. finish comes last: it closes the file and yields the
 * digest.
 */
#include "update/updatefileassembler.h"

#include "core/opensslhandles.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThreadPool>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

// Kept by shared_ptr, so a runner still holds it while it works. The mutex guards jobs and
// running; the fields used by the jobs rely on there being one runner at a time.
struct UpdateFileAssembler::State
{
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void(State&)>> jobs;
    bool running = false;

    // Touched by the jobs only, one at a time.
    QString path;
    qint64 size = 0;
    qint64 chunkSize = 0;
    int fd = -1;
    bool opened = false;
    bool closed = false;
    // Chunks whose bytes are in the file: those given when resuming, then each one written.
    QSet<int> present;
    // Digests of single chunks for the resume record, starting with those passed in when resuming
    // and filled up by record().
    QHash<int, QString> digests;
    // The chunks below this index are already in the running hash.
    int nextToHash = 0;
    ZirovaCrypto::OpenSsl::DigestContext hash;
    QString error;
    QString digest; // of the whole file, once finished
    QObject* context = nullptr;
    Failed failed;

    ~State()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Rounds up for a short last chunk. With size 600000 and chunks of 262144 there are 3 chunks,
    // the last at offset 524288 with 75712 bytes.
    int chunkCount() const { return size <= 0 ? 0 : int((size + chunkSize - 1) / chunkSize); }
    qint64 offsetOf(int index) const { return qint64(index) * chunkSize; }
    qint64 lengthOf(int index) const { return qMin(chunkSize, size - offsetOf(index)); }

    // Reports just the first error, since the ones after it tend to be its consequences. The
    // queued call runs in the context's thread and not in the pool thread.
    void fail(const QString& text)
    {
        if (!error.isEmpty()) {
            return;
        }
        error = text;
        if (context && failed) {
            QMetaObject::invokeMethod(
                context, [failed = failed, text]() { failed(text); }, Qt::QueuedConnection);
        }
    }

    // Opens on first use, inside a job, so the constructor does no disk work. There is one
    // attempt; later calls report whether a descriptor is held.
    bool open()
    {
        if (opened) {
            return fd >= 0;
        }
        opened = true;
        // Without chunks kept from before, whatever an earlier attempt left goes.
        const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (present.isEmpty() ? O_TRUNC : 0);
        fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
        if (fd < 0) {
            fail(QStringLiteral("The update could not be written to %1 (%2).").arg(path, qt_error_string(errno)));
            return false;
        }
        hash.reset(EVP_MD_CTX_new());
        if (!hash || EVP_DigestInit_ex(hash.get(), ZirovaCrypto::OpenSsl::sha256Digest(), nullptr) != 1) {
            fail(QStringLiteral("The update file %1 could not be hashed.").arg(path));
            return false;
        }
        return true;
    }

    // Reads with an explicit offset and repeats after short reads. Reaching the end of the file
    // early counts as a failure, because a chunk listed as present has to be there in full.
    bool readChunk(int index, QByteArray* bytes)
    {
        bytes->resize(lengthOf(index));
        qint64 done = 0;
        while (done < bytes->size()) {
            const ssize_t read = ::pread(fd, bytes->data() + done, size_t(bytes->size() - done), off_t(offsetOf(index) + done));
            if (read < 0 && errno == EINTR) {
                continue;
            }
            if (read <= 0) {
                fail(QStringLiteral("The update file %1 could not be read back.").arg(path));
                return false;
            }
            done += read;
        }
        return true;
    }

    // Hashes on from nextToHash over every chunk that is there; the one just written is given.
    void advanceHash(int written = -1, const QByteArray& bytes = QByteArray())
    {
        // SHA-256 takes the bytes in file order. If chunks arrive as 0, 2, 1, then 0 is hashed at
        // once, 2 waits, and the arrival of 1 hashes 1 from memory and reads 2 back from disk. On
        // a resume the kept chunks are read back the same way.
        QByteArray buffer;
        while (error.isEmpty() && present.contains(nextToHash)) {
            const QByteArray* chunk = &bytes;
            // The default of -1 matches no index, so a call without a chunk reads everything from
            // disk.
            if (nextToHash != written) {
                if (!readChunk(nextToHash, &buffer)) {
                    return;
                }
                chunk = &buffer;
            }
            EVP_DigestUpdate(hash.get(), chunk->constData(), size_t(chunk->size()));
            ++nextToHash;
        }
    }

    // Expects exactly lengthOf(index) bytes, and each index once: the hash does not go back over a
    // chunk it has passed.
    void write(int index, const QByteArray& bytes)
    {
        if (closed || !error.isEmpty() || !open()) {
            return;
        }
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t written = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(offsetOf(index) + done));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                fail(QStringLiteral("The update could not be written to %1 (%2).").arg(path, qt_error_string(errno)));
                return;
            }
            done += written;
        }
        // Marked as present only after the full write, as the hash and the record both read such
        // chunks back.
        present.insert(index);
        advanceHash(index, bytes);
    }

    // Hashes each new chunk once and keeps the digest, so repeated records cost only the chunks
    // added since the last one. A read error leaves the earlier record in place.
    void record(const QString& recordPath, const QString& expectedHash)
    {
        if (closed || !error.isEmpty() || !open()) {
            return;
        }
        QJsonObject chunks;
        QByteArray buffer;
        for (int index : std::as_const(present)) {
            auto known = digests.constFind(index);
            if (known == digests.constEnd()) {
                if (!readChunk(index, &buffer)) {
                    return;
                }
                known = digests.insert(index, QString::fromLatin1(ZirovaCrypto::OpenSsl::sha256(buffer).toHex()));
            }
            chunks.insert(QString::number(index), *known);
        }
        const QJsonObject object {
            { QStringLiteral("hash"), expectedHash },
            { QStringLiteral("size"), size },
            { QStringLiteral("chunks"), chunks },
        };
        // Only a hint for resuming: every chunk it names is hashed again before it counts. So it
        // is written whole (a new file renamed over the old) without waiting for the disk.
        QFile file(recordPath + QStringLiteral(".new"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) >= 0) {
            // Closing flushes Qt's buffer, so the file has its full content before it takes the
            // final name.
            file.close();
            std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(recordPath).constData());
        }
    }

    // Returns the digest, or an empty text on failure. Errors set directly here reach the caller
    // through the Finished callback alone, while those raised by fail() also trigger Failed.
    QString finish()
    {
        if (closed) {
            return QString();
        }
        if (!open()) {
            return QString();
        }
        // Needed when a resumed file already had all its chunks, so that no write has moved the
        // hash forward. An empty file has 0 chunks and passes the check below at once.
        advanceHash();
        closed = true;
        if (!error.isEmpty()) {
            return QString();
        }
        if (nextToHash != chunkCount()) {
            error = QStringLiteral("The update file %1 was finished before all of it had arrived.").arg(path);
            return QString();
        }
        // Bytes of an earlier, longer attempt beyond the end would not be covered by the digest.
        if (::ftruncate(fd, off_t(size)) != 0 || ::close(fd) != 0) {
            fd = -1;
            error = QStringLiteral("The update could not be written to %1 (%2).").arg(path, qt_error_string(errno));
            return QString();
        }
        // Keeps the destructor from closing a number that the system may have given to another
        // file by then.
        fd = -1;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(hash.get(), digest, &length) != 1) {
            error = QStringLiteral("The update file %1 could not be hashed.").arg(path);
            return QString();
        }
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
    }
};

UpdateFileAssembler::UpdateFileAssembler(const QString& path, qint64 size, qint64 chunkSize,
    const QHash<int, QString>& present, QObject* context, Failed failed)
    : m_state(std::make_shared<State>())
{
    m_state->path = path;
    m_state->size = size;
    m_state->chunkSize = chunkSize;
    m_state->digests = present;
    for (auto it = present.constBegin(); it != present.constEnd(); ++it) {
        m_state->present.insert(it.key());
    }
    // A plain pointer used from the pool thread, so the context must outlive this object, whose
    // destructor waits for the jobs.
    m_state->context = context;
    m_state->failed = std::move(failed);
}

// Blocks until the queue is empty, including the disk work of jobs not yet started.
UpdateFileAssembler::~UpdateFileAssembler()
{
    wait();
}

// Adding the job and testing running happen under one lock, and the runner clears running under
// the same lock once it finds the queue empty. So a job is either seen by the current runner or
// starts a new one, and two runners cannot overlap.
void UpdateFileAssembler::post(std::function<void(State&)> job)
{
    bool start = false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
        start = !m_state->running;
        m_state->running = true;
    }
    if (!start) {
        return;
    }
    QThreadPool::globalInstance()->start([state = m_state]() {
        for (;;) {
            std::function<void(State&)> next;
            {
                std::lock_guard lock(state->mutex);
                if (state->jobs.empty()) {
                    state->running = false;
                    state->idle.notify_all();
                    return;
                }
                next = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            // Runs without the lock, so callers can queue more jobs during slow disk work.
            next(*state);
        }
    });
}

void UpdateFileAssembler::addChunk(int index, const QByteArray& bytes)
{
    post([index, bytes](State& state) { state.write(index, bytes); });
}

void UpdateFileAssembler::saveRecord(const QString& recordPath, const QString& expectedHash)
{
    post([recordPath, expectedHash](State& state) { state.record(recordPath, expectedHash); });
}

// The callback gets either a digest and no error, or an empty digest and an error text. Without a
// context it is not called, and digest() is the way to read the result.
void UpdateFileAssembler::finish(Finished done)
{
    post([done = std::move(done)](State& state) {
        const QString digest = state.finish();
        state.digest = digest;
        // The general text covers a repeated finish, which returns no digest and sets no error of
        // its own.
        const QString error = digest.isEmpty() && state.error.isEmpty()
            ? QStringLiteral("The update file %1 could not be completed.").arg(state.path)
            : state.error;
        if (state.context) {
            QMetaObject::invokeMethod(
                state.context, [done, digest, error]() { done(digest, digest.isEmpty() ? error : QString()); },
                Qt::QueuedConnection);
        }
    });
}

// Empty while jobs run, because one of them may be setting the value; also empty before finish and
// after a failure.
QString UpdateFileAssembler::digest() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running ? QString() : m_state->digest;
}

// Must not be called from within a job: the runner would wait for itself.
void UpdateFileAssembler::wait()
{
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait(lock, [this] { return !m_state->running && m_state->jobs.empty(); });
}
