#include "content/attachmenttransfermanager.h"
#include "content/pageattachmentmanager.h"
#include "memorypagenetwork.h"
#include "network/peermessage.h"
#include "zirovatest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 Chunk = AttachmentTransferManager::ChunkSize;
constexpr int FileChunks = 80;

// Keeps who was sent which chunk, without the chunk's bytes.
class ChunkRecorder : public RecordingPageTransport
{
public:
    bool sendToPeerWithData(const QString& peerId, QJsonObject message, const QByteArray&) override
    {
        sent.append({ peerId, message });
        return true;
    }
};

// An owner with one page of one 80-chunk file that it serves to anybody who asks.
struct Owner
{
    Owner()
    {
        files.setDataDirectory(directory.filePath(QStringLiteral("store")));
        transfers.setTransport(&transport);
        transfers.setAttachmentManager(&files);
        QFile source(directory.filePath(QStringLiteral("film.bin")));
        if (!source.open(QIODevice::WriteOnly) || !source.resize(FileChunks * Chunk)) {
            qFatal("The test file could not be written");
        }
        source.close();
        fileId = files.addAttachment(QStringLiteral("page"), source.fileName());
        transfers.setServingCheck([](const QString& pageId, const QString&, const QString&) {
            return pageId == QLatin1String("page") ? pageId : QString();
        });
    }

    // A request from peer for these chunks of the file.
    void ask(const QString& peer, const QList<int>& indices)
    {
        PeerMessage message;
        message.type = QStringLiteral("attachment_chunk_request");
        message.peerKey = peer;
        message.verifiedUserId = peer;
        QJsonArray wanted;
        for (const int index : indices) {
            wanted.append(index);
        }
        message.body = QJsonObject { { "type", message.type }, { "pageId", "page" }, { "fileId", fileId },
            { "requestId", 1 }, { "chunkIndices", wanted }, { "senderId", peer } };
        transfers.handleChunkRequest(message);
    }

    // The chunk numbers sent to peer so far, in the order sent.
    QList<int> sentTo(const QString& peer) const
    {
        QList<int> sent;
        for (const auto& [to, message] : transport.sent) {
            if (to == peer) {
                sent.append(message.value(QStringLiteral("chunkIndex")).toInt());
            }
        }
        return sent;
    }

    QTemporaryDir directory;
    ChunkRecorder transport;
    PageAttachmentManager files;
    AttachmentTransferManager transfers;
    QString fileId;
};

QList<int> range(int from, int to)
{
    QList<int> numbers;
    for (int number = from; number < to; ++number) {
        numbers.append(number);
    }
    return numbers;
}

} // namespace

// How an owner serves the chunks peers ask for: no faster than each connection's allowance,
// the chunks beyond it served as the allowance comes back (not dropped for the requester to
// ask again after a stall), and only as many waiting as the bounds allow.
class TestAttachmentServing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chunksBeyondTheAllowanceWaitTheirTurn();
    void waitingChunksAreBounded();
};

void TestAttachmentServing::chunksBeyondTheAllowanceWaitTheirTurn()
{
    Owner owner;
    // A burst of four, then twenty a second.
    owner.transfers.setServeRate(4, 20);
    QElapsedTimer clock;
    clock.start();
    owner.ask(QStringLiteral("bob"), range(0, 8));
    owner.ask(QStringLiteral("bob"), range(8, 16));
    QCOMPARE(owner.sentTo(QStringLiteral("bob")), range(0, 4));
    // Another connection has an allowance of its own.
    owner.ask(QStringLiteral("carol"), range(0, 2));
    QCOMPARE(owner.sentTo(QStringLiteral("carol")), range(0, 2));

    // The rest comes, in the order asked, no faster than the allowance refills.
    QTRY_COMPARE_WITH_TIMEOUT(owner.sentTo(QStringLiteral("bob")), range(0, 16), 20000);
    QVERIFY2(clock.elapsed() >= (16 - 4 - 1) * 1000 / 20,
        qPrintable(QStringLiteral("twelve chunks beyond the burst in %1 ms").arg(clock.elapsed())));
    // Asked for once, each is sent once.
    QTest::qWait(200);
    QCOMPARE(owner.sentTo(QStringLiteral("bob")), range(0, 16));
}

void TestAttachmentServing::waitingChunksAreBounded()
{
    constexpr int PerConnection = AttachmentTransferManager::MaxWaitingChunksPerConnection;
    Owner owner;
    // One chunk at once, then nothing for a long while: whatever else is asked waits.
    owner.transfers.setServeRate(1, 1);
    // Connections ask for more than may wait for each, until the line of all of them is full;
    // the chunks asked twice wait once.
    const int filling = AttachmentTransferManager::MaxWaitingChunks / PerConnection;
    for (int connection = 0; connection <= filling; ++connection) {
        const QString peer = QStringLiteral("peer%1").arg(connection);
        for (int request = 0; request < PerConnection / 8 + 2; ++request) {
            owner.ask(peer, range(request * 8, request * 8 + 8));
        }
        owner.ask(peer, range(8, 16));
        QCOMPARE(owner.sentTo(peer), QList<int> { 0 });
    }
    // Then the allowance is plenty: what waited is served, and only that.
    owner.transfers.setServeRate(PerConnection, 1000);
    const QString first = QStringLiteral("peer0");
    QTRY_COMPARE_WITH_TIMEOUT(owner.sentTo(first), range(0, PerConnection + 1), 10000);
    QTest::qWait(300);
    int waited = 0;
    for (int connection = 0; connection <= filling; ++connection) {
        const QList<int> sent = owner.sentTo(QStringLiteral("peer%1").arg(connection));
        QCOMPARE(sent, range(0, int(sent.size())));
        waited += int(sent.size()) - 1;
    }
    QCOMPARE(waited, AttachmentTransferManager::MaxWaitingChunks);
    QCOMPARE(owner.sentTo(QStringLiteral("peer%1").arg(filling)), QList<int> { 0 });
}

ZIROVA_TEST_GUILESS_MAIN(TestAttachmentServing)
#include "tst_attachmentserving.moc"
