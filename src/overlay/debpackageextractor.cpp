#include "debpackageextractor.h"

#include "overlay/filehandle.h"
#include "overlay/packagetreewriter.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString packageText(const char* source)
{
    return QCoreApplication::translate("DebPackageExtractor", source);
}

QString packageArchiveError(archive* reader)
{
    const char* message = archive_error_string(reader);
    return message ? QString::fromUtf8(message) : packageText("no reason given");
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The package file mapped into memory for as long as it is read.
class MappedPackage
{
public:
    MappedPackage(int fd, qint64 size)
        : m_size(size_t(size))
        , m_data(::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0))
    { }
    ~MappedPackage()
    {
        if (valid()) {
            ::munmap(m_data, m_size);
        }
    }
    MappedPackage(const MappedPackage&) = delete;
    MappedPackage& operator=(const MappedPackage&) = delete;

    bool valid() const { return m_data != MAP_FAILED; }
    const void* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    size_t m_size;
    void* m_data;
};

// The data member's bytes for the tar reader, block by block as the package's ar reader
// hands them out (no copy: they point into the mapped package).
la_ssize_t readDataMember(archive* inner, void* outer, const void** block)
{
    auto* package = static_cast<archive*>(outer);
    size_t length = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(package, block, &length, &offset);
    if (status == ARCHIVE_EOF) {
        return 0;
    }
    if (status != ARCHIVE_OK) {
        archive_set_error(inner, EIO, "%s", archive_error_string(package));
        return -1;
    }
    return la_ssize_t(length);
}

// A tar reader over the data member with every compression dpkg-deb writes, each decoded
// inside libarchive: a package never starts an outside program.
ArchiveReader openDataMember(archive* package, QString* error)
{
    ArchiveReader reader(archive_read_new(), archive_read_free);
    if (!reader) {
        *error = packageText("The package reader could not be started.");
        return ArchiveReader(nullptr, archive_read_free);
    }
    archive_read_support_format_tar(reader.get());
    for (const auto support : { archive_read_support_filter_gzip, archive_read_support_filter_xz,
             archive_read_support_filter_lzma, archive_read_support_filter_bzip2, archive_read_support_filter_zstd }) {
        if (support(reader.get()) != ARCHIVE_OK) {
            *error = packageText("This system's libarchive cannot decompress the package's data by itself (%1).")
                         .arg(packageArchiveError(reader.get()));
            return ArchiveReader(nullptr, archive_read_free);
        }
    }
    if (archive_read_open(reader.get(), package, nullptr, readDataMember, nullptr) != ARCHIVE_OK) {
        *error = packageText("The package's data is damaged or is not a tar archive (%1).").arg(packageArchiveError(reader.get()));
        return ArchiveReader(nullptr, archive_read_free);
    }
    return reader;
}

bool isFormatTwo(archive* package)
{
    char version[2] = {};
    return archive_read_data(package, version, sizeof version) == la_ssize_t(sizeof version) && version[0] == '2'
        && version[1] == '.';
}

} // namespace

DebPackageExtractor::Result DebPackageExtractor::extract(
    const QString& packagePath, const QString& destination, const std::atomic_bool* cancelled, qint64 unpackedCap)
{
    Result result;
    const FileHandle file(::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_CLOEXEC));
    struct stat facts {};
    if (!file.valid() || ::fstat(file.get(), &facts) != 0) {
        result.error = packageText("The package could not be opened (%1).").arg(qt_error_string(errno));
        return result;
    }
    if (facts.st_size <= 0) {
        result.error = packageText("The file is not a Debian package: it is empty.");
        return result;
    }
    const MappedPackage mapped(file.get(), qint64(facts.st_size));
    if (!mapped.valid()) {
        result.error = packageText("The package could not be read (%1).").arg(qt_error_string(errno));
        return result;
    }
    const FileHandle root(
        ::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
        result.error = packageText("The install folder could not be opened (%1).").arg(qt_error_string(errno));
        return result;
    }
    ArchiveReader package(archive_read_new(), archive_read_free);
    if (!package) {
        result.error = packageText("The package reader could not be started.");
        return result;
    }
    archive_read_support_format_ar(package.get());
    if (archive_read_open_memory(package.get(), mapped.data(), mapped.size()) != ARCHIVE_OK) {
        result.error = packageText("The file is not a Debian package (%1).").arg(packageArchiveError(package.get()));
        return result;
    }
    bool dataSeen = false;
    for (int index = 0;; ++index) {
        archive_entry* member = nullptr;
        const int status = archive_read_next_header(package.get(), &member);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            result.status = Status::Failed;
            result.error = packageText("The package's archive is damaged (%1).").arg(packageArchiveError(package.get()));
            return result;
        }
        const QByteArray name(archive_entry_pathname(member) ? archive_entry_pathname(member) : "");
        if (index == 0) {
            if (name != "debian-binary" || !isFormatTwo(package.get())) {
                result.error = packageText("The file is not a Debian package of format 2.");
                return result;
            }
            continue;
        }
        if (!name.startsWith("data.tar")) {
            continue; // the control files and anything a later format adds
        }
        if (dataSeen) {
            result.status = Status::Failed;
            result.error = packageText("The package holds more than one data member.");
            return result;
        }
        dataSeen = true;
        const ArchiveReader data = openDataMember(package.get(), &result.error);
        if (!data) {
            return result;
        }
        result = PackageTreeWriter(root.get(), cancelled, unpackedCap).run(data.get());
        if (result.status != Status::Unpacked) {
            return result;
        }
    }
    if (!dataSeen) {
        result.status = Status::Failed;
        result.error = packageText("The package holds no data member.");
    }
    return result;
}
