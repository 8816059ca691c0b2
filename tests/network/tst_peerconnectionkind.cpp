/*
 * Checks how the path to a peer is named: LAN, internet, relay, mesh or unknown. Each row gives an
 * address, two flags and a list of overlay addresses; the test turns them into a Path, classifies
 * it and compares the label. Taken together, the rows fix which fact wins when several apply: a
 * relay beats a LAN address, an overlay address beats a private range, and a LAN address beats a
 * mesh link.
 */
#include "network/peerconnectionkind.h"
#include "zirovatest.h"

class TestPeerConnectionKind : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // How this node reaches a peer follows from its own end of the session alone.
    void judgesThePathAtThisEnd_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("relayed");
        QTest::addColumn<bool>("meshLink");
        QTest::addColumn<QStringList>("overlayAddresses");
        QTest::addColumn<QString>("kind");

        const QStringList none;
        QTest::newRow("loopback") << "127.0.0.1" << false << false << none << "LAN";
        QTest::newRow("loopback IPv6") << "::1" << false << false << none << "LAN";
        QTest::newRow("private 10/8") << "10.77.0.3" << false << false << none << "LAN";
        QTest::newRow("private 172.16/12") << "172.20.4.9" << false << false << none << "LAN";
        QTest::newRow("private 192.168/16") << "192.168.1.20" << false << false << none << "LAN";
        // The IPv4 address inside the mapped form decides; the public one below must come out as
        // internet in the same way.
        QTest::newRow("IPv4-mapped private") << "::ffff:192.168.1.20" << false << false << none << "LAN";
        QTest::newRow("link-local") << "169.254.10.1" << false << false << none << "LAN";
        QTest::newRow("link-local IPv6") << "fe80::1" << false << false << none << "LAN";
        QTest::newRow("unique local IPv6") << "fd12:3456::5" << false << false << none << "LAN";
        QTest::newRow("public in a local subnet") << "198.18.0.5" << false << false << none << "LAN";
        QTest::newRow("public") << "203.0.113.7" << false << false << none << "internet";
        QTest::newRow("IPv4-mapped public") << "::ffff:203.0.113.7" << false << false << none << "internet";
        QTest::newRow("public IPv6") << "2001:4860::8888" << false << false << none << "internet";
        // A relayed path may have no address at all, so the relay flag has to be looked at before
        // a missing address leads to unknown.
        QTest::newRow("relay") << "" << true << false << none << "relay";
        QTest::newRow("relay over a LAN host") << "192.168.1.20" << true << false << none << "relay";
        // This address is also in 10/8 and would be LAN if the overlay list were not consulted
        // first.
        QTest::newRow("overlay in a private range")
            << "10.147.17.5" << false << false << QStringList { "10.147.17.5" } << "mesh";
        QTest::newRow("overlay IPv6")
            << "200:abcd::1" << false << false << QStringList { "200:abcd::1" } << "mesh";
        // Having an overlay address is not enough: the session's own address must be in the list.
        QTest::newRow("another overlay address")
            << "203.0.113.7" << false << false << QStringList { "200:abcd::1" } << "internet";
        QTest::newRow("mesh link across the internet") << "203.0.113.7" << false << true << none << "mesh";
        // The same flag as in the row above, but the private address decides here.
        QTest::newRow("mesh link on the LAN") << "192.168.1.20" << false << true << none << "LAN";
        QTest::newRow("no session") << "" << false << false << none << "unknown";
    }

    void judgesThePathAtThisEnd()
    {
        QFETCH(QString, address);
        QFETCH(bool, relayed);
        QFETCH(bool, meshLink);
        QFETCH(QStringList, overlayAddresses);
        QFETCH(QString, kind);

        PeerConnectionKind::Path path;
        path.relayed = relayed;
        path.meshLink = meshLink;
        // Rows without an address get a null QHostAddress.
        path.address = address.isEmpty() ? QHostAddress() : QHostAddress(address);
        path.overlayAddresses = overlayAddresses;
        // This machine's only interface is on a LAN that uses public addresses.
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(QStringLiteral("198.18.0.0/24"));
        const auto inLocalSubnet = [&subnet](const QHostAddress& host) { return host.isInSubnet(subnet); };
        QCOMPARE(PeerConnectionKind::label(PeerConnectionKind::classify(path, inLocalSubnet)), kind);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerConnectionKind)
#include "tst_peerconnectionkind.moc"
