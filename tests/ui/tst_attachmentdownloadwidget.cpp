#include "ui/content/attachmentdownloadwidget.h"

#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

class TestAttachmentDownloadWidget : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bytesAreWrittenInUnits_data();
    void bytesAreWrittenInUnits();
    void rowsFollowTheirFiles();
    void everyFileEndsOnceBeforeAllComplete();
    void nothingExpectedStaysHidden();
};

void TestAttachmentDownloadWidget::bytesAreWrittenInUnits_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << qint64(1023) << "1023 B";
    QTest::newRow("one KB") << qint64(1024) << "1 KB";
    QTest::newRow("just under a MB") << qint64(1048575) << "1023 KB";
    QTest::newRow("one MB") << qint64(1048576) << "1.0 MB";
    QTest::newRow("three and a half MB") << qint64(3670016) << "3.5 MB";
}

void TestAttachmentDownloadWidget::bytesAreWrittenInUnits()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(AttachmentDownloadWidget::formatBytes(bytes), text);
}

void TestAttachmentDownloadWidget::rowsFollowTheirFiles()
{
    AttachmentDownloadWidget panel;
    panel.setExpectedAttachments({ { "a", "clip.mp4" }, { "b", "notes.txt" } });
    panel.setPageId("page");
    QSignalSpy ready(&panel, &AttachmentDownloadWidget::videoReady);

    panel.onAttachmentProgress("page", "a", 35, 5000, 800000);
    QCOMPARE(panel.row("a").progressBar->value(), 35);
    QCOMPARE(panel.row("a").statusLabel->text(), QStringLiteral("4 KB / 781 KB"));
    panel.onAttachmentProgress("other", "a", 90, 1, 2);
    QCOMPARE(panel.row("a").progressBar->value(), 35);

    panel.onAttachmentPlayable("page", "a", "/tmp/a.part");
    QVERIFY(panel.row("a").nameLabel->text().endsWith(QStringLiteral(" ▶")));
    panel.onAttachmentPlayable("page", "unknown", "/tmp/u.part");
    QCOMPARE(ready.size(), 2);
    QCOMPARE(ready.last().at(0).toString(), QStringLiteral("unknown"));

    panel.onAttachmentError("page", "b", "The transfer stopped.");
    QCOMPARE(panel.row("b").statusLabel->text(), QStringLiteral("Error"));
    QCOMPARE(panel.row("b").statusLabel->toolTip(), QStringLiteral("The transfer stopped."));
    panel.onAttachmentComplete("page", "a", "/store/a.mp4");
    QCOMPARE(panel.row("a").statusLabel->text(), QStringLiteral("Done"));
    QCOMPARE(panel.row("a").progressBar->value(), 100);
}

void TestAttachmentDownloadWidget::everyFileEndsOnceBeforeAllComplete()
{
    AttachmentDownloadWidget panel;
    panel.setExpectedAttachments({ { "a", "a.mp4" }, { "b", "b.mp4" } });
    panel.setPageId("page");
    QSignalSpy all(&panel, &AttachmentDownloadWidget::allComplete);
    panel.onAttachmentComplete("page", "nobody", "/x"); // no row: does not count
    panel.onAttachmentError("page", "a", "damaged");
    panel.onAttachmentComplete("page", "a", "/a"); // the same file again: still one
    QCOMPARE(all.size(), 0);
    panel.onAttachmentComplete("page", "b", "/b");
    QCOMPARE(all.size(), 1);
    panel.onAttachmentComplete("page", "b", "/b");
    QCOMPARE(all.size(), 1);
}

void TestAttachmentDownloadWidget::nothingExpectedStaysHidden()
{
    AttachmentDownloadWidget panel;
    panel.setExpectedAttachments({});
    QVERIFY(panel.isHidden());
    panel.setExpectedAttachments({ { "a", "a.mp4" } });
    QVERIFY(!panel.isHidden());
}

QTEST_MAIN(TestAttachmentDownloadWidget)
#include "tst_attachmentdownloadwidget.moc"
