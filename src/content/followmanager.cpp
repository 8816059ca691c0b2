/*
 * Keeps one user's follows and favourites in memory, in the local tables and in the ledger. A
 * change picks the user, drops out if there is nothing to do, writes the table, signs and stores a
 * transaction, and only then updates memory and emits signals. A ledger refusal therefore has just
 * the table write to undo. Loading runs the other way: memory is rebuilt from the ledger and the
 * tables are corrected to match it. The manager must be initialized first, and loaded again when
 * the user changes, because the state in memory does not say whose it is.
 */
#include "content/followmanager.h"

#include "core/clock.h"
#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"
#include "ledger/transactionsigning.h"
#include "ledger/transactiontype.h"

#include <QDateTime>
#include <QDebug>

using ZirovaBlockchain::Transaction;

namespace {

qint64 nowSeconds()
{
    return Clock::system().nowSecs();
}

} // namespace

FollowManager::FollowManager(QObject* parent)
    : QObject(parent)
{ }

FollowManager::~FollowManager() = default;

void FollowManager::initialize(
    BlockchainStorage* storage, GlobalIdentityManager* identityManager, NetworkManager* networkManager)
{
    m_storage = storage;
    m_identityManager = identityManager;
    m_networkManager = networkManager;
    m_initialized = true;
    // The unique connection keeps a second call with the same storage from running the load twice
    // for each replacement.
    if (storage) {
        // The follows and favourites of a fresh ledger in the old one's place are its own.
        connect(storage, &BlockchainStorage::ledgerReplaced, this, &FollowManager::loadFromBlockchain,
            Qt::UniqueConnection);
    }
    qDebug() << "[FollowManager] Initialized";
}

void FollowManager::setCurrentUserIdSource(const std::function<QString()>& source)
{
    m_currentUserIdSource = source;
}

void FollowManager::setTransactionSigner(const Signer& signer)
{
    m_signer = signer;
}

// A source that is set has the last word, even when it returns an empty id. The storage's local
// user counts only when there is no source.
QString FollowManager::currentUserId() const
{
    if (m_currentUserIdSource) {
        return m_currentUserIdSource();
    }
    return m_storage ? m_storage->localUserId() : QString();
}

// For display and logs only: page "a|b" of owner "c" and page "a" of owner "b|c" both give
// "a|b|c", while they stay apart as pairs.
QString FollowManager::favoriteKey(const QString& pageId, const QString& ownerId)
{
    return pageId + QLatin1Char('|') + ownerId;
}

// The four changes call this first and stop on an empty result, so past it they may use m_storage
// without a null check. They then return true without error(), since nothing was attempted.
QString FollowManager::writerFor(const char* operation) const
{
    if (!m_initialized || !m_storage) {
        qDebug().noquote()
            << QStringLiteral("[FollowManager] %1: not initialized, returning").arg(QLatin1String(operation));
        return QString();
    }
    const QString user = currentUserId();
    if (user.isEmpty()) {
        qDebug().noquote() << QStringLiteral("[FollowManager] %1: currentUserId is empty, returning")
                                  .arg(QLatin1String(operation));
    }
    return user;
}

// The text is stored before the signal goes out, so a slot that calls lastError() reads this
// refusal. No success clears it, so it has meaning only after a change returned false. The
// constant false lets callers report and return in one statement.
bool FollowManager::fail(const QString& operation, const QString& message)
{
    m_lastError = message;
    Q_EMIT error(operation, message);
    return false;
}

// Only meaningful straight after recordInLedger returned false. The signing reason is empty when
// the ledger itself refused, and also when signing failed but no identity manager was there to
// give a reason; both cases fall back to the given text.
QString FollowManager::refusalOr(const QString& ledgerRefusal) const
{
    return m_signingRefusal.isEmpty() ? ledgerRefusal : m_signingRefusal;
}

// Needs a storage and a logged-in user, which callers have checked through writerFor. The order of
// the steps matters: the fields are filled in before the id is calculated from the transaction,
// and the id must be there before the text to sign is built, because that text contains it.
bool FollowManager::recordInLedger(int type, const QString& toUserId, const QJsonObject& data)
{
    const QString user = currentUserId();
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::TransactionType(type);
    // Each change of this node later than the one before, so that ledger order (which falls
    // back on time within a block) never puts an unfollow ahead of the follow it undoes.
    const qint64 milliseconds = qMax(Clock::system().nowMs(), m_lastTransactionMs + 1);
    // With the clock at 5000 for two changes in a row, they get 5000 and 5001; if the clock then
    // steps back to 4000, the next gets 5002. The value is kept even when the change is refused
    // below, so a refused change can leave a gap but never a repeat.
    m_lastTransactionMs = milliseconds;
    transaction.timestamp = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
    transaction.fromUserId = user;
    transaction.toUserId = toUserId;
    transaction.data = data;
    transaction.transactionId = transaction.calculateTransactionId();
    const QString signedText = ZirovaBlockchain::TransactionSigning::followText(transaction);
    // A signer that is set replaces the identity manager completely: if it returns empty text, the
    // change fails and the identity manager is not tried.
    if (m_signer) {
        transaction.signature = m_signer(signedText);
    } else if (m_identityManager) {
        transaction.signature = m_identityManager->signTransactionPayload(signedText);
    }
    // Cleared on every attempt. Otherwise the reason of an earlier signing failure would be
    // reported by refusalOr when the ledger refuses this change.
    m_signingRefusal.clear();
    if (transaction.signature.isEmpty()) {
        qWarning() << "[FollowManager] Cannot sign the change: no key of the logged-in user";
        if (m_identityManager) {
            m_signingRefusal = m_identityManager->signingUnavailableReason();
        }
        return false;
    }
    // A false from the store goes straight back to the caller, which takes it as the sign to undo
    // its table write.
    return m_storage->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue);
}

// ---- follows ----

bool FollowManager::followUser(const QString& targetUserId)
{
    qDebug() << "[FollowManager] followUser called with targetUserId=" << targetUserId;
    const QString user = writerFor("followUser");
    if (user.isEmpty()) {
        return true;
    }
    if (targetUserId.isEmpty()) {
        qDebug() << "[FollowManager] followUser: empty targetUserId, returning";
        return true;
    }
    if (targetUserId == user) {
        qDebug() << "[FollowManager] followUser: cannot follow self (userId=" << user << "), returning";
        return true;
    }
    // Asks memory and not the table, so the answer is only as current as the last load or change.
    if (m_followedUserIds.contains(targetUserId)) {
        qDebug() << "[FollowManager] followUser: already following" << targetUserId;
        return true;
    }
    // Read once, so that the table row and the transaction data carry the same second.
    const qint64 seconds = nowSeconds();
    // The table comes before the ledger because a row can be taken back, while a failure here
    // leaves nothing to undo.
    if (!m_storage->storeFollow(BlockchainStorage::FollowRecord { user, targetUserId, seconds })) {
        return fail(QStringLiteral("followUser"), QStringLiteral("Failed to store follow in database"));
    }
    const QJsonObject data {
        { QStringLiteral("action"), QStringLiteral("follow") },
        { QStringLiteral("targetUserId"), targetUserId },
        { QStringLiteral("timestamp"), seconds },
    };
    if (!recordInLedger(ZirovaBlockchain::UserFollow, targetUserId, data)) {
        m_storage->removeFollow(user, targetUserId);
        return fail(QStringLiteral("followUser"), refusalOr(QStringLiteral("The ledger refused the follow.")));
    }
    // Memory changes before the signals, so slots that ask isFollowing or the count see the new
    // state.
    m_followedUserIds.insert(targetUserId);
    qDebug() << "[FollowManager] User" << user << "followed" << targetUserId;
    Q_EMIT userFollowed(targetUserId);
    Q_EMIT followListChanged();
    return true;
}

bool FollowManager::unfollowUser(const QString& targetUserId)
{
    qDebug() << "[FollowManager] unfollowUser called with targetUserId=" << targetUserId;
    const QString user = writerFor("unfollowUser");
    if (user.isEmpty()) {
        return true;
    }
    if (!m_followedUserIds.contains(targetUserId)) {
        qDebug() << "[FollowManager] unfollowUser: not following" << targetUserId << ", returning";
        return true;
    }
    const qint64 seconds = nowSeconds();
    m_storage->removeFollow(user, targetUserId);
    const QJsonObject data {
        { QStringLiteral("action"), QStringLiteral("unfollow") },
        { QStringLiteral("targetUserId"), targetUserId },
        { QStringLiteral("timestamp"), seconds },
    };
    if (!recordInLedger(ZirovaBlockchain::UserUnfollow, targetUserId, data)) {
        // The row put back carries the time of this attempt, because the set in memory holds ids
        // without times.
        m_storage->storeFollow(BlockchainStorage::FollowRecord { user, targetUserId, seconds });
        return fail(QStringLiteral("unfollowUser"), refusalOr(QStringLiteral("The ledger refused the unfollow.")));
    }
    m_followedUserIds.remove(targetUserId);
    qDebug() << "[FollowManager] User" << user << "unfollowed" << targetUserId;
    Q_EMIT userUnfollowed(targetUserId);
    Q_EMIT followListChanged();
    return true;
}

// ---- favourites ----

bool FollowManager::favoritePage(const QString& pageId, const QString& ownerId, const QString& pageTitle)
{
    qDebug() << "[FollowManager] favoritePage called: pageId=" << pageId << "ownerId=" << ownerId
             << "title=" << pageTitle;
    const QString user = writerFor("favoritePage");
    if (user.isEmpty()) {
        return true;
    }
    // Unlike followUser, there is no check against the user's own id, so a user can mark their own
    // pages.
    if (pageId.isEmpty() || ownerId.isEmpty()) {
        qDebug() << "[FollowManager] favoritePage: empty pageId or ownerId, returning";
        return true;
    }
    const PageKey key(pageId, ownerId);
    // The title is not part of the key: a second call with another title changes nothing.
    if (m_favorites.contains(key)) {
        qDebug() << "[FollowManager] favoritePage: already favorited key=" << favoriteKey(pageId, ownerId);
        return true;
    }
    const qint64 seconds = nowSeconds();
    if (!m_storage->storeFavorite(
            BlockchainStorage::FavoriteRecord { user, pageId, ownerId, pageTitle, seconds })) {
        return fail(QStringLiteral("favoritePage"), QStringLiteral("Failed to store favorite in database"));
    }
    const QJsonObject data {
        { QStringLiteral("action"), QStringLiteral("favorite") },
        { QStringLiteral("pageId"), pageId },
        { QStringLiteral("ownerId"), ownerId },
        { QStringLiteral("pageTitle"), pageTitle },
        { QStringLiteral("timestamp"), seconds },
    };
    // The page's owner is the receiving user of the transaction, as the followed user is for a
    // follow.
    if (!recordInLedger(ZirovaBlockchain::PageFavorite, ownerId, data)) {
        m_storage->removeFavorite(user, pageId, ownerId);
        return fail(QStringLiteral("favoritePage"), refusalOr(QStringLiteral("The ledger refused the favourite.")));
    }
    m_favorites.insert(key, FavoriteInfo { pageId, ownerId, pageTitle, seconds });
    qDebug() << "[FollowManager] User" << user << "favorited page" << pageId << "from" << ownerId;
    Q_EMIT pageFavorited(pageId, ownerId, pageTitle);
    Q_EMIT favoriteListChanged();
    return true;
}

bool FollowManager::unfavoritePage(const QString& pageId, const QString& ownerId)
{
    qDebug() << "[FollowManager] unfavoritePage called: pageId=" << pageId << "ownerId=" << ownerId;
    const QString user = writerFor("unfavoritePage");
    if (user.isEmpty()) {
        return true;
    }
    const PageKey key(pageId, ownerId);
    if (!m_favorites.contains(key)) {
        qDebug() << "[FollowManager] unfavoritePage: not favorited key=" << favoriteKey(pageId, ownerId);
        return true;
    }
    // Kept so that a refusal can put the row back with its first title and time.
    const FavoriteInfo previous = m_favorites.value(key);
    const qint64 seconds = nowSeconds();
    m_storage->removeFavorite(user, pageId, ownerId);
    const QJsonObject data {
        { QStringLiteral("action"), QStringLiteral("unfavorite") },
        { QStringLiteral("pageId"), pageId },
        { QStringLiteral("ownerId"), ownerId },
        { QStringLiteral("timestamp"), seconds },
    };
    if (!recordInLedger(ZirovaBlockchain::PageUnfavorite, ownerId, data)) {
        m_storage->storeFavorite(BlockchainStorage::FavoriteRecord {
            user, pageId, ownerId, previous.pageTitle, previous.timestamp });
        return fail(QStringLiteral("unfavoritePage"), refusalOr(QStringLiteral("The ledger refused the unfavourite.")));
    }
    m_favorites.remove(key);
    qDebug() << "[FollowManager] User" << user << "unfavorited page" << pageId << "from" << ownerId;
    Q_EMIT pageUnfavorited(pageId, ownerId);
    Q_EMIT favoriteListChanged();
    return true;
}

// ---- state ----

void FollowManager::loadFromBlockchain()
{
    // Also runs as the slot for a replaced ledger, so it has to cope with any state of the
    // manager.
    if (!m_initialized || !m_storage) {
        return;
    }
    const QString user = currentUserId();
    if (user.isEmpty()) {
        qDebug() << "[FollowManager] No current user – skipping load";
        return;
    }
    // The ledger query for follows returns ids only, so rows that have to be created below get the
    // time of this load.
    const qint64 seconds = nowSeconds();

    // The ledger decides; the local tables are brought in line with it.
    m_followedUserIds.clear();
    for (const QString& followed : m_storage->getLedgerFollowedUserIds(user)) {
        m_followedUserIds.insert(followed);
    }
    // If the ledger gives A and B while the table holds B and C, this loop removes C, the next one
    // stores A, and B keeps its row and its time.
    for (const BlockchainStorage::FollowRecord& row : m_storage->getFollowing(user)) {
        if (!m_followedUserIds.contains(row.followedUserId)) {
            m_storage->removeFollow(user, row.followedUserId);
        }
    }
    // as_const keeps the loop from detaching the shared container, which would copy it.
    for (const QString& followed : std::as_const(m_followedUserIds)) {
        if (!m_storage->isFollowing(user, followed)) {
            m_storage->storeFollow(BlockchainStorage::FollowRecord { user, followed, seconds });
        }
    }

    m_favorites.clear();
    for (const BlockchainStorage::FavoriteRecord& favourite : m_storage->getLedgerFavorites(user)) {
        m_favorites.insert(PageKey(favourite.pageId, favourite.ownerId),
            FavoriteInfo { favourite.pageId, favourite.ownerId, favourite.pageTitle, favourite.timestamp });
    }
    // The same two passes as for follows, but ledger favourites come with title and time, so
    // created rows keep both. A row whose key matches is left alone even if its title differs.
    for (const BlockchainStorage::FavoriteRecord& row : m_storage->getFavorites(user)) {
        if (!m_favorites.contains(PageKey(row.pageId, row.ownerId))) {
            m_storage->removeFavorite(user, row.pageId, row.ownerId);
        }
    }
    for (const FavoriteInfo& favourite : std::as_const(m_favorites)) {
        if (!m_storage->isFavorited(user, favourite.pageId, favourite.ownerId)) {
            m_storage->storeFavorite(BlockchainStorage::FavoriteRecord {
                user, favourite.pageId, favourite.ownerId, favourite.pageTitle, favourite.timestamp });
        }
    }
    // No signal is emitted after a load, so whoever shows the lists has to ask for them again.
    qDebug() << "[FollowManager] Loaded" << m_followedUserIds.size() << "follows and" << m_favorites.size()
             << "favorites for user" << user;
}

bool FollowManager::isFollowing(const QString& userId) const
{
    return m_followedUserIds.contains(userId);
}

bool FollowManager::isFavorited(const QString& pageId, const QString& ownerId) const
{
    return m_favorites.contains(PageKey(pageId, ownerId));
}

// The order is that of a hash set and can differ between runs; callers that show the list must
// sort it.
QList<QString> FollowManager::getFollowedUserIds() const
{
    return m_followedUserIds.values();
}

int FollowManager::getFollowingCount() const
{
    return int(m_followedUserIds.size());
}

// Works for any user, not just the current one, and asks the storage on each call instead of using
// the state in memory.
int FollowManager::getFollowerCount(const QString& userId) const
{
    return m_storage ? m_storage->getLedgerFollowerCount(userId) : 0;
}

int FollowManager::getFavoriteCount() const
{
    return int(m_favorites.size());
}

QList<FollowManager::FavoriteInfo> FollowManager::getFavorites() const
{
    return m_favorites.values();
}
