#include "disksync.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The files and folders of a tree, opened while it is walked and flushed together: each
// flush waits for the disk to confirm, and one after another every small file would pay a
// journal commit and a cache flush of its own, where flushes running side by side share them.
// Nothing here orders one entry before another; every one is on the disk when flush()
// returns true.
class FlushBatch
{
public:
    // Open descriptors held at once; a larger tree is flushed in several rounds.
    static constexpr std::size_t Capacity = 256;
    static constexpr int Threads = 4;

    // Takes the descriptor; flushes the batch first when it is full.
    bool add(int fd, const QString& path, bool folder, QString* errorText)
    {
        if (m_entries.size() >= Capacity && !flush(errorText)) {
            ::close(fd);
            return false;
        }
        m_entries.push_back({ fd, path, folder });
        return true;
    }

    bool flush(QString* errorText)
    {
        std::atomic<std::size_t> next { 0 };
        std::atomic<std::size_t> firstFailed { m_entries.size() };
        std::vector<int> errors(m_entries.size(), 0);
        const auto work = [&] {
            for (std::size_t index = next++; index < m_entries.size(); index = next++) {
                if (!syncDescriptor(m_entries[index].fd)) {
                    errors[index] = errno;
                    std::size_t seen = firstFailed.load();
                    while (index < seen && !firstFailed.compare_exchange_weak(seen, index)) { }
                }
            }
        };
        std::vector<std::thread> helpers;
        const std::size_t helperCount = std::min<std::size_t>(Threads, m_entries.size()) - (m_entries.empty() ? 0 : 1);
        try {
            for (std::size_t helper = 0; helper < helperCount; ++helper) {
                helpers.emplace_back(work);
            }
        } catch (const std::system_error&) {
            // No more threads to be had: the ones there are (this one at least) do the rest.
        }
        work();
        for (std::thread& helper : helpers) {
            helper.join();
        }
        bool flushed = true;
        if (firstFailed < m_entries.size()) {
            const Entry& failed = m_entries[firstFailed];
            const QString reason = QString::fromLocal8Bit(std::strerror(errors[firstFailed]));
            flushed = fail(errorText,
                (failed.folder ? tr("The folder %1 could not be synced to disk (%2).")
                               : tr("The file %1 could not be synced to disk (%2)."))
                    .arg(failed.path, reason));
        }
        for (const Entry& entry : m_entries) {
            ::close(entry.fd);
        }
        m_entries.clear();
        return flushed;
    }

    ~FlushBatch()
    {
        for (const Entry& entry : m_entries) {
            ::close(entry.fd);
        }
    }

private:
    struct Entry
    {
        int fd;
        QString path;
        bool folder;
    };
    std::vector<Entry> m_entries;
};

// Opens every file and folder below the folder into the batch, which flushes them.
bool collectBelow(int folder, const QString& path, int depth, FlushBatch& batch, QString* errorText)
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
    bool collected = true;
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
            const int child = ::openat(folder, name, FolderFlags);
            if (child < 0) {
                collected = fail(errorText, tr("The folder %1 could not be opened to sync it to disk (%2).").arg(childPath, systemError()));
            } else if (!collectBelow(child, childPath, depth + 1, batch, errorText)) {
                ::close(child);
                collected = false;
            } else {
                collected = batch.add(child, childPath, true, errorText);
            }
        } else if (type == DT_REG) {
            const int file = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // A file its owner may not read (mode 0111, say) cannot be opened to be synced; it
            // is left to the system's own writeback rather than failing the whole tree.
            if (file < 0 && errno == EACCES) {
                errno = 0;
                continue;
            }
            if (file < 0) {
                collected = fail(errorText, tr("The file %1 could not be synced to disk (%2).").arg(childPath, systemError()));
            } else {
                collected = batch.add(file, childPath, false, errorText);
            }
        }
        if (!collected) {
            break;
        }
        errno = 0;
    }
    if (collected && errno != 0) {
        collected = fail(errorText, tr("The folder %1 could not be read to sync it to disk (%2).").arg(path, systemError()));
    }
    ::closedir(listing);
    return collected;
}

} // namespace

bool DiskSync::syncTree(const QString& root, QString* errorText)
{
    const Descriptor folder(::open(QFile::encodeName(root).constData(), FolderFlags));
    if (!folder.valid()) {
        return fail(errorText, tr("The folder %1 could not be opened to sync it to disk (%2).").arg(root, systemError()));
    }
    FlushBatch batch;
    if (!collectBelow(folder.get(), root, 0, batch, errorText) || !batch.flush(errorText)) {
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
