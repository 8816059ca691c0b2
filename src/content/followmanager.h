#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>

class BlockchainStorage;
class GlobalIdentityManager;
class NetworkManager;

// The users the logged-in user follows and the pages they marked as favourites. Every
// change goes to the local follows or favorites table and, as a ledger transaction of type
// 30 (follow), 31 (unfollow), 32 (favourite) or 33 (unfavourite), to the ledger store, which
// pools it so that it reaches every node inside a block. Each is signed by the user who makes
// it, over its marker and id ("USER_FOLLOW_<user>_<id>"), so no one can follow or favourite
// in another user's name.
//
// The ledger is the record: loading rebuilds the state (and the local tables) from the
// stored transactions, so follows made on another node count here too, and a change the
// ledger store refuses is taken back locally and reported through error().
class FollowManager : public QObject
{
    Q_OBJECT

public:
    struct FavoriteInfo
    {
        QString pageId;
        QString ownerId;
        QString pageTitle;
        qint64 timestamp = 0; // seconds since the epoch
    };

    explicit FollowManager(QObject* parent = nullptr);
    ~FollowManager() override;

    // Keeps the services (not owned). Loads nothing.
    void initialize(
        BlockchainStorage* storage, GlobalIdentityManager* identityManager, NetworkManager* networkManager);
    // Where the logged-in user's id comes from. Without one, the ledger store's local user.
    void setCurrentUserIdSource(const std::function<QString()>& source);
    // Signs a text with the logged-in user's key and gives the compact signature JSON, or
    // empty text when it cannot. Without one, the identity manager signs.
    using Signer = std::function<QString(const QString& text)>;
    void setTransactionSigner(const Signer& signer);

    // Replaces the state with the current user's follows and favourites from the ledger.
    void loadFromBlockchain();

    // Each change is false when it was refused (after error(), and lastError() says why), true
    // when it was recorded or there was nothing to change.
    bool followUser(const QString& targetUserId);
    bool unfollowUser(const QString& targetUserId);
    bool favoritePage(const QString& pageId, const QString& ownerId, const QString& pageTitle);
    bool unfavoritePage(const QString& pageId, const QString& ownerId);
    // Why the last refused change was refused, as error() reported it.
    QString lastError() const { return m_lastError; }

    bool isFollowing(const QString& userId) const;
    bool isFavorited(const QString& pageId, const QString& ownerId) const;
    QList<QString> getFollowedUserIds() const;
    int getFollowingCount() const;
    // How many users follow userId, counted from the ledger's follow transactions.
    int getFollowerCount(const QString& userId) const;
    int getFavoriteCount() const;
    // In order of page id, then owner id.
    QList<FavoriteInfo> getFavorites() const;
    QString currentUserId() const;

    // Page id + "|" + owner id, as lists show a favourite. The manager itself keys
    // favourites by the pair, so ids that hold "|" cannot stand for each other.
    static QString favoriteKey(const QString& pageId, const QString& ownerId);

Q_SIGNALS:
    void userFollowed(QString targetUserId);
    void userUnfollowed(QString targetUserId);
    void followListChanged();
    void pageFavorited(QString pageId, QString ownerId, QString pageTitle);
    void pageUnfavorited(QString pageId, QString ownerId);
    void favoriteListChanged();
    void error(QString operation, QString message);

private:
    using PageKey = QPair<QString, QString>; // page id, owner id

    // The user id of the write, or empty (with the debug line) when the write is refused
    // before anything is touched.
    QString writerFor(const char* operation) const;
    // Builds the signed transaction and hands it to the ledger store; true when stored.
    bool recordInLedger(int type, const QString& toUserId, const QJsonObject& data);
    // Why the last change was not recorded: why it could not be signed, else the ledger's refusal.
    QString refusalOr(const QString& ledgerRefusal) const;
    // Reports a refused change (error() and lastError()); false.
    bool fail(const QString& operation, const QString& message);

    BlockchainStorage* m_storage = nullptr;
    GlobalIdentityManager* m_identityManager = nullptr;
    NetworkManager* m_networkManager = nullptr;
    std::function<QString()> m_currentUserIdSource;
    Signer m_signer;
    QString m_signingRefusal; // why the last change could not be signed, when it could not
    QString m_lastError;
    bool m_initialized = false;
    qint64 m_lastTransactionMs = 0;
    QSet<QString> m_followedUserIds;
    QMap<PageKey, FavoriteInfo> m_favorites;
};
