// Live streaming between real nodes: network managers on loopback with proven accounts, the
// broadcaster capturing the screen of an Xvfb server of the test's own, three viewers (one of
// them through the streaming hub window), and misbehaving peers.
#include "loopbackstreamnode.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "ui/streaming/streamingwindow.h"
#include "ui/streaming/streamviewer.h"
#include "ui_streamviewer.h"
#include "xvfbserver.h"
#include "zirovatest.h"

#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QTextEdit>

#include <memory>

namespace {

// Records what one session emits so a test can compare totals later. The lambdas capture this
// object's address, so a copy would stay at its initial values while the original went on
// counting.
struct Counters
{
    explicit Counters(StreamSession* session)
    {
        QObject::connect(session, &StreamSession::frameReady, [this](const QImage&) { ++frames; });
        QObject::connect(session, &StreamSession::chatMessageReceived,
            [this](const QString& name, const QString& text) { chat.append(name + ": " + text); });
        QObject::connect(session, &StreamSession::viewerCountChanged, [this](int count) { viewers = count; });
    }
    int frames = 0;
    // Starts at -1 so that a session that has reported no count yet can be told from one that
    // reported zero viewers.
    int viewers = -1;
    // Lines are kept in order of arrival as "name: text", so one list comparison checks sender,
    // wording, order and duplicates together.
    QStringList chat;
};

} // namespace

class TestStreamNetwork : public QObject
{
    Q_OBJECT

public:
    // An empty reason means the tests run; otherwise init() skips each test with this text.
    explicit TestStreamNetwork(const QString& skipReason)
        : m_skipReason(skipReason)
    { }

private Q_SLOTS:
    void init();
    void cleanup();
    void broadcastReachesThreeViewers();
    void misbehavingPeersChangeNothing();

private:
    // Returns a result instead of asserting, so that the QVERIFY in init() ends init() itself and
    // the test body does not run on half-linked nodes.
    bool connectAll();
    void goLive();

    QString m_skipReason;
    // The session holds raw pointers to Alice's router and to the capture manager, so both must
    // outlive it. Members are destroyed in reverse order, which makes this declaration order give
    // the same teardown as cleanup().
    std::unique_ptr<LoopbackStreamNode> m_alice;
    std::unique_ptr<LoopbackStreamNode> m_bob;
    std::unique_ptr<LoopbackStreamNode> m_carol;
    std::unique_ptr<LoopbackStreamNode> m_founder;
    std::unique_ptr<StreamCaptureManager> m_capture;
    std::unique_ptr<StreamSession> m_broadcast;
};

void TestStreamNetwork::init()
{
    if (!m_skipReason.isEmpty()) {
        QSKIP(qPrintable(m_skipReason));
    }
    m_alice = std::make_unique<LoopbackStreamNode>("alice");
    m_bob = std::make_unique<LoopbackStreamNode>("bob");
    m_carol = std::make_unique<LoopbackStreamNode>("carol");
    m_founder = std::make_unique<LoopbackStreamNode>("founder_test");
    QVERIFY(connectAll());
    m_capture = std::make_unique<StreamCaptureManager>();
    m_capture->setScreenSource(QGuiApplication::primaryScreen());
    m_capture->setFrameRate(10);
    m_broadcast = std::make_unique<StreamSession>(&m_alice->router, m_capture.get());
    // broadcastReachesThreeViewers() compares the received picture with exactly this size, so the
    // two must change together.
    m_broadcast->setResolution(QSize(640, 360));
}

void TestStreamNetwork::cleanup()
{
    // The session goes first because it points into the capture manager and Alice's node.
    // Resetting a null pointer does nothing, so this also copes with an init() that stopped early.
    m_broadcast.reset();
    m_capture.reset();
    m_founder.reset();
    m_carol.reset();
    m_bob.reset();
    m_alice.reset();
}

bool TestStreamNetwork::connectAll()
{
    // All dials go out before the first wait, so the three connections are set up side by side
    // rather than one after another.
    for (LoopbackStreamNode* viewer : { m_bob.get(), m_carol.get(), m_founder.get() }) {
        viewer->node.dial(m_alice->node);
    }
    for (LoopbackStreamNode* viewer : { m_bob.get(), m_carol.get(), m_founder.get() }) {
        // Both ends are checked, since each node keeps its own view of its peer. The true asks for
        // a proven account; the stranger in the other test is awaited with false.
        if (!viewer->node.waitForPeer(m_alice->node.userId(), true)
            || !m_alice->node.waitForPeer(viewer->node.userId(), true)) {
            return false;
        }
    }
    return true;
}

void TestStreamNetwork::goLive()
{
    // A failing QVERIFY here records the failure but returns from goLive() alone, not from the
    // test that called it.
    QVERIFY(m_broadcast->startBroadcasting(
        "Loopback live", "Three viewers", StreamSession::Screen | StreamSession::Chat));
}

void TestStreamNetwork::broadcastReachesThreeViewers()
{
    // Created before going live, so the window sees the stream appear while it is open. As a local
    // it is destroyed before cleanup() resets the node whose router it uses.
    StreamingWindow hub(&m_bob->router);
    goLive();
    // The stream is listed on every viewer's node.
    QTRY_COMPARE(hub.streamList()->item(0)->text(),
        QStringLiteral("Loopback live by %1 • 0 viewers").arg(m_alice->node.manager().getUsername()));
    QTRY_COMPARE(m_carol->router.liveStreams().size(), 1);
    QTRY_COMPARE(m_founder->router.liveStreams().size(), 1);
    const QString streamId = m_broadcast->streamInfo().streamId;

    hub.streamList()->setCurrentRow(0);
    hub.startViewing();
    StreamSession carol(&m_carol->router);
    StreamSession founder(&m_founder->router);
    // The counters and the spy are attached before startViewing(), so signals from the very start
    // of a viewing are counted.
    Counters carolSaw(&carol);
    Counters founderSaw(&founder);
    QSignalSpy founderKicked(&founder, &StreamSession::kicked);
    carol.setAudioPlaybackEnabled(false);
    founder.setAudioPlaybackEnabled(false);
    QVERIFY(carol.startViewing(streamId, m_alice->node.userId()));
    QVERIFY(founder.startViewing(streamId, m_alice->node.userId()));
    // The three are the hub's viewing, Carol and the founder. The next check waits separately
    // because the count has to travel to Carol's node.
    QTRY_COMPARE(m_broadcast->getViewerCount(), 3);
    QTRY_COMPARE(carolSaw.viewers, 3);

    // Pictures of the broadcaster's screen reach every viewer.
    QTRY_VERIFY(carolSaw.frames >= 3 && founderSaw.frames >= 3);
    QTRY_VERIFY(!hub.viewer()->currentFrame().isNull());
    QCOMPARE(hub.viewer()->currentFrame().size(), QSize(640, 360));

    // Each viewer's line reaches everyone once, under the account's name, and the hub shows
    // it as typed.
    auto* input = hub.viewer()->form()->chatInput;
    input->setText("<b>hi</b> from bob");
    QTest::keyClick(input, Qt::Key_Return);
    carol.sendChatMessage("carol here");
    const QString bobName = m_bob->node.manager().getUsername();
    const QString carolName = m_carol->node.manager().getUsername();
    const QStringList expected { bobName + ": <b>hi</b> from bob", carolName + ": carol here" };
    QTRY_COMPARE(founderSaw.chat, expected);
    QCOMPARE(carolSaw.chat, expected);
    // Plain text shows whether the markup was escaped: had the display taken the line as HTML, the
    // tags would be gone, leaving "hi from bob" and a count of 0.
    const QString shown = hub.viewer()->form()->chatDisplay->toPlainText();
    QVERIFY2(shown.count("<b>hi</b> from bob") == 1 && shown.count("carol here") == 1, qPrintable(shown));

    // A leave and a kick update everyone still watching.
    carol.leaveStream();
    QTRY_COMPARE(m_broadcast->getViewerCount(), 2);
    QTRY_COMPARE(founderSaw.viewers, 2);
    m_broadcast->kickViewer(m_founder->node.userId());
    QTRY_COMPARE(founderKicked.count(), 1);
    QVERIFY(!founder.isActive());
    QTRY_COMPARE(hub.viewer()->form()->viewerCountLabel->text(), QStringLiteral("1 viewer"));

    // The stop ends the last viewing and the stream leaves every list.
    m_broadcast->stopBroadcasting();
    QTRY_VERIFY(!hub.isViewing());
    // Carol left earlier, so this shows that the removal also reaches nodes that are no longer
    // watching.
    QTRY_VERIFY(m_carol->router.liveStreams().isEmpty());
    QStringList notices;
    for (const QMessageBox* box : hub.findChildren<QMessageBox*>()) {
        notices.append(box->text());
    }
    // Comparing the whole list also rules out a second notice for the same ending.
    QCOMPARE(notices, QStringList({ "The stream you were watching has ended." }));
    QCOMPARE(hub.streamList()->item(0)->text(), QStringLiteral("No live streams available"));
}

void TestStreamNetwork::misbehavingPeersChangeNothing()
{
    // A node that proved no account.
    LoopbackStreamNode stranger { QString() };
    stranger.node.dial(m_alice->node);
    QVERIFY(m_alice->node.waitForPeer(stranger.node.userId(), false));
    goLive();
    const QString streamId = m_broadcast->streamInfo().streamId;
    StreamSession bob(&m_bob->router);
    bob.setAudioPlaybackEnabled(false);
    Counters bobSaw(&bob);
    QVERIFY(bob.startViewing(streamId, m_alice->node.userId()));
    QTRY_COMPARE(m_broadcast->getViewerCount(), 1);
    // With real frames still flowing, a forged effect could not be told from ordinary traffic, so
    // the picture is stopped before the baseline is taken.
    m_capture->setScreenCaptureEnabled(false);
    // No frame follows; a note after the last one arrives after it on the same link.
    const qsizetype notesAtBob = m_bob->node.notes.size();
    QVERIFY(m_alice->node.manager().sendMessageToPeer(m_bob->node.userId(), LoopbackNode::note("frames sent")));
    // waitForNotes() is given a total, not an increment, so the notes Bob already held are added:
    // with 0 before, it waits for 1.
    QVERIFY(m_bob->node.waitForNotes(int(notesAtBob) + 1));
    const int framesBefore = bobSaw.frames;

    // Carol (a proven account) speaks for Bob and for Alice; the stranger tries to join.
    m_carol->node.manager().sendMessageToPeer(m_alice->node.userId(),
        QJsonObject {
            { "type", "stream_join" }, { "streamId", streamId }, { "peerId", m_bob->node.userId() } });
    // Sent after the join on purpose: were both obeyed in the reverse order, the join would put
    // Bob back and the count would still read 1.
    m_carol->node.manager().sendMessageToPeer(m_alice->node.userId(),
        QJsonObject {
            { "type", "stream_leave" }, { "streamId", streamId }, { "peerId", m_bob->node.userId() } });
    m_carol->node.manager().sendMessageToPeer(m_alice->node.userId(),
        QJsonObject { { "type", "stream_chat" }, { "streamId", streamId }, { "message", "not a viewer" } });
    stranger.node.manager().sendMessageToPeer(
        m_alice->node.userId(), QJsonObject { { "type", "stream_join" }, { "streamId", streamId } });
    // A note sent after them arrives after them on the same connection.
    m_carol->node.manager().sendMessageToPeer(m_alice->node.userId(), LoopbackNode::note("done"));
    QVERIFY(m_alice->node.waitForNotes(1));
    // Carol's note says nothing about the stranger's separate connection, so this pause gives that
    // join, and anything relayed to Bob, time to show.
    QTest::qWait(100);

    QCOMPARE(m_broadcast->getViewerCount(), 1);
    // The count alone would also be 1 if someone had replaced Bob, so the identity is checked too.
    QCOMPARE(m_broadcast->viewers().first().peerId, m_bob->node.userId());
    QCOMPARE(bobSaw.frames, framesBefore);
    QVERIFY(bobSaw.chat.isEmpty());
    QVERIFY(bob.isActive());
}

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("TestStreamNetwork");
    // Declared before the application, so the display server is shut down after it.
    XvfbServer xvfb;
    QString skipReason;
    if (!XvfbServer::isInstalled()) {
        skipReason = QStringLiteral("Xvfb is not installed (scripts/ensure-deps.sh installs it).");
    } else {
        xvfb.start(QSize(1280, 720), &skipReason);
    }
    // Qt picks its platform plugin when the application object is constructed, so the environment
    // must be set before that. The test's own windows stay offscreen, while DISPLAY names the Xvfb
    // server.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DISPLAY", xvfb.displayName().toLocal8Bit());
    qputenv("PULSE_SERVER", "unix:/nonexistent");
    QApplication app(argc, argv);
    // The tests run even with a skip reason, so a machine without Xvfb reports skips rather than
    // failures.
    TestStreamNetwork test(skipReason);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_streamnetwork.moc"
