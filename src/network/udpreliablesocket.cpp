/*
 * Runs the session's state machine over datagrams. Both ways in, onReadyRead and
 * injectReceivedData, end in processIncomingPacket, which settles who the peer is, applies the
 * acknowledgement the packet carries and passes it to the handler for its type. New packets leave
 * through sendPacket, which stamps them with m_nextSeq and m_expectedSeq and keeps those that use
 * up a number in m_unackedPackets. From there acknowledgePacket removes them, or the
 * retransmission pass repeats them once they are older than m_rto, which the measured round trips
 * set.
 */
#include "udpreliablesocket.h"

#include <QDateTime>
#include <QDebug>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>

// One line per packet: far too many for the default log at any real rate, so they have a
// category of their own that is off unless asked for.
Q_LOGGING_CATEGORY(lcReliableUdp, "zirova.network.udp", QtWarningMsg)

namespace {

// Sequence numbers start anywhere in 32 bits and wrap; a number is "before" another when it
// lies less than half the space behind it.
bool sequenceBefore(quint32 a, quint32 b)
{
    // The unsigned difference wraps and its sign bit gives the order: for a = 0xFFFFFFFF and b = 1
    // it is 0xFFFFFFFE, that is -2, so a is before b although it is the larger number.
    return qint32(a - b) < 0;
}

} // namespace

QByteArray UdpReliableSocket::PacketHeader::serialize() const
{
    // The fields fill all 17 bytes (1 + 4 + 4 + 2 + 2 + 4), so nothing uninitialized is sent. A
    // field added here needs Size and deserialize changed with it.
    QByteArray bytes(Size, Qt::Uninitialized);
    uchar* out = reinterpret_cast<uchar*>(bytes.data());
    out[0] = type;
    qToBigEndian<quint32>(seq, out + 1);
    qToBigEndian<quint32>(ack, out + 5);
    qToBigEndian<quint16>(window, out + 9);
    qToBigEndian<quint16>(length, out + 11);
    qToBigEndian<quint32>(timestamp, out + 13);
    return bytes;
}

bool UdpReliableSocket::PacketHeader::deserialize(const QByteArray& bytes, PacketHeader& out)
{
    if (bytes.size() < Size) {
        return false;
    }
    const uchar* in = reinterpret_cast<const uchar*>(bytes.constData());
    // The type is taken as it comes; processIncomingPacket ignores values it does not know. When
    // the size test fails, out keeps its old contents.
    out.type = in[0];
    out.seq = qFromBigEndian<quint32>(in + 1);
    out.ack = qFromBigEndian<quint32>(in + 5);
    out.window = qFromBigEndian<quint16>(in + 9);
    out.length = qFromBigEndian<quint16>(in + 11);
    out.timestamp = qFromBigEndian<quint32>(in + 13);
    return true;
}

UdpReliableSocket::UdpReliableSocket(QObject* parent)
    : QObject(parent)
    , m_socket(new QUdpSocket(this))
    , m_ownsSocket(true)
{
    connect(m_socket, &QUdpSocket::readyRead, this, &UdpReliableSocket::onReadyRead);
    initialize();
    qDebug() << "[UdpReliableSocket] Created with own socket";
}

UdpReliableSocket::UdpReliableSocket(QUdpSocket* sharedSocket, QObject* parent)
    : QObject(parent)
    , m_socket(sharedSocket)
    , m_ownsSocket(false)
{
    // No readyRead connection here, unlike the other constructor: reading the shared socket would
    // take datagrams that belong to other sessions.
    initialize();
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Created with shared socket on port"
                           << (m_socket ? m_socket->localPort() : 0);
}

void UdpReliableSocket::initialize()
{
    m_retransmitTimer = new QTimer(this);
    m_retransmitTimer->setInterval(RetransmitIntervalMs);
    connect(m_retransmitTimer, &QTimer::timeout, this, &UdpReliableSocket::onRetransmitTimeout);
    m_keepaliveTimer = new QTimer(this);
    m_keepaliveTimer->setInterval(KeepaliveIntervalMs);
    connect(m_keepaliveTimer, &QTimer::timeout, this, &UdpReliableSocket::onKeepaliveTimeout);
    // Runs for the whole life of the object, since a SYN already needs repeating before there is a
    // connection; with nothing unacknowledged a pass returns at once. The keep-alive timer waits
    // for becomeConnected.
    m_retransmitTimer->start();
}

UdpReliableSocket::~UdpReliableSocket()
{
    // The FIN sent here goes out once: the timers that would repeat it or end the close are
    // destroyed with the object. Slots still get stateChanged(Closing) from inside the destructor.
    if (m_state == Connected) {
        disconnectFromHost();
    }
    if (m_ownsSocket && m_socket) {
        m_socket->deleteLater();
    }
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Destroyed";
}

qint64 UdpReliableSocket::now() const
{
    // Times are in milliseconds. A sentTime of 0 stands for "not sent yet" and has to look
    // overdue, so a clock that is set must return values well above m_rto.
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void UdpReliableSocket::bind(quint16 port)
{
    if (m_socket->bind(QHostAddress::AnyIPv4, port)) {
        qDebug() << "[UdpReliableSocket] ✓ Bound to port" << m_socket->localPort();
        return;
    }
    qWarning() << "[UdpReliableSocket] ❌ Failed to bind to port" << port << ":" << m_socket->errorString();
    // A failed bind is reported through errorOccurred only; the state stays as it was.
    setError(QStringLiteral("Failed to bind: %1").arg(m_socket->errorString()));
}

bool UdpReliableSocket::redirectPeerPort(quint16 port)
{
    if (m_state != Connecting || m_synchronized || port == 0) {
        return false;
    }
    // Stored packets hold no destination, so the SYN waiting in m_unackedPackets goes to the new
    // port at its next retransmission, and the peer check in processIncomingPacket accepts answers
    // from there.
    m_peerPort = port;
    return true;
}

quint16 UdpReliableSocket::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

void UdpReliableSocket::setState(State state)
{
    if (state == m_state) {
        return;
    }
    // Stored before the signal, so a slot that asks for state() sees the new value. Setting the
    // current state again emits nothing.
    m_state = state;
    Q_EMIT stateChanged(state);
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] State changed to" << int(state);
}

void UdpReliableSocket::setError(const QString& text)
{
    // Only records and reports the text; moving to another state is up to the caller.
    m_errorString = text;
    Q_EMIT errorOccurred(text);
    qWarning() << "[UdpReliableSocket] Error:" << text;
}

void UdpReliableSocket::sendPacket(PacketType type, const QByteArray& payload)
{
    PacketHeader header;
    header.type = type;
    header.seq = m_nextSeq;
    // Every packet, whatever its type, tells the peer the next number expected from it, so DATA
    // acknowledges as well as ACK does. m_expectedSeq must therefore be advanced before the packet
    // that is to confirm it is sent.
    header.ack = m_expectedSeq;
    header.window = m_windowSize;
    header.length = quint16(payload.size());
    header.timestamp = quint32(quint64(now()) % 4294967295ULL);
    const QByteArray datagram = header.serialize() + payload;

    const qint64 written = m_socket ? m_socket->writeDatagram(datagram, m_peerAddress, m_peerPort) : -1;
    if (written < 0) {
        qWarning() << "[UdpReliableSocket] Failed to send packet:"
                   << (m_socket ? m_socket->errorString() : QStringLiteral("no socket"));
    }
    // ACK and KEEPALIVE carry the next number without using it up, and are never repeated. If they
    // took numbers, a lost one would leave a gap in the peer's sequence that nothing fills.
    if (type != ACK && type != KEEPALIVE) {
        // A packet that could not be written is kept all the same, as if sent long ago, so the
        // next retransmission pass sends it: its bytes are part of the stream.
        m_unackedPackets.insert(m_nextSeq, SentPacket { datagram, written < 0 ? 0 : now(), 0, m_nextSeq });
        ++m_nextSeq;
    }
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Sent" << int(type) << "seq:" << header.seq
                           << "ack:" << header.ack << "payload:" << payload.size() << "bytes";
}

void UdpReliableSocket::connectToHost(const QHostAddress& address, quint16 port)
{
    if (m_state != Disconnected) {
        qWarning() << "[UdpReliableSocket] Already connected or connecting";
        return;
    }
    m_peerAddress = address;
    m_peerPort = port;
    // Chosen before the SYN is sent, which takes this number; the first packet after it has the
    // next one.
    m_nextSeq = QRandomGenerator::global()->generate();
    setState(Connecting);
    sendPacket(SYN);
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Connecting to" << address.toString() << ":" << port
                           << "with initial seq" << (m_nextSeq - 1);
}

void UdpReliableSocket::disconnectFromHost()
{
    // Without a connection there is no FIN to send: the state drops straight to Disconnected, and
    // disconnected() is not emitted.
    if (m_state != Connected) {
        setState(Disconnected);
        return;
    }
    setState(Closing);
    sendPacket(FIN);
    // An ACK for the FIN does not finish the close, as handleAck acts only while Connecting. The
    // peer's own FIN or RST may end it earlier; otherwise this timeout does, and the state test
    // keeps disconnected() from being emitted twice.
    QTimer::singleShot(CloseTimeoutMs, this, [this] {
        if (m_state == Closing) {
            setState(Disconnected);
            Q_EMIT disconnected();
        }
    });
}

qint64 UdpReliableSocket::write(const QByteArray& data)
{
    if (m_state != Connected) {
        qWarning() << "[UdpReliableSocket] Cannot write: not connected";
        return -1;
    }
    // Cuts the data into segments of at most 1383 bytes, 1400 with the header: 3000 bytes go out
    // as 1383, 1383 and 234. They are sent without waiting for acknowledgements. Empty data sends
    // nothing and returns 0.
    for (qsizetype offset = 0; offset < data.size(); offset += MaximumPayload) {
        sendPacket(DATA, data.mid(offset, MaximumPayload));
    }
    return data.size();
}

QByteArray UdpReliableSocket::readAll()
{
    QByteArray bytes;
    // The swap hands over everything received so far and leaves the buffer empty, so the next call
    // returns only newer bytes.
    bytes.swap(m_receiveBuffer);
    return bytes;
}

void UdpReliableSocket::injectReceivedData(
    const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort)
{
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] 📥 Injected packet from" << sender.toString() << senderPort
                           << "size:" << datagram.size();
    // The caller's choice of session is not relied on: the peer check applies here just as it does
    // to datagrams read from an own socket.
    processIncomingPacket(datagram, sender, senderPort);
}

void UdpReliableSocket::onReadyRead()
{
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] 📥 readyRead signal received, checking for datagrams...";
    // Drains the socket, because QUdpSocket does not signal readyRead again for datagrams left
    // pending.
    while (m_socket && m_socket->hasPendingDatagrams()) {
        QByteArray datagram(qMax<qint64>(m_socket->pendingDatagramSize(), 0), Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 read = m_socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (read < 0) {
            qWarning() << "[UdpReliableSocket] Failed to read datagram:" << m_socket->errorString();
            continue;
        }
        datagram.truncate(read);
        qCDebug(lcReliableUdp) << "[UdpReliableSocket] 📥 Received datagram from" << sender.toString() << ":"
                               << senderPort << "size:" << read;
        processIncomingPacket(datagram, sender, senderPort);
    }
}

void UdpReliableSocket::processIncomingPacket(
    const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort)
{
    PacketHeader header;
    if (!PacketHeader::deserialize(datagram, header)) {
        qWarning() << "[UdpReliableSocket] Packet too small:" << datagram.size() << "bytes";
        return;
    }
    // Bytes beyond the length the header declares are not passed on.
    const QByteArray payload = datagram.mid(PacketHeader::Size, header.length);
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Received" << int(header.type) << "from"
                           << sender.toString() << ":" << senderPort << "seq:" << header.seq
                           << "ack:" << header.ack << "payload:" << payload.size() << "bytes";

    // A session that did not call connectToHost has no peer yet and takes the sender of its first
    // well-formed datagram. The tolerant comparison below treats an IPv4 address and its
    // IPv4-mapped IPv6 form as the same host.
    if (m_peerAddress.isNull() || m_peerPort == 0) {
        m_peerAddress = sender;
        m_peerPort = senderPort;
    } else if (senderPort != m_peerPort || !m_peerAddress.isEqual(sender, QHostAddress::TolerantConversion)) {
        // Only the peer speaks on this session; anyone else could otherwise acknowledge,
        // inject or close it.
        qCDebug(lcReliableUdp) << "[UdpReliableSocket] Dropping datagram from a stranger" << sender.toString()
                               << ":" << senderPort;
        return;
    }

    // Done ahead of the switch because any type can carry news of what arrived, and only after the
    // peer check, so that other senders cannot clear packets from m_unackedPackets.
    acknowledgePacket(header.ack);

    switch (header.type) {
    case SYN:
        handleSyn(header);
        break;
    case SYN_ACK:
        handleSynAck(header);
        break;
    case ACK:
        handleAck(header);
        break;
    case DATA:
        handleData(header, payload);
        break;
    case FIN:
        handleFin(header);
        break;
    case RST:
        handleReset(header);
        break;
    case KEEPALIVE:
        qCDebug(lcReliableUdp) << "[UdpReliableSocket] Received keepalive";
        // A keep-alive that acknowledges everything this side sent also ends a handshake
        // whose final ACK was lost.
        if (m_state == Connecting && m_synchronized && header.ack == m_nextSeq) {
            becomeConnected("(keep-alive)");
        }
        break;
    default:
        break;
    }
}

void UdpReliableSocket::handleSyn(const PacketHeader& header)
{
    if (m_state == Disconnected) {
        // The SYN takes a number itself, so the stream goes on at the one after it. This must be
        // set before sendPacket, which puts it in the SYN_ACK as the acknowledgement.
        m_expectedSeq = header.seq + 1;
        m_synchronized = true;
        m_nextSeq = QRandomGenerator::global()->generate();
        setState(Connecting);
        sendPacket(SYN_ACK);
        qCDebug(lcReliableUdp) << "[UdpReliableSocket] Received SYN, sent SYN-ACK";
        return;
    }
    // Both ends opened at once (a hole punch): answer the peer's SYN from the handshake in
    // progress, with the next number of this side's own sequence.
    if (m_state == Connecting && !m_synchronized) {
        // This side's SYN had number x, so the SYN_ACK takes x + 1 and the peer has to count both
        // before this side's data.
        m_expectedSeq = header.seq + 1;
        m_synchronized = true;
        sendPacket(SYN_ACK);
        qCDebug(lcReliableUdp) << "[UdpReliableSocket] Received SYN while connecting, sent SYN-ACK";
    }
    // A repeated SYN is answered by the retransmission of the SYN_ACK already sent.
}

void UdpReliableSocket::handleSynAck(const PacketHeader& header)
{
    if (m_state == Connecting) {
        m_expectedSeq = header.seq + 1;
        m_synchronized = true;
        // Sent before connected() is emitted, so the peer gets the end of the handshake ahead of
        // data a slot may write.
        sendPacket(ACK);
        becomeConnected("");
        return;
    }
    if (m_state != Connected && m_state != Closing) {
        return;
    }
    // Both ends opened at once and this side went on without the peer's SYN_ACK: that packet
    // holds a number of the peer's stream, and the data after it waits in the out-of-order
    // store until it comes.
    if (header.seq == m_expectedSeq) {
        // The SYN_ACK has no payload for the buffer; it only fills its place in the sequence,
        // which may release DATA waiting behind it.
        ++m_expectedSeq;
        const bool released = takeInOrderSegments();
        sendPacket(ACK);
        if (released) {
            Q_EMIT readyRead();
        }
        return;
    }
    // The peer repeats its SYN_ACK because our ACK was lost: without a new ACK it would stay
    // in its handshake and refuse our data.
    if (header.seq + 1 == m_expectedSeq) {
        sendPacket(ACK);
    }
}

bool UdpReliableSocket::takeInOrderSegments()
{
    bool released = false;
    // Looks up each number afresh instead of stepping through the map, because the map sorts
    // numerically and 0 follows 0xFFFFFFFF in the stream. With 7 expected and 7, 8 and 10 stored,
    // it takes 7 and 8 and stops at 9.
    for (auto it = m_outOfOrderPackets.find(m_expectedSeq); it != m_outOfOrderPackets.end();
         it = m_outOfOrderPackets.find(m_expectedSeq)) {
        m_receiveBuffer.append(*it);
        m_outOfOrderPackets.erase(it);
        ++m_expectedSeq;
        released = true;
    }
    return released;
}

void UdpReliableSocket::handleAck(const PacketHeader& header)
{
    // An acknowledgement equal to m_nextSeq covers everything sent, the SYN_ACK included. A lower
    // one does not prove that the peer has the SYN_ACK, so the handshake goes on.
    if (m_state != Connecting || !m_synchronized || header.ack != m_nextSeq) {
        return;
    }
    // The next number expected stays the one the handshake set: an ACK's own number is where
    // the peer's stream stands when it is sent, past any data the peer sent by then, which
    // would otherwise be taken for repeats and lost.
    becomeConnected("(passive)");
}

void UdpReliableSocket::becomeConnected(const char* how)
{
    // State and timer are set before connected() is emitted, since a slot may call write at once
    // and write refuses in any other state.
    setState(Connected);
    m_keepaliveTimer->start(KeepaliveIntervalMs);
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Connection established" << how;
    Q_EMIT connected();
}

void UdpReliableSocket::handleData(const PacketHeader& header, const QByteArray& payload)
{
    // The peer may send data as soon as it is connected, and its ACK can be lost or overtaken;
    // data that acknowledges everything sent serves as that ACK. The state is tested again below
    // because slots have run in between.
    if (m_state == Connecting && m_synchronized && header.ack == m_nextSeq) {
        becomeConnected("(by data)");
    }
    if (m_state != Connected) {
        qWarning() << "[UdpReliableSocket] Received DATA in wrong state";
        return;
    }
    if (header.seq == m_expectedSeq) {
        m_receiveBuffer.append(payload);
        ++m_expectedSeq;
        // The result is not needed: this packet's payload already calls for the ACK and the
        // signal.
        takeInOrderSegments();
        // One cumulative acknowledgement for the packet and everything it released.
        sendPacket(ACK);
        Q_EMIT readyRead();
        return;
    }
    if (sequenceBefore(m_expectedSeq, header.seq)) {
        // A number already stored is accepted even when the store is full, as it replaces its
        // entry and adds none.
        if (m_outOfOrderPackets.contains(header.seq)
            || m_outOfOrderPackets.size() < MaximumOutOfOrderSegments) {
            m_outOfOrderPackets.insert(header.seq, payload);
            qCDebug(lcReliableUdp) << "[UdpReliableSocket] Buffered out-of-order packet, seq:" << header.seq
                                   << "expected:" << m_expectedSeq;
        } else {
            qCDebug(lcReliableUdp) << "[UdpReliableSocket] Out-of-order store full, dropping seq:"
                                   << header.seq;
        }
        // Repeats the number still missing, so the peer keeps that packet and the later ones for
        // retransmission, whether this one was stored or dropped.
        sendPacket(ACK);
        return;
    }
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Duplicate packet, seq:" << header.seq;
    // A duplicate can mean that the earlier ACK was lost. Without a new one the peer would go on
    // repeating the packet until it gave up on the connection.
    sendPacket(ACK);
}

void UdpReliableSocket::handleFin(const PacketHeader& header)
{
    if (m_state != Connected && m_state != Closing) {
        return;
    }
    if (header.seq != m_expectedSeq) {
        // Not the next packet of the stream: data before it is missing, or it is not the
        // peer's. The peer sends it again once the gap is filled.
        qCDebug(lcReliableUdp) << "[UdpReliableSocket] Ignoring FIN out of sequence:" << header.seq
                               << "expected:" << m_expectedSeq;
        return;
    }
    // Counted before the ACK so that the ACK covers the FIN; otherwise the peer would keep sending
    // it.
    ++m_expectedSeq;
    sendPacket(ACK);
    setState(Disconnected);
    Q_EMIT disconnected();
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Connection closed by peer";
}

void UdpReliableSocket::handleReset(const PacketHeader& header)
{
    // Before synchronization m_expectedSeq comes from no packet of the peer, so there is nothing
    // to compare the number with.
    if (!m_synchronized || header.seq != m_expectedSeq) {
        qCDebug(lcReliableUdp) << "[UdpReliableSocket] Ignoring RST out of sequence:" << header.seq;
        return;
    }
    // The state changes first here, so slots of errorOccurred already see Disconnected.
    setState(Disconnected);
    setError(QStringLiteral("Connection reset by peer"));
    Q_EMIT disconnected();
}

void UdpReliableSocket::acknowledgePacket(quint32 ack)
{
    // An acknowledgement of packets never sent is not the peer's: it acknowledges nothing.
    if (sequenceBefore(m_nextSeq, ack)) {
        return;
    }
    const qint64 current = now();
    for (auto it = m_unackedPackets.begin(); it != m_unackedPackets.end();) {
        // Cumulative: ack names the next packet the peer wants, so everything before it has
        // arrived. With 10, 11 and 12 waiting, an ack of 12 removes 10 and 11.
        if (!sequenceBefore(it->seq, ack)) {
            ++it;
            continue;
        }
        // A packet whose first write failed has sentTime 0 until it is retransmitted, and would
        // give a sample as long as the clock's whole value.
        if (it->sentTime > 0) {
            const qint64 sample = current - it->sentTime;
            updateRTT(sample);
            qCDebug(lcReliableUdp) << "[UdpReliableSocket] Packet" << it->seq
                                   << "acknowledged, RTT:" << sample << "ms";
        }
        it = m_unackedPackets.erase(it);
    }
}

void UdpReliableSocket::updateRTT(qint64 sampleMs)
{
    // The initial value marks that no sample has been taken, so the first one replaces it instead
    // of being averaged with it.
    if (m_srtt == InitialRttMs) {
        m_rttVar = sampleMs / 2;
        m_srtt = sampleMs;
    } else {
        // The deviation is updated first because it needs the old average. A first sample of 100
        // gives variance 50, average 100 and a time-out of 300; a sample of 180 then gives (150 +
        // 80) / 4 = 57, (700 + 180) / 8 = 110 and 110 + 228 = 338.
        m_rttVar = (3 * m_rttVar + qAbs(m_srtt - sampleMs)) / 4;
        m_srtt = (7 * m_srtt + sampleMs) / 8;
    }
    m_rto = std::clamp(m_srtt + 4 * m_rttVar, MinimumRtoMs, MaximumRtoMs);
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] RTT updated: smoothed=" << m_srtt
                           << "ms, variance=" << m_rttVar << "ms, RTO=" << m_rto << "ms";
}

void UdpReliableSocket::onRetransmitTimeout()
{
    retransmitUnackedPackets();
}

void UdpReliableSocket::retransmitUnackedPackets()
{
    if (m_unackedPackets.isEmpty()) {
        return;
    }
    const qint64 current = now();
    for (auto it = m_unackedPackets.begin(); it != m_unackedPackets.end(); ++it) {
        if (current - it->sentTime <= m_rto) {
            continue;
        }
        // Ten retransmissions are allowed; when the packet is overdue once more after the tenth,
        // the connection is given up.
        if (it->retryCount >= MaximumRetransmissions) {
            const quint32 seq = it->seq;
            // Reported once: nothing that was waiting is sent again.
            m_unackedPackets.clear();
            setError(QStringLiteral("Connection timeout: packet %1 not acknowledged after %2 retransmits")
                         .arg(seq)
                         .arg(MaximumRetransmissions));
            setState(Error);
            Q_EMIT disconnected();
            // The pass must end here, as clearing the map has invalidated the iterator.
            return;
        }
        qCDebug(lcReliableUdp) << "[UdpReliableSocket] Retransmitting packet" << it->seq << "(attempt"
                               << (it->retryCount + 1) << ")";
        if (m_socket) {
            // The stored bytes go out unchanged, so a repeated packet carries the acknowledgement
            // and timestamp of its first sending.
            m_socket->writeDatagram(it->datagram, m_peerAddress, m_peerPort);
        }
        // Restarts the wait, and a later round-trip sample is measured from this sending, not the
        // first.
        it->sentTime = current;
        ++it->retryCount;
        // Each packet sent again doubles the time-out, up to 10 seconds: 300 becomes 600, then
        // 1200. The next round-trip sample computes it anew from the averages.
        m_rto = qMin<qint64>(2 * m_rto, MaximumRtoMs);
    }
}

void UdpReliableSocket::onKeepaliveTimeout()
{
    // The timer is not stopped when the connection ends, so the state decides here whether a
    // keep-alive is due.
    if (m_state != Connected) {
        return;
    }
    sendPacket(KEEPALIVE);
    qCDebug(lcReliableUdp) << "[UdpReliableSocket] Sent keepalive";
}
