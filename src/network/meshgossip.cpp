/*
 * Carries messages through the mesh by flooding, with two brakes: a memory of ids already handled
 * and a hop limit. A received envelope is parsed by fromEnvelope, offered to accept, and if it may
 * go on, copied by relayCopy and written out by toEnvelope. The ids live in a set for lookup and a
 * queue for age, which hold the same entries.
 */
#include "meshgossip.h"

#include <QJsonArray>

namespace {

// Both limits count UTF-16 units and keep a received envelope from placing huge strings in the
// memory of seen ids.
constexpr int MaxMessageIdLength = 64;
constexpr int MaxPeerIdLength = 256;

} // namespace

GossipMessage MeshGossip::originate(const QString& messageType, const QJsonObject& payload,
    const QString& targetId, const QString& sourceId, const QString& messageId, qint64 now)
{
    GossipMessage message;
    message.messageType = messageType;
    message.sourceId = sourceId;
    message.targetId = targetId;
    message.payload = payload;
    message.timestamp = now;
    message.messageId = messageId;
    message.hopCount = 0;
    message.path = QStringList { sourceId };
    // Remembering the id at once makes accept refuse the node's own message when a neighbour sends
    // it back.
    remember(messageId);
    return message;
}

// The hop is counted here and nowhere else: a new message with count 0 leaves as 1, and the
// message itself stays unchanged, so one object can be sent to several neighbours.
QJsonObject MeshGossip::toEnvelope(const GossipMessage& message)
{
    return QJsonObject {
        { QStringLiteral("type"), QStringLiteral("gossip") },
        { QStringLiteral("messageType"), message.messageType },
        { QStringLiteral("sourceId"), message.sourceId },
        { QStringLiteral("targetId"), message.targetId },
        { QStringLiteral("payload"), message.payload },
        { QStringLiteral("timestamp"), message.timestamp },
        { QStringLiteral("messageId"), message.messageId },
        { QStringLiteral("hopCount"), message.hopCount + 1 },
        { QStringLiteral("path"), QJsonArray::fromStringList(message.path) },
    };
}

bool MeshGossip::fromEnvelope(const QJsonObject& envelope, GossipMessage* message)
{
    // The output is filled even when the result is false, so callers must not use it then. An
    // absent type or target gives an empty string and is not refused.
    message->messageType = envelope.value(QLatin1String("messageType")).toString();
    message->sourceId = envelope.value(QLatin1String("sourceId")).toString();
    message->targetId = envelope.value(QLatin1String("targetId")).toString();
    message->payload = envelope.value(QLatin1String("payload")).toObject();
    message->timestamp = envelope.value(QLatin1String("timestamp")).toInteger();
    message->messageId = envelope.value(QLatin1String("messageId")).toString();
    message->hopCount = envelope.value(QLatin1String("hopCount")).toInt(0);
    message->path.clear();
    const QJsonArray path = envelope.value(QLatin1String("path")).toArray();
    for (const QJsonValue& hop : path) {
        message->path.append(hop.toString());
    }
    // The path may hold 2 * 5 + 2 = 12 entries, counted from the default hop limit.
    return !message->messageId.isEmpty() && message->messageId.size() <= MaxMessageIdLength
        && !message->sourceId.isEmpty() && message->sourceId.size() <= MaxPeerIdLength
        && message->hopCount >= 0 && message->path.size() <= 2 * DefaultMaxHops + 2;
}

bool MeshGossip::accept(const GossipMessage& message, const QString& ownId)
{
    // A copy over the hop limit is not remembered either, so one that came by a shorter way can
    // still be handled. With a limit of 5, count 5 is accepted here but canForward refuses to pass
    // it on.
    if (message.hopCount > m_maxHops || m_seen.contains(message.messageId)) {
        return false;
    }
    // A message that already passed this node is not handled again, and not remembered, so a
    // later copy that came another way is still handled once.
    if (message.path.contains(ownId)) {
        return false;
    }
    remember(message.messageId);
    return true;
}

bool MeshGossip::relayCopy(const GossipMessage& message, const QString& ownId, GossipMessage* copy) const
{
    if (!canForward(message)) {
        return false;
    }
    *copy = message;
    // The hop count is left as received, since toEnvelope adds the one for the next hop. The added
    // id lets accept on this node recognise the message if it returns.
    copy->path.append(ownId);
    return true;
}

void MeshGossip::remember(const QString& messageId)
{
    // A repeated id must not be queued twice, or dropping its older entry would remove it from the
    // set while the newer one is still queued.
    if (m_seen.contains(messageId)) {
        return;
    }
    m_seen.insert(messageId);
    m_seenOrder.enqueue(messageId);
    // The 4097th id pushes out the first, which would then count as new again.
    while (m_seenOrder.size() > MaxSeenIds) {
        m_seen.remove(m_seenOrder.dequeue());
    }
}
