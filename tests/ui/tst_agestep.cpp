// The age step after sign-in, in the main window as the application composes it: a newly
// registered user is offered the age dialog for their own id, and the age they state lands on
// their own profile.
#include "identity/globalidentitymanager.h"
#include "identitytestnode.h"
#include "safety/contentpermissionmanager.h"
#include "ui/main/tilemainwindow.h"
#include "ui/safety/ageverificationdialog.h"

#include "scriptedprompts.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace {

void registerThrough(QDialog* dialog)
{
    const QString password = QStringLiteral("correct-horse-9");
    dialog->findChild<QLineEdit*>(QStringLiteral("usernameEdit"))->setText(QStringLiteral("kim"));
    dialog->findChild<QLineEdit*>(QStringLiteral("displayNameEdit"))->setText(QStringLiteral("Kim"));
    dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(password);
    dialog->findChild<QLineEdit*>(QStringLiteral("confirmPasswordEdit"))->setText(password);
    dialog->findChild<QCheckBox*>(QStringLiteral("termsCheckBox"))->setChecked(true);
    dialog->findChild<QPushButton*>(QStringLiteral("registerButton"))->click();
}

} // namespace

class TestAgeStep : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newUserIsAskedForTheirOwnAge()
    {
        ScriptedPrompts prompts;
        TileMainWindow::Options options;
        options.server.address = QHostAddress::LocalHost;
        options.prompts = &prompts;
        options.startupDecisionDelayMs = 0;
        options.systemTray = false;
        options.identityManagerFactory = [](QObject* owner) {
            auto* manager = new FixtureKeyIdentityManager;
            manager->setParent(owner);
            manager->registrationKeys = { QStringLiteral("alice") };
            return manager;
        };
        TileMainWindow window(options);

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
};

ZIROVA_TEST_GUI_MAIN(TestAgeStep)
#include "tst_agestep.moc"
