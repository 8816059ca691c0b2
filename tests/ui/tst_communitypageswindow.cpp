/*
 * Drives the community pages window over a test node, a page store in a temporary folder and a
 * page-sync service that signs and writes versions. init() signs in the founder and creates an
 * empty community; tests about another editor sign that account in and open a new window with
 * openWindow(). A save goes from the editor through the sync service to a file, and its result
 * comes back later as a status message, prompt or signal, so many checks poll or call
 * waitForWrites(). Write checks hold or refuse single steps of a write to catch the window in the
 * middle of a save. Answers to prompts must be set before the action that asks.
 */
#include "community/communitypagesync.h"
#include "communitytestnode.h"
#include "content/contentmanager.h"
#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledgertestfixture.h"
#include "scriptedprompts.h"
#include "ui/community/communitypagehistorydialog.h"
#include "ui/community/communitypageswindow.h"
#include "ui/community/contributorcolordialog.h"
#include "ui/community/contributorcolormanager.h"
#include "ui/pages/checkboxtextedit.h"
#include "ui/pages/richtexteditor.h"
#include "zirovatest.h"

#include <QFontInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QTextBrowser>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

QString id(const QString& account)
{
    return CommunityTestNode::userId(account);
}

// Finds a button by its exact label and returns the first match, or null if there is none. A
// changed label in the window therefore has to be changed in the tests too.
QPushButton* button(QWidget* window, const QString& text)
{
    const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
    for (QPushButton* candidate : buttons) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

// Holds the page writes' batches at their folder flush until let go (only the first batch
// when asked); lets them go, whatever happens to the test, before its semaphores are gone.
class HeldFolderFlush
{
public:
    HeldFolderFlush(CommunityPageSync* sync, bool firstBatchOnly)
        : m_sync(sync)
    {
        // The check is called before each step of a batch, away from the test's thread, and
        // returning true lets the step proceed. That is why the state shared with the test
        // consists of semaphores and an atomic flag.
        sync->setWriteCheck([this, firstBatchOnly](DurableFileBatch::Step step, const QString&) {
            // exchange() sets the flag and returns its former value: the first folder flush gets
            // false and is held, later ones get true and pass. Without firstBatchOnly the flag is
            // not touched and each batch is held.
            if (step == DurableFileBatch::Step::FlushFolder && !(firstBatchOnly && m_heldOnce.exchange(true))) {
                reached.release();
                // The wait ends after 10 seconds even without a release, and the step then goes
                // on, so a test that fails early cannot block the writer for good.
                m_release.tryAcquire(1, 10000);
            }
            return true;
        });
    }
    ~HeldFolderFlush()
    {
        // Released before the check is removed, because removing it would not wake a writer that
        // is already waiting.
        letGo();
        m_sync->setWriteCheck({});
    }
    // Adds one permit, which lets one held batch go. A permit nobody waits for is kept for the
    // next one.
    void letGo() { m_release.release(); }

    QSemaphore reached; // one for each batch held

private:
    CommunityPageSync* m_sync;
    QSemaphore m_release;
    std::atomic<bool> m_heldOnce { false };
};

// Types at the end of the editor's first block, as a user would.
void typeIntoFirstBlock(CommunityPagesWindow& window, const QString& text)
{
    QTextEdit* area = window.editor()->getCurrentEditor();
    QTextCursor cursor(area->document()->begin());
    cursor.movePosition(QTextCursor::EndOfBlock);
    area->setTextCursor(cursor);
    area->setFocus();
    // Real key events, so the text passes through the editor's own key handling and marks the page
    // as modified. With an empty text only the caret and the focus are set, which the heading test
    // makes use of.
    QTest::keyClicks(area, text);
}

} // namespace

// The community pages window over a real community manager, page store and signing page-sync
// service: who may edit, what a save records per block, the questions on the way, shortcuts,
// contributor colours and the window state kept between runs.
class TestCommunityPagesWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void onlyModeratorsEdit();
    void aLineAfterAHeadingIsTheUsersBodyText_data();
    void aLineAfterAHeadingIsTheUsersBodyText();
    void savesRecordTheAuthorOfEachChangedBlock();
    void unsavedChangesAreAskedAboutAndSavedUnderTheirOwnName();
    void shortcutsLeaveTheEditorsKeysAlone();
    void anotherSaveOfTheOpenPageReloadsItUnlessModified();
    void savesAreReportedWhenTheirWriteEnds();
    void aPeersWriteIsNeverTakenForTheWindowsSave();
    void aPeersNewerVersionIsOfferedAndNothingIsLost();
    void contributorColoursStayOnThisDevice();
    void colourDialogStoresOnlyChosenColours();
    void windowStateSurvivesTheWindow();

private:
    std::unique_ptr<CommunityPagesWindow> openWindow();
    QString createPage(CommunityPagesWindow& window, const QString& name);
    // The account joins the community and the founder appoints it; the founder stays signed in.
    bool makeModerator(const QString& account);

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    std::unique_ptr<CommunityTestNode> m_node;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<ContentManager> m_content;
    std::unique_ptr<CommunityPageSync> m_sync;
    ZirovaCrypto::CryptoManager m_crypto;
    ScriptedPrompts m_prompts;
    // Id of the community that init() creates; empty when the creation failed.
    QString m_garden;
};

void TestCommunityPagesWindow::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

void TestCommunityPagesWindow::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_bus = std::make_unique<InMemoryLedgerBus>();
    // The node uses both the ledgers and the bus, so it is created after them and destroyed before
    // them.
    m_node = std::make_unique<CommunityTestNode>(*m_ledgers, "node", m_bus->addNode("node"));
    QVERIFY(m_node->isReady());
    // The founder creates the community below and stays signed in when a test begins.
    QVERIFY(m_node->signIn("founder_test"));
    m_folder = std::make_unique<QTemporaryDir>();
    m_content = std::make_unique<ContentManager>();
    m_content->setSaveLocation(m_folder->path());
    // The service gets plain pointers to the content manager and to parts of the node, which is
    // why cleanup() destroys it before both.
    m_sync = std::make_unique<CommunityPageSync>(m_content.get(), &m_node->communities(), &m_node->permissions(),
        &m_node->identity().manager(), m_node->store(), &m_crypto);
    // Emptied first, so that an id from the former test cannot satisfy the check below. No events
    // are processed in between, so the callback must have run by the time createCommunity()
    // returns.
    m_garden.clear();
    m_node->communities().createCommunity("Garden", "", CommunityType::Public, id("founder_test"), "", false,
        true, [this](bool ok, const QString& created, const QString&) { m_garden = ok ? created : QString(); });
    QVERIFY(!m_garden.isEmpty());
    m_prompts = ScriptedPrompts();
    // Windows save their geometry and colours in the settings; without this a test would start
    // with what the one before it had left.
    QSettings().remove(QStringLiteral("CommunityPagesWindow"));
    QSettings().remove(QStringLiteral("ContributorColors"));
}

void TestCommunityPagesWindow::cleanup()
{
    m_sync.reset();
    m_content.reset();
    m_folder.reset();
    m_node.reset();
    m_bus.reset();
    m_ledgers.reset();
}

std::unique_ptr<CommunityPagesWindow> TestCommunityPagesWindow::openWindow()
{
    // Has no parent, so the caller owns it. The page sync and the prompts are set before show(),
    // and what the window allows depends on the account that is signed in.
    auto window = std::make_unique<CommunityPagesWindow>(m_garden, "Garden", m_content.get(), &m_node->permissions(),
        &m_node->identity().manager(), &m_node->communities(), nullptr);
    window->setPageSync(m_sync.get());
    window->setPrompts(&m_prompts);
    window->show();
    return window;
}

bool TestCommunityPagesWindow::makeModerator(const QString& account)
{
    CommunityManager& communities = m_node->communities();
    // The order matters: the account has to ask for membership itself, and only then can the
    // founder appoint it. The chain stops at the first step that fails, which may leave the
    // account signed in instead of the founder.
    return m_node->signIn(account)
        && m_node->run([&](auto done) { communities.requestMembership(m_garden, id(account), done); }).first
        && m_node->signIn("founder_test")
        && m_node->run([&](auto done) { communities.assignModerator(m_garden, id(account), id("founder_test"), done); })
               .first;
}

QString TestCommunityPagesWindow::createPage(CommunityPagesWindow& window, const QString& name)
{
    // createNewPage() asks for a name and takes this answer; the window then shows the new page,
    // so its current page id is the result.
    m_prompts.answers.append(name);
    window.createNewPage();
    return window.currentPageId();
}

void TestCommunityPagesWindow::onlyModeratorsEdit()
{
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    QVERIFY(window->windowTitle() == QStringLiteral("Community Pages - Garden"));
    QVERIFY(button(window.get(), "Create")->isEnabled());
    QVERIFY(!createPage(*window, "Rules").isEmpty());
    QCOMPARE(window->editor()->getCurrentMode(), RichTextEditor::Editable);
    QVERIFY(!button(window.get(), "Save Page")->isEnabled()); // nothing changed yet
    QVERIFY(button(window.get(), "Show Edits")->isEnabled());

    // bob, an ordinary member, reads the page but changes nothing.
    QVERIFY(m_node->signIn("bob"));
    QVERIFY(m_node->run([&](auto done) { m_node->communities().requestMembership(m_garden, id("bob"), done); })
                .first);
    // The new window is built before the assignment destroys the old one, so for a moment both
    // exist.
    window = openWindow();
    QCOMPARE(window->editor()->getCurrentMode(), RichTextEditor::ReadOnly);
    auto* list = window->findChild<QListWidget*>("pageList");
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text(), QStringLiteral("Rules"));
    window->openPage(list->item(0)->data(Qt::UserRole).toString());
    // A new page begins with its name as the first block, which is how the text can be known here.
    QCOMPARE(window->editor()->blockPlainTexts().value(0), QStringLiteral("Rules"));
    for (const char* name : { "Create", "Delete", "Save Page" }) {
        QVERIFY2(!button(window.get(), name)->isEnabled(), name);
    }
    // Called directly, past the disabled button: the method must refuse by itself, as a shortcut
    // can also reach it.
    window->savePage();
    QCOMPARE(m_prompts.last().title, QStringLiteral("Permission Denied"));

    // Promoted to moderator, bob edits in a new window.
    QVERIFY(m_node->signIn("founder_test"));
    QVERIFY(m_node->run([&](auto done) {
        m_node->communities().assignModerator(m_garden, id("bob"), id("founder_test"), done);
    }).first);
    QVERIFY(m_node->signIn("bob"));
    window = openWindow();
    QCOMPARE(window->editor()->getCurrentMode(), RichTextEditor::Editable);
    QVERIFY(button(window.get(), "Create")->isEnabled());
}

void TestCommunityPagesWindow::aLineAfterAHeadingIsTheUsersBodyText_data()
{
    QTest::addColumn<QString>("stored"); // the page as it was before; empty: made with Create
    QTest::newRow("new page") << QString();
    QTest::newRow("stored heading") << QStringLiteral("<h2>Rules</h2><p>Be kind.</p>");
}

// Enter at the end of the first heading, then a line: the line is body text the size of the
// page's other body text, and what is saved holds no sentence the user did not write.
void TestCommunityPagesWindow::aLineAfterAHeadingIsTheUsersBodyText()
{
    QFETCH(QString, stored);
    // Used as it is for the stored page; for the new page it is replaced by the id the window
    // gives out.
    QString pageId = QStringLiteral("community_page_1");
    if (!stored.isEmpty()) {
        QCOMPARE(m_sync->saveLocalVersion(m_garden, pageId, "Rules", stored, {}), CommunityPageSync::Outcome::Saved);
    }
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    if (stored.isEmpty()) {
        pageId = createPage(*window, "Rules");
        // Typing starts below the heading.
        QCOMPARE(window->editor()->getCurrentEditor()->textCursor().blockNumber(), 1);
    } else {
        window->openPage(pageId);
    }
    QCOMPARE(window->currentPageId(), pageId);
    // The empty text only puts the caret at the end of the heading, where Return is pressed next.
    typeIntoFirstBlock(*window, QString());
    QTextEdit* area = window->editor()->getCurrentEditor();
    QTest::keyClick(area, Qt::Key_Return);
    QTest::keyClicks(area, "Our first rule");

    // As shown: unformatted body text is in the document's default font.
    const QTextDocument* document = area->document();
    // Return at the end of block 0 inserts a block right after it, so the typed line is block 1
    // even if the page already had body text.
    const QTextBlock line = document->begin().next();
    QCOMPARE(line.text(), QStringLiteral("Our first rule"));
    QCOMPARE(line.blockFormat().headingLevel(), 0);
    const int bodyPixels = QFontInfo(document->defaultFont()).pixelSize();
    for (auto fragment = line.begin(); !fragment.atEnd(); ++fragment) {
        const QTextCharFormat format = fragment.fragment().charFormat();
        // Qt makes HTML headings large through this property and bold through the font weight.
        // Text typed after a heading can inherit both even when its block is no heading any more,
        // so each fragment is checked.
        QCOMPARE(format.property(QTextFormat::FontSizeAdjustment).toInt(), 0);
        // A fragment may leave its size unset. Resolving it against the default font gives the
        // size that is really drawn.
        QCOMPARE(QFontInfo(format.font().resolve(document->defaultFont())).pixelSize(), bodyPixels);
        QCOMPARE(format.font().weight(), QFont::Normal);
    }

    window->savePage();
    // The file is written in the background; reading it before the write ends could give the
    // content from before the save.
    m_sync->waitForWrites();
    const QString content = m_content->loadCommunityPageData(m_garden, pageId).value("content").toString();
    QVERIFY2(!content.contains("Welcome to the community page") && !content.contains("Start adding content"),
        qPrintable(content));
    // Parsed back into a document, so that blocks and heading levels are compared and not the
    // exact HTML.
    QTextDocument saved;
    saved.setHtml(content);
    QCOMPARE(saved.begin().text(), QStringLiteral("Rules"));
    QVERIFY(saved.begin().blockFormat().headingLevel() > 0);
    QCOMPARE(saved.begin().next().text(), QStringLiteral("Our first rule"));
}

void TestCommunityPagesWindow::savesRecordTheAuthorOfEachChangedBlock()
{
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    const QString pageId = createPage(*window, "Rules");
    QVERIFY(!pageId.isEmpty());
    const QList<PageBlockAuthor> created = window->blockAuthors();
    // The list of authors runs parallel to the blocks, one entry for each in the same order.
    QCOMPARE(created.size(), window->editor()->blockPlainTexts().size());
    for (const PageBlockAuthor& author : created) {
        QCOMPARE(author.userId, id("founder_test"));
    }

    // bob, now a moderator, changes the first block only and saves with Ctrl+S.
    QVERIFY(makeModerator("bob"));
    QVERIFY(m_node->signIn("bob"));
    window = openWindow();
    // Shortcuts work only in an active window, and Ctrl+S is sent below.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    window->openPage(pageId);
    // Opening a page under another account must not change who its blocks belong to.
    QCOMPARE(window->blockAuthors(), created);
    typeIntoFirstBlock(*window, " and more");
    QVERIFY(window->isModified());
    QVERIFY(button(window.get(), "Save Page")->isEnabled());
    QTest::keyClick(window->editor()->getCurrentEditor(), Qt::Key_S, Qt::ControlModifier);
    // The page counts as unmodified as soon as the save is handed over. The message checked
    // further down comes only when the write has ended, so that one is polled.
    QVERIFY(!window->isModified());
    const QList<PageBlockAuthor> saved = window->blockAuthors();
    QCOMPARE(saved.size(), created.size());
    QCOMPARE(saved.first().userId, id("bob"));
    // Whole entries are compared, not only user ids: a block bob did not touch keeps its record
    // exactly as it was.
    QCOMPARE(saved.mid(1), created.mid(1));
    QTRY_COMPARE(window->statusBar()->currentMessage(), QStringLiteral("Page 'Rules' saved successfully"));

    // What the store holds carries the same authors, in a version the sync service signed.
    QList<PageBlockAuthor> stored;
    PageVersionStamp stamp;
    // The authors and the version stamp are kept inside the page's content; strip() takes them out
    // into the two variables.
    PageEditMetadata::strip(
        m_content->loadCommunityPageData(m_garden, pageId).value("content").toString(), &stored, &stamp);
    QCOMPARE(stored, saved);
    QCOMPARE(stamp.editorUserId, id("bob"));

    // Show Edits paints each block in its contributor's colour.
    button(window.get(), "Show Edits")->click();
    const QList<QTextEdit::ExtraSelection> painted = window->editor()->getCurrentEditor()->extraSelections();
    QCOMPARE(painted.size(), saved.size());
    QCOMPARE(painted.first().format.background().color(), ContributorColorManager::colorForUser(id("bob")));
    QCOMPARE(painted.at(1).format.background().color(), ContributorColorManager::colorForUser(id("founder_test")));
    button(window.get(), "Show Edits")->click();
    QVERIFY(window->editor()->getCurrentEditor()->extraSelections().isEmpty());
}

void TestCommunityPagesWindow::unsavedChangesAreAskedAboutAndSavedUnderTheirOwnName()
{
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    const QString first = createPage(*window, "First");
    QTest::qWait(1100); // the next page's id is the time in milliseconds; the load guard is 999 ms
    const QString second = createPage(*window, "Second");
    QVERIFY(!first.isEmpty() && !second.isEmpty() && first != second);

    typeIntoFirstBlock(*window, " edited");
    // Cancel keeps the page and its changes.
    m_prompts.answers = { "-1" };
    window->openPage(first);
    QCOMPARE(window->currentPageId(), second);
    QVERIFY(window->isModified());
    QCOMPARE(m_prompts.last().title, QStringLiteral("Unsaved Changes"));
    // A save the disk refuses keeps the page and its edits, whether another page or closing
    // was asked for.
    m_sync->setWriteCheck(
        [](DurableFileBatch::Step step, const QString&) { return step != DurableFileBatch::Step::Flush; });
    m_prompts.answers = { "0" };
    window->openPage(first);
    // The last box is the failure and not the question, so openPage() has to learn how the write
    // ended before it decides whether to leave the page.
    QCOMPARE(m_prompts.last().title, QStringLiteral("Save Failed"));
    QCOMPARE(window->currentPageId(), second);
    QVERIFY(window->isModified());
    QVERIFY(window->editor()->toPlainText().contains("Second edited"));
    m_prompts.answers = { "0" };
    QVERIFY(!window->close());
    QCOMPARE(m_prompts.last().title, QStringLiteral("Save Failed"));
    QVERIFY(window->isModified());
    // Writes work again from here; otherwise the save below would fail like the two before it.
    m_sync->setWriteCheck({});

    // Save stores the open page under its own name, then the other opens.
    m_prompts.answers = { "0" };
    window->openPage(first);
    QCOMPARE(window->currentPageId(), first);
    m_sync->waitForWrites();
    const QJsonObject stored = m_content->loadCommunityPageData(m_garden, second);
    QCOMPARE(stored.value("name").toString(), QStringLiteral("Second"));
    QVERIFY(stored.value("content").toString().contains("Second edited"));

    // The same page again within 999 ms loads nothing; the editor keeps what it shows.
    typeIntoFirstBlock(*window, " draft");
    const int asked = int(m_prompts.shown.size());
    m_prompts.answers = { "1" };
    window->openPage(first);
    // The question comes before the load guard: it is asked and answered with Discard, yet the
    // draft stays because nothing is loaded. This holds only within 999 ms of the load of this
    // page above, so no wait may be added in between.
    QCOMPARE(int(m_prompts.shown.size()), asked + 1);
    QVERIFY(window->editor()->toPlainText().contains("First draft"));

    // Closing with changes: Cancel keeps the window, Discard closes it.
    m_prompts.answers = { "-1" };
    QVERIFY(!window->close());
    m_prompts.answers = { "1" };
    QSignalSpy closing(window.get(), &CommunityPagesWindow::windowCloseRequested);
    QVERIFY(window->close());
    // The signal comes once, for the close that goes through.
    QCOMPARE(closing.count(), 1);
    QVERIFY(!m_content->loadCommunityPageData(m_garden, first).value("content").toString().contains("draft"));
}

void TestCommunityPagesWindow::shortcutsLeaveTheEditorsKeysAlone()
{
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const QString pageId = createPage(*window, "Rules");
    QVERIFY(!pageId.isEmpty());

    // Delete inside the editor deletes text, not the page.
    QTextEdit* area = window->editor()->getCurrentEditor();
    area->setFocus();
    QTextCursor cursor(area->document()->begin());
    area->setTextCursor(cursor);
    const QString before = area->document()->begin().text();
    const int asked = int(m_prompts.shown.size());
    QTest::keyClick(area, Qt::Key_Delete);
    // With the caret at the start exactly one character goes: "Rules" becomes "ules". The
    // unchanged number of boxes shows that the window's own Delete shortcut did not fire as well.
    QCOMPARE(area->document()->begin().text(), before.mid(1));
    QCOMPARE(int(m_prompts.shown.size()), asked);

    // Elsewhere in the window it asks to delete the selected page.
    auto* list = window->findChild<QListWidget*>("pageList");
    // The same key now reaches the window's shortcut, because the focus has left the editor.
    list->setFocus();
    list->setCurrentRow(0);
    m_prompts.answers = { "no" };
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Delete Community Page"));
    QVERIFY(!m_content->loadCommunityPageData(m_garden, pageId).isEmpty());

    // Ctrl+N asks for a new page's name.
    m_prompts.answers = { QString() };
    QTest::keyClick(list, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Create Community Page"));
}

void TestCommunityPagesWindow::anotherSaveOfTheOpenPageReloadsItUnlessModified()
{
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    const QString pageId = createPage(*window, "Rules");
    // A version kept by the sync service from elsewhere (a peer, the communities window).
    const auto saveElsewhere = [&](const QString& html) {
        // Saved through the service and not through the window, so the window sees a version it
        // did not write itself.
        QCOMPARE(m_sync->saveLocalVersion(m_garden, pageId, "Rules", html, {}), CommunityPageSync::Outcome::Saved);
    };
    saveElsewhere(QStringLiteral("<p>From elsewhere</p>"));
    // Checked without any wait: an unmodified page is reloaded before saveLocalVersion() returns.
    QVERIFY(window->editor()->toPlainText().contains("From elsewhere"));
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Page updated with peer edits"));
    QVERIFY(!window->isModified());

    typeIntoFirstBlock(*window, " mine");
    saveElsewhere(QStringLiteral("<p>Second from elsewhere</p>"));
    // With unsaved typing the new version is only announced, since reloading would throw that
    // typing away.
    QVERIFY(window->editor()->toPlainText().contains("mine"));
    QCOMPARE(window->statusBar()->currentMessage(),
        QStringLiteral("A peer updated this page. Save your changes, then click Resync to merge."));

    // Deleting clears the editor, whichever page was open.
    m_prompts.answers = { "yes" };
    window->findChild<QListWidget*>("pageList")->setCurrentRow(0);
    window->deletePage();
    QVERIFY(window->currentPageId().isEmpty());
    // The unsaved " mine" goes as well; text left in the editor would belong to a page that no
    // longer exists.
    QVERIFY(window->editor()->toPlainText().isEmpty());
    QCOMPARE(window->findChild<QLabel*>("editorLabel")->text(),
        QStringLiteral("Select a page to edit or create a new one"));
}

void TestCommunityPagesWindow::savesAreReportedWhenTheirWriteEnds()
{
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    const QString pageId = createPage(*window, "Rules");
    const QString file = m_content->getCommunityPageFilePath(m_garden, pageId);
    const QByteArray before = ZirovaTest::readFileBytes(file);
    QVERIFY(!before.isEmpty());
    // Created after the page, so that only the saves below are counted.
    QSignalSpy changed(window.get(), &CommunityPagesWindow::pageChanged);

    // A write the disk refuses: reported as failed, the file as it was, the edit unsaved.
    m_sync->setWriteCheck(
        [](DurableFileBatch::Step step, const QString&) { return step != DurableFileBatch::Step::Flush; });
    typeIntoFirstBlock(*window, " refused");
    window->savePage();
    QTRY_COMPARE(m_prompts.last().title, QStringLiteral("Save Failed"));
    // Handing over a save clears the modified flag, so a failure must leave it set again.
    // Otherwise the window could be closed without a question and the edit lost.
    QVERIFY(window->isModified());
    QVERIFY(button(window.get(), "Save Page")->isEnabled());
    QCOMPARE(ZirovaTest::readFileBytes(file), before);
    QCOMPARE(changed.count(), 0);

    // A write held on its way: nothing is reported saved until its file is durable.
    HeldFolderFlush held(m_sync.get(), false);
    window->savePage();
    QVERIFY(!window->isModified());
    // Once this succeeds the batch is known to be stopped at its folder flush, and the checks that
    // follow look at a save that is really unfinished.
    QVERIFY(held.reached.tryAcquire(1, 10000));
    // Gives a report that came too early the chance to be delivered; without this the count of 0
    // would prove little.
    QCoreApplication::processEvents();
    QCOMPARE(changed.count(), 0);
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Saving page 'Rules'..."));
    held.letGo();
    QTRY_COMPARE(window->statusBar()->currentMessage(), QStringLiteral("Page 'Rules' saved successfully"));
    QCOMPARE(changed.count(), 1);
    // The text typed before the refused save is in the file now, so the failure lost nothing.
    QVERIFY(ZirovaTest::readFileBytes(file).contains("Rules refused"));
    QVERIFY(!window->isModified());

    // Opened again while its save is still on its way, the page shows the save, not the file
    // before it.
    const QString other = createPage(*window, "Other");
    QVERIFY(!other.isEmpty() && other != pageId);
    window->openPage(pageId);
    QSemaphore renames;
    m_sync->setWriteCheck([&](DurableFileBatch::Step step, const QString&) {
        // Each rename waits for a permit. Unlike a held folder flush, it is refused when none
        // comes within 10 seconds, since the result of tryAcquire() is what the check returns.
        return step != DurableFileBatch::Step::Rename || renames.tryAcquire(1, 10000);
    });
    typeIntoFirstBlock(*window, " again");
    window->savePage();
    // No question is asked here although the write is still pending, because the handed-over save
    // has already cleared the modified flag.
    window->openPage(other);
    // The permit comes from another thread, since openPage() can block this one until the save has
    // ended. The thread is joined before the semaphore it refers to goes out of scope.
    std::thread releaser([&renames] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        renames.release();
    });
    window->openPage(pageId);
    releaser.join();
    QCOMPARE(window->currentPageId(), pageId);
    QVERIFY(window->editor()->toPlainText().contains("Rules refused again"));
}

void TestCommunityPagesWindow::aPeersWriteIsNeverTakenForTheWindowsSave()
{
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    const QString pageId = createPage(*window, "Rules");
    QSignalSpy changed(window.get(), &CommunityPagesWindow::pageChanged);
    // The same moderator's version from another device, written here in a batch held on its way.
    QTemporaryDir otherFolder;
    ContentManager otherContent;
    otherContent.setSaveLocation(otherFolder.path());
    // The second service shares the identity, the permissions and the ledger store but has its own
    // folder, so it signs as the same user while its page files stay apart.
    CommunityPageSync otherDevice(&otherContent, &m_node->communities(), &m_node->permissions(),
        &m_node->identity().manager(), m_node->store(), &m_crypto);
    QCOMPARE(otherDevice.saveLocalVersion(m_garden, pageId, "Rules", "<p>theirs</p>", {}),
        CommunityPageSync::Outcome::Saved);
    // Only the peer's batch is held; the user's save behind it must pass without another release.
    HeldFolderFlush held(m_sync.get(), true);
    const QString theirs = otherContent.loadCommunityPageData(m_garden, pageId).value("content").toString();
    // Saved is returned while the batch is still held, so this outcome means the version was
    // accepted, not that its file is finished.
    QCOMPARE(m_sync->receivePeerVersion("other", m_garden, "Rules", pageId, theirs), CommunityPageSync::Outcome::Saved);
    QVERIFY(held.reached.tryAcquire(1, 10000));

    // The user's save waits for that batch; the peer's write ending first is not the user's.
    typeIntoFirstBlock(*window, " mine");
    window->savePage();
    held.letGo();
    QTRY_COMPARE(window->statusBar()->currentMessage(), QStringLiteral("Page 'Rules' saved successfully"));
    m_sync->waitForWrites();
    // Two writes have ended but only one belongs to the window. A count of 2 would mean that the
    // peer's write was reported as the user's save.
    QCOMPARE(changed.count(), 1);
    QVERIFY(window->editor()->toPlainText().contains("mine"));
    QVERIFY(!window->isModified());
    QVERIFY(m_content->loadCommunityPageData(m_garden, pageId).value("content").toString().contains("mine"));
}

void TestCommunityPagesWindow::aPeersNewerVersionIsOfferedAndNothingIsLost()
{
    // makeModerator() ends with the founder signed in again, so the window opened next is the
    // founder's.
    QVERIFY(makeModerator("alice"));
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    const QString pageId = createPage(*window, "Rules");
    typeIntoFirstBlock(*window, " mine");
    QVERIFY(window->isModified());
    // alice's versions, made on her own node and received from there.
    QTemporaryDir aliceFolder;
    ContentManager aliceContent;
    aliceContent.setSaveLocation(aliceFolder.path());
    CommunityPageSync aliceNode(&aliceContent, &m_node->communities(), &m_node->permissions(),
        &m_node->identity().manager(), m_node->store(), &m_crypto);
    const auto receiveFromAlice = [&](const QString& html) {
        // alice is signed in only while her version is made, so that it is signed as hers. The
        // founder must be back before it is received, because the open window is the founder's. A
        // QVERIFY that fails in here leaves only the lambda, not the test.
        QVERIFY(m_node->signIn("alice"));
        QCOMPARE(aliceNode.saveLocalVersion(m_garden, pageId, "Rules", html, {}), CommunityPageSync::Outcome::Saved);
        QVERIFY(m_node->signIn("founder_test"));
        const QString content = aliceContent.loadCommunityPageData(m_garden, pageId).value("content").toString();
        QCOMPARE(m_sync->acceptPeerVersion("alice-node", m_garden, "Rules", pageId, content),
            CommunityPageSync::Outcome::Saved);
    };

    // Newest wins on the disk, but the editor's text is not replaced unasked: kept editing.
    m_prompts.answers = { "1" };
    receiveFromAlice(QStringLiteral("<p>alice's first</p>"));
    QCOMPARE(m_prompts.last().title, QStringLiteral("Newer Version Arrived"));
    QVERIFY(m_prompts.last().text.contains("what you typed is kept"));
    QVERIFY(window->editor()->toPlainText().contains("mine"));
    QVERIFY(window->isModified());

    // Reloaded: the typed text goes into the history first.
    m_prompts.answers = { "0" };
    receiveFromAlice(QStringLiteral("<p>alice's second</p>"));
    QVERIFY(window->editor()->toPlainText().contains("alice's second"));
    QVERIFY(!window->isModified());
    const QList<CommunityPageHistory::Version> history = m_sync->history(m_garden, pageId);
    // The newest entry comes first. alice's first version replaced the founder's page, which is
    // entry 1; the reload then kept the typed text as entry 0. Her second version replacing her
    // own first adds no entry.
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(0).reason, CommunityPageHistory::Reason::Unsaved);
    QVERIFY(history.at(0).content.contains("mine"));
    QCOMPARE(history.at(1).reason, CommunityPageHistory::Reason::Replaced);
    QCOMPARE(history.at(1).editorUserId, id("founder_test"));

    // Nothing typed: the newer version is shown at once, and the user is told whose it is.
    const int asked = int(m_prompts.shown.size());
    receiveFromAlice(QStringLiteral("<p>alice's third</p>"));
    // With nothing unsaved there is nothing to decide, so no box may appear.
    QCOMPARE(int(m_prompts.shown.size()), asked);
    QVERIFY(window->editor()->toPlainText().contains("alice's third"));
    QVERIFY(window->statusBar()->currentMessage().startsWith(QStringLiteral("Loaded a newer version by")));

    // The History button shows the kept versions to read.
    button(window.get(), "History")->click();
    auto* dialog = window->findChild<CommunityPageHistoryDialog*>();
    QVERIFY(dialog);
    // Still two entries: alice's third version replaced her own second and added none. The newest
    // entry is shown without being selected first.
    QCOMPARE(dialog->versionList()->count(), 2);
    QVERIFY(dialog->viewer()->toPlainText().contains("mine"));
    dialog->versionList()->setCurrentRow(1);
    QVERIFY(dialog->viewer()->toPlainText().contains("Rules"));
}

void TestCommunityPagesWindow::contributorColoursStayOnThisDevice()
{
    // An empty id has no colour at all, not even a default.
    QVERIFY(!ContributorColorManager::colorForUser(QString()).isValid());
    const QString user = QStringLiteral("users/ann");
    const QColor fallback = ContributorColorManager::colorForUser(user);
    QCOMPARE(fallback, ContributorColorManager::defaultColorForUser(user));
    // Default colours have a fixed saturation and full brightness, which keeps text readable when
    // they are painted behind it.
    QCOMPARE(fallback.hsvSaturation(), 110);
    QCOMPARE(fallback.value(), 255);
    QVERIFY(!ContributorColorManager::hasCustomColor(user));

    // "/" and "\" would open settings groups: they share the "_" key.
    ContributorColorManager::setColorForUser(user, QColor(Qt::red));
    QCOMPARE(ContributorColorManager::colorForUser(QStringLiteral("users_ann")), QColor(Qt::red));
    // The value is stored as "#AARRGGBB", so opaque red has "ff" for alpha in front of "ff0000".
    QCOMPARE(QSettings().value(QStringLiteral("ContributorColors/users_ann")).toString(), QStringLiteral("#ffff0000"));
    ContributorColorManager::setColorForUser(user, QColor());
    // An invalid colour is ignored and the stored one stays; removing it takes
    // resetColorForUser().
    QCOMPARE(ContributorColorManager::colorForUser(user), QColor(Qt::red));

    // A stored value that is no colour still counts as stored, but the default applies.
    QSettings().setValue(QStringLiteral("ContributorColors/users_ann"), QStringLiteral("not a colour"));
    QVERIFY(ContributorColorManager::hasCustomColor(user));
    QCOMPARE(ContributorColorManager::colorForUser(user), fallback);
    ContributorColorManager::resetColorForUser(user);
    QVERIFY(!ContributorColorManager::hasCustomColor(user));
}

void TestCommunityPagesWindow::colourDialogStoresOnlyChosenColours()
{
    QVERIFY(makeModerator("bob"));
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    const QList<QPair<QString, QString>> editors = window->getEditorsForCurrentCommunity();
    // The community has two people who may edit: the founder, listed first, and bob. Each entry
    // pairs a user id with the name to show.
    QCOMPARE(editors.size(), 2);
    QCOMPARE(editors.first().first, id("founder_test"));
    QCOMPARE(editors.last(), qMakePair(id("bob"), QStringLiteral("bob")));

    ContributorColorDialog dialog(editors);
    QSignalSpy changed(&dialog, &ContributorColorDialog::colorsChanged);
    QPushButton* bobs = dialog.colorButtonFor(id("bob"));
    QVERIFY(bobs);
    QCOMPARE(bobs->toolTip(), QStringLiteral("Click to choose a color for bob"));
    // An invalid colour is what a cancelled choice gives. It must neither be stored nor announced.
    dialog.setColorChooser([](QWidget*, const QColor&) { return QColor(); });
    bobs->click();
    QCOMPARE(changed.count(), 0);
    QVERIFY(!ContributorColorManager::hasCustomColor(id("bob")));
    dialog.setColorChooser([](QWidget*, const QColor&) { return QColor(0x12, 0x34, 0x56); });
    bobs->click();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(ContributorColorManager::colorForUser(id("bob")), QColor(0x12, 0x34, 0x56));
    // The button takes on the chosen colour: the parts 0x12, 0x34 and 0x56 read as "#123456".
    QVERIFY(bobs->styleSheet().contains("#123456"));

    ContributorColorDialog nobody({});
    QVERIFY(!nobody.findChildren<QLabel*>().isEmpty());
    bool found = false;
    // The message is found by its text, among whatever labels the dialog has.
    for (QLabel* label : nobody.findChildren<QLabel*>()) {
        found = found || label->text() == QStringLiteral("No editors found for this community.");
    }
    QVERIFY(found);
}

void TestCommunityPagesWindow::windowStateSurvivesTheWindow()
{
    std::unique_ptr<CommunityPagesWindow> window = openWindow();
    window->resize(1000, 700);
    window->findChild<QSplitter*>()->setSizes({ 400, 600 });
    // Read back instead of assuming 400 and 600, because a splitter fits the requested sizes to
    // the room it has.
    const QList<int> sizes = window->findChild<QSplitter*>()->sizes();
    // The window is destroyed without being closed first, so its state must be saved on this path
    // too.
    window.reset();
    QSettings settings;
    for (const char* key : { "geometry", "windowState", "splitterState" }) {
        QVERIFY2(settings.contains(QStringLiteral("CommunityPagesWindow/") + key), key);
    }
    window = openWindow();
    // Compared with the size set before, which the new window can know only from the settings.
    QCOMPARE(window->size(), QSize(1000, 700));
    QCOMPARE(window->findChild<QSplitter*>()->sizes(), sizes);
    QVERIFY(window->windowFlags() & Qt::WindowMaximizeButtonHint);
}

ZIROVA_TEST_GUI_MAIN(TestCommunityPagesWindow)
#include "tst_communitypageswindow.moc"
