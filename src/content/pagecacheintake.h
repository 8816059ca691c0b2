#pragma once

#include "content/pagefilesnotice.h"
#include "content/pageresponsereceiver.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>

class AttachmentTransferManager;
class ContentCacheManager;

// Decides which received pages the content cache keeps, by the download policy: it asks
// the owners of favourite pages for them, files pages the user opened, and holds pages for
// the user's consent when the policy says so; the files of kept pages are fetched too.
//
// Pages are keyed by (page id, owner id). A favourite is kept only when its owner answers
// the request for that page id within the request's lifetime; a copy passed on by another
// node is shown but never kept. Pages held for consent are bounded and dropped on refusal.
// Any other page is kept (or offered) only when it fits in the cache beside the favourites
// with the files it announces; what became of a page is its files notice in the transfer
// manager, which the windows showing the page read.
class PageCacheIntake : public QObject
{
    Q_OBJECT

public:
    using PageKey = QPair<QString, QString>; // page id, owner id

    static constexpr int MaxHeldPages = 32;
    static constexpr qint64 FavoriteRequestLifetimeMs = 10 * 60 * 1000;

    PageCacheIntake(ContentCacheManager* cache, PageResponseReceiver* receiver, QObject* parent = nullptr);

    void setTransferManager(AttachmentTransferManager* manager);
    void setLocalUserId(const QString& userId);
    // Asked each time instead, so the intake follows whoever is signed in.
    void setLocalUserIdSource(const std::function<QString()>& source);

    // Keeps outstanding until answered, unfavourited or expired.
    void onPageFavorited(const QString& pageId, const QString& ownerId, const QString& pageTitle);
    void onPageUnfavorited(const QString& pageId, const QString& ownerId);
    void onPageReceived(const PageResponseReceiver::ReceivedPage& page);
    bool acceptPendingCache(const QString& pageId, const QString& ownerId);
    void refusePendingCache(const QString& pageId, const QString& ownerId);

    int heldPageCount() const { return int(m_held.size()); }
    bool isFavoriteOutstanding(const QString& pageId, const QString& ownerId) const;

Q_SIGNALS:
    void askUserPermission(const QString& pageId, const QString& ownerId, const QString& pageTitle);

private:
    struct FavoriteRequest
    {
        QString title;
        qint64 expiresAtMs = 0;
    };

    struct HeldPage
    {
        PageResponseReceiver::ReceivedPage page;
        bool favorite = false;
    };

    // A favourite is kept whatever its size; another page only when it fits (see
    // ContentCacheManager::fitsBesideFavorites). filesWithheld says that the page's files are
    // not fetched unless it is kept (under "ask each time"); else its window fetches them to
    // show them. False when the page is not kept.
    bool keep(const PageResponseReceiver::ReceivedPage& page, bool favorite, bool filesWithheld);
    void hold(const PageResponseReceiver::ReceivedPage& page, bool favorite);
    // Whether the page may be kept; when not, its windows are told why.
    bool hasRoomFor(const PageResponseReceiver::ReceivedPage& page, bool favorite, bool filesWithheld);
    void tell(const QString& pageId, const PageFilesNotice& notice);
    void expireFavorites();
    QString localUserId() const;

    ContentCacheManager* m_cache;
    PageResponseReceiver* m_receiver;
    QPointer<AttachmentTransferManager> m_transferManager;
    QString m_localUserId;
    std::function<QString()> m_localUserIdSource;
    QHash<PageKey, FavoriteRequest> m_favorites;
    QHash<PageKey, HeldPage> m_held;
    QList<PageKey> m_heldOrder; // oldest first
};
