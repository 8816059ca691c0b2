/*
 * Drives the two chat views of a stream, the viewer's page and the broadcaster's separate chat
 * window, as a user would: text goes into the input, a key or a click sends it, and signal spies
 * catch what leaves the widget. Incoming lines are appended directly and read back as plain text
 * and, for the viewer, as HTML. No network is involved, and each test builds its own widget, so no
 * state passes between them. The viewer needs setStreamInfo() before it can report which stream a
 * line or a closing belongs to.
 */
#include "ui/streaming/broadcasterchatwindow.h"
#include "ui/streaming/streamviewer.h"
#include "ui_streamviewer.h"
#include "zirovatest.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>

class TestStreamChatViews : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void viewerStylesLinesByAuthor_data();
    void viewerStylesLinesByAuthor();
    void viewerSendsTrimmedText_data();
    void viewerSendsTrimmedText();
    void viewerHeader_data();
    void viewerHeader();
    void viewerScalesFrames();
    void viewerReportsClosing();
    void broadcasterWindowEscapesAndSends_data();
    void broadcasterWindowEscapesAndSends();
    void broadcasterWindowClears();
};

// The markup is a fragment that must occur in the display's HTML. It runs from the end of the
// style attribute into the name, as in color:#1976d2;">alice:, which ties the colour to that very
// name. The text is the line as a reader sees it, without the time.
void TestStreamChatViews::viewerStylesLinesByAuthor_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("author");
    QTest::addColumn<QString>("expectedMarkup");
    QTest::addColumn<QString>("expectedText");
    QTest::newRow("viewer") << "bob"
                            << "hello" << int(StreamViewer::ChatAuthor::Viewer)
                            << "font-weight:700; color:#333333;\">bob:"
                            << "bob: hello";
    QTest::newRow("streamer") << "alice"
                              << "welcome" << int(StreamViewer::ChatAuthor::Streamer)
                              << "color:#1976d2;\">alice:"
                              << "alice: welcome";
    QTest::newRow("system") << "System"
                            << "note" << int(StreamViewer::ChatAuthor::System)
                            << "font-style:italic; color:#444444;\">System:"
                            << "System: note";
    // Name and message are escaped: the HTML holds &lt;b&gt;, while the plain text gives back the
    // tags just as they were typed.
    QTest::newRow("markup shown as typed")
        << "<i>eve</i>"
        << "<b>bold</b> & <script>x</script>" << int(StreamViewer::ChatAuthor::Viewer) << "&lt;b&gt;"
        << "<i>eve</i>: <b>bold</b> & <script>x</script>";
    // Filling a template with chained arg() calls would replace the markers inside the name or the
    // message, so such text has to come through unchanged.
    QTest::newRow("placeholder not expanded")
        << "%2"
        << "%1 and %3" << int(StreamViewer::ChatAuthor::Viewer) << "%1 and %3"
        << "%2: %1 and %3";
    // A viewer calling itself the streamer or System still gets the plain style.
    QTest::newRow("claimed name") << "System"
                                  << "obey" << int(StreamViewer::ChatAuthor::Viewer)
                                  << "color:#333333;\">System:"
                                  << "System: obey";
}

void TestStreamChatViews::viewerStylesLinesByAuthor()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(int, author);
    QFETCH(QString, expectedMarkup);
    QFETCH(QString, expectedText);
    StreamViewer viewer;
    viewer.setStreamInfo("alice-id", "alice", "Show");
    // Empties the display, so that the checks below see just the one line appended next.
    viewer.form()->chatDisplay->clear();
    viewer.appendChatMessage(name, message, StreamViewer::ChatAuthor(author));
    const QString html = viewer.form()->chatDisplay->toHtml();
    const QString plain = viewer.form()->chatDisplay->toPlainText();
    QVERIFY2(html.contains(expectedMarkup), qPrintable(html));
    QVERIFY2(plain.endsWith(expectedText), qPrintable(plain));
    // Each line begins with the time as two-digit hours and minutes in brackets, for instance
    // "[09:05] ". The clock is not fixed, so the pattern alone is checked.
    QVERIFY(QRegularExpression("^\\[\\d\\d:\\d\\d\\] ").match(plain).hasMatch());
}

// An empty "sent" means that nothing may be sent for that input.
void TestStreamChatViews::viewerSendsTrimmedText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");
    QTest::newRow("plain") << "hello"
                           << "hello";
    QTest::newRow("spaces around") << "   hi there  "
                                   << "hi there";
    QTest::newRow("only spaces") << "     " << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestStreamChatViews::viewerSendsTrimmedText()
{
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    StreamViewer viewer;
    viewer.setStreamInfo("alice-id", "alice", "Show");
    QSignalSpy sentLines(&viewer, &StreamViewer::chatMessageSent);
    viewer.form()->chatInput->setText(typed);
    // The button follows the trimmed text, so five spaces leave it disabled just as an empty input
    // does.
    QCOMPARE(viewer.form()->sendButton->isEnabled(), !sent.isEmpty());
    // Return is a way to send that does not pass through the button, so it needs its own guard
    // against blank text.
    QTest::keyClick(viewer.form()->chatInput, Qt::Key_Return);
    if (sent.isEmpty()) {
        QCOMPARE(sentLines.count(), 0);
        return;
    }
    QCOMPARE(sentLines.count(), 1);
    // The signal carries the id given to setStreamInfo() first and the trimmed text second.
    QCOMPARE(sentLines.first().at(0).toString(), QStringLiteral("alice-id"));
    QCOMPARE(sentLines.first().at(1).toString(), sent);
    // Sending empties the input, and that in turn disables the button again.
    QVERIFY(viewer.form()->chatInput->text().isEmpty());
    QVERIFY(!viewer.form()->sendButton->isEnabled());
}

// One is the only count here with the singular; zero takes the plural.
void TestStreamChatViews::viewerHeader_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << 0 << "0 viewers";
    QTest::newRow("one") << 1 << "1 viewer";
    QTest::newRow("two") << 2 << "2 viewers";
}

void TestStreamChatViews::viewerHeader()
{
    QFETCH(int, count);
    QFETCH(QString, text);
    StreamViewer viewer;
    viewer.setStreamInfo("alice-id", "alice", "Morning show");
    viewer.updateViewerCount(count);
    QCOMPARE(viewer.form()->viewerCountLabel->text(), text);
    QCOMPARE(viewer.form()->titleLabel->text(), QStringLiteral("Morning show"));
    QCOMPARE(viewer.form()->streamerLabel->text(), QStringLiteral("by alice"));
    // Setting the stream's details does not make it live. The status changes with
    // setStreamStatus().
    QCOMPARE(viewer.form()->statusLabel->text(), QStringLiteral("● OFFLINE"));
    viewer.setStreamStatus(true);
    QCOMPARE(viewer.form()->statusLabel->text(), QStringLiteral("● LIVE"));
}

void TestStreamChatViews::viewerScalesFrames()
{
    StreamViewer viewer;
    viewer.resize(1200, 800);
    viewer.show();
    // The label gets its real size from the layout once the window is on screen, and the scaling
    // below depends on that size.
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QImage frame(320, 180, QImage::Format_RGB32);
    frame.fill(Qt::red);
    viewer.displayFrame(frame);
    const QSize label = viewer.videoLabel()->size();
    const QPixmap shown = viewer.videoLabel()->pixmap();
    QVERIFY(!shown.isNull());
    // Scaled up to fit the label with the frame's aspect ratio.
    QVERIFY(shown.width() == label.width() || shown.height() == label.height());
    // Whole pixels cannot hold 16:9 exactly: 801x451 gives 1.776 instead of 1.778, well within the
    // tolerance.
    QVERIFY(qAbs(double(shown.width()) / shown.height() - 16.0 / 9.0) < 0.02);
    // A null image is ignored, and the last good frame stays the current one.
    viewer.displayFrame(QImage());
    QCOMPARE(viewer.currentFrame().size(), QSize(320, 180));
    viewer.clearDisplay();
    QCOMPARE(viewer.videoLabel()->text(), QStringLiteral("Stream ended"));
}

// The viewer is on the heap so that the test decides when it dies. The signal has to be emitted
// during destruction while the spy is still connected, and it has to carry the stream's id.
void TestStreamChatViews::viewerReportsClosing()
{
    auto* viewer = new StreamViewer();
    viewer->setStreamInfo("alice-id", "alice", "Show");
    QSignalSpy closed(viewer, &StreamViewer::streamClosed);
    delete viewer;
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.first().first().toString(), QStringLiteral("alice-id"));
}

void TestStreamChatViews::broadcasterWindowEscapesAndSends_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");
    QTest::newRow("plain") << "thanks all"
                           << "thanks all";
    QTest::newRow("padded") << "  hi  "
                            << "hi";
    QTest::newRow("blank") << "   " << QString();
}

void TestStreamChatViews::broadcasterWindowEscapesAndSends()
{
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    BroadcasterChatWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Stream Chat"));
    // The window has to stay above others, so that the chat remains readable while the broadcaster
    // works in another program.
    QVERIFY(window.windowFlags() & Qt::WindowStaysOnTopHint);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy lines(&window, &BroadcasterChatWindow::chatMessageSent);
    window.messageInput()->setText(typed);
    QTest::mouseClick(window.sendButton(), Qt::LeftButton);
    if (sent.isEmpty()) {
        QCOMPARE(lines.count(), 0);
        // Blank input is not sent, and it is not cleared either.
        QCOMPARE(window.messageInput()->text(), typed);
    } else {
        QCOMPARE(lines.count(), 1);
        QCOMPARE(lines.first().first().toString(), sent);
        QVERIFY(window.messageInput()->text().isEmpty());
        // The click took place on the button, so the focus must be brought back for the next line
        // to be typed straight away.
        QVERIFY(window.messageInput()->hasFocus());
    }
    window.appendMessage("<b>mallory</b>", "%1 <img src=x>");
    // The comparison is exact: tags and "%1" stay literal, there is no time in front, and the line
    // sent above is absent, since the window does not add sent text to its display by itself.
    QCOMPARE(window.chatDisplay()->toPlainText(), QStringLiteral("<b>mallory</b>: %1 <img src=x>"));
}

void TestStreamChatViews::broadcasterWindowClears()
{
    BroadcasterChatWindow window;
    window.appendMessage("bob", "hi");
    // The broadcaster's own lines come in through a separate call and are labelled "You" in place
    // of a name.
    window.appendOwnMessage("hello bob");
    QVERIFY(window.chatDisplay()->toPlainText().contains("You: hello bob"));
    window.clearChat();
    QVERIFY(window.chatDisplay()->toPlainText().isEmpty());
}

ZIROVA_TEST_GUI_MAIN(TestStreamChatViews)
#include "tst_streamchatviews.moc"
