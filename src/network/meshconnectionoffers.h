#pragma once

#include "network/meshtcpdialer.h"
#include "network/p2ppeerinfo.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class MeshTcpSessions;

// Direct connections between mesh peers, also through NAT, by TCP simultaneous open. The node
// that starts sends a "connection_offer" with its candidate endpoints (as gossip, and as UDP
// punches from the mesh socket to the peer's addresses); then both sides dial each other's
// candidates from their mesh port, so each side's attempt opens the mapping the other needs.
//
// Offers are unauthenticated, so what one can make this node do is bounded: at most
// MaxCandidates endpoints per peer are punched or dialled, offers are rate-limited per source,
// one dialer runs per peer, and the follow-up attempts of a peer are a short fixed chain.
class MeshConnectionOffers : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 CooldownMs = 2000;
    static constexpr int PunchesPerAddress = 4;
    static constexpr int PunchSpacingMs = 150;
    static constexpr int FollowUpAttempts = 3;
    static constexpr int MaxCandidates = 8;
    static constexpr qint64 RestartDialAfterMs = 6000;
    static constexpr int MaxCooldownEntries = 1024;

    // What the mesh lends to this concern.
    struct Host
    {
        // This node's "connection_offer".
        std::function<QJsonObject()> localOffer;
        std::function<void(const QJsonObject& offer, const QString& peerId)> gossipOffer;
        // Sends a datagram from the mesh socket; false when nothing was written.
        std::function<bool(const QByteArray& datagram, const QHostAddress& address, quint16 port)> sendDatagram;
        // Worth contacting from here (not a private address of another network).
        std::function<bool(const QHostAddress& address)> contactable;
        // Whether a private IPv4 address shares one of this node's private blocks.
        std::function<bool(const QHostAddress& address)> sharesPrivateSubnet;
        std::function<quint16(const P2PPeerInfo& peer, const QHostAddress& address)> targetPort;
        std::function<std::optional<P2PPeerInfo>(const QString& peerId)> discoveredPeer;
        // One more offer from this source (datagram address, or gossip originator) is allowed.
        std::function<bool(const QString& source)> allowOffer;
        std::function<bool()> running;
        std::function<bool()> autoDiscovery;
        std::function<quint16()> localPort;
        std::function<int()> maxConnections;
        // Whether the peer may be dialled now (the session layer holds back peers whose links
        // it or they refused at once); absent: always.
        std::function<bool(const QString& peerId)> mayDial;
    };

    MeshConnectionOffers(MeshTcpSessions* sessions, Host host, QObject* parent = nullptr);
    ~MeshConnectionOffers() override;

    void attemptDirectConnection(const P2PPeerInfo& peer);
    void handleConnectionOffer(
        const QJsonObject& offer, const QString& peerId, const QString& sourceAddress, quint16 sourcePort);
    void scheduleDirectConnectionRetry(const QString& peerId, int remaining);

    // The ordered endpoints an offer names, without duplicates, at most MaxCandidates.
    QList<ConnectionCandidate> candidatesOf(
        const QJsonObject& offer, const QString& sourceAddress, quint16 sourcePort) const;

    MeshTcpDialer* dialer(const QString& peerId) const { return m_outboundDialers.value(peerId); }
    // Dialers still alive, those let go of but not yet deleted included.
    int dialerCount() const;
    bool hasPendingRetry(const QString& peerId) const { return m_pendingDirectRetries.contains(peerId); }
    bool hasCooldown(const QString& peerId) const { return m_lastDirectAttemptAt.contains(peerId); }
    // A session came up for the peer: its next loss may start a fresh attempt at once.
    void forgetAttempts(const QString& peerId);
    // Drops cooldowns older than maxAgeMs or of peers no longer known, and their chains.
    void cleanup(qint64 now, qint64 maxAgeMs);
    // The mesh stops: dialers are aborted and deleted, chains end.
    void stop();

Q_SIGNALS:
    // Every attempt of a peer's chain ended without a session: its last dialer ran out of
    // candidates after the follow-ups were spent. The next try comes with the peer's next
    // announcement or offer, or the next maintenance pass.
    void directConnectionFailed(const QString& peerId);

private:
    void processOffer(const QJsonObject& offer, const QString& peerId, const QString& sourceAddress,
        quint16 sourcePort, bool received);
    void dial(const QString& peerId, const QList<ConnectionCandidate>& candidates);
    // Whether the host holds dials to the peer back for now (logged when it does).
    bool isHeldBack(const QString& peerId) const;
    void removeDialer(const QString& peerId, MeshTcpDialer* dialer);
    // Reports the failure once nothing is left to try for the peer.
    void reportIfAbandoned(const QString& peerId);

    MeshTcpSessions* m_sessions;
    Host m_host;
    QHash<QString, qint64> m_lastDirectAttemptAt;
    QSet<QString> m_pendingDirectRetries;
    QHash<QString, QPointer<MeshTcpDialer>> m_outboundDialers;
};
