#pragma once

#include "overlay/debpackageextractor.h"
#include "overlay/filehandle.h"

#include <QByteArray>
#include <QList>

#include <atomic>

class PackageMemberStream;

// Writes the members of a tar stream into a folder (given as an open descriptor), by the
// rules DebPackageExtractor promises: nothing outside the folder, no link followed, no
// devices, no special permission bits, and a cap on the bytes and the members.
class TarExtraction
{
public:
    TarExtraction(int root, const std::atomic_bool* cancelled, qint64 cap)
        : m_root(root)
        , m_cancelled(cancelled)
        , m_cap(cap)
    { }

    DebPackageExtractor::Result run(PackageMemberStream& stream);

private:
    bool fail(const QString& error);
    bool entry(PackageMemberStream& stream, const char* header);
    bool readText(PackageMemberStream& stream, qint64 size, qint64 cap, QByteArray* text);
    bool readExtendedHeader(PackageMemberStream& stream, qint64 size);
    FileHandle openFolder(int parent, const QByteArray& name, bool create, const QByteArray& member);
    FileHandle openParent(const QList<QByteArray>& steps, bool create, const QByteArray& member);
    bool makeRoom(int parent, const QByteArray& name, const QByteArray& member);
    bool writeFile(PackageMemberStream& stream, const QList<QByteArray>& steps, const QByteArray& member, qint64 size,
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

