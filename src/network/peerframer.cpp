#include "peerframer.h"

#include "network/jsonstringscan.h"

#include <cstring>

PeerFramer::PeerFramer(qsizetype maximumFrameBytes)
    : m_maximumFrameBytes(maximumFrameBytes)
{ }

void PeerFramer::reset()
{
    m_frame.clear();
    m_depth = 0;
    m_inString = false;
    m_escaped = false;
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
        if (m_depth == 0) {
            // Between objects only an opening brace matters.
            const void* found = std::memchr(bytes.data() + position, '{', size_t(size - position));
            if (!found) {
                return Result::Ok;
            }
            position = static_cast<const char*>(found) - bytes.data();
            m_frame.clear();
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
