/*
 * Adapts the network manager to what the page messages need. The member calls forward to
 * m_network, and registerHandlers() wires the way back in: a received message goes to
 * PageMessages::handle() together with a reply callback, and answers returned at once are sent
 * through that same callback. The manager is neither owned nor checked for null by the member
 * calls, so it must outlive the transport.
 */
#include "content/networkpagetransport.h"

#include "content/pagemessages.h"
#include "network/networkmanager.h"

#include <QJsonDocument>
#include <QPointer>

NetworkPageTransport::NetworkPageTransport(NetworkManager* network)
    : m_network(network)
{ }

QString NetworkPageTransport::localUserId() const
{
    return m_network->getUserId();
}

QString NetworkPageTransport::localUsername() const
{
    return m_network->getUsername();
}

QString NetworkPageTransport::resolveUserId(const QString& peerKey) const
{
    const std::optional<PeerInfo> peer = m_network->getPeerInfo(peerKey);
    // An unknown peer, or one whose user id is still empty, goes by its key; resolvePeerKey()
    // falls back to its own argument in the same way.
    return peer && !peer->userId.isEmpty() ? peer->userId : peerKey;
}

QString NetworkPageTransport::resolvePeerKey(const QString& peerId) const
{
    const QString key = m_network->resolvePeerKey(peerId);
    return key.isEmpty() ? peerId : key;
}

bool NetworkPageTransport::sendToPeer(const QString& peerId, const QJsonObject& message)
{
    return m_network->sendMessageToPeer(peerId, message);
}

bool NetworkPageTransport::sendToPeerWithData(const QString& peerId, QJsonObject message, const QByteArray& data)
{
    return m_network->sendMessageWithDataToPeer(peerId, message, data);
}

bool NetworkPageTransport::isIntroducedTo(const QString& peerId) const
{
    return m_network->hasIntroducedItselfTo(peerId);
}

bool NetworkPageTransport::hasUnreadInputFrom(const QString& peerId) const
{
    return m_network->hasUnreadInputFrom(peerId);
}

void NetworkPageTransport::registerHandlers(NetworkManager* network, PageMessages* messages)
{
    for (const QString& type : PageMessages::messageTypes()) {
        network->registerMessageHandler(type, messages, [network, messages](const PeerMessage& message) {
            // An answer found later goes back on the same connection, or nowhere once it closed.
            const bool cameOnSocket = !message.socket.isNull();
            // cameOnSocket is fixed now because a null socket later could mean either a closed
            // connection or a message that never had one, and only the second may be answered by
            // peer key.
            const auto reply = [network = QPointer<NetworkManager>(network), socket = message.socket, cameOnSocket,
                                   peerKey = message.peerKey](const PageRequestResponder::Answer& answer) {
                if (!network) {
                    return;
                }
                if (socket) {
                    if (answer.text.isEmpty()) {
                        network->sendMessage(socket, answer.message);
                    } else {
                        network->sendCompactText(socket, answer.text, answer.type);
                    }
                } else if (!cameOnSocket && !peerKey.isEmpty()) {
                    // sendMessageToPeer() takes an object, so an answer that exists only as text
                    // is parsed back into one here.
                    network->sendMessageToPeer(peerKey,
                        answer.text.isEmpty() ? answer.message : QJsonDocument::fromJson(answer.text).object());
                }
            };
            const QList<QJsonObject> answers
                = messages->handle(PageMessagePeer { message.peerKey, message.verifiedUserId }, message.body, reply);
            for (const QJsonObject& answer : answers) {
                // Leaving the other two fields empty makes reply take the branch that sends the
                // message object.
                reply(PageRequestResponder::Answer { answer, {}, {} });
            }
        });
    }
}
