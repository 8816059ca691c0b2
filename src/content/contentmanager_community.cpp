// Community page files: root/<community id>/pages/<page id>.json, kept by the community
// windows and served to members by the page messages; their earlier versions under
// root/<community id>/history/<page id>/.

#include "content/contentmanager.h"

#include "content/jsonobjectfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Stores, loads, lists and deletes community pages as JSON files, with paths and folder work left
// to m_tree and file reading and writing to JsonObjectFile. A save from single fields builds a
// page object and hands it to the overload that writes objects; listings take the ids from the
// tree, then the names from m_pageSummaries. That cache is the state these methods share: code
// here that writes or removes page files tells it to forget them afterwards. Failures are logged
// and come back as false, an empty value or the page id.
const QString s_unknownAuthor = QStringLiteral("unknown");

} // namespace

QString ContentManager::getCommunityPageFilePath(const QString& communityId, const QString& pageId) const
{
    return m_tree.pageFile(communityId, pageId, "communityId");
}

// The page path is built just to have both ids checked, because pageId is appended by hand below
// and a refused id must not become part of a path. The history folder lies beside the pages
// folder, so earlier versions do not mix with the page files.
QString ContentManager::getCommunityPageHistoryFolder(const QString& communityId, const QString& pageId) const
{
    const QString pageFile = getCommunityPageFilePath(communityId, pageId);
    const QString communityFolder = m_tree.ownerFolder(communityId, "communityId");
    if (pageFile.isEmpty() || communityFolder.isEmpty()) {
        return QString();
    }
    return communityFolder + QStringLiteral("/history/") + pageId;
}

bool ContentManager::saveCommunityPage(
    const QString& communityId, const QString& pageId, const QJsonObject& page)
{
    if (communityId.isEmpty() || pageId.isEmpty()) {
        qWarning() << "Cannot save community page - invalid communityId or pageId";
        return false;
    }
    QString errorText;
    const QString path = getCommunityPageFilePath(communityId, pageId);
    const bool written = JsonObjectFile::write(path, page, &errorText);
    // Comes after the write, and also when the write failed. If the path were forgotten first, a
    // listing on another thread could cache the old file's summary again before the new file is in
    // place.
    m_pageSummaries->forget(path);
    if (!written) {
        qWarning() << "Failed to save community page:" << communityId << pageId << "Error:" << errorText;
        return false;
    }
    qDebug() << "Community page saved:" << communityId << pageId;
    return true;
}

bool ContentManager::saveCommunityPage(const QString& communityId, const QString& pageId, const QString& name,
    const QString& content, const QString& format)
{
    const QString editor = m_currentUserId.isEmpty() ? s_unknownAuthor : m_currentUserId;
    // The first author stays the author; a page received from a peer keeps whoever made it.
    QString createdBy = editor;
    QJsonObject existing;
    // A stored author counts when the file reads as an object and createdBy is a non-empty string;
    // otherwise the current editor becomes the author. For example, a page created by u1 and saved
    // here by u2 gets createdBy u1 and lastEditedBy u2.
    if (JsonObjectFile::read(getCommunityPageFilePath(communityId, pageId), &existing)
            == JsonObjectFile::ReadStatus::Ok
        && existing.value(QStringLiteral("createdBy")).isString()
        && !existing.value(QStringLiteral("createdBy")).toString().isEmpty()) {
        createdBy = existing.value(QStringLiteral("createdBy")).toString();
    }
    // This object replaces the whole file, so createdBy is the one value carried over from the
    // stored page.
    const QJsonObject page {
        { QStringLiteral("name"), name },
        { QStringLiteral("content"), content },
        { QStringLiteral("format"), format },
        { QStringLiteral("lastModified"), currentTimestamp() },
        { QStringLiteral("createdBy"), createdBy },
        { QStringLiteral("lastEditedBy"), editor },
    };
    return saveCommunityPage(communityId, pageId, page);
}

QJsonObject ContentManager::loadCommunityPage(const QString& communityId, const QString& pageId)
{
    if (communityId.isEmpty() || pageId.isEmpty()) {
        qWarning() << "Cannot load community page - invalid communityId or pageId";
        return QJsonObject();
    }
    QJsonObject page;
    QString errorText;
    // A missing page is an ordinary case and goes to the debug log, a damaged one is a warning.
    // The caller gets no status, just the page object.
    switch (JsonObjectFile::read(getCommunityPageFilePath(communityId, pageId), &page, &errorText)) {
    case JsonObjectFile::ReadStatus::Missing:
        qDebug() << "No saved community page found:" << communityId << pageId;
        break;
    case JsonObjectFile::ReadStatus::Unreadable:
    case JsonObjectFile::ReadStatus::NotAnObject:
        qWarning() << "Failed to load community page:" << communityId << pageId << "Error:" << errorText;
        break;
    case JsonObjectFile::ReadStatus::Ok:
        qDebug() << "Community page loaded:" << communityId << pageId;
        break;
    }
    return page;
}

QJsonObject ContentManager::loadCommunityPageData(const QString& communityId, const QString& pageId)
{
    return loadCommunityPage(communityId, pageId);
}

QString ContentManager::loadCommunityPageContent(const QString& communityId, const QString& pageId)
{
    const QJsonValue content = loadCommunityPage(communityId, pageId).value(QStringLiteral("content"));
    return content.isString() ? content.toString() : QString();
}

// Asks the summary cache, so an unchanged file is not parsed again for its name. Without a
// summary, or with an empty name in it, the id stands in.
QString ContentManager::getCommunityPageName(const QString& communityId, const QString& pageId)
{
    if (communityId.isEmpty() || pageId.isEmpty()) {
        return pageId;
    }
    const std::optional<PageSummaryCache::Summary> summary
        = m_pageSummaries->summaryOf(getCommunityPageFilePath(communityId, pageId));
    return summary && !summary->name.isEmpty() ? summary->name : pageId;
}

QMap<QString, QString> ContentManager::getCommunityPageNamesAndIds(const QString& communityId)
{
    QMap<QString, QString> map;
    for (const QString& id : getCommunityPages(communityId)) {
        // The name is the key, so pages that share a name collapse into one entry: if p1 and p2
        // are both called Notes and p2 is listed later, the map holds Notes -> p2 alone. Use
        // getCommunityPageEntries where both must show.
        map.insert(getCommunityPageName(communityId, id), id);
    }
    qDebug() << "Loaded" << map.size() << "community page name-id mappings for:" << communityId;
    return map;
}

QList<ContentManager::CommunityPageEntry> ContentManager::getCommunityPageEntries(const QString& communityId)
{
    QList<CommunityPageEntry> entries;
    for (const QString& id : getCommunityPages(communityId)) {
        const std::optional<PageSummaryCache::Summary> summary
            = m_pageSummaries->summaryOf(getCommunityPageFilePath(communityId, id));
        // A page whose summary lacks a name is shown by its id but keeps its time; without a
        // summary the time is empty too.
        entries.append(summary && !summary->name.isEmpty()
                ? CommunityPageEntry { id, summary->name, summary->lastModified }
                : CommunityPageEntry { id, id, summary ? summary->lastModified : QString() });
    }
    return entries;
}

// Shared ownership lets a holder on another thread go on using the cache after this store is gone.
std::shared_ptr<PageSummaryCache> ContentManager::pageSummaries() const
{
    return m_pageSummaries;
}

QStringList ContentManager::getCommunityPages(const QString& communityId)
{
    if (communityId.isEmpty()) {
        qWarning() << "Cannot get community pages - invalid communityId";
        return QStringList();
    }
    const QStringList ids = m_tree.pageIds(communityId, "communityId");
    qDebug() << "Found" << ids.size() << "community pages for:" << communityId;
    return ids;
}

QStringList ContentManager::getCommunityPageList(const QString& communityId)
{
    return getCommunityPages(communityId);
}

bool ContentManager::deleteCommunityPage(const QString& communityId, const QString& pageId)
{
    if (communityId.isEmpty() || pageId.isEmpty()) {
        qWarning() << "Cannot delete community page - invalid communityId or pageId";
        return false;
    }
    const QString path = getCommunityPageFilePath(communityId, pageId);
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        qWarning() << "Cannot delete community page - file does not exist:" << path;
        return false;
    }
    QFile file(path);
    // The page file goes before its history, so a page that cannot be removed keeps its earlier
    // versions.
    const bool removed = file.remove();
    m_pageSummaries->forget(path);
    if (!removed) {
        qWarning() << "Failed to delete community page:" << communityId << pageId
                   << "Error:" << file.errorString();
        return false;
    }
    // Its earlier versions go with it.
    const QString history = getCommunityPageHistoryFolder(communityId, pageId);
    // isDir() follows links, so the separate link test is needed to keep the recursive removal
    // from running in a folder the link points to. The result of that removal is not checked: once
    // the page file is gone, the delete counts as done.
    if (!history.isEmpty() && QFileInfo(history).isDir() && !QFileInfo(history).isSymLink()) {
        QDir(history).removeRecursively();
    }
    qDebug() << "Community page deleted:" << communityId << pageId;
    return true;
}

bool ContentManager::deleteAllCommunityPages(const QString& communityId)
{
    if (communityId.isEmpty()) {
        qWarning() << "Cannot delete community pages - invalid communityId";
        return false;
    }
    QString errorText;
    const bool removed = m_tree.removeOwnerFolder(communityId, "communityId", &errorText);
    // Runs on failure as well, because a removal that stopped halfway may already have taken some
    // page files with it.
    m_pageSummaries->forgetUnder(m_tree.ownerFolder(communityId, "communityId"));
    if (!removed) {
        qWarning() << "[ContentManager] Failed to fully purge local pages for community:" << communityId
                   << errorText;
        return false;
    }
    qDebug() << "[ContentManager] Purged all local pages for community (access revoked):" << communityId;
    return true;
}
