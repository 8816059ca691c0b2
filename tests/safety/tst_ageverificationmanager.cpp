// Age verification: a stated age goes to the user's own profile and is answered with a request
// id; codes, attempt limits, status and safe mode.
#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"

#include "zirovatest.h"

#include <QRegularExpression>
#include <QSignalSpy>

// Qt Test calls init() and cleanup() around each test and each data row, so every case starts with
// no profiles, requests or attempts. The permission manager is given no store here, so its
// profiles live in memory.
class TestAgeVerificationManager : public QObject
{
    Q_OBJECT

private:
    // Declared before m_manager, which gets a raw pointer to it: members die in reverse order, so
    // the pointer never outlives its target.
    std::unique_ptr<ContentPermissionManager> m_permissions;
    std::unique_ptr<AgeVerificationManager> m_manager;

private Q_SLOTS:
    void init()
    {
        m_permissions = std::make_unique<ContentPermissionManager>();
        m_manager = std::make_unique<AgeVerificationManager>();
        m_manager->initialize(m_permissions.get());
    }

    void cleanup()
    {
        // Same order as the members' own destruction: the manager holding the pointer goes first.
        m_manager.reset();
        m_permissions.reset();
    }

    void selfReportIsRecordedOnTheUsersProfile()
    {
        QVERIFY(m_permissions->createUserProfile("u1", "user one"));
        QCOMPARE(m_manager->getVerificationStatus("u1"), int(AgeVerificationManager::NotVerified));
        QSignalSpy completed(m_manager.get(), &AgeVerificationManager::verificationCompleted);
        // A stated age needs no second step: the request is completed before this call returns, so
        // the spy is set up first and the count is already 1 below.
        const QString requestId = m_manager->requestAgeVerification("u1", 25, AgeVerificationManager::SelfReported, {});
        QVERIFY(QRegularExpression("^age_verify_[0-9a-f]{8}$").match(requestId).hasMatch());
        QCOMPARE(completed.count(), 1);
        const UserSafetyProfile profile = m_permissions->getUserProfile("u1");
        QCOMPARE(profile.userAge, 25);
        QCOMPARE(profile.maxContentRating, AdultsOnly);
        // The profile's flag and the status differ on purpose here: a stated age leaves
        // ageVerified false, while getVerificationStatus() answers Verified.
        QVERIFY(!profile.ageVerified);
        QCOMPARE(profile.verificationMethod, ContentPermissionManager::SelfReportedMethod);
        QCOMPARE(m_manager->getVerificationStatus("u1"), int(AgeVerificationManager::Verified));
        // Nobody else got a profile, and no placeholder ids appear.
        QCOMPARE(m_permissions->getAllUsers(), QStringList { "u1" });
    }

    void refusedRequests_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<int>("age");
        // The age is acceptable in this row, so only the empty id can cause the refusal; the other
        // two rows keep the id and vary the age.
        QTest::newRow("no user") << "" << 20;
        QTest::newRow("too young to state") << "u" << 2;
        QTest::newRow("too old") << "u" << 121;
    }

    void refusedRequests()
    {
        QFETCH(QString, userId);
        QFETCH(int, age);
        QVERIFY(m_manager->requestAgeVerification(userId, age, AgeVerificationManager::SelfReported, {}).isEmpty());
        // A refusal must come before any profile is made, or a bad request would leave an empty
        // user behind.
        QVERIFY(m_permissions->getAllUsers().isEmpty());
        // This one never had initialize() called, so it has no profiles to write to and refuses
        // even a good id and age.
        AgeVerificationManager alone;
        QVERIFY(alone.requestAgeVerification("u", 20, AgeVerificationManager::SelfReported, {}).isEmpty());
    }

    void statusFromProfileAndRequests()
    {
        QVERIFY(m_permissions->verifyUserAge("v", 30, "parental-email"));
        AgeVerificationManager::VerificationRequest rejected;
        rejected.requestId = "age_verify_00000001";
        rejected.userId = "v";
        rejected.status = AgeVerificationManager::Rejected;
        rejected.requestTime = QDateTime::currentDateTime();
        // Put in directly, because a request made the usual way could not be given a chosen status
        // and time.
        m_manager->storeVerificationRequest(rejected);
        // The verified profile outweighs the rejected request of the same user.
        QCOMPARE(m_manager->getVerificationStatus("v"), int(AgeVerificationManager::Verified));

        AgeVerificationManager::VerificationRequest older = rejected;
        older.requestId = "age_verify_00000002";
        older.userId = "w";
        older.status = AgeVerificationManager::Pending;
        older.requestTime = QDateTime::currentDateTime().addSecs(-60);
        AgeVerificationManager::VerificationRequest newer = older;
        newer.requestId = "age_verify_00000003";
        newer.status = AgeVerificationManager::Rejected;
        newer.requestTime = QDateTime::currentDateTime();
        // Stored newest first on purpose: taking the last one stored would give Pending, while
        // comparing requestTime gives Rejected. The user w has no profile, so only the requests
        // decide.
        m_manager->storeVerificationRequest(newer);
        m_manager->storeVerificationRequest(older);
        QCOMPARE(m_manager->getVerificationStatus("w"), int(AgeVerificationManager::Rejected));
        QCOMPARE(m_manager->getVerificationStatus("nobody"), int(AgeVerificationManager::NotVerified));
    }

    void codesAndIds()
    {
        const QRegularExpression code("^[A-Z0-9]{6}$");
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const QString generated = AgeVerificationManager::generateVerificationCode();
            QVERIFY(code.match(generated).hasMatch());
            seen.insert(generated);
        }
        // Six places of 36 characters give about 2.2 billion codes, so a repeat among 50 is very
        // unlikely; the margin keeps chance from failing the test while a generator that repeats
        // itself still does.
        QVERIFY(seen.size() > 45);
        QVERIFY(AgeVerificationManager::generateSecureCode(0).isEmpty());
        // Letter case does not count when a code is compared.
        QVERIFY(AgeVerificationManager::isValidVerificationCode("ab12cd", "AB12CD"));
        // The address is searched for inside the text, so words around it do no harm; the next two
        // fail for want of a dot in the domain and for a one-letter ending.
        QVERIFY(AgeVerificationManager::validateEmailAddress("write to a.b@example.org today"));
        QVERIFY(!AgeVerificationManager::validateEmailAddress("a@localhost"));
        QVERIFY(!AgeVerificationManager::validateEmailAddress("a@example.c"));
    }

    // A pending request takes its code once; wrong codes count and end the request.
    void codeAttemptsAreLimited()
    {
        const QString requestId
            = m_manager->requestAgeVerification("p", 40, AgeVerificationManager::ParentalEmail, {});
        QVERIFY(!requestId.isEmpty());
        QCOMPARE(m_manager->getVerificationStatus("p"), int(AgeVerificationManager::Pending));
        // Copied before the wrong attempts, so that the refusal after them is due to the ended
        // request and not to a wrong code.
        const QString rightCode = m_manager->findVerificationRequest(requestId)->verificationCode;
        for (int i = 0; i < AgeVerificationManager::MaximumCodeAttempts; ++i) {
            // Six capitals and digits, the shape of a real code, so it is refused for not matching
            // and not for its form.
            QVERIFY(!m_manager->completeVerification(requestId, "WRONG1"));
        }
        QCOMPARE(m_manager->findVerificationRequest(requestId)->status, int(AgeVerificationManager::Rejected));
        QVERIFY(!m_manager->completeVerification(requestId, rightCode));
        QVERIFY(!m_permissions->getUserProfile("p").ageVerified);

        const QString second = m_manager->requestAgeVerification("q", 40, AgeVerificationManager::ParentalEmail, {});
        // Given in lower case, to show that completion compares codes as loosely as
        // isValidVerificationCode() does.
        QVERIFY(m_manager->completeVerification(
            second, m_manager->findVerificationRequest(second)->verificationCode.toLower()));
        QVERIFY(m_permissions->getUserProfile("q").ageVerified);
        // The right code again, but the request is no longer pending, so it cannot be used twice.
        QVERIFY(!m_manager->completeVerification(second, m_manager->findVerificationRequest(second)->verificationCode));
    }

    void attemptLimits()
    {
        for (int i = 0; i < 2; ++i) {
            m_manager->logVerificationAttempt("a", AgeVerificationManager::SelfReported, false);
        }
        // Two failures are still within the limit; the third one below reaches it.
        QVERIFY(m_manager->canRequestVerification("a"));
        m_manager->logVerificationAttempt("a", AgeVerificationManager::SelfReported, false);
        QVERIFY(!m_manager->canRequestVerification("a"));
        // Age and id are fine, so this shows that requestAgeVerification() asks for the limit
        // itself and callers need not.
        QVERIFY(m_manager->requestAgeVerification("a", 20, AgeVerificationManager::SelfReported, {}).isEmpty());
        // One success lifts the block that three failures set.
        m_manager->logVerificationAttempt("a", AgeVerificationManager::SelfReported, true);
        QVERIFY(m_manager->canRequestVerification("a"));
        for (int i = 0; i < 12; ++i) {
            m_manager->logVerificationAttempt("b", AgeVerificationManager::SelfReported, true);
        }
        // Twelve were logged and ten are kept, so the log of one user cannot grow without end.
        QCOMPARE(m_manager->getAttemptLog("b").size(), 10);
        // The number of attempts is enough for suspicion: all of these succeeded.
        QVERIFY(m_manager->detectSuspiciousActivity("b", AgeVerificationManager::SelfReported));
        QVERIFY(!m_manager->detectSuspiciousActivity("nobody", AgeVerificationManager::SelfReported));
    }

    void safeMode()
    {
        QSignalSpy toggled(m_manager.get(), &AgeVerificationManager::safeModeToggled);
        QVERIFY(!m_manager->enableSafeMode("", false));
        // Answers true but emits nothing, as u is in safe mode from the start; toggled reports
        // changes, not calls.
        QVERIFY(m_manager->enableSafeMode("u", true));
        QCOMPARE(toggled.count(), 0);
        QVERIFY(m_manager->enableSafeMode("u", false));
        QCOMPARE(toggled.count(), 1);
        // The kind of emergency is required; the description may be empty, as the next call shows.
        QVERIFY(!m_manager->reportSafetyEmergency("u", "", "x"));
        QVERIFY(m_manager->reportSafetyEmergency("u", "bullying", ""));
        // The report switched safe mode on again after it had been turned off, hence the second
        // signal.
        QCOMPARE(toggled.count(), 2);
        QVERIFY(m_manager->isSafeModeEnabled("u"));
    }

    void cleanupExpires()
    {
        AgeVerificationManager::VerificationRequest pending;
        pending.requestId = "age_verify_0000000a";
        pending.userId = "x";
        // No expiry time is set on this request, and cleanup still expires it.
        pending.status = AgeVerificationManager::Pending;
        AgeVerificationManager::VerificationRequest rejected = pending;
        rejected.requestId = "age_verify_0000000b";
        rejected.status = AgeVerificationManager::Rejected;
        // Past its expiry, but already decided: only pending requests turn into Expired, so the
        // signal comes once for the two.
        rejected.expiryTime = QDateTime::currentDateTime().addSecs(-5);
        m_manager->storeVerificationRequest(pending);
        m_manager->storeVerificationRequest(rejected);
        QSignalSpy expired(m_manager.get(), &AgeVerificationManager::verificationExpired);
        m_manager->performCleanupTasks();
        QCOMPARE(expired.count(), 1);
        QCOMPARE(m_manager->findVerificationRequest("age_verify_0000000a")->status, int(AgeVerificationManager::Expired));
        QCOMPARE(m_manager->findVerificationRequest("age_verify_0000000b")->status, int(AgeVerificationManager::Rejected));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestAgeVerificationManager)
#include "tst_ageverificationmanager.moc"
