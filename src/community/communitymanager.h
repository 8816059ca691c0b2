#pragma once

#include "community/communityrecords.h"
#include "community/communitystate.h"
#include "identity/communityrolelookup.h"
#include "ledger/transaction.h"

#include <QFutureWatcher>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

class BlockchainStorage;
class GlobalIdentityManager;
class LedgerNetwork;
class PermissionManager;
class QTimer;

// The one service that owns the community state of a node: the known communities and their
// memberships (one entry per user), answered from memory, and every change as a signed ledger
// transaction plus a peer message that carries that transaction.
//
// One path changes the state: a community transaction applied by CommunityLedgerReplay after
// its sender's right was checked. The node's own operations store their transaction first and
// apply it once the ledger took it; a peer's message is applied only when the transaction it
// carries verifies and passes the same check; the rebuild replays the whole ledger in
// ledger order on a worker thread and swaps the result in. Only pending join requests,
// which never reach the ledger, live in memory alone.
//
// The ledger store asks rightsRefusal() before it stores or pools any community transaction.
//
// Queries other services rely on (the governance manager, the permission manager):
//   isModeratorOf(userId, communityId)   creator, or Approved with role Moderator or Creator
//   approvedMembers(communityId)         Approved entries, in order of arrival
//   checkMembership / getCommunityMembers / getPendingRequests, with callbacks
// All run on the GUI thread; every callback is called once, before the operation returns.
//
// Sources by concern:
//   communitymanager.cpp              set-up, signing and storing, creation, updates, queries
//   communitymanager_membership.cpp   joining, approval, moderators, bans, invitations, leaving,
//                                     deletion and archiving
//   communitymanager_messages.cpp     the peer messages, sent and received
//   communitymanager_replay.cpp       the rebuild from the ledger
class CommunityManager : public QObject, public CommunityRoleLookup
{
    Q_OBJECT

public:
    using ResultCallback = std::function<void(bool ok, const QString& error)>;
    using CreateCallback = std::function<void(bool ok, const QString& communityId, const QString& error)>;
    using CommunityCallback = std::function<void(bool ok, const Community& community, const QString& error)>;
    using CommunitiesCallback
        = std::function<void(bool ok, const QList<Community>& communities, const QString& error)>;
    using MembersCallback
        = std::function<void(bool ok, const QList<CommunityMembership>& members, const QString& error)>;
    using MembershipCheckCallback
        = std::function<void(bool ok, bool isMember, CommunityRole role, const QString& error)>;
    // The account a peer's connection proved; empty for an unverified peer.
    using PeerVerifier = std::function<QString(const QString& peerKey)>;

    static constexpr int ResyncDelayMs = 500;
    static constexpr int MinimumNameLength = 3;
    static constexpr int MaximumNameLength = 50;

    explicit CommunityManager(QObject* parent = nullptr);
    ~CommunityManager() override;

    // ---- set-up and rebuild ----

    // network may be the NetworkManager (whose verified peers are then used) or a test bus.
    void initialize(GlobalIdentityManager* identityManager, BlockchainStorage* storage,
        PermissionManager* permissionManager, LedgerNetwork* networkManager);
    bool isInitialized() const { return m_initialized; }
    void setPeerVerifier(PeerVerifier verifier) { m_peerVerifier = std::move(verifier); }
    void loadFromBlockchain();
    // Starts a rebuild on a worker thread; a newer one makes an older answer void.
    void loadCommunitiesFromBlockchain();
    bool isRebuilding() const;
    // What the last rebuild cost the GUI thread (starting it and swapping its answer in), in
    // microseconds; the reading and replaying run on a worker thread.
    qint64 lastRebuildGuiThreadMicroseconds() const { return m_lastRebuildGuiMicroseconds; }

    // ---- communities ----

    void createCommunity(const QString& name, const QString& description, CommunityType type,
        const QString& creatorUserId, const QString& welcomeMessage, bool requireApproval,
        bool allowPublicViewing, const CreateCallback& callback);
    void updateCommunity(const QString& communityId, const Community& community, const QString& userId,
        const ResultCallback& callback);
    void getCommunity(const QString& communityId, const CommunityCallback& callback);
    void getAllCommunities(const QString& userId, const CommunitiesCallback& callback);
    void getCommunityMembers(const QString& communityId, const MembersCallback& callback);
    void getPendingRequests(const QString& communityId, const MembersCallback& callback);
    void checkMembership(
        const QString& communityId, const QString& userId, const MembershipCheckCallback& callback);
    bool canUserManageMembership(const QString& userId, const QString& communityId) const;
    static QString generateCommunityId();
    // The text a community transaction's sender signs (and the ledger verifies).
    static QString signingPayload(const ZirovaBlockchain::Transaction& transaction);

    // ---- membership (communitymanager_membership.cpp) ----

    void requestMembership(const QString& communityId, const QString& userId, const ResultCallback& callback);
    void approveMembership(const QString& communityId, const QString& userId, const QString& approvingUserId,
        const ResultCallback& callback);
    void rejectMembership(const QString& communityId, const QString& userId, const QString& rejectingUserId,
        const QString& reason, const ResultCallback& callback);
    void assignModerator(const QString& communityId, const QString& userId, const QString& assigningUserId,
        const ResultCallback& callback);
    void removeModerator(const QString& communityId, const QString& userId, const QString& removingUserId,
        const ResultCallback& callback);
    void banFromCommunity(const QString& communityId, const QString& userId, const QString& banningUserId,
        const QString& reason, const ResultCallback& callback);
    void unbanFromCommunity(const QString& communityId, const QString& userId, const QString& unbanningUserId,
        const ResultCallback& callback);
    void inviteMember(const QString& communityId, const QString& userId, const QString& invitingUserId,
        const ResultCallback& callback);
    void leaveCommunity(const QString& communityId, const QString& userId, const ResultCallback& callback);
    void deleteCommunity(
        const QString& communityId, const QString& deletingUserId, const ResultCallback& callback);
    void archiveCommunity(const QString& communityId, const QString& archivingUserId, const QString& reason,
        const ResultCallback& callback);
    void unarchiveCommunity(
        const QString& communityId, const QString& unarchivingUserId, const ResultCallback& callback);

    // ---- plain queries ----

    bool isModeratorOf(const QString& userId, const QString& communityId) const;
    QList<CommunityMembership> approvedMembers(const QString& communityId) const;
    // A copy of everything known; dump() of it compares nodes.
    CommunityState state() const { return m_state; }
    // Why the sender may not write this transaction now; empty when it may.
    QString rightsRefusal(const ZirovaBlockchain::Transaction& transaction) const;

    // CommunityRoleLookup
    bool lookupCommunity(const QString& communityId, CommunityFacts* facts) const override;
    bool lookupMembership(
        const QString& communityId, const QString& userId, bool* isMember, int* role) const override;

public Q_SLOTS:
    void handleNetworkMessage(const QString& senderId, const QString& messageType, const QJsonObject& data);

Q_SIGNALS:
    void communityCreated(const Community& community);
    void communityUpdated(const Community& community);
    void communityDeleted(const QString& communityId);
    void communityArchived(const QString& communityId);
    void communityUnarchived(const QString& communityId);
    void membershipChanged(const CommunityMembership& membership);
    void welcomeMessageReceived(
        const QString& communityId, const QString& communityName, const QString& welcomeMessage);
    void moderatorAssigned(const QString& communityId, const QString& userId);
    void moderatorRemoved(const QString& communityId, const QString& userId);
    void userLeftCommunity(const QString& communityId, const QString& userId);
    void localCommunityAccessRevoked(const QString& communityId, const QString& reason);
    // A rebuild from the ledger has been swapped in.
    void rebuildFinished();

private:
    struct RebuildResult
    {
        CommunityState state;
        QSet<QString> transactionIds; // every transaction the rebuild read
        int skipped = 0;
        quint64 generation = 0;
    };

    // ---- signing and storing (communitymanager.cpp) ----
    bool isAdministrator(const QString& userId) const;
    bool mayModerate(const QString& userId, const QString& communityId) const;
    QString currentUserId() const;
    void signTransaction(ZirovaBlockchain::Transaction& transaction) const;
    ZirovaBlockchain::Transaction buildTransaction(ZirovaBlockchain::TransactionType type,
        const QString& from, const QString& to, const QJsonObject& data) const;
    // Signs and stores the transaction, then applies it to the state; false (state untouched)
    // when the ledger refuses it.
    bool commit(ZirovaBlockchain::Transaction& transaction);
    // What the user is told when commit() failed: why nothing could be signed, and what to do,
    // when that was the cause; otherwise the store's own failure text.
    QString storeFailure(const ZirovaBlockchain::Transaction& transaction, const QString& storeText) const;
    // Applies a verified transaction to the state and remembers it for a running rebuild.
    void applyToState(const ZirovaBlockchain::Transaction& transaction);
    bool validateCommunityName(const QString& name, const QString& excludeCommunityId) const;
    void updateMembershipCounts(const QString& communityId);
    void revokeAccessIfNoLongerPermitted(const QString& communityId, const QString& reason);
    bool refuseUninitialized(const ResultCallback& callback) const;
    // The community's entries whose status is one of these, in order of arrival.
    void listEntries(const QString& communityId, const QList<MembershipStatus>& statuses,
        const MembersCallback& callback) const;

    // ---- messages (communitymanager_messages.cpp) ----
    void broadcast(
        const QString& type, QJsonObject message, const ZirovaBlockchain::Transaction& transaction);
    // The carried transaction, when it verifies, is of the expected kind and its sender holds
    // the right now; it is stored in the ledger too, as any gossiped transaction would be.
    bool acceptCarriedTransaction(const QString& senderId, const QJsonObject& message, const char* member,
        ZirovaBlockchain::TransactionType expectedKind, ZirovaBlockchain::Transaction* transaction);
    void handlePendingRequest(const QString& senderId, const CommunityMembership& membership);
    // The signals a received, applied transaction owes the windows.
    void announceApplied(const QString& messageType, const ZirovaBlockchain::Transaction& transaction,
        const CommunityState& before);

    // ---- rebuild (communitymanager_replay.cpp) ----
    void finishRebuild(const RebuildResult& result);

    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<BlockchainStorage> m_storage;
    QPointer<PermissionManager> m_permissionManager;
    QPointer<LedgerNetwork> m_network;
    PeerVerifier m_peerVerifier;
    bool m_initialized = false;
    CommunityState m_state;
    QTimer* m_resyncTimer = nullptr;
    QFutureWatcher<RebuildResult> m_rebuild;
    // From the start of a rebuild until its answer is taken in: the worker may be done while
    // its answer still waits in the event queue, and a change applied then must be kept too.
    bool m_rebuildAwaited = false;
    quint64 m_rebuildGeneration = 0;
    qint64 m_rebuildStartMicroseconds = 0;
    qint64 m_lastRebuildGuiMicroseconds = 0;
    // Transactions applied while a rebuild's answer is awaited: re-applied on top of it when
    // the worker had not read them.
    QList<ZirovaBlockchain::Transaction> m_appliedDuringRebuild;
};
