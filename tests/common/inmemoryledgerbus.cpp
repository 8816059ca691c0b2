/*
 * Carries ledger messages between nodes of one process through a single queue that the event loop
 * empties. A node's broadcasts and votes end in postText(), which refuses unlinked pairs and
 * queues compact JSON; pump() later hands each envelope to deliver(), which parses it and emits
 * the receiver's signal for its type. Connecting and disconnecting change the link set at once but
 * tell the nodes through the same queue, so these events keep their place among the messages.
 * Nodes must be added before they can be linked, and the event loop must run for anything to
 * arrive.
 */
#include "inmemoryledgerbus.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTimer>

InMemoryLedgerNetwork::InMemoryLedgerNetwork(InMemoryLedgerBus* bus, const QString& peerId)
    : TestLedgerNetwork(bus)
    , m_bus(bus)
    , m_peerId(peerId)
{ }

bool InMemoryLedgerNetwork::sendMessageToPeer(const QString& peerId, const QJsonObject& message)
{
    return m_bus->post(m_peerId, peerId, message);
}

bool InMemoryLedgerNetwork::sendMessageTextToPeer(
    const QString& peerId, const QByteArray& compactJson, const QString&)
{
    return m_bus->postText(m_peerId, peerId, compactJson);
}

void InMemoryLedgerNetwork::broadcastMessage(const QJsonObject& message)
{
    const QList<QString> peers = m_bus->peersOf(m_peerId);
    for (const QString& peer : peers) {
        m_bus->post(m_peerId, peer, message);
    }
}

void InMemoryLedgerNetwork::broadcastUpdateMessage(const QJsonObject& message)
{
    // Ledger traffic is never dropped by the announcement throttle, so the bus has none.
    broadcastMessage(message);
}

void InMemoryLedgerNetwork::broadcastTyped(const QJsonObject& message, const QString& type)
{
    // The three fields go into a copy and replace any the caller set; deliver() picks the
    // receiver's signal by the type.
    QJsonObject copy = message;
    copy.insert(QStringLiteral("type"), type);
    copy.insert(QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch());
    copy.insert(QStringLiteral("senderId"), m_peerId);
    broadcastMessage(copy);
}

void InMemoryLedgerNetwork::broadcastBlockProposal(const QJsonObject& message)
{
    broadcastTyped(message, QStringLiteral("block_proposal"));
}

void InMemoryLedgerNetwork::sendBlockVote(const QJsonObject& message, const QString& targetPeerId)
{
    // A vote without a target goes to every linked peer; a direct one carries the same added
    // fields.
    if (targetPeerId.isEmpty()) {
        broadcastTyped(message, QStringLiteral("block_vote"));
        return;
    }
    QJsonObject copy = message;
    copy.insert(QStringLiteral("type"), QStringLiteral("block_vote"));
    copy.insert(QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch());
    copy.insert(QStringLiteral("senderId"), m_peerId);
    m_bus->post(m_peerId, targetPeerId, copy);
}

void InMemoryLedgerNetwork::broadcastBlockCommit(const QJsonObject& message)
{
    broadcastTyped(message, QStringLiteral("block_commit"));
}

void InMemoryLedgerNetwork::broadcastValidatorUpdate(const QJsonObject& message)
{
    broadcastTyped(message, QStringLiteral("validator_update"));
}

bool InMemoryLedgerNetwork::isPeerConnected(const QString& id) const
{
    return m_bus->areConnected(m_peerId, id);
}

QList<PeerInfo> InMemoryLedgerNetwork::getConnectedPeers() const
{
    QList<PeerInfo> peers;
    const QList<QString> ids = m_bus->peersOf(m_peerId);
    for (const QString& id : ids) {
        PeerInfo info;
        info.peerId = id;
        info.userId = id;
        info.username = id;
        // A node of the bus is who its id says: the proof a real connection asks for is given.
        info.verified = true;
        peers.append(info);
    }
    return peers;
}

InMemoryLedgerBus::InMemoryLedgerBus(QObject* parent)
    : QObject(parent)
{ }

InMemoryLedgerBus::~InMemoryLedgerBus() = default;

InMemoryLedgerNetwork* InMemoryLedgerBus::addNode(const QString& peerId)
{
    // An empty or repeated id is refused with null, so a second node cannot take over the first
    // one's links.
    if (peerId.isEmpty() || m_nodes.contains(peerId)) {
        return nullptr;
    }
    auto* network = new InMemoryLedgerNetwork(this, peerId);
    m_nodes.insert(peerId, network);
    return network;
}

InMemoryLedgerNetwork* InMemoryLedgerBus::node(const QString& peerId) const
{
    return m_nodes.value(peerId, nullptr);
}

QString InMemoryLedgerBus::linkKey(const QString& first, const QString& second)
{
    // Sorting the two ids gives a link one key for both directions: b, a and a, b both become a,
    // newline, b.
    return first < second ? first + QLatin1Char('\n') + second : second + QLatin1Char('\n') + first;
}

void InMemoryLedgerBus::connectNodes(const QString& first, const QString& second)
{
    // A repeated link is ignored, so no node hears peerConnected twice for it. Self-links are
    // refused, which is why a node cannot post to itself.
    if (first == second || !m_nodes.contains(first) || !m_nodes.contains(second)
        || areConnected(first, second)) {
        return;
    }
    // The link counts from here on, so a node can send before it hears peerConnected; the queue
    // still delivers that event first.
    m_links.insert(linkKey(first, second));
    enqueue({ EnvelopeKind::Connected, first, second, {} });
    enqueue({ EnvelopeKind::Connected, second, first, {} });
}

void InMemoryLedgerBus::disconnectNodes(const QString& first, const QString& second)
{
    if (!m_links.remove(linkKey(first, second))) {
        return;
    }
    enqueue({ EnvelopeKind::Disconnected, first, second, {} });
    enqueue({ EnvelopeKind::Disconnected, second, first, {} });
}

bool InMemoryLedgerBus::areConnected(const QString& first, const QString& second) const
{
    return m_links.contains(linkKey(first, second));
}

QList<QString> InMemoryLedgerBus::peersOf(const QString& peerId) const
{
    QList<QString> peers;
    // The map is sorted by id, so broadcasts reach the peers in the same order on every run.
    for (auto it = m_nodes.constBegin(); it != m_nodes.constEnd(); ++it) {
        if (it.key() != peerId && areConnected(peerId, it.key())) {
            peers.append(it.key());
        }
    }
    return peers;
}

bool InMemoryLedgerBus::post(const QString& from, const QString& to, const QJsonObject& message)
{
    return postText(from, to, QJsonDocument(message).toJson(QJsonDocument::Compact));
}

bool InMemoryLedgerBus::postText(const QString& from, const QString& to, const QByteArray& compactJson)
{
    if (!areConnected(from, to)) {
        return false;
    }
    enqueue({ EnvelopeKind::Message, from, to, compactJson });
    return true;
}

void InMemoryLedgerBus::enqueue(const Envelope& envelope)
{
    m_queue.append(envelope);
    schedulePump();
}

void InMemoryLedgerBus::schedulePump()
{
    // One timer serves everything queued before it fires.
    if (m_pumpScheduled) {
        return;
    }
    m_pumpScheduled = true;
    QTimer::singleShot(0, this, &InMemoryLedgerBus::pump);
}

void InMemoryLedgerBus::pump()
{
    // Cleared before delivering: a receiver that replies inside deliver() must be able to schedule
    // the next pass, or its reply would sit in the queue with no timer set.
    m_pumpScheduled = false;
    // Only what was queued before this pass: replies go out on a later pass, as on a socket.
    const QList<Envelope> batch = m_queue;
    m_queue.clear();
    for (const Envelope& envelope : batch) {
        deliver(envelope);
    }
}

void InMemoryLedgerBus::deliver(const Envelope& envelope)
{
    InMemoryLedgerNetwork* receiver = m_nodes.value(envelope.to, nullptr);
    if (!receiver) {
        return;
    }
    switch (envelope.kind) {
    // Link events skip the link check below, as a Disconnected envelope normally arrives when the
    // link is already gone.
    case EnvelopeKind::Connected:
        Q_EMIT receiver->peerConnected(envelope.from, envelope.from);
        return;
    case EnvelopeKind::Disconnected:
        Q_EMIT receiver->peerDisconnected(envelope.from);
        return;
    case EnvelopeKind::Message:
        break;
    }
    // A link cut after the send loses what was still in flight.
    if (!areConnected(envelope.from, envelope.to)) {
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(envelope.payload);
    if (!document.isObject()) {
        return;
    }
    const QJsonObject message = document.object();
    // Counts messages alone; link events and dropped messages have returned earlier.
    ++m_delivered;
    Q_EMIT messageDelivered(envelope.from, envelope.to, message);
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("block_proposal")) {
        Q_EMIT receiver->blockProposalReceived(envelope.from, message);
    } else if (type == QLatin1String("block_vote")) {
        Q_EMIT receiver->blockVoteReceived(envelope.from, message);
    } else if (type == QLatin1String("block_commit")) {
        Q_EMIT receiver->blockCommitReceived(envelope.from, message);
    } else if (type == QLatin1String("validator_update")) {
        Q_EMIT receiver->validatorUpdateReceived(envelope.from, message);
    } else {
        // A message with no type, or with one not listed above, goes out as a general message.
        Q_EMIT receiver->messageReceived(envelope.from, message);
    }
}

bool InMemoryLedgerBus::waitUntilIdle(int timeoutMs)
{
    // A time-out of 0 has already expired, so the call returns false without running the loop,
    // even on an idle bus.
    QDeadlineTimer deadline(timeoutMs);
    int quietPasses = 0;
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (m_queue.isEmpty() && !m_pumpScheduled) {
            // An empty queue can fill again from timers or events still waiting in the loop, so
            // three quiet passes in a row are needed; one busy pass starts the count again.
            if (++quietPasses >= 3) {
                return true;
            }
        } else {
            quietPasses = 0;
        }
    }
    return false;
}
