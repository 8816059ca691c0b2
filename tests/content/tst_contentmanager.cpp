/*
 * Drives a ContentManager over a store folder inside a fresh temporary directory and checks both
 * what the calls return and the files they leave behind. User pages and community pages share one
 * layout, root/owner/pages/id.json, so the tests can plant, damage or read a page directly and see
 * the format from outside the class. init() builds directory and manager anew and cleanup() drops
 * them, so no test relies on what another one stored. Results that come later arrive as signals,
 * which the tests catch with QSignalSpy while QTRY_COMPARE runs the event loop.
 */
#include "content/contentmanager.h"

#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QDeadlineTimer>
#include <QSemaphore>

#include <functional>
#include <thread>

namespace {

// Bytes that are not JSON, or whose top level is an array, give an empty object. A damaged file
// therefore shows up as a failed field comparison in the caller and not as a parse error here.
QJsonObject readJson(const QString& path)
{
    return QJsonDocument::fromJson(ZirovaTest::readFileBytes(path)).object();
}

} // namespace

class TestContentManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void fieldSaveWritesThePageFormat();
    void fieldSaveKeepsWhatItDoesNotSet();
    void unreadablePageIsKeptAsideAndComesBackPrivate();
    void listingsUseFileOrderAndNames();
    void readingAndDeletingMissingPages();
    void viewerCheck_data();
    void viewerCheck();
    void settingVisibilityKeepsTheRest();
    void communityPagesKeepTheirFirstAuthor();
    void communityPurgeRemovesOnlyThatCommunity();
    void hostileIdsAreRefusedEverywhere_data();
    void hostileIdsAreRefusedEverywhere();
    void contentDocumentsReportThroughSignals();
    void backupsInOneSecondAreBothKept();
    void restoreWritesIntoTheGivenUser();
    void autoSaveSavesAfterTheLastChange();
    void backgroundListingsReportOnThisThread();
    void backgroundSavesReadBackAtOnceAndLandInOrder();

private:
    QString pageFile(const QString& user, const QString& pageId) const;

    // Owns the folder that m_root lies in and deletes it with its contents when reset.
    std::unique_ptr<QTemporaryDir> m_directory;
    // A "store" subfolder and not the temporary directory itself, which leaves room beside it for
    // files such as outside.json that the manager must leave alone.
    QString m_root;
    std::unique_ptr<ContentManager> m_manager;
};

// Qt Test calls this before each test function and again for each data row, so every row of
// viewerCheck() starts with an empty store. The root folder is only named here, not created.
void TestContentManager::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    m_root = m_directory->path() + QStringLiteral("/store");
    m_manager = std::make_unique<ContentManager>();
    m_manager->setSaveLocation(m_root);
}

void TestContentManager::cleanup()
{
    // The manager goes first because its save location lies inside the directory that the second
    // reset deletes.
    m_manager.reset();
    m_directory.reset();
}

// Spells the layout out by hand instead of asking getPageFilePath(), so a changed layout in the
// manager makes tests fail. User "alice" and page "p2" give store/alice/pages/p2.json. It builds
// the path only; neither file nor folder is created.
QString TestContentManager::pageFile(const QString& user, const QString& pageId) const
{
    return QStringLiteral("%1/%2/pages/%3.json").arg(m_root, user, pageId);
}

// Saves by single fields, first with no current user set, which puts the page under "local_user",
// then as "alice".
void TestContentManager::fieldSaveWritesThePageFormat()
{
    QVERIFY(m_manager->saveUserPage(QStringLiteral("p1"), QStringLiteral("Title"), QStringLiteral("<p>x</p>"),
        QStringLiteral("html"), QJsonArray()));
    const QString path = pageFile(QStringLiteral("local_user"), QStringLiteral("p1"));
    const QByteArray bytes = ZirovaTest::readFileBytes(path);
    // The raw bytes are compared because parsing would hide the layout: a newline after the
    // closing brace and an indentation of four spaces.
    QVERIFY(bytes.endsWith("}\n"));
    QVERIFY(bytes.contains("\n    \"name\": \"Title\""));
    const QJsonObject page = readJson(path);
    QCOMPARE(page.value("userId").toString(), QStringLiteral("local_user"));
    QCOMPARE(page.value("pageId").toString(), QStringLiteral("p1"));
    QCOMPARE(page.value("format").toString(), QStringLiteral("html"));
    QCOMPARE(page.value("version").toString(), QStringLiteral("1.0"));
    // Anchored at both ends, so a time with milliseconds or with a trailing zone mark would fail.
    static const QRegularExpression isoSeconds(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));
    QVERIFY(isoSeconds.match(page.value("lastModified").toString()).hasMatch());
    // On a new page an empty attachments array leaves the key out altogether instead of storing an
    // empty list.
    QVERIFY(!page.contains("attachments"));

    m_manager->setCurrentUserId(QStringLiteral("alice"));
    QVERIFY(m_manager->saveUserPage(QStringLiteral("p2"), QStringLiteral("T"), QStringLiteral("c"),
        QStringLiteral("html"), QJsonArray()));
    QVERIFY(QFile::exists(pageFile(QStringLiteral("alice"), QStringLiteral("p2"))));
    // Changing the current user redirects later saves but does not move the page that was stored
    // before.
    QVERIFY(QFile::exists(path));
}

// A save by fields merges into the stored page. The page first gets attachments, a visibility, an
// allow-list and an unknown key, and the later save with new name, content and format must leave
// all four in place.
void TestContentManager::fieldSaveKeepsWhatItDoesNotSet()
{
    const QJsonArray attachments { QJsonObject { { "fileId", "att_1_000001" } } };
    QVERIFY(m_manager->saveUserPage(
        QStringLiteral("p"), QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("html"), attachments));
    QVERIFY(m_manager->setPageVisibility(QStringLiteral("p"), QStringLiteral("private")));
    QVERIFY(m_manager->setPageAllowedUsers(QStringLiteral("p"), { QStringLiteral("bob") }));
    // The field save has no parameter for "version" or "custom", so the object is loaded whole,
    // altered and stored through the overload that takes a user and an object.
    QJsonObject raw = m_manager->loadUserPageData(QStringLiteral("p"));
    raw.insert(QStringLiteral("version"), QStringLiteral("7"));
    raw.insert(QStringLiteral("custom"), 42);
    QVERIFY(m_manager->saveUserPage(QStringLiteral("local_user"), QStringLiteral("p"), raw));

    // The empty array means that the caller has nothing to say about attachments. Reading it as
    // "remove them" would lose att_1_000001 here.
    QVERIFY(m_manager->saveUserPage(
        QStringLiteral("p"), QStringLiteral("B"), QStringLiteral("b"), QStringLiteral("md"), QJsonArray()));
    const QJsonObject page = m_manager->loadUserPageData(QStringLiteral("p"));
    QCOMPARE(page.value("name").toString(), QStringLiteral("B"));
    QCOMPARE(page.value("visibility").toString(), QStringLiteral("private"));
    QCOMPARE(page.value("allowedUsers").toArray(), QJsonArray { "bob" });
    QCOMPARE(page.value("attachments").toArray(), attachments);
    QCOMPARE(page.value("custom").toInt(), 42);
    // The version belongs to the fields that this save sets itself: the "7" stored above is back
    // to "1.0", while the unknown key "custom" keeps its 42.
    QCOMPARE(page.value("version").toString(), QStringLiteral("1.0"));

    // A non-empty array replaces the stored one and is not appended to it, so afterwards
    // att_2_000002 is the single attachment.
    const QJsonArray replaced { QJsonObject { { "fileId", "att_2_000002" } } };
    QVERIFY(m_manager->saveUserPage(
        QStringLiteral("p"), QStringLiteral("B"), QStringLiteral("b"), QStringLiteral("md"), replaced));
    QCOMPARE(m_manager->loadUserPageData(QStringLiteral("p")).value("attachments").toArray(), replaced);
}

// A page whose file no longer parses has lost its visibility as well. Saving over it must neither
// destroy the old bytes nor open a formerly private page to everybody.
void TestContentManager::unreadablePageIsKeptAsideAndComesBackPrivate()
{
    QVERIFY(m_manager->saveUserPage(QStringLiteral("p"), QStringLiteral("A"), QStringLiteral("secret"),
        QStringLiteral("html"), QJsonArray()));
    QVERIFY(m_manager->setPageVisibility(QStringLiteral("p"), QStringLiteral("private")));
    const QString path = pageFile(QStringLiteral("local_user"), QStringLiteral("p"));
    // The first 40 bytes hold the opening brace but not the closing one, so the file stops being
    // valid JSON and the "private" set above cannot be read from it.
    const QByteArray damaged = ZirovaTest::readFileBytes(path).left(40);
    QVERIFY(ZirovaTest::writeFileBytes(path, damaged));

    QVERIFY(m_manager->saveUserPage(QStringLiteral("p"), QStringLiteral("A"), QStringLiteral("edited"),
        QStringLiteral("html"), QJsonArray()));
    // The save was given no visibility. A page that does not exist reports "public", so this
    // "private" is the cautious choice made because the earlier setting could not be read.
    QCOMPARE(m_manager->getPageVisibility(QStringLiteral("p")), QStringLiteral("private"));
    QVERIFY(!m_manager->canUserViewPage(QStringLiteral("p"), QStringLiteral("stranger")));
    QCOMPARE(m_manager->loadUserPage(QStringLiteral("p")), QStringLiteral("edited"));
    const QStringList aside
        = QDir(QFileInfo(path).path()).entryList({ QStringLiteral("p.json.unreadable-*") });
    QCOMPARE(aside.size(), 1);
    // The file set aside must hold the damaged bytes exactly, since it is what remains of the
    // earlier content.
    QCOMPARE(ZirovaTest::readFileBytes(QFileInfo(path).path() + QLatin1Char('/') + aside.first()), damaged);
    // The file set aside lies in the same pages folder and must not turn up as a second page.
    QCOMPARE(m_manager->getUserPages(QStringLiteral("local_user")), QStringList { QStringLiteral("p") });
}

// Three pages are saved in the order b, A, c, two of them under the same name and one without a
// name, to tell apart the listings by id, by name and by name-to-id map.
void TestContentManager::listingsUseFileOrderAndNames()
{
    m_manager->setCurrentUserId(QStringLiteral("u"));
    const QJsonArray none;
    QVERIFY(m_manager->saveUserPage(QStringLiteral("b"), QStringLiteral("Same"), QString(), QString(), none));
    QVERIFY(m_manager->saveUserPage(QStringLiteral("A"), QStringLiteral("Same"), QString(), QString(), none));
    QVERIFY(m_manager->saveUserPage(QStringLiteral("c"), QString(), QString(), QString(), none));
    const QString folder = QFileInfo(pageFile(QStringLiteral("u"), QStringLiteral("c"))).path();
    // Two things a listing has to skip: a file without the .json ending, and a folder that has the
    // ending but is no file.
    QVERIFY(ZirovaTest::writeFileBytes(folder + QStringLiteral("/notes.txt"), "x"));
    QVERIFY(QDir(folder).mkdir(QStringLiteral("sub.json")));

    QCOMPARE(m_manager->getUserPages(QStringLiteral("u")), (QStringList { "A", "b", "c" }));
    // This list has one entry for each page, so equal names repeat, and a page without a name is
    // shown by its id "c". getUserPageName() applies no such fallback and returns the empty name.
    QCOMPARE(m_manager->getUserPageList(), (QStringList { "Same", "Same", "c" }));
    QCOMPARE(m_manager->getUserPageName(QStringLiteral("c")), QString());
    const QMap<QString, QString> names = m_manager->getUserPageNamesAndIds();
    QCOMPARE(names.size(), 2);
    // A map keyed by name has room for one "Same". Of the pages A and b the one later in file
    // order wins, so page A cannot be reached through this map.
    QCOMPARE(names.value(QStringLiteral("Same")), QStringLiteral("b"));
    QCOMPARE(names.value(QStringLiteral("c")), QStringLiteral("c"));
}

void TestContentManager::readingAndDeletingMissingPages()
{
    QVERIFY(m_manager->loadUserPage(QStringLiteral("u"), QStringLiteral("nope")).isEmpty());
    // Looking for a page must not create the user's folder as a side effect.
    QVERIFY(!QDir(m_root + QStringLiteral("/u")).exists());
    QVERIFY(!m_manager->deleteUserPage(QStringLiteral("u"), QStringLiteral("nope")));
    QVERIFY(m_manager->getUserPages(QStringLiteral("u")).isEmpty());
    // An empty object is accepted as a page, so the delete that follows has a real file to remove
    // and returns true, in contrast to the one above.
    QVERIFY(m_manager->saveUserPage(QStringLiteral("u"), QStringLiteral("x"), QJsonObject()));
    QVERIFY(m_manager->deleteUserPage(QStringLiteral("u"), QStringLiteral("x")));
    QVERIFY(!QFile::exists(pageFile(QStringLiteral("u"), QStringLiteral("x"))));
}

// Rows of page object, viewer and expected answer. Access is open when the visibility is exactly
// "public" or its key is absent from a page that has other keys; otherwise the viewer must be on
// the allow-list, compared with regard to case.
void TestContentManager::viewerCheck_data()
{
    QTest::addColumn<QJsonObject>("page");
    QTest::addColumn<QString>("viewer");
    QTest::addColumn<bool>("admitted");

    const QJsonObject privateForBob { { "name", "n" }, { "visibility", "private" },
        { "allowedUsers", QJsonArray { "bob" } } };
    QTest::newRow("no visibility key, anybody") << QJsonObject { { "name", "n" } } << "" << true;
    QTest::newRow("public") << QJsonObject { { "visibility", "public" } } << "carol" << true;
    // An unknown visibility value falls to the restricted side, and a different capital letter is
    // enough to make it unknown.
    QTest::newRow("capital Public is restricted")
        << QJsonObject { { "visibility", "Public" } } << "carol" << false;
    QTest::newRow("listed viewer") << privateForBob << "bob" << true;
    QTest::newRow("other viewer") << privateForBob << "carol" << false;
    QTest::newRow("case differs") << privateForBob << "Bob" << false;
    // An empty viewer stands for nobody in particular, so it is refused even though the list holds
    // an equal empty string.
    QTest::newRow("empty viewer even when listed")
        << QJsonObject { { "visibility", "private" }, { "allowedUsers", QJsonArray { "" } } } << "" << false;
    QTest::newRow("empty allow-list")
        << QJsonObject { { "visibility", "private" }, { "allowedUsers", QJsonArray() } } << "bob" << false;
    // Entries count only as strings: the number 5 is not converted to match the viewer "5".
    QTest::newRow("number in allow-list")
        << QJsonObject { { "visibility", "private" }, { "allowedUsers", QJsonArray { 5 } } } << "5" << false;
    // viewerCheck() stores the page under "local_user", so this viewer is the owner. The check
    // looks at the list alone, and an owner who is not on it is refused.
    QTest::newRow("owner gets no exception") << privateForBob << "local_user" << false;
    // Differs from the first row, where the visibility key is absent too but a name is there. An
    // object without a single key is not taken for a public page.
    QTest::newRow("empty object") << QJsonObject() << "bob" << false;
}

// Writes the row's object straight to disk so that the manager meets exactly these keys. Going
// through the field save would add others and spoil rows such as the empty object. No save has
// made the pages folder yet, hence the mkpath.
void TestContentManager::viewerCheck()
{
    QFETCH(QJsonObject, page);
    QFETCH(QString, viewer);
    QFETCH(bool, admitted);
    const QString path = pageFile(QStringLiteral("local_user"), QStringLiteral("p"));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(ZirovaTest::writeFileBytes(path, QJsonDocument(page).toJson()));
    QCOMPARE(m_manager->canUserViewPage(QStringLiteral("p"), viewer), admitted);
    // A missing page admits nobody, although getPageVisibility() answers "public" for it. The two
    // calls must not be swapped for one another when access is decided.
    QVERIFY(!m_manager->canUserViewPage(QStringLiteral("missing"), viewer));
}

// Changes one access setting at a time and checks that the other one, the name and the content
// survive.
void TestContentManager::settingVisibilityKeepsTheRest()
{
    // Setting a visibility needs an existing page. Otherwise the store would gain a page that
    // consists of nothing but its visibility, and a folder for it.
    QVERIFY(!m_manager->setPageVisibility(QStringLiteral("missing"), QStringLiteral("private")));
    QVERIFY(!QDir(m_root + QStringLiteral("/local_user")).exists());
    QCOMPARE(m_manager->getPageVisibility(QStringLiteral("missing")), QStringLiteral("public"));
    QVERIFY(m_manager->getPageAllowedUsers(QStringLiteral("missing")).isEmpty());

    QVERIFY(m_manager->saveUserPage(
        QStringLiteral("p"), QStringLiteral("N"), QStringLiteral("c"), QStringLiteral("html"), QJsonArray()));
    // The list is stored as given, with the duplicate, which the comparison with two "bob" entries
    // below relies on.
    QVERIFY(m_manager->setPageAllowedUsers(
        QStringLiteral("p"), { QStringLiteral("bob"), QStringLiteral("bob") }));
    // The step through "public" is deliberate: opening a page must not clear its allow-list, so
    // that making it private again brings the same readers back.
    QVERIFY(m_manager->setPageVisibility(QStringLiteral("p"), QStringLiteral("public")));
    QVERIFY(m_manager->setPageVisibility(QStringLiteral("p"), QStringLiteral("private")));
    QCOMPARE(m_manager->getPageAllowedUsers(QStringLiteral("p")), (QStringList { "bob", "bob" }));
    QCOMPARE(m_manager->loadUserPage(QStringLiteral("p")), QStringLiteral("c"));
    const QList<ContentManager::PageVisibilityInfo> list = m_manager->getUserPagesWithVisibility();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().name, QStringLiteral("N"));
    QCOMPARE(list.first().visibility, QStringLiteral("private"));
}

// The first save fixes createdBy, and later saves by other users change lastEditedBy only. The
// current user supplies both names.
void TestContentManager::communityPagesKeepTheirFirstAuthor()
{
    m_manager->setCurrentUserId(QStringLiteral("alice"));
    QVERIFY(m_manager->saveCommunityPage(QStringLiteral("c1"), QStringLiteral("p"), QStringLiteral("N"),
        QStringLiteral("v1"), QStringLiteral("html")));
    m_manager->setCurrentUserId(QStringLiteral("bob"));
    // Bob saves without a name. Afterwards the page goes by its id "p", so the "N" that alice gave
    // it is not kept.
    QVERIFY(m_manager->saveCommunityPage(
        QStringLiteral("c1"), QStringLiteral("p"), QString(), QStringLiteral("v2"), QStringLiteral("html")));
    const QJsonObject page = m_manager->loadCommunityPage(QStringLiteral("c1"), QStringLiteral("p"));
    QCOMPARE(page.value("createdBy").toString(), QStringLiteral("alice"));
    QCOMPARE(page.value("lastEditedBy").toString(), QStringLiteral("bob"));
    QCOMPARE(
        m_manager->loadCommunityPageContent(QStringLiteral("c1"), QStringLiteral("p")), QStringLiteral("v2"));
    QCOMPARE(m_manager->getCommunityPageName(QStringLiteral("c1"), QStringLiteral("p")), QStringLiteral("p"));
    QCOMPARE(m_manager->getCommunityPageNamesAndIds(QStringLiteral("c1")).value(QStringLiteral("p")),
        QStringLiteral("p"));

    // With no current user the creator is recorded as "unknown". Own pages behave differently, as
    // they fall back to the user "local_user".
    m_manager->setCurrentUserId(QString());
    QVERIFY(m_manager->saveCommunityPage(QStringLiteral("c1"), QStringLiteral("q"), QStringLiteral("Q"),
        QStringLiteral("x"), QStringLiteral("html")));
    QCOMPARE(
        m_manager->loadCommunityPage(QStringLiteral("c1"), QStringLiteral("q")).value("createdBy").toString(),
        QStringLiteral("unknown"));
    // The overload that takes an object stores what it is given and adds no lastModified, unlike
    // the save by fields.
    QVERIFY(m_manager->saveCommunityPage(
        QStringLiteral("c1"), QStringLiteral("r"), QJsonObject { { "name", "R" } }));
    QVERIFY(
        !m_manager->loadCommunityPage(QStringLiteral("c1"), QStringLiteral("r")).contains("lastModified"));
    QVERIFY(!m_manager->deleteCommunityPage(QStringLiteral("c1"), QStringLiteral("missing")));
    QVERIFY(m_manager->deleteCommunityPage(QStringLiteral("c1"), QStringLiteral("r")));
    QCOMPARE(m_manager->getCommunityPages(QStringLiteral("c1")), (QStringList { "p", "q" }));
}

void TestContentManager::communityPurgeRemovesOnlyThatCommunity()
{
    // Purging a community that has no folder counts as success, because nothing is left of it
    // afterwards either way.
    QVERIFY(m_manager->deleteAllCommunityPages(QStringLiteral("none")));
    for (const QString& community : { QStringLiteral("c1"), QStringLiteral("c2") }) {
        QVERIFY(m_manager->saveCommunityPage(community, QStringLiteral("p"), QStringLiteral("N"),
            QStringLiteral("x"), QStringLiteral("html")));
    }
    // Users and communities are sibling folders under the same root, so a purge that reached too
    // far would hit alice as well as c2.
    QVERIFY(m_manager->saveUserPage(QStringLiteral("alice"), QStringLiteral("p"), QJsonObject()));
    QVERIFY(m_manager->deleteAllCommunityPages(QStringLiteral("c1")));
    // The community's own folder goes too, not just the pages inside it.
    QVERIFY(!QDir(m_root + QStringLiteral("/c1")).exists());
    QVERIFY(QFile::exists(m_root + QStringLiteral("/c2/pages/p.json")));
    QVERIFY(QFile::exists(pageFile(QStringLiteral("alice"), QStringLiteral("p"))));

    // A community folder that is a link to elsewhere is never emptied through the link.
    const QString elsewhere = m_directory->path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(ZirovaTest::writeFileBytes(elsewhere + QStringLiteral("/keep.txt"), "keep"));
    QVERIFY(QFile::link(elsewhere, m_root + QStringLiteral("/linked")));
    // The purge reports failure instead of following or skipping the link silently, and keep.txt
    // shows that the target was left alone.
    QVERIFY(!m_manager->deleteAllCommunityPages(QStringLiteral("linked")));
    QVERIFY(QFile::exists(elsewhere + QStringLiteral("/keep.txt")));
}

// Ids become parts of a file path, so these rows hold strings that would change the path, such as
// separators and dots, or that make poor file names on some platform.
void TestContentManager::hostileIdsAreRefusedEverywhere_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("empty") << "";
    QTest::newRow("dot") << ".";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("all dots") << "....";
    // As a user id this would lead to the folder outside/pages beside the store, which the test
    // creates so that an escape would find a real target.
    QTest::newRow("parent path") << "../outside";
    QTest::newRow("nested path") << "a/b";
    QTest::newRow("backslash") << "a\\b";
    QTest::newRow("absolute") << "/tmp";
    QTest::newRow("blank") << "  ";
    QTest::newRow("control") << "a\nb";
    // A reserved device name on Windows. The row has no platform condition, so the id is expected
    // to be refused elsewhere too, and a store can move between systems.
    QTest::newRow("device") << "CON";
    // Shows that 129 characters are refused. Where exactly the limit lies is not pinned down by
    // this row.
    QTest::newRow("too long") << QString(129, QLatin1Char('x'));
}

// Puts the id into each position in turn, as user, page, community, format and current user.
// Writes must report failure, reads must come back empty, and the tree on disk must stay as it
// was.
void TestContentManager::hostileIdsAreRefusedEverywhere()
{
    QFETCH(QString, id);
    // A page and a community the hostile id must not reach, and files beside the store.
    QVERIFY(m_manager->saveUserPage(
        QStringLiteral("alice"), QStringLiteral("p"), QJsonObject { { "name", "n" } }));
    QVERIFY(m_manager->saveCommunityPage(
        QStringLiteral("c"), QStringLiteral("p"), QJsonObject { { "name", "n" } }));
    QVERIFY(ZirovaTest::writeFileBytes(m_directory->path() + QStringLiteral("/outside.json"), "{}"));
    QVERIFY(QDir().mkpath(m_directory->path() + QStringLiteral("/outside/pages")));
    // Covers the whole temporary directory and not only the store, so that a file written beside
    // the store is noticed. It has to be taken after the preparations above and before the first
    // refused call.
    const QMap<QString, QByteArray> before = ZirovaTest::treeSnapshot(m_directory->path());

    const QString ok = QStringLiteral("p");
    const QJsonObject page { { "name", "n" } };
    QVERIFY(!m_manager->saveUserPage(id, ok, page));
    QVERIFY(!m_manager->saveUserPage(QStringLiteral("alice"), id, page));
    QVERIFY(m_manager->loadUserPage(id, ok).isEmpty());
    QVERIFY(!m_manager->deleteUserPage(id, ok));
    QVERIFY(!m_manager->deleteUserPage(QStringLiteral("alice"), id));
    QVERIFY(m_manager->getUserPages(id).isEmpty());
    QVERIFY(m_manager->getPageFilePath(id, ok).isEmpty());
    QVERIFY(!m_manager->saveCommunityPage(id, ok, page));
    QVERIFY(!m_manager->saveCommunityPage(QStringLiteral("c"), id, page));
    QVERIFY(!m_manager->saveCommunityPage(id, ok, QStringLiteral("n"), QString(), QString()));
    QVERIFY(m_manager->loadCommunityPage(id, ok).isEmpty());
    QVERIFY(!m_manager->deleteCommunityPage(id, ok));
    QVERIFY(!m_manager->deleteCommunityPage(QStringLiteral("c"), id));
    QVERIFY(!m_manager->deleteAllCommunityPages(id));
    QVERIFY(m_manager->getCommunityPages(id).isEmpty());
    QVERIFY(m_manager->getCommunityPageNamesAndIds(id).isEmpty());
    QVERIFY(!m_manager->saveUserProfile(id, QJsonObject()));
    QVERIFY(m_manager->loadUserProfile(id).isEmpty());
    QVERIFY(!m_manager->createBackup(id));
    QVERIFY(m_manager->getAvailableBackups(id).isEmpty());
    // Success of saveUserContent() is read from the signal here. A refused save still emits
    // contentSaved, with false as its second argument, so a listener is not left waiting.
    QSignalSpy saved(m_manager.get(), &ContentManager::contentSaved);
    m_manager->saveUserContent(id, QStringLiteral("x"), QStringLiteral("plaintext"));
    m_manager->saveUserContent(QStringLiteral("alice"), QStringLiteral("x"), id);
    QCOMPARE(saved.size(), 2);
    QVERIFY(!saved.at(0).at(1).toBool() && !saved.at(1).at(1).toBool());
    if (!id.isEmpty()) { // an empty current user is "local_user"
        // The overloads without a user parameter take the id from here, which opens a second way
        // in for it. The setter is not expected to refuse, so the check has to come when the id is
        // used.
        m_manager->setCurrentUserId(id);
        QVERIFY(!m_manager->saveUserPage(ok, QStringLiteral("n"), QString(), QString(), QJsonArray()));
        QVERIFY(m_manager->getUserPageNamesAndIds().isEmpty());
        QVERIFY(!m_manager->canUserViewPage(ok, QString()));
    }

    // Return values alone would not reveal a write made before the refusal.
    QCOMPARE(ZirovaTest::treeSnapshot(m_directory->path()), before);
}

// Content documents are stored per user and format, apart from pages, and their outcome is told by
// contentSaved and contentLoaded.
void TestContentManager::contentDocumentsReportThroughSignals()
{
    QSignalSpy saved(m_manager.get(), &ContentManager::contentSaved);
    QSignalSpy loaded(m_manager.get(), &ContentManager::contentLoaded);
    QCOMPARE(m_manager->loadUserContent(QStringLiteral("u"), QStringLiteral("plaintext")), QString());
    // Loading a document that does not exist still emits contentLoaded, with an empty text.
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.first().at(1).toString(), QString());

    m_manager->saveUserContent(QStringLiteral("u"), QStringLiteral("text"), QStringLiteral("plaintext"));
    QCOMPARE(saved.size(), 1);
    QVERIFY(saved.first().at(1).toBool());
    QCOMPARE(
        m_manager->loadUserContent(QStringLiteral("u"), QStringLiteral("plaintext")), QStringLiteral("text"));

    // A folder standing where the document should be: the save fails and says so.
    QVERIFY(QDir().mkpath(m_root + QStringLiteral("/u/content_html.json")));
    m_manager->saveUserContent(QStringLiteral("u"), QStringLiteral("x"), QStringLiteral("html"));
    QCOMPARE(saved.size(), 2);
    QVERIFY(!saved.last().at(1).toBool());
}

// Two backups made directly after each other must end up in two files, even if their names are
// built from the same second.
void TestContentManager::backupsInOneSecondAreBothKept()
{
    QSignalSpy created(m_manager.get(), &ContentManager::backupCreated);
    QVERIFY(
        m_manager->saveUserPage(QStringLiteral("u"), QStringLiteral("p"), QJsonObject { { "name", "n" } }));
    const QString junk = pageFile(QStringLiteral("u"), QStringLiteral("junk"));
    // Valid JSON, but an array where a page has to be an object. The backup must succeed without
    // it, which is why it holds one page further down.
    QVERIFY(ZirovaTest::writeFileBytes(junk, "[1, 2]"));
    QVERIFY(m_manager->createBackup(QStringLiteral("u")));
    QVERIFY(m_manager->createBackup(QStringLiteral("u")));
    QCOMPARE(created.size(), 2);
    const QStringList backups = m_manager->getAvailableBackups(QStringLiteral("u"));
    QCOMPARE(backups.size(), 2);
    // The earlier backup is listed first, and the listing returns the same path that backupCreated
    // gave as its second argument.
    QCOMPARE(backups.first(), created.first().at(1).toString());

    const QJsonObject backup = readJson(backups.first());
    // No content document was saved for this user, yet the three formats are present with empty
    // texts.
    QCOMPARE(backup.value("content").toObject(),
        (QJsonObject { { "plaintext", "" }, { "markdown", "" }, { "html", "" } }));
    QCOMPARE(backup.value("profile").toObject(), QJsonObject());
    QCOMPARE(backup.value("pages").toArray().size(), 1);
}

// Takes a backup of "u", edits it by hand and restores it into "v", so that values copied from the
// backup can be told from values set by the restore.
void TestContentManager::restoreWritesIntoTheGivenUser()
{
    QVERIFY(m_manager->saveUserPage(QStringLiteral("u"), QStringLiteral("p"),
        QJsonObject { { "name", "n" }, { "visibility", "private" } }));
    QVERIFY(m_manager->saveUserProfile(QStringLiteral("u"), QJsonObject { { "bio", "hi" } }));
    QVERIFY(m_manager->createBackup(QStringLiteral("u")));
    const QString backup = m_manager->getAvailableBackups(QStringLiteral("u")).first();
    QJsonObject edited = readJson(backup);
    QJsonArray pages = edited.value("pages").toArray();
    QJsonObject old = pages.first().toObject();
    old.insert("lastModified", "2000-01-01T00:00:00");
    pages.replace(0, old);
    // An entry whose id climbs out of the pages folder. Taken literally for user "v" it would
    // become v/escape.json, the path checked at the end.
    pages.append(QJsonObject { { "pageId", "../escape" }, { "name", "x" } });
    edited.insert("pages", pages);
    QVERIFY(ZirovaTest::writeFileBytes(backup, QJsonDocument(edited).toJson()));

    // One unusable entry does not make the restore fail: the call returns true and the remaining
    // page and the profile arrive.
    QVERIFY(m_manager->restoreFromBackup(QStringLiteral("v"), backup));
    const QJsonObject restored = m_manager->loadUserPage(QStringLiteral("v"), QStringLiteral("p"));
    // The owner is rewritten to the receiving user, in the page as in the profile below, while the
    // visibility is carried over so that a private page stays private.
    QCOMPARE(restored.value("userId").toString(), QStringLiteral("v"));
    QCOMPARE(restored.value("visibility").toString(), QStringLiteral("private"));
    // The time planted above is not carried over, as restoring counts as a modification.
    QVERIFY(restored.value("lastModified").toString() != QStringLiteral("2000-01-01T00:00:00"));
    QCOMPARE(m_manager->loadUserProfile(QStringLiteral("v")).value("userId").toString(), QStringLiteral("v"));
    QCOMPARE(m_manager->getUserPages(QStringLiteral("v")), QStringList { QStringLiteral("p") });
    QVERIFY(!QFile::exists(m_root + QStringLiteral("/v/escape.json")));
    QVERIFY(!m_manager->restoreFromBackup(QStringLiteral("v"), m_root + QStringLiteral("/missing.json")));
}

// Covers the three conditions of an auto-save: it must be enabled, it is put off by further
// changes, and it needs a user to save for.
void TestContentManager::autoSaveSavesAfterTheLastChange()
{
    QSignalSpy triggered(m_manager.get(), &ContentManager::autoSaveTriggered);
    QSignalSpy saved(m_manager.get(), &ContentManager::contentSaved);
    m_manager->setPendingContent(QStringLiteral("u"), QStringLiteral("draft"), QStringLiteral("plaintext"));
    m_manager->scheduleAutoSave();
    // Auto-save starts out disabled, so scheduling it has no effect although content is pending.
    QCOMPARE(triggered.size(), 0);

    m_manager->enableAutoSave(true, 30);
    m_manager->scheduleAutoSave();
    m_manager->scheduleAutoSave();
    // Each call announces itself, but the second one restarts the wait instead of adding a save:
    // two triggers lead to one contentSaved.
    QCOMPARE(triggered.size(), 2);
    QTRY_COMPARE(saved.size(), 1);
    QCOMPARE(m_manager->loadUserContent(QStringLiteral("u"), QStringLiteral("plaintext")),
        QStringLiteral("draft"));
    // The pending user is now the user of own pages too.
    QCOMPARE(m_manager->effectiveUserId(), QStringLiteral("u"));

    m_manager->setPendingContent(QString(), QStringLiteral("x"), QStringLiteral("plaintext"));
    m_manager->performAutoSave();
    // Without a user nothing is saved and no signal is sent. The count also shows that the two
    // schedules above did not lead to a second save.
    QCOMPARE(saved.size(), 1);
}

void TestContentManager::backgroundListingsReportOnThisThread()
{
    m_manager->setCurrentUserId(QStringLiteral("u"));
    QVERIFY(m_manager->saveUserPage(
        QStringLiteral("p"), QStringLiteral("Name"), QString(), QString(), QJsonArray()));
    // A page file that cannot be parsed stays in the listing under its id, so the user can still
    // see that it exists.
    QVERIFY(ZirovaTest::writeFileBytes(pageFile(QStringLiteral("u"), QStringLiteral("q")), "not json"));
    QSignalSpy users(m_manager.get(), &ContentManager::userPageNamesReady);
    QSignalSpy communities(m_manager.get(), &ContentManager::communityPageNamesReady);
    m_manager->getUserPageNamesAndIdsAsync();
    // An unknown community is answered with an empty map and not with silence, so a caller waiting
    // for the signal gets an end.
    m_manager->getCommunityPageNamesAndIdsAsync(QStringLiteral("missing"));
    QTRY_COMPARE(users.size(), 1);
    QTRY_COMPARE(communities.size(), 1);
    const auto map = users.first().first().value<QMap<QString, QString>>();
    QCOMPARE(map.value(QStringLiteral("Name")), QStringLiteral("p"));
    QCOMPARE(map.value(QStringLiteral("q")), QStringLiteral("q"));
    const auto communityMap = communities.first().at(1).value<QMap<QString, QString>>();
    QVERIFY(communityMap.isEmpty());
}

// A page handed over for a background save reads back as saved before it is on the disk;
// a save made while it waits is not overtaken by it; a failure is told as a failure.
void TestContentManager::backgroundSavesReadBackAtOnceAndLandInOrder()
{
    using Step = DurableFileBatch::Step;
    // An ordinary save first, so that the disk holds a known older text to compare with while the
    // background write is held back.
    QVERIFY(m_manager->saveUserPage(QStringLiteral("diary"), QStringLiteral("Diary"), QStringLiteral("<p>old</p>"),
        QStringLiteral("html"), QJsonArray()));
    const QString file = pageFile(m_manager->effectiveUserId(), QStringLiteral("diary"));
    PageWriteQueue* writes = m_manager->ownPageWrites();
    // The writer waits before its first step until the test lets it go.
    QSemaphore go;
    // The check runs on the writer's side before a step, and its result decides whether the step
    // goes ahead. Blocking in it holds the write at a known point. It refers to the local
    // semaphore, so it must not be used after this function returns.
    writes->setStepCheck([&go](Step step, const QString&) {
        if (step == Step::Write) {
            go.acquire();
        }
        return true;
    });
    QSignalSpy saved(m_manager.get(), &ContentManager::userPageSaved);
    QVERIFY(m_manager->saveUserPageInBackground(QStringLiteral("diary"), QStringLiteral("Diary"),
        QStringLiteral("<p>typed</p>"), QStringLiteral("html"), QJsonArray()));
    // The two reads differ on purpose: the file still has the old text, while the manager answers
    // from the write that is waiting.
    QCOMPARE(readJson(file).value("content").toString(), QStringLiteral("<p>old</p>"));
    QCOMPARE(m_manager->loadUserPage(QStringLiteral("diary")), QStringLiteral("<p>typed</p>"));

    // The writer is let go only once the next save waits behind it (or after five seconds,
    // should that save not wait at all).
    std::thread releaser([&go, writes, file] {
        const QDeadlineTimer deadline(5000);
        // The waiting bytes contain "private" once the visibility change has been queued, which
        // proves that the second save was built while the first one was still held.
        while (!deadline.hasExpired() && !writes->pending(file).value_or(QByteArray()).contains("private")) {
            QThread::msleep(1);
        }
        // One permit for each held write: the typed text and the visibility change behind it.
        go.release(2);
    });
    // This call does not return until its write is through, which needs a permit. The permits
    // therefore have to come from another thread.
    const bool hidden = m_manager->setPageVisibility(QStringLiteral("diary"), QStringLiteral("private"));
    // Joined before the checks, because a failing QVERIFY returns from the function at once, and
    // destroying a thread that is still joinable ends the program.
    releaser.join();
    QVERIFY(hidden);
    QTRY_COMPARE(saved.size(), 1);
    QCOMPARE(saved.first(), (QVariantList { QStringLiteral("diary"), true, QString() }));
    const QJsonObject stored = readJson(file);
    // Both changes are in the file. Had the visibility change started from the disk instead of the
    // waiting page, the text would be "old" again.
    QCOMPARE(stored.value("content").toString(), QStringLiteral("<p>typed</p>"));
    QCOMPARE(stored.value("visibility").toString(), QStringLiteral("private"));

    // Returning false makes the chosen step fail, here the flush of the folder. It also replaces
    // the check that refers to the local semaphore.
    writes->setStepCheck([](Step step, const QString&) { return step != Step::FlushFolder; });
    // The return value says only that the page was handed over. That the write failed is told
    // later, by the signal's false and a message that names the folder.
    QVERIFY(m_manager->saveUserPageInBackground(QStringLiteral("diary"), QStringLiteral("Diary"),
        QStringLiteral("<p>later</p>"), QStringLiteral("html"), QJsonArray()));
    QTRY_COMPARE(saved.size(), 2);
    QCOMPARE(saved.last().at(1).toBool(), false);
    QVERIFY2(saved.last().at(2).toString().contains(QStringLiteral("folder")),
        qPrintable(saved.last().at(2).toString()));
}

ZIROVA_TEST_GUILESS_MAIN(TestContentManager)
#include "tst_contentmanager.moc"
