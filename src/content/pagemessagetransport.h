#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Who sent a page message, as its connection proved it.
struct PageMessagePeer
{
    QString peerKey; // the network manager's key of the connection's peer
    // The user id the connection proved in its handshake; empty for an unverified peer, which
    // is answered as anybody would be (public pages only).
    QString verifiedUserId;
};

// What the page messages need of the network manager: the node's own identity, the user id
// behind a peer key, and sending one message to one peer. The network manager implements
// it; tests implement it in memory.
class PageMessageTransport
{
public:
    virtual ~PageMessageTransport() = default;

    virtual QString localUserId() const = 0;
    virtual QString localUsername() const = 0;
    // The user id of the known peer under this key, or the key itself when none is known.
    virtual QString resolveUserId(const QString& peerKey) const = 0;
    // The key of the peer a message sent to this id reaches, so that its answer can be told
    // from others; the id itself where peers are keyed by their ids.
    virtual QString resolvePeerKey(const QString& peerId) const { return peerId; }
    // True once the message is handed to a connection.
    virtual bool sendToPeer(const QString& peerId, const QJsonObject& message) = 0;
    // Sends message with its member "data" holding data. A connection that can carries the
    // bytes as they are; here they go as Base64 text in the message.
    virtual bool sendToPeerWithData(const QString& peerId, QJsonObject message, const QByteArray& data)
    {
        message.insert(QStringLiteral("data"), QString::fromLatin1(data.toBase64()));
        return sendToPeer(peerId, message);
    }
    // Whether a message to peerId now goes on a connection on which this node has introduced
    // itself, so that the peer knows who asks (it refuses requests it cannot tell the asker of).
    virtual bool isIntroducedTo(const QString& peerId) const
    {
        Q_UNUSED(peerId)
        return true;
    }
    // Whether bytes from peerId have arrived that are not yet handled (they wait to be read or
    // opened): a transfer from it is moving even though no message of it came through yet.
    virtual bool hasUnreadInputFrom(const QString& peerId) const
    {
        Q_UNUSED(peerId)
        return false;
    }
};
