/*
 * Hands out one byte range of an open file strictly front to back, either as it is stored or
 * inflated from gzip. Reads, copies and skips all advance the same m_position, so the order of
 * calls decides which bytes each one gets; for gzip that position counts compressed bytes, not the
 * bytes handed out. Plain copies try a memory mapping first, then copy_file_range, then a buffer,
 * while gzip copies take the buffer at once. A failing call leaves its reason in m_error.
 */
#include "packagememberstream.h"

#include <QCoreApplication>

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr qint64 ScratchSize = 256 * 1024;

// All texts share the translation context DebPackageExtractor, so translations are looked up under
// that name and not under this class's.
QString memberStreamText(const char* text)
{
    return QCoreApplication::translate("DebPackageExtractor", text);
}

// Starts the disk writes of a file while the rest of it is still being copied: the sync that
// follows the unpacking then finds most of the file written already instead of starting on
// all of it. Only a hint to the kernel; errors show in that sync.
class Writeback
{
public:
    static constexpr qint64 Chunk = 1024 * 1024;

    explicit Writeback(int fd)
        : m_fd(fd)
    { }

    void wrote(qint64 bytes)
    {
        m_pending += bytes;
        // Copies through the scratch buffer arrive in pieces of 256 KiB, so with full writes every
        // fourth one reaches 1 MiB and triggers the hint. A tail below 1 MiB gets none.
        if (m_pending >= Chunk) {
            // From the start to the end of the file: pages already on their way are skipped.
            ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            m_pending = 0;
        }
    }

private:
    int m_fd;
    qint64 m_pending = 0;
};

bool writeAll(int fd, const char* data, qint64 size, Writeback& writeback)
{
    while (size > 0) {
        // The cap on each write lets the writeback count move on between calls; without it one
        // huge write would delay the first hint until all of its bytes were copied.
        const ssize_t written = ::write(fd, data, size_t(qMin(size, Writeback::Chunk)));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        writeback.wrote(written);
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

PackageMemberStream::PackageMemberStream(int fd, qint64 offset, qint64 size, Compression compression)
    : m_fd(fd)
    , m_position(offset)
    , m_end(offset + size)
    , m_compression(compression)
{
    if (compression == Compression::Gzip) {
        // make_unique zeroes the struct, which inflateInit2 relies on for its allocator and input
        // fields.
        m_inflater = std::make_unique<z_stream_s>();
        // Adding 16 to the window bits makes zlib accept a gzip header and trailer only. A failed
        // start is reported by the first read, since a constructor cannot return it.
        m_inflaterReady = inflateInit2(m_inflater.get(), 16 + MAX_WBITS) == Z_OK;
        m_compressed.resize(ScratchSize);
    }
}

PackageMemberStream::~PackageMemberStream()
{
    // inflateEnd may only follow a successful start. The descriptor m_fd is not closed here and
    // remains the caller's.
    if (m_inflaterReady) {
        inflateEnd(m_inflater.get());
    }
    if (m_mapped) {
        ::munmap(m_mapped, size_t(m_mappedLength));
    }
}

const char* PackageMemberStream::mappedMember()
{
    if (m_mapped || m_mapFailed) {
        return m_mapped ? static_cast<const char*>(m_mapped) : nullptr;
    }
    // From the member's current position to its end; the package file is this node's own,
    // in its private cache, and was checked against its signed hash just before.
    const qint64 page = qMax<qint64>(1, qint64(::sysconf(_SC_PAGESIZE)));
    // mmap needs an offset on a page boundary, so the start is rounded down. With 4096-byte pages,
    // position 10000 gives start 8192, and copyTo then begins 1808 bytes into the mapping.
    m_mappedStart = m_position - m_position % page;
    m_mappedLength = m_end - m_mappedStart;
    void* mapped = m_mappedLength > 0
        ? ::mmap(nullptr, size_t(m_mappedLength), PROT_READ, MAP_PRIVATE | MAP_POPULATE, m_fd, off_t(m_mappedStart))
        : MAP_FAILED;
    if (mapped == MAP_FAILED) {
        // Remembered so that later copies go straight to the fallback instead of trying the
        // mapping again for each file.
        m_mapFailed = true;
        return nullptr;
    }
    m_mapped = mapped;
    return static_cast<const char*>(m_mapped);
}

char* PackageMemberStream::scratch()
{
    if (m_scratch.isEmpty()) {
        m_scratch.resize(ScratchSize);
    }
    return m_scratch.data();
}

qint64 PackageMemberStream::readSome(char* into, qint64 max)
{
    return m_compression == Compression::Gzip ? inflateSome(into, max) : readRaw(into, max);
}

qint64 PackageMemberStream::readRaw(char* into, qint64 max)
{
    const qint64 wanted = qMin(max, m_end - m_position);
    if (wanted <= 0) {
        return 0;
    }
    for (;;) {
        // pread leaves the descriptor's own offset alone; m_position is the only record of
        // progress.
        const ssize_t got = ::pread(m_fd, into, size_t(wanted), off_t(m_position));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            m_error = memberStreamText("the package could not be read (%1)").arg(qt_error_string(errno));
            return -1;
        }
        m_position += got;
        return got;
    }
}

qint64 PackageMemberStream::inflateSome(char* into, qint64 max)
{
    if (!m_inflaterReady) {
        m_error = memberStreamText("the decompressor could not be started");
        return -1;
    }
    if (m_inflated || max <= 0) {
        return 0;
    }
    z_stream_s& stream = *m_inflater;
    // avail_out is a 32-bit count, so a larger request is cut to 1 GiB; callers have to accept
    // fewer bytes than they asked for.
    const uInt room = uInt(qMin<qint64>(max, 1 << 30));
    stream.next_out = reinterpret_cast<Bytef*>(into);
    stream.avail_out = room;
    // Repeats until at least one byte comes out, because a return of 0 means the end of the
    // member. Input that yields no output yet, such as the gzip header, must not look like that
    // end.
    while (stream.avail_out == room) {
        // Input left over from an earlier call is used up first; it still lies in m_compressed,
        // which therefore must not be refilled or resized before avail_in is 0.
        if (stream.avail_in == 0) {
            const qint64 got = readRaw(m_compressed.data(), m_compressed.size());
            if (got < 0) {
                return -1;
            }
            if (got == 0) {
                m_error = memberStreamText("the compressed data ends early");
                return -1;
            }
            stream.next_in = reinterpret_cast<Bytef*>(m_compressed.data());
            stream.avail_in = uInt(got);
        }
        const int status = inflate(&stream, Z_NO_FLUSH);
        // Bytes produced by this last step are still returned; m_inflated makes the next call
        // return 0.
        if (status == Z_STREAM_END) {
            m_inflated = true;
            break;
        }
        // Z_BUF_ERROR with no input left only means that more is needed, and the next round reads
        // it.
        if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_in == 0)) {
            m_error = memberStreamText("the compressed data is damaged (%1)").arg(QString::fromLatin1(stream.msg ? stream.msg : "zlib"));
            return -1;
        }
    }
    return qint64(room - stream.avail_out);
}

// Loops because readSome may return less than asked. After a failure the bytes already taken are
// gone from the stream.
bool PackageMemberStream::readExact(char* into, qint64 size)
{
    while (size > 0) {
        const qint64 got = readSome(into, size);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            m_error = memberStreamText("the archive ends in the middle of a member");
            return false;
        }
        into += got;
        size -= got;
    }
    return true;
}

bool PackageMemberStream::copyThroughBuffer(int out, qint64 size)
{
    char* buffer = scratch();
    Writeback writeback(out);
    while (size > 0) {
        const qint64 piece = qMin(size, ScratchSize);
        if (!readExact(buffer, piece)) {
            return false;
        }
        if (!writeAll(out, buffer, piece, writeback)) {
            m_error = memberStreamText("a file could not be written (%1)").arg(qt_error_string(errno));
            return false;
        }
        size -= piece;
    }
    return true;
}

bool PackageMemberStream::copyTo(int out, qint64 size)
{
    if (m_compression == Compression::Gzip) {
        return copyThroughBuffer(out, size);
    }
    // Checked before any byte moves, since the mapped path has no later check that would stop it
    // at the member's end.
    if (size > m_end - m_position) {
        m_error = memberStreamText("the archive ends in the middle of a member");
        return false;
    }
    // Written straight from the package's pages: one copy, where copy_file_range would pass
    // the bytes through a pipe a few pages at a time.
    Writeback writeback(out);
    // The mapping is made once, at the first copy, and serves later files too, as the position
    // only moves forward from there.
    if (const char* mapped = mappedMember(); mapped && m_position >= m_mappedStart) {
        if (!writeAll(out, mapped + (m_position - m_mappedStart), size, writeback)) {
            m_error = memberStreamText("a file could not be written (%1)").arg(qt_error_string(errno));
            return false;
        }
        m_position += size;
        return true;
    }
    loff_t from = loff_t(m_position);
    qint64 left = size;
    while (left > 0) {
        const ssize_t copied = ::copy_file_range(m_fd, &from, out, nullptr, size_t(qMin(left, Writeback::Chunk)), 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        // Falling back is possible only while nothing has been copied: m_position is still
        // untouched then, so the buffer copy starts at the same byte. After a partial copy it
        // would write the first bytes twice.
        if (copied < 0 && left == size && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            // File systems (or kernels) that cannot copy between these two files.
            return copyThroughBuffer(out, size);
        }
        if (copied < 0) {
            m_error = memberStreamText("a file could not be written (%1)").arg(qt_error_string(errno));
            return false;
        }
        if (copied == 0) {
            m_error = memberStreamText("the archive ends in the middle of a member");
            return false;
        }
        writeback.wrote(copied);
        left -= copied;
    }
    // The kernel advanced only the local offset, so the shared position is brought up to date once
    // the whole size is copied.
    m_position = qint64(from);
    return true;
}

bool PackageMemberStream::skip(qint64 size)
{
    if (m_compression == Compression::None) {
        if (size > m_end - m_position) {
            m_error = memberStreamText("the archive ends in the middle of a member");
            return false;
        }
        m_position += size;
        return true;
    }
    // Compressed data cannot be jumped over, as later output depends on what came before, so the
    // bytes are inflated and dropped.
    char* buffer = scratch();
    while (size > 0) {
        const qint64 piece = qMin(size, ScratchSize);
        if (!readExact(buffer, piece)) {
            return false;
        }
        size -= piece;
    }
    return true;
}
