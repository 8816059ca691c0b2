/*
 * Checks that attachment progress is shown correctly and consistently in the download panel, the
 * page viewer's video placeholders and the main window's status section. The simpler tests call
 * the panel's slots directly, in the order a transfer would, and read the row widgets back. The
 * later ones connect the views to a real transfer manager, so a change made there has to reach
 * them by itself. Events carry a page id and a file id: the page id must match the panel's own,
 * and the file id selects the row. Each test builds its own widgets, and nothing is shared between
 * them.
 */
#include "ui/content/attachmentdownloadwidget.h"

#include "content/attachmentdigest.h"
#include "content/attachmenttransfermanager.h"
#include "content/pageattachmentmanager.h"
#include "memorypagenetwork.h"
#include "network/peermessage.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/main/downloadstatusbar.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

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
    void textsAreShownWholeInANarrowPanel();
    void resumedDownloadShowsItsProgressEverywhere();
    void anEvictedPageSaysItsFilesAreGone();
};

void TestAttachmentDownloadWidget::bytesAreWrittenInUnits_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << qint64(1023) << "1023 B";
    QTest::newRow("one KB") << qint64(1024) << "1 KB";
    // Kilobytes are cut off, not rounded: 1048575 / 1024 is 1023.999, shown as 1023 KB, so the
    // text never reads 1024 KB just below the megabyte limit.
    QTest::newRow("just under a MB") << qint64(1048575) << "1023 KB";
    QTest::newRow("one MB") << qint64(1048576) << "1.0 MB";
    // Megabytes carry one decimal: 3670016 / 1048576 is exactly 3.5.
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
    // The page id is what later events are compared with, so it is set before any event is
    // delivered.
    panel.setPageId("page");
    QSignalSpy ready(&panel, &AttachmentDownloadWidget::videoReady);

    // The bar takes the percentage as given and does not work it out from the bytes, which would
    // be under 1%. The text comes from the bytes: 5000 / 1024 is 4.88 and 800000 / 1024 is 781.25,
    // both cut to whole KB.
    panel.onAttachmentProgress("page", "a", 35, 5000, 800000);
    QCOMPARE(panel.row("a").progressBar->value(), 35);
    QCOMPARE(panel.row("a").statusLabel->text(), QStringLiteral("4 KB / 781 KB"));
    // Same file id but another page: the row must keep its 35.
    panel.onAttachmentProgress("other", "a", 90, 1, 2);
    QCOMPARE(panel.row("a").progressBar->value(), 35);

    panel.onAttachmentPlayable("page", "a", "/tmp/a.part");
    QVERIFY(panel.row("a").nameLabel->text().endsWith(QStringLiteral(" ▶")));
    panel.onAttachmentPlayable("page", "unknown", "/tmp/u.part");
    // A file without a row still announces its video, so the spy holds one signal for "a" and one
    // for "unknown".
    QCOMPARE(ready.size(), 2);
    QCOMPARE(ready.last().at(0).toString(), QStringLiteral("unknown"));

    panel.onAttachmentError("page", "b", "The transfer stopped.");
    QCOMPARE(panel.row("b").statusLabel->text(), QStringLiteral("Error"));
    // The row has room for one word only; the full reason goes into the tooltip.
    QCOMPARE(panel.row("b").statusLabel->toolTip(), QStringLiteral("The transfer stopped."));
    panel.onAttachmentComplete("page", "a", "/store/a.mp4");
    QCOMPARE(panel.row("a").statusLabel->text(), QStringLiteral("Done"));
    // Completion fills the bar itself; the last reported progress was 35.
    QCOMPARE(panel.row("a").progressBar->value(), 100);
}

void TestAttachmentDownloadWidget::everyFileEndsOnceBeforeAllComplete()
{
    AttachmentDownloadWidget panel;
    panel.setExpectedAttachments({ { "a", "a.mp4" }, { "b", "b.mp4" } });
    panel.setPageId("page");
    QSignalSpy all(&panel, &AttachmentDownloadWidget::allComplete);
    panel.onAttachmentComplete("page", "nobody", "/x"); // no row: does not count
    // A failure also ends a file, so the panel does not wait for "a" any longer.
    panel.onAttachmentError("page", "a", "damaged");
    panel.onAttachmentComplete("page", "a", "/a"); // the same file again: still one
    QCOMPARE(all.size(), 0);
    panel.onAttachmentComplete("page", "b", "/b");
    QCOMPARE(all.size(), 1);
    // Repeating a completion after everything has ended must not emit allComplete a second time.
    panel.onAttachmentComplete("page", "b", "/b");
    QCOMPARE(all.size(), 1);
}

void TestAttachmentDownloadWidget::nothingExpectedStaysHidden()
{
    AttachmentDownloadWidget panel;
    panel.setExpectedAttachments({});
    QVERIFY(panel.isHidden());
    panel.setExpectedAttachments({ { "a", "a.mp4" } });
    // show() is not called here: giving the panel a file to expect is what reveals it.
    QVERIFY(!panel.isHidden());
}


void TestAttachmentDownloadWidget::textsAreShownWholeInANarrowPanel()
{
    AttachmentDownloadWidget panel;
    panel.setExpectedAttachments({ { "a", "a rather long name of a video.mp4" } });
    panel.setPageId("page");
    // 19000000 / 1048576 is 18.12 and 80000000 / 1048576 is 76.29, which gives the long text "18.1
    // MB / 76.3 MB" that has to fit.
    panel.onAttachmentProgress("page", "a", 19, 19000000, 80000000);
    panel.resize(150, 60);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const AttachmentDownloadWidget::ProgressRow row = panel.row("a");
    QCOMPARE(row.statusLabel->text(), QStringLiteral("18.1 MB / 76.3 MB"));
    // Polled, because the layout may settle only after further events have been handled.
    QTRY_VERIFY(row.statusLabel->width() >= row.statusLabel->fontMetrics().horizontalAdvance(row.statusLabel->text()));
    // Measured against "100%", the widest text the bar will show, although it stands at 19 now.
    QVERIFY(row.progressBar->width() >= row.progressBar->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
}

void TestAttachmentDownloadWidget::resumedDownloadShowsItsProgressEverywhere()
{
    RecordedTransfers node;
    RecordingPageTransport& transport = node.transport;
    AttachmentTransferManager& transfers = node.transfers;

    // A video of four chunks, of which an earlier run wrote the first two before it stopped.
    QByteArray video;
    QStringList chunkDigests;
    // Each chunk has its own fill letter, so the four digests differ and a chunk cannot pass for
    // another.
    for (char fill : { 'a', 'b', 'c', 'd' }) {
        const QByteArray chunk(int(AttachmentTransferManager::ChunkSize), fill);
        video += chunk;
        chunkDigests.append(AttachmentDigest::sha256Hex(chunk));
    }
    RemoteAttachmentInfo info;
    info.fileId = QStringLiteral("clip");
    info.fileName = QStringLiteral("clip.mp4");
    info.sizeBytes = video.size();
    info.sha256 = AttachmentDigest::sha256Hex(video);
    info.chunkSha256 = chunkDigests;
    // The left-over file must lie exactly where the manager looks for it, so folder and file name
    // are built with the manager's own helpers from the same peer, page and file ids that
    // startDownloads() gets.
    const QString folder = transfers.transferFolder() + QLatin1Char('/')
        + AttachmentTransferManager::remoteStoreKey(QStringLiteral("alice"), QStringLiteral("page"));
    QVERIFY(QDir().mkpath(folder));
    QFile leftOver(folder + QLatin1Char('/') + PageAttachmentManager::storedFileName(info.fileId, info.fileName));
    QVERIFY(leftOver.open(QIODevice::WriteOnly));
    QByteArray partial = video;
    // Overwrites chunks 2 and 3 with zeros and keeps the full length. The file size therefore says
    // nothing about progress; only the chunk digests tell that two of four chunks are good.
    partial.replace(2 * int(AttachmentTransferManager::ChunkSize), 2 * int(AttachmentTransferManager::ChunkSize),
        QByteArray(2 * int(AttachmentTransferManager::ChunkSize), '\0'));
    QCOMPARE(leftOver.write(partial), partial.size());
    // Closing flushes the data to disk before the manager reads the file.
    leftOver.close();

    DownloadStatusBar mainWindowSection;
    // Following alone does not show the section; it appears once a download is running.
    mainWindowSection.followAttachmentTransfers(&transfers);
    QVERIFY(mainWindowSection.isHidden());
    transfers.startDownloads(QStringLiteral("alice"), QStringLiteral("page"), { info }, QStringLiteral("alice"));
    // The two intact chunks are already counted when startDownloads() returns: 2 of 4 is 50%.
    QCOMPARE(transfers.downloadProgress(QStringLiteral("page"), info.fileId), 50);
    QTRY_VERIFY(!mainWindowSection.isHidden());
    QCOMPARE(mainWindowSection.progressValue(), 50);

    // The page is opened while the download goes on: its views start where it stands.
    PageContentViewer viewer;
    viewer.followTransfers(&transfers, QStringLiteral("page"));
    viewer.setContent(QStringLiteral("<p>Film</p><img src=\"zirova-video://clip\"/>"));
    QVERIFY(viewer.placeholders().contains(info.fileId));
    QCOMPARE(viewer.placeholders().value(info.fileId).progressBar->value(), 50);
    QCOMPARE(viewer.placeholders().value(info.fileId).statusLabel->text(), QStringLiteral("Downloading video... 50%"));
    AttachmentDownloadWidget panel;
    panel.setExpectedAttachments({ { info.fileId, info.fileName } });
    panel.setPageId(QStringLiteral("page"));
    // Connected last, when rows and page id are known, so the panel can take over the 50% already
    // reached without waiting for a new progress event.
    panel.setTransferManager(&transfers);
    QCOMPARE(panel.row(info.fileId).progressBar->value(), 50);

    // The next chunk moves all of them on, the main window's section counting what was on disk.
    const QJsonObject request = transport.sent.last().second;
    // Indices start at 0, so 2 is the first chunk missing on disk; the two good ones are not
    // requested again.
    QCOMPARE(request.value(QStringLiteral("chunkIndices")).toArray().first().toInt(), 2);
    PeerMessage chunk;
    chunk.peerKey = QStringLiteral("alice");
    chunk.verifiedUserId = QStringLiteral("alice");
    // The reply repeats the request id from the recorded request and names the same page, file and
    // chunk; its data is the true third quarter of the video, so it matches the digest listed for
    // index 2.
    chunk.body = QJsonObject { { QStringLiteral("type"), QStringLiteral("attachment_chunk_response") },
        { QStringLiteral("pageId"), QStringLiteral("page") }, { QStringLiteral("fileId"), info.fileId },
        { QStringLiteral("chunkIndex"), 2 }, { QStringLiteral("requestId"), request.value(QStringLiteral("requestId")) },
        { QStringLiteral("data"),
            QString::fromLatin1(video.mid(2 * int(AttachmentTransferManager::ChunkSize),
                int(AttachmentTransferManager::ChunkSize)).toBase64()) } };
    transfers.handleChunkResponse(chunk);
    // Three leading chunks of four are enough to play: the viewer swaps its placeholder.
    QVERIFY(!viewer.placeholders().contains(info.fileId));
    QCOMPARE(viewer.videoPlayers().size(), 1);
    // Three of four chunks is 75%. The checks follow without waiting, since the reply is handled
    // within the call above.
    QCOMPARE(panel.row(info.fileId).progressBar->value(), 75);
    QVERIFY(!mainWindowSection.isHidden());
    QCOMPARE(mainWindowSection.progressValue(), 75);
    // Three chunks of 256 KB make 768 KB. This section writes its sizes with more decimals than
    // the panel's formatBytes() does.
    QCOMPARE(mainWindowSection.statusText(), QStringLiteral("Downloading clip.mp4: 768.0 KB of 1.00 MB (75%)"));

    // The fourth chunk never arrives, so the download is ended here before the objects go out of
    // scope.
    transfers.cancelDownloads(QStringLiteral("page"));
}

void TestAttachmentDownloadWidget::anEvictedPageSaysItsFilesAreGone()
{
    AttachmentTransferManager transfers;
    AttachmentDownloadWidget panel;
    panel.setExpectedAttachments({ { "a", "a.mp4" }, { "b", "b.mp4" } });
    panel.setPageId("page");
    panel.setTransferManager(&transfers);
    // One file is finished and the other is not, so the notice meets both kinds of row.
    panel.onAttachmentComplete("page", "a", "/store/a.mp4");
    PageContentViewer viewer;
    viewer.followTransfers(&transfers, QStringLiteral("page"));
    viewer.setContent(QStringLiteral("<p>Film</p><img src=\"zirova-video://b\"/>"));
    QVERIFY(viewer.placeholders().contains("b"));

    // The cache's limit took the page and its files while its window was open.
    PageFilesNotice evicted { PageFilesNotice::Evicted };
    // The limit is given in bytes, 104857600 here, and appears in the explanation as "100.0 MB".
    evicted.limitBytes = 100 * 1024 * 1024;
    transfers.setFilesNotice("page", evicted);
    QCOMPARE(panel.headline(), QStringLiteral("Attachments removed from your cache"));
    QCOMPARE(panel.explanation(),
        QStringLiteral("This page was removed from your cache, with its files, to keep the cache within its limit of "
                       "100.0 MB. To fetch the files again, open the page again; to keep more pages, raise the cache "
                       "limit in Settings."));
    // The notice changes the headline and explanation but does not rewrite the row of a file that
    // had finished.
    QCOMPARE(panel.row("a").statusLabel->text(), QStringLiteral("Done"));
    QCOMPARE(viewer.placeholders().value("b").statusLabel->text(),
        QStringLiteral("Removed from your cache to keep it within its limit. Open the page again to fetch the video."));
    // No download is running for the removed file, so the placeholder keeps its text and hides the
    // bar.
    QVERIFY(viewer.placeholders().value("b").progressBar->isHidden());
    // Another page's notice is not this page's.
    transfers.setFilesNotice("other", PageFilesNotice { PageFilesNotice::Refused });
    QCOMPARE(panel.headline(), QStringLiteral("Attachments removed from your cache"));

    // Fetched again, the window says so as before.
    transfers.setFilesNotice("page", PageFilesNotice());
    // A default-constructed notice clears the earlier one. The headline returns to downloading
    // because "b" has not ended yet.
    QCOMPARE(panel.headline(), QStringLiteral("Downloading attachments…"));
    QVERIFY(panel.explanation().isEmpty());
    // No percentage is shown because no progress has been reported for this file, unlike the
    // resumed download above with its "50%".
    QCOMPARE(viewer.placeholders().value("b").statusLabel->text(), QStringLiteral("Downloading video..."));
    QVERIFY(!viewer.placeholders().value("b").progressBar->isHidden());
}

QTEST_MAIN(TestAttachmentDownloadWidget)
#include "tst_attachmentdownloadwidget.moc"
