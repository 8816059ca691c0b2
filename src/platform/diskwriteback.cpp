/*
 * Gathers writes that follow on from each other into the range [m_begin, m_end) and hands it to
 * the starter once it holds a full stride, when a write lands elsewhere, or at finish(). The calls
 * must come in the order of the writes, with finish() last.
 */
#include "diskwriteback.h"

#include <utility>

#include <fcntl.h>

DiskWriteback::DiskWriteback(int fd, qint64 stride)
    : DiskWriteback([fd](qint64 offset, qint64 length) { start(fd, offset, length); }, stride)
{ }

DiskWriteback::DiskWriteback(Starter starter, qint64 stride)
    : m_starter(std::move(starter))
    , m_stride(qMax<qint64>(1, stride))
{ }

void DiskWriteback::wrote(qint64 offset, qint64 length)
{
    if (length <= 0) {
        return;
    }
    if (offset != m_end) {
        startGathered();
        m_begin = offset;
    }
    m_end = offset + length;
    if (m_end - m_begin >= m_stride) {
        startGathered();
    }
}

void DiskWriteback::finish()
{
    startGathered();
}

void DiskWriteback::startGathered()
{
    if (m_end > m_begin) {
        m_starter(m_begin, m_end - m_begin);
    }
    // Leaves an empty range at the new end, so a finish() right after a full stride starts nothing
    // twice.
    m_begin = m_end;
}

bool DiskWriteback::start(int fd, qint64 offset, qint64 length)
{
    return ::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE) == 0;
}
