/*
 * Holds each community's memberships in two forms: a list in order of arrival, and an index from
 * user to place in that list, so a lookup needs no scan. setEntry, removeEntry and removeCommunity
 * change both together; every lookup goes through placeOf, so an index out of step would reach the
 * wrong entry or run past the list. None of these changes touches the counts in the community
 * records, which stay stale until recount or recountAll runs.
 */
#include "community/communitystate.h"

#include <QJsonArray>

qsizetype CommunityState::placeOf(const QString& communityId, const QString& userId) const
{
    const auto places = m_places.constFind(communityId);
    if (places == m_places.constEnd()) {
        return -1;
    }
    return places->value(userId, -1);
}

const CommunityMembership* CommunityState::entryOf(const QString& communityId, const QString& userId) const
{
    const qsizetype place = placeOf(communityId, userId);
    // A place exists only for a community that has a list, so once -1 is ruled out the find cannot
    // miss.
    return place < 0 ? nullptr : &m_memberships.constFind(communityId)->at(place);
}

// The pointer leads into the list itself, so an append to the list or a removal from it may leave
// it dangling; look the entry up again after either.
CommunityMembership* CommunityState::entryOf(const QString& communityId, const QString& userId)
{
    const qsizetype place = placeOf(communityId, userId);
    return place < 0 ? nullptr : &(*m_memberships.find(communityId))[place];
}

void CommunityState::setEntry(const CommunityMembership& membership)
{
    if (CommunityMembership* entry = entryOf(membership.communityId, membership.userId)) {
        *entry = membership;
        return;
    }
    QList<CommunityMembership>& list = m_memberships[membership.communityId];
    // The size is taken before the append: with two entries in the list the new one is noted at
    // place 2, which is where append then puts it.
    m_places[membership.communityId].insert(membership.userId, list.size());
    list.append(membership);
}

bool CommunityState::removeEntry(const QString& communityId, const QString& userId)
{
    const qsizetype place = placeOf(communityId, userId);
    if (place < 0) {
        return false;
    }
    m_memberships.find(communityId)->removeAt(place);
    // The entries after it move up one place.
    QHash<QString, qsizetype>& places = m_places[communityId];
    places.remove(userId);
    for (auto other = places.begin(); other != places.end(); ++other) {
        // With places 0 to 3 and place 1 removed, 0 stays while 2 and 3 become 1 and 2.
        if (other.value() > place) {
            --other.value();
        }
    }
    return true;
}

void CommunityState::removeCommunity(const QString& communityId)
{
    communities.remove(communityId);
    m_memberships.remove(communityId);
    m_places.remove(communityId);
}

bool CommunityState::isModerator(const QString& communityId, const QString& userId) const
{
    // Without this an empty user id would match a record whose creator is empty.
    if (userId.isEmpty()) {
        return false;
    }
    const auto community = communities.constFind(communityId);
    // The creator is decided before any entry is read, so a creator without an entry, or with a
    // banned one, still passes.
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
    for (const CommunityMembership& entry : m_memberships.value(communityId)) {
        if (entry.status != MembershipStatus::Approved) {
            continue;
        }
        ++members;
        // An approved creator counts as a moderator whatever role the entry has; a creator without
        // an approved entry is in neither count. An approved creator with role Member, an approved
        // Moderator and a pending user give 2 members and 2 moderators.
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
        for (const CommunityMembership& entry : m_memberships.value(it.key())) {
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
