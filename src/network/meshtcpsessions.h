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
// When both sides' dials succeed there are two connections for one peer, and neither end can
// tell from its own side which of them the other end would keep: a simultaneous open is
// dialled by both ends, so "who dialled" reads differently at the two. The mesh therefore
// closes neither: it keeps one as the peer's session, holds the other as a second link, hands
// both to the session layer and leaves the choice to it, which judges once both are proven,
// by what both ends see alike. When one of the two ends the other becomes the session; the
// peer is reported gone only with its last link. Inbound connections nobody can name are
// closed after a grace period (an offer naming their address may still arrive), and both they
// and inbound sessions are capped, as are the links of one peer.
class MeshTcpSessions : public QObject
{
    Q_OBJECT

public:
    static constexpr int UnrecognisedGraceMs = 10000;
    static constexpr int MaxUnrecognisedInbound = 16;
    static constexpr int MaxInboundSessions = 32;
    static constexpr int MaxExpectedAddresses = 512;
    static constexpr int MaxPendingConnections = 16;
    // The session and one more link, while the session layer chooses between them.
    static constexpr int MaxLinksPerPeer = 2;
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

    // Makes socket the session of peerId, or its second link when the peer has a live session
    // already; either way it is handed on (peerConnected). A link beyond MaxLinksPerPeer is
    // closed and false returned. outbound: this node dialled the connection.
    bool registerSession(const QString& peerId, QTcpSocket* socket, bool outbound);
    // The session layer proved that socket speaks for peerId (its user logged in since the
    // mesh named it): the link is filed under that id, as its session or, when the peer has a
    // live session already, as a second link the session layer chooses against.
    void renameSession(QTcpSocket* socket, const QString& peerId);
    QTcpSocket* session(const QString& peerId) const { return m_sessions.value(peerId).data(); }
    // Also true for a bare account id (as a share code names a peer) when a computer of that
    // account holds a session under its full id ("account::device").
    bool hasSession(const QString& peerId) const;
    QMap<QString, QPointer<QTcpSocket>> sessions() const { return m_sessions; }
    int sessionCount() const { return int(m_sessions.size()); }
    QStringList sessionPeerIds() const { return m_sessions.keys(); }
    // The peer's live links: its session and a second link, if any.
    int linkCount(const QString& peerId) const;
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
    // Files socket as a link of peerId: ownership, properties and the signals watched.
    void adopt(const QString& peerId, QTcpSocket* socket, bool outbound);
    // The peer's session ended: its second link, when one is live, takes its place.
    bool promoteSecondLink(const QString& peerId);
    int inboundSessionCount() const;

    QTcpServer* m_server;
    QString m_localPeerId;
    int m_unrecognisedGraceMs = UnrecognisedGraceMs;
    std::function<QString(const QString&)> m_lookup;
    QMap<QString, QPointer<QTcpSocket>> m_sessions;
    QSet<QTcpSocket*> m_outbound;
    QHash<QString, QString> m_expected;
    QSet<QTcpSocket*> m_unrecognised;
    // Second links of peers that have a session, each with its peer id; the session layer
    // closes the one of the two it does not keep.
    QHash<QTcpSocket*, QString> m_secondLinks;
};
