#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

// What live streaming needs of the peer network: sends, the queue towards a peer, the local
// identity, and the stream messages that arrive. The network manager implements it; tests
// implement it in memory. The sender of every incoming message is the user id that the
// connection it came on has proven, never an id written in the message.
class StreamTransport : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~StreamTransport() override;

    // True once the message is handed to the peer's connection.
    virtual bool sendMessageToPeer(const QString& userId, const QJsonObject& message) = 0;
    virtual void broadcastMessage(const QJsonObject& message) = 0;
    // Bytes still queued towards the peer; 0 when unknown.
    virtual qint64 getPendingBytesForPeer(const QString& userId) const = 0;
    virtual QString localUserId() const = 0;
    virtual QString localUsername() const = 0;
    // The name a peer's verified connection introduced itself with; empty when unknown.
    virtual QString peerUsername(const QString& userId) const = 0;

Q_SIGNALS:
    // A message whose "type" begins with "stream_", and the verified user id of its sender.
    void streamMessageArrived(const QString& senderUserId, const QJsonObject& message);
    void peerDisconnected(const QString& userId);
};
