#include "content/networkpagetransport.h"

#include "content/pagemessages.h"
#include "network/networkmanager.h"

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
    return peer && !peer->userId.isEmpty() ? peer->userId : peerKey;
}

bool NetworkPageTransport::sendToPeer(const QString& peerId, const QJsonObject& message)
{
    return m_network->sendMessageToPeer(peerId, message);
}

void NetworkPageTransport::registerHandlers(NetworkManager* network, PageMessages* messages)
{
    for (const QString& type : PageMessages::messageTypes()) {
        network->registerMessageHandler(type, messages, [network, messages](const PeerMessage& message) {
            const QList<QJsonObject> answers
                = messages->handle(PageMessagePeer { message.peerKey, message.verifiedUserId }, message.body);
            for (const QJsonObject& answer : answers) {
                if (message.socket) {
                    network->sendMessage(message.socket, answer);
                } else if (!message.peerKey.isEmpty()) {
                    network->sendMessageToPeer(message.peerKey, answer);
                }
            }
        });
    }
}
