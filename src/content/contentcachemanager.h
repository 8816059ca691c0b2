#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class AttachmentTransferManager;
class BlockchainStorage;
class FollowManager;
class NetworkManager;
class PageAttachmentManager;
class PageCacheIntake;
class PageResponseReceiver;
class QTimer;

// Copies of other users' pages, kept in the ledger database's page-cache table so the node
// can show a page while its owner is away and pass public copies on to other peers. The
// cache is bounded: past its size limit the least recently used pages go first, with their
// files. A cached page's attachments count toward the limit. Every answer is a query on the
// store; counts, sizes and lists never read the pages' content. Favourite pages are never
// evicted by the limit: when they alone are more than it, favoritesExceedLimit() says so once.
// Another page is kept only when it fits beside them with its files, and the windows showing
// a page are told, through the transfer manager's files notice, when it is not kept or is
// evicted.
//
// Which received pages are kept is decided by the download policy, through the page intake
// (PageCacheIntake) that setPageReceiver creates: favourites are asked of their owners and
// kept when the owner answers, pages the user opened are kept or held for consent.
class ContentCacheManager : public QObject
{
    Q_OBJECT

public:
    enum DownloadPolicy { AlwaysDownload = 0, FavoritesOnly = 1, AskEachTime = 2 };
    Q_ENUM(DownloadPolicy)

    struct CachedPageEntry
    {
        QString pageId;
        QString pageTitle;
        QString ownerId;
    };

    static constexpr qint64 DefaultMaximumCacheSize = 100LL * 1024 * 1024;
    // The limit is never set below this: a cache always has a bound and room for a page.
    static constexpr qint64 MinimumCacheSize = 1024LL * 1024;
    static constexpr int MaintenanceIntervalMs = 300000;

    explicit ContentCacheManager(QObject* parent = nullptr);
    ~ContentCacheManager() override;

    // Keeps the services (not owned), reads the settings and starts the maintenance timer;
    // the follow manager's favourites are asked for and kept from then on.
    void initialize(BlockchainStorage* storage, NetworkManager* networkManager, FollowManager* followManager);
    void setAttachmentTransferManager(AttachmentTransferManager* manager);
    AttachmentTransferManager* attachmentTransferManager() const;
    // The answers to this node's page requests, which the policy files into the cache.
    void setPageReceiver(PageResponseReceiver* receiver);
    PageCacheIntake* intake() const { return m_intake; }

    // The bytes of the cached page's files in the attachment store.
    qint64 attachmentBytes(const QString& pageId, const QString& ownerId) const;
    bool isFavorite(const QString& pageId, const QString& ownerId) const;
    // Whether a page that is no favourite can be kept: with its files (bytes) it must fit in
    // the limit beside the favourite pages, which the limit never evicts, or the limit check
    // would take it again as soon as its files arrived. favoriteBytes receives what the other
    // favourites take, their files still coming included.
    bool fitsBesideFavorites(
        const QString& pageId, const QString& ownerId, qint64 bytes, qint64* favoriteBytes = nullptr) const;

    qint64 maxCacheSize() const;
    DownloadPolicy downloadPolicy() const;
    qint64 currentCacheSize() const;
    double cacheUsagePercent() const;
    int cachedPageCount() const;
    bool hasCachedPage(const QString& pageId, const QString& ownerId) const;
    // The content of a copy, recorded as a use; empty when there is none.
    QString getCachedContent(const QString& pageId, const QString& ownerId);
    // The most recently used copy of the page id, whatever its owner, recorded as a use.
    QString getCachedContentById(const QString& pageId);
    // Most recently used first.
    QList<CachedPageEntry> getCachedPageList() const;

    // What may be passed on to other peers: only copies that came public. Recorded as a use.
    QString getRehostableContent(const QString& pageId, const QString& ownerId);
    QString getRehostableContentById(const QString& pageId);
    QList<CachedPageEntry> getRehostablePageList() const;

    // Values below MinimumCacheSize are raised to it. Evicts at once when needed.
    void setMaxCacheSize(qint64 bytes);
    void setDownloadPolicy(DownloadPolicy policy);
    // Stores (or replaces) the copy of (pageId, ownerId). visibility is what the page came
    // with; anything but "public" keeps the copy for this node alone.
    void cachePage(const QString& pageId, const QString& ownerId, const QString& pageTitle,
        const QString& content, const QString& visibility = QString());
    void removeCachedPage(const QString& pageId, const QString& ownerId);
    void clearAllCache();
    void ensureCacheLimit();

public Q_SLOTS:
    void performMaintenance();
    // Asks the owner for a favourite page, to keep it; forgets it when unfavourited.
    void onPageFavorited(const QString& pageId, const QString& ownerId, const QString& pageTitle);
    void onPageUnfavorited(const QString& pageId, const QString& ownerId);
    // Keeps a page held for the user's consent; false when none is held under the pair.
    bool acceptPendingCache(const QString& pageId, const QString& ownerId);
    // Drops the held page, and any file of it that came before the question.
    void refusePendingCache(const QString& pageId, const QString& ownerId);

Q_SIGNALS:
    void pageCached(QString pageId, QString ownerId);
    void pageEvicted(QString pageId, QString ownerId);
    void cacheSizeChanged(qint64 newSizeBytes);
    void cacheCleared();
    void error(QString operation, QString message);
    void askUserPermission(QString pageId, QString ownerId, QString pageTitle);
    void downloadPolicyChanged(int newPolicy);
    // The favourite pages, which the limit never evicts, take more than it (sent once until
    // the cache is within its limit again).
    void favoritesExceedLimit(qint64 favoriteBytes, qint64 limitBytes);

private:
    void writeSettings() const;
    QList<CachedPageEntry> entries(bool publicOnly) const;
    // The content of the copy of (pageId, *ownerId), or of the most recently used copy of
    // pageId when ownerId is null, recorded as a use; empty when there is none (or it is not
    // public and publicOnly).
    QString useCopy(const QString& pageId, const QString* ownerId, bool publicOnly);
    PageAttachmentManager* attachmentStore() const;
    void removeFilesOf(const QString& pageId, const QString& ownerId);
    // A file of a kept page arrived: the page counts as used, then the limit is checked.
    void onFileArrived(const QString& pageId, const QString& fileId, const QString& path);
    // Under AskEachTime the files of another user's page wait until the page is kept.
    bool filesAwaitConsent(const QString& ownerId, const QString& pageId) const;

    BlockchainStorage* m_storage = nullptr;
    NetworkManager* m_networkManager = nullptr;
    FollowManager* m_followManager = nullptr;
    QPointer<AttachmentTransferManager> m_attachmentTransferManager;
    PageCacheIntake* m_intake = nullptr;
    bool m_initialized = false;
    qint64 m_maxCacheSize = DefaultMaximumCacheSize;
    DownloadPolicy m_downloadPolicy = AlwaysDownload;
    QTimer* m_maintenanceTimer = nullptr;
    bool m_favoritesOverLimitReported = false;
};
