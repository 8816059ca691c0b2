// Real mesh nodes as separate processes on one LAN of a lab: they find each other by LAN
// discovery and bootstrap answers alone, and a node under a flood of forged and malformed
// datagrams keeps its caps, answers within its budget and still serves honest peers.
#include "harnessnode.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <memory>

namespace {

QJsonObject peerOf(const QJsonObject& status, const QString& peerId)
{
    for (const QJsonValue& peer : status.value("peers").toArray()) {
        if (peer.toObject().value("peerId").toString() == peerId) {
            return peer.toObject();
        }
    }
    return QJsonObject();
}

// Waits until the node's mesh lists every one of the ids.
bool knowsAll(HarnessNode& node, const QStringList& peerIds, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const QJsonObject status = node.command("meshStatus");
        bool all = true;
        for (const QString& id : peerIds) {
            all = all && !peerOf(status, id).isEmpty();
        }
        if (all) {
            return true;
        }
        QTest::qWait(200);
    }
    return false;
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class TestMeshLan : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<NetworkLab> m_lab;
    std::vector<std::unique_ptr<HarnessNode>> m_nodes;
    QStringList m_ids;
    QString m_ownAddress;

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        m_lab = std::make_unique<NetworkLab>();
        QVERIFY2(m_lab->isReady(), qPrintable(m_lab->error()));
        for (const char* name : { "alice", "bob", "carol" }) {
            auto node = std::make_unique<HarnessNode>(*m_lab, name);
            node->setEnvironmentVariable("ZIROVA_MESH_DISABLED", QString());
            QVERIFY2(node->start(), qPrintable(node->error()));
            const QJsonObject status = node->command("meshStatus");
            QVERIFY2(status.value("running").toBool(), qPrintable(node->diagnostics()));
            m_ids.append(status.value("peerId").toString());
            m_nodes.push_back(std::move(node));
        }
        // The test process joins the LAN as a host of its own, to play a hostile neighbour.
        QString host;
        QVERIFY(m_lab->addHost(&host, &m_ownAddress) && m_lab->enterHost(host));
    }

    void nodesOnALanFindEachOther()
    {
        for (int i = 0; i < 3; ++i) {
            QStringList others = m_ids;
            others.removeAt(i);
            QVERIFY2(knowsAll(*m_nodes.at(size_t(i)), others, 20000), qPrintable(m_nodes.at(size_t(i))->diagnostics()));
            const QJsonObject status = m_nodes.at(size_t(i))->command("meshStatus");
            for (const QString& other : others) {
                // Reached at the address its datagrams came from, on its mesh port.
                QVERIFY(peerOf(status, other).value("port").toInt() != 0);
                QVERIFY(!peerOf(status, other).value("addresses").toArray().isEmpty());
            }
        }
    }

    void forgedAndMalformedDatagramsChangeNothingThatMatters()
    {
        HarnessNode& alice = *m_nodes.at(0);
        const QJsonObject status = alice.command("meshStatus");
        const quint16 port = quint16(status.value("port").toInt());
        const QHostAddress target(alice.address());
        QUdpSocket socket;
        QVERIFY(socket.bind(QHostAddress(m_ownAddress), 0));

        // An announcement that lists a hundred victims' addresses.
        QJsonArray victims;
        for (int i = 1; i <= 100; ++i) {
            victims.append(QStringLiteral("198.51.100.%1").arg(i));
        }
        socket.writeDatagram(compact({ { "type", "peer_announcement" }, { "peerId", "spoofer" }, { "port", 9 },
                                 { "addresses", victims } }),
            target, port);
        // A run of queries from one address, then a thousand malformed datagrams. The queries go
        // first: sent behind the flood, they could find the node's receive buffer full whenever a
        // loaded machine left the node a moment behind, and the kernel dropped them.
        for (int i = 0; i < 100; ++i) {
            socket.writeDatagram(compact({ { "type", "bootstrap_query" }, { "peerId", "asker" } }), target, port);
        }
        for (int i = 0; i < 1000; ++i) {
            socket.writeDatagram(QByteArray("{\"type\":") + QByteArray::number(i), target, port);
            if (i % 100 == 0) {
                QTest::qWait(5);
            }
        }
        // The answers come in one burst, whenever the node gets to them; what comes within a
        // while after the first is all there is.
        int answers = 0;
        QElapsedTimer timer;
        timer.start();
        QElapsedTimer sinceFirst;
        while (timer.elapsed() < 20000 && !(sinceFirst.isValid() && sinceFirst.elapsed() > 2000)) {
            QTest::qWait(50);
            while (socket.hasPendingDatagrams()) {
                socket.receiveDatagram();
                ++answers;
                if (!sinceFirst.isValid()) {
                    sinceFirst.start();
                }
            }
        }
        QVERIFY2(answers >= 2 && answers <= 8, qPrintable(QString::number(answers)));

        const QJsonObject after = alice.command("meshStatus");
        QVERIFY(after.value("running").toBool());
        const QJsonArray spoofed = peerOf(after, "spoofer").value("addresses").toArray();
        QVERIFY(spoofed.size() <= 8);
        QVERIFY2(spoofed.contains(m_ownAddress), QJsonDocument(spoofed).toJson()); // the address it really came from stays
        QVERIFY(!peerOf(after, m_ids.at(1)).isEmpty());
        QVERIFY(!peerOf(after, m_ids.at(2)).isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshLan)
#include "tst_meshlan.moc"
