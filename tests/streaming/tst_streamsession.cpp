/*
 * Runs whole streaming sessions against each other over a loopback message bus and checks both
 * ends: the messages on the bus, and the signals and state of the sessions. Each test builds its
 * own StreamFixture, usually goes live as Alice and joins the viewers it needs, then acts through
 * a session, a capture signal or a raw bus message. Going live has to come before joining, which
 * needs the running stream's id. The fixture's helpers settle the bus before they return, and the
 * bus log is cleared where earlier traffic would spoil a count.
 */
#include "loopbackstreambus.h"
#include "streaming/framechunk.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamcompositor.h"
#include "streaming/streamdecoder.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "testpictures.h"
#include "zirovatest.h"

#include <QGuiApplication>
#include <QSignalSpy>

#include <memory>

namespace {

// One node of the test network: its transport on the bus, its stream routing and a session.
struct Node
{
    // The router is built from the transport, so the transport has to be set first. Members are
    // initialised in the order they are declared, not in the order of this list.
    Node(LoopbackStreamBus& bus, const QString& id, const QString& name)
        : transport(bus.addNode(id, name))
        , router(transport)
    { }
    LoopbackTransport* transport;
    StreamRouter router;
    StreamCaptureManager capture;
    // Declared last so that it is destroyed first, while the router and capture manager it was
    // given still exist.
    std::unique_ptr<StreamSession> session;
};

// Alice broadcasts; Bob and Carol watch; Mallory is connected and misbehaves.
struct StreamFixture
{
    StreamFixture()
        : alice(bus, "alice-id", "alice")
        , bob(bus, "bob-id", "bob")
        , carol(bus, "carol-id", "carol")
        , mallory(bus, "mallory-id", "mallory")
    {
        alice.session = std::make_unique<StreamSession>(&alice.router, &alice.capture);
        for (Node* viewer : { &bob, &carol, &mallory }) {
            // Viewers get no capture manager, because only Alice feeds pictures and sound into the
            // stream.
            viewer->session = std::make_unique<StreamSession>(&viewer->router);
            // Turns off playback only: received blocks are still reported through audioReceived,
            // which the audio tests count.
            viewer->session->setAudioPlaybackEnabled(false);
        }
    }

    // Read from Alice's session, so it names a running stream only after goLive(). A test that
    // needs the id after the stream has stopped must copy it beforehand.
    QString streamId() const { return alice.session->streamInfo().streamId; }

    void goLive(StreamSession::Components components = StreamSession::Chat)
    {
        // A failed QVERIFY records the failure and returns from this helper only, so the calling
        // test goes on with its next statement.
        QVERIFY(alice.session->startBroadcasting("Morning show", "Coffee and code", components));
        QVERIFY(bus.settle());
    }

    void join(Node& viewer)
    {
        QVERIFY(viewer.session->startViewing(streamId(), "alice-id"));
        QVERIFY(bus.settle());
    }

    // A message that Mallory sends as herself, however it is worded.
    void malloryDelivers(const QString& to, QJsonObject message)
    {
        // The first argument is the node that really sends. Names and ids inside the message are
        // mere claims, and the impostor tests rest on that difference.
        bus.send("mallory-id", to, message);
        QVERIFY(bus.settle());
    }

    void sendScreenPicture(const QImage& picture)
    {
        // Emitting the capture manager's own signal stands in for a real screen grab, so the
        // picture takes the session's normal path from capture to the bus.
        Q_EMIT alice.capture.screenFrameCaptured(picture, 1234);
        QVERIFY(bus.settle());
    }

    // Must stay above the nodes: their constructors register with the bus, and being declared
    // first it is also destroyed last.
    LoopbackStreamBus bus;
    Node alice;
    Node bob;
    Node carol;
    Node mallory;
};

} // namespace

class TestStreamSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void announcesAndStarts();
    void admitsViewerWithWelcomeAndCount();
    void repeatedJoinKeepsOneEntry();
    void idleOrForeignJoinAdmitsNobody();
    void leaveUpdatesEveryone();
    void kickEndsViewerSession();
    void stopEndsViewerSessions();
    void broadcasterLeavingEndsViewing();
    void noWelcomeTimesOut();
    void chatReachesEveryViewerOnce();
    void chatIsCappedAndRateLimited();
    void chatNeedsAdmissionAndChatComponent();
    // A slot ending in _data fills a table for the test of the same name, which then runs once per
    // row with a fresh fixture.
    void impostorsChangeNothing_data();
    void impostorsChangeNothing();
    void malformedChunkFloodChangesNothing();
    void sendsWholeFramesAndChunks_data();
    void sendsWholeFramesAndChunks();
    void dropsFramesUnderBackPressure_data();
    void dropsFramesUnderBackPressure();
    void webcamRefreshesInsetOnly();
    void webcamPacesStreamWithoutScreen();
    void insetPlacement_data();
    void insetPlacement();
    void audioCarriesItsFormat();
    void refusesBadAudio_data();
    void refusesBadAudio();
    void appliesChosenSettings();
};

void TestStreamSession::announcesAndStarts()
{
    StreamFixture f;
    // Set up before going live, because the announcement goes out during goLive() and a later spy
    // would miss it.
    QSignalSpy announced(&f.bob.router, &StreamRouter::streamAnnounced);
    f.goLive(StreamSession::Screen | StreamSession::Chat);
    const QList<QJsonObject> announces = f.bus.sentOfType("stream_announce", "bob-id");
    QCOMPARE(announces.size(), 1);
    const QJsonObject announce = announces.first();
    QCOMPARE(announce.value("streamId").toString().size(), 36);
    QCOMPARE(announce.value("streamerId").toString(), QStringLiteral("alice-id"));
    QCOMPARE(announce.value("streamerName").toString(), QStringLiteral("alice"));
    QCOMPARE(announce.value("title").toString(), QStringLiteral("Morning show"));
    // The combined value of the two flags passed to goLive(), Screen and Chat, as it travels in
    // the message.
    QCOMPARE(announce.value("components").toInt(), 9);
    // No resolution was chosen, and a default QSize is -1 by -1. appliesChosenSettings() covers
    // the chosen case, "320x180".
    QCOMPARE(announce.value("resolution").toString(), QStringLiteral("-1x-1"));
    QCOMPARE(announce.value("fps").toInt(), 15);
    // value(0) yields an empty object when no such message was sent, so the checks below fail
    // cleanly instead of reading past the end of the list.
    const QJsonObject start = f.bus.sentOfType("stream_start", "bob-id").value(0);
    // Unlike "streamId" in the announcement, "stream_id" in this message holds the broadcaster's
    // id.
    QCOMPARE(start.value("stream_id").toString(), QStringLiteral("alice-id"));
    QCOMPARE(start.value("stream_title").toString(), QStringLiteral("Morning show"));
    QCOMPARE(announced.count(), 1);
    QCOMPARE(f.bob.router.liveStreams().size(), 1);

    // The same announcement again within five seconds is not news.
    f.bus.broadcast("alice-id", announce);
    QVERIFY(f.bus.settle());
    QCOMPARE(announced.count(), 1);
}

void TestStreamSession::admitsViewerWithWelcomeAndCount()
{
    StreamFixture f;
    QSignalSpy joined(f.alice.session.get(), &StreamSession::viewerJoined);
    QSignalSpy bobCount(f.bob.session.get(), &StreamSession::viewerCountChanged);
    f.goLive(StreamSession::Screen | StreamSession::Chat);
    f.join(f.bob);
    f.join(f.carol);

    QCOMPARE(joined.count(), 2);
    // The signal's arguments are the viewer's id and then the name, and the entries follow the
    // order of joining.
    QCOMPARE(joined.at(0).at(0).toString(), QStringLiteral("bob-id"));
    QCOMPARE(joined.at(0).at(1).toString(), QStringLiteral("bob"));
    QVERIFY(f.bob.session->isWelcomed());
    QCOMPARE(f.bob.session->streamInfo().title, QStringLiteral("Morning show"));
    QCOMPARE(int(f.bob.session->streamInfo().components), 9);
    QCOMPARE(f.alice.session->getViewerCount(), 2);
    // Bob hears the count after his own join and again after Carol's.
    QCOMPARE(bobCount.last().at(0).toInt(), 2);
    QCOMPARE(f.carol.session->streamInfo().viewerCount, 2);
}

void TestStreamSession::repeatedJoinKeepsOneEntry()
{
    StreamFixture f;
    f.goLive();
    f.join(f.bob);
    // Drops the welcome of the first join from the log, so the one counted below can only be the
    // answer to the repeated join.
    f.bus.clearLog();
    f.bus.send("bob-id", "alice-id",
        QJsonObject { { "type", "stream_join" }, { "streamId", f.streamId() }, { "peerId", "bob-id" } });
    QVERIFY(f.bus.settle());
    QCOMPARE(f.alice.session->getViewerCount(), 1);
    QCOMPARE(f.bus.sentOfType("stream_welcome", "bob-id").size(), 1);
    // A viewer listed twice would be sent the picture twice, so a single frame message shows that
    // the recipients hold no duplicate either.
    f.sendScreenPicture(StreamTestPictures::desktopPicture(QSize(320, 180)));
    QCOMPARE(f.bus.sentOfType("stream_frame", "bob-id").size(), 1);
}

void TestStreamSession::idleOrForeignJoinAdmitsNobody()
{
    StreamFixture f;
    f.goLive();
    // Copied now so that the second half can ask for the right stream after it has stopped. There
    // the id matches, and only the idle broadcaster is a reason to refuse.
    const QString streamId = f.streamId();
    f.bus.send(
        "bob-id", "alice-id", QJsonObject { { "type", "stream_join" }, { "streamId", "another-stream" } });
    QVERIFY(f.bus.settle());
    QCOMPARE(f.alice.session->getViewerCount(), 0);

    f.alice.session->stopBroadcasting();
    f.bus.clearLog();
    f.bus.send("bob-id", "alice-id", QJsonObject { { "type", "stream_join" }, { "streamId", streamId } });
    QVERIFY(f.bus.settle());
    QCOMPARE(f.alice.session->getViewerCount(), 0);
    QVERIFY(f.bus.sentOfType("stream_welcome").isEmpty());
}

void TestStreamSession::leaveUpdatesEveryone()
{
    StreamFixture f;
    f.goLive();
    f.join(f.bob);
    f.join(f.carol);
    QSignalSpy left(f.alice.session.get(), &StreamSession::viewerLeft);
    // Created after the joins, so it watches nothing but the leave.
    QSignalSpy bobEnded(f.bob.session.get(), &StreamSession::streamEnded);
    f.bob.session->leaveStream();
    QVERIFY(f.bus.settle());
    QCOMPARE(left.count(), 1);
    QCOMPARE(f.alice.session->getViewerCount(), 1);
    // Carol did nothing herself: her count falls from 2 to 1 because the broadcaster tells the
    // remaining viewers.
    QCOMPARE(f.carol.session->streamInfo().viewerCount, 1);
    QVERIFY(!f.bob.session->isActive());
    // A leave the user asked for is not the stream ending.
    QCOMPARE(bobEnded.count(), 0);
}

void TestStreamSession::kickEndsViewerSession()
{
    StreamFixture f;
    f.goLive();
    f.join(f.bob);
    f.join(f.carol);
    QSignalSpy kicked(f.bob.session.get(), &StreamSession::kicked);
    f.alice.session->kickViewer("bob-id");
    QVERIFY(f.bus.settle());
    QCOMPARE(kicked.count(), 1);
    QCOMPARE(kicked.first().first().toString(), QStringLiteral("Kicked by streamer"));
    QVERIFY(!f.bob.session->isActive());
    QCOMPARE(f.carol.session->streamInfo().viewerCount, 1);

    // With the log emptied, kicking an id that is not watching must leave it empty: no kick
    // message and no new viewer count.
    f.bus.clearLog();
    f.alice.session->kickViewer("nobody-id");
    QVERIFY(f.bus.sent().isEmpty());
}

void TestStreamSession::stopEndsViewerSessions()
{
    StreamFixture f;
    f.goLive();
    f.join(f.bob);
    QSignalSpy ended(f.bob.session.get(), &StreamSession::streamEnded);
    // The session and the router report the end separately. The session stops viewing, while the
    // router takes the stream off its list of live streams.
    QSignalSpy listEnded(&f.bob.router, &StreamRouter::streamEnded);
    f.alice.session->stopBroadcasting();
    QVERIFY(f.bus.settle());
    QCOMPARE(ended.count(), 1);
    QVERIFY(!f.bob.session->isActive());
    QCOMPARE(listEnded.count(), 1);
    QVERIFY(f.bob.router.liveStreams().isEmpty());
}

void TestStreamSession::broadcasterLeavingEndsViewing()
{
    StreamFixture f;
    f.goLive();
    f.join(f.bob);
    QSignalSpy ended(f.bob.session.get(), &StreamSession::streamEnded);
    // Alice vanishes without calling stopBroadcasting(), so the viewer has to conclude from the
    // lost connection that the stream is over. The checks follow directly, which means the end
    // must be reported before this call returns.
    f.bus.disconnectNode("alice-id");
    QCOMPARE(ended.count(), 1);
    QVERIFY(f.bob.router.liveStreams().isEmpty());
}

void TestStreamSession::noWelcomeTimesOut()
{
    StreamFixture f;
    QSignalSpy errors(f.bob.session.get(), &StreamSession::errorOccurred);
    // Must be shorter than the time QTRY_COMPARE keeps polling, five seconds by default, and is
    // set before joining so that it applies to this attempt.
    f.bob.session->setWelcomeTimeout(30);
    // The streamer's id comes first here, whereas startViewing() takes the stream id first. Both
    // are strings, so the compiler would not notice a swap.
    f.bob.session->joinStream("alice-id", "not-running");
    QTRY_COMPARE(errors.count(), 1);
    QVERIFY(!f.bob.session->isActive());
}

void TestStreamSession::chatReachesEveryViewerOnce()
{
    StreamFixture f;
    f.goLive();
    f.join(f.bob);
    f.join(f.carol);
    QSignalSpy aliceChat(f.alice.session.get(), &StreamSession::chatMessageReceived);
    QSignalSpy bobChat(f.bob.session.get(), &StreamSession::chatMessageReceived);
    QSignalSpy carolChat(f.carol.session.get(), &StreamSession::chatMessageReceived);

    // Bob's client claims to be "alice": the line still goes out under his connection's name.
    f.bus.send("bob-id", "alice-id",
        QJsonObject { { "type", "stream_chat" }, { "streamId", f.streamId() }, { "username", "alice" },
            { "message", "  <b>hi</b> %1  " }, { "timestamp", 5 } });
    QVERIFY(f.bus.settle());
    // Bob is in the list as well: the sender sees his own line once, like everybody else.
    for (QSignalSpy* spy : { &aliceChat, &bobChat, &carolChat }) {
        QCOMPARE(spy->count(), 1);
        QCOMPARE(spy->first().at(0).toString(), QStringLiteral("bob"));
        // Outer spaces are trimmed, but the markup and the "%1" come through unchanged. The text
        // must therefore not be used as a format string or stripped of tags on the way.
        QCOMPARE(spy->first().at(1).toString(), QStringLiteral("<b>hi</b> %1"));
        // The fourth argument tells whether the broadcaster wrote the line: false for Bob's, true
        // for Alice's below.
        QCOMPARE(spy->first().at(3).toBool(), false);
    }

    f.alice.session->sendChatMessage("welcome all");
    QVERIFY(f.bus.settle());
    QCOMPARE(aliceChat.count(), 2);
    QCOMPARE(bobChat.count(), 2);
    QCOMPARE(bobChat.last().at(0).toString(), QStringLiteral("alice"));
    QCOMPARE(bobChat.last().at(3).toBool(), true);
}

void TestStreamSession::chatIsCappedAndRateLimited()
{
    StreamFixture f;
    f.goLive();
    f.join(f.bob);
    QSignalSpy bobChat(f.bob.session.get(), &StreamSession::chatMessageReceived);
    // 800 characters is meant to exceed MaxChatLength. If that constant were raised to 800 or
    // more, the length check below would no longer hold.
    f.bob.session->sendChatMessage(QString(800, QChar('a')));
    QVERIFY(f.bus.settle());
    QCOMPARE(bobChat.count(), 1);
    QCOMPARE(bobChat.first().at(1).toString().size(), StreamSession::MaxChatLength);

    // The long line above already used one place in the window. With it, ChatLinesPerWindow + 4
    // lines are sent in all, and just ChatLinesPerWindow arrive, so the last four are dropped.
    // This relies on the loop finishing within one window.
    for (int line = 0; line < StreamSession::ChatLinesPerWindow + 3; ++line) {
        f.bob.session->sendChatMessage(QStringLiteral("line %1").arg(line));
    }
    QVERIFY(f.bus.settle());
    QCOMPARE(bobChat.count(), StreamSession::ChatLinesPerWindow);
}

void TestStreamSession::chatNeedsAdmissionAndChatComponent()
{
    StreamFixture f;
    f.goLive(StreamSession::Screen);
    f.join(f.bob);
    QSignalSpy aliceChat(f.alice.session.get(), &StreamSession::chatMessageReceived);
    // Goes through Bob's own session, while the raw message that follows bypasses it and puts the
    // same question to the broadcaster.
    f.bob.session->sendChatMessage("blocked locally");
    f.bus.send("bob-id", "alice-id",
        QJsonObject { { "type", "stream_chat" }, { "streamId", f.streamId() }, { "message", "forced" } });
    // Carol has not joined and the stream has no chat, so she fails on both counts. The row "chat
    // relay to the broadcaster" of impostorsChangeNothing() tries the missing admission alone, on
    // a stream with chat.
    f.bus.send("carol-id", "alice-id",
        QJsonObject {
            { "type", "stream_chat" }, { "streamId", f.streamId() }, { "message", "not a viewer" } });
    QVERIFY(f.bus.settle());
    QCOMPARE(aliceChat.count(), 0);
    QVERIFY(f.bus.sentOfType("stream_chat", "bob-id").isEmpty());
}

void TestStreamSession::impostorsChangeNothing_data()
{
    // The rows leave out "streamId", which exists only once the stream is live. The test adds the
    // real one, so a message cannot be refused merely for naming the wrong stream.
    QTest::addColumn<QString>("to");
    QTest::addColumn<QJsonObject>("message");
    QTest::newRow("join naming bob") << "alice-id"
                                     << QJsonObject { { "type", "stream_join" }, { "peerId", "bob-id" } };
    QTest::newRow("leave naming bob")
        << "alice-id" << QJsonObject { { "type", "stream_leave" }, { "peerId", "bob-id" } };
    QTest::newRow("leave of a non-viewer") << "alice-id" << QJsonObject { { "type", "stream_leave" } };
    QTest::newRow("frame as the streamer")
        << "bob-id"
        << QJsonObject { { "type", "stream_frame" }, { "streamerId", "alice-id" }, { "frameId", 1 } };
    // Claims nothing false about its sender: the frame must be ignored simply because it does not
    // come from the broadcaster.
    QTest::newRow("frame from herself")
        << "bob-id" << QJsonObject { { "type", "stream_frame" }, { "frameId", 1 } };
    QTest::newRow("chat as the streamer") << "bob-id"
                                          << QJsonObject { { "type", "stream_chat" }, { "username", "alice" },
                                                 { "senderId", "alice-id" }, { "message", "I am alice" } };
    QTest::newRow("chat relay to the broadcaster")
        << "alice-id" << QJsonObject { { "type", "stream_chat" }, { "message", "hello" } };
    QTest::newRow("kick") << "bob-id" << QJsonObject { { "type", "stream_kick" }, { "reason", "bye" } };
    // Follows the form of the start message, where "stream_id" carries the broadcaster's id.
    QTest::newRow("stop") << "bob-id"
                          << QJsonObject { { "type", "stream_stop" }, { "stream_id", "alice-id" } };
    QTest::newRow("viewer count") << "bob-id"
                                  << QJsonObject { { "type", "stream_viewers" }, { "count", 99 } };
    QTest::newRow("welcome") << "bob-id" << QJsonObject { { "type", "stream_welcome" }, { "title", "fake" } };
    QTest::newRow("announce of alice's stream")
        << "bob-id"
        << QJsonObject { { "type", "stream_announce" }, { "streamerId", "alice-id" }, { "title", "fake" } };
}

void TestStreamSession::impostorsChangeNothing()
{
    QFETCH(QString, to);
    QFETCH(QJsonObject, message);
    StreamFixture f;
    f.goLive(StreamSession::Screen | StreamSession::Chat);
    f.join(f.bob);
    f.join(f.carol);
    message.insert("streamId", f.streamId());
    // Frames get a real JPEG, so that they are turned down because of who sent them and not
    // because the picture cannot be decoded.
    if (message.value("type").toString() == QLatin1String("stream_frame")) {
        message.insert("data",
            QString::fromLatin1(
                StreamTestPictures::jpegOf(StreamTestPictures::noisyPicture(QSize(32, 32))).toBase64()));
    }
    QSignalSpy bobFrames(f.bob.session.get(), &StreamSession::frameReady);
    QSignalSpy bobChat(f.bob.session.get(), &StreamSession::chatMessageReceived);
    QSignalSpy bobCount(f.bob.session.get(), &StreamSession::viewerCountChanged);
    QSignalSpy bobAnnounced(&f.bob.router, &StreamRouter::streamAnnounced);
    // Leaves Mallory's message as the only entry expected in the log at the end.
    f.bus.clearLog();

    f.malloryDelivers(to, message);

    QCOMPARE(f.alice.session->getViewerCount(), 2);
    QVERIFY(f.bob.session->isActive());
    QCOMPARE(f.bob.session->streamInfo().title, QStringLiteral("Morning show"));
    QCOMPARE(f.bob.session->streamInfo().viewerCount, 2);
    QCOMPARE(bobFrames.count(), 0);
    QCOMPARE(bobChat.count(), 0);
    QCOMPARE(bobCount.count(), 0);
    QCOMPARE(bobAnnounced.count(), 0);
    // The router keeps its own copy of the title, so a forged announcement has to be kept out of
    // this list as well as out of the session.
    QCOMPARE(f.bob.router.liveStreams().value(0).title, QStringLiteral("Morning show"));
    // Nothing at all goes out because of it: no welcome, no relay, no count.
    QCOMPARE(f.bus.sent().size(), 1);
}

void TestStreamSession::malformedChunkFloodChangesNothing()
{
    StreamFixture f;
    f.goLive(StreamSession::Screen);
    f.join(f.bob);
    // Mallory watches too, and floods Bob with chunks claiming to be frames of the stream.
    for (int i = 0; i < 2000; ++i) {
        f.bus.send("mallory-id", "bob-id",
            QJsonObject { { "type", "stream_frame_chunk" }, { "streamId", f.streamId() }, { "frameId", i },
                { "data",
                    QString::fromLatin1(
                        FrameChunk::build(0, 1'000'000, QByteArray(1400, 'x')).toBase64()) } });
    }
    // Two thousand messages are queued, so the bus is given a larger limit than the default used
    // elsewhere.
    QVERIFY(f.bus.settle(10000));
    QVERIFY(f.bob.session->decoder()->pendingFrameIds().isEmpty());
    // Nothing pending and nothing rejected together mean that the chunks were dropped before the
    // decoder. Had they reached it, they would show up in one of the two.
    QCOMPARE(f.bob.session->decoder()->chunksRejected(), 0);

    QSignalSpy frames(f.bob.session.get(), &StreamSession::frameReady);
    // A genuine frame still gets through after the flood, so the viewer was not left blocked.
    f.sendScreenPicture(StreamTestPictures::desktopPicture(QSize(320, 180)));
    QCOMPARE(frames.count(), 1);
}

void TestStreamSession::sendsWholeFramesAndChunks_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::addColumn<bool>("chunked");
    QTest::newRow("small picture, one message")
        << StreamTestPictures::desktopPicture(QSize(320, 180)) << false;
    // Noise compresses badly, which pushes the encoded picture over WholeFrameLimit; the desktop
    // picture above stays under it.
    QTest::newRow("large picture, chunks") << StreamTestPictures::noisyPicture(QSize(640, 480)) << true;
}

void TestStreamSession::sendsWholeFramesAndChunks()
{
    QFETCH(QImage, picture);
    QFETCH(bool, chunked);
    StreamFixture f;
    f.goLive(StreamSession::Screen);
    f.join(f.bob);
    QSignalSpy sent(f.alice.session.get(), &StreamSession::frameSent);
    QSignalSpy ready(f.bob.session.get(), &StreamSession::frameReady);
    QSignalSpy assembled(f.bob.session.get(), &StreamSession::screenFrameReceived);
    f.sendScreenPicture(picture);

    QCOMPARE(sent.count(), 1);
    const int size = sent.first().at(1).toInt();
    // The limit itself already counts as large: a frame of exactly WholeFrameLimit bytes goes out
    // in chunks.
    QCOMPARE(size >= StreamSession::WholeFrameLimit, chunked);
    const QList<QJsonObject> whole = f.bus.sentOfType("stream_frame", "bob-id");
    const QList<QJsonObject> chunks = f.bus.sentOfType("stream_frame_chunk", "bob-id");
    if (chunked) {
        QVERIFY(whole.isEmpty());
        // Rounds up to whole chunks of 1400 bytes. 2800 bytes give 4199 / 1400 = 2 chunks, and
        // 2801 bytes give 4200 / 1400 = 3, the last holding a single byte.
        QCOMPARE(chunks.size(), (size + 1399) / 1400);
        QCOMPARE(chunks.last().value("totalChunks").toInt(), int(chunks.size()));
        // screenFrameReceived is tied to frames put together from chunks and stays silent for
        // whole ones, while frameReady fires once in both cases.
        QCOMPARE(assembled.count(), 1);
    } else {
        QCOMPARE(whole.size(), 1);
        QVERIFY(chunks.isEmpty());
        // Whole frames carry the size of the picture they hold.
        QCOMPARE(whole.first().value("width").toInt(), picture.width());
        QCOMPARE(whole.first().value("height").toInt(), picture.height());
        QCOMPARE(assembled.count(), 0);
    }
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.first().first().value<QImage>().size(), picture.size());
}

void TestStreamSession::dropsFramesUnderBackPressure_data()
{
    QTest::addColumn<qint64>("pending");
    QTest::addColumn<bool>("sent");
    // The limit is inclusive: a viewer with exactly BackPressureBytes waiting still lets the frame
    // go, and one byte more stops it.
    QTest::newRow("at the limit") << StreamSession::BackPressureBytes << true;
    QTest::newRow("one byte over") << StreamSession::BackPressureBytes + 1 << false;
}

void TestStreamSession::dropsFramesUnderBackPressure()
{
    QFETCH(qint64, pending);
    QFETCH(bool, sent);
    StreamFixture f;
    f.goLive(StreamSession::Screen);
    f.join(f.bob);
    f.join(f.carol);
    f.bus.setPendingBytes("carol-id", pending);
    QSignalSpy frames(f.alice.session.get(), &StreamSession::frameSent);
    f.sendScreenPicture(StreamTestPictures::desktopPicture(QSize(320, 180)));
    QCOMPARE(frames.count(), sent ? 1 : 0);
    // A slow viewer holds the frame back from every viewer, not just from itself.
    QCOMPARE(f.bus.sentOfType("stream_frame", "bob-id").size(), sent ? 1 : 0);
    // Clears the backlog so that the next picture goes out in both rows, which makes its frame
    // number comparable.
    f.bus.setPendingBytes("carol-id", 0);
    f.sendScreenPicture(StreamTestPictures::desktopPicture(QSize(320, 180)));
    // The first argument of frameSent is the frame number, counted from 0. A dropped frame uses up
    // no number: the second picture is frame 1 if the first was sent, and frame 0 if it was held
    // back.
    QCOMPARE(frames.last().first().toLongLong(), sent ? 1 : 0);
}

void TestStreamSession::webcamRefreshesInsetOnly()
{
    StreamFixture f;
    f.goLive(StreamSession::Screen | StreamSession::Webcam);
    f.join(f.bob);
    QSignalSpy sent(f.alice.session.get(), &StreamSession::frameSent);
    QImage camera(640, 480, QImage::Format_RGB32);
    camera.fill(Qt::red);
    for (int i = 0; i < 5; ++i) {
        // While the screen is part of the stream, camera pictures are only kept for the inset. The
        // screen sets the pace, so five of them send nothing.
        Q_EMIT f.alice.capture.webcamFrameCaptured(camera, 10 + i);
    }
    QCOMPARE(sent.count(), 0);
    QImage screen(640, 360, QImage::Format_RGB32);
    screen.fill(Qt::blue);
    f.sendScreenPicture(screen);
    QCOMPARE(sent.count(), 1);
    const QImage received = QImage::fromData(QByteArray::fromBase64(
        f.bus.sentOfType("stream_frame", "bob-id").first().value("data").toString().toLatin1()));
    // The centre of the inset. The 640x480 camera is scaled to 160x120 and sits 10 pixels from the
    // right and bottom edges, so the point is x = 640 - 10 - 80 = 550 and y = 360 - 10 - 60 = 290.
    const QColor inset = received.pixelColor(640 - 10 - 80, 360 - 10 - 60);
    // Ranges instead of exact colours, because lossy compression shifts them slightly.
    QVERIFY2(inset.red() > 200 && inset.blue() < 60, qPrintable(inset.name()));
    QVERIFY(received.pixelColor(20, 20).blue() > 200);
}

void TestStreamSession::webcamPacesStreamWithoutScreen()
{
    StreamFixture f;
    f.goLive(StreamSession::Webcam);
    f.join(f.bob);
    QSignalSpy sent(f.alice.session.get(), &StreamSession::frameSent);
    QImage camera(320, 240, QImage::Format_RGB32);
    camera.fill(Qt::green);
    for (int i = 0; i < 3; ++i) {
        Q_EMIT f.alice.capture.webcamFrameCaptured(camera, 10 + i);
    }
    QVERIFY(f.bus.settle());
    // Without a screen, each camera picture becomes a frame of its own.
    QCOMPARE(sent.count(), 3);
    // The camera fills the frame at its own width and is not shrunk to the 160 pixels of an inset.
    QCOMPARE(f.bus.sentOfType("stream_frame", "bob-id").first().value("width").toInt(), 320);
}

void TestStreamSession::insetPlacement_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("camera");
    QTest::addColumn<int>("position");
    QTest::addColumn<QRect>("expected");
    // Left is 1920 - 160 - 10 = 1750 and top is 1080 - 120 - 10 = 950: the inset's size and a
    // margin of 10 are taken off the frame.
    QTest::newRow("bottom right on 1080p")
        << QSize(1920, 1080) << QSize(640, 480) << int(StreamCaptureManager::BottomRight)
        << QRect(1750, 950, 160, 120);
    QTest::newRow("top right on 360p") << QSize(640, 360) << QSize(160, 120)
                                       << int(StreamCaptureManager::TopRight) << QRect(470, 10, 160, 120);
    QTest::newRow("top left") << QSize(640, 360) << QSize(320, 240) << int(StreamCaptureManager::TopLeft)
                              << QRect(10, 10, 160, 120);
    // A 16:9 camera fitted into the 160x120 box keeps its shape and becomes 160x90, so the top is
    // 360 - 90 - 10 = 260.
    QTest::newRow("bottom left, wide camera")
        << QSize(640, 360) << QSize(1280, 720) << int(StreamCaptureManager::BottomLeft)
        << QRect(10, 260, 160, 90);
}

void TestStreamSession::insetPlacement()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, camera);
    QFETCH(int, position);
    QFETCH(QRect, expected);
    QImage screen(frame, QImage::Format_RGB32);
    screen.fill(Qt::black);
    QImage webcam(camera, QImage::Format_RGB32);
    webcam.fill(Qt::red);
    const auto where = StreamCaptureManager::WebcamPosition(position);
    const QSize scaled
        = camera.scaled(StreamCompositor::InsetWidth, StreamCompositor::InsetHeight, Qt::KeepAspectRatio);
    QCOMPARE(StreamCompositor::insetRect(frame, scaled, where), expected);
    const QImage composed = StreamCompositor::compose(screen, webcam, where);
    QCOMPARE(composed.pixelColor(expected.center()), QColor(Qt::red));
    // One pixel outside the inset lies its white border, checked at two opposite corners.
    // QRect::right() is left + width - 1, so for a left edge of 1750 the pixel at right() + 1 is
    // 1910, the first one beyond the picture.
    QCOMPARE(composed.pixelColor(expected.left() - 1, expected.top() - 1), QColor(Qt::white));
    QCOMPARE(composed.pixelColor(expected.right() + 1, expected.bottom() + 1), QColor(Qt::white));
    // compose() must paint on a copy: the caller's screen picture stays black where the inset
    // went.
    QCOMPARE(screen.pixelColor(expected.center()), QColor(Qt::black));
}

void TestStreamSession::audioCarriesItsFormat()
{
    StreamFixture f;
    f.goLive(StreamSession::Audio);
    f.join(f.bob);
    QSignalSpy heard(f.bob.session.get(), &StreamSession::audioReceived);
    // 4000 bytes more than one message may hold, which forces a split into two.
    const QByteArray pcm(StreamSession::MaxAudioMessageBytes + 4000, 'a');
    Q_EMIT f.alice.capture.audioSamplesCaptured(pcm, 99);
    QVERIFY(f.bus.settle());
    const QList<QJsonObject> audio = f.bus.sentOfType("stream_audio", "bob-id");
    // A block larger than one message travels in two, in order.
    QCOMPARE(audio.size(), 2);
    // Numbers the messages, not the audio samples inside them.
    QCOMPARE(audio.at(0).value("sampleId").toInt(), 0);
    QCOMPARE(audio.at(1).value("sampleId").toInt(), 1);
    QCOMPARE(heard.count(), 2);
    QCOMPARE(heard.at(0).at(0).toByteArray() + heard.at(1).at(0).toByteArray(), pcm);
    QCOMPARE(heard.at(0).at(1).toInt(), 48000);
    QCOMPARE(heard.at(0).at(2).toInt(), 2);
}

void TestStreamSession::refusesBadAudio_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("garbled"); // a character outside Base64 in the data
    QTest::addColumn<bool>("accepted");
    // The accepted case. The later rows each break one rule, so a refusal can be traced to that
    // rule.
    QTest::newRow("mono 22 kHz") << 22050 << 1 << 4410 << false << true;
    QTest::newRow("no rate") << 0 << 2 << 400 << false << false;
    QTest::newRow("absurd rate") << 10'000'000 << 2 << 400 << false << false;
    QTest::newRow("no channels") << 48000 << 0 << 400 << false << false;
    // 512 bytes divide evenly into frames of 64 channels with two bytes each (512 / 128 = 4), so
    // only the channel count is wrong.
    QTest::newRow("too many channels") << 48000 << 64 << 512 << false << false;
    // Two channels of two bytes make a sample frame of 4 bytes: 400 bytes are 100 frames, but 402
    // would leave half a frame over.
    QTest::newRow("half a sample frame") << 48000 << 2 << 402 << false << false;
    QTest::newRow("oversized") << 48000 << 2 << StreamSession::MaxAudioMessageBytes * 2 << false << false;
    QTest::newRow("not Base64") << 22050 << 1 << 4410 << true << false;
}

void TestStreamSession::refusesBadAudio()
{
    QFETCH(int, sampleRate);
    QFETCH(int, channels);
    QFETCH(int, bytes);
    QFETCH(bool, garbled);
    QFETCH(bool, accepted);
    StreamFixture f;
    f.goLive(StreamSession::Audio);
    f.join(f.bob);
    QSignalSpy heard(f.bob.session.get(), &StreamSession::audioReceived);
    QByteArray data = QByteArray(bytes, 'p').toBase64();
    if (garbled) {
        // Qt's default Base64 decoding skips characters it does not know and would return the
        // original bytes here. The row passes only if decoding is strict.
        data.insert(data.size() / 2, '!');
    }
    // Sent from Alice's own node to an admitted viewer with the right stream id, so that nothing
    // but the audio fields can decide the outcome.
    f.bus.send("alice-id", "bob-id",
        QJsonObject { { "type", "stream_audio" }, { "streamId", f.streamId() }, { "sampleId", 0 },
            { "sampleRate", sampleRate }, { "channels", channels }, { "data", QString::fromLatin1(data) } });
    QVERIFY(f.bus.settle());
    QCOMPARE(heard.count(), accepted ? 1 : 0);
}

void TestStreamSession::appliesChosenSettings()
{
    StreamFixture f;
    // All three settings are made before going live, because the announcement sent then already
    // carries the resolution and frame rate.
    f.alice.session->setQuality(90);
    f.alice.session->setResolution(QSize(320, 180));
    f.alice.session->setFrameRate(24);
    f.goLive(StreamSession::Screen);
    f.join(f.bob);
    const QJsonObject announce = f.bus.sentOfType("stream_announce", "bob-id").first();
    QCOMPARE(announce.value("resolution").toString(), QStringLiteral("320x180"));
    QCOMPARE(announce.value("fps").toInt(), 24);
    QCOMPARE(f.alice.capture.frameRate(), 24);
    // Twice the chosen size in each direction, so the 320x180 found in the frame message shows
    // that the picture was scaled down before sending.
    f.sendScreenPicture(StreamTestPictures::desktopPicture(QSize(640, 360)));
    const QJsonObject frame = f.bus.sentOfType("stream_frame", "bob-id").first();
    QCOMPARE(frame.value("width").toInt(), 320);
    QCOMPARE(frame.value("height").toInt(), 180);
}

// The test class is declared in a source file, so its moc output has to be included here, after
// the class, or the Q_OBJECT parts would be undefined.
ZIROVA_TEST_MAIN_IMPL(TestStreamSession, QGuiApplication)
#include "tst_streamsession.moc"
