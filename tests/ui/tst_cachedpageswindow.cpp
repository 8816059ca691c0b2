/*
 * Runs the cached pages window over a real cache, ledger store and attachment store, and checks
 * its list, preview, full-page dialogs, removal and safety gate. init() builds new objects for
 * each test; most tests then fill the cache and call makeWindow(), which plugs in scripted
 * prompts, a fixed local user and a check that admits every page. The tests act through the
 * window's own widgets and read the outcome from those widgets, the cache, the attachment store
 * and the prompts recorded in m_prompts. cleanup() destroys everything in the reverse order of
 * creation, because the later objects are handed raw pointers to the earlier ones.
 */
#include "ui/content/cachedpageswindow.h"

#include "content/attachmenttransfermanager.h"
#include "content/contentcachemanager.h"
#include "content/pageattachmentmanager.h"
#include "content/pagesharehelper.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "scriptedpageprompts.h"
#include "ui/content/pagecontentviewer.h"
#include "ui/content/pagetextbrowser.h"
#include "ui/content/videoplayerwidget.h"
#include "zirovatest.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Longer than the 12 characters a list row shows of an owner id, so rows read "alice-012345…" and
// the shortening can be tested.
const QString Alice = QStringLiteral("alice-0123456789abcdef");
const QString LocalUser = QStringLiteral("local-user-0123456789");


} // namespace

// The cached pages window over a real ledger store and a real attachment store, its boxes
// answered from a script.
class TestCachedPagesWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void sizesAreShownInUnits_data();
    void sizesAreShownInUnits();
    void listShowsPagesMostRecentlyUsedFirst();
    void previewShowsThePageWithItsOwnersFiles();
    void fullPageDialogCopiesTheShareCode();
    void removeAndClearAskFirst();
    void ownersAreNamedWhenKnown();
    void pagesPassTheUsersSafetyProfile();

private:
    CachedPagesWindow* makeWindow();
    QListWidgetItem* row(const QString& pageId, const QString& ownerId) const;

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    // Comes from m_ledgers and is not deleted here; it is set to null as soon as m_ledgers is
    // gone.
    BlockchainStorage* m_store = nullptr;
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<PageAttachmentManager> m_attachments;
    std::unique_ptr<AttachmentTransferManager> m_transfers;
    std::unique_ptr<ContentCacheManager> m_cache;
    std::unique_ptr<CachedPagesWindow> m_window;
    // The window is given the address of this object. It is declared after m_window and would be
    // destroyed before it, so cleanup() has to reset the window first.
    ScriptedPagePrompts m_prompts;
};

void TestCachedPagesWindow::initTestCase()
{
    // Cached pages' videos play through Qt's FFmpeg media backend.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    // Runs once before the first init(), so the founder is in place when each ledger store is
    // created.
    LedgerTestFixture::installFixtureFounder();
}

void TestCachedPagesWindow::init()
{
    // Empties the stored settings, so that nothing a former test or run left there reaches this
    // one.
    QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("ZirovaNet")).clear();
    // A new script drops both unused answers and the record of boxes shown by the test before.
    m_prompts = ScriptedPagePrompts();
    m_directory = std::make_unique<QTemporaryDir>();
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_store = m_ledgers->createInitializedStore(QStringLiteral("cache"));
    // A failure here ends init() and Qt Test then skips the test function, so no test runs with a
    // null store.
    QVERIFY(m_store);
    m_attachments = std::make_unique<PageAttachmentManager>();
    m_attachments->setDataDirectory(m_directory->path());
    m_transfers = std::make_unique<AttachmentTransferManager>();
    m_transfers->setAttachmentManager(m_attachments.get());
    m_cache = std::make_unique<ContentCacheManager>();
    m_cache->initialize(m_store, nullptr, nullptr);
    // The cache reaches m_attachments through the transfer manager; the sizes expected below
    // include a page's files and depend on this link.
    m_cache->setAttachmentTransferManager(m_transfers.get());
}

void TestCachedPagesWindow::cleanup()
{
    // The window goes first because it uses the cache, the store and the attachments; the
    // temporary directory goes last, when nothing has its files in use any more.
    m_window.reset();
    m_cache.reset();
    m_transfers.reset();
    m_attachments.reset();
    m_ledgers.reset();
    m_store = nullptr;
    m_directory.reset();
}

// Replaces any earlier window. The hooks are set before show(), and the returned pointer is only
// borrowed: m_window keeps ownership until cleanup().
CachedPagesWindow* TestCachedPagesWindow::makeWindow()
{
    m_window = std::make_unique<CachedPagesWindow>(m_cache.get(), m_store, m_attachments.get());
    m_window->setPrompts(&m_prompts);
    m_window->setLocalUserSource([] { return LocalUser; });
    // Every page may be seen in these tests; the safety gate has a test of its own.
    m_window->setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });
    m_window->show();
    return m_window.get();
}

// Matches page id and owner together, since two owners may each have a cached page with the same
// id. Returns null when no row fits, which the removal test uses to see that a page is gone.
QListWidgetItem* TestCachedPagesWindow::row(const QString& pageId, const QString& ownerId) const
{
    QListWidget* list = m_window->pageList();
    for (int index = 0; index < list->count(); ++index) {
        QListWidgetItem* item = list->item(index);
        if (item->data(Qt::UserRole).toString() == pageId
            && item->data(CachedPagesWindow::OwnerRole).toString() == ownerId) {
            return item;
        }
    }
    return nullptr;
}

void TestCachedPagesWindow::sizesAreShownInUnits_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << qint64(-5) << "-5 B";
    // The rows sit on both sides of each limit. The unit is chosen from the byte count before
    // rounding: 1048575 is one byte short of a MB, so it stays in KB, and 1023.999 is rounded to
    // "1024.0 KB". KB has one decimal and MB two; a negative count falls through to plain bytes.
    QTest::newRow("bytes") << qint64(1023) << "1023 B";
    QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
    QTest::newRow("under a MB") << qint64(1048575) << "1024.0 KB";
    QTest::newRow("one MB") << qint64(1048576) << "1.00 MB";
}

void TestCachedPagesWindow::sizesAreShownInUnits()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(CachedPagesWindow::formatBytes(bytes), text);
}

void TestCachedPagesWindow::listShowsPagesMostRecentlyUsedFirst()
{
    m_cache->cachePage(QStringLiteral("walks"), Alice, QStringLiteral("Walks"), QStringLiteral("<p>hills</p>"));
    QTest::qWait(1100); // the store counts use in whole seconds
    m_cache->cachePage(QStringLiteral("nameless"), QStringLiteral("bob"), QString(), QStringLiteral("<p>x</p>"));
    makeWindow();
    QListWidget* list = m_window->pageList();
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->data(Qt::UserRole).toString(), QStringLiteral("nameless"));
    // A short owner id is shown whole, still followed by the ellipsis; no title shows as such.
    QVERIFY(list->item(0)->text().startsWith(QStringLiteral("(untitled)\n  from: bob…  |  8 B  |  cached: ")));
    // The tooltip keeps the missing title as an empty string, while the row puts "(untitled)" in
    // its place.
    QVERIFY(list->item(0)->toolTip().startsWith(QStringLiteral("Page: \nOwner: bob\nSize: 8 B\nCached: ")));
    QVERIFY(list->item(1)->text().startsWith(QStringLiteral("Walks\n  from: alice-012345…  |  12 B  |  ")));
    QVERIFY(m_window->clearButton()->isEnabled());
    // Clearing needs only a cache that is not empty; removing and opening need a selected row, and
    // none is selected yet.
    QVERIFY(!m_window->removeButton()->isEnabled());
    QVERIFY(!m_window->openButton()->isEnabled());
    // Only the page bodies count: "<p>hills</p>" is 12 bytes and "<p>x</p>" is 8, which makes 20.
    // Titles and owner ids add nothing.
    QCOMPARE(m_window->statusLabel()->text(), QStringLiteral("2 cached pages  —  20 B / 100.00 MB used"));

    // Previewing counts as use: the page moves up at the next refresh, and stays selected.
    list->setCurrentItem(row(QStringLiteral("walks"), Alice));
    QVERIFY(m_window->removeButton()->isEnabled());
    QVERIFY(m_window->openButton()->isEnabled());
    // Puts the next use in a later second than the caching of "nameless"; within the same second
    // the two would tie and the order would not be certain.
    QTest::qWait(1100);
    // Reading the page renews its time of last use, and refreshList() then sorts by it.
    m_cache->getCachedContent(QStringLiteral("walks"), Alice);
    m_window->refreshList();
    QCOMPARE(list->item(0)->data(Qt::UserRole).toString(), QStringLiteral("walks"));
    // The selection follows the page, not the row number: "walks" was selected in row 1 and is
    // still selected in row 0.
    QCOMPARE(list->currentItem(), list->item(0));

    // A page cached meanwhile shows up at once.
    m_cache->cachePage(QStringLiteral("third"), Alice, QStringLiteral("Third"), QStringLiteral("<p>3</p>"));
    // There is no refreshList() call before this check, so the open window has to follow the
    // cache's changes by itself.
    QCOMPARE(list->count(), 3);
}

void TestCachedPagesWindow::previewShowsThePageWithItsOwnersFiles()
{
    // Alice's page with a clip kept under her key, and a cached page of another owner with the
    // same page id and no files.
    QTemporaryDir sources;
    QFile clip(sources.filePath(QStringLiteral("clip.mp4")));
    QVERIFY(clip.open(QIODevice::WriteOnly) && clip.write(QByteArray(5000, 'c')) == 5000);
    // Closed before the attachment is added, so that all 5000 bytes are on disk when the file is
    // picked up by its path.
    clip.close();
    // The key is made from owner and page id together, which keeps Alice's files apart from those
    // of another owner's page that is also called "trip".
    const QString key = AttachmentTransferManager::remoteStoreKey(Alice, QStringLiteral("trip"));
    const QString clipId = m_attachments->addAttachment(key, clip.fileName());
    QVERIFY(!clipId.isEmpty());
    // The page refers to the clip by attachment id only, so the viewer needs the owner's key to
    // find the file.
    const QString html = QStringLiteral("<p>Day one</p><img src=\"zirova-video://%1\"><p>Day two</p>").arg(clipId);
    m_cache->cachePage(QStringLiteral("trip"), Alice, QStringLiteral("Trip"), html, QStringLiteral("public"));
    const QString carols = QStringLiteral("<p>Carol's trip</p>");
    m_cache->cachePage(QStringLiteral("trip"), QStringLiteral("carol"), QStringLiteral("Trip"), carols);
    makeWindow();

    // The clip counts in the row's size and in the cache's use.
    QListWidgetItem* alices = row(QStringLiteral("trip"), Alice);
    // Text is measured in UTF-8 bytes, not in QString characters, and the 5000 bytes of the clip
    // are added to it.
    QCOMPARE(alices->data(CachedPagesWindow::SizeRole).toLongLong(), qint64(html.toUtf8().size() + 5000));
    QCOMPARE(m_cache->currentCacheSize(), qint64(html.toUtf8().size() + 5000 + carols.toUtf8().size()));

    m_window->pageList()->setCurrentItem(alices);
    PageContentViewer* preview = m_window->preview();
    QVERIFY(preview->toPlainText().contains(QStringLiteral("Day one")));
    QCOMPARE(preview->videoPlayers().size(), 1);
    // The player must have the file stored under Alice's key, not the source file the clip was
    // copied from.
    QCOMPARE(preview->videoPlayers().first()->filePath(), m_attachments->getAttachmentPath(key, clipId));

    m_window->pageList()->setCurrentItem(row(QStringLiteral("trip"), QStringLiteral("carol")));
    QVERIFY(preview->toPlainText().contains(QStringLiteral("Carol's trip")));
    QVERIFY(!preview->toPlainText().contains(QStringLiteral("Day one")));
    // Changing pages must also take away the player that was built for Alice's page.
    QVERIFY(preview->videoPlayers().isEmpty());
}

void TestCachedPagesWindow::fullPageDialogCopiesTheShareCode()
{
    // The markup in this title shows where it is escaped and where it is not; the page below it
    // has only white space, which counts as no content.
    m_cache->cachePage(QStringLiteral("odd"), Alice, QStringLiteral("<b>Odd</b>"), QStringLiteral("<p>text</p>"));
    m_cache->cachePage(QStringLiteral("blank"), Alice, QStringLiteral("Blank"), QStringLiteral("  \n "));
    makeWindow();

    m_window->pageList()->setCurrentItem(row(QStringLiteral("blank"), Alice));
    m_window->openButton()->click();
    QCOMPARE(m_prompts.last().title, QStringLiteral("No Content"));
    QVERIFY(m_window->findChildren<QDialog*>().isEmpty());

    // A double click opens the page in a dialog of its own, as many as asked for.
    QListWidgetItem* odd = row(QStringLiteral("odd"), Alice);
    // "blank" is still the current row here, and opening it gives only a notice. The button can
    // add the second dialog only if the double click also makes "odd" the current row.
    Q_EMIT m_window->pageList()->itemDoubleClicked(odd);
    m_window->openButton()->click();
    const QList<QDialog*> dialogs = m_window->findChildren<QDialog*>(QStringLiteral("cachedPageDialog"));
    QCOMPARE(dialogs.size(), 2);
    QDialog* dialog = dialogs.first();
    // A window title is plain text and takes the page title as it is. The label is rich text, so
    // there the title must be escaped or its tags would be rendered.
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Cached Page: <b>Odd</b>"));
    QCOMPARE(dialog->findChild<QLabel*>()->text(),
        QStringLiteral("<b>&lt;b&gt;Odd&lt;/b&gt;</b> — cached from <i>%1</i>").arg(Alice));
    QVERIFY(dialog->findChild<PageContentViewer*>()->toPlainText().contains(QStringLiteral("text")));

    QPushButton* copy = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Copy Share Link")) {
            copy = button;
        }
    }
    QVERIFY(copy);
    copy->click();
    QCOMPARE(m_prompts.last().title, QStringLiteral("Link Copied"));
    // The clipboard text is parsed back rather than compared, so the test does not depend on the
    // code's format. The title has to come back raw, without the label's escaping.
    const std::optional<PageSharePayload> code
        = PageShareHelper::parsePageShareCode(QApplication::clipboard()->text());
    QVERIFY(code);
    QCOMPARE(code->pageId, QStringLiteral("odd"));
    QCOMPARE(code->ownerId, Alice);
    QCOMPARE(code->title, QStringLiteral("<b>Odd</b>"));
    dialog->close();
    // Polled, because a closed dialog can be destroyed later from the event loop. The other dialog
    // must stay open.
    QTRY_COMPARE(m_window->findChildren<QDialog*>(QStringLiteral("cachedPageDialog")).size(), 1);
}

void TestCachedPagesWindow::removeAndClearAskFirst()
{
    QTemporaryDir sources;
    QFile file(sources.filePath(QStringLiteral("notes.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("notes") == 5);
    file.close();
    const QString key = AttachmentTransferManager::remoteStoreKey(Alice, QStringLiteral("one"));
    QVERIFY(!m_attachments->addAttachment(key, file.fileName()).isEmpty());
    m_cache->cachePage(QStringLiteral("one"), Alice, QStringLiteral("One"), QStringLiteral("<p>1</p>"));
    m_cache->cachePage(QStringLiteral("two"), Alice, QStringLiteral("Two"), QStringLiteral("<p>2</p>"));
    makeWindow();
    m_window->pageList()->setCurrentItem(row(QStringLiteral("one"), Alice));

    // No: nothing changes.
    m_prompts.answers = { false };
    m_window->removeButton()->click();
    QCOMPARE(m_prompts.last().title, QStringLiteral("Remove Cached Page"));
    // The question ends with the title of the page, so the user sees which one would go.
    QCOMPARE(m_prompts.last().text, QStringLiteral("Remove this page from your local cache?\n\nOne"));
    QCOMPARE(m_window->pageList()->count(), 2);

    // Yes: the page goes with its files.
    m_prompts.answers = { true };
    m_window->removeButton()->click();
    QCOMPARE(m_window->pageList()->count(), 1);
    QVERIFY(!row(QStringLiteral("one"), Alice));
    QVERIFY(m_attachments->getAttachments(key).isEmpty());
    // Both the attachment records and the folder on disk must be gone; checking only one would
    // miss files left behind.
    QVERIFY(!QFileInfo::exists(m_directory->path() + QStringLiteral("/attachments/") + key));

    m_prompts.answers = { false };
    m_window->clearButton()->click();
    QCOMPARE(m_prompts.last().title, QStringLiteral("Clear Entire Cache"));
    QCOMPARE(m_window->pageList()->count(), 1);
    m_prompts.answers = { true };
    m_window->clearButton()->click();
    QCOMPARE(m_window->pageList()->count(), 0);
    QVERIFY(!m_window->removeButton()->isEnabled());
    QVERIFY(!m_window->openButton()->isEnabled());
    // The preview must not go on showing a page that has left the cache.
    QVERIFY(m_window->preview()->segments().isEmpty());
    QCOMPARE(m_window->statusLabel()->text(), QStringLiteral("0 cached pages  —  0 B / 100.00 MB used"));
    QCOMPARE(m_window->usageBar()->value(), 0);
    // Nothing left to clear.
    QVERIFY(!m_window->clearButton()->isEnabled());
}

// An owner the ledger knows is named by their user name, not by id.
void TestCachedPagesWindow::ownersAreNamedWhenKnown()
{
    GlobalIdentity alice;
    alice.userId = Alice;
    alice.username = QStringLiteral("alice");
    alice.displayName = QStringLiteral("Alice");
    alice.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8();
    alice.status = QStringLiteral("active");
    // Stored before the window is made, so that the first filling of the list can already look up
    // the name. A known name is shown without the ellipsis that follows an id.
    QVERIFY(m_store->storeIdentity(alice));
    m_cache->cachePage(QStringLiteral("walks"), Alice, QStringLiteral("Walks"), QStringLiteral("<p>hills</p>"));
    makeWindow();
    QVERIFY2(m_window->pageList()->item(0)->text().startsWith(QStringLiteral("Walks\n  from: alice  |  ")),
        qPrintable(m_window->pageList()->item(0)->text()));
}

// A cached page is another user's page: it is previewed and opened only when the local user's
// safety profile admits it. No profile, no signed-in user, or a page rated above the profile
// shows a notice in the preview and opens nothing, saying why.
void TestCachedPagesWindow::pagesPassTheUsersSafetyProfile()
{
    const QString garden = QStringLiteral("<p>Tomatoes like sun and water.</p>");
    const QString violent = QStringLiteral("<p>The killer stabbed and murdered them; blood, gore and torture "
                                           "everywhere, a brutal massacre with guns and bombs.</p>");
    m_cache->cachePage(QStringLiteral("garden"), Alice, QStringLiteral("Garden"), garden);
    m_cache->cachePage(QStringLiteral("war"), Alice, QStringLiteral("War"), violent);
    ContentPermissionManager permissions;
    EnhancedContentManager safety;
    safety.setSafetyManagers(&permissions, nullptr, nullptr);
    // A precondition for the "rated above" case: if this text were rated General, that case would
    // prove nothing about ratings.
    QVERIFY(safety.analyzeContentRating(violent) > General);
    makeWindow();
    // From here on the manager decides, in place of the check from makeWindow() that admits every
    // page.
    m_window->setEnhancedContentManager(&safety);
    QString user = LocalUser;
    // Captured by reference, so each case can change the signed-in user without making another
    // window.
    m_window->setLocalUserSource([&user] { return user; });

    const auto dialogs = [this] {
        return m_window->findChildren<QDialog*>(QStringLiteral("cachedPageDialog")).size();
    };
    // Selects the page, then asks for it in full; whether the preview showed its text.
    const auto open = [this](const QString& pageId, const QString& text) {
        // Selecting the row that is already current emits no change, and the preview would keep
        // its former verdict. Dropping the selection first makes the page go through the gate
        // again, which matters when two cases in a row use "garden".
        m_window->pageList()->setCurrentItem(nullptr);
        m_window->pageList()->setCurrentItem(row(pageId, Alice));
        const bool previewed = m_window->preview()->toPlainText().contains(text);
        m_window->openButton()->click();
        return previewed;
    };

    struct Case
    {
        const char* what;
        // The profile is created once and never removed, so cases with false here must come before
        // the first one with true.
        bool withProfile;
        QString userId;
        QString pageId;
        QString text;
        bool shown;
    };
    const Case cases[] = {
        { "no profile for the user", false, LocalUser, QStringLiteral("garden"), QStringLiteral("Tomatoes"), false },
        { "nobody signed in", true, QString(), QStringLiteral("garden"), QStringLiteral("Tomatoes"), false },
        { "rated above the profile", true, LocalUser, QStringLiteral("war"), QStringLiteral("killer"), false },
        { "admitted by the profile", true, LocalUser, QStringLiteral("garden"), QStringLiteral("Tomatoes"), true },
    };
    for (const Case& c : cases) {
        // The second case creates the profile although its own user id is empty; the third and
        // fourth find it there and create nothing.
        if (c.withProfile && !permissions.userExists(LocalUser)) {
            QVERIFY(permissions.createUserProfile(LocalUser, QStringLiteral("local")));
        }
        user = c.userId;
        const qsizetype before = dialogs();
        const qsizetype boxes = m_prompts.shown.size();
        const bool previewed = open(c.pageId, c.text);
        QVERIFY2(previewed == c.shown, c.what);
        QVERIFY2(dialogs() == before + (c.shown ? 1 : 0), c.what);
        if (!c.shown) {
            QVERIFY2(m_window->preview()->toPlainText().contains(QLatin1String("blocked")), c.what);
            // Exactly one box for each refusal: selecting a blocked page shows its notice in the
            // preview without a box, and only the attempt to open it brings one up.
            QVERIFY2(m_prompts.shown.size() == boxes + 1, c.what);
            QCOMPARE(m_prompts.last().title, QStringLiteral("Content Blocked"));
        } else {
            QVERIFY2(m_prompts.shown.size() == boxes, c.what);
        }
    }
    // The blocked page's title is named in the box.
    user = LocalUser;
    open(QStringLiteral("war"), QStringLiteral("killer"));
    QVERIFY(m_prompts.last().text.contains(QLatin1String("\"War\"")));
}

ZIROVA_TEST_GUI_MAIN(TestCachedPagesWindow)
#include "tst_cachedpageswindow.moc"
