/*
 * Lets a test steer a node's peer layer through JSON commands: start listening, dial, send, and
 * read back what the node knows of its peers. A static initialiser hands registerOn() to the
 * driver, and each handler forwards to the one NetworkManager captured there. Replies are
 * immediate; messages that arrive later come out as events, and only for types a "listen" command
 * has named.
 */
#include "networkcommands.h"

#include "network/networkmanager.h"
#include "nodedriver.h"

#include <QJsonArray>

namespace {

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

// The key is passed in because the record does not supply it here, and the encryption state is
// asked of the manager under that key. A record without a socket counts as not connected.
QJsonObject peerJson(NetworkManager& network, const QString& key, const PeerInfo& record)
{
    return QJsonObject { { "key", key }, { "userId", record.userId }, { "username", record.username },
        { "verified", record.verified }, { "encrypted", network.isSessionEncrypted(key) },
        { "connectionType", record.connectionType },
        { "connected", record.socket && record.socket->state() == QAbstractSocket::ConnectedState },
        { "overlayAddresses", QJsonArray::fromStringList(record.overlayAddresses) } };
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&NetworkCommands::registerOn);

void NetworkCommands::registerOn(NodeDriver& driver)
{
    NetworkManager* network = driver.network();

    // {"port": 54321} (0 or absent: the default port)
    driver.registerCommand("start", [network](const QJsonObject& command) {
        // The cast keeps the low 16 bits, so 70000 would ask for port 4464. Success is read from
        // serverPort() afterwards, where 0 means that nothing is listening.
        network->startServer(quint16(command.value("port").toInt()));
        if (network->serverPort() == 0) {
            return failure(QStringLiteral("the node could not listen"));
        }
        return QJsonObject { { "port", int(network->serverPort()) } };
    });
    // {"address", "port", "peerId" (optional)}
    driver.registerCommand("connect", [network](const QJsonObject& command) {
        network->connectToPeer(command.value("address").toString(), quint16(command.value("port").toInt()),
            command.value("peerId").toString());
        // The empty reply says nothing of the outcome; a test can ask "peers" whether the link
        // came up.
        return QJsonObject();
    });
    // {"peer": key or user id, "message": {...}}
    driver.registerCommand("send", [network](const QJsonObject& command) {
        return QJsonObject { { "sent",
            network->sendMessageToPeer(
                command.value("peer").toString(), command.value("message").toObject()) } };
    });
    driver.registerCommand("broadcast", [network](const QJsonObject& command) {
        network->broadcastMessage(command.value("message").toObject());
        return QJsonObject();
    });
    driver.registerCommand("gossip", [network](const QJsonObject& command) {
        network->broadcastUpdateMessage(command.value("message").toObject());
        return QJsonObject();
    });
    driver.registerCommand("disconnect", [network](const QJsonObject& command) {
        network->disconnectFromPeer(command.value("peer").toString());
        return QJsonObject();
    });
    driver.registerCommand("peers", [network](const QJsonObject&) {
        QJsonArray peers;
        const QList<PeerInfo> records = network->getConnectedPeers();
        for (const PeerInfo& record : records) {
            // Both ids go into the lookup, since the user id alone could not tell two devices of
            // one user apart.
            const QString key = network->resolvePeerKey(record.userId, record.deviceId);
            peers.append(peerJson(*network, key, record));
        }
        // "connections" is the manager's own count, not the length of the array.
        return QJsonObject { { "peers", peers }, { "connections", network->liveConnectionCount() } };
    });
    driver.registerCommand("status", [network](const QJsonObject&) {
        return QJsonObject { { "userId", network->getUserId() }, { "nodeUserId", network->getNodeUserId() },
            { "username", network->getUsername() }, { "port", int(network->serverPort()) },
            { "connections", network->liveConnectionCount() } };
    });
    // {"type": "test_note"}: every later message of that type is reported as a "message" event.
    driver.registerCommand("listen", [network, &driver](const QJsonObject& command) {
        const QString type = command.value("type").toString();
        network->registerMessageHandler(type, &driver, [](const PeerMessage& message) {
            NodeDriver::emitEvent(QStringLiteral("message"),
                { { "type", message.type }, { "peerKey", message.peerKey },
                    { "verifiedUserId", message.verifiedUserId }, { "encrypted", message.encrypted },
                    { "body", message.body.object() } });
        });
        return QJsonObject();
    });
    // {"maximum": 128, "perAddress": 8}: the connection limits, as a build with other ones has.
    driver.registerCommand("connectionLimits", [network](const QJsonObject& command) {
        // Starts from the defaults of the struct, not from the limits in force: {"perAddress": 8}
        // alone also puts the maximum back to its default, even if an earlier command had changed
        // it.
        PeerConnections::Limits limits;
        limits.maximumConnections = command.value("maximum").toInt(limits.maximumConnections);
        limits.maximumPerAddress = command.value("perAddress").toInt(limits.maximumPerAddress);
        network->setConnectionLimits(limits);
        return QJsonObject();
    });
    driver.registerCommand("handshakeTimeout", [network](const QJsonObject& command) {
        // An absent or non-numeric value is passed on as 0.
        network->setHandshakeTimeout(command.value("milliseconds").toInt());
        return QJsonObject();
    });
}
