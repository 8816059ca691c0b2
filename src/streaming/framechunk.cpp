/*
 * Cuts a payload into numbered chunks for sending and reads single chunks back. split() passes
 * each piece to build(), which writes the header that parse() later checks; putting the pieces
 * together again is left to the receiver.
 */
#include "streaming/framechunk.h"

#include <QtEndian>

QList<QByteArray> FrameChunk::split(const QByteArray& payload, int pieceSize)
{
    QList<QByteArray> chunks;
    if (payload.isEmpty() || pieceSize < 1) {
        return chunks;
    }
    // Rounds up so that a shorter last piece is counted: 3000 bytes at 1400 give 4399 / 1400 = 3
    // chunks, of 1400, 1400 and 200 bytes.
    const qsizetype total = (payload.size() + pieceSize - 1) / pieceSize;
    chunks.reserve(total);
    qint32 index = 0;
    for (qsizetype offset = 0; offset < payload.size(); offset += pieceSize) {
        const qsizetype length = qMin<qsizetype>(pieceSize, payload.size() - offset);
        chunks.append(build(index, qint32(total), payload.mid(offset, length)));
        ++index;
    }
    return chunks;
}

QByteArray FrameChunk::build(qint32 index, qint32 total, const QByteArray& piece)
{
    // The bytes may start uninitialized because the three header fields and the piece overwrite
    // all of them.
    QByteArray chunk(HeaderSize + piece.size(), Qt::Uninitialized);
    char* data = chunk.data();
    qToBigEndian<qint32>(index, data);
    qToBigEndian<qint32>(total, data + 4);
    qToBigEndian<qint32>(qint32(piece.size()), data + 8);
    memcpy(data + HeaderSize, piece.constData(), piece.size());
    return chunk;
}

bool FrameChunk::parse(const QByteArray& bytes, FrameChunk& chunk, QString* error)
{
    if (bytes.size() < HeaderSize) {
        if (error) {
            *error = QStringLiteral("too small");
        }
        return false;
    }
    const char* data = bytes.constData();
    chunk.index = qFromBigEndian<qint32>(data);
    chunk.total = qFromBigEndian<qint32>(data + 4);
    chunk.size = qFromBigEndian<qint32>(data + 8);
    const qsizetype payloadLength = bytes.size() - HeaderSize;
    // Only an exact match passes, which also rules out negative lengths. The header fields are
    // already set by then, so use the chunk only after a true result.
    if (chunk.size != payloadLength) {
        if (error) {
            *error = QStringLiteral("size mismatch: %1 != %2").arg(payloadLength).arg(chunk.size);
        }
        return false;
    }
    chunk.payload = bytes.mid(HeaderSize);
    return true;
}
