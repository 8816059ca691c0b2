#pragma once

#include <QString>

// What the permission checks need to know about a community and a user's place in it. The
// community manager answers these from its own caches; the permission manager only asks, so
// the identity services need nothing of the communities library.
class CommunityRoleLookup
{
public:
    // The role numbers of the membership records; only Moderator gives rights beyond a member's.
    static constexpr int MemberRole = 1;
    static constexpr int ModeratorRole = 2;
    static constexpr int CreatorRole = 3;

    struct CommunityFacts
    {
        QString creatorUserId;
        bool allowPublicViewing = false;
    };

    virtual ~CommunityRoleLookup() = default;

    // False when the community is unknown or the answers are not available yet.
    virtual bool lookupCommunity(const QString& communityId, CommunityFacts* facts) const = 0;
    // Whether the user holds an approved membership of the community, and in which role.
    // False when no answer is available; *isMember is then false.
    virtual bool lookupMembership(
        const QString& communityId, const QString& userId, bool* isMember, int* role) const = 0;
};
