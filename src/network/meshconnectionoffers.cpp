/*
 * Brings up a direct TCP session with a peer by making both ends dial. An attempt gossips this
 * node's offer, punches it out as UDP datagrams, then builds an offer in the peer's name and sends
 * it down the path that received offers take: checks, candidate list, notice to the session layer,
 * one dialer. Timed follow-ups repeat the attempt until a session exists or the chain is spent.
 * Three tables keyed by peer id hold the state: time of the last attempt, chains still wanted, and
 * dialers in flight.
 */
#include "meshconnectionoffers.h"

#include "network/meshaddressrules.h"
#include "network/meshtcpsessions.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

namespace {

// IPv4-mapped addresses as plain IPv4: dialers are IPv4 sockets.
QHostAddress plainAddress(const QString& text)
{
    const QHostAddress address(text);
    bool isIPv4 = false;
    const quint32 value = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(value) : address;
}

} // namespace

MeshConnectionOffers::MeshConnectionOffers(MeshTcpSessions* sessions, Host host, QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_host(std::move(host))
{
    // Any session ends the attempts for its peer: this side's dial out as well as the peer's
    // dial in, which may win while this side's own dial still runs.
    connect(m_sessions, &MeshTcpSessions::peerConnected, this,
        [this](const QString& peerId) { forgetAttempts(peerId); });
}

MeshConnectionOffers::~MeshConnectionOffers()
{
    stop();
}

int MeshConnectionOffers::dialerCount() const
{
    // Counted as children, not as entries of the table: a dialer dropped from the table but
    // never deleted would still hold its socket.
    return int(findChildren<MeshTcpDialer*>(QString(), Qt::FindDirectChildrenOnly).size());
}

// Both fresh attempts and the follow-ups of a chain enter here. The cooldown and chain mark are
// set before anything is sent or dialled, so that a session coming up during the call can clear
// them through forgetAttempts.
void MeshConnectionOffers::attemptDirectConnection(const P2PPeerInfo& peer)
{
    if (peer.peerId.isEmpty() || m_sessions->hasSession(peer.peerId) || isHeldBack(peer.peerId)) {
        return;
    }
    qDebug().noquote() << "[BootstrapConnector] Attempting direct connection to" << peer.peerId;
    if (peer.addresses.isEmpty()) {
        qDebug().noquote() << "[BootstrapConnector]" << peer.peerId
                           << "has no contact addresses; deferring direct attempt";
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A peer without an entry reads as 0, which makes elapsed the whole time since the epoch and
    // lets the first attempt through.
    const qint64 elapsed = now - m_lastDirectAttemptAt.value(peer.peerId, 0);
    if (elapsed < CooldownMs) {
        qDebug().noquote() << "[BootstrapConnector] Skipping direct retry for" << peer.peerId << "("
                           << CooldownMs - elapsed << "ms cooldown remaining)";
        return;
    }
    // Once MaxCooldownEntries peers are listed, a new peer is still attempted but gets no entry,
    // which keeps the table bounded.
    if (m_lastDirectAttemptAt.contains(peer.peerId) || m_lastDirectAttemptAt.size() < MaxCooldownEntries) {
        m_lastDirectAttemptAt.insert(peer.peerId, now);
    }
    // The mark is set for as long as the chain runs, so an attempt made by a follow-up does not
    // start a chain of its own.
    if (!m_pendingDirectRetries.contains(peer.peerId)) {
        m_pendingDirectRetries.insert(peer.peerId);
        scheduleDirectConnectionRetry(peer.peerId, FollowUpAttempts);
    }
    const QJsonObject offer = m_host.localOffer();
    m_host.gossipOffer(offer, peer.peerId);

    // Punches: the same offer as datagrams, so each NAT on the way learns the other side.
    QStringList punchList = peer.addresses;
    if (!peer.publicIP.isEmpty() && !punchList.contains(peer.publicIP)) {
        punchList.append(peer.publicIP);
    }
    const QByteArray datagram = QJsonDocument(offer).toJson(QJsonDocument::Compact);
    int punched = 0;
    for (const QString& entry : std::as_const(punchList)) {
        if (entry.isEmpty()) {
            continue;
        }
        // Mapped addresses have to be unwrapped before the private test below, which recognises
        // IPv4 only.
        const QHostAddress address = plainAddress(entry);
        if (address.isNull()) {
            qDebug().noquote() << "[BootstrapConnector] Ignoring invalid contact address" << entry << "for peer"
                               << peer.peerId;
            continue;
        }
        const quint16 port = m_host.targetPort(peer, address);
        if (MeshAddressRules::isPrivateIPv4(address) && !m_host.sharesPrivateSubnet(address)) {
            qWarning().noquote() << "[BootstrapConnector]" << peer.peerId << "is advertising private address"
                                 << entry
                                 << "outside of our local subnets. Skipping direct UDP offer to avoid NAT drop.";
            continue;
        }
        if (port == 0 || !m_host.contactable(address)) {
            continue;
        }
        // Only addresses that passed the checks above are counted: the ninth one ends the loop, so
        // an attempt sends at most 8 times 4 datagrams.
        if (++punched > MaxCandidates) {
            break;
        }
        for (int punch = 0; punch < PunchesPerAddress; ++punch) {
            // Everything is captured by value because the later punches run after this function,
            // and the peer it was given, are gone.
            const auto send = [this, datagram, address, port, punch] {
                if (!m_host.sendDatagram(datagram, address, port)) {
                    qWarning().noquote() << "[BootstrapConnector] Failed to send connection offer to"
                                         << address.toString() + QStringLiteral(":") + QString::number(port);
                } else if (punch == 0) {
                    qDebug().noquote() << "[BootstrapConnector] Sent direct connection offer to"
                                       << address.toString() + QStringLiteral(":") + QString::number(port);
                } else {
                    qDebug().noquote() << "[BootstrapConnector] Sent direct connection punch (" << punch + 1 << "/"
                                       << PunchesPerAddress << ") to"
                                       << address.toString() + QStringLiteral(":") + QString::number(port);
                }
            };
            if (punch == 0) {
                send();
            } else {
                // Punches leave at 0, 150, 300 and 450 ms. With this object as context, a punch
                // still waiting is dropped when the object is destroyed.
                QTimer::singleShot(punch * PunchSpacingMs, this, send);
            }
        }
    }

    // The offer the peer would send, so this side dials at once while the peer dials back.
    if (punchList.isEmpty() && peer.publicPort == 0 && peer.port == 0 && peer.localPort == 0) {
        return;
    }
    // Members that are unset are left out, and candidatesOf reads a missing port as 0 and a
    // missing address as empty, so its fallbacks apply as for a received offer.
    QJsonObject onBehalf { { QStringLiteral("type"), QStringLiteral("connection_offer") },
        { QStringLiteral("peerId"), peer.peerId } };
    if (peer.port != 0) {
        onBehalf.insert(QStringLiteral("port"), peer.port);
    }
    if (peer.publicPort != 0) {
        onBehalf.insert(QStringLiteral("publicPort"), peer.publicPort);
    }
    if (peer.localPort != 0) {
        onBehalf.insert(QStringLiteral("localPort"), peer.localPort);
    }
    if (!peer.publicIP.isEmpty()) {
        onBehalf.insert(QStringLiteral("publicIP"), peer.publicIP);
    }
    if (!peer.addresses.isEmpty()) {
        onBehalf.insert(QStringLiteral("addresses"), QJsonArray::fromStringList(peer.addresses));
    }
    // Empty source and port 0 add no observed endpoint, and received is false so that this node's
    // own attempts do not use up the offer allowance.
    processOffer(onBehalf, peer.peerId, QString(), 0, false);
}

// Runs a chain as a series of single timers, each one setting up the next with remaining lowered
// by one. The peer's entry in m_pendingDirectRetries keeps the chain alive: taking it out makes
// the next timer end the chain quietly.
void MeshConnectionOffers::scheduleDirectConnectionRetry(const QString& peerId, int remaining)
{
    if (remaining <= 0) {
        // The mark goes first, since reportIfAbandoned stays silent while it is set. If a dialer
        // is still running, the report is left to its exhausted signal.
        m_pendingDirectRetries.remove(peerId);
        reportIfAbandoned(peerId);
        return;
    }
    // With three follow-ups the waits are 3000, 4000 and 5000 ms, each plus 0 to 399 ms of jitter
    // that keeps two nodes from retrying in step. The shortest wait exceeds CooldownMs, so the
    // previous follow-up's cooldown has run out by then.
    const int delay = 2000 + (FollowUpAttempts + 1 - remaining) * 1000 + int(QRandomGenerator::global()->bounded(400));
    qDebug().noquote() << "[BootstrapConnector] Scheduling follow-up direct connection attempt #"
                       << FollowUpAttempts + 2 - remaining << "for" << peerId << "in" << delay << "ms";
    QTimer::singleShot(delay, this, [this, peerId, remaining] {
        // The peer is looked up anew when the timer fires, so the follow-up uses the addresses and
        // ports known then, not those of the first attempt.
        const std::optional<P2PPeerInfo> peer = m_host.discoveredPeer(peerId);
        if (!m_pendingDirectRetries.contains(peerId) || !m_host.running() || m_sessions->hasSession(peerId) || !peer) {
            m_pendingDirectRetries.remove(peerId);
            return;
        }
        attemptDirectConnection(*peer);
        scheduleDirectConnectionRetry(peerId, remaining - 1);
    });
}

// Builds the list in order of preference: the endpoint the datagram came from, the public address,
// then the listed addresses. Whatever add refuses is skipped without ending the search.
QList<ConnectionCandidate> MeshConnectionOffers::candidatesOf(
    const QJsonObject& offer, const QString& sourceAddress, quint16 sourcePort) const
{
    // A missing or non-numeric port reads as 0, which means unset in everything below.
    const quint16 publicPort = quint16(offer.value(QLatin1String("publicPort")).toInt());
    const quint16 localPort = quint16(offer.value(QLatin1String("localPort")).toInt());
    const quint16 port = quint16(offer.value(QLatin1String("port")).toInt());
    QList<ConnectionCandidate> candidates;
    const auto add = [&](const QHostAddress& address, quint16 candidatePort) {
        // IPv4 only: dialers share the listener's IPv4 port.
        if (candidatePort == 0 || address.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol
            || candidates.size() >= MaxCandidates) {
            return;
        }
        if (MeshAddressRules::isPrivateIPv4(address) && !m_host.sharesPrivateSubnet(address)) {
            return;
        }
        if (!m_host.contactable(address)) {
            return;
        }
        const ConnectionCandidate candidate { address, candidatePort };
        if (!candidates.contains(candidate)) {
            candidates.append(candidate);
        }
    };
    // With publicPort 40000, localPort 5000 and port 6000, a public address gets 40000 and a
    // private one in a shared block 5000. A private address elsewhere gets 0, which add refuses.
    const auto portFor = [&](const QHostAddress& address) -> quint16 {
        if (address.isNull()) {
            return 0;
        }
        if (MeshAddressRules::isPrivateIPv4(address)) {
            return m_host.sharesPrivateSubnet(address) ? (localPort != 0 ? localPort : port) : 0;
        }
        return publicPort != 0 ? publicPort : port;
    };
    // The observed source port is taken as it is, because a NAT may have mapped it to something
    // other than the ports named in the offer.
    if (!sourceAddress.isEmpty() && sourcePort != 0) {
        add(plainAddress(sourceAddress), sourcePort);
    }
    const QString publicIP = offer.value(QLatin1String("publicIP")).toString();
    if (!publicIP.isEmpty()) {
        const QHostAddress address = plainAddress(publicIP);
        add(address, portFor(address));
    }
    const QJsonArray addresses = offer.value(QLatin1String("addresses")).toArray();
    for (const QJsonValue& value : addresses) {
        // Stops parsing early, so a very long address list costs no more work once eight
        // candidates are found.
        if (candidates.size() >= MaxCandidates) {
            break;
        }
        const QString text = value.toString();
        if (!text.isEmpty()) {
            const QHostAddress address = plainAddress(text);
            add(address, portFor(address));
        }
    }
    return candidates;
}

void MeshConnectionOffers::handleConnectionOffer(
    const QJsonObject& offer, const QString& peerId, const QString& sourceAddress, quint16 sourcePort)
{
    processOffer(offer, peerId, sourceAddress, sourcePort, true);
}

// Common path of received and self-built offers. The cheap refusals come first, then the dialer
// already in flight is dealt with, and only then are candidates worked out and dialled.
void MeshConnectionOffers::processOffer(const QJsonObject& offer, const QString& peerId,
    const QString& sourceAddress, quint16 sourcePort, bool received)
{
    if (!m_host.autoDiscovery() || peerId.isEmpty()) {
        return;
    }
    // Checked again although attemptDirectConnection has done so, since received offers arrive
    // here directly; the connection limit is tested only here.
    if (m_sessions->hasSession(peerId) || m_sessions->sessionCount() >= m_host.maxConnections()
        || isHeldBack(peerId)) {
        return;
    }
    // A received offer counts against its datagram's source, or the originator of its gossip;
    // the offers this node builds for itself are bounded by the cooldown instead.
    if (received && !m_host.allowOffer(sourceAddress.isEmpty() ? peerId : sourceAddress)) {
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (MeshTcpDialer* existing = m_outboundDialers.value(peerId)) {
        if (existing->isDialling()) {
            // A dialer without a start time gets age -1, which is below the limit and so counts as
            // in flight.
            const qint64 age = existing->dialStartedAt() > 0 ? now - existing->dialStartedAt() : -1;
            const qint64 last = existing->lastOfferHandledAt() > 0 ? now - existing->lastOfferHandledAt() : -1;
            // An offer arriving 2500 ms into a dial is only noted on the dialer; from 6000 ms on
            // the old dial is dropped and a new one may start with the new offer's candidates.
            if (age < RestartDialAfterMs) {
                qDebug().noquote() << "[BootstrapConnector] Skipping duplicate connection offer from" << peerId
                                   << "while an outbound TCP attempt is already in-flight (age" << age
                                   << "ms, last offer" << last << "ms ago)";
                existing->noteOfferHandled(now);
                return;
            }
            qDebug().noquote() << "[BootstrapConnector] Restarting outbound TCP attempt for" << peerId
                               << "after timeout (age" << age << "ms)";
        }
        removeDialer(peerId, existing);
    } else {
        // The lookup also gives null when the dialer was deleted elsewhere, as the table holds
        // QPointers; this clears such a dead entry.
        m_outboundDialers.remove(peerId);
    }
    qDebug().noquote() << "[BootstrapConnector] Processing connection offer from" << peerId;
    const QList<ConnectionCandidate> candidates = candidatesOf(offer, sourceAddress, sourcePort);
    if (candidates.isEmpty()) {
        qWarning().noquote() << "[BootstrapConnector] Connection offer from" << peerId
                             << "did not include any reachable addresses.";
        return;
    }
    // The session layer must know which peer to expect at these addresses before the dial starts,
    // as the peer may connect from one of them at any time.
    for (const ConnectionCandidate& candidate : candidates) {
        m_sessions->expectInbound(candidate.address.toString(), peerId);
    }
    if (m_sessions->hasSession(peerId)) {
        return; // a connection waiting for this offer became the session
    }
    dial(peerId, candidates);
}

// Expects that the peer has no live dialer in the table, because insert would replace the entry
// without aborting the old one. processOffer sees to that.
void MeshConnectionOffers::dial(const QString& peerId, const QList<ConnectionCandidate>& candidates)
{
    auto* dialer = new MeshTcpDialer(peerId, candidates, m_host.localPort(), this);
    m_outboundDialers.insert(peerId, dialer);
    // The dialer leaves the table before the socket is handed over, so code that runs on the new
    // session finds no dial in progress. The true marks the session as opened from this side.
    connect(dialer, &MeshTcpDialer::established, this, [this, peerId, dialer](QTcpSocket* socket) {
        removeDialer(peerId, dialer);
        m_sessions->registerSession(peerId, socket, true);
    });
    connect(dialer, &MeshTcpDialer::exhausted, this, [this, peerId, dialer] {
        // Must come before the report, which treats a dialer still in the table as an attempt in
        // progress.
        removeDialer(peerId, dialer);
        reportIfAbandoned(peerId);
    });
    dialer->start();
}

bool MeshConnectionOffers::isHeldBack(const QString& peerId) const
{
    // mayDial is the one callback that may be left empty; the others are called without a check
    // and have to be set.
    if (!m_host.mayDial || m_host.mayDial(peerId)) {
        return false;
    }
    qDebug().noquote() << "[BootstrapConnector] Not dialling" << peerId
                       << "yet: its last links ended as soon as they were introduced";
    return true;
}

void MeshConnectionOffers::removeDialer(const QString& peerId, MeshTcpDialer* dialer)
{
    // The entry is removed only if it still names this dialer, so letting go of an old one cannot
    // drop its successor.
    if (m_outboundDialers.value(peerId) == dialer) {
        m_outboundDialers.remove(peerId);
    }
    if (dialer) {
        // Disconnecting first keeps the abort below from coming back as established or exhausted.
        dialer->disconnect(this);
        if (QTcpSocket* socket = dialer->socket()) {
            socket->abort();
        }
        // Deletion is deferred because this also runs inside the dialer's own signals, where
        // deleting it at once would destroy the sender mid-emit.
        dialer->deleteLater();
    }
}

// Called when a chain is spent and when a dialer runs out of candidates, in either order; the
// earlier call finds the other still active and returns, the later one emits the signal.
void MeshConnectionOffers::reportIfAbandoned(const QString& peerId)
{
    if (m_pendingDirectRetries.contains(peerId) || m_outboundDialers.value(peerId) || m_sessions->hasSession(peerId)) {
        return;
    }
    qWarning().noquote() << "[BootstrapConnector] Gave up on a direct connection to" << peerId
                         << "- no candidate endpoint answered any attempt";
    Q_EMIT directConnectionFailed(peerId);
}

void MeshConnectionOffers::forgetAttempts(const QString& peerId)
{
    // Without this, a session lost within two seconds of the attempt would have to wait out the
    // cooldown before the next one. A running dialer is left alone.
    m_lastDirectAttemptAt.remove(peerId);
    m_pendingDirectRetries.remove(peerId);
}

void MeshConnectionOffers::cleanup(qint64 now, qint64 maxAgeMs)
{
    for (auto it = m_lastDirectAttemptAt.begin(); it != m_lastDirectAttemptAt.end();) {
        if (now - it.value() > maxAgeMs || !m_host.discoveredPeer(it.key())) {
            // Clearing the mark ends the chain at its next timer, so no attempt follows for a peer
            // that was dropped here.
            m_pendingDirectRetries.remove(it.key());
            it = m_lastDirectAttemptAt.erase(it);
        } else {
            ++it;
        }
    }
    // A second pass is needed for chains without a cooldown entry, as happens when the cooldown
    // table was full at the attempt.
    for (auto it = m_pendingDirectRetries.begin(); it != m_pendingDirectRetries.end();) {
        it = m_host.discoveredPeer(*it) ? std::next(it) : m_pendingDirectRetries.erase(it);
    }
}

void MeshConnectionOffers::stop()
{
    // Works on a copy with the table already empty, so removeDialer finds no entry to erase and
    // only aborts and deletes; entries whose dialer is already gone are null and are skipped
    // there.
    const auto dialers = m_outboundDialers;
    m_outboundDialers.clear();
    for (auto it = dialers.cbegin(); it != dialers.cend(); ++it) {
        removeDialer(it.key(), it.value());
    }
    // Follow-up timers may still fire after this, but they find no mark and return. Cooldowns are
    // kept.
    m_pendingDirectRetries.clear();
}
