#pragma once

#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QString>

#include <memory>

class UpdateFileAssembler;

// The state of one file of an update download. Chunks are written at their offsets into a
// ".download" file of the update cache (UpdateFileAssembler); from time to time the SHA-256 of
// every chunk received is saved in a ".partial" record, so that a resumed download re-checks
// what is already on disk.
struct UpdateDownload
{
    static constexpr qint64 ChunkSize = 262144;
    static constexpr int MaximumChunksPerRequest = 50;
    static constexpr int MinimumChunksPerRequest = 16;

    QString filename;
    QString expectedHash;
    qint64 size = 0;
    bool isExecutable = false;
    QSet<int> receivedChunks;
    QHash<int, QString> chunkHashes; // of the chunks found on disk when resuming
    // Writes and hashes the chunks while the file is active; the number tells its answers
    // apart from those of an earlier assembler of the same file.
    std::shared_ptr<UpdateFileAssembler> assembler;
    quint64 assembly = 0;
    qint64 lastRecordTime = 0;
    // Chunk index to (request id, time it was asked for).
    QHash<int, QPair<qint64, qint64>> requestedChunks;
    qint64 bytesReceived = 0;
    int attempts = 0; // complete fetches whose digest did not match

    int chunkCount() const { return size <= 0 ? 0 : int((size + ChunkSize - 1) / ChunkSize); }
    qint64 chunkLength(int index) const
    {
        return index == chunkCount() - 1 ? size - qint64(index) * ChunkSize : ChunkSize;
    }
    bool isComplete() const { return receivedChunks.size() == chunkCount(); }

    // The next chunks to ask for, lowest first, marked as asked for under requestId: up to a
    // full request with at most MaximumChunksPerRequest on the way and at most room of them, and
    // none when fewer than MinimumChunksPerRequest could be asked for while more remain.
    QJsonArray takeNextIndices(int room, qint64 requestId, qint64 now);
};
