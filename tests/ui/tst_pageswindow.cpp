/*
 * Drives a real PagesWindow as Bob: creates, edits, saves, exports, imports and deletes his pages,
 * and opens pages that Alice shares. init() builds a node for each of them on m_network, and
 * openWindow() ties the window to Bob's. Boxes take their answers from m_prompts, which also
 * records what was shown. A shared page travels from a share code through a request to Alice's
 * node and back to Bob's receiver, then through the safety check into a dialog. Writes and file
 * transfers finish later than the call that starts them, so those results are waited for.
 */
#include "ui/pages/pageswindow.h"
#include "ui/pages/richtexteditor.h"
#include "ui/content/attachmentdownloadwidget.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/content/pagetextbrowser.h"
#include "ui/content/videoplayerwidget.h"

#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"
#include "content/contentmanager.h"
#include "content/followmanager.h"
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "content/pageattachmentmanager.h"
#include "content/pagemessages.h"
#include "content/pagesharehelper.h"
#include "ledgertestfixture.h"
#include "memorypagenetwork.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "scriptedpageprompts.h"
#include "ui/pages/pagepermissionsdialog.h"
#include "ui_pageswindow.h"
#include "zirovatest.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// These ids also name the folders below the temporary directory and the nodes on the network.
// Mallory gets no node and appears only as the sender of a forged answer.
const QString Alice = QStringLiteral("alice");
const QString Bob = QStringLiteral("bob");
const QString Mallory = QStringLiteral("mallory");

// One user's side of the network. Members are destroyed from the last to the first, so the
// messages and transfers, which hold plain pointers to the objects above them, go before those
// objects.
struct Node
{
    std::unique_ptr<ContentManager> content;
    std::unique_ptr<MemoryPageTransport> transport;
    std::unique_ptr<PageAttachmentManager> attachments;
    std::unique_ptr<AttachmentTransferManager> transfers;
    std::unique_ptr<PageMessages> messages;
};


} // namespace

// The pages window over real page stores in temporary folders, its boxes answered from a
// script; for sharing, two or three nodes exchange real page messages in memory.
class TestPagesWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void newPagesOpenWithTheirNameAsText();
    void autoSaveWritesThePageAfterAPause();
    void editsSurviveSwitchingClosingAndQuitting();
    void failedSavesAreNotReportedAsSaved();
    void deletingAPageRemovesItsAttachments();
    void exportThenImportAddsACopy();
    void hostileImportsAreRefusedWithReasons_data();
    void hostileImportsAreRefusedWithReasons();
    void permissionsAreEnforcedByTheStore();
    void previewShowsTheUnsavedPageAsText();
    void sharedPagesOpenFromTheirOwnerOnly();
    void sharedPageFilesArriveInTheViewer();
    void aRefusedFavouriteIsToldAndNotShown();
    void pagesNotKeptSayWhyInTheirWindow_data();
    void pagesNotKeptSayWhyInTheirWindow();
    void unansweredRequestsTimeOut();
    void theSafetyCheckFailsClosed();
    void ownLinksSelectTheOwnPage();
    void theUsersSafetyProfileDecides();

private:
    Node* addNode(const QString& userId);
    void openWindow();
    // Alice's page "Film": a video between two lines, its file the first of files (name,
    // bytes), the others attached too. The video's id, or empty when the page was not saved.
    QString saveFilmOnAlice(const QList<QPair<QString, QByteArray>>& files);
    QString pageFile(const QString& pageId) const;
    void typeIntoEditor(const QString& text);

    std::unique_ptr<QTemporaryDir> m_directory;
    // Held by pointer, so a Node keeps its address when the vector grows. The map below and the
    // network point at these nodes.
    std::vector<std::unique_ptr<Node>> m_nodes;
    MemoryPageNetwork m_network;
    // Owns nothing, so it is cleared whenever m_nodes is.
    QMap<QString, Node*> m_nodesByUser;
    PageAttachmentManager* m_attachments = nullptr; // Bob's store
    // Holds plain pointers into Bob's node and to m_prompts, which is why cleanup() destroys it
    // first.
    std::unique_ptr<PagesWindow> m_window;
    ScriptedPagePrompts m_prompts;
};

// Builds a user's objects from the bottom up, as each needs the ones before it, then registers
// them with the network. The returned pointer stays valid until cleanup() clears m_nodes.
Node* TestPagesWindow::addNode(const QString& userId)
{
    auto node = std::make_unique<Node>();
    node->content = std::make_unique<ContentManager>();
    node->content->setSaveLocation(m_directory->path() + QLatin1Char('/') + userId);
    node->content->setCurrentUserId(userId);
    node->transport = std::make_unique<MemoryPageTransport>(&m_network, userId);
    node->attachments = std::make_unique<PageAttachmentManager>();
    // Pages and attachments share the user's folder, for example bob below the temporary
    // directory. Transfers in progress lie outside it, in transfers-bob.
    node->attachments->setDataDirectory(node->content->getSaveLocation());
    node->transfers = std::make_unique<AttachmentTransferManager>();
    node->transfers->setAttachmentManager(node->attachments.get());
    node->transfers->setTransport(node->transport.get());
    node->transfers->setTransferDirectory(m_directory->path() + QStringLiteral("/transfers-") + userId);
    node->messages = std::make_unique<PageMessages>(
        node->transport.get(), node->content.get(), nullptr, node->transfers.get());
    m_network.addNode(userId, node->messages.get());
    m_network.addTransferManager(userId, node->transfers.get());
    // The plain pointer has to be taken before the move below, which leaves node empty.
    m_nodesByUser.insert(userId, node.get());
    m_nodes.push_back(std::move(node));
    return m_nodes.back().get();
}

void TestPagesWindow::initTestCase()
{
    // Shared pages' videos play through Qt's FFmpeg media backend.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

void TestPagesWindow::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    // Fresh prompts, so answers left over from one test and the boxes it recorded do not reach the
    // next.
    m_prompts = ScriptedPagePrompts();
    m_network = MemoryPageNetwork();
    m_nodesByUser.clear();
    addNode(Alice);
    Node* bob = addNode(Bob);
    m_attachments = bob->attachments.get();
    // Comes last, because the window is wired to Bob's node and to m_attachments.
    openWindow();
}

// Also called in the middle of a test to replace the window. The new one starts without a safety
// check, and shared pages are refused until one is set.
void TestPagesWindow::openWindow()
{
    Node* bob = m_nodesByUser.value(Bob);
    // Destroys the old window before the new one is built. The assignment alone would do it the
    // other way round, with two windows on the same store for a moment.
    m_window.reset();
    m_window = std::make_unique<PagesWindow>(bob->content.get());
    m_window->setPrompts(&m_prompts);
    m_window->setAttachmentManager(m_attachments);
    m_window->setAttachmentTransferManager(bob->transfers.get());
    m_window->setPageMessages(bob->messages.get(), bob->transport.get());
    // Short, so the test of an unanswered request does not wait long.
    m_window->setSharedPageTimeoutMs(300);
    m_window->show();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

// The window goes first, since destroying it can still write an edited page through Bob's node.
// The folder goes last, once nothing is left that writes into it.
void TestPagesWindow::cleanup()
{
    m_window.reset();
    m_attachments = nullptr;
    m_nodes.clear();
    m_network = MemoryPageNetwork();
    m_nodesByUser.clear();
    m_directory.reset();
}

// The files are attached before the page is saved, because the HTML needs the video's id and the
// page stores the list of attachments.
QString TestPagesWindow::saveFilmOnAlice(const QList<QPair<QString, QByteArray>>& files)
{
    Node* alice = m_nodesByUser.value(Alice);
    QString videoId;
    for (const auto& [name, bytes] : files) {
        QFile source(m_directory->filePath(name));
        // The number of bytes written is compared with the size, so an empty file passes with 0
        // and 0.
        if (!source.open(QIODevice::WriteOnly) || source.write(bytes) != bytes.size()) {
            return QString();
        }
        // Closed so the buffered bytes are on the disk before the store copies the file.
        source.close();
        const QString fileId = alice->attachments->addAttachment(QStringLiteral("film"), source.fileName());
        if (fileId.isEmpty()) {
            return QString();
        }
        // The first id is kept, and later files leave it unchanged.
        videoId = videoId.isEmpty() ? fileId : videoId;
    }
    const bool saved = alice->content->saveUserPage(QStringLiteral("film"), QStringLiteral("Film"),
        QStringLiteral("<p>Before</p><img src=\"zirova-video://%1\"><p>After</p>").arg(videoId),
        QStringLiteral("html"), alice->attachments->getAttachments(QStringLiteral("film")));
    return saved ? videoId : QString();
}

QString TestPagesWindow::pageFile(const QString& pageId) const
{
    return m_nodesByUser.value(Bob)->content->getPageFilePath(Bob, pageId);
}

// Sends real key events to the end of the text, so the editor treats them as the user's typing and
// marks the page as edited.
void TestPagesWindow::typeIntoEditor(const QString& text)
{
    QTextEdit* area = m_window->editor()->getCurrentEditor();
    area->setFocus();
    area->moveCursor(QTextCursor::End);
    QTest::keyClicks(area, text);
}

// ---- own pages ----

void TestPagesWindow::newPagesOpenWithTheirNameAsText()
{
    QSignalSpy changed(m_window.get(), &PagesWindow::pageChanged);
    // Boxes take these answers in order. With none left a box counts as cancelled, which the
    // second createNewPage() relies on.
    m_prompts.answers = { QStringLiteral("A<b>&c") };
    m_window->createNewPage();
    const QString pageId = m_window->currentPageId();
    QVERIFY(pageId.startsWith(QStringLiteral("page_")));
    QCOMPARE(changed.count(), 1);
    const QJsonObject stored = m_nodesByUser.value(Bob)->content->loadUserPageData(pageId);
    QCOMPARE(stored.value(QStringLiteral("name")).toString(), QStringLiteral("A<b>&c"));
    // The name is stored as typed, but in the page it becomes a heading and has to be escaped:
    // A<b>&c turns into A&lt;b&gt;&amp;c. The editor then shows it as plain text again.
    QVERIFY(stored.value(QStringLiteral("content"))
                .toString()
                .startsWith(QStringLiteral("<h1>A&lt;b&gt;&amp;c</h1>")));
    QCOMPARE(m_window->editor()->blockPlainTexts().first(), QStringLiteral("A<b>&c"));
    QCOMPARE(m_window->form()->editorLabel->text(), QStringLiteral("Editing: A<b>&c"));
    // The heading put in by the window itself does not count as an edit.
    QVERIFY(!m_window->editor()->isModified());

    // Cancel creates nothing.
    m_window->createNewPage();
    QCOMPARE(m_window->form()->pageList->count(), 1);
}

void TestPagesWindow::autoSaveWritesThePageAfterAPause()
{
    m_prompts.answers = { QStringLiteral("Diary") };
    m_window->createNewPage();
    const QString file = pageFile(m_window->currentPageId());
    // Compared again right after typing, to show that the keys alone write nothing.
    const QByteArray before = ZirovaTest::readFileBytes(file);
    typeIntoEditor(QStringLiteral(" walked home"));
    QElapsedTimer sinceTyping;
    sinceTyping.start();
    QVERIFY(m_window->hasUnsavedChanges());
    QCOMPARE(m_window->form()->savePageButton->text(), QStringLiteral("Save *"));
    QVERIFY(m_window->form()->editorLabel->text().endsWith(QStringLiteral(" *")));
    QCOMPARE(ZirovaTest::readFileBytes(file), before);
    // Saved after a pause of two seconds, not sooner (a coarse timer may fire a twentieth
    // early), however long a busy machine then takes.
    QTRY_VERIFY_WITH_TIMEOUT(ZirovaTest::readFileBytes(file).contains("walked home"), 30000);
    // With a pause of 2000 ms at least 1900 must have passed. The clock started after the last
    // key, so it reads slightly less than the real pause.
    QVERIFY2(sinceTyping.elapsed() >= PagesWindow::IdleSaveMs * 19 / 20, qPrintable(QString::number(sinceTyping.elapsed())));
    QVERIFY(!m_window->hasUnsavedChanges());
    // The success message follows the write to the disk, so it can come later than the cleared
    // edit mark.
    QTRY_COMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Page 'Diary' saved successfully"));
    QCOMPARE(m_window->form()->savePageButton->text(), QStringLiteral("Save"));
    QVERIFY(!m_window->form()->savePageButton->isEnabled());
}

void TestPagesWindow::editsSurviveSwitchingClosingAndQuitting()
{
    m_prompts.answers = { QStringLiteral("First"), QStringLiteral("Second") };
    m_window->createNewPage();
    const QString first = m_window->currentPageId();
    QTest::qWait(2); // distinct ids
    m_window->createNewPage();
    const QString second = m_window->currentPageId();
    QVERIFY(first != second);

    // Switching away from an edited page stores it, and the new page stays as it was.
    typeIntoEditor(QStringLiteral(" second-edit"));
    // Selecting another page stores the edited one first. The write ends later, so the file is
    // waited for.
    QVERIFY(m_window->selectPage(first));
    QTRY_VERIFY(ZirovaTest::readFileBytes(pageFile(second)).contains("second-edit"));
    QVERIFY(!ZirovaTest::readFileBytes(pageFile(first)).contains("second-edit"));
    QVERIFY(!m_window->hasUnsavedChanges());
    // The idle timer of the page left behind does not write into the page opened now.
    const QByteArray firstBytes = ZirovaTest::readFileBytes(pageFile(first));
    // Longer than one idle interval, so a timer still running for the other page would have fired
    // by now.
    QTest::qWait(PagesWindow::IdleSaveMs + 300);
    QCOMPARE(ZirovaTest::readFileBytes(pageFile(first)), firstBytes);

    // Closing the window stores what was typed.
    typeIntoEditor(QStringLiteral(" first-edit"));
    // The edit is stored on close without waiting for the idle timer.
    m_window->close();
    QTRY_VERIFY(ZirovaTest::readFileBytes(pageFile(first)).contains("first-edit"));

    // So does quitting (the window going away).
    m_window->show();
    // The window was only hidden by closing and still has the same page open, so typing goes on
    // there.
    typeIntoEditor(QStringLiteral(" last-words"));
    // Destroys the window with the edit still unsaved. The destructor has to hand it to the store,
    // which lives on in Bob's node.
    m_window.reset();
    QTRY_VERIFY(ZirovaTest::readFileBytes(pageFile(first)).contains("last-words"));
}

void TestPagesWindow::failedSavesAreNotReportedAsSaved()
{
    m_prompts.answers = { QStringLiteral("Locked") };
    m_window->createNewPage();
    const QString file = pageFile(m_window->currentPageId());
    const QString folder = QFileInfo(file).absolutePath();
    typeIntoEditor(QStringLiteral(" unsaved"));
    // The store cannot write into a folder that is a file now.
    const QString moved = folder + QStringLiteral(".away");
    QVERIFY(QDir().rename(folder, moved));
    // An ordinary file now sits where the page folder was, so creating a page file below that path
    // fails.
    QVERIFY(ZirovaTest::writeFileBytes(folder, "not a folder"));
    m_window->savePage();
    // The edit stays marked as unsaved, so a later save still has something to write.
    QVERIFY(m_window->hasUnsavedChanges());
    QVERIFY(!m_window->statusBar()->currentMessage().contains(QStringLiteral("saved successfully")));
    QVERIFY(
        m_window->statusBar()->currentMessage().startsWith(QStringLiteral("Could not save page 'Locked'")));
    QCOMPARE(m_window->form()->savePageButton->text(), QStringLiteral("Save *"));
    // Once the store can write again, the next save keeps the edit.
    QVERIFY(QFile::remove(folder));
    QVERIFY(QDir().rename(moved, folder));
    m_window->savePage();
    QTRY_VERIFY(ZirovaTest::readFileBytes(file).contains("unsaved"));
    QVERIFY(!m_window->hasUnsavedChanges());

    // A save that fails on its way to the disk, after the window went on, is not lost either.
    m_nodesByUser.value(Bob)->content->ownPageWrites()->setStepCheck(
        [](DurableFileBatch::Step step, const QString&) { return step != DurableFileBatch::Step::FlushFolder; });
    // The step check lets the earlier steps through and refuses to flush the folder, so this write
    // fails near its end and not at the start.
    typeIntoEditor(QStringLiteral(" unflushed"));
    m_window->savePage();
    // savePage() has returned by the time the write fails. The edit mark comes back with that
    // report, so it is waited for.
    QTRY_VERIFY(m_window->hasUnsavedChanges());
    QVERIFY(
        m_window->statusBar()->currentMessage().startsWith(QStringLiteral("Could not save page 'Locked'")));
    QCOMPARE(m_window->form()->savePageButton->text(), QStringLiteral("Save *"));
    // An empty function takes the check away, and the same edit can then be saved.
    m_nodesByUser.value(Bob)->content->ownPageWrites()->setStepCheck({});
    m_window->savePage();
    QTRY_COMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Page 'Locked' saved successfully"));
    QVERIFY(!m_window->hasUnsavedChanges());
}

void TestPagesWindow::deletingAPageRemovesItsAttachments()
{
    m_prompts.answers = { QStringLiteral("With video") };
    m_window->createNewPage();
    const QString pageId = m_window->currentPageId();
    const QString video = m_directory->filePath(QStringLiteral("clip.mp4"));
    QVERIFY(ZirovaTest::writeFileBytes(video, QByteArray(4096, 'v')));
    // This answer is the path for the box in which the video is chosen.
    m_prompts.answers = { video };
    m_window->editor()->insertVideo();
    QCOMPARE(m_attachments->getAttachments(pageId).size(), 1);
    // The path is taken while the file is still listed, to look for it on the disk after the page
    // is deleted.
    const QString stored = m_attachments->getAttachmentPath(pageId,
        m_attachments->getAttachments(pageId).first().toObject().value(QStringLiteral("fileId")).toString());
    QVERIFY(QFileInfo::exists(stored));

    // No at the question keeps everything.
    m_prompts.answers = { false };
    m_window->deletePage();
    QVERIFY(QFileInfo::exists(pageFile(pageId)));
    QCOMPARE(m_window->currentPageId(), pageId);

    // Deleting removes the page file, the stored video and the attachment list, and leaves no page
    // open.
    m_prompts.answers = { true };
    m_window->deletePage();
    QVERIFY(!QFileInfo::exists(pageFile(pageId)));
    QVERIFY(!QFileInfo::exists(stored));
    QVERIFY(m_attachments->getAttachments(pageId).isEmpty());
    QVERIFY(m_window->currentPageId().isEmpty());
    QCOMPARE(m_window->form()->pageList->count(), 0);
}

void TestPagesWindow::exportThenImportAddsACopy()
{
    // The slash cannot stand in a file name, so the suggested name below has an underscore in its
    // place.
    m_prompts.answers = { QStringLiteral("Plans 2025/Q1") };
    m_window->createNewPage();
    const QString pageId = m_window->currentPageId();
    typeIntoEditor(QStringLiteral(" exported text"));
    const QString exported = m_directory->filePath(QStringLiteral("export.json"));
    m_prompts.answers = { exported };
    m_window->exportPage();
    // Told once the file is on the disk.
    QTRY_COMPARE(m_prompts.last().text, QStringLiteral("Page 'Plans 2025/Q1' exported successfully."));
    // The last box told of the success. The one before it asked where to save and is recorded with
    // the suggested file name.
    QCOMPARE(m_prompts.shown.at(m_prompts.shown.size() - 2).text, QStringLiteral("Plans 2025_Q1.json"));
    const QJsonObject written = QJsonDocument::fromJson(ZirovaTest::readFileBytes(exported)).object();
    QCOMPARE(written.value(QStringLiteral("pageId")).toString(), pageId);
    // The export holds the text just typed, without a save having been asked for.
    QVERIFY(written.value(QStringLiteral("content")).toString().contains(QStringLiteral("exported text")));

    QTRY_VERIFY(ZirovaTest::readFileBytes(pageFile(pageId)).contains("exported text"));
    // Read once the typed text has reached the file. Read earlier, a late write would look like a
    // change made by the import.
    const QByteArray original = ZirovaTest::readFileBytes(pageFile(pageId));
    m_prompts.answers = { QStringList { exported } };
    m_window->importPage();
    QCOMPARE(m_prompts.last().text, QStringLiteral("Successfully imported 1 page."));
    QCOMPARE(m_window->form()->pageList->count(), 2);
    // The file names the id of a page that already exists. The import gives the copy an id of its
    // own and leaves the original unchanged, byte for byte.
    QCOMPARE(ZirovaTest::readFileBytes(pageFile(pageId)), original);
    QString copyId;
    for (int row = 0; row < 2; ++row) {
        // The row keeps the page id under UserRole and the name under UserRole + 1. The id that is
        // not the original's belongs to the copy.
        const QString id = m_window->form()->pageList->item(row)->data(Qt::UserRole).toString();
        if (id != pageId) {
            copyId = id;
        }
    }
    // The copy's id has a second number behind the first, as in page_123_1.
    QVERIFY(QRegularExpression(QStringLiteral("^page_\\d+_\\d+$")).match(copyId).hasMatch());
    QVERIFY(ZirovaTest::readFileBytes(pageFile(copyId)).contains("exported text"));
}

void TestPagesWindow::hostileImportsAreRefusedWithReasons_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    QTest::newRow("an array") << QByteArray("[{\"content\": \"x\"}]") << "holds no page";
    QTest::newRow("broken JSON") << QByteArray("{\"content\": ") << "holds no page";
    QTest::newRow("empty content") << QByteArray("{\"name\": \"n\", \"content\": \"\"}") << "has no content";
    QTest::newRow("content not text") << QByteArray("{\"content\": 5}") << "has no content";
    // Used as a file name, this id would climb two folders up.
    QTest::newRow("escaping page id")
        << QByteArray("{\"pageId\": \"../../escape\", \"content\": \"<p>x</p>\"}")
        << "page id is not allowed";
    // NUL names a device on Windows, even with an extension behind it.
    QTest::newRow("device page id") << QByteArray("{\"pageId\": \"NUL.json\", \"content\": \"<p>x</p>\"}")
                                    << "page id is not allowed";
    QByteArray huge = "{\"content\": \"";
    // The content alone reaches the limit, and the JSON around it adds 15 bytes, which makes the
    // file too large.
    huge += QByteArray(int(PagesWindow::MaximumImportBytes), 'a');
    huge += "\"}";
    QTest::newRow("oversized") << huge << "larger than 8 MiB";
}

void TestPagesWindow::hostileImportsAreRefusedWithReasons()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    m_prompts.answers = { QStringLiteral("Keep me") };
    m_window->createNewPage();
    const QString root = m_nodesByUser.value(Bob)->content->getSaveLocation();
    // Taken before the test writes its own two files, which are removed from the later snapshot
    // before the comparison.
    const auto before = ZirovaTest::treeSnapshot(m_directory->path());

    const QString bad = m_directory->filePath(QStringLiteral("bad.json"));
    QVERIFY(ZirovaTest::writeFileBytes(bad, bytes));
    const QString good = m_directory->filePath(QStringLiteral("notes.backup.json"));
    // This file has neither name nor page id, so the page is named after the file, up to the first
    // dot: notes.backup.json becomes "notes".
    QVERIFY(ZirovaTest::writeFileBytes(good, "{\"content\": \"<p>fine</p>\", \"format\": \"markdown\"}"));
    // The answer is a list, because the box lets the user choose several files at once.
    m_prompts.answers = { QStringList { bad } };
    m_window->importPage();
    QCOMPARE(m_prompts.last().kind, QStringLiteral("warning"));
    // A refused file is counted and reported by name with its reason.
    QVERIFY2(m_prompts.last().text.startsWith(QStringLiteral("Imported 0 pages, 1 failed.")),
        qPrintable(m_prompts.last().text));
    QVERIFY2(m_prompts.last().text.contains(QStringLiteral("bad.json: "))
            && m_prompts.last().text.contains(reason),
        qPrintable(m_prompts.last().text));
    // Nothing on disk changed but the file the test wrote.
    auto after = ZirovaTest::treeSnapshot(m_directory->path());
    after.remove(bad);
    after.remove(good);
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(!QFileInfo::exists(m_directory->path() + QStringLiteral("/escape.json")));
    Q_UNUSED(root);

    // A good file beside a bad one is still taken, with its file's base name and format.
    m_prompts.answers = { QStringList { bad, good } };
    m_window->importPage();
    QVERIFY(m_prompts.last().text.startsWith(QStringLiteral("Imported 1 page, 1 failed.")));
    QStringList names;
    for (int row = 0; row < m_window->form()->pageList->count(); ++row) {
        names << m_window->form()->pageList->item(row)->data(Qt::UserRole + 1).toString();
    }
    QVERIFY(names.contains(QStringLiteral("notes")));
}

void TestPagesWindow::permissionsAreEnforcedByTheStore()
{
    ContentManager* store = m_nodesByUser.value(Bob)->content.get();
    m_prompts.answers = { QStringLiteral("Secret") };
    m_window->createNewPage();
    const QString pageId = m_window->currentPageId();
    // A new page can be seen by others until it is made private, so the later refusal comes from
    // the dialog.
    QVERIFY(store->canUserViewPage(pageId, Alice));

    // Called with the dialog in place of a user working it. It makes the choice, accepts, and
    // returns the result code for the window to act on.
    m_prompts.onDialog = [](QDialog* dialog) {
        auto* permissions = qobject_cast<PagePermissionsDialog*>(dialog);
        permissions->privateButton()->setChecked(true);
        dialog->accept();
        return int(dialog->result());
    };
    m_window->showPagePermissions();
    QCOMPARE(store->getPageVisibility(pageId), QStringLiteral("private"));
    QVERIFY(!store->canUserViewPage(pageId, Alice));
    // Marked private by a lock icon, not by a symbol that needs an emoji font.
    QCOMPARE(m_window->form()->pageList->currentItem()->text(), QStringLiteral("Secret"));
    QVERIFY(!m_window->form()->pageList->currentItem()->icon().isNull());
    // Refreshing the list after the change must not lose the selected page.
    QCOMPARE(m_window->currentPageId(), pageId);

    // Alice asks over the network and gets nothing.
    Node* alice = m_nodesByUser.value(Alice);
    QSignalSpy received(&alice->messages->receiver(), &PageResponseReceiver::pageReceived);
    alice->messages->receiver().requestPeerPageContentById(Bob, pageId, QStringLiteral("Secret"));
    // Messages in memory are delivered within the call, so the count can be checked without
    // waiting.
    QCOMPARE(received.count(), 0);
}

void TestPagesWindow::previewShowsTheUnsavedPageAsText()
{
    m_prompts.answers = { QStringLiteral("<i>Fancy</i>") };
    m_window->createNewPage();
    typeIntoEditor(QStringLiteral(" draft"));
    QVERIFY(m_window->previewButton()->isEnabled());
    m_window->previewButton()->click();
    // The second click opens another preview and leaves the first one open.
    m_window->previewButton()->click();
    const QList<QDialog*> previews = m_window->findChildren<QDialog*>(QStringLiteral("previewDialog"));
    QCOMPARE(previews.size(), 2);
    QDialog* preview = previews.first();
    QCOMPARE(preview->windowTitle(), QStringLiteral("Preview: <i>Fancy</i> *"));
    // The label shows rich text, so the name is escaped there. The window title above is plain and
    // takes it as it is.
    QCOMPARE(
        preview->findChild<QLabel*>()->text(), QStringLiteral("<b>&lt;i&gt;Fancy&lt;/i&gt; *</b> — Preview"));
    auto* view = preview->findChild<PageContentViewer*>();
    // The typed word appears although the page has not been saved.
    QVERIFY(view->toPlainText().contains(QStringLiteral("draft")));
    for (const PageTextBrowser* segment : view->findChildren<PageTextBrowser*>()) {
        QVERIFY(segment->isReadOnly());
    }
}

// ---- sharing ----

// A favourite the ledger's side refuses (nothing can sign for the user here) is told with its
// reason, and the button goes on offering it rather than claiming the page a favourite.
void TestPagesWindow::aRefusedFavouriteIsToldAndNotShown()
{
    LedgerTestFixture::installFixtureFounder();
    LedgerTestFixture ledgers;
    ZirovaCrypto::CryptoManager crypto;
    BlockchainStorage* store = ledgers.createInitializedStore(QStringLiteral("favourites"), nullptr, &crypto);
    QVERIFY(store);
    FollowManager follows;
    follows.initialize(store, nullptr, nullptr);
    follows.setCurrentUserIdSource([] { return Bob; });
    // An empty signature stands for a user who cannot sign, so the favourite is refused.
    follows.setTransactionSigner([](const QString&) { return QString(); });
    m_window->setFollowManager(&follows);
    // Without a check the window refuses shared pages, so this one lets the page through.
    m_window->setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });
    QVERIFY(m_nodesByUser.value(Alice)->content->saveUserPage(QStringLiteral("recipes"), QStringLiteral("Recipes"),
        QStringLiteral("<p>Soup</p>"), QStringLiteral("html"), QJsonArray()));
    m_window->openShareCode(PageShareHelper::generatePageShareCode(
        QStringLiteral("recipes"), QStringLiteral("Recipes"), Alice, QStringLiteral("Alice")));
    QDialog* dialog = m_window->sharedPageDialog(Alice, QStringLiteral("recipes"));
    QVERIFY(dialog);
    auto* favourite = dialog->findChild<QPushButton*>(QStringLiteral("favoriteButton"));
    QVERIFY(favourite);
    // Cleared so the count below covers the click alone.
    m_prompts.shown.clear();

    favourite->click();

    QCOMPARE(m_prompts.shown.size(), 1);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Favorite Not Recorded"));
    QVERIFY(!follows.lastError().isEmpty());
    // The box repeats the follow manager's own reason word for word.
    QCOMPARE(m_prompts.last().text, follows.lastError());
    QVERIFY(!follows.isFavorited(QStringLiteral("recipes"), Alice));
    QCOMPARE(favourite->text(), QStringLiteral("Favorite"));
    dialog->close();
}

void TestPagesWindow::sharedPagesOpenFromTheirOwnerOnly()
{
    m_window->setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });
    ContentManager* alice = m_nodesByUser.value(Alice)->content.get();
    QVERIFY(alice->saveUserPage(QStringLiteral("recipes"), QStringLiteral("Recipes & more"),
        QStringLiteral("<h1>Soup</h1><p>Boil <a href=\"zirova-page:x\">water</a>.</p>"),
        QStringLiteral("html"), QJsonArray()));
    // The code carries page id, title, owner id and owner name. The window takes from it whom to
    // ask and for which page.
    const QString code = PageShareHelper::generatePageShareCode(
        QStringLiteral("recipes"), QStringLiteral("Recipes & more"), Alice, QStringLiteral("Alice"));

    // Pasted into the Open Link box from the clipboard, with blanks around it.
    QApplication::clipboard()->setText(QStringLiteral("  ") + code + QStringLiteral("\n"));
    QSignalSpy opened(m_window.get(), &PagesWindow::sharedPageOpened);
    m_prompts.answers = { QStringLiteral(" ") + code };
    m_window->openShareLink();
    // The record joins the question and the suggested value with a bar. The suggestion is the code
    // from the clipboard, without the blanks around it.
    QCOMPARE(m_prompts.shown.first().text, QStringLiteral("Paste a page share link (ZN-PAGE:...):|") + code);
    QCOMPARE(opened.count(), 1);
    QDialog* dialog = m_window->sharedPageDialog(Alice, QStringLiteral("recipes"));
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Shared Page: Recipes & more (from Alice)"));
    // The title goes into a rich text label, so its ampersand is escaped there but not in the
    // window title.
    QVERIFY(dialog->findChild<QLabel*>()->text().contains(QStringLiteral("Recipes &amp; more")));
    auto* viewer = dialog->findChild<PageContentViewer*>();
    QVERIFY(viewer->toPlainText().contains(QStringLiteral("Boil water.")));
    // A page without files has no download panel.
    QVERIFY(!dialog->findChild<AttachmentDownloadWidget*>());
    QVERIFY(!m_window->isSharedPageRequestPending());

    // The same page again raises the open dialog instead of a second one.
    m_window->openShareCode(code);
    // Neither a new opening nor a second viewer: the dialog is looked up by owner and page.
    QCOMPARE(opened.count(), 1);
    QCOMPARE(m_window->findChildren<PageContentViewer*>().size(), 1);

    // Answers that come from anyone but the owner, or name another page, are not taken.
    dialog->close();
    // A closed dialog goes away a little later. Asking for the page earlier would only find the
    // old one.
    QTRY_VERIFY(!m_window->sharedPageDialog(Alice, QStringLiteral("recipes")));
    PageResponseReceiver& receiver = m_nodesByUser.value(Bob)->messages->receiver();
    m_network.removeNode(Alice); // the request goes nowhere
    m_window->openShareCode(code);
    QVERIFY(m_window->isSharedPageRequestPending());
    PageResponseReceiver::ReceivedPage forged;
    // Three answers follow: the right page from Mallory, another page from Alice, and the right
    // page from Alice. Sender and page id must both match the pending request, so only the third
    // opens.
    forged.peerId = Mallory;
    forged.pageId = QStringLiteral("recipes");
    forged.pageName = QStringLiteral("Recipes & more");
    forged.content = QStringLiteral("<p>forged</p>");
    Q_EMIT receiver.pageReceived(forged);
    forged.peerId = Alice;
    forged.pageId = QStringLiteral("another");
    Q_EMIT receiver.pageReceived(forged);
    QCOMPARE(opened.count(), 1);
    // A wrong answer leaves the request pending, so the right one can still arrive.
    QVERIFY(m_window->isSharedPageRequestPending());
    forged.pageId = QStringLiteral("recipes");
    Q_EMIT receiver.pageReceived(forged);
    QCOMPARE(opened.count(), 2);
}

void TestPagesWindow::sharedPageFilesArriveInTheViewer()
{
    m_window->setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });
    // A clip of two chunks and a little, and an empty file.
    const QByteArray clipBytes = QByteArray(2 * AttachmentTransferManager::ChunkSize + 1000, 'v');
    // The clip needs three chunks, the last of 1000 bytes. The empty file has no bytes to send and
    // still has to be counted as finished.
    const QString clipId = saveFilmOnAlice(
        { { QStringLiteral("clip.mp4"), clipBytes }, { QStringLiteral("empty.txt"), QByteArray() } });
    QVERIFY(!clipId.isEmpty());

    m_window->openShareCode(PageShareHelper::generatePageShareCode(
        QStringLiteral("film"), QStringLiteral("Film"), Alice, QStringLiteral("Alice")));
    QDialog* dialog = m_window->sharedPageDialog(Alice, QStringLiteral("film"));
    QVERIFY(dialog);
    QCOMPARE(dialog->height(), 600);
    auto* panel = dialog->findChild<AttachmentDownloadWidget*>();
    QVERIFY(panel && panel->isVisible());
    QVERIFY(panel->row(clipId).container);
    auto* viewer = dialog->findChild<PageContentViewer*>();
    QVERIFY(viewer->toPlainText().contains(QStringLiteral("Before")));
    // The dialog is there before the file, so the video's place holds a placeholder and no player
    // yet.
    QVERIFY(viewer->placeholders().contains(clipId));
    QVERIFY(viewer->videoPlayers().isEmpty());

    // The file arrives in chunks, byte for byte, under the owner's key, and the placeholder
    // becomes a player.
    QSignalSpy allDone(panel, &AttachmentDownloadWidget::allComplete);
    // Comes when the files of the page are in, the empty one included.
    QTRY_COMPARE(allDone.count(), 1);
    QTRY_COMPARE(viewer->videoPlayers().size(), 1);
    // The key is made from owner and page, so Alice's "film" is kept apart from a page of Bob's
    // with the same id.
    const QString storeKey = AttachmentTransferManager::remoteStoreKey(Alice, QStringLiteral("film"));
    QFile arrived(m_attachments->getAttachmentPath(storeKey, clipId));
    QVERIFY(arrived.open(QIODevice::ReadOnly));
    QCOMPARE(arrived.readAll(), clipBytes);
    // Playable before it was whole, the player moves to the stored copy once all is in.
    QTRY_COMPARE(viewer->videoPlayers().first()->filePath(), arrived.fileName());
    QCOMPARE(panel->row(clipId).progressBar->value(), 100);
    // Nothing of it landed among Bob's own pages.
    QVERIFY(m_attachments->getAttachments(QStringLiteral("film")).isEmpty());
}

void TestPagesWindow::pagesNotKeptSayWhyInTheirWindow_data()
{
    // Each row combines a download policy, a cache limit and an answer with what the window then
    // says, and with whether the page ends up in the cache.
    QTest::addColumn<int>("policy");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("windowHearsFirst");
    QTest::addColumn<int>("answer"); // to "Cache Page?": -1 not asked, 0 No, 1 Yes
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<QString>("inVideosPlace");
    QTest::addColumn<bool>("kept");

    const qint64 roomy = ContentCacheManager::DefaultMaximumCacheSize;
    const qint64 small = ContentCacheManager::MinimumCacheSize; // less than the page with its video
    const int ask = ContentCacheManager::AskEachTime;
    const int always = ContentCacheManager::AlwaysDownload;
    // The one row in which the page is both fetched and kept, so no explanation is expected.
    QTest::newRow("asked, answered Yes") << ask << roomy << false << 1 << "Downloading attachments…" << ""
                                         << "" << true;
    // Refusing leaves the files out, and the reason given tells the user how to get them after
    // all.
    QTest::newRow("asked, answered No")
        << ask << roomy << false << 0 << "Attachments not fetched"
        << "You chose not to keep this page in your cache, so its files were not fetched. To fetch them, open the "
           "page again and answer Yes, or choose another download policy in Settings."
        << "Not fetched: you chose not to keep this page. Open it again and answer Yes to fetch the video." << false;
    const QString tooLarge = QStringLiteral("This page and its files (1.5 MB) are more than your cache limit of "
                                            "1.0 MB, so its files were not fetched. To fetch them, raise the cache "
                                            "limit in Settings, then open the page again.");
    const QString tooLargeVideo = QStringLiteral(
        "Not fetched: this page does not fit in your cache. Raise the cache limit in Settings, then open the page again.");
    // 1.5 MB can never fit into a limit of 1.0 MB, so asking would be pointless. The window names
    // both sizes, and the expected number of questions is 0.
    QTest::newRow("too large to keep: said instead of asking")
        << ask << small << false << -1 << "Attachments not fetched" << tooLarge << tooLargeVideo << false;
    // The same texts are expected whichever of window and cache hears of the page first.
    QTest::newRow("too large to keep, the window hearing of the page first")
        << ask << small << true << -1 << "Attachments not fetched" << tooLarge << tooLargeVideo << false;
    // Under this policy the files are fetched even though the page is too large for the cache. The
    // video plays, but the page is not kept.
    QTest::newRow("too large to keep: shown, not kept")
        << always << small << false << -1 << "Downloading attachments…"
        << "This page is shown here but not kept in your cache: with its files (1.5 MB) it is more than your cache "
           "limit of 1.0 MB. To keep pages like it, raise the cache limit in Settings."
        << "" << false;
}

void TestPagesWindow::pagesNotKeptSayWhyInTheirWindow()
{
    QFETCH(int, policy);
    QFETCH(qint64, limit);
    QFETCH(bool, windowHearsFirst);
    QFETCH(int, answer);
    QFETCH(QString, headline);
    QFETCH(QString, explanation);
    QFETCH(QString, inVideosPlace);
    QFETCH(bool, kept);
    m_window->setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });

    // Bob's content cache, as the main window composes it, asks him through a queued question.
    QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("ZirovaNet")).clear();
    LedgerTestFixture::installFixtureFounder();
    LedgerTestFixture ledgers;
    BlockchainStorage* store = ledgers.createInitializedStore(QStringLiteral("cache"));
    QVERIFY(store);
    Node* bob = m_nodesByUser.value(Bob);
    ContentCacheManager cache;
    cache.initialize(store, nullptr, nullptr);
    cache.setAttachmentTransferManager(bob->transfers.get());
    // Cache and window listen to the same receiver, and signals reach them in the order in which
    // they were connected.
    cache.setPageReceiver(&bob->messages->receiver());
    cache.setMaxCacheSize(limit);
    cache.setDownloadPolicy(ContentCacheManager::DownloadPolicy(policy));
    int asked = 0;
    // Queued, so the answer is given after openShareCode() has returned. The waiting texts can
    // then be checked before it arrives.
    connect(&cache, &ContentCacheManager::askUserPermission, this,
        [&](const QString& pageId, const QString& ownerId) {
            ++asked;
            // The handler refuses for -1 as well, but in those rows it must not run at all, which
            // the count of questions checks at the end.
            if (answer == 1) {
                cache.acceptPendingCache(pageId, ownerId);
            } else {
                cache.refusePendingCache(pageId, ownerId);
            }
        },
        Qt::QueuedConnection);
    // The window from init() was connected before the cache existed and so hears first. For the
    // other order it is replaced by a new one, which connects after the cache.
    if (!windowHearsFirst) {
        // The window opens after the cache started, as in the application.
        openWindow();
        // The replacement window has no safety check yet and would refuse the page.
        m_window->setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });
    }

    // Alice's page with a video of 1.5 MB, more than the smallest cache.
    const QString clipId = saveFilmOnAlice(
        { { QStringLiteral("clip.mp4"), QByteArray(6 * AttachmentTransferManager::ChunkSize, 'v') } });
    QVERIFY(!clipId.isEmpty());

    m_window->openShareCode(PageShareHelper::generatePageShareCode(
        QStringLiteral("film"), QStringLiteral("Film"), Alice, QStringLiteral("Alice")));
    QDialog* dialog = m_window->sharedPageDialog(Alice, QStringLiteral("film"));
    QVERIFY(dialog);
    auto* panel = dialog->findChild<AttachmentDownloadWidget*>();
    auto* viewer = dialog->findChild<PageContentViewer*>();
    QVERIFY(panel && viewer);
    if (answer >= 0) {
        // Until the answer the window says what it waits for.
        QCOMPARE(panel->headline(), QStringLiteral("Attachments not fetched yet"));
        QCOMPARE(viewer->placeholders().value(clipId).statusLabel->text(),
            QStringLiteral("Not fetched yet: the video is fetched if you keep this page in your cache."));
        // Waiting runs the event loop, which delivers the queued question and with it the answer.
        QTRY_COMPARE(asked, 1);
    }

    const QString storeKey = AttachmentTransferManager::remoteStoreKey(Alice, QStringLiteral("film"));
    if (inVideosPlace.isEmpty()) {
        // Fetched: the video arrives and plays, kept or only shown.
        QTRY_COMPARE(viewer->videoPlayers().size(), 1);
        // A page that is only shown also gets its file into the attachment store. Whether it is
        // kept is decided by the cache and checked below.
        QTRY_VERIFY(m_attachments->attachmentExists(storeKey, clipId));
    } else {
        // Not fetched: the video's place and the file's row say so, and nothing comes.
        QTRY_COMPARE(viewer->placeholders().value(clipId).statusLabel->text(), inVideosPlace);
        QVERIFY(viewer->placeholders().value(clipId).progressBar->isHidden());
        QCOMPARE(panel->row(clipId).statusLabel->text(), QStringLiteral("Not fetched"));
        QVERIFY(panel->row(clipId).progressBar->isHidden());
        QCOMPARE(panel->row(clipId).statusLabel->toolTip(), explanation);
        // No transfer is running and no file has arrived, so the text about not fetching matches
        // what happened.
        QVERIFY(!bob->transfers->isDownloading(QStringLiteral("film"), clipId));
        QVERIFY(!m_attachments->attachmentExists(storeKey, clipId));
    }
    // One question where an answer was planned, and none where the page cannot fit.
    QCOMPARE(asked, answer >= 0 ? 1 : 0);
    QCOMPARE(panel->headline(), headline);
    QCOMPARE(panel->explanation(), explanation);
    QCOMPARE(cache.hasCachedPage(QStringLiteral("film"), Alice), kept);
    // The cache ends with this test, while Bob's transfers live on until cleanup(), so the link
    // between them is cut first.
    cache.setAttachmentTransferManager(nullptr);
    dialog->close();
}

void TestPagesWindow::unansweredRequestsTimeOut()
{
    m_window->setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });
    ContentManager* alice = m_nodesByUser.value(Alice)->content.get();
    QVERIFY(alice->saveUserPage(QStringLiteral("diary"), QStringLiteral("Diary"),
        QStringLiteral("<p>mine</p>"), QStringLiteral("html"), QJsonArray()));
    // Alice's node sends no refusal for a private page. From Bob's side it looks like an owner who
    // does not answer.
    QVERIFY(alice->setPageVisibility(QStringLiteral("diary"), QStringLiteral("private")));
    m_window->openShareCode(PageShareHelper::generatePageShareCode(
        QStringLiteral("diary"), QStringLiteral("Diary"), Alice, QStringLiteral("Alice")));
    QVERIFY(m_window->isSharedPageRequestPending());
    // While the request is pending no box is shown. The message comes when the timeout set in
    // openWindow() has run out.
    QVERIFY(m_prompts.shown.isEmpty());
    QTRY_VERIFY(!m_window->isSharedPageRequestPending());
    QCOMPARE(m_prompts.last().title, QStringLiteral("Shared Page Unavailable"));
    // The title comes from the share code, as nothing was received from Alice.
    QVERIFY(m_prompts.last().text.startsWith(QStringLiteral("The page 'Diary' did not arrive from Alice")));
    QVERIFY(!m_window->sharedPageDialog(Alice, QStringLiteral("diary")));
}

void TestPagesWindow::theSafetyCheckFailsClosed()
{
    ContentManager* alice = m_nodesByUser.value(Alice)->content.get();
    QVERIFY(alice->saveUserPage(QStringLiteral("gore"), QStringLiteral("<Gore>"),
        QStringLiteral("<p>blood</p>"), QStringLiteral("html"), QJsonArray()));
    const QString code = PageShareHelper::generatePageShareCode(
        QStringLiteral("gore"), QStringLiteral("<Gore>"), Alice, QStringLiteral("Alice"));
    // No check at all: refused.
    m_window->openShareCode(code);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Content Blocked"));
    // The title comes from another user and is escaped before it goes into the box.
    QCOMPARE(m_prompts.last().text,
        QStringLiteral(
            "The shared page \"&lt;Gore&gt;\" was blocked because its content exceeds your safety profile "
            "settings."));
    QVERIFY(!m_window->sharedPageDialog(Alice, QStringLiteral("gore")));

    // A refusing check: refused, and asked about this user and this page.
    QString askedUser;
    QString askedHtml;
    QString askedAuthor;
    // Keeps what it is asked about and refuses. The arguments are the reading user, the page's
    // HTML and the author.
    m_window->setSafetyCheck([&](const QString& user, const QString& html, const QString& author) {
        askedUser = user;
        askedHtml = html;
        askedAuthor = author;
        return false;
    });
    m_window->openShareCode(code);
    QCOMPARE(askedUser, Bob);
    QCOMPARE(askedAuthor, Alice);
    // The check gets the content that arrived, so it runs after the page is received and before a
    // dialog is made for it.
    QVERIFY(askedHtml.contains(QStringLiteral("blood")));
    QCOMPARE(m_prompts.last().title, QStringLiteral("Content Blocked"));
    QVERIFY(!m_window->sharedPageDialog(Alice, QStringLiteral("gore")));
    // A refusal ends the request, so no timeout message follows it.
    QVERIFY(!m_window->isSharedPageRequestPending());
}

void TestPagesWindow::ownLinksSelectTheOwnPage()
{
    m_prompts.answers = { QStringLiteral("Mine"), QStringLiteral("Other") };
    m_window->createNewPage();
    const QString pageId = m_window->currentPageId();
    // Gives the second page a distinct id.
    QTest::qWait(2);
    m_window->createNewPage();
    QVERIFY(m_window->currentPageId() != pageId);
    // The owner in the code is Bob himself, so the page is selected in the list and nothing is
    // requested. The message uses the title from the code, "Old name", although the page is called
    // "Mine".
    m_window->openShareCode(
        PageShareHelper::generatePageShareCode(pageId, QStringLiteral("Old name"), Bob, Bob));
    QCOMPARE(m_window->currentPageId(), pageId);
    QCOMPARE(m_prompts.last().text,
        QStringLiteral("'Old name' is your own page — it has been selected in the list."));
    m_window->openShareCode(
        PageShareHelper::generatePageShareCode(QStringLiteral("gone"), QStringLiteral("Gone"), Bob, Bob));
    // A page missing from Bob's own store is reported at once, since there is no other node to
    // ask.
    QCOMPARE(m_prompts.last().title, QStringLiteral("Page Not Found"));
    QVERIFY(!m_window->isSharedPageRequestPending());
    m_window->openShareCode(QStringLiteral("ZN-PAGE:garbage"));
    QCOMPARE(m_prompts.last().title, QStringLiteral("Invalid Share Link"));

    // A community page goes to the communities window, which opens it there.
    const int boxes = int(m_prompts.shown.size());
    QSignalSpy community(m_window.get(), &PagesWindow::communityPageRequested);
    m_window->openShareCode(PageShareHelper::generateCommunityPageShareCode(
        QStringLiteral("garden_rules"), QStringLiteral("Rules"), Alice, QStringLiteral("Alice"), QStringLiteral("garden")));
    QCOMPARE(community.size(), 1);
    // The signal gives the community id first, then the page id and the title.
    QCOMPARE(community.first(), QVariantList({ QStringLiteral("garden"), QStringLiteral("garden_rules"), QStringLiteral("Rules") }));
    QCOMPARE(int(m_prompts.shown.size()), boxes);

    // Copy Link makes a code of this page and this user.
    m_window->selectPage(pageId);
    m_window->copyShareLink();
    // Parsing the copied code again checks its parts without depending on how it is written.
    const std::optional<PageSharePayload> copied
        = PageShareHelper::parsePageShareCode(QApplication::clipboard()->text());
    QVERIFY(copied);
    QCOMPARE(copied->pageId, pageId);
    QCOMPARE(copied->ownerId, Bob);
    // The title is the page's own, not the old name from the code opened earlier.
    QCOMPARE(copied->title, QStringLiteral("Mine"));
}

// Goes through the real rating and permission managers instead of a check written for the test.
// The same page is refused before Bob has a profile and opened after it, so the profile makes the
// difference.
void TestPagesWindow::theUsersSafetyProfileDecides()
{
    // The application's own safety managers: Bob's profile admits general content only.
    ContentPermissionManager permissions;
    EnhancedContentManager safety;
    safety.setSafetyManagers(&permissions, nullptr, nullptr);
    m_window->setEnhancedContentManager(&safety);
    ContentManager* store = m_nodesByUser.value(Alice)->content.get();
    QVERIFY(store->saveUserPage(QStringLiteral("garden"), QStringLiteral("Garden"),
        QStringLiteral("<p>Tomatoes like sun and water.</p>"), QStringLiteral("html"), QJsonArray()));
    const QString violent = QStringLiteral("<p>The killer stabbed and murdered them; blood, gore and torture "
                                           "everywhere, a brutal massacre with guns and bombs.</p>");
    QVERIFY(store->saveUserPage(
        QStringLiteral("war"), QStringLiteral("War"), violent, QStringLiteral("html"), QJsonArray()));
    // The page id serves as the title too, as the titles do not matter here.
    const auto code = [](const QString& pageId) {
        return PageShareHelper::generatePageShareCode(pageId, pageId, Alice, QStringLiteral("Alice"));
    };

    // No profile for Bob yet: refused.
    m_window->openShareCode(code(QStringLiteral("garden")));
    QCOMPARE(m_prompts.last().title, QStringLiteral("Content Blocked"));
    QVERIFY(permissions.createUserProfile(Bob, QStringLiteral("bob")));
    // Makes sure the text really rates above General. Otherwise the refusal below would prove
    // nothing about the rating.
    QVERIFY(safety.analyzeContentRating(violent) > General);

    m_window->openShareCode(code(QStringLiteral("garden")));
    QVERIFY(m_window->sharedPageDialog(Alice, QStringLiteral("garden")));
    const int shown = int(m_prompts.shown.size());
    m_window->openShareCode(code(QStringLiteral("war")));
    // Exactly one more box, and no dialog for the page beside it.
    QCOMPARE(m_prompts.shown.size(), shown + 1);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Content Blocked"));
    QVERIFY(!m_window->sharedPageDialog(Alice, QStringLiteral("war")));
}

ZIROVA_TEST_GUI_MAIN(TestPagesWindow)
#include "tst_pageswindow.moc"
