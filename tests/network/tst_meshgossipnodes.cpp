// Gossip across real mesh nodes two hops apart. Alice and Carol cannot reach each other (each
// host drops whatever the other sends); Bob's mesh holds a session with each. What Alice gossips
// reaches Carol through Bob alone, once, its hop count one higher at every hop, and nothing of it
// comes back to Alice; the same message arriving twice is handled and passed on once; a message
// at the hop limit is handled but goes no further.
#include "harnessnetwork.h"
#include "harnessnode.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <memory>

namespace {

const QStringList Accounts = { "alice", "bob", "carol" };
constexpr int Alice = 0;
constexpr int Bob = 1;
constexpr int Carol = 2;
constexpr int MaxHops = 5;
// Long enough for a relay that should not happen to have happened: a relay is sent while the
// message that causes it is handled, and a hop between nodes of the lab takes milliseconds.
constexpr int SettleMs = 1500;

QStringList verifiedPeers(HarnessNode& node)
{
    QStringList ids;
    for (const QJsonValue& value : node.command("peers").value("peers").toArray()) {
        const QJsonObject peer = value.toObject();
        if (peer.value("connected").toBool() && peer.value("verified").toBool()
            && peer.value("encrypted").toBool()) {
            ids.append(peer.value("userId").toString());
        }
    }
    ids.sort();
    return ids;
}

QStringList userIds(const QStringList& accounts)
{
    QStringList ids;
    for (const QString& account : accounts) {
        ids.append(HarnessNetwork::userIdOf(account));
    }
    ids.sort();
    return ids;
}

// The gossip envelopes a node received over its sessions whose text is the given one.
QList<QJsonObject> envelopesWithText(const HarnessNode& node, const QString& text)
{
    QList<QJsonObject> envelopes;
    for (const QJsonObject& event : node.events()) {
        const QJsonObject envelope = event.value("body").toObject().value("envelope").toObject();
        if (event.value("event").toString() == "message" && event.value("type").toString() == "mesh_gossip"
            && envelope.value("payload").toObject().value("text").toString() == text) {
            envelopes.append(envelope);
        }
    }
    return envelopes;
}

// The text updates a node's mesh handled (and reported upwards) with the given text.
int textsHandled(const HarnessNode& node, const QString& text)
{
    int count = 0;
    for (const QJsonObject& event : node.events()) {
        count += event.value("event").toString() == "meshText" && event.value("text").toString() == text ? 1 : 0;
    }
    return count;
}

HarnessNode::EventMatch textHandled(const QString& text)
{
    return [text](const QJsonObject& event) {
        return event.value("event").toString() == "meshText" && event.value("text").toString() == text;
    };
}

QString freshText(const char* what)
{
    return QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(QRandomGenerator::global()->generate64());
}

QString freshMessageId()
{
    return QString::number(QRandomGenerator::global()->generate64() | (quint64(1) << 63), 16);
}

QStringList pathOf(const QJsonObject& envelope)
{
    QStringList path;
    for (const QJsonValue& hop : envelope.value("path").toArray()) {
        path.append(hop.toString());
    }
    return path;
}

} // namespace

class TestMeshGossipNodes : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<NetworkLab> m_lab;
    std::vector<std::unique_ptr<HarnessNode>> m_nodes;
    QStringList m_meshIds;

    HarnessNode& node(int index) { return *m_nodes.at(size_t(index)); }
    QString allDiagnostics()
    {
        QString text;
        for (const auto& each : m_nodes) {
            text += each->name() + ":\n" + each->diagnostics().right(8000);
        }
        return text;
    }

    // A text update as a relay would pass it on: sent by Alice over her session to Bob, as the
    // typed message of the session protocol that carries gossip.
    bool relayFromAlice(const QString& text, const QString& messageId, const QString& sourceId,
        const QStringList& path, int hopCount)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QJsonObject envelope { { "type", "gossip" }, { "messageType", "text_update" }, { "sourceId", sourceId },
            { "targetId", QString() }, { "payload", QJsonObject { { "text", text }, { "timestamp", now } } },
            { "timestamp", now }, { "messageId", messageId }, { "hopCount", hopCount },
            { "path", QJsonArray::fromStringList(path) } };
        return node(Alice)
            .command("send",
                { { "peer", HarnessNetwork::userIdOf("bob") },
                    { "message", QJsonObject { { "type", "mesh_gossip" }, { "envelope", envelope } } } })
            .value("sent")
            .toBool();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailableWithNftables(&reason)) {
            QSKIP(qPrintable(reason));
        }
        m_lab = std::make_unique<NetworkLab>();
        QVERIFY2(m_lab->isReady(), qPrintable(m_lab->error()));
        QStringList namespaces;
        QStringList addresses;
        for (const QString& account : Accounts) {
            QString hostNamespace;
            QString address;
            QVERIFY2(m_lab->addHost(&hostNamespace, &address), qPrintable(m_lab->error()));
            namespaces.append(hostNamespace);
            addresses.append(address);
            m_nodes.push_back(std::make_unique<HarnessNode>(*m_lab, account));
            m_nodes.back()->placeIn(hostNamespace, address);
        }
        QVERIFY2(m_lab->separateHosts(namespaces[Alice], addresses[Alice], namespaces[Carol], addresses[Carol]),
            qPrintable(m_lab->error()));

        for (HarnessNode* each : { &node(Alice), &node(Bob), &node(Carol) }) {
            each->setEnvironmentVariable("ZIROVA_MESH_DISABLED", QString());
            // No STUN server is reachable from the lab; none is asked.
            each->setSetting("mesh/stunHost", QString());
            QVERIFY2(each->start(), qPrintable(each->error()));
            each->command("listen", { { "type", "mesh_gossip" } });
            each->command("seedFounder");
            for (const QString& other : Accounts) {
                each->command("register", { { "account", other } });
            }
        }
        // Logged in once every ledger knows every account, so each link proves its user.
        for (int i = 0; i < Accounts.size(); ++i) {
            QVERIFY2(node(i).command("login", { { "account", Accounts.at(i) } }).value("ok").toBool(),
                qPrintable(node(i).diagnostics()));
        }

        // A line: Alice - Bob - Carol, each link verified, and no way between Alice and Carol.
        const QList<QStringList> neighbours { { "bob" }, { "alice", "carol" }, { "bob" } };
        for (int i = 0; i < Accounts.size(); ++i) {
            if (!QTest::qWaitFor([&] { return verifiedPeers(node(i)) == userIds(neighbours.at(i)); }, 40000)) {
                qWarning().noquote() << allDiagnostics() << "\n"
                                     << QJsonDocument(node(i).command("peers")).toJson()
                                     << QJsonDocument(node(i).command("meshStatus")).toJson();
                QFAIL(qPrintable(Accounts.at(i) + " has no verified link to each neighbour and to nobody else"));
            }
        }
        for (int i = 0; i < Accounts.size(); ++i) {
            m_meshIds.append(node(i).command("meshStatus").value("peerId").toString());
            // Each computer is named by its account and its device.
            QVERIFY2(m_meshIds.last().startsWith(HarnessNetwork::userIdOf(Accounts.at(i)) + "::"),
                qPrintable(m_meshIds.last()));
        }
    }

    void aTextReachesTheNodeTwoHopsAwayOnceThroughTheMiddle()
    {
        const QString text = freshText("alice is out for lunch");
        node(Alice).command("meshText", { { "text", text } });
        QJsonObject handled;
        QVERIFY2(node(Carol).waitForEvent(textHandled(text), 10000, &handled), qPrintable(allDiagnostics()));
        QCOMPARE(handled.value("peerId").toString(), m_meshIds[Alice]);
        QTest::qWait(SettleMs);

        // One hop to Bob, a second one to Carol, the hop count one higher at each.
        const QList<QJsonObject> atBob = envelopesWithText(node(Bob), text);
        const QList<QJsonObject> atCarol = envelopesWithText(node(Carol), text);
        QCOMPARE(atBob.size(), 1);
        QCOMPARE(atCarol.size(), 1);
        QCOMPARE(atBob.first().value("hopCount").toInt(), 1);
        QCOMPARE(pathOf(atBob.first()), QStringList { m_meshIds[Alice] });
        QCOMPARE(atCarol.first().value("hopCount").toInt(), 2);
        QCOMPARE(pathOf(atCarol.first()), (QStringList { m_meshIds[Alice], m_meshIds[Bob] }));
        for (const char* member : { "messageId", "sourceId", "timestamp", "payload" }) {
            QCOMPARE(atCarol.first().value(member), atBob.first().value(member));
        }
        // Handled once where it arrived, and nothing of it came back to its originator.
        QCOMPARE(textsHandled(node(Bob), text), 1);
        QCOMPARE(textsHandled(node(Carol), text), 1);
        QCOMPARE(envelopesWithText(node(Alice), text).size(), 0);
        QCOMPARE(textsHandled(node(Alice), text), 0);
    }

    void aMessageArrivingTwiceIsHandledAndPassedOnOnce()
    {
        // The same message twice, as when it reaches a node by two ways or a peer repeats it.
        const QString text = freshText("sent twice");
        const QString messageId = freshMessageId();
        for (int copy = 0; copy < 2; ++copy) {
            QVERIFY(relayFromAlice(text, messageId, m_meshIds[Alice], { m_meshIds[Alice] }, 1));
        }
        QVERIFY2(node(Carol).waitForEvent(textHandled(text), 10000), qPrintable(allDiagnostics()));
        QTRY_COMPARE_WITH_TIMEOUT(envelopesWithText(node(Bob), text).size(), 2, 30000);
        // Time for a copy passed on twice, or handled twice, to show.
        QTest::qWait(SettleMs);
        QCOMPARE(envelopesWithText(node(Bob), text).size(), 2);
        QCOMPARE(textsHandled(node(Bob), text), 1);
        QCOMPARE(envelopesWithText(node(Carol), text).size(), 1);
        QCOMPARE(textsHandled(node(Carol), text), 1);
    }

    void theHopLimitEndsTheRelay_data()
    {
        QTest::addColumn<int>("hopCountAtBob");
        QTest::addColumn<bool>("reachesCarol");
        QTest::newRow("one hop below the limit") << MaxHops - 1 << true;
        QTest::newRow("at the limit") << MaxHops << false;
    }

    void theHopLimitEndsTheRelay()
    {
        QFETCH(int, hopCountAtBob);
        QFETCH(bool, reachesCarol);
        // A message from a node further away, relayed to Bob by Alice.
        const QString farNode = QStringLiteral("a-node-beyond-alice");
        const QString text = freshText("from far away");
        QVERIFY(relayFromAlice(text, freshMessageId(), farNode, { farNode, m_meshIds[Alice] }, hopCountAtBob));

        // Bob handles it either way.
        QVERIFY2(node(Bob).waitForEvent(textHandled(text), 10000), qPrintable(allDiagnostics()));
        if (reachesCarol) {
            QVERIFY2(node(Carol).waitForEvent(textHandled(text), 10000), qPrintable(allDiagnostics()));
        }
        QTest::qWait(SettleMs);
        const QList<QJsonObject> atCarol = envelopesWithText(node(Carol), text);
        QCOMPARE(atCarol.size(), reachesCarol ? 1 : 0);
        QCOMPARE(textsHandled(node(Carol), text), reachesCarol ? 1 : 0);
        if (reachesCarol) {
            QCOMPARE(atCarol.first().value("hopCount").toInt(), hopCountAtBob + 1);
            QCOMPARE(pathOf(atCarol.first()), (QStringList { farNode, m_meshIds[Alice], m_meshIds[Bob] }));
        }
        QCOMPARE(envelopesWithText(node(Alice), text).size(), 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshGossipNodes)
#include "tst_meshgossipnodes.moc"
