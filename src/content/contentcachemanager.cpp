/*
 * Keeps copies of other users' pages within a size limit and decides when their files may be
 * fetched. Page records live in the storage and files in the transfer manager's attachment store;
 * this class joins the two by owner and page id, so that size, removal and eviction cover both.
 * Pages come in through the intake, which exists once a receiver is set, or through cachePage.
 * After a page is stored, a file arrives or the limit changes, ensureCacheLimit evicts the least
 * recently used pages that are not favourites, and a timer repeats that check. initialize must
 * come first: cachePage and removeCachedPage do nothing before it.
 */
#include "content/contentcachemanager.h"

#include "content/attachmenttransfermanager.h"
#include "content/followmanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagecacheintake.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"

#include <QDateTime>
#include <QDebug>
#include <QSettings>
#include <QTimer>

namespace {

const QString s_maxSizeKey = QStringLiteral("ContentCache/maxSizeBytes");
const QString s_policyKey = QStringLiteral("attachments/download_policy");
// The one visibility that allows re-hosting; cachePage stores other values as private.
const QString s_publicVisibility = QStringLiteral("public");

// QSettings cannot be copied; returning it by value works because C++17 builds the object directly
// in the caller's variable.
QSettings cacheSettings()
{
    return QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("ZirovaNet"));
}

// A limit of 0 or less also ends up at the minimum, so the limit cannot be switched off this way.
qint64 clampedLimit(qint64 bytes)
{
    return qMax(bytes, ContentCacheManager::MinimumCacheSize);
}

} // namespace

ContentCacheManager::ContentCacheManager(QObject* parent)
    : QObject(parent)
{ }

// The consent check holds a pointer to this object, so it must be cleared before the transfer
// manager can call it again.
ContentCacheManager::~ContentCacheManager()
{
    if (m_attachmentTransferManager) {
        m_attachmentTransferManager->setConsentCheck({});
    }
}

// May be called again: the settings are read anew and the timer restarts, while the timer object
// and the connections to the same follow manager are not doubled.
void ContentCacheManager::initialize(
    BlockchainStorage* storage, NetworkManager* networkManager, FollowManager* followManager)
{
    m_storage = storage;
    m_networkManager = networkManager;
    m_followManager = followManager;
    m_initialized = true;

    const QSettings settings = cacheSettings();
    bool limitOk = false;
    const qint64 storedLimit = settings.value(s_maxSizeKey, DefaultMaximumCacheSize).toLongLong(&limitOk);
    // A stored value that is no number gives the default; a number below the minimum is raised to
    // it.
    m_maxCacheSize = limitOk ? clampedLimit(storedLimit) : DefaultMaximumCacheSize;
    bool policyOk = false;
    const int storedPolicy = settings.value(s_policyKey, int(AlwaysDownload)).toInt(&policyOk);
    // Tested before the cast to the enum. This relies on AlwaysDownload being the lowest value and
    // AskEachTime the highest, so a new policy must lie between them or change this test.
    if (policyOk && storedPolicy >= AlwaysDownload && storedPolicy <= AskEachTime) {
        m_downloadPolicy = DownloadPolicy(storedPolicy);
    } else {
        qWarning() << "[ContentCacheManager] Ignoring the stored download policy"
                   << settings.value(s_policyKey).toString() << "- using" << int(AlwaysDownload);
        m_downloadPolicy = AlwaysDownload;
    }

    if (!m_maintenanceTimer) {
        m_maintenanceTimer = new QTimer(this);
        connect(m_maintenanceTimer, &QTimer::timeout, this, &ContentCacheManager::performMaintenance);
    }
    m_maintenanceTimer->start(MaintenanceIntervalMs);
    if (followManager) {
        connect(followManager, &FollowManager::pageFavorited, this, &ContentCacheManager::onPageFavorited,
            Qt::UniqueConnection);
        connect(followManager, &FollowManager::pageUnfavorited, this, &ContentCacheManager::onPageUnfavorited,
            Qt::UniqueConnection);
    }

    qDebug() << "[ContentCacheManager] Initialized – maxCache:" << m_maxCacheSize
             << "bytes, currentUsage:" << currentCacheSize() << "bytes"
             << "policy:" << int(m_downloadPolicy);
}

// May be called before or after setPageReceiver: whichever comes second passes the manager to the
// intake. Null detaches the present manager.
void ContentCacheManager::setAttachmentTransferManager(AttachmentTransferManager* manager)
{
    if (m_attachmentTransferManager == manager) {
        return;
    }
    // The old manager must lose both its signals and its check, or it would go on asking this
    // cache about its downloads.
    if (m_attachmentTransferManager) {
        disconnect(m_attachmentTransferManager, nullptr, this, nullptr);
        m_attachmentTransferManager->setConsentCheck({});
    }
    m_attachmentTransferManager = manager;
    if (m_intake) {
        m_intake->setTransferManager(manager);
    }
    if (manager) {
        // Under "ask each time" a page's files are fetched only once the user agreed to keep it.
        manager->setConsentCheck(
            [this](const QString& ownerId, const QString& pageId) { return filesAwaitConsent(ownerId, pageId); });
        // A file of a kept page that arrives may take the cache past its limit.
        connect(manager, &AttachmentTransferManager::attachmentComplete, this, &ContentCacheManager::onFileArrived);
    }
}

AttachmentTransferManager* ContentCacheManager::attachmentTransferManager() const
{
    return m_attachmentTransferManager;
}

// Replaces the intake, together with what it held. With a null receiver there is none: favourites
// are then not fetched, pending questions cannot be accepted, and removing a favourite deletes its
// copy directly.
void ContentCacheManager::setPageReceiver(PageResponseReceiver* receiver)
{
    delete m_intake;
    m_intake = nullptr;
    if (!receiver) {
        return;
    }
    m_intake = new PageCacheIntake(this, receiver, this);
    m_intake->setTransferManager(m_attachmentTransferManager);
    // The user id is looked up at each call, not stored, so a later change is seen.
    m_intake->setLocalUserIdSource([this] { return m_networkManager ? m_networkManager->getUserId() : QString(); });
    connect(m_intake, &PageCacheIntake::askUserPermission, this, &ContentCacheManager::askUserPermission);
}

void ContentCacheManager::onPageFavorited(const QString& pageId, const QString& ownerId, const QString& pageTitle)
{
    if (m_initialized && m_intake) {
        m_intake->onPageFavorited(pageId, ownerId, pageTitle);
    }
}

void ContentCacheManager::onPageUnfavorited(const QString& pageId, const QString& ownerId)
{
    if (m_intake) {
        m_intake->onPageUnfavorited(pageId, ownerId);
    } else {
        removeCachedPage(pageId, ownerId);
    }
}

bool ContentCacheManager::acceptPendingCache(const QString& pageId, const QString& ownerId)
{
    return m_intake && m_intake->acceptPendingCache(pageId, ownerId);
}

void ContentCacheManager::refusePendingCache(const QString& pageId, const QString& ownerId)
{
    if (m_intake) {
        m_intake->refusePendingCache(pageId, ownerId);
    }
    // A copy that is already kept stays with its files; the refusal then changes nothing here.
    if (hasCachedPage(pageId, ownerId) || !m_attachmentTransferManager) {
        return;
    }
    // Refused: nothing of the page stays, not even a file fetched before the question.
    m_attachmentTransferManager->cancelDownloads(pageId);
    // Removed after the cancel, since a download still running could bring files in again.
    removeFilesOf(pageId, ownerId);
}

// True while a page's files must wait for the user. Storing the page ends the wait, as
// hasCachedPage then holds. The user's own pages and those without a known owner do not wait.
bool ContentCacheManager::filesAwaitConsent(const QString& ownerId, const QString& pageId) const
{
    const QString self = m_networkManager ? m_networkManager->getUserId() : QString();
    return m_downloadPolicy == AskEachTime && !ownerId.isEmpty() && ownerId != self
        && !hasCachedPage(pageId, ownerId);
}

PageAttachmentManager* ContentCacheManager::attachmentStore() const
{
    return m_attachmentTransferManager ? m_attachmentTransferManager->attachmentManager() : nullptr;
}

// Adds up the sizes the store lists for the page without looking at the files themselves. A
// missing size counts as 0 and a negative one is raised to 0, so a bad entry cannot lower the
// total.
qint64 ContentCacheManager::attachmentBytes(const QString& pageId, const QString& ownerId) const
{
    const PageAttachmentManager* store = attachmentStore();
    if (!store || ownerId.isEmpty()) {
        return 0;
    }
    qint64 bytes = 0;
    // remoteStoreKey takes the owner first, while the methods of this class mostly take the page
    // id first; swapped arguments would compile and look up another key.
    const QJsonArray files = store->getAttachments(AttachmentTransferManager::remoteStoreKey(ownerId, pageId));
    for (const QJsonValue& file : files) {
        bytes += qMax<qint64>(0, qint64(file.toObject().value(QStringLiteral("sizeBytes")).toDouble()));
    }
    return bytes;
}

void ContentCacheManager::removeFilesOf(const QString& pageId, const QString& ownerId)
{
    PageAttachmentManager* store = attachmentStore();
    if (!store || ownerId.isEmpty()) {
        return;
    }
    const QString key = AttachmentTransferManager::remoteStoreKey(ownerId, pageId);
    // A page without listed files is no failure, so nothing is tried and no warning is written.
    if (!store->getAttachments(key).isEmpty() && !store->removeAllAttachments(key)) {
        qWarning() << "[ContentCacheManager] Could not remove every file of cached page" << pageId << "from"
                   << ownerId;
    }
}

// Marks the page as just used before checking the limit; the other way round it could be evicted
// first.
void ContentCacheManager::onFileArrived(const QString& pageId, const QString& fileId, const QString& path)
{
    if (!m_storage || m_storage->getCachedPageCount() == 0) {
        return;
    }
    // The page whose file just came is in use: were it left at the time it was kept, pages
    // used while it came would make the limit check evict it the moment it is whole.
    const PageAttachmentManager* store = attachmentStore();
    for (const BlockchainStorage::CachedPage& page : m_storage->getCachedPageSummaries()) {
        // The signal names no owner, and two owners can have pages with the same id. Comparing the
        // store path finds the copy the file belongs to.
        if (store && page.pageId == pageId
            && store->getAttachmentPath(AttachmentTransferManager::remoteStoreKey(page.ownerId, pageId), fileId)
                == path) {
            m_storage->updateCachedPageAccess(page.pageId, page.ownerId);
        }
    }
    Q_EMIT cacheSizeChanged(currentCacheSize());
    ensureCacheLimit();
}

// Tells whether a page of the given size can be kept without evicting favourites. Pages that are
// not favourites are left out because ensureCacheLimit can remove them. With a limit of 500 MB and
// other favourites of 300 MB, 200 MB fits and one byte more does not.
bool ContentCacheManager::fitsBesideFavorites(
    const QString& pageId, const QString& ownerId, qint64 bytes, qint64* favoriteBytes) const
{
    qint64 favorites = 0;
    if (m_storage) {
        for (const BlockchainStorage::CachedPage& page : m_storage->getCachedPageSummaries()) {
            // The page asked about is skipped because bytes already stands for it; a copy kept
            // earlier would count twice.
            if ((page.pageId == pageId && page.ownerId == ownerId) || !isFavorite(page.pageId, page.ownerId)) {
                continue;
            }
            favorites += page.sizeBytes + attachmentBytes(page.pageId, page.ownerId);
            if (m_attachmentTransferManager) {
                // Files still being fetched for favourites will take room soon, so they count
                // already.
                favorites += m_attachmentTransferManager->bytesUnderWay(
                    AttachmentTransferManager::remoteStoreKey(page.ownerId, page.pageId));
            }
        }
    }
    // Filled in whether the page fits or not, so the caller can report the figure.
    if (favoriteBytes) {
        *favoriteBytes = favorites;
    }
    return favorites + bytes <= m_maxCacheSize;
}

qint64 ContentCacheManager::maxCacheSize() const
{
    return m_maxCacheSize;
}

ContentCacheManager::DownloadPolicy ContentCacheManager::downloadPolicy() const
{
    return m_downloadPolicy;
}

// Page text plus the files of cached pages. Files the store holds for pages that are not cached do
// not count, and without a store the text alone does.
qint64 ContentCacheManager::currentCacheSize() const
{
    if (!m_storage) {
        return 0;
    }
    qint64 bytes = m_storage->getTotalCacheSize();
    if (attachmentStore()) {
        for (const BlockchainStorage::CachedPage& page : m_storage->getCachedPageSummaries()) {
            bytes += attachmentBytes(page.pageId, page.ownerId);
        }
    }
    return bytes;
}

double ContentCacheManager::cacheUsagePercent() const
{
    if (!m_storage || m_maxCacheSize <= 0) {
        return 0.0;
    }
    return double(currentCacheSize()) / double(m_maxCacheSize) * 100.0;
}

int ContentCacheManager::cachedPageCount() const
{
    return m_storage ? m_storage->getCachedPageCount() : 0;
}

bool ContentCacheManager::hasCachedPage(const QString& pageId, const QString& ownerId) const
{
    // The storage answers a miss with a record whose pageId is empty.
    return m_storage && !m_storage->getCachedPage(pageId, ownerId).pageId.isEmpty();
}

// Shared path of the content getters. A null ownerId means the most recent copy from whichever
// owner. Handing out a copy marks it as used, which moves it back in the eviction order; a copy
// withheld by publicOnly is not marked. An empty result can mean not cached, not public or an
// empty page.
QString ContentCacheManager::useCopy(const QString& pageId, const QString* ownerId, bool publicOnly)
{
    if (!m_storage) {
        return QString();
    }
    const BlockchainStorage::CachedPage page
        = ownerId ? m_storage->getCachedPage(pageId, *ownerId) : m_storage->getMostRecentCachedPage(pageId);
    if (page.pageId.isEmpty() || (publicOnly && page.visibility != s_publicVisibility)) {
        return QString();
    }
    m_storage->updateCachedPageAccess(page.pageId, page.ownerId);
    return page.content;
}

QString ContentCacheManager::getCachedContent(const QString& pageId, const QString& ownerId)
{
    return useCopy(pageId, &ownerId, false);
}

QString ContentCacheManager::getCachedContentById(const QString& pageId)
{
    return useCopy(pageId, nullptr, false);
}

QString ContentCacheManager::getRehostableContent(const QString& pageId, const QString& ownerId)
{
    return useCopy(pageId, &ownerId, true);
}

QString ContentCacheManager::getRehostableContentById(const QString& pageId)
{
    // The most recent public copy: a newer private copy of the same id must not hide it,
    // nor be served in its place.
    if (!m_storage) {
        return QString();
    }
    // The first match is the most recent one because the summaries come most recently used first,
    // the same order ensureCacheLimit relies on when it walks them backwards.
    for (const CachedPageEntry& entry : entries(true)) {
        if (entry.pageId == pageId) {
            return useCopy(entry.pageId, &entry.ownerId, true);
        }
    }
    return QString();
}

QList<ContentCacheManager::CachedPageEntry> ContentCacheManager::entries(bool publicOnly) const
{
    QList<CachedPageEntry> list;
    if (!m_storage) {
        return list;
    }
    for (const BlockchainStorage::CachedPage& page : m_storage->getCachedPageSummaries()) {
        if (!publicOnly || page.visibility == s_publicVisibility) {
            list.append(CachedPageEntry { page.pageId, page.pageTitle, page.ownerId });
        }
    }
    return list;
}

QList<ContentCacheManager::CachedPageEntry> ContentCacheManager::getCachedPageList() const
{
    return entries(false);
}

QList<ContentCacheManager::CachedPageEntry> ContentCacheManager::getRehostablePageList() const
{
    return entries(true);
}

void ContentCacheManager::writeSettings() const
{
    QSettings settings = cacheSettings();
    settings.setValue(s_maxSizeKey, m_maxCacheSize);
    settings.setValue(s_policyKey, int(m_downloadPolicy));
}

// A lower limit takes effect at once: pages may be evicted before this returns.
void ContentCacheManager::setMaxCacheSize(qint64 bytes)
{
    m_maxCacheSize = clampedLimit(bytes);
    writeSettings();
    ensureCacheLimit();
    qDebug() << "[ContentCacheManager] Max cache size set to" << m_maxCacheSize << "bytes";
}

void ContentCacheManager::setDownloadPolicy(DownloadPolicy policy)
{
    if (policy == m_downloadPolicy) {
        return;
    }
    m_downloadPolicy = policy;
    writeSettings();
    qDebug() << "[ContentCacheManager] Download policy set to" << int(policy);
    Q_EMIT downloadPolicyChanged(int(policy));
}

// Stores the copy, then announces it, then checks the limit. A copy that is no favourite and is
// larger than the whole limit can therefore be evicted again right after pageCached.
void ContentCacheManager::cachePage(const QString& pageId, const QString& ownerId, const QString& pageTitle,
    const QString& content, const QString& visibility)
{
    if (!m_initialized || !m_storage) {
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    BlockchainStorage::CachedPage page;
    page.pageId = pageId;
    page.ownerId = ownerId;
    page.pageTitle = pageTitle;
    page.content = content;
    page.cachedAt = now;
    page.lastAccessed = now;
    // Counted in UTF-8 bytes, not in QString characters: "é" is one character but counts 2.
    page.sizeBytes = content.toUtf8().size();
    // A value that is not exactly "public" is stored as private, so an unknown visibility does not
    // lead to re-hosting.
    page.visibility = visibility == s_publicVisibility ? s_publicVisibility : QStringLiteral("private");
    if (!m_storage->storeCachedPage(page)) {
        Q_EMIT error(QStringLiteral("cachePage"), QStringLiteral("Failed to store page in cache"));
        return;
    }
    qDebug() << "[ContentCacheManager] Cached page" << pageId << "from" << ownerId << "(" << page.sizeBytes
             << "bytes)";
    Q_EMIT pageCached(pageId, ownerId);
    Q_EMIT cacheSizeChanged(currentCacheSize());
    ensureCacheLimit();
}

void ContentCacheManager::removeCachedPage(const QString& pageId, const QString& ownerId)
{
    if (!m_initialized || !m_storage || !m_storage->removeCachedPage(pageId, ownerId)) {
        return;
    }
    // Reached once the record is gone; if its removal failed, the page keeps its files and no
    // signal is sent.
    removeFilesOf(pageId, ownerId);
    qDebug() << "[ContentCacheManager] Removed cached page" << pageId << "from" << ownerId;
    Q_EMIT pageEvicted(pageId, ownerId);
    Q_EMIT cacheSizeChanged(currentCacheSize());
}

// Takes favourites too, unlike the size check. Files are removed just for pages whose record went,
// so a page that could not be removed stays whole.
void ContentCacheManager::clearAllCache()
{
    if (!m_storage) {
        return;
    }
    const QList<BlockchainStorage::CachedPage> pages = m_storage->getCachedPageSummaries();
    for (const BlockchainStorage::CachedPage& page : pages) {
        if (m_storage->removeCachedPage(page.pageId, page.ownerId)) {
            removeFilesOf(page.pageId, page.ownerId);
        }
    }
    qDebug() << "[ContentCacheManager] All cache cleared (" << pages.size() << "pages)";
    Q_EMIT cacheCleared();
    Q_EMIT cacheSizeChanged(0);
}

bool ContentCacheManager::isFavorite(const QString& pageId, const QString& ownerId) const
{
    // Without a follow manager no page counts as a favourite, so the limit check may evict each of
    // them.
    return m_followManager && m_followManager->isFavorited(pageId, ownerId);
}

void ContentCacheManager::ensureCacheLimit()
{
    if (!m_storage || m_maxCacheSize <= 0) {
        return;
    }
    const qint64 size = currentCacheSize();
    if (size <= m_maxCacheSize) {
        m_favoritesOverLimitReported = false;
        return;
    }
    // With a limit of 100 and a size of 130 the excess is 30: evicting pages of 20 and 15 frees
    // 35, and the loop stops there.
    const qint64 excess = size - m_maxCacheSize;
    qDebug() << "[ContentCacheManager] Cache over limit by" << excess << "bytes – evicting oldest pages";
    // Least recently used first, each page with its files, until the rest fits. Favourites are
    // what the user asked to keep and re-host: the size check never takes them.
    const QList<BlockchainStorage::CachedPage> pages = m_storage->getCachedPageSummaries();
    qint64 freed = 0;
    for (auto page = pages.crbegin(); page != pages.crend() && freed < excess; ++page) {
        if (isFavorite(page->pageId, page->ownerId)) {
            continue;
        }
        // Measured before the removal, since the file sizes can no longer be read afterwards.
        const qint64 pageBytes = page->sizeBytes + attachmentBytes(page->pageId, page->ownerId);
        // A page that could not be removed adds nothing to freed, so the loop goes on to the next
        // one.
        if (m_storage->removeCachedPage(page->pageId, page->ownerId)) {
            removeFilesOf(page->pageId, page->ownerId);
            freed += pageBytes;
            // A window may show the page: it says where its files went.
            if (m_attachmentTransferManager) {
                PageFilesNotice evicted { PageFilesNotice::Evicted };
                evicted.pageBytes = pageBytes;
                evicted.limitBytes = m_maxCacheSize;
                m_attachmentTransferManager->setFilesNotice(page->pageId, evicted);
            }
        }
    }
    // Measured again instead of subtracting freed, because some files may not have been removed.
    const qint64 left = currentCacheSize();
    Q_EMIT cacheSizeChanged(left);
    if (left <= m_maxCacheSize) {
        m_favoritesOverLimitReported = false;
        return;
    }
    // Only favourites are left, and they alone are more than the limit: the user decides.
    if (!m_favoritesOverLimitReported) {
        // Reported once per overrun, as the maintenance timer brings this check back again and
        // again. The flag is cleared when the cache fits, so a later overrun is reported anew.
        m_favoritesOverLimitReported = true;
        qWarning() << "[ContentCacheManager] Favourite pages take" << left << "bytes, more than the limit of"
                   << m_maxCacheSize << "bytes; they are kept";
        Q_EMIT favoritesExceedLimit(left, m_maxCacheSize);
    }
}

// Run by the timer that initialize starts; a page whose removal failed earlier gets another try
// here.
void ContentCacheManager::performMaintenance()
{
    ensureCacheLimit();
}
