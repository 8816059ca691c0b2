// The profile and report store over the real encrypted settings store: profile rules, access
// decisions, blocking and reports, the rights nobody can grant themselves, and what survives a
// restart or a damaged file.
#include "safety/contentpermissionmanager.h"

#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "platform/filekeystore.h"

#include "safetytestsupport.h"
#include "zirovatest.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QSignalSpy>

namespace {

// At namespace scope because a Qt message handler is a plain function and cannot carry a list of
// its own. It outlives the tests, so a test clears it before use.
QStringList s_messages;

// Replaces the handler of Qt Test while installed and passes nothing on, so captured messages do
// not show in the test's output.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    s_messages.append(message);
}

// Fields not named here keep the defaults of ContentMetadata; a test that needs tags or sharing
// sets them on the result.
ContentMetadata metadataFor(ContentRating rating, const QString& description = {}, const QString& author = {})
{
    ContentMetadata metadata;
    metadata.rating = rating;
    metadata.description = description;
    metadata.authorId = author;
    return metadata;
}

} // namespace

// Each test, and each data row, gets its own temporary folder, store and manager from init(), so
// ids such as "a" and "u" can be used again freely. Tests of what is kept on disk go through
// restart().
class TestContentPermissionManager : public QObject
{
    Q_OBJECT

private:
    // Declared before m_manager, which points into its store, so the store is destroyed last.
    std::unique_ptr<SafetyTest::SettingsFixture> m_settings;
    std::unique_ptr<ContentPermissionManager> m_manager;

    // Asked for anew at each use because restart() replaces the object; a pointer or spy kept from
    // before it would refer to a destroyed manager.
    ContentPermissionManager* manager() { return m_manager.get(); }

    // Stands in for ending and starting the application. It does not save by itself, so what is
    // found afterwards was written by the manager or by the store as they closed.
    void restart()
    {
        // The manager goes first, since reopen() destroys the store it still points to.
        m_manager.reset();
        SecureSettingsManager* store = m_settings->reopen();
        m_manager = std::make_unique<ContentPermissionManager>();
        m_manager->initialize(store);
    }

private Q_SLOTS:
    void init()
    {
        m_settings = std::make_unique<SafetyTest::SettingsFixture>();
        m_manager = std::make_unique<ContentPermissionManager>();
        m_manager->initialize(m_settings->store());
    }

    void cleanup()
    {
        // Reverse order of init(). Tests that have already let go of either one are fine, as
        // resetting an empty pointer does nothing.
        m_manager.reset();
        m_settings.reset();
    }

    void createProfile()
    {
        QVERIFY(!manager()->createUserProfile("", "bob"));
        QVERIFY(!manager()->createUserProfile("a", ""));
        QVERIFY(!manager()->userExists("a"));
        QVERIFY(manager()->createUserProfile("a", "Bob"));
        // Names are compared without regard to case: "Bob" is taken, so "bob" is refused for
        // another id, and the refused id gets no profile.
        QVERIFY(!manager()->createUserProfile("b", "bob"));
        QVERIFY(!manager()->userExists("b"));
        // The id is checked first: asking again for the same user is no failure.
        QVERIFY(manager()->createUserProfile("a", "Bob"));
        // A new name for a known id is ignored, not refused: the call answers true and the name
        // stays "Bob".
        QVERIFY(manager()->createUserProfile("a", "Other"));
        const UserSafetyProfile profile = manager()->getUserProfile("a");
        QCOMPARE(profile.username, QString("Bob"));
        // A new profile starts out restricted, with the General ceiling and strict mode, before
        // any age is known.
        QCOMPARE(profile.maxContentRating, General);
        QVERIFY(profile.strictSafetyMode);
        QCOMPARE(profile.deviceId, m_settings->store()->getDeviceId());
        // An unknown id gives a profile with an empty userId, so callers test that field to tell
        // the two apart.
        QVERIFY(manager()->getUserProfile("nobody").userId.isEmpty());
    }

    // Each row describes one viewer's filters and one piece of content. The rating is General
    // throughout, so only the filters, the sharing and the block decide.
    void contentAccess_data()
    {
        QTest::addColumn<QStringList>("keywords");
        QTest::addColumn<QStringList>("blockedTags");
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("isPrivate");
        QTest::addColumn<QStringList>("sharedWith");
        QTest::addColumn<QString>("author");
        QTest::addColumn<bool>("allowed");
        const QStringList none;
        QTest::newRow("plain") << none << none << none << "a review" << false << none << "x" << true;
        QTest::newRow("keyword whole word") << QStringList { "war" } << none << none << "a war story" << false << none
                                            << "x" << false;
        // "software" contains "war", so plain substring search would hide this review; only whole
        // words count.
        QTest::newRow("keyword inside word") << QStringList { "war" } << none << none << "a software review" << false
                                             << none << "x" << true;
        QTest::newRow("keyword case") << QStringList { "WAR" } << none << none << "War!" << false << none << "x"
                                      << false;
        // An empty keyword occurs in every text, so it has to be skipped or one stray entry would
        // hide everything.
        QTest::newRow("empty keyword ignored") << QStringList { "", " " } << none << none << "anything" << false
                                               << none << "x" << true;
        // Tags, like keywords, are compared without regard to case.
        QTest::newRow("tag") << none << QStringList { "gore" } << QStringList { "Gore" } << "" << false << none << "x"
                             << false;
        QTest::newRow("tag substring") << none << QStringList { "gore" } << QStringList { "gory" } << "" << false
                                       << none << "x" << true;
        QTest::newRow("private, not shared") << none << none << none << "" << true << none << "x" << false;
        QTest::newRow("private, own") << none << none << none << "" << true << none << "viewer" << true;
        QTest::newRow("private, shared") << none << none << none << "" << true << QStringList { "viewer" } << "x"
                                         << true;
        // Being on the shared list would admit the viewer, but the block is stronger.
        QTest::newRow("shared but author blocked") << none << none << none << "" << true << QStringList { "viewer" }
                                                   << "blocked-author" << false;
    }

    void contentAccess()
    {
        QFETCH(QStringList, keywords);
        QFETCH(QStringList, blockedTags);
        QFETCH(QStringList, tags);
        QFETCH(QString, description);
        QFETCH(bool, isPrivate);
        QFETCH(QStringList, sharedWith);
        QFETCH(QString, author);
        QFETCH(bool, allowed);
        QVERIFY(manager()->createUserProfile("viewer", "viewer"));
        UserSafetyProfile profile = manager()->getUserProfile("viewer");
        profile.customBlockedKeywords = keywords;
        profile.customBlockedTags = blockedTags;
        QVERIFY(manager()->updateUserProfile("viewer", profile));
        // Set in every row, but it matters only where the author is "blocked-author"; the other
        // authors show that a block does not reach further.
        QVERIFY(manager()->blockUser("viewer", "blocked-author", "test"));
        ContentMetadata metadata = metadataFor(General, description, author);
        metadata.tags = tags;
        metadata.isPrivate = isPrivate;
        metadata.sharedWithUsers = sharedWith;
        QCOMPARE(manager()->canUserAccessContent("viewer", metadata), allowed);
    }

    void unknownUserSeesNothing()
    {
        // The text has to match exactly, and the test fails if the warning does not come, so this
        // also checks that the refusal is logged.
        QTest::ignoreMessage(QtWarningMsg, "[ContentPermissionManager] User profile not found: ghost");
        QVERIFY(!manager()->canUserAccessContent("ghost", metadataFor(General)));
    }

    void interaction()
    {
        QVERIFY(manager()->createUserProfile("a", "a"));
        QVERIFY(manager()->createUserProfile("b", "b"));
        UserSafetyProfile b = manager()->getUserProfile("b");
        b.allowDirectMessages = false;
        QVERIFY(manager()->updateUserProfile("b", b));
        // The receiver's profile decides about direct messages: b takes none, so a cannot reach b,
        // while b can still reach a.
        QVERIFY(!manager()->canUsersInteract("a", "b"));
        QVERIFY(manager()->canUsersInteract("b", "a"));
        // b still has direct messages off in this copy, so what lets a through is the trust alone.
        b.trustedUsers = { "a" };
        QVERIFY(manager()->updateUserProfile("b", b));
        QVERIFY(manager()->canUsersInteract("a", "b"));
        QVERIFY(manager()->canUserShareContent("a", "b", metadataFor(General)));
        // Trust does not lift the rating: both profiles still have the General ceiling they were
        // made with, so Teen content is refused.
        QVERIFY(!manager()->canUserShareContent("a", "b", metadataFor(Teen)));
        QVERIFY(!manager()->canUsersInteract("a", "nobody"));
    }

    void blocking()
    {
        QVERIFY(manager()->createUserProfile("a", "a"));
        QSignalSpy blocked(manager(), &ContentPermissionManager::userBlocked);
        // Only the one who blocks needs a profile; b has none here.
        QVERIFY(manager()->blockUser("a", "b", "spam"));
        // Blocking again is a success without effect: one entry in the list and one signal.
        QVERIFY(manager()->blockUser("a", "b", "spam"));
        QCOMPARE(manager()->getBlockedUsers("a"), QStringList { "b" });
        QCOMPARE(blocked.count(), 1);
        QVERIFY(!manager()->blockUser("a", "a", "self"));
        // An unknown user can neither block nor unblock, and the attempt makes no profile for it.
        QVERIFY(!manager()->blockUser("ghost", "b", "x"));
        QVERIFY(!manager()->unblockUser("ghost", "b"));
        QVERIFY(!manager()->userExists("ghost"));
        QVERIFY(manager()->isUserBlocked("a", "b"));
        // A block works in one direction only.
        QVERIFY(!manager()->isUserBlocked("b", "a"));
        QSignalSpy unblocked(manager(), &ContentPermissionManager::userUnblocked);
        // Lifting a block that was never set answers false and stays silent, so the signal marks a
        // real change.
        QVERIFY(!manager()->unblockUser("a", "c"));
        QCOMPARE(unblocked.count(), 0);
        QVERIFY(manager()->unblockUser("a", "b"));
        QCOMPARE(unblocked.count(), 1);
        QVERIFY(manager()->getBlockedUsers("a").isEmpty());
    }

    void reports()
    {
        QVERIFY(manager()->createUserProfile("reporter", "reporter"));
        QVERIFY(manager()->createUserProfile("reported", "reported"));
        QSignalSpy reported(manager(), &ContentPermissionManager::contentReported);
        const QString first = manager()->reportContent("c1", "reporter", "reported", ContentReport::Spam, "r", "d");
        const QString second = manager()->reportContent("c2", "reporter", "reported", ContentReport::Spam, "r", "d");
        QCOMPARE(reported.count(), 2);
        QVERIFY(first != second);
        // "report_" has 7 characters, which leaves 8 for the part that tells reports apart.
        QCOMPARE(first.size(), 15);
        QVERIFY(first.startsWith("report_"));
        // Two reports between the same two people give one name in each list, while reportCount
        // below goes up with each report.
        QCOMPARE(manager()->getUserProfile("reporter").reportedUsers, QStringList { "reported" });
        QCOMPARE(manager()->getUserProfile("reported").reportedByUsers, QStringList { "reporter" });
        QCOMPARE(manager()->getUserProfile("reported").reportCount, 2);
        // A report about people without profiles makes no profiles for them.
        manager()->reportContent("c3", "stranger", "other-stranger", ContentReport::Other, "r", "");
        QVERIFY(!manager()->userExists("stranger"));
        QVERIFY(!manager()->userExists("other-stranger"));
        // The report about the strangers counts too: it is kept although neither of them has a
        // profile.
        QCOMPARE(manager()->getActiveReports().size(), 3);
    }

    // Report rights come from the ledger's administrators, never from a profile.
    void resolvingNeedsLedgerAdministrator()
    {
        QVERIFY(manager()->createUserProfile("mallory", "mallory"));
        const QString report = manager()->reportContent("c", "x", "y", ContentReport::Other, "r", "");
        UserSafetyProfile raised = manager()->getUserProfile("mallory");
        raised.canManageReports = true;
        raised.canModerateContent = true;
        raised.moderationPermissions = { "manage_reports" };
        raised.adminLevel = 3;
        // The update succeeds as a whole, but the rights in it are dropped without a word, so the
        // answer true does not mean that every field was taken.
        QVERIFY(manager()->updateUserProfile("mallory", raised));
        QCOMPARE(manager()->getUserProfile("mallory").adminLevel, 0);
        QVERIFY(!manager()->getUserProfile("mallory").canManageReports);
        // No administrator check is set yet, and without one nobody counts as an administrator.
        QVERIFY(!manager()->resolveReport(report, "mallory", "dismissed"));
        QCOMPARE(manager()->getActiveReports().size(), 1);

        manager()->setAdministratorCheck([](const QString& userId) { return userId == "admin"; });
        // Tried again with the check in place, so that the refusal rests on who mallory is and not
        // on the check being absent.
        QVERIFY(!manager()->resolveReport(report, "mallory", "dismissed"));
        QVERIFY(manager()->resolveReport(report, "admin", "handled"));
        QVERIFY(manager()->getActiveReports().isEmpty());
        QVERIFY(!manager()->resolveReport("report_missing", "admin", "x"));
    }

    void statedAge_data()
    {
        QTest::addColumn<int>("age");
        // The number of the ContentRating value expected as ceiling. The rows stand on both sides
        // of each step: 12 and 13, 16 and 17, 17 and 18.
        QTest::addColumn<int>("ceiling");
        QTest::newRow("-1") << -1 << 0;
        QTest::newRow("12") << 12 << 0;
        QTest::newRow("13") << 13 << 1;
        QTest::newRow("16") << 16 << 1;
        QTest::newRow("17") << 17 << 2;
        QTest::newRow("18") << 18 << 3;
    }

    void statedAge()
    {
        QFETCH(int, age);
        QFETCH(int, ceiling);
        QSignalSpy verified(manager(), &ContentPermissionManager::ageVerified);
        // The user has no profile yet; stating an age makes one, under the default name "User"
        // checked below.
        QVERIFY(manager()->verifyUserAge("u", age, ContentPermissionManager::SelfReportedMethod));
        QCOMPARE(verified.count(), 1);
        const UserSafetyProfile profile = manager()->getUserProfile("u");
        QCOMPARE(profile.username, QString("User"));
        QCOMPARE(profile.userAge, age);
        QCOMPARE(int(profile.maxContentRating), ceiling);
        // A statement is not a verification.
        QVERIFY(!profile.ageVerified);
        QVERIFY(profile.strictSafetyMode);
        // The same ages given by another method do set ageVerified, so the method's name is what
        // makes the difference.
        QVERIFY(manager()->verifyUserAge("v", age, "parental-email"));
        QVERIFY(manager()->getUserProfile("v").ageVerified);
    }

    void childCannotRaiseOwnCeiling()
    {
        QVERIFY(manager()->createUserProfile("kid", "kid"));
        QVERIFY(manager()->verifyUserAge("kid", 10, ContentPermissionManager::SelfReportedMethod));
        UserSafetyProfile wanted = manager()->getUserProfile("kid");
        wanted.maxContentRating = AdultsOnly;
        wanted.strictSafetyMode = false;
        wanted.userAge = 30;
        QSignalSpy refused(manager(), &ContentPermissionManager::changeRefused);
        // Turning strict mode off at age 10 gets the whole update refused, so none of the three
        // changes is stored.
        QVERIFY(!manager()->updateUserProfile("kid", wanted));
        QCOMPARE(refused.count(), 1);
        const UserSafetyProfile after = manager()->getUserProfile("kid");
        QVERIFY(after.strictSafetyMode);
        QCOMPARE(after.userAge, 10);
        QVERIFY(!manager()->canUserAccessContent("kid", metadataFor(Teen)));
        // Raising the ceiling alone is stored but the age rule still decides.
        wanted.strictSafetyMode = true;
        // The copy still says 30, yet the update is accepted and the age stays 10: userAge is left
        // out of an update, and verifyUserAge() is the way to change it.
        QVERIFY(manager()->updateUserProfile("kid", wanted));
        QCOMPARE(manager()->getUserProfile("kid").userAge, 10);
        QVERIFY(!manager()->canUserAccessContent("kid", metadataFor(Teen)));
    }

    void supervisedSettingsNeedParentPassword()
    {
        manager()->setPasswordCheck(
            [](const QString& userId, const QString& password) { return userId == "mum" && password == "secret"; });
        QVERIFY(manager()->createUserProfile("kid", "kid"));
        QVERIFY(manager()->createUserProfile("mum", "mum"));
        QVERIFY(manager()->createUserProfile("stranger", "stranger"));
        QVERIFY(manager()->setSupervision("kid", "mum"));
        UserSafetyProfile wanted = manager()->getUserProfile("kid");
        QVERIFY(wanted.isSupervisedChild());
        wanted.maxContentRating = Teen;
        // While controls are active, the plain update refuses a higher ceiling; the parent's way
        // through updateSupervisedProfile() takes the very same change.
        QVERIFY(!manager()->updateUserProfile("kid", wanted));
        wanted.parentalControlsActive = false;
        QVERIFY(!manager()->updateSupervisedProfile("mum", "wrong", "kid", wanted));
        // The check above accepts only mum with "secret", so the right word from another account
        // does not help.
        QVERIFY(!manager()->updateSupervisedProfile("stranger", "secret", "kid", wanted));
        QCOMPARE(manager()->getUserProfile("kid").maxContentRating, General);
        QVERIFY(manager()->getUserProfile("kid").parentalControlsActive);
        QVERIFY(manager()->updateSupervisedProfile("mum", "secret", "kid", wanted));
        QCOMPARE(manager()->getUserProfile("kid").maxContentRating, Teen);
        // The link itself is not the child's to clear through an update.
        wanted = manager()->getUserProfile("kid");
        wanted.parentSupervisorId.clear();
        wanted.isChildAccount = false;
        // Accepted, but the two link fields are kept as they were; only setSupervision() made the
        // link, and mum's own list still names the child.
        QVERIFY(manager()->updateUserProfile("kid", wanted));
        QCOMPARE(manager()->getUserProfile("kid").parentSupervisorId, QString("mum"));
        QCOMPARE(manager()->getUserProfile("mum").supervisedAccounts, QStringList { "kid" });
    }

    void survivesRestart()
    {
        // No call to saveUserProfiles() follows in this test: the changes have to reach the store
        // on their own.
        manager()->setSaveDelay(0);
        QVERIFY(manager()->createUserProfile("a", "alice-the-unique"));
        QVERIFY(manager()->blockUser("a", "b", "x"));
        const QString report = manager()->reportContent("c", "a", "b", ContentReport::Spam, "r", "");
        QVERIFY(manager()->verifyUserAge("a", 30, ContentPermissionManager::SelfReportedMethod));
        restart();
        QCOMPARE(manager()->getUserProfile("a").username, QString("alice-the-unique"));
        QCOMPARE(manager()->getBlockedUsers("a"), QStringList { "b" });
        QCOMPARE(manager()->getUserProfile("a").userAge, 30);
        QCOMPARE(manager()->getActiveReports().size(), 1);
        QCOMPARE(manager()->getActiveReports().first().reportId, report);
        // The hyphens in the name cannot occur in the Base64 that the store writes, so a match
        // could not come about by chance.
        QVERIFY(!SafetyTest::storedInClear(*m_settings, "alice-the-unique"));
    }

    // Changes made while the store has no key wait in memory and go to the encrypted file once
    // it has one; nothing reaches the plain settings in between.
    void waitsForTheKey()
    {
        // The fixture opens its store with a key at once, which this test must avoid, so both are
        // dropped and the parts are set up by hand.
        m_manager.reset();
        m_settings.reset();
        QTemporaryDir folder;
        DataPathManager* registry = DataPathManager::instance();
        QVERIFY(registry);
        registry->setOverride(DataPathManager::SecureSettings, folder.path());
        // Needed again because the fixture's destructor has just cleared the factory.
        SecureSettingsManager::setKeyStoreFactory(
            [](const QString& directory) { return std::make_unique<FileKeyStore>(directory); });
        // Has no key until initializeUserSecurity() is called further down. Declared before the
        // manager, so it also outlives it.
        SecureSettingsManager store;
        ContentPermissionManager early;
        early.initialize(&store);
        QVERIFY(early.createUserProfile("k", "keyless-name"));
        // False means not written yet, not lost: the profile stays in memory for the later write.
        QVERIFY(!early.saveUserProfiles());
        QSettings plain("ZirovaNet", "UserSettings");
        plain.sync();
        QVERIFY(!ZirovaTest::readFileBytes(plain.fileName()).contains("keyless-name"));
        store.initializeUserSecurity();
        // Nothing called save again, so the manager wrote by itself when the store got its key.
        QVERIFY(store.containsSecureKey(ContentPermissionManager::PROFILES_KEY));
        // Done here because the fixture that would do it is gone. The folder override stays until
        // the next init() sets a new one.
        SecureSettingsManager::setKeyStoreFactory({});
    }

    void logsHoldNoProfiles()
    {
        s_messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        QVERIFY(manager()->createUserProfile("a", "a"));
        UserSafetyProfile profile = manager()->getUserProfile("a");
        profile.parentEmail = "private.parent@example.org";
        profile.customBlockedKeywords = { "secretkeyword" };
        QVERIFY(manager()->updateUserProfile("a", profile));
        QVERIFY(manager()->saveUserProfiles());
        // Still under the capturing handler, so messages from closing, opening and loading are
        // checked as well.
        restart();
        qInstallMessageHandler(previous);
        const QString all = s_messages.join('\n');
        QVERIFY(!all.contains("private.parent"));
        QVERIFY(!all.contains("secretkeyword"));
        // Guards the two checks above, which would also pass if no message had been captured at
        // all.
        QVERIFY(all.contains("[ContentPermissionManager] Loaded 1 profiles"));
    }

    // A stored value that cannot be read is left as it is rather than replaced by an empty table.
    void unreadableValueIsKept()
    {
        // Dropped before the value is planted, so that the running manager cannot write its own
        // table over it.
        m_manager.reset();
        m_settings->store()->setSecureValue(ContentPermissionManager::PROFILES_KEY, QByteArray("{ not json"));
        m_settings->store()->sync();
        m_manager = std::make_unique<ContentPermissionManager>();
        m_manager->initialize(m_settings->store());
        QVERIFY(manager()->createUserProfile("new", "new"));
        // The new profile lives in memory only: as long as the stored value is unreadable, saving
        // refuses instead of replacing it.
        QVERIFY(!manager()->saveUserProfiles());
        QCOMPARE(m_settings->store()->getSecureValue(ContentPermissionManager::PROFILES_KEY).toByteArray(),
            QByteArray("{ not json"));
    }

    // A damaged settings file is set aside by the store; the user then has no profile, which
    // admits nothing, and the damaged file is still there.
    void damagedFileGrantsNothing()
    {
        manager()->setSaveDelay(0);
        QVERIFY(manager()->verifyUserAge("adult", 40, ContentPermissionManager::SelfReportedMethod));
        // First the manager and then the store, so that the file is complete on disk before it is
        // cut.
        m_manager.reset();
        m_settings->close();
        QByteArray bytes = ZirovaTest::readFileBytes(m_settings->settingsFile());
        // An empty file would make the cut below meaningless and the test would prove nothing.
        QVERIFY(!bytes.isEmpty());
        // Half of the file is no longer valid JSON, so the store cannot read any of it.
        bytes.truncate(bytes.size() / 2);
        QVERIFY(ZirovaTest::writeFileBytes(m_settings->settingsFile(), bytes));
        restart();
        QVERIFY(!manager()->userExists("adult"));
        QTest::ignoreMessage(QtWarningMsg, "[ContentPermissionManager] User profile not found: adult");
        QVERIFY(!manager()->canUserAccessContent("adult", metadataFor(Teen)));
        // The end of the name is chosen by the store, hence the wildcard; exactly one match shows
        // that the damaged file was kept once.
        const QStringList aside
            = QDir(m_settings->folder()).entryList({ "secure_settings.json.unreadable-*" }, QDir::Files);
        QCOMPARE(aside.size(), 1);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestContentPermissionManager)
#include "tst_contentpermissionmanager.moc"
