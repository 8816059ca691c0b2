// The age step after sign-in, in the main window as the application composes it: a newly
// registered user is offered the age dialog for their own id, and the age they state lands on
// their own profile; a user who declines it is not asked again when signing in here.
#include "identity/globalidentitymanager.h"
#include "identitytestnode.h"
#include "safety/contentpermissionmanager.h"
#include "ui/main/authenticationflow.h"
#include "ui/main/tilemainwindow.h"
#include "ui/safety/ageverificationdialog.h"

#include "scriptedprompts.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>

namespace {

const QString password = QStringLiteral("correct-horse-9");

void registerThrough(QDialog* dialog, const QString& username = QStringLiteral("kim"))
{
    dialog->findChild<QLineEdit*>(QStringLiteral("usernameEdit"))->setText(username);
    dialog->findChild<QLineEdit*>(QStringLiteral("displayNameEdit"))->setText(username.toUpper());
    dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(password);
    dialog->findChild<QLineEdit*>(QStringLiteral("confirmPasswordEdit"))->setText(password);
    dialog->findChild<QCheckBox*>(QStringLiteral("termsCheckBox"))->setChecked(true);
    dialog->findChild<QPushButton*>(QStringLiteral("registerButton"))->click();
}

QString signedInUser(TileMainWindow& window)
{
    GlobalIdentityManager* identities = window.services().identityManager;
    return identities ? identities->getCurrentIdentity().username : QString();
}

// Whoever an earlier test left signed in signs out; the named user makes an account.
bool registerAfterWhoeverIsSignedIn(TileMainWindow& window, const QString& username)
{
    AuthenticationFlow* flow = window.authenticationFlow();
    const auto registering = [flow] { return flow->registrationDialog() && flow->registrationDialog()->isVisible(); };
    if (!QTest::qWaitFor([&] { return registering() || !signedInUser(window).isEmpty(); }, 30000)) {
        return false;
    }
    if (!registering()) {
        window.logoutUser();
        if (!QTest::qWaitFor([flow] { return flow->loginDialog() && flow->loginDialog()->isVisible(); }, 30000)) {
            return false;
        }
        flow->loginDialog()->findChild<QPushButton*>(QStringLiteral("createAccountButton"))->click();
    }
    if (!QTest::qWaitFor(registering, 30000)) {
        return false;
    }
    registerThrough(flow->registrationDialog(), username);
    return true;
}

} // namespace

class TestAgeStep : public QObject
{
    Q_OBJECT

    static TileMainWindow::Options options(ScriptedPrompts* prompts, const QString& registrationKey)
    {
        TileMainWindow::Options options;
        options.server.address = QHostAddress::LocalHost;
        options.prompts = prompts;
        options.startupDecisionDelayMs = 0;
        options.systemTray = false;
        options.identityManagerFactory = [registrationKey](QObject* owner) {
            auto* manager = new FixtureKeyIdentityManager;
            manager->setParent(owner);
            manager->registrationKeys = { registrationKey };
            return manager;
        };
        return options;
    }

private Q_SLOTS:
    void newUserIsAskedForTheirOwnAge()
    {
        ScriptedPrompts prompts;
        TileMainWindow window(options(&prompts, QStringLiteral("alice")));

        QTRY_VERIFY_WITH_TIMEOUT(
            window.authenticationFlow()->registrationDialog()
                && window.authenticationFlow()->registrationDialog()->isVisible(),
            30000);
        registerThrough(window.authenticationFlow()->registrationDialog());
        AgeVerificationDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = window.findChild<AgeVerificationDialog*>()) && dialog->isVisible(), 30000);

        const QString userId = window.services().identityManager->getCurrentIdentity().userId;
        QVERIFY(!userId.isEmpty());
        ContentPermissionManager* permissions = window.services().contentPermissionManager;
        // Until an age is stated the user's own profile admits General content only.
        QCOMPARE(permissions->getAllUsers(), QStringList { userId });
        QCOMPARE(permissions->getUserProfile(userId).maxContentRating, General);

        dialog->ageSpinBox()->setValue(30);
        dialog->confirmAgeCheckBox()->setChecked(true);
        dialog->submitButton()->click();
        QTRY_VERIFY(!window.findChild<AgeVerificationDialog*>());
        const UserSafetyProfile profile = permissions->getUserProfile(userId);
        QCOMPARE(profile.userAge, 30);
        QVERIFY(!profile.ageVerified);
        QCOMPARE(prompts.last().title, QString("Age Recorded"));

        // Asked once: with an age on record the step is done.
        window.showAgeVerificationDialog();
        QVERIFY(!window.findChild<AgeVerificationDialog*>());
    }

    void aDeclinedAgeIsNotAskedAgainAtSignIn()
    {
        ScriptedPrompts prompts;
        TileMainWindow window(options(&prompts, QStringLiteral("bob")));
        AuthenticationFlow* flow = window.authenticationFlow();
        // Run after the test above, kim is still signed in here: she signs out. lee makes an account.
        QVERIFY(registerAfterWhoeverIsSignedIn(window, QStringLiteral("lee")));
        AgeVerificationDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = window.findChild<AgeVerificationDialog*>()) && dialog->isVisible(), 30000);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!window.findChild<AgeVerificationDialog*>());

        // lee signs out and in again: the main window comes without the question.
        window.logoutUser();
        QTRY_VERIFY_WITH_TIMEOUT(flow->loginDialog()->isVisible(), 30000);
        QSignalSpy signedIn(flow, &AuthenticationFlow::authenticated);
        flow->loginDialog()->findChild<QLineEdit*>(QStringLiteral("usernameEdit"))->setText(QStringLiteral("lee"));
        auto* passwordEdit = flow->loginDialog()->findChild<QLineEdit*>(QStringLiteral("passwordEdit"));
        passwordEdit->setText(password);
        QTest::keyClick(passwordEdit, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(signedIn.count(), 1, 60000);
        QCOMPARE(signedInUser(window), QStringLiteral("lee"));
        // The main window takes the sign-in through a queued call; it has run after this.
        QCoreApplication::processEvents();
        QVERIFY(!window.findChild<AgeVerificationDialog*>());
    }

    void signingOutTakesAnOpenAgeQuestionAlong()
    {
        ScriptedPrompts prompts;
        TileMainWindow window(options(&prompts, QStringLiteral("carol")));
        AuthenticationFlow* flow = window.authenticationFlow();
        QVERIFY(registerAfterWhoeverIsSignedIn(window, QStringLiteral("max")));
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<AgeVerificationDialog*>(), 30000);

        // max signs out before answering: his question does not wait for whoever comes next.
        window.logoutUser();
        QTRY_VERIFY_WITH_TIMEOUT(flow->loginDialog() && flow->loginDialog()->isVisible(), 30000);
        QTRY_VERIFY(!window.findChild<AgeVerificationDialog*>());

        // Left unanswered, not declined: back again, max is asked.
        flow->loginDialog()->findChild<QLineEdit*>(QStringLiteral("usernameEdit"))->setText(QStringLiteral("max"));
        auto* passwordEdit = flow->loginDialog()->findChild<QLineEdit*>(QStringLiteral("passwordEdit"));
        passwordEdit->setText(password);
        QTest::keyClick(passwordEdit, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<AgeVerificationDialog*>(), 60000);
        QCOMPARE(signedInUser(window), QStringLiteral("max"));
    }
};

ZIROVA_TEST_GUI_MAIN(TestAgeStep)
#include "tst_agestep.moc"
