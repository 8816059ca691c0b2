// The node's identity and its announcement, build tracks and the settings switches.
#include "networkmanager.h"

#include "core/cryptomanager.h"
#include "network/discoveryserverclient.h"
#include "network/holepunchcoordinator.h"
#include "network/hybridnetworkengine.h"
#include "network/nodeidentity.h"

#include <QDebug>
#include <QJsonArray>
#include <QTcpSocket>

// The id peers are told: it goes into user_info, the mesh id and the internet identity. It can
// change while the node runs, when an account is set or cleared, so code that needs the node's own
// id uses getNodeUserId instead.
QString NetworkManager::getUserId() const
{
    return m_identity->announcedUserId();
}

QString NetworkManager::getNodeUserId() const
{
    return m_identity->userId();
}

QString NetworkManager::getDeviceId() const
{
    return m_identity->deviceId();
}

QString NetworkManager::getUsername() const
{
    return m_identity->username();
}

QString NetworkManager::getDisplayName() const
{
    return m_identity->displayName();
}

QString NetworkManager::generateUserId()
{
    return NodeIdentity::generateUserId();
}

QString NetworkManager::loadOrGeneratePersistentUserId()
{
    return m_identity->loadOrGeneratePersistentUserId();
}

void NetworkManager::loadSavedUsername()
{
    m_identity->loadSavedUsername();
}

void NetworkManager::saveUsername()
{
    m_identity->saveUsername();
}

void NetworkManager::migrateUsernameToSecureStorage()
{
    m_identity->migrateUsernameToSecureStorage();
}

void NetworkManager::migrateUserIdToSecureStorage()
{
    m_identity->migrateUserIdToSecureStorage();
}

bool NetworkManager::initializeUserSecurity()
{
    return m_identity->initializeUserSecurity();
}

// Fills an object the caller owns, which may already hold fields. An empty device id or overlay
// address list removes its key, so a reused object carries no stale value. An empty display name
// or connection type merely adds nothing, and whatever the caller had put there stays.
void NetworkManager::populateUserInfoPayload(QJsonObject& payload, const QString& connectionType) const
{
    payload.insert(QStringLiteral("type"), QStringLiteral("user_info"));
    payload.insert(QStringLiteral("userId"), getUserId());
    if (!getDeviceId().isEmpty()) {
        payload.insert(QStringLiteral("deviceId"), getDeviceId());
    } else {
        payload.remove(QStringLiteral("deviceId"));
    }
    payload.insert(QStringLiteral("username"), getUsername());
    if (!getDisplayName().isEmpty()) {
        payload.insert(QStringLiteral("displayName"), getDisplayName());
    }
    payload.insert(QStringLiteral("port"), int(m_serverPort));
    payload.insert(QStringLiteral("buildTrack"), getCurrentBuildTrack());
    if (!connectionType.isEmpty()) {
        payload.insert(QStringLiteral("connectionType"), connectionType);
    }
    // The setting and the actual state travel as separate fields, so a peer can be told
    // overlayEnabled true and overlayAvailable false at the same time.
    payload.insert(QStringLiteral("overlayEnabled"), m_settings.overlayEnabled);
    payload.insert(QStringLiteral("overlayAvailable"), m_overlayAvailable);
    payload.insert(QStringLiteral("relayEnabled"), m_settings.relayHostingEnabled);
    if (!m_overlayAddresses.isEmpty()) {
        payload.insert(QStringLiteral("overlayAddresses"), QJsonArray::fromStringList(m_overlayAddresses));
    } else {
        payload.remove(QStringLiteral("overlayAddresses"));
    }
    payload.insert(QStringLiteral("logUploadOffer"), isLogUploadOfferEnabled());
}

// Repeats the introduction on the open links after something in it has changed. An empty
// connectionType leaves that field out of what populateUserInfoPayload writes.
void NetworkManager::broadcastUserInfoToPeers(const QString& connectionType)
{
    // The loop walks its own copy of the list, so a send that ends up changing m_connections does
    // not disturb the iteration.
    const QList<QTcpSocket*> sockets = m_connections.sockets();
    for (QTcpSocket* socket : sockets) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            sendUserInfo(socket, connectionType);
        }
    }
}

// Returns false and leaves the current identity untouched when the id is empty or the key pair
// does not validate. True means the account is in place, also when it was already set with the
// same key and nothing had to be announced.
bool NetworkManager::setAccountIdentity(const QString& userId, const ZirovaCrypto::KeyPair& signingKey)
{
    ZirovaCrypto::CryptoManager crypto;
    if (userId.isEmpty() || !crypto.validateKeyPair(signingKey)) {
        qWarning() << "[NetworkManager] Not announcing account" << userId << ": its key pair is not usable";
        return false;
    }
    // Both comparisons must happen before setAccount overwrites the old values. Going from account
    // A to B gives changed; A with key 1 to A with key 2 gives rekeyed; A with the same key gives
    // neither, and no peer is bothered.
    const bool changed = m_identity->accountUserId() != userId;
    // A new key pair of the same account: peers verified this node under the old key and judge
    // it again once their ledgers hold the new one, so every link carries a proof made with it.
    const bool rekeyed = !changed && m_identity->accountKey().publicKey != signingKey.publicKey;
    m_identity->setAccount(userId, signingKey);
    qDebug() << "[NetworkManager] Announcing account" << userId << "to peers";
    if (changed || rekeyed) {
        // Peers that closed this node's links judged the introductions it made before.
        m_redials.clear();
    }
    // A new id alters the mesh id and the discovery entry as well as the introduction. A new key
    // under the same id alters neither of those, so that branch only introduces the node again.
    if (changed) {
        m_hybridEngine->configureMeshIdentity(meshPeerId(), getUsername());
        broadcastUserInfoToPeers(QString());
        // The server lists the node under the id it now announces.
        scheduleDiscoveryRegistration();
    } else if (rekeyed) {
        broadcastUserInfoToPeers(QString());
    }
    return true;
}

void NetworkManager::clearAccountIdentity()
{
    // Without an account there is nothing to undo, and the links are spared a needless
    // introduction.
    if (!m_identity->hasAccount()) {
        return;
    }
    // The account has to go first: meshPeerId and the introduction below read the identity, and
    // would otherwise still carry the account's id.
    m_identity->clearAccount();
    m_redials.clear();
    qDebug() << "[NetworkManager] Account logged out; announcing the node id again";
    m_hybridEngine->configureMeshIdentity(meshPeerId(), getUsername());
    broadcastUserInfoToPeers(QString());
}

// The function is consulted by the lambda that createMessageFamilies installs, so it takes effect
// at the next lookup, and an empty function makes the lookups return an empty key.
void NetworkManager::setAccountKeyLookup(std::function<QString(const QString&)> lookup)
{
    m_accountKeyLookup = std::move(lookup);
}

void NetworkManager::setUsername(const QString& username)
{
    // When the identity reports false nothing is announced, neither to the server nor to the
    // peers.
    if (!m_identity->setUsername(username)) {
        return;
    }
    if (m_settings.internetEnabled) {
        m_hybridEngine->configureInternetIdentity(getUserId(), username, m_serverPort);
        scheduleDiscoveryRegistration();
    }
    broadcastUserInfoToPeers(QString());
}

// Introduces the node again on every call, even for an unchanged name. Unlike setUsername it
// leaves the internet identity and the discovery registration alone.
void NetworkManager::setDisplayName(const QString& displayName)
{
    m_identity->setDisplayName(displayName);
    broadcastUserInfoToPeers(QString());
}

bool NetworkManager::shouldAcceptPeerWithTrack(const QString& peerTrack) const
{
    return m_buildTracks.shouldAcceptPeerWithTrack(peerTrack);
}

void NetworkManager::setTemporaryBuildTrack(const QString& track)
{
    if (!m_buildTracks.setTemporaryTrack(track)) {
        return;
    }
    qInfo() << "[NetworkManager] Temporarily broadcasting as" << track
            << "track (actual:" << m_buildTracks.compiledTrack() << ")";
    // Peers that refused this node's links judged the track it announced before.
    m_redials.clear();
    // The client is given the track before the registration below is scheduled, so the
    // registration finds it in place.
    if (m_discoveryClient && m_settings.internetEnabled) {
        qDebug() << "[NetworkManager] Re-registering with discovery server as" << track << "track...";
        m_discoveryClient->setBuildTrack(track);
    }
    scheduleDiscoveryRegistration();
    sendPeerDiscovery();
}

void NetworkManager::clearTemporaryBuildTrack()
{
    // An empty result means no temporary track was set, so there is nothing to restore or
    // announce.
    const QString previous = m_buildTracks.clearTemporaryTrack();
    if (previous.isEmpty()) {
        return;
    }
    qInfo() << "[NetworkManager] Restored normal track broadcasting:" << m_buildTracks.compiledTrack()
            << "(was temporarily:" << previous << ")";
    m_redials.clear();
    if (m_discoveryClient && m_settings.internetEnabled) {
        qDebug() << "[NetworkManager] Re-registering with discovery server as"
                 << m_buildTracks.compiledTrack() << "track...";
        m_discoveryClient->setBuildTrack(m_buildTracks.compiledTrack());
    }
    scheduleDiscoveryRegistration();
    sendPeerDiscovery();
}

void NetworkManager::loadNetworkSettings()
{
    m_settings.load();
    // Has to follow load, since the engine is handed the value just read.
    m_hybridEngine->setP2PAutoDiscoveryEnabled(m_settings.autoDiscoveryEnabled);
}

void NetworkManager::saveNetworkSettings()
{
    m_settings.save();
}

void NetworkManager::saveOverlaySettings()
{
    m_settings.saveOverlay();
}

// The argument does not decide the outcome: false only adds a log line, and the setting is stored
// as true either way. The connection mode decides whether the mesh runs, so a call with false in
// P2POnly mode still ends in startP2PNetwork.
void NetworkManager::setP2PEnabled(bool enabled)
{
    if (!enabled) {
        qInfo() << "[NetworkManager] Ignoring request to disable P2P mesh in Hybrid mode.";
    }
    // Set before the start below, because startP2PNetwork returns at once while p2pEnabled is
    // false.
    m_settings.p2pEnabled = true;
    m_settings.save();
    if (m_settings.connectionMode == NetworkSettings::LocalOnly
        || m_settings.connectionMode == NetworkSettings::InternetOnly) {
        qDebug() << "[NetworkManager] Stopping P2P network...";
        m_hybridEngine->stopP2PNetwork();
        Q_EMIT p2pStatusChanged(false);
    } else {
        startP2PNetwork();
    }
    attemptManualPeerReconnects();
}

// As with setP2PEnabled, a false argument is logged and the setting is still stored as true, so
// the signal at the end reports true. What varies is whether peers are looked up now: that takes a
// discovery client and a server port other than 0, and without them the hole punch poll is
// stopped.
void NetworkManager::setInternetEnabled(bool enabled)
{
    if (!enabled) {
        qInfo() << "[NetworkManager] Ignoring request to disable Internet connectivity in Hybrid mode.";
    }
    m_settings.internetEnabled = true;
    m_settings.save();
    scheduleDiscoveryRegistration();
    if (m_discoveryClient && m_serverPort != 0) {
        qDebug() << "[NetworkManager] Starting discovery server client...";
        m_discoveryClient->discoverPeers();
        m_holePunch->startPollIfIdle();
    } else if (m_holePunch) {
        m_holePunch->stopPoll();
    }
    // The older presence client stays stopped; connectivity goes through the discovery server.
    m_hybridEngine->stopInternetDiscovery();
    Q_EMIT internetStatusChanged(m_settings.internetEnabled);
}

void NetworkManager::setConnectionMode(ConnectionMode mode)
{
    // Stored before isLocalDiscoveryEnabled is asked, so the answer reflects the new mode. The
    // change is made in memory; nothing in this method saves it.
    m_settings.connectionMode = mode;
    if (m_settings.isLocalDiscoveryEnabled()) {
        resetDiscoveryBackoff();
        scheduleNextDiscovery(true);
    } else {
        m_lanDiscovery->stop();
    }
    // LocalOnly stops both the internet discovery and the mesh, InternetOnly stops the mesh,
    // P2POnly stops the internet discovery and starts the mesh, and other modes just start the
    // mesh. Stops are signalled here directly, while a start is reported by the mesh itself
    // through onP2PNetworkStatus. startP2PNetwork may still decline, when the setting is off or
    // the environment disables the mesh.
    switch (mode) {
    case NetworkSettings::LocalOnly:
        m_hybridEngine->stopInternetDiscovery();
        qDebug() << "[NetworkManager] Stopping P2P network...";
        m_hybridEngine->stopP2PNetwork();
        Q_EMIT p2pStatusChanged(false);
        Q_EMIT internetStatusChanged(false);
        break;
    case NetworkSettings::InternetOnly:
        m_hybridEngine->stopP2PNetwork();
        Q_EMIT p2pStatusChanged(false);
        break;
    case NetworkSettings::P2POnly:
        m_hybridEngine->stopInternetDiscovery();
        Q_EMIT internetStatusChanged(false);
        startP2PNetwork();
        break;
    default:
        startP2PNetwork();
        break;
    }
}

void NetworkManager::setVerboseSocketLogging(bool enabled)
{
    // Returning on an equal value keeps the log to real switches.
    if (m_settings.verboseSocketLogging == enabled) {
        return;
    }
    m_settings.verboseSocketLogging = enabled;
    qInfo() << "[NetworkManager] Verbose socket logging" << (enabled ? "enabled" : "disabled");
}

// A result of 0 also covers the time when there is no engine; getP2PNodeHash answers with an empty
// string in that case.
quint16 NetworkManager::getP2PLocalPort() const
{
    return m_hybridEngine ? m_hybridEngine->getLocalPort() : 0;
}

QString NetworkManager::getP2PNodeHash() const
{
    return m_hybridEngine ? m_hybridEngine->getNodeHash() : QString();
}
