#include "packagetreewriter.h"

#include "platform/diskwriteback.h"

#include <QCoreApplication>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString treeText(const char* source)
{
    return QCoreApplication::translate("DebPackageExtractor", source);
}

QString systemError()
{
    return qt_error_string(errno);
}

QString nameText(const QByteArray& name)
{
    return QFile::decodeName(name);
}

QString treeArchiveError(archive* reader)
{
    const char* message = archive_error_string(reader);
    return message ? QString::fromUtf8(message) : treeText("no reason given");
}

// The folder steps of a member name, "." steps and doubled "/" dropped. Absolute names and
// ".." steps are refused by the caller before this is asked.
QList<QByteArray> stepsOf(const QByteArray& name)
{
    QList<QByteArray> steps;
    for (const QByteArray& part : name.split('/')) {
        if (!part.isEmpty() && part != ".") {
            steps.append(part);
        }
    }
    return steps;
}

bool hasParentStep(const QByteArray& name)
{
    return name.split('/').contains(QByteArrayLiteral(".."));
}

// Whether a symbolic link at the given steps stays inside the folder. Its ".." steps may only
// lead the target, where they climb real folders (every folder on a member's way is opened
// without following links), and no higher than the folder itself; what follows descends.
// A ".." after a named step could climb out of a folder that a link made look deeper.
bool linkStaysInside(const QList<QByteArray>& steps, const QByteArray& target)
{
    if (target.isEmpty() || target.startsWith('/')) {
        return false;
    }
    qsizetype depth = steps.size() - 1;
    bool descending = false;
    for (const QByteArray& part : target.split('/')) {
        if (part.isEmpty() || part == ".") {
            continue;
        }
        if (part != "..") {
            descending = true;
        } else if (descending || --depth < 0) {
            return false;
        }
    }
    return true;
}

// The most handed to one write call: its pages are then hinted to the disk before the next.
constexpr qint64 WritePiece = DiskWriteback::DefaultStride;

bool writeAt(int fd, const char* data, qint64 size, qint64 offset, DiskWriteback& writeback)
{
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size_t(qMin(size, WritePiece)), off_t(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        writeback.wrote(offset, written);
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

} // namespace

bool PackageTreeWriter::fail(const QString& error)
{
    m_result.status = DebPackageExtractor::Status::Failed;
    m_result.error = error;
    return false;
}

bool PackageTreeWriter::cancelled()
{
    if (m_cancelled && *m_cancelled) {
        m_result.status = DebPackageExtractor::Status::Cancelled;
        m_result.error = treeText("The unpacking was cancelled.");
        return true;
    }
    return false;
}

DebPackageExtractor::Result PackageTreeWriter::run(archive* reader)
{
    for (;;) {
        if (cancelled()) {
            return m_result;
        }
        archive_entry* member = nullptr;
        const int status = archive_read_next_header(reader, &member);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // A warning (a name in a character set this system cannot show, say) still gives a
        // usable member; anything worse means the data cannot be trusted from here on.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            fail(treeText("The package's data is damaged (%1).").arg(treeArchiveError(reader)));
            return m_result;
        }
        if (!entry(reader, member)) {
            return m_result;
        }
    }
    m_result.status = DebPackageExtractor::Status::Unpacked;
    return m_result;
}

bool PackageTreeWriter::entry(archive* reader, archive_entry* member)
{
    if (++m_result.members > DebPackageExtractor::MemberCap) {
        return fail(treeText("The package holds more than %1 members, more than a tool may have.")
                .arg(DebPackageExtractor::MemberCap));
    }
    const char* rawName = archive_entry_pathname(member);
    if (!rawName || !*rawName) {
        return fail(treeText("A member of the package has no name that can be read."));
    }
    const QByteArray name(rawName);
    if (name.startsWith('/')) {
        return fail(treeText("The member %1 has an absolute path; a package may only name files inside its own folder.")
                .arg(nameText(name)));
    }
    if (hasParentStep(name)) {
        return fail(treeText("The member %1 points outside the install folder.").arg(nameText(name)));
    }
    const QList<QByteArray> steps = stepsOf(name);
    const bool regular = archive_entry_filetype(member) == AE_IFREG && !archive_entry_hardlink(member);
    // Bytes after a folder or a link would be decompressed only to be skipped: a few hundred
    // compressed bytes could keep the reader busy for minutes.
    if (!regular && archive_entry_size(member) > 0) {
        return fail(treeText("The member %1 is a folder or a link that claims to hold data.").arg(nameText(name)));
    }
    if (const char* hardLink = archive_entry_hardlink(member)) {
        return makeHardLink(steps, name, QByteArray(hardLink));
    }
    switch (archive_entry_filetype(member)) {
    case AE_IFREG:
        return writeFile(reader, member, steps, name);
    case AE_IFDIR:
        return makeFolder(steps, name);
    case AE_IFLNK: {
        const char* target = archive_entry_symlink(member);
        return makeSymbolicLink(steps, name, QByteArray(target ? target : ""));
    }
    default:
        // Devices, fifos and sockets have no place in an unpacked tool.
        return fail(treeText("The member %1 is a device, fifo or socket, which a tool package may not hold.")
                .arg(nameText(name)));
    }
}

FileHandle PackageTreeWriter::openFolder(int parent, const QByteArray& name, bool create, const QByteArray& member)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.constData(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(parent, name.constData(), 0755) != 0 && errno != EEXIST) {
            fail(treeText("The folder for %1 could not be created (%2).").arg(nameText(member), systemError()));
            return {};
        }
        fd = ::openat(parent, name.constData(), flags);
    }
    if (fd < 0) {
        // A link or a file where a folder belongs: following it could leave the install folder.
        fail(treeText("The member %1 lies under something that is not a folder (%2).").arg(nameText(member), systemError()));
        return {};
    }
    return FileHandle(fd);
}

FileHandle PackageTreeWriter::openParent(const QList<QByteArray>& steps, bool create, const QByteArray& member)
{
    FileHandle current(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        fail(treeText("The install folder could not be opened (%1).").arg(systemError()));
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
bool PackageTreeWriter::makeRoom(int parent, const QByteArray& name, const QByteArray& member)
{
    if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) {
        return fail(treeText("The member %1 could not replace what is already there (%2).").arg(nameText(member), systemError()));
    }
    return true;
}

bool PackageTreeWriter::writeFile(
    archive* reader, archive_entry* member, const QList<QByteArray>& steps, const QByteArray& name)
{
    if (steps.isEmpty()) {
        return fail(treeText("The package holds a file without a name."));
    }
    const qint64 size = archive_entry_size_is_set(member) ? qint64(archive_entry_size(member)) : -1;
    if (size < 0) {
        return fail(treeText("The member %1 has no size that can be read.").arg(nameText(name)));
    }
    if (size > m_cap - m_result.bytes) {
        return fail(treeText("The package unpacks to more than %1 bytes, more than a tool may take.").arg(m_cap));
    }
    FileHandle parent = openParent(steps, true, name);
    if (!parent.valid()) {
        return false;
    }
    const QByteArray& leaf = steps.constLast();
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Permission bits only: no set-user-id, set-group-id or sticky bit from a download.
    const mode_t permissions = mode_t(archive_entry_perm(member)) & 0777;
    FileHandle file(::openat(parent.get(), leaf.constData(), flags, permissions));
    if (!file.valid() && errno == EEXIST) {
        if (!makeRoom(parent.get(), leaf, name)) {
            return false;
        }
        file = FileHandle(::openat(parent.get(), leaf.constData(), flags, permissions));
    }
    if (!file.valid()) {
        return fail(treeText("The file %1 could not be created (%2).").arg(nameText(name), systemError()));
    }
    // Reserving the whole size first (as dpkg does) spares the file system a block
    // reservation per page while the bytes come in; where that is not supported, the
    // bytes are written all the same.
    if (size > 0) {
        ::fallocate(file.get(), 0, 0, off_t(size));
    }
    if (!copyData(reader, file.get(), size, name)) {
        return false;
    }
    const time_t mtime = archive_entry_mtime(member);
    const timespec times[2] = { { mtime, 0 }, { mtime, 0 } };
    ::futimens(file.get(), times);
    if (!file.close()) {
        return fail(treeText("The file %1 could not be written (%2).").arg(nameText(name), systemError()));
    }
    m_result.bytes += size;
    return true;
}

// The blocks libarchive hands over point into the mapped package when the data is not
// compressed, so those bytes pass through no buffer of this process. The file's disk writes
// start while it is copied: the sync that follows the unpacking then finds most of it written
// already instead of starting on all of it.
bool PackageTreeWriter::copyData(archive* reader, int file, qint64 size, const QByteArray& name)
{
    DiskWriteback writeback(file);
    qint64 end = 0;
    for (;;) {
        if (cancelled()) {
            return false;
        }
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &length, &offset);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            return fail(treeText("The package's data is damaged at %1 (%2).").arg(nameText(name), treeArchiveError(reader)));
        }
        if (offset < 0 || offset > size || qint64(length) > size - offset) {
            return fail(treeText("The member %1 holds more bytes than its header gives.").arg(nameText(name)));
        }
        if (!writeAt(file, static_cast<const char*>(block), qint64(length), offset, writeback)) {
            return fail(treeText("The file %1 could not be written (%2).").arg(nameText(name), systemError()));
        }
        end = qMax(end, offset + qint64(length));
    }
    writeback.finish();
    // A sparse member may end in a hole.
    if (end < size && ::ftruncate(file, off_t(size)) != 0) {
        return fail(treeText("The file %1 could not be written (%2).").arg(nameText(name), systemError()));
    }
    return true;
}

bool PackageTreeWriter::makeFolder(const QList<QByteArray>& steps, const QByteArray& name)
{
    if (steps.isEmpty()) {
        return true; // the install folder itself
    }
    FileHandle parent = openParent(steps, true, name);
    return parent.valid() && openFolder(parent.get(), steps.constLast(), true, name).valid();
}

bool PackageTreeWriter::makeSymbolicLink(const QList<QByteArray>& steps, const QByteArray& name, const QByteArray& target)
{
    if (steps.isEmpty()) {
        return fail(treeText("The link %1 of the package has no name.").arg(nameText(name)));
    }
    if (!linkStaysInside(steps, target)) {
        return fail(treeText("The link %1 points outside the install folder (to %2).").arg(nameText(name), nameText(target)));
    }
    FileHandle parent = openParent(steps, true, name);
    if (!parent.valid()) {
        return false;
    }
    const QByteArray& leaf = steps.constLast();
    if (!makeRoom(parent.get(), leaf, name)) {
        return false;
    }
    if (::symlinkat(target.constData(), parent.get(), leaf.constData()) != 0) {
        return fail(treeText("The link %1 could not be created (%2).").arg(nameText(name), systemError()));
    }
    return true;
}

// A hard link names an earlier member: the same rules as for member names keep it inside.
bool PackageTreeWriter::makeHardLink(const QList<QByteArray>& steps, const QByteArray& name, const QByteArray& target)
{
    const QList<QByteArray> targetSteps = stepsOf(target);
    if (steps.isEmpty() || target.startsWith('/') || hasParentStep(target) || targetSteps.isEmpty()) {
        return fail(treeText("The hard link %1 points outside the install folder (to %2).").arg(nameText(name), nameText(target)));
    }
    FileHandle parent = openParent(steps, true, name);
    if (!parent.valid()) {
        return false;
    }
    FileHandle targetParent = openParent(targetSteps, false, name);
    if (!targetParent.valid()) {
        return false;
    }
    const QByteArray& leaf = steps.constLast();
    if (!makeRoom(parent.get(), leaf, name)) {
        return false;
    }
    if (::linkat(targetParent.get(), targetSteps.constLast().constData(), parent.get(), leaf.constData(), 0) != 0) {
        return fail(treeText("The link %1 could not be created (%2).").arg(nameText(name), systemError()));
    }
    return true;
}
