/*
 * Tests the attachment store against a real temporary folder: adding, importing, looking up and
 * removing files, the JSON list kept beside the copies, and the painted video placeholder. init()
 * gives each run a new store in a subfolder of m_directory, and source() writes the input files
 * into a sibling folder, so the store's copies can be told from what they were made of. Most tests
 * check a result both through the store's own lookups and by reading the disk. Removals in the
 * background finish through the event loop, so their test waits with QTRY_COMPARE before it looks
 * at signals.
 */
#include "content/pageattachmentmanager.h"
#include "content/pagewritequeue.h"

#include "zirovatest.h"

#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestPageAttachmentManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void addedFilesAreNamedByIdAndExtension_data();
    void addedFilesAreNamedByIdAndExtension();
    void metadataIsOneSortedLine();
    void importReplacesAndIgnoresPeerFileNames();
    void checksumsOfTheStoredCopyAreRecorded();
    void removalsAndLookups();
    void failedMetadataWriteLeavesNothing();
    void removalsInTheBackgroundReportWhenTheListIsWritten();
    void hostileIdsAreRefused_data();
    void hostileIdsAreRefused();
    void videoPlaceholderIsPainted();

private:
    // Writes a file below "sources" and returns its full path. The default bytes are for tests to
    // which the contents do not matter.
    QString source(const QString& name, const QByteArray& bytes = "data");

    // Declared before the store, so that even without cleanup() the store is destroyed first and
    // the folder after it.
    std::unique_ptr<QTemporaryDir> m_directory;
    // The store's root lies one level below m_directory. A name that climbs out of the store by a
    // few levels thus still lands inside the temporary folder, where the tests can look for it.
    QString m_root;
    std::unique_ptr<PageAttachmentManager> m_store;
};

// Qt Test runs this before every test function and again for every data row, so no row sees
// attachments left by another.
void TestPageAttachmentManager::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    m_root = m_directory->path() + QStringLiteral("/store");
    QVERIFY(QDir().mkpath(m_root));
    m_store = std::make_unique<PageAttachmentManager>();
    m_store->setDataDirectory(m_root);
}

void TestPageAttachmentManager::cleanup()
{
    // The store goes first; destroying the QTemporaryDir deletes the whole tree the store works
    // in.
    m_store.reset();
    m_directory.reset();
}

QString TestPageAttachmentManager::source(const QString& name, const QByteArray& bytes)
{
    const QString path = m_directory->path() + QStringLiteral("/sources/") + name;
    // Makes the "sources" folder on first use, along with any folders that are part of the name.
    QDir().mkpath(QFileInfo(path).path());
    ZirovaTest::writeFileBytes(path, bytes);
    return path;
}

void TestPageAttachmentManager::addedFilesAreNamedByIdAndExtension_data()
{
    QTest::addColumn<QString>("name");
    // What must follow the file id in the stored name. An empty suffix means the copy is named by
    // the id alone.
    QTest::addColumn<QString>("storedSuffix");
    QTest::newRow("extension keeps its case") << "clip.MP4"
                                              << ".MP4";
    QTest::newRow("only the last extension") << "a.tar.gz"
                                             << ".gz";
    QTest::newRow("no extension") << "README"
                                  << "";
    // The sixteen letters after the dot are too many to be kept as an extension, so they are
    // dropped whole and not shortened.
    QTest::newRow("extension too long") << "x.averyverylongext"
                                        << "";
    QTest::newRow("extension with odd characters") << "x.p-g"
                                                   << "";
}

void TestPageAttachmentManager::addedFilesAreNamedByIdAndExtension()
{
    QFETCH(QString, name);
    QFETCH(QString, storedSuffix);
    QSignalSpy added(m_store.get(), &PageAttachmentManager::attachmentAdded);
    const QString path = source(name, "payload");
    const QString fileId = m_store->addAttachment(QStringLiteral("page"), path);
    // The anchors matter: the id is the whole stem of the stored file name, so nothing may stand
    // before or after the two groups of digits. An empty id, which is how addAttachment() reports
    // failure, does not match either.
    static const QRegularExpression idPattern(QStringLiteral("^att_\\d{13}_\\d{6}$"));
    QVERIFY2(idPattern.match(fileId).hasMatch(), qPrintable(fileId));
    QCOMPARE(added.size(), 1);
    const QJsonObject info = m_store->getAttachmentInfo(QStringLiteral("page"), fileId);
    QCOMPARE(info.value("fileName").toString(), name);
    // The stored name is built from the id, while the name the user knows survives only in
    // "fileName". For clip.MP4 that gives the id followed by ".MP4".
    QCOMPARE(info.value("destFile").toString(), fileId + storedSuffix);
    // "payload" has 7 bytes.
    QCOMPARE(info.value("sizeBytes").toInteger(), 7);
    QCOMPARE(info.value("type").toString(),
        info.value("mimeType").toString().startsWith(QLatin1String("video/")) ? QStringLiteral("video")
                                                                              : QStringLiteral("file"));
    // A trailing Z marks the time as UTC in ISO 8601.
    QVERIFY(info.value("addedAt").toString().endsWith(u'Z'));
    QCOMPARE(
        ZirovaTest::readFileBytes(m_store->getAttachmentPath(QStringLiteral("page"), fileId)), "payload");
    // Adding copies the file, so the user's original has to stay where it was.
    QVERIFY(QFile::exists(path));
}

void TestPageAttachmentManager::metadataIsOneSortedLine()
{
    const QString first = m_store->addAttachment(QStringLiteral("page"), source(QStringLiteral("a.png")));
    const QString second = m_store->addAttachment(QStringLiteral("page"), source(QStringLiteral("b.pdf")));
    QVERIFY(!first.isEmpty() && !second.isEmpty() && first != second);
    // Read from disk, not through the store, to pin down the file's layout: one line without a
    // line feed, which the check below relies on.
    const QByteArray file
        = ZirovaTest::readFileBytes(m_root + QStringLiteral("/attachments/page/attachments.json"));
    QVERIFY(!file.contains('\n'));
    const QJsonArray stored = QJsonDocument::fromJson(file).array();
    QCOMPARE(stored, m_store->getAttachments(QStringLiteral("page")));
    QCOMPARE(stored.size(), 2);
    // The ids have digit groups of fixed width, so comparing them as strings orders them as their
    // numbers would.
    QVERIFY(stored.at(0).toObject().value("fileId").toString()
        < stored.at(1).toObject().value("fileId").toString());

    // A second manager on the same folder has only the file to go by, which shows that the list
    // survives a restart.
    PageAttachmentManager reopened;
    reopened.setDataDirectory(m_root);
    QCOMPARE(reopened.getAttachments(QStringLiteral("page")), stored);
}

void TestPageAttachmentManager::importReplacesAndIgnoresPeerFileNames()
{
    const QString fileId = QStringLiteral("att_1700000000000_000042");
    // Everything here comes from a peer. From the page's folder the "destFile" climbs three
    // levels, past page, attachments and store, and would end at .bashrc directly in m_directory,
    // which is where the test looks for it.
    const QJsonObject metadata { { "fileName", "movie.webm" }, { "destFile", "../../../.bashrc" },
        { "mimeType", "video/webm" }, { "sizeBytes", 3 }, { "type", "image" } };
    QVERIFY(
        m_store->importAttachment(QStringLiteral("page"), fileId, source(fileId + ".webm", "one"), metadata));
    QVERIFY(!QFile::exists(m_directory->path() + QStringLiteral("/.bashrc")));
    const QJsonObject info = m_store->getAttachmentInfo(QStringLiteral("page"), fileId);
    QCOMPARE(info.value("destFile").toString(), fileId + QStringLiteral(".webm"));
    // The peer's "type" is kept as given even though the MIME type says video; only the file name
    // is replaced by one made here.
    QCOMPARE(info.value("type").toString(), QStringLiteral("image"));

    // The same id again, from a source without an extension. The stored extension follows the
    // source file and not "fileName", so the second copy gets a different name from the first.
    QVERIFY(m_store->importAttachment(QStringLiteral("page"), fileId, source(fileId, "two"), metadata));
    QCOMPARE(m_store->getAttachments(QStringLiteral("page")).size(), 1);
    QCOMPARE(ZirovaTest::readFileBytes(m_store->getAttachmentPath(QStringLiteral("page"), fileId)), "two");
    // Since the names differ, the second copy does not overwrite the first. The import has to
    // delete the old .webm copy itself, or it would stay behind with no entry in the list.
    QVERIFY(!QFile::exists(m_root + QStringLiteral("/attachments/page/") + fileId + QStringLiteral(".webm")));
    // A source that does not exist makes the import fail.
    QVERIFY(!m_store->importAttachment(
        QStringLiteral("page"), fileId, m_root + QStringLiteral("/none"), metadata));
}

void TestPageAttachmentManager::checksumsOfTheStoredCopyAreRecorded()
{
    const auto sha = [](const QByteArray& bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };
    // 524289 bytes: two full chunks of 262144 bytes and a third chunk of a single byte, so the
    // case of a short last chunk is covered.
    QByteArray bytes(2 * 262144 + 1, 'a');
    // Changes the first byte of the second chunk, and the next line the only byte of the third.
    // The three chunks then have different digests, and a wrong offset or order shows up.
    bytes[262144] = 'b';
    bytes[2 * 262144] = 'c';
    const QString added = m_store->addAttachment(QStringLiteral("page"), source(QStringLiteral("v.bin"), bytes));
    const QJsonObject info = m_store->getAttachmentInfo(QStringLiteral("page"), added);
    QCOMPARE(info.value("sha256").toString(), sha(bytes));
    QCOMPARE(info.value("chunkSha256").toArray(),
        (QJsonArray { sha(bytes.left(262144)), sha(bytes.mid(262144, 262144)), sha("c") }));

    // An import records what was stored, not what the caller claims.
    const QJsonObject claimed { { "fileName", "e.txt" }, { "sha256", sha("forged") },
        { "chunkSha256", QJsonArray { sha("forged") } } };
    // The id needs no att_ form here; a caller may import under any id that is fit to be a file
    // name.
    QVERIFY(m_store->importAttachment(QStringLiteral("page"), QStringLiteral("empty"),
        source(QStringLiteral("e.txt"), QByteArray()), claimed));
    const QJsonObject empty = m_store->getAttachmentInfo(QStringLiteral("page"), QStringLiteral("empty"));
    // An empty file still has a digest, that of no bytes, but it has no chunks, so the chunk list
    // is an empty array and not a list with one digest.
    QCOMPARE(empty.value("sha256").toString(), sha(QByteArray()));
    QCOMPARE(empty.value("chunkSha256").toArray(), QJsonArray());

    // A verified import takes the checked digests as given and moves the file in.
    const QString downloaded = source(QStringLiteral("d.bin"), bytes);
    // Uses the chunk digests recorded for the first attachment, which holds the same bytes.
    const QJsonObject checked { { "fileName", "d.bin" }, { "sha256", sha(bytes) },
        { "chunkSha256", info.value("chunkSha256") } };
    QVERIFY(m_store->importVerifiedAttachment(QStringLiteral("page"), QStringLiteral("moved"), downloaded, checked));
    // The verified import takes the file over, unlike addAttachment(), which leaves its source in
    // place.
    QVERIFY(!QFileInfo::exists(downloaded));
    QCOMPARE(ZirovaTest::readFileBytes(m_store->getAttachmentPath(QStringLiteral("page"), QStringLiteral("moved"))),
        bytes);
    const QJsonObject moved = m_store->getAttachmentInfo(QStringLiteral("page"), QStringLiteral("moved"));
    QCOMPARE(moved.value("sha256").toString(), sha(bytes));
    QCOMPARE(moved.value("chunkSha256").toArray(), info.value("chunkSha256").toArray());
}

void TestPageAttachmentManager::removalsAndLookups()
{
    QSignalSpy removed(m_store.get(), &PageAttachmentManager::attachmentRemoved);
    const QString fileId = m_store->addAttachment(QStringLiteral("page"), source(QStringLiteral("a.png")));
    // An unknown id is refused and sends no signal; the single signal counted further down belongs
    // to the real removal.
    QVERIFY(!m_store->removeAttachment(QStringLiteral("page"), QStringLiteral("att_unknown")));
    QCOMPARE(m_store->findAttachmentPageId(fileId), QStringLiteral("page"));
    QCOMPARE(m_store->getAttachmentPathAnyPage(fileId),
        m_store->getAttachmentPath(QStringLiteral("page"), fileId));
    QVERIFY(m_store->getAttachmentPathAnyPage(QString()).isEmpty());

    const QString path = m_store->getAttachmentPath(QStringLiteral("page"), fileId);
    QVERIFY(QFile::remove(path));
    // The path is answered from the list alone and stays the same after the copy is gone.
    // attachmentExists() also looks at the disk, so callers that need the file must ask that one.
    QCOMPARE(m_store->getAttachmentPath(QStringLiteral("page"), fileId), path);
    QVERIFY(!m_store->attachmentExists(QStringLiteral("page"), fileId));

    // An entry whose copy has already vanished can still be removed; otherwise it could not be got
    // out of the list.
    QVERIFY(m_store->removeAttachment(QStringLiteral("page"), fileId));
    QCOMPARE(removed.size(), 1);
    // Removing the last attachment leaves a list file with an empty array, while
    // removeAllAttachments() below takes away the whole folder.
    QCOMPARE(ZirovaTest::readFileBytes(m_root + QStringLiteral("/attachments/page/attachments.json")), "[]");

    m_store->addAttachment(QStringLiteral("page"), source(QStringLiteral("b.png")));
    QVERIFY(m_store->removeAllAttachments(QStringLiteral("page")));
    QVERIFY(!QDir(m_root + QStringLiteral("/attachments/page")).exists());
    QVERIFY(m_store->getAttachments(QStringLiteral("page")).isEmpty());
}

void TestPageAttachmentManager::failedMetadataWriteLeavesNothing()
{
    // A folder in the place of attachments.json makes writing the list fail after the page's
    // folder is already there.
    QVERIFY(QDir().mkpath(m_root + QStringLiteral("/attachments/page/attachments.json")));
    QSignalSpy added(m_store.get(), &PageAttachmentManager::attachmentAdded);
    QVERIFY(m_store->addAttachment(QStringLiteral("page"), source(QStringLiteral("a.png"))).isEmpty());
    QCOMPARE(added.size(), 0);
    QVERIFY(m_store->getAttachments(QStringLiteral("page")).isEmpty());
    // QDir::Files leaves out the folder that blocks the list, so anything found here is a copy or
    // a temporary file left behind by the failed add.
    const QStringList files = QDir(m_root + QStringLiteral("/attachments/page")).entryList(QDir::Files);
    QVERIFY2(files.isEmpty(), qPrintable(files.join(u',')));
}

void TestPageAttachmentManager::removalsInTheBackgroundReportWhenTheListIsWritten()
{
    const QString page = QStringLiteral("page");
    const QString list = m_root + QStringLiteral("/attachments/page/attachments.json");
    const QString first = m_store->addAttachment(page, source(QStringLiteral("a.png")));
    const QString second = m_store->addAttachment(page, source(QStringLiteral("b.png")));
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    // Looked up before the removal, because afterwards the list no longer has an entry that leads
    // to the copy.
    const QString firstCopy = m_store->getAttachmentPath(page, first);
    const QByteArray listBefore = ZirovaTest::readFileBytes(list);
    QSignalSpy removed(m_store.get(), &PageAttachmentManager::attachmentRemoved);
    QSignalSpy notRemoved(m_store.get(), &PageAttachmentManager::attachmentNotRemoved);
    // An id that is not listed is refused at once by the return value. True only means that the
    // removal was taken on; its outcome comes later as one of the two signals.
    QVERIFY(!m_store->removeAttachmentInBackground(page, QStringLiteral("att_unknown")));

    // The disk refuses the list: reported, and the attachment, its copy and the list stay.
    m_store->listWrites()->setStepCheck(
        [](DurableFileBatch::Step step, const QString&) { return step != DurableFileBatch::Step::Flush; });
    QVERIFY(m_store->removeAttachmentInBackground(page, first));
    QTRY_COMPARE(notRemoved.size(), 1);
    QCOMPARE(notRemoved.first().at(1).toString(), first);
    QCOMPARE(removed.size(), 0);
    QCOMPARE(ZirovaTest::readFileBytes(list), listBefore);
    QVERIFY(QFileInfo::exists(firstCopy));
    QCOMPARE(m_store->getAttachments(page).size(), 2);

    // Written: gone from the listing at once, its copy only once the list without it is durable,
    // and a list written at once afterwards lands after it.
    m_store->listWrites()->setStepCheck({});
    QVERIFY(m_store->removeAttachmentInBackground(page, first));
    QCOMPARE(m_store->getAttachments(page).size(), 1);
    // This write has to wait for the queued one. The queued list still holds the second
    // attachment, so if it landed last it would bring that entry back; read straight afterwards,
    // the file is "[]".
    QVERIFY(m_store->removeAttachment(page, second));
    QCOMPARE(ZirovaTest::readFileBytes(list), "[]");
    QTRY_COMPARE(removed.size(), 2);
    // The direct removal signals while it is called and comes first. The background one is
    // reported through the event loop, so its signal has index 1.
    QCOMPARE(removed.at(1).at(1).toString(), first);
    QVERIFY(!QFileInfo::exists(firstCopy));
    // Still the one refusal from the first half.
    QCOMPARE(notRemoved.size(), 1);
}

void TestPageAttachmentManager::hostileIdsAreRefused_data()
{
    QTest::addColumn<QString>("id");
    // Joined to the attachments folder, ".." would name the store's root and "." the folder that
    // holds all pages.
    QTest::newRow("parent") << "..";
    QTest::newRow("dot") << ".";
    QTest::newRow("path") << "../../outside";
    QTest::newRow("absolute") << "/etc";
    QTest::newRow("backslash") << "a\\b";
    QTest::newRow("empty") << "";
    QTest::newRow("blank") << " ";
}

void TestPageAttachmentManager::hostileIdsAreRefused()
{
    QFETCH(QString, id);
    // A real attachment, so that calls with a bad page id are refused for that id and not because
    // the file id is unknown.
    const QString kept = m_store->addAttachment(QStringLiteral("page"), source(QStringLiteral("a.png")));
    QVERIFY(!kept.isEmpty());
    const QString file = source(QStringLiteral("b.png"));
    // Taken after the sources are written and over all of m_directory, not just the store:
    // "../../outside" as a page id would end up beside the store, and that must show as a
    // difference too.
    const QMap<QString, QByteArray> before = ZirovaTest::treeSnapshot(m_directory->path());

    QVERIFY(m_store->addAttachment(id, file).isEmpty());
    QVERIFY(!m_store->importAttachment(id, QStringLiteral("att_1_000001"), file, QJsonObject()));
    QVERIFY(!m_store->importAttachment(QStringLiteral("page"), id, file, QJsonObject()));
    QVERIFY(!m_store->removeAttachment(id, kept));
    QVERIFY(!m_store->removeAllAttachments(id));
    QVERIFY(m_store->getAttachments(id).isEmpty());
    QVERIFY(m_store->getAttachmentPath(id, kept).isEmpty());
    QVERIFY(!m_store->attachmentExists(QStringLiteral("page"), id));

    QCOMPARE(ZirovaTest::treeSnapshot(m_directory->path()), before);
}

void TestPageAttachmentManager::videoPlaceholderIsPainted()
{
    const QImage image = PageAttachmentManager::generateVideoThumbnail(QStringLiteral("clip.mp4"), 320, 180);
    QCOMPARE(image.size(), QSize(320, 180));
    // qGray() gives 0 for black up to 255 for white. The middle of the 320 by 180 picture is (160,
    // 90), so the first point below lies 30 pixels to its left.
    const auto brightness = [&image](int x, int y) { return qGray(image.pixel(x, y)); };
    QVERIFY(brightness(130, 90) > 150); // inside the circle, beside the play symbol
    QVERIFY(brightness(160, 90) < 60); // the play symbol
    QVERIFY(brightness(100, 30) < 40); // the dimmed frame
    // Strong red with little green: the point lies on a reddish badge near the left edge.
    const QRgb badge = image.pixel(8, 20);
    QVERIFY(qRed(badge) > 150 && qGreen(badge) < 110);
}

ZIROVA_TEST_MAIN_IMPL(TestPageAttachmentManager, QGuiApplication)
#include "tst_pageattachmentmanager.moc"
