#include "disksync.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An open descriptor, closed when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    { }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

QString tr(const char* text)
{
    return QCoreApplication::translate("DiskSync", text);
}

bool fail(QString* errorText, const QString& text)
{
    if (errorText) {
        *errorText = text;
    }
    return false;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool syncDescriptor(int fd)
{
    // A file system that cannot sync (some virtual ones) has nothing to lose in a power loss.
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

const int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool syncBelow(int folder, const QString& path, int depth, QString* errorText)
{
    if (depth > DiskSync::MaximumDepth) {
        return fail(errorText, tr("The folder %1 is nested too deeply to be synced to disk.").arg(path));
    }
    // The listing gets a descriptor of its own, which closedir() closes.
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!listing) {
        const QString reason = systemError();
        if (listed >= 0) {
            ::close(listed);
        }
        return fail(errorText, tr("The folder %1 could not be read to sync it to disk (%2).").arg(path, reason));
    }
    ::rewinddir(listing);
    bool synced = true;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status;
            if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                type = DT_UNKNOWN;
            } else if (S_ISDIR(status.st_mode)) {
                type = DT_DIR;
            } else if (S_ISREG(status.st_mode)) {
                type = DT_REG;
            }
        }
        const QString childPath = path + QLatin1Char('/') + QFile::decodeName(name);
        if (type == DT_DIR) {
            const Descriptor child(::openat(folder, name, FolderFlags));
            if (!child.valid()) {
                synced = fail(errorText, tr("The folder %1 could not be opened to sync it to disk (%2).").arg(childPath, systemError()));
            } else if (!syncBelow(child.get(), childPath, depth + 1, errorText)) {
                synced = false;
            } else if (!syncDescriptor(child.get())) {
                synced = fail(errorText, tr("The folder %1 could not be synced to disk (%2).").arg(childPath, systemError()));
            }
        } else if (type == DT_REG) {
            const Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            // A file its owner may not read (mode 0111, say) cannot be opened to be synced; it
            // is left to the system's own writeback rather than failing the whole tree.
            if (!file.valid() && errno == EACCES) {
                errno = 0;
                continue;
            }
            if (!file.valid() || !syncDescriptor(file.get())) {
                synced = fail(errorText, tr("The file %1 could not be synced to disk (%2).").arg(childPath, systemError()));
            }
        }
        if (!synced) {
            break;
        }
        errno = 0;
    }
    if (synced && errno != 0) {
        synced = fail(errorText, tr("The folder %1 could not be read to sync it to disk (%2).").arg(path, systemError()));
    }
    ::closedir(listing);
    return synced;
}

} // namespace

bool DiskSync::syncTree(const QString& root, QString* errorText)
{
    const Descriptor folder(::open(QFile::encodeName(root).constData(), FolderFlags));
    if (!folder.valid()) {
        return fail(errorText, tr("The folder %1 could not be opened to sync it to disk (%2).").arg(root, systemError()));
    }
    if (!syncBelow(folder.get(), root, 0, errorText)) {
        return false;
    }
    if (!syncDescriptor(folder.get())) {
        return fail(errorText, tr("The folder %1 could not be synced to disk (%2).").arg(root, systemError()));
    }
    return true;
}

bool DiskSync::syncFolder(const QString& folder, QString* errorText)
{
    const Descriptor descriptor(::open(QFile::encodeName(folder).constData(), FolderFlags));
    if (!descriptor.valid()) {
        return fail(errorText, tr("The folder %1 could not be opened to sync it to disk (%2).").arg(folder, systemError()));
    }
    if (!syncDescriptor(descriptor.get())) {
        return fail(errorText, tr("The folder %1 could not be synced to disk (%2).").arg(folder, systemError()));
    }
    return true;
}

bool DiskSync::makePath(const QString& folder, QString* errorText)
{
    const QString target = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QStringList missing;
    for (QString probe = target; !QFileInfo::exists(probe);) {
        missing.prepend(probe);
        const QString parent = QFileInfo(probe).absolutePath();
        if (parent == probe) {
            break;
        }
        probe = parent;
    }
    if (!QDir().mkpath(target)) {
        return fail(errorText, tr("The folder %1 could not be created.").arg(target));
    }
    // Outermost first, so that no folder's name is on the disk before its parent's.
    for (const QString& created : std::as_const(missing)) {
        if (!syncFolder(QFileInfo(created).absolutePath(), errorText)) {
            return false;
        }
    }
    return true;
}
