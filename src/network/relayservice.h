#pragma once

#include "network/peermessagebody.h"
#include "network/sessionbinding.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class NetworkEncryption;
class QTcpSocket;

// The peer-hosted relay: a node that cannot reach a peer directly asks one of its connected,
// relay-enabled peers to forward a session between them. It plays all three roles:
//
// - source: asks the candidates one by one; an answer counts only when it comes on the link of
//   the candidate asked, and a candidate that stays silent for CandidateTimeoutMs is passed over;
// - host: forwards "relay_data" between the two links of an admitted session without reading
//   it, takes the requester from the verified link the request came on, and hosts at most
//   MaximumForwardingPairs sessions, each of which must complete its handshake within
//   HandshakeTimeoutMs;
// - endpoint (source or target): runs an X25519 exchange with the far endpoint through the host
//   and seals every message end to end. The far endpoint's "user_info" carries its account
//   key's proof over both session keys, so a host that swaps the exchanged keys is caught; only
//   a verified "user_info" binds the far peer, once per session (at once, or through bindPeer
//   when the proof waits for its account's key), and only then are its messages handed on,
//   attributed to it.
//
// The messages travel inside the ordinary TCP peer links, which the owner (the network manager)
// writes and reads; what it decides is reached through Hooks.
class RelayService : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaximumForwardingPairs = 20;
    static constexpr qint64 AttemptRepeatMs = 60000;
    static constexpr qint64 CandidateTimeoutMs = 15000;
    static constexpr qint64 HandshakeTimeoutMs = 30000;
    // Sessions a far node may start through one host before it has proved who it is.
    static constexpr int MaximumPendingSessionsPerHop = 20;
    static constexpr int MaximumRememberedTargets = 1024;

    struct PendingRelayAttempt
    {
        QString targetPeerId;
        QStringList candidates;
        int nextCandidateIndex = 0;
        qint64 askedAtMs = 0; // when the candidate at nextCandidateIndex - 1 was asked
    };

    struct RelayForwardingPair
    {
        QPointer<QTcpSocket> requesterSocket;
        QPointer<QTcpSocket> targetSocket;
        qint64 lastActivityMs = 0;
        qint64 createdMs = 0;
        bool sealedFromRequester = false;
        bool sealedFromTarget = false;
    };

    struct Hooks
    {
        std::function<QString()> ownUserId;
        std::function<QString()> ownUsername;
        // User ids of connected, relay-enabled peers other than the target, in peer-key order.
        std::function<QStringList(const QString& target)> candidates;
        // The target is in the peer table or being dialled.
        std::function<bool(const QString& target)> isReachable;
        // The connected TCP link of a peer, null when it has none.
        std::function<QTcpSocket*(const QString& peerId)> linkOf;
        // The verified user id of the peer on a link; empty for an unverified link.
        std::function<QString(QTcpSocket* socket)> verifiedPeerOf;
        std::function<bool(QTcpSocket* socket, const QJsonObject& message)> send;
        // The same for a message already written as compact JSON text.
        std::function<bool(QTcpSocket* socket, const QByteArray& text)> sendText;
        // This node's "user_info" for a keyed session, with the proof over its keys.
        std::function<QJsonObject(const NetworkEncryption& cipher)> userInfo;
        // A far peer's "user_info": what the session is bound to.
        std::function<SessionBinding(
            const QJsonObject& userInfo, const NetworkEncryption& cipher, const QString& sessionId)>
            bindIdentity;
        std::function<void(const QString& peerKey, const PeerMessageBody& message)> deliver;
        // The session ended; the owner drops the relay peer bound to it.
        std::function<void(const QString& sessionId, const QString& peerKey)> sessionClosed;
    };

    explicit RelayService(QObject* parent = nullptr);
    ~RelayService() override;

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    // Tests: a host that looks at or alters what it forwards (returns the message to send on).
    using ForwardFilter = std::function<QJsonObject(const QJsonObject& message, bool fromRequester)>;
    void setForwardFilter(ForwardFilter filter) { m_forwardFilter = std::move(filter); }

    bool isHostingEnabled() const { return m_hostingEnabled; }
    // Switching off ends every hosted session. The owner stores the setting and tells peers.
    void setHostingEnabled(bool enabled);

    // Source: looks for a host that can reach target.
    void initiateRelaySession(const QString& targetPeerId);
    void handleRelayConnectRequest(const QJsonObject& message, QTcpSocket* socket);
    void handleRelayConnectAccept(const QJsonObject& message, QTcpSocket* socket);
    void handleRelayConnectReject(const QJsonObject& message, QTcpSocket* socket);
    void handleRelayData(const QJsonObject& message, QTcpSocket* socket);
    // The same for sealed traffic read from its text (see RelayDataText): a host forwards the
    // text as it came, an endpoint opens the blob. False when the text must go through
    // handleRelayData instead (a forward filter is set).
    bool handleRelayDataText(
        const QString& sessionId, QByteArrayView blob, const QByteArray& text, QTcpSocket* socket);
    void handleRelayClose(const QJsonObject& message, QTcpSocket* socket);
    // Seals one peer message for the session; false when it cannot go (not keyed).
    bool sendRelayApplicationMessage(const QString& sessionId, const QJsonObject& message);
    // The same for a message already written as compact JSON text.
    bool sendRelayApplicationText(const QString& sessionId, const QByteArray& text);
    void closeRelaySession(const QString& sessionId, bool notifyHop);
    // Binds the endpoint session whose far peer's identity waited for its account's key to
    // peerKey; false when there is no such session or it is bound already. Such a session still
    // ends when it is not bound within HandshakeTimeoutMs of its start.
    bool bindPeer(const QString& sessionId, const QString& peerKey);
    // A TCP link closed: every hosted session and endpoint session on it ends.
    void cleanupRelaySessionsForSocket(QTcpSocket* socket);
    // Deadlines of attempts, handshakes and hosted sessions; the timer runs it every second
    // while one of them is pending, and sleeps otherwise.
    void expire();
    bool isWatchingExpiries() const { return m_expiryTimer.isActive(); }

    int forwardingPairCount() const { return int(m_pairs.size()); }
    int endpointSessionCount() const { return int(m_sessions.size()); }
    int pendingAttemptCount() const { return int(m_attempts.size()); }
    bool hasPendingAttempt(const QString& sessionId) const { return m_attempts.contains(sessionId); }

private:
    void watchExpiries();
    // An attempt, an unsealed hosted pair or an unbound session: something expire() may end.
    bool hasPendingHandshakes() const;

    struct EndpointSession
    {
        QString hop; // the host's peer id
        QPointer<QTcpSocket> hopSocket;
        std::unique_ptr<NetworkEncryption> cipher;
        bool initiator = false; // this node sent the first key exchange
        bool userInfoSent = false;
        bool identityOffered = false;
        QString peerKey; // the far peer, once its user_info verified
        qint64 createdMs = 0;
    };

    qint64 now() const;
    void tryNextRelayCandidate(const QString& sessionId);
    void initiateRelayKeyExchange(const QString& sessionId);
    void handleRelayKeyExchangeMessage(
        const QJsonObject& payload, const QString& sessionId, QTcpSocket* socket);
    void handleSealedPayload(const QString& sessionId, QByteArrayView blob);
    void sendRelayEnvelope(const QString& sessionId, const QJsonObject& payload);
    void sendUserInfo(const QString& sessionId);
    // The link a hosted session's traffic from one side goes on; null when that side is gone.
    QTcpSocket* otherSide(const QString& sessionId, RelayForwardingPair& pair, QTcpSocket* from, bool sealed);
    void forward(
        const QString& sessionId, RelayForwardingPair& pair, const QJsonObject& message, QTcpSocket* from);
    void endPair(const QString& sessionId, QTcpSocket* notifyExcept);
    int pendingSessionsThrough(QTcpSocket* hopSocket) const;

    Hooks m_hooks;
    bool m_hostingEnabled = false;
    QHash<QString, PendingRelayAttempt> m_attempts;
    QHash<QString, qint64> m_lastRelayAttempt;
    QHash<QString, RelayForwardingPair> m_pairs;
    QHash<QString, std::shared_ptr<EndpointSession>> m_sessions;
    QTimer m_expiryTimer;
    std::function<qint64()> m_clock;
    ForwardFilter m_forwardFilter;
};
