/*
 * Turns community operations into signed ledger transactions and answers queries from the state
 * held in memory. initialize() has to succeed first: it connects the network, the ledger's
 * signals, the rebuild and the rights check, and until then the operations and the callback
 * queries report an error. A change goes through buildTransaction(), which signs it, and commit(),
 * which stores it and then applies it to m_state; the signals and the peer message follow and are
 * built from the applied state. getCommunity() alone falls back to the ledger for an id the state
 * does not hold. New blocks and a replaced ledger start a delayed rebuild that swaps in a new
 * state, so iterators and pointers into m_state must not be kept across a change.
 */
#include "community/communitymanager.h"

#include "community/communityledgerreplay.h"
#include "core/clock.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "network/ledgernetwork.h"
#include "network/networkmanager.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::TransactionType;

CommunityManager::CommunityManager(QObject* parent)
    : QObject(parent)
{
    qDebug().noquote() << "[CommunityManager] Created";
}

CommunityManager::~CommunityManager()
{
    // The rebuild reads the ledger store, which outlives this manager but not by much.
    m_rebuild.waitForFinished();
    // The check installed by initialize() captures this, so it is withdrawn before the object
    // goes; the store would otherwise call into a destroyed manager. The QPointer is null when the
    // store was destroyed first.
    if (m_storage) {
        m_storage->setRightsCheck(this, {});
    }
    if (m_permissionManager) {
        m_permissionManager->setCommunityManager(nullptr);
    }
    qDebug().noquote() << "[CommunityManager] Destroyed";
}

// When a dependency is missing, the pointers given are still kept, but nothing is connected and
// m_initialized stays false, so later operations answer with an error instead of working halfway.
void CommunityManager::initialize(GlobalIdentityManager* identityManager, BlockchainStorage* storage,
    PermissionManager* permissionManager, LedgerNetwork* networkManager)
{
    qDebug().noquote() << "[CommunityManager] Initializing...";
    m_identityManager = identityManager;
    m_storage = storage;
    m_permissionManager = permissionManager;
    m_network = networkManager;
    if (!identityManager || !storage || !permissionManager || !networkManager) {
        qCritical().noquote() << "[CommunityManager] Failed to initialize - missing dependencies";
        return;
    }
    // The type is read out of the message itself; a message without one is passed on with an empty
    // type.
    connect(networkManager, &LedgerNetwork::messageReceived, this,
        [this](const QString& peerId, const QJsonObject& message) {
            handleNetworkMessage(peerId, message.value(QLatin1String("type")).toString(), message);
        });
    // A verifier set earlier through setPeerVerifier() takes precedence. On a network that is not
    // a NetworkManager, such as a test bus, none is installed here.
    if (!m_peerVerifier) {
        if (auto* network = qobject_cast<NetworkManager*>(networkManager)) {
            // The verifier may be called after the network manager is gone; the guarded pointer
            // then makes it answer with an empty id, which counts as unverified.
            QPointer<NetworkManager> guarded(network);
            m_peerVerifier = [guarded](const QString& peerKey) {
                return guarded ? guarded->verifiedUserId(peerKey) : QString();
            };
        }
    }
    // Gathers a burst of blocks into one rebuild, because each start() begins the wait again. With
    // blocks arriving at 0, 300 and 600 ms, the timer fires once, 500 ms after the last, at 1100
    // ms. Blocks that keep coming less than 500 ms apart keep postponing it.
    m_resyncTimer = new QTimer(this);
    m_resyncTimer->setSingleShot(true);
    m_resyncTimer->setInterval(ResyncDelayMs);
    connect(m_resyncTimer, &QTimer::timeout, this, [this] {
        qDebug().noquote() << "[CommunityManager] Re-syncing communities/memberships after new block(s)";
        loadCommunitiesFromBlockchain();
    });
    connect(storage, &BlockchainStorage::blockReceived, m_resyncTimer, qOverload<>(&QTimer::start));
    // A fresh ledger in the old one's place holds none of the old communities.
    connect(storage, &BlockchainStorage::ledgerReplaced, m_resyncTimer, qOverload<>(&QTimer::start));
    // The watcher reports through this object's event loop, so the worker's result is taken in on
    // the manager's own thread and m_state needs no lock.
    connect(&m_rebuild, &QFutureWatcher<RebuildResult>::finished, this,
        [this] { finishRebuild(m_rebuild.result()); });
    // An empty answer means no objection. Transactions of other kinds get one straight away, so
    // this manager has a say over community transactions only.
    storage->setRightsCheck(this, [this](const Transaction& transaction) {
        return CommunityLedgerReplay::isCommunityKind(transaction.transactionType)
            ? rightsRefusal(transaction)
            : QString();
    });
    // Set last, so that no operation is let through before the connections and the rights check
    // are in place.
    m_initialized = true;
    qDebug().noquote() << "[CommunityManager] Initialized successfully";
}

// ---- rights and signing ----

bool CommunityManager::isAdministrator(const QString& userId) const
{
    // Without a permission manager nobody counts as an administrator, so the rights that depend on
    // it are denied rather than granted.
    return m_permissionManager && m_permissionManager->isZirovaNetAdmin(userId);
}

bool CommunityManager::mayModerate(const QString& userId, const QString& communityId) const
{
    return isAdministrator(userId) || isModeratorOf(userId, communityId);
}

QString CommunityManager::currentUserId() const
{
    return m_identityManager ? m_identityManager->getCurrentIdentity().userId : QString();
}

// Judges the transaction against the state as it is now, so the answer for one and the same
// transaction can change once another has been applied. The administrator test is handed over as a
// function because m_state does not hold that right.
QString CommunityManager::rightsRefusal(const Transaction& transaction) const
{
    return CommunityLedgerReplay::refusal(
        m_state, transaction, [this](const QString& userId) { return isAdministrator(userId); });
}

QString CommunityManager::signingPayload(const Transaction& transaction)
{
    return ZirovaBlockchain::TransactionSigning::administrativeText(transaction);
}

// Reports failure only by leaving the signature empty. commit() refuses such a transaction and
// storeFailure() reads the same sign to explain why.
void CommunityManager::signTransaction(Transaction& transaction) const
{
    if (m_identityManager) {
        transaction.signature = m_identityManager->signTransactionPayload(signingPayload(transaction));
    }
    if (transaction.signature.isEmpty()) {
        qWarning().noquote() << "[CommunityManager] Failed to sign transaction:" << transaction.transactionId;
    }
}

// The order of the steps matters: the time is set and bound to the data before the id is
// calculated, and the signature comes last because the signed text is taken from the finished
// transaction. Changing a field afterwards would leave the id or the signature describing
// something else.
Transaction CommunityManager::buildTransaction(
    TransactionType type, const QString& from, const QString& to, const QJsonObject& data) const
{
    Transaction transaction;
    transaction.transactionType = type;
    transaction.fromUserId = from;
    transaction.toUserId = to;
    transaction.data = data;
    transaction.timestamp = Clock::system().nowUtc();
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    signTransaction(transaction);
    return transaction;
}

// Expects a transaction from buildTransaction(), already signed; one without a signature is
// refused before the store is asked.
bool CommunityManager::commit(Transaction& transaction)
{
    if (transaction.signature.isEmpty()) {
        return false;
    }
    if (!m_storage || !m_storage->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
        return false;
    }
    // Applied only after the store accepted it, because the store asks rightsRefusal() while
    // storing and that must see the state before the change. A sender removing their own right,
    // for instance, would otherwise be judged as already lacking it.
    applyToState(transaction);
    return true;
}

// A transaction that does carry a signature failed in the store, so the store's text stands. An
// unsigned one is explained by the identity manager's reason, or by the general advice to sign in
// again when it gives none.
QString CommunityManager::storeFailure(const Transaction& transaction, const QString& storeText) const
{
    if (!transaction.signature.isEmpty() || !m_identityManager) {
        return storeText;
    }
    const QString reason = m_identityManager->signingUnavailableReason();
    return reason.isEmpty() ? QStringLiteral("The change could not be signed with your key, so it was not "
                                             "stored. Sign out and sign in again, then try once more.")
                            : reason;
}

void CommunityManager::applyToState(const Transaction& transaction)
{
    CommunityLedgerReplay::apply(m_state, transaction);
    // The counts are derived from the entries, so they are refreshed after each applied
    // transaction; doing it before apply() would leave them one change behind.
    updateMembershipCounts(transaction.data.value(QLatin1String("communityId")).toString());
    // Example: a ban committed while the worker is still reading is missing from the worker's
    // answer and would vanish when that answer replaces m_state, had it not been noted here.
    if (m_rebuildAwaited) {
        m_appliedDuringRebuild.append(transaction);
    }
}

// True means the callback has already been called with the error, so the caller must return at
// once or it would be called twice.
bool CommunityManager::refuseUninitialized(const ResultCallback& callback) const
{
    if (m_initialized) {
        return false;
    }
    callback(false, QStringLiteral("CommunityManager not initialized"));
    return true;
}

// Lengths 3 to 50 pass, both ends included, counted in UTF-16 units, so a character outside the
// basic plane counts as two. Names are unique regardless of case: with "Chess" known, "chess" is
// refused. Surrounding spaces are not trimmed and count as part of the name.
bool CommunityManager::validateCommunityName(const QString& name, const QString& excludeCommunityId) const
{
    if (name.size() < MinimumNameLength || name.size() > MaximumNameLength) {
        return false;
    }
    const QString lowered = name.toLower();
    for (auto it = m_state.communities.cbegin(); it != m_state.communities.cend(); ++it) {
        // Lets a community keep its own name when edited; without this its own record would be
        // found as a duplicate. A new community passes an empty id and is compared with all known
        // ones.
        if (!excludeCommunityId.isEmpty() && it.key() == excludeCommunityId) {
            continue;
        }
        if (it->name.toLower() == lowered) {
            return false;
        }
    }
    return true;
}

void CommunityManager::updateMembershipCounts(const QString& communityId)
{
    m_state.recount(communityId);
}

// Concerns the user signed in on this node, not the one who made the change. It reads the state,
// so it has to run after the change was applied, and it stays silent when the community is no
// longer in the state. The creator, an approved member and anyone while public viewing is on keep
// their access.
void CommunityManager::revokeAccessIfNoLongerPermitted(const QString& communityId, const QString& reason)
{
    const QString userId = currentUserId();
    const auto community = m_state.communities.constFind(communityId);
    if (userId.isEmpty() || community == m_state.communities.constEnd()) {
        return;
    }
    if (community->creatorUserId == userId || community->allowPublicViewing
        || m_state.isApprovedMember(communityId, userId)) {
        return;
    }
    Q_EMIT localCommunityAccessRevoked(communityId, reason);
}

QString CommunityManager::generateCommunityId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// ---- creation and updates ----

void CommunityManager::createCommunity(const QString& name, const QString& description, CommunityType type,
    const QString& creatorUserId, const QString& welcomeMessage, bool requireApproval,
    bool allowPublicViewing, const CreateCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] Creating community:" << name << "by user:" << creatorUserId;
    if (!m_initialized) {
        callback(false, QString(), QStringLiteral("CommunityManager not initialized"));
        return;
    }
    if (!m_permissionManager->canCreateCommunity(creatorUserId)) {
        callback(false, QString(), QStringLiteral("Insufficient permissions to create community"));
        return;
    }
    if (!validateCommunityName(name, QString())) {
        callback(false, QString(), QStringLiteral("Invalid community name"));
        return;
    }
    // Read once, so that creation and last activity carry the same second in a new record.
    const qint64 now = Clock::system().nowSecs();
    Community record;
    record.communityId = generateCommunityId();
    record.name = name;
    record.description = description;
    record.type = type;
    record.creatorUserId = creatorUserId;
    record.welcomeMessage = welcomeMessage;
    record.requireApproval = requireApproval;
    record.allowPublicViewing = allowPublicViewing;
    record.createdTimestamp = now;
    record.lastActivityTimestamp = now;
    // Starting values for the record that is stored; the copy in m_state is recounted whenever
    // commit() applies a transaction.
    record.memberCount = 1;
    record.moderatorCount = 1;

    Transaction created = buildTransaction(ZirovaBlockchain::CommunityCreateOrUpdate, creatorUserId,
        record.communityId, communityToJson(record));
    qDebug().noquote() << "[CommunityManager] Storing community transaction:" << created.transactionId
                       << "for community:" << record.name;
    // Nothing needs undoing here: a failed commit() leaves the state untouched, and the creator's
    // entry has not been written yet.
    if (!commit(created)) {
        qWarning().noquote() << "[CommunityManager] Failed to store community to blockchain";
        callback(false, QString(),
            storeFailure(created, QStringLiteral("Failed to store community to blockchain")));
        return;
    }
    // A second transaction, written after the record because it refers to that community. The
    // creator is sender, receiver and assigner at once.
    Transaction creatorEntry = buildTransaction(ZirovaBlockchain::CommunityMembership, creatorUserId,
        creatorUserId,
        QJsonObject { { QStringLiteral("communityId"), record.communityId },
            { QStringLiteral("userId"), creatorUserId }, { QStringLiteral("assigningUserId"), creatorUserId },
            { QStringLiteral("role"), 2 }, { QStringLiteral("isCreator"), true } });
    if (!commit(creatorEntry)) {
        // The creator moderates by the record itself; the entry only adds them to the list.
        qWarning().noquote() << "[CommunityManager] Failed to store the creator's membership of"
                             << record.communityId;
    }
    // Read back after both commits rather than reusing the local record, so the signal and the
    // message show the community with its current counts.
    const Community cached = m_state.communities.value(record.communityId);
    Q_EMIT communityCreated(cached);
    // The entry may be missing when the second commit failed. The message then carries an empty
    // creatorMembership and no membershipTransaction, and the creation still counts as a success.
    const CommunityMembership* creator = m_state.entryOf(record.communityId, creatorUserId);
    QJsonObject message { { QStringLiteral("community"), communityToJson(cached) },
        { QStringLiteral("creatorMembership"), creator ? membershipToJson(*creator) : QJsonObject() } };
    if (creator) {
        message.insert(QStringLiteral("membershipTransaction"), creatorEntry.toJson());
    }
    broadcast(QStringLiteral("community_create"), message, created);
    qDebug().noquote() << "[CommunityManager] Successfully stored community to blockchain";
    callback(true, record.communityId, QString());
}

void CommunityManager::updateCommunity(const QString& communityId, const Community& community,
    const QString& userId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] Updating community:" << communityId << "by user:" << userId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (communityId.isEmpty()) {
        callback(false, QStringLiteral("Community ID cannot be empty"));
        return;
    }
    // An iterator into m_state, valid only until the state changes. It is used for the last time
    // before commit(); afterwards the community is looked up again.
    const auto cached = m_state.communities.constFind(communityId);
    if (cached == m_state.communities.constEnd()) {
        callback(false, QStringLiteral("Community not found"));
        return;
    }
    if (!mayModerate(userId, communityId)) {
        callback(false, QStringLiteral("Insufficient permissions to edit community"));
        return;
    }
    if (!validateCommunityName(community.name, communityId)) {
        callback(false, QStringLiteral("Invalid community name"));
        return;
    }
    // The creator and the archive state are not the editor's to change: archiving has its
    // own administrator-only operation.
    Community record = community;
    // The id comes from the known record, so an edited copy carrying another id cannot write over
    // a different community.
    record.communityId = cached->communityId;
    record.keepFieldsOnlyOthersChange(*cached);
    record.lastActivityTimestamp = Clock::system().nowSecs();

    Transaction updated = buildTransaction(
        ZirovaBlockchain::CommunityCreateOrUpdate, userId, communityId, communityToJson(record));
    if (!commit(updated)) {
        qWarning().noquote() << "[CommunityManager] Failed to update community:"
                             << "Failed to store community to blockchain";
        callback(false, storeFailure(updated, QStringLiteral("Failed to store community to blockchain")));
        return;
    }
    // A fresh copy by id, since commit() has changed the container that the earlier iterator
    // pointed into.
    const Community stored = m_state.communities.value(communityId);
    Q_EMIT communityUpdated(stored);
    broadcast(QStringLiteral("community_update"),
        { { QStringLiteral("community"), communityToJson(stored) } }, updated);
    // Has an effect when public viewing is now off and the signed-in user is neither the creator
    // nor an approved member; in other cases it does nothing.
    revokeAccessIfNoLongerPermitted(communityId, QStringLiteral("public_viewing_disabled"));
    qDebug().noquote() << "[CommunityManager] Community updated successfully:" << communityId;
    callback(true, QString());
}

// ---- queries ----

void CommunityManager::getCommunity(const QString& communityId, const CommunityCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] Getting community:" << communityId;
    if (!m_initialized) {
        callback(false, Community(), QStringLiteral("CommunityManager not initialized"));
        return;
    }
    // The usual path: a known community is answered from memory without reading the ledger.
    const auto cached = m_state.communities.constFind(communityId);
    if (cached != m_state.communities.constEnd()) {
        callback(true, *cached, QString());
        return;
    }
    // Not known yet (a rebuild may still be running): the ledger's latest record of a
    // community that was never deleted. It is only shown, not cached: the rebuild decides
    // whether its writer had the right.
    if (communityId.isEmpty() || m_state.deletedCommunityIds.contains(communityId)) {
        callback(false, Community(), QStringLiteral("Community not found"));
        return;
    }
    // The list of deleted ids in m_state may not be filled yet while a rebuild is running, so the
    // ledger is searched as well. One deletion naming this id is enough to answer that the
    // community is not found, however many records it has.
    for (const Transaction& deletion : m_storage->getTransactionsByType(ZirovaBlockchain::CommunityDelete)) {
        if (deletion.data.value(QLatin1String("communityId")).toString() == communityId) {
            callback(false, Community(), QStringLiteral("Community not found"));
            return;
        }
    }
    // The latest in ledger order, whatever time its sender claimed.
    const QList<BlockchainStorage::PlacedTransaction> records
        = m_storage->getPlacedTransactionsByTypes({ int(ZirovaBlockchain::CommunityCreateOrUpdate) });
    // Walks from the end, so the first match is the newest: if a community was created and then
    // edited twice, the second edit is returned.
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        if (it->transaction.data.value(QLatin1String("communityId")).toString() == communityId) {
            callback(true, communityFromJson(it->transaction.data), QString());
            return;
        }
    }
    callback(false, Community(), QStringLiteral("Community not found"));
}

void CommunityManager::getAllCommunities(const QString& userId, const CommunitiesCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] Getting all communities for user:" << userId;
    qDebug().noquote() << "[CommunityManager] Cache contains" << m_state.communities.size() << "communities";
    if (!m_initialized) {
        qWarning().noquote() << "[CommunityManager] Not initialized!";
        callback(false, {}, QStringLiteral("CommunityManager not initialized"));
        return;
    }
    // Asked once before the loop, since the answer is the same for each community.
    const bool administrator = isAdministrator(userId);
    QList<Community> visible;
    for (const Community& community : std::as_const(m_state.communities)) {
        // Private communities are listed for approved members only, so a user whose request is
        // still pending does not see them. Private is named explicitly, which means a community of
        // any further type would be listed for administrators alone.
        if (administrator || community.type == CommunityType::Public
            || (community.type == CommunityType::Private
                && m_state.isApprovedMember(community.communityId, userId))) {
            visible.append(community);
        }
    }
    qDebug().noquote() << "[CommunityManager] Returning" << visible.size() << "visible communities";
    callback(true, visible, QString());
}

void CommunityManager::getCommunityMembers(const QString& communityId, const MembersCallback& callback)
{
    // Banned users are in the list too, so a caller that wants actual members has to look at each
    // status or use approvedMembers().
    qDebug().noquote() << "[CommunityManager] Getting members for community" << communityId;
    listEntries(communityId, { MembershipStatus::Approved, MembershipStatus::Banned }, callback);
}

void CommunityManager::getPendingRequests(const QString& communityId, const MembersCallback& callback)
{
    // Covers both directions of an open entry: users who asked to join and users who were invited.
    qDebug().noquote() << "[CommunityManager] Getting pending requests for community" << communityId;
    listEntries(communityId, { MembershipStatus::Pending, MembershipStatus::Invited }, callback);
}

void CommunityManager::listEntries(const QString& communityId, const QList<MembershipStatus>& statuses,
    const MembersCallback& callback) const
{
    if (!m_initialized) {
        callback(false, {}, QStringLiteral("CommunityManager not initialized"));
        return;
    }
    if (communityId.isEmpty()) {
        callback(false, {}, QStringLiteral("Community ID cannot be empty"));
        return;
    }
    // Tells an unknown community, which is an error, from a known one without matching entries,
    // which is a success with an empty list.
    if (!m_state.hasCommunity(communityId)) {
        callback(false, {}, QStringLiteral("Community not found"));
        return;
    }
    QList<CommunityMembership> entries;
    for (const CommunityMembership& entry : m_state.memberships().value(communityId)) {
        if (statuses.contains(entry.status)) {
            entries.append(entry);
        }
    }
    callback(true, entries, QString());
}

// The first flag only says that the question could be answered. An unknown community, a missing
// entry and a pending or banned one all give ok with isMember false, and the role passed then is a
// filler.
void CommunityManager::checkMembership(
    const QString& communityId, const QString& userId, const MembershipCheckCallback& callback)
{
    if (!m_initialized) {
        callback(false, false, CommunityRole::Member, QStringLiteral("CommunityManager not initialized"));
        return;
    }
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    if (entry && entry->status == MembershipStatus::Approved) {
        callback(true, true, entry->role, QString());
        return;
    }
    callback(true, false, CommunityRole::Member, QString());
}

bool CommunityManager::canUserManageMembership(const QString& userId, const QString& communityId) const
{
    return mayModerate(userId, communityId);
}

// The state takes the community first and the user second, the reverse of this method. Both are
// strings, so the compiler would not notice a mix-up.
bool CommunityManager::isModeratorOf(const QString& userId, const QString& communityId) const
{
    return m_state.isModerator(communityId, userId);
}

// Needs no initialization and reports no error: an unknown community simply gives an empty list.
// Unlike getCommunityMembers(), it leaves banned users out.
QList<CommunityMembership> CommunityManager::approvedMembers(const QString& communityId) const
{
    QList<CommunityMembership> approved;
    for (const CommunityMembership& entry : m_state.memberships().value(communityId)) {
        if (entry.status == MembershipStatus::Approved) {
            approved.append(entry);
        }
    }
    return approved;
}

// On false, facts is left as the caller passed it, so it must not be read then. The pointer itself
// must be valid.
bool CommunityManager::lookupCommunity(const QString& communityId, CommunityFacts* facts) const
{
    const auto community = m_state.communities.constFind(communityId);
    if (community == m_state.communities.constEnd()) {
        return false;
    }
    facts->creatorUserId = community->creatorUserId;
    facts->allowPublicViewing = community->allowPublicViewing;
    return true;
}

// Both results are written on every call. The role is that of the entry whatever its status, so a
// banned or pending user may still show one; it means something only together with isMember.
bool CommunityManager::lookupMembership(
    const QString& communityId, const QString& userId, bool* isMember, int* role) const
{
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    *isMember = entry && entry->status == MembershipStatus::Approved;
    *role = entry ? int(entry->role) : MemberRole;
    // A missing entry is an answer too, namely not a member, so this lookup does not report
    // failure, not even for an unknown community.
    return true;
}
