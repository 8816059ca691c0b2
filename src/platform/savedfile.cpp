/*
 * Replaces a file through QSaveFile in a fixed order: folder, temporary file, permissions,
 * content, commit, folder flush. The overload for bytes in memory passes a small writer to the
 * callback version, so both take the same path. Failures leave through one lambda that fills the
 * optional error text.
 */
#include "platform/savedfile.h"

#include "platform/disksync.h"

#include <QFileInfo>
#include <QSaveFile>

bool SavedFile::write(const QString& path, const std::function<bool(QIODevice& file)>& writeContent,
    Access access, QString* errorText, const DurableFileBatch::StepCheck& check)
{
    using Step = DurableFileBatch::Step;
    const auto fail = [errorText](const QString& text) {
        if (errorText) {
            *errorText = text;
        }
        return false;
    };
    const QString folder = QFileInfo(path).absolutePath();
    QString folderError;
    if (!DiskSync::makePath(folder, &folderError)) {
        return fail(folderError);
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return fail(QStringLiteral("%1 could not be opened for writing: %2.").arg(path, file.errorString()));
    }
    // Restricted before anything secret is in it.
    if (access == Access::OwnerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return fail(QStringLiteral("%1 could not be made readable by its owner alone.").arg(path));
    }
    if ((check && !check(Step::Write, path)) || !writeContent(file)) {
        // Read before cancelWriting(), so the message carries the state the failed write left.
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(QStringLiteral("%1 could not be written: %2.").arg(path, reason));
    }
    // commit() flushes the content to the disk before its rename.
    if ((check && (!check(Step::Flush, path) || !check(Step::Rename, path))) || !file.commit()) {
        // Flush and Rename are both asked before commit(), which does the two in one call;
        // refusing either leaves the old file in place.
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(QStringLiteral("%1 could not be put in place: %2.").arg(path, reason));
    }
    // The rename is done by now, so there is nothing to cancel and a failure is only reported.
    if ((check && !check(Step::FlushFolder, folder)) || !DiskSync::syncFolder(folder)) {
        return fail(QStringLiteral("The folder of %1 could not be flushed to the disk.").arg(path));
    }
    return true;
}

bool SavedFile::write(const QString& path, const QByteArray& bytes, Access access, QString* errorText)
{
    // Comparing with the size catches an error (-1) and a short write alike; an empty array gives
    // 0 == 0 and produces an empty file.
    return write(path, [&bytes](QIODevice& file) { return file.write(bytes) == bytes.size(); }, access, errorText);
}
