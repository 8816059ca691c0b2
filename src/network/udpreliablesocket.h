#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;
class QUdpSocket;

// One ordered, acknowledged byte stream over UDP between two endpoints: a three-way handshake
// (which also copes with both ends opening at once, as after a hole punch), numbered segments,
// cumulative acknowledgements, retransmission on an adaptive time-out, keep-alives and FIN/RST.
//
// It either owns and reads a UDP socket of its own, or sends through a socket that many
// sessions share; the shared socket's owner reads every datagram and hands this session's to
// injectReceivedData. Once the peer is known, datagrams from any other endpoint are dropped,
// and FIN and RST count only when they are the next packet in sequence, so a stranger who
// knows the endpoints can neither close nor reset the session.
//
// Signals are emitted synchronously from the call that caused them; a slot that wants to
// delete the socket must use deleteLater.
class UdpReliableSocket : public QObject
{
    Q_OBJECT

public:
    enum PacketType : quint8 {
        SYN = 0,
        SYN_ACK = 1,
        ACK = 2,
        DATA = 3,
        FIN = 4,
        RST = 5,
        KEEPALIVE = 6,
    };

    enum State : int {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2,
        Closing = 3,
        Error = 4,
    };
    Q_ENUM(State)

    struct PacketHeader
    {
        quint8 type = 0;
        quint32 seq = 0;
        quint32 ack = 0;
        quint16 window = 0;
        quint16 length = 0;
        quint32 timestamp = 0;

        static constexpr int Size = 17;
        // Exactly Size bytes, big-endian.
        QByteArray serialize() const;
        // Reads the first Size bytes; false when there are fewer.
        static bool deserialize(const QByteArray& bytes, PacketHeader& out);
    };

    struct SentPacket
    {
        QByteArray datagram;
        qint64 sentTime = 0;
        int retryCount = 0;
        quint32 seq = 0;
    };

    static constexpr int MaximumPayload = 1383;
    static constexpr quint16 AdvertisedWindow = 8;
    static constexpr int MaximumRetransmissions = 10;
    static constexpr int RetransmitIntervalMs = 100;
    static constexpr int KeepaliveIntervalMs = 15000;
    static constexpr int CloseTimeoutMs = 2000;
    static constexpr qint64 MinimumRtoMs = 200;
    static constexpr qint64 MaximumRtoMs = 10000;
    static constexpr qint64 InitialRttMs = 1000;
    // Segments received ahead of a gap that are kept; later ones are dropped and come again
    // with the sender's retransmission.
    static constexpr int MaximumOutOfOrderSegments = 256;

    explicit UdpReliableSocket(QObject* parent = nullptr);
    // Sends through a socket owned elsewhere, which must outlive this session.
    UdpReliableSocket(QUdpSocket* sharedSocket, QObject* parent);
    ~UdpReliableSocket() override;

    void bind(quint16 port);
    void connectToHost(const QHostAddress& address, quint16 port);
    void disconnectFromHost();
    qint64 write(const QByteArray& data);
    QByteArray readAll();
    qint64 bytesAvailable() const { return m_receiveBuffer.size(); }
    quint16 localPort() const;
    void injectReceivedData(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort);

    State state() const { return m_state; }
    QString errorString() const { return m_errorString; }
    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    qint64 rto() const { return m_rto; }
    qint64 smoothedRtt() const { return m_srtt; }
    qint64 rttVariance() const { return m_rttVar; }
    int unacknowledgedCount() const { return int(m_unackedPackets.size()); }
    // Whether the peer's SYN or SYN_ACK has been taken.
    bool isSynchronized() const { return m_synchronized; }
    // Before the handshake has heard from the peer: the peer's NAT turned out to map it to
    // another port of the same address, which is where the session talks from now on. False
    // (and nothing changes) once the peer has been heard.
    bool redirectPeerPort(quint16 port);
    int outOfOrderCount() const { return int(m_outOfOrderPackets.size()); }

    // Tests: the clock the protocol reads (milliseconds since the epoch).
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    // Tests: one retransmission pass, as the 100 ms timer runs it.
    void runRetransmissionPass() { retransmitUnackedPackets(); }
    // Tests: one round-trip sample, as an acknowledgement gives it.
    void addRttSample(qint64 sampleMs) { updateRTT(sampleMs); }

Q_SIGNALS:
    void connected();
    void disconnected();
    void readyRead();
    void errorOccurred(const QString& error);
    void stateChanged(UdpReliableSocket::State newState);

private Q_SLOTS:
    void onReadyRead();
    void onRetransmitTimeout();
    void onKeepaliveTimeout();

private:
    void initialize();
    qint64 now() const;
    void sendPacket(PacketType type, const QByteArray& payload = QByteArray());
    void processIncomingPacket(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort);
    void handleSyn(const PacketHeader& header);
    void handleSynAck(const PacketHeader& header);
    void handleAck(const PacketHeader& header);
    void handleData(const PacketHeader& header, const QByteArray& payload);
    void handleFin(const PacketHeader& header);
    void handleReset(const PacketHeader& header);
    void acknowledgePacket(quint32 ack);
    void retransmitUnackedPackets();
    void updateRTT(qint64 sampleMs);
    void setState(State state);
    void setError(const QString& text);
    void becomeConnected(const char* how);
    // Moves the segments that now follow on from the out-of-order store to the receive
    // buffer; whether there were any.
    bool takeInOrderSegments();

    QUdpSocket* m_socket = nullptr;
    bool m_ownsSocket = true;
    State m_state = Disconnected;
    QString m_errorString;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    quint32 m_nextSeq = 0;
    quint32 m_expectedSeq = 0;
    // Set once the peer's SYN or SYN_ACK has been taken, so m_expectedSeq means something.
    bool m_synchronized = false;
    QMap<quint32, SentPacket> m_unackedPackets;
    QMap<quint32, QByteArray> m_outOfOrderPackets;
    QByteArray m_receiveBuffer;
    quint16 m_windowSize = AdvertisedWindow;
    QTimer* m_retransmitTimer = nullptr;
    QTimer* m_keepaliveTimer = nullptr;
    qint64 m_srtt = InitialRttMs;
    qint64 m_rttVar = 0;
    qint64 m_rto = InitialRttMs;
    std::function<qint64()> m_clock;
};
