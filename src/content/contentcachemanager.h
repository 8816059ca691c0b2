#pragma once

#include <QList>
#include <QObject>
#include <QString>

class AttachmentTransferManager;
class BlockchainStorage;
class FollowManager;
class NetworkManager;
class QTimer;

// Copies of other users' pages, kept in the ledger database's page-cache table so the node
// can show a page while its owner is away and pass public copies on to other peers. The
// cache is bounded: past its size limit the least recently used pages go first. Every
// answer is a query on the store; counts, sizes and lists never read the pages' content.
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

    // Keeps the services (not owned), reads the settings and starts the maintenance timer.
    void initialize(BlockchainStorage* storage, NetworkManager* networkManager, FollowManager* followManager);
    void setAttachmentTransferManager(AttachmentTransferManager* manager);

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

Q_SIGNALS:
    void pageCached(QString pageId, QString ownerId);
    void pageEvicted(QString pageId, QString ownerId);
    void cacheSizeChanged(qint64 newSizeBytes);
    void cacheCleared();
    void error(QString operation, QString message);
    void askUserPermission(QString pageId, QString ownerId, QString pageTitle);
    void downloadPolicyChanged(int newPolicy);

private:
    void writeSettings() const;
    QList<CachedPageEntry> entries(bool publicOnly) const;
    // The content of the copy of (pageId, *ownerId), or of the most recently used copy of
    // pageId when ownerId is null, recorded as a use; empty when there is none (or it is not
    // public and publicOnly).
    QString useCopy(const QString& pageId, const QString* ownerId, bool publicOnly);

    BlockchainStorage* m_storage = nullptr;
    NetworkManager* m_networkManager = nullptr;
    FollowManager* m_followManager = nullptr;
    AttachmentTransferManager* m_attachmentTransferManager = nullptr;
    bool m_initialized = false;
    qint64 m_maxCacheSize = DefaultMaximumCacheSize;
    DownloadPolicy m_downloadPolicy = AlwaysDownload;
    QTimer* m_maintenanceTimer = nullptr;
};
