#include "wireproxy.h"

#include "network/peermessagecodec.h"

#include <QJsonDocument>
#include <QJsonObject>

WireProxy::WireProxy(quint16 targetPort, const QHostAddress& sourceAddress, FrameHook hook)
    : m_targetPort(targetPort)
    , m_sourceAddress(sourceAddress)
    , m_hook(std::move(hook))
{
    connect(&m_server, &QTcpServer::newConnection, this, &WireProxy::onNewConnection);
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        qFatal("The wire proxy could not listen");
    }
}

WireProxy::~WireProxy()
{
    for (const auto& relay : m_relays) {
        for (QTcpSocket* socket : { relay->dialler.data(), relay->target.data() }) {
            if (socket) {
                socket->disconnect(this);
                socket->abort();
            }
        }
        delete relay->target.data();
    }
}

void WireProxy::onNewConnection()
{
    while (QTcpSocket* dialler = m_server.nextPendingConnection()) {
        auto relay = std::make_unique<Relay>();
        Relay* current = relay.get();
        relay->dialler = dialler;
        auto* target = new QTcpSocket();
        relay->target = target;
        target->bind(m_sourceAddress, 0);
        target->connectToHost(QHostAddress::LocalHost, m_targetPort);
        connect(dialler, &QTcpSocket::readyRead, this,
            [this, current] { forward(*current, Direction::ToTarget); });
        connect(target, &QTcpSocket::readyRead, this,
            [this, current] { forward(*current, Direction::ToDialler); });
        connect(dialler, &QTcpSocket::disconnected, target, &QTcpSocket::disconnectFromHost);
        connect(target, &QTcpSocket::disconnected, dialler, &QTcpSocket::disconnectFromHost);
        m_relays.push_back(std::move(relay));
    }
}

void WireProxy::forward(Relay& relay, Direction direction)
{
    QTcpSocket* from = direction == Direction::ToTarget ? relay.dialler : relay.target;
    QTcpSocket* to = direction == Direction::ToTarget ? relay.target : relay.dialler;
    PeerFramer& framer = direction == Direction::ToTarget ? relay.fromDialler : relay.fromTarget;
    if (!from || !to) {
        return;
    }
    QList<QByteArray> frames;
    framer.feed(from->readAll(), frames);
    for (const QByteArray& frame : frames) {
        const QList<QByteArray> out = m_hook ? m_hook(direction, frame) : QList<QByteArray> { frame };
        for (const QByteArray& bytes : out) {
            to->write(bytes);
            ++(direction == Direction::ToTarget ? m_framesToTarget : m_framesToDialler);
        }
    }
}

void WireProxy::inject(Direction direction, const QByteArray& bytes)
{
    if (m_relays.empty()) {
        return;
    }
    const Relay& relay = *m_relays.back();
    QTcpSocket* to = direction == Direction::ToTarget ? relay.target : relay.dialler;
    if (to) {
        to->write(bytes);
    }
}

void WireProxy::hangUp(Direction direction)
{
    if (m_relays.empty()) {
        return;
    }
    const Relay& relay = *m_relays.back();
    QTcpSocket* to = direction == Direction::ToTarget ? relay.target : relay.dialler;
    if (to) {
        to->disconnectFromHost();
    }
}

int WireProxy::framesRelayed(Direction direction) const
{
    return direction == Direction::ToTarget ? m_framesToTarget : m_framesToDialler;
}

QList<QByteArray> KeySwappingIntruder::operator()(WireProxy::Direction direction, const QByteArray& frame)
{
    const bool toTarget = direction == WireProxy::Direction::ToTarget;
    NetworkEncryption& fromSide = toTarget ? *m_towardsDialler : *m_towardsTarget;
    NetworkEncryption& toSide = toTarget ? *m_towardsTarget : *m_towardsDialler;
    const QJsonObject message = QJsonDocument::fromJson(frame).object();
    if (message.value("type").toString() == "key_exchange") {
        if (toTarget) {
            m_towardsDialler->generateKeyPair();
            m_towardsTarget->generateKeyPair();
        }
        fromSide.computeSharedSecret(message.value("pubkey").toString().toLatin1());
        const QJsonObject swapped { { "type", "key_exchange" },
            { "pubkey", QString::fromLatin1(toSide.getPublicKeyBase64()) } };
        return { QJsonDocument(swapped).toJson(QJsonDocument::Compact) };
    }
    const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(frame, &fromSide);
    if (decoded.outcome != PeerMessageCodec::Outcome::Unwrapped) {
        return { frame };
    }
    const QByteArray plaintext = QJsonDocument(decoded.message).toJson(QJsonDocument::Compact);
    readMessages.append(plaintext);
    return { PeerMessageCodec::encode(decoded.message, &toSide, toSide.takeSendCounter()) };
}
