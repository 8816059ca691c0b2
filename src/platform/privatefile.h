#pragma once

#include <QByteArray>
#include <QString>

// Files that only their owner may read: written whole or not at all, and never overwritten
// when they cannot be read but moved aside for the user to recover.
class PrivateFile
{
public:
    // Writes through a temporary file and a rename, with mode 0600; creates the folder.
    static bool write(const QString& path, const QByteArray& data, QString* errorText = nullptr);
    // Renames path to path + ".unreadable-yyyyMMdd-HHmmss" (plus a counter when taken).
    // Returns the new path, or empty text when the rename failed.
    static QString setAside(const QString& path, QString* errorText = nullptr);
};
