#pragma once

#include "network/p2ppeerinfo.h"

#include <QList>
#include <QSet>
#include <QString>

// The peers the mesh remembers from one run to the next, kept in the plain settings store
// (organisation "ZirovaNet", application "P2PCache", array "cachedPeers"). Announcements are
// unauthenticated, so only peers this node really reached are worth remembering: those that
// completed a session, and those the user supplied. The cache is capped; the most recently
// seen peers stay.
class MeshPeerCache
{
public:
    static constexpr int MaxEntries = 64;
    static constexpr qint64 MaxAgeMs = 2592000000LL; // 30 days

    // The settings file to use in place of the default one (tests).
    void setFileName(const QString& fileName) { m_fileName = fileName; }

    // Entries seen within the last 30 days (by lastSeen), at most MaxEntries, in stored order.
    QList<P2PPeerInfo> load(qint64 now) const;
    // Replaces the stored array by the records that qualify (see markTrusted), newest first,
    // at most MaxEntries; returns how many were written.
    int save(const QList<P2PPeerInfo>& peers) const;

    // A peer that completed a session or was supplied by the user; only these are saved.
    void markTrusted(const QString& peerId) { m_trusted.insert(peerId); }
    bool isTrusted(const QString& peerId) const { return m_trusted.contains(peerId); }

private:
    QString m_fileName;
    QSet<QString> m_trusted;
};
