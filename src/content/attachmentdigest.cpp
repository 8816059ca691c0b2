/*
 * Divides a file size into fixed chunks and computes the SHA-256 texts of the chunks and of the
 * whole file.
 */
#include "content/attachmentdigest.h"

#include <QCryptographicHash>
#include <QFile>

qint64 AttachmentDigest::chunkCount(qint64 sizeBytes)
{
    // Rounds up without a sum that could overflow: 262144 bytes give 1 chunk, 262145 give 2.
    return sizeBytes <= 0 ? 0 : (sizeBytes - 1) / ChunkSize + 1;
}

qint64 AttachmentDigest::chunkLength(qint64 sizeBytes, qint64 index)
{
    if (index < 0 || index >= chunkCount(sizeBytes)) {
        return 0;
    }
    // The last chunk may be shorter: of 300000 bytes, index 1 holds 300000 - 262144 = 37856.
    return qMin(ChunkSize, sizeBytes - index * ChunkSize);
}

QString AttachmentDigest::sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool AttachmentDigest::isSha256Hex(const QString& text)
{
    if (text.size() != 64) {
        return false;
    }
    return std::all_of(text.cbegin(), text.cend(),
        [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

bool AttachmentDigest::computeFile(const QString& path, QString* fileSha256, QJsonArray* chunkSha256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    QCryptographicHash whole(QCryptographicHash::Sha256);
    QJsonArray chunks;
    qint64 total = 0;
    while (true) {
        const QByteArray chunk = file.read(ChunkSize);
        if (chunk.isEmpty()) {
            break;
        }
        whole.addData(chunk);
        chunks.append(sha256Hex(chunk));
        total += chunk.size();
    }
    // An empty read means the end or an error, so both the error state and the size are checked
    // before the outputs are touched.
    if (file.error() != QFileDevice::NoError || total != file.size()) {
        return false;
    }
    *fileSha256 = QString::fromLatin1(whole.result().toHex());
    *chunkSha256 = chunks;
    return true;
}
