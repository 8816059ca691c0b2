#pragma once

#include "testledgernetwork.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

class InMemoryLedgerBus;

// One node's view of the in-memory bus: the narrow network interface the ledger store talks
// to. Sends are queued on the bus and delivered on later passes of the event loop, never
// inside the sending call, as with real sockets.
class InMemoryLedgerNetwork : public TestLedgerNetwork
{
    Q_OBJECT

public:
    InMemoryLedgerNetwork(InMemoryLedgerBus* bus, const QString& peerId);

    QString peerId() const { return m_peerId; }

    bool sendMessageToPeer(const QString& peerId, const QJsonObject& message) override;
    bool sendMessageTextToPeer(
        const QString& peerId, const QByteArray& compactJson, const QString& type) override;
    void broadcastMessage(const QJsonObject& message) override;
    void broadcastUpdateMessage(const QJsonObject& message) override;
    void broadcastBlockProposal(const QJsonObject& message) override;
    void sendBlockVote(const QJsonObject& message, const QString& targetPeerId) override;
    void broadcastBlockCommit(const QJsonObject& message) override;
    void broadcastValidatorUpdate(const QJsonObject& message) override;
    bool isPeerConnected(const QString& id) const override;
    QList<PeerInfo> getConnectedPeers() const override;
    bool isVerboseSocketLogging() const override { return false; }

private:
    void broadcastTyped(const QJsonObject& message, const QString& type);

    InMemoryLedgerBus* m_bus;
    QString m_peerId;
};

// Delivers ledger messages between several nodes of one process, in the order they were sent
// (one FIFO for the whole bus), so multi-node runs are quick and repeatable. Every message is
// round-tripped through compact JSON text on the way, as on the wire.
class InMemoryLedgerBus : public QObject
{
    Q_OBJECT

public:
    explicit InMemoryLedgerBus(QObject* parent = nullptr);
    ~InMemoryLedgerBus() override;

    // The bus owns its nodes; the id is how the other nodes address this one.
    InMemoryLedgerNetwork* addNode(const QString& peerId);
    InMemoryLedgerNetwork* node(const QString& peerId) const;

    // Links two nodes both ways; each side hears peerConnected on a later pass.
    void connectNodes(const QString& first, const QString& second);
    void disconnectNodes(const QString& first, const QString& second);
    bool areConnected(const QString& first, const QString& second) const;
    QList<QString> peersOf(const QString& peerId) const;

    // Queues one message; false when the two nodes are not linked.
    bool post(const QString& from, const QString& to, const QJsonObject& message);
    // The same for a message sent as text; a text that is not a JSON object is dropped when
    // it arrives, as a peer drops it.
    bool postText(const QString& from, const QString& to, const QByteArray& compactJson);

    int queuedMessageCount() const { return static_cast<int>(m_queue.size()); }
    qint64 deliveredMessageCount() const { return m_delivered; }

    // Runs the event loop until the bus has had nothing to deliver for a few passes in a
    // row, or the time-out passes. True when the bus went quiet.
    bool waitUntilIdle(int timeoutMs = 10000);

Q_SIGNALS:
    // Every delivered message, before the receiver sees it (for tests that watch traffic).
    void messageDelivered(const QString& from, const QString& to, const QJsonObject& message);

private:
    enum class EnvelopeKind { Message, Connected, Disconnected };

    struct Envelope
    {
        EnvelopeKind kind = EnvelopeKind::Message;
        QString from;
        QString to;
        QByteArray payload; // compact JSON of a message
    };

    void enqueue(const Envelope& envelope);
    void schedulePump();
    void pump();
    void deliver(const Envelope& envelope);
    static QString linkKey(const QString& first, const QString& second);

    QMap<QString, InMemoryLedgerNetwork*> m_nodes;
    QSet<QString> m_links;
    QList<Envelope> m_queue;
    bool m_pumpScheduled = false;
    qint64 m_delivered = 0;
};
