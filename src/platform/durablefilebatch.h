#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QThreadPool;

// Files written together so that each one is durable before anybody is told it is there, and
// whole whatever happens: each is written to a temporary file beside it and flushed to the
// disk (all of them at once, on a pool, so they wait on the disk together), then each is put
// in place by a rename, then each folder is flushed once so that the renames survive a crash
// too. A crash at any point leaves the old file or the new one, never part of either; a file
// counts as written only after its folder was flushed. The files are the user's own (mode 0600).
class DurableFileBatch
{
public:
    DurableFileBatch() = delete;

    struct File
    {
        QString path;
        // Makes the content, on the thread that writes the file.
        std::function<QByteArray()> content;
    };

    // The steps a file goes through, in this order (the folder's flush after every rename into it).
    enum class Step { Write, Flush, Rename, FlushFolder };
    // Asked before each step, with the file's path (the folder's for FlushFolder), from any
    // thread; false makes the step fail as a disk error would. For tests.
    using StepCheck = std::function<bool(Step step, const QString& path)>;

    // Writes files whose paths differ, creating their folders; for each, whether it is in place
    // and durable. *errors gets one complete sentence for each failure. The temporary files are
    // made here, and each stays open until it is flushed: a batch is some hundreds of files at
    // most. They are written on pool (which must not be the one the caller runs on), or here
    // without one.
    static QList<bool> write(const QList<File>& files, QThreadPool* pool, QStringList* errors = nullptr,
        const StepCheck& check = {});
};
