#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QTcpSocket;

// One endpoint of a peer to dial.
struct ConnectionCandidate
{
    QHostAddress address;
    quint16 port = 0;

    bool operator==(const ConnectionCandidate& other) const
    {
        return port == other.port && address == other.address;
    }
};

// The outbound attempt of the mesh towards one peer: a TCP socket bound to the mesh port
// (shared with the listener, so the NAT mapping it opens is the one the peer's own dial needs)
// that tries the peer's candidates one after another. Each dial carries a generation, so a
// time-out or an error left over from an earlier dial never ends a later one, and retries after
// "address in use" are capped. The socket stays a child of the dialer until it connects; then
// it is handed over through established() and the dialer lets go of it.
class MeshTcpDialer : public QObject
{
    Q_OBJECT

public:
    static constexpr int ConnectTimeoutMs = 6000;
    static constexpr int AddressInUseRetryMs = 1500;
    static constexpr int MaxAddressInUseRetries = 3;

    MeshTcpDialer(const QString& peerId, const QList<ConnectionCandidate>& candidates, quint16 localPort,
        QObject* parent = nullptr);

    QString peerId() const { return m_peerId; }
    QList<ConnectionCandidate> candidates() const { return m_candidates; }
    // Dials the first candidate.
    void start();
    // Whether a dial is under way (looking up, connecting or bound), and since when.
    bool isDialling() const;
    qint64 dialStartedAt() const { return m_dialStartedAt; }
    qint64 lastOfferHandledAt() const { return m_lastOfferHandledAt; }
    void noteOfferHandled(qint64 now) { m_lastOfferHandledAt = now; }
    int candidateIndex() const { return m_index; }
    // The local port of the current dial; 0 when it dials from a port the system chose.
    quint16 boundTcpPort() const { return m_boundPort; }
    QTcpSocket* socket() const { return m_socket; }

Q_SIGNALS:
    // The socket connected; it no longer belongs to the dialer (parentless, signals of the
    // dialer disconnected): the receiver takes it.
    void established(QTcpSocket* socket);
    // Every candidate failed; the dialer can be deleted.
    void exhausted();

private:
    void dial(int index);
    void dialNextLater();
    void onConnected();
    void onError();
    void bindToMeshPort();
    void onConnectTimeout();

    QString m_peerId;
    QList<ConnectionCandidate> m_candidates;
    quint16 m_localPort = 0;
    QPointer<QTcpSocket> m_socket;
    int m_index = -1;
    quint64 m_generation = 0;
    int m_addressInUseRetries = 0;
    bool m_binding = false;
    // One timer per dialer, restarted by each dial, rather than one timer per dial left
    // pending for its full time-out.
    QTimer m_connectTimer;
    quint64 m_timedGeneration = 0;
    quint16 m_boundPort = 0;
    qint64 m_dialStartedAt = 0;
    qint64 m_lastOfferHandledAt = 0;
};
