#include "memorypagenetwork.h"

#include <QJsonDocument>

void MemoryPageNetwork::addNode(const QString& userId, PageMessages* messages)
{
    m_nodes.insert(userId, messages);
}

void MemoryPageNetwork::removeNode(const QString& userId)
{
    m_nodes.remove(userId);
}

QJsonObject MemoryPageNetwork::overTheWire(const QJsonObject& message)
{
    return QJsonDocument::fromJson(QJsonDocument(message).toJson(QJsonDocument::Compact)).object();
}

PageMessagePeer MemoryPageNetwork::peer(const QString& userId) const
{
    return PageMessagePeer { userId, unverified.contains(userId) ? QString() : userId };
}

bool MemoryPageNetwork::deliver(const QString& from, const QString& to, const QJsonObject& message)
{
    PageMessages* receiver = m_nodes.value(to);
    if (!receiver || down.contains(to)) {
        return false;
    }
    const QList<QJsonObject> answers = receiver->handle(peer(from), overTheWire(message));
    if (PageMessages* sender = m_nodes.value(from)) {
        for (const QJsonObject& answer : answers) {
            sender->handle(peer(to), overTheWire(answer));
        }
    }
    return true;
}

MemoryPageTransport::MemoryPageTransport(MemoryPageNetwork* network, const QString& userId)
    : m_network(network)
    , m_userId(userId)
{ }

bool MemoryPageTransport::sendToPeer(const QString& peerId, const QJsonObject& message)
{
    return m_network->deliver(m_userId, peerId, message);
}
