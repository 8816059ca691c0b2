#include "tarextraction.h"

#include "overlay/packagememberstream.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 BlockSize = 512;
// Long names and extended headers are a few hundred bytes; anything far larger is not a name.
constexpr qint64 LongNameCap = 64 * 1024;
constexpr qint64 ExtendedHeaderCap = 1024 * 1024;

QString tarText(const char* text)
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

} // namespace

bool TarExtraction::fail(const QString& error)
{
    m_result.status = DebPackageExtractor::Status::Failed;
    m_result.error = error;
    return false;
}

DebPackageExtractor::Result TarExtraction::run(PackageMemberStream& stream)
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

bool TarExtraction::readText(PackageMemberStream& stream, qint64 size, qint64 cap, QByteArray* text)
{
    if (size > cap) {
        return fail(tarText("a member header of the archive is too large"));
    }
    text->resize(size);
    const qint64 padding = (BlockSize - size % BlockSize) % BlockSize;
    if (!stream.readExact(text->data(), size) || !stream.skip(padding)) {
        return fail(stream.error());
    }
    return true;
}

// The pax records "<length> <key>=<value>\n" that matter for where a member goes.
bool TarExtraction::readExtendedHeader(PackageMemberStream& stream, qint64 size)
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
            return fail(tarText("an extended header of the archive is damaged"));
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
                return fail(tarText("an extended header of the archive is damaged"));
            }
        }
        position += length;
    }
    return true;
}

bool TarExtraction::entry(PackageMemberStream& stream, const char* header)
{
    if (!checksumMatches(header)) {
        return fail(tarText("a member header of the archive is damaged"));
    }
    if (++m_result.members > DebPackageExtractor::MemberCap) {
        return fail(tarText("the archive has more than %1 members").arg(DebPackageExtractor::MemberCap));
    }
    qint64 size = 0;
    qint64 mode = 0;
    qint64 mtime = 0;
    if (!parseNumber(header + 124, 12, &size) || !parseNumber(header + 100, 8, &mode)
        || !parseNumber(header + 136, 12, &mtime)) {
        return fail(tarText("a member header of the archive is damaged"));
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
        return fail(tarText("the member %1 points outside the install folder").arg(nameText(name)));
    }
    const bool regular = type == '0' || type == '\0' || type == '7';
    bool done = true;
    if (regular) {
        if (steps.isEmpty()) {
            return fail(tarText("the archive holds a file without a name"));
        }
        done = writeFile(stream, steps, name, size, mode, mtime);
    } else if (type == '5') {
        done = makeFolder(steps, name);
    } else if (type == '2' || type == '1') {
        if (steps.isEmpty() || link.isEmpty()) {
            return fail(tarText("the link %1 of the archive is damaged").arg(nameText(name)));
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

FileHandle TarExtraction::openFolder(int parent, const QByteArray& name, bool create, const QByteArray& member)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.constData(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(parent, name.constData(), 0755) != 0 && errno != EEXIST) {
            fail(tarText("the folder for %1 could not be created (%2)").arg(nameText(member), systemError()));
            return {};
        }
        fd = ::openat(parent, name.constData(), flags);
    }
    if (fd < 0) {
        // A link or a file where a folder belongs: following it could leave the install folder.
        fail(tarText("the member %1 lies under something that is not a folder (%2)").arg(nameText(member), systemError()));
        return {};
    }
    return FileHandle(fd);
}

FileHandle TarExtraction::openParent(const QList<QByteArray>& steps, bool create, const QByteArray& member)
{
    FileHandle current(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        fail(tarText("the install folder could not be opened (%1)").arg(systemError()));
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
bool TarExtraction::makeRoom(int parent, const QByteArray& name, const QByteArray& member)
{
    if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) {
        return fail(tarText("%1 could not replace what is already there (%2)").arg(nameText(member), systemError()));
    }
    return true;
}

bool TarExtraction::writeFile(PackageMemberStream& stream, const QList<QByteArray>& steps, const QByteArray& member,
    qint64 size, qint64 mode, qint64 mtime)
{
    if (size > m_cap - m_result.bytes) {
        return fail(tarText("the package unpacks to more than %1 bytes").arg(m_cap));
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
        return fail(tarText("the file %1 could not be created (%2)").arg(nameText(member), systemError()));
    }
    // Reserving the whole size first (as dpkg does) spares the file system a block
    // reservation per page while the bytes come in; where that is not supported, the
    // bytes are written all the same.
    if (size > 0) {
        ::fallocate(file.get(), 0, 0, off_t(size));
    }
    if (size > 0 && !stream.copyTo(file.get(), size)) {
        return fail(tarText("%1: %2").arg(nameText(member), stream.error()));
    }
    const timespec times[2] = { { time_t(mtime), 0 }, { time_t(mtime), 0 } };
    ::futimens(file.get(), times);
    if (!file.close()) {
        return fail(tarText("the file %1 could not be written (%2)").arg(nameText(member), systemError()));
    }
    m_result.bytes += size;
    return true;
}

bool TarExtraction::makeFolder(const QList<QByteArray>& steps, const QByteArray& member)
{
    if (steps.isEmpty()) {
        return true; // the install folder itself
    }
    FileHandle parent = openParent(steps, true, member);
    return parent.valid() && openFolder(parent.get(), steps.constLast(), true, member).valid();
}

bool TarExtraction::makeLink(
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
            return fail(tarText("the link %1 could not be created (%2)").arg(nameText(member), systemError()));
        }
        return true;
    }
    // A hard link names an earlier member: the same rules keep it inside the folder.
    QList<QByteArray> targetSteps;
    if (!memberSteps(target, &targetSteps) || targetSteps.isEmpty()) {
        return fail(tarText("the member %1 points outside the install folder").arg(nameText(member)));
    }
    FileHandle targetParent = openParent(targetSteps, false, member);
    if (!targetParent.valid()) {
        return false;
    }
    if (::linkat(targetParent.get(), targetSteps.constLast().constData(), parent.get(), leaf.constData(), 0) != 0) {
        return fail(tarText("the link %1 could not be created (%2)").arg(nameText(member), systemError()));
    }
    return true;
}

