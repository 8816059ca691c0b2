// The page store's construction, the user page files and their visibility.

#include "content/contentmanager.h"

#include "content/jsonobjectfile.h"
#include "core/datapathmanager.h"
#include "network/longtextjsonreader.h"
#include "platform/privatefile.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QString s_localUser = QStringLiteral("local_user");
// The one visibility value that opens a page to everyone: canUserViewPage compares with it
// exactly, so a page with any other stored word is limited to its allowed users.
const QString s_public = QStringLiteral("public");
const QString s_private = QStringLiteral("private");
const QString s_fileVersion = QStringLiteral("1.0");

// Where the tree starts until setSaveLocation is called: the user content folder of the path
// manager when there is an instance, otherwise a folder under the platform's application data
// location.
QString initialRoot()
{
    if (DataPathManager* paths = DataPathManager::instance()) {
        return paths->path(DataPathManager::UserContent);
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/ZirovaNet");
}

// A page with no visibility key, or one that is not a string, counts as public. An empty object
// therefore reads as public too, so callers that decide on access must first check that the page
// was found.
QString visibilityOf(const QJsonObject& page)
{
    const QJsonValue value = page.value(QStringLiteral("visibility"));
    return value.isString() ? value.toString() : s_public;
}

// Keeps one entry for each array element: a non-string becomes an empty string, so ["u1", 5] gives
// ["u1", ""]. A missing key or a value that is not an array gives an empty list.
QStringList allowedUsersOf(const QJsonObject& page)
{
    QStringList users;
    const QJsonValue value = page.value(QStringLiteral("allowedUsers"));
    if (!value.isArray()) {
        return users;
    }
    const QJsonArray array = value.toArray();
    users.reserve(array.size());
    for (const QJsonValue& element : array) {
        users.append(element.isString() ? element.toString() : QString());
    }
    return users;
}

} // namespace

// The root is set and its folder created before any page can be read or written. The write queue
// and the timer are children of this object, and each result of the queue is passed on as
// userPageSaved.
ContentManager::ContentManager(QObject* parent)
    : QObject(parent)
    , m_ownPageWrites(new PageWriteQueue(this))
    , m_autoSaveTimer(new QTimer(this))
{
    m_tree.setRoot(initialRoot());
    ensureDirectoryExists(m_tree.root());
    m_autoSaveTimer->setSingleShot(true);
    connect(m_autoSaveTimer, &QTimer::timeout, this, &ContentManager::performAutoSave);
    connect(m_ownPageWrites, &PageWriteQueue::written, this,
        [this](const QString& path, bool ok, const QString& errorText) {
            // The queue knows only paths, so the page id is recovered from the file name. Only the
            // last suffix is cut: a file named a.b.json gives the id a.b.
            const QString pageId = QFileInfo(path).completeBaseName();
            if (ok) {
                qDebug() << "Page saved in the background, pageId:" << pageId;
            } else {
                qWarning() << "Failed to save page" << pageId << "in the background. Error:" << errorText;
            }
            Q_EMIT userPageSaved(pageId, ok, errorText);
        });
    qDebug() << "ContentManager initialized with save location:" << m_tree.root();
}

// Pending content is auto-saved only when auto-save is on and a user is set. The wait comes last
// so that writes still queued, including any the auto-save adds, are finished before the queue is
// destroyed with its parent.
ContentManager::~ContentManager()
{
    if (m_autoSaveEnabled && !m_pendingContent.isEmpty() && !m_currentUserId.isEmpty()) {
        performAutoSave();
    }
    m_ownPageWrites->waitForDone();
}

QString ContentManager::getSaveLocation() const
{
    return m_tree.root();
}

// Changes where later paths point and moves no files. A write already queued keeps the full path
// it was given, so it still lands under the former root.
void ContentManager::setSaveLocation(const QString& location)
{
    m_tree.setRoot(location);
    ensureDirectoryExists(location);
    qDebug() << "Save location changed to:" << location;
}

// Setting the same id again emits nothing. Otherwise currentUserChanging carries the old id while
// it is still current, and currentUserChanged carries the new id once it is in place; the
// assignment must stay between the two.
void ContentManager::setCurrentUserId(const QString& userId)
{
    if (userId == m_currentUserId) {
        return;
    }
    // What windows hold of the user who leaves is stored while that user is still current,
    // so it lands in that user's pages and never in the next one's.
    Q_EMIT currentUserChanging(m_currentUserId);
    qDebug() << "[ContentManager] Current user changed from" << m_currentUserId << "to" << userId;
    m_currentUserId = userId;
    Q_EMIT currentUserChanged(userId);
}

QString ContentManager::currentUserId() const
{
    return m_currentUserId;
}

// The user under whom the node's own pages are filed. With no current user they go under a fixed
// local id, so pages can be saved and listed before anyone is set.
QString ContentManager::effectiveUserId() const
{
    return m_currentUserId.isEmpty() ? s_localUser : m_currentUserId;
}

QString ContentManager::currentTimestamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

bool ContentManager::ensureDirectoryExists(const QString& path)
{
    if (QDir(path).exists()) {
        return true;
    }
    if (!QDir().mkpath(path)) {
        qWarning() << "Failed to create directory:" << path;
        return false;
    }
    qDebug() << "Created directory:" << path;
    return true;
}

// An empty result means the ids were refused; the save and delete methods test for it before they
// touch the disk.
QString ContentManager::getPageFilePath(const QString& userId, const QString& pageId) const
{
    return m_tree.pageFile(userId, pageId, "userId");
}

// ---- user page files ----

QJsonObject ContentManager::readPage(
    const QString& path, bool* unreadable, const QString& ownerId, const QString& pageId)
{
    QJsonObject page;
    QString errorText;
    // Stays Ok when the content comes from the queue, so a queued page is never reported as
    // unreadable. A missing file is not unreadable either: the caller gets an empty object and can
    // start a new page from it.
    JsonObjectFile::ReadStatus status = JsonObjectFile::ReadStatus::Ok;
    // A save still on its way to the disk is what the page holds now.
    if (const std::optional<QByteArray> queued = m_ownPageWrites->pending(path)) {
        page = LongTextJsonReader::fromJson(*queued).object();
    } else {
        status = JsonObjectFile::read(path, &page, &errorText);
    }
    *unreadable = status == JsonObjectFile::ReadStatus::Unreadable
        || status == JsonObjectFile::ReadStatus::NotAnObject;
    switch (status) {
    case JsonObjectFile::ReadStatus::Missing:
        qDebug() << "No saved page found for user" << ownerId << "pageId:" << pageId;
        break;
    case JsonObjectFile::ReadStatus::Unreadable:
        qWarning() << "Failed to load page for user" << ownerId << "pageId:" << pageId
                   << "Error:" << errorText;
        break;
    case JsonObjectFile::ReadStatus::NotAnObject:
        qWarning() << "Page file of user" << ownerId << "pageId:" << pageId
                   << "holds no JSON object:" << errorText;
        break;
    case JsonObjectFile::ReadStatus::Ok:
        qDebug() << "Page loaded for user" << ownerId << "pageId:" << pageId;
        break;
    }
    return page;
}

// A false result must stop the caller from writing to the path, or the damaged file would be
// overwritten and its content lost.
bool ContentManager::setAsideDamagedFile(const QString& path)
{
    QString errorText;
    const QString aside = PrivateFile::setAside(path, &errorText);
    if (aside.isEmpty()) {
        qWarning() << "[ContentManager] Cannot set aside the unreadable page file" << path << errorText;
        return false;
    }
    qWarning() << "[ContentManager] Kept the unreadable page file as" << aside;
    return true;
}

// Works on a copy, and insert replaces existing keys, so the ids passed in win over any the page
// object already holds. The result is never empty, which lets editedOwnPage use empty bytes to
// signal failure.
QByteArray ContentManager::stampedPage(const QString& userId, const QString& pageId, const QJsonObject& page)
{
    QJsonObject stamped = page;
    stamped.insert(QStringLiteral("userId"), userId);
    stamped.insert(QStringLiteral("pageId"), pageId);
    stamped.insert(QStringLiteral("lastModified"), currentTimestamp());
    stamped.insert(QStringLiteral("version"), s_fileVersion);
    return QJsonDocument(stamped).toJson(QJsonDocument::Indented);
}

bool ContentManager::writeOwnPage(
    const QString& userId, const QString& pageId, const QString& path, const QByteArray& bytes)
{
    // Preset for the case of an empty path, where the condition below stops before the queue is
    // called and nothing else would fill in the reason.
    QString errorText = QStringLiteral("unsafe id");
    if (path.isEmpty() || !m_ownPageWrites->write(path, bytes, &errorText)) {
        qWarning() << "Failed to save page for user" << userId << "pageId:" << pageId
                   << "Error:" << errorText;
        return false;
    }
    qDebug() << "Page saved for user" << userId << "pageId:" << pageId;
    return true;
}

// Stores the object as the whole page: keys it lacks are gone from the file afterwards. The
// overload that takes name and content edits the stored page instead and keeps its other keys.
bool ContentManager::saveUserPage(const QString& userId, const QString& pageId, const QJsonObject& page)
{
    return writeOwnPage(userId, pageId, getPageFilePath(userId, pageId), stampedPage(userId, pageId, page));
}

// Merges an edit into the stored page, so visibility, allowed users and other keys survive a save
// of the text. It returns the bytes to write and sets path; empty bytes mean nothing may be
// written, because the id was refused or a damaged file could not be set aside.
QByteArray ContentManager::editedOwnPage(const QString& pageId, const QString& name, const QString& content,
    const QString& format, const QJsonArray& attachments, QString* path)
{
    const QString user = effectiveUserId();
    *path = getPageFilePath(user, pageId);
    if (path->isEmpty()) {
        qWarning() << "Failed to save page for user" << user << "pageId:" << pageId << "Error: unsafe id";
        return QByteArray();
    }
    bool unreadable = false;
    QJsonObject page = readPage(*path, &unreadable, user, pageId);
    if (unreadable) {
        // What the page allowed is unknown: keep the old file aside and start private.
        if (!setAsideDamagedFile(*path)) {
            return QByteArray();
        }
        // Private has to be written out, since visibilityOf takes a page without the key as public
        // and the edit would open a page that may have been restricted.
        page = QJsonObject {
            { QStringLiteral("visibility"), s_private },
            { QStringLiteral("allowedUsers"), QJsonArray() },
        };
    }
    page.insert(QStringLiteral("name"), name);
    page.insert(QStringLiteral("content"), content);
    page.insert(QStringLiteral("format"), format);
    // An empty array leaves the stored attachments as they are, so a caller with none to pass does
    // not erase them.
    if (!attachments.isEmpty()) {
        page.insert(QStringLiteral("attachments"), attachments);
    }
    return stampedPage(user, pageId, page);
}

bool ContentManager::saveUserPage(const QString& pageId, const QString& name, const QString& content,
    const QString& format, const QJsonArray& attachments)
{
    QString path;
    const QByteArray bytes = editedOwnPage(pageId, name, content, format, attachments, &path);
    return !bytes.isEmpty() && writeOwnPage(effectiveUserId(), pageId, path, bytes);
}

// False means the save was not started or the direct write failed, and no userPageSaved follows.
// After true, the outcome arrives through that signal.
bool ContentManager::saveUserPageInBackground(const QString& pageId, const QString& name,
    const QString& content, const QString& format, const QJsonArray& attachments)
{
    QString path;
    const QByteArray bytes = editedOwnPage(pageId, name, content, format, attachments, &path);
    if (bytes.isEmpty()) {
        return false;
    }
    // A page that has a file or a queued write can wait for the queue: listings already find the
    // file, and readPage returns the queued bytes in the meantime.
    if (QFileInfo::exists(path) || m_ownPageWrites->pending(path)) {
        m_ownPageWrites->enqueue(path, bytes);
        return true;
    }
    // Listings read the folder: a page without a file would be missing from them meanwhile.
    if (!writeOwnPage(effectiveUserId(), pageId, path, bytes)) {
        return false;
    }
    // Queued so that the signal comes after this call has returned, as a caller expects of a
    // background save. With this object as context, the call is dropped if the object is destroyed
    // first.
    QMetaObject::invokeMethod(
        this, [this, pageId] { Q_EMIT userPageSaved(pageId, true, QString()); }, Qt::QueuedConnection);
    return true;
}

// The unreadable flag is dropped here: a missing page and a damaged one both come back as an empty
// object, told apart only in the log.
QJsonObject ContentManager::loadUserPage(const QString& userId, const QString& pageId)
{
    bool unreadable = false;
    return readPage(getPageFilePath(userId, pageId), &unreadable, userId, pageId);
}

QString ContentManager::loadUserPage(const QString& pageId)
{
    const QJsonValue content = loadUserPageData(pageId).value(QStringLiteral("content"));
    return content.isString() ? content.toString() : QString();
}

QJsonObject ContentManager::loadUserPageData(const QString& pageId)
{
    return loadUserPage(effectiveUserId(), pageId);
}

// Blocks until the whole queue is empty, not just this page's write. The file is looked for only
// after that, and a page without one gives false.
bool ContentManager::deleteUserPage(const QString& userId, const QString& pageId)
{
    const QString path = getPageFilePath(userId, pageId);
    // A save still queued would bring the page back.
    m_ownPageWrites->waitForDone();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return false;
    }
    if (!QFile::remove(path)) {
        qWarning() << "Failed to delete page for user" << userId << "pageId:" << pageId;
        return false;
    }
    qDebug() << "Page deleted for user" << userId << "pageId:" << pageId;
    return true;
}

bool ContentManager::deleteUserPage(const QString& pageId)
{
    return deleteUserPage(effectiveUserId(), pageId);
}

QStringList ContentManager::getUserPages(const QString& userId)
{
    return m_tree.pageIds(userId, "userId");
}

// The id stands in for a missing, empty or non-string name, so every listed page has something to
// show. getUserPageName has no such fallback and returns an empty string.
QString ContentManager::pageName(const QJsonObject& page, const QString& pageId)
{
    const QJsonValue name = page.value(QStringLiteral("name"));
    return name.isString() && !name.toString().isEmpty() ? name.toString() : pageId;
}

QStringList ContentManager::getUserPageList()
{
    const QString user = effectiveUserId();
    QStringList names;
    for (const QString& id : getUserPages(user)) {
        names.append(pageName(loadUserPage(user, id), id));
    }
    return names;
}

QString ContentManager::getUserPageName(const QString& pageId)
{
    const QJsonValue name = loadUserPageData(pageId).value(QStringLiteral("name"));
    return name.isString() ? name.toString() : QString();
}

// Keyed by name, so of several pages with the same name only the one listed last stays in the map.
// Use getUserPagesWithVisibility where each page must appear.
QMap<QString, QString> ContentManager::getUserPageNamesAndIds()
{
    const QString user = effectiveUserId();
    QMap<QString, QString> map;
    for (const QString& id : getUserPages(user)) {
        map.insert(pageName(loadUserPage(user, id), id), id);
    }
    return map;
}

// ---- visibility ----

QList<ContentManager::PageVisibilityInfo> ContentManager::getUserPagesWithVisibility()
{
    const QString user = effectiveUserId();
    QList<PageVisibilityInfo> list;
    for (const QString& id : getUserPages(user)) {
        const QJsonObject page = loadUserPage(user, id);
        list.append(PageVisibilityInfo { id, pageName(page, id), visibilityOf(page), allowedUsersOf(page) });
    }
    return list;
}

// Reads the page, changes one key and writes all of it back, so the other keys are kept. A missing
// or unreadable page loads as empty and is refused, which keeps a damaged file from being replaced
// by a page holding a single key.
bool ContentManager::writeOwnPageKey(const QString& pageId, const QString& key, const QJsonValue& value)
{
    QJsonObject page = loadUserPageData(pageId);
    if (page.isEmpty()) {
        return false;
    }
    page.insert(key, value);
    return saveUserPage(effectiveUserId(), pageId, page);
}

bool ContentManager::setPageVisibility(const QString& pageId, const QString& visibility)
{
    if (!writeOwnPageKey(pageId, QStringLiteral("visibility"), visibility)) {
        return false;
    }
    qDebug() << "[ContentManager] Set page" << pageId << "visibility to" << visibility;
    return true;
}

// Replaces the stored list rather than adding to it. The list takes effect only while the page is
// not public, since canUserViewPage admits everyone to a public page before it looks at the list.
bool ContentManager::setPageAllowedUsers(const QString& pageId, const QStringList& userIds)
{
    if (!writeOwnPageKey(pageId, QStringLiteral("allowedUsers"), QJsonArray::fromStringList(userIds))) {
        return false;
    }
    qDebug() << "[ContentManager] Set page" << pageId << "allowed users:" << userIds;
    return true;
}

QString ContentManager::getPageVisibility(const QString& pageId)
{
    return visibilityOf(loadUserPageData(pageId));
}

QStringList ContentManager::getPageAllowedUsers(const QString& pageId)
{
    return allowedUsersOf(loadUserPageData(pageId));
}

// The order of the checks matters. An empty page must be refused first, because visibilityOf would
// call it public. An empty viewer id is refused before the list is searched, so an empty string
// stored there matches nobody. Ids are compared exactly, including case.
bool ContentManager::canUserViewPage(const QString& pageId, const QString& viewerUserId)
{
    const QJsonObject page = loadUserPageData(pageId);
    if (page.isEmpty()) {
        return false;
    }
    if (visibilityOf(page) == s_public) {
        return true;
    }
    if (viewerUserId.isEmpty()) {
        return false;
    }
    const QJsonArray allowed = page.value(QStringLiteral("allowedUsers")).toArray();
    for (const QJsonValue& element : allowed) {
        if (element.isString() && element.toString() == viewerUserId) {
            return true;
        }
    }
    return false;
}
