// Real mesh nodes as separate processes on one LAN of a lab, joined by the mesh's own direct
// sessions. The mesh starts with the node, before anyone logs in, so its first links speak for
// the node ids; after the logins every pair must end with one verified link under the
// accounts' ids, and every message must be credited to the account that sent it.
#include "fixtureaccounts.h"
#include "harnessnode.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

const QStringList Accounts = { "alice", "bob", "carol" };

QStringList connectedPeerIds(HarnessNode& node, bool verifiedOnly)
{
    QStringList ids;
    for (const QJsonValue& value : node.command("peers").value("peers").toArray()) {
        const QJsonObject peer = value.toObject();
        if (peer.value("connected").toBool() && (!verifiedOnly || peer.value("verified").toBool())) {
            ids.append(peer.value("userId").toString());
        }
    }
    ids.sort();
    return ids;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition()) {
            return true;
        }
        QTest::qWait(200);
    }
    return condition();
}

} // namespace

class TestMeshNodes : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<NetworkLab> m_lab;
    std::vector<std::unique_ptr<HarnessNode>> m_nodes;
    QStringList m_nodeIds;

    HarnessNode& node(int index) { return *m_nodes.at(size_t(index)); }
    QString allDiagnostics()
    {
        QString text;
        for (const auto& each : m_nodes) {
            text += each->diagnostics();
        }
        return text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        m_lab = std::make_unique<NetworkLab>();
        QVERIFY2(m_lab->isReady(), qPrintable(m_lab->error()));
        for (const QString& account : Accounts) {
            auto node = std::make_unique<HarnessNode>(*m_lab, account);
            node->setEnvironmentVariable("ZIROVA_MESH_DISABLED", QString());
            QVERIFY2(node->start(), qPrintable(node->error()));
            node->command("seedFounder");
            for (const QString& other : Accounts) {
                node->command("register", { { "account", other } });
            }
            QVERIFY(node->command("meshStatus").value("running").toBool());
            m_nodeIds.append(node->command("status").value("nodeUserId").toString());
            node->command("listen", { { "type", "test_note" } });
            m_nodes.push_back(std::move(node));
        }
    }

    void linksMadeBeforeLoginEndAsOneVerifiedLinkPerPair()
    {
        // Before any login the mesh links the nodes under their node ids.
        for (int i = 0; i < 3; ++i) {
            QStringList others = m_nodeIds;
            others.removeAt(i);
            others.sort();
            QVERIFY2(waitFor([&] { return connectedPeerIds(node(i), false) == others; }, 30000),
                qPrintable(allDiagnostics()));
        }

        for (int i = 0; i < 3; ++i) {
            QVERIFY(node(i).command("login", { { "account", Accounts.at(i) } }).value("ok").toBool());
        }

        // Each pair ends with exactly one link, verified, under the accounts' ids, and stays so:
        // no record of a node id is left, and no surplus link is kept open or dialled again.
        const auto settled = [&](int i) {
            QStringList others;
            for (int j = 0; j < 3; ++j) {
                if (j != i) {
                    others.append(fixtureUserId(Accounts.at(j)));
                }
            }
            others.sort();
            const QJsonObject peers = node(i).command("peers");
            return connectedPeerIds(node(i), true) == others && peers.value("peers").toArray().size() == 2
                && peers.value("connections").toInt() == 2;
        };
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(waitFor([&] { return settled(i); }, 30000),
                qPrintable(QJsonDocument(node(i).command("peers")).toJson() + allDiagnostics()));
        }
        // Longer than a surplus link's grace: what settled stays settled.
        QTest::qWait(4000);
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(settled(i), qPrintable(QJsonDocument(node(i).command("peers")).toJson() + allDiagnostics()));
        }
    }

    void everyMessageIsCreditedToItsSender()
    {
        for (int from = 0; from < 3; ++from) {
            for (int to = 0; to < 3; ++to) {
                if (from == to) {
                    continue;
                }
                const QString text = Accounts.at(from) + " to " + Accounts.at(to);
                QVERIFY(node(from)
                            .command("send",
                                { { "peer", fixtureUserId(Accounts.at(to)) },
                                    { "message", QJsonObject { { "type", "test_note" }, { "text", text } } } })
                            .value("sent")
                            .toBool());
                QJsonObject event;
                QVERIFY2(node(to).waitForEvent(
                             [&](const QJsonObject& candidate) {
                                 return candidate.value("event").toString() == "message"
                                     && candidate.value("body").toObject().value("text").toString() == text;
                             },
                             10000, &event),
                    qPrintable(text));
                QCOMPARE(event.value("verifiedUserId").toString(), fixtureUserId(Accounts.at(from)));
                QVERIFY(event.value("peerKey").toString().startsWith(fixtureUserId(Accounts.at(from))));
                QVERIFY(event.value("encrypted").toBool());
            }
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshNodes)
#include "tst_meshnodes.moc"
