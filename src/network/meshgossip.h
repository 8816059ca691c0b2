#pragma once

#include "network/gossipmessage.h"

#include <QHash>
#include <QJsonObject>
#include <QQueue>
#include <QSet>
#include <QString>

// The gossip rules of the mesh: the envelope on the wire, which received messages are handled
// (once each, never after passing this node), and which are passed on. The hop count grows by
// one per hop, so a message travels at most maxHops hops from its originator.
class MeshGossip
{
public:
    static constexpr int DefaultMaxHops = 5;
    // Ids of messages handled are remembered, oldest forgotten first beyond this many: a flood of
    // fresh ids cannot grow the set, and recent messages still circulating stay suppressed.
    static constexpr int MaxSeenIds = 4096;

    explicit MeshGossip(int maxHops = DefaultMaxHops) : m_maxHops(maxHops) { }

    int maxHops() const { return m_maxHops; }

    // A new message of this node: hop count 0, path [sourceId], remembered as seen.
    GossipMessage originate(const QString& messageType, const QJsonObject& payload, const QString& targetId,
        const QString& sourceId, const QString& messageId, qint64 now);

    // The envelope for sending the message one hop further (its hop count plus one).
    static QJsonObject toEnvelope(const GossipMessage& message);
    // The message of a received envelope; false when a member that routing needs is missing
    // or malformed (such an envelope is dropped).
    static bool fromEnvelope(const QJsonObject& envelope, GossipMessage* message);

    // Whether a message may still be written to the mesh.
    bool canForward(const GossipMessage& message) const { return message.hopCount < m_maxHops; }

    // True when a received message is to be handled: not seen before, not passed through
    // ownId already and within the hop limit. The id is then remembered.
    bool accept(const GossipMessage& message, const QString& ownId);
    // The copy to relay, or false when the message has used up its hops.
    bool relayCopy(const GossipMessage& message, const QString& ownId, GossipMessage* copy) const;

    bool hasSeen(const QString& messageId) const { return m_seen.contains(messageId); }
    int seenCount() const { return m_seen.size(); }

private:
    void remember(const QString& messageId);

    int m_maxHops;
    QSet<QString> m_seen;
    QQueue<QString> m_seenOrder;
};
