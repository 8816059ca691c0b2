/*
 * Runs the streaming hub against other nodes on an in-process message bus, so that announcing,
 * joining, chatting, kicking and ending a stream can be followed from one end to the other.
 * HubFixture gives Alice a broadcasting session, Bob the hub and Carol a router. A test acts on
 * one side, calls bus.settle() so that the messages arrive, and then looks at the other side.
 * Frames and capture errors are injected by emitting the capture manager's signals, with no need
 * for a real screen grab. The remaining tests cover text formatting and the geometry of the
 * windows, for which some show the hub on the screen.
 */
#include "loopbackstreambus.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "testpictures.h"
#include "ui/streaming/broadcasterchatwindow.h"
#include "ui/streaming/streamingwindow.h"
#include "ui/streaming/streamviewer.h"
#include "ui/streaming/windowplacement.h"
#include "ui_streamviewer.h"
#include "zirovatest.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QTextEdit>

#include <memory>

namespace {

// Alice broadcasts with a bare session; Bob's node runs the hub; Carol watches with a session.
struct HubFixture
{
    // The bus has to be constructed first, because the routers are built on the nodes it hands
    // out; the session and the hub then take pointers to the routers.
    HubFixture()
        : aliceRouter(bus.addNode("alice-id", "alice"))
        , bobRouter(bus.addNode("bob-id", "bob"))
        , carolRouter(bus.addNode("carol-id", "carol"))
        , alice(&aliceRouter, &aliceCapture)
        , hub(&bobRouter)
    { }

    // A failed check in this helper leaves the helper alone: the failure is recorded, but the
    // calling test goes on.
    void aliceGoesLive(const QString& title = QStringLiteral("Morning show"))
    {
        QVERIFY(alice.startBroadcasting(title, QString(), StreamSession::Screen | StreamSession::Chat));
        QVERIFY(bus.settle());
    }

    void hubJoinsFirstStream()
    {
        // Needs a stream in the list already. Selecting the row is what enables the button, and a
        // click on a disabled button would do nothing.
        hub.streamList()->setCurrentRow(0);
        QVERIFY(hub.joinButton()->isEnabled());
        QTest::mouseClick(hub.joinButton(), Qt::LeftButton);
        QVERIFY(bus.settle());
        QVERIFY(hub.isViewing());
    }

    // The texts of the notices the hub has open.
    QStringList notices() const
    {
        QStringList texts;
        // The notices are found as children of the hub. They must not block: a box run with its
        // own event loop would keep a test from ever reaching this call.
        for (const QMessageBox* box : hub.findChildren<QMessageBox*>()) {
            texts.append(box->windowTitle() + ": " + box->text());
        }
        return texts;
    }

    // The order of the members matters. They are destroyed from the last to the first, so the hub
    // and the session go before the capture manager and the routers they point to, and the bus
    // goes last.
    LoopbackStreamBus bus;
    StreamRouter aliceRouter;
    StreamRouter bobRouter;
    StreamRouter carolRouter;
    StreamCaptureManager aliceCapture;
    StreamSession alice;
    StreamingWindow hub;
};

QStringList rows(const QListWidget* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) {
        texts.append(list->item(i)->text());
    }
    return texts;
}

// Where a widget lies in one of its ancestors' coordinates.
QRect rectIn(const QWidget* widget, const QWidget* ancestor)
{
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

} // namespace

class TestStreamingWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsWithoutNetwork();
    void listsAnnouncedStreams();
    void formatsRateAndDuration_data();
    void formatsRateAndDuration();
    void watchesAndChats();
    void watchesTheStreamOfAChosenStreamer();
    void endOfStreamTellsViewer_data();
    void endOfStreamTellsViewer();
    void leavingIsQuiet();
    void goesLiveWithChosenSettings();
    void showsCaptureErrorsAndGoesOn();
    void untitledStreamGetsName();
    void viewerFitsTheWindow_data();
    void viewerFitsTheWindow();
    void placesSideWindow_data();
    void placesSideWindow();
    void chatWindowLeavesStreamFree_data();
    void chatWindowLeavesStreamFree();
};

void TestStreamingWindow::startsWithoutNetwork()
{
    // Has to be registered before the hub is built, since the constructor gives the warning. The
    // test fails if the message does not come.
    QTest::ignoreMessage(QtWarningMsg, "[StreamingWindow] WARNING: No network manager!");
    StreamingWindow hub(nullptr);
    QCOMPARE(hub.windowTitle(), QStringLiteral("Streaming Hub"));
    QCOMPARE(rows(hub.streamList()), QStringList({ "No live streams available" }));
    // Without a network nothing can be broadcast, but the settings can still be prepared.
    QVERIFY(!hub.goLiveButton()->isEnabled());
    QVERIFY(hub.configureButton()->isEnabled());
    // The placeholder is an ordinary list item, so choosing it has to be recognised as choosing
    // nothing: no viewing starts and no notice opens.
    hub.onStreamSelected(hub.streamList()->item(0));
    QVERIFY(!hub.isViewing());
    QVERIFY(hub.findChildren<QMessageBox*>().isEmpty());
    // Its title and labels are light on the dark background.
    hub.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hub));
    for (QLabel* label : hub.findChildren<QLabel*>()) {
        // A label with a colour in its own style sheet chose it on purpose and is left out, as are
        // hidden and empty ones.
        const bool ownColour = label->styleSheet().contains(QStringLiteral("color"));
        if (label->isVisible() && !ownColour && !label->text().isEmpty()) {
            // Lightness runs from 0 to 255, so the limit admits near-white text and fails a
            // theme's default black.
            QVERIFY2(label->palette().color(label->foregroundRole()).lightness() > 200, qPrintable(label->text()));
        }
    }
}

void TestStreamingWindow::listsAnnouncedStreams()
{
    HubFixture f;
    f.aliceGoesLive();
    QCOMPARE(rows(f.hub.streamList()), QStringList({ "Morning show by alice • 0 viewers" }));
    // Rows are ordered by stream id, and a repeated announcement replaces its row.
    f.hub.onStreamAnnounced("00000000-first", "dave-id", "dave", "Early", QString());
    QCOMPARE(f.hub.streamList()->item(0)->text(), QStringLiteral("Early by dave • 0 viewers"));
    f.hub.onViewerCountChanged("00000000-first", 4);
    QCOMPARE(f.hub.streamList()->item(0)->text(), QStringLiteral("Early by dave • 4 viewers"));
    f.hub.onStreamAnnounced("00000000-first", "dave-id", "dave", "Renamed", QString());
    // The new announcement resets the count from 4 to 0 along with the title.
    QCOMPARE(f.hub.streamList()->item(0)->text(), QStringLiteral("Renamed by dave • 0 viewers"));
    // No row has been chosen yet, and filling the list must not choose one.
    QVERIFY(!f.hub.joinButton()->isEnabled());

    // Once the streams end, the placeholder row offers nothing to join, even when it is current.
    f.hub.streamList()->setCurrentRow(0);
    QVERIFY(f.hub.joinButton()->isEnabled());
    // The list of ids is complete before the loop begins, so Alice's id is read from the second
    // row while that row still exists.
    for (const QString& streamId : { QStringLiteral("00000000-first"), f.hub.streamList()->item(1)->data(Qt::UserRole).toString() }) {
        f.hub.onStreamEnded(streamId);
    }
    QCOMPARE(rows(f.hub.streamList()), QStringList({ "No live streams available" }));
    f.hub.streamList()->setCurrentRow(0);
    QVERIFY(!f.hub.joinButton()->isEnabled());

    // A hub opened later finds the streams that are already live.
    StreamingWindow later(&f.bobRouter);
    QVERIFY(rows(later.streamList()).contains("Morning show by alice • 0 viewers"));
}

// Each value is used twice, as bytes per second and as a number of seconds.
void TestStreamingWindow::formatsRateAndDuration_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QString>("duration");
    QTest::newRow("small") << qint64(59) << "59 B/s"
                           << "Duration: 00:00:59";
    // The larger unit starts above the limit, not at it: 1024 is still shown in bytes, while 1025
    // / 1024 rounds to "1.0 KB/s". The step to MB/s works the same way.
    QTest::newRow("1 KiB") << qint64(1024) << "1024 B/s"
                           << "Duration: 00:17:04";
    QTest::newRow("just over 1 KiB") << qint64(1025) << "1.0 KB/s"
                                     << "Duration: 00:17:05";
    // 1048576 seconds are 291 hours (1047600 s) and 976 seconds, which make 16 minutes and 16
    // seconds.
    QTest::newRow("1 MiB") << qint64(1048576) << "1024.0 KB/s"
                           << "Duration: 291:16:16";
    QTest::newRow("just over 1 MiB") << qint64(1048577) << "1.0 MB/s"
                                     << "Duration: 291:16:17";
    QTest::newRow("an hour") << qint64(3600) << "3.5 KB/s"
                             << "Duration: 01:00:00";
    // Hours are not turned into days and may take three digits.
    QTest::newRow("a hundred hours") << qint64(360000) << "351.6 KB/s"
                                     << "Duration: 100:00:00";
}

void TestStreamingWindow::formatsRateAndDuration()
{
    QFETCH(qint64, value);
    QFETCH(QString, rate);
    QFETCH(QString, duration);
    QCOMPARE(StreamingWindow::formatRate(value), rate);
    QCOMPARE(StreamingWindow::formatDuration(value), duration);
}

void TestStreamingWindow::watchesAndChats()
{
    HubFixture f;
    f.aliceGoesLive();
    f.hubJoinsFirstStream();
    // Page 2 is the one for watching; other tests find page 1 while broadcasting and page 0 with
    // the list.
    QCOMPARE(f.hub.currentPage(), 2);
    QCOMPARE(f.hub.statusLabel()->text(), QStringLiteral("Watching: Morning show"));
    StreamViewer* viewer = f.hub.viewer();
    QCOMPARE(viewer->form()->statusLabel->text(), QStringLiteral("● LIVE"));
    QCOMPARE(viewer->form()->viewerCountLabel->text(), QStringLiteral("1 viewer"));
    // Joining must not list the stream a second time.
    QCOMPARE(f.hub.streamList()->count(), 1);

    // The frame takes the whole way from Alice's session over the bus to the hub's viewer and must
    // arrive in its original size.
    Q_EMIT f.aliceCapture.screenFrameCaptured(StreamTestPictures::desktopPicture(QSize(320, 180)), 1);
    QVERIFY(f.bus.settle());
    QCOMPARE(viewer->currentFrame().size(), QSize(320, 180));

    // The line passes through the viewer, the hub's session and the bus. On the way its outer
    // spaces are dropped, while the angle brackets survive.
    viewer->form()->chatInput->setText("  hello <everyone>  ");
    QTest::keyClick(viewer->form()->chatInput, Qt::Key_Return);
    QVERIFY(f.bus.settle());
    f.alice.sendChatMessage("hi bob");
    QVERIFY(f.bus.settle());
    const QString chat = viewer->form()->chatDisplay->toPlainText();
    // Bob's own line appears under his name, so a sender sees what was sent.
    QVERIFY2(chat.contains("bob: hello <everyone>"), qPrintable(chat));
    QVERIFY(chat.contains("alice: hi bob"));
    const QString html = viewer->form()->chatDisplay->toHtml();
    // The broadcaster's line is marked as the streamer's.
    QVERIFY(html.contains("color:#1976d2;\">alice:"));
    // Bob is a viewer even in his own hub, so his line has the plain style.
    QVERIFY(html.contains("color:#333333;\">bob:"));
}

// What the peer list's "Watch Stream" asks of the hub: the stream of one streamer.
void TestStreamingWindow::watchesTheStreamOfAChosenStreamer()
{
    HubFixture f;
    f.aliceGoesLive();
    // Nobody on the bus stands behind this stream. It gives the hub a second entry to switch to.
    f.hub.onStreamAnnounced("00000000-first", "dave-id", "dave", "Early", QString());

    // A streamer without a listed stream gives false and a notice, and the hub does not start
    // viewing.
    QVERIFY(!f.hub.watchStreamOf("nobody-id"));
    QVERIFY(!f.hub.isViewing());
    QCOMPARE(f.notices(), QStringList({ "Stream Error: Selected stream is no longer available." }));
    // Deleted so that the last check of this test sees just the notices opened after this point.
    qDeleteAll(f.hub.findChildren<QMessageBox*>());

    QVERIFY(f.hub.watchStreamOf("alice-id"));
    QVERIFY(f.hub.isViewing());
    QCOMPARE(f.hub.statusLabel()->text(), QStringLiteral("Watching: Morning show"));
    QVERIFY(f.bus.settle());
    QCOMPARE(f.alice.getViewerCount(), 1);
    // Asked again, the hub stays with the stream it watches.
    StreamSession* session = f.hub.session();
    QVERIFY(f.hub.watchStreamOf("alice-id"));
    // The same session object means that the hub did not leave and join again.
    QCOMPARE(f.hub.session(), session);

    // Another streamer's stream: the first is left, the second joined.
    QVERIFY(f.hub.watchStreamOf("dave-id"));
    // The label and the stream's details change at once, before the bus has delivered anything.
    QCOMPARE(f.hub.statusLabel()->text(), QStringLiteral("Watching: Early"));
    QCOMPARE(f.hub.session()->streamInfo().streamerId, QStringLiteral("dave-id"));
    QVERIFY(f.bus.settle());
    // Alice's count falls back to 0 because switching tells her that Bob has left.
    QCOMPARE(f.alice.getViewerCount(), 0);
    // Changing streams is the user's own choice, so it opens no "Stream Ended" notice.
    QVERIFY(f.notices().isEmpty());
}

// The two ways a stream can end for a viewer against his will; each has its own title and text.
void TestStreamingWindow::endOfStreamTellsViewer_data()
{
    QTest::addColumn<bool>("kick");
    QTest::addColumn<QString>("notice");
    QTest::newRow("kicked") << true << "Removed from Stream: The streamer removed you from the stream.";
    QTest::newRow("stopped") << false << "Stream Ended: The stream you were watching has ended.";
}

void TestStreamingWindow::endOfStreamTellsViewer()
{
    QFETCH(bool, kick);
    QFETCH(QString, notice);
    HubFixture f;
    f.aliceGoesLive();
    f.hubJoinsFirstStream();
    if (kick) {
        // The hub runs on Bob's node, so his id is the one to remove.
        f.alice.kickViewer("bob-id");
    } else {
        f.alice.stopBroadcasting();
    }
    QVERIFY(f.bus.settle());
    // The whole list is compared, so a second notice for the same event would fail too.
    QCOMPARE(f.notices(), QStringList({ notice }));
    QVERIFY(!f.hub.isViewing());
    QCOMPARE(f.hub.currentPage(), 0);
    // The row disappears in both cases, even though Alice goes on broadcasting after she has
    // removed Bob.
    QCOMPARE(rows(f.hub.streamList()), QStringList({ "No live streams available" }));
    // The viewer widget outlives the stream and must no longer claim to be live.
    QCOMPARE(f.hub.viewer()->form()->statusLabel->text(), QStringLiteral("● OFFLINE"));
}

// The counterpart of endOfStreamTellsViewer(): when the user leaves, Alice's count drops, but no
// notice opens, and the stream stays in the list because it is still running.
void TestStreamingWindow::leavingIsQuiet()
{
    HubFixture f;
    f.aliceGoesLive();
    f.hubJoinsFirstStream();
    QCOMPARE(f.alice.getViewerCount(), 1);
    f.hub.stopViewing();
    QVERIFY(f.bus.settle());
    QCOMPARE(f.alice.getViewerCount(), 0);
    QVERIFY(f.notices().isEmpty());
    QCOMPARE(f.hub.statusLabel()->text(), QStringLiteral("Left stream"));
    QCOMPARE(f.hub.streamList()->count(), 1);
}

// Follows the chosen settings into the announcement sent to Carol, then lets her join and chat,
// and finally stops the stream from the hub.
void TestStreamingWindow::goesLiveWithChosenSettings()
{
    HubFixture f;
    StreamingWindow::Setup setup;
    setup.title = "Hub show";
    setup.description = "From the hub";
    setup.quality = 80;
    setup.resolution = QSize(640, 360);
    setup.fps = 24;
    f.hub.applySetup(setup);
    // Applying a setup is what enables the button; stopping the stream disables it again.
    QVERIFY(f.hub.goLiveButton()->isEnabled());
    QCOMPARE(f.hub.statusLabel()->text(), QStringLiteral("Ready: Hub show"));
    QSignalSpy started(&f.hub, &StreamingWindow::streamingStarted);
    QTest::mouseClick(f.hub.goLiveButton(), Qt::LeftButton);
    QVERIFY(f.bus.settle());
    QCOMPARE(started.count(), 1);
    QCOMPARE(f.hub.currentPage(), 1);
    const QJsonObject announce = f.bus.sentOfType("stream_announce", "carol-id").first();
    QCOMPARE(announce.value("title").toString(), QStringLiteral("Hub show"));
    QCOMPARE(announce.value("description").toString(), QStringLiteral("From the hub"));
    // The resolution travels as text, width first, so QSize(640, 360) becomes "640x360".
    QCOMPARE(announce.value("resolution").toString(), QStringLiteral("640x360"));
    QCOMPARE(announce.value("fps").toInt(), 24);

    StreamSession carol(&f.carolRouter);
    // Keeps Carol's session from playing sound during the test.
    carol.setAudioPlaybackEnabled(false);
    QSignalSpy carolEnded(&carol, &StreamSession::streamEnded);
    // Carol joins with the stream id from the announcement and the id of the node that broadcasts.
    carol.startViewing(announce.value("streamId").toString(), "bob-id");
    QVERIFY(f.bus.settle());
    QCOMPARE(f.hub.viewersLabel()->text(), QStringLiteral("1 viewer"));
    carol.sendChatMessage("nice stream");
    QVERIFY(f.bus.settle());
    // The line reaches the chat window although the test never opened it, so nothing said before
    // the window is shown gets lost.
    QVERIFY(f.hub.chatWindow()->chatDisplay()->toPlainText().contains("carol: nice stream"));

    f.hub.stopStream();
    QVERIFY(f.bus.settle());
    QCOMPARE(f.hub.currentPage(), 0);
    QCOMPARE(f.hub.statusLabel()->text(), QStringLiteral("Stream ended"));
    // The setup holds for one stream. Another broadcast needs applySetup() first.
    QVERIFY(!f.hub.goLiveButton()->isEnabled());
    // The next stream must not begin with the chat of the last one.
    QVERIFY(f.hub.chatWindow()->chatDisplay()->toPlainText().isEmpty());
    QCOMPARE(carolEnded.count(), 1);
}

void TestStreamingWindow::showsCaptureErrorsAndGoesOn()
{
    HubFixture f;
    f.hub.applySetup(StreamingWindow::Setup { "Show", QString(), true, 50, QSize(), 15 });
    f.hub.startStream();
    QVERIFY(f.hub.isBroadcasting());
    // The error is emitted by hand in place of a real failure of the capture.
    Q_EMIT f.hub.captureManager()->captureError(
        "Screen capture stopped: The connection to the X11 display was lost.");
    // The hub is never shown in this test, so isVisible() would be false in any case. isHidden()
    // tells whether the label itself has been hidden.
    QVERIFY(!f.hub.captureErrorLabel()->isHidden());
    QCOMPARE(f.hub.captureErrorLabel()->text(),
        QStringLiteral("Screen capture stopped: The connection to the X11 display was lost."));
    // A capture error is reported but does not end the broadcast.
    QVERIFY(f.hub.isBroadcasting());
}

// An empty title is accepted by the setup and shown as it is; the substitute name appears in the
// announcement once the stream starts.
void TestStreamingWindow::untitledStreamGetsName()
{
    HubFixture f;
    f.hub.applySetup(StreamingWindow::Setup {});
    QCOMPARE(f.hub.statusLabel()->text(), QStringLiteral("Ready: "));
    f.hub.startStream();
    QVERIFY(f.bus.settle());
    QCOMPARE(f.bus.sentOfType("stream_announce", "alice-id").first().value("title").toString(),
        QStringLiteral("Untitled Stream"));
}

void TestStreamingWindow::viewerFitsTheWindow_data()
{
    // An empty size keeps the size the hub takes for watching.
    QTest::addColumn<QSize>("windowSize");
    QTest::addColumn<bool>("minimum");
    QTest::newRow("default") << QSize() << false;
    QTest::newRow("minimum") << QSize() << true;
    QTest::newRow("maximised on 1280x800") << QSize(1280, 740) << false;
    QTest::newRow("maximised on 1920x1080") << QSize(1920, 1020) << false;
}

void TestStreamingWindow::viewerFitsTheWindow()
{
    QFETCH(QSize, windowSize);
    QFETCH(bool, minimum);
    HubFixture f;
    f.hub.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.hub));
    f.aliceGoesLive();
    f.hubJoinsFirstStream();
    // This is the one frame sent. The later resizes bring no new one, so the viewer has to scale
    // the stored picture again each time.
    Q_EMIT f.aliceCapture.screenFrameCaptured(StreamTestPictures::desktopPicture(QSize(320, 180)), 1);
    QVERIFY(f.bus.settle());
    if (minimum) {
        f.hub.resize(f.hub.minimumSize());
    } else if (windowSize.isValid()) {
        f.hub.resize(windowSize);
    }
    // A window's size may change only after the window system has answered, so the test waits for
    // it. Rows without a size have nothing to wait for.
    QTRY_VERIFY(!windowSize.isValid() || f.hub.size() == windowSize);
    if (!windowSize.isValid()) {
        // Sizes the hub picks itself stay on its screen.
        QVERIFY(f.hub.screen()->availableGeometry().contains(f.hub.frameGeometry()));
    }

    const QRect window = f.hub.rect();
    const QRect chat = rectIn(f.hub.viewer()->form()->chatWidget, &f.hub);
    const QRect video = rectIn(f.hub.viewer()->videoLabel(), &f.hub);
    QVERIFY2(window.contains(chat), qPrintable(QStringLiteral("chat %1,%2 %3x%4 in %5x%6")
        .arg(chat.x()).arg(chat.y()).arg(chat.width()).arg(chat.height()).arg(window.width()).arg(window.height())));
    QVERIFY(window.contains(video));
    // Both rectangles are in the hub's coordinates, so they can be compared although the widgets
    // have different parents.
    QVERIFY(!video.intersects(chat));
    // The picture has most of the window: beside the chat, and under no band of empty header.
    QVERIFY2(video.width() >= 0.4 * window.width(), qPrintable(QString::number(video.width())));
    QVERIFY2(video.height() >= 0.5 * window.height(), qPrintable(QString::number(video.height())));
    // The frame fills the picture's room one way and keeps its proportions, also when the
    // splitter between picture and chat moves.
    const QLabel* label = f.hub.viewer()->videoLabel();
    // The picture may miss the label's edge by two pixels, and its ratio may be off by 0.05, to
    // allow for rounding to whole pixels. One full side is enough, since the proportions decide
    // the other.
    const auto fillsLabel = [label] {
        const QSize shown = label->pixmap().size();
        return qAbs(double(shown.width()) / shown.height() - 16.0 / 9.0) < 0.05
            && (shown.width() >= label->width() - 2 || shown.height() >= label->height() - 2);
    };
    QTRY_VERIFY(fillsLabel());
    QSplitter* splitter = f.hub.viewer()->form()->mainSplitter;
    // Asks for all the width for the picture and none for the chat. The window keeps its size, so
    // the viewer has to notice the change in the label alone.
    splitter->setSizes({ splitter->width(), 0 });
    QTRY_VERIFY(fillsLabel());

    // Back on the list the hub has its own size again.
    f.hub.stopViewing();
    // This holds for the rows that resized the window as well: neither the size nor the minimum
    // used for watching may remain.
    QCOMPARE(f.hub.size(), StreamingWindow::DefaultSize);
    QCOMPARE(f.hub.minimumSize(), StreamingWindow::MinimumListSize);
}

// Each row goes one step further down the order of preference: to the right, to the left, moving
// the anchor, narrowing the side window and, last, narrowing the anchor. The laptop's usable area
// runs from 0 to 1280 across and from 30 to 800 down.
void TestStreamingWindow::placesSideWindow_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QRect>("side");
    QTest::addColumn<QRect>("expectedAnchor");
    QTest::addColumn<QRect>("expectedSide");
    const QRect laptop(0, 30, 1280, 770);
    const QSize chat(350, 500);
    // The anchor ends at 390 + 500 = 890, and 890 + 350 = 1240 still fits within 1280.
    QTest::newRow("room on the right") << laptop << QRect(390, 225, 500, 350) << QRect(QPoint(), chat)
                                       << QRect(390, 225, 500, 350) << QRect(890, 225, 350, 500);
    // On the right it would reach 1200 + 350 = 1550, so the side window starts at 700 - 350 = 350,
    // its right edge touching the anchor.
    QTest::newRow("room on the left only") << laptop << QRect(700, 100, 500, 350) << QRect(QPoint(), chat)
                                           << QRect(700, 100, 500, 350) << QRect(350, 100, 350, 500);
    // Neither side has 350 free, but 800 + 350 = 1150 fits the screen. The anchor moves left just
    // as far as needed, to 1280 - 1150 = 130.
    QTest::newRow("anchor moves over") << laptop << QRect(300, 100, 800, 600) << QRect(QPoint(), chat)
                                       << QRect(130, 100, 800, 600) << QRect(930, 100, 350, 500);
    // 500 + 350 is more than 800, so the anchor goes to the left edge and the side window gets the
    // remaining 300. At a top of 125 it would end at 625, so it also moves up to 100.
    QTest::newRow("side narrows") << QRect(0, 0, 800, 600) << QRect(150, 125, 500, 350) << QRect(QPoint(), chat)
                                  << QRect(0, 125, 500, 350) << QRect(500, 100, 300, 500);
    // The side window shrinks to its least width of 250 before the anchor gives up any of its own;
    // the anchor then keeps 1280 - 250 = 1030.
    QTest::newRow("maximised anchor narrows") << laptop << laptop << QRect(QPoint(), chat)
                                              << QRect(0, 30, 1030, 770) << QRect(1030, 30, 250, 500);
    // The same division on a smaller screen leaves the anchor 700 - 250 = 450.
    QTest::newRow("both at their narrowest") << QRect(0, 0, 700, 600) << QRect(0, 0, 700, 600)
                                             << QRect(QPoint(), chat) << QRect(0, 0, 450, 600)
                                             << QRect(450, 0, 250, 500);
    // The side window is cut from 500 to the screen's height of 400, while the anchor is left
    // alone.
    QTest::newRow("taller than the screen") << QRect(0, 0, 1280, 400) << QRect(0, 0, 500, 350)
                                            << QRect(QPoint(), chat) << QRect(0, 0, 500, 350)
                                            << QRect(500, 0, 350, 400);
}

void TestStreamingWindow::placesSideWindow()
{
    QFETCH(QRect, screen);
    QFETCH(QRect, anchor);
    QFETCH(QRect, side);
    QFETCH(QRect, expectedAnchor);
    QFETCH(QRect, expectedSide);
    // 250 is the width below which the side window is not narrowed.
    const WindowPlacement::Pair placed = WindowPlacement::beside(anchor, 350, side.size(), 250, screen);
    QCOMPARE(placed.anchor, expectedAnchor);
    QCOMPARE(placed.side, expectedSide);
    // Rectangles that merely touch do not intersect: an anchor at 390 with a width of 500 covers
    // the pixels up to 889, and the side window begins at 890.
    QVERIFY(!placed.anchor.intersects(placed.side));
    QVERIFY(screen.contains(placed.side));
}

void TestStreamingWindow::chatWindowLeavesStreamFree_data()
{
    QTest::addColumn<bool>("maximised");
    QTest::newRow("default size") << false;
    // A maximised hub leaves no room beside it, so it has to give way for the chat window to fit.
    QTest::newRow("maximised") << true;
}

void TestStreamingWindow::chatWindowLeavesStreamFree()
{
    QFETCH(bool, maximised);
    HubFixture f;
    if (maximised) {
        f.hub.showMaximized();
    } else {
        f.hub.show();
    }
    QVERIFY(QTest::qWaitForWindowExposed(&f.hub));
    f.hub.applySetup(StreamingWindow::Setup { "Show", QString(), true, 50, QSize(), 15 });
    f.hub.startStream();
    QVERIFY(f.hub.isBroadcasting());
    // The chat window is opened with the button, as a broadcaster would do it, so the placement on
    // opening is what gets tested.
    QTest::mouseClick(f.hub.chatToggleButton(), Qt::LeftButton);
    BroadcasterChatWindow* chat = f.hub.chatWindow();
    QVERIFY(QTest::qWaitForWindowExposed(chat));

    // Two windows meet on the screen: compare where they lie on it.
    const auto onScreen = [](const QWidget* widget) {
        return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    };
    // The frame includes the title bar and borders, which could cover the stream's controls just
    // as well as the contents could.
    const QRect chatFrame = chat->frameGeometry();
    const auto* endButton = f.hub.findChild<QPushButton*>(QStringLiteral("endStreamButton"));
    QVERIFY(endButton);
    // The casts give the braced list a single element type, which it needs because the widgets are
    // of different classes.
    for (const QWidget* kept : { static_cast<const QWidget*>(f.hub.previewLabel()),
             static_cast<const QWidget*>(endButton), static_cast<const QWidget*>(f.hub.chatToggleButton()) }) {
        QVERIFY(kept->isVisible());
        // Making room may narrow the hub, and that must not push the preview or the buttons out of
        // it.
        QVERIFY(f.hub.rect().contains(QRect(kept->mapTo(&f.hub, QPoint(0, 0)), kept->size())));
        QVERIFY2(!chatFrame.intersects(onScreen(kept)), kept->metaObject()->className());
    }
    // Staying clear of the hub must not be bought by sliding the chat window partly off the
    // screen.
    QVERIFY(f.hub.screen()->availableGeometry().contains(chatFrame));
    QVERIFY(chat->width() >= BroadcasterChatWindow::MinimumWidth);
}

ZIROVA_TEST_GUI_MAIN(TestStreamingWindow)
#include "tst_streamingwindow.moc"
