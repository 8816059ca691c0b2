#pragma once

#include <QString>

#include <atomic>

// Unpacks the files of a Debian package (the "data.tar" member of its ar archive) into a
// folder, as "dpkg-deb -x" does, without running anything of the package. Both archives are
// read by libarchive, so the data member may be uncompressed or compressed with gzip, xz,
// lzma, bzip2 or zstd; an uncompressed member's files are written straight from the package
// file mapped into memory.
//
// Only ever given a package whose SHA-256 already matched its signed value. Even so nothing
// lands outside the folder, and a package that tries is refused whole:
//   - absolute member names and names with a ".." step are refused;
//   - links that point outside the folder (absolute targets, or more ".." steps than the
//     link's own depth) are refused, and so are hard links to anything but an earlier member;
//   - every folder on the way is opened without following links, so a link in the package
//     can never redirect a later member;
//   - devices, fifos and sockets are refused; set-user-id, set-group-id and sticky bits are
//     dropped and owners not changed;
//   - the unpacked bytes and the number of members are capped, so a small compressed member
//     cannot fill the disk.
// Files are not synced here, only their writes to the disk started as they are copied: the
// caller syncs the finished folder as a whole before it renames it into place and records it.
class DebPackageExtractor
{
public:
    enum class Status { Unpacked, Failed, Cancelled };

    struct Result
    {
        Status status = Status::Failed;
        // A complete sentence when the package was not unpacked.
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
