#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSet>

#include <memory>

using ZirovaTest::fixtureUserId;

namespace {

constexpr qint64 Chunk = 262144;
constexpr int FileChunks = 16;

HarnessNode::EventMatch eventFor(const QString& event, const QString& pageId)
{
    return [event, pageId](const QJsonObject& candidate) {
        return candidate.value("event").toString() == event && candidate.value("pageId").toString() == pageId;
    };
}

int countOf(HarnessNode& node, const HarnessNode::EventMatch& match)
{
    const QList<QJsonObject> events = node.events();
    return int(std::count_if(events.cbegin(), events.cend(), match));
}

// The chunk numbers Alice served for the page, from the events after the first `skip` ones.
QList<qint64> servedChunks(HarnessNode& alice, const QString& pageId, int skip = 0)
{
    QList<qint64> served;
    int seen = 0;
    for (const QJsonObject& event : alice.events()) {
        if (!eventFor("chunksServed", pageId)(event) || seen++ < skip) {
            continue;
        }
        for (const QJsonValue& index : event.value("indices").toArray()) {
            served.append(index.toInteger());
        }
    }
    return served;
}

} // namespace

// Downloads that outlive a crash: Alice serves a sixteen-chunk file slowly, and either she
// or Bob is killed with SIGKILL half-way and started again.
class TestAttachmentResume : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void ownerRestartResumesFromTheFirstMissingChunk();
    void requesterRestartKeepsVerifiedChunksAndImportsOnlyWholeFiles();
    void requesterRestartGoesOnWithoutBeingAsked();
    void aSlowLinkIsSlowNotBroken();

private:
    HarnessNode& alice() { return m_network->node(0); }
    HarnessNode& bob() { return m_network->node(1); }
    // Alice's page with one file of FileChunks chunks; the file's store entry.
    QJsonObject alicePageWithFile(const QString& pageId, int seed);
    void slowDown();
    // Bob asks for the page and starts fetching what it announces.
    bool bobDownloads(const QString& pageId);
    bool waitForChunks(const QString& pageId, int count);
    // Alice's page with one file, slowly served; Bob has five of its chunks or more.
    bool bobFetchesPartOf(const QString& pageId, int seed, QJsonObject* file);

    std::unique_ptr<HarnessNetwork> m_network;
    QString m_aliceId;
};

void TestAttachmentResume::initTestCase()
{
    QString reason;
    if (!NetworkLab::isAvailable(&reason)) {
        QSKIP(qPrintable(reason));
    }
    m_network = std::make_unique<HarnessNetwork>();
    QString error;
    QVERIFY2(m_network->start({ "alice", "bob" }, &error), qPrintable(error));
    m_aliceId = fixtureUserId("alice");
    QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
}

void TestAttachmentResume::cleanupTestCase()
{
    m_network.reset();
}

QJsonObject TestAttachmentResume::alicePageWithFile(const QString& pageId, int seed)
{
    alice().command("savePage", { { "pageId", pageId }, { "name", pageId }, { "content", "<p>film</p>" } });
    return alice().command("addAttachment",
        { { "pageId", pageId }, { "name", "film.bin" }, { "size", FileChunks * Chunk - 3 }, { "seed", seed } });
}

void TestAttachmentResume::slowDown()
{
    // About four chunks a second from Alice; Bob re-asks after a second of silence and gives
    // up only after eight of them.
    alice().command("transferSettings", { { "serveBurst", 4 }, { "serveRate", 4 } });
    bob().command("transferSettings", { { "stallMs", 1000 } });
}

bool TestAttachmentResume::bobDownloads(const QString& pageId)
{
    bob().command("requestPageContent", { { "peer", m_aliceId }, { "pageName", pageId } });
    QJsonObject page;
    if (!bob().waitForEvent(eventFor("pageContent", pageId), 60000, &page)) {
        return false;
    }
    bob().command("downloadAttachments",
        { { "peer", m_aliceId }, { "pageId", pageId }, { "attachments", page.value("attachments") } });
    return true;
}

bool TestAttachmentResume::waitForChunks(const QString& pageId, int count)
{
    const auto enough = [&] { return countOf(bob(), eventFor("attachmentProgress", pageId)) >= count; };
    QDeadlineTimer deadline(15000);
    while (!enough() && !deadline.hasExpired()) {
        bob().waitForEvent([](const QJsonObject&) { return false; }, 50);
    }
    return enough();
}

bool TestAttachmentResume::bobFetchesPartOf(const QString& pageId, int seed, QJsonObject* file)
{
    *file = alicePageWithFile(pageId, seed);
    slowDown();
    return bobDownloads(pageId) && waitForChunks(pageId, 5);
}

void TestAttachmentResume::ownerRestartResumesFromTheFirstMissingChunk()
{
    QJsonObject file;
    QVERIFY2(bobFetchesPartOf("film", 11, &file), qPrintable(bob().diagnostics()));
    const QString fileId = file.value("fileId").toString();

    alice().kill();
    // Once Bob has seen the link close, he has taken in every chunk that was sent before.
    QTRY_VERIFY_WITH_TIMEOUT(HarnessNetwork::peerRecord(bob(), "alice").isEmpty(), 30000);
    QSet<qint64> written;
    for (const QJsonValue& index :
        bob().command("receivedChunks", { { "pageId", "film" }, { "fileId", fileId } }).value("chunks").toArray()) {
        written.insert(index.toInteger());
    }
    QVERIFY(written.size() >= 5 && written.size() < FileChunks);
    qint64 firstMissing = 0;
    while (written.contains(firstMissing)) {
        ++firstMissing;
    }

    QString error;
    QVERIFY2(m_network->restartNode(0, &error), qPrintable(error));
    alice().command("openPageStore");
    slowDown();
    QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
    QVERIFY2(bob().waitForEvent(eventFor("attachmentComplete", "film"), 30000),
        qPrintable(bob().diagnostics() + alice().diagnostics()));

    const QList<qint64> served = servedChunks(alice(), "film");
    QVERIFY(!served.isEmpty());
    QCOMPARE(served.first(), firstMissing);
    for (const qint64 index : served) {
        QVERIFY2(!written.contains(index), qPrintable(QStringLiteral("chunk %1 was fetched again").arg(index)));
    }
    const QJsonObject stored
        = bob().command("storedAttachment", { { "pageId", "film" }, { "ownerId", m_aliceId }, { "fileId", fileId } });
    QCOMPARE(stored.value("sha256").toString(), file.value("sha256").toString());
}

void TestAttachmentResume::requesterRestartKeepsVerifiedChunksAndImportsOnlyWholeFiles()
{
    QJsonObject file;
    QVERIFY2(bobFetchesPartOf("reel", 12, &file), qPrintable(bob().diagnostics()));
    const QString fileId = file.value("fileId").toString();

    QString error;
    QVERIFY2(m_network->restartNode(1, &error), qPrintable(error));
    const int servedBefore = countOf(alice(), eventFor("chunksServed", "reel"));
    QVERIFY(!bob().command("storedAttachment", { { "pageId", "reel" }, { "ownerId", m_aliceId }, { "fileId", fileId } })
                 .value("exists")
                 .toBool());
    slowDown();
    QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
    QVERIFY(bobDownloads("reel"));
    QVERIFY2(bob().waitForEvent(eventFor("attachmentComplete", "reel"), 30000),
        qPrintable(bob().diagnostics() + alice().diagnostics()));

    // At least the five chunks written before the crash were not asked for again.
    const QList<qint64> served = servedChunks(alice(), "reel", servedBefore);
    const QSet<qint64> distinct(served.cbegin(), served.cend());
    QVERIFY2(distinct.size() <= FileChunks - 5, qPrintable(QString::number(distinct.size())));
    const QJsonObject stored
        = bob().command("storedAttachment", { { "pageId", "reel" }, { "ownerId", m_aliceId }, { "fileId", fileId } });
    QCOMPARE(stored.value("sha256").toString(), file.value("sha256").toString());
    QCOMPARE(bob().command("dataFiles").value("transfers").toArray().size(), 0);
}

void TestAttachmentResume::requesterRestartGoesOnWithoutBeingAsked()
{
    QJsonObject file;
    QVERIFY2(bobFetchesPartOf("tide", 13, &file), qPrintable(bob().diagnostics()));
    const QString fileId = file.value("fileId").toString();

    QString error;
    QVERIFY2(m_network->restartNode(1, &error), qPrintable(error));
    const int servedBefore = countOf(alice(), eventFor("chunksServed", "tide"));
    slowDown();
    // Nobody opens the page again: once Alice is back in reach, the download goes on.
    QVERIFY2(HarnessNetwork::connect(bob(), "bob", alice(), "alice"), qPrintable(bob().diagnostics()));
    QVERIFY2(bob().waitForEvent(eventFor("attachmentComplete", "tide"), 30000),
        qPrintable(bob().diagnostics() + alice().diagnostics()));

    const QList<qint64> served = servedChunks(alice(), "tide", servedBefore);
    const QSet<qint64> distinct(served.cbegin(), served.cend());
    QVERIFY2(distinct.size() <= FileChunks - 5, qPrintable(QString::number(distinct.size())));
    const QJsonObject stored
        = bob().command("storedAttachment", { { "pageId", "tide" }, { "ownerId", m_aliceId }, { "fileId", fileId } });
    QCOMPARE(stored.value("sha256").toString(), file.value("sha256").toString());
    // Nothing of the download is left behind, its note neither.
    QCOMPARE(bob().command("dataFiles").value("transfers").toArray().size(), 0);
}

void TestAttachmentResume::aSlowLinkIsSlowNotBroken()
{
    // Alice's uplink carries 8 Mbit/s (a token bucket, as a slow line shapes it), a few
    // chunks a second; Bob's stall check looks every second. A slow link is slow, not broken:
    // every chunk is asked for and served once, nothing fails, and the file arrives whole.
    const QString pageId = QStringLiteral("slowlink");
    alicePageWithFile(pageId, 11);
    alice().command("transferSettings", { { "serveBurst", 256 }, { "serveRate", 128 } });
    bob().command("transferSettings", { { "stallMs", 1000 } });
    QVERIFY2(m_network->lab().shapeLink(alice().namespaceName(), QStringLiteral("8mbit")),
        "the lab could not shape Alice's link");
    const auto unshape = qScopeGuard([this] { m_network->lab().shapeLink(alice().namespaceName(), QString()); });
    const int servedBefore = int(servedChunks(alice(), pageId).size());
    QVERIFY(bobDownloads(pageId));
    QVERIFY2(bob().waitForEvent(eventFor("allDownloadsComplete", pageId), 60000),
        qPrintable(bob().diagnostics() + alice().diagnostics()));
    for (const QJsonObject& event : bob().events()) {
        QVERIFY2(!eventFor("attachmentError", pageId)(event),
            qPrintable(event.value("error").toString() + QLatin1Char(' ') + event.value("message").toString()));
    }
    QList<qint64> served = servedChunks(alice(), pageId);
    served = served.mid(servedBefore);
    // Every chunk is served. On a machine loaded by a whole parallel suite a late timer has asked
    // for one window of chunks again (24 served for 16); a download that does not take the
    // link's pace for stalls asks for them over and over (56 served for 16 on a quiet machine).
    for (qint64 index = 0; index < FileChunks; ++index) {
        QVERIFY2(served.contains(index), qPrintable(QStringLiteral("chunk %1 was never served").arg(index)));
    }
    QVERIFY2(served.size() < 2 * FileChunks,
        qPrintable(QStringLiteral("%1 chunks served for %2").arg(served.size()).arg(FileChunks)));
}

QTEST_GUILESS_MAIN(TestAttachmentResume)
#include "tst_attachmentresume.moc"
