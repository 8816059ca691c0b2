#pragma once

#include <QString>

// Makes written files survive a power loss before anything names them. A rename makes a
// finished folder visible at once, but its files' contents may still sit in memory for half
// a minute: a state file that names the folder and reaches the disk first would then name
// files that come back empty or cut after a crash.
class DiskSync
{
public:
    DiskSync() = delete;

    // How deep below the root folders are followed; deeper ones are an error.
    static constexpr int MaximumDepth = 64;

    // Every regular file and folder below root, and root itself, reaches the disk. Links are
    // neither followed nor synced on their own (they live in their folder's entries). False,
    // with a complete sentence in errorText when given, when anything could not be opened or
    // synced.
    static bool syncTree(const QString& root, QString* errorText = nullptr);

    // The folder's entries reach the disk: what was created in it, renamed into or out of it.
    static bool syncFolder(const QString& folder, QString* errorText = nullptr);

    // Creates the folder and whatever is missing above it, and brings the name of each folder
    // it created to the disk: a file flushed into a new folder is lost with the folder when
    // the folder's own entry is not.
    static bool makePath(const QString& folder, QString* errorText = nullptr);
};
