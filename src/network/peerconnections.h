#pragma once

#include "network/peerconnection.h"

#include <QList>
#include <QString>

#include <memory>
#include <unordered_map>

class QTcpSocket;

// Every open TCP peer connection (the live socket set), with the limits that keep a peer from
// exhausting the node: connections in total and per remote address, and bytes buffered for
// objects that have not ended yet.
class PeerConnections
{
public:
    struct Limits
    {
        int maximumConnections = 128;
        // Leaves room for several nodes behind one NAT address while a single host that opens
        // connections by the hundred cannot crowd everyone else out.
        int maximumPerAddress = 8;
        qint64 maximumBufferedBytes = 256 * 1024 * 1024;
    };

    PeerConnections();
    ~PeerConnections();

    void setLimits(const Limits& limits) { m_limits = limits; }
    const Limits& limits() const { return m_limits; }

    // Why a new connection from that address may not be accepted; empty when it may.
    QString refusalFor(const QHostAddress& address) const;

    PeerConnection* add(QTcpSocket* socket, PeerConnection::Direction direction, qint64 handshakeDeadline);
    PeerConnection* find(const QTcpSocket* socket) const;
    std::unique_ptr<PeerConnection> take(const QTcpSocket* socket);
    bool contains(const QTcpSocket* socket) const { return m_connections.count(socket) > 0; }

    QList<QTcpSocket*> sockets() const;
    QList<PeerConnection*> connections() const;
    int size() const { return int(m_connections.size()); }
    int countFrom(const QHostAddress& address) const;
    qint64 bufferedBytes() const;
    void clear();

private:
    Limits m_limits;
    std::unordered_map<const QTcpSocket*, std::unique_ptr<PeerConnection>> m_connections;
    quint64 m_nextSerial = 1;
};
