/*
 * Sorts each received page into one of three outcomes: kept in the cache, held for the user's
 * answer, or only shown. onPageReceived() first drops what can never be cached, then matches the
 * page against the outstanding favourite requests, and only then lets the download policy decide.
 * Both keep() and hold() go through hasRoomFor(), and a held page goes through it again once
 * accepted. m_held and m_heldOrder carry the same keys and have to change together. What was
 * decided reaches the windows through tell(), where a default notice lifts an earlier one.
 */
#include "content/pagecacheintake.h"

#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"

#include <QDateTime>
#include <QDebug>

PageCacheIntake::PageCacheIntake(ContentCacheManager* cache, PageResponseReceiver* receiver, QObject* parent)
    : QObject(parent)
    , m_cache(cache)
    , m_receiver(receiver)
{
    // The connection ends with either object, but m_cache and m_receiver are plain pointers, so
    // both must stay alive for as long as this object is used.
    connect(receiver, &PageResponseReceiver::pageReceived, this, &PageCacheIntake::onPageReceived);
}

void PageCacheIntake::setTransferManager(AttachmentTransferManager* manager)
{
    m_transferManager = manager;
}

void PageCacheIntake::setLocalUserId(const QString& userId)
{
    m_localUserId = userId;
}

void PageCacheIntake::setLocalUserIdSource(const std::function<QString()>& source)
{
    m_localUserIdSource = source;
}

QString PageCacheIntake::localUserId() const
{
    // A source, once set, wins over the stored id.
    return m_localUserIdSource ? m_localUserIdSource() : m_localUserId;
}

void PageCacheIntake::expireFavorites()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_favorites.begin(); it != m_favorites.end();) {
        // erase() already yields the next entry; advancing the erased iterator would be invalid. A
        // request expires at its exact time, which matches the strict comparison in
        // isFavoriteOutstanding().
        it = it->expiresAtMs <= now ? m_favorites.erase(it) : std::next(it);
    }
}

bool PageCacheIntake::isFavoriteOutstanding(const QString& pageId, const QString& ownerId) const
{
    const auto found = m_favorites.constFind(PageKey(pageId, ownerId));
    // The time is compared here as well, because an expired request stays in the map until the
    // next expireFavorites().
    return found != m_favorites.cend() && found->expiresAtMs > QDateTime::currentMSecsSinceEpoch();
}

void PageCacheIntake::onPageFavorited(const QString& pageId, const QString& ownerId, const QString& pageTitle)
{
    if (pageId.isEmpty() || ownerId.isEmpty() || ownerId == localUserId()) {
        return;
    }
    if (m_cache->hasCachedPage(pageId, ownerId)) {
        qDebug() << "[ContentCacheManager] Page" << pageId << "already cached, skipping fetch";
        return;
    }
    expireFavorites();
    // Recorded before the request goes out, so that an answer finds it however soon it comes.
    // Favouriting again replaces the entry and starts its ten minutes anew.
    m_favorites.insert(PageKey(pageId, ownerId),
        FavoriteRequest { pageTitle, QDateTime::currentMSecsSinceEpoch() + FavoriteRequestLifetimeMs });
    // Asked by id: the owner answers the page of that id, whatever it is called now. The name
    // sent along is the page's title, which the answer carries back to the cache.
    m_receiver->requestPeerPageContentById(ownerId, pageId, pageTitle.isEmpty() ? pageId : pageTitle);
    qDebug() << "[ContentCacheManager] Requested content for favorited page" << pageId << "from" << ownerId;
}

void PageCacheIntake::onPageUnfavorited(const QString& pageId, const QString& ownerId)
{
    m_cache->removeCachedPage(pageId, ownerId);
    // Without this an answer still on its way would be kept as a favourite.
    m_favorites.remove(PageKey(pageId, ownerId));
}

void PageCacheIntake::onPageReceived(const PageResponseReceiver::ReceivedPage& page)
{
    if (!page.communityId.isEmpty() || page.pageId.isEmpty() || page.ownerId.isEmpty()) {
        return;
    }
    const QString self = localUserId();
    if (page.peerId == self || page.ownerId == self) {
        qDebug() << "[ContentCacheManager] Skipping cache for own page" << page.pageName;
        return;
    }
    if (page.rehosted) {
        // Shown to the user, never kept: only the owner vouches for its page.
        return;
    }
    // The lookup below does not compare times, so expired requests must go first; a late answer is
    // then treated like any page the user opened.
    expireFavorites();
    const PageKey key(page.pageId, page.ownerId);
    const ContentCacheManager::DownloadPolicy policy = m_cache->downloadPolicy();
    const bool fromOwner = page.peerId == page.ownerId;
    if (fromOwner && m_favorites.contains(key)) {
        PageResponseReceiver::ReceivedPage favourite = page;
        // take() uses the request up, so a second answer from the owner goes on to the checks
        // further down.
        const QString title = m_favorites.take(key).title;
        // For page id "p1" favourited as "Recipes", an answer named "p1" is filed as "Recipes".
        if (favourite.pageName.isEmpty() || favourite.pageName == favourite.pageId) {
            favourite.pageName = title;
        }
        if (policy == ContentCacheManager::AskEachTime) {
            hold(favourite, true);
        } else if (policy == ContentCacheManager::AlwaysDownload || policy == ContentCacheManager::FavoritesOnly) {
            keep(favourite, true, false);
        }
        return;
    }
    if (m_cache->hasCachedPage(page.pageId, page.ownerId)) {
        // Lifts a notice from an earlier decision; the cached copy itself is not rewritten here.
        tell(page.pageId, PageFilesNotice());
        return;
    }
    const bool favourite = m_cache->isFavorite(page.pageId, page.ownerId);
    if (policy == ContentCacheManager::AlwaysDownload) {
        // The window that shows the page fetches its files whether or not it is kept.
        if (keep(page, favourite, false)) {
            qDebug() << "[ContentCacheManager] Auto-cached browsed page" << page.pageName << "from peer"
                     << page.peerId << "(AlwaysDownload policy)";
        }
    } else if (policy == ContentCacheManager::AskEachTime) {
        // Opening a waiting page again neither asks the user twice nor moves it back in the
        // eviction order.
        if (!m_held.contains(key)) {
            hold(page, favourite);
        }
    } else {
        // Shown and not kept, as the policy says: nothing to tell.
        tell(page.pageId, PageFilesNotice());
    }
}

void PageCacheIntake::tell(const QString& pageId, const PageFilesNotice& notice)
{
    if (m_transferManager) {
        m_transferManager->setFilesNotice(pageId, notice);
    }
}

bool PageCacheIntake::hasRoomFor(const PageResponseReceiver::ReceivedPage& page, bool favorite, bool filesWithheld)
{
    if (favorite) {
        return true;
    }
    qint64 bytes = page.content.toUtf8().size();
    for (const RemoteAttachmentInfo& file : RemoteAttachmentInfo::listFromJson(page.attachments)) {
        // A negative announced size counts as zero, so it cannot lower the sum: 2000 bytes of HTML
        // with files of 5000 and -1 bytes make 7000.
        bytes += qMax<qint64>(0, file.sizeBytes);
    }
    qint64 favoriteBytes = 0;
    if (m_cache->fitsBesideFavorites(page.pageId, page.ownerId, bytes, &favoriteBytes)) {
        return true;
    }
    // Kept, it would be evicted again as soon as its files were in; so it is not kept, and
    // the user learns it before anything is fetched for the cache.
    qDebug() << "[ContentCacheManager] Not keeping page" << page.pageName << "from" << page.ownerId
             << ": with its files it takes" << bytes << "bytes, which beside the favourite pages (" << favoriteBytes
             << "bytes) is more than the limit of" << m_cache->maxCacheSize() << "bytes";
    PageFilesNotice notice;
    // DoesNotFit makes withholdsFiles() true; ShownNotKept leaves it false, so the window can
    // still load the files.
    notice.kind = filesWithheld ? PageFilesNotice::DoesNotFit : PageFilesNotice::ShownNotKept;
    notice.pageBytes = bytes;
    notice.favoriteBytes = favoriteBytes;
    notice.limitBytes = m_cache->maxCacheSize();
    tell(page.pageId, notice);
    return false;
}

bool PageCacheIntake::keep(const PageResponseReceiver::ReceivedPage& page, bool favorite, bool filesWithheld)
{
    if (!hasRoomFor(page, favorite, filesWithheld)) {
        return false;
    }
    tell(page.pageId, PageFilesNotice());
    m_cache->cachePage(page.pageId, page.ownerId, page.pageName, page.content, page.visibility);
    // The cache is asked again because it may not have taken the page, and files are fetched only
    // for a page it holds. True from here means that the page passed the room check.
    if (!m_transferManager || page.attachments.isEmpty() || !m_cache->hasCachedPage(page.pageId, page.ownerId)) {
        return true;
    }
    const QList<RemoteAttachmentInfo> files = RemoteAttachmentInfo::listFromJson(page.attachments);
    m_transferManager->startDownloads(page.peerId, page.pageId, files, page.ownerId);
    qDebug() << "[ContentCacheManager] Started downloading" << files.size() << "attachment(s) for cached page"
             << page.pageId;
    return true;
}

void PageCacheIntake::hold(const PageResponseReceiver::ReceivedPage& page, bool favorite)
{
    // A page that could not be kept is not offered: its files are not fetched, and the
    // windows showing it say why.
    if (!hasRoomFor(page, favorite, true)) {
        return;
    }
    const PageKey key(page.pageId, page.ownerId);
    // Taking the key out first keeps it in the list once and off the count. With 32 other pages
    // held, the oldest is dropped, leaving 31, and this one becomes the 32nd.
    m_heldOrder.removeAll(key);
    while (m_heldOrder.size() >= MaxHeldPages) {
        m_held.remove(m_heldOrder.takeFirst());
    }
    m_held.insert(key, HeldPage { page, favorite });
    m_heldOrder.append(key);
    // The page is stored and its notice set before the signal, so a slot that accepts or refuses
    // at once finds the page and has the last word on the notice.
    tell(page.pageId, PageFilesNotice { PageFilesNotice::AwaitingConsent });
    qDebug() << "[ContentCacheManager] Ask-each-time: waiting for user approval to cache" << page.pageName;
    Q_EMIT askUserPermission(page.pageId, page.ownerId, page.pageName);
}

bool PageCacheIntake::acceptPendingCache(const QString& pageId, const QString& ownerId)
{
    const PageKey key(pageId, ownerId);
    const auto found = m_held.constFind(key);
    if (found == m_held.cend()) {
        qDebug() << "[ContentCacheManager] No pending ask item for" << pageId << ownerId;
        return false;
    }
    // A copy, because the entry found refers to is gone after the removal. True tells the caller
    // that a question was waiting, not that the page was kept.
    const HeldPage held = found.value();
    m_held.remove(key);
    m_heldOrder.removeAll(key);
    // The favourites may have grown while the question waited.
    keep(held.page, held.favorite, true);
    return true;
}

void PageCacheIntake::refusePendingCache(const QString& pageId, const QString& ownerId)
{
    const PageKey key(pageId, ownerId);
    m_held.remove(key);
    m_heldOrder.removeAll(key);
    // A page that is in the cache by now keeps its files, so it gets no refusal notice.
    if (!m_cache->hasCachedPage(pageId, ownerId)) {
        tell(pageId, PageFilesNotice { PageFilesNotice::Refused });
    }
}
