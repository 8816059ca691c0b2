/*
 * Turns the ledger's transactions into lists of standing changes, one list per user, per community
 * and per member of a community, and answers questions about any place in the ledger from them.
 * The constructor does all the recording; the public methods only read. A question finds the last
 * change before the given place, so the lists must be in ledger order, which holds because the
 * input is in that order and changes are only appended. Administrators are not recorded here but
 * asked of the check passed in.
 */
#include "community/governancehistory.h"

#include "community/communityledgerreplay.h"
#include "ledger/transactiontype.h"

#include <algorithm>

using ZirovaBlockchain::Transaction;
using ZirovaGovernance::Scope;

namespace {

// A field that is missing or not a string gives empty text.
QString text(const Transaction& transaction, const char* key)
{
    return transaction.data.value(QLatin1String(key)).toString();
}

} // namespace

// Identity transactions are applied one by one in the loop, while the community ones are gathered
// first, because their replay takes them as one list.
GovernanceHistory::GovernanceHistory(const QList<Placed>& identityAndCommunity, AdministratorCheck isAdministratorAt)
    : m_isAdministratorAt(std::move(isAdministratorAt))
{
    QList<Placed> communityTransactions;
    for (const Placed& placed : identityAndCommunity) {
        const int type = placed.transaction.transactionType;
        if (type >= ZirovaBlockchain::UserRegistration && type <= ZirovaBlockchain::AdminRevocation) {
            replayIdentity(placed);
        } else if (CommunityLedgerReplay::isCommunityKind(type)) {
            communityTransactions.append(placed);
        }
    }
    replayCommunities(communityTransactions);
}

// Every read and write of m_changes has to build its key here, or it misses the user's list.
QString GovernanceHistory::userKey(const QString& userId)
{
    return QStringLiteral("u|") + userId;
}

void GovernanceHistory::record(const QString& key, const Placed& placed, int standing)
{
    m_changes[key].append(Change { placed.position, standing });
}

// A history built by default has no check, and then nobody is an administrator.
bool GovernanceHistory::isAdministrator(const QString& userId, const LedgerPosition& before) const
{
    return m_isAdministratorAt && !userId.isEmpty() && m_isAdministratorAt(userId, before);
}

void GovernanceHistory::replayIdentity(const Placed& placed)
{
    const Transaction& transaction = placed.transaction;
    if (transaction.transactionType == ZirovaBlockchain::UserRegistration) {
        const QString userId = transaction.toUserId.isEmpty() ? transaction.fromUserId : transaction.toUserId;
        // Only the first registration makes the user; a later one changes no standing.
        if (!userId.isEmpty() && !m_changes.contains(userKey(userId))) {
            record(userKey(userId), placed, Registered);
        }
        return;
    }
    // Bans, unbans and deletions count only when signed by an administrator of that moment in
    // its own name; a registration's or a setting's claim of rights grants nothing here.
    const QString target = transaction.toUserId;
    const QString adminId = text(transaction, "adminId");
    // A target must have registered earlier in the ledger, so every user's list begins with
    // Registered.
    if (target.isEmpty() || !m_changes.contains(userKey(target)) || adminId != transaction.fromUserId
        || !isAdministrator(adminId, placed.position)) {
        return;
    }
    const QString action = text(transaction, "action");
    // -1 means that no standing changes, as for an update of other fields; 0 would not do, since
    // None is 0.
    int standing = -1;
    if (transaction.transactionType == ZirovaBlockchain::GlobalBan) {
        standing = Banned;
    } else if (transaction.transactionType == ZirovaBlockchain::GlobalUnban) {
        standing = Registered;
    } else if (transaction.transactionType == ZirovaBlockchain::UserUpdate) {
        const QJsonValue banned
            = transaction.data.value(QLatin1String("updatedFields")).toObject().value(QLatin1String("isBanned"));
        // The action goes before the field: "unban" together with isBanned true still gives
        // Registered.
        if (action == QLatin1String("delete")) {
            standing = Removed;
        } else if (action == QLatin1String("unban")) {
            standing = Registered;
        } else if (banned.isBool()) {
            standing = banned.toBool() ? Banned : Registered;
        }
    }
    // Asking at the ledger's end gives the latest standing recorded so far. Removed is final: an
    // unban after a deletion is dropped here, and a new registration is dropped above because the
    // user already has a list.
    if (standing >= 0 && standingBefore(userKey(target), LedgerPosition::end()) != Removed) {
        record(userKey(target), placed, standing);
    }
}

// Keeps a list to real changes: None, Member, Member, Banned is stored as Member, Banned. A
// leading None is left out because an empty list already reads as None.
void GovernanceHistory::recordCommunity(QList<Change>& changes, const Placed& placed, int standing)
{
    // Most transactions leave the standing they touch as it was (an edit, an invitation).
    if ((changes.isEmpty() && standing == None) || (!changes.isEmpty() && changes.last().standing == standing)) {
        return;
    }
    changes.append(Change { placed.position, standing });
}

void GovernanceHistory::replayCommunities(const QList<Placed>& communityTransactions)
{
    // The communities' own replay decides every change and who may make it; this only notes,
    // after each change, the standing of the community and of the member it touched.
    const auto standingOf = [](const CommunityState& state, const QString& communityId, const QString& userId) {
        const CommunityMembership* entry = state.entryOf(communityId, userId);
        // The ban has to be tested first: isModerator is true for the creator whatever the entry
        // says, so a banned creator would otherwise be noted as Moderator.
        if (entry && entry->status == MembershipStatus::Banned) {
            return int(Banned);
        }
        if (state.isModerator(communityId, userId)) {
            return int(Moderator);
        }
        return entry && entry->status == MembershipStatus::Approved ? int(Member) : int(None);
    };
    const CommunityState finished = CommunityLedgerReplay::replay(
        communityTransactions, m_isAdministratorAt, nullptr, [&](const CommunityState& state, const Placed& placed) {
            const Transaction& transaction = placed.transaction;
            const QString communityId = text(transaction, "communityId");
            if (transaction.transactionType == ZirovaBlockchain::CommunityDelete) {
                // The members' lists stay as they are; the queries ask for the community's own
                // standing as well, and Removed there shuts out all its members.
                recordCommunity(m_communityChanges[communityId], placed, Removed);
                return;
            }
            if (transaction.transactionType == ZirovaBlockchain::CommunityCreateOrUpdate) {
                // For a community, Member means that it stands. An edit arrives here too, and
                // recordCommunity drops it when nothing has changed.
                recordCommunity(m_communityChanges[communityId], placed, Member);
                // The creator's standing comes from the community record, so it is noted even
                // without a userId in the transaction.
                const QString creator = state.communities.value(communityId).creatorUserId;
                recordCommunity(
                    m_memberChanges[communityId][creator], placed, standingOf(state, communityId, creator));
                return;
            }
            const QString userId = text(transaction, "userId");
            if (!userId.isEmpty()) {
                recordCommunity(
                    m_memberChanges[communityId][userId], placed, standingOf(state, communityId, userId));
            }
        });
    // Names come from the finished state, so communitiesOf goes through the communities left at
    // the end, under their latest names, whatever place it is asked about.
    for (auto community = finished.communities.cbegin(); community != finished.communities.cend(); ++community) {
        m_names.insert(community.key(), community->name);
    }
}

int GovernanceHistory::standingBefore(const QString& key, const LedgerPosition& before) const
{
    const auto found = m_changes.constFind(key);
    return standingBefore(found == m_changes.constEnd() ? nullptr : &found.value(), before);
}

// Null means that no change was ever noted, which standingBefore reads as None. The pointer leads
// into the hash and holds only while the history is unchanged.
const QList<GovernanceHistory::Change>* GovernanceHistory::communityChanges(const QString& communityId) const
{
    const auto found = m_communityChanges.constFind(communityId);
    return found == m_communityChanges.constEnd() ? nullptr : &found.value();
}

const QList<GovernanceHistory::Change>* GovernanceHistory::memberChanges(
    const QString& communityId, const QString& userId) const
{
    const auto members = m_memberChanges.constFind(communityId);
    if (members == m_memberChanges.constEnd()) {
        return nullptr;
    }
    const auto found = members->constFind(userId);
    return found == members->constEnd() ? nullptr : &found.value();
}

int GovernanceHistory::standingBefore(const QList<Change>* changes, const LedgerPosition& before)
{
    if (!changes) {
        return None;
    }
    // Changes are recorded in ledger order, so the last one before the place decides.
    const auto after = std::partition_point(changes->cbegin(), changes->cend(),
        [&before](const Change& change) { return change.position < before; });
    // A change at the place itself does not count: with changes at places 10, 20 and 30, asking
    // before 20 gives the standing set at 10, and asking before 10 gives None.
    return after == changes->cbegin() ? None : std::prev(after)->standing;
}

// Only Banned and Removed are refused at the start; a user with no registration on record goes on
// to the administrator or moderator test, which decides.
bool GovernanceHistory::canProposeAt(
    const QString& userId, Scope scope, const QString& communityId, const LedgerPosition& before) const
{
    if (userId.isEmpty() || standingBefore(userKey(userId), before) == Banned
        || standingBefore(userKey(userId), before) == Removed) {
        return false;
    }
    if (scope == Scope::Global) {
        return isAdministrator(userId, before);
    }
    return !communityId.isEmpty() && standingBefore(communityChanges(communityId), before) == Member
        && standingBefore(memberChanges(communityId, userId), before) == Moderator;
}

// Stricter on the user than canProposeAt: the network standing must be Registered, so a network
// ban also ends eligibility in every community, though the member lists there do not change.
bool GovernanceHistory::isEligibleAt(
    const QString& userId, Scope scope, const QString& communityId, const LedgerPosition& before) const
{
    if (userId.isEmpty() || standingBefore(userKey(userId), before) != Registered) {
        return false;
    }
    if (scope == Scope::Global) {
        return true;
    }
    if (communityId.isEmpty() || standingBefore(communityChanges(communityId), before) != Member) {
        return false;
    }
    const int standing = standingBefore(memberChanges(communityId, userId), before);
    // The two standings are named one by one because Banned is 3, above Moderator at 2: a test for
    // "at least Member" would let banned members in.
    return standing == Member || standing == Moderator;
}

QList<QPair<QString, QString>> GovernanceHistory::communitiesOf(
    const QString& userId, const LedgerPosition& before) const
{
    QList<QPair<QString, QString>> communities;
    for (auto community = m_names.cbegin(); community != m_names.cend(); ++community) {
        if (isEligibleAt(userId, Scope::Community, community.key(), before)) {
            communities.append({ community.value(), community.key() });
        }
    }
    // The hash has no fixed order, so the pairs are sorted by name and, for equal names, by id.
    std::sort(communities.begin(), communities.end());
    return communities;
}
