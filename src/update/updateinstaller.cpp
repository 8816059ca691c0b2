/*
 * Replaces the files of an installation as one step that either completes or is undone, even
 * across a crash. install stages and checks copies in a work folder under the root, then renames
 * the old files to a backup and the staged ones into place. A journal in the same folder marks the
 * phase: "swapping" means the old version must come back, "committed" means the new one stands.
 * rollBack undoes swaps from what it finds on disk, and recover applies it after an interruption.
 * The work folder may be deleted only when neither version needs it any more.
 */
#include "update/updateinstaller.h"

#include "update/versionmanager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const char* const s_journalName = "journal.json";
const char* const s_stagingName = "staging";
const char* const s_backupName = "backup";

// Returns false so that a caller can report and leave in one statement; the text is logged even
// when errorText is null.
bool setError(QString* errorText, const QString& text)
{
    if (errorText) {
        *errorText = text;
    }
    qWarning().noquote() << "[UpdateInstaller]" << text;
    return false;
}

bool ensureParent(const QString& path)
{
    return QDir().mkpath(QFileInfo(path).absolutePath());
}

// A value that is not an array gives an empty list, and an element that is not a string becomes an
// empty string.
QStringList toStringList(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& element : value.toArray()) {
        list.append(element.toString());
    }
    return list;
}

} // namespace

UpdateInstaller::UpdateInstaller(const QString& installationDirectory)
    : m_root(QDir(installationDirectory).absolutePath())
{
}

// An empty name gives the work folder itself, with a trailing slash.
QString UpdateInstaller::workPath(const QString& name) const
{
    return m_root + QLatin1Char('/') + QLatin1String(WorkFolderName) + QLatin1Char('/') + name;
}

// Judges the text alone, without looking at the disk. "lib/a.txt" passes; "/a", "a//b", "a/" and
// "a/../b" do not, since a doubled or trailing slash yields an empty part. The work folder is
// barred as first part so that no item can overwrite the journal or the backups.
bool UpdateInstaller::isSafeRelativePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
        || path.contains(QLatin1Char(':')) || path.contains(QChar(0))) {
        return false;
    }
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            return false;
        }
    }
    return parts.first() != QLatin1String(WorkFolderName);
}

bool UpdateInstaller::writeJournal(const QString& state, const QStringList& files, const QStringList& newFiles)
{
    // QSaveFile replaces the old journal only on commit, so a crash while "committed" is being
    // written leaves the "swapping" journal whole and the update is undone.
    QSaveFile journal(workPath(QLatin1String(s_journalName)));
    const QJsonObject object {
        { QStringLiteral("state"), state },
        { QStringLiteral("files"), QJsonArray::fromStringList(files) },
        { QStringLiteral("newFiles"), QJsonArray::fromStringList(newFiles) },
    };
    return journal.open(QIODevice::WriteOnly) && journal.write(QJsonDocument(object).toJson()) >= 0
        && journal.commit();
}

bool UpdateInstaller::install(const QList<Item>& items, const QByteArray& sidecarBytes, QString* errorText)
{
    // Must come first: the work folder is cleared below, and after an interrupted swap it may hold
    // the only copies of the old files.
    if (!recover()) {
        return setError(errorText, QStringLiteral("An earlier interrupted update could not be undone."));
    }
    const QFileInfo rootInfo(m_root);
    if (!rootInfo.isDir() || !QDir().mkpath(workPath(QString())) || !QFileInfo(workPath(QString())).isWritable()) {
        return setError(errorText,
            QStringLiteral("The installation folder %1 is read-only, so the update cannot be installed. "
                           "Install it with an account that may write there.")
                .arg(m_root));
    }
    removeWorkFolder();
    // Also brings back the work folder just removed, which the sidecar and the journal need
    // because QSaveFile creates no folders.
    QDir().mkpath(workPath(QLatin1String(s_stagingName)));

    QList<Item> all = items;
    if (!sidecarBytes.isEmpty()) {
        const QString sidecarSource = workPath(QStringLiteral("sidecar.json"));
        QSaveFile sidecar(sidecarSource);
        if (!sidecar.open(QIODevice::WriteOnly) || sidecar.write(sidecarBytes) < 0 || !sidecar.commit()) {
            removeWorkFolder();
            return setError(errorText, QStringLiteral("The release description could not be written."));
        }
        // As an ordinary item the sidecar is staged, swapped and rolled back together with the
        // files it describes. Being last in the list, it is swapped last.
        all.append(Item { QLatin1String(VersionManager::SidecarFileName), sidecarSource,
            VersionManager::generateFileHash(sidecarSource), false });
    }

    // 1. Stage and check every file; the installation is not touched yet.
    QStringList files;
    QStringList newFiles;
    for (const Item& item : all) {
        // A repeated name would fail in the swap, where its backup path would already be taken;
        // here it is refused before anything is moved.
        if (!isSafeRelativePath(item.relativePath) || files.contains(item.relativePath)) {
            removeWorkFolder();
            return setError(errorText, QStringLiteral("The update names an invalid file: %1").arg(item.relativePath));
        }
        const QString staged = workPath(QLatin1String(s_stagingName)) + QLatin1Char('/') + item.relativePath;
        const QString target = m_root + QLatin1Char('/') + item.relativePath;
        // QFile::copy does not overwrite, so anything at the staged path has to go first.
        QFile::remove(staged);
        if (!ensureParent(staged) || !QFile::copy(item.sourcePath, staged)) {
            removeWorkFolder();
            return setError(errorText, QStringLiteral("The file %1 could not be staged.").arg(item.relativePath));
        }
        // The hash is taken of the staged copy, not the source, so it also catches a copy gone
        // wrong and covers the very bytes that will be renamed into place.
        if (VersionManager::generateFileHash(staged) != item.sha256) {
            removeWorkFolder();
            return setError(
                errorText, QStringLiteral("The file %1 does not match its checksum; nothing was installed.").arg(item.relativePath));
        }
        const QFileInfo existing(target);
        // The default for a new file is rw-r--r--, and executable raises it to rwxr-xr-x. A file
        // being replaced passes on its own permissions instead, and the executable flag is then
        // ignored.
        QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
            | QFileDevice::ReadOther;
        if (existing.exists()) {
            // Renaming needs write access to the folder, not just the file, so the folder is
            // tested while backing out is still free.
            if (!existing.isFile() || !QFileInfo(existing.absolutePath()).isWritable()) {
                removeWorkFolder();
                return setError(errorText,
                    QStringLiteral("The file %1 of the installation cannot be replaced (read-only installation).")
                        .arg(item.relativePath));
            }
            permissions = QFile(target).permissions();
        } else {
            if (item.executable) {
                permissions |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
            }
            newFiles.append(item.relativePath);
        }
        QFile::setPermissions(staged, permissions);
        files.append(item.relativePath);
    }

    // 2. Swap by rename, old files to the backup; any failure undoes every swap.
    if (!writeJournal(QStringLiteral("swapping"), files, newFiles)) {
        removeWorkFolder();
        return setError(errorText, QStringLiteral("The update journal could not be written; nothing was installed."));
    }
    for (const QString& file : files) {
        const QString target = m_root + QLatin1Char('/') + file;
        const QString staged = workPath(QLatin1String(s_stagingName)) + QLatin1Char('/') + file;
        const QString backup = workPath(QLatin1String(s_backupName)) + QLatin1Char('/') + file;
        bool moved = true;
        if (!newFiles.contains(file)) {
            // The old file must leave first because QFile::rename does not overwrite. A crash
            // between the two renames leaves no target but a backup, which rollBack puts back.
            moved = ensureParent(backup) && QFile::rename(target, backup);
        } else {
            moved = ensureParent(target);
        }
        moved = moved && QFile::rename(staged, target);
        if (!moved) {
            // The full list is passed, including files not reached yet; rollBack tells them apart.
            rollBack(files, newFiles);
            removeWorkFolder();
            return setError(errorText,
                QStringLiteral("The file %1 could not be replaced; the previous version was restored.").arg(file));
        }
    }
    // This is the point of no return: a crash before the commit brings back the old version, one
    // after it leaves only the work folder to clear.
    if (!writeJournal(QStringLiteral("committed"), files, newFiles)) {
        rollBack(files, newFiles);
        removeWorkFolder();
        return setError(errorText, QStringLiteral("The update could not be committed; the previous version was restored."));
    }
    removeWorkFolder();
    qInfo().noquote() << "[UpdateInstaller] Installed" << files.size() << "files into" << m_root;
    return true;
}

// Works out each file's progress from the disk. Say a was replaced, b is new and swapped in, and c
// is an existing file not reached: a has a backup and is restored, b has neither backup nor staged
// copy and is removed, c has no backup and is left alone. A second run after an interrupted one is
// harmless, as a restored file no longer has a backup.
void UpdateInstaller::rollBack(const QStringList& files, const QStringList& newFiles)
{
    for (const QString& file : files) {
        const QString target = m_root + QLatin1Char('/') + file;
        const QString backup = workPath(QLatin1String(s_backupName)) + QLatin1Char('/') + file;
        const QString staged = workPath(QLatin1String(s_stagingName)) + QLatin1Char('/') + file;
        if (QFileInfo::exists(backup)) {
            // The new file is removed first, as the rename back would fail on an existing target.
            QFile::remove(target);
            QFile::rename(backup, target);
        } else if (newFiles.contains(file) && !QFileInfo::exists(staged)) {
            // Swapped in where no file was before: not part of the old version.
            QFile::remove(target);
        }
        if (newFiles.contains(file)) {
            // So are the folders made for it, once empty: the old tree comes back as it was.
            const QString folder = QFileInfo(file).path();
            // A file at the top level has the path "." and no folder to remove. For "a/b/c.txt",
            // rmpath tries a/b and then a, stopping at the first that is not empty.
            if (folder != QLatin1String(".")) {
                QDir(m_root).rmpath(folder);
            }
        }
    }
}

// Returns false only when a journal exists but cannot be opened, and install then refuses to go
// on. report is set only if a journal was found, so it stays untouched after an ordinary start.
bool UpdateInstaller::recover(QString* report)
{
    const QString journalPath = workPath(QLatin1String(s_journalName));
    QFile journal(journalPath);
    if (!journal.exists()) {
        if (QFileInfo::exists(workPath(QString()))) {
            removeWorkFolder(); // staging left before any swap began: the installation is old
        }
        return true;
    }
    if (!journal.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QJsonObject object = QJsonDocument::fromJson(journal.readAll()).object();
    // Closed before the work folder is removed, since Windows does not delete a file that is still
    // open.
    journal.close();
    const QString state = object.value(QLatin1String("state")).toString();
    if (state == QLatin1String("swapping")) {
        QStringList files;
        for (const QString& file : toStringList(object.value(QLatin1String("files")))) {
            // Names read back from the journal are tested again because rollBack deletes and
            // renames at these paths.
            if (isSafeRelativePath(file)) {
                files.append(file);
            }
        }
        rollBack(files, toStringList(object.value(QLatin1String("newFiles"))));
        if (report) {
            *report = QStringLiteral("An interrupted update was undone; the previous version is in place.");
        }
    } else if (report) {
        *report = QStringLiteral("An interrupted update was completed.");
    }
    removeWorkFolder();
    qInfo().noquote() << "[UpdateInstaller] Recovered an interrupted update (" << state << ")";
    return true;
}

// Deletes the staged files, the backups and the journal together, so during a swap it may run only
// after rollBack or the "committed" journal. A failure to delete is not reported.
void UpdateInstaller::removeWorkFolder()
{
    QDir(workPath(QString())).removeRecursively();
}
