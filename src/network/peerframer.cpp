#include "peerframer.h"

#include "network/jsonstringscan.h"

PeerFramer::PeerFramer(qsizetype maximumFrameBytes)
    : m_maximumFrameBytes(maximumFrameBytes)
{ }

void PeerFramer::reset()
{
    m_frame.clear();
    m_depth = 0;
    m_inString = false;
    m_escaped = false;
    m_inBinary = false;
}

QByteArray PeerFramer::binaryHeader(quint32 length)
{
    const char header[BinaryHeaderBytes] = { BinaryFrameMarker, char(length >> 24), char(length >> 16),
        char(length >> 8), char(length) };
    return QByteArray(header, BinaryHeaderBytes);
}

quint32 PeerFramer::binaryLength(QByteArrayView frame)
{
    const auto* header = reinterpret_cast<const unsigned char*>(frame.data());
    return (quint32(header[1]) << 24) | (quint32(header[2]) << 16) | (quint32(header[3]) << 8) | header[4];
}

PeerFramer::Result PeerFramer::feed(QByteArrayView bytes, QList<QByteArray>& frames)
{
    return scan(bytes, frames, false);
}

PeerFramer::Result PeerFramer::feedReferring(const QByteArray& bytes, QList<QByteArray>& frames)
{
    return scan(bytes, frames, true);
}

PeerFramer::Result PeerFramer::scan(QByteArrayView bytes, QList<QByteArray>& frames, bool refer)
{
    qsizetype position = 0;
    const qsizetype size = bytes.size();
    while (position < size) {
        if (m_depth == 0 && !m_inBinary) {
            // Between objects only an opening brace or the marker of a frame of bytes matters.
            const char* data = bytes.data();
            while (position < size && data[position] != '{' && data[position] != BinaryFrameMarker) {
                ++position;
            }
            if (position == size) {
                return Result::Ok;
            }
            m_frame.clear();
            m_inBinary = data[position] == BinaryFrameMarker;
        }
        if (m_inBinary) {
            if (scanBinary(bytes, position, frames, refer) == Result::FrameTooLarge) {
                return Result::FrameTooLarge;
            }
            continue;
        }
        const qsizetype start = position;
        const qsizetype end = scanObject(bytes, position);
        const qsizetype taken = (end < 0 ? size : end) - start;
        if (m_frame.size() + taken > m_maximumFrameBytes) {
            reset();
            return Result::FrameTooLarge;
        }
        if (refer && end >= 0 && m_frame.isEmpty()) {
            frames.append(QByteArray::fromRawData(bytes.data() + start, taken));
            position = end;
            continue;
        }
        m_frame.append(bytes.data() + start, taken);
        if (end < 0) {
            return Result::Ok;
        }
        frames.append(m_frame);
        m_frame.clear();
        position = end;
    }
    return Result::Ok;
}

PeerFramer::Result PeerFramer::scanBinary(
    QByteArrayView bytes, qsizetype& position, QList<QByteArray>& frames, bool refer)
{
    const qsizetype size = bytes.size();
    // The header first, which may come in pieces like the rest.
    if (m_frame.size() < BinaryHeaderBytes) {
        const qsizetype taken = qMin(BinaryHeaderBytes - m_frame.size(), size - position);
        if (refer && m_frame.isEmpty() && taken == BinaryHeaderBytes) {
            const qsizetype whole = BinaryHeaderBytes + qsizetype(binaryLength(bytes.sliced(position)));
            if (whole <= m_maximumFrameBytes && whole <= size - position) {
                // The whole frame lies within this read: handed on without a copy.
                frames.append(QByteArray::fromRawData(bytes.data() + position, whole));
                position += whole;
                m_inBinary = false;
                return Result::Ok;
            }
        }
        m_frame.append(bytes.data() + position, taken);
        position += taken;
        if (m_frame.size() < BinaryHeaderBytes) {
            return Result::Ok;
        }
    }
    const qsizetype whole = BinaryHeaderBytes + qsizetype(binaryLength(m_frame));
    if (whole > m_maximumFrameBytes) {
        reset();
        return Result::FrameTooLarge;
    }
    const qsizetype taken = qMin(whole - m_frame.size(), size - position);
    m_frame.append(bytes.data() + position, taken);
    position += taken;
    if (m_frame.size() == whole) {
        frames.append(m_frame);
        m_frame.clear();
        m_inBinary = false;
    }
    return Result::Ok;
}

qsizetype PeerFramer::scanObject(QByteArrayView bytes, qsizetype from)
{
    const char* data = bytes.data();
    const qsizetype size = bytes.size();
    for (qsizetype index = from; index < size; ++index) {
        if (m_inString) {
            if (m_escaped) {
                m_escaped = false;
                continue;
            }
            // Most of a message is text (Base64 inside envelopes): one pass to the next quote or
            // backslash.
            index = JsonStringScan::firstQuoteOrBackslash(data, index, size);
            if (index == size) {
                return -1;
            }
            if (data[index] == '\\') {
                m_escaped = true;
            } else {
                m_inString = false;
            }
            continue;
        }
        const char byte = data[index];
        switch (byte) {
        case '"':
            m_inString = true;
            break;
        case '{':
            ++m_depth;
            break;
        case '}':
            if (--m_depth == 0) {
                return index + 1;
            }
            break;
        default:
            break;
        }
    }
    return -1;
}
