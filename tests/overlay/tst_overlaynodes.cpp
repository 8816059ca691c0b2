/*
 * Runs whole nodes with real Yggdrasil daemons inside a NetworkLab and checks what they tell the
 * outside through commands and events. overlayNode() prepares a node, overlayAvailable() describes
 * the event that says its daemon is up or gone, and the tests then query status and peers as JSON.
 * One test links three nodes through their daemons and follows the overlay addresses into a peer
 * session; the other kills a daemon and expects the node to notice. Both are skipped when the lab
 * or the daemon is not available.
 */
#include "harnessnode.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>

#include <memory>
#include <signal.h>

namespace {

// Real Yggdrasil daemons of Debian, one per node namespace, without a tunnel interface and
// without public bootstrap peers; the first poll comes quickly.
const QString OverlayDefaults = QStringLiteral(R"({"ifName":"none","autoBootstrapPeers":false,"pollIntervalMs":1000})");

// The node is returned not yet started. The variables have to be in place before the caller runs
// start().
std::unique_ptr<HarnessNode> overlayNode(NetworkLab& lab, const QString& name)
{
    auto node = std::make_unique<HarnessNode>(lab, name);
    node->setEnvironmentVariable(QStringLiteral("ZIROVA_NODE_OVERLAY"), OverlayDefaults);
    node->setEnvironmentVariable(QStringLiteral("ZIROVA_OVERLAY_DISABLED"), QString());
    return node;
}

// Matches the metadata event for one state. For true it also wants at least one address, so an
// early event that says available but lists none is passed over; for false the addresses do not
// matter.
HarnessNode::EventMatch overlayAvailable(bool available)
{
    return [available](const QJsonObject& event) {
        return event.value("event").toString() == "overlayMetadata" && event.value("available").toBool() == available
            && (!available || !event.value("addresses").toArray().isEmpty());
    };
}

// Lenient by design of the Qt JSON classes: a value that is missing or no array gives an empty
// list, and an element that is no text becomes an empty string.
QStringList texts(const QJsonValue& array)
{
    QStringList list;
    for (const QJsonValue& value : array.toArray()) {
        list.append(value.toString());
    }
    return list;
}

// Whether the daemon's own peer list names a connection from or to the given address.
bool hasPeerAt(HarnessNode& node, const QString& address)
{
    // Each step of this chain yields an empty value when a member is missing, so a failed or odd
    // answer means "no such peer" and a polling caller simply tries again.
    const QJsonArray peers = node.command("overlayPeers").value("answer").toObject().value("peers").toArray();
    for (const QJsonValue& peer : peers) {
        // A substring match, so it does not matter what stands around the address, such as a
        // scheme or a port.
        if (peer.toObject().value("remote").toString().contains(address)) {
            return true;
        }
    }
    return false;
}

} // namespace

class TestOverlayNodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        if (!QFileInfo::exists(QStringLiteral("/usr/sbin/yggdrasil"))) {
            QSKIP("Debian's yggdrasil package is not installed");
        }
    }

    void threeNodesPeerThroughTheirOverlayDaemons()
    {
        NetworkLab lab;
        QVERIFY2(lab.isReady(), qPrintable(lab.error()));
        std::unique_ptr<HarnessNode> alice = overlayNode(lab, "alice");
        std::unique_ptr<HarnessNode> bob = overlayNode(lab, "bob");
        std::unique_ptr<HarnessNode> carol = overlayNode(lab, "carol");
        // All nodes are started before any is waited for, so the daemons come up side by side and
        // the waits below overlap.
        for (HarnessNode* node : { alice.get(), bob.get(), carol.get() }) {
            QVERIFY2(node->start(), qPrintable(node->error()));
        }
        for (HarnessNode* node : { alice.get(), bob.get(), carol.get() }) {
            QVERIFY2(node->waitForEvent(overlayAvailable(true), 20000), qPrintable(node->diagnostics()));
        }

        // Alice's shareable endpoint names her own address with the daemon's listener port.
        QJsonObject status;
        // The assignment inside the condition is deliberate: every poll stores its answer in
        // status, and the lines below go on with the answer that passed. Passing Alice's own
        // address lets the filter find an endpoint that other nodes can reach.
        QTRY_VERIFY_WITH_TIMEOUT(!texts((status = alice->command("overlayStatus",
                                             { { "localAddresses", QJsonArray { alice->address() } } }))
                                               .value("shareable"))
                                      .filter(alice->address())
                                      .isEmpty(),
            10000);
        const QString aliceEndpoint = texts(status.value("shareable")).filter(alice->address()).first();
        QVERIFY2(aliceEndpoint.startsWith("tcp://" + alice->address() + ":"), qPrintable(aliceEndpoint));
        const QStringList aliceAddresses = texts(status.value("addresses"));
        QCOMPARE(aliceAddresses.size(), 1);
        // Yggdrasil gives nodes addresses from 200::/8, hence the leading 2.
        QVERIFY(aliceAddresses.first().startsWith(QLatin1Char('2')));

        // A node never enrols its own published endpoints, nor something that is no peering address.
        const QString ownPublished = texts(status.value("status").toObject().value("listenerEndpoints")).value(0);
        QVERIFY(!ownPublished.isEmpty());
        // The default of true makes an answer without "ok" fail the test: the refusal has to be
        // explicit.
        QVERIFY(!alice->command("overlayEnrol", { { "endpoint", ownPublished } }).value("ok").toBool(true));
        QVERIFY(!bob->command("overlayEnrol", { { "endpoint", "unix:///tmp/socket" } }).value("ok").toBool(true));

        // Bob and Carol enrol Alice's endpoint; Carol twice (the daemon already has it).
        QVERIFY(bob->command("overlayEnrol", { { "endpoint", aliceEndpoint } }).value("ok").toBool());
        QVERIFY(carol->command("overlayEnrol", { { "endpoint", aliceEndpoint } }).value("ok").toBool());
        // The "ok" above only says that the command was taken. The outcome follows as an
        // overlayEnrolled event, which must be awaited before Carol's second attempt so that the
        // two results are not mixed up.
        for (HarnessNode* node : { bob.get(), carol.get() }) {
            QJsonObject enrolled;
            QVERIFY(node->waitForEvent(HarnessNode::eventOfType("overlayEnrolled"), 10000, &enrolled));
            QVERIFY2(enrolled.value("success").toBool(), qPrintable(enrolled.value("message").toString()));
        }
        QVERIFY(carol->command("overlayEnrol", { { "endpoint", aliceEndpoint } }).value("ok").toBool());
        QJsonObject again;
        QVERIFY(carol->waitForEvent(HarnessNode::eventOfType("overlayEnrolled"), 10000, &again));
        QVERIFY(again.value("success").toBool());
        // Seen from Alice these are incoming connections, so finding both addresses in her
        // daemon's list shows that the enrolments led to real links.
        QTRY_VERIFY_WITH_TIMEOUT(hasPeerAt(*alice, bob->address()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(hasPeerAt(*alice, carol->address()), 20000);
        QVERIFY(hasPeerAt(*bob, alice->address()));

        // The overlay addresses travel in the user information of a peer session.
        QVERIFY(bob->command("start").value("ok").toBool(true));
        QVERIFY(alice->command("start").value("ok").toBool(true));
        alice->command("connect", { { "address", bob->address() }, { "port", 54321 } });
        // The lambda is called on the spot, and the macro evaluates it again at each poll until
        // Bob's first peer carries exactly the addresses Alice reported earlier.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QJsonArray peers = bob->command("peers").value("peers").toArray();
                return !peers.isEmpty() && texts(peers.first().toObject().value("overlayAddresses")) == aliceAddresses;
            }(),
            15000);
    }

    void daemonKilledFromOutsideIsReportedOffline()
    {
        NetworkLab lab;
        QVERIFY2(lab.isReady(), qPrintable(lab.error()));
        std::unique_ptr<HarnessNode> node = overlayNode(lab, "dave");
        QVERIFY2(node->start(), qPrintable(node->error()));
        QVERIFY2(node->waitForEvent(overlayAvailable(true), 20000), qPrintable(node->diagnostics()));
        // JSON numbers are doubles; a process id fits in one exactly.
        const qint64 pid = qint64(node->command("overlayStatus").value("pid").toDouble());
        // Guards the kill() below: a missing pid reads as 0, and signalling 0 would hit the test's
        // own process group.
        QVERIFY(pid > 1);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        // Nothing asked the node to stop its overlay, so this event can only come from the node
        // noticing that the daemon died.
        QVERIFY2(node->waitForEvent(overlayAvailable(false), 10000), qPrintable(node->diagnostics()));
        const QJsonObject status = node->command("overlayStatus");
        // Again the default of true is the failing value, so "running" must be present and false.
        QVERIFY(!status.value("running").toBool(true));
        QVERIFY(texts(status.value("addresses")).isEmpty());
        QCOMPARE(status.value("state").toInt(), 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestOverlayNodes)
#include "tst_overlaynodes.moc"
