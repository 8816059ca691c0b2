#pragma once

#include <QString>

#include <atomic>

// Unpacks the files of a Debian package (the "data.tar" member of its ar archive) into a
// folder, as "dpkg-deb -x" does, without running anything of the package and without the
// three-process pipeline dpkg-deb builds for it: an uncompressed member's files are copied
// inside the kernel straight out of the package file, a gzip member is inflated with zlib.
// Other compressions are reported as Unsupported and left to dpkg-deb by the caller.
//
// Only ever given a package whose SHA-256 already matched its signed value. Even so nothing
// lands outside the folder:
//   - leading "/" of member names are dropped (as tar does); a ".." refuses the package;
//   - every folder on the way is opened without following links, so a link in the package
//     can never redirect a later member;
//   - device files and fifos are skipped, set-user-id, set-group-id and sticky bits dropped,
//     owners not changed;
//   - the unpacked bytes and the number of members are capped, so a small compressed member
//     cannot fill the disk.
// Files are not synced here, only their writes to the disk started as they are copied: the
// caller syncs the finished folder as a whole before it renames it into place and records it.
class DebPackageExtractor
{
public:
    enum class Status { Unpacked, Unsupported, Failed, Cancelled };

    struct Result
    {
        Status status = Status::Failed;
        QString error;
        qint64 bytes = 0;
        int members = 0;
    };

    static constexpr qint64 DefaultUnpackedCap = 1024LL * 1024 * 1024;
    static constexpr int MemberCap = 100000;

    // The destination folder must exist. cancelled, when given, is checked between pieces of
    // work; a cancelled or failed run leaves what it wrote for the caller to remove.
    static Result extract(const QString& packagePath, const QString& destination,
        const std::atomic_bool* cancelled = nullptr, qint64 unpackedCap = DefaultUnpackedCap);
};
