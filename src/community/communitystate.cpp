#include "community/communitystate.h"

#include <QJsonArray>

const CommunityMembership* CommunityState::entryOf(const QString& communityId, const QString& userId) const
{
    const auto list = memberships.constFind(communityId);
    if (list == memberships.constEnd()) {
        return nullptr;
    }
    for (const CommunityMembership& entry : *list) {
        if (entry.userId == userId) {
            return &entry;
        }
    }
    return nullptr;
}

CommunityMembership* CommunityState::entryOf(const QString& communityId, const QString& userId)
{
    const auto list = memberships.find(communityId);
    if (list == memberships.end()) {
        return nullptr;
    }
    for (CommunityMembership& entry : *list) {
        if (entry.userId == userId) {
            return &entry;
        }
    }
    return nullptr;
}

void CommunityState::setEntry(const CommunityMembership& membership)
{
    if (CommunityMembership* entry = entryOf(membership.communityId, membership.userId)) {
        *entry = membership;
        return;
    }
    memberships[membership.communityId].append(membership);
}

bool CommunityState::removeEntry(const QString& communityId, const QString& userId)
{
    const auto list = memberships.find(communityId);
    if (list == memberships.end()) {
        return false;
    }
    for (qsizetype index = 0; index < list->size(); ++index) {
        if (list->at(index).userId == userId) {
            list->removeAt(index);
            return true;
        }
    }
    return false;
}

void CommunityState::removeCommunity(const QString& communityId)
{
    communities.remove(communityId);
    memberships.remove(communityId);
}

bool CommunityState::isModerator(const QString& communityId, const QString& userId) const
{
    if (userId.isEmpty()) {
        return false;
    }
    const auto community = communities.constFind(communityId);
    if (community != communities.constEnd() && community->creatorUserId == userId) {
        return true;
    }
    const CommunityMembership* entry = entryOf(communityId, userId);
    return entry && entry->status == MembershipStatus::Approved && isModeratorRole(entry->role);
}

bool CommunityState::isApprovedMember(const QString& communityId, const QString& userId) const
{
    const CommunityMembership* entry = entryOf(communityId, userId);
    return entry && entry->status == MembershipStatus::Approved;
}

void CommunityState::recount(const QString& communityId)
{
    const auto community = communities.find(communityId);
    if (community == communities.end()) {
        return;
    }
    qint32 members = 0;
    qint32 moderators = 0;
    for (const CommunityMembership& entry : memberships.value(communityId)) {
        if (entry.status != MembershipStatus::Approved) {
            continue;
        }
        ++members;
        if (isModeratorRole(entry.role) || entry.userId == community->creatorUserId) {
            ++moderators;
        }
    }
    community->memberCount = members;
    community->moderatorCount = moderators;
}

void CommunityState::recountAll()
{
    // recount() may detach the map, so not over its own iterators.
    const QStringList ids = communities.keys();
    for (const QString& communityId : ids) {
        recount(communityId);
    }
}

QJsonObject CommunityState::dump() const
{
    QJsonObject all;
    for (auto it = communities.cbegin(); it != communities.cend(); ++it) {
        QJsonObject community = communityToJson(*it);
        // Sorted by user: nodes learn of entries in different orders.
        QMap<QString, QJsonObject> byUser;
        for (const CommunityMembership& entry : memberships.value(it.key())) {
            byUser.insert(entry.userId, membershipToJson(entry));
        }
        QJsonArray entries;
        for (const QJsonObject& entry : std::as_const(byUser)) {
            entries.append(entry);
        }
        community.insert(QStringLiteral("memberships"), entries);
        all.insert(it.key(), community);
    }
    return all;
}
