#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct z_stream_s;

// The bytes of one member of a package file, in order: a range of the open file, inflated as
// it is read when the member is gzip-compressed. An uncompressed member's files are written
// straight from the package's pages mapped into memory (copied inside the kernel with
// copy_file_range where the file cannot be mapped), so they pass through no buffer of this
// process.
class PackageMemberStream
{
public:
    enum class Compression { None, Gzip };

    PackageMemberStream(int fd, qint64 offset, qint64 size, Compression compression);
    ~PackageMemberStream();
    PackageMemberStream(const PackageMemberStream&) = delete;
    PackageMemberStream& operator=(const PackageMemberStream&) = delete;

    // Up to max bytes; 0 at the end of the member, -1 on an error (error() says which).
    qint64 readSome(char* into, qint64 max);
    // Exactly size bytes; a member that ends first is an error.
    bool readExact(char* into, qint64 size);
    // Moves exactly size bytes into the open file out.
    bool copyTo(int out, qint64 size);
    bool skip(qint64 size);
    QString error() const { return m_error; }

private:
    qint64 readRaw(char* into, qint64 max);
    qint64 inflateSome(char* into, qint64 max);
    bool copyThroughBuffer(int out, qint64 size);
    char* scratch();
    // The rest of the member, mapped at the first use; null when it cannot be mapped.
    const char* mappedMember();

    int m_fd;
    qint64 m_position;
    qint64 m_end;
    Compression m_compression;
    std::unique_ptr<z_stream_s> m_inflater;
    bool m_inflaterReady = false;
    bool m_inflated = false;
    QByteArray m_compressed;
    QByteArray m_scratch;
    void* m_mapped = nullptr;
    qint64 m_mappedStart = 0;
    qint64 m_mappedLength = 0;
    bool m_mapFailed = false;
    QString m_error;
};
