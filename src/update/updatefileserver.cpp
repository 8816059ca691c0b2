/*
 * Answers peers' requests for chunks of the served files, in steps that alternate between the
 * object's own thread and the global thread pool. handleRequest filters a request, then either
 * reads at once, when the file's size and modification time match those of its last good check, or
 * parks the request until a whole-file hash is done. startCheck and startRead work on copies in
 * the pool and post their results back, so the hash tables are touched only outside the workers.
 * Each accepted request holds one in-flight slot of its connection until dropRead gives it back.
 */
#include "update/updatefileserver.h"

#include "core/base64codec.h"
#include "network/compactjson.h"
#include "update/updatedownload.h"
#include "update/updateinstaller.h"
#include "update/versionmanager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>

#include <memory>

UpdateFileServer::UpdateFileServer(const QString& applicationDirectory, QObject* parent)
    : QObject(parent)
    , m_root(applicationDirectory)
{ }

// Nothing is waited for: work already in the pool runs on its own copies, and its posted callback
// finds the QPointer null and does nothing.
UpdateFileServer::~UpdateFileServer() = default;

QByteArray UpdateFileServer::responseText(const QString& senderId, const QString& targetPeerId,
    const QString& filename, qint64 requestId, const Chunk& chunk)
{
    // The size field is the number of raw bytes startRead read, not the length of the Base64 text
    // in data.
    return CompactJson::writeWithLatin1String(
        QJsonObject {
            { QStringLiteral("type"), QStringLiteral("file_response") },
            { QStringLiteral("senderId"), senderId },
            { QStringLiteral("targetPeerId"), targetPeerId },
            { QStringLiteral("filename"), filename },
            { QStringLiteral("chunkIndex"), chunk.index },
            { QStringLiteral("requestId"), requestId },
            { QStringLiteral("size"), chunk.size },
        },
        QStringLiteral("data"), chunk.base64);
}

void UpdateFileServer::setServedFiles(const QList<FileManifest>& files)
{
    // Verified stamps go too, because they were earned against the old list's hashes. Running
    // checks and reads stay: they carry their own manifest copy, and onChecked compares hashes
    // before it records a verdict.
    m_files.clear();
    m_verified.clear();
    for (const FileManifest& file : files) {
        if (UpdateInstaller::isSafeRelativePath(file.filename)) {
            m_files.insert(file.filename, file);
        }
    }
}

// Refusals leave through the returned text. hostile starts true and is cleared only for the
// in-flight limit; it is still true on acceptance, so callers must look at the text first.
QString UpdateFileServer::handleRequest(const QString& connection, const QString& filename, qint64 requestId,
    const QJsonArray& chunkIndices, const Reply& reply, bool* hostile)
{
    *hostile = true;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A connection seen for the first time gets a window start of 0, which is long past, so the
    // next test opens a fresh window for it.
    QPair<qint64, int>& window = m_windows[connection];
    if (now - window.first >= WindowMs) {
        window = qMakePair(now, 0);
    }
    // Counted before the other tests, so requests refused further down use up the allowance as
    // well: the 600th in a window passes, the 601st does not.
    if (++window.second > RequestsPerWindow) {
        return QStringLiteral("too many file requests");
    }
    if (m_readsInFlight.value(connection) >= MaximumReadsInFlight) {
        *hostile = false;
        return QStringLiteral("too many file requests in flight");
    }
    const auto entry = m_files.constFind(filename);
    if (entry == m_files.constEnd()) {
        return QStringLiteral("file not part of the served release");
    }
    if (chunkIndices.isEmpty() || chunkIndices.size() > MaximumChunksPerRequest) {
        return QStringLiteral("bad number of chunk indices");
    }
    const FileManifest file = *entry;
    // Rounds up: a file one byte longer than ChunkSize has 2 chunks, with indices 0 and 1. An
    // empty file has 0, so every index for it is refused.
    const int chunkCount = int((file.size + UpdateDownload::ChunkSize - 1) / UpdateDownload::ChunkSize);
    QList<int> indices;
    for (const QJsonValue& value : chunkIndices) {
        // JSON numbers are doubles, so the round trip through int rejects fractions: 2.5 becomes
        // 2, and 2.0 differs from 2.5. One bad index refuses the whole request.
        const double number = value.toDouble(-1);
        const int index = int(number);
        if (!value.isDouble() || double(index) != number || index < 0 || index >= chunkCount) {
            return QStringLiteral("chunk index out of range");
        }
        // Repeats are dropped and the order kept: 3, 3, 1 reads chunks 3 and 1.
        if (!indices.contains(index)) {
            indices.append(index);
        }
    }

    // Taken once nothing can refuse the request any more. From here each path must reach dropRead
    // exactly once, or the connection loses a slot for good.
    m_readsInFlight[connection] += 1;
    const PendingRead read { connection, file, requestId, indices, reply };
    const Stamp stamp = stampOf(filename);
    // A file size is never negative, so the (-1, -1) default cannot match and a file without a
    // verdict goes on to a check.
    if (m_verified.value(filename, Stamp(-1, -1)) == stamp) {
        startRead(read);
        return QString();
    }
    // Requests that come while the file is being checked wait for that check: hashing the
    // whole file again for each of them only held their chunks up.
    const auto running = m_checks.find(filename);
    if (running != m_checks.end()) {
        running->waiting.append(read);
        return QString();
    }
    m_checks.insert(filename, RunningCheck { stamp, { read } });
    startCheck(file, stamp);
    return QString();
}

QString UpdateFileServer::pathOf(const QString& filename) const
{
    // Does no checking itself; the names passed in come from m_files, where setServedFiles let in
    // only those that pass isSafeRelativePath.
    return m_root + QLatin1Char('/') + filename;
}

UpdateFileServer::Stamp UpdateFileServer::stampOf(const QString& filename) const
{
    const QFileInfo info(pathOf(filename));
    return Stamp(info.size(), info.lastModified().toMSecsSinceEpoch());
}

void UpdateFileServer::startCheck(const FileManifest& file, const Stamp& stamp)
{
    // Replies go through the application object, which outlives this server; the pointer says
    // whether the server is still there when one arrives.
    ++m_wholeFileChecks;
    QPointer<UpdateFileServer> self(this);
    const QString path = pathOf(file.filename);
    QThreadPool::globalInstance()->start([self, path, file, stamp]() {
        // The size is compared first, so a file of the wrong length is turned down without being
        // hashed.
        const bool intact = stamp.first == file.size && VersionManager::generateFileHash(path) == file.hash;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, file, stamp, intact]() {
                if (self) {
                    self->onChecked(file, stamp, intact);
                }
            },
            Qt::QueuedConnection);
    });
}

void UpdateFileServer::onChecked(const FileManifest& file, const Stamp& stamp, bool intact)
{
    // Removing the entry ends this check: a later request for the file starts its own, or reads
    // directly if the verdict is recorded below.
    const RunningCheck check = m_checks.take(file.filename);
    if (!intact) {
        qWarning().noquote() << "[UpdateManager] Not serving" << file.filename
                             << "- the installed file no longer matches the signed release";
        m_verified.remove(file.filename);
        for (const PendingRead& read : check.waiting) {
            // The waiting requests get no reply, only their slots back.
            dropRead(read);
        }
        return;
    }
    // Changed while it was hashed: the verdict is for bytes no longer there.
    const Stamp now = stampOf(file.filename);
    if (now != stamp) {
        // The waiters move to the new check with their slots still held. This repeats until the
        // stamp is the same before and after a hash.
        m_checks.insert(file.filename, RunningCheck { now, check.waiting });
        startCheck(file, now);
        return;
    }
    // A release served since the check began may list other bytes under the same name.
    if (m_files.value(file.filename).hash == file.hash) {
        m_verified.insert(file.filename, stamp);
    }
    for (const PendingRead& read : check.waiting) {
        startRead(read);
    }
}

void UpdateFileServer::dropRead(const PendingRead& read)
{
    m_readsInFlight[read.connection] -= 1;
}

// Reads the requested chunks in one pool job. The size is tested again because the file may have
// changed since its check.
void UpdateFileServer::startRead(const PendingRead& read)
{
    QPointer<UpdateFileServer> self(this);
    const QString path = pathOf(read.file.filename);
    QThreadPool::globalInstance()->start([self, path, read]() {
        const FileManifest& file = read.file;
        QList<Chunk> chunks;
        QFile source(path);
        const bool intact = source.size() == file.size && source.open(QIODevice::ReadOnly);
        for (int index : read.indices) {
            const qint64 offset = qint64(index) * UpdateDownload::ChunkSize;
            // A failed seek ends the loop but leaves intact true, so the reply can carry fewer
            // chunks than were asked for.
            if (!intact || !source.seek(offset)) {
                break;
            }
            // Encoded here, off the GUI thread that sends it.
            const QByteArray bytes = source.read(qMin(UpdateDownload::ChunkSize, file.size - offset));
            chunks.append(Chunk { index, bytes.size(), Base64Codec::encode(bytes) });
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, read, chunks, intact]() {
                if (!self) {
                    return;
                }
                // Released before the outcome is looked at, so a failed read frees its slot too.
                self->dropRead(read);
                if (!intact) {
                    qWarning().noquote() << "[UpdateManager] Not serving" << read.file.filename
                                         << "- the installed file no longer matches the signed release";
                    // Forgetting the verdict makes the next request hash the file again, even if
                    // its stamp is unchanged.
                    self->m_verified.remove(read.file.filename);
                    return;
                }
                read.reply(read.file.filename, read.requestId, chunks);
            },
            Qt::QueuedConnection);
    });
}
