#pragma once

#include "overlay/debpackageextractor.h"
#include "overlay/filehandle.h"

#include <QByteArray>
#include <QList>

#include <atomic>

struct archive;
struct archive_entry;

// Writes the members of a tar archive that libarchive reads into a folder (given as an open
// descriptor), by the rules DebPackageExtractor promises: nothing outside the folder, no link
// followed or pointing out, no devices, no special permission bits, and a cap on the bytes
// and the members. The first member that breaks a rule stops the whole run with an error.
class PackageTreeWriter
{
public:
    PackageTreeWriter(int root, const std::atomic_bool* cancelled, qint64 cap)
        : m_root(root)
        , m_cancelled(cancelled)
        , m_cap(cap)
    { }

    // Writes every member of the opened archive; the result tells how it ended.
    DebPackageExtractor::Result run(archive* reader);

private:
    bool fail(const QString& error);
    bool cancelled();
    bool entry(archive* reader, archive_entry* member);
    FileHandle openFolder(int parent, const QByteArray& name, bool create, const QByteArray& member);
    FileHandle openParent(const QList<QByteArray>& steps, bool create, const QByteArray& member);
    bool makeRoom(int parent, const QByteArray& name, const QByteArray& member);
    bool writeFile(archive* reader, archive_entry* member, const QList<QByteArray>& steps, const QByteArray& name);
    bool copyData(archive* reader, int file, qint64 size, const QByteArray& name);
    bool makeFolder(const QList<QByteArray>& steps, const QByteArray& name);
    bool makeSymbolicLink(const QList<QByteArray>& steps, const QByteArray& name, const QByteArray& target);
    bool makeHardLink(const QList<QByteArray>& steps, const QByteArray& name, const QByteArray& target);

    int m_root;
    const std::atomic_bool* m_cancelled;
    qint64 m_cap;
    DebPackageExtractor::Result m_result;
};
