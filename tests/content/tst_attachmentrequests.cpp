#include "content/attachmentdigest.h"
#include "content/attachmenttransfermanager.h"
#include "content/pageattachmentmanager.h"
#include "memorypagenetwork.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// When a download asks its peer for chunks: only on a connection that carries this node's
// introduction (the peer refuses requests from a connection it cannot tell the asker of).
class TestAttachmentRequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chunksAreAskedForOnlyOnceTheConnectionIsIntroduced();
};

void TestAttachmentRequests::chunksAreAskedForOnlyOnceTheConnectionIsIntroduced()
{
    RecordedTransfers node;
    RecordingPageTransport& transport = node.transport;
    AttachmentTransferManager& transfers = node.transfers;
    transport.introduced = false;
    transfers.setStallInterval(100);
    QSignalSpy failed(&transfers, &AttachmentTransferManager::attachmentError);

    const QByteArray video(1000, 'v');
    RemoteAttachmentInfo info;
    info.fileId = QStringLiteral("clip");
    info.fileName = QStringLiteral("clip.mp4");
    info.sizeBytes = video.size();
    info.sha256 = AttachmentDigest::sha256Hex(video);
    info.chunkSha256 = { info.sha256 };
    transfers.startDownloads(QStringLiteral("alice"), QStringLiteral("page"), { info }, QStringLiteral("alice"));
    QVERIFY(transfers.isDownloading(QStringLiteral("page"), info.fileId));
    // Stall checks come and go; nothing is asked on the connection that is not introduced yet.
    QTest::qWait(350);
    QVERIFY(transport.sent.isEmpty());
    QCOMPARE(failed.size(), 0);

    // Once it is, the chunks are asked for, without waiting for a stall.
    transport.introduced = true;
    transfers.resumeInterruptedDownloads();
    QCOMPARE(transport.sent.size(), 1);
    QCOMPARE(transport.sent.first().second.value(QStringLiteral("type")).toString(),
        QStringLiteral("attachment_chunk_request"));
    QCOMPARE(transport.sent.first().first, QStringLiteral("alice"));
    transfers.cancelDownloads(QStringLiteral("page"));
}

ZIROVA_TEST_GUILESS_MAIN(TestAttachmentRequests)
#include "tst_attachmentrequests.moc"
