// Live streaming between real nodes, each a process in a network namespace of its own: a
// broadcaster capturing the screen and the sound of X and sound servers of the test's own, three
// viewers, and a peer with a proven account of its own that speaks for others.
#include "harnessnetwork.h"
#include "pulseserver.h"
#include "testpictures.h"
#include "xvfbserver.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QRasterWindow>

#include <memory>
#include <vector>

namespace {

const QSize s_screenSize(1280, 720);
const QSize s_streamSize(960, 540);

// Fills the screen with a picture that compresses badly, so that every frame travels in chunks.
class NoisyBackdrop : public QRasterWindow
{
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).drawImage(0, 0, StreamTestPictures::noisyPicture(size()));
    }
};

// Dials and waits until both sides hold each other's proven account.
bool link(HarnessNode& from, HarnessNode& to)
{
    return HarnessNetwork::connect(from, from.name(), to, to.name());
}

// Every node of the lab reports the notes it receives.
void listenForNotes(HarnessNetwork& network, int nodes)
{
    for (int index = 0; index < nodes; ++index) {
        network.node(index).command("listen", { { "type", "test_note" } });
    }
}

// Polls the node's stream status until the check holds; false on time-out.
bool waitForStatus(
    HarnessNode& node, const std::function<bool(const QJsonObject&)>& check, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (check(node.command("streamStatus"))) {
            return true;
        }
        QTest::qWait(100);
    }
    return false;
}

QStringList listedStreams(HarnessNode& node)
{
    QStringList streams;
    const QJsonArray list = node.command("streamList").value("streams").toArray();
    for (const QJsonValue& stream : list) {
        streams.append(stream.toObject().value("streamId").toString() + " "
            + stream.toObject().value("title").toString());
    }
    return streams;
}

QStringList viewerIds(const QJsonObject& status)
{
    QStringList ids;
    for (const QJsonValue& viewer : status.value("viewers").toArray()) {
        ids.append(viewer.toObject().value("peerId").toString());
    }
    return ids;
}

// The chat lines a node has reported so far, as "name: text".
QStringList chatLines(const HarnessNode& node)
{
    QStringList lines;
    for (const QJsonObject& event : node.events()) {
        if (event.value("event").toString() == QLatin1String("streamChat")) {
            lines.append(event.value("username").toString() + ": " + event.value("message").toString());
        }
    }
    return lines;
}

// Sends notes until one reaches the other node attributed to the sender's proven account.
bool attributedNote(HarnessNode& from, HarnessNode& to)
{
    QDeadlineTimer deadline(15000);
    for (int attempt = 0; !deadline.hasExpired(); ++attempt) {
        const QString text = QStringLiteral("probe %1").arg(attempt);
        from.command("send",
            { { "peer", HarnessNetwork::userIdOf(to.name()) }, { "message", HarnessNetwork::note(text) } });
        QJsonObject received;
        if (to.waitForEvent(HarnessNetwork::noteWithText(text), 1000, &received)
            && received.value("verifiedUserId").toString() == HarnessNetwork::userIdOf(from.name())) {
            return true;
        }
    }
    return false;
}

QString diagnosticsOf(HarnessNetwork& network, int nodes)
{
    QString text;
    for (int index = 0; index < nodes; ++index) {
        text += network.node(index).diagnostics() + QLatin1Char('\n');
    }
    return text;
}

} // namespace

class TestStreamNodes : public QObject
{
    Q_OBJECT

public:
    TestStreamNodes(PulseServer* pulse, const QString& skipReason)
        : m_pulse(pulse)
        , m_skipReason(skipReason)
    { }

private Q_SLOTS:
    void initTestCase();
    void broadcastReachesThreeViewers();
    void misbehavingPeerChangesNothing();
    // Ends this run's sound server: keep it last.
    void soundServerVanishingLeavesPicture();

private:
    QString goLive(HarnessNode& broadcaster, int components);

    PulseServer* m_pulse;
    QString m_skipReason;
};

void TestStreamNodes::initTestCase()
{
    QString reason;
    if (!NetworkLab::isAvailable(&reason)) {
        QSKIP(qPrintable(reason));
    }
    if (!m_skipReason.isEmpty()) {
        QSKIP(qPrintable(m_skipReason));
    }
}

QString TestStreamNodes::goLive(HarnessNode& broadcaster, int components)
{
    const QJsonObject live = broadcaster.command("streamGoLive",
        { { "title", "Lab live" }, { "description", "Across namespaces" }, { "components", components },
            { "width", s_streamSize.width() }, { "height", s_streamSize.height() }, { "fps", 10 } });
    return live.value("streamId").toString();
}

void TestStreamNodes::broadcastReachesThreeViewers()
{
    HarnessNetwork network;
    QString error;
    QVERIFY2(network.start({ "alice", "bob", "carol", "founder_test" }, &error), qPrintable(error));
    HarnessNode& alice = network.node(0);
    std::vector<HarnessNode*> viewers { &network.node(1), &network.node(2), &network.node(3) };
    for (HarnessNode* viewer : viewers) {
        QVERIFY2(link(*viewer, alice), qPrintable(diagnosticsOf(network, 4)));
    }

    const QString streamId = goLive(alice, 1 | 4 | 8); // screen, audio, chat
    QVERIFY2(!streamId.isEmpty(), qPrintable(alice.diagnostics()));
    // The stream is listed on every viewer's node, under the broadcaster's proven account.
    for (HarnessNode* viewer : viewers) {
        QJsonObject announced;
        QVERIFY2(viewer->waitForEvent(HarnessNode::eventOfType("streamAnnounced"), 10000, &announced),
            qPrintable(viewer->diagnostics()));
        QCOMPARE(announced.value("streamId").toString(), streamId);
        QCOMPARE(announced.value("streamerId").toString(), HarnessNetwork::userIdOf("alice"));
        QCOMPARE(listedStreams(*viewer), QStringList { streamId + " Lab live" });
    }

    for (HarnessNode* viewer : viewers) {
        const QJsonObject watching = viewer->command(
            "streamWatch", { { "streamId", streamId }, { "streamerId", HarnessNetwork::userIdOf("alice") } });
        QVERIFY2(watching.value("ok").toBool(), qPrintable(QJsonDocument(watching).toJson()));
    }
    QVERIFY2(waitForStatus(alice, [](const QJsonObject& status) { return viewerIds(status).size() == 3; }),
        qPrintable(alice.diagnostics()));
    QStringList admitted = viewerIds(alice.command("streamStatus"));
    admitted.sort();
    QStringList expectedViewers { HarnessNetwork::userIdOf("bob"), HarnessNetwork::userIdOf("carol"),
        HarnessNetwork::userIdOf("founder_test") };
    expectedViewers.sort();
    QCOMPARE(admitted, expectedViewers);

    // The broadcaster's screen, at the chosen size, and its microphone reach every viewer.
    for (HarnessNode* viewer : viewers) {
        QVERIFY2(waitForStatus(*viewer,
                     [](const QJsonObject& status) {
                         return status.value("framesShown").toInt() >= 5
                             && status.value("audioBlocks").toInt() >= 1
                             && status.value("viewerCount").toInt() == 3;
                     }),
            qPrintable(QJsonDocument(viewer->command("streamStatus")).toJson() + viewer->diagnostics()));
        const QJsonObject status = viewer->command("streamStatus");
        QCOMPARE(
            QSize(status.value("frameWidth").toInt(), status.value("frameHeight").toInt()), s_streamSize);
        QCOMPARE(status.value("audioRate").toInt(), 48000);
        QCOMPARE(status.value("audioChannels").toInt(), 2);
        QCOMPARE(status.value("chunksRejected").toInt(), 0);
    }

    // Each viewer's line reaches every node once, under the account that wrote it, as typed.
    HarnessNode& bob = *viewers[0];
    HarnessNode& carol = *viewers[1];
    HarnessNode& founder = *viewers[2];
    QVERIFY(bob.command("streamChat", { { "message", "<b>hi</b> & bye" } }).value("ok").toBool());
    QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("streamChat")));
    QVERIFY(carol.command("streamChat", { { "message", "carol here" } }).value("ok").toBool());
    const QStringList expected { "bob: <b>hi</b> & bye", "carol: carol here" };
    for (HarnessNode* node : { &alice, &bob, &carol, &founder }) {
        QTRY_COMPARE_WITH_TIMEOUT(chatLines(*node).size(), 2, 10000);
        QCOMPARE(chatLines(*node), expected);
    }

    // A leave and a kick update everyone still watching.
    QVERIFY(carol.command("streamLeave").value("ok").toBool());
    QVERIFY(waitForStatus(alice, [](const QJsonObject& status) { return viewerIds(status).size() == 2; }));
    QVERIFY(waitForStatus(
        founder, [](const QJsonObject& status) { return status.value("viewerCount").toInt() == 2; }));
    QVERIFY(alice.command("streamKick", { { "peer", HarnessNetwork::userIdOf("founder_test") } })
                .value("ok")
                .toBool());
    QJsonObject kicked;
    QVERIFY(founder.waitForEvent(HarnessNode::eventOfType("streamKicked"), 10000, &kicked));
    QVERIFY(!founder.command("streamStatus").value("viewing").toBool());
    QVERIFY(waitForStatus(
        bob, [](const QJsonObject& status) { return status.value("viewerCount").toInt() == 1; }));
    QCOMPARE(viewerIds(alice.command("streamStatus")), QStringList { HarnessNetwork::userIdOf("bob") });

    // The stop ends the last viewing, and the stream leaves every list.
    QVERIFY(alice.command("streamStop").value("ok").toBool());
    QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("streamEnded")));
    QVERIFY(!bob.command("streamStatus").value("viewing").toBool());
    for (HarnessNode* viewer : viewers) {
        QVERIFY(viewer->waitForEvent(HarnessNode::eventOfType("streamUnlisted")));
        QVERIFY(listedStreams(*viewer).isEmpty());
    }
}

void TestStreamNodes::misbehavingPeerChangesNothing()
{
    HarnessNetwork network;
    QString error;
    QVERIFY2(network.start({ "alice", "bob", "carol" }, &error), qPrintable(error));
    listenForNotes(network, 3);
    HarnessNode& alice = network.node(0);
    HarnessNode& bob = network.node(1);
    HarnessNode& carol = network.node(2);
    QVERIFY2(link(bob, alice), qPrintable(diagnosticsOf(network, 3)));
    QVERIFY2(link(carol, alice), qPrintable(diagnosticsOf(network, 3)));
    // Alice introduces Carol and Bob. What Carol sends must come from her proven account, or
    // the test would show nothing.
    QVERIFY2(attributedNote(carol, bob), qPrintable(diagnosticsOf(network, 3)));
    QVERIFY2(attributedNote(carol, alice), qPrintable(diagnosticsOf(network, 3)));

    const QString streamId = goLive(alice, 1 | 8);
    QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("streamAnnounced")));
    QVERIFY(bob.command("streamWatch",
                   { { "streamId", streamId }, { "streamerId", HarnessNetwork::userIdOf("alice") } })
                .value("ok")
                .toBool());
    QVERIFY(waitForStatus(
        bob, [](const QJsonObject& status) { return status.value("framesShown").toInt() >= 3; }));

    const QString aliceId = HarnessNetwork::userIdOf("alice");
    const QString bobId = HarnessNetwork::userIdOf("bob");
    const auto toAlice = [&](const QJsonObject& message, int repeat = 1) {
        carol.command("streamSendRaw", { { "peer", aliceId }, { "message", message }, { "repeat", repeat } });
    };
    const auto toBob = [&](const QJsonObject& message, int repeat = 1) {
        carol.command("streamSendRaw", { { "peer", bobId }, { "message", message }, { "repeat", repeat } });
    };
    // Carol speaks for Bob to the broadcaster, and chats without having joined.
    toAlice({ { "type", "stream_leave" }, { "streamId", streamId }, { "peerId", bobId } });
    toAlice(
        { { "type", "stream_join" }, { "streamId", streamId }, { "peerId", bobId }, { "username", "bob" } });
    toAlice({ { "type", "stream_chat" }, { "streamId", streamId }, { "username", "alice" },
        { "message", "not a viewer" } });
    // Carol speaks for Alice to her viewer: a picture, a count, a kick, a stop, another stream.
    const QByteArray picture
        = StreamTestPictures::jpegOf(StreamTestPictures::desktopPicture(QSize(320, 180)));
    toBob({ { "type", "stream_frame" }, { "streamId", streamId }, { "streamerId", aliceId }, { "frameId", 1 },
        { "data", QString::fromLatin1(picture.toBase64()) } });
    toBob({ { "type", "stream_frame" }, { "streamId", streamId }, { "frameId", 2 },
        { "data", QString::fromLatin1(picture.toBase64()) } });
    toBob({ { "type", "stream_viewers" }, { "streamId", streamId }, { "count", 99 } });
    toBob({ { "type", "stream_kick" }, { "streamId", streamId }, { "reason", "Kicked by streamer" } });
    toBob({ { "type", "stream_chat" }, { "streamId", streamId }, { "username", "alice" },
        { "message", "fake" } });
    toBob({ { "type", "stream_announce" }, { "streamId", "carol-as-alice" }, { "streamerId", aliceId },
        { "streamerName", "alice" }, { "title", "Fake" } });
    // And floods both with malformed chunks: huge totals, negative indexes, no header at all.
    QByteArray hostile(12, '\0');
    hostile[3] = char(0xff);
    hostile[4] = char(0x7f);
    hostile[7] = char(0xff);
    const QJsonObject chunk { { "type", "stream_frame_chunk" }, { "streamId", streamId }, { "frameId", 7 },
        { "data", QString::fromLatin1((hostile + QByteArray(1400, 'x')).toBase64()) } };
    toBob(chunk, 500);
    toAlice(chunk, 500);
    toBob({ { "type", "stream_frame_chunk" }, { "streamId", streamId }, { "frameId", 8 }, { "data", "%%" } },
        200);
    // Notes sent after them arrive after them on the same connections.
    carol.command("send", { { "peer", aliceId }, { "message", HarnessNetwork::note("done") } });
    carol.command("send", { { "peer", bobId }, { "message", HarnessNetwork::note("done") } });
    QVERIFY2(alice.waitForEvent(HarnessNetwork::noteWithText("done")), qPrintable(alice.diagnostics()));
    QVERIFY2(bob.waitForEvent(HarnessNetwork::noteWithText("done")), qPrintable(bob.diagnostics()));

    const QJsonObject broadcasterStatus = alice.command("streamStatus");
    QCOMPARE(viewerIds(broadcasterStatus), QStringList { bobId });
    const QJsonObject viewerStatus = bob.command("streamStatus");
    QVERIFY(viewerStatus.value("viewing").toBool());
    QCOMPARE(viewerStatus.value("viewerCount").toInt(), 1);
    QCOMPARE(viewerStatus.value("chunksRejected").toInt(), 0);
    // Alice's own frames go on arriving, so one of hers may be half in at any moment; Carol's
    // chunks, had they been kept, would stay for seconds (until they expire).
    QVERIFY2(waitForStatus(
                 bob, [](const QJsonObject& status) { return status.value("pendingBytes").toInt() == 0; }, 2000),
        qPrintable(QJsonDocument(bob.command("streamStatus")).toJson()));
    QCOMPARE(viewerStatus.value("frameSizes").toArray(), QJsonArray { "960x540" });
    QVERIFY(chatLines(alice).isEmpty() && chatLines(bob).isEmpty());
    QCOMPARE(listedStreams(bob), QStringList { streamId + " Lab live" });
    QVERIFY(!bob.waitForEvent(HarnessNode::eventOfType("streamKicked"), 0));

    // The stream goes on for the honest viewer, and her own line still reaches him.
    const int framesBefore = viewerStatus.value("framesShown").toInt();
    QVERIFY(waitForStatus(bob, [framesBefore](const QJsonObject& status) {
        return status.value("framesShown").toInt() >= framesBefore + 3;
    }));
    alice.command("streamChat", { { "message", "still here" } });
    QTRY_COMPARE_WITH_TIMEOUT(chatLines(bob), QStringList { "alice: still here" }, 10000);
}

void TestStreamNodes::soundServerVanishingLeavesPicture()
{
    HarnessNetwork network;
    QString error;
    QVERIFY2(network.start({ "alice", "bob" }, &error), qPrintable(error));
    HarnessNode& alice = network.node(0);
    HarnessNode& bob = network.node(1);
    QVERIFY2(link(bob, alice), qPrintable(diagnosticsOf(network, 2)));
    const QString streamId = goLive(alice, 1 | 4); // screen, audio
    QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("streamAnnounced")));
    QVERIFY(bob.command("streamWatch",
                   { { "streamId", streamId }, { "streamerId", HarnessNetwork::userIdOf("alice") } })
                .value("ok")
                .toBool());
    QVERIFY(waitForStatus(bob, [](const QJsonObject& status) {
        return status.value("framesShown").toInt() >= 3 && status.value("audioBlocks").toInt() >= 1;
    }));

    m_pulse->kill();
    // The broadcaster's node says what stopped, in a sentence; the picture goes on.
    QJsonObject failure;
    QVERIFY2(alice.waitForEvent(HarnessNode::eventOfType("streamCaptureError"), 15000, &failure),
        qPrintable(alice.diagnostics()));
    QVERIFY2(failure.value("error").toString().startsWith(QLatin1String("The audio input")),
        qPrintable(failure.value("error").toString()));
    const int framesBefore = bob.command("streamStatus").value("framesShown").toInt();
    QVERIFY(waitForStatus(bob, [framesBefore](const QJsonObject& status) {
        return status.value("framesShown").toInt() >= framesBefore + 5;
    }));
    QVERIFY(alice.command("streamStatus").value("live").toBool());
}

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("TestStreamNodes");
    XvfbServer xvfb;
    // Static, so that the sound server outlives Qt's audio engine, which lets go of it only in
    // the exit handlers: ended first, it left the engine's thread handling a lost server while
    // the engine was being torn down, and libpulse aborted the finished test now and then.
    static PulseServer pulse;
    QString skipReason;
    if (!XvfbServer::isInstalled() || !PulseServer::isInstalled()) {
        skipReason = QStringLiteral("Xvfb and pulseaudio are needed (scripts/ensure-deps.sh installs them).");
    } else if (!xvfb.start(s_screenSize, &skipReason) || !pulse.start(&skipReason)) {
        // skipReason says which one failed
    }
    // The nodes inherit the display and the sound server; this process paints the screen they
    // capture.
    qputenv("DISPLAY", xvfb.displayName().toLocal8Bit());
    qputenv("PULSE_SERVER", pulse.serverAddress().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", skipReason.isEmpty() ? "xcb" : "offscreen");
    QGuiApplication app(argc, argv);
    NoisyBackdrop backdrop;
    if (skipReason.isEmpty()) {
        backdrop.setGeometry(QRect(QPoint(0, 0), s_screenSize));
        backdrop.show();
    }
    TestStreamNodes test(&pulse, skipReason);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_streamnodes.moc"
