// The debug console: module tags and filters, the capped store and view, the statistics pane,
// the assistance opt-in, and the log file it names, also after a crash.
#include "core/asynclogger.h"
#include "core/datapathmanager.h"
#include "loopbacknode.h"
#include "ui/debug/debugwindow.h"
#include "ui/debug/debugwindowform.h"
#include "ui/debug/loglinefilter.h"
#include "ui/debug/tagfilterwidget.h"
#include "zirovatest.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

// Both switch and argument: when set, this program acts as the crash child and the value is the
// path of its log file.
const char* const s_crashChildVariable = "ZIROVA_CONSOLE_CRASH_CHILD";
// Anchored at both ends and with at least one character after the stamp, so a line cut off inside
// its stamp does not match.
const QRegularExpression s_stampedLine(QStringLiteral(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] .+$)"));
// The 40 letters and the closing word make damage visible: a line that was cut short, or two that
// ran together, cannot match.
const QRegularExpression s_wholeWorkerLine(
    QStringLiteral(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[Worker\d\] line \d+ (x{40}) end$)"));

QList<QString> numbered(const QString& prefix, int first, int count)
{
    QList<QString> lines;
    for (int i = first; i < first + count; ++i) {
        lines.append(QStringLiteral("%1 %2").arg(prefix).arg(i));
    }
    return lines;
}

// The text as a reader sees it, one line per text block, so a comparison covers placeholder
// messages as well as log lines.
QString viewText(DebugWindow& console)
{
    return console.form()->debugLogText->toPlainText();
}

// The crash child: a console fed by the real logger from four posting threads, reporting
// after every batch it has taken how many lines it has, until it is killed.
int runCrashChild(const QString& logPath)
{
    AsyncLogger* logger = AsyncLogger::create();
    DebugWindow console(nullptr);
    // Queued, so batches are handled in the console's thread by the event loop started below.
    QObject::connect(logger, &AsyncLogger::batchReady, &console, &DebugWindow::processBatch, Qt::QueuedConnection);
    QObject::connect(logger, &AsyncLogger::batchReady, &console,
        [&console](const QList<QString>&) {
            // Queued after processBatch, so the count includes this batch.
            QMetaObject::invokeMethod(
                &console,
                [&console] {
                    std::printf("delivered %d\n", console.messageCount());
                    // Standard output is a pipe here and would be buffered, so without the flush
                    // the counts would reach the parent late, or be lost at the kill.
                    std::fflush(stdout);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    logger->setLogFilePath(logPath);
    // Read by all four workers and written by this thread, hence atomic.
    std::atomic<bool> running { true };
    QList<QThread*> workers;
    for (int worker = 0; worker < 4; ++worker) {
        // The worker number is copied because the loop variable changes, while the flag is shared
        // by reference and must outlive the threads.
        workers.append(QThread::create([worker, &running] {
            const QString padding(40, QLatin1Char('x'));
            for (int line = 0; running; ++line) {
                AsyncLogger::postIfRunning(QStringLiteral("[Worker%1] line %2 %3 end").arg(worker).arg(line).arg(padding));
                // A pause of a millisecond after every fifth line keeps the threads from posting
                // without limit.
                if (line % 5 == 0) {
                    QThread::msleep(1);
                }
            }
        }));
        workers.last()->start();
    }
    // Delivers the queued batches. The parent's kill ends the process in here, so the lines below
    // run only if the loop is told to quit.
    const int result = QCoreApplication::exec();
    // The workers must be told to stop and then waited for before this function returns, since
    // they still read the local flag.
    running = false;
    for (QThread* worker : workers) {
        worker->wait();
        delete worker;
    }
    return result;
}

} // namespace

// Tests that need no network pass a null manager to the console; the others use loopback nodes.
// Logger and settings are shared by the whole process, so cleanup resets both between tests.
class TestDebugWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before any test. In the crash child it takes over the whole process and leaves through
    // exit, so no test runs there; in a normal run the variable is empty and nothing happens.
    void initTestCase()
    {
        const QString crashLog = qEnvironmentVariable(s_crashChildVariable);
        if (!crashLog.isEmpty()) {
            std::exit(runCrashChild(crashLog));
        }
    }

    // Qt Test calls this after each test function and each data row, when the consoles local to
    // the test are already gone.
    void cleanup()
    {
        AsyncLogger::destroy();
        // The consoles keep their geometry and the assistance choice here. Left in place, they
        // would change how the next test's console starts.
        QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("DebugWindow")).clear();
    }

    void tagsOfALine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QList<QString>>("tags");
        // A braced list cannot stand as an operand of <<, so this turns it into the column's type.
        const auto tags = [](std::initializer_list<QString> list) { return QList<QString>(list); };
        QTest::newRow("no brackets") << "plain words" << tags({ "General" });
        QTest::newRow("only the time stamp") << "[12:34:56.789] words" << tags({ "General" });
        // A message level is a severity, not a module.
        QTest::newRow("level and module") << "[12:34:56.789] [DEBUG] [DebugWindow] Saved window geometry"
                                          << tags({ "DebugWindow" });
        // A severity alone leaves the line without a module, so it falls back to General, like a
        // line with no brackets.
        QTest::newRow("only a level") << "[WARNING] disk nearly full" << tags({ "General" });
        QTest::newRow("blank and empty brackets") << "[] [   ] [Net]" << tags({ "Net" });
        // The fraction of a time stamp is optional, but the rows below show that the rest of its
        // form is strict.
        QTest::newRow("time without fraction") << "[01:02:03] [A]" << tags({ "A" });
        QTest::newRow("one-digit hour is a tag") << "[1:02:03] x" << tags({ "1:02:03" });
        QTest::newRow("repeated tag once") << "[Net] a [Net] b [Other]" << tags({ "Net", "Other" });
        // A tag runs from the first opening bracket to the first closing one, so the inner opening
        // bracket becomes part of the name.
        QTest::newRow("no nesting") << "[outer [inner] rest]" << tags({ "outer [inner" });
        // A tag may not span lines. The next row shows that the search goes on after the break and
        // still finds a later tag.
        QTest::newRow("split by a line break") << "[broken\ntag] x" << tags({ "General" });
        QTest::newRow("a bracket after a break") << "[a\n[b] c" << tags({ "b" });
        QTest::newRow("a point without a fraction") << "[12:34:56.] x" << tags({ "12:34:56." });
        QTest::newRow("letters in the time") << "[12:3a:56] x" << tags({ "12:3a:56" });
        QTest::newRow("unclosed") << "[open only" << tags({ "General" });
        QTest::newRow("trimmed") << "[  Spaced  ]" << tags({ "Spaced" });
        // Tags are extracted with their case kept; ignoring it is left to the filter.
        QTest::newRow("case kept") << "[net] [NET]" << tags({ "net", "NET" });
        // Addresses in brackets, IPv6 here and IPv4 below, are not modules and must not turn into
        // chips.
        QTest::newRow("IPv6 address") << "[Overlay] peer [200:1e4f:9c2a::7] up" << tags({ "Overlay" });
        QTest::newRow("unspecified address") << "[Relay] bound to [::] port 9" << tags({ "Relay" });
        QTest::newRow("IPv4 address") << "[10.0.0.2] x" << tags({ "General" });
        // Letters that are also hex digits do not make an address.
        QTest::newRow("hex word is a tag") << "[Cafe] [BEEF]" << tags({ "Cafe", "BEEF" });
    }

    void tagsOfALine()
    {
        QFETCH(QString, line);
        QFETCH(QList<QString>, tags);
        QCOMPARE(LogLineFilter::extractLogTags(line), tags);
    }

    void filters_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QList<QString>>("selected");
        // Indexes into the five lines that filters() builds; a change to those lines means
        // changing these numbers too.
        QTest::addColumn<QList<int>>("shown");
        QTest::addColumn<bool>("active");
        // Lines: 0 [Net] hello, 1 [net] HELLO there, 2 [Store] hello, 3 no tag hello, 4 [12:00:00.000] [Store] bye
        QTest::newRow("nothing") << "" << QList<QString>() << QList<int> { 0, 1, 2, 3, 4 } << false;
        QTest::newRow("search ignores case") << "hello" << QList<QString>() << QList<int> { 0, 1, 2, 3 } << true;
        // The search covers the whole line, stamp included, although the stamp never counts as a
        // tag.
        QTest::newRow("search matches the stamp") << "12:00" << QList<QString>() << QList<int> { 4 } << true;
        QTest::newRow("tag in any case") << "" << QList<QString> { "NET" } << QList<int> { 0, 1 } << true;
        QTest::newRow("tags combine by or") << "" << QList<QString> { "Net", "Store" } << QList<int> { 0, 1, 2, 4 } << true;
        QTest::newRow("tag and search") << "there" << QList<QString> { "Net" } << QList<int> { 1 } << true;
        QTest::newRow("General tag") << "" << QList<QString> { "General" } << QList<int> { 3 } << true;
        // Two spaces occur in none of the lines, so accepts() refuses them all while isActive()
        // says there is no filter. A caller therefore has to look at isActive() before it relies
        // on accepts().
        QTest::newRow("blank search is no filter") << "  " << QList<QString>() << QList<int> {} << false;
    }

    void filters()
    {
        QFETCH(QString, search);
        QFETCH(QList<QString>, selected);
        QFETCH(QList<int>, shown);
        QFETCH(bool, active);
        const QList<QString> lines = { "[Net] hello", "[net] HELLO there", "[Store] hello", "no tag hello",
            "[12:00:00.000] [Store] bye" };
        const LogLineFilter filter(search, selected);
        QList<int> passed;
        for (int i = 0; i < lines.size(); ++i) {
            if (filter.accepts(lines.at(i))) {
                passed.append(i);
            }
        }
        QCOMPARE(passed, shown);
        // Checked apart from the accepted lines, because the two can disagree, as in the blank
        // search row.
        QCOMPARE(filter.isActive(), active);
    }

    void consoleFiltersItsView()
    {
        DebugWindow console(nullptr);
        console.processBatch({ "[Net] hello", "[net] HELLO there", "[Store] hello", "[Store] bye" });
        // Tags first seen in one batch get one chip each, in order of first sight; the filter
        // ignores letter case, and so do the chips.
        QStringList chips;
        for (QPushButton* chip : console.tagFilter()->chips()) {
            chips.append(chip->text());
        }
        QCOMPARE(chips, QStringList({ "Net", "Store" }));

        // The view is rebuilt during this call, so the next line can compare it without waiting
        // for events.
        console.tagFilter()->setSelectedTags({ "Store" });
        QCOMPARE(viewText(console), QStringLiteral("[Store] hello\n[Store] bye"));
        // The search is added to the chip and ignores case: "BYE" finds "bye", and "[Store] hello"
        // disappears.
        console.form()->searchLineEdit->setText("BYE");
        QCOMPARE(viewText(console), QStringLiteral("[Store] bye"));
        // With a filter on, a new batch rebuilds the view through it.
        console.processBatch({ "[Store] bye again", "[Net] bye" });
        // "[Net] bye" matches the search but not the chip, so it stays out.
        QCOMPARE(viewText(console), QStringLiteral("[Store] bye\n[Store] bye again"));
        console.form()->searchLineEdit->setText("nothing like this");
        // An active filter without a match shows a message, so an empty view is not mistaken for
        // an empty log.
        QCOMPARE(viewText(console), QStringLiteral("No log messages match the current filters."));

        // Blank search and no chip: no filter; batches are appended, and no match shows nothing.
        console.tagFilter()->clearSelection();
        console.form()->searchLineEdit->setText("   ");
        // The spaces match no stored line, but the filter does not count as active, so the view is
        // empty and shows no message.
        QCOMPARE(viewText(console), QString());
        QVERIFY(!console.isFilterActive());
        console.processBatch({ "[Late] line" });
        // The six older lines stay hidden: an inactive filter means the batch is appended and the
        // view is not rebuilt.
        QCOMPARE(viewText(console), QStringLiteral("[Late] line"));

        // However many modules log, their chips take a few rows and the log keeps the room.
        QList<QString> many;
        for (int module = 0; module < 60; ++module) {
            many.append(QStringLiteral("[Module%1] line").arg(module));
        }
        console.processBatch(many);
        console.resize(900, 600);
        console.show();
        // Layouts give the widgets their real sizes once the window is shown, so the heights are
        // measured after that.
        QVERIFY(QTest::qWaitForWindowExposed(&console));
        auto* chipArea = console.findChild<QWidget*>(QStringLiteral("moduleFilterArea"));
        QVERIFY(chipArea);
        // Measured in lines of the console's own font, so the limit holds whatever font the
        // platform picks.
        QVERIFY(chipArea->height() <= console.fontMetrics().lineSpacing() * 8);
        QVERIFY(console.form()->debugLogText->height() > console.height() / 2);
    }

    // Chips are decided from tag bits kept per line; tags past the bits, and lines dropped by
    // the cap, must still filter as the lines' own text says.
    void chipsFilterPastTheTagBitsAndTheCap()
    {
        DebugWindow console(nullptr);
        QList<QString> lines;
        for (int tag = 0; tag < 70; ++tag) {
            lines.append(QStringLiteral("[Tag%1] line %1").arg(tag));
        }
        // A tag in another letter case, a line without tags, and a line with two tags, one low in
        // the numbering and one high.
        lines.append({ "[tag65] lower", "plain words", "[Tag3][Tag66] both" });
        console.processBatch(lines);
        // The expected lines are in order of arrival, and the line with two tags appears once even
        // when both of its chips are selected.
        const struct
        {
            QStringList chips;
            QString shown;
        } cases[] = {
            { { "Tag65" }, "[Tag65] line 65\n[tag65] lower" },
            { { "Tag3", "Tag66" }, "[Tag3] line 3\n[Tag66] line 66\n[Tag3][Tag66] both" },
            { { "Tag62" }, "[Tag62] line 62" },
            { { "General" }, "plain words" },
        };
        for (const auto& filter : cases) {
            // This replaces the selection, so a case does not inherit the chips of the one before
            // it.
            console.tagFilter()->setSelectedTags(filter.chips);
            QCOMPARE(viewText(console), filter.shown);
        }
        console.tagFilter()->clearSelection();
        // 73 lines are stored already, and 9999 more make 10072. The cap of 10000 drops the oldest
        // 72, which leaves just "[Tag3][Tag66] both" from the first batch.
        console.processBatch(numbered("[Bulk] line", 0, DebugWindow::MaximumLines - 1));
        console.tagFilter()->setSelectedTags({ "Tag69" });
        // The chip outlives its lines. Had it gone with them, the selection would be empty and no
        // filter message would appear.
        QCOMPARE(viewText(console), QStringLiteral("No log messages match the current filters."));
        console.tagFilter()->setSelectedTags({ "Tag3" });
        QCOMPARE(viewText(console), QStringLiteral("[Tag3][Tag66] both"));
    }

    void resetClearsBothFilters()
    {
        DebugWindow console(nullptr);
        console.processBatch({ "[A] one", "[B] two" });
        console.tagFilter()->setSelectedTags({ "A" });
        console.form()->searchLineEdit->setText("one");
        QCOMPARE(viewText(console), QStringLiteral("[A] one"));
        // Attached after the search text was set, so it records only what the reset button causes.
        QSignalSpy searchEdits(console.form()->searchLineEdit, &QLineEdit::textChanged);
        console.form()->clearFiltersButton->click();
        // The field is emptied without textChanged, so the rebuild seen below does not come from
        // an edit of the field.
        QVERIFY(searchEdits.isEmpty());
        QCOMPARE(console.form()->searchLineEdit->text(), QString());
        QVERIFY(!console.tagFilter()->hasSelection());
        QCOMPARE(viewText(console), QStringLiteral("[A] one\n[B] two"));

        // Nothing to clear: the view is left alone.
        console.form()->debugLogText->setPlainText("untouched");
        console.form()->clearFiltersButton->click();
        // A rebuild would have replaced this planted text with the two stored lines.
        QCOMPARE(viewText(console), QStringLiteral("untouched"));
    }

    void storeAndViewAreCapped()
    {
        DebugWindow console(nullptr);
        // Ten batches of 1000 fill the store exactly to its cap; the 50 lines after them push out
        // numbers 0 to 49.
        for (int first = 0; first < 10000; first += 1000) {
            console.processBatch(numbered("[Bulk] line", first, 1000));
        }
        console.processBatch(numbered("[Bulk] line", 10000, 50));
        QCOMPARE(console.lines().size(), DebugWindow::MaximumLines);
        QCOMPARE(console.lines().first(), QStringLiteral("[Bulk] line 50"));
        QCOMPARE(console.lines().last(), QStringLiteral("[Bulk] line 10049"));
        // Counts every line ever received, not the lines still stored, and so does the title.
        QCOMPARE(console.messageCount(), 10050);
        QCOMPARE(console.windowTitle(), QStringLiteral("Debug Console - ZirovaNet (10050 messages)"));
        // The unfiltered view is capped like the store.
        QTextDocument* view = console.form()->debugLogText->document();
        QCOMPARE(view->blockCount(), DebugWindow::MaximumLines);
        QCOMPARE(view->firstBlock().text(), QStringLiteral("[Bulk] line 50"));
        QCOMPARE(view->lastBlock().text(), QStringLiteral("[Bulk] line 10049"));

        // A filtered view shows the newest 5000 matches.
        console.processBatch(numbered("[Odd] match", 0, 7000));
        console.form()->searchLineEdit->setText("match");
        // The store now holds 7000 matches, numbers 0 to 6999. Keeping the newest 5000 makes
        // number 2000 the first one shown.
        QCOMPARE(view->blockCount(), DebugWindow::MaximumFilteredLines);
        QCOMPARE(view->firstBlock().text(), QStringLiteral("[Odd] match 2000"));
        QCOMPARE(view->lastBlock().text(), QStringLiteral("[Odd] match 6999"));

        // An empty batch changes nothing, not even the title.
        const QString title = console.windowTitle();
        console.processBatch({});
        QCOMPARE(console.windowTitle(), title);
    }

    void autoScrollFollowsTheSwitch()
    {
        DebugWindow console(nullptr);
        console.resize(700, 400);
        console.show();
        QVERIFY(QTest::qWaitForWindowExposed(&console));
        QScrollBar* bar = console.form()->debugLogText->verticalScrollBar();
        // Far more lines than fit in a window 400 pixels high, so there is something to scroll.
        console.processBatch(numbered("line", 0, 500));
        QCOMPARE(bar->value(), bar->maximum());
        console.form()->autoScrollCheckBox->setChecked(false);
        bar->setValue(0);
        console.processBatch(numbered("line", 500, 500));
        // With the switch off, a new batch must leave the reader's position alone, here the very
        // top.
        QCOMPARE(bar->value(), 0);
        // Without this the check above would prove nothing, since a bar with no range is at 0
        // anyway.
        QVERIFY(bar->maximum() > 0);
        console.form()->autoScrollCheckBox->setChecked(true);
        // Turning the switch on jumps to the end at once, without waiting for the next batch.
        QCOMPARE(bar->value(), bar->maximum());

        // Created after the first show, so it sees only the hide and the show that follow.
        QSignalSpy visibility(&console, &DebugWindow::visibilityChanged);
        console.hide();
        console.show();
        QCOMPARE(visibility.size(), 2);
        QCOMPARE(visibility.at(0).at(0).toBool(), false);
        QCOMPARE(visibility.at(1).at(0).toBool(), true);
    }

    // A peer's name reaches the list and, through the logger, the log as it is, markup and all.
    void peerNamesAreShownLiterally()
    {
        AsyncLogger* logger = AsyncLogger::create();
        LoopbackNode alice("alice");
        LoopbackNode mallory("bob");
        const QString name = QStringLiteral("<b>Mallory</b> <img src=\"x\"> [Fake] &amp;");
        // Set before the dial, so the name is already in place when the two nodes meet.
        mallory.manager().setUsername(name);
        DebugWindow console(&alice.manager());
        connect(logger, &AsyncLogger::batchReady, &console, &DebugWindow::processBatch, Qt::QueuedConnection);
        alice.dial(mallory);
        QVERIFY(alice.waitForPeer(mallory.userId(), true));
        // Retried, because the console may handle the new peer a little later than the node
        // reports it.
        QTRY_COMPARE(console.form()->peerListWidget->count(), 1);
        QVERIFY(console.form()->peerListWidget->item(0)->text().startsWith(name + QStringLiteral(" (")));
        QCOMPARE(console.form()->peerListLabel->text(), QStringLiteral("Connected Peers (1)"));
        // Markup that had been interpreted would be missing from the plain text, so finding the
        // name whole shows that it went in as text.
        QVERIFY(QTest::qWaitFor(
            [&] { return viewText(console).contains(QStringLiteral("Peer connected: ") + name); }, 5000));
        // toHtml() writes a literal angle bracket as an entity, so the raw tag must not turn up
        // here.
        QVERIFY(!console.form()->debugLogText->toHtml().contains("<b>Mallory"));
        // Brackets in the name become a chip like any module tag; a chip is only text.
        QVERIFY(QTest::qWaitFor([&] {
            const QList<QPushButton*> chips = console.tagFilter()->chips();
            return std::any_of(chips.cbegin(), chips.cend(), [](QPushButton* chip) { return chip->text() == "Fake"; });
        }));

        alice.manager().disconnectFromPeer(mallory.userId());
        QTRY_COMPARE(console.form()->peerListWidget->count(), 0);
        QCOMPARE(console.form()->peerListLabel->text(), QStringLiteral("Connected Peers (0)"));
        QVERIFY(QTest::qWaitFor([&] { return viewText(console).contains("Peer disconnected: "); }, 5000));
    }

    // The list and its heading count what the statistics count: a connect event for this node's
    // own account, one repeated, or one for an id the network manager no longer lists adds no
    // entry, and a disconnect under another id than the entry's takes the peer away all the same.
    void peerListCountsWhatTheStatisticsCount()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        bob.manager().setUsername(QStringLiteral("bob"));
        DebugWindow console(&alice.manager());
        // The statistics timer runs only while the console is shown, and the refresh awaited below
        // depends on it.
        console.show();
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        // These three events are raised by hand, with bob already listed: the node's own id, a
        // repeat, and an id the manager does not know. None may add to the count of 1.
        Q_EMIT alice.manager().peerConnected(alice.userId(), QStringLiteral("alice"));
        Q_EMIT alice.manager().peerConnected(bob.userId(), QStringLiteral("bob"));
        Q_EMIT alice.manager().peerConnected(QStringLiteral("gone-peer"), QStringLiteral("gone"));
        QCOMPARE(console.form()->peerListWidget->count(), 1);
        QCOMPARE(console.form()->peerListLabel->text(), QStringLiteral("Connected Peers (1)"));
        // The pane's next refresh counts the same peer.
        QTRY_VERIFY(console.form()->networkStatsText->toPlainText().contains("Connected Peers: 1\n"));
        QCOMPARE(console.form()->peerListWidget->count(), 1);
        QVERIFY(console.form()->peerListWidget->item(0)->text().startsWith(QStringLiteral("bob (")));

        alice.manager().disconnectFromPeer(bob.userId());
        QTRY_COMPARE(console.form()->peerListWidget->count(), 0);
        QCOMPARE(console.form()->peerListLabel->text(), QStringLiteral("Connected Peers (0)"));
    }

    void geometryComesBackAcrossRestarts_data()
    {
        QTest::addColumn<QRect>("placed");
        QTest::newRow("at the top of the screen") << QRect(0, 0, 640, 420);
        QTest::newRow("further down") << QRect(60, 90, 600, 400);
    }

    // Closed and opened again twice (as at two restarts), the console is where and as large as
    // it was left, to the pixel.
    void geometryComesBackAcrossRestarts()
    {
        QFETCH(QRect, placed);
        // Declared outside the scope below, so the same manager serves all three consoles, as each
        // of them uses it until it is destroyed.
        LoopbackNode node("alice");
        {
            // The end of this scope destroys the console, which stands for closing the program.
            DebugWindow console(&node.manager());
            console.setGeometry(placed);
            console.show();
            QVERIFY(QTest::qWaitForWindowExposed(&console));
            // Where the platform put it (its frame, when it draws one, kept on the screen).
            placed = console.geometry();
        }
        // Two rounds against the same rectangle also catch a drift that adds a little with each
        // save and restore.
        for (int restart = 1; restart <= 2; ++restart) {
            DebugWindow console(&node.manager());
            console.show();
            QVERIFY(QTest::qWaitForWindowExposed(&console));
            QVERIFY2(console.geometry() == placed,
                qPrintable(QStringLiteral("restart %1: %2,%3 %4x%5")
                               .arg(restart)
                               .arg(console.geometry().x())
                               .arg(console.geometry().y())
                               .arg(console.geometry().width())
                               .arg(console.geometry().height())));
        }
    }

    // The pane reads the network manager: real peers, connections and bytes, not fixed zeros.
    void statisticsAreReal()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        DebugWindow console(&alice.manager());
        // The pane follows the network while the console is shown.
        console.show();
        const auto pane = [&console] { return console.form()->networkStatsText->toPlainText(); };
        // Called by name, to fill the pane at once and read the zeros before any peer is dialled.
        QMetaObject::invokeMethod(&console, "updateNetworkStatistics");
        // The line break ends the number, so a check for 1 does not also accept 10.
        QVERIFY(pane().contains("Connected Peers: 0\n"));
        QVERIFY(pane().contains("Data Sent: 0 bytes\n"));

        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        console.processBatch({ "one", "two" });
        // Longer than a second, so that the uptime has left 00:00:00 by the time it is read.
        QTest::qWait(1100);
        QVERIFY(QTest::qWaitFor([&] { return pane().contains("Connected Peers: 1\n"); }, 5000));
        // A snapshot of the pane, read by index below. Blank lines are dropped so that spacing
        // between groups does not shift the indexes.
        const QStringList lines = pane().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.value(0), QStringLiteral("Debug Messages: 2"));
        QVERIFY(lines.value(1).startsWith("Uptime: 00:00:"));
        QVERIFY(lines.value(1) != QStringLiteral("Uptime: 00:00:00"));
        QCOMPARE(lines.value(2), QStringLiteral("Network Mode: Hybrid"));
        QCOMPARE(lines.value(7), QStringLiteral("Total Connections: 1"));
        // Takes the third word: "Data Sent: 0 bytes" gives 0. Text that is not a number also gives
        // 0 and so fails the checks for more than 100.
        const auto number = [&lines](int index) {
            return lines.value(index).section(' ', 2, 2).toLongLong();
        };
        QVERIFY(lines.value(8).startsWith("Data Sent: "));
        QVERIFY(lines.value(9).startsWith("Data Received: "));
        QVERIFY(number(8) > 100);
        QVERIFY(number(9) > 100);
        const NetworkManager::TrafficStatistics traffic = alice.manager().trafficStatistics();
        // The manager is read after the pane and its total can only have grown in between, hence
        // at least and not equal.
        QVERIFY(traffic.bytesSent >= number(8));
    }

    // A hidden console has nobody to read its statistics: their timer rests until it is shown,
    // so an idle node does not lay the pane's text out again and again.
    void statisticsRestWhileHidden()
    {
        LoopbackNode alice("alice");
        DebugWindow console(&alice.manager());
        // Found by object name, so renaming the timer in the console breaks this test.
        const auto* timer = console.findChild<QTimer*>(QStringLiteral("statisticsTimer"));
        QVERIFY(timer);
        // The timer must not run before the first show either, not only after a hide.
        QVERIFY(!timer->isActive());
        console.show();
        QVERIFY(timer->isActive());
        console.hide();
        QVERIFY(!timer->isActive());
    }

    void assistanceOptInReachesTheNetworkAndSurvivesARestart()
    {
        LoopbackNode node("alice");
        {
            DebugWindow console(&node.manager());
            QCheckBox* box = console.form()->requestAssistanceCheckBox;
            // Off by default; this relies on cleanup having emptied the settings after earlier
            // tests.
            QVERIFY(!box->isChecked());
            QVERIFY(!node.manager().isLogUploadOfferEnabled());
            // The opt-in says what leaves the device and who may ask.
            QVERIFY(box->toolTip().contains("administrators confirmed by the ledger"));
            QVERIFY(box->toolTip().contains("user names"));
            AsyncLogger* logger = AsyncLogger::create();
            // Both logger and spy have to exist before the box is ticked, or the message would be
            // missed.
            QSignalSpy batches(logger, &AsyncLogger::batchReady);
            box->setChecked(true);
            QVERIFY(node.manager().isLogUploadOfferEnabled());
            QVERIFY(QTest::qWaitFor([&] {
                // The message may arrive in any batch and beside other lines, so all the batches
                // so far are searched each time.
                for (const QList<QVariant>& batch : batches) {
                    if (batch.at(0).value<QList<QString>>().join('\n').contains("[Support] Remote log assistance enabled.")) {
                        return true;
                    }
                }
                return false;
            }));
            QCOMPARE(QSettings("ZirovaNet", "DebugWindow").value("remoteAssistance/enabled").toBool(), true);
        }
        // Turned off behind the console's back, so that only the restarted console, reading its
        // saved setting, can turn it on again.
        node.manager().setLogUploadOfferEnabled(false);
        DebugWindow restarted(&node.manager());
        QVERIFY(restarted.form()->requestAssistanceCheckBox->isChecked());
        QVERIFY(node.manager().isLogUploadOfferEnabled());
    }

    void logFileIsNamedAndWritten()
    {
        // Owns the path manager, which is deleted together with it at the end of the test.
        QObject owner;
        DataPathManager::createInstance(&owner);
        DebugWindow console(nullptr);
        const QFileInfo file(console.logFilePath());
        // Both sides are made absolute, so that different spellings of the same folder compare
        // equal.
        QCOMPARE(file.absolutePath(), QDir(DataPathManager::instance()->path(DataPathManager::Logs)).absolutePath());
        QVERIFY2(QRegularExpression(R"(^debug_log_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.txt$)").match(file.fileName()).hasMatch(),
            qPrintable(file.fileName()));

        AsyncLogger* logger = AsyncLogger::create();
        connect(logger, &AsyncLogger::batchReady, &console, &DebugWindow::processBatch, Qt::QueuedConnection);
        logger->setLogFilePath(console.logFilePath());
        console.addDebugMessage("[Test] first <line>");
        console.addDebugMessage("[Test] second line");
        // A message does not go straight into the store: it passes through the logger and comes
        // back as a queued batch, so the test has to wait.
        QVERIFY(QTest::qWaitFor([&] { return console.lines().size() >= 2; }, 5000));
        QFile log(console.logFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList written = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(written.size(), 2);
        // File and store must agree line for line, stamps included, once the console has the
        // lines.
        QCOMPARE(written, QStringList(console.lines()));
        // The stamp varies, so only the end is compared; the angle brackets must come through
        // unchanged.
        QVERIFY(written.at(0).endsWith("] [Test] first <line>"));
    }

    // Killed while four threads log, the console's file holds every line it was shown, whole.
    void logSurvivesSigkill()
    {
        // Holds the log, the child's home and its error output, so it has to outlive the child.
        QTemporaryDir directory;
        const QString logPath = directory.filePath("debug_log_crash.txt");
        QProcess child;
        QProcessEnvironment environment = ZirovaTest::isolatedEnvironment(directory.filePath("home"));
        // This is what turns the started copy of the test program into the crash child.
        environment.insert(s_crashChildVariable, logPath);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(environment);
        // Kept out of standard output, which carries the counts, and read back below if the child
        // dies early.
        child.setStandardErrorFile(directory.filePath("child-stderr.txt"));
        // initTestCase runs before any function named; as the child it never returns.
        child.start(QCoreApplication::applicationFilePath(), { "tagsOfALine" });
        QVERIFY(child.waitForStarted());
        int delivered = 0;
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        // Stops at 20000 lines, after three minutes, or when the child ends by itself; the checks
        // after the loop tell these apart.
        while (delivered < 20000 && clock.elapsed() < 180000 && child.state() == QProcess::Running) {
            // No event loop runs here, so this call is what reads the pipe. The short limit lets
            // the loop test its conditions again.
            child.waitForReadyRead(200);
            output += child.readAllStandardOutput();
            // Only the last complete line counts. In "delivered 40\ndelivered 9" the break is at
            // 12 and the word before it at 0, so the two characters from 10 on give 40 and the
            // unfinished 9 waits for more output.
            const qsizetype end = output.lastIndexOf("\n");
            const qsizetype start = output.lastIndexOf("delivered ", end);
            if (start >= 0 && end > start) {
                delivered = output.mid(start + 10, end - start - 10).toInt();
            }
        }
        const qint64 pid = child.processId();
        // The process id is 0 when no child is running, and signal 9 sent to 0 would hit the
        // test's own process group, so this check must come before the kill.
        QVERIFY2(child.state() == QProcess::Running && pid > 0, qPrintable(QString::fromLocal8Bit(ZirovaTest::readFileBytes(directory.filePath("child-stderr.txt")).right(2000))));
        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(child.waitForFinished(5000));
        // Confirms that the signal ended the child and not a return from its event loop.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY(delivered >= 20000);

        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().split('\n');
        // The file may hold more than was reported, as threads kept logging until the kill. Lines
        // past the reported count may be cut off and are not looked at.
        QVERIFY(lines.size() >= delivered);
        // The number expected next from each of the four threads, starting at 0.
        QList<int> nextLine(4, 0);
        for (int i = 0; i < delivered; ++i) {
            const QString line = QString::fromUtf8(lines.at(i));
            QVERIFY2(s_stampedLine.match(line).hasMatch(), qPrintable(line));
            if (!line.contains("[Worker")) {
                continue; // the console's own line
            }
            QVERIFY2(s_wholeWorkerLine.match(line).hasMatch(), qPrintable(line));
            // Each thread's lines are in its order, none lost.
            const int worker = line.section("[Worker", 1).left(1).toInt();
            const int number = line.section(" line ", 1).section(' ', 0, 0).toInt();
            // An exact match finds a gap, a repeat and a swap alike, while lines of different
            // threads may mix freely.
            QCOMPARE(number, nextLine[worker]);
            ++nextLine[worker];
        }
    }
};

ZIROVA_TEST_GUI_MAIN(TestDebugWindow)
#include "tst_debugwindow.moc"
