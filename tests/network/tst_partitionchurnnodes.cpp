// A network of many real nodes (12 by default, ZIROVA_LAB_NODES for more) split in two for a
// while: each side goes on working (blocks on the validator's side, transactions pooled on the
// other, a page shared and a follow made there), nodes on both sides crash and come back, and
// once the split heals, and a node that never saw the network joins, every node holds the same
// chain and the same derived state, with every transaction of the split in it.

#include "labaccounts.h"
#include "scalelab.h"
#include "zirovatest.h"

#include <QDateTime>
#include <QJsonArray>

#include <algorithm>

namespace {

constexpr int DefaultNodes = 12;
constexpr int BlockIntervalMs = 2000;
constexpr int NewcomerConnections = 3;

int nodeCount()
{
    const int asked = qEnvironmentVariableIntValue("ZIROVA_LAB_NODES");
    return asked >= 6 ? asked : DefaultNodes;
}

HarnessNode::EventMatch pageContent(const QString& pageId)
{
    return [pageId](const QJsonObject& event) {
        return event.value("event").toString() == QLatin1String("pageContent")
            && event.value("pageId").toString() == pageId;
    };
}

} // namespace

class TestPartitionChurnNodes : public QObject
{
    Q_OBJECT

private:
    // Founder-signed community transactions of a branch, pooled on a node; their ids.
    static QStringList poolOn(HarnessNode& node, const QString& branch, int count)
    {
        QStringList ids;
        const qint64 madeAt = QDateTime::currentMSecsSinceEpoch() - 60000;
        for (int index = 0; index < count; ++index) {
            const QJsonObject pooled = node.command("poolTransaction",
                { { "branch", branch }, { "index", index }, { "timestampMs", double(madeAt + index) } });
            if (!pooled.value("ok").toBool()) {
                return {};
            }
            ids.append(pooled.value("transactionId").toString());
        }
        return ids;
    }

    static QString soleValue(HarnessNode& node, const QString& sql)
    {
        const QJsonArray rows = node.command("ledgerSql", { { "sql", sql } }).value("rows").toArray();
        return rows.size() == 1 ? rows.first().toArray().first().toString() : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailableWithNftables(&reason)) {
            QSKIP(qPrintable(reason));
        }
    }

    void splitNetworkConvergesWithChurn()
    {
        const int count = nodeCount();
        ScaleLab lab(NetworkLab::Layout { NetworkLab::Bridge::Private, QStringLiteral("zl30"), 1, 0 });
        QString error;
        QVERIFY2(lab.start(count, 1, BlockIntervalMs, &error), qPrintable(error));
        const qint64 joinedHeight = lab.node(0).command("tip").value("height").toInteger();

        // East holds the validator; west has none and can only pool what it makes.
        const int firstWest = count / 2;
        QList<int> east;
        QList<int> west;
        QList<NetworkLab::HostAddress> eastHosts;
        QList<NetworkLab::HostAddress> westHosts;
        for (int index = 0; index < count; ++index) {
            (index < firstWest ? east : west).append(index);
            (index < firstWest ? eastHosts : westHosts).append(lab.hostOf(index));
        }
        QVERIFY2(lab.lab().partition(eastHosts, westHosts), qPrintable(lab.lab().error()));

        const int eastMaker = 1;
        const int westMaker = count - 1;
        const int westReader = count - 2;
        const int westFollower = firstWest;
        const QStringList eastIds = poolOn(lab.node(eastMaker), QStringLiteral("east"), 2);
        const QStringList westIds = poolOn(lab.node(westMaker), QStringLiteral("west"), 2);
        QCOMPARE(eastIds.size(), 2);
        QCOMPARE(westIds.size(), 2);

        // A follow made in the west, through the peers window as a user makes it.
        const QString followedId = HarnessNetwork::userIdOf(lab.network().account(westFollower + 1));
        HarnessNode& follower = lab.node(westFollower);
        QVERIFY(follower.command("openPeersWindows").value("ok").toBool());
        // The window lists its peers on its next refresh.
        bool selected = false;
        for (int attempt = 0; attempt < 40 && !selected; ++attempt) {
            selected = follower.command("peersSelect", { { "peer", followedId } }).value("ok").toBool();
            if (!selected) {
                QTest::qWait(250);
            }
        }
        QVERIFY2(selected, qPrintable(follower.diagnostics()));
        QVERIFY(follower.command("peersClick", { { "button", "followButton" } }).value("ok").toBool());
        const QString followerId = HarnessNetwork::userIdOf(lab.network().account(westFollower));
        const QString followId = soleValue(follower,
            QStringLiteral("SELECT id FROM transactions WHERE type = 30 AND user_id = '%1'").arg(followerId));
        QVERIFY2(!followId.isEmpty(), "the follow made no transaction");

        // A page published in the west reaches a reader there.
        HarnessNode& publisher = lab.node(westMaker);
        QVERIFY(publisher.command("savePage",
                             { { "pageId", "west-notes" }, { "name", "West notes" },
                                 { "content", "<p>Written while the network was split.</p>" } })
                    .value("ok")
                    .toBool());
        // As a viewer does: the publisher's list of pages first, then the page.
        const QString publisherId = HarnessNetwork::userIdOf(lab.network().account(westMaker));
        HarnessNode& reader = lab.node(westReader);
        reader.command("requestPageList", { { "peer", publisherId } });
        QVERIFY2(reader.waitForEvent(
                     [](const QJsonObject& event) {
                         return event.value("event").toString() == QLatin1String("pageList")
                             && event.value("names").toArray().contains(QStringLiteral("West notes"));
                     },
                     20000),
            qPrintable(reader.diagnostics()));
        reader.command("requestPageContent", { { "peer", publisherId }, { "pageName", "West notes" } });
        QJsonObject page;
        QVERIFY2(lab.node(westReader).waitForEvent(pageContent("west-notes"), 20000, &page),
            qPrintable(lab.node(westReader).diagnostics()));
        QVERIFY(page.value("content").toString().contains("split"));

        // The east side goes on cutting blocks alone; the west's transactions wait.
        QString report;
        QVERIFY2(!lab.waitForCommonTip(east, joinedHeight + 1, 90000, &report).isEmpty(), qPrintable(report));
        QVERIFY(ScaleLab::holdsInBlocks(lab.node(0), eastIds));
        QVERIFY(!ScaleLab::holdsInBlocks(lab.node(0), westIds));
        QVERIFY(!ScaleLab::holdsInBlocks(lab.node(westMaker), westIds));

        // Churn on both sides: the west's maker and an east node crash and come back. What the
        // maker pooled is only on its disk now.
        for (int crashed : { westMaker, eastMaker + 1 }) {
            QVERIFY2(lab.network().restartNode(crashed, &error), qPrintable(error));
            QVERIFY2(lab.introduce(crashed), qPrintable(lab.node(crashed).diagnostics()));
        }

        QVERIFY2(lab.lab().heal(), qPrintable(lab.lab().error()));
        // A node that never saw the network joins through the validator, the peer a new user is
        // given. It keeps few connections, however many peers the peer lists it gets name.
        QVERIFY2(lab.addNode(count, 0, &error, NewcomerConnections), qPrintable(error));
        const int newcomer = lab.size() - 1;

        const QString tip = lab.waitForCommonTip(lab.allNodes(), joinedHeight + 2, 120000, &report);
        QVERIFY2(!tip.isEmpty(), qPrintable(report));
        const QString newcomerId = HarnessNetwork::userIdOf(LabAccounts::name(count));
        const QStringList lastIds = eastIds + westIds + QStringList { followId };
        const QStringList reference = ScaleLab::derivedState(lab.node(0));
        const auto holdsRow = [&reference](const QString& start) {
            return std::any_of(
                reference.begin(), reference.end(), [&start](const QString& row) { return row.startsWith(start); });
        };
        QVERIFY(holdsRow(QStringLiteral("identity %1|").arg(newcomerId)));
        QVERIFY(holdsRow(QStringLiteral("community west-community-1|")));
        QVERIFY(holdsRow(QStringLiteral("community east-community-1|")));
        const int newcomerConnections = lab.node(newcomer).command("peers").value("connections").toInt();
        QVERIFY2(newcomerConnections >= 1 && newcomerConnections <= NewcomerConnections,
            qPrintable(QString::number(newcomerConnections)));
        // Everyone else met far more peers than that.
        QVERIFY(lab.node(westReader).command("peers").value("connections").toInt() > NewcomerConnections);
        for (int index : lab.allNodes()) {
            HarnessNode& node = lab.node(index);
            QVERIFY2(ScaleLab::holdsInBlocks(node, lastIds), qPrintable(node.name()));
            const QStringList state = ScaleLab::derivedState(node);
            QVERIFY2(state == reference,
                qPrintable(QStringLiteral("%1 differs from %2").arg(node.name(), lab.node(0).name())));
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPartitionChurnNodes)
#include "tst_partitionchurnnodes.moc"
