#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One piece of a payload too large for one peer message: a 12-byte header of three signed
// 32-bit big-endian integers (index, total pieces, piece length) followed by the piece.
// The frame's identity is not in the chunk; it travels beside it in the message.
class FrameChunk
{
public:
    static constexpr int HeaderSize = 12;
    // Bytes of payload per piece that senders use and receivers accept at most.
    static constexpr int PieceSize = 1400;

    // Cuts payload into pieces of pieceSize bytes (the last one shorter), each with its
    // header. Empty payload or a piece size below 1 gives an empty list.
    static QList<QByteArray> split(const QByteArray& payload, int pieceSize);
    // One chunk: header and piece.
    static QByteArray build(qint32 index, qint32 total, const QByteArray& piece);
    // Reads one chunk. False, with a reason, when it is shorter than the header or its
    // length field disagrees with the bytes that follow.
    static bool parse(const QByteArray& bytes, FrameChunk& chunk, QString* error = nullptr);

    qint32 index = 0;
    qint32 total = 0;
    qint32 size = 0;
    QByteArray payload;
};
