#include "debpackageextractor.h"

#include "overlay/filehandle.h"
#include "overlay/packagememberstream.h"
#include "overlay/tarextraction.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QList>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("DebPackageExtractor", text);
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
        result.error = tr("the package could not be opened (%1)").arg(qt_error_string(errno));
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
        result.error = tr("the install folder could not be opened (%1)").arg(qt_error_string(errno));
        return result;
    }
    PackageMemberStream stream(package.get(), data->offset, data->size,
        data->name == "data.tar" ? PackageMemberStream::Compression::None : PackageMemberStream::Compression::Gzip);
    return TarExtraction(root.get(), cancelled, unpackedCap).run(stream);
}
