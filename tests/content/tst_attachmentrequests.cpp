#include "content/attachmentdigest.h"
#include "content/attachmenttransfermanager.h"
#include "content/pageattachmentmanager.h"
#include "memorypagenetwork.h"
#include "network/peermessage.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 Chunk = AttachmentTransferManager::ChunkSize;
constexpr int FileChunks = 10;
constexpr int StallMs = 1000;

// A download of a ten-chunk file from "alice" whose stall checks the test runs by hand, on a
// clock it moves itself; the real stall timer never gets to run.
struct ClockedDownload
{
    ClockedDownload()
    {
        node.transfers.setStallInterval(StallMs);
        node.transfers.setClock([this] { return now; });
        for (int index = 0; index < FileChunks; ++index) {
            chunks.append(QByteArray(index + 1 < FileChunks ? Chunk : 1000, char('a' + index)));
            info.chunkSha256.append(AttachmentDigest::sha256Hex(chunks.last()));
        }
        info.fileId = QStringLiteral("clip");
        info.fileName = QStringLiteral("clip.mp4");
        info.sizeBytes = (FileChunks - 1) * Chunk + 1000;
        info.sha256 = AttachmentDigest::sha256Hex(chunks.join());
        node.transfers.startDownloads(QStringLiteral("alice"), QStringLiteral("page"), { info }, QStringLiteral("alice"));
    }

    // The chunk numbers of every request sent so far, one list per request.
    QList<QList<qint64>> requests() const
    {
        QList<QList<qint64>> asked;
        for (const auto& [peer, message] : node.transport.sent) {
            asked.append(QList<qint64>());
            for (const QJsonValue& index : message.value(QStringLiteral("chunkIndices")).toArray()) {
                asked.last().append(index.toInteger());
            }
        }
        return asked;
    }

    // Alice's answer to the first request, for one of its chunks: its bytes as Base64 text, or
    // as raw bytes when given (as a frame of bytes brings them).
    void arrive(int index, const std::optional<QByteArray>& raw = std::nullopt, const QString& base64 = QString())
    {
        const QJsonObject& request = node.transport.sent.first().second;
        PeerMessage message;
        message.type = QStringLiteral("attachment_chunk_response");
        message.peerKey = QStringLiteral("alice");
        message.verifiedUserId = QStringLiteral("alice");
        message.body = QJsonObject {
            { QStringLiteral("type"), message.type },
            { QStringLiteral("pageId"), QStringLiteral("page") },
            { QStringLiteral("fileId"), info.fileId },
            { QStringLiteral("requestId"), request.value(QStringLiteral("requestId")) },
            { QStringLiteral("chunkIndex"), index },
            { QStringLiteral("senderId"), QStringLiteral("alice") },
        };
        if (raw) {
            message.body.setRawData(*raw);
        } else {
            QJsonObject body = message.body;
            body.insert(QStringLiteral("data"),
                base64.isNull() ? QString::fromLatin1(chunks.at(index).toBase64()) : base64);
            message.body = body;
        }
        node.transfers.handleChunkResponse(message);
    }

    qint64 now = 0;
    RecordedTransfers node;
    RemoteAttachmentInfo info;
    QByteArrayList chunks;
};

} // namespace

// When a download asks its peer for chunks: only on a connection that carries this node's
// introduction (the peer refuses requests from a connection it cannot tell the asker of), and
// again only when the peer has truly gone quiet, not when this node could not read for a while.
class TestAttachmentRequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chunksAreAskedForOnlyOnceTheConnectionIsIntroduced();
    void silenceIsJudgedOnlyWhenTheNodeCouldRead_data();
    void silenceIsJudgedOnlyWhenTheNodeCouldRead();
    void chunksWaitingThroughALateCheckAreUsedNotAskedAgain();
    void chunksAreCheckedAlikeRawOrAsText_data();
    void chunksAreCheckedAlikeRawOrAsText();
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

void TestAttachmentRequests::silenceIsJudgedOnlyWhenTheNodeCouldRead_data()
{
    QTest::addColumn<QList<qint64>>("ticks"); // clock times of the stall checks
    QTest::addColumn<bool>("unreadInput"); // bytes from Alice wait to be read at each
    QTest::addColumn<int>("recovering"); // the check that asks again

    QTest::newRow("true silence, checked on time") << QList<qint64> { 1000 } << false << 0;
    QTest::newRow("a late check looks again at the next") << QList<qint64> { 1700, 2700 } << false << 1;
    QTest::newRow("late checks excused only a few in a row")
        << QList<qint64> { 2000, 4000, 6000, 8000 } << false << AttachmentTransferManager::MaxExcusedTicks;
    QTest::newRow("bytes waiting defer, a few checks in a row")
        << QList<qint64> { 1000, 2000, 3000, 4000 } << true << AttachmentTransferManager::MaxExcusedTicks;
}

void TestAttachmentRequests::silenceIsJudgedOnlyWhenTheNodeCouldRead()
{
    QFETCH(QList<qint64>, ticks);
    QFETCH(bool, unreadInput);
    QFETCH(int, recovering);
    ClockedDownload download;
    download.node.transport.unreadInput = unreadInput;
    const QList<qint64> window { 0, 1, 2, 3, 4, 5, 6, 7 };
    QCOMPARE(download.requests(), QList<QList<qint64>> { window });

    for (int tick = 0; tick < recovering; ++tick) {
        download.now = ticks.at(tick);
        download.node.transfers.onStallTimer();
        QVERIFY2(download.requests().size() == 1, qPrintable(QStringLiteral("re-asked at check %1").arg(tick)));
    }
    download.now = ticks.at(recovering);
    download.node.transfers.onStallTimer();
    QCOMPARE(download.requests(), (QList<QList<qint64>> { window, window }));

    // An answer to the first request that comes after all is still taken.
    download.arrive(0);
    QCOMPARE(download.node.transfers.receivedChunks(QStringLiteral("page"), download.info.fileId), QList<qint64> { 0 });
}

void TestAttachmentRequests::chunksWaitingThroughALateCheckAreUsedNotAskedAgain()
{
    ClockedDownload download;
    QSignalSpy complete(&download.node.transfers, &AttachmentTransferManager::attachmentComplete);
    download.now = 10;
    download.arrive(0);
    download.now = 1000;
    download.node.transfers.onStallTimer();
    // The node is kept from running; its next check comes late, before it has read the chunks
    // waiting in its socket.
    download.now = 2700;
    download.node.transfers.onStallTimer();
    for (int index = 1; index < FileChunks; ++index) {
        download.arrive(index);
        download.now += 10;
    }
    download.now = 3700;
    download.node.transfers.onStallTimer();

    QCOMPARE(complete.size(), 1);
    QList<qint64> asked;
    for (const QList<qint64>& request : download.requests()) {
        asked += request;
    }
    QCOMPARE(asked.size(), FileChunks);
}

void TestAttachmentRequests::chunksAreCheckedAlikeRawOrAsText_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<int>("change"); // 0: as sent, 1: a byte short, 2: a byte more, 3: a byte changed
    QTest::addColumn<bool>("kept");
    for (const bool raw : { true, false }) {
        const char* form = raw ? "raw" : "Base64";
        QTest::addRow("%s as sent", form) << raw << 0 << true;
        QTest::addRow("%s a byte short", form) << raw << 1 << false;
        QTest::addRow("%s a byte more", form) << raw << 2 << false;
        QTest::addRow("%s a byte changed", form) << raw << 3 << false;
    }
}

// A chunk's bytes that came raw pass the same checks as decoded ones: exactly the chunk's
// length, and its checksum, before anything is written.
void TestAttachmentRequests::chunksAreCheckedAlikeRawOrAsText()
{
    QFETCH(bool, raw);
    QFETCH(int, change);
    QFETCH(bool, kept);
    ClockedDownload download;
    QByteArray bytes = download.chunks.at(1);
    if (change == 1) {
        bytes.chop(1);
    } else if (change == 2) {
        bytes.append('x');
    } else if (change == 3) {
        bytes[100] = char(bytes.at(100) ^ 1);
    }
    if (raw) {
        download.arrive(1, bytes);
    } else {
        download.arrive(1, std::nullopt, QString::fromLatin1(bytes.toBase64()));
    }
    QCOMPARE(download.node.transfers.receivedChunks(QStringLiteral("page"), download.info.fileId),
        kept ? QList<qint64> { 1 } : QList<qint64>());
}

ZIROVA_TEST_GUILESS_MAIN(TestAttachmentRequests)
#include "tst_attachmentrequests.moc"
