#include "harnessnode.h"
#include "network/portmapper.h"
#include "networklab.h"
#include "upnpgatewaylab.h"
#include "zirovatest.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>

namespace {

constexpr quint16 PeerPort = 54321;
constexpr int LeaseSeconds = 8;
const QString s_description = QStringLiteral("ZirovaNet P2P");

// A node on the gateway's LAN, with a short lease so that renewal and expiry fit in a test.
std::unique_ptr<HarnessNode> startNode(NetworkLab& lab, UpnpGatewayLab& gateway, QString* error)
{
    auto node = std::make_unique<HarnessNode>(lab, QStringLiteral("upnp"));
    node->placeIn(gateway.hostNamespace(), gateway.hostAddress());
    if (!node->start()) {
        *error = node->error();
        return nullptr;
    }
    node->command("setPortMappingLease", { { "seconds", LeaseSeconds } });
    return node;
}

bool mappingFinished(HarnessNode& node, QJsonObject* outcome)
{
    *outcome = node.command("portMapping");
    return outcome->value("finished").toBool();
}

} // namespace

// The router's port mapping against Debian's miniupnpd in a namespace between the lab's LAN
// bridge and a WAN of its own: mapped at start, renewed, removed at a clean exit, expired after
// a crash; with no gateway, or a UPnP device that is no gateway, the node goes on without.
class TestUpnpGateway : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason) || !UpnpGatewayLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
    }

    void portIsMappedRenewedAndRemovedAtExit()
    {
        NetworkLab lab;
        UpnpGatewayLab gateway(lab);
        QVERIFY2(gateway.startGateway(), qPrintable(gateway.error()));
        QString error;
        std::unique_ptr<HarnessNode> node = startNode(lab, gateway, &error);
        QVERIFY2(node, qPrintable(error));
        QVERIFY(node->command("start").value("ok").toBool());

        QJsonObject outcome;
        QTRY_VERIFY_WITH_TIMEOUT(mappingFinished(*node, &outcome), 15000);
        QVERIFY2(outcome.value("mapped").toBool(), qPrintable(gateway.gatewayLog() + node->diagnostics()));
        QCOMPARE(outcome.value("externalAddress").toString(), QString::fromLatin1(UpnpGatewayLab::ExternalAddress));
        // The mapping points at the node's own LAN address, as upnpc sees it on its own.
        const QString expected = QStringLiteral("TCP %1->%2:%1").arg(PeerPort).arg(gateway.hostAddress());
        QVERIFY2(gateway.listedMapping(s_description).contains(expected), qPrintable(gateway.upnpc({ "-l" })));
        QVERIFY(gateway.dialFromWan(PeerPort));

        // Renewed before the lease runs out: still there after more than one lease.
        QTest::qWait((LeaseSeconds + 4) * 1000);
        QVERIFY2(!gateway.listedMapping(s_description).isEmpty(), qPrintable(gateway.gatewayLog()));
        QVERIFY(gateway.dialFromWan(PeerPort));

        // A clean exit removes it at once.
        node.reset();
        QVERIFY2(gateway.listedMapping(s_description).isEmpty(), qPrintable(gateway.upnpc({ "-l" })));
        QVERIFY(!gateway.dialFromWan(PeerPort));
    }

    void crashedNodeLeavesNoPermanentMapping()
    {
        NetworkLab lab;
        UpnpGatewayLab gateway(lab);
        QVERIFY2(gateway.startGateway(), qPrintable(gateway.error()));
        QString error;
        std::unique_ptr<HarnessNode> node = startNode(lab, gateway, &error);
        QVERIFY2(node, qPrintable(error));
        node->command("start");
        QTRY_VERIFY_WITH_TIMEOUT(!gateway.listedMapping(s_description).isEmpty(), 15000);

        node->kill();
        QVERIFY(!gateway.listedMapping(s_description).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(gateway.listedMapping(s_description).isEmpty(), (LeaseSeconds + 10) * 1000);
        QVERIFY(!gateway.dialFromWan(PeerPort));
    }

    void withoutAGatewayTheNodeGoesOn_data()
    {
        QTest::addColumn<bool>("nonGatewayDevice");
        QTest::newRow("no UPnP device") << false;
        QTest::newRow("a UPnP device that is no gateway") << true;
    }

    void withoutAGatewayTheNodeGoesOn()
    {
        QFETCH(bool, nonGatewayDevice);
        NetworkLab lab;
        UpnpGatewayLab gateway(lab);
        QVERIFY2(gateway.isReady(), qPrintable(gateway.error()));
        if (nonGatewayDevice) {
            QVERIFY2(gateway.startNonGateway(), qPrintable(gateway.error()));
            // upnpc sees the device too, and does not take it for a gateway either.
            QVERIFY2(gateway.upnpc({ "-s" }).contains("Is it an IGD"), qPrintable(gateway.upnpc({ "-s" })));
        }
        QString error;
        std::unique_ptr<HarnessNode> node = startNode(lab, gateway, &error);
        QVERIFY2(node, qPrintable(error));
        node->command("start");

        // The search takes seconds; the node's own thread answers meanwhile.
        QJsonObject outcome;
        int answeredWhileSearching = 0;
        while (!mappingFinished(*node, &outcome)) {
            QElapsedTimer answer;
            answer.start();
            QVERIFY(node->command("status").value("ok").toBool());
            // Had the search held the node's thread, an answer would wait out most of the
            // search's two seconds; a loaded machine alone does not delay it that long.
            QVERIFY2(answer.elapsed() < PortMapper::DiscoveryTimeoutMs * 3 / 4, qPrintable(QString::number(answer.elapsed())));
            ++answeredWhileSearching;
            QTest::qWait(100);
            QVERIFY(answeredWhileSearching < 200);
        }
        QVERIFY(answeredWhileSearching > 0);
        QVERIFY(!outcome.value("gatewayFound").toBool());
        QVERIFY(!outcome.value("mapped").toBool());
        QCOMPARE(outcome.value("mappedPort").toInt(), 0);
        QVERIFY2(!outcome.value("error").toString().isEmpty(), qPrintable(node->diagnostics()));
        if (nonGatewayDevice) {
            QCOMPARE(outcome.value("error").toString(), QString("No valid IGD found"));
        }
        // The peer server works all the same.
        QCOMPARE(node->command("status").value("port").toInt(), int(PeerPort));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestUpnpGateway)
#include "tst_upnpgateway.moc"
