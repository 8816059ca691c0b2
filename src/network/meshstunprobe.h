#pragma once

#include "network/stunmessage.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QHostInfo;
class QUdpSocket;

// The mesh's side of STUN: asks the configured server which public endpoint the NAT gives the
// mesh socket, and picks out of the datagrams that socket receives the one answer that counts:
// from that server, to the request still outstanding. The server's host name is looked up
// without blocking; the mesh owns the socket and the endpoint it learns.
class MeshStunProbe : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 DefaultServerPort = 19302;
    // Requests in a row left unanswered before the server's name is looked up again.
    static constexpr int UnansweredBeforeLookup = 3;

    explicit MeshStunProbe(QObject* parent = nullptr);

    // Host and port come from the settings "mesh/stunHost" and "mesh/stunPort".
    static QString defaultServerHost();
    void setServer(const QString& host, quint16 port);
    QString serverHost() const { return m_serverHost; }
    quint16 serverPort() const { return m_serverPort; }
    QHostAddress serverAddress() const { return m_serverAddress; }

    // Sends one Binding request from socket. While the server's address is unknown it is
    // looked up first and the request goes out when the answer comes; a failed lookup sends
    // nothing and leaves lastRequestAt() as it was, so the next call tries again.
    void requestPublicMapping(QUdpSocket* socket);
    qint64 lastRequestAt() const { return m_lastRequestAt; }
    bool hasOutstandingRequest() const { return !m_transactionId.isEmpty(); }

    // The mapped endpoints of datagram, in attribute order, when it is the configured server's
    // answer to the outstanding request; that request is then complete. Empty for every other
    // datagram, which changes nothing.
    QList<StunMessage::AddressAttribute> acceptResponse(
        const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort);

Q_SIGNALS:
    // A request left the socket (or failed to); for tests and diagnostics.
    void requestSent(bool sent);

private:
    void onLookedUp(const QHostInfo& info);
    void send();

    QString m_serverHost;
    quint16 m_serverPort = DefaultServerPort;
    QHostAddress m_serverAddress;
    int m_lookupId = -1;
    QPointer<QUdpSocket> m_socket;
    QByteArray m_transactionId;
    qint64 m_lastRequestAt = 0;
    int m_unanswered = 0;
};
