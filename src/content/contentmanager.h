#pragma once

#include "content/pagesummarycache.h"
#include "content/pagetree.h"
#include "content/pagewritequeue.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

// The node's local page store: every page the local user writes and every community page
// held on this machine, one JSON file per page under one root folder, plus per user a
// profile, content documents and backups. There is no database and no index: every answer
// is read from the files at the time of the call (community page lists through a cache of
// each file's name and times, checked against the file's stamp on every call).
//
// Files are replaced whole and atomically, so a crash leaves each file old or new. Ids that
// are not one safe path component are refused, never cleaned into another id. Methods are
// split over sources by concern:
//   contentmanager.cpp             construction, user page files, visibility
//   contentmanager_community.cpp   community page files
//   contentmanager_documents.cpp   profiles, content documents, backups, auto-save,
//                                  background listings
class ContentManager : public QObject
{
    Q_OBJECT

public:
    // One own page as the pages window lists it.
    struct PageVisibilityInfo
    {
        QString pageId;
        QString name; // the page id when the page has no name
        QString visibility; // "public" when the page says nothing
        QStringList allowedUsers;
    };

    explicit ContentManager(QObject* parent = nullptr);
    ~ContentManager() override;

    QString getSaveLocation() const;
    // Moves the root of a running store (existing files stay where they are).
    void setSaveLocation(const QString& location);
    // The user whose folder holds "own" pages; "local_user" while empty.
    void setCurrentUserId(const QString& userId);
    QString currentUserId() const;
    // The folder name own pages use now.
    QString effectiveUserId() const;

    // ---- user page files ----

    // Writes the object as the user's page, with "userId", "pageId", "lastModified" and
    // "version" set. False (logged) when an id is refused or the file cannot be written.
    bool saveUserPage(const QString& userId, const QString& pageId, const QJsonObject& page);
    // Saves name, content and format of an own page into what the page file holds, so its
    // visibility, allowed users, attachments and other keys stay. A non-empty attachment
    // list replaces the stored one. A page file that exists but cannot be read is set aside
    // (renamed with an ".unreadable-" suffix) and the page is written private, so a page whose
    // visibility could not be read never becomes public.
    bool saveUserPage(const QString& pageId, const QString& name, const QString& content,
        const QString& format, const QJsonArray& attachments);
    // The same without waiting for the disk, for the window the user types in: false only when
    // the page may not be saved at all; otherwise userPageSaved() tells the outcome. Until then
    // the store reads the page as saved. A page that has no file yet is written before this
    // returns, so that every listing has it.
    bool saveUserPageInBackground(const QString& pageId, const QString& name, const QString& content,
        const QString& format, const QJsonArray& attachments);
    // The page object; empty when the page is missing, unreadable or not a JSON object.
    QJsonObject loadUserPage(const QString& userId, const QString& pageId);
    // The "content" of an own page; empty when there is none.
    QString loadUserPage(const QString& pageId);
    QJsonObject loadUserPageData(const QString& pageId);
    // True only when a page file existed and was removed.
    bool deleteUserPage(const QString& userId, const QString& pageId);
    bool deleteUserPage(const QString& pageId);
    QStringList getUserPages(const QString& userId);
    // Names of the own pages in file order, the id standing in for a missing name.
    QStringList getUserPageList();
    // The "name" of an own page; empty when it has none.
    QString getUserPageName(const QString& pageId);
    // Own pages as name -> id; of two pages with one name, the later file in name order.
    QMap<QString, QString> getUserPageNamesAndIds();
    bool ensureDirectoryExists(const QString& path);
    // The user page path; empty when an id is refused. Creates nothing.
    QString getPageFilePath(const QString& userId, const QString& pageId) const;

    // ---- visibility ----

    QList<PageVisibilityInfo> getUserPagesWithVisibility();
    // Store the key in an existing own page; false (nothing written) when there is none.
    bool setPageVisibility(const QString& pageId, const QString& visibility);
    bool setPageAllowedUsers(const QString& pageId, const QStringList& userIds);
    QString getPageVisibility(const QString& pageId);
    QStringList getPageAllowedUsers(const QString& pageId);
    // Whether the viewer may see the own page: the page exists and is "public" (exactly; an
    // absent key counts as public), or the viewer id is non-empty and in "allowedUsers".
    bool canUserViewPage(const QString& pageId, const QString& viewerUserId);

    // ---- community page files ----

    QString getCommunityPageFilePath(const QString& communityId, const QString& pageId) const;
    // Where the page's earlier versions are kept (CommunityPageHistory): root/<community
    // id>/history/<page id>; empty when an id is refused.
    QString getCommunityPageHistoryFolder(const QString& communityId, const QString& pageId) const;
    // Writes the object as it is.
    bool saveCommunityPage(const QString& communityId, const QString& pageId, const QJsonObject& page);
    // Writes name, content, format and "lastModified"; "createdBy" keeps the page's first
    // author (the current user, or "unknown", for a new page) and "lastEditedBy" names the
    // local user who saved it now.
    bool saveCommunityPage(const QString& communityId, const QString& pageId, const QString& name,
        const QString& content, const QString& format);
    QJsonObject loadCommunityPage(const QString& communityId, const QString& pageId);
    QJsonObject loadCommunityPageData(const QString& communityId, const QString& pageId);
    QString loadCommunityPageContent(const QString& communityId, const QString& pageId);
    // The page's "name", or its id when it has none.
    QString getCommunityPageName(const QString& communityId, const QString& pageId);
    QMap<QString, QString> getCommunityPageNamesAndIds(const QString& communityId);
    // One community page as a list names it.
    struct CommunityPageEntry
    {
        QString pageId;
        QString name; // its id when it has none
        QString lastModified;
    };
    // The community's pages in file-name order (an unreadable one by its id, without a time),
    // without reading unchanged files again.
    QList<CommunityPageEntry> getCommunityPageEntries(const QString& communityId);
    // The queue own pages are written through (for tests that make its steps fail).
    PageWriteQueue* ownPageWrites() const { return m_ownPageWrites; }
    // The summaries behind the page lists; whoever writes page files without this store
    // tells it (from any thread).
    std::shared_ptr<PageSummaryCache> pageSummaries() const;
    QStringList getCommunityPages(const QString& communityId);
    QStringList getCommunityPageList(const QString& communityId);
    bool deleteCommunityPage(const QString& communityId, const QString& pageId);
    // Removes the community's whole folder (access to it was revoked). Only a real folder
    // strictly inside the root is ever removed.
    bool deleteAllCommunityPages(const QString& communityId);

    // ---- profiles, content documents, backups, auto-save ----

    QString getProfileFilePath(const QString& userId) const;
    bool saveUserProfile(const QString& userId, const QJsonObject& profile);
    QJsonObject loadUserProfile(const QString& userId);
    QString getContentFilePath(const QString& userId, const QString& format) const;
    // Emits contentSaved with the outcome.
    void saveUserContent(const QString& userId, const QString& content, const QString& format);
    // Emits contentLoaded with what it returns (empty when there is no document).
    QString loadUserContent(const QString& userId, const QString& format);
    QString getBackupDirectory(const QString& userId) const;
    // One backup file of the user's content documents, profile and pages. A second backup
    // within the same second gets a numbered name instead of replacing the first.
    bool createBackup(const QString& userId);
    // Writes what the backup holds into the given user's folder; true when the file could
    // be read. Only adds and overwrites.
    bool restoreFromBackup(const QString& userId, const QString& backupFilePath);
    // Backup files, oldest first.
    QStringList getAvailableBackups(const QString& userId) const;
    void enableAutoSave(bool enabled, int intervalMs);
    void setPendingContent(const QString& userId, const QString& content, const QString& format);
    void scheduleAutoSave();
    // Listings on the global thread pool; the answers come as signals on this thread.
    void getUserPageNamesAndIdsAsync();
    void getCommunityPageNamesAndIdsAsync(const QString& communityId);

    static QString currentTimestamp();
    // A page's shown name: its "name", else its id.
    static QString pageName(const QJsonObject& page, const QString& pageId);

public Q_SLOTS:
    void performAutoSave();

Q_SIGNALS:
    void contentSaved(const QString& userId, bool success);
    // A save of an own page in the background is on the disk (ok) or failed (errorText says why).
    void userPageSaved(const QString& pageId, bool ok, const QString& errorText);
    // The signed-in user is about to change (previousUserId is still current)...
    void currentUserChanging(const QString& previousUserId);
    // ...and has changed: the pages are now userId's (empty: nobody's, the local pages).
    void currentUserChanged(const QString& userId);
    void contentLoaded(const QString& userId, const QString& content);
    void autoSaveTriggered();
    void backupCreated(const QString& userId, const QString& backupPath);
    void userPageNamesReady(QMap<QString, QString> pageMap);
    void communityPageNamesReady(QString communityId, QMap<QString, QString> pageMap);

private:
    // The page object, with how reading it went.
    QJsonObject readPage(
        const QString& path, bool* unreadable, const QString& ownerId, const QString& pageId);
    // Moves a page file that cannot be read out of the way, so it is kept but not listed.
    bool setAsideDamagedFile(const QString& path);
    // The own page with the edit applied, ready to be written to *path; empty when it may not be.
    QByteArray editedOwnPage(const QString& pageId, const QString& name, const QString& content,
        const QString& format, const QJsonArray& attachments, QString* path);
    // Writes an own page and waits for the disk; false (logged) when it could not be written.
    bool writeOwnPage(const QString& userId, const QString& pageId, const QString& path, const QByteArray& bytes);
    // The page as it is written: the object with its owner, id, time and version.
    static QByteArray stampedPage(const QString& userId, const QString& pageId, const QJsonObject& page);
    bool writeOwnPageKey(const QString& pageId, const QString& key, const QJsonValue& value);
    // Name -> id of the pages in a pages folder, for the synchronous and background scans.
    static QMap<QString, QString> scanPageNames(const QString& pagesFolder);
    // Runs scanPageNames on the global thread pool and hands its map to deliver on this
    // object's thread (not at all when this object is gone first).
    void startNameScan(
        const QString& pagesFolder, const std::function<void(QMap<QString, QString>)>& deliver);

    PageTree m_tree;
    std::shared_ptr<PageSummaryCache> m_pageSummaries = std::make_shared<PageSummaryCache>();
    // Every write of an own page goes through here, so that writes of one page never overtake
    // each other and reads see the newest.
    PageWriteQueue* m_ownPageWrites = nullptr;
    QTimer* m_autoSaveTimer = nullptr;
    bool m_autoSaveEnabled = false;
    QString m_currentUserId;
    QString m_pendingContent;
    QString m_pendingFormat;
};
