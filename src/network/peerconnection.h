#pragma once

#include "network/networkencryption.h"
#include "network/peerframer.h"
#include "network/peerinbox.h"
#include "network/peeroutbox.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

#include <memory>

// What the node holds for one TCP peer connection: its framer, its session cipher, where the
// key exchange stands, the peer-table key it introduced itself under, and the time by which it
// must have done so. The socket itself belongs to the server or the dialler.
class PeerConnection
{
public:
    enum class Direction { Inbound, Outbound };

    // Messages this side may hold back while its own key exchange is under way.
    static constexpr int MaximumHeldMessages = 256;

    PeerConnection(QTcpSocket* socket, quint64 serial, Direction direction, qint64 handshakeDeadline);

    QTcpSocket* socket() const { return m_socket; }
    quint64 serial() const { return m_serial; }
    // The id its rate limits and rejections are counted under.
    QString accountingId() const;
    Direction direction() const { return m_direction; }
    // The remote address as it was when the connection opened (a closed socket forgets it).
    QHostAddress peerAddress() const { return m_peerAddress; }
    // The address in the form bans and per-address limits use (IPv4-mapped addresses as IPv4).
    static QString addressKey(const QHostAddress& address);

    PeerFramer& framer() { return m_framer; }
    const PeerFramer& framer() const { return m_framer; }
    // Frames waiting to be handed on in order, large envelopes being opened off the thread.
    PeerInbox& inbox() { return m_inbox; }
    const PeerInbox& inbox() const { return m_inbox; }
    // Messages waiting to be written in order, large ones being sealed off the thread.
    PeerOutbox& outbox() { return m_outbox; }
    const PeerOutbox& outbox() const { return m_outbox; }
    // The peer hung up while frames still waited: the connection closes once they are handed on.
    bool closesWhenDrained() const { return m_closeWhenDrained; }
    void setCloseWhenDrained() { m_closeWhenDrained = true; }

    NetworkEncryption* cipher() const { return m_cipher.get(); }
    void setCipher(std::unique_ptr<NetworkEncryption> cipher) { m_cipher = std::move(cipher); }
    bool isSessionReady() const { return m_cipher && m_cipher->isReady(); }

    // The peer said in its "key_exchange" that it reads frames of bytes (PeerFramer): sealed
    // messages go to it so once the session is ready.
    bool peerReadsByteFrames() const { return m_peerReadsByteFrames; }
    void setPeerReadsByteFrames(bool reads) { m_peerReadsByteFrames = reads; }
    // How a sealed message goes to the peer.
    PeerMessageCodec::Framing sealedFraming() const
    {
        return m_peerReadsByteFrames ? PeerMessageCodec::Framing::Bytes : PeerMessageCodec::Framing::Envelope;
    }

    // This side sent the first "key_exchange" and waits for the answer.
    bool isAwaitingKeyExchangeAnswer() const { return m_awaitingAnswer; }
    void setAwaitingKeyExchangeAnswer(bool awaiting) { m_awaitingAnswer = awaiting; }

    // Keeps a message until the session is ready, so nothing leaves in the clear on a
    // connection that is about to be encrypted; false when the hold is full.
    bool holdUntilSession(const QJsonObject& message);
    QList<QJsonObject> takeHeldMessages();

    // The peer-table key the connection presented itself under; empty before "user_info".
    QString registeredKey() const { return m_registeredKey; }
    void setRegisteredKey(const QString& key) { m_registeredKey = key; }
    bool isRegistered() const { return !m_registeredKey.isEmpty(); }
    // The peer an outbound connection was dialled for (empty when unknown).
    QString dialledPeerId() const { return m_dialledPeerId; }
    void setDialledPeerId(const QString& peerId) { m_dialledPeerId = peerId; }
    // The account this very connection proved with its session proof; empty when unproven.
    QString provenUserId() const { return m_provenUserId; }
    void setProvenUserId(const QString& userId) { m_provenUserId = userId; }
    // This side has introduced itself with "user_info" on the connection, first at
    // introducedAt() (milliseconds of the clock the caller gave); later introductions (a new
    // name, a login) leave that time.
    bool hasSentUserInfo() const { return m_userInfoSent; }
    qint64 introducedAt() const { return m_introducedAt; }
    void setUserInfoSent(qint64 atMs)
    {
        if (!m_userInfoSent) {
            m_introducedAt = atMs;
        }
        m_userInfoSent = true;
    }

    // Milliseconds since the epoch by which "user_info" must have arrived.
    qint64 handshakeDeadline() const { return m_handshakeDeadline; }
    // The connection opened from an address refused to unproven peers: it is served only once
    // it proves an account, and must do so by the (shorter) deadline given.
    bool mustProveAccount() const { return m_mustProveAccount; }
    void requireAccountProof(qint64 deadline)
    {
        m_mustProveAccount = true;
        m_handshakeDeadline = qMin(m_handshakeDeadline, deadline);
    }
    void accountProved() { m_mustProveAccount = false; }

private:
    QPointer<QTcpSocket> m_socket;
    quint64 m_serial;
    Direction m_direction;
    QHostAddress m_peerAddress;
    PeerFramer m_framer;
    PeerInbox m_inbox;
    PeerOutbox m_outbox;
    bool m_closeWhenDrained = false;
    std::unique_ptr<NetworkEncryption> m_cipher;
    bool m_awaitingAnswer = false;
    bool m_peerReadsByteFrames = false;
    QList<QJsonObject> m_held;
    QString m_registeredKey;
    QString m_provenUserId;
    QString m_dialledPeerId;
    bool m_userInfoSent = false;
    qint64 m_introducedAt = 0;
    qint64 m_handshakeDeadline;
    bool m_mustProveAccount = false;
};
