#include "debpackageextractor.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr qint64 BlockSize = 512;
constexpr qint64 ScratchSize = 256 * 1024;
// Long names and extended headers are a few hundred bytes; anything far larger is not a name.
constexpr qint64 LongNameCap = 64 * 1024;
constexpr qint64 ExtendedHeaderCap = 1024 * 1024;

QString tr(const char* text)
{
    return QCoreApplication::translate("DebPackageExtractor", text);
}

QString systemError()
{
    return qt_error_string(errno);
}

QString nameText(const QByteArray& name)
{
    return QFile::decodeName(name);
}

class FileHandle
{
public:
    FileHandle() = default;
    explicit FileHandle(int fd)
        : m_fd(fd)
    { }
    FileHandle(FileHandle&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes now and tells whether the last writes reached the file system.
    bool close()
    {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() { close(); }

private:
    int m_fd = -1;
};

bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// The bytes of the data member, in order, whatever its compression.
class MemberStream
{
public:
    virtual ~MemberStream() = default;

    // Up to max bytes; 0 at the end of the member, -1 on an error (error() says which).
    virtual qint64 readSome(char* into, qint64 max) = 0;

    // Moves exactly size bytes into the open file out.
    virtual bool copyTo(int out, qint64 size)
    {
        scratch();
        while (size > 0) {
            const qint64 piece = qMin(size, ScratchSize);
            if (!readExact(m_scratch.data(), piece)) {
                return false;
            }
            if (!writeAll(out, m_scratch.constData(), piece)) {
                m_error = tr("a file could not be written (%1)").arg(systemError());
                return false;
            }
            size -= piece;
        }
        return true;
    }

    virtual bool skip(qint64 size)
    {
        scratch();
        while (size > 0) {
            const qint64 piece = qMin(size, ScratchSize);
            if (!readExact(m_scratch.data(), piece)) {
                return false;
            }
            size -= piece;
        }
        return true;
    }

    bool readExact(char* into, qint64 size)
    {
        while (size > 0) {
            const qint64 got = readSome(into, size);
            if (got < 0) {
                return false;
            }
            if (got == 0) {
                m_error = tr("the archive ends in the middle of a member");
                return false;
            }
            into += got;
            size -= got;
        }
        return true;
    }

    QString error() const { return m_error; }

protected:
    void scratch()
    {
        if (m_scratch.isEmpty()) {
            m_scratch.resize(ScratchSize);
        }
    }

    QString m_error;
    QByteArray m_scratch;
};

// An uncompressed member: a range of the package file.
class PlainStream : public MemberStream
{
public:
    PlainStream(int fd, qint64 offset, qint64 size)
        : m_fd(fd)
        , m_position(offset)
        , m_end(offset + size)
    { }

    qint64 readSome(char* into, qint64 max) override
    {
        const qint64 wanted = qMin(max, m_end - m_position);
        if (wanted <= 0) {
            return 0;
        }
        for (;;) {
            const ssize_t got = ::pread(m_fd, into, size_t(wanted), off_t(m_position));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                m_error = tr("the package could not be read (%1)").arg(systemError());
                return -1;
            }
            m_position += got;
            return got;
        }
    }

    // Straight from the package file into the new file inside the kernel: the bytes never
    // pass through this process.
    bool copyTo(int out, qint64 size) override
    {
        if (size > m_end - m_position) {
            m_error = tr("the archive ends in the middle of a member");
            return false;
        }
        loff_t from = loff_t(m_position);
        qint64 left = size;
        while (left > 0) {
            const ssize_t copied = ::copy_file_range(m_fd, &from, out, nullptr, size_t(qMin<qint64>(left, 1 << 30)), 0);
            if (copied < 0 && errno == EINTR) {
                continue;
            }
            if (copied < 0 && left == size
                && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                // File systems (or kernels) that cannot copy between these two files.
                return MemberStream::copyTo(out, size);
            }
            if (copied < 0) {
                m_error = tr("a file could not be written (%1)").arg(systemError());
                return false;
            }
            if (copied == 0) {
                m_error = tr("the archive ends in the middle of a member");
                return false;
            }
            left -= copied;
        }
        m_position = qint64(from);
        return true;
    }

    bool skip(qint64 size) override
    {
        if (size > m_end - m_position) {
            m_error = tr("the archive ends in the middle of a member");
            return false;
        }
        m_position += size;
        return true;
    }

private:
    int m_fd;
    qint64 m_position;
    qint64 m_end;
};

// A gzip member, inflated as it is read.
class GzipStream : public MemberStream
{
public:
    explicit GzipStream(PlainStream& input)
        : m_input(input)
        , m_in(ScratchSize, Qt::Uninitialized)
    {
        m_ready = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipStream() override
    {
        if (m_ready) {
            inflateEnd(&m_stream);
        }
    }

    qint64 readSome(char* into, qint64 max) override
    {
        if (!m_ready) {
            m_error = tr("the decompressor could not be started");
            return -1;
        }
        if (m_ended || max <= 0) {
            return 0;
        }
        const uInt room = uInt(qMin<qint64>(max, 1 << 30));
        m_stream.next_out = reinterpret_cast<Bytef*>(into);
        m_stream.avail_out = room;
        while (m_stream.avail_out == room) {
            if (m_stream.avail_in == 0) {
                const qint64 got = m_input.readSome(m_in.data(), m_in.size());
                if (got < 0) {
                    m_error = m_input.error();
                    return -1;
                }
                if (got == 0) {
                    m_error = tr("the compressed data ends early");
                    return -1;
                }
                m_stream.next_in = reinterpret_cast<Bytef*>(m_in.data());
                m_stream.avail_in = uInt(got);
            }
            const int status = inflate(&m_stream, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                m_ended = true;
                break;
            }
            if (status != Z_OK && !(status == Z_BUF_ERROR && m_stream.avail_in == 0)) {
                m_error = tr("the compressed data is damaged (%1)")
                              .arg(QString::fromLatin1(m_stream.msg ? m_stream.msg : "zlib"));
                return -1;
            }
        }
        return qint64(room - m_stream.avail_out);
    }

private:
    PlainStream& m_input;
    QByteArray m_in;
    z_stream m_stream {};
    bool m_ready = false;
    bool m_ended = false;
};

// Numeric header fields: octal text, or GNU's base-256 for large values.
bool parseNumber(const char* field, int length, qint64* value)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    qint64 result = 0;
    if (bytes[0] & 0x80) {
        if (bytes[0] == 0xff) {
            return false; // negative
        }
        result = bytes[0] & 0x7f;
        for (int i = 1; i < length; ++i) {
            if (result > (std::numeric_limits<qint64>::max() >> 8)) {
                return false;
            }
            result = (result << 8) | bytes[i];
        }
        *value = result;
        return true;
    }
    int i = 0;
    while (i < length && bytes[i] == ' ') {
        ++i;
    }
    for (; i < length && bytes[i] != 0 && bytes[i] != ' '; ++i) {
        if (bytes[i] < '0' || bytes[i] > '7' || result > (std::numeric_limits<qint64>::max() >> 3)) {
            return false;
        }
        result = (result << 3) | (bytes[i] - '0');
    }
    *value = result;
    return true;
}

QByteArray fieldText(const char* field, int length)
{
    return QByteArray(field, int(qstrnlen(field, uint(length))));
}

bool checksumMatches(const char* header)
{
    qint64 stored = 0;
    if (!parseNumber(header + 148, 8, &stored)) {
        return false;
    }
    qint64 unsignedSum = 0;
    qint64 signedSum = 0;
    for (int i = 0; i < BlockSize; ++i) {
        const char byte = (i >= 148 && i < 156) ? ' ' : header[i];
        unsignedSum += static_cast<unsigned char>(byte);
        signedSum += static_cast<signed char>(byte);
    }
    // Some old writers summed signed bytes; tar accepts either.
    return stored == unsignedSum || stored == signedSum;
}

// The folder steps of a member name. Leading "/" and "." steps are dropped as tar drops
// them; a ".." could leave the folder, so it refuses the name.
bool memberSteps(const QByteArray& name, QList<QByteArray>* steps)
{
    steps->clear();
    for (const QByteArray& part : name.split('/')) {
        if (part.isEmpty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return false;
        }
        steps->append(part);
    }
    return true;
}

class Extraction
{
public:
    Extraction(int root, const std::atomic_bool* cancelled, qint64 cap)
        : m_root(root)
        , m_cancelled(cancelled)
        , m_cap(cap)
    { }

    DebPackageExtractor::Result run(MemberStream& stream);

private:
    bool fail(const QString& error)
    {
        m_result.status = DebPackageExtractor::Status::Failed;
        m_result.error = error;
        return false;
    }
    bool entry(MemberStream& stream, const char* header);
    bool readText(MemberStream& stream, qint64 size, qint64 cap, QByteArray* text);
    bool readExtendedHeader(MemberStream& stream, qint64 size);
    FileHandle openFolder(int parent, const QByteArray& name, bool create, const QByteArray& member);
    FileHandle openParent(const QList<QByteArray>& steps, bool create, const QByteArray& member);
    bool makeRoom(int parent, const QByteArray& name, const QByteArray& member);
    bool writeFile(MemberStream& stream, const QList<QByteArray>& steps, const QByteArray& member, qint64 size,
        qint64 mode, qint64 mtime);
    bool makeFolder(const QList<QByteArray>& steps, const QByteArray& member);
    bool makeLink(const QList<QByteArray>& steps, const QByteArray& member, const QByteArray& target, bool hard);

    int m_root;
    const std::atomic_bool* m_cancelled;
    qint64 m_cap;
    DebPackageExtractor::Result m_result;
    // Set by GNU long-name members and pax extended headers for the member that follows.
    QByteArray m_nextName;
    QByteArray m_nextLink;
    qint64 m_nextSize = -1;
};

DebPackageExtractor::Result Extraction::run(MemberStream& stream)
{
    char header[BlockSize];
    int zeroBlocks = 0;
    for (;;) {
        if (m_cancelled && *m_cancelled) {
            m_result.status = DebPackageExtractor::Status::Cancelled;
            return m_result;
        }
        const qint64 first = stream.readSome(header, BlockSize);
        if (first < 0) {
            fail(stream.error());
            return m_result;
        }
        if (first == 0) {
            break; // the end of the data, at a member boundary
        }
        if (!stream.readExact(header + first, BlockSize - first)) {
            fail(stream.error());
            return m_result;
        }
        if (std::all_of(header, header + BlockSize, [](char byte) { return byte == 0; })) {
            if (++zeroBlocks == 2) {
                break; // tar's end-of-archive marker; anything after it is padding
            }
            continue;
        }
        zeroBlocks = 0;
        if (!entry(stream, header)) {
            return m_result;
        }
    }
    m_result.status = DebPackageExtractor::Status::Unpacked;
    return m_result;
}

bool Extraction::readText(MemberStream& stream, qint64 size, qint64 cap, QByteArray* text)
{
    if (size > cap) {
        return fail(tr("a member header of the archive is too large"));
    }
    text->resize(size);
    const qint64 padding = (BlockSize - size % BlockSize) % BlockSize;
    if (!stream.readExact(text->data(), size) || !stream.skip(padding)) {
        return fail(stream.error());
    }
    return true;
}

// The pax records "<length> <key>=<value>\n" that matter for where a member goes.
bool Extraction::readExtendedHeader(MemberStream& stream, qint64 size)
{
    QByteArray records;
    if (!readText(stream, size, ExtendedHeaderCap, &records)) {
        return false;
    }
    qsizetype position = 0;
    while (position < records.size()) {
        const qsizetype space = records.indexOf(' ', position);
        bool ok = false;
        const qsizetype length = space < 0 ? 0 : records.mid(position, space - position).toLongLong(&ok);
        if (!ok || length <= space - position || position + length > records.size()
            || records.at(position + length - 1) != '\n') {
            return fail(tr("an extended header of the archive is damaged"));
        }
        const QByteArray record = records.mid(space + 1, position + length - space - 2);
        const qsizetype equals = record.indexOf('=');
        const QByteArray key = record.left(equals);
        const QByteArray value = equals < 0 ? QByteArray() : record.mid(equals + 1);
        if (key == "path") {
            m_nextName = value;
        } else if (key == "linkpath") {
            m_nextLink = value;
        } else if (key == "size") {
            m_nextSize = value.toLongLong(&ok);
            if (!ok || m_nextSize < 0) {
                return fail(tr("an extended header of the archive is damaged"));
            }
        }
        position += length;
    }
    return true;
}

bool Extraction::entry(MemberStream& stream, const char* header)
{
    if (!checksumMatches(header)) {
        return fail(tr("a member header of the archive is damaged"));
    }
    if (++m_result.members > DebPackageExtractor::MemberCap) {
        return fail(tr("the archive has more than %1 members").arg(DebPackageExtractor::MemberCap));
    }
    qint64 size = 0;
    qint64 mode = 0;
    qint64 mtime = 0;
    if (!parseNumber(header + 124, 12, &size) || !parseNumber(header + 100, 8, &mode)
        || !parseNumber(header + 136, 12, &mtime)) {
        return fail(tr("a member header of the archive is damaged"));
    }
    const char type = header[156];
    switch (type) {
    case 'L':
    case 'K': {
        // GNU's long names: the text (NUL-terminated) of the next member's name or link.
        QByteArray text;
        if (!readText(stream, size, LongNameCap, &text)) {
            return false;
        }
        (type == 'L' ? m_nextName : m_nextLink) = fieldText(text.constData(), int(text.size()));
        return true;
    }
    case 'x':
        return readExtendedHeader(stream, size);
    case 'g': {
        QByteArray ignored;
        return readText(stream, size, ExtendedHeaderCap, &ignored);
    }
    default:
        break;
    }

    QByteArray name = std::exchange(m_nextName, QByteArray());
    QByteArray link = std::exchange(m_nextLink, QByteArray());
    if (m_nextSize >= 0) {
        size = std::exchange(m_nextSize, -1);
    }
    if (name.isEmpty()) {
        name = fieldText(header, 100);
        // POSIX ustar keeps the start of long names in a prefix field; GNU's own format
        // ("ustar  ") uses those bytes for other things.
        if (std::memcmp(header + 257, "ustar\0" "00", 8) == 0 && header[345] != 0) {
            name = fieldText(header + 345, 155) + '/' + name;
        }
    }
    if (link.isEmpty()) {
        link = fieldText(header + 157, 100);
    }
    QList<QByteArray> steps;
    if (!memberSteps(name, &steps)) {
        return fail(tr("the member %1 points outside the install folder").arg(nameText(name)));
    }
    const bool regular = type == '0' || type == '\0' || type == '7';
    bool done = true;
    if (regular) {
        if (steps.isEmpty()) {
            return fail(tr("the archive holds a file without a name"));
        }
        done = writeFile(stream, steps, name, size, mode, mtime);
    } else if (type == '5') {
        done = makeFolder(steps, name);
    } else if (type == '2' || type == '1') {
        if (steps.isEmpty() || link.isEmpty()) {
            return fail(tr("the link %1 of the archive is damaged").arg(nameText(name)));
        }
        done = makeLink(steps, name, link, type == '1');
    }
    // Devices, fifos and unknown kinds have no place in an unpacked tool: they are skipped.
    if (!done) {
        return false;
    }
    const qint64 padding = (BlockSize - size % BlockSize) % BlockSize;
    if ((!regular && !stream.skip(size)) || !stream.skip(padding)) {
        return fail(stream.error());
    }
    return true;
}

FileHandle Extraction::openFolder(int parent, const QByteArray& name, bool create, const QByteArray& member)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.constData(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(parent, name.constData(), 0755) != 0 && errno != EEXIST) {
            fail(tr("the folder for %1 could not be created (%2)").arg(nameText(member), systemError()));
            return {};
        }
        fd = ::openat(parent, name.constData(), flags);
    }
    if (fd < 0) {
        // A link or a file where a folder belongs: following it could leave the install folder.
        fail(tr("the member %1 lies under something that is not a folder (%2)").arg(nameText(member), systemError()));
        return {};
    }
    return FileHandle(fd);
}

FileHandle Extraction::openParent(const QList<QByteArray>& steps, bool create, const QByteArray& member)
{
    FileHandle current(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        fail(tr("the install folder could not be opened (%1)").arg(systemError()));
        return {};
    }
    for (qsizetype i = 0; i + 1 < steps.size(); ++i) {
        FileHandle next = openFolder(current.get(), steps.at(i), create, member);
        if (!next.valid()) {
            return {};
        }
        current = std::move(next);
    }
    return current;
}

// A later member of the same name replaces an earlier file or link, as tar does; a folder stays.
bool Extraction::makeRoom(int parent, const QByteArray& name, const QByteArray& member)
{
    if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) {
        return fail(tr("%1 could not replace what is already there (%2)").arg(nameText(member), systemError()));
    }
    return true;
}

bool Extraction::writeFile(MemberStream& stream, const QList<QByteArray>& steps, const QByteArray& member,
    qint64 size, qint64 mode, qint64 mtime)
{
    if (size > m_cap - m_result.bytes) {
        return fail(tr("the package unpacks to more than %1 bytes").arg(m_cap));
    }
    FileHandle parent = openParent(steps, true, member);
    if (!parent.valid()) {
        return false;
    }
    const QByteArray& leaf = steps.constLast();
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Permission bits only: no set-user-id, set-group-id or sticky bit from a download.
    const mode_t permissions = mode_t(mode) & 0777;
    FileHandle file(::openat(parent.get(), leaf.constData(), flags, permissions));
    if (!file.valid() && errno == EEXIST) {
        if (!makeRoom(parent.get(), leaf, member)) {
            return false;
        }
        file = FileHandle(::openat(parent.get(), leaf.constData(), flags, permissions));
    }
    if (!file.valid()) {
        return fail(tr("the file %1 could not be created (%2)").arg(nameText(member), systemError()));
    }
    if (size > 0 && !stream.copyTo(file.get(), size)) {
        return fail(tr("%1: %2").arg(nameText(member), stream.error()));
    }
    const timespec times[2] = { { time_t(mtime), 0 }, { time_t(mtime), 0 } };
    ::futimens(file.get(), times);
    if (!file.close()) {
        return fail(tr("the file %1 could not be written (%2)").arg(nameText(member), systemError()));
    }
    m_result.bytes += size;
    return true;
}

bool Extraction::makeFolder(const QList<QByteArray>& steps, const QByteArray& member)
{
    if (steps.isEmpty()) {
        return true; // the install folder itself
    }
    FileHandle parent = openParent(steps, true, member);
    return parent.valid() && openFolder(parent.get(), steps.constLast(), true, member).valid();
}

bool Extraction::makeLink(
    const QList<QByteArray>& steps, const QByteArray& member, const QByteArray& target, bool hard)
{
    FileHandle parent = openParent(steps, true, member);
    if (!parent.valid()) {
        return false;
    }
    const QByteArray& leaf = steps.constLast();
    if (!makeRoom(parent.get(), leaf, member)) {
        return false;
    }
    if (!hard) {
        // A symbolic link may point anywhere; no later member is ever written through it,
        // because folders are opened without following links.
        if (::symlinkat(target.constData(), parent.get(), leaf.constData()) != 0) {
            return fail(tr("the link %1 could not be created (%2)").arg(nameText(member), systemError()));
        }
        return true;
    }
    // A hard link names an earlier member: the same rules keep it inside the folder.
    QList<QByteArray> targetSteps;
    if (!memberSteps(target, &targetSteps) || targetSteps.isEmpty()) {
        return fail(tr("the member %1 points outside the install folder").arg(nameText(member)));
    }
    FileHandle targetParent = openParent(targetSteps, false, member);
    if (!targetParent.valid()) {
        return false;
    }
    if (::linkat(targetParent.get(), targetSteps.constLast().constData(), parent.get(), leaf.constData(), 0) != 0) {
        return fail(tr("the link %1 could not be created (%2)").arg(nameText(member), systemError()));
    }
    return true;
}

// One member of the package's ar archive.
struct ArMember
{
    QByteArray name;
    qint64 offset = 0;
    qint64 size = 0;
};

bool readArMembers(int fd, qint64 fileSize, QList<ArMember>* members, QString* error)
{
    char magic[8];
    if (::pread(fd, magic, sizeof magic, 0) != qint64(sizeof magic) || std::memcmp(magic, "!<arch>\n", 8) != 0) {
        *error = tr("the file is not a Debian package");
        return false;
    }
    qint64 position = 8;
    while (position < fileSize) {
        char header[60];
        if (fileSize - position < qint64(sizeof header)
            || ::pread(fd, header, sizeof header, off_t(position)) != qint64(sizeof header)
            || header[58] != '`' || header[59] != '\n') {
            *error = tr("the package's archive is damaged");
            return false;
        }
        QByteArray name = QByteArray(header, 16).trimmed();
        if (name.endsWith('/')) {
            name.chop(1);
        }
        bool ok = false;
        const qint64 size = QByteArray(header + 48, 10).trimmed().toLongLong(&ok);
        const qint64 offset = position + qint64(sizeof header);
        if (!ok || size < 0 || size > fileSize - offset) {
            *error = tr("the package's archive is damaged");
            return false;
        }
        members->append({ name, offset, size });
        position = offset + size + (size & 1);
    }
    return true;
}

} // namespace

DebPackageExtractor::Result DebPackageExtractor::extract(
    const QString& packagePath, const QString& destination, const std::atomic_bool* cancelled, qint64 unpackedCap)
{
    Result result;
    const FileHandle package(::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_CLOEXEC));
    struct stat facts {};
    if (!package.valid() || ::fstat(package.get(), &facts) != 0) {
        result.error = tr("the package could not be opened (%1)").arg(systemError());
        return result;
    }
    QList<ArMember> members;
    if (!readArMembers(package.get(), qint64(facts.st_size), &members, &result.error)) {
        return result;
    }
    char version[2] = {};
    if (members.isEmpty() || members.first().name != "debian-binary" || members.first().size < 2
        || ::pread(package.get(), version, 2, off_t(members.first().offset)) != 2 || version[0] != '2'
        || version[1] != '.') {
        result.error = tr("the file is not a Debian package of format 2");
        return result;
    }
    const ArMember* data = nullptr;
    for (const ArMember& member : std::as_const(members)) {
        if (member.name.startsWith("data.tar")) {
            if (data) {
                result.error = tr("the package holds more than one data member");
                return result;
            }
            data = &member;
        }
    }
    if (!data) {
        result.error = tr("the package holds no data member");
        return result;
    }
    if (data->name != "data.tar" && data->name != "data.tar.gz") {
        result.status = Status::Unsupported;
        result.error = tr("the package's data is compressed as %1").arg(QString::fromLatin1(data->name.mid(9)));
        return result;
    }
    const FileHandle root(
        ::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
        result.error = tr("the install folder could not be opened (%1)").arg(systemError());
        return result;
    }
    PlainStream plain(package.get(), data->offset, data->size);
    Extraction extraction(root.get(), cancelled, unpackedCap);
    if (data->name == "data.tar") {
        return extraction.run(plain);
    }
    GzipStream inflated(plain);
    return extraction.run(inflated);
}
