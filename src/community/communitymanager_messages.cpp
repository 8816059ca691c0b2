// The community peer messages. Each carries the signed transaction it announces as its
// "transaction" member (community creation also its creator's "membershipTransaction"); a
// receiver applies the change only when that transaction verifies against its sender's ledger
// key, is of the kind the message type names, and its sender holds the right now. The other
// members stay for older readers and the windows. A join request that waits for a moderator
// has no transaction: it is taken only from the requester's own verified connection.

#include "community/communitymanager.h"

#include "community/communityledgerreplay.h"
#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "network/ledgernetwork.h"

#include <QDebug>
#include <QHash>
#include <QTimer>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::TransactionType;

namespace {

// The kind of transaction each message type announces.
const QHash<QString, TransactionType>& kindOfType()
{
    // Built once, on the first call. It also serves as the list of types handleNetworkMessage()
    // reacts to, so a new message type needs a line here and, if its kind is new, a case in
    // announceApplied(). Three types share CommunityMembership and two share
    // CommunityCreateOrUpdate.
    static const QHash<QString, TransactionType> kinds {
        { QStringLiteral("community_create"), ZirovaBlockchain::CommunityCreateOrUpdate },
        { QStringLiteral("community_update"), ZirovaBlockchain::CommunityCreateOrUpdate },
        { QStringLiteral("community_delete"), ZirovaBlockchain::CommunityDelete },
        { QStringLiteral("membership_request"), ZirovaBlockchain::CommunityMembership },
        { QStringLiteral("membership_approved"), ZirovaBlockchain::CommunityMembership },
        { QStringLiteral("membership_rejected"), ZirovaBlockchain::CommunityMembershipRejected },
        { QStringLiteral("moderator_assigned"), ZirovaBlockchain::CommunityMembership },
        { QStringLiteral("moderator_removed"), ZirovaBlockchain::CommunityModeratorRemoved },
        { QStringLiteral("user_banned"), ZirovaBlockchain::CommunityBan },
        { QStringLiteral("user_unbanned"), ZirovaBlockchain::CommunityUnban },
        { QStringLiteral("member_invited"), ZirovaBlockchain::CommunityInvite },
        { QStringLiteral("community_leave"), ZirovaBlockchain::CommunityLeave },
        { QStringLiteral("community_archive"), ZirovaBlockchain::CommunityArchive },
        { QStringLiteral("community_unarchive"), ZirovaBlockchain::CommunityUnarchive },
    };
    return kinds;
}

// Used for the log lines: a missing member or one that is not a string reads as empty, so a
// malformed message can still be reported.
QString messageText(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

// The message is taken by value, so the members added here do not reach the caller's object.
// Without a network it does nothing and reports nothing; the change has already been made locally
// by then.
void CommunityManager::broadcast(const QString& type, QJsonObject message, const Transaction& transaction)
{
    if (!m_network) {
        return;
    }
    message.insert(QStringLiteral("type"), type);
    // An empty id marks a request that waits for a moderator, and the missing member is what tells
    // receivers so.
    if (!transaction.transactionId.isEmpty()) {
        message.insert(QStringLiteral("transaction"), transaction.toJson());
    }
    m_network->broadcastUpdateMessage(message);
}

// Returns true only when every check has passed and the transaction is stored. It does not touch
// m_state: the caller must apply the transaction itself. The output may already be filled when the
// result is false, so it must not be used then.
bool CommunityManager::acceptCarriedTransaction(const QString& senderId, const QJsonObject& message,
    const char* member, TransactionType expectedKind, Transaction* transaction)
{
    // An absent member gives an undefined value, which is no object either, so one test covers
    // both cases.
    const QJsonValue carried = message.value(QLatin1String(member));
    if (!carried.isObject()) {
        qWarning().noquote() << "[CommunityManager] Ignoring" << messageText(message, "type") << "from" << senderId
                             << "- it carries no signed transaction";
        return false;
    }
    bool ok = false;
    *transaction = Transaction::fromJson(carried.toObject(), &ok);
    // Ties the message type to what was signed: a ban carried by a "membership_approved" message
    // stops here.
    if (!ok || transaction->transactionType != expectedKind) {
        qWarning().noquote() << "[CommunityManager] Ignoring" << messageText(message, "type") << "from" << senderId
                             << "- its transaction is unreadable or of another kind";
        return false;
    }
    if (!m_storage) {
        return false;
    }
    // A signed transaction takes effect once. One the ledger holds already was applied by this
    // node, or will be by the rebuild, which also puts it in its place among later ones; a
    // message that repeats it (a replay of an old decision) only asks for that rebuild.
    if (m_storage->hasTransaction(transaction->transactionId)) {
        // A timer that is already running is left alone, because start() would set it back; a
        // burst of repeats thus leads to one rebuild and cannot keep postponing it.
        if (m_resyncTimer && !m_resyncTimer->isActive()) {
            m_resyncTimer->start();
        }
        return false;
    }
    // Well formed, not dated ahead, and signed by its sender's ledger key; a sender this node
    // does not know yet counts as unverified.
    if (!m_storage->validateTransaction(*transaction)) {
        qWarning().noquote() << "[CommunityManager] Ignoring" << messageText(message, "type") << "from" << senderId
                             << "- its transaction does not verify";
        return false;
    }
    // A late or repeated message about a deleted community must not bring it back, even if its
    // signature is good and its sender once had the right.
    if (m_state.deletedCommunityIds.contains(
            transaction->data.value(QLatin1String("communityId")).toString())) {
        return false;
    }
    // An empty string means allowed. The answer depends on m_state as it stands, so transactions
    // that build on each other must be applied one by one between these calls.
    const QString refusal = rightsRefusal(*transaction);
    if (!refusal.isEmpty()) {
        qWarning().noquote() << "[CommunityManager] Ignoring" << messageText(message, "type") << "from" << senderId
                             << "-" << refusal;
        return false;
    }
    // Kept as any gossiped transaction would be, so the next rebuild reads it too.
    return m_storage->storeTransaction(*transaction, BlockchainStorage::ValidateOnly);
}

// Sorts messages into three routes: a join request without a transaction, a creation with up to
// two transactions, and everything else with one. Unknown types, and messages that come before
// initialization, are dropped without a log line.
void CommunityManager::handleNetworkMessage(
    const QString& senderId, const QString& messageType, const QJsonObject& data)
{
    const auto kind = kindOfType().constFind(messageType);
    if (kind == kindOfType().constEnd() || !m_initialized) {
        return;
    }
    if (messageType == QLatin1String("membership_request") && !data.contains(QLatin1String("transaction"))) {
        handlePendingRequest(
            senderId, membershipFromJson(data.value(QLatin1String("membership")).toObject()));
        return;
    }
    Transaction transaction;
    if (messageType == QLatin1String("community_create")) {
        // The record first; the creator's entry needs the community to exist.
        if (m_state.hasCommunity(
                data.value(QLatin1String("community")).toObject().value("communityId").toString())
            || !acceptCarriedTransaction(senderId, data, "transaction", *kind, &transaction)) {
            return;
        }
        // The snapshot has to be taken before applyToState(), since announceApplied() finds out
        // what happened by comparing it with the new state.
        const CommunityState before = m_state;
        applyToState(transaction);
        announceApplied(messageType, transaction, before);
        Transaction creatorEntry;
        // Checked only now because the rights check needs the community just applied. If this
        // second transaction is refused, the creation stands.
        if (acceptCarriedTransaction(senderId, data, "membershipTransaction",
                ZirovaBlockchain::CommunityMembership, &creatorEntry)) {
            applyToState(creatorEntry);
        }
        return;
    }
    if (!acceptCarriedTransaction(senderId, data, "transaction", *kind, &transaction)) {
        return;
    }
    const CommunityState before = m_state;
    applyToState(transaction);
    announceApplied(messageType, transaction, before);
}

// Since no signature vouches for the request, the connection must: m_peerVerifier has to name the
// same user as the entry. With no verifier set the name is empty and the request is refused.
void CommunityManager::handlePendingRequest(const QString& senderId, const CommunityMembership& membership)
{
    const QString verified = m_peerVerifier ? m_peerVerifier(senderId) : QString();
    if (verified.isEmpty() || verified != membership.userId
        || membership.status != MembershipStatus::Pending) {
        qWarning().noquote() << "[CommunityManager] Ignoring membership_request from" << senderId
                             << "- only the requester's verified connection may ask for them";
        return;
    }
    if (!m_state.hasCommunity(membership.communityId)) {
        return;
    }
    const CommunityMembership* entry = m_state.entryOf(membership.communityId, membership.userId);
    // Anything but a rejected entry wins over the request, so a message cannot turn an approved
    // member back into a pending one or replace a ban.
    if (entry && entry->status != MembershipStatus::Rejected) {
        return;
    }
    // Built anew from the two ids instead of storing what was received, so a role or other field
    // chosen by the sender has no effect.
    CommunityMembership pending(
        membership.communityId, membership.userId, CommunityRole::Member, MembershipStatus::Pending);
    // The requester's own time of asking, so every node shows the same request; never ahead.
    if (membership.joinedTimestamp > 0 && membership.joinedTimestamp < pending.joinedTimestamp) {
        // If the new entry is stamped 1000, a request made at 900 is shown as 900, while 1200 or 0
        // leaves it at 1000.
        pending.joinedTimestamp = membership.joinedTimestamp;
        pending.lastActivityTimestamp = membership.joinedTimestamp;
    }
    qDebug().noquote() << "[CommunityManager] Received membership_request from" << senderId
                       << "communityId:" << pending.communityId << "userId:" << pending.userId
                       << "status:" << int(pending.status);
    m_state.setEntry(pending);
    Q_EMIT membershipChanged(pending);
}

// Emits the signals for a transaction that is already applied and changes no state itself.
// Comparing before and after keeps it quiet when an entry did not change.
void CommunityManager::announceApplied(
    const QString& messageType, const Transaction& transaction, const CommunityState& before)
{
    // Kinds that concern a whole community may have no userId; it then reads as empty, and their
    // cases below do not use the entries.
    const QString communityId = transaction.data.value(QLatin1String("communityId")).toString();
    const QString userId = transaction.data.value(QLatin1String("userId")).toString();
    const QString localUser = currentUserId();
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    const CommunityMembership* previous = before.entryOf(communityId, userId);
    // True when the entry appeared, vanished or differs. The last comparison is reached with a
    // non-null entry only if previous is non-null too, so both can be dereferenced.
    const bool entryChanged = (entry == nullptr) != (previous == nullptr) || (entry && *entry != *previous);

    switch (transaction.transactionType) {
    case ZirovaBlockchain::CommunityCreateOrUpdate:
        // Creation and update share a kind, so the earlier state decides: an update for a
        // community unknown until now is announced as created.
        if (!before.hasCommunity(communityId)) {
            Q_EMIT communityCreated(m_state.communities.value(communityId));
        } else {
            Q_EMIT communityUpdated(m_state.communities.value(communityId));
            // An update can take public viewing away, so the local user's access is looked at
            // again under the new settings.
            revokeAccessIfNoLongerPermitted(communityId, QStringLiteral("public_viewing_disabled"));
        }
        break;
    case ZirovaBlockchain::CommunityMembership:
        if (!entryChanged || !entry) {
            break;
        }
        if (messageType == QLatin1String("moderator_assigned")) {
            Q_EMIT moderatorAssigned(communityId, userId);
        }
        Q_EMIT membershipChanged(*entry);
        // The welcome goes to the local user only, on the step into Approved. A member who becomes
        // moderator was Approved before and is not greeted again.
        if (!localUser.isEmpty() && localUser == userId && entry->status == MembershipStatus::Approved
            && (!previous || previous->status != MembershipStatus::Approved)) {
            const Community community = m_state.communities.value(communityId);
            if (!community.welcomeMessage.trimmed().isEmpty()) {
                Q_EMIT welcomeMessageReceived(communityId, community.name, community.welcomeMessage);
            }
        }
        break;
    case ZirovaBlockchain::CommunityModeratorRemoved:
        if (entryChanged && entry) {
            Q_EMIT moderatorRemoved(communityId, userId);
            Q_EMIT membershipChanged(*entry);
        }
        break;
    case ZirovaBlockchain::CommunityBan:
        if (entryChanged && entry) {
            Q_EMIT membershipChanged(*entry);
            if (userId == localUser) {
                Q_EMIT localCommunityAccessRevoked(communityId, QStringLiteral("banned"));
            }
        }
        break;
    case ZirovaBlockchain::CommunityUnban:
        // The lifted ban leaves no entry, so the signal is built from the earlier one.
        if (entryChanged && previous) {
            CommunityMembership lifted = *previous;
            lifted.status = MembershipStatus::Approved;
            Q_EMIT membershipChanged(lifted);
        }
        break;
    case ZirovaBlockchain::CommunityInvite:
    case ZirovaBlockchain::CommunityMembershipRejected:
        if (entryChanged && entry) {
            Q_EMIT membershipChanged(*entry);
        }
        break;
    case ZirovaBlockchain::CommunityLeave:
        // The entry is not tested, because its disappearance is the change to report.
        if (entryChanged) {
            Q_EMIT userLeftCommunity(communityId, userId);
            if (userId == localUser) {
                Q_EMIT localCommunityAccessRevoked(communityId, QStringLiteral("left"));
            }
        }
        break;
    case ZirovaBlockchain::CommunityDelete:
        // Asks the earlier state, as the deletion has already been applied to m_state.
        if (before.hasCommunity(communityId)) {
            Q_EMIT communityDeleted(communityId);
        }
        break;
    case ZirovaBlockchain::CommunityArchive:
        if (!before.communities.value(communityId).isArchived) {
            Q_EMIT communityArchived(communityId);
        }
        break;
    case ZirovaBlockchain::CommunityUnarchive:
        if (before.communities.value(communityId).isArchived) {
            Q_EMIT communityUnarchived(communityId);
        }
        break;
    // Each kind listed in kindOfType() has its own case above, so nothing is announced for others.
    default:
        break;
    }
}
