// Membership operations, deletion and archiving. Each checks the acting user's right, builds
// its signed transaction, and changes the state only once the ledger has taken it: a refused
// store reports failure and leaves everything as it was.

#include "community/communitymanager.h"

#include "community/communityledgerreplay.h"
#include "identity/permissionmanager.h"

#include <QDebug>

using ZirovaBlockchain::Transaction;

namespace {

// Starts the payload of the membership transactions with the two ids that say whose entry in which
// community is meant. Callers then insert the acting user under a key that names the act, such as
// banningUserId or approvingUserId, so that id is not part of this helper.
QJsonObject memberData(const QString& communityId, const QString& userId)
{
    return QJsonObject { { QStringLiteral("communityId"), communityId },
        { QStringLiteral("userId"), userId } };
}

} // namespace

// Ends in one of three ways: a refusal, an immediate join through the ledger, or a pending entry
// kept only in memory. Which of the last two applies is decided by the community's type and
// requireApproval, after the existing entry has been checked.
void CommunityManager::requestMembership(
    const QString& communityId, const QString& userId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] User" << userId << "requesting membership to community"
                       << communityId;
    // refuseUninitialized() is handed the callback, so this branch returns without calling it; a
    // second call here could answer the caller twice. The other methods below begin the same way.
    if (refuseUninitialized(callback)) {
        return;
    }
    // A request speaks for the user who makes it: nobody joins somebody else.
    if (userId.isEmpty() || userId != currentUserId()) {
        // The empty id is tested on its own because currentUserId() can be empty too, and two
        // empty strings would otherwise compare as the same user.
        callback(false, QStringLiteral("You can only request membership for yourself."));
        return;
    }
    const auto found = m_state.communities.constFind(communityId);
    if (found == m_state.communities.constEnd()) {
        callback(false, QStringLiteral("Community not found"));
        return;
    }
    // Copied out of the container because the name and welcome message are read again after
    // commit() has changed m_state, when the iterator may no longer be valid.
    const Community community = *found;
    if (const CommunityMembership* entry = m_state.entryOf(communityId, userId)) {
        // The switch has no default, so a status added to the enum later would drop out of it and
        // be treated like Rejected, that is, as free to join. Give a new status its own case here
        // and in inviteMember().
        switch (entry->status) {
        case MembershipStatus::Approved:
            callback(false, QStringLiteral("User is already a member of this community"));
            return;
        case MembershipStatus::Banned:
            callback(false, QStringLiteral("User is banned from this community"));
            return;
        case MembershipStatus::Pending:
            callback(false, QStringLiteral("User already has a pending membership request"));
            return;
        case MembershipStatus::Invited:
            callback(false, QStringLiteral("User has already been invited"));
            return;
        // A rejection does not bar the user for good: the code goes on as if there were no entry,
        // and the new join or request replaces the rejected one.
        case MembershipStatus::Rejected:
            break;
        }
    }

    // Both conditions must hold for joining without a moderator. A public community with
    // requireApproval set, or one of another type, takes the pending path further down.
    if (community.type == CommunityType::Public && !community.requireApproval) {
        // The user is sender, subject and assigningUserId at once, since nobody else takes part in
        // a direct join. Role 1 is the plain member role, the same value removeModerator() writes
        // back.
        Transaction joined = buildTransaction(ZirovaBlockchain::CommunityMembership, userId, userId,
            QJsonObject { { QStringLiteral("communityId"), communityId },
                { QStringLiteral("userId"), userId }, { QStringLiteral("assigningUserId"), userId },
                { QStringLiteral("role"), 1 }, { QStringLiteral("isCreator"), false } });
        qDebug().noquote() << "[CommunityManager] Storing membership transaction for userId:" << userId
                           << "community:" << communityId << "role: Member" << joined.transactionId;
        // Nothing has been emitted or sent before this point, so a refused store needs no undoing.
        // Keep signals and broadcast() after it, or listeners and peers would hear of a join that
        // the ledger does not hold.
        if (!commit(joined)) {
            qWarning().noquote() << "[CommunityManager] Failed to store membership to blockchain!";
            callback(false, storeFailure(joined, QStringLiteral("Failed to store membership to blockchain")));
            return;
        }
        qDebug().noquote() << "[CommunityManager] Successfully stored membership to blockchain";
        // The dereference relies on a successful commit() having applied the transaction, which
        // leaves an entry for this user. It is copied so that slots run by the signal may change
        // m_state while the entry is still needed for the message.
        const CommunityMembership entry = *m_state.entryOf(communityId, userId);
        Q_EMIT membershipChanged(entry);
        // The message type is the same as for a pending request below. Receivers tell the two
        // apart by the carried transaction: with one, the join is verified and applied, without
        // one it goes to handlePendingRequest().
        broadcast(QStringLiteral("membership_request"),
            { { QStringLiteral("membership"), membershipToJson(entry) } }, joined);
        // Trimming serves only the test, so a message of nothing but spaces or line breaks is not
        // shown, while a real one is delivered with its own spacing.
        if (!community.welcomeMessage.trimmed().isEmpty()) {
            Q_EMIT welcomeMessageReceived(communityId, community.name, community.welcomeMessage);
        }
        callback(true, QString());
        return;
    }

    // A request that waits for a moderator is no ledger transaction: it lives in memory here
    // and on the peers that hear of it.
    const CommunityMembership pending(communityId, userId, CommunityRole::Member, MembershipStatus::Pending);
    // Written straight into m_state, without commit(), so this path has no store that could fail
    // and reports success. A Rejected entry for the same user is overwritten here.
    m_state.setEntry(pending);
    Q_EMIT membershipChanged(pending);
    // The empty Transaction has no id, which makes broadcast() leave out the "transaction" member.
    // Passing anything with an id would send peers down the signed path instead.
    broadcast(QStringLiteral("membership_request"),
        { { QStringLiteral("membership"), membershipToJson(pending) } }, Transaction());
    callback(true, QString());
}

// Turns a Pending or Invited entry into an approved one by storing a CommunityMembership
// transaction, the same kind a direct join uses, but sent by the moderator with the user as its
// subject.
void CommunityManager::approveMembership(const QString& communityId, const QString& userId,
    const QString& approvingUserId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] User" << approvingUserId << "approving membership for" << userId
                       << "in community" << communityId;
    if (refuseUninitialized(callback)) {
        return;
    }
    // The right is checked before the entry is looked up, so someone without it learns nothing
    // about whether a request exists.
    if (!mayModerate(approvingUserId, communityId)) {
        callback(false, QStringLiteral("Insufficient permissions to approve membership"));
        return;
    }
    // This points into m_state and is good only until commit() changes it. The status and role are
    // therefore read while the payload is built, and the entry is looked up afresh afterwards.
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    if (!entry
        || (entry->status != MembershipStatus::Pending && entry->status != MembershipStatus::Invited)) {
        callback(false, QStringLiteral("Membership request not found"));
        return;
    }
    QJsonObject data = memberData(communityId, userId);
    data.insert(QStringLiteral("assigningUserId"), approvingUserId);
    // An entry that already names a role keeps it through the approval, and one with
    // CommunityRole::None becomes a Member. The role is written as an integer, the form the
    // literal 1 and 2 in the other methods take.
    data.insert(QStringLiteral("role"),
        int(entry->role == CommunityRole::None ? CommunityRole::Member : entry->role));
    data.insert(QStringLiteral("isCreator"), false);
    Transaction approval
        = buildTransaction(ZirovaBlockchain::CommunityMembership, approvingUserId, userId, data);
    if (!commit(approval)) {
        callback(false,
            storeFailure(approval, QStringLiteral("Failed to store membership approval to blockchain")));
        return;
    }
    // Looked up again because the pointer from before the commit showed the old status; this copy
    // is what listeners and peers get to see.
    const CommunityMembership approved = *m_state.entryOf(communityId, userId);
    Q_EMIT membershipChanged(approved);
    broadcast(QStringLiteral("membership_approved"),
        { { QStringLiteral("membership"), membershipToJson(approved) } }, approval);
    callback(true, QString());
}

// Turns down a request or withdraws an invitation, since both statuses are accepted. The result is
// an entry marked as rejected, not a missing one, and requestMembership() and inviteMember() both
// let such a user start again.
void CommunityManager::rejectMembership(const QString& communityId, const QString& userId,
    const QString& rejectingUserId, const QString& reason, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] User" << rejectingUserId << "rejecting membership for" << userId
                       << "in community" << communityId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (!mayModerate(rejectingUserId, communityId)) {
        callback(false, QStringLiteral("Insufficient permissions to reject membership"));
        return;
    }
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    if (!entry
        || (entry->status != MembershipStatus::Pending && entry->status != MembershipStatus::Invited)) {
        callback(false, QStringLiteral("No pending membership request found for this user"));
        return;
    }
    QJsonObject data = memberData(communityId, userId);
    // This "type" belongs to the transaction's data. The "type" of the peer message is a separate
    // member, set by broadcast().
    data.insert(QStringLiteral("type"), QStringLiteral("membership_rejection"));
    data.insert(QStringLiteral("rejectingUserId"), rejectingUserId);
    data.insert(QStringLiteral("reason"), reason);
    Transaction rejection
        = buildTransaction(ZirovaBlockchain::CommunityMembershipRejected, rejectingUserId, userId, data);
    if (!commit(rejection)) {
        callback(false, storeFailure(rejection, QStringLiteral("Failed to store rejection to blockchain")));
        return;
    }
    // Dereferenced without a null test, which holds only as long as applying a rejection leaves an
    // entry behind. If a rejection were ever changed to erase the entry, this line would have to
    // change with it.
    Q_EMIT membershipChanged(*m_state.entryOf(communityId, userId));
    broadcast(QStringLiteral("membership_rejected"),
        { { QStringLiteral("communityId"), communityId }, { QStringLiteral("userId"), userId },
            { QStringLiteral("rejectingUserId"), rejectingUserId }, { QStringLiteral("reason"), reason } },
        rejection);
    callback(true, QString());
}

// Raises an approved member to moderator. It is stored as another CommunityMembership transaction
// for the same user, so the ledger shows a new role on an existing membership and not a kind of
// its own.
void CommunityManager::assignModerator(const QString& communityId, const QString& userId,
    const QString& assigningUserId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] Assigning moderator" << userId << "to community" << communityId;
    if (refuseUninitialized(callback)) {
        return;
    }
    // An administrator skips both inner checks. For anyone else the community is looked up first,
    // so that an unknown id is reported as such and not as a lack of rights. For an administrator
    // an unknown community ends at the entry test below, as a user who is not a member.
    if (!isAdministrator(assigningUserId)) {
        if (!m_state.hasCommunity(communityId)) {
            callback(false, QStringLiteral("Community not found"));
            return;
        }
        if (!isModeratorOf(assigningUserId, communityId)) {
            callback(false, QStringLiteral("Insufficient permissions to assign moderator"));
            return;
        }
    }
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    // Only approved members can be raised: a pending, invited, rejected or banned user would
    // otherwise gain membership and moderator rights in a single step.
    if (!entry || entry->status != MembershipStatus::Approved) {
        callback(false, QStringLiteral("User is not a member of the community"));
        return;
    }
    // Keeps a repeated call from storing a second appointment that changes nothing.
    if (isModeratorRole(entry->role)) {
        callback(false, QStringLiteral("User is already a moderator"));
        return;
    }
    QJsonObject data = memberData(communityId, userId);
    data.insert(QStringLiteral("assigningUserId"), assigningUserId);
    // Role 2 is the moderator role, against 1 for a plain member; the role is what sets this
    // payload apart from that of an approval.
    data.insert(QStringLiteral("role"), 2);
    data.insert(QStringLiteral("isCreator"), false);
    Transaction appointment
        = buildTransaction(ZirovaBlockchain::CommunityMembership, assigningUserId, userId, data);
    if (!commit(appointment)) {
        callback(
            false, storeFailure(appointment, QStringLiteral("Failed to store transaction in blockchain")));
        return;
    }
    Q_EMIT moderatorAssigned(communityId, userId);
    // The message type matters here: the transaction kind is shared with joins and approvals, and
    // announceApplied() on the peers needs "moderator_assigned" to emit the right signal.
    broadcast(QStringLiteral("moderator_assigned"),
        { { QStringLiteral("communityId"), communityId }, { QStringLiteral("userId"), userId },
            { QStringLiteral("assigningUserId"), assigningUserId } },
        appointment);
    // Success comes with a text here, as it does in leaveCommunity(), while most other methods
    // pass an empty string. Callers must judge by the bool and not by whether the text is empty.
    callback(true, QStringLiteral("Moderator assigned successfully"));
}

// Takes away the moderator role but not the membership: the payload sets role 1, so the user stays
// in the community as a plain member. Unlike the appointment, this has a transaction kind of its
// own.
void CommunityManager::removeModerator(const QString& communityId, const QString& userId,
    const QString& removingUserId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] User" << removingUserId << "removing moderator privileges from"
                       << userId << "in community" << communityId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (!mayModerate(removingUserId, communityId)) {
        callback(false, QStringLiteral("Insufficient permissions to remove moderator"));
        return;
    }
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    if (!entry || entry->status != MembershipStatus::Approved) {
        callback(false, QStringLiteral("User not found or not a member of this community"));
        return;
    }
    // Without this test a plain member could be "demoted" to the role already held, leaving a
    // ledger record and a signal for no change.
    if (!isModeratorRole(entry->role)) {
        callback(false, QStringLiteral("User is not a moderator"));
        return;
    }
    QJsonObject data = memberData(communityId, userId);
    data.insert(QStringLiteral("removingUserId"), removingUserId);
    data.insert(QStringLiteral("role"), 1);
    data.insert(QStringLiteral("isCreator"), false);
    Transaction removal
        = buildTransaction(ZirovaBlockchain::CommunityModeratorRemoved, removingUserId, userId, data);
    if (!commit(removal)) {
        callback(
            false, storeFailure(removal, QStringLiteral("Failed to store moderator removal to blockchain")));
        return;
    }
    Q_EMIT moderatorRemoved(communityId, userId);
    broadcast(QStringLiteral("moderator_removed"),
        { { QStringLiteral("communityId"), communityId }, { QStringLiteral("userId"), userId },
            { QStringLiteral("removingUserId"), removingUserId } },
        removal);
    callback(true, QString());
}

// Works on any user, whether or not an entry exists, so somebody can be barred before ever asking
// to join. Only an entry that is already Banned is refused, which keeps repeated bans off the
// ledger.
void CommunityManager::banFromCommunity(const QString& communityId, const QString& userId,
    const QString& banningUserId, const QString& reason, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] User" << banningUserId << "banning" << userId
                       << "from community" << communityId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (!mayModerate(banningUserId, communityId)) {
        callback(false, QStringLiteral("Insufficient permissions to ban user"));
        return;
    }
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    // The null test comes first because a missing entry is an accepted case here, unlike in
    // approveMembership() or removeModerator(), where it ends the call.
    if (entry && entry->status == MembershipStatus::Banned) {
        callback(false, QStringLiteral("User is already banned"));
        return;
    }
    QJsonObject data = memberData(communityId, userId);
    data.insert(QStringLiteral("banningUserId"), banningUserId);
    data.insert(QStringLiteral("reason"), reason);
    Transaction ban = buildTransaction(ZirovaBlockchain::CommunityBan, banningUserId, userId, data);
    if (!commit(ban)) {
        callback(false, storeFailure(ban, QStringLiteral("Failed to store ban to blockchain")));
        return;
    }
    // For a user without an earlier entry this relies on the ban itself creating one. That entry
    // is also what makes requestMembership() and inviteMember() refuse the user later.
    Q_EMIT membershipChanged(*m_state.entryOf(communityId, userId));
    broadcast(QStringLiteral("user_banned"),
        { { QStringLiteral("communityId"), communityId }, { QStringLiteral("userId"), userId },
            { QStringLiteral("banningUserId"), banningUserId }, { QStringLiteral("reason"), reason } },
        ban);
    callback(true, QString());
}

// Lifts a ban by a transaction of its own. Only a Banned entry qualifies; a missing entry or any
// other status gets the same answer, so a second unban is refused as well.
void CommunityManager::unbanFromCommunity(const QString& communityId, const QString& userId,
    const QString& unbanningUserId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] User" << unbanningUserId << "unbanning" << userId
                       << "from community" << communityId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (!mayModerate(unbanningUserId, communityId)) {
        callback(false, QStringLiteral("Insufficient permissions to unban user"));
        return;
    }
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    if (!entry || entry->status != MembershipStatus::Banned) {
        callback(false, QStringLiteral("User is not banned from this community"));
        return;
    }
    QJsonObject data = memberData(communityId, userId);
    data.insert(QStringLiteral("unbanningUserId"), unbanningUserId);
    Transaction unban = buildTransaction(ZirovaBlockchain::CommunityUnban, unbanningUserId, userId, data);
    if (!commit(unban)) {
        callback(false, storeFailure(unban, QStringLiteral("Failed to store unban to blockchain")));
        return;
    }
    // The user holds no entry now and asks again to join; listeners hear of a lifted ban.
    CommunityMembership lifted(communityId, userId, CommunityRole::Member, MembershipStatus::Approved);
    // The object exists for the signal alone and is not put into m_state. Its Approved status must
    // not be read as membership: entryOf() is the place to ask for that.
    lifted.moderatedBy = unbanningUserId;
    Q_EMIT membershipChanged(lifted);
    broadcast(QStringLiteral("user_unbanned"),
        { { QStringLiteral("communityId"), communityId }, { QStringLiteral("userId"), userId },
            { QStringLiteral("unbanningUserId"), unbanningUserId } },
        unban);
    callback(true, QString());
}

// Needs a user with no entry or a rejected one. The stored invitation gives the user an Invited
// entry, which approveMembership() can turn into a membership and rejectMembership() can turn
// down.
void CommunityManager::inviteMember(const QString& communityId, const QString& userId,
    const QString& invitingUserId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] User" << invitingUserId << "inviting" << userId
                       << "to community" << communityId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (!mayModerate(invitingUserId, communityId)) {
        callback(false, QStringLiteral("Insufficient permissions to invite members"));
        return;
    }
    if (const CommunityMembership* entry = m_state.entryOf(communityId, userId)) {
        switch (entry->status) {
        case MembershipStatus::Approved:
            callback(false, QStringLiteral("User is already a member"));
            return;
        // An invitation does not replace or approve a waiting request; the moderator is expected
        // to settle it through approveMembership() or rejectMembership().
        case MembershipStatus::Pending:
            callback(false, QStringLiteral("User already has a pending membership request"));
            return;
        case MembershipStatus::Invited:
            callback(false, QStringLiteral("User has already been invited"));
            return;
        case MembershipStatus::Banned:
            callback(false, QStringLiteral("User is banned from this community"));
            return;
        // A user who was turned down earlier may be invited, just as requestMembership() lets such
        // a user ask again.
        case MembershipStatus::Rejected:
            break;
        }
    }
    QJsonObject data = memberData(communityId, userId);
    data.insert(QStringLiteral("type"), QStringLiteral("community_invitation"));
    data.insert(QStringLiteral("invitingUserId"), invitingUserId);
    Transaction invitation
        = buildTransaction(ZirovaBlockchain::CommunityInvite, invitingUserId, userId, data);
    if (!commit(invitation)) {
        callback(false, storeFailure(invitation, QStringLiteral("Failed to store invitation to blockchain")));
        return;
    }
    Q_EMIT membershipChanged(*m_state.entryOf(communityId, userId));
    broadcast(QStringLiteral("member_invited"),
        { { QStringLiteral("communityId"), communityId }, { QStringLiteral("userId"), userId },
            { QStringLiteral("invitingUserId"), invitingUserId } },
        invitation);
    callback(true, QString());
}

// Has two ways out. A pending request is simply dropped from memory, with no transaction and no
// message, while other entries are ended by a CommunityLeave transaction that is sent to the
// peers.
void CommunityManager::leaveCommunity(
    const QString& communityId, const QString& userId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] User" << userId << "leaving community" << communityId;
    if (refuseUninitialized(callback)) {
        return;
    }
    // value() returns a default-built record for an unknown id, so hasCommunity() is needed to
    // keep that record's creator field from counting as a match. Creators are held back because
    // the community would be left without them.
    if (m_state.communities.value(communityId).creatorUserId == userId && m_state.hasCommunity(communityId)) {
        callback(false, QStringLiteral("Community creators cannot leave. Use Delete or Archive instead."));
        return;
    }
    const CommunityMembership* entry = m_state.entryOf(communityId, userId);
    if (!entry) {
        callback(false, QStringLiteral("User is not a member of the community"));
        return;
    }
    // Must come before the transaction is built: the pending entry was set without commit(), so
    // the ledger has nothing that a leave could refer to.
    if (entry->status == MembershipStatus::Pending) {
        // A request that never reached the ledger is withdrawn here and nowhere else.
        m_state.removeEntry(communityId, userId);
        Q_EMIT userLeftCommunity(communityId, userId);
        callback(true, QStringLiteral("User left the community successfully"));
        return;
    }
    // The third argument is empty because the sender is also the one concerned; there is no second
    // user as in a ban or an approval.
    Transaction leave = buildTransaction(
        ZirovaBlockchain::CommunityLeave, userId, QString(), memberData(communityId, userId));
    if (!commit(leave)) {
        callback(
            false, storeFailure(leave, QStringLiteral("Failed to store leave transaction in blockchain")));
        return;
    }
    Q_EMIT userLeftCommunity(communityId, userId);
    // Follows the leave signal and uses the same reason text, "left", that announceApplied() sends
    // when the leave arrives as a peer message, so a listener can handle both alike.
    Q_EMIT localCommunityAccessRevoked(communityId, QStringLiteral("left"));
    broadcast(QStringLiteral("community_leave"),
        { { QStringLiteral("communityId"), communityId }, { QStringLiteral("userId"), userId } }, leave);
    callback(true, QStringLiteral("User left the community successfully"));
}

// Open to administrators only; being the creator or a moderator of the community is not enough.
// The right is checked before the community is looked up.
void CommunityManager::deleteCommunity(
    const QString& communityId, const QString& deletingUserId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] Deleting community:" << communityId
                       << "by user:" << deletingUserId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (!isAdministrator(deletingUserId)) {
        callback(false, QStringLiteral("Only ZirovaNet Admins can delete communities"));
        return;
    }
    if (!m_state.hasCommunity(communityId)) {
        callback(false, QStringLiteral("Community not found"));
        return;
    }
    // The name is read while the payload is built, before commit() applies the deletion.
    // Afterwards the record cannot be counted on, and value() would give a default one with no
    // useful name.
    Transaction deletion = buildTransaction(ZirovaBlockchain::CommunityDelete, deletingUserId, QString(),
        { { QStringLiteral("communityId"), communityId },
            { QStringLiteral("deletingUserId"), deletingUserId },
            { QStringLiteral("communityName"), m_state.communities.value(communityId).name } });
    if (!commit(deletion)) {
        callback(false,
            storeFailure(deletion, QStringLiteral("Failed to store deletion transaction in blockchain")));
        return;
    }
    Q_EMIT communityDeleted(communityId);
    broadcast(QStringLiteral("community_delete"),
        { { QStringLiteral("communityId"), communityId },
            { QStringLiteral("deletingUserId"), deletingUserId } },
        deletion);
    qDebug().noquote() << "[CommunityManager] Community deleted successfully:" << communityId;
    callback(true, QString());
}

// Marks a community as archived without deleting it, so unarchiveCommunity() can bring it back.
// Only an administrator may do so, and the reason goes into both the ledger and the peer message.
void CommunityManager::archiveCommunity(const QString& communityId, const QString& archivingUserId,
    const QString& reason, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] Archiving community:" << communityId
                       << "by user:" << archivingUserId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (!isAdministrator(archivingUserId)) {
        callback(false, QStringLiteral("Only ZirovaNet Admins can archive communities"));
        return;
    }
    // The iterator points into m_state, so it is used for the isArchived test and the name, and no
    // longer once commit() has run.
    const auto community = m_state.communities.constFind(communityId);
    if (community == m_state.communities.constEnd()) {
        callback(false, QStringLiteral("Community not found"));
        return;
    }
    // A second archive of the same community is refused before anything is built, so each stored
    // one stands for a real change of state.
    if (community->isArchived) {
        callback(false, QStringLiteral("Community is already archived"));
        return;
    }
    Transaction archive = buildTransaction(ZirovaBlockchain::CommunityArchive, archivingUserId, QString(),
        { { QStringLiteral("communityId"), communityId },
            { QStringLiteral("archivingUserId"), archivingUserId }, { QStringLiteral("reason"), reason },
            { QStringLiteral("communityName"), community->name } });
    if (!commit(archive)) {
        callback(false,
            storeFailure(archive, QStringLiteral("Failed to store archive transaction in blockchain")));
        return;
    }
    Q_EMIT communityArchived(communityId);
    broadcast(QStringLiteral("community_archive"),
        { { QStringLiteral("communityId"), communityId },
            { QStringLiteral("archivingUserId"), archivingUserId }, { QStringLiteral("reason"), reason } },
        archive);
    qDebug().noquote() << "[CommunityManager] Community archived successfully:" << communityId;
    callback(true, QString());
}

// The counterpart of archiveCommunity(), with the same order of checks and the opposite state
// required. It takes no reason, so neither the payload nor the message has one.
void CommunityManager::unarchiveCommunity(
    const QString& communityId, const QString& unarchivingUserId, const ResultCallback& callback)
{
    qDebug().noquote() << "[CommunityManager] Unarchiving community:" << communityId
                       << "by user:" << unarchivingUserId;
    if (refuseUninitialized(callback)) {
        return;
    }
    if (!isAdministrator(unarchivingUserId)) {
        callback(false, QStringLiteral("Only ZirovaNet Admins can unarchive communities"));
        return;
    }
    const auto community = m_state.communities.constFind(communityId);
    if (community == m_state.communities.constEnd()) {
        callback(false, QStringLiteral("Community not found"));
        return;
    }
    // Keeps a community that is already open from getting a ledger record and a signal for
    // nothing.
    if (!community->isArchived) {
        callback(false, QStringLiteral("Community is not archived"));
        return;
    }
    Transaction unarchive
        = buildTransaction(ZirovaBlockchain::CommunityUnarchive, unarchivingUserId, QString(),
            { { QStringLiteral("communityId"), communityId },
                { QStringLiteral("unarchivingUserId"), unarchivingUserId },
                { QStringLiteral("communityName"), community->name } });
    if (!commit(unarchive)) {
        callback(false,
            storeFailure(unarchive, QStringLiteral("Failed to store unarchive transaction in blockchain")));
        return;
    }
    Q_EMIT communityUnarchived(communityId);
    broadcast(QStringLiteral("community_unarchive"),
        { { QStringLiteral("communityId"), communityId },
            { QStringLiteral("unarchivingUserId"), unarchivingUserId } },
        unarchive);
    qDebug().noquote() << "[CommunityManager] Community unarchived successfully:" << communityId;
    callback(true, QString());
}
