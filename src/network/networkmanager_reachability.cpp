// Reachability beyond a direct TCP link: discovery-server registration and peer lists, the
// local addresses, the shared UDP socket with hole punching, the peer-hosted relay, and the
// identity of peers reached through a UDP or relay session.
#include "networkmanager.h"

#include "core/loggingutils.h"
#include "network/firewallchecker.h"
#include "network/holepunchcoordinator.h"
#include "network/hybridnetworkengine.h"
#include "network/networkencryption.h"
#include "network/nodeidentity.h"
#include "network/relayservice.h"
#include "network/sessionproof.h"
#include "network/udpreliablesocket.h"
#include "network/udpsessions.h"
#include "network/userinfomessage.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// These values mark the path in SessionPath and PeerInfo and are compared, not just shown.
// bindSessionPeer takes a path whose type is not UdpConnectionType for a relay path.
const QString UdpConnectionType = QStringLiteral("udp-holepunch");
const QString RelayConnectionType = QStringLiteral("relay");

// The addresses of the interfaces that are up, loopback interfaces left out, in the
// platform's order.
QList<QHostAddress> interfaceAddresses()
{
    QList<QHostAddress> addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            // An interface without the loopback flag can still have a loopback address assigned,
            // so the addresses are tested as well.
            if (!entry.ip().isLoopback()) {
                addresses.append(entry.ip());
            }
        }
    }
    return addresses;
}

} // namespace

// Builds the UDP sessions, the hole punching and the relay, and ties them to the peer table
// through hooks. The order matters: the coordinator is given m_udpSessions, and the connections at
// the end need m_holePunch and an existing m_discoveryClient. It is meant to run once, since a
// second run would replace the services and connect the client's signals again.
void NetworkManager::createReachabilityServices()
{
    m_udpSessions = new UdpSessions(this);
    UdpSessions::Hooks udpHooks;
    // The cipher comes from the session because the proof covers that session's own two public
    // keys. The type announced to the peer, internet-udp-holepunch, differs from the
    // UdpConnectionType that this node files in its own record.
    udpHooks.userInfo = [this](const NetworkEncryption& cipher) {
        return userInfoWithProof(cipher, QStringLiteral("internet-udp-holepunch"));
    };
    udpHooks.bindIdentity = [this](const QJsonObject& info, const NetworkEncryption& cipher,
                                const QHostAddress& address, quint16 port) {
        SessionPath path;
        path.connectionType = UdpConnectionType;
        path.address = address;
        path.port = port;
        return bindSessionPeer(info, cipher, path);
    };
    udpHooks.deliver = [this](const QString& peerKey, const PeerMessageBody& message) {
        deliverFromSession(peerKey, message);
    };
    // The proof goes with its session in any case, but the peer's record goes only if it still
    // describes this very session. If the session on port 5000 ends while the record already shows
    // port 6000 or holds a TCP socket, the record stays and no disconnect is announced.
    udpHooks.sessionEnded = [this](const QString& peerKey, const QHostAddress& address, quint16 port) {
        m_proofs.forget(SessionProofBook::Session::udp(UdpSessions::sessionKey(address, port)));
        const PeerInfo* record = peerKey.isEmpty() ? nullptr : m_peers.find(peerKey);
        // The tolerant comparison lets an IPv4 address match its IPv6-mapped form, which a
        // dual-stack socket may report for the same host.
        if (record && record->connectionType == UdpConnectionType && !record->socket && record->port == port
            && record->address.isEqual(address, QHostAddress::TolerantConversion)) {
            // Removal comes before the signal: the peerDisconnected handler connected at the end
            // of this method tests whether the table is empty. The record pointer must not be used
            // after this line.
            m_peers.remove(peerKey);
            Q_EMIT peerDisconnected(peerKey);
        }
    };
    m_udpSessions->setHooks(udpHooks);
    // Proofs are filed under the session's endpoint. When that changes, a proof still waiting for
    // its account key has to move along, or applyPathProofChange would look for the session under
    // its old id.
    connect(
        m_udpSessions, &UdpSessions::sessionRemapped, this, [this](const QString& from, const QString& to) {
            m_proofs.rename(SessionProofBook::Session::udp(from), SessionProofBook::Session::udp(to));
        });

    m_holePunch = new HolePunchCoordinator(m_udpSessions, this);
    HolePunchCoordinator::Hooks punchHooks;
    punchHooks.peerCount = [this] { return m_peers.size(); };
    punchHooks.poll = [this] {
        if (m_discoveryClient) {
            m_discoveryClient->checkHolePunchRequests(getUserId());
        }
    };
    punchHooks.firstPunch = [this] {
        const quint16 port = m_udpSessions->boundPort();
        qInfo() << "[NetworkManager] Running firewall diagnostics in background (first hole-punch only)...";
        // Only the port is copied: the task touches nothing of the manager.
        (void)QtConcurrent::run([port] {
            qInfo().noquote() << "[NetworkManager] Firewall diagnostics:"
                              << FirewallChecker::getFirewallDiagnostics(port);
        });
    };
    m_holePunch->setHooks(punchHooks);

    m_relay = new RelayService(this);
    m_relay->setHostingEnabled(m_settings.relayHostingEnabled);
    RelayService::Hooks relayHooks;
    relayHooks.ownUserId = [this] { return getUserId(); };
    relayHooks.ownUsername = [this] { return getUsername(); };
    // Lists the accounts that could carry a relay to the target: verified, willing to relay and on
    // an open TCP link. Peers reached by UDP or relay have no socket and drop out, and so does the
    // target itself. An account with two connected computers has two records but is listed once.
    relayHooks.candidates = [this](const QString& target) {
        QStringList candidates;
        for (auto it = m_peers.map().cbegin(); it != m_peers.map().cend(); ++it) {
            if (!it->userId.isEmpty() && it->userId != target && it->relayEnabled && it->verified
                && it->socket && it->socket->state() == QAbstractSocket::ConnectedState
                && !candidates.contains(it->userId)) {
                candidates.append(it->userId);
            }
        }
        return candidates;
    };
    // A dial under way counts as reachable, not only a peer already in the table.
    relayHooks.isReachable = [this](const QString& target) {
        return !m_peers.resolvePeerKey(target).isEmpty() || m_dialer->hasPendingConnectionForPeer(target);
    };
    // A peer that is itself reached through a UDP or relay session has no socket, so the answer
    // for it is null, as it is for a link that is closing.
    relayHooks.linkOf = [this](const QString& peerId) -> QTcpSocket* {
        const PeerInfo* record = m_peers.find(m_peers.resolvePeerKey(peerId));
        return record && record->socket && record->socket->state() == QAbstractSocket::ConnectedState
            ? record->socket.data()
            : nullptr;
    };
    // The socket has to be the one the record holds now. For a second link of the same peer, or
    // for an unverified peer, the answer is an empty string.
    relayHooks.verifiedPeerOf = [this](QTcpSocket* socket) -> QString {
        const PeerInfo record = m_peers.value(senderKeyOf(socket));
        return record.verified && record.socket == socket ? record.userId : QString();
    };
    relayHooks.send
        = [this](QTcpSocket* socket, const QJsonObject& message) { return sendMessage(socket, message); };
    relayHooks.sendText = [this](QTcpSocket* socket, const QByteArray& text) {
        return sendCompactText(socket, text, QStringLiteral("relay_data"));
    };
    relayHooks.userInfo
        = [this](const NetworkEncryption& cipher) { return userInfoWithProof(cipher, RelayConnectionType); };
    relayHooks.bindIdentity
        = [this](const QJsonObject& info, const NetworkEncryption& cipher, const QString& sessionId) {
              SessionPath path;
              path.connectionType = RelayConnectionType;
              // A relayed path has no endpoint of its own, so address and port stay unset and the
              // session id alone identifies it.
              path.relaySessionId = sessionId;
              return bindSessionPeer(info, cipher, path);
          };
    relayHooks.deliver = [this](const QString& peerKey, const PeerMessageBody& message) {
        deliverFromSession(peerKey, message);
    };
    // Works like sessionEnded above, with the session id in place of the endpoint. If the peer has
    // opened a newer relay session or a TCP link meanwhile, closing the old session leaves its
    // record alone.
    relayHooks.sessionClosed = [this](const QString& sessionId, const QString& peerKey) {
        m_proofs.forget(SessionProofBook::Session::relay(sessionId));
        const PeerInfo* record = peerKey.isEmpty() ? nullptr : m_peers.find(peerKey);
        if (record && record->relaySessionId == sessionId && !record->socket) {
            m_peers.remove(peerKey);
            Q_EMIT peerDisconnected(peerKey);
        }
    };
    m_relay->setHooks(relayHooks);

    // The relay messages arrive on TCP links and are passed on together with their socket, which
    // is what the verifiedPeerOf and send hooks work with.
    QObject* owner = &m_builtInHandlers;
    registerMessageHandler(
        QStringLiteral("relay_connect_request"), owner, [this](const PeerMessage& message) {
            m_relay->handleRelayConnectRequest(message.body, message.socket);
        });
    registerMessageHandler(QStringLiteral("relay_connect_accept"), owner, [this](const PeerMessage& message) {
        m_relay->handleRelayConnectAccept(message.body, message.socket);
    });
    registerMessageHandler(QStringLiteral("relay_connect_reject"), owner, [this](const PeerMessage& message) {
        m_relay->handleRelayConnectReject(message.body, message.socket);
    });
    registerMessageHandler(QStringLiteral("relay_data"), owner,
        [this](const PeerMessage& message) { m_relay->handleRelayData(message.body, message.socket); });
    registerMessageHandler(QStringLiteral("relay_close"), owner,
        [this](const PeerMessage& message) { m_relay->handleRelayClose(message.body, message.socket); });

    connect(m_discoveryClient, &DiscoveryServerClient::peersDiscovered, this,
        &NetworkManager::onDiscoveryServerPeersFound);
    connect(m_discoveryClient, &DiscoveryServerClient::error, this,
        [](const QString& message) { qWarning() << "[NetworkManager] Discovery server error:" << message; });
    connect(m_discoveryClient, &DiscoveryServerClient::registered, m_holePunch,
        &HolePunchCoordinator::onRegistered);
    connect(m_discoveryClient, &DiscoveryServerClient::holePunchInitiated, m_holePunch,
        &HolePunchCoordinator::onHolePunchInitiated);
    connect(m_discoveryClient, &DiscoveryServerClient::holePunchRequested, m_holePunch,
        &HolePunchCoordinator::onHolePunchRequested);
    // A node left without peers listens for punches again.
    connect(this, &NetworkManager::peerDisconnected, this, [this] {
        // This holds only if whoever emits peerDisconnected has taken the record out of the table
        // beforehand. Nothing is started while internet use is off or the TCP server is stopped.
        if (m_peers.size() == 0 && m_settings.internetEnabled && m_tcpServer->isListening()) {
            m_holePunch->startPollIfIdle();
        }
    });
}

// ---- the discovery server ----

void NetworkManager::scheduleDiscoveryRegistration()
{
    if (!m_discoveryClient || !m_settings.internetEnabled) {
        return;
    }
    if (!m_registrationTimer) {
        m_registrationTimer = new QTimer(this);
        m_registrationTimer->setSingleShot(true);
        m_registrationTimer->setInterval(RegistrationDebounceMs);
        connect(m_registrationTimer, &QTimer::timeout, this, &NetworkManager::registerWithDiscoveryServer);
    }
    // Starting a running timer sets it back to its full interval, so a burst of calls leads to one
    // registration, RegistrationDebounceMs after the last of them.
    m_registrationTimer->start();
}

// The conditions are tested again because internet use may have been switched off while the timer
// ran.
void NetworkManager::registerWithDiscoveryServer()
{
    if (!m_discoveryClient || !m_settings.internetEnabled || !m_hybridEngine) {
        return;
    }
    qDebug() << "[NetworkManager] Executing debounced registerPeer";
    // A TCP port of 0 tells the server that nothing listens there. The UDP port and the engine's
    // ports are sent separately, so the node can still be announced without a TCP server.
    m_discoveryClient->registerPeer(getUserId(), getUsername(),
        { QStringLiteral("text_sync"), QStringLiteral("pages"), QStringLiteral("streaming") },
        m_udpSessions->boundPort(), m_hybridEngine->getNodeHash(), m_hybridEngine->getPublicPort(),
        m_hybridEngine->getLocalPort(), m_tcpServer->isListening() ? m_serverPort : 0,
        collectLocalIPv4Addresses(), QJsonArray());
}

// Dials the listed peers that are neither connected nor being dialled. A peer that is connected
// but unverified is skipped as well, so this route does not lead to the proving session that
// connectToPeer can open.
void NetworkManager::onDiscoveryServerPeersFound(const QList<DiscoveryServerClient::PeerInfo>& peers)
{
    if (isVerboseLoggingEnabled()) {
        qDebug() << "[NetworkManager] onDiscoveryServerPeersFound - Received" << peers.size()
                 << "peers from discovery server";
    }
    for (const DiscoveryServerClient::PeerInfo& peer : peers) {
        if (isVerboseLoggingEnabled()) {
            qDebug() << "[NetworkManager] Processing peer:" << peer.username << "ID:" << peer.userId
                     << "Public address:" << peer.publicAddress << "Port:" << peer.port;
        }
        // Only the user id is compared, so the account's other computer, which has the same id, is
        // passed over here too.
        if (peer.userId == getUserId()) {
            qDebug() << "[NetworkManager] Skipping self (userId matches)";
            continue;
        }
        if (!m_peers.resolvePeerKey(peer.userId).isEmpty()) {
            qDebug() << "[NetworkManager] Already connected to peer" << peer.username;
            continue;
        }
        if (m_dialer->hasPendingConnectionForPeer(peer.userId)) {
            qDebug() << "[NetworkManager] Connection already pending for peer" << peer.username;
            continue;
        }
        quint16 port = 0;
        // The first port that is not 0 wins, with the TCP server port preferred. With serverPort
        // 0, p2pPort 0, publicP2PPort 47000 and port 5000, the dial goes to 47000.
        for (quint16 candidate : { peer.serverPort, peer.p2pPort, peer.publicP2PPort, peer.port }) {
            if (candidate != 0) {
                port = candidate;
                break;
            }
        }
        // Only a literal address: a server's list must not make the node resolve names.
        if (peer.publicAddress.isEmpty() || QHostAddress(peer.publicAddress).isNull() || port == 0) {
            qWarning() << "[NetworkManager] Invalid peer address or port:" << peer.publicAddress << port;
            continue;
        }
        qDebug() << "[NetworkManager] Attempting connection to discovered peer:" << peer.username << "at"
                 << peer.publicAddress << ":" << port << "(serverPort:" << peer.serverPort << ")";
        // This is a request, not a certain dial: connectToPeer may still decline because of the
        // redial wait or the connection limit. The empty list means the dial is given no overlay
        // addresses to fall back on.
        connectToPeer(peer.publicAddress, port, peer.userId, QStringList());
    }
}

void NetworkManager::logDiscoveryClientStatus() const
{
    qDebug() << "===== DISCOVERY CLIENT DIAGNOSTIC =====";
    qDebug() << "[DiscoveryServerClient] Discovery client pointer:" << m_discoveryClient;
    qDebug() << "[DiscoveryServerClient] Internet enabled:"
             << (m_settings.internetEnabled ? "true" : "false");
    if (m_discoveryClient) {
        qDebug() << "[DiscoveryServerClient] Discovery server URL:" << m_discoveryClient->serverUrl();
        qDebug() << "[DiscoveryServerClient] Server reachable:"
                 << (m_discoveryClient->isServerReachable() ? "true" : "false");
        qDebug() << "[DiscoveryServerClient] Discovered peers:"
                 << m_discoveryClient->discoveredPeers().size();
    } else {
        qWarning() << "[DiscoveryServerClient] DiscoveryServerClient is NULL!";
    }
    qDebug() << "[DiscoveryServerClient] Local user:" << getUsername() << "ID:" << getUserId();
    qDebug() << "[DiscoveryServerClient] Server port:" << m_serverPort;
    qDebug() << "===== END DIAGNOSTIC =====";
}

// Needs m_hybridEngine to exist. The address is handed to the engine, while
// getDiscoveryServerUrlForTrack reads it back from m_discoveryClient.
void NetworkManager::setDiscoveryServer(const QString& url)
{
    m_hybridEngine->setDiscoveryServer(url);
}

QString NetworkManager::getDiscoveryServerUrlForTrack() const
{
    return m_discoveryClient ? m_discoveryClient->serverUrl() : QString();
}

// ---- local addresses ----

QStringList NetworkManager::collectLocalIPv4Addresses()
{
    QStringList addresses;
    const QList<QHostAddress> candidates = interfaceAddresses();
    for (const QHostAddress& ip : candidates) {
        // Link-local IPv4 addresses stay in the list, unlike their IPv6 counterparts below.
        if (ip.protocol() == QAbstractSocket::IPv4Protocol && !addresses.contains(ip.toString())) {
            addresses.append(ip.toString());
        }
    }
    return addresses;
}

QStringList NetworkManager::collectLocalIPv6Addresses()
{
    QStringList addresses;
    const QList<QHostAddress> candidates = interfaceAddresses();
    for (const QHostAddress& ip : candidates) {
        if (ip.protocol() != QAbstractSocket::IPv6Protocol) {
            continue;
        }
        QString text = ip.toString();
        // Link-local addresses are left out because they work only on their own link and need a
        // scope that has a meaning on this computer alone.
        if (text.startsWith(QLatin1String("fe80"), Qt::CaseInsensitive)) {
            continue;
        }
        // A scope suffix such as %eth0 names a local interface and means nothing to another host,
        // so it is cut off. indexOf gives -1 when there is none, and the text then stays whole.
        const qsizetype scope = text.indexOf(QLatin1Char('%'));
        if (scope > 0) {
            text.truncate(scope);
        }
        // The duplicate test has to follow the cut, since two texts that differ only in their
        // scope become equal by it.
        if (!text.isEmpty() && !addresses.contains(text)) {
            addresses.append(text);
        }
    }
    return addresses;
}

bool NetworkManager::isLocalEndpoint(const QString& ip, quint16 port) const
{
    // The address alone does not settle it: two nodes on one computer share their addresses and
    // differ by port. A port of 0 stands for an unknown port, and then the address decides.
    if (!isLocalAddress(ip)) {
        return false;
    }
    // The discovery sockets are this node too: a datagram from one of them is its own echo.
    return port == 0 || port == m_serverPort
        || (m_lanDiscovery && (port == m_lanDiscovery->socketPort() || port == m_lanDiscovery->listenerPort()));
}

// ---- the shared UDP socket and hole punching ----

bool NetworkManager::createSharedUdpSocket()
{
    // The result speaks for the socket only. The firewall check starts once there is a bound port
    // to ask about, and its outcome is logged later without changing what was returned.
    if (!m_udpSessions->createSharedSocket()) {
        return false;
    }
    auto* checker = new FirewallChecker(this);
    connect(
        checker, &FirewallChecker::firewallCheckComplete, this, [checker](bool ok, const QString& message) {
            if (ok) {
                qInfo() << "[NetworkManager] ✅ Firewall check passed:" << message;
            } else {
                qWarning() << "[NetworkManager] ⚠ Firewall check:" << message;
                qWarning()
                    << "[NetworkManager] Allow inbound UDP on the node's port in the host firewall so that"
                    << "peers behind NAT can reach this node.";
            }
            // The checker is the sender of the signal being handled, so it may not be deleted on
            // the spot; deleteLater waits until control is back in the event loop.
            checker->deleteLater();
        });
    checker->checkFirewallAsync(m_udpSessions->boundPort());
    return true;
}

// The discovery client's signals are connected straight to m_holePunch. This method and the next
// offer the same entry points to callers that hold only the manager.
void NetworkManager::onHolePunchInitiated(
    const QString& requestId, const QString& targetAddress, quint16 targetPort)
{
    m_holePunch->onHolePunchInitiated(requestId, targetAddress, targetPort);
}

void NetworkManager::onHolePunchRequested(
    const QString& requestId, const QString& initiatorAddress, quint16 initiatorPort)
{
    m_holePunch->onHolePunchRequested(requestId, initiatorAddress, initiatorPort);
}

// ---- the relay ----

void NetworkManager::setRelayHostingEnabled(bool enabled)
{
    // Both the setting and the service have to agree before the call counts as a repeat, so a
    // service that is out of step with the setting is still brought into line.
    if (enabled == m_settings.relayHostingEnabled && enabled == m_relay->isHostingEnabled()) {
        return;
    }
    m_settings.relayHostingEnabled = enabled;
    m_relay->setHostingEnabled(enabled);
    // Without encryption the choice is not written and lasts only for this run.
    if (isEncryptionEnabled()) {
        m_secureSettings->setSecureValue(QStringLiteral("network/relayHostingEnabled"), enabled);
        m_secureSettings->sync();
    }
    // Peers pick relay hosts by the relayEnabled flag from the user_info they hold, so they have
    // to hear of the change.
    broadcastUserInfoToPeers(QString());
    Q_EMIT relayHostingEnabledChanged(enabled);
}

void NetworkManager::initiateRelaySession(const QString& targetPeerId)
{
    m_relay->initiateRelaySession(targetPeerId);
}

// ---- peers of UDP and relay sessions ----

QJsonObject NetworkManager::userInfoWithProof(
    const NetworkEncryption& cipher, const QString& connectionType) const
{
    QJsonObject payload;
    populateUserInfoPayload(payload, connectionType);
    // The proof is made from the account's key and the public keys of both ends, so it takes an
    // account and a finished key exchange. Without them, or when create() returns nothing, the
    // payload goes out without the member, and the bindSessionPeer of the far end has no proof to
    // bind the session by.
    if (m_identity->hasAccount() && cipher.isReady()) {
        const QJsonObject proof = SessionProof::create(m_identity->accountUserId(), m_identity->accountKey(),
            cipher.getPublicKeyBase64(), cipher.peerPublicKeyBase64());
        if (!proof.isEmpty()) {
            payload.insert(QLatin1String(SessionProof::MemberName), proof);
        }
    }
    return payload;
}

// Decides whether a UDP or relay session may speak for the peer it names. The message has to
// parse, its build track has to fit, and its proof has to verify before fileSessionPeer enters the
// peer in the table. The result is refused, bound with the peer's key, or awaiting, in which case
// applyPathProofChange finishes the work once the account's key is known.
SessionBinding NetworkManager::bindSessionPeer(
    const QJsonObject& message, const NetworkEncryption& cipher, const SessionPath& path)
{
    UserInfoMessage info;
    QString error;
    if (!UserInfoMessage::parse(message, info, error)) {
        qWarning() << "[NetworkManager] Refusing user_info on a" << path.connectionType
                   << "session:" << error;
        return SessionBinding::refused();
    }
    if (!shouldAcceptPeerWithTrack(info.buildTrack)) {
        qWarning() << "[NetworkManager] Rejecting" << path.connectionType << "user_info from" << info.userId
                   << "due to incompatible build track" << info.buildTrack;
        return SessionBinding::refused();
    }
    // Nothing but the session proof tells who is at the far end of a path without a TCP link of
    // this node's own, so only a verified identity is taken; a proof whose account's key the
    // ledger does not hold yet is kept and judged when it arrives, as on a TCP link.
    const SessionProofBook::Session session = path.connectionType == UdpConnectionType
        ? SessionProofBook::Session::udp(UdpSessions::sessionKey(path.address, path.port))
        : SessionProofBook::Session::relay(path.relaySessionId);
    // An empty string stands both for a missing lookup and for a key the ledger does not hold yet;
    // the Waiting case below relies on that.
    const QString accountKey = m_accountKeyLookup ? m_accountKeyLookup(info.userId) : QString();
    // Tells whether introduce() stored the proof. With no account key and kept true, the session
    // waits. With a known key that does not verify the proof, or with nothing stored, there is
    // nothing to wait for and it is refused.
    bool kept = false;
    switch (m_proofs.introduce(session, info, cipher, accountKey, &kept)) {
    case KeptSessionProof::Standing::Verified:
        break;
    case KeptSessionProof::Standing::Waiting:
        // Only a key yet to come is waited for here: on a path without a link of its own, a
        // proof the ledger's key does not verify leaves nothing to tell a peer behind a key
        // replacement from a host that swapped the session keys. Refused, not banned; the
        // peer's own links are judged on their own.
        if (kept && accountKey.isEmpty()) {
            qInfo() << "[NetworkManager] The" << path.connectionType << "session of" << info.userId
                    << "waits for the ledger to hold the key its session proof was signed with";
            // No record is filed and no peerConnected is emitted yet; the peer stays unknown to
            // the table until its proof verifies.
            return SessionBinding::awaiting();
        }
        // Dropping the proof keeps a key that arrives later from reviving a session that is
        // refused now.
        m_proofs.forget(session);
        [[fallthrough]];
    case KeptSessionProof::Standing::Refused:
        qWarning() << "[NetworkManager] Refusing the" << path.connectionType << "session of" << info.userId
                   << ": its user_info carries no session proof that verifies";
        return SessionBinding::refused();
    }
    const QString key = fileSessionPeer(info, path);
    // An empty key means that an open direct link already serves the peer. The identity was
    // proved, but the session is not needed, so its proof is dropped as well.
    if (key.isEmpty()) {
        m_proofs.forget(session);
        return SessionBinding::refused();
    }
    return SessionBinding::bound(key);
}

// Enters the peer under its user id and returns that key, or an empty string if an open TCP link
// takes precedence. It sets verified without testing anything, so it may be called only after the
// proof has verified, as both callers do.
QString NetworkManager::fileSessionPeer(const UserInfoMessage& info, const SessionPath& path)
{
    const QString existingKey = m_peers.resolvePeerKey(info.userId);
    // Only a socket in the connected state counts. A record whose link is closing or gone does not
    // keep the session from taking over.
    if (const PeerInfo* existing = existingKey.isEmpty() ? nullptr : m_peers.find(existingKey);
        existing && existing->socket && existing->socket->state() == QAbstractSocket::ConnectedState) {
        qInfo() << "[NetworkManager] Keeping the direct link to" << info.userId << "- the"
                << path.connectionType << "session is not needed";
        return {};
    }
    const QString key = info.userId;
    const bool existed = m_peers.contains(key);
    PeerInfo record = m_peers.value(key);
    // Remembers whether the peer was announced before. A peer that moves from a relay to a UDP
    // session has its record rewritten, but gets no second peerConnected.
    const bool introduced = existed && !record.username.isEmpty();
    record.peerId = key;
    record.userId = info.userId;
    record.deviceId = info.deviceId;
    record.username = info.username;
    record.displayName = info.displayName;
    record.address = path.address;
    // For UDP this is the port of the session itself, which sessionEnded later compares with the
    // record. A relayed peer has no such port, so the one from its user_info is kept.
    record.port = path.connectionType == UdpConnectionType ? path.port : info.port;
    // The null socket marks the peer as carried by a session; the two session-end hooks remove
    // only records without one.
    record.socket = nullptr;
    record.lastSeen = QDateTime::currentMSecsSinceEpoch();
    record.connectionType = path.connectionType;
    // On a UDP path this is empty and so wipes the id of an earlier relay session. When that old
    // session closes later, its id no longer matches and the record survives.
    record.relaySessionId = path.relaySessionId;
    record.buildTrack = info.buildTrack;
    record.overlayAddresses = info.overlayAddresses;
    record.overlayEnabled = info.overlayEnabled;
    record.overlayAvailable = info.overlayAvailable;
    record.relayEnabled = info.relayEnabled;
    record.verified = true;
    // Must come after the fields above, because connectionKindOf reads the socket, the relay
    // session id, the address and the overlay addresses from the record.
    record.isInternet = connectionKindOf(record) == PeerConnectionKind::Kind::Internet;
    m_peers.insert(key, record);
    qInfo() << "[NetworkManager] Peer" << info.username << "(" << key << ") verified on a"
            << path.connectionType << "session";
    // Emitted after the insert, so that a listener finds the peer in the table.
    if (!introduced) {
        Q_EMIT peerConnected(key, info.username);
    }
    return key;
}

void NetworkManager::deliverFromSession(const QString& peerKey, const PeerMessageBody& message)
{
    // The record may be gone already; the message is then still handed on, only without a new
    // lastSeen.
    if (PeerInfo* record = m_peers.find(peerKey)) {
        record->lastSeen = QDateTime::currentMSecsSinceEpoch();
    }
    // UDP and relay sessions hand on only what opened from their own envelopes.
    processMessageFromPeer(peerKey, message, true);
}

// Finishes what bindSessionPeer left waiting, once the proof has been judged against a key. A
// verified proof files the peer and binds the session to it, any other standing ends the session.
// A path that is not Udp is handled as a relay session, so changes of TCP sessions must not be
// passed in.
void NetworkManager::applyPathProofChange(const SessionProofBook::Change& change)
{
    using Standing = KeptSessionProof::Standing;
    const UserInfoMessage& info = change.userInfo;
    const bool udp = change.session.path == SessionProofBook::Path::Udp;
    const auto end = [&] {
        if (udp) {
            m_udpSessions->closeSession(change.session.id);
        } else {
            m_relay->closeRelaySession(change.session.id, true);
        }
    };
    if (change.standing != Standing::Verified) {
        qWarning() << "[NetworkManager] Ending the" << (udp ? UdpConnectionType : RelayConnectionType)
                   << "session of" << info.userId
                   << ": its session proof does not verify under the key the ledger now holds";
        m_proofs.forget(change.session);
        end();
        return;
    }
    SessionPath path;
    path.connectionType = udp ? UdpConnectionType : RelayConnectionType;
    if (udp) {
        // The UDP session may have ended while its proof was waiting. Then there is nothing to
        // bind or close, and only the proof is left to drop.
        const UdpReliableSocket* session = m_udpSessions->session(change.session.id);
        if (!session) {
            m_proofs.forget(change.session);
            return;
        }
        // Taken from the live session, so the record gets the endpoint in use now, even if it
        // changed during the wait.
        path.address = session->peerAddress();
        path.port = session->peerPort();
    } else {
        path.relaySessionId = change.session.id;
    }
    // Filing goes first because bindPeer needs the key. In bindSessionPeer the session learns its
    // key from the return value; here nobody is waiting for one, so it has to be told. An empty
    // key skips bindPeer, and the session is then closed just as when bindPeer returns false.
    const QString key = fileSessionPeer(info, path);
    const bool bound = !key.isEmpty()
        && (udp ? m_udpSessions->bindPeer(change.session.id, key)
                : m_relay->bindPeer(change.session.id, key));
    if (!bound) {
        m_proofs.forget(change.session);
        end();
    }
}
