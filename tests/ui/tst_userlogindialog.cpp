// The login dialog under the offscreen platform: input checks, the busy state while the
// password is checked off the GUI thread, the failure message, the remember-me choice, and
// both password-reset routes with every answer the token route can give.

#include "accounttestmachine.h"
#include "identity/localaccountstore.h"
#include "identity/loginproof.h"
#include "identity/passwordresetadministration.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledger/resettokenkey.h"
#include "ledger/transactiontype.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "scriptedprompts.h"
#include "ui/accounts/accountprompts.h"
#include "ui/accounts/userlogindialog.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

namespace {

const QString Password = QStringLiteral("correct horse");
const QString NewPassword = QStringLiteral("battery staple");
const QString Token = QStringLiteral("RESET-AB12-CD34-EF56");
const QString TokenSalt = QStringLiteral("dG9rZW4tc2FsdC1mb3ItdGVzdHM=");
const QString LoginFailure = QStringLiteral("Login failed: The password you entered is "
                                            "incorrect.\n\nPlease check your password and try again.");

template<typename Widget> Widget* child(QDialog& dialog, const char* name)
{
    return dialog.findChild<Widget*>(QLatin1String(name));
}

} // namespace

class TestUserLoginDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void inputChecks();
    void wrongPasswordIsReported();
    void failureNamesItsReason_data();
    void failureNamesItsReason();
    void loginAppliesRememberMe_data();
    void loginAppliesRememberMe();
    void cancelAndCreateAccount();
    void loginRequiredWithAStoredAccountAndNobodySignedIn();
    void resetRequest();
    void denialIsToldWhenItArrives();
    void returnFilesNoRequest();
    void resetWithToken_data();
    void resetWithToken();
    void resetWithTokenCompletes();
    void activationIsOfferedWhenATokenIsHere();
    void resetSaysFirstThatSigningMovesHere_data();
    void resetSaysFirstThatSigningMovesHere();
    void activationAsksForThePasswordTwiceAndSignsIn();

private:
    // Registers alice here and signs her out: an account stored on this machine.
    void storeAlice();
    // alice as the case has her: "stored here" (storeAlice), "in the ledger only" (registered
    // by herself on another computer) or "made by an administrator" (not activated yet).
    void storeAccount(const QString& account);
    std::unique_ptr<UserLoginDialog> makeDialog();
    // approved: the notice carries an administrator's signature, so it could bind a new key.
    void storeToken(const QString& username, qint64 expiry, bool used, const QString& requestId = QString(),
        bool approved = false);

    std::unique_ptr<AccountTestMachine> m_machine;
    ScriptedPrompts m_prompts;
};

void TestUserLoginDialog::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestUserLoginDialog::init()
{
    m_machine = std::make_unique<AccountTestMachine>();
    QVERIFY(m_machine->isReady());
    m_prompts = ScriptedPrompts();
}

void TestUserLoginDialog::cleanup()
{
    m_machine.reset();
}

void TestUserLoginDialog::storeAlice()
{
    QVERIFY(m_machine->manager().registerUser(QStringLiteral("alice"), Password, QString(), -1, true, false));
    m_machine->manager().logout();
}

void TestUserLoginDialog::storeAccount(const QString& account)
{
    if (account == QLatin1String("stored here")) {
        storeAlice();
        return;
    }
    const QString alice = QStringLiteral("a11ce00000000001");
    if (account == QLatin1String("in the ledger only")) {
        QVERIFY(m_machine->store()->storeTransaction(
            IdentityTestKit::trustedRegistration(alice, QStringLiteral("alice"), QStringLiteral("alice"), 1),
            BlockchainStorage::Trusted));
    } else if (account == QLatin1String("made by an administrator")) {
        QVERIFY(m_machine->store()->storeTransaction(
            IdentityTestKit::trusted(ZirovaBlockchain::UserRegistration, LedgerTestFixture::fixtureFounderUserId(), alice,
                QJsonObject { { "username", "alice" }, { "publicKey", ZirovaTest::fixturePublicKey(QStringLiteral("alice")) } },
                1),
            BlockchainStorage::Trusted));
    }
}

std::unique_ptr<UserLoginDialog> TestUserLoginDialog::makeDialog()
{
    auto dialog = std::make_unique<UserLoginDialog>(&m_machine->manager(), m_machine->store());
    dialog->setPrompts(&m_prompts);
    return dialog;
}

void TestUserLoginDialog::storeToken(
    const QString& username, qint64 expiry, bool used, const QString& requestId, bool approved)
{
    BlockchainStorage::PasswordResetToken token;
    // As a node holds a token: named by its salted key, which the notice carries.
    const QString key = ResetTokenKey::publicKeyOf(ResetTokenKey::secretOf(Token, TokenSalt));
    token.tokenHash = ResetTokenKey::tokenHashOf(key);
    QJsonObject notice { { "reset_key", key }, { "reset_salt", TokenSalt }, { "token_hash", token.tokenHash } };
    if (approved) {
        notice.insert(QStringLiteral("adminId"), QStringLiteral("founder"));
        notice.insert(QStringLiteral("signature"), QStringLiteral("c2lnbmF0dXJl"));
    }
    token.approval = QString::fromUtf8(QJsonDocument(notice).toJson(QJsonDocument::Compact));
    token.username = username;
    token.generatedBy = QStringLiteral("testfounder");
    token.createdTimestamp = QDateTime::currentSecsSinceEpoch() - 60;
    token.expiryTimestamp = expiry;
    token.requestId = requestId;
    QVERIFY(m_machine->store()->storePasswordResetToken(token));
    if (used) {
        QVERIFY(m_machine->store()->markTokenAsUsed(token.tokenHash));
    }
}

void TestUserLoginDialog::inputChecks()
{
    auto dialog = makeDialog();
    QPushButton* login = child<QPushButton>(*dialog, "loginButton");
    QLabel* error = child<QLabel>(*dialog, "errorLabel");
    dialog->show();

    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("   "));
    child<QLineEdit>(*dialog, "passwordEdit")->setText(QStringLiteral("anything"));
    QVERIFY(!login->isEnabled());
    QTest::keyClick(child<QLineEdit>(*dialog, "passwordEdit"), Qt::Key_Return);
    QCOMPARE(error->text(), QStringLiteral("Please fill in all fields"));
    QVERIFY(error->isVisible());

    // Any edit clears a shown error; a password of blanks is a password.
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
    QVERIFY(!error->isVisible());
    child<QLineEdit>(*dialog, "passwordEdit")->setText(QStringLiteral("   "));
    QVERIFY(login->isEnabled());
}

void TestUserLoginDialog::wrongPasswordIsReported()
{
    storeAlice();
    auto dialog = makeDialog();
    QSignalSpy succeeded(dialog.get(), &UserLoginDialog::loginSuccessful);
    dialog->show();
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral(" alice "));
    child<QLineEdit>(*dialog, "passwordEdit")->setText(NewPassword);

    QTest::mouseClick(child<QPushButton>(*dialog, "loginButton"), Qt::LeftButton);

    // The password is checked elsewhere; meanwhile the dialog is busy.
    QVERIFY(dialog->isLoginInProgress());
    QCOMPARE(child<QPushButton>(*dialog, "loginButton")->text(), QStringLiteral("Logging in..."));
    QVERIFY(child<QProgressBar>(*dialog, "progressBar")->isVisible());
    QVERIFY(!child<QLineEdit>(*dialog, "usernameEdit")->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isLoginInProgress(), 30000);
    QCOMPARE(child<QLabel>(*dialog, "errorLabel")->text(), LoginFailure);
    QVERIFY(child<QLabel>(*dialog, "errorLabel")->isVisible());
    QVERIFY(child<QLineEdit>(*dialog, "passwordEdit")->text().isEmpty());
    QCOMPARE(child<QLineEdit>(*dialog, "usernameEdit")->text(), QStringLiteral(" alice "));
    QCOMPARE(child<QPushButton>(*dialog, "loginButton")->text(), QStringLiteral("Login"));
    QVERIFY(succeeded.isEmpty());
    QVERIFY(dialog->isVisible());
    QVERIFY(!m_machine->manager().hasValidIdentity());
}

void TestUserLoginDialog::failureNamesItsReason_data()
{
    QTest::addColumn<QString>("account"); // what the ledger and this machine know of it
    QTest::addColumn<QString>("message");

    QTest::newRow("wrong password") << "stored here" << LoginFailure;
    QTest::newRow("unknown account")
        << "nowhere"
        << QStringLiteral(
               "Login failed: No account named \"alice\" is known on this computer yet.\n\nIf the "
               "account was created on another computer, wait until this computer is connected to the "
               "network and has received the ledger, then try again.");
    // Registered by its user elsewhere: its password and key are on that computer.
    QTest::newRow("kept on another computer")
        << "in the ledger only"
        << QStringLiteral("Login failed: The account \"alice\" signs on another computer, where its password "
                          "and signing key are kept.\n\nAn account signs on one computer at a time. Sign in on "
                          "that computer, or, to use the account on this one, click Forgot Password: a reset makes "
                          "a new signing key here, and the other computer can no longer sign for the account. Ask "
                          "an administrator for a new reset token.");
    QTest::newRow("made by an administrator, not activated yet")
        << "made by an administrator"
        << QStringLiteral("Login failed: The account \"alice\" has no password or signing key on this "
                          "computer.\n\nIf an administrator made the account for you, activate it with the "
                          "one-time token you were given: click Forgot Password and choose Enter Reset Token. "
                          "Otherwise click Forgot Password to ask an administrator for a reset token.");
}

// Whatever the reason, the message says it, and the form makes room for it: no field, label
// or button lies over another, and all stay inside the window.
void TestUserLoginDialog::failureNamesItsReason()
{
    QFETCH(QString, account);
    QFETCH(QString, message);
    storeAccount(account);
    auto dialog = makeDialog();
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    const QSize before = dialog->size();
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
    child<QLineEdit>(*dialog, "passwordEdit")->setText(NewPassword);
    QTest::mouseClick(child<QPushButton>(*dialog, "loginButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isLoginInProgress(), 30000);

    QLabel* error = child<QLabel>(*dialog, "errorLabel");
    QCOMPARE(error->text(), message);
    QVERIFY(error->isVisible());
    QCoreApplication::processEvents();
    QCOMPARE(dialog->width(), before.width());
    QList<QWidget*> laidOut;
    for (QWidget* widget : dialog->findChildren<QWidget*>()) {
        if (widget->isVisible() && widget->parentWidget() == dialog.get()) {
            laidOut.append(widget);
        }
    }
    QVERIFY(laidOut.size() >= 10);
    const QRect window = dialog->rect();
    for (qsizetype first = 0; first < laidOut.size(); ++first) {
        QWidget* widget = laidOut.at(first);
        QVERIFY2(
            window.contains(widget->geometry()), qPrintable(widget->objectName() + " leaves the window"));
        for (qsizetype second = first + 1; second < laidOut.size(); ++second) {
            QWidget* other = laidOut.at(second);
            QVERIFY2(!widget->geometry().intersects(other->geometry()),
                qPrintable(widget->objectName() + " overlaps " + other->objectName()));
        }
    }

    // An edit takes the message away and the window back to its size.
    child<QLineEdit>(*dialog, "passwordEdit")->setText(Password);
    QVERIFY(!error->isVisible());
    QCOMPARE(dialog->size(), before);
}

void TestUserLoginDialog::loginAppliesRememberMe_data()
{
    QTest::addColumn<bool>("remember");
    QTest::newRow("remember me") << true;
    QTest::newRow("do not remember me") << false;
}

void TestUserLoginDialog::loginAppliesRememberMe()
{
    QFETCH(bool, remember);
    storeAlice();
    auto dialog = makeDialog();
    QSignalSpy succeeded(dialog.get(), &UserLoginDialog::loginSuccessful);
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    dialog->show();
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
    child<QLineEdit>(*dialog, "passwordEdit")->setText(Password);
    child<QCheckBox>(*dialog, "rememberMeCheck")->setChecked(remember);

    QTest::mouseClick(child<QPushButton>(*dialog, "loginButton"), Qt::LeftButton);

    QVERIFY(succeeded.wait(30000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
    QCOMPARE(m_machine->manager().getCurrentIdentity().username, QStringLiteral("alice"));
    // The choice decides the next start.
    QVERIFY(m_machine->restart());
    QCOMPARE(m_machine->manager().hasValidIdentity(), remember);
}

void TestUserLoginDialog::cancelAndCreateAccount()
{
    auto dialog = makeDialog();
    QSignalSpy cancelled(dialog.get(), &UserLoginDialog::loginCancelled);
    QTest::mouseClick(child<QPushButton>(*dialog, "cancelButton"), Qt::LeftButton);
    QCOMPARE(cancelled.size(), 1);
    QCOMPARE(dialog->result(), int(QDialog::Rejected));

    dialog = makeDialog();
    QSignalSpy create(dialog.get(), &UserLoginDialog::createAccountRequested);
    QTest::mouseClick(child<QPushButton>(*dialog, "createAccountButton"), Qt::LeftButton);
    QCOMPARE(create.size(), 1);
    QCOMPARE(dialog->result(), int(QDialog::Rejected));
}

void TestUserLoginDialog::loginRequiredWithAStoredAccountAndNobodySignedIn()
{
    QVERIFY(!UserLoginDialog::isLoginRequired(nullptr));
    QVERIFY(!UserLoginDialog::isLoginRequired(&m_machine->manager()));
    QVERIFY(m_machine->manager().registerUser(QStringLiteral("alice"), Password, QString(), -1, true, false));
    QVERIFY(!UserLoginDialog::isLoginRequired(&m_machine->manager()));
    m_machine->manager().logout();
    QVERIFY(UserLoginDialog::isLoginRequired(&m_machine->manager()));
}

void TestUserLoginDialog::resetRequest()
{
    auto dialog = makeDialog();
    // No name typed: nothing else happens.
    QTest::mouseClick(child<QPushButton>(*dialog, "forgotPasswordButton"), Qt::LeftButton);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Username Required"));

    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
    m_prompts.answers = { QStringLiteral("0") };
    QTest::mouseClick(child<QPushButton>(*dialog, "forgotPasswordButton"), Qt::LeftButton);
    QCOMPARE(m_prompts.titles().mid(1),
        QStringList({ QStringLiteral("Password Reset Options"), QStringLiteral("Request Submitted") }));
    const QList<BlockchainStorage::PasswordResetRequest> requests
        = m_machine->store()->getPasswordResetRequestsForUser(QStringLiteral("alice"));
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().status, QStringLiteral("pending"));
    QVERIFY(m_prompts.last().text.contains(requests.first().requestId));
    const QList<QJsonObject>& sent = m_machine->network().broadcasts;
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value(QStringLiteral("type")).toString(), QStringLiteral("password_reset_request"));
    QCOMPARE(sent.first().value(QStringLiteral("request_id")).toString(), requests.first().requestId);

    // A pending request only shows the notice.
    m_prompts.shown.clear();
    QTest::mouseClick(child<QPushButton>(*dialog, "forgotPasswordButton"), Qt::LeftButton);
    QCOMPARE(m_prompts.titles(), QStringList({ QStringLiteral("Request Already Pending") }));
}

// An administrator's denial of the request filed on this computer is told to the user waiting
// at the dialog as it arrives, once: not again at the next "Forgot Password", and not at all
// for a request that another computer filed.
void TestUserLoginDialog::denialIsToldWhenItArrives()
{
    BlockchainStorage* store = m_machine->store();
    BlockchainStorage::PasswordResetRequest here;
    here.requestId = QStringLiteral("RESET_REQ_alice_1");
    here.username = QStringLiteral("alice");
    here.requestTimestamp = QDateTime::currentSecsSinceEpoch() - 60;
    here.status = QStringLiteral("pending");
    QVERIFY(store->storePasswordResetRequest(here));
    BlockchainStorage::PasswordResetRequest elsewhere = here;
    elsewhere.requestId = QStringLiteral("RESET_REQ_alice_2");
    elsewhere.requestTimestamp = here.requestTimestamp - 30;
    elsewhere.requestedFrom = QStringLiteral("someone-else::d1e2");
    QVERIFY(store->storePasswordResetRequest(elsewhere));

    auto dialog = makeDialog();
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QVERIFY(store->updatePasswordResetRequestStatus(elsewhere.requestId, QStringLiteral("denied"),
        QStringLiteral("founder"), QStringLiteral("not from this computer")));
    QVERIFY(store->updatePasswordResetRequestStatus(here.requestId, QStringLiteral("denied"),
        QStringLiteral("founder"), QStringLiteral("ask in person")));
    QTRY_COMPARE(m_prompts.titles(), QStringList { QStringLiteral("Reset Request Denied") });
    QVERIFY(m_prompts.last().text.contains(here.requestId));
    QVERIFY(m_prompts.last().text.contains(QStringLiteral("founder")));
    QVERIFY(m_prompts.last().text.contains(QStringLiteral("ask in person")));

    // Told once: the next "Forgot Password" goes straight to the choice (cancelled here).
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
    m_prompts.answers = { QStringLiteral("-1") };
    QTest::mouseClick(child<QPushButton>(*dialog, "forgotPasswordButton"), Qt::LeftButton);
    QCOMPARE(m_prompts.titles(),
        QStringList({ QStringLiteral("Reset Request Denied"), QStringLiteral("Password Reset Options") }));
}

// The box of reset choices (as every choice box) takes Return and Escape as Cancel: a key
// meant for the box before it files no request.
void TestUserLoginDialog::returnFilesNoRequest()
{
    for (const int key : { int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Escape) }) {
        QString shownTitle;
        QTimer::singleShot(0, [&shownTitle, key] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box) {
                shownTitle = box->windowTitle();
                QTest::keyClick(box, Qt::Key(key));
            }
        });
        const int choice
            = AccountPrompts::standard().choose(nullptr, QStringLiteral("Password Reset Options"),
                QStringLiteral("How would you like to reset your password for user: alice?"),
                { QStringLiteral("Request Admin Approval"), QStringLiteral("Enter Reset Token") });
        QCOMPARE(shownTitle, QStringLiteral("Password Reset Options"));
        QCOMPARE(choice, -1);
    }
}

void TestUserLoginDialog::resetWithToken_data()
{
    QTest::addColumn<QString>("tokenFor"); // the token's user, "" for no token stored
    QTest::addColumn<int>("expiresIn"); // seconds from now
    QTest::addColumn<bool>("used");
    QTest::addColumn<QStringList>("answers"); // token, new password, confirmation
    QTest::addColumn<QString>("lastBox");
    QTest::addColumn<QString>("saying"); // part of the last box's text

    // Which token was typed is found by its key on a worker: those answers come as a failed reset.
    const QStringList good = { QStringLiteral(" reset-ab12-cd34-ef56 "), NewPassword, NewPassword };
    QTest::newRow("no token here") << "" << 3600 << false << good << "No Token Here Yet" << "has reached this computer";
    QTest::newRow("token without dashes")
        << "alice" << 3600 << false << QStringList { QStringLiteral("RESETAB12CD34EF56"), NewPassword, NewPassword }
        << "Password Reset Failed" << "is not a token for alice";
    QTest::newRow("only another user's token here") << "bob" << 3600 << false << good << "No Token Here Yet" << "for alice";
    QTest::newRow("used and expired") << "alice" << -3600 << true << good << "Password Reset Failed" << "used already";
    QTest::newRow("expired") << "alice" << -1 << false << good << "Password Reset Failed" << "has expired";
    QTest::newRow("seven-character password")
        << "alice" << 3600 << false << QStringList { Token, QStringLiteral("1234567") } << "Password Too Short"
        << "at least 8";
    QTest::newRow("confirmation differs")
        << "alice" << 3600 << false << QStringList { Token, NewPassword, Password } << "Password Mismatch" << "do not match";
    QTest::newRow("confirmation cancelled")
        << "alice" << 3600 << false << QStringList { Token, NewPassword } << "Password Mismatch" << "do not match";
}

void TestUserLoginDialog::resetWithToken()
{
    QFETCH(QString, tokenFor);
    QFETCH(int, expiresIn);
    QFETCH(bool, used);
    QFETCH(QStringList, answers);
    QFETCH(QString, lastBox);
    QFETCH(QString, saying);

    storeAlice();
    if (!tokenFor.isEmpty()) {
        storeToken(tokenFor, QDateTime::currentSecsSinceEpoch() + expiresIn, used);
    }
    auto dialog = makeDialog();
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
    // Signed out, no open copy of alice's key is here, and no approval could give her a new
    // one: the dialog asks whether to go on; yes.
    m_prompts.answers = QStringList { QStringLiteral("1") } + answers + QStringList { QStringLiteral("yes") };

    QTest::mouseClick(child<QPushButton>(*dialog, "forgotPasswordButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isLoginInProgress(), 30000);

    QCOMPARE(m_prompts.last().title, lastBox);
    QVERIFY2(m_prompts.last().text.contains(saying), qPrintable(m_prompts.last().text));
    // Nothing changed: the old password still opens the account and nothing was announced.
    QVERIFY(m_machine->network().broadcasts.isEmpty());
    QVERIFY(m_machine->manager().authenticateUser(QStringLiteral("alice"), Password));
}

void TestUserLoginDialog::resetWithTokenCompletes()
{
    storeAlice();
    BlockchainStorage::PasswordResetRequest request;
    request.requestId = QStringLiteral("RESET_REQ_alice_1");
    request.username = QStringLiteral("alice");
    request.requestTimestamp = QDateTime::currentSecsSinceEpoch() - 100;
    request.status = QStringLiteral("approved");
    QVERIFY(m_machine->store()->storePasswordResetRequest(request));
    storeToken(QStringLiteral("alice"), QDateTime::currentSecsSinceEpoch() + 600, false, request.requestId);
    auto dialog = makeDialog();
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
    // Signed out, no open copy of alice's key is here: the dialog says so first.
    m_prompts.answers
        = { QStringLiteral("1"), Token.toLower(), NewPassword, NewPassword, QStringLiteral("yes") };

    QTest::mouseClick(child<QPushButton>(*dialog, "forgotPasswordButton"), Qt::LeftButton);
    QVERIFY(dialog->isLoginInProgress());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isLoginInProgress(), 30000);

    QCOMPARE(m_prompts.last().title, QStringLiteral("Password Reset Successful"));
    QVERIFY(m_prompts.titles().contains(QStringLiteral("Signing Key Will Be Lost")));
    const QString key = ResetTokenKey::publicKeyOf(ResetTokenKey::secretOf(Token, TokenSalt));
    const QString hash = ResetTokenKey::tokenHashOf(key);
    QVERIFY(m_machine->store()->getPasswordResetToken(hash).used);
    QCOMPARE(
        m_machine->store()->getPasswordResetRequest(request.requestId).status, QStringLiteral("completed"));
    const QList<QJsonObject>& sent = m_machine->network().broadcasts;
    QCOMPARE(sent.size(), 1);
    QCOMPARE(
        sent.first().value(QStringLiteral("type")).toString(), QStringLiteral("password_reset_completed"));
    QCOMPARE(sent.first().value(QStringLiteral("token_hash")).toString(), hash);
    // The token itself never travels: its key's signature shows the completion.
    QVERIFY(!sent.first().contains(QStringLiteral("token")));
    QVERIFY(ResetTokenKey::verify(key, BlockchainStorage::passwordResetCompletionText(QStringLiteral("alice"), hash),
        sent.first().value(QStringLiteral("reset_proof")).toString()));
    QCOMPARE(sent.first().value(QStringLiteral("request_id")).toString(), request.requestId);
    QVERIFY(dialog->isVisible() || dialog->result() == 0);

    QVERIFY(!m_machine->manager().authenticateUser(QStringLiteral("alice"), Password));
    QVERIFY(m_machine->manager().authenticateUser(QStringLiteral("alice"), NewPassword));
}

// An account an administrator made is known to the ledger with nothing to check a password
// against: its sign-in offers the activation once a token's approval for it is here, and
// "Yes" leads to the token's dialogs.
void TestUserLoginDialog::activationIsOfferedWhenATokenIsHere()
{
    storeAccount(QStringLiteral("made by an administrator"));
    auto dialog = makeDialog();
    const auto signIn = [&dialog] {
        child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
        child<QLineEdit>(*dialog, "passwordEdit")->setText(NewPassword);
        QTest::mouseClick(child<QPushButton>(*dialog, "loginButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isLoginInProgress(), 30000);
    };
    signIn();
    QVERIFY(!m_prompts.titles().contains(QStringLiteral("Activate Account")));

    storeToken(QStringLiteral("alice"), QDateTime::currentSecsSinceEpoch() + 3600, false, QString(), true);
    m_prompts.answers = { QStringLiteral("yes") }; // then the token's dialog is cancelled
    signIn();
    QCOMPARE(m_prompts.titles(), (QStringList { QStringLiteral("Activate Account"), QStringLiteral("Enter Reset Token") }));
    QVERIFY(!m_machine->manager().hasValidIdentity());
}

void TestUserLoginDialog::resetSaysFirstThatSigningMovesHere_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("told");
    QTest::newRow("kept on another computer") << "in the ledger only" << true;
    QTest::newRow("kept on this computer, password forgotten") << "stored here" << false;
    QTest::newRow("activation") << "made by an administrator" << false;
}

// A reset that makes a new key here ends signing on the computer that holds the account's key:
// the user hears it before typing anything, and "No" changes nothing. Where the key is this
// computer's, or nobody's yet, there is nothing to tell.
void TestUserLoginDialog::resetSaysFirstThatSigningMovesHere()
{
    QFETCH(QString, account);
    QFETCH(bool, told);
    storeAccount(account);
    storeToken(QStringLiteral("alice"), QDateTime::currentSecsSinceEpoch() + 3600, false, QString(), true);
    QVERIFY(m_machine->manager().canReplaceSigningKey(QStringLiteral("alice")));
    auto dialog = makeDialog();
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("alice"));
    m_prompts.answers = { QStringLiteral("1"), QStringLiteral("no") };

    QTest::mouseClick(child<QPushButton>(*dialog, "forgotPasswordButton"), Qt::LeftButton);

    const QStringList titles = m_prompts.titles();
    QCOMPARE(titles.contains(QStringLiteral("Signing Moves to This Computer")), told);
    if (told) {
        QCOMPARE(titles.size(), 2);
        QVERIFY(m_prompts.last().text.contains(QLatin1String("can no longer sign")));
    } else {
        QCOMPARE(titles.value(1), QStringLiteral("Enter Reset Token"));
    }
    QVERIFY(!dialog->isLoginInProgress());
    QVERIFY(m_machine->network().broadcasts.isEmpty());
}

// An administrator makes bob's account and hands him a token; on his own computer he activates
// it from the sign-in: the token, his new password and its confirmation, and he is signed in
// with the key made there. The password is asked twice, not a third time to sign in.
void TestUserLoginDialog::activationAsksForThePasswordTwiceAndSignsIn()
{
    FixtureKeyIdentityManager& manager = m_machine->manager();
    QVERIFY(m_machine->node().signInAsFounder());
    QVERIFY(manager.registerUser(QStringLiteral("bob"), Password, QString(), -1, false, false));
    const PasswordResetAdministration::Outcome issued
        = PasswordResetAdministration(&manager, m_machine->store()).issueToken(QStringLiteral("bob"));
    QVERIFY2(issued.ok, qPrintable(issued.error));
    manager.logout();
    QVERIFY(m_machine->moveToNewHome());
    m_machine->manager().registrationKeys = { QStringLiteral("erin") };

    auto dialog = makeDialog();
    QSignalSpy succeeded(dialog.get(), &UserLoginDialog::loginSuccessful);
    dialog->show();
    child<QLineEdit>(*dialog, "usernameEdit")->setText(QStringLiteral("bob"));
    child<QLineEdit>(*dialog, "passwordEdit")->setText(QStringLiteral("whatever he tries"));
    m_prompts.answers = { QStringLiteral("yes"), issued.token, NewPassword, NewPassword };
    QTest::mouseClick(child<QPushButton>(*dialog, "loginButton"), Qt::LeftButton);

    QVERIFY(succeeded.wait(60000));
    QCOMPARE(m_prompts.titles(),
        (QStringList { QStringLiteral("Activate Account"), QStringLiteral("Enter Reset Token"),
            QStringLiteral("New Password"), QStringLiteral("Confirm Password"), QStringLiteral("Account Activated") }));
    QVERIFY2(m_prompts.last().text.contains(QLatin1String("is activated")), qPrintable(m_prompts.last().text));
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    const GlobalIdentity bob = m_machine->manager().getCurrentIdentity();
    QCOMPARE(bob.username, QStringLiteral("bob"));
    QVERIFY(LoginProof::samePublicKey(m_machine->manager().currentKeyPair().publicKey,
        m_machine->store()->getIdentity(bob.userId).publicKey));
    QVERIFY(LoginProof::samePublicKey(ZirovaTest::fixturePublicKey(QStringLiteral("erin")),
        m_machine->store()->getIdentity(bob.userId).publicKey));
}

ZIROVA_TEST_GUI_MAIN(TestUserLoginDialog)
#include "tst_userlogindialog.moc"
