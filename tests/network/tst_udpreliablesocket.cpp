/*
 * Exercises UdpReliableSocket's handshake, ordering, retransmission and closing over loopback.
 * RawPeer trades handmade packets with one socket, LossyProxy stands between two real sockets, and
 * PunchedPath holds the packets of two sessions until the test delivers or drops them. Tests that
 * need an open session against a RawPeer go through acceptFrom; the number it returns, plus one,
 * is that of the socket's first data segment. Where time itself is tested, an injected clock and
 * explicit retransmission passes take the place of waiting.
 */
#include "network/udpreliablesocket.h"
#include "zirovatest.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

using Header = UdpReliableSocket::PacketHeader;

namespace {

// The other end of a session played by hand: it writes crafted packets and reads what the
// socket under test sends.
class RawPeer
{
public:
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    RawPeer() { m_socket.bind(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_socket.localPort(); }

    // Sends one well-formed packet. The window is fixed at 8, the timestamp keeps the header's
    // default, and the length follows the payload, which has to fit in 16 bits.
    void send(quint16 target, quint8 type, quint32 seq, quint32 ack, const QByteArray& payload = QByteArray())
    {
        Header header;
        header.type = type;
        header.seq = seq;
        header.ack = ack;
        header.window = 8;
        header.length = quint16(payload.size());
        m_socket.writeDatagram(header.serialize() + payload, QHostAddress::LocalHost, target);
    }
    // Sends bytes without building a header, for datagrams that are not valid packets.
    void sendRaw(quint16 target, const QByteArray& bytes)
    {
        m_socket.writeDatagram(bytes, QHostAddress::LocalHost, target);
    }

    // The next packet the socket under test sent; false when none came in time.
    bool receive(Header& header, QByteArray* payload = nullptr, int timeoutMs = 2000)
    {
        // Waits only when nothing is queued yet. The wait runs the event loop, which also lets the
        // socket under test do its work.
        if (!m_socket.hasPendingDatagrams()
            && !QTest::qWaitFor([this] { return m_socket.hasPendingDatagrams(); }, timeoutMs)) {
            return false;
        }
        QByteArray datagram(m_socket.pendingDatagramSize(), Qt::Uninitialized);
        m_socket.readDatagram(datagram.data(), datagram.size());
        if (payload) {
            *payload = datagram.mid(Header::Size);
        }
        // False also for a datagram that does not parse as a header; the payload has been filled
        // in by then all the same.
        return Header::deserialize(datagram, header);
    }
    // Every packet that arrives within the time.
    QList<Header> drain(int waitMs = 150)
    {
        // Waits the full time before reading, so an empty list means that nothing came during it,
        // not merely that nothing was queued at the start.
        QTest::qWait(waitMs);
        QList<Header> headers;
        Header header;
        while (m_socket.hasPendingDatagrams() && receive(header, nullptr, 0)) {
            headers.append(header);
        }
        return headers;
    }

private:
    QUdpSocket m_socket;
};

// A socket under test on its own port of 127.0.0.1.
std::unique_ptr<UdpReliableSocket> boundSocket()
{
    auto socket = std::make_unique<UdpReliableSocket>();
    socket->bind(0);
    return socket;
}

// Connects a passive socket to a raw peer; returns the socket's initial sequence number.
quint32 acceptFrom(RawPeer& peer, UdpReliableSocket& socket, quint32 peerSeq)
{
    // The three-way handshake by hand. With peerSeq 1000 the peer sends SYN 1000, takes the
    // SYN_ACK numbered isn, and answers with ACK 1001 acknowledging isn + 1. A SYN uses up one
    // number on each side, so the peer's data starts at 1001 and the socket's at isn + 1. Returns
    // 0 when no SYN_ACK came; a test that depends on the connection checks state() itself.
    peer.send(socket.localPort(), UdpReliableSocket::SYN, peerSeq, 0);
    Header synAck;
    if (!peer.receive(synAck) || synAck.type != UdpReliableSocket::SYN_ACK) {
        return 0;
    }
    peer.send(socket.localPort(), UdpReliableSocket::ACK, peerSeq + 1, synAck.seq + 1);
    (void)QTest::qWaitFor([&socket] { return socket.state() == UdpReliableSocket::Connected; }, 2000);
    return synAck.seq;
}

// Sits between two sockets and passes their datagrams on, dropping and delaying a share of
// them so they arrive late and out of order. Seeded, so a failure can be replayed.
class LossyProxy : public QObject
{
public:
    LossyProxy(quint16 targetPort, double loss, quint32 seed)
        : m_targetPort(targetPort)
        , m_loss(loss)
        , m_random(seed)
    {
        // One socket for each side: the dialler knows only the first and the target only the
        // second, so neither end ever sees the other's real port.
        m_facingDialler.bind(QHostAddress::LocalHost, 0);
        m_facingTarget.bind(QHostAddress::LocalHost, 0);
        connect(&m_facingDialler, &QUdpSocket::readyRead, this, [this] { pump(m_facingDialler, true); });
        connect(&m_facingTarget, &QUdpSocket::readyRead, this, [this] { pump(m_facingTarget, false); });
    }
    quint16 port() const { return m_facingDialler.localPort(); }
    // Counts both directions, so a test can tell that the path really lost something.
    int dropped = 0;

private:
    void pump(QUdpSocket& from, bool towardsTarget)
    {
        while (from.hasPendingDatagrams()) {
            QByteArray datagram(from.pendingDatagramSize(), Qt::Uninitialized);
            QHostAddress sender;
            quint16 senderPort = 0;
            from.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            if (towardsTarget) {
                // Learned from the dialler's own packets. The target hears of the proxy only
                // through a packet passed on from the dialler, so the port is known before the
                // first answer needs it.
                m_diallerPort = senderPort;
            }
            // generateDouble lies in [0, 1), so a loss of 0.1 drops about one datagram in ten.
            if (m_random.generateDouble() < m_loss) {
                ++dropped;
                continue;
            }
            // 0 to 29 ms, drawn for each datagram: one held for 25 ms is overtaken by the next if
            // that is held for 3.
            const int delay = int(m_random.bounded(30));
            // The datagram is captured by value because the loop's buffer is gone when the timer
            // fires. With this as the context, timers still pending are cancelled when the proxy
            // is destroyed.
            QTimer::singleShot(delay, this, [this, datagram, towardsTarget] {
                if (towardsTarget) {
                    m_facingTarget.writeDatagram(datagram, QHostAddress::LocalHost, m_targetPort);
                } else {
                    m_facingDialler.writeDatagram(datagram, QHostAddress::LocalHost, m_diallerPort);
                }
            });
        }
    }

    QUdpSocket m_facingDialler;
    QUdpSocket m_facingTarget;
    quint16 m_targetPort;
    quint16 m_diallerPort = 0;
    double m_loss;
    QRandomGenerator m_random;
};

// The two sessions of a hole punch, each on a socket of its own, joined by a path the test
// drives: it holds what they send and delivers, drops or reorders it packet by packet, on
// the sessions' own clock. Like the session layer, each side writes the moment it connects.
class PunchedPath
{
public:
    PunchedPath()
    {
        for (int side : { 0, 1 }) {
            m_sockets[side].bind(QHostAddress::LocalHost, 0);
            // The session writes through a socket the path owns, and gets its packets from
            // deliverAt alone. The tests using this class never run the event loop, so every step
            // happens when they ask for it.
            m_sessions[side] = std::make_unique<UdpReliableSocket>(&m_sockets[side], nullptr);
            UdpReliableSocket* session = m_sessions[side].get();
            // Set before any session opens, so the handshake already runs on this clock.
            session->setClock([this] { return m_clock; });
            // Writing inside the signal puts data right behind the handshake packets, which is
            // what lets it overtake them on the path.
            QObject::connect(session, &UdpReliableSocket::connected,
                [session, side] { session->write(side == 0 ? "from a" : "from b"); });
            QObject::connect(session, &UdpReliableSocket::readyRead,
                [this, session, side] { m_received[side] += session->readAll(); });
        }
    }

    UdpReliableSocket& session(int side) { return *m_sessions[side]; }
    void open(int side)
    {
        session(side).connectToHost(QHostAddress::LocalHost, m_sockets[1 - side].localPort());
    }
    // Exact equality: a missing, repeated or foreign byte on either side keeps this false.
    bool bothReceived() const { return m_received[0] == "from b" && m_received[1] == "from a"; }
    QByteArray received(int side) const { return m_received[side]; }

    // Takes in what the sessions sent since.
    void collect()
    {
        // What waits on a side's socket was sent by the other side, so it is filed as travelling
        // towards this one. Side 0 is emptied first, so the list follows sending order within a
        // direction but not across the two.
        for (int side : { 0, 1 }) {
            while (m_sockets[side].hasPendingDatagrams()) {
                QByteArray datagram(m_sockets[side].pendingDatagramSize(), Qt::Uninitialized);
                m_sockets[side].readDatagram(datagram.data(), datagram.size());
                m_inFlight.append({ side, datagram });
            }
        }
    }
    int inFlight() const { return int(m_inFlight.size()); }
    void deliverAt(int index)
    {
        // Removes the packet and hands it over as if it came from the other side's port. Whatever
        // the session answers stays in the sockets until the next collect. Later packets move down
        // by one, so an index found earlier may no longer fit.
        const auto [towards, datagram] = m_inFlight.takeAt(index);
        session(towards).injectReceivedData(
            datagram, QHostAddress::LocalHost, m_sockets[1 - towards].localPort());
    }
    void dropAt(int index) { m_inFlight.removeAt(index); }
    // The first packet in flight towards a side of that type, or -1.
    int find(int towards, quint8 type) const
    {
        // Oldest first, so a repeated packet is found only after the earlier copy has been taken
        // out.
        for (int index = 0; index < m_inFlight.size(); ++index) {
            Header header;
            if (m_inFlight.at(index).first == towards
                && Header::deserialize(m_inFlight.at(index).second, header) && header.type == type) {
                return index;
            }
        }
        return -1;
    }
    // Time passes: each session runs its retransmission pass.
    void tick(qint64 milliseconds)
    {
        // Both sessions share the one clock, and it moves nowhere else. A pass sends only what is
        // due by then, so a small step may send nothing.
        m_clock += milliseconds;
        session(0).runRetransmissionPass();
        session(1).runRetransmissionPass();
    }

private:
    QUdpSocket m_sockets[2];
    // Declared after the sockets, so each session is destroyed before the socket it writes
    // through.
    std::unique_ptr<UdpReliableSocket> m_sessions[2];
    QByteArray m_received[2];
    QList<QPair<int, QByteArray>> m_inFlight; // (towards which side, datagram)
    qint64 m_clock = 1'000'000;
};

} // namespace

// Each test builds its own sockets and peers; nothing is carried from one to the next.
class TestUdpReliableSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void headerHasTheWireLayout()
    {
        Header header;
        header.type = UdpReliableSocket::DATA;
        header.seq = 258;
        header.ack = 772;
        header.window = 8;
        header.length = 5;
        header.timestamp = 5;
        const QByteArray bytes = header.serialize();
        // Seventeen bytes, big-endian: type 03, seq 00000102 (258), ack 00000304 (772), window
        // 0008, length 0005, timestamp 00000005. Both ends of a link must agree on this, so a
        // change here breaks nodes that still use the old layout.
        QCOMPARE(bytes.toHex(), QByteArray("0300000102000003040008000500000005"));
        Header parsed;
        QVERIFY(Header::deserialize(bytes, parsed));
        QCOMPARE(parsed.seq, 258u);
        QCOMPARE(parsed.ack, 772u);
        QCOMPARE(parsed.length, quint16(5));
        // One byte short of a full header is refused.
        QVERIFY(!Header::deserialize(bytes.left(16), parsed));
    }

    void shortDatagramsAreRefusedAndAKeepaliveIsNot()
    {
        auto socket = boundSocket();
        RawPeer peer;
        // Has to be announced before the datagram is sent; the test also fails if the warning
        // never comes.
        QTest::ignoreMessage(QtWarningMsg, "[UdpReliableSocket] Packet too small: 16 bytes");
        peer.sendRaw(socket->localPort(), QByteArray(16, '\x06'));
        QTest::qWait(100);
        // A refused datagram must not make its sender the peer.
        QVERIFY(socket->peerAddress().isNull());
        // A bare 17-byte keep-alive is a valid packet: its sender becomes the peer.
        peer.send(socket->localPort(), UdpReliableSocket::KEEPALIVE, 1, 0);
        QVERIFY(QTest::qWaitFor([&] { return socket->peerPort() == peer.port(); }, 2000));
    }

    void writesAreCutIntoSegments()
    {
        auto socket = boundSocket();
        RawPeer peer;
        // Before the connection a write is refused, not queued: the first segment read below is
        // already the full 1383 bytes of the later write.
        QCOMPARE(socket->write("early"), qint64(-1));
        const quint32 isn = acceptFrom(peer, *socket, 1000);
        QCOMPARE(socket->state(), UdpReliableSocket::Connected);

        QCOMPARE(socket->write(QByteArray(3000, 'x')), qint64(3000));
        QList<int> sizes;
        QList<quint32> seqs;
        for (int index = 0; index < 3; ++index) {
            Header header;
            QByteArray payload;
            QVERIFY(peer.receive(header, &payload));
            QCOMPARE(header.type, quint8(UdpReliableSocket::DATA));
            // The peer's SYN carried 1000, so 1001 is the number the socket expects next.
            QCOMPARE(header.ack, 1001u);
            sizes.append(payload.size());
            seqs.append(header.seq);
        }
        // 3000 = 1383 + 1383 + 234. Sequence numbers count segments, not bytes, so the three take
        // consecutive numbers whatever their size.
        QCOMPARE(sizes, (QList<int> { 1383, 1383, 234 }));
        QCOMPARE(seqs, (QList<quint32> { isn + 1, isn + 2, isn + 3 }));
        QCOMPARE(socket->write(QByteArray()), qint64(0));
    }

    void roundTripEstimate_data()
    {
        QTest::addColumn<QList<qint64>>("samples");
        QTest::addColumn<qint64>("srtt");
        QTest::addColumn<qint64>("variance");
        QTest::addColumn<qint64>("rto");
        // The first sample sets the estimate itself and half of it as the variance; the timeout is
        // srtt + 4 * variance = 300 + 600 = 900.
        QTest::newRow("first sample") << QList<qint64> { 300 } << qint64(300) << qint64(150) << qint64(900);
        // The variance is updated first, against the old estimate: (3 * 150 + |300 - 100|) / 4 =
        // 162.5, cut to 162. Then srtt = (7 * 300 + 100) / 8 = 275 and the timeout is 275 + 4 *
        // 162 = 923. Updating srtt first would give a variance of 156.
        QTest::newRow("second sample")
            << QList<qint64> { 300, 100 } << qint64(275) << qint64(162) << qint64(923);
        // 10 + 4 * 5 = 30, raised to the minimum of 200.
        QTest::newRow("lower clamp") << QList<qint64> { 10 } << qint64(10) << qint64(5) << qint64(200);
        // 4000 + 4 * 2000 = 12000, cut to the maximum of 10000.
        QTest::newRow("upper clamp") << QList<qint64> { 4000 } << qint64(4000) << qint64(2000)
                                     << qint64(10000);
    }

    void roundTripEstimate()
    {
        QFETCH(QList<qint64>, samples);
        UdpReliableSocket socket;
        for (qint64 sample : samples) {
            socket.addRttSample(sample);
        }
        QTEST(socket.smoothedRtt(), "srtt");
        QTEST(socket.rttVariance(), "variance");
        QTEST(socket.rto(), "rto");
    }

    void outOfOrderSegmentsAreDeliveredInOrderWithOneCumulativeAck()
    {
        auto socket = boundSocket();
        RawPeer peer;
        const quint32 isn = acceptFrom(peer, *socket, 500);
        QSignalSpy ready(socket.get(), &UdpReliableSocket::readyRead);
        // The peer's SYN was 500, so its first data segment is 501. The third segment arrives
        // first, then again with other content, then the second; nothing can be read until 501
        // fills the gap.
        const quint32 n = 501;
        peer.send(socket->localPort(), UdpReliableSocket::DATA, n + 2, isn + 1, "C");
        // Same number as the segment before. The test expects "abc" in the end, so the later copy
        // replaces the one held.
        peer.send(socket->localPort(), UdpReliableSocket::DATA, n + 2, isn + 1, "c");
        peer.send(socket->localPort(), UdpReliableSocket::DATA, n + 1, isn + 1, "b");
        Header header;
        QVERIFY(peer.receive(header));
        // Each early segment is answered at once, still asking for 501.
        QCOMPARE(header.ack, n);
        QVERIFY(peer.receive(header));
        QCOMPARE(header.ack, n);
        QVERIFY(peer.receive(header));
        QCOMPARE(header.ack, n);
        QCOMPARE(ready.count(), 0);
        peer.send(socket->localPort(), UdpReliableSocket::DATA, n, isn + 1, "a");
        QVERIFY(peer.receive(header));
        // Acknowledges the three segments at once, so none of them is sent again.
        QCOMPARE(header.ack, n + 3);
        // The whole run is handed over under a single signal, not one for each segment.
        QCOMPARE(ready.count(), 1);
        QCOMPARE(socket->readAll(), QByteArray("abc"));
        QCOMPARE(socket->outOfOrderCount(), 0);
    }

    void outOfOrderStoreIsBounded()
    {
        auto socket = boundSocket();
        RawPeer peer;
        const quint32 isn = acceptFrom(peer, *socket, 7);
        // In small batches, each answered before the next, so the kernel drops none of them.
        int answered = 0;
        for (int index = 0; index < UdpReliableSocket::MaximumOutOfOrderSegments + 40; ++index) {
            // The peer's SYN was 7, so 8 is expected next. Starting at 10 leaves a gap that is
            // never filled, and every segment has to be held or discarded.
            peer.send(socket->localPort(), UdpReliableSocket::DATA, quint32(10 + index), isn + 1, "x");
            // The wait ends when every segment so far has been answered: after index 19 that means
            // 20 answers.
            if (index % 20 == 19) {
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        answered += peer.drain(10).size();
                        return answered == index + 1;
                    },
                    5000));
            }
        }
        QVERIFY(QTest::qWaitFor(
            [&] {
                answered += peer.drain(10).size();
                // The 40 segments beyond the limit are answered too, although they are not stored.
                return answered == UdpReliableSocket::MaximumOutOfOrderSegments + 40;
            },
            5000));
        QCOMPARE(socket->outOfOrderCount(), UdpReliableSocket::MaximumOutOfOrderSegments);
        QCOMPARE(socket->state(), UdpReliableSocket::Connected);
    }

    void orderedDeliveryThroughALossyReorderingPath()
    {
        auto target = boundSocket();
        LossyProxy proxy(target->localPort(), 0.1, 20261214);
        UdpReliableSocket dialler;
        dialler.bind(0);
        QByteArray received;
        connect(target.get(), &UdpReliableSocket::readyRead, this, [&] { received += target->readAll(); });
        dialler.connectToHost(QHostAddress::LocalHost, proxy.port());
        // The handshake crosses the lossy path as well, so the limit leaves room for several
        // repeats.
        QVERIFY(QTest::qWaitFor([&] { return dialler.state() == UdpReliableSocket::Connected; }, 20000));

        QByteArray sent;
        for (int index = 0; index < 100000; ++index) {
            // The index / 251 term keeps the pattern from repeating every 256 bytes (byte 0 is 0,
            // byte 256 is 1), so a swapped or doubled segment shows up in the comparison.
            sent.append(char(index * 7 + index / 251));
        }
        // One write takes all 100000 bytes, which makes 73 segments: 72 of 1383 bytes and one of
        // 424.
        QCOMPARE(dialler.write(sent), qint64(sent.size()));
        QVERIFY2(QTest::qWaitFor([&] { return received.size() >= sent.size(); }, 30000),
            qPrintable(QStringLiteral("received %1 of %2 bytes").arg(received.size()).arg(sent.size())));
        QCOMPARE(received, sent);
        // Without a single loss the run would have proved nothing about recovery.
        QVERIFY(proxy.dropped > 0);
        QCOMPARE(target->state(), UdpReliableSocket::Connected);
    }

    void simultaneousOpenConnectsBothEnds_data()
    {
        QTest::addColumn<bool>("firstSynLost");
        QTest::newRow("both SYNs arrive") << false;
        QTest::newRow("first SYN lost") << true;
    }

    void simultaneousOpenConnectsBothEnds()
    {
        QFETCH(bool, firstSynLost);
        QUdpSocket sharedA;
        QUdpSocket sharedB;
        QVERIFY(sharedA.bind(QHostAddress::LocalHost, 0));
        QVERIFY(sharedB.bind(QHostAddress::LocalHost, 0));
        UdpReliableSocket a(&sharedA, nullptr);
        UdpReliableSocket b(&sharedB, nullptr);
        // As in a hole punch: the first SYN dies at the far end's NAT, which has not opened yet.
        int toDrop = firstSynLost ? 1 : 0;
        // Does the session layer's part: reads the shared socket and hands each datagram to its
        // session with the sender's address. Only b's side passes dropFirst, so the packet lost is
        // the first one from a.
        const auto route = [&toDrop](QUdpSocket& from, UdpReliableSocket& session, bool dropFirst) {
            while (from.hasPendingDatagrams()) {
                QByteArray datagram(from.pendingDatagramSize(), Qt::Uninitialized);
                QHostAddress sender;
                quint16 port = 0;
                from.readDatagram(datagram.data(), datagram.size(), &sender, &port);
                if (dropFirst && toDrop > 0) {
                    --toDrop;
                    continue;
                }
                session.injectReceivedData(datagram, sender, port);
            }
        };
        connect(&sharedA, &QUdpSocket::readyRead, this, [&] { route(sharedA, a, false); });
        connect(&sharedB, &QUdpSocket::readyRead, this, [&] { route(sharedB, b, true); });
        QSignalSpy connectedA(&a, &UdpReliableSocket::connected);
        QSignalSpy connectedB(&b, &UdpReliableSocket::connected);

        a.connectToHost(QHostAddress::LocalHost, sharedB.localPort());
        b.connectToHost(QHostAddress::LocalHost, sharedA.localPort());
        QVERIFY(QTest::qWaitFor([&] { return connectedA.count() == 1 && connectedB.count() == 1; }, 10000));
        // Late or repeated handshake packets get time to arrive; they must not raise connected a
        // second time.
        QTest::qWait(200);
        QCOMPARE(connectedA.count(), 1);
        QCOMPARE(connectedB.count(), 1);

        QByteArray atB;
        connect(&b, &UdpReliableSocket::readyRead, this, [&] { atB += b.readAll(); });
        a.write("after the punch");
        QVERIFY(QTest::qWaitFor([&] { return atB == "after the punch"; }, 3000));
    }

    void aSynAckThatComesAfterItsDataStillOpensTheStream()
    {
        // Both ends open at once; b's SYN_ACK is held back while the data b sent after it
        // arrives: a connects on that data and must still read it once the SYN_ACK comes.
        PunchedPath path;
        path.open(0);
        path.collect();
        path.dropAt(0); // a's first SYN dies at b's NAT, which has not opened yet
        path.open(1);
        path.collect();
        // a now knows b's SYN while its own was lost, so b has still heard nothing from a.
        path.deliverAt(path.find(0, UdpReliableSocket::SYN));
        path.tick(1100); // a sends its SYN again
        path.collect();
        path.deliverAt(path.find(1, UdpReliableSocket::SYN));
        path.collect();
        // b connects on this and writes at once, so its data is under way behind the SYN_ACK it
        // sent before.
        path.deliverAt(path.find(1, UdpReliableSocket::SYN_ACK));
        QCOMPARE(path.session(1).state(), UdpReliableSocket::Connected);
        path.collect();
        // With the ACK gone, the data is the only packet that can tell a that b has connected.
        path.dropAt(path.find(0, UdpReliableSocket::ACK));
        const int heldBack = path.find(0, UdpReliableSocket::SYN_ACK);
        QVERIFY(heldBack >= 0);
        path.deliverAt(path.find(0, UdpReliableSocket::DATA));
        QCOMPARE(path.session(0).state(), UdpReliableSocket::Connected);
        // a is connected but hands out nothing yet: the data has to be kept, not lost, until the
        // SYN_ACK comes.
        QCOMPARE(path.received(0), QByteArray());
        // Looked up again because taking out the data packet may have moved the index found above.
        path.deliverAt(path.find(0, UdpReliableSocket::SYN_ACK));
        QCOMPARE(path.received(0), QByteArray("from b"));
    }

    void simultaneousOpenCarriesBothStreamsWhateverIsLostOrReordered()
    {
        // Seeded schedules of a hole punch: one side's first SYN lost at the far NAT, then a
        // tenth to two fifths of the packets lost and the rest reordered among the next three.
        QStringList lost;
        for (quint32 seed = 1; seed <= 500; ++seed) {
            // The seed fixes every loss, choice and clock step of a schedule, so a seed named in
            // the failure message can be run alone.
            QRandomGenerator random(seed);
            PunchedPath path;
            path.open(0);
            path.collect();
            path.dropAt(0);
            path.open(1);
            const double loss = 0.1 + 0.3 * random.generateDouble();
            // The step limit ends a schedule whose streams are stuck; its seed is then reported.
            for (int step = 0; step < 400 && !path.bothReceived(); ++step) {
                path.collect();
                // Time moves when nothing is left to deliver, as only a retransmission can go on
                // from there, and otherwise in about one step of four, so that repeats mix with
                // packets still in flight.
                if (path.inFlight() == 0 || random.bounded(4) == 0) {
                    path.tick(100 + random.bounded(400));
                    continue;
                }
                // One of the three oldest packets. The bound is at least 1 here, since an empty
                // path was dealt with above.
                const int index = int(random.bounded(qMin(path.inFlight(), 3)));
                if (random.generateDouble() < loss) {
                    path.dropAt(index);
                } else {
                    path.deliverAt(index);
                }
            }
            if (!path.bothReceived()) {
                lost.append(QString::number(seed));
            }
        }
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("streams lost with seeds ") + lost.join(' ')));
    }

    void aLostFinalAckIsRecovered()
    {
        // Active side: a repeated SYN_ACK means the peer never saw our ACK; it gets another.
        RawPeer peer;
        UdpReliableSocket active;
        active.bind(0);
        active.connectToHost(QHostAddress::LocalHost, peer.port());
        Header syn;
        QVERIFY(peer.receive(syn));
        QCOMPARE(syn.type, quint8(UdpReliableSocket::SYN));
        peer.send(active.localPort(), UdpReliableSocket::SYN_ACK, 9000, syn.seq + 1);
        Header ack;
        QVERIFY(peer.receive(ack));
        QCOMPARE(ack.type, quint8(UdpReliableSocket::ACK));
        QCOMPARE(active.state(), UdpReliableSocket::Connected);
        peer.send(active.localPort(), UdpReliableSocket::SYN_ACK, 9000, syn.seq + 1);
        Header again;
        QVERIFY(peer.receive(again));
        QCOMPARE(again.type, quint8(UdpReliableSocket::ACK));
        // The peer's SYN_ACK carried 9000, so the repeated ACK must ask for 9001 again, as the
        // first one did.
        QCOMPARE(again.ack, 9001u);

        // Passive side: data that acknowledges its SYN_ACK completes the handshake.
        auto passive = boundSocket();
        RawPeer dialler;
        dialler.send(passive->localPort(), UdpReliableSocket::SYN, 40, 0);
        Header synAck;
        QVERIFY(dialler.receive(synAck));
        // Answering a SYN is not enough: the passive side waits until its own SYN_ACK is
        // acknowledged.
        QCOMPARE(passive->state(), UdpReliableSocket::Connecting);
        // Number 41 follows SYN 40, and no bare ACK is ever sent. The packet has to complete the
        // handshake and have its five bytes delivered too.
        dialler.send(passive->localPort(), UdpReliableSocket::DATA, 41, synAck.seq + 1, "hello");
        QVERIFY(QTest::qWaitFor([&] { return passive->bytesAvailable() == 5; }, 2000));
        QCOMPARE(passive->state(), UdpReliableSocket::Connected);
    }

    void giveUpAfterTenRetransmissions()
    {
        RawPeer silent;
        // Declared before the socket, whose clock function refers to it.
        qint64 clock = 1'000'000;
        UdpReliableSocket socket;
        socket.setClock([&clock] { return clock; });
        socket.bind(0);
        QSignalSpy errors(&socket, &UdpReliableSocket::errorOccurred);
        QSignalSpy disconnected(&socket, &UdpReliableSocket::disconnected);
        socket.connectToHost(QHostAddress::LocalHost, silent.port());
        Header syn;
        // Takes the original SYN off the queue, so that what is counted below are repeats only.
        QVERIFY(silent.receive(syn));

        int retransmissions = 0;
        // At most 200 s on the injected clock, without real waiting; the loop stops at the first
        // error.
        for (int step = 0; step < 2000 && errors.isEmpty(); ++step) {
            clock += 100;
            socket.runRetransmissionPass();
        }
        // The repeats were sent inside the loop and are read only now, from the peer's socket.
        QVERIFY(QTest::qWaitFor(
            [&] {
                retransmissions += silent.drain(0).size();
                return retransmissions >= 10;
            },
            30000));
        QCOMPARE(retransmissions, 10);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(),
            QStringLiteral("Connection timeout: packet %1 not acknowledged after 10 retransmits")
                .arg(syn.seq));
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(socket.state(), UdpReliableSocket::Error);
        // Another 20 s on the clock: a failed session neither reports again nor sends anything
        // more.
        for (int step = 0; step < 200; ++step) {
            clock += 100;
            socket.runRetransmissionPass();
        }
        QCOMPARE(errors.count(), 1);
        QCOMPARE(silent.drain(50).size(), 0);
    }

    void spoofedResetAndFinAreIgnored()
    {
        auto socket = boundSocket();
        RawPeer peer;
        RawPeer stranger;
        const quint32 isn = acceptFrom(peer, *socket, 300);
        QCOMPARE(socket->state(), UdpReliableSocket::Connected);
        QSignalSpy disconnected(socket.get(), &UdpReliableSocket::disconnected);

        // Right sequence number, wrong sender.
        stranger.send(socket->localPort(), UdpReliableSocket::RST, 301, isn + 1);
        stranger.send(socket->localPort(), UdpReliableSocket::FIN, 301, isn + 1);
        // Right sender, a guessed sequence number.
        peer.send(socket->localPort(), UdpReliableSocket::RST, 12345, isn + 1);
        // One number too far is refused as well; a reset or FIN counts only at exactly the number
        // expected.
        peer.send(socket->localPort(), UdpReliableSocket::FIN, 302, isn + 1);
        QTest::qWait(200);
        QCOMPARE(socket->state(), UdpReliableSocket::Connected);
        QCOMPARE(disconnected.count(), 0);

        // The same FIN the stranger sent, now from the peer, ends the session. The ignored packets
        // have not used up its number.
        peer.send(socket->localPort(), UdpReliableSocket::FIN, 301, isn + 1);
        QVERIFY(disconnected.wait(2000));
        QCOMPARE(socket->state(), UdpReliableSocket::Disconnected);
    }

    void resetInSequenceEndsTheSession()
    {
        auto socket = boundSocket();
        RawPeer peer;
        const quint32 isn = acceptFrom(peer, *socket, 70);
        QSignalSpy errors(socket.get(), &UdpReliableSocket::errorOccurred);
        QSignalSpy disconnected(socket.get(), &UdpReliableSocket::disconnected);
        // 71 follows SYN 70, so the reset is in sequence. Unlike an ignored one it is reported
        // through both signals, as an error and as the end of the connection.
        peer.send(socket->localPort(), UdpReliableSocket::RST, 71, isn + 1);
        QVERIFY(disconnected.wait(2000));
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Connection reset by peer"));
    }

    void closingSendsFinAndEndsAfterTheTimeout()
    {
        auto socket = boundSocket();
        RawPeer peer;
        acceptFrom(peer, *socket, 10);
        QSignalSpy disconnected(socket.get(), &UdpReliableSocket::disconnected);
        socket->disconnectFromHost();
        // The session stays in Closing after the call. The peer never answers the FIN, so only the
        // socket's own timeout can end it.
        QCOMPARE(socket->state(), UdpReliableSocket::Closing);
        Header fin;
        QVERIFY(peer.receive(fin));
        QCOMPARE(fin.type, quint8(UdpReliableSocket::FIN));
        QVERIFY(disconnected.wait(4000));
        QCOMPARE(socket->state(), UdpReliableSocket::Disconnected);

        // Closing a handshake in progress sends nothing and reports nothing.
        UdpReliableSocket connecting;
        connecting.bind(0);
        QSignalSpy quiet(&connecting, &UdpReliableSocket::disconnected);
        connecting.connectToHost(QHostAddress::LocalHost, peer.port());
        // Takes the SYN off the peer's queue before the close.
        peer.drain(50);
        connecting.disconnectFromHost();
        QCOMPARE(connecting.state(), UdpReliableSocket::Disconnected);
        QCOMPARE(quiet.count(), 0);
    }

    void aFailedWriteKeepsItsPacket()
    {
        // An IPv4 socket cannot send to an IPv6 peer: every write fails.
        QUdpSocket shared;
        QVERIFY(shared.bind(QHostAddress::AnyIPv4, 0));
        UdpReliableSocket socket(&shared, nullptr);
        socket.connectToHost(QHostAddress(QStringLiteral("::1")), 9);
        // The SYN is still counted although its write failed; were it forgotten, no retransmission
        // pass could try it again.
        QCOMPARE(socket.unacknowledgedCount(), 1);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUdpReliableSocket)
#include "tst_udpreliablesocket.moc"
