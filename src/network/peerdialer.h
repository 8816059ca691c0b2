#pragma once

#include <QAbstractSocket>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpSocket;
class QTimer;

// Outbound TCP dials to peers. A dial tries the address it was given, then each of the peer's
// overlay addresses once, and always ends: every attempt has a time-out, any socket error moves
// on to the next candidate, and when none is left the dial fails.
class PeerDialer : public QObject
{
    Q_OBJECT

public:
    struct PendingConnectionInfo
    {
        QString peerId;
        QString address;
        quint16 port = 0;
        QStringList overlayCandidates;
        int nextCandidateIndex = 0;
        bool viaOverlay = false;
    };

    // The platform's own connect time-out is about two minutes on Linux.
    static constexpr int DefaultAttemptTimeoutMs = 20000;
    static constexpr int MaximumPendingDials = 64;

    explicit PeerDialer(QObject* parent = nullptr);
    ~PeerDialer() override;

    void setAttemptTimeout(int milliseconds) { m_attemptTimeoutMs = milliseconds; }

    // Starts a dial; false (nothing started) when too many dials are pending already.
    bool dial(
        const QString& address, quint16 port, const QString& peerId, const QStringList& overlayAddresses);
    bool hasPendingConnectionForPeer(const QString& peerId) const;
    // Whether two dial targets (peer keys or bare user ids) name the same peer.
    static bool isSameTarget(const QString& first, const QString& second);
    bool isPending(const QTcpSocket* socket) const { return m_pending.contains(socket); }
    int pendingCount() const { return int(m_pending.size()); }
    // Drops a dial without a signal (its socket is going away).
    void forget(QTcpSocket* socket);

Q_SIGNALS:
    // The socket is connected and now belongs to the receiver (it stays a child of the dialler).
    void dialConnected(QTcpSocket* socket, bool viaOverlay, const QString& peerId);
    // Every candidate failed; the socket is already scheduled for deletion.
    void dialFailed(const QString& peerId, const QString& address, quint16 port);

private:
    void onConnected(QTcpSocket* socket);
    void onAttemptFailed(QTcpSocket* socket, const QString& reason);
    void startAttempt(QTcpSocket* socket, const QString& address, quint16 port);
    void finish(QTcpSocket* socket);

    int m_attemptTimeoutMs = DefaultAttemptTimeoutMs;
    QHash<const QTcpSocket*, PendingConnectionInfo> m_pending;
    QHash<const QTcpSocket*, QTimer*> m_attemptTimers;
};
