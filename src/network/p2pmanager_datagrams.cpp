// The mesh's datagram protocol: discovery, announcements, bootstrap queries and answers.
#include "p2pmanager.h"

#include "network/meshaddressrules.h"
#include "network/meshlanlistener.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUdpSocket>

// Takes in all kinds of mesh datagrams, not just gossip. The loop empties the socket because
// QUdpSocket does not signal readyRead again while earlier datagrams are left unread.
void P2PManager::onGossipMessage()
{
    while (m_udpSocket->hasPendingDatagrams()) {
        // The extra byte exposes oversized datagrams. A 9000-byte one is cut to 8193 bytes and
        // fails the size check in handleDatagram; read with a limit of 8192, it would look like
        // one of allowed size.
        const QNetworkDatagram datagram = m_udpSocket->receiveDatagram(MaxDatagramBytes + 1);
        if (datagram.isValid()) {
            handleDatagram(datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
        }
    }
}

// Sorts a datagram by size, then STUN, then the JSON "type"; unknown types are ignored. The STUN
// path gets the sender as the socket reported it, the JSON path the plain IPv4 form.
void P2PManager::handleDatagram(const QByteArray& datagram, const QHostAddress& sender, quint16 sourcePort)
{
    ++m_datagramsHandled;
    if (datagram.size() > MaxDatagramBytes) {
        return;
    }
    // STUN answers belong to the public-address lookup, not to the JSON protocol.
    if (isStunMessage(datagram)) {
        handleStunResponse(datagram, sender, sourcePort);
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(datagram, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return;
    }
    // The dual-stack socket reports IPv4 senders as "::ffff:a.b.c.d"; peers are known, and
    // addresses compared, in the plain IPv4 form.
    bool isIPv4 = false;
    const quint32 ipv4 = sender.toIPv4Address(&isIPv4);
    const QHostAddress source = isIPv4 ? QHostAddress(ipv4) : sender;
    const QJsonObject object = document.object();
    const QString type = object.value(QLatin1String("type")).toString();
    const QString sourceText = source.toString();
    if (type == QLatin1String("gossip")) {
        // Checked before the envelope is parsed, so malformed gossip also uses up its source's
        // allowance.
        if (!m_gossipIntakeLimiter.allow(sourceText, QDateTime::currentMSecsSinceEpoch())) {
            return;
        }
        GossipMessage message;
        if (MeshGossip::fromEnvelope(object, &message)) {
            processGossipMessage(message);
        }
    } else if (type == QLatin1String("connection_offer")) {
        handleConnectionOffer(object, object.value(QLatin1String("peerId")).toString(), sourceText, sourcePort);
    } else if (type == QLatin1String("bootstrap_query")) {
        if (m_running) {
            respondToBootstrapQuery(object, source, sourcePort);
        }
    } else if (type == QLatin1String("bootstrap_response")) {
        // A datagram answer describes one peer, the responder itself, so the whole object is taken
        // as the peer record.
        processBootstrapPeerObject(object, sourceText);
    } else if (type == QLatin1String("peer_announcement") || type == QLatin1String("peer_discovery")) {
        handlePeerAnnouncement(object, object.value(QLatin1String("peerId")).toString(),
            object.value(QLatin1String("timestamp")).toInteger(), sourceText);
        // A discovery is both an announcement and a question: the sender is recorded first, then
        // answered. The answers are of types that trigger no answer themselves, so two nodes
        // cannot keep replying to each other.
        if (type == QLatin1String("peer_discovery") && m_running) {
            respondToBootstrapQuery(object, source, sourcePort);
        }
    }
}

void P2PManager::sendDatagram(const QJsonObject& object, const QHostAddress& address, quint16 port)
{
    // Callers may pass an address that did not parse or a port nobody announced; such a datagram
    // is dropped silently. The write result is ignored as well, because delivery is not assured
    // with UDP anyway.
    if (address.isNull() || port == 0) {
        return;
    }
    m_udpSocket->writeDatagram(QJsonDocument(object).toJson(QJsonDocument::Compact), address, port);
}

void P2PManager::performLocalNetworkDiscovery()
{
    qDebug() << "Performing local network discovery...";
    const QByteArray bytes = QJsonDocument(localPeerMessage(QStringLiteral("peer_discovery"), 0))
                                 .toJson(QJsonDocument::Compact);
    // The limited broadcast, the two multicast groups and the broadcast address of each subnet
    // this machine is on: a subnet broadcast of a network we are not on would only be routed
    // towards the uplink.
    QList<QHostAddress> targets { QHostAddress::Broadcast, QHostAddress(QStringLiteral("239.255.255.250")),
        QHostAddress(QStringLiteral("224.0.0.251")) };
    for (const QHostAddress& broadcast : MeshLanListener::localBroadcastAddresses()) {
        // Keeps two interfaces on the same subnet from sending the same discovery twice.
        if (!targets.contains(broadcast)) {
            targets.append(broadcast);
        }
    }
    for (const QHostAddress& target : targets) {
        m_udpSocket->writeDatagram(bytes, target, LanDiscoveryPort);
    }
}

// Asks for peers through gossip, whereas performLocalNetworkDiscovery asks the LAN directly. A
// node that accepts the message may respond with announcePeers. Public port, public address and
// local addresses are left out while unknown, so receivers see no placeholder values.
void P2PManager::discoverPeers()
{
    if (!m_running) {
        return;
    }
    QJsonObject payload {
        { QStringLiteral("type"), QStringLiteral("peer_discovery") },
        { QStringLiteral("peerId"), m_peerId },
        { QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch() },
        { QStringLiteral("localPort"), m_localPort },
    };
    if (m_publicPort != 0) {
        payload.insert(QStringLiteral("publicPort"), m_publicPort);
    }
    if (!m_publicIP.isEmpty()) {
        payload.insert(QStringLiteral("publicIP"), m_publicIP);
    }
    if (!m_localAddresses.isEmpty()) {
        payload.insert(QStringLiteral("addresses"), QJsonArray::fromStringList(m_localAddresses));
    }
    sendGossipMessage(QStringLiteral("peer_discovery"), payload, QString());
}

// Spreads one announcement by two routes: as gossip, and as plain datagrams to the contactable
// addresses of known peers, which also reaches peers without a session.
void P2PManager::announcePeers()
{
    if (!m_running) {
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject announcement = localPeerMessage(QStringLiteral("peer_announcement"), now);
    sendGossipMessage(QStringLiteral("peer_announcement"), announcement, QString());

    int sent = 0;
    const QList<P2PPeerInfo> peers = m_discoveredPeers.peers();
    for (const P2PPeerInfo& peer : peers) {
        if (peer.peerId == m_peerId) {
            continue;
        }
        for (const QString& candidate : MeshAddressRules::contactCandidates(peer)) {
            const QHostAddress address(candidate);
            if (candidate.isEmpty() || !MeshAddressRules::isContactable(address, m_localAddresses)) {
                continue;
            }
            const quint16 port = MeshAddressRules::selectTargetPort(peer, candidate);
            if (port == 0) {
                continue;
            }
            // Only datagrams about to be sent are counted, and one peer may use several through
            // its candidate addresses. The counter passes at 0 to 255, so 256 go out and the next
            // candidate ends the whole pass, not just this peer.
            if (sent++ >= MaxAnnouncementsPerPass) {
                return;
            }
            sendPeerAnnouncementDatagram(address, port, now);
        }
    }
}

void P2PManager::sendPeerAnnouncementDatagram(const QHostAddress& address, quint16 port, qint64 timestamp)
{
    sendDatagram(localPeerMessage(QStringLiteral("peer_announcement"), timestamp), address, port);
}

void P2PManager::sendBootstrapQuery(const QString& address, quint16 port)
{
    const QHostAddress target(address);
    if (target.isNull()) {
        // Host names are not resolved here; only numeric addresses are queried.
        qDebug() << "[BootstrapConnector] Not querying" << address << "- not a numeric address";
        return;
    }
    sendDatagram(localPeerMessage(QStringLiteral("bootstrap_query"), 0), target, port);
}

// Replies with two datagrams, a bootstrap_response and a peer_announcement, to the address and
// port the query came from rather than to those it claims.
void P2PManager::respondToBootstrapQuery(const QJsonObject& query, const QHostAddress& address, quint16 port)
{
    const QString asker = query.value(QLatin1String("peerId")).toString();
    // This node's own broadcasts can come back to it. Dropping them ahead of the limiter keeps
    // them from using up the allowance for answers. A query without a peer id is still answered.
    if (!asker.isEmpty() && asker == m_peerId) {
        return;
    }
    // The source of a datagram is easily forged: without this bound, forged queries would
    // turn this node into a reflector towards any address.
    if (!m_answerLimiter.allow(address.toString(), QDateTime::currentMSecsSinceEpoch())) {
        return;
    }
    qDebug() << "[BootstrapConnector] Responding to bootstrap query from" << address.toString() << "port" << port;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    sendDatagram(localPeerMessage(QStringLiteral("bootstrap_response"), now), address, port);
    sendPeerAnnouncementDatagram(address, port, now);
}

// Looks for first contacts in three ways: LAN discovery, queries to cached peers and web requests
// to the default nodes. The cache is loaded first because the loop below reads m_cachedPeers.
void P2PManager::connectToBootstrapNodes()
{
    qDebug() << "Starting serverless P2P discovery...";
    loadPeerCache();
    performLocalNetworkDiscovery();
    for (const P2PPeerInfo& peer : std::as_const(m_cachedPeers)) {
        QStringList targets = peer.addresses;
        // The public address is only a fallback; a cached peer with listed addresses is queried at
        // those alone.
        if (targets.isEmpty() && !peer.publicIP.isEmpty()) {
            targets.append(peer.publicIP);
        }
        for (const QString& target : std::as_const(targets)) {
            if (target.isEmpty()) {
                continue;
            }
            const QHostAddress address(target);
            quint16 port = 0;
            // A private address is reached on the port the peer bound itself, others on its mapped
            // one. With localPort 7000 and publicPort 52000, a private target gets 7000 and a
            // public one 52000; if publicPort and port are both 0, the public target gets 7000
            // too. With no port known, no query is sent.
            if (!address.isNull() && isPrivateIPv4(address) && peer.localPort != 0) {
                port = peer.localPort;
            } else {
                port = peer.publicPort != 0 ? peer.publicPort : (peer.port != 0 ? peer.port : peer.localPort);
            }
            if (port != 0) {
                sendBootstrapQuery(target, port);
            }
        }
    }
    for (const QString& entry : DEFAULT_BOOTSTRAP_NODES) {
        if (!entry.startsWith(QLatin1String("http"))) {
            continue;
        }
        QNetworkRequest request { QUrl(entry) };
        // A stalled transfer is aborted after 30 seconds; finished is still emitted then, so
        // onBootstrapResponse releases the reply.
        request.setTransferTimeout(30000);
        QNetworkReply* reply = m_networkAccess->get(request);
        connect(reply, &QNetworkReply::finished, this, &P2PManager::onBootstrapResponse);
    }
}

void P2PManager::onBootstrapResponse()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return;
    }
    // Scheduled before the checks so that the early returns below release the reply too. It cannot
    // be deleted directly, as it is still emitting the signal being handled.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError || reply->size() > MaxBootstrapReplyBytes) {
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply->read(MaxBootstrapReplyBytes));
    if (document.isObject()) {
        processBootstrapResponse(document.object(), reply->url().host(QUrl::FullyDecoded));
    }
}

void P2PManager::processBootstrapResponse(const QJsonObject& answer, const QString& host)
{
    qDebug() << "Received bootstrap response from:" << host;
    const QHostAddress hostAddress(host);
    // Only a numeric host is passed on as the source address; for a host name it stays empty.
    const QString source = !host.isEmpty() && !hostAddress.isNull() ? hostAddress.toString() : QString();
    // Two shapes are accepted: a list under "peers", or one peer as the object itself. If "peers"
    // is not an array, toArray gives an empty one and nothing is entered, yet the signal below is
    // still emitted.
    if (answer.contains(QLatin1String("peers"))) {
        const QJsonArray peers = answer.value(QLatin1String("peers")).toArray();
        for (const QJsonValue& peer : peers) {
            processBootstrapPeerObject(peer.toObject(), source);
        }
    } else {
        processBootstrapPeerObject(answer, source);
    }
    Q_EMIT bootstrapNodeConnected(host);
}

void P2PManager::processBootstrapPeerObject(const QJsonObject& peer, const QString& sourceAddress)
{
    const QString peerId = peer.value(QLatin1String("peerId")).toString();
    qDebug() << "[BootstrapConnector] Processing bootstrap peer object for" << peerId << "from" << sourceAddress;
    handlePeerAnnouncement(peer, peerId, peer.value(QLatin1String("timestamp")).toInteger(), sourceAddress);
}

// The common entry for peers learnt from datagrams, gossip and web replies. The table's merge
// decides whether the record is accepted; the signal and the dial depend on its result. A gossiped
// record has no source address, since only its originator is known.
void P2PManager::handlePeerAnnouncement(
    const QJsonObject& peer, const QString& peerId, qint64 timestamp, const QString& sourceAddress)
{
    Q_UNUSED(timestamp) // the announcer's clock; staleness is judged by the time of receipt
    const MeshPeerTable::Merge merge = m_discoveredPeers.merge(
        peer, peerId, m_peerId, sourceAddress, QDateTime::currentMSecsSinceEpoch());
    if (!merge.accepted) {
        return;
    }
    if (merge.isNew) {
        qDebug() << "[BootstrapConnector] Discovered new peer" << merge.record.peerId
                 << "(" + merge.record.username + ")";
        Q_EMIT peerDiscovered(merge.record.peerId, merge.record.username);
    }
    // Not limited to new peers: a known peer without a session is tried again when it announces
    // itself. Recording goes on while the mesh is stopped, dialling does not.
    if (m_running && m_autoDiscoveryEnabled && !m_sessions->hasSession(merge.record.peerId)
        && m_sessions->sessionCount() < m_maxConnections) {
        attemptDirectConnection(merge.record);
    }
}
