#pragma once

#include "community/communityrecords.h"

#include <QHash>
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
    QSet<QString> deletedCommunityIds; // deletion is final: these ids never come back

    // Each community's entries, by community id, in order of arrival. Changed only through
    // the members below, which keep the entries found by user.
    const QMap<QString, QList<CommunityMembership>>& memberships() const { return m_memberships; }

    bool hasCommunity(const QString& communityId) const { return communities.contains(communityId); }
    // The user's one entry in the community, or null. Through the pointer an entry may change
    // anything but its community and its user.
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

private:
    // The place of an entry in its community's list, or -1.
    qsizetype placeOf(const QString& communityId, const QString& userId) const;

    QMap<QString, QList<CommunityMembership>> m_memberships;
    // Community id -> user id -> place in the community's list: a replay asks for entries
    // several times per transaction, and a large community's list is long.
    QHash<QString, QHash<QString, qsizetype>> m_places;
};
