/*
 * Connects several stream transports inside one process. A transport hands its outgoing messages
 * to the bus with its own user id as sender; the bus logs them, looks up the receiver and queues a
 * call on the event loop, which makes the receiving transport emit its arrival signal. An
 * in-flight counter, raised on queueing and lowered on delivery, tells settle() when the traffic
 * has ended. Nothing arrives until the event loop runs, so a test sends first, then settles, then
 * checks.
 */
#include "loopbackstreambus.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>

LoopbackTransport::LoopbackTransport(LoopbackStreamBus* bus, const QString& userId, const QString& username)
    : StreamTransport(bus)
    , m_bus(bus)
    , m_userId(userId)
    , m_username(username)
{ }

bool LoopbackTransport::sendMessageToPeer(const QString& userId, const QJsonObject& message)
{
    m_bus->send(m_userId, userId, message);
    return true;
}

void LoopbackTransport::broadcastMessage(const QJsonObject& message)
{
    m_bus->broadcast(m_userId, message);
}

qint64 LoopbackTransport::getPendingBytesForPeer(const QString& userId) const
{
    return m_bus->pendingBytes(userId);
}

QString LoopbackTransport::peerUsername(const QString& userId) const
{
    return m_bus->usernameOf(userId);
}

void LoopbackTransport::deliver(const QString& senderUserId, const QJsonObject& message)
{
    Q_EMIT streamMessageArrived(senderUserId, message);
}

void LoopbackTransport::notifyDisconnected(const QString& userId)
{
    Q_EMIT peerDisconnected(userId);
}

LoopbackTransport* LoopbackStreamBus::addNode(const QString& userId, const QString& username)
{
    auto* node = new LoopbackTransport(this, userId, username);
    m_nodes.insert(userId, node);
    return node;
}

QString LoopbackStreamBus::usernameOf(const QString& userId) const
{
    const LoopbackTransport* node = m_nodes.value(userId);
    return node ? node->localUsername() : QString();
}

void LoopbackStreamBus::send(const QString& from, const QString& to, const QJsonObject& message)
{
    // Logged before the receiver is looked up, so a message to an unknown or departed node appears
    // in the log although it is dropped.
    if (m_logging) {
        m_sent.append({ from, to, message });
    }
    QPointer<LoopbackTransport> receiver = m_nodes.value(to);
    if (!receiver) {
        return;
    }
    ++m_inFlight;
    const QByteArray text
        = m_serialize ? QJsonDocument(message).toJson(QJsonDocument::Compact) : QByteArray();
    QMetaObject::invokeMethod(
        this,
        [this, receiver, from, message, text] {
            // Lowered even if the receiver has been deleted meanwhile; otherwise settle() would
            // wait for a delivery that cannot come.
            --m_inFlight;
            if (receiver) {
                // Empty text means that serializing is off: even an empty object would have given
                // "{}".
                receiver->deliver(from, text.isEmpty() ? message : QJsonDocument::fromJson(text).object());
            }
        },
        Qt::QueuedConnection);
}

void LoopbackStreamBus::broadcast(const QString& from, const QJsonObject& message)
{
    for (auto it = m_nodes.constBegin(); it != m_nodes.constEnd(); ++it) {
        if (it.key() != from) {
            send(from, it.key(), message);
        }
    }
}

void LoopbackStreamBus::disconnectNode(const QString& userId)
{
    // Removed first, so the leaving node gets no notice about itself. Messages already queued for
    // it hold their own pointer and still arrive while the object lives.
    m_nodes.remove(userId);
    for (LoopbackTransport* node : std::as_const(m_nodes)) {
        node->notifyDisconnected(userId);
    }
}

bool LoopbackStreamBus::settle(int maxPasses)
{
    // A delivery may send answers that raise the counter again, hence repeated passes; the limit
    // ends an endless exchange, and the result is then false.
    for (int pass = 0; pass < maxPasses && m_inFlight > 0; ++pass) {
        QCoreApplication::processEvents();
    }
    return m_inFlight == 0;
}

QList<QJsonObject> LoopbackStreamBus::sentOfType(const QString& type, const QString& to) const
{
    QList<QJsonObject> result;
    for (const Sent& sent : m_sent) {
        if (sent.message.value(QLatin1String("type")).toString() == type && (to.isEmpty() || sent.to == to)) {
            result.append(sent.message);
        }
    }
    return result;
}
