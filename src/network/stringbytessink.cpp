#include "network/stringbytessink.h"

#include "network/jsonstringscan.h"

#include <cstring>
#include <limits>

namespace {

constexpr qsizetype LongStringBytes = 16 * 1024;

} // namespace

StringBytesSink::StringBytesSink()
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    m_writer = std::make_unique<QCborStreamWriter>(this);
}

StringBytesSink::~StringBytesSink() = default;

qsizetype StringBytesSink::append(const QCborValue& stored, QByteArray& out)
{
    start(out);
    stored.toCbor(*m_writer);
    return finish();
}

qsizetype StringBytesSink::append(const QCborValueConstRef& stored, QByteArray& out)
{
    start(out);
    stored.toCbor(*m_writer);
    return finish();
}

void StringBytesSink::start(QByteArray& out)
{
    m_out = &out;
    m_start = out.size();
    m_headBytes = -1;
    m_length = -1;
    m_firstSpecial = -1;
}

qsizetype StringBytesSink::finish()
{
    if (m_length < 0 || m_out->size() != m_start + m_length) {
        m_out->truncate(m_start);
        return -1;
    }
    return m_length;
}

qint64 StringBytesSink::writeData(const char* data, qint64 size)
{
    if (m_headBytes < 0) {
        m_headBytes = size;
        readHead(reinterpret_cast<const uchar*>(data), size);
        return size;
    }
    const qsizetype before = m_out->size();
    m_out->resize(before + size);
    char* target = m_out->data() + before;
    const qsizetype plainEnd
        = m_firstSpecial < 0 ? JsonStringScan::copyPlainBeforeQuestionMark(data, 0, size, target) : 0;
    if (plainEnd < size) {
        if (m_firstSpecial < 0) {
            m_firstSpecial = before - m_start + plainEnd;
        }
        std::memcpy(target + plainEnd, data + plainEnd, size_t(size - plainEnd));
    }
    return size;
}

// A text string's head: major type 3, then the length in the head itself or in the 1, 2, 4 or
// 8 bytes after it, big endian.
void StringBytesSink::readHead(const uchar* head, qint64 size)
{
    const uchar additional = size > 0 ? head[0] & 0x1f : 0xff;
    const qint64 lengthBytes = additional < 24 ? 0 : additional <= 27 ? qint64(1) << (additional - 24) : -1;
    if (size < 1 || (head[0] >> 5) != 3 || lengthBytes < 0 || size != 1 + lengthBytes) {
        return;
    }
    quint64 length = additional < 24 ? additional : 0;
    for (qint64 index = 1; index <= lengthBytes; ++index) {
        length = (length << 8) | head[index];
    }
    if (length > quint64(std::numeric_limits<qsizetype>::max() / 2)) {
        return;
    }
    m_length = qsizetype(length);
    // Room for a long string and what usually follows it, so the text is not moved again for
    // it; short ones leave the growing to the array, which grows by more than it is asked.
    if (m_length >= LongStringBytes) {
        m_out->reserve(m_out->size() + m_length + 4096);
    }
}
