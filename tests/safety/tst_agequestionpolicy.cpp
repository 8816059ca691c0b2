// Whether an account is asked its age after signing in: until it has an age on this node or
// declined the question here; a decline is kept per account, encrypted, across restarts.
#include "core/securesettingsmanager.h"
#include "safety/agequestionpolicy.h"
#include "safetytestsupport.h"

#include "zirovatest.h"

// The account names hold a '.', which Base64 never does: the encrypted file cannot hold them
// by chance, so finding one there means it was written in the clear.
static const QString Kim = QStringLiteral("kim.ages");
static const QString Lee = QStringLiteral("lee.ages");

class TestAgeQuestionPolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void askedUntilAnsweredOrDeclinedHere_data()
    {
        QTest::addColumn<QString>("answer"); // what kim did on this node before the restart
        QTest::addColumn<QString>("userId"); // who signs in after it
        QTest::addColumn<bool>("asked");
        QTest::newRow("nothing yet") << "" << Kim << true;
        QTest::newRow("age stated") << "age" << Kim << false;
        QTest::newRow("declined") << "declined" << Kim << false;
        QTest::newRow("another account declined") << "declined" << Lee << true;
        QTest::newRow("nobody signed in") << "" << "" << false;
    }

    void askedUntilAnsweredOrDeclinedHere()
    {
        QFETCH(QString, answer);
        QFETCH(QString, userId);
        QFETCH(bool, asked);
        SafetyTest::SettingsFixture fixture;
        {
            SafetyTest::SafetyManagers safety(fixture.store());
            AgeQuestionPolicy policy(fixture.store(), &safety.ages);
            QVERIFY(policy.shouldAsk(Kim));
            if (answer == "age") {
                QVERIFY(safety.permissions.createUserProfile(Kim, Kim));
                QVERIFY(
                    !safety.ages.requestAgeVerification(Kim, 30, AgeVerificationManager::SelfReported, {})
                         .isEmpty());
            } else if (answer == "declined") {
                policy.recordDeclined(Kim);
            }
            QCOMPARE(policy.shouldAsk(userId), asked);
        }
        // The node remembers it after a restart, and nobody reads it in the settings files.
        SecureSettingsManager* store = fixture.reopen();
        SafetyTest::SafetyManagers safety(store);
        QCOMPARE(AgeQuestionPolicy(store, &safety.ages).shouldAsk(userId), asked);
        QVERIFY(!SafetyTest::storedInClear(fixture, Kim.toUtf8()));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestAgeQuestionPolicy)
#include "tst_agequestionpolicy.moc"
