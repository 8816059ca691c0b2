/*
 * Rebuilds community state by running ledger transactions through a pair of steps: refusal()
 * judges a transaction against the state so far without changing it, and apply() then makes the
 * change without judging again. Replaying holds the state between transactions and couples the
 * two, so a refused transaction leaves only a count behind. replay() feeds it a list, sorted first
 * if need be, while replayLedger() feeds it rows straight from storage. Member counts are
 * recomputed once, at the end. Calling apply() on something refusal() has not passed breaks what
 * its cases rely on, such as the community being present.
 */
#include "community/communityledgerreplay.h"

#include <algorithm>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::TransactionType;

namespace {

// A missing key and a value of another type both give an empty string, so a number sent as userId
// ends up in the same checks as no userId at all.
QString replayText(const QJsonObject& data, const char* key)
{
    const QJsonValue value = data.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A missing or non-numeric role means 1, a plain join. A number that is not whole, such as 2.5,
// makes toInt() return 0, which the range check in refusal() then turns away.
int roleOf(const QJsonObject& data)
{
    const QJsonValue value = data.value(QLatin1String("role"));
    return value.isDouble() ? value.toInt() : 1;
}

// Only a real JSON true counts; the text "true" or the number 1 reads as false, and the entry is
// then judged as an ordinary membership.
bool isCreatorEntry(const QJsonObject& data)
{
    return data.value(QLatin1String("isCreator")).toBool(false);
}

// Used only for the times stored in the state. It plays no part in ordering or rights, which go by
// ledger position.
qint64 secondsOf(const Transaction& transaction)
{
    return transaction.timestamp.toSecsSinceEpoch();
}

// Compares the four fields that archiving sets and unarchiving clears, so an edit cannot slip in
// an archive, an unarchive or a changed reason.
bool sameArchiveState(const Community& a, const Community& b)
{
    return a.isArchived == b.isArchived && a.archivedTimestamp == b.archivedTimestamp
        && a.archivedByUserId == b.archivedByUserId && a.archiveReason == b.archiveReason;
}

// The kinds whose recipient is the member they concern.
bool namesMemberAsRecipient(TransactionType type)
{
    // CommunityLeave also concerns a member but is left out: refusal() compares its userId with
    // the sender instead of the recipient.
    switch (type) {
    case ZirovaBlockchain::CommunityMembership:
    case ZirovaBlockchain::CommunityModeratorRemoved:
    case ZirovaBlockchain::CommunityBan:
    case ZirovaBlockchain::CommunityUnban:
    case ZirovaBlockchain::CommunityInvite:
    case ZirovaBlockchain::CommunityMembershipRejected:
        return true;
    default:
        return false;
    }
}

} // namespace

// Must accept the same kinds that communityKinds() lists. A kind found only there would be read
// from the ledger and then refused; one found only here would never be read by replayLedger().
bool CommunityLedgerReplay::isCommunityKind(int transactionType)
{
    return (transactionType >= ZirovaBlockchain::CommunityCreateOrUpdate
               && transactionType <= ZirovaBlockchain::CommunityInvite)
        || transactionType == ZirovaBlockchain::CommunityMembershipRejected;
}

QList<TransactionType> CommunityLedgerReplay::communityKinds()
{
    return { ZirovaBlockchain::CommunityCreateOrUpdate, ZirovaBlockchain::CommunityMembership,
        ZirovaBlockchain::CommunityModeratorRemoved, ZirovaBlockchain::CommunityBan,
        ZirovaBlockchain::CommunityUnban, ZirovaBlockchain::CommunityLeave, ZirovaBlockchain::CommunityDelete,
        ZirovaBlockchain::CommunityArchive, ZirovaBlockchain::CommunityUnarchive,
        ZirovaBlockchain::CommunityInvite, ZirovaBlockchain::CommunityMembershipRejected };
}

CommunityLedgerReplay::Names CommunityLedgerReplay::namesOf(const QJsonObject& data)
{
    return Names { replayText(data, "communityId"), replayText(data, "userId") };
}

QString CommunityLedgerReplay::refusal(
    const CommunityState& state, const Transaction& transaction, const AdministratorCheck& isAdministrator)
{
    return refusal(state, transaction, namesOf(transaction.data), isAdministrator);
}

QString CommunityLedgerReplay::refusal(const CommunityState& state, const Transaction& transaction,
    const Names& names, const AdministratorCheck& isAdministrator)
{
    if (!isCommunityKind(transaction.transactionType)) {
        return QStringLiteral("Not a community transaction.");
    }
    const QJsonObject& data = transaction.data;
    const QString& sender = transaction.fromUserId;
    const QString& communityId = names.communityId;
    const QString& userId = names.userId;
    // An empty check function means nobody is an administrator. Both lambdas run only when a case
    // calls them, and moderates() asks the state first, so the costlier administrator lookup
    // happens only for senders who do not moderate the community.
    const auto administrator = [&] { return isAdministrator && isAdministrator(sender); };
    const auto moderates = [&] { return state.isModerator(communityId, sender) || administrator(); };

    if (communityId.isEmpty() || sender.isEmpty()) {
        return QStringLiteral("The transaction names no community or no sender.");
    }
    // Stands before the split by kind, so it also stops CommunityCreateOrUpdate: the id of a
    // deleted community cannot be used to create a new one.
    if (state.deletedCommunityIds.contains(communityId)) {
        return QStringLiteral("The community has been deleted.");
    }
    const TransactionType type = transaction.transactionType;
    // Creation is the one kind that may name an unknown community. For the others this check is
    // what lets the cases below, and apply() later, look the community up without testing again.
    if (type != ZirovaBlockchain::CommunityCreateOrUpdate && !state.hasCommunity(communityId)) {
        return QStringLiteral("The community is not known.");
    }
    // The member stands both in the data and as the recipient, and the two must agree; otherwise a
    // transaction addressed to one user could change the entry of another.
    if (namesMemberAsRecipient(type) && (userId.isEmpty() || transaction.toUserId != userId)) {
        return QStringLiteral("The transaction does not name its member as recipient.");
    }

    switch (type) {
    case ZirovaBlockchain::CommunityCreateOrUpdate: {
        const Community record = communityFromJson(data);
        if (transaction.toUserId != communityId) {
            return QStringLiteral("The record is not addressed to its community.");
        }
        // Whether the id is already in the state decides between creating and editing; the
        // transaction itself does not say which it means.
        const auto existing = state.communities.constFind(communityId);
        if (existing == state.communities.constEnd()) {
            if (!administrator()) {
                return QStringLiteral("Only a network administrator may create a community.");
            }
            if (record.creatorUserId != sender || record.isArchived) {
                return QStringLiteral("A new community must name its creator and not be archived.");
            }
            return QString();
        }
        if (!moderates()) {
            return QStringLiteral("Only an administrator, the creator or a moderator may edit a community.");
        }
        // The record replaces the stored one, so it has to repeat the creator and archive fields
        // exactly as they stand. After an archive at time 500, an edit still carrying
        // archivedTimestamp 0 is refused.
        if (record.creatorUserId != existing->creatorUserId || !sameArchiveState(record, *existing)) {
            return QStringLiteral("An edit may not change the creator or the archive state.");
        }
        return QString();
    }
    case ZirovaBlockchain::CommunityMembership: {
        // Known (checked above); a reference, where the map's operator[] would copy it.
        const Community& community = *state.communities.constFind(communityId);
        // The range is tested before anything else because apply() casts this number straight to
        // CommunityRole.
        const int role = roleOf(data);
        if (role < 1 || role > 3) {
            return QStringLiteral("The membership names no known role.");
        }
        // Decided here in full: being a moderator or administrator does not help a sender who is
        // not the creator. The role number is still range-checked above, though apply() records
        // Moderator whatever it says.
        if (isCreatorEntry(data)) {
            return sender == userId && community.creatorUserId == sender
                ? QString()
                : QStringLiteral("Only the creator may record the creator's membership.");
        }
        // Tested before the open join and the moderator check, so neither gets past a ban; a
        // CommunityUnban has to remove the entry first.
        const CommunityMembership* entry = state.entryOf(communityId, userId);
        if (entry && entry->status == MembershipStatus::Banned) {
            return QStringLiteral("A banned user must be unbanned first.");
        }
        // Joining an open community takes no one's right. Most memberships are such joins, so
        // this comes before the moderator and administrator checks, which read the ledger.
        const bool openJoin = sender == userId && role == 1 && community.type == CommunityType::Public
            && !community.requireApproval;
        if (openJoin || moderates()) {
            return QString();
        }
        // No right was found above, so the tests from here on settle which reason to give: first
        // who is concerned, then the role, then the community. A user without rights who sends
        // role 2 for themself passes the first test and is told that users may not appoint
        // themselves.
        if (sender != userId) {
            return QStringLiteral("Only a moderator may approve or appoint another user.");
        }
        if (role != 1) {
            return QStringLiteral("Users may not appoint themselves.");
        }
        if (community.type != CommunityType::Public || community.requireApproval) {
            return QStringLiteral("This community needs a moderator's approval to join.");
        }
        return QString();
    }
    case ZirovaBlockchain::CommunityModeratorRemoved:
    case ZirovaBlockchain::CommunityBan:
    case ZirovaBlockchain::CommunityUnban:
    case ZirovaBlockchain::CommunityInvite:
    case ZirovaBlockchain::CommunityMembershipRejected:
        return moderates() ? QString()
                           : QStringLiteral("Only an administrator, the creator or a moderator may do this.");
    case ZirovaBlockchain::CommunityLeave:
        if (userId != sender) {
            return QStringLiteral("Only the user may leave a community.");
        }
        if (state.communities.value(communityId).creatorUserId == sender) {
            return QStringLiteral("Community creators cannot leave.");
        }
        return QString();
    // Being the creator or a moderator is not enough here, unlike for editing the same community.
    case ZirovaBlockchain::CommunityDelete:
    case ZirovaBlockchain::CommunityArchive:
    case ZirovaBlockchain::CommunityUnarchive:
        return administrator() ? QString() : QStringLiteral("Only a network administrator may do this.");
    default:
        return QStringLiteral("Not a community transaction.");
    }
}

void CommunityLedgerReplay::apply(CommunityState& state, const Transaction& transaction)
{
    apply(state, transaction, namesOf(transaction.data));
}

void CommunityLedgerReplay::apply(CommunityState& state, const Transaction& transaction, const Names& names)
{
    const QJsonObject& data = transaction.data;
    const QString& sender = transaction.fromUserId;
    const QString& communityId = names.communityId;
    const QString& userId = names.userId;
    const qint64 time = secondsOf(transaction);
    // Points into the state, so writes through it change the stored entry; null when the user has
    // none. No case touches it again after setEntry() or removeEntry(), and new cases should keep
    // to that.
    CommunityMembership* entry = state.entryOf(communityId, userId);
    // Builds a whole new entry, with the sender as the one who moderated it and both times set to
    // the transaction's own.
    const auto fresh = [&](CommunityRole role, MembershipStatus status) {
        CommunityMembership membership(communityId, userId, role, status);
        membership.joinedTimestamp = time;
        membership.lastActivityTimestamp = time;
        membership.moderatedBy = sender;
        return membership;
    };

    switch (transaction.transactionType) {
    case ZirovaBlockchain::CommunityCreateOrUpdate: {
        Community record = communityFromJson(data);
        record.communityId = communityId;
        const auto existing = state.communities.constFind(communityId);
        // The stored record has to be consulted before insert() overwrites it, as the incoming one
        // replaces it whole.
        if (existing != state.communities.constEnd()) {
            record.keepFieldsOnlyOthersChange(*existing);
        }
        state.communities.insert(communityId, record);
        break;
    }
    case ZirovaBlockchain::CommunityMembership: {
        const CommunityRole role
            = isCreatorEntry(data) ? CommunityRole::Moderator : CommunityRole(roleOf(data));
        if (!entry) {
            state.setEntry(fresh(role, MembershipStatus::Approved));
            break;
        }
        // Only a change into Approved starts a new membership. Someone approved at 100 and
        // appointed at 500 keeps joinedTimestamp 100 and gets lastActivityTimestamp 500; someone
        // invited at 100 who joins at 500 gets 500 for both, and old notes are dropped.
        if (entry->status != MembershipStatus::Approved) {
            entry->status = MembershipStatus::Approved;
            entry->joinedTimestamp = time;
            entry->notes.clear();
        }
        entry->role = role;
        entry->moderatedBy = sender;
        entry->lastActivityTimestamp = time;
        break;
    }
    case ZirovaBlockchain::CommunityModeratorRemoved:
        // Takes away the role but not the membership. Without an approved entry nothing happens,
        // so this cannot turn an invitation or a ban into something else.
        if (entry && entry->status == MembershipStatus::Approved) {
            entry->role = CommunityRole::Member;
            entry->moderatedBy = sender;
            entry->lastActivityTimestamp = time;
        }
        break;
    case ZirovaBlockchain::CommunityBan:
        // A user who never joined can be banned too. The entry is created just to hold the ban,
        // since refusal() finds bans by looking at the entry.
        if (!entry) {
            CommunityMembership banned = fresh(CommunityRole::Member, MembershipStatus::Banned);
            banned.notes = replayText(data, "reason");
            state.setEntry(banned);
            break;
        }
        entry->status = MembershipStatus::Banned;
        entry->notes = replayText(data, "reason");
        entry->moderatedBy = sender;
        entry->lastActivityTimestamp = time;
        break;
    case ZirovaBlockchain::CommunityUnban:
        // Removes the entry instead of restoring the earlier membership, so the user is a stranger
        // again and must join anew. An unban of someone who is not banned changes nothing.
        if (entry && entry->status == MembershipStatus::Banned) {
            state.removeEntry(communityId, userId);
        }
        break;
    case ZirovaBlockchain::CommunityLeave:
        state.removeEntry(communityId, userId);
        break;
    case ZirovaBlockchain::CommunityDelete:
        // The id is remembered after the community is gone; without it, refusal() would take a
        // later creation under this id for a new community.
        state.removeCommunity(communityId);
        state.deletedCommunityIds.insert(communityId);
        break;
    case ZirovaBlockchain::CommunityArchive: {
        // The map's operator[] would add an empty community for an unknown id; refusal() has
        // already made sure this one exists.
        Community& community = state.communities[communityId];
        // A second archive changes nothing: archived at 100 and again at 200, the community keeps
        // time 100 with the first sender and reason.
        if (!community.isArchived) {
            community.isArchived = true;
            community.archivedTimestamp = time;
            community.archivedByUserId = sender;
            community.archiveReason = replayText(data, "reason");
        }
        break;
    }
    case ZirovaBlockchain::CommunityUnarchive: {
        // Clears all four fields that sameArchiveState() compares, so later edits have to carry
        // the cleared values.
        Community& community = state.communities[communityId];
        community.isArchived = false;
        community.archivedTimestamp = 0;
        community.archivedByUserId.clear();
        community.archiveReason.clear();
        break;
    }
    case ZirovaBlockchain::CommunityInvite:
        // An invitation is recorded only for someone without an entry or once rejected. It does
        // not demote an approved member, lift a ban or overwrite a pending request.
        if (!entry || entry->status == MembershipStatus::Rejected) {
            CommunityMembership invited = fresh(CommunityRole::Member, MembershipStatus::Invited);
            // fresh() filled in the sender as moderator, but an invitation is no decision on
            // membership; the sender is kept as invitedBy instead.
            invited.moderatedBy.clear();
            invited.invitedBy = sender;
            state.setEntry(invited);
        }
        break;
    case ZirovaBlockchain::CommunityMembershipRejected:
        // The decision replaces a request (which only some nodes held) or an invitation whole,
        // so every node holds the same entry afterwards.
        if (!entry || entry->status == MembershipStatus::Pending
            || entry->status == MembershipStatus::Invited) {
            // Approved and banned entries are left alone, so a rejection that stands later in the
            // ledger neither removes a member nor replaces a ban.
            CommunityMembership rejected = fresh(CommunityRole::Member, MembershipStatus::Rejected);
            rejected.notes = replayText(data, "reason");
            state.setEntry(rejected);
        }
        break;
    default:
        break;
    }
}

// Carries one replay from its first transaction to finish(). Transactions must arrive in ledger
// order, because each is judged against what the earlier ones left and a duplicate is noticed only
// right after its twin.
class CommunityLedgerReplay::Replaying
{
public:
    Replaying(AdministratorCheckAt isAdministratorAt, AppliedVisitor visitApplied)
        : m_isAdministratorAt(std::move(isAdministratorAt))
        , m_visitApplied(std::move(visitApplied))
    {
    }

    void take(const Placed& placed)
    {
        const Transaction& transaction = placed.transaction;
        // The same transaction listed twice (stored under two kinds' queries) counts once; its
        // two copies share one place, so they stand side by side.
        if (transaction.transactionId == m_previousId) {
            return;
        }
        // Remembered before the rights are judged, so the second copy of a refused transaction is
        // skipped too and m_refused grows by one, not two.
        m_previousId = transaction.transactionId;
        // Binds the administrator question to this transaction's place. It holds a reference to
        // placed, so it must not outlive this call.
        const AdministratorCheck administratorThere = [this, &placed](const QString& userId) {
            return m_isAdministratorAt && m_isAdministratorAt(userId, placed.position);
        };
        const Names names = namesOf(transaction.data);
        if (!refusal(m_state, transaction, names, administratorThere).isEmpty()) {
            ++m_refused;
            return;
        }
        apply(m_state, transaction, names);
        // The visitor runs only for applied transactions and sees the state before recountAll(),
        // so it should not rely on member counts.
        if (m_visitApplied) {
            m_visitApplied(m_state, placed);
        }
    }

    // Ends the replay: the counts are brought up to date and the state is moved out, so call it
    // once and take nothing afterwards.
    CommunityState finish(int* skipped)
    {
        m_state.recountAll();
        if (skipped) {
            *skipped = m_refused;
        }
        return std::move(m_state);
    }

private:
    const AdministratorCheckAt m_isAdministratorAt;
    const AppliedVisitor m_visitApplied;
    CommunityState m_state;
    int m_refused = 0;
    QString m_previousId;
};

CommunityState CommunityLedgerReplay::replay(QList<Placed> transactions, const AdministratorCheckAt& isAdministratorAt,
    int* skipped, const AppliedVisitor& visitApplied)
{
    // The ledger's order alone: a time the sender claims never moves a transaction before a
    // change of rights the ledger holds ahead of it. The store hands its rows over in that
    // order already; sorting them anyway would copy every row of a shared list first.
    const auto before = [](const Placed& a, const Placed& b) { return a.position < b.position; };
    if (!std::is_sorted(transactions.cbegin(), transactions.cend(), before)) {
        // Sorting also brings the two copies of a transaction together, as take() needs: places 3,
        // 1, 3 become 1, 3, 3.
        std::stable_sort(transactions.begin(), transactions.end(), before);
    }
    Replaying replaying(isAdministratorAt, visitApplied);
    // Reading through as_const keeps the loop from detaching, and so copying, a list that is still
    // shared with the caller.
    for (const Placed& placed : std::as_const(transactions)) {
        replaying.take(placed);
    }
    return replaying.finish(skipped);
}

QList<int> CommunityLedgerReplay::communityKindNumbers()
{
    QList<int> kinds;
    for (const TransactionType kind : communityKinds()) {
        kinds.append(int(kind));
    }
    return kinds;
}

// Unlike replay(), this does no sorting and depends on the store handing over the rows in ledger
// order.
CommunityState CommunityLedgerReplay::replayLedger(BlockchainStorage& storage, int* skipped, QSet<QString>* read)
{
    // An administrator's act counts by the rights held where the ledger places it: a later
    // revocation does not undo a community made while the right stood.
    Replaying replaying(storage.administratorCheckForReplay(), {});
    // Each row is applied as the store hands it over and dropped: a long history is never
    // held parsed. A ledger that cannot be read gives the empty state, as it always did.
    storage.forEachPlacedTransaction(communityKindNumbers(), [&replaying, read](const Placed& placed) {
        // Noted before take() judges the row, so the set also holds refused transactions: it tells
        // what was read, not what took effect.
        if (read) {
            read->insert(placed.transaction.transactionId);
        }
        replaying.take(placed);
    });
    return replaying.finish(skipped);
}
