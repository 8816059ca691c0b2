// Mesh TCP hole punching between real nodes behind the lab's NATs, through the whole mesh: each
// node learns its public endpoint from stund on the lab's public bridge; the test then hands each
// node the other's endpoints at the same moment, as two users pasting each other's share codes
// would; the meshes send their offers as datagrams from the mesh socket and dial from the one
// reusable mesh port. Where the NATs allow it, both nodes end with one verified, encrypted
// session with each other; where one side maps every destination to a new port, both give up
// with a clear failure and no dialer left behind. The routers drop unsolicited TCP for
// themselves, as home routers do.
#include "harnessnetwork.h"
#include "harnessnode.h"
#include "networklab.h"
#include "stunserverprocess.h"
#include "zirovatest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>
#include <vector>

using NatType = NetworkLab::NatType;

namespace {

constexpr quint16 StunPort = 19302;
// A UDP port the cone routers forward; the mesh picks its own port, so it plays no part here.
constexpr quint16 ForwardedUdpPort = 54322;
const QStringList Accounts = { "alice", "bob" };
// The follow-up attempts of a peer come at least 3, 4 and 5 seconds apart.
constexpr qint64 MinimumFollowUpsMs = 3000 + 4000 + 5000;

struct Side
{
    std::unique_ptr<HarnessNode> node;
    QString account;
    QJsonObject mesh; // its meshStatus once STUN answered
};

struct Pair
{
    NatType left;
    NatType right;
    bool punchable;
    Side sides[2];
    QString name() const { return NetworkLab::natTypeName(left) + " + " + NetworkLab::natTypeName(right); }
};

QJsonArray peersOf(HarnessNode& node)
{
    return node.command("peers").value("peers").toArray();
}

// Exactly one peer, the account's, on a verified and encrypted live session, and no other
// connection.
bool holdsOneVerifiedSession(HarnessNode& node, const QString& account)
{
    const QJsonObject answer = node.command("peers");
    const QJsonArray peers = answer.value("peers").toArray();
    if (peers.size() != 1 || answer.value("connections").toInt() != 1) {
        return false;
    }
    const QJsonObject peer = peers.first().toObject();
    return peer.value("userId").toString() == HarnessNetwork::userIdOf(account) && peer.value("verified").toBool()
        && peer.value("encrypted").toBool() && peer.value("connected").toBool();
}

} // namespace

class TestMeshNatNodes : public QObject
{
    Q_OBJECT

private:
    static QString report(Pair& pair)
    {
        QString text = pair.name() + "\n";
        for (Side& side : pair.sides) {
            text += side.account + ": " + QJsonDocument(side.node->command("meshStatus")).toJson(QJsonDocument::Compact)
                + "\n" + QJsonDocument(peersOf(*side.node)).toJson(QJsonDocument::Compact) + "\n"
                + side.node->diagnostics().right(6000) + "\n";
        }
        return text;
    }

private Q_SLOTS:
    void punchingThroughTheMeshByNatType()
    {
        QString reason;
        if (!NetworkLab::isAvailableWithNftables(&reason) || !StunServerProcess::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        NetworkLab lab(NetworkLab::Bridge::Public);
        QVERIFY2(lab.isReady(), qPrintable(lab.error()));
        StunServerProcess stund;
        QVERIFY2(stund.startOnNewHost(lab, StunPort, StunPort + 1), qPrintable(stund.error()));

        std::vector<std::unique_ptr<Pair>> pairs;
        pairs.push_back(std::make_unique<Pair>(Pair { NatType::AddressRestricted, NatType::PortRestricted, true, {} }));
        pairs.push_back(std::make_unique<Pair>(Pair { NatType::PortRestricted, NatType::PortRestricted, true, {} }));
        pairs.push_back(std::make_unique<Pair>(Pair { NatType::Symmetric, NatType::PortRestricted, false, {} }));
        for (auto& pair : pairs) {
            for (int i = 0; i < 2; ++i) {
                Side& side = pair->sides[i];
                side.account = Accounts.at(i);
                QString hostNamespace;
                QString publicAddress;
                QVERIFY2(lab.addHostBehindNat(i == 0 ? pair->left : pair->right, ForwardedUdpPort, 0, &hostNamespace,
                             &publicAddress),
                    qPrintable(lab.error()));
                QVERIFY2(lab.dropUnsolicitedTcp(hostNamespace), qPrintable(lab.error()));
                side.node = std::make_unique<HarnessNode>(lab, side.account);
                side.node->placeIn(hostNamespace, publicAddress);
                side.node->setEnvironmentVariable("ZIROVA_MESH_DISABLED", QString());
                side.node->setSetting("mesh/stunHost", stund.address());
                side.node->setSetting("mesh/stunPort", StunPort);
            }
        }
        for (auto& pair : pairs) {
            for (Side& side : pair->sides) {
                QVERIFY2(side.node->start(), qPrintable(side.node->error()));
                side.node->command("seedFounder");
                for (const QString& account : Accounts) {
                    side.node->command("register", { { "account", account } });
                }
                QVERIFY2(side.node->command("login", { { "account", side.account } }).value("ok").toBool(),
                    qPrintable(side.node->diagnostics()));
            }
        }

        // Each node learns from stund the endpoint its router gives the mesh socket.
        for (auto& pair : pairs) {
            for (Side& side : pair->sides) {
                QVERIFY2(QTest::qWaitFor(
                             [&] {
                                 side.mesh = side.node->command("meshStatus");
                                 return side.mesh.value("publicPort").toInt() != 0;
                             },
                             15000),
                    qPrintable(pair->name() + ": no STUN answer\n" + report(*pair)));
                QCOMPARE(side.mesh.value("publicIP").toString(), side.node->address());
            }
        }

        // Both users paste the other's code at once.
        QElapsedTimer clock;
        clock.start();
        for (auto& pair : pairs) {
            for (int i = 0; i < 2; ++i) {
                const Side& other = pair->sides[1 - i];
                const QString publicIP = other.mesh.value("publicIP").toString();
                const QJsonObject added = pair->sides[i].node->command("meshAddPeer",
                    { { "peerId", HarnessNetwork::userIdOf(other.account) }, { "username", other.account },
                        { "publicIP", publicIP }, { "publicPort", other.mesh.value("publicPort") },
                        { "localPort", other.mesh.value("port") }, { "addresses", QJsonArray { publicIP } } });
                QVERIFY2(added.value("ok").toBool(), qPrintable(added.value("error").toString()));
            }
        }

        for (auto& pair : pairs) {
            for (int i = 0; i < 2; ++i) {
                Side& side = pair->sides[i];
                const QString other = pair->sides[1 - i].account;
                // The code names the other's account; its session is filed under the computer
                // it proved, account and device.
                const QString otherId = HarnessNetwork::userIdOf(other);
                const QString otherComputer = pair->sides[1 - i].mesh.value("peerId").toString();
                QVERIFY(otherComputer.startsWith(otherId + "::"));
                if (pair->punchable) {
                    // One session per peer, verified and encrypted, held by the mesh; the dialer
                    // that made it is gone.
                    QVERIFY2(QTest::qWaitFor([&] { return holdsOneVerifiedSession(*side.node, other); }, 30000),
                        qPrintable(pair->name() + ": no verified session\n" + report(*pair)));
                    QVERIFY2(QTest::qWaitFor(
                                 [&] {
                                     const QJsonObject mesh = side.node->command("meshStatus");
                                     return mesh.value("sessions").toArray() == QJsonArray { otherComputer }
                                         && mesh.value("dialers").toInt() == 0;
                                 },
                                 10000),
                        qPrintable(pair->name() + ": the mesh holds no single session\n" + report(*pair)));
                    for (const QJsonObject& event : side.node->events()) {
                        QVERIFY2(event.value("event").toString() != "meshDirectFailed",
                            qPrintable(pair->name() + ": a failure was reported for a peer it reached"));
                    }
                } else {
                    // Every attempt fails; the node says so and keeps no dialer.
                    QVERIFY2(side.node->waitForEvent(
                                 [&](const QJsonObject& event) {
                                     return event.value("event").toString() == "meshDirectFailed"
                                         && event.value("peerId").toString() == otherId;
                                 },
                                 45000),
                        qPrintable(pair->name() + ": no failure reported\n" + report(*pair)));
                    // Not before the last follow-up attempt was made, whose delays add up to this.
                    QVERIFY2(clock.elapsed() >= MinimumFollowUpsMs,
                        qPrintable(QStringLiteral("%1: gave up after %2 ms, with attempts still to come")
                                       .arg(pair->name())
                                       .arg(clock.elapsed())));
                    const QJsonObject mesh = side.node->command("meshStatus");
                    QCOMPARE(mesh.value("sessions").toArray(), QJsonArray());
                    QVERIFY2(QTest::qWaitFor(
                                 [&] { return side.node->command("meshStatus").value("dialers").toInt() == 0; }, 2000),
                        qPrintable(pair->name() + ": a dialer is left\n" + report(*pair)));
                    QCOMPARE(peersOf(*side.node), QJsonArray());
                }
            }
            qInfo().noquote() << pair->name() << "|" << (pair->punchable ? "verified session" : "gave up") << "after"
                              << clock.elapsed() << "ms";
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshNatNodes)
#include "tst_meshnatnodes.moc"
