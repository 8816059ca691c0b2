// Parental supervision: links and levels under the parent's password, time limits that are
// evaluated, approvals that only the linked parent answers while they are pending, and what
// survives a restart.
#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/parentalcontrolmanager.h"

#include "core/securesettingsmanager.h"
#include "identity/localaccountstore.h"
#include "identity/passwordhasher.h"
#include "safety/localpasswordcheck.h"

#include "safetytestsupport.h"
#include "zirovatest.h"

#include <QSignalSpy>

// Runs ParentalControlManager together with a real ContentPermissionManager on a throwaway
// settings store, so links, levels, limits and approvals are checked through their public calls
// and signals. init() opens a new store and start() builds the permission manager first, because
// the parental manager is initialised with a pointer to it; stop() takes them down the other way
// round. restart() repeats that cycle on the same store to show what was really saved. Tests that
// need a linked family begin with linkKidToMum(), which leaves mum unlocked, so a test about
// refusals has to lock her again first.
class TestParentalControlManager : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order of declaration, so the parental manager goes before
    // the permission manager it was given, and both go before the store they use. Keep this order
    // when adding fields.
    std::unique_ptr<SafetyTest::SettingsFixture> m_settings;
    std::unique_ptr<ContentPermissionManager> m_permissions;
    std::unique_ptr<ParentalControlManager> m_manager;

    ParentalControlManager* manager() { return m_manager.get(); }

    void start()
    {
        m_permissions = std::make_unique<ContentPermissionManager>();
        m_permissions->initialize(m_settings->store());
        m_permissions->setSaveDelay(0);
        // Stands in for the account lookup: the password of "mum" is "mum-password". Tests can
        // then unlock a parent without creating credentials; the real check is covered by
        // parentPasswordIsTheLocalAccounts().
        m_permissions->setPasswordCheck([](const QString& userId, const QString& password) {
            return password == userId + "-password";
        });
        m_manager = std::make_unique<ParentalControlManager>();
        m_manager->initialize(m_permissions.get(), nullptr);
        m_manager->setSettingsStore(m_settings->store());
        m_manager->setSaveDelay(0);
    }

    void stop()
    {
        m_manager.reset();
        m_permissions.reset();
    }

    // Both managers hold the store pointer from the last start(), so they must be gone before the
    // fixture reopens it. A test may already have called stop() itself; resetting an empty
    // unique_ptr does nothing.
    void restart()
    {
        stop();
        m_settings->reopen();
        start();
    }

    // Creates three profiles but links only one pair, so "dad" serves as a known account with no
    // claim on the child. A failing QVERIFY here returns from this helper only: the test is marked
    // failed, yet its caller runs on.
    void linkKidToMum()
    {
        for (const char* user : { "kid", "mum", "dad" }) {
            QVERIFY(m_permissions->createUserProfile(user, user));
        }
        QVERIFY(manager()->authenticateParent("mum", "mum-password"));
        QVERIFY(manager()->linkChildAccount("mum", "kid", QString()));
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so no link, unlock or log
    // entry leaks from one row into the next.
    void init()
    {
        m_settings = std::make_unique<SafetyTest::SettingsFixture>();
        start();
    }

    void cleanup()
    {
        stop();
        m_settings.reset();
    }

    void linkNeedsTheParentsPassword()
    {
        for (const char* user : { "kid", "mum" }) {
            QVERIFY(m_permissions->createUserProfile(user, user));
        }
        QSignalSpy refused(manager(), &ParentalControlManager::actionRefused);
        QVERIFY(!manager()->linkChildAccount("mum", "kid", QString()));
        QVERIFY(!manager()->authenticateParent("mum", "wrong"));
        QVERIFY(!manager()->linkChildAccount("mum", "kid", QString()));
        // One signal per refusal so far: linking while locked, the wrong password, and linking
        // again after that failed unlock, which shows that a wrong password opens nothing.
        QCOMPARE(refused.count(), 3);
        QVERIFY(manager()->authenticateParent("mum", "mum-password"));
        // Mum is unlocked by now, so this refusal is due to the empty parent id. The repeated link
        // two lines further on is refused as a duplicate.
        QVERIFY(!manager()->linkChildAccount("", "kid", QString()));
        QVERIFY(manager()->linkChildAccount("mum", "kid", QString()));
        QVERIFY(!manager()->linkChildAccount("mum", "kid", QString()));
        QCOMPARE(manager()->getSupervisionLevel("kid"), ParentalControlManager::Guided);
        QCOMPARE(manager()->getParentalSettings("mum", "kid").lastUpdatedBy, QString("mum"));
        // The link is kept on both sides: the permission manager's profile of the child must name
        // the parent too, not just the parental manager's own records.
        const UserSafetyProfile child = m_permissions->getUserProfile("kid");
        QVERIFY(child.isSupervisedChild());
        QCOMPARE(child.parentSupervisorId, QString("mum"));
    }

    // A child linked to a new parent leaves the old one, and only with the old parent's word.
    void relinkingLeavesTheOldParent()
    {
        linkKidToMum();
        manager()->lockParentControls("mum");
        QVERIFY(manager()->authenticateParent("dad", "dad-password"));
        // Dad is unlocked, but the current parent is locked, so the move is refused and the old
        // link stays whole. Once mum unlocks as well, the same call succeeds.
        QVERIFY(!manager()->linkChildAccount("dad", "kid", QString()));
        QCOMPARE(manager()->getParentForChild("kid"), QString("mum"));
        QVERIFY(manager()->authenticateParent("mum", "mum-password"));
        QVERIFY(manager()->linkChildAccount("dad", "kid", QString()));
        QCOMPARE(manager()->getParentForChild("kid"), QString("dad"));
        QVERIFY(!manager()->validateParentChildRelationship("mum", "kid"));
        // Kid was mum's only child, so losing that link also ends her standing as a parent account
        // and empties the supervised list in her profile.
        QVERIFY(!manager()->isParentAccount("mum"));
        QCOMPARE(m_permissions->getUserProfile("kid").parentSupervisorId, QString("dad"));
        QVERIFY(m_permissions->getUserProfile("mum").supervisedAccounts.isEmpty());
    }

    // The levels are plain numbers here and are cast to SupervisionLevel in the test. Restricted
    // is the row that tells the two columns apart: actions are refused while content stays open.
    void levelsDecide_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("perform");
        QTest::addColumn<bool>("access");
        QTest::newRow("unsupervised") << 0 << true << true;
        QTest::newRow("guided") << 1 << true << true;
        QTest::newRow("restricted") << 2 << false << true;
        QTest::newRow("locked") << 3 << false << false;
    }

    void levelsDecide()
    {
        QFETCH(int, level);
        QFETCH(bool, perform);
        QFETCH(bool, access);
        linkKidToMum();
        QSignalSpy changed(manager(), &ParentalControlManager::supervisionLevelChanged);
        QVERIFY(manager()->setSupervisionLevel("mum", "kid", ParentalControlManager::SupervisionLevel(level)));
        // In the "guided" row the child is already Guided from linking, and one signal is still
        // expected, so setting an unchanged level is announced as well.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(manager()->canChildPerformAction("kid", "x"), perform);
        QCOMPARE(manager()->canChildAccessContent("kid", "x"), access);
        // Contact with other users follows the same column as content, so only Locked cuts it off.
        QCOMPARE(manager()->canChildInteractWithUser("kid", "x"), access);
        // An account with no parent is not limited, whatever level the child in this row has.
        QVERIFY(manager()->canChildPerformAction("stranger", "x"));
        QVERIFY(!manager()->setSupervisionLevel("dad", "kid", ParentalControlManager::Unsupervised));
    }

    // Every call names the right parent, so the refusals come from the lock alone: knowing mum's
    // id is not enough to switch limits off, drop the level, unlink or gain minutes.
    void childCannotLoosenItsOwnLimits()
    {
        linkKidToMum();
        manager()->lockParentControls("mum");
        ParentalTimeRestrictions open;
        open.enabled = false;
        QVERIFY(!manager()->updateTimeRestrictions("mum", "kid", open));
        QVERIFY(!manager()->setSupervisionLevel("mum", "kid", ParentalControlManager::Unsupervised));
        QVERIFY(!manager()->unlinkChildAccount("mum", "kid", "bye"));
        QVERIFY(!manager()->extendSessionTime("mum", "kid", 30));
        QCOMPARE(manager()->getSupervisionLevel("kid"), ParentalControlManager::Guided);
        QVERIFY(manager()->validateParentChildRelationship("mum", "kid"));
    }

    // Outside the window a session is reported once, not on every pass.
    void sweepReportsAViolationOnce()
    {
        linkKidToMum();
        const QTime now = QTime::currentTime();
        ParentalTimeRestrictions restrictions;
        restrictions.enabled = true;
        // The window opens two hours from now and closes an hour later, so the present is always
        // outside it. QTime wraps at midnight: run at 23:00, this gives 01:00 to 02:00, which
        // still excludes now.
        restrictions.allowedStartTime = now.addSecs(2 * 3600);
        restrictions.allowedEndTime = now.addSecs(3 * 3600);
        QVERIFY(manager()->updateTimeRestrictions("mum", "kid", restrictions));
        QVERIFY(!manager()->isAccessAllowedAtTime("kid", QDateTime::currentDateTime()));
        // The start time itself counts as inside the window.
        QVERIFY(manager()->isWithinAllowedTimeWindow("kid", QDateTime(QDate::currentDate(), restrictions.allowedStartTime)));
        QVERIFY(manager()->startChildSession("kid"));
        QSignalSpy violations(manager(), &ParentalControlManager::timeRestrictionViolation);
        // Calls the sweep by name instead of waiting for a timer. The name is looked up at run
        // time, so renaming the method still compiles and breaks only here. On the same thread the
        // call is direct, so its signals have arrived when it returns.
        QMetaObject::invokeMethod(manager(), "checkTimeRestrictions");
        QMetaObject::invokeMethod(manager(), "checkTimeRestrictions");
        QCOMPARE(violations.count(), 1);

        // Inside an open window nobody is reported.
        restrictions.allowedStartTime = QTime(0, 0);
        restrictions.allowedEndTime = QTime(23, 59, 59);
        QVERIFY(manager()->updateTimeRestrictions("mum", "kid", restrictions));
        QMetaObject::invokeMethod(manager(), "checkTimeRestrictions");
        QCOMPARE(violations.count(), 1);
        QVERIFY(manager()->isAccessAllowedAtTime("kid", QDateTime::currentDateTime()));
        // The session has only just begun, so the whole default allowance of 60 minutes is left.
        QCOMPARE(manager()->getRemainingSessionMinutes("kid"), 60);
        // Zero means no minutes at all, not unlimited: access ends at once even inside the open
        // window. Extending by 5 then gives 0 + 5 minutes, and access returns.
        restrictions.maxSessionMinutes = 0;
        QVERIFY(manager()->updateTimeRestrictions("mum", "kid", restrictions));
        QVERIFY(!manager()->isAccessAllowedAtTime("kid", QDateTime::currentDateTime()));
        QVERIFY(manager()->extendSessionTime("mum", "kid", 5));
        QVERIFY(manager()->isAccessAllowedAtTime("kid", QDateTime::currentDateTime()));
        QVERIFY(manager()->endChildSession("kid"));
        // The session is already closed, so ending it again reports failure.
        QVERIFY(!manager()->endChildSession("kid"));
    }

    void approvals()
    {
        linkKidToMum();
        // Without a linked parent there is nobody to ask, and the caller learns this from an empty
        // id.
        QVERIFY(manager()->requestParentalApproval("stranger", "content_approval", "d", {}).isEmpty());
        QSignalSpy requested(manager(), &ParentalControlManager::approvalRequested);
        const QString id = manager()->requestParentalApproval("kid", "content_approval", "d", {});
        QCOMPARE(requested.count(), 1);
        QCOMPARE(id.size(), 32);
        const ParentalControlManager::ApprovalRequest request = manager()->getApprovalRequest(id);
        QCOMPARE(request.action, ParentalControlManager::AwaitingAnswer);
        // 86400 seconds is 24 hours, the time a parent has to answer.
        QCOMPARE(request.requestTime.secsTo(request.expiryTime), 86400);
        QCOMPARE(manager()->getPendingApprovals("mum").size(), 1);

        // Two conditions are tested one at a time: dad is unlocked but not linked, then mum is
        // linked but locked. Neither may answer, and the request must still be waiting afterwards.
        QVERIFY(manager()->authenticateParent("dad", "dad-password"));
        QVERIFY(!manager()->respondToApprovalRequest(id, "dad", ParentalControlManager::Approved, "ok"));
        manager()->lockParentControls("mum");
        QVERIFY(!manager()->respondToApprovalRequest(id, "mum", ParentalControlManager::Approved, "ok"));
        QCOMPARE(manager()->getApprovalRequest(id).action, ParentalControlManager::AwaitingAnswer);
        QVERIFY(manager()->authenticateParent("mum", "mum-password"));
        QVERIFY(manager()->respondToApprovalRequest(id, "mum", ParentalControlManager::Denied, "no"));
        // The first answer is final; a later approval cannot overturn the denial.
        QVERIFY(!manager()->respondToApprovalRequest(id, "mum", ParentalControlManager::Approved, "yes"));
        QCOMPARE(manager()->getApprovalRequest(id).action, ParentalControlManager::Denied);
        QVERIFY(manager()->getPendingApprovals("mum").isEmpty());
    }

    // Links, levels, limits and pending requests come back after a restart; an expired request
    // cannot be answered and leaves the pending list at the next sweep.
    void survivesRestartAndExpires()
    {
        linkKidToMum();
        QVERIFY(manager()->setSupervisionLevel("mum", "kid", ParentalControlManager::Restricted));
        ParentalTimeRestrictions restrictions;
        restrictions.enabled = true;
        restrictions.blockedDays = { "Sunday" };
        QVERIFY(manager()->updateTimeRestrictions("mum", "kid", restrictions));
        const QString pending = manager()->requestParentalApproval("kid", "content_approval", "keep me", {});
        const QString expiring = manager()->requestParentalApproval("kid", "content_approval", "old", {});
        // Saves explicitly, so what the restart finds does not depend on when a delayed save would
        // have run.
        QVERIFY(manager()->saveParentalData());
        restart();
        QCOMPARE(manager()->getParentForChild("kid"), QString("mum"));
        QCOMPARE(manager()->getSupervisionLevel("kid"), ParentalControlManager::Restricted);
        QCOMPARE(manager()->getParentalSettings("mum", "kid").timeRestrictions.blockedDays, QStringList { "Sunday" });
        QCOMPARE(manager()->getPendingApprovals("mum").size(), 2);
        // The request's description is a child's private text, so it must not be readable in the
        // stored file.
        QVERIFY(!SafetyTest::storedInClear(*m_settings, "keep me"));

        // Age one request past its expiry in the stored record and restart again.
        SecureSettingsManager* store = m_settings->store();
        // Requests are stored as one JSON object keyed by request id, with the expiry as an ISO
        // date string. Changing that layout means changing this test too.
        QJsonObject approvals = store->getSecureValue(ParentalControlManager::APPROVAL_REQUESTS_KEY).toJsonObject();
        QJsonObject aged = approvals.value(expiring).toObject();
        aged.insert("expiryTime", QDateTime::currentDateTime().addSecs(-60).toString(Qt::ISODate));
        approvals.insert(expiring, aged);
        // The managers must be gone before the record is edited, so that neither can later save
        // its own unexpired copy over it.
        stop();
        store->setSecureValue(ParentalControlManager::APPROVAL_REQUESTS_KEY, approvals);
        restart();
        // An expired request is left out of the pending list even before the sweep runs. Its
        // record still exists, and the sweep below announces it and removes it.
        QCOMPARE(manager()->getPendingApprovals("mum").size(), 1);
        // Unlocking does not survive a restart in this test's flow, so mum unlocks again; the
        // refusal that follows is then due to the expiry and not to a lock.
        QVERIFY(manager()->authenticateParent("mum", "mum-password"));
        QVERIFY(!manager()->respondToApprovalRequest(expiring, "mum", ParentalControlManager::Approved, "late"));
        QSignalSpy expired(manager(), &ParentalControlManager::approvalExpired);
        QMetaObject::invokeMethod(manager(), "processApprovalTimeouts");
        QCOMPARE(expired.count(), 1);
        // Looking up an unknown id gives a default request, recognisable by its empty requestId.
        QVERIFY(manager()->getApprovalRequest(expiring).requestId.isEmpty());
        QCOMPARE(manager()->getPendingApprovals("mum").first().requestId, pending);
    }

    void activityLog()
    {
        linkKidToMum();
        manager()->logChildActivity("stranger", "general_activity", "x", {}, {});
        // Writes one entry more than the log holds. Entry "0" is pushed out, so the oldest one
        // left is "1" and the size stays at the maximum.
        for (int i = 0; i < ParentalControlManager::MaximumLogEntries + 1; ++i) {
            manager()->logChildActivity("kid", "general_activity", QString::number(i), {}, {});
        }
        const QList<ParentalControlManager::ActivityLog> logs = manager()->getChildActivityLog("mum", "kid", {});
        QCOMPARE(logs.size(), ParentalControlManager::MaximumLogEntries);
        QCOMPARE(logs.first().details, QString("1"));
        // These entries are written within moments of each other, so ids must differ even then.
        QVERIFY(logs.at(0).logId != logs.at(1).logId);
        // A log is shown to the linked parent only; others get an empty list, not an error.
        QVERIFY(manager()->getChildActivityLog("dad", "kid", {}).isEmpty());
        QSignalSpy flagged(manager(), &ParentalControlManager::inappropriateContentDetected);
        manager()->flagInappropriateContent("kid", "c1", "reason");
        QCOMPARE(flagged.count(), 1);
        QCOMPARE(manager()->getFlaggedActivity("mum", "kid").size(), 1);
    }

    // The parent's password is the parent's own account password on this machine.
    void parentPasswordIsTheLocalAccounts()
    {
        LocalAccountStore accounts(m_settings->store());
        GlobalIdentity parent;
        parent.userId = QStringLiteral("00000000000000aa");
        parent.username = QStringLiteral("mum");
        accounts.saveAccount(parent.username, parent);
        // The older hash format still verifies and keeps this test quick.
        accounts.setCredentials(parent.username, PasswordHasher::hashPasswordLegacy("open sesame", "salt1"), "salt1");
        // Credentials are stored under the username while the check is asked by user id, so it has
        // to find the account first. The password is compared exactly: a trailing space, an empty
        // string or an unknown id fails.
        const LocalPasswordCheck check(m_settings->store());
        QVERIFY(check.matches(parent.userId, "open sesame"));
        QVERIFY(!check.matches(parent.userId, "open sesame "));
        QVERIFY(!check.matches(parent.userId, ""));
        QVERIFY(!check.matches("00000000000000bb", "open sesame"));
    }

    // Only the unlocked parent lifts the limits, and only for the minutes given.
    void overrideAndSummary()
    {
        linkKidToMum();
        QVERIFY(manager()->setSupervisionLevel("mum", "kid", ParentalControlManager::Locked));
        QVERIFY(!manager()->isAccessAllowedAtTime("kid", QDateTime::currentDateTime()));
        manager()->lockParentControls("mum");
        QSignalSpy lifted(manager(), &ParentalControlManager::parentalOverrideActivated);
        QVERIFY(!manager()->enableParentalOverride("mum", "kid", "homework", 30));
        QVERIFY(!manager()->isParentalOverrideEnabled("kid"));
        QVERIFY(manager()->authenticateParent("mum", "mum-password"));
        // Mum is unlocked at this point, but the call names dad, who is not linked, so her unlock
        // does not help him.
        QVERIFY(!manager()->enableParentalOverride("dad", "kid", "homework", 30));
        QVERIFY(manager()->enableParentalOverride("mum", "kid", "homework", 30));
        QCOMPARE(lifted.count(), 1);
        // The override outranks even the Locked level, which refused this same call above.
        QVERIFY(manager()->isAccessAllowedAtTime("kid", QDateTime::currentDateTime()));

        manager()->logChildActivity("kid", "general_activity", "drew a cat", {}, {});
        manager()->flagInappropriateContent("kid", "c", "r");
        QSignalSpy summaries(manager(), &ParentalControlManager::dailySummaryReady);
        QMetaObject::invokeMethod(manager(), "generateDailySummaries");
        QCOMPARE(summaries.count(), 1);
        // The third signal argument is the text. A flag counts as an activity too: one drawing
        // plus one flag makes 2 activities, 1 flagged. Linking, the level change and the override
        // add none.
        QVERIFY(summaries.first().at(2).toString().startsWith("Activities today: 2\nFlagged: 1"));
        QVERIFY(!manager()->sendDailySummary("dad", "kid"));
        QVERIFY(manager()->allowEmergencyOverride("kid", "x"));
        QVERIFY(!manager()->allowEmergencyOverride("stranger", "x"));
    }

    // The child can start emergency mode alone, but only the linked parent can end it. Ending a
    // mode that is not active fails.
    void emergencyMode()
    {
        linkKidToMum();
        QVERIFY(!manager()->deactivateEmergencyMode("mum", "kid"));
        QVERIFY(manager()->activateEmergencyMode("kid", "help"));
        QVERIFY(manager()->isEmergencyModeActive("kid"));
        QVERIFY(!manager()->deactivateEmergencyMode("dad", "kid"));
        QVERIFY(manager()->deactivateEmergencyMode("mum", "kid"));
        QVERIFY(!manager()->isEmergencyModeActive("kid"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestParentalControlManager)
#include "tst_parentalcontrolmanager.moc"
