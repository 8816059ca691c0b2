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

UpdateFileServer::~UpdateFileServer() = default;

QByteArray UpdateFileServer::responseText(const QString& senderId, const QString& targetPeerId,
    const QString& filename, qint64 requestId, const Chunk& chunk)
{
    return CompactJson::writeWithLatin1String(
        QJsonObject {
            { QStringLiteral("type"), QStringLiteral("file_response") },
            { QStringLiteral("senderId"), senderId },
            { QStringLiteral("targetPeerId"), targetPeerId },
            { QStringLiteral("filename"), filename },
            { QStringLiteral("chunkIndex"), chunk.index },
            { QStringLiteral("requestId"), QString::number(requestId) },
            { QStringLiteral("size"), chunk.size },
        },
        QStringLiteral("data"), chunk.base64);
}

void UpdateFileServer::setServedFiles(const QList<FileManifest>& files)
{
    m_files.clear();
    m_verified.clear();
    for (const FileManifest& file : files) {
        if (UpdateInstaller::isSafeRelativePath(file.filename)) {
            m_files.insert(file.filename, file);
        }
    }
}

QString UpdateFileServer::handleRequest(const QString& connection, const QString& filename, qint64 requestId,
    const QJsonArray& chunkIndices, const Reply& reply, bool* hostile)
{
    *hostile = true;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QPair<qint64, int>& window = m_windows[connection];
    if (now - window.first >= WindowMs) {
        window = qMakePair(now, 0);
    }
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
    const int chunkCount = int((file.size + UpdateDownload::ChunkSize - 1) / UpdateDownload::ChunkSize);
    QList<int> indices;
    for (const QJsonValue& value : chunkIndices) {
        const double number = value.toDouble(-1);
        const int index = int(number);
        if (!value.isDouble() || double(index) != number || index < 0 || index >= chunkCount) {
            return QStringLiteral("chunk index out of range");
        }
        if (!indices.contains(index)) {
            indices.append(index);
        }
    }

    const QString path = m_root + QLatin1Char('/') + filename;
    const QFileInfo info(path);
    const QPair<qint64, qint64> stamp(info.size(), info.lastModified().toMSecsSinceEpoch());
    const bool needsCheck = m_verified.value(filename, qMakePair(qint64(-1), qint64(-1))) != stamp;
    m_readsInFlight[connection] += 1;

    // Replies go through the application object, which outlives this server; the pointer says
    // whether the server is still there when one arrives.
    QPointer<UpdateFileServer> self(this);
    QThreadPool::globalInstance()->start([=]() {
        QList<Chunk> chunks;
        bool intact = info.size() == file.size;
        if (intact && needsCheck) {
            intact = VersionManager::generateFileHash(path) == file.hash;
        }
        QFile source(path);
        if (intact && source.open(QIODevice::ReadOnly)) {
            for (int index : indices) {
                const qint64 offset = qint64(index) * UpdateDownload::ChunkSize;
                if (!source.seek(offset)) {
                    break;
                }
                // Encoded here, off the GUI thread that sends it.
                const QByteArray bytes = source.read(qMin(UpdateDownload::ChunkSize, file.size - offset));
                chunks.append(Chunk { index, bytes.size(), Base64Codec::encode(bytes) });
            }
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, connection, filename, requestId, chunks, intact, needsCheck, stamp, reply]() {
                if (!self) {
                    return;
                }
                self->m_readsInFlight[connection] -= 1;
                if (!intact) {
                    qWarning().noquote() << "[UpdateManager] Not serving" << filename
                                         << "- the installed file no longer matches the signed release";
                    self->m_verified.remove(filename);
                    return;
                }
                if (needsCheck) {
                    self->m_verified.insert(filename, stamp);
                }
                reply(filename, requestId, chunks);
            },
            Qt::QueuedConnection);
    });
    return QString();
}
