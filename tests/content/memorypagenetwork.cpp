/*
 * Joins the page message handlers of several users in memory. A transport's send goes to deliver,
 * which runs the receiver at once and passes its answers back to the sender before returning;
 * attachment chunks go to a transfer manager through the event loop instead. Sets of user ids make
 * a peer unreachable, silent, unverified or slow to be answered.
 */
#include "memorypagenetwork.h"

#include "content/attachmenttransfermanager.h"
#include "network/peermessage.h"

#include <QJsonDocument>
#include <QTimer>

void MemoryPageNetwork::addNode(const QString& userId, PageMessages* messages)
{
    m_nodes.insert(userId, messages);
}

void MemoryPageNetwork::addTransferManager(const QString& userId, AttachmentTransferManager* manager)
{
    m_transferManagers.insert(userId, manager);
}

void MemoryPageNetwork::removeNode(const QString& userId)
{
    m_nodes.remove(userId);
}

// Goes through JSON text and back, so a receiver gets only what that text can carry.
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
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type.startsWith(QLatin1String("attachment_chunk_"))) {
        AttachmentTransferManager* manager = m_transferManagers.value(to);
        if (!manager || down.contains(to)) {
            return false;
        }
        PeerMessage received;
        received.type = type;
        received.body = overTheWire(message);
        received.peerKey = from;
        received.verifiedUserId = peer(from).verifiedUserId;
        received.encrypted = true;
        const bool request = type == QLatin1String("attachment_chunk_request");
        // Runs after deliver has returned, on copies of the message. With manager as the context,
        // Qt drops the call if the manager is destroyed first.
        QTimer::singleShot(0, manager, [manager, received, request] {
            if (request) {
                manager->handleChunkRequest(received);
            } else {
                manager->handleChunkResponse(received);
            }
        });
        return true;
    }
    PageMessages* receiver = m_nodes.value(to);
    if (!receiver || down.contains(to)) {
        // Counts only peers marked down; an unknown user also fails, but uncounted.
        undelivered += down.contains(to) ? 1 : 0;
        return false;
    }
    // The sender is told the message arrived, though nobody handles it.
    if (silent.contains(to)) {
        return true;
    }
    const QList<QJsonObject> answers = receiver->handle(peer(from), overTheWire(message));
    for (const QJsonObject& answer : answers) {
        if (holdAnswersTo.contains(from)) {
            held.append(HeldAnswer { to, from, overTheWire(answer) });
        } else if (PageMessages* sender = m_nodes.value(from)) {
            // What the sender returns for an answer is dropped, so an exchange ends after one
            // round.
            sender->handle(peer(to), overTheWire(answer));
        }
    }
    return true;
}

void MemoryPageNetwork::deliverHeld(const HeldAnswer& answer)
{
    if (PageMessages* addressee = m_nodes.value(answer.to)) {
        addressee->handle(peer(answer.from), answer.message);
    }
}

MemoryPageTransport::MemoryPageTransport(MemoryPageNetwork* network, const QString& userId)
    : m_network(network)
    , m_userId(userId)
{ }

bool MemoryPageTransport::sendToPeer(const QString& peerId, const QJsonObject& message)
{
    return m_network->deliver(m_userId, peerId, message);
}
