#pragma once

#include "community/communityrecords.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

// What a node knows of communities: the records by id and each community's memberships, one
// entry per user. A plain value: the ledger replay builds one on a worker thread, the
// community manager keeps one as its caches.
class CommunityState
{
public:
    QMap<QString, Community> communities; // by id, in ascending id order
    QMap<QString, QList<CommunityMembership>> memberships; // by community id, in order of arrival
    QSet<QString> deletedCommunityIds; // deletion is final: these ids never come back

    bool hasCommunity(const QString& communityId) const { return communities.contains(communityId); }
    // The user's one entry in the community, or null.
    const CommunityMembership* entryOf(const QString& communityId, const QString& userId) const;
    CommunityMembership* entryOf(const QString& communityId, const QString& userId);
    // Replaces the user's entry, or appends one.
    void setEntry(const CommunityMembership& membership);
    // False when the user had no entry.
    bool removeEntry(const QString& communityId, const QString& userId);
    void removeCommunity(const QString& communityId);

    // The user created the community, or holds an Approved entry in a moderating role
    // (Moderator or Creator): the one definition of a moderator for rights and counts.
    bool isModerator(const QString& communityId, const QString& userId) const;
    bool isApprovedMember(const QString& communityId, const QString& userId) const;

    // Member count: Approved entries; moderator count: those of them who moderate.
    void recount(const QString& communityId);
    void recountAll();

    // A canonical text of everything derived (counts included), for comparing nodes.
    QJsonObject dump() const;
};
