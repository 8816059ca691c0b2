#pragma once

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

class QHostAddress;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

// The mesh's TCP sessions: the listener on the mesh port (shared with the outbound dialers),
// inbound connections and how their peer is recognised, and the one session each peer has.
// A session's peer id is only a hint taken from unauthenticated offers and announcements; the
// peer-session layer proves who is on the other end and drops a link that proves another id.
//
// When both sides' dials succeed there are two connections for one peer. Both nodes keep the
// same one: the connection dialled by the node with the smaller peer id. A peer thus has one
// session at a time, and a session that is replaced is reported as ended before its successor
// is reported. Inbound connections nobody can name are closed after a grace period (an offer
// naming their address may still arrive), and both they and inbound sessions are capped.
class MeshTcpSessions : public QObject
{
    Q_OBJECT

public:
    static constexpr int UnrecognisedGraceMs = 10000;
    static constexpr int MaxUnrecognisedInbound = 16;
    static constexpr int MaxInboundSessions = 32;
    static constexpr int MaxExpectedAddresses = 512;
    static constexpr int MaxPendingConnections = 16;
    // Set on every session's socket: whether this node dialled it.
    static constexpr const char* DialledProperty = "meshDialled";

    explicit MeshTcpSessions(QObject* parent = nullptr);
    ~MeshTcpSessions() override;

    void setLocalPeerId(const QString& peerId) { m_localPeerId = peerId; }
    void setUnrecognisedGraceMs(int milliseconds) { m_unrecognisedGraceMs = milliseconds; }
    // Names the peer that lists an address (the discovered peers); empty when none does.
    void setPeerLookup(std::function<QString(const QString& addressText)> lookup) { m_lookup = std::move(lookup); }

    // Listens with a reusable port: first on preferredPort (when not 0), then on a port the
    // system chooses. Returns the port, 0 when no listener could be started.
    quint16 listen(quint16 preferredPort);
    bool isListening() const;
    quint16 tcpPort() const;
    QTcpServer* server() const { return m_server; }

    // Moves the mesh's UDP socket to port. The socket is closed and bound anew only once a
    // trial bind showed the port free; when the bind still fails it goes back to its old port,
    // so the port the mesh advertises stays the one it reads. *error says why it failed.
    static bool alignDatagramSocket(QUdpSocket* socket, quint16 port, QString* error);

    // An offer said that peerId may connect from this address. Connections from it waiting
    // unrecognised are registered at once.
    void expectInbound(const QString& addressText, const QString& peerId);
    QString expectedPeer(const QString& addressText) const { return m_expected.value(addressText); }
    int expectedCount() const { return int(m_expected.size()); }

    // Makes socket the session of peerId, unless the peer's current session is the connection
    // both sides keep and this one is not: then this one is closed and false returned.
    // outbound: this node dialled the connection.
    bool registerSession(const QString& peerId, QTcpSocket* socket, bool outbound);
    // The session layer proved that socket speaks for peerId (its user logged in since the
    // mesh named it): the session is filed under that id, and when the peer already has
    // another session the two are judged as registerSession judges them. The one not kept is
    // left to the session layer, which lets what was sent on it arrive before closing it.
    void renameSession(QTcpSocket* socket, const QString& peerId);
    QTcpSocket* session(const QString& peerId) const { return m_sessions.value(peerId).data(); }
    bool hasSession(const QString& peerId) const { return m_sessions.contains(peerId); }
    int sessionCount() const { return int(m_sessions.size()); }
    QStringList sessionPeerIds() const { return m_sessions.keys(); }
    int unrecognisedCount() const { return int(m_unrecognised.size()); }

    // Stops listening and closes every session and waiting connection (deleted later).
    void closeAll();

Q_SIGNALS:
    void peerConnected(const QString& peerId, QTcpSocket* socket);
    void peerDisconnected(const QString& peerId);

private:
    void onNewConnection();
    void onDisconnected();
    // The session layer may delete a session's socket: its entry goes, as on a disconnect.
    void onDestroyed(QObject* object);
    void watch(QTcpSocket* socket);
    void release(QTcpSocket* socket);
    QString recognise(QTcpSocket* socket, QStringList* keys) const;
    // Whether a new session dialled as outbound replaces the connected existing one.
    bool replaces(QTcpSocket* existing, bool outbound, const QString& peerId) const;
    int inboundSessionCount() const;

    QTcpServer* m_server;
    QString m_localPeerId;
    int m_unrecognisedGraceMs = UnrecognisedGraceMs;
    std::function<QString(const QString&)> m_lookup;
    QMap<QString, QPointer<QTcpSocket>> m_sessions;
    QSet<QTcpSocket*> m_outbound;
    QHash<QString, QString> m_expected;
    QSet<QTcpSocket*> m_unrecognised;
    // Sessions left to the session layer to close after a rename; deleted once closed.
    QSet<QTcpSocket*> m_superseded;
};
