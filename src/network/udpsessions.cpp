#include "udpsessions.h"

#include "network/networkencryption.h"
#include "network/peermessagecodec.h"
#include "network/udpreliablesocket.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QUdpSocket>

Q_DECLARE_LOGGING_CATEGORY(lcReliableUdp)

namespace {

QJsonObject keyExchangeMessage(const QByteArray& publicKey)
{
    return QJsonObject { { QStringLiteral("type"), QStringLiteral("key_exchange") },
        { QStringLiteral("pubkey"), QString::fromLatin1(publicKey) } };
}

} // namespace

UdpSessions::UdpSessions(QObject* parent)
    : QObject(parent)
{ }

UdpSessions::~UdpSessions()
{
    // Sessions go before the shared socket, so a connected one can still send its FIN.
    const QList<UdpReliableSocket*> sessions = m_sessions.values();
    m_sessions.clear();
    for (UdpReliableSocket* session : sessions) {
        disconnect(session, nullptr, this, nullptr);
        delete session;
    }
    m_states.clear();
    delete m_socket;
}

QString UdpSessions::sessionKey(const QHostAddress& address, quint16 port)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    const QString text = isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
    return QStringLiteral("%1:%2").arg(text).arg(port);
}

quint16 UdpSessions::boundPort() const
{
    return m_socket ? m_socket->localPort() : m_port;
}

bool UdpSessions::createSharedSocket(const QHostAddress& address)
{
    if (m_socket) {
        qDebug() << "[NetworkManager] Shared UDP socket already exists on port" << m_socket->localPort();
        return true;
    }
    auto* socket = new QUdpSocket(this);
    if (!socket->bind(address, m_port, QAbstractSocket::DontShareAddress)) {
        qCritical() << "[NetworkManager] Failed to bind shared UDP socket to port" << m_port << ":"
                    << socket->errorString();
        delete socket;
        return false;
    }
    m_socket = socket;
    connect(m_socket, &QUdpSocket::readyRead, this, &UdpSessions::onSharedSocketReadyRead);
    qInfo() << "[NetworkManager] ✅ Shared UDP socket created on port" << m_socket->localPort();
    qInfo() << "[NetworkManager] Socket state:" << m_socket->state();
    qInfo() << "[NetworkManager] readyRead signal connected to demultiplexer";
    const qint64 written = m_socket->writeDatagram("TEST", QHostAddress::LocalHost, m_socket->localPort());
    qDebug() << "[NetworkManager] Sent test packet to localhost:" << written << "bytes";
    return true;
}

void UdpSessions::onSharedSocketReadyRead()
{
    if (!m_socket) {
        qWarning() << "[NetworkManager] onSharedUdpSocketReadyRead called but m_sharedUdpSocket is null!";
        return;
    }
    int counted = 0;
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const qint64 pending = m_socket->pendingDatagramSize();
        QByteArray datagram(qMax<qint64>(pending, 1), Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 read = m_socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (read <= 0) {
            qWarning() << "[NetworkManager] Failed to read datagram!";
            continue;
        }
        datagram.truncate(read);
        ++counted;
        ++m_datagramCount;
        if (m_dropLoopback && sender.isLoopback()) {
            continue;
        }
        const QString key = sessionKey(sender, senderPort);
        UdpReliableSocket* session = m_sessions.value(key);
        if (!session) {
            session = adoptRemappedPeer(datagram, sender, senderPort);
        }
        if (!session) {
            // Strangers (a SYN before this side opened its session included) never get one.
            qCDebug(lcReliableUdp) << "[NetworkManager] ❌ Received UDP packet from unknown peer:" << key
                                   << "(" << read << "bytes) - no matching socket!";
            continue;
        }
        qCDebug(lcReliableUdp) << "[NetworkManager] ✅ Routing packet to UdpReliableSocket for" << key;
        session->injectReceivedData(datagram, sender, senderPort);
    }
    if (counted > 0) {
        qCDebug(lcReliableUdp) << "[NetworkManager] Processed" << counted << "UDP packets";
    }
}

UdpReliableSocket* UdpSessions::adoptRemappedPeer(
    const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort)
{
    // The server names the port a peer registered, but the peer's NAT may send from another
    // one: when its port was taken by an earlier datagram's tracking entry, or when it maps
    // per destination. A handshake opener from the same address is then taken as the peer of
    // the one session towards that address that has not heard from its peer yet.
    UdpReliableSocket::PacketHeader header;
    if (!UdpReliableSocket::PacketHeader::deserialize(datagram, header)
        || (header.type != UdpReliableSocket::SYN && header.type != UdpReliableSocket::SYN_ACK)) {
        return nullptr;
    }
    UdpReliableSocket* candidate = nullptr;
    QString candidateKey;
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        UdpReliableSocket* session = it.value();
        if (session->state() != UdpReliableSocket::Connecting || session->isSynchronized()
            || !session->peerAddress().isEqual(sender, QHostAddress::TolerantConversion)) {
            continue;
        }
        if (candidate) {
            return nullptr; // more than one would fit: take none
        }
        candidate = session;
        candidateKey = it.key();
    }
    if (!candidate || !candidate->redirectPeerPort(senderPort)) {
        return nullptr;
    }
    const QString key = sessionKey(sender, senderPort);
    m_sessions.remove(candidateKey);
    m_sessions.insert(key, candidate);
    qInfo() << "[NetworkManager] The peer of the UDP session with" << candidateKey << "answers from" << key;
    Q_EMIT sessionRemapped(candidateKey, key);
    return candidate;
}

UdpReliableSocket* UdpSessions::openSession(const QString& address, quint16 port)
{
    if (!m_socket) {
        qCritical() << "[NetworkManager] Shared UDP socket not initialized!";
        return nullptr;
    }
    const QHostAddress host(address);
    if (host.isNull() || port == 0) {
        qWarning() << "[NetworkManager] Refusing a UDP session towards" << address << ":" << port
                   << "- not an IP address and port";
        return nullptr;
    }
    const QString key = sessionKey(host, port);
    if (UdpReliableSocket* existing = m_sessions.value(key)) {
        // A session that is connecting or connected carries on: both ends of a punch may ask
        // for one at once, and a new attempt would only tear down the handshake under way.
        if (existing->state() == UdpReliableSocket::Connecting
            || existing->state() == UdpReliableSocket::Connected) {
            qDebug() << "[NetworkManager] A UDP session with" << key << "is already under way";
            return existing;
        }
        // A stale one is closed and deleted, so its end cannot take the new one's place.
        endSession(existing, true);
    }
    if (m_sessions.size() >= MaximumSessions) {
        qWarning() << "[NetworkManager] Refusing a UDP session towards" << key << "-" << MaximumSessions
                   << "sessions are open";
        return nullptr;
    }
    auto* session = new UdpReliableSocket(m_socket, this);
    m_sessions.insert(key, session);
    m_states.insert(session, SessionState {});
    connect(session, &UdpReliableSocket::connected, this, &UdpSessions::onSessionConnected);
    connect(session, &UdpReliableSocket::disconnected, this, &UdpSessions::onSessionDisconnected);
    connect(session, &UdpReliableSocket::readyRead, this, &UdpSessions::onSessionReadyRead);
    connect(session, &UdpReliableSocket::errorOccurred, this, &UdpSessions::onSessionError);
    session->connectToHost(host, port);
    return session;
}

QString UdpSessions::boundPeer(const QString& key) const
{
    UdpReliableSocket* session = m_sessions.value(key);
    const auto it = m_states.constFind(session);
    return it == m_states.constEnd() ? QString() : it->boundPeer;
}

UdpSessions::SessionState& UdpSessions::stateOf(UdpReliableSocket* session)
{
    return m_states[session];
}

void UdpSessions::onSessionConnected()
{
    auto* session = qobject_cast<UdpReliableSocket*>(sender());
    if (!session || !m_states.contains(session)) {
        return;
    }
    const QString key = sessionKey(session->peerAddress(), session->peerPort());
    qInfo() << "[NetworkManager] ✓✓✓ UDP CONNECTION SUCCESS!" << key << "✓✓✓";
    qInfo() << "[NetworkManager] UDP RELIABLE CONNECTION ESTABLISHED - Peer:" << key
            << "Local Port:" << session->localPort();
    Q_EMIT sessionConnected(key);
    if (!m_states.contains(session)) {
        return;
    }
    initiateKeyExchange(session);
    qInfo() << "[NetworkManager] Initiated UDP key exchange with" << key;
}

void UdpSessions::initiateKeyExchange(UdpReliableSocket* session)
{
    if (!session || !m_states.contains(session)) {
        return;
    }
    SessionState& state = stateOf(session);
    if (state.cipher && state.cipher->isReady()) {
        return;
    }
    auto cipher = std::make_shared<NetworkEncryption>();
    if (!cipher->generateKeyPair()) {
        qWarning() << "[NetworkManager] initiateUdpKeyExchange: key pair generation failed";
        return;
    }
    const QByteArray publicKey = cipher->getPublicKeyBase64();
    state.cipher = std::move(cipher);
    qDebug() << "[NetworkManager] initiateUdpKeyExchange: sending key_exchange to"
             << session->peerAddress().toString() << ":" << session->peerPort();
    sendMessage(session, keyExchangeMessage(publicKey));
}

void UdpSessions::handleKeyExchange(const QJsonObject& message, UdpReliableSocket* session)
{
    if (!session || !m_states.contains(session)) {
        return;
    }
    SessionState& state = stateOf(session);
    const QByteArray peerKey = message.value(QLatin1String("pubkey")).toString().toLatin1();
    if (peerKey.isEmpty()) {
        qWarning() << "[NetworkManager] handleUdpKeyExchange: missing pubkey field";
        return;
    }
    // A keyed session is never re-keyed: a second exchange could only come from someone who
    // wants to take it over.
    if (state.cipher && state.cipher->isReady()) {
        qWarning() << "[NetworkManager] Refusing a second key_exchange on a keyed UDP session with"
                   << session->peerAddress().toString();
        return;
    }
    if (!state.cipher) {
        auto cipher = std::make_shared<NetworkEncryption>();
        if (!cipher->generateKeyPair()) {
            qWarning() << "[NetworkManager] handleUdpKeyExchange: key pair generation failed";
            return;
        }
        state.cipher = std::move(cipher);
        sendMessage(session, keyExchangeMessage(state.cipher->getPublicKeyBase64()));
    }
    if (!state.cipher->computeSharedSecret(peerKey)) {
        qWarning() << "[NetworkManager] handleUdpKeyExchange: computeSharedSecret failed";
        return;
    }
    qDebug() << "[NetworkManager] handleUdpKeyExchange: session key established with"
             << session->peerAddress().toString() << ":" << session->peerPort();
    sendUserInfo(session);
}

void UdpSessions::sendUserInfo(UdpReliableSocket* session)
{
    SessionState& state = stateOf(session);
    if (!m_hooks.userInfo || !state.cipher || !state.cipher->isReady()) {
        return;
    }
    sendMessage(session, m_hooks.userInfo(*state.cipher));
}

bool UdpSessions::bindPeer(const QString& key, const QString& peerKey)
{
    UdpReliableSocket* session = m_sessions.value(key);
    const auto it = m_states.find(session);
    if (!session || it == m_states.end() || !it->boundPeer.isEmpty() || peerKey.isEmpty()) {
        return false;
    }
    it->boundPeer = peerKey;
    return true;
}

void UdpSessions::closeSession(const QString& key)
{
    if (UdpReliableSocket* session = m_sessions.value(key)) {
        endSession(session, true);
    }
}

void UdpSessions::sendMessage(UdpReliableSocket* session, const QJsonObject& message)
{
    if (!session || !m_states.contains(session)) {
        return;
    }
    SessionState& state = m_states[session];
    const bool keyExchange = message.value(QLatin1String("type")).toString() == QLatin1String("key_exchange");
    NetworkEncryption* cipher
        = !keyExchange && state.cipher && state.cipher->isReady() ? state.cipher.get() : nullptr;
    const QByteArray line = PeerMessageCodec::encode(message, cipher, cipher ? cipher->takeSendCounter() : 0);
    if (line.isEmpty()) {
        qWarning() << "[NetworkManager] sendUdpMessage: encryption failed, dropping message";
        return;
    }
    session->write(line + '\n');
}

void UdpSessions::onSessionReadyRead()
{
    auto* session = qobject_cast<UdpReliableSocket*>(sender());
    if (!session || !m_states.contains(session)) {
        return;
    }
    m_states[session].buffer.append(session->readAll());
    for (;;) {
        // Handlers may end the session; nothing of it is touched once it is gone.
        if (!m_states.contains(session)) {
            return;
        }
        QByteArray& buffer = m_states[session].buffer;
        const qsizetype newline = buffer.indexOf('\n');
        if (newline < 0) {
            if (buffer.size() > MaximumLineBytes) {
                qWarning() << "[NetworkManager] Closing the UDP session with"
                           << session->peerAddress().toString() << ": a line grew beyond" << MaximumLineBytes
                           << "bytes";
                endSession(session, true);
            }
            return;
        }
        const QByteArray line = buffer.left(newline);
        buffer.remove(0, newline + 1);
        if (!line.trimmed().isEmpty()) {
            handleLine(session, line);
        }
    }
}

void UdpSessions::handleLine(UdpReliableSocket* session, const QByteArray& line)
{
    SessionState& state = stateOf(session);
    const bool keyed = state.cipher && state.cipher->isReady();
    const PeerMessageCodec::Decoded decoded
        = PeerMessageCodec::decode(line, keyed ? state.cipher.get() : nullptr);
    QString refusal;
    if (!decoded.counters.isEmpty() && !PeerMessageCodec::acceptCounters(decoded, *state.cipher, &refusal)) {
        // The stream is ordered and reliable, so an envelope out of turn was replayed or held
        // back on the path.
        qWarning() << "[NetworkManager] Ending the UDP session with" << session->peerAddress().toString()
                   << "-" << refusal;
        endSession(session, true);
        return;
    }
    switch (decoded.outcome) {
    case PeerMessageCodec::Outcome::Malformed:
        qWarning() << "[NetworkManager] UDP JSON parse error:" << decoded.error;
        return;
    case PeerMessageCodec::Outcome::NoSession:
        qWarning() << "[NetworkManager] UDP encrypted message received but no session key yet — dropping";
        return;
    case PeerMessageCodec::Outcome::AuthenticationFailed:
    case PeerMessageCodec::Outcome::TooDeep:
        qWarning() << "[NetworkManager] UDP decryption failed — dropping message:" << decoded.error;
        return;
    case PeerMessageCodec::Outcome::Plain:
        if (decoded.message.value(QLatin1String("type")).toString() == QLatin1String("key_exchange")) {
            handleKeyExchange(decoded.message, session);
            return;
        }
        // Only the key exchange travels in clear; anything else plain could have been put on
        // the path by anyone.
        qWarning() << "[NetworkManager] Dropping a plain"
                   << decoded.message.value(QLatin1String("type")).toString() << "on the UDP session with"
                   << session->peerAddress().toString();
        return;
    case PeerMessageCodec::Outcome::Unwrapped:
        handleInner(session, decoded.message);
        return;
    case PeerMessageCodec::Outcome::Taken:
        return;
    }
}

void UdpSessions::handleInner(UdpReliableSocket* session, const PeerMessageBody& message)
{
    SessionState& state = stateOf(session);
    const QString type = message.value(QLatin1String("type")).toString();
    if (type == QLatin1String("user_info")) {
        if (state.identityOffered) {
            qDebug() << "[NetworkManager] Ignoring a further user_info on the UDP session with"
                     << session->peerAddress().toString();
            return;
        }
        state.identityOffered = true;
        const SessionBinding binding = m_hooks.bindIdentity
            ? m_hooks.bindIdentity(message, *state.cipher, session->peerAddress(), session->peerPort())
            : SessionBinding::refused();
        if (!m_states.contains(session) || binding.awaitingKey) {
            return;
        }
        if (binding.peerKey.isEmpty()) {
            // Nobody this node would talk to is at the other end.
            endSession(session, true);
            return;
        }
        stateOf(session).boundPeer = binding.peerKey;
        return;
    }
    if (state.boundPeer.isEmpty()) {
        qDebug() << "[NetworkManager] Dropping" << type << "on a UDP session without a verified peer";
        return;
    }
    if (m_hooks.deliver) {
        m_hooks.deliver(state.boundPeer, message);
    }
}

void UdpSessions::onSessionError(const QString& error)
{
    auto* session = qobject_cast<UdpReliableSocket*>(sender());
    if (!session || !m_states.contains(session)) {
        return;
    }
    const QString key = sessionKey(session->peerAddress(), session->peerPort());
    qWarning() << "[NetworkManager] ❌ UDP SOCKET ERROR - Peer:" << key << "Error:" << error;
    endSession(session, false);
}

void UdpSessions::onSessionDisconnected()
{
    auto* session = qobject_cast<UdpReliableSocket*>(sender());
    if (!session || !m_states.contains(session)) {
        return;
    }
    qInfo() << "[NetworkManager] UDP socket disconnected:"
            << sessionKey(session->peerAddress(), session->peerPort());
    endSession(session, false);
}

void UdpSessions::endSession(UdpReliableSocket* session, bool sendFin)
{
    const auto it = m_states.find(session);
    if (it == m_states.end()) {
        return;
    }
    const QString boundPeer = it->boundPeer;
    m_states.erase(it);
    for (auto entry = m_sessions.begin(); entry != m_sessions.end();) {
        entry = entry.value() == session ? m_sessions.erase(entry) : std::next(entry);
    }
    disconnect(session, nullptr, this, nullptr);
    const QHostAddress address = session->peerAddress();
    const quint16 port = session->peerPort();
    if (sendFin) {
        session->disconnectFromHost();
    }
    session->deleteLater();
    qDebug() << "[NetworkManager] Removed connection," << m_sessions.size()
             << "connections remaining on shared socket";
    Q_EMIT sessionClosed(sessionKey(address, port));
    if (m_hooks.sessionEnded) {
        m_hooks.sessionEnded(boundPeer, address, port);
    }
}
