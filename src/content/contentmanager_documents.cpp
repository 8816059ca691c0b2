// Per user beside the pages: the profile, one content document per format, backups of all
// of it, the delayed save of a pending document, and page-name listings off the GUI thread.

#include "content/contentmanager.h"

#include "content/htmlsanitizer.h"
#include "content/jsonobjectfile.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace {

// Turns profiles and content documents into stamped JSON files and back, and builds backups and
// the delayed save on those same methods. A backup gathers its parts through the load methods and
// a restore puts them back through the save methods, so contentLoaded and contentSaved are emitted
// along the way. For the delayed save, enableAutoSave and setPendingContent must come before
// scheduleAutoSave, which otherwise does nothing; performAutoSave then writes the pending text.
// Background listings scan a pages folder on a pool thread and report by signal.
const QString s_documentFileVersion = QStringLiteral("1.0");
// Backup and restore both walk this list, so a document in a format not named here is neither
// backed up nor restored. The texts are also keys inside the backup file: after renaming one, text
// stored under the old key would no longer be found.
const QStringList s_backedUpFormats
    = { QStringLiteral("plaintext"), QStringLiteral("markdown"), QStringLiteral("html") };
// Backups made within one second are numbered; beyond this many something is wrong.
constexpr int s_maximumBackupsPerSecond = 1000;

} // namespace

QString ContentManager::getProfileFilePath(const QString& userId) const
{
    return m_tree.ownerFile(userId, QStringLiteral("profile.json"), "userId");
}

bool ContentManager::saveUserProfile(const QString& userId, const QJsonObject& profile)
{
    // The stamps go into a copy and replace equal keys from the caller, so a profile restored for
    // a different user gets that user's id.
    QJsonObject stamped = profile;
    stamped.insert(QStringLiteral("userId"), userId);
    stamped.insert(QStringLiteral("lastModified"), currentTimestamp());
    stamped.insert(QStringLiteral("version"), s_documentFileVersion);
    QString errorText;
    if (!JsonObjectFile::write(getProfileFilePath(userId), stamped, &errorText)) {
        qWarning() << "Failed to save profile for user" << userId << "Error:" << errorText;
        return false;
    }
    qDebug() << "Profile saved for user" << userId;
    return true;
}

QJsonObject ContentManager::loadUserProfile(const QString& userId)
{
    QJsonObject profile;
    QString errorText;
    switch (JsonObjectFile::read(getProfileFilePath(userId), &profile, &errorText)) {
    case JsonObjectFile::ReadStatus::Missing:
        qDebug() << "No saved profile found for user" << userId;
        break;
    case JsonObjectFile::ReadStatus::Unreadable:
    case JsonObjectFile::ReadStatus::NotAnObject:
        qWarning() << "Failed to load profile for user" << userId << "Error:" << errorText;
        break;
    case JsonObjectFile::ReadStatus::Ok:
        qDebug() << "Profile loaded for user" << userId;
        break;
    }
    return profile;
}

QString ContentManager::getContentFilePath(const QString& userId, const QString& format) const
{
    // The format becomes part of the file name, so it has to pass the same check as an id. For
    // example, html gives content_html.json.
    if (!PageTree::checkId(format, "format")) {
        return QString();
    }
    return m_tree.ownerFile(userId, QStringLiteral("content_%1.json").arg(format), "userId");
}

void ContentManager::saveUserContent(const QString& userId, const QString& content, const QString& format)
{
    const QJsonObject document {
        { QStringLiteral("userId"), userId },
        { QStringLiteral("content"), content },
        { QStringLiteral("format"), format },
        { QStringLiteral("lastModified"), currentTimestamp() },
        { QStringLiteral("version"), s_documentFileVersion },
    };
    QString errorText;
    // The signal is this method's sole answer to its caller, so both outcomes must emit it.
    if (!JsonObjectFile::write(getContentFilePath(userId, format), document, &errorText)) {
        qWarning() << "Failed to save content for user" << userId << "Error:" << errorText;
        Q_EMIT contentSaved(userId, false);
        return;
    }
    qDebug() << "Content saved for user" << userId << "format:" << format << "size:" << content.size();
    Q_EMIT contentSaved(userId, true);
}

QString ContentManager::loadUserContent(const QString& userId, const QString& format)
{
    QJsonObject document;
    QString errorText;
    QString content;
    switch (JsonObjectFile::read(getContentFilePath(userId, format), &document, &errorText)) {
    case JsonObjectFile::ReadStatus::Missing:
        qDebug() << "No saved content found for user" << userId << "format:" << format;
        break;
    case JsonObjectFile::ReadStatus::Unreadable:
    case JsonObjectFile::ReadStatus::NotAnObject:
        qWarning() << "Failed to load content for user" << userId << "Error:" << errorText;
        break;
    case JsonObjectFile::ReadStatus::Ok:
        content = document.value(QStringLiteral("content")).toString();
        qDebug() << "Content loaded for user" << userId << "format:" << format << "size:" << content.size();
        break;
    }
    // Emitted for missing and unreadable documents too, so a listener is not left waiting. Empty
    // text therefore does not tell an empty document from one that could not be loaded.
    Q_EMIT contentLoaded(userId, content);
    return content;
}

// ---- backups ----

QString ContentManager::getBackupDirectory(const QString& userId) const
{
    const QString folder = m_tree.ownerFolder(userId, "userId");
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/backups");
}

bool ContentManager::createBackup(const QString& userId)
{
    const QString folder = getBackupDirectory(userId);
    if (folder.isEmpty()) {
        qWarning() << "Failed to create backup for user" << userId;
        return false;
    }
    // Taken once, so that the file name and the timestamp inside the backup agree. The form has no
    // colons, which Windows does not allow in file names.
    const QString timestamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss"));
    QJsonObject contents;
    for (const QString& format : s_backedUpFormats) {
        // A format without a document is stored as empty text, so the backup holds a key for each
        // listed format. Each call also emits contentLoaded.
        contents.insert(format, loadUserContent(userId, format));
    }
    QJsonArray pages;
    for (const QString& id : getUserPages(userId)) {
        const QJsonObject page = loadUserPage(userId, id);
        // An empty object stands for a page that could not be loaded; it is left out and the
        // backup goes on without it.
        if (!page.isEmpty()) {
            pages.append(page);
        }
    }
    const QJsonObject backup {
        { QStringLiteral("userId"), userId },
        { QStringLiteral("timestamp"), timestamp },
        { QStringLiteral("version"), s_documentFileVersion },
        { QStringLiteral("content"), contents },
        { QStringLiteral("profile"), loadUserProfile(userId) },
        { QStringLiteral("pages"), pages },
    };

    QString path = QStringLiteral("%1/backup_%2.json").arg(folder, timestamp);
    // The first backup of a second has no number, later ones get _1, _2 and so on up to _999. For
    // example, if backup_2024-05-01_14-03-09.json exists, the next is
    // backup_2024-05-01_14-03-09_1.json.
    for (int number = 1; QFileInfo::exists(path) && number < s_maximumBackupsPerSecond; ++number) {
        path = QStringLiteral("%1/backup_%2_%3.json").arg(folder, timestamp).arg(number);
    }
    QString errorText;
    // The loop also ends when the numbers run out, with path still naming an existing file.
    // Testing again here makes that a failure instead of overwriting the older backup.
    if (QFileInfo::exists(path) || !JsonObjectFile::write(path, backup, &errorText)) {
        qWarning() << "Failed to create backup for user" << userId << errorText;
        return false;
    }
    qDebug() << "Backup created for user" << userId << "at:" << path;
    Q_EMIT backupCreated(userId, path);
    return true;
}

bool ContentManager::restoreFromBackup(const QString& userId, const QString& backupFilePath)
{
    QJsonObject backup;
    QString errorText;
    const JsonObjectFile::ReadStatus status = JsonObjectFile::read(backupFilePath, &backup, &errorText);
    if (status == JsonObjectFile::ReadStatus::Missing || status == JsonObjectFile::ReadStatus::Unreadable) {
        qWarning() << "Failed to open backup file:" << backupFilePath << errorText;
        return false;
    }
    const QJsonObject contents = backup.value(QStringLiteral("content")).toObject();
    for (const QString& format : s_backedUpFormats) {
        // Tests for the key, not for text, so a document backed up as empty is written as empty. A
        // format the backup does not mention leaves the user's document alone.
        if (contents.contains(format)) {
            saveUserContent(userId, contents.value(format).toString(), format);
        }
    }
    const QJsonObject profile = backup.value(QStringLiteral("profile")).toObject();
    // An empty profile means there was none to back up; saving it would replace the user's present
    // profile with bare stamps.
    if (!profile.isEmpty()) {
        saveUserProfile(userId, profile);
    }
    const QJsonArray pages = backup.value(QStringLiteral("pages")).toArray();
    for (const QJsonValue& element : pages) {
        const QJsonObject page = element.toObject();
        const QString pageId = page.value(QStringLiteral("pageId")).toString();
        if (!pageId.isEmpty()) {
            // Saving sets the owner again, so pages from another user's backup become pages of the
            // given user. A single page or document that fails to save does not change the result
            // of the restore.
            saveUserPage(userId, pageId, page);
        }
    }
    qDebug() << "Backup restored for user" << userId << "from:" << backupFilePath;
    return true;
}

QStringList ContentManager::getAvailableBackups(const QString& userId) const
{
    const QString folder = getBackupDirectory(userId);
    if (folder.isEmpty() || !QDir(folder).exists()) {
        return QStringList();
    }
    QFileInfoList files = QDir(folder).entryInfoList(
        QStringList { QStringLiteral("backup_*.json") }, QDir::Files | QDir::NoSymLinks, QDir::Name);
    // Sorting by name alone would put _10 before _2, so the file time decides. The sort is stable,
    // so files with equal times stay in the name order the listing gave them.
    std::stable_sort(files.begin(), files.end(), [](const QFileInfo& left, const QFileInfo& right) {
        return left.lastModified() < right.lastModified();
    });
    QStringList paths;
    for (const QFileInfo& file : std::as_const(files)) {
        paths.append(file.absoluteFilePath());
    }
    return paths;
}

// ---- auto-save ----

void ContentManager::enableAutoSave(bool enabled, int intervalMs)
{
    m_autoSaveEnabled = enabled;
    if (enabled) {
        // Sets the interval but does not start the timer; that is left to scheduleAutoSave.
        m_autoSaveTimer->setInterval(intervalMs);
        qDebug() << "Auto-save enabled with interval:" << intervalMs << "ms";
    } else {
        // The pending text stays stored, so a direct call of performAutoSave still writes it.
        m_autoSaveTimer->stop();
        qDebug() << "Auto-save disabled";
    }
}

// Holds one pending document: a later call replaces the earlier text, even one for another user or
// format.
void ContentManager::setPendingContent(const QString& userId, const QString& content, const QString& format)
{
    m_currentUserId = userId;
    m_pendingContent = content;
    m_pendingFormat = format;
}

void ContentManager::scheduleAutoSave()
{
    if (!m_autoSaveEnabled || m_pendingContent.isEmpty()) {
        return;
    }
    // Starting a running timer begins its interval again, so repeated calls push the save back.
    // With 2000 ms, calls at 0 and 1500 ms make it run out at 3500 ms. The signal below reports
    // the scheduling, not a finished save.
    m_autoSaveTimer->start();
    Q_EMIT autoSaveTriggered();
}

// Writes whatever is pending at the time of the call. The text is kept afterwards, so another call
// saves it again, and empty text is skipped, so it does not clear a stored document.
void ContentManager::performAutoSave()
{
    if (m_currentUserId.isEmpty() || m_pendingContent.isEmpty()) {
        return;
    }
    saveUserContent(m_currentUserId, m_pendingContent, m_pendingFormat);
    qDebug() << "Auto-save performed for user" << m_currentUserId;
}

// ---- background listings ----

QMap<QString, QString> ContentManager::scanPageNames(const QString& pagesFolder)
{
    // Works from the folder path alone and touches no member, so it can run on a pool thread. When
    // pages share a name, the later file in case-insensitive name order wins.
    QMap<QString, QString> map;
    if (pagesFolder.isEmpty() || !QDir(pagesFolder).exists()) {
        return map;
    }
    // The Hidden flag is needed for files whose names begin with a dot, which Unix-like systems
    // treat as hidden.
    const QStringList files
        = QDir(pagesFolder)
              .entryList(QStringList { QStringLiteral("*.json") },
                  QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    for (const QString& file : files) {
        // Cuts the five characters of the ending: notes.json gives notes.
        const QString id = file.chopped(5);
        if (!HtmlSanitizer::isSafePathComponent(id)) {
            continue;
        }
        QJsonObject page;
        const JsonObjectFile::ReadStatus status
            = JsonObjectFile::read(pagesFolder + QLatin1Char('/') + file, &page);
        // A file that reads but holds no JSON object is not skipped, so it is still listed.
        if (status == JsonObjectFile::ReadStatus::Missing
            || status == JsonObjectFile::ReadStatus::Unreadable) {
            continue;
        }
        map.insert(pageName(page, id), id);
    }
    return map;
}

void ContentManager::startNameScan(
    const QString& pagesFolder, const std::function<void(QMap<QString, QString>)>& deliver)
{
    auto* watcher = new QFutureWatcher<QMap<QString, QString>>(this);
    // Connected before setFuture so that a quick scan cannot finish unheard. With this object as
    // context, the handler runs on its thread and is dropped when the object is destroyed;
    // deleteLater is used because the watcher is still emitting.
    connect(watcher, &QFutureWatcher<QMap<QString, QString>>::finished, this, [watcher, deliver] {
        const QMap<QString, QString> map = watcher->result();
        watcher->deleteLater();
        deliver(map);
    });
    // The task captures the path by value and not this object, so it may outlive the store.
    watcher->setFuture(QtConcurrent::run([pagesFolder] { return scanPageNames(pagesFolder); }));
}

void ContentManager::getUserPageNamesAndIdsAsync()
{
    // The user's folder is settled here, before the scan starts, so a change of user meanwhile
    // does not redirect it.
    startNameScan(m_tree.pagesFolder(effectiveUserId(), "userId"),
        [this](const QMap<QString, QString>& map) { Q_EMIT userPageNamesReady(map); });
}

void ContentManager::getCommunityPageNamesAndIdsAsync(const QString& communityId)
{
    // Scans of several communities may finish in a different order than they were started, so the
    // id travels with the answer.
    startNameScan(m_tree.pagesFolder(communityId, "communityId"),
        [this, communityId](
            const QMap<QString, QString>& map) { Q_EMIT communityPageNamesReady(communityId, map); });
}
