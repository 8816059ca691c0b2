// The mesh's STUN probe: the wire form of Binding responses, the one answer that counts (the
// configured server's, to the outstanding request), the host looked up without blocking, and
// Debian's stund behind each type of NAT of the lab reporting the router's public endpoint.
#include "network/meshstunprobe.h"
#include "network/stunmessage.h"
#include "networklab.h"
#include "stunserverprocess.h"
#include "zirovatest.h"

#include <QNetworkDatagram>
#include <QSettings>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtEndian>

#include <thread>

using Attribute = StunMessage::AddressAttribute;

namespace {

struct RawAttribute
{
    quint16 type;
    QByteArray value;
};

QByteArray addressValue(quint8 family, quint16 port, quint32 address)
{
    QByteArray value(8, '\0');
    value[1] = char(family);
    qToBigEndian<quint16>(port, value.data() + 2);
    qToBigEndian<quint32>(address, value.data() + 4);
    return value;
}

// A Binding success response; lengthAdjust makes its header claim more or fewer bytes.
QByteArray response(const QByteArray& id, const QList<RawAttribute>& attributes, int lengthAdjust = 0,
    quint16 type = StunMessage::BindingSuccess)
{
    QByteArray body;
    for (const RawAttribute& attribute : attributes) {
        QByteArray header(4, '\0');
        qToBigEndian<quint16>(attribute.type, header.data());
        qToBigEndian<quint16>(quint16(attribute.value.size()), header.data() + 2);
        body += header + attribute.value;
        body.append(QByteArray((4 - attribute.value.size() % 4) % 4, '\0'));
    }
    QByteArray message(StunMessage::HeaderSize, '\0');
    qToBigEndian<quint16>(type, message.data());
    qToBigEndian<quint16>(quint16(body.size() + lengthAdjust), message.data() + 2);
    qToBigEndian<quint32>(StunMessage::MagicCookie, message.data() + 4);
    message.replace(8, 12, id);
    return message + body;
}

QByteArray mapped(quint16 port, const char* address)
{
    return addressValue(1, port, QHostAddress(QString::fromLatin1(address)).toIPv4Address());
}

QByteArray xorMapped(quint16 port, const char* address)
{
    return addressValue(1, port ^ 0x2112, QHostAddress(QString::fromLatin1(address)).toIPv4Address() ^ 0x2112A442);
}

QNetworkDatagram nextDatagram(QUdpSocket& socket)
{
    if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(3000)) {
        return QNetworkDatagram();
    }
    return socket.receiveDatagram();
}

} // namespace

class TestMeshStunProbe : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsBindingSuccessResponses_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QStringList>("endpoints");
        const QByteArray id(12, 'i');
        const QByteArray pad5("abcde");

        QTest::newRow("mapped then xor-mapped, both kept in order")
            << response(id, { { 0x0001, mapped(1000, "198.51.100.7") }, { 0x0020, xorMapped(2000, "203.0.113.9") } })
            << true << QStringList { "198.51.100.7:1000", "203.0.113.9:2000" };
        QTest::newRow("one byte short of a header") << response(id, {}).left(19) << false << QStringList();
        QTest::newRow("error response") << response(id, { { 0x0001, mapped(1, "198.51.100.7") } }, 0, 0x0111)
                                        << false << QStringList();
        QTest::newRow("length beyond the datagram")
            << response(id, { { 0x0001, mapped(1000, "198.51.100.7") } }, 4) << false << QStringList();
        QTest::newRow("IPv6 family only") << response(id, { { 0x0001, addressValue(2, 1000, 1) } }) << true
                                          << QStringList();
        QTest::newRow("found after a padded 5-byte attribute")
            << response(id, { { 0x8022, pad5 }, { 0x0020, xorMapped(4000, "192.0.2.1") } }) << true
            << QStringList { "192.0.2.1:4000" };
        QByteArray overrun = response(id, { { 0x0001, mapped(1000, "198.51.100.7") }, { 0x0020, xorMapped(5, "192.0.2.5") } });
        overrun.chop(1);
        qToBigEndian<quint16>(quint16(overrun.size() - StunMessage::HeaderSize), overrun.data() + 2);
        QTest::newRow("an attribute past the end stops the walk, earlier ones count")
            << overrun << true << QStringList { "198.51.100.7:1000" };
        QTest::newRow("value shorter than an address is skipped")
            << response(id, { { 0x0001, mapped(1000, "198.51.100.7").left(6) } }) << true << QStringList();
    }

    void readsBindingSuccessResponses()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, read);
        QFETCH(QStringList, endpoints);
        QByteArray id;
        QList<Attribute> attributes;
        QCOMPARE(StunMessage::readBindingSuccess(datagram, &id, &attributes), read);
        QStringList seen;
        for (const Attribute& attribute : std::as_const(attributes)) {
            seen << attribute.address.toString() + ":" + QString::number(attribute.port);
        }
        if (read) {
            QCOMPARE(seen, endpoints);
            QCOMPARE(id, QByteArray(12, 'i'));
        }
    }

    void onlyTheServersAnswerToTheOutstandingRequestCounts()
    {
        QUdpSocket server;
        QUdpSocket mesh;
        QUdpSocket forger;
        QVERIFY(server.bind(QHostAddress::LocalHost) && mesh.bind(QHostAddress::LocalHost)
            && forger.bind(QHostAddress::LocalHost));
        MeshStunProbe probe;
        probe.setServer(QStringLiteral("127.0.0.1"), server.localPort());
        const auto answerFrom = [&](QUdpSocket& from, const QByteArray& datagram) {
            from.writeDatagram(datagram, QHostAddress::LocalHost, mesh.localPort());
            const QNetworkDatagram received = nextDatagram(mesh);
            return probe.acceptResponse(received.data(), received.senderAddress(), quint16(received.senderPort()));
        };
        const QList<RawAttribute> both { { 0x0001, mapped(1000, "198.51.100.7") }, { 0x0020, xorMapped(2000, "203.0.113.9") } };

        // Nothing outstanding yet: an answer with any id is unsolicited.
        QVERIFY(answerFrom(server, response(QByteArray(12, 'x'), both)).isEmpty());

        probe.requestPublicMapping(&mesh);
        QVERIFY(probe.lastRequestAt() > 0);
        const QByteArray request = nextDatagram(server).data();
        QCOMPARE(request.size(), 20);
        QCOMPARE(request.left(8), QByteArray::fromHex("000100002112a442"));
        const QByteArray id = request.mid(8);

        QVERIFY2(answerFrom(forger, response(id, both)).isEmpty(), "an answer from another endpoint counted");
        QVERIFY(answerFrom(server, response(QByteArray(12, 'x'), both)).isEmpty());
        const QList<Attribute> endpoints = answerFrom(server, response(id, both));
        QCOMPARE(endpoints.size(), 2);
        QCOMPARE(endpoints.last().address, QHostAddress("203.0.113.9"));
        QCOMPARE(endpoints.last().port, quint16(2000));
        QVERIFY2(answerFrom(server, response(id, both)).isEmpty(), "a repeated answer counted twice");

        // A newer request retires the older id.
        probe.requestPublicMapping(&mesh);
        const QByteArray newer = nextDatagram(server).data().mid(8);
        QVERIFY(newer != id);
        QVERIFY(answerFrom(server, response(id, both)).isEmpty());
        QCOMPARE(answerFrom(server, response(newer, both)).size(), 2);
    }

    void looksTheServerUpWithoutBlocking()
    {
        QUdpSocket server;
        QUdpSocket mesh;
        QVERIFY(server.bind(QHostAddress::LocalHost) && mesh.bind(QHostAddress::LocalHost));
        QSettings().setValue(QStringLiteral("mesh/stunHost"), QStringLiteral("localhost"));
        QSettings().setValue(QStringLiteral("mesh/stunPort"), server.localPort());
        MeshStunProbe probe;
        QCOMPARE(probe.serverHost(), QStringLiteral("localhost"));
        QCOMPARE(probe.serverPort(), server.localPort());
        QSignalSpy sent(&probe, &MeshStunProbe::requestSent);

        probe.requestPublicMapping(&mesh);
        QCOMPARE(sent.count(), 0); // the request waits for the lookup
        QCOMPARE(probe.lastRequestAt(), qint64(0));
        QTRY_COMPARE(sent.count(), 1);
        QVERIFY(probe.serverAddress().isLoopback());
        QCOMPARE(nextDatagram(server).data().size(), 20);
        QSettings().remove(QStringLiteral("mesh"));
    }

    void stundBehindEachNatReportsTheRoutersEndpoint()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason) || !StunServerProcess::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        NetworkLab lab;
        QVERIFY2(lab.isReady(), qPrintable(lab.error()));
        StunServerProcess stund;
        QVERIFY2(stund.startOnNewHost(lab, 19302, 19303), qPrintable(stund.error()));
        const QString serverAddress = stund.address();

        constexpr quint16 LocalPort = 40111;
        using NatType = NetworkLab::NatType;
        qInfo() << "NAT type | router | mapped endpoint";
        for (NatType type : { NatType::FullCone, NatType::AddressRestricted, NatType::PortRestricted, NatType::Symmetric }) {
            QString hostNamespace;
            QString publicAddress;
            QVERIFY2(lab.addHostBehindNat(type, LocalPort, 0, &hostNamespace, &publicAddress), qPrintable(lab.error()));
            Attribute endpoint;
            QString error;
            // The probe runs on a thread of its own inside the host's namespace.
            std::thread host([&] {
                if (!lab.enterHost(hostNamespace)) {
                    error = lab.error();
                    return;
                }
                QUdpSocket socket;
                if (!socket.bind(QHostAddress::AnyIPv4, LocalPort)) {
                    error = socket.errorString();
                    return;
                }
                MeshStunProbe probe;
                probe.setServer(serverAddress, 19302);
                for (int attempt = 0; attempt < 10 && endpoint.port == 0; ++attempt) {
                    probe.requestPublicMapping(&socket);
                    while (socket.waitForReadyRead(500)) {
                        const QNetworkDatagram datagram = socket.receiveDatagram();
                        const QList<Attribute> endpoints = probe.acceptResponse(
                            datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
                        if (!endpoints.isEmpty()) {
                            endpoint = endpoints.last();
                            break;
                        }
                    }
                }
            });
            host.join();
            QVERIFY2(error.isEmpty(), qPrintable(error));
            qInfo().noquote() << NetworkLab::natTypeName(type) << "|" << publicAddress << "|"
                              << endpoint.address.toString() + ":" + QString::number(endpoint.port);
            QVERIFY2(endpoint.port != 0, qPrintable(NetworkLab::natTypeName(type) + ": no answer " + stund.output()));
            QCOMPARE(endpoint.address, QHostAddress(publicAddress));
            if (type != NatType::Symmetric) {
                QCOMPARE(endpoint.port, LocalPort); // cone routers keep the host's port
            }
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshStunProbe)
#include "tst_meshstunprobe.moc"
