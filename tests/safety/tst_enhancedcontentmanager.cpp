// The page gate and the guarded save, through the application's own safety managers and a
// real page store.
#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/parentalcontrolmanager.h"

#include "content/contentmanager.h"

#include "safetytestsupport.h"
#include "zirovatest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>

// Drives the safety facade together with the permission, parental and age managers behind it, and
// checks return values, emitted signals, stored profiles and files on disk. Before each test, init
// builds fresh settings, managers and a page store; cleanup takes them down again. The facade
// starts without a page store, so tests that save must first hand it one with
// setBaseContentManager. Users are usually prepared through makeViewer, then the facade is called
// and its effect is read back through the managers or a signal spy.
class TestEnhancedContentManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SafetyTest::SettingsFixture> m_settings;
    std::unique_ptr<SafetyTest::SafetyManagers> m_safety;
    std::unique_ptr<ContentManager> m_pages;
    // Unlike the other members, this folder is not rebuilt by init: it lives as long as the test
    // object, so pages saved by one test are still there in the next.
    QTemporaryDir m_pageFolder;

    // Creates a profile, optionally states an age, then sets the ceiling. It returns void because
    // QVERIFY leaves the function with a plain return. A negative age skips the age step.
    void makeViewer(const QString& userId, ContentRating ceiling, int age)
    {
        QVERIFY(m_safety->permissions.createUserProfile(userId, userId));
        if (age >= 0) {
            QVERIFY(m_safety->permissions.verifyUserAge(userId, age, ContentPermissionManager::SelfReportedMethod));
        }
        // The profile is read again after the age step, so that writing it back keeps the stored
        // age and changes only the ceiling. Setting the ceiling last makes it the value that
        // counts, whatever the age step did to it.
        UserSafetyProfile profile = m_safety->permissions.getUserProfile(userId);
        profile.maxContentRating = ceiling;
        QVERIFY(m_safety->permissions.updateUserProfile(userId, profile));
    }

private Q_SLOTS:
    void init()
    {
        m_settings = std::make_unique<SafetyTest::SettingsFixture>();
        m_safety = std::make_unique<SafetyTest::SafetyManagers>(m_settings->store());
        m_pages = std::make_unique<ContentManager>();
        m_pages->setSaveLocation(m_pageFolder.path());
    }

    // Runs after each test, including failed ones. The managers go first because the facade may
    // hold a raw pointer to m_pages, and the settings go last because the managers were built on
    // their store.
    void cleanup()
    {
        m_safety.reset();
        m_pages.reset();
        m_settings.reset();
    }

    void gate_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("author");
        // The three flags are the expected answers for no user, for an adult with a Teen ceiling,
        // and for an adult with an AdultsOnly ceiling and personal blocks.
        QTest::addColumn<bool>("nobody");
        QTest::addColumn<bool>("teenAdult");
        QTest::addColumn<bool>("adult");
        QTest::newRow("general") << "<p>Bread recipe</p>" << "x" << true << true << true;
        QTest::newRow("teen") << "<p>school notes</p>" << "x" << false << true << true;
        QTest::newRow("mature") << "<p>a dating guide</p>" << "x" << false << false << true;
        QTest::newRow("adults only") << "<p>explicit</p>" << "x" << false << false << true;
        // The last three rows rate General, so the first two viewers pass. Only the third viewer
        // is refused, each time by a different personal block: warning, keyword or author.
        QTest::newRow("general with blocked warning") << "<p>a glass of beer</p>" << "x" << true << true << false;
        QTest::newRow("general with blocked keyword") << "<p>about cabbages</p>" << "x" << true << true << false;
        QTest::newRow("general by blocked author") << "<p>hello</p>" << "spammer" << true << true << false;
    }

    // Without a user only General pages pass; with one, the profile decides on the page's own
    // rating, warnings, words and author.
    void gate()
    {
        QFETCH(QString, html);
        QFETCH(QString, author);
        QFETCH(bool, nobody);
        QFETCH(bool, teenAdult);
        QFETCH(bool, adult);
        makeViewer("teen-ceiling", Teen, 30);
        makeViewer("adult", AdultsOnly, 30);
        // This viewer's ceiling lets every rating through, so a refusal in the table can come only
        // from the blocks added here.
        UserSafetyProfile profile = m_safety->permissions.getUserProfile("adult");
        profile.blockedWarnings = AlcoholAndSmoking;
        profile.customBlockedKeywords = { "cabbages" };
        QVERIFY(m_safety->permissions.updateUserProfile("adult", profile));
        QVERIFY(m_safety->permissions.blockUser("adult", "spammer", "spam"));
        QCOMPARE(m_safety->facade.canUserAccessPage(QString(), html, author), nobody);
        QCOMPARE(m_safety->facade.canUserAccessPage("teen-ceiling", html, author), teenAdult);
        QCOMPARE(m_safety->facade.canUserAccessPage("adult", html, author), adult);
    }

    void ratingGate()
    {
        makeViewer("t", Teen, 30);
        QVERIFY(m_safety->facade.canUserAccessContent("t", Teen));
        QVERIFY(!m_safety->facade.canUserAccessContent("t", Mature));
        QVERIFY(m_safety->facade.canUserAccessContent(QString(), General));
        QVERIFY(!m_safety->facade.canUserAccessContent(QString(), Teen));
        // The expected warning must be announced before the call that logs it, and Qt Test fails
        // the test if it never arrives. A named user without a profile is refused even General
        // content, whereas an empty user id passes.
        QTest::ignoreMessage(QtWarningMsg, "[ContentPermissionManager] User profile not found: ghost");
        QVERIFY(!m_safety->facade.canUserAccessContent("ghost", General));
    }

    void describesPage()
    {
        const ContentMetadata metadata = m_safety->facade.describePage("<p>a <b>war</b> story</p>", "author-1");
        QCOMPARE(metadata.authorId, QString("author-1"));
        // The word war sets the Violence warning but does not raise the rating, which stays
        // General. The description is the page text with its tags removed.
        QCOMPARE(metadata.warnings, ContentWarnings(Violence));
        QCOMPARE(metadata.description, QString("a war story"));
        QCOMPARE(metadata.rating, General);
    }

    void saveWithMetadata()
    {
        ContentMetadata metadata;
        metadata.contentId = "0123456789abcdef";
        // A fixed UTC time keeps the saved text predictable, since the stored string is compared
        // character by character below.
        metadata.created = QDateTime(QDate(2025, 5, 6), QTime(7, 8, 9), Qt::UTC);
        QSignalSpy saved(&m_safety->facade, &EnhancedContentManager::contentSavedSafely);
        // Without a page store the save returns false and no confirmation signal is sent.
        QVERIFY(!m_safety->facade.saveContentWithMetadata("u", "text", metadata, Teen, Violence));
        QCOMPARE(saved.count(), 0);
        m_safety->facade.setBaseContentManager(m_pages.get());
        QVERIFY(m_safety->facade.saveContentWithMetadata("u", "text", metadata, Teen, Violence));
        QCOMPARE(saved.count(), 1);
        const QString file = m_pageFolder.filePath("0123456789abcdef/content_plaintext.json");
        const QString content
            = QJsonDocument::fromJson(ZirovaTest::readFileBytes(file)).object().value("content").toString();
        // The metadata follows the text as an HTML comment holding compact JSON. Its keys come out
        // in alphabetical order because QJsonObject sorts them. Rating 1 and warnings 1 are the
        // Teen and Violence arguments of the call.
        QCOMPARE(content,
            QString("text\n<!-- SAFETY_METADATA: {\"contentId\":\"0123456789abcdef\",\"createdAt\":"
                    "\"2025-05-06T07:08:09Z\",\"rating\":1,\"userId\":\"u\",\"warnings\":1} -->"));

        // An empty id is generated, never the store's root.
        metadata.contentId.clear();
        QVERIFY(m_safety->facade.saveContentWithMetadata("u", "other", metadata, General, {}));
        QVERIFY(!QFile::exists(m_pageFolder.filePath("content_plaintext.json")));
        // The second signal argument carries the content id, the only way here to learn the
        // generated one. It is 16 characters long and names the page's own folder.
        const QString id = saved.last().at(1).toString();
        QCOMPARE(id.size(), 16);
        QVERIFY(QFile::exists(m_pageFolder.filePath(id + "/content_plaintext.json")));
    }

    void saveFailureIsNotConfirmed()
    {
        m_safety->facade.setBaseContentManager(m_pages.get());
        ContentMetadata metadata;
        // This id would lead out of the save folder. The store is connected, so the test shows
        // that a failed save returns false and emits no confirmation.
        metadata.contentId = "../escape";
        QSignalSpy saved(&m_safety->facade, &EnhancedContentManager::contentSavedSafely);
        QVERIFY(!m_safety->facade.saveContentWithMetadata("u", "text", metadata, General, {}));
        QCOMPARE(saved.count(), 0);
    }

    void guardedSave()
    {
        m_safety->facade.setBaseContentManager(m_pages.get());
        makeViewer("teen", Teen, 15);
        QSignalSpy denied(&m_safety->facade, &EnhancedContentManager::contentCreationDenied);
        // Empty metadata is passed, so the refusal has to come from the rating of the text itself:
        // explicit rates AdultsOnly, above the Teen ceiling. The school text below rates Teen,
        // equal to the ceiling, and is saved.
        QVERIFY(!m_safety->facade.saveUserContentSafe("teen", "<p>explicit</p>", ContentMetadata()));
        QCOMPARE(denied.last().at(1).toString(), QString("Content rating exceeds user permissions"));
        QSignalSpy saved(&m_safety->facade, &EnhancedContentManager::contentSavedSafely);
        QVERIFY(m_safety->facade.saveUserContentSafe("teen", "<p>school homework</p>", ContentMetadata()));
        QCOMPARE(saved.count(), 1);
    }

    // A supervised child's save files one request and stores nothing; asking whether approval
    // is needed files nothing.
    void childSaveAsksParentOnce()
    {
        m_safety->facade.setBaseContentManager(m_pages.get());
        makeViewer("kid", General, 11);
        QVERIFY(m_safety->permissions.createUserProfile("mum", "mum"));
        QVERIFY(m_safety->parental.authenticateParent("mum", "secret"));
        QVERIFY(m_safety->parental.linkChildAccount("mum", "kid", QString()));
        // The settings are read, changed and written back, so the other values the parent has stay
        // as they were.
        ParentalControlManager::ParentalSettings settings = m_safety->parental.getParentalSettings("mum", "kid");
        settings.requireApprovalForContent = true;
        QVERIFY(m_safety->parental.updateParentalSettings("mum", "kid", settings));
        QSignalSpy requested(&m_safety->parental, &ParentalControlManager::approvalRequested);
        QVERIFY(m_safety->facade.requiresParentalApproval("kid", General));
        QCOMPARE(requested.count(), 0);
        QSignalSpy saved(&m_safety->facade, &EnhancedContentManager::contentSavedSafely);
        // True here means the request was accepted, not that the page was stored. The text is
        // within the child's General ceiling, so approval is the only thing that holds it back.
        QVERIFY(m_safety->facade.saveUserContentSafe("kid", "<p>my drawing</p>", ContentMetadata()));
        QCOMPARE(requested.count(), 1);
        QCOMPARE(saved.count(), 0);
        QCOMPARE(m_safety->parental.getPendingApprovals("mum").size(), 1);
        QCOMPARE(m_safety->facade.pendingApprovals().size(), 1);
        // The parent is not a supervised child, so no approval is needed for her.
        QVERIFY(!m_safety->facade.requiresParentalApproval("mum", General));
    }

    void selfReportedAge()
    {
        QSignalSpy completed(&m_safety->facade, &EnhancedContentManager::ageVerificationCompleted);
        // No profile for this user is created first; the statement of age alone leaves one behind,
        // with the age stored. The age of 2 further down is refused.
        QVERIFY(m_safety->facade.verifyUserAge("u", 20));
        QCOMPARE(completed.count(), 1);
        QCOMPARE(m_safety->permissions.getUserProfile("u").userAge, 20);
        QVERIFY(!m_safety->facade.verifyUserAge("u", 2));
    }

    void supervisedChildAgeStatement_data()
    {
        QTest::addColumn<int>("path");
        QTest::newRow("age verification, self-report") << 0;
        QTest::newRow("content manager") << 1;
        QTest::newRow("permission store") << 2;
        QTest::newRow("parental e-mail code") << 3;
    }

    // Once a parent links a child, the child's own statement of an adult age changes neither the
    // age nor the ceiling the parent set, on every path; the parent's password still does.
    void supervisedChildAgeStatement()
    {
        QFETCH(int, path);
        // Age 11 and a General ceiling are set before the link, giving the checks below known
        // values to compare with.
        makeViewer("kid", General, 11);
        QVERIFY(m_safety->permissions.createUserProfile("mum", "mum"));
        QVERIFY(m_safety->parental.authenticateParent("mum", "secret"));
        QVERIFY(m_safety->parental.linkChildAccount("mum", "kid", QString()));
        // The spy starts after the setup, so the count of one below belongs to the path under test
        // alone.
        QSignalSpy refused(&m_safety->permissions, &ContentPermissionManager::changeRefused);
        switch (path) {
        case 0:
            // Requests report refusal by an empty id, while the two direct calls return false.
            QVERIFY(m_safety->ages.requestAgeVerification("kid", 30, AgeVerificationManager::SelfReported, {}).isEmpty());
            break;
        case 1:
            QVERIFY(!m_safety->facade.verifyUserAge("kid", 30));
            break;
        case 2:
            QVERIFY(!m_safety->permissions.verifyUserAge("kid", 30, ContentPermissionManager::SelfReportedMethod));
            break;
        default:
            QVERIFY(m_safety->ages.requestAgeVerification("kid", 30, AgeVerificationManager::ParentalEmail, {}).isEmpty());
            break;
        }
        QCOMPARE(refused.count(), 1);
        QVERIFY(refused.first().at(1).toString().endsWith("parent's password."));
        UserSafetyProfile child = m_safety->permissions.getUserProfile("kid");
        QCOMPARE(child.userAge, 11);
        QCOMPARE(child.maxContentRating, General);
        QVERIFY(!m_safety->facade.canUserAccessContent("kid", AdultsOnly));

        // The profile is a local copy, so the new ceiling takes effect only when
        // updateSupervisedProfile writes it with the parent's password. A further age claim under
        // the e-mail method is still refused and must leave that Teen ceiling in place.
        child.maxContentRating = Teen;
        QVERIFY(m_safety->permissions.updateSupervisedProfile("mum", "secret", "kid", child));
        QCOMPARE(m_safety->permissions.getUserProfile("kid").maxContentRating, Teen);
        QVERIFY(!m_safety->permissions.verifyUserAge("kid", 30, "parental-email"));
        QCOMPARE(m_safety->permissions.getUserProfile("kid").maxContentRating, Teen);
    }

    void blockAndReport()
    {
        // The facade blocks in the name of the user "system". Until that profile exists the call
        // returns an empty id; afterwards the same call succeeds.
        QVERIFY(m_safety->facade.blockUser("x", "r").isEmpty());
        QVERIFY(m_safety->permissions.createUserProfile("system", "system"));
        QSignalSpy blocked(&m_safety->facade, &EnhancedContentManager::userBlocked);
        QVERIFY(m_safety->facade.blockUser("x", "r").endsWith("_block_x"));
        QCOMPARE(blocked.last().at(1).toString(), QString("Blocked by system"));
        QSignalSpy reported(&m_safety->facade, &EnhancedContentManager::contentReported);
        // Reporting works although no profile exists for the reporter.
        const QString id = m_safety->facade.reportContent("c", "reporter", "rude");
        QVERIFY(id.startsWith("report_"));
        QCOMPARE(reported.count(), 1);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a source file,
// and it must come after the full class definition.
ZIROVA_TEST_GUI_MAIN(TestEnhancedContentManager)
#include "tst_enhancedcontentmanager.moc"
