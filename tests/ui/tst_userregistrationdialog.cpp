// The registration dialog under the offscreen platform: its live validation, that the
// identity manager registers exactly what was typed (with the slow work off the GUI thread),
// that the manager's own reason for a refusal is what the user reads, and Cancel.

#include "accounttestmachine.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "ui/accounts/userregistrationdialog.h"
#include "ui_userregistrationdialog.h"
#include "zirovatest.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include <memory>

namespace {

template<typename Widget> Widget* child(QDialog& dialog, const char* name)
{
    return dialog.findChild<Widget*>(QLatin1String(name));
}

void fill(QDialog& dialog, const QString& username, const QString& password, const QString& confirmation,
    bool terms, const QString& displayName = QString())
{
    child<QLineEdit>(dialog, "usernameEdit")->setText(username);
    child<QLineEdit>(dialog, "displayNameEdit")->setText(displayName);
    child<QLineEdit>(dialog, "passwordEdit")->setText(password);
    child<QLineEdit>(dialog, "confirmPasswordEdit")->setText(confirmation);
    child<QCheckBox>(dialog, "termsCheckBox")->setChecked(terms);
}

const QString Password = QStringLiteral("correct horse");

} // namespace

class TestUserRegistrationDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void liveValidation_data();
    void liveValidation();
    void registersWhatWasTyped();
    void showsTheManagersReason();
    void cancelAndEscape();
    void closingWaitsForARunningRegistration();
    void registrationRequiredOnlyWithoutAccounts();

private:
    std::unique_ptr<AccountTestMachine> m_machine;
};

void TestUserRegistrationDialog::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestUserRegistrationDialog::init()
{
    m_machine = std::make_unique<AccountTestMachine>();
    QVERIFY(m_machine->isReady());
}

void TestUserRegistrationDialog::cleanup()
{
    m_machine.reset();
}

void TestUserRegistrationDialog::liveValidation_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("terms");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("usernameHelp");
    QTest::addColumn<QString>("passwordHelp");

    const QString valid = QStringLiteral("Username is valid");
    const QString match = QStringLiteral("Passwords match");
    QTest::newRow("all valid") << "a-b_9" << Password << Password << true << true << valid << match;
    QTest::newRow("terms not accepted")
        << "alice" << Password << Password << false << false << valid << match;
    QTest::newRow("empty form") << ""
                                << ""
                                << "" << true << false << "3-20 characters, letters, numbers, _ and - only"
                                << "Minimum 8 characters";
    QTest::newRow("two characters") << "ab" << Password << Password << true << false
                                    << "Username must be 3-20 characters, letters/numbers/_ and - only"
                                    << match;
    // The manager takes at most 20, so the dialog does too.
    QTest::newRow("twenty characters")
        << "abcdefghijklmnopqrst" << Password << Password << true << true << valid << match;
    QTest::newRow("seven-character password")
        << "alice"
        << "1234567"
        << "1234567" << true << false << valid << "Password must be at least 8 characters";
    QTest::newRow("confirmation missing")
        << "alice" << Password << "" << true << false << valid << "Password is valid - please confirm";
    QTest::newRow("trailing blank not confirmed") << "alice" << Password + QLatin1Char(' ') << Password
                                                  << true << false << valid << "Passwords do not match";
}

void TestUserRegistrationDialog::liveValidation()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, confirmation);
    QFETCH(bool, terms);
    QFETCH(bool, enabled);
    QFETCH(QString, usernameHelp);
    QFETCH(QString, passwordHelp);

    UserRegistrationDialog dialog(&m_machine->manager(), m_machine->store());
    fill(dialog, username, password, confirmation, terms);

    QCOMPARE(child<QPushButton>(dialog, "registerButton")->isEnabled(), enabled);
    QCOMPARE(child<QLabel>(dialog, "usernameHelpLabel")->text(), usernameHelp);
    QCOMPARE(child<QLabel>(dialog, "passwordHelpLabel")->text(), passwordHelp);
}

void TestUserRegistrationDialog::registersWhatWasTyped()
{
    UserRegistrationDialog dialog(&m_machine->manager(), m_machine->store());
    QSignalSpy completed(&dialog, &UserRegistrationDialog::registrationCompleted);
    QSignalSpy finished(&dialog, &QDialog::finished);
    // The dialog promises what the account is: its key is made here and it signs on one
    // computer at a time, not "synced across all your devices".
    const QString promise = child<QLabel>(dialog, "descriptionLabel")->text();
    QVERIFY2(promise.contains(QLatin1String("one computer at a time")) && !promise.contains(QLatin1String("synced")),
        qPrintable(promise));
    // Letters typed into the name are checked by the field itself: a blank cannot go in.
    QTest::keyClicks(child<QLineEdit>(dialog, "usernameEdit"), QStringLiteral("al ice"));
    QCOMPARE(child<QLineEdit>(dialog, "usernameEdit")->text(), QStringLiteral("alice"));
    fill(dialog, QStringLiteral("  alice "), Password, Password, true, QStringLiteral(" Alice A. "));

    QTest::mouseClick(child<QPushButton>(dialog, "registerButton"), Qt::LeftButton);

    // The slow work runs elsewhere: the dialog shows it is busy and takes no second click.
    QVERIFY(child<QProgressBar>(dialog, "progressBar")->isVisibleTo(&dialog));
    QVERIFY(!child<QPushButton>(dialog, "registerButton")->isEnabled());
    QVERIFY(!child<QPushButton>(dialog, "cancelButton")->isEnabled());
    QVERIFY(!child<QLineEdit>(dialog, "usernameEdit")->isEnabled());
    QCOMPARE(
        child<QLabel>(dialog, "statusLabel")->text(), QStringLiteral("Creating your ZirovaNet identity..."));

    QVERIFY(completed.wait(30000));
    QCOMPARE(completed.first().at(1).toString(), QStringLiteral("alice"));
    QCOMPARE(dialog.getResult(), int(UserRegistrationDialog::Registered));
    QCOMPARE(dialog.getRegisteredUsername(), QStringLiteral("alice"));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));

    const GlobalIdentity current = m_machine->manager().getCurrentIdentity();
    QCOMPARE(current.userId, completed.first().at(0).toString());
    QCOMPARE(current.username, QStringLiteral("alice"));
    QCOMPARE(current.displayName, QStringLiteral("Alice A."));
    QVERIFY(!current.isVerified);
    QVERIFY(m_machine->manager().authenticateUser(QStringLiteral("alice"), Password));
}

void TestUserRegistrationDialog::showsTheManagersReason()
{
    UserRegistrationDialog dialog(&m_machine->manager(), m_machine->store());
    QSignalSpy completed(&dialog, &UserRegistrationDialog::registrationCompleted);
    const QString founderName
        = m_machine->store()->getIdentity(LedgerTestFixture::fixtureFounderUserId()).username;
    fill(dialog, founderName, Password, Password, true);

    QTest::mouseClick(child<QPushButton>(dialog, "registerButton"), Qt::LeftButton);

    QTRY_COMPARE(child<QLabel>(dialog, "statusLabel")->text(),
        QStringLiteral("Registration failed: Username is already taken"));
    // The user corrects the name and goes on: everything typed is still there.
    QVERIFY(!child<QProgressBar>(dialog, "progressBar")->isVisibleTo(&dialog));
    QVERIFY(child<QPushButton>(dialog, "registerButton")->isEnabled());
    QCOMPARE(child<QLineEdit>(dialog, "passwordEdit")->text(), Password);
    QCOMPARE(dialog.getResult(), int(UserRegistrationDialog::NothingFinished));
    QVERIFY(completed.isEmpty());
    QVERIFY(m_machine->manager().getStoredUsernames().isEmpty());
}

void TestUserRegistrationDialog::cancelAndEscape()
{
    {
        UserRegistrationDialog dialog(&m_machine->manager(), m_machine->store());
        QSignalSpy cancelled(&dialog, &UserRegistrationDialog::registrationCancelled);
        QTest::mouseClick(child<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
        QCOMPARE(cancelled.size(), 1);
        QCOMPARE(dialog.getResult(), int(UserRegistrationDialog::Cancelled));
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }
    UserRegistrationDialog dialog(&m_machine->manager(), m_machine->store());
    QSignalSpy cancelled(&dialog, &UserRegistrationDialog::registrationCancelled);
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(cancelled.isEmpty());
    QCOMPARE(dialog.getResult(), int(UserRegistrationDialog::NothingFinished));
    // The note that opens the dialog says accounts start unverified.
    QCOMPARE(child<QLabel>(dialog, "statusLabel")->text(),
        QStringLiteral("Accounts created here stay unverified until an administrator approves them."));
}

// The account is made on a worker and cannot be called back: Escape and the close button
// leave the window up until the registration has ended, so what the user sees is what happened.
void TestUserRegistrationDialog::closingWaitsForARunningRegistration()
{
    UserRegistrationDialog dialog(&m_machine->manager(), m_machine->store());
    QSignalSpy completed(&dialog, &UserRegistrationDialog::registrationCompleted);
    QSignalSpy cancelled(&dialog, &UserRegistrationDialog::registrationCancelled);
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    fill(dialog, QStringLiteral("alice"), Password, Password, true);
    QTest::mouseClick(child<QPushButton>(dialog, "registerButton"), Qt::LeftButton);
    QVERIFY(child<QProgressBar>(dialog, "progressBar")->isVisibleTo(&dialog));

    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.close());
    QVERIFY(dialog.isVisible());
    QVERIFY(finished.isEmpty());

    QVERIFY(completed.wait(30000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
    QVERIFY(cancelled.isEmpty());
    QCOMPARE(m_machine->manager().getCurrentIdentity().username, QStringLiteral("alice"));

    // Once idle again (here after a refusal), Escape closes the window as before.
    UserRegistrationDialog second(&m_machine->manager(), m_machine->store());
    second.show();
    fill(second, QStringLiteral("alice"), Password, Password, true);
    QTest::mouseClick(child<QPushButton>(second, "registerButton"), Qt::LeftButton);
    QTRY_VERIFY(!child<QProgressBar>(second, "progressBar")->isVisibleTo(&second));
    QTest::keyClick(&second, Qt::Key_Escape);
    QVERIFY(!second.isVisible());
}

void TestUserRegistrationDialog::registrationRequiredOnlyWithoutAccounts()
{
    QVERIFY(UserRegistrationDialog::isRegistrationRequired(nullptr));
    QVERIFY(UserRegistrationDialog::isRegistrationRequired(&m_machine->manager()));
    QVERIFY(m_machine->manager().registerUser(QStringLiteral("alice"), Password, QString(), -1, true, false));
    QVERIFY(!UserRegistrationDialog::isRegistrationRequired(&m_machine->manager()));
}

ZIROVA_TEST_GUI_MAIN(TestUserRegistrationDialog)
#include "tst_userregistrationdialog.moc"
