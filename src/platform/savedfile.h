#pragma once

#include "platform/durablefilebatch.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

// One file replaced whole, written in as many pieces as its writer likes: the content goes to
// a temporary file beside it and to the disk, a rename puts it in place, and the folder is
// flushed after the rename, so that a file reported written is still there, whole, after a
// crash or a power loss. A failure leaves the old file and nothing beside it (except when only
// the folder's flush failed: the new file is then in place, but not known to be durable).
class SavedFile
{
public:
    SavedFile() = delete;

    enum class Access {
        OwnerOnly, // mode 0600, set before any content is written
        Default // as the process's umask leaves it (a file the user exports to a folder they chose)
    };

    // Creates the folder when needed (durably too). False from writeContent abandons the write.
    // False with *errorText (a complete sentence) when the file is not known to be written and
    // durable. check is asked before each step, as DurableFileBatch asks it; for tests.
    static bool write(const QString& path, const std::function<bool(QIODevice& file)>& writeContent, Access access,
        QString* errorText = nullptr, const DurableFileBatch::StepCheck& check = {});
    // The same for content already in memory.
    static bool write(const QString& path, const QByteArray& bytes, Access access, QString* errorText = nullptr);
};
