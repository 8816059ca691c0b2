#pragma once

#include "ledger/transaction.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>

// Transactions whose signer this node does not know yet, kept until the signer's identity
// (or validator key) arrives or their time is up. Each waits as its compact text, as the
// store would keep it, and is read again when its signer becomes known: a parsed record holds
// its data as a JSON tree of about twice the text's size, and a room full of trees held from a
// flood long after the flood had passed.
//
// The room is bounded in count and in the bytes its entries really hold, in all and for each
// peer: a peer that makes up signers by the thousand pushes out its own oldest, never what
// other peers sent a little before their signer's registration.
class WaitingTransactions
{
public:
    static constexpr int Capacity = 1000;
    static constexpr qsizetype CapacityBytes = 16 * 1024 * 1024;
    static constexpr int PeerCapacity = Capacity / 4;
    static constexpr qsizetype PeerBytes = CapacityBytes / 4;

    struct Taken
    {
        ZirovaBlockchain::Transaction transaction;
        int origin = 0;
        QString fromPeer;
    };

    // Keeps transaction, in place of a waiting one with the same id. origin is the caller's
    // note of how to check it again; fromPeer is empty for this node's own. Returns the ids
    // dropped to make room.
    QStringList add(
        const ZirovaBlockchain::Transaction& transaction, int origin, const QString& fromPeer, qint64 nowMs);
    // Takes out, oldest first and read again from their text, those that signerId sent or
    // signed with its validator key.
    QList<Taken> takeSignedBy(const QString& signerId);
    // Drops those that have waited lifetimeMs or longer at nowMs; returns the bytes let go.
    qsizetype expire(qint64 nowMs, qint64 lifetimeMs);

    int count() const { return int(m_entries.size()); }
    // What the waiting transactions hold in memory: their texts, their strings and their
    // places in this room's tables.
    qsizetype bytes() const { return m_bytes; }
    int peerCount(const QString& peer) const { return m_shares.value(peer).count; }
    qsizetype peerBytes(const QString& peer) const { return m_shares.value(peer).bytes; }

private:
    struct Entry
    {
        QString id;
        QByteArray text;
        QString fromUserId;
        QString signerKeyId;
        QString fromPeer;
        int origin = 0;
        qint64 waitingSinceMs = 0;
        qsizetype bytes = 0;
    };
    struct Share
    {
        int count = 0;
        qsizetype bytes = 0;
    };
    using Entries = std::map<quint64, Entry>; // by arrival, oldest first

    static qsizetype heldBytes(const Entry& entry);
    bool overShare(const QString& peer) const;
    Entries::iterator drop(Entries::iterator entry);

    Entries m_entries;
    QHash<QString, quint64> m_arrivalById;
    QHash<QString, Share> m_shares; // only peers with transactions waiting
    quint64 m_nextArrival = 0;
    qsizetype m_bytes = 0;
};
