#include "meshtcpsessions.h"

#include "platform/reusabletcpport.h"

#include <QDebug>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace {

QString addressText(const QTcpSocket* socket)
{
    return socket->peerAddress().toString();
}

// The plain IPv4 text of an IPv4-mapped IPv6 address; empty for any other address.
QString plainIPv4(const QHostAddress& address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol) {
        return QString();
    }
    bool isIPv4 = false;
    const quint32 value = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(value).toString() : QString();
}

} // namespace

MeshTcpSessions::MeshTcpSessions(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    m_server->setMaxPendingConnections(MaxPendingConnections);
    connect(m_server, &QTcpServer::newConnection, this, &MeshTcpSessions::onNewConnection);
}

MeshTcpSessions::~MeshTcpSessions()
{
    // Signals of sockets deleted with this object must find nothing to do.
    for (QTcpSocket* socket : m_server->findChildren<QTcpSocket*>()) {
        socket->disconnect(this);
    }
    for (const QPointer<QTcpSocket>& socket : std::as_const(m_sessions)) {
        if (socket) {
            socket->disconnect(this);
        }
    }
    for (auto it = m_secondLinks.cbegin(); it != m_secondLinks.cend(); ++it) {
        it.key()->disconnect(this);
    }
}

quint16 MeshTcpSessions::listen(quint16 preferredPort)
{
    if (m_server->isListening()) {
        return m_server->serverPort();
    }
    QList<quint16> ports;
    if (preferredPort != 0) {
        ports << preferredPort;
    }
    ports << 0;
    for (quint16 port : std::as_const(ports)) {
        ReusableTcpPort::Failure failure;
        if (ReusableTcpPort::listen(m_server, port, &failure)) {
            qDebug().noquote() << "[BootstrapConnector] Listening for direct TCP peers on port" << m_server->serverPort();
            return m_server->serverPort();
        }
        switch (failure.step) {
        case ReusableTcpPort::Step::Create:
            qWarning().noquote() << "[BootstrapConnector] socket() failed while creating reusable TCP listener"
                                 << failure.text;
            // An ordinary listener still takes connections, though dialers cannot share its port.
            if (m_server->listen(QHostAddress::AnyIPv4, port)) {
                return m_server->serverPort();
            }
            break;
        case ReusableTcpPort::Step::Bind:
            qWarning().noquote() << "[BootstrapConnector] Failed to bind reusable TCP listener to port" << port
                                 << "errno" << failure.errorNumber << failure.text;
            break;
        case ReusableTcpPort::Step::Listen:
            qWarning().noquote() << "[BootstrapConnector] Failed to listen on reusable TCP socket for port" << port
                                 << "errno" << failure.errorNumber << failure.text;
            break;
        default:
            qWarning().noquote() << "[BootstrapConnector] Failed to adopt reusable TCP listener socket" << failure.text;
            break;
        }
        qWarning().noquote() << "[BootstrapConnector] Failed to start TCP listener on port" << port << "error"
                             << failure.text;
    }
    qWarning().noquote()
        << "[BootstrapConnector] Unable to start TCP listener; incoming direct connections will be unavailable.";
    return 0;
}

bool MeshTcpSessions::isListening() const
{
    return m_server->isListening();
}

quint16 MeshTcpSessions::tcpPort() const
{
    return m_server->isListening() ? m_server->serverPort() : 0;
}

bool MeshTcpSessions::alignDatagramSocket(QUdpSocket* socket, quint16 port, QString* error)
{
    if (socket->state() == QAbstractSocket::BoundState && socket->localPort() == port) {
        return true;
    }
    QUdpSocket trial;
    if (!trial.bind(QHostAddress::Any, port)) {
        *error = trial.errorString();
        return false;
    }
    trial.close();
    const quint16 previous = socket->localPort();
    socket->close();
    if (socket->bind(QHostAddress::Any, port)) {
        return true;
    }
    *error = socket->errorString();
    if (previous != 0) {
        socket->bind(QHostAddress::Any, previous);
    }
    return false;
}

void MeshTcpSessions::expectInbound(const QString& addressText, const QString& peerId)
{
    if (addressText.isEmpty() || peerId.isEmpty()) {
        return;
    }
    if (!m_expected.contains(addressText) && m_expected.size() >= MaxExpectedAddresses) {
        return;
    }
    m_expected.insert(addressText, peerId);
    const QHostAddress address(addressText);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        m_expected.insert(QStringLiteral("::ffff:") + addressText, peerId);
    }
    // A connection that came before the offer naming it.
    const QSet<QTcpSocket*> waiting = m_unrecognised;
    for (QTcpSocket* socket : waiting) {
        QStringList keys;
        const QString peer = recognise(socket, &keys);
        if (!peer.isEmpty()) {
            m_unrecognised.remove(socket);
            for (const QString& key : std::as_const(keys)) {
                m_expected.remove(key);
            }
            registerSession(peer, socket, false);
        }
    }
}

QString MeshTcpSessions::recognise(QTcpSocket* socket, QStringList* keys) const
{
    const QString text = addressText(socket);
    const QString plain = plainIPv4(socket->peerAddress());
    *keys = { text };
    if (!plain.isEmpty()) {
        *keys << plain;
    } else if (socket->peerAddress().protocol() == QAbstractSocket::IPv4Protocol) {
        *keys << QStringLiteral("::ffff:") + text;
    }
    for (const QString& key : std::as_const(*keys)) {
        const QString peer = m_expected.value(key);
        if (!peer.isEmpty()) {
            return peer;
        }
    }
    if (m_lookup) {
        return m_lookup(plain.isEmpty() ? text : plain);
    }
    return QString();
}

int MeshTcpSessions::inboundSessionCount() const
{
    int count = 0;
    for (const QPointer<QTcpSocket>& socket : m_sessions) {
        count += socket && !m_outbound.contains(socket.data()) ? 1 : 0;
    }
    return count;
}

void MeshTcpSessions::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        watch(socket);
        QStringList keys;
        const QString peer = recognise(socket, &keys);
        const QString plain = plainIPv4(socket->peerAddress());
        const QString text = plain.isEmpty() ? addressText(socket) : plain;
        if (peer.isEmpty() || peer == m_localPeerId) {
            if (m_unrecognised.size() >= MaxUnrecognisedInbound) {
                socket->disconnect(this);
                socket->abort();
                socket->deleteLater();
                continue;
            }
            qWarning().noquote() << "[BootstrapConnector] Accepted TCP connection from" << text
                                 << "but could not associate it with a known peer.";
            m_unrecognised.insert(socket);
            QPointer<QTcpSocket> guarded(socket);
            QTimer::singleShot(m_unrecognisedGraceMs, this, [this, guarded] {
                if (guarded && m_unrecognised.remove(guarded.data())) {
                    release(guarded.data());
                }
            });
            continue;
        }
        if (!m_sessions.contains(peer) && inboundSessionCount() >= MaxInboundSessions) {
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        for (const QString& key : std::as_const(keys)) {
            m_expected.remove(key);
        }
        qDebug().noquote() << "[BootstrapConnector] Accepted inbound TCP session from" << text << "for peer" << peer;
        registerSession(peer, socket, false);
    }
}

bool MeshTcpSessions::registerSession(const QString& peerId, QTcpSocket* socket, bool outbound)
{
    QTcpSocket* existing = m_sessions.value(peerId).data();
    if (existing == socket || m_secondLinks.value(socket) == peerId) {
        return true;
    }
    if (existing && existing->state() == QAbstractSocket::ConnectedState) {
        // Which of the two both ends keep is not for either mesh to say on its own.
        if (linkCount(peerId) >= MaxLinksPerPeer) {
            m_unrecognised.remove(socket);
            m_outbound.remove(socket);
            socket->disconnect(this);
            socket->disconnectFromHost();
            socket->deleteLater();
            return false;
        }
        adopt(peerId, socket, outbound);
        m_secondLinks.insert(socket, peerId);
        qDebug().noquote() << "[BootstrapConnector] A second link to" << peerId
                           << "is held until the session layer chooses between the two";
        Q_EMIT peerConnected(peerId, socket);
        return true;
    }
    if (existing) {
        m_sessions.remove(peerId);
        release(existing);
        Q_EMIT peerDisconnected(peerId);
    }
    adopt(peerId, socket, outbound);
    m_sessions.insert(peerId, socket);
    Q_EMIT peerConnected(peerId, socket);
    return true;
}

void MeshTcpSessions::adopt(const QString& peerId, QTcpSocket* socket, bool outbound)
{
    if (outbound) {
        m_outbound.insert(socket);
        socket->setParent(this);
    }
    watch(socket);
    m_unrecognised.remove(socket);
    socket->setProperty("peerId", peerId);
    socket->setProperty(DialledProperty, outbound);
    const QString plain = plainIPv4(socket->peerAddress());
    m_expected.remove(addressText(socket));
    if (!plain.isEmpty()) {
        m_expected.remove(plain);
    }
}

bool MeshTcpSessions::hasSession(const QString& peerId) const
{
    if (m_sessions.contains(peerId)) {
        return true;
    }
    if (peerId.isEmpty() || peerId.contains(QLatin1String("::"))) {
        return false;
    }
    const QString prefix = peerId + QLatin1String("::");
    const auto it = m_sessions.lowerBound(prefix);
    return it != m_sessions.cend() && it.key().startsWith(prefix);
}

int MeshTcpSessions::linkCount(const QString& peerId) const
{
    int count = m_sessions.value(peerId) ? 1 : 0;
    for (auto it = m_secondLinks.cbegin(); it != m_secondLinks.cend(); ++it) {
        count += it.value() == peerId ? 1 : 0;
    }
    return count;
}

bool MeshTcpSessions::promoteSecondLink(const QString& peerId)
{
    for (auto it = m_secondLinks.begin(); it != m_secondLinks.end(); ++it) {
        if (it.value() == peerId && it.key()->state() == QAbstractSocket::ConnectedState) {
            QTcpSocket* socket = it.key();
            m_secondLinks.erase(it);
            m_sessions.insert(peerId, socket);
            return true;
        }
    }
    return false;
}

void MeshTcpSessions::renameSession(QTcpSocket* socket, const QString& peerId)
{
    QString previousId = m_secondLinks.value(socket);
    for (auto it = m_sessions.cbegin(); previousId.isEmpty() && it != m_sessions.cend(); ++it) {
        if (it.value().data() == socket) {
            previousId = it.key();
        }
    }
    if (!socket || peerId.isEmpty() || previousId.isEmpty() || previousId == peerId) {
        return;
    }
    socket->setProperty("peerId", peerId);
    if (!m_secondLinks.remove(socket)) {
        m_sessions.remove(previousId);
        if (!promoteSecondLink(previousId)) {
            Q_EMIT peerDisconnected(previousId);
        }
    }
    QTcpSocket* existing = m_sessions.value(peerId).data();
    if (existing && existing->state() == QAbstractSocket::ConnectedState) {
        // The session layer holds both links already and keeps one of them.
        m_secondLinks.insert(socket, peerId);
        return;
    }
    if (existing) {
        m_sessions.remove(peerId);
        release(existing);
        Q_EMIT peerDisconnected(peerId);
    }
    m_sessions.insert(peerId, socket);
    Q_EMIT peerConnected(peerId, socket);
}

void MeshTcpSessions::watch(QTcpSocket* socket)
{
    connect(socket, &QTcpSocket::disconnected, this, &MeshTcpSessions::onDisconnected, Qt::UniqueConnection);
    connect(socket, &QObject::destroyed, this, &MeshTcpSessions::onDestroyed, Qt::UniqueConnection);
}

void MeshTcpSessions::onDisconnected()
{
    // Only compared, never used through: the signal may come from a socket being destroyed.
    auto* socket = static_cast<QTcpSocket*>(sender());
    if (!socket) {
        return;
    }
    if (m_unrecognised.remove(socket) || m_secondLinks.remove(socket)) {
        m_outbound.remove(socket);
        socket->disconnect(this);
        socket->deleteLater();
        return;
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it.value().data() == socket) {
            const QString peerId = it.key();
            m_sessions.erase(it);
            m_outbound.remove(socket);
            socket->disconnect(this);
            socket->deleteLater();
            if (!promoteSecondLink(peerId)) {
                Q_EMIT peerDisconnected(peerId);
            }
            return;
        }
    }
}

void MeshTcpSessions::onDestroyed(QObject* object)
{
    auto* socket = static_cast<QTcpSocket*>(object);
    m_unrecognised.remove(socket);
    m_secondLinks.remove(socket);
    m_outbound.remove(socket);
    QStringList ended;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it.value().isNull()) {
            ended.append(it.key());
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString& peerId : std::as_const(ended)) {
        if (!promoteSecondLink(peerId)) {
            Q_EMIT peerDisconnected(peerId);
        }
    }
}

void MeshTcpSessions::release(QTcpSocket* socket)
{
    if (!socket) {
        return;
    }
    m_outbound.remove(socket);
    socket->disconnect(this);
    socket->disconnectFromHost();
    socket->deleteLater();
}

void MeshTcpSessions::closeAll()
{
    m_server->close();
    const QMap<QString, QPointer<QTcpSocket>> sessions = m_sessions;
    m_sessions.clear();
    for (const QPointer<QTcpSocket>& socket : sessions) {
        release(socket.data());
    }
    QSet<QTcpSocket*> waiting = m_unrecognised;
    for (auto it = m_secondLinks.cbegin(); it != m_secondLinks.cend(); ++it) {
        waiting.insert(it.key());
    }
    m_unrecognised.clear();
    m_secondLinks.clear();
    for (QTcpSocket* socket : waiting) {
        release(socket);
    }
    m_expected.clear();
}
