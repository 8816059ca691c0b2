#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

// The chunking rule attachments travel by, and the SHA-256 digests that let a receiver check
// every chunk before writing it and the whole file before keeping it. Digests are lower-case
// hex; a file has one per chunk, none when it is empty.
class AttachmentDigest
{
public:
    static constexpr qint64 ChunkSize = 262144;

    // Number of chunks of a file of this size: 0 for an empty file.
    static qint64 chunkCount(qint64 sizeBytes);
    // Exact size of the chunk at index in a file of sizeBytes; 0 when the index lies outside.
    static qint64 chunkLength(qint64 sizeBytes, qint64 index);

    static QString sha256Hex(const QByteArray& bytes);
    static bool isSha256Hex(const QString& text);

    // Reads the file once; false when it cannot be read whole.
    static bool computeFile(const QString& path, QString* fileSha256, QJsonArray* chunkSha256);
};
