/*
 * Finds other nodes on the local networks by UDP and reports them through hooks for dialling. A
 * single-shot timer runs sendPeerDiscovery(), which sends one JSON datagram to cached peers and to
 * interface broadcast addresses and then sets the timer again. Arriving datagrams go through
 * readDatagrams() to handleDatagram(), which filters, caches and answers them, and on to
 * handlePeerDiscovery(), which dials new peers and refreshes known ones. Budgets per second and a
 * hold-off per source limit answers and dials. setUpSockets() must run before anything can be
 * received.
 */
#include "landiscovery.h"

#include "core/loggingutils.h"
#include "network/localnetworks.h"
#include "network/peertable.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

namespace {

QHostAddress plainSender(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

// A missing key or a value that is no number gives 0, which callers treat as no port. Only the low
// 16 bits are kept: 70000 reads as 4464.
quint16 portOf(const QJsonObject& message, QLatin1String key)
{
    return quint16(message.value(key).toInteger() & 0xFFFF);
}

// After setUpSockets() a socket object exists even when its bind failed, so the pointer alone does
// not tell whether it can be used.
bool isBound(const QUdpSocket* socket)
{
    return socket && socket->state() == QAbstractSocket::BoundState;
}

} // namespace

LanDiscovery::LanDiscovery(LocalNetworks* localNetworks, QObject* parent)
    : QObject(parent)
    , m_localNetworks(localNetworks)
{
    // One shot only: each pass asks the schedule for the next delay, which changes with activity,
    // silence and jitter.
    m_discoveryTimer.setSingleShot(true);
    connect(&m_discoveryTimer, &QTimer::timeout, this, &LanDiscovery::sendPeerDiscovery);
}

LanDiscovery::~LanDiscovery() = default;

// ---- sockets ----

void LanDiscovery::setUpSockets()
{
    // A second call changes nothing: the sockets, their connections and the schedule stay as they
    // are.
    if (m_discoverySocket) {
        return;
    }
    m_discoverySocket = new QUdpSocket(this);
    // Takes the first port of the range that binds. It need not be a fixed one, since peers learn
    // it from udpPort in the datagram.
    for (quint16 port = FirstSocketPort; port <= LastSocketPort; ++port) {
        if (m_discoverySocket->bind(QHostAddress::Any, port)) {
            qDebug() << "[NetworkManager] SUCCESS: Main discovery socket bound to port" << port;
            break;
        }
    }
    if (!isBound(m_discoverySocket)) {
        // With the whole range taken, port 0 lets the system pick a free one.
        if (m_discoverySocket->bind(QHostAddress::Any, 0)) {
            qDebug() << "[NetworkManager] FALLBACK: Main discovery socket bound to port"
                     << m_discoverySocket->localPort();
        } else {
            qWarning() << "[NetworkManager] FAILED: Could not bind main discovery socket:"
                       << m_discoverySocket->errorString();
        }
    }
    m_discoverySocket->setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
    m_discoverySocket->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 1);

    m_broadcastListener = new QUdpSocket(this);
    // Broadcasts go to one fixed port, so this socket cannot fall back on another. Instead it
    // tries several ways of sharing the port with other programs on the computer, and the first
    // mode that binds is kept.
    for (const QAbstractSocket::BindMode mode : { QAbstractSocket::BindMode(QAbstractSocket::ShareAddress),
             QAbstractSocket::BindMode(QAbstractSocket::ReuseAddressHint),
             QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint }) {
        if (m_broadcastListener->bind(QHostAddress::Any, BroadcastPort, mode)) {
            break;
        }
    }
    m_broadcastListener->setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
    m_broadcastListener->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 1);

    const bool mainBound = isBound(m_discoverySocket);
    const bool listenerBound = isBound(m_broadcastListener);
    // One bound socket is enough to receive: both feed the same slot, and one that failed to bind
    // is left unconnected.
    if (listenerBound) {
        connect(m_broadcastListener, &QUdpSocket::readyRead, this, &LanDiscovery::onReadyRead,
            Qt::UniqueConnection);
    }
    if (mainBound) {
        connect(m_discoverySocket, &QUdpSocket::readyRead, this, &LanDiscovery::onReadyRead, Qt::UniqueConnection);
    }
    if (mainBound && listenerBound) {
        qDebug() << "[NetworkManager] OPTIMAL: Both main and broadcast sockets bound successfully";
    } else if (mainBound) {
        qWarning() << "[NetworkManager] WARNING: Could not bind broadcast listener to port" << BroadcastPort
                   << m_broadcastListener->errorString();
        qWarning() << "[NetworkManager] LIMITED: Only main socket bound - may miss some broadcasts";
    } else if (!listenerBound) {
        qCritical() << "[NetworkManager] CRITICAL: No UDP sockets bound - discovery disabled";
    }
    // The backoff is cleared before the first delay is asked for, so no earlier quiet time can
    // lengthen it.
    resetDiscoveryBackoff();
    scheduleNextDiscovery(true);
}

quint16 LanDiscovery::socketPort() const
{
    return isBound(m_discoverySocket) ? m_discoverySocket->localPort() : 0;
}

quint16 LanDiscovery::listenerPort() const
{
    return isBound(m_broadcastListener) ? m_broadcastListener->localPort() : 0;
}

// A send hook replaces the sockets altogether. A negative result means not sent, which
// sendPeerDiscovery() tests before it counts an address.
qint64 LanDiscovery::sendTo(const QByteArray& datagram, const QHostAddress& address, quint16 port)
{
    if (m_hooks.send) {
        return m_hooks.send(datagram, address, port);
    }
    if (!isBound(m_discoverySocket)) {
        return -1;
    }
    return m_discoverySocket->writeDatagram(datagram, address, port);
}

// ---- the datagrams ----

QByteArray LanDiscovery::buildDatagram(bool response) const
{
    // Asked anew for each datagram, so a changed name, port or overlay shows in the next one;
    // without the hook the defaults of Self are used.
    const Self self = m_hooks.self ? m_hooks.self() : Self();
    QJsonObject message {
        { QStringLiteral("type"), response ? QStringLiteral("discovery_response") : QStringLiteral("peer_discovery") },
        { QStringLiteral("userId"), self.userId },
        { QStringLiteral("username"), self.username },
        { QStringLiteral("port"), int(self.serverPort) },
        { QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch() },
        { QStringLiteral("buildTrack"), self.buildTrack },
        { QStringLiteral("overlayEnabled"), self.overlayEnabled },
        { QStringLiteral("overlayAvailable"), self.overlayAvailable },
    };
    if (!self.deviceId.isEmpty()) {
        message.insert(QStringLiteral("deviceId"), self.deviceId);
    }
    if (!self.overlayAddresses.isEmpty()) {
        message.insert(QStringLiteral("overlayAddresses"), QJsonArray::fromStringList(self.overlayAddresses));
    }
    // A request names the main socket's UDP port so that receivers can later send to it directly;
    // a response carries isResponse instead. The port is 0 while that socket is not bound, and a
    // peer cached with 0 gets no direct sends.
    if (response) {
        message.insert(QStringLiteral("isResponse"), true);
    } else {
        message.insert(QStringLiteral("udpPort"), int(socketPort()));
    }
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

// Drops empty entries, entries that are not strings and repeats, and keeps the order: ["a", "", 7,
// "a", "b"] gives a, b. A missing key gives an empty list.
QStringList LanDiscovery::overlayList(const QJsonObject& message)
{
    QStringList addresses;
    const QJsonArray values = message.value(QLatin1String("overlayAddresses")).toArray();
    for (const QJsonValue& value : values) {
        const QString address = value.toString();
        if (!address.isEmpty() && !addresses.contains(address)) {
            addresses.append(address);
        }
    }
    return addresses;
}

// An empty device id on either side never matches, so two nodes of one user that send no ids count
// as different devices.
bool LanDiscovery::isSameDevice(const QString& userId, const QString& deviceId) const
{
    const Self self = m_hooks.self ? m_hooks.self() : Self();
    return userId == self.userId && !deviceId.isEmpty() && !self.deviceId.isEmpty() && deviceId == self.deviceId;
}

// An address of this computer is not enough, since another node may run on it: the port must be
// one of ours too. With server port 5000, a local address naming 5000 is this node, and one naming
// 5001 is not unless a UDP socket here holds 5001. Port 0 cannot tell nodes apart and counts as
// ours.
bool LanDiscovery::isLocalEndpoint(const QString& ip, quint16 port) const
{
    if (!m_localNetworks->isLocalAddress(QHostAddress(ip))) {
        return false;
    }
    const quint16 serverPort = m_hooks.self ? m_hooks.self().serverPort : 0;
    return port == 0 || port == serverPort || port == socketPort() || port == listenerPort();
}

// ---- a pass ----

void LanDiscovery::sendPeerDiscovery()
{
    if (!isActive()) {
        return;
    }
    // No further pass is scheduled here. Once local mode is on again, a call such as
    // setAutoDiscoveryEnabled(true) or triggerManualDiscovery() has to start the timer.
    if (m_hooks.localModeOn && !m_hooks.localModeOn()) {
        qDebug() << "[NetworkManager] Local discovery disabled for current mode; skipping broadcast";
        m_discoveryTimer.stop();
        return;
    }
    if (m_discoveryInProgress) {
        if (verbose()) {
            qDebug() << "[NetworkManager] Discovery already in progress, skipping";
        }
        scheduleNextDiscovery(false);
        return;
    }
    // Held for the length of one pass, so that a pass started from inside another, for instance by
    // a hook, sends nothing. Each way out below has to clear it, or no later pass would run.
    m_discoveryInProgress = true;
    const Self self = m_hooks.self ? m_hooks.self() : Self();
    // Without a server port peers would have nothing to connect to. The pass is put off rather
    // than dropped: the timer is set again, and the next one looks anew.
    if (self.serverPort == 0 || (!m_discoverySocket && !m_hooks.send)) {
        qDebug() << (self.serverPort == 0 ? "[NetworkManager] Cannot send discovery - server port is 0"
                                          : "[NetworkManager] UDP discovery socket is null!");
        m_discoveryInProgress = false;
        scheduleNextDiscovery(false);
        return;
    }
    const QByteArray datagram = buildDatagram(false);
    if (verbose()) {
        qDebug().noquote() << "[NetworkManager] Discovery payload:" << datagram;
    }
    // Addresses may have changed since the last pass.
    m_localNetworks->invalidate();
    // When nothing can be sent the walk still goes on, because it also clears old and own entries
    // out of the cache.
    const bool canSend = m_hooks.send || isBound(m_discoverySocket);
    const qint64 now = m_schedule.now();
    int sent = 0;
    // erase() returns the entry after the removed one, so only the path that keeps an entry
    // advances the iterator.
    for (auto it = m_udpPeerCache.begin(); it != m_udpPeerCache.end();) {
        if (now - it->lastSeen > PeerLifetimeMs) {
            qDebug() << "[NetworkManager] Removing stale UDP peer:" << loggableText(it.key());
            it = m_udpPeerCache.erase(it);
            continue;
        }
        // Tested in every pass, not just on arrival: this computer may since have taken over the
        // address of a cached peer, and would then send to itself.
        if (isLocalEndpoint(it->address, it->port) || isLocalEndpoint(it->address, it->udpPort)) {
            qDebug() << "[NetworkManager] Removing self-referential UDP peer cache entry for" << it->address;
            it = m_udpPeerCache.erase(it);
            continue;
        }
        if (canSend && it->udpPort != 0 && sendTo(datagram, QHostAddress(it->address), it->udpPort) >= 0) {
            ++sent;
            qDebug() << "[NetworkManager] Sent direct discovery to" << loggableText(it->username) << "at"
                     << it->address << ":" << it->udpPort;
        }
        ++it;
    }
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : interfaces) {
        const auto flags = networkInterface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            // IPv6 has no broadcast, and an entry without a broadcast address, as on a
            // point-to-point link, offers nothing to send to.
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol || entry.broadcast().isNull()) {
                continue;
            }
            if (canSend && sendTo(datagram, entry.broadcast(), BroadcastPort) >= 0) {
                ++sent;
                qDebug() << "[NetworkManager] Broadcasting to:" << entry.broadcast().toString()
                         << "on interface:" << networkInterface.name();
            }
        }
    }
    qDebug() << "[NetworkManager] Sent discovery to" << sent << "addresses";
    m_discoveryInProgress = false;
    // Comes before scheduling, so that an interval lengthened by silence can already count for the
    // next delay.
    applyDiscoveryQuietPenalty();
    scheduleNextDiscovery(false);
}

// ---- receiving ----

void LanDiscovery::onReadyRead()
{
    // sender() is set only while a signal is being delivered, so a direct call ends here with the
    // warning; readDatagrams() takes the socket as an argument instead.
    auto* socket = qobject_cast<QUdpSocket*>(sender());
    if (!socket) {
        qWarning() << "[NetworkManager] handleDiscoveryDataReceived called but sender is not a UDP socket";
        return;
    }
    readDatagrams(socket);
}

int LanDiscovery::readDatagrams(QUdpSocket* socket)
{
    const char* label = socket == m_discoverySocket ? "main" : "broadcast";
    int count = 0;
    // Bounded so that a steady stream of datagrams cannot hold the event loop. Invalid and empty
    // ones count towards the limit too, as the count goes up before they are skipped.
    while (count < DatagramsPerSignal) {
        if (!socket->hasPendingDatagrams()) {
            if (count == 0) {
                qDebug() << "[NetworkManager] No pending UDP datagrams found on" << label << "socket";
                return 0;
            }
            break;
        }
        ++count;
        // Reads one byte more than is allowed. A longer datagram is cut to that size, which
        // handleDatagram() still recognises as oversized; cut to the exact maximum it would look
        // like a whole text.
        const QNetworkDatagram datagram = socket->receiveDatagram(MaximumDatagramBytes + 1);
        if (!datagram.isValid() || datagram.data().isEmpty()) {
            continue;
        }
        handleDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
    }
    if (verbose()) {
        qDebug() << "[NetworkManager] Processed" << count << "UDP messages on" << label << "socket";
    }
    if (count == DatagramsPerSignal) {
        qWarning() << "[NetworkManager] Hit message processing limit - possible UDP flood or loop detected";
    }
    return count;
}

// Only a peer_discovery is cached, answered and handed on for dialling. A discovery_response just
// counts as activity, so an answer never causes another answer. The peer's address is the one the
// socket reports, never one named in the text.
void LanDiscovery::handleDatagram(const QByteArray& data, const QHostAddress& from, quint16 senderPort)
{
    const QHostAddress sender = plainSender(from);
    // Cheap checks first: who may speak, and how much.
    if (!m_localNetworks->isLanSource(sender)) {
        if (verbose()) {
            qDebug() << "[NetworkManager] Ignoring discovery datagram from outside the local networks:"
                     << sender.toString();
        }
        return;
    }
    if (data.size() > MaximumDatagramBytes) {
        qDebug() << "[NetworkManager] Ignoring oversized discovery datagram from" << sender.toString();
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        qDebug() << "[NetworkManager] Failed to parse UDP discovery JSON:" << error.errorString();
        if (verbose()) {
            qDebug() << "[NetworkManager] Raw data:" << loggableText(QString::fromUtf8(data), 256);
        }
        return;
    }
    // Valid JSON that is not an object gives an empty object here, and its empty type ends at the
    // unknown-type message below.
    const QJsonObject message = document.object();
    const QString type = message.value(QLatin1String("type")).toString();
    const QString userId = message.value(QLatin1String("userId")).toString();
    const QString deviceId = message.value(QLatin1String("deviceId")).toString();
    const QString senderText = sender.toString();

    if (type == QLatin1String("peer_discovery")) {
        const QString username = message.value(QLatin1String("username")).toString();
        const quint16 port = portOf(message, QLatin1String("port"));
        const quint16 udpPort = portOf(message, QLatin1String("udpPort"));
        if (isSameDevice(userId, deviceId)) {
            qDebug() << "[NetworkManager] Ignoring discovery datagram from matching device" << loggableText(deviceId);
            return;
        }
        // This node's own broadcasts can come back through the broadcast listener; either of the
        // two ports is enough to recognise them.
        if (isLocalEndpoint(senderText, port) || isLocalEndpoint(senderText, udpPort)) {
            qDebug() << "[NetworkManager] Ignoring self-originated discovery datagram from" << senderText
                     << "(tcp:" << port << "udp:" << udpPort << ")";
            return;
        }
        // Only now is it someone else's traffic: a node's own echo must not hold the interval down.
        registerDiscoveryActivity(QStringLiteral("udp:%1").arg(type));
        const QStringList overlay = overlayList(message);
        const Self self = m_hooks.self ? m_hooks.self() : Self();
        // Our user id together with any one of our overlay addresses is taken for this node, even
        // when the device id is missing or the sender's address is not known as local. The user id
        // alone is not enough, since the user may have other computers.
        if (userId == self.userId && !overlay.isEmpty()) {
            for (const QString& own : self.overlayAddresses) {
                if (overlay.contains(own)) {
                    qDebug() << "[NetworkManager] Ignoring discovery datagram matching our overlay identity";
                    return;
                }
            }
        }
        UDPPeerInfo info;
        info.userId = userId;
        info.deviceId = deviceId;
        info.username = username;
        info.port = port;
        info.udpPort = udpPort;
        info.address = senderText;
        info.lastSeen = m_schedule.now();
        info.overlayAddresses = overlay;
        info.overlayEnabled = message.value(QLatin1String("overlayEnabled")).toBool();
        info.overlayAvailable = message.value(QLatin1String("overlayAvailable")).toBool();

        const QString key = PeerTable::buildPeerCacheKey(userId, deviceId);
        const auto previous = m_udpPeerCache.constFind(key);
        // Worked out before the insert, which overwrites the earlier time. A repeat, such as one
        // pass arriving both directly and by broadcast, still refreshes the cache but is neither
        // answered nor handed on.
        const bool duplicate
            = previous != m_udpPeerCache.constEnd() && info.lastSeen - previous->lastSeen < DuplicateWindowMs;
        // A peer already cached is always updated; a new one has to fit. In a full cache the
        // entries past PeerLifetimeMs go first. If none does, the new peer is left out of the
        // cache but is still answered and handed on below.
        if (previous == m_udpPeerCache.constEnd() && m_udpPeerCache.size() >= MaximumCachedPeers) {
            // Many senders at once (or one forging ids): keep the peers already heard.
            for (auto it = m_udpPeerCache.begin(); it != m_udpPeerCache.end();) {
                it = info.lastSeen - it->lastSeen > PeerLifetimeMs ? m_udpPeerCache.erase(it) : std::next(it);
            }
        }
        if (previous != m_udpPeerCache.constEnd() || m_udpPeerCache.size() < MaximumCachedPeers) {
            m_udpPeerCache.insert(key, info);
            if (verbose()) {
                qDebug() << "[NetworkManager] Cached UDP peer info for" << loggableText(username)
                         << "- can now send direct messages";
            }
        }
        if (duplicate) {
            if (verbose()) {
                qDebug() << "[NetworkManager] Skipping duplicate discovery processing for" << loggableText(username);
            }
            return;
        }
        if (!message.value(QLatin1String("isResponse")).toBool()) {
            // The answer goes to the port the datagram came from, not to the udpPort it names.
            sendDiscoveryResponse(senderText, senderPort);
        }
        handlePeerDiscovery(message, senderText);
        return;
    }
    if (type == QLatin1String("discovery_response")) {
        const quint16 port = portOf(message, QLatin1String("port"));
        if (isSameDevice(userId, deviceId)) {
            qDebug() << "[NetworkManager] Ignoring discovery response from matching device";
            return;
        }
        if (isLocalEndpoint(senderText, port)) {
            qDebug() << "[NetworkManager] Ignoring self-originated discovery response from" << senderText << "port"
                     << port;
            return;
        }
        registerDiscoveryActivity(QStringLiteral("udp:%1").arg(type));
        qDebug() << "[NetworkManager] Discovery response from"
                 << loggableText(message.value(QLatin1String("username")).toString()) << "at" << senderText;
        return;
    }
    qDebug() << "[NetworkManager] Unknown UDP message type:" << loggableText(type);
}

// Decides whether a peer is new and may be dialled, or known and only refreshed. The type and
// own-device tests repeat those of handleDatagram() because onDiscoveryTimeout() calls this
// without having made them.
void LanDiscovery::handlePeerDiscovery(const QJsonObject& message, const QString& senderAddress)
{
    if (message.value(QLatin1String("type")).toString() != QLatin1String("peer_discovery")) {
        return;
    }
    const QString userId = message.value(QLatin1String("userId")).toString();
    const QString deviceId = message.value(QLatin1String("deviceId")).toString();
    const QString key = PeerTable::buildPeerCacheKey(userId, deviceId);
    if (isSameDevice(userId, deviceId)) {
        qDebug() << "[NetworkManager] Ignoring discovery from same device instance" << loggableText(deviceId);
        return;
    }
    const QString username = message.value(QLatin1String("username")).toString();
    const quint16 port = portOf(message, QLatin1String("port"));
    const QString track = message.value(QLatin1String("buildTrack")).toString();
    if (isLocalEndpoint(senderAddress, port)) {
        qDebug() << "[NetworkManager] Ignoring discovery for local endpoint";
        return;
    }
    // Registered before the build track is compared, so a peer of another track counts as activity
    // although it is never dialled.
    registerDiscoveryActivity(QStringLiteral("peer_discovery:%1").arg(loggableText(key)));
    if (m_hooks.acceptsTrack && !m_hooks.acceptsTrack(track)) {
        const Self self = m_hooks.self ? m_hooks.self() : Self();
        qInfo() << "[NetworkManager] Ignoring peer" << loggableText(username)
                << "from incompatible build track:" << loggableText(track) << "(ours:" << self.buildTrack << ")";
        return;
    }
    const QStringList overlay = overlayList(message);
    const bool overlayEnabled = message.value(QLatin1String("overlayEnabled")).toBool();
    const bool overlayAvailable = message.value(QLatin1String("overlayAvailable")).toBool();
    if (verbose()) {
        qDebug() << "[NetworkManager] Discovered peer:" << loggableText(username) << "(" << loggableText(userId)
                 << ") at" << senderAddress << ":" << port;
    }

    // The hook may answer with another key than the one passed in, and the refresh below then uses
    // that one. An empty answer, or no hook, means the peer is new.
    const QString knownKey = m_hooks.knownPeerKey ? m_hooks.knownPeerKey(key, userId, deviceId) : QString();
    if (knownKey.isEmpty()) {
        const QHostAddress source(senderAddress);
        // mayDial() comes after the other tests because it spends from the dial budget and records
        // the source; a datagram without a user id or port must not use up either.
        if (userId.isEmpty() || port == 0) {
            qDebug() << "[NetworkManager] Not dialling a discovery without a user id or peer port";
        } else if (!m_localNetworks->isLanSource(source)) {
            qDebug() << "[NetworkManager] Not dialling" << senderAddress << ": outside the local networks";
        } else if (!mayDial(source)) {
            if (verbose()) {
                qDebug() << "[NetworkManager] Not dialling" << senderAddress << "again within a minute";
            }
        } else if (m_hooks.dial) {
            qDebug() << "[NetworkManager] Connecting to new peer at" << senderAddress << ":" << port;
            m_hooks.dial(senderAddress, port, key, overlay);
        }
    } else {
        if (verbose()) {
            qDebug() << "[NetworkManager] Peer already known, updating last seen time";
        }
        if (m_hooks.refreshKnownPeer) {
            m_hooks.refreshKnownPeer(knownKey, overlay, overlayEnabled, overlayAvailable);
        }
    }
    // There may be no entry: the cache can have been full, or the call came from
    // onDiscoveryTimeout(), which caches nothing.
    const auto cached = m_udpPeerCache.find(key);
    if (cached != m_udpPeerCache.end()) {
        cached->overlayAddresses = overlay;
        cached->overlayEnabled = overlayEnabled;
        cached->overlayAvailable = overlayAvailable;
    }
}

// Applies three limits: one dial per source in DialHoldOffMs, MaximumDialsPerSecond over all
// sources, and MaximumDialSources remembered addresses. The source is the address without its
// port, so several nodes on one computer share a hold-off. A yes is recorded at once, whether or
// not the connection then succeeds.
bool LanDiscovery::mayDial(const QHostAddress& source)
{
    const QString id = source.toString();
    const qint64 now = m_schedule.now();
    const auto last = m_lastDialBySource.constFind(id);
    if (last != m_lastDialBySource.constEnd() && now - *last < DialHoldOffMs) {
        return false;
    }
    if (!m_dialBudget.take(now, MaximumDialsPerSecond)) {
        return false;
    }
    // Entries past their hold-off refuse nothing any more, so they can go when the table is full.
    // If it stays full the dial is refused, since a source that is not recorded could not be held
    // off next time. The iterator last must not be used after removeIf().
    if (last == m_lastDialBySource.constEnd() && m_lastDialBySource.size() >= MaximumDialSources) {
        m_lastDialBySource.removeIf([now](const QHash<QString, qint64>::iterator it) {
            return now - it.value() >= DialHoldOffMs;
        });
        if (m_lastDialBySource.size() >= MaximumDialSources) {
            return false;
        }
    }
    m_lastDialBySource.insert(id, now);
    return true;
}

// Counts uses in windows that open with a use and last a second. With perSecond 3 and uses at
// 5000, 5100 and 5200, one at 5900 is refused and one at 6000 opens a new window. A clock set back
// opens one too; otherwise a spent budget would stay shut until the clock caught up.
bool LanDiscovery::Budget::take(qint64 now, int perSecond)
{
    if (now - windowStart >= 1000 || now < windowStart) {
        windowStart = now;
        used = 0;
    }
    if (used >= perSecond) {
        return false;
    }
    ++used;
    return true;
}

void LanDiscovery::sendDiscoveryResponse(const QString& address, quint16 port)
{
    if (!m_discoverySocket && !m_hooks.send) {
        qDebug() << "[NetworkManager] Cannot send discovery response - discovery socket is null";
        return;
    }
    const Self self = m_hooks.self ? m_hooks.self() : Self();
    if (self.serverPort == 0) {
        qDebug() << "[NetworkManager] Cannot send discovery response - server port is 0";
        return;
    }
    const QHostAddress target(address);
    if (m_localNetworks->isLocalAddress(target)) {
        if (verbose()) {
            qDebug() << "[NetworkManager] Skipping discovery response to local address";
        }
        return;
    }
    if (target.isNull()) {
        qDebug() << "[NetworkManager] Invalid target address:" << loggableText(address);
        return;
    }
    // Repeats the test made on arrival, so that no answer leaves the local networks whoever calls
    // this.
    if (!m_localNetworks->isLanSource(target)) {
        qDebug() << "[NetworkManager] Not answering" << address << ": outside the local networks";
        return;
    }
    // Taken last, so that only an answer about to be sent uses up the budget.
    if (!m_responseBudget.take(m_schedule.now(), MaximumResponsesPerSecond)) {
        qDebug() << "[NetworkManager] Discovery answers capped for this second; not answering" << address;
        return;
    }
    if (verbose()) {
        qDebug() << "[NetworkManager] Sending discovery response to" << address << ":" << port;
    }
    sendTo(buildDatagram(true), target, port);
}

// Reads what is waiting on the main socket and passes it straight to handlePeerDiscovery(). On
// this path nothing is cached or answered, and a datagram of another type is dropped there, though
// it is still included in the count.
void LanDiscovery::onDiscoveryTimeout()
{
    if (!isBound(m_discoverySocket)) {
        return;
    }
    int count = 0;
    while (m_discoverySocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_discoverySocket->receiveDatagram(MaximumDatagramBytes + 1);
        const QHostAddress sender = plainSender(datagram.senderAddress());
        qDebug() << "[NetworkManager] Received discovery packet from:" << sender.toString()
                 << "port:" << datagram.senderPort();
        if (!m_localNetworks->isLanSource(sender) || datagram.data().size() > MaximumDatagramBytes) {
            continue;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(datagram.data(), &error);
        if (error.error != QJsonParseError::NoError) {
            qDebug() << "[NetworkManager] JSON parse error:" << error.errorString();
            continue;
        }
        qDebug() << "[NetworkManager] Valid JSON received, processing...";
        handlePeerDiscovery(document.object(), sender.toString());
        ++count;
    }
    if (count > 0) {
        qDebug() << "[NetworkManager] Processed" << count << "discovery packets";
    } else {
        qDebug() << "[NetworkManager] No discovery packets received";
    }
}

// Asked for on each datagram, so the setting is read at most once a second and a change can take
// that long to show. The timer is invalid before the first call, which forces the first read.
bool LanDiscovery::verbose()
{
    if (!m_verboseRead.isValid() || m_verboseRead.elapsed() >= 1000) {
        m_verbose = isVerboseLoggingEnabled();
        m_verboseRead.start();
    }
    return m_verbose;
}

// ---- schedule and switches ----

void LanDiscovery::registerDiscoveryActivity(const QString& source)
{
    // registerActivity() has to stay on the left of the &&: behind verbose() it would not run
    // while verbose logging is off, and the interval would never be reset.
    if (m_schedule.registerActivity() && verbose()) {
        qDebug() << "[NetworkManager] Discovery activity from" << source << "- interval reset to"
                 << DiscoverySchedule::DefaultIntervalMs << "ms";
    }
}

// The one place that starts the timer. When discovery is inactive, local mode is off or automatic
// discovery is disabled it stops the timer instead, so callers need not test for these. Starting a
// running timer replaces its delay, so passes do not pile up.
void LanDiscovery::scheduleNextDiscovery(bool immediate)
{
    if (!isActive() || (m_hooks.localModeOn && !m_hooks.localModeOn()) || !m_autoDiscoveryEnabled) {
        m_discoveryTimer.stop();
        return;
    }
    const DiscoverySchedule::Delay delay = m_schedule.nextDelay(immediate);
    m_discoveryTimer.start(delay.delayMs);
    qDebug() << "[NetworkManager] Next discovery scheduled in" << delay.delayMs << "ms (base" << delay.baseMs
             << "jitter" << delay.offsetMs << ")";
}

void LanDiscovery::applyDiscoveryQuietPenalty()
{
    qint64 elapsed = 0;
    if (m_schedule.applyQuietPenalty(&elapsed)) {
        qDebug() << "[NetworkManager] Quiet discovery window detected (" << elapsed << "ms ) - interval increased to"
                 << m_schedule.intervalMs() << "ms";
    }
}

void LanDiscovery::resetDiscoveryBackoff()
{
    m_schedule.reset();
    if (verbose()) {
        qDebug() << "[NetworkManager] Discovery backoff reset";
    }
}

void LanDiscovery::setDiscoveryInterval(int intervalMs)
{
    // When the schedule returns false the running timer is left alone. Otherwise it is set again
    // below, so that the new interval need not wait for the old delay to run out.
    if (!m_schedule.setInterval(intervalMs)) {
        return;
    }
    if (verbose()) {
        qDebug() << "[NetworkManager] Discovery interval changed to" << m_schedule.intervalMs() << "ms";
    }
    if (m_autoDiscoveryEnabled && (!m_hooks.localModeOn || m_hooks.localModeOn())) {
        scheduleNextDiscovery(false);
    }
}

// Turning this off stops only the timer: datagrams are still received and answered, and
// triggerManualDiscovery() still sends.
void LanDiscovery::setAutoDiscoveryEnabled(bool enabled)
{
    m_autoDiscoveryEnabled = enabled;
    if (enabled) {
        scheduleNextDiscovery(true);
    } else {
        m_discoveryTimer.stop();
    }
}

void LanDiscovery::triggerManualDiscovery()
{
    qInfo() << "[NetworkManager] Manual peer discovery triggered";
    // Cancels the waiting automatic pass, which could otherwise follow right after this one.
    m_discoveryTimer.stop();
    sendPeerDiscovery();
    // Asked even when the pass above sent nothing, for instance because local mode is off.
    if (m_hooks.askDiscoveryServer) {
        m_hooks.askDiscoveryServer();
    }
    // sendPeerDiscovery() may have set the timer already; this just replaces the delay. With
    // automatic discovery off the timer stays stopped, and the manual pass remains a single one.
    if (m_autoDiscoveryEnabled && (!m_hooks.localModeOn || m_hooks.localModeOn())) {
        scheduleNextDiscovery(false);
    }
}
