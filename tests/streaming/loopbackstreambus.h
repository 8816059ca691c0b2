#pragma once

#include "streaming/streamtransport.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class LoopbackStreamBus;

// One node on the in-memory bus: what it sends is delivered, on a later pass of the event
// loop, to the named node (or to all others) with this node's user id as the verified sender.
class LoopbackTransport : public StreamTransport
{
    Q_OBJECT

public:
    LoopbackTransport(LoopbackStreamBus* bus, const QString& userId, const QString& username);

    bool sendMessageToPeer(const QString& userId, const QJsonObject& message) override;
    void broadcastMessage(const QJsonObject& message) override;
    qint64 getPendingBytesForPeer(const QString& userId) const override;
    QString localUserId() const override { return m_userId; }
    QString localUsername() const override { return m_username; }
    QString peerUsername(const QString& userId) const override;

    // Called by the bus.
    void deliver(const QString& senderUserId, const QJsonObject& message);
    void notifyDisconnected(const QString& userId);

private:
    LoopbackStreamBus* m_bus;
    QString m_userId;
    QString m_username;
};

// A few nodes in one process, for tests of the stream protocol without sockets. It records
// every message with its sender and receiver, and can pretend that a peer's queue is full.
class LoopbackStreamBus : public QObject
{
    Q_OBJECT

public:
    struct Sent
    {
        QString from;
        QString to;
        QJsonObject message;
    };

    LoopbackTransport* addNode(const QString& userId, const QString& username);
    // Delivers as if the message came on sender's verified connection.
    void send(const QString& from, const QString& to, const QJsonObject& message);
    void broadcast(const QString& from, const QJsonObject& message);
    // The node leaves: the others hear that its connection closed.
    void disconnectNode(const QString& userId);

    void setPendingBytes(const QString& userId, qint64 bytes) { m_pending.insert(userId, bytes); }
    // Sends every message through its compact JSON text, as a connection would.
    void setSerializeMessages(bool serialize) { m_serialize = serialize; }
    // Whether the bus keeps a log of what was sent (on by default).
    void setLogging(bool logging) { m_logging = logging; }
    qint64 pendingBytes(const QString& userId) const { return m_pending.value(userId); }
    QString usernameOf(const QString& userId) const;

    QList<Sent> sent() const { return m_sent; }
    // Messages of one type, sent to one node ("" for any receiver).
    QList<QJsonObject> sentOfType(const QString& type, const QString& to = QString()) const;
    void clearLog() { m_sent.clear(); }
    // Runs the event loop until every message sent so far (and every answer) is delivered.
    bool settle(int maxPasses = 1000);

private:
    QHash<QString, LoopbackTransport*> m_nodes;
    QHash<QString, qint64> m_pending;
    QList<Sent> m_sent;
    int m_inFlight = 0;
    bool m_serialize = false;
    bool m_logging = true;
};
