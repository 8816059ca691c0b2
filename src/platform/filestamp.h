#pragma once

#include <QString>
#include <QtGlobal>

// What a file's directory entry says of its contents without opening it: whether it is a
// regular file, its size and its modification time to the nanosecond the file system keeps.
// Caches of what a file holds compare stamps to know whether the file changed since it was
// read.
struct FileStamp
{
    bool isFile = false;
    qint64 size = -1;
    qint64 modifiedNs = 0; // nanoseconds since the epoch

    static FileStamp of(const QString& path);

    bool operator==(const FileStamp& other) const = default;
};
