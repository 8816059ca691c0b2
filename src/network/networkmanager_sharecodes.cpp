// Connection share codes: one line of text a user hands to another so the two nodes can find
// each other without the discovery server.
#include "network/connectionsharecode.h"
#include "network/hybridnetworkengine.h"
#include "network/networkmanager.h"
#include "network/overlaycontrol.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>


namespace {

// A whole number from 0 to 65535 read from a JSON member (low 16 bits, as the format keeps).
quint16 portOf(const QJsonObject& object, const char* key)
{
    // A missing member or one that is not a JSON number, such as "4000" in quotes, reads as 0,
    // which the callers take as "no port".
    const double value = object.value(QLatin1String(key)).toDouble(0);
    // The round trip through qint64 rejects fractions: 4000.5 becomes 4000, differs from the
    // original and yields 0. A whole number above 65535 keeps its low 16 bits, so 70000 yields
    // 4464.
    return value == double(qint64(value)) ? quint16(qint64(value) & 0xFFFF) : 0;
}

// Returns false so that a bool method can report and leave in one statement. Callers may pass a
// null error when they don't want the text.
bool fail(QString* error, const QString& text)
{
    if (error) {
        *error = text;
    }
    return false;
}

} // namespace

// An empty string means refusal, and the first check that fails supplies the error text. Nothing
// is written to error on success, so callers should test the returned string.
QString NetworkManager::generateP2PShareCode(QString* error)
{
    if (m_settings.connectionMode == NetworkSettings::LocalOnly) {
        fail(error, tr("Enable Hybrid or P2P mode before sharing connection details."));
        return {};
    }
    if (!m_settings.p2pEnabled) {
        fail(error, tr("Turn on P2P mode in the settings before generating a share code."));
        return {};
    }
    if (m_serverPort == 0) {
        fail(error, tr("The peer server is not listening yet. Try again in a moment."));
        return {};
    }
    // The UDP mesh is optional: a node without a running mesh is reached on its TCP peer port.
    const bool meshActive = m_hybridEngine && m_hybridEngine->isP2PNetworkActive();
    // Both mesh ports stay 0 without a running mesh. The code is still usable then, because
    // serverPort was checked above and the receiver accepts either kind of port.
    const quint16 localMeshPort = meshActive ? m_hybridEngine->getLocalPort() : 0;
    const quint16 publicMeshPort = meshActive ? m_hybridEngine->getPublicPort() : 0;
    const QStringList ipv4 = collectLocalIPv4Addresses();
    // The engine gets the current addresses whenever it exists, even if its mesh is not active.
    if (m_hybridEngine) {
        m_hybridEngine->setPublicAddress(m_publicIP);
        m_hybridEngine->setLocalAddresses(ipv4);
    }

    QJsonObject code;
    code.insert(QStringLiteral("version"), ConnectionShareCode::Version);
    code.insert(QStringLiteral("generatedAt"), QDateTime::currentMSecsSinceEpoch());
    code.insert(QStringLiteral("peerId"), getUserId());
    code.insert(QStringLiteral("username"), getUsername());
    code.insert(QStringLiteral("nodeHash"), getP2PNodeHash());
    // The public port wins and the local one fills in. With public 0 and local 4000, p2pPort is
    // 4000 while publicP2PPort stays 0, so the receiver can still tell that no public port was
    // known.
    code.insert(QStringLiteral("p2pPort"), publicMeshPort != 0 ? publicMeshPort : localMeshPort);
    code.insert(QStringLiteral("publicP2PPort"), publicMeshPort);
    code.insert(QStringLiteral("localP2PPort"), localMeshPort);
    code.insert(QStringLiteral("serverPort"), m_serverPort);
    code.insert(QStringLiteral("connectionMode"), m_settings.connectionMode);
    // The key is left out when the public address is unknown; the reading side gets an empty
    // string for it and goes on with the local addresses.
    if (!m_publicIP.isEmpty()) {
        code.insert(QStringLiteral("publicIP"), m_publicIP);
    }
    code.insert(QStringLiteral("localAddresses"), QJsonArray::fromStringList(ipv4));

    // The overlay addresses and the endpoints on which this node's overlay daemon accepts
    // peerings, per provider.
    if (isOverlayEnabled() && m_overlayManager && m_overlayManager->hasRunningProvider()) {
        // Candidate hosts for the listener endpoints, put together with the public address first,
        // then IPv6, then IPv4.
        QStringList listenerHosts;
        if (!m_publicIP.isEmpty()) {
            listenerHosts.append(m_publicIP);
        }
        listenerHosts += collectLocalIPv6Addresses();
        listenerHosts += ipv4;
        listenerHosts = ManualPeerCache::sanitizeAddressList(listenerHosts);
        QJsonArray entries;
        // Counted for the log line only; it doesn't affect the code that is produced.
        int withEndpoints = 0;
        for (const QString& providerId : m_overlayManager->enabledProviders()) {
            const QStringList addresses = m_overlayManager->addressesForProvider(providerId);
            const QStringList endpoints = m_overlayManager->providerListenerEndpoints(providerId, listenerHosts);
            // One of the two lists is enough to keep a provider. An empty list is then left out of
            // its entry instead of being written as an empty array.
            if (addresses.isEmpty() && endpoints.isEmpty()) {
                continue;
            }
            QJsonObject entry { { QStringLiteral("id"), providerId } };
            if (!addresses.isEmpty()) {
                entry.insert(QStringLiteral("addresses"), QJsonArray::fromStringList(addresses));
            }
            if (!endpoints.isEmpty()) {
                entry.insert(QStringLiteral("listenerEndpoints"), QJsonArray::fromStringList(endpoints));
                ++withEndpoints;
            }
            entries.append(entry);
        }
        if (!entries.isEmpty()) {
            code.insert(QStringLiteral("overlay"), entries);
        }
        qInfo().noquote() << "[NetworkManager][Overlay] Share code generation overlay providers" << entries.size()
                          << "listener buckets" << withEndpoints;
    }
    return ConnectionShareCode::encode(code);
}

// All checks on the code and the settings come before the first change of state, so a refused code
// leaves no trace. True means that the dial was started and the peer recorded, not that a
// connection exists.
bool NetworkManager::connectUsingShareCode(const QString& code, QString* error)
{
    // The decoder receives the error pointer itself, so an empty object is passed on as failure
    // without another message here.
    const QJsonObject object = ConnectionShareCode::decode(code, error);
    if (object.isEmpty()) {
        return false;
    }
    const QString peerId = object.value(QLatin1String("peerId")).toString();
    if (peerId.isEmpty()) {
        return fail(error, tr("The connection code is missing the peer identifier."));
    }
    // The node goes by two identifiers, and a match with either would make it dial itself.
    if (peerId == getUserId() || peerId == getNodeUserId()) {
        return fail(error, tr("That's your own connection code. Share it with someone else or use theirs instead."));
    }
    const quint16 publicMeshPort = portOf(object, "publicP2PPort");
    const quint16 localMeshPort = portOf(object, "localP2PPort");
    // Public port first, then the general one, then the local one. With publicP2PPort 0, p2pPort
    // 4000 and localP2PPort 5000 the result is 4000.
    const quint16 meshPort = publicMeshPort != 0 ? publicMeshPort
        : portOf(object, "p2pPort") != 0         ? portOf(object, "p2pPort")
                                                 : localMeshPort;
    const quint16 serverPort = portOf(object, "serverPort");
    if (meshPort == 0 && serverPort == 0) {
        return fail(error, tr("The connection code did not include a valid P2P port."));
    }

    const QString publicIp = object.value(QLatin1String("publicIP")).toString().trimmed();
    QStringList direct;
    if (!publicIp.isEmpty()) {
        direct.append(publicIp);
    }
    // A missing or non-array member gives an empty loop, and an element that isn't a string adds
    // an empty string, which goes through the sanitizing below with the rest.
    for (const QJsonValue& address : object.value(QLatin1String("localAddresses")).toArray()) {
        direct.append(address.toString());
    }
    direct = ManualPeerCache::sanitizeAddressList(direct);

    // Overlay hints: the addresses (a fallback for the dial) and, per provider, the endpoints
    // to enrol with the local overlay daemon.
    QList<QJsonObject> entries;
    const QJsonValue overlay = object.value(QLatin1String("overlay"));
    // The generator writes an array of entries; a single bare object is accepted as well and
    // handled as a list of one.
    if (overlay.isArray()) {
        for (const QJsonValue& element : overlay.toArray()) {
            if (element.isObject()) {
                entries.append(element.toObject());
            }
        }
    } else if (overlay.isObject()) {
        entries.append(overlay.toObject());
    }
    QStringList overlayAddresses;
    QMap<QString, QStringList> listeners;
    for (const QJsonObject& entry : std::as_const(entries)) {
        if (entry.isEmpty()) {
            continue;
        }
        // The identifier is looked up under "id", then under "provider". If both are absent, the
        // endpoints are filed under an empty key.
        QString providerId = entry.value(QLatin1String("id")).toString();
        if (providerId.isEmpty()) {
            providerId = entry.value(QLatin1String("provider")).toString();
        }
        ConnectionShareCode::collectStrings(entry.value(QLatin1String("addresses")), overlayAddresses);
        QStringList endpoints;
        ConnectionShareCode::collectStrings(entry.value(QLatin1String("listenerEndpoints")), endpoints);
        ConnectionShareCode::collectStrings(entry.value(QLatin1String("peerEndpoints")), endpoints);
        if (endpoints.isEmpty()) {
            continue;
        }
        // Merges with what is already stored, so two entries for the same provider add up instead
        // of the later one replacing the earlier.
        listeners[providerId] = ManualPeerCache::sanitizeAddressList(listeners.value(providerId) + endpoints);
    }
    overlayAddresses = ManualPeerCache::sanitizeAddressList(overlayAddresses);
    qInfo().noquote() << "[NetworkManager][Overlay] Share code parsed for peer" << peerId << "direct addresses:"
                      << direct.size() << "overlay address hints:" << overlayAddresses.size()
                      << "overlay listener hint buckets:" << listeners.size();
    // Listener endpoints don't count here: they serve the overlay daemon, while the dial below
    // needs a direct or overlay address.
    if (direct.isEmpty() && overlayAddresses.isEmpty()) {
        return fail(error, tr("The connection code did not list any reachable addresses."));
    }
    if (m_settings.connectionMode == NetworkSettings::LocalOnly) {
        return fail(error, tr("Enable Hybrid or P2P mode to connect using shared codes."));
    }
    if (!m_settings.p2pEnabled) {
        return fail(error, tr("Enable P2P mode before connecting with a shared code."));
    }
    // The user asks for this peer now: a wait its earlier links earned is not for this dial.
    m_redials.forgetPeer(peerId);
    if (m_hybridEngine && m_hybridEngine->isP2PNetworkActive() && meshPort != 0) {
        m_hybridEngine->setPublicAddress(m_publicIP);
        m_hybridEngine->setLocalAddresses(collectLocalIPv4Addresses());
        P2PPeerInfo info;
        info.peerId = peerId;
        info.username = object.value(QLatin1String("username")).toString();
        info.publicIP = publicIp;
        info.port = meshPort;
        info.publicPort = publicMeshPort;
        info.localPort = localMeshPort;
        info.lastSeen = QDateTime::currentMSecsSinceEpoch();
        info.nodeHash = object.value(QLatin1String("nodeHash")).toString();
        // A rejected peer ends the attempt before the TCP dial, the enrolment and the saved
        // record; the engine is handed error for the reason.
        if (!m_hybridEngine->addManualPeer(info, direct, error)) {
            return false;
        }
    } else if (serverPort == 0) {
        // Both ports being 0 was refused earlier, so this point means that the code offers only a
        // mesh port and the local mesh isn't running.
        return fail(error, tr("Unable to activate the P2P network; connection attempt aborted."));
    }
    // The TCP dial is made in addition to the mesh peer, not instead of it.
    if (serverPort != 0) {
        // Taking first() of the overlay list relies on the earlier check that the two address
        // lists aren't both empty.
        connectToPeer(direct.isEmpty() ? overlayAddresses.first() : direct.first(), serverPort, peerId,
            overlayAddresses);
    }
    enrollOverlayEndpoints(listeners, QStringLiteral("[NetworkManager][Overlay]"));

    // Remembered, so that the node finds the peer again after a restart without any server.
    ManualPeerRecord record;
    record.peerId = peerId;
    record.username = object.value(QLatin1String("username")).toString();
    record.nodeHash = object.value(QLatin1String("nodeHash")).toString();
    record.publicIP = publicIp;
    record.directAddresses = direct;
    record.overlayAddresses = overlayAddresses;
    record.overlayListeners = listeners;
    record.serverPort = serverPort;
    // The three mesh ports are stored separately as the code gave them, not as the single meshPort
    // chosen above, so the record keeps which one was public and which local.
    record.publicP2PPort = publicMeshPort;
    record.localP2PPort = localMeshPort;
    record.fallbackP2PPort = portOf(object, "p2pPort");
    record.autoConnect = true;
    record.lastUpdated = QDateTime::currentMSecsSinceEpoch();
    persistManualPeerRecord(record);
    return true;
}
