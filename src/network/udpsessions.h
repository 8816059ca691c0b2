#pragma once

#include "network/peermessagebody.h"
#include "network/sessionbinding.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class NetworkEncryption;
class QUdpSocket;
class UdpReliableSocket;

// The UDP side of the peer layer: one UDP socket shared by every reliable-UDP session (the
// sessions a hole punch opens), the demultiplexer that hands each datagram to the session of
// its sender, and the message layer of a session: newline-delimited compact JSON, an X25519
// key exchange in clear, then AES-256-GCM envelopes.
//
// A session carries its key exchange and the two nodes' "user_info"; an identity is bound to a
// session only by a "user_info" whose session proof the owner verifies, once per session (at
// once, or later through bindPeer when the proof waits for its account's key), and only then
// are the session's messages handed on, attributed to that peer. After keying, plain
// messages and a second key exchange are refused, and a line that grows past
// MaximumLineBytes without its newline closes the session.
class UdpSessions : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 DefaultPort = 54322;
    static constexpr qsizetype MaximumLineBytes = 1024 * 1024;
    // Sessions at once; a punch beyond it is refused.
    static constexpr int MaximumSessions = 64;

    // What the owner (the network manager) decides and does for the sessions.
    struct Hooks
    {
        // This node's "user_info" for a keyed session, with the proof over the session's keys.
        std::function<QJsonObject(const NetworkEncryption& cipher)> userInfo;
        // A peer's "user_info" on a keyed session: what the session is bound to.
        std::function<SessionBinding(const QJsonObject& userInfo, const NetworkEncryption& cipher,
            const QHostAddress& address, quint16 port)>
            bindIdentity;
        // A message of a bound session.
        std::function<void(const QString& peerKey, const PeerMessageBody& message)> deliver;
        // A session ended; peerKey is empty when none was bound.
        std::function<void(const QString& peerKey, const QHostAddress& address, quint16 port)> sessionEnded;
    };

    explicit UdpSessions(QObject* parent = nullptr);
    ~UdpSessions() override;

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    // The port the shared socket binds (DefaultPort unless set before createSharedSocket).
    void setPort(quint16 port) { m_port = port; }
    quint16 port() const { return m_port; }
    // The port the shared socket is bound to (the configured one before it is).
    quint16 boundPort() const;
    // Datagrams from loopback addresses are dropped (the socket's own test datagram comes from
    // there); tests that run nodes on one machine let them through.
    void setLoopbackDropped(bool dropped) { m_dropLoopback = dropped; }

    // Binds the shared socket exclusively on address; false (logged) when that fails.
    bool createSharedSocket(const QHostAddress& address = QHostAddress::AnyIPv4);
    QUdpSocket* sharedSocket() const { return m_socket; }

    // A session towards address:port (the SYN goes out at once). One already connecting or
    // connected to that endpoint is kept and returned; a stale one is closed and deleted first. Null without
    // a shared socket, for an address that is not an IP address, or at MaximumSessions.
    UdpReliableSocket* openSession(const QString& address, quint16 port);
    UdpReliableSocket* session(const QString& key) const { return m_sessions.value(key); }
    QStringList sessionKeys() const { return m_sessions.keys(); }
    int sessionCount() const { return int(m_sessions.size()); }
    // Datagrams read from the shared socket so far.
    quint64 datagramCount() const { return m_datagramCount; }
    // The peer key bound to the session under key; empty when none.
    QString boundPeer(const QString& key) const;
    // Binds the session under key, whose peer's identity waited for its account's key, to
    // peerKey; false when there is no such session or it is bound already.
    bool bindPeer(const QString& key, const QString& peerKey);
    // Ends the session under key (its peer is told); the owner hears of it through sessionEnded.
    void closeSession(const QString& key);

    void sendMessage(UdpReliableSocket* session, const QJsonObject& message);
    void initiateKeyExchange(UdpReliableSocket* session);
    void handleKeyExchange(const QJsonObject& message, UdpReliableSocket* session);

    // "%1:%2" of the address as IPv4 text (when it is one) and the port.
    static QString sessionKey(const QHostAddress& address, quint16 port);

Q_SIGNALS:
    // A session reached the connected state (both ends then exchange keys).
    void sessionConnected(const QString& key);
    void sessionClosed(const QString& key);
    // The peer of the session under oldKey answers from another port of its address.
    void sessionRemapped(const QString& oldKey, const QString& newKey);

private:
    struct SessionState
    {
        QByteArray buffer;
        std::shared_ptr<NetworkEncryption> cipher;
        QString boundPeer;
        bool identityOffered = false;
    };

    void onSharedSocketReadyRead();
    UdpReliableSocket* adoptRemappedPeer(
        const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort);
    void onSessionConnected();
    void onSessionReadyRead();
    void onSessionDisconnected();
    void onSessionError(const QString& error);
    void handleLine(UdpReliableSocket* session, const QByteArray& line);
    void handleInner(UdpReliableSocket* session, const PeerMessageBody& message);
    void sendUserInfo(UdpReliableSocket* session);
    // Forgets the session, tells the owner and deletes it later.
    void endSession(UdpReliableSocket* session, bool sendFin);
    SessionState& stateOf(UdpReliableSocket* session);

    Hooks m_hooks;
    QUdpSocket* m_socket = nullptr;
    quint16 m_port = DefaultPort;
    bool m_dropLoopback = true;
    QMap<QString, UdpReliableSocket*> m_sessions;
    QHash<UdpReliableSocket*, SessionState> m_states;
    quint64 m_datagramCount = 0;
};
