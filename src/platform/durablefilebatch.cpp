#include "platform/durablefilebatch.h"

#include "platform/disksync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QSet>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <stdio.h>
#include <unistd.h>

namespace {

QString lastSystemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeAll(int descriptor, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, size_t(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// One file on its way: its temporary twin, and what went wrong.
struct Pending
{
    QByteArray name; // the temporary twin's; empty until made, and again once it is gone
    int descriptor = -1; // open from its making until it is flushed
    QString error;
};

// Makes the temporary twin of one file beside it, creating the folder unless it is in made.
void makeTemporary(const DurableFileBatch::File& file, QSet<QString>* made, Pending* pending)
{
    const QString folder = QFileInfo(file.path).absolutePath();
    if (!made->contains(folder)) {
        if (!QDir().mkpath(folder)) {
            pending->error = QStringLiteral("The folder %1 could not be created.").arg(folder);
            return;
        }
        made->insert(folder);
    }
    // mkstemp makes the file for its owner alone (mode 0600).
    QByteArray name = QFile::encodeName(file.path) + ".XXXXXX";
    const int descriptor = ::mkstemp(name.data());
    if (descriptor < 0) {
        pending->error = QStringLiteral("A temporary file for %1 could not be made: %2.").arg(file.path, lastSystemError());
        return;
    }
    pending->name = name;
    pending->descriptor = descriptor;
}

// Writes, flushes and closes the temporary twin; on failure nothing of it is left.
void writeTemporary(const DurableFileBatch::File& file, const DurableFileBatch::StepCheck& check, Pending* pending)
{
    bool ok = true;
    if (check && !check(DurableFileBatch::Step::Write, file.path)) {
        pending->error = QStringLiteral("%1 could not be written.").arg(file.path);
        ok = false;
    } else if (!writeAll(pending->descriptor, file.content ? file.content() : QByteArray())) {
        pending->error = QStringLiteral("%1 could not be written: %2.").arg(file.path, lastSystemError());
        ok = false;
    } else if ((check && !check(DurableFileBatch::Step::Flush, file.path)) || ::fdatasync(pending->descriptor) != 0) {
        pending->error = QStringLiteral("%1 could not be flushed to the disk.").arg(file.path);
        ok = false;
    }
    if (::close(pending->descriptor) != 0 && ok) {
        pending->error = QStringLiteral("%1 could not be closed: %2.").arg(file.path, lastSystemError());
        ok = false;
    }
    pending->descriptor = -1;
    if (!ok) {
        ::unlink(pending->name.constData());
        pending->name.clear();
    }
}

} // namespace

QList<bool> DurableFileBatch::write(
    const QList<File>& files, QThreadPool* pool, QStringList* errors, const StepCheck& check)
{
    QList<Pending> pending(files.size());
    // The temporary files are made here one after another: making a file takes its folder's
    // lock, which writers making theirs at once would only fight over.
    QSet<QString> made;
    for (qsizetype index = 0; index < files.size(); ++index) {
        makeTemporary(files.at(index), &made, &pending[index]);
    }
    // Every file is written and flushed on the pool, so their waits on the disk overlap.
    QSemaphore done;
    int started = 0;
    for (qsizetype index = 0; index < files.size(); ++index) {
        if (pending.at(index).descriptor < 0) {
            continue;
        }
        const auto job = [&files, &pending, &done, &check, index] {
            writeTemporary(files.at(index), check, &pending[index]);
            done.release();
        };
        ++started;
        if (pool) {
            pool->start(job);
        } else {
            job();
        }
    }
    done.acquire(started);

    // Only a flushed file is put in place; a folder is flushed after every rename into it.
    QList<bool> placed(files.size(), false);
    QSet<QString> folders;
    for (qsizetype index = 0; index < files.size(); ++index) {
        Pending& file = pending[index];
        if (file.name.isEmpty()) {
            continue;
        }
        const QString& path = files.at(index).path;
        if ((check && !check(Step::Rename, path))
            || ::rename(file.name.constData(), QFile::encodeName(path).constData()) != 0) {
            file.error = QStringLiteral("%1 could not be put in place.").arg(path);
            ::unlink(file.name.constData());
            continue;
        }
        placed[index] = true;
        folders.insert(QFileInfo(path).absolutePath());
    }
    QSet<QString> unflushed;
    for (const QString& folder : std::as_const(folders)) {
        if ((check && !check(Step::FlushFolder, folder)) || !DiskSync::syncFolder(folder)) {
            unflushed.insert(folder);
        }
    }
    QList<bool> written(files.size(), false);
    for (qsizetype index = 0; index < files.size(); ++index) {
        if (!placed.at(index)) {
            continue;
        }
        const QString& path = files.at(index).path;
        if (unflushed.contains(QFileInfo(path).absolutePath())) {
            pending[index].error = QStringLiteral("The folder of %1 could not be flushed to the disk.").arg(path);
            continue;
        }
        written[index] = true;
    }
    if (errors) {
        for (const Pending& file : std::as_const(pending)) {
            if (!file.error.isEmpty()) {
                errors->append(file.error);
            }
        }
    }
    return written;
}
