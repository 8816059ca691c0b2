#pragma once

#include "platform/durablefilebatch.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

// Files that only their owner may read: written whole or not at all, durable once reported
// written (see SavedFile), and never overwritten when they cannot be read but moved aside for
// the user to recover.
class PrivateFile
{
public:
    // Writes through a temporary file and a rename, with mode 0600; creates the folder.
    static bool write(const QString& path, const QByteArray& data, QString* errorText = nullptr);
    // The same, with the content written by writeContent in as many pieces as it likes (a large
    // file need not be put together in memory first); false from it abandons the write. check
    // lets tests make a step fail as a disk error would.
    static bool write(const QString& path, const std::function<bool(QIODevice& file)>& writeContent,
        QString* errorText = nullptr, const DurableFileBatch::StepCheck& check = {});
    // Renames path to path + ".unreadable-yyyyMMdd-HHmmss" (plus a counter when taken).
    // Returns the new path, or empty text when the rename failed.
    static QString setAside(const QString& path, QString* errorText = nullptr);
};
