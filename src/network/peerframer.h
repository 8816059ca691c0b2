#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Cuts one connection's byte stream into the top-level JSON objects peers write back to back
// (no length prefix, no separator). It follows JSON strings and their escapes, so braces inside
// text do not move the boundaries, and it keeps its place between reads, so a large object that
// arrives in many pieces is scanned once. Bytes outside any object (a line feed after a message,
// the brackets of a top-level array) are skipped. It knows nothing of message types.
//
// Between objects a peer that reads them may also send frames of bytes: BinaryFrameMarker,
// the number of bytes that follow (four bytes, big endian) and those bytes. Such a frame is
// handed on whole, marker and length included; what it holds is the codec's business.
class PeerFramer
{
public:
    static constexpr char BinaryFrameMarker = '\x01';
    static constexpr qsizetype BinaryHeaderBytes = 5;

    // Above the largest message a peer may send (a 5 MiB page) once it is JSON-escaped,
    // encrypted and Base64-encoded inside the session envelope.
    static constexpr qsizetype DefaultMaximumFrameBytes = 12 * 1024 * 1024;

    enum class Result {
        Ok,
        // An object grew beyond the cap before it ended. Everything buffered is dropped; the rest
        // of that object would be read as new data, so the stream cannot be trusted any more.
        FrameTooLarge
    };

    explicit PeerFramer(qsizetype maximumFrameBytes = DefaultMaximumFrameBytes);

    // Scans the bytes of one read and appends every object they complete to frames, in order.
    // Objects completed before an oversized one are still delivered.
    Result feed(QByteArrayView bytes, QList<QByteArray>& frames);
    // The same, but an object that lies whole within bytes is not copied: its frame refers to
    // bytes, which must outlive it. Only an object that began in an earlier read is copied
    // together. Large messages mostly arrive whole in one read.
    Result feedReferring(const QByteArray& bytes, QList<QByteArray>& frames);

    // The bytes a frame of bytes holding length bytes starts with.
    static QByteArray binaryHeader(quint32 length);
    // The length a frame of bytes gives in its header (which it must hold whole).
    static quint32 binaryLength(QByteArrayView frame);

    // Bytes of the object in progress.
    qsizetype bufferedBytes() const { return m_frame.size(); }
    qsizetype maximumFrameBytes() const { return m_maximumFrameBytes; }
    void reset();

private:
    Result scan(QByteArrayView bytes, QList<QByteArray>& frames, bool refer);
    // Index just past the byte that closes the current object, or -1 when bytes end first.
    qsizetype scanObject(QByteArrayView bytes, qsizetype from);
    // Takes what bytes hold of the frame of bytes in progress, from position on.
    Result scanBinary(QByteArrayView bytes, qsizetype& position, QList<QByteArray>& frames, bool refer);

    qsizetype m_maximumFrameBytes;
    QByteArray m_frame; // the object in progress, from its opening brace
    int m_depth = 0; // 0: between objects
    bool m_inString = false;
    bool m_escaped = false;
    bool m_inBinary = false; // a frame of bytes is in progress (in m_frame from its marker)
};
