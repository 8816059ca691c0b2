#include "community/governancehistory.h"

#include "identity/communityrolelookup.h"
#include "ledger/transactiontype.h"

#include <algorithm>

using ZirovaBlockchain::Transaction;
using ZirovaGovernance::Scope;

namespace {

QString text(const Transaction& transaction, const char* key)
{
    return transaction.data.value(QLatin1String(key)).toString();
}

} // namespace

GovernanceHistory::GovernanceHistory(const QList<Placed>& identityAndCommunity, AdministratorCheck isAdministratorAt)
    : m_isAdministratorAt(std::move(isAdministratorAt))
{
    for (const Placed& placed : identityAndCommunity) {
        const int type = placed.transaction.transactionType;
        if (type >= ZirovaBlockchain::UserRegistration && type <= ZirovaBlockchain::AdminRevocation) {
            replayIdentity(placed);
        } else if (type >= ZirovaBlockchain::CommunityCreateOrUpdate && type <= ZirovaBlockchain::CommunityDelete) {
            replayCommunity(placed);
        }
    }
}

QString GovernanceHistory::userKey(const QString& userId)
{
    return QStringLiteral("u|") + userId;
}

QString GovernanceHistory::memberKey(const QString& communityId, const QString& userId)
{
    return QStringLiteral("m|") + communityId + QLatin1Char('|') + userId;
}

QString GovernanceHistory::communityKey(const QString& communityId)
{
    return QStringLiteral("c|") + communityId;
}

void GovernanceHistory::record(const QString& key, const Placed& placed, int standing)
{
    m_changes[key].append(Change { placed.position, placed.transaction.timestamp.toSecsSinceEpoch(), standing });
}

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
    if (target.isEmpty() || !m_changes.contains(userKey(target)) || adminId != transaction.fromUserId
        || !isAdministrator(adminId, placed.position)) {
        return;
    }
    const QString action = text(transaction, "action");
    int standing = -1;
    if (transaction.transactionType == ZirovaBlockchain::GlobalBan) {
        standing = Banned;
    } else if (transaction.transactionType == ZirovaBlockchain::GlobalUnban) {
        standing = Registered;
    } else if (transaction.transactionType == ZirovaBlockchain::UserUpdate) {
        const QJsonValue banned
            = transaction.data.value(QLatin1String("updatedFields")).toObject().value(QLatin1String("isBanned"));
        if (action == QLatin1String("delete")) {
            standing = Removed;
        } else if (action == QLatin1String("unban")) {
            standing = Registered;
        } else if (banned.isBool()) {
            standing = banned.toBool() ? Banned : Registered;
        }
    }
    if (standing >= 0 && standingBefore(userKey(target), LedgerPosition::end()) != Removed) {
        record(userKey(target), placed, standing);
    }
}

bool GovernanceHistory::isCommunityModerator(
    const QString& communityId, const QString& userId, const LedgerPosition& before) const
{
    if (standingBefore(communityKey(communityId), before) != Member) {
        return false; // unknown or deleted
    }
    return m_creators.value(communityId) == userId || standingBefore(memberKey(communityId, userId), before) == Moderator;
}

void GovernanceHistory::replayCommunity(const Placed& placed)
{
    const Transaction& transaction = placed.transaction;
    const QString communityId = text(transaction, "communityId");
    const QString signer = transaction.fromUserId;
    const LedgerPosition& at = placed.position;
    const int type = transaction.transactionType;
    if (type == ZirovaBlockchain::CommunityCreateOrUpdate) {
        // The first record creates the community; only an administrator creates, and the
        // creator never changes afterwards, whatever a later edit says.
        const QString id = transaction.toUserId.isEmpty() ? communityId : transaction.toUserId;
        const QString creator = text(transaction, "creatorUserId");
        if (!id.isEmpty() && !m_changes.contains(communityKey(id)) && creator == signer
            && isAdministrator(signer, at)) {
            m_creators.insert(id, creator);
            m_names.insert(id, text(transaction, "name"));
            record(communityKey(id), placed, Member);
        } else if (standingBefore(communityKey(id), LedgerPosition::end()) == Member
            && (isCommunityModerator(id, signer, at) || isAdministrator(signer, at))) {
            m_names.insert(id, text(transaction, "name"));
        }
        return;
    }
    if (communityId.isEmpty() || standingBefore(communityKey(communityId), LedgerPosition::end()) != Member) {
        return;
    }
    // Asked only where the answer matters: most changes are members acting for themselves.
    const auto signerModerates
        = [&] { return isCommunityModerator(communityId, signer, at) || isAdministrator(signer, at); };
    if (type == ZirovaBlockchain::CommunityDelete) {
        if (isAdministrator(signer, at)) {
            record(communityKey(communityId), placed, Removed);
        }
        return;
    }
    const QString userId = text(transaction, "userId");
    if (userId.isEmpty()) {
        return;
    }
    const QString key = memberKey(communityId, userId);
    const int before = standingBefore(key, LedgerPosition::end());
    switch (type) {
    case ZirovaBlockchain::CommunityMembership: {
        const int role = transaction.data.value(QLatin1String("role")).toInt();
        if (role == CommunityRoleLookup::ModeratorRole && signerModerates()) {
            record(key, placed, Moderator);
        } else if (before != Banned && before != Moderator && (signer == userId || signerModerates())) {
            record(key, placed, Member);
        }
        break;
    }
    case ZirovaBlockchain::CommunityModeratorRemoved:
        if (before == Moderator && signerModerates()) {
            record(key, placed, Member);
        }
        break;
    case ZirovaBlockchain::CommunityBan:
        if (signerModerates()) {
            record(key, placed, Banned);
        }
        break;
    case ZirovaBlockchain::CommunityUnban:
        if (before == Banned && signerModerates()) {
            record(key, placed, None);
        }
        break;
    case ZirovaBlockchain::CommunityLeave:
        if (signer == userId && before != Banned) {
            record(key, placed, None);
        }
        break;
    default:
        break;
    }
}

int GovernanceHistory::standingBefore(const QString& key, const LedgerPosition& before) const
{
    const auto found = m_changes.constFind(key);
    if (found == m_changes.constEnd()) {
        return None;
    }
    const QList<Change>& changes = found.value();
    // Changes are recorded in ledger order, so the last one before the place decides.
    const auto after = std::partition_point(changes.cbegin(), changes.cend(),
        [&before](const Change& change) { return change.position < before; });
    return after == changes.cbegin() ? None : std::prev(after)->standing;
}

int GovernanceHistory::standingAt(const QString& key, qint64 timeSeconds) const
{
    const auto found = m_changes.constFind(key);
    if (found == m_changes.constEnd()) {
        return None;
    }
    const QList<Change>& changes = found.value();
    for (auto change = changes.crbegin(); change != changes.crend(); ++change) {
        if (change->timeSeconds <= timeSeconds) {
            return change->standing;
        }
    }
    return None;
}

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
    return !communityId.isEmpty() && isCommunityModerator(communityId, userId, before)
        && standingBefore(memberKey(communityId, userId), before) != Banned;
}

bool GovernanceHistory::isEligibleAt(
    const QString& userId, Scope scope, const QString& communityId, qint64 timeSeconds) const
{
    if (userId.isEmpty() || standingAt(userKey(userId), timeSeconds) != Registered) {
        return false;
    }
    if (scope == Scope::Global) {
        return true;
    }
    if (communityId.isEmpty() || standingAt(communityKey(communityId), timeSeconds) != Member) {
        return false;
    }
    const int standing = standingAt(memberKey(communityId, userId), timeSeconds);
    return standing == Member || standing == Moderator || m_creators.value(communityId) == userId;
}

QList<QPair<QString, QString>> GovernanceHistory::communitiesOf(const QString& userId, qint64 timeSeconds) const
{
    QList<QPair<QString, QString>> communities;
    for (auto community = m_names.cbegin(); community != m_names.cend(); ++community) {
        if (isEligibleAt(userId, Scope::Community, community.key(), timeSeconds)) {
            communities.append({ community.value(), community.key() });
        }
    }
    std::sort(communities.begin(), communities.end());
    return communities;
}
