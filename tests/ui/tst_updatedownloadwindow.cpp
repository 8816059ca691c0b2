// The update download window driven the way the preferences page drives it: its size, speed
// and time texts, the rows and the overall line, pause and resume, cancel and the end.
#include "scriptedprompts.h"
#include "ui/update/updatedownloadwindow.h"
#include "zirovatest.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

// Drives an UpdateDownloadWindow through its public setters and button clicks, then reads its
// labels, buttons and table back. Each case that needs a window builds its own, so no case depends
// on another having run. Total and files are announced first and progress follows, because the
// overall line is built from both. The speed and remaining-time texts also change on a timer, so
// the cases poll with QTRY macros or wait in multiples of RefreshIntervalMs before reading them.
class TestUpdateDownloadWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The formatters run while the table is filled, so each row carries a finished text and the
    // test body only compares two strings.
    void formatsSizesSpeedsAndTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("1023 B") << UpdateDownloadWindow::formatBytes(1023) << "1023 B";
        QTest::newRow("1 KiB") << UpdateDownloadWindow::formatBytes(1024) << "1.0 KB";
        // The unit is chosen from the raw value, before rounding: 1048575 / 1024 is 1023.999,
        // which one decimal turns into 1024.0, still in KB.
        QTest::newRow("just under 1 MiB") << UpdateDownloadWindow::formatBytes(1048575) << "1024.0 KB";
        QTest::newRow("1 MiB") << UpdateDownloadWindow::formatBytes(1048576) << "1.00 MB";
        QTest::newRow("1 GiB") << UpdateDownloadWindow::formatBytes(1073741824) << "1.00 GB";
        // Zero is written in KB/s, although other speeds under 1024 are written in B/s.
        QTest::newRow("no speed") << UpdateDownloadWindow::formatSpeed(0) << "0 KB/s";
        // The fraction is cut off, not rounded; rounding 1023.9 would give 1024 B/s.
        QTest::newRow("bytes a second") << UpdateDownloadWindow::formatSpeed(1023.9) << "1023 B/s";
        QTest::newRow("just under 1 MiB/s") << UpdateDownloadWindow::formatSpeed(1048575.0) << "1024.0 KB/s";
        QTest::newRow("1 MiB/s") << UpdateDownloadWindow::formatSpeed(1048576.0) << "1.00 MB/s";
        // Zero seconds stands for no estimate yet, not for a finished download.
        QTest::newRow("no time") << UpdateDownloadWindow::formatTime(0) << "Calculating...";
        QTest::newRow("seconds") << UpdateDownloadWindow::formatTime(59) << "59s";
        QTest::newRow("minutes") << UpdateDownloadWindow::formatTime(125) << "2m 5s";
        // 3725 is 1 * 3600 + 2 * 60 + 5; once there are hours, the seconds are left out.
        QTest::newRow("hours") << UpdateDownloadWindow::formatTime(3725) << "1h 2m";
    }

    void formatsSizesSpeedsAndTimes()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void rowsAndTheOverallLineFollowTheReports()
    {
        ScriptedPrompts prompts;
        UpdateDownloadWindow window(nullptr, &prompts);
        QCOMPARE(window.statusLabel()->text(), QStringLiteral("Preparing download..."));
        QCOMPARE(window.overallProgressLabel()->text(), QStringLiteral("Overall Progress: 0 of 0 files (0%)"));
        QCOMPARE(window.speedLabel()->text(), QStringLiteral("Download Speed: 0 KB/s"));
        // isHidden() asks about the button's own state, so the answer does not depend on the
        // window being on screen.
        QVERIFY(window.closeButton()->isHidden());
        // Nothing listed by the first refresh: nothing remains to be fetched.
        QTRY_COMPARE(window.etaLabel()->text(), QStringLiteral("Time Remaining: Complete"));

        window.setTotalFiles(1);
        QCOMPARE(window.statusLabel()->text(), QStringLiteral("Downloading 1 file..."));
        window.addFile("a.dll", 2048);
        // Adding the same name again must reuse its row, or later reports would have two rows to
        // choose from.
        window.addFile("a.dll", 2048);
        QCOMPARE(window.fileTable()->rowCount(), 1);
        QCOMPARE(window.fileTable()->item(0, 1)->text(), QStringLiteral("2.0 KB"));
        QCOMPARE(window.fileTable()->item(0, 3)->text(), QStringLiteral("Waiting..."));

        window.updateFileProgress("a.dll", 1024, 2048, 5.0, 0);
        // The bar is a widget set into the cell, not a table item, so it is fetched with
        // cellWidget() and checked before use.
        auto* bar = qobject_cast<QProgressBar*>(window.fileTable()->cellWidget(0, 2));
        QVERIFY(bar);
        QCOMPARE(bar->value(), 50);
        QCOMPARE(window.fileTable()->item(0, 4)->text(), QStringLiteral("Calculating..."));
        // No file is finished, yet half is reported: the percentage includes the part of a file
        // already received (1024 of 2048 bytes).
        QCOMPARE(window.overallProgressLabel()->text(), QStringLiteral("Overall Progress: 0 of 1 files (50%) - 1.0 KB / 2.0 KB"));
        window.updateFileProgress("a.dll", 1024, 2048, 5.0, 3725);
        QCOMPARE(window.fileTable()->item(0, 4)->text(), QStringLiteral("1h 2m"));

        // A file never added is added with the report's total; completing twice counts once.
        window.updateFileProgress("b.dll", 10, 100, 0, 0);
        QCOMPARE(window.fileTable()->rowCount(), 2);
        window.setFileComplete("b.dll", false);
        window.setFileComplete("b.dll", false);
        QCOMPARE(window.fileTable()->item(1, 3)->text(), QStringLiteral("Failed"));
        QCOMPARE(window.fileTable()->item(1, 4)->text(), QStringLiteral("Failed"));
        // A failed file counts as finished, and a.dll is still under way, so the count is 1. The
        // total stays at the announced 1 although the table now has two rows.
        QVERIFY(window.overallProgressLabel()->text().startsWith(QStringLiteral("Overall Progress: 1 of 1 files")));
    }

    void pauseResumeCancelAndTheEnd()
    {
        ScriptedPrompts prompts;
        UpdateDownloadWindow window(nullptr, &prompts);
        QSignalSpy paused(&window, &UpdateDownloadWindow::pauseRequested);
        QSignalSpy resumed(&window, &UpdateDownloadWindow::resumeRequested);
        QSignalSpy cancelled(&window, &UpdateDownloadWindow::cancelRequested);
        window.setTotalFiles(1);
        window.addFile("a.dll", 4096);
        window.updateFileProgress("a.dll", 1024, 4096, 0, 0);

        window.pauseButton()->click();
        QCOMPARE(paused.size(), 1);
        QCOMPARE(window.pauseButton()->text(), QStringLiteral("Resume"));
        QCOMPARE(window.speedLabel()->text(), QStringLiteral("Download Speed: Paused"));
        // Two intervals let the refresh run during the pause, which must leave the paused text in
        // place.
        QTest::qWait(2 * UpdateDownloadWindow::RefreshIntervalMs);
        QCOMPARE(window.etaLabel()->text(), QStringLiteral("Time Remaining: Paused"));
        window.pauseButton()->click();
        QCOMPARE(resumed.size(), 1);
        QCOMPARE(window.pauseButton()->text(), QStringLiteral("Pause"));
        // The speed text is polled because it may change only at the next refresh after the
        // resume.
        QTRY_VERIFY(window.speedLabel()->text() != QStringLiteral("Download Speed: Paused"));

        // No to the question changes nothing.
        prompts.answers = { QStringLiteral("no") };
        window.cancelButton()->click();
        QVERIFY(cancelled.isEmpty());
        QVERIFY(!window.cancelButton()->isHidden());

        // The end on a hidden window shows it again, with only Close left.
        window.backgroundButton()->click();
        QVERIFY(!window.isVisible());
        window.setComplete(true, "Version 0.1.7 is installed.");
        QVERIFY(window.isVisible());
        QCOMPARE(window.statusLabel()->text(), QStringLiteral("Version 0.1.7 is installed."));
        QCOMPARE(window.statusLabel()->styleSheet(), QStringLiteral("color: green;"));
        QVERIFY(window.cancelButton()->isHidden() && window.pauseButton()->isHidden());
        QVERIFY(!window.closeButton()->isHidden());
    }

    void theOverallSpeedLeavesPausedTimeOut()
    {
        UpdateDownloadWindow window;
        window.setTotalFiles(1);
        window.addFile("a.dll", 100 * 1024 * 1024);
        // Only 1 of 100 MiB has arrived, so the download stays unfinished throughout the case.
        window.updateFileProgress("a.dll", 1024 * 1024, 100 * 1024 * 1024, 0, 0);
        // The extra 100 ms lets the last refresh finish before the label is read.
        QTest::qWait(4 * UpdateDownloadWindow::RefreshIntervalMs + 100);
        const QString before = window.speedLabel()->text();
        window.pauseButton()->click();
        QTest::qWait(2 * UpdateDownloadWindow::RefreshIntervalMs);
        window.pauseButton()->click();
        QTest::qWait(UpdateDownloadWindow::RefreshIntervalMs + 100);
        // Nothing arrived meanwhile, so the average over the running time can only have
        // fallen; a clock started again at the resume would show several times the figure.
        const auto bytesPerSecond = [](const QString& label) {
            // Split at spaces, the label has "Download" and "Speed:" as fields 0 and 1, the number
            // as field 2 and the unit as field 3.
            const double number = label.section(' ', 2, 2).toDouble();
            const QString unit = label.section(' ', 3, 3);
            return unit == "MB/s" ? number * 1048576 : unit == "KB/s" ? number * 1024 : number;
        };
        const double speedBefore = bytesPerSecond(before);
        const double speedAfter = bytesPerSecond(window.speedLabel()->text());
        // A text without a number parses as 0, so this makes sure there was a real speed to
        // compare with.
        QVERIFY(speedBefore > 0);
        QVERIFY2(speedAfter <= speedBefore, qPrintable(before + " / " + window.speedLabel()->text()));
    }
};

ZIROVA_TEST_GUI_MAIN(TestUpdateDownloadWindow)
#include "tst_updatedownloadwindow.moc"
