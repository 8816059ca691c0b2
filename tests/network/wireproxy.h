#pragma once

#include "network/networkencryption.h"
#include "network/peerframer.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

// Someone on the path between two nodes: it accepts the dialler's connection on 127.0.0.1 and
// relays it to the target from a source address of its own, message by message, through a
// hook that may pass, alter, drop or add messages.
class WireProxy : public QObject
{
    Q_OBJECT

public:
    enum class Direction { ToTarget, ToDialler };
    using FrameHook = std::function<QList<QByteArray>(Direction direction, const QByteArray& frame)>;

    WireProxy(quint16 targetPort, const QHostAddress& sourceAddress, FrameHook hook = {});
    ~WireProxy() override;

    quint16 port() const { return m_server.serverPort(); }
    // Writes bytes as they are into the latest relayed connection.
    void inject(Direction direction, const QByteArray& bytes);
    // Closes the latest relayed connection on that side once what was written to it is sent.
    void hangUp(Direction direction);
    int framesRelayed(Direction direction) const;

private:
    struct Relay
    {
        QPointer<QTcpSocket> dialler;
        QPointer<QTcpSocket> target;
        PeerFramer fromDialler;
        PeerFramer fromTarget;
    };

    void onNewConnection();
    void forward(Relay& relay, Direction direction);

    QTcpServer m_server;
    quint16 m_targetPort;
    QHostAddress m_sourceAddress;
    FrameHook m_hook;
    std::vector<std::unique_ptr<Relay>> m_relays;
    int m_framesToTarget = 0;
    int m_framesToDialler = 0;
};

// The classic attack on an unauthenticated key exchange: it runs a key exchange of its own with
// each side, hands each its own public key in place of the other's, and re-encrypts every
// envelope on the way, so it reads everything while both sides believe their session is private.
class KeySwappingIntruder
{
public:
    QList<QByteArray> operator()(WireProxy::Direction direction, const QByteArray& frame);
    // Plain messages it read from inside the envelopes.
    QList<QByteArray> readMessages;

private:
    std::shared_ptr<NetworkEncryption> m_towardsDialler = std::make_shared<NetworkEncryption>();
    std::shared_ptr<NetworkEncryption> m_towardsTarget = std::make_shared<NetworkEncryption>();
};
