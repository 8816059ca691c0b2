#pragma once

#include <QtGlobal>

#include <functional>

// Starts the disk writes of a file's pages while the rest of the file is still being written,
// range by range as the bytes go in. The flush that later makes the file durable then finds
// most of its pages written or on their way, instead of starting on all of them at once and
// waiting for the whole file. Only a hint to the kernel (Linux's sync_file_range): it waits
// for nothing and makes nothing durable, and a failure shows in that later flush.
class DiskWriteback
{
public:
    // Bytes gathered before their writes are started: large enough that the calls cost
    // nothing next to the copying, small enough that the disk starts early.
    static constexpr qint64 DefaultStride = 1024 * 1024;

    // Starts the writes of [offset, offset + length); for tests, which watch the ranges.
    using Starter = std::function<void(qint64 offset, qint64 length)>;

    // The descriptor stays the caller's and must outlive this object.
    explicit DiskWriteback(int fd, qint64 stride = DefaultStride);
    DiskWriteback(Starter starter, qint64 stride);

    // The bytes [offset, offset + length) were just written. A write that does not follow on
    // from the bytes gathered so far (a sparse file's hole) starts those first.
    void wrote(qint64 offset, qint64 length);
    // Starts whatever has gathered and not been started yet: the file's last bytes.
    void finish();

    // The writes of one range of an open file start now. False when the system refused.
    static bool start(int fd, qint64 offset, qint64 length);

private:
    void startGathered();

    Starter m_starter;
    qint64 m_stride;
    qint64 m_begin = 0;
    qint64 m_end = 0;
};
