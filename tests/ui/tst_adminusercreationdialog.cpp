// The administrator's user-creation dialog under the offscreen platform: its checks, the
// generated password, a creation with the Administrator role (a signed grant follows), and
// that a refusal shows the identity manager's own reason.

#include "accounttestmachine.h"
#include "identity/permissionmanager.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "scriptedprompts.h"
#include "ui/accounts/adminusercreationdialog.h"
#include "zirovatest.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <memory>

namespace {

const QString Password = QStringLiteral("correct horse");

template<typename Widget> Widget* child(QDialog& dialog, const char* name)
{
    return dialog.findChild<Widget*>(QLatin1String(name));
}

} // namespace

class TestAdminUserCreationDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void liveValidation_data();
    void liveValidation();
    void generatedPassword();
    void createsAnAdministrator();
    void refusalShowsTheReason();

private:
    std::unique_ptr<AdminUserCreationDialog> makeDialog();
    void fill(AdminUserCreationDialog& dialog, const QString& username, const QString& role);

    std::unique_ptr<AccountTestMachine> m_machine;
    std::unique_ptr<PermissionManager> m_permissions;
    ScriptedPrompts m_prompts;
};

void TestAdminUserCreationDialog::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestAdminUserCreationDialog::init()
{
    m_machine = std::make_unique<AccountTestMachine>();
    QVERIFY(m_machine->isReady());
    m_permissions = std::make_unique<PermissionManager>();
    m_permissions->initialize(&m_machine->manager(), m_machine->store());
    m_prompts = ScriptedPrompts();
}

void TestAdminUserCreationDialog::cleanup()
{
    m_permissions.reset();
    m_machine.reset();
}

std::unique_ptr<AdminUserCreationDialog> TestAdminUserCreationDialog::makeDialog()
{
    auto dialog = std::make_unique<AdminUserCreationDialog>(
        &m_machine->manager(), m_machine->store(), m_permissions.get());
    dialog->setPrompts(&m_prompts);
    return dialog;
}

void TestAdminUserCreationDialog::fill(
    AdminUserCreationDialog& dialog, const QString& username, const QString& role)
{
    child<QLineEdit>(dialog, "usernameEdit")->setText(username);
    child<QLineEdit>(dialog, "passwordEdit")->setText(Password);
    child<QLineEdit>(dialog, "confirmPasswordEdit")->setText(Password);
    QComboBox* roles = child<QComboBox>(dialog, "roleCombo");
    roles->setCurrentIndex(roles->findData(role));
}

void TestAdminUserCreationDialog::liveValidation_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("usernameHint");
    QTest::addColumn<QString>("passwordHint");

    QTest::newRow("valid") << "new_user1" << Password << Password << true << "Username format valid"
                           << "Password valid";
    QTest::newRow("hyphen") << "new-user" << Password << Password << false << "Invalid username format"
                            << "Password valid";
    QTest::newRow("empty") << ""
                           << ""
                           << "" << false << "Letters, numbers, underscore only"
                           << "At least 8 characters";
    QTest::newRow("short password") << "newuser"
                                    << "1234567"
                                    << "1234567" << false << "Username format valid"
                                    << "Password too short";
    QTest::newRow("confirmation empty") << "newuser" << Password << "" << false << "Username format valid"
                                        << "Passwords do not match";
}

void TestAdminUserCreationDialog::liveValidation()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, confirmation);
    QFETCH(bool, enabled);
    QFETCH(QString, usernameHint);
    QFETCH(QString, passwordHint);

    auto dialog = makeDialog();
    child<QLineEdit>(*dialog, "usernameEdit")->setText(username);
    child<QLineEdit>(*dialog, "passwordEdit")->setText(password);
    child<QLineEdit>(*dialog, "confirmPasswordEdit")->setText(confirmation);

    QCOMPARE(child<QPushButton>(*dialog, "createButton")->isEnabled(), enabled);
    QCOMPARE(child<QLabel>(*dialog, "usernameHint")->text(), usernameHint);
    QCOMPARE(child<QLabel>(*dialog, "passwordHint")->text(), passwordHint);
}

void TestAdminUserCreationDialog::generatedPassword()
{
    auto dialog = makeDialog();
    QTest::mouseClick(child<QPushButton>(*dialog, "generateButton"), Qt::LeftButton);

    const QString password = child<QLineEdit>(*dialog, "passwordEdit")->text();
    QCOMPARE(password.size(), 16);
    QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9!@#$%^&*]{16}$")).match(password).hasMatch());
    QCOMPARE(child<QLineEdit>(*dialog, "confirmPasswordEdit")->text(), password);
    QCOMPARE(child<QLineEdit>(*dialog, "passwordEdit")->echoMode(), QLineEdit::Normal);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Generated Password"));
    QVERIFY(m_prompts.last().text.contains(password));
    // Two draws differ.
    QTest::mouseClick(child<QPushButton>(*dialog, "generateButton"), Qt::LeftButton);
    QVERIFY(child<QLineEdit>(*dialog, "passwordEdit")->text() != password);
}

void TestAdminUserCreationDialog::createsAnAdministrator()
{
    QVERIFY(m_machine->node().signInAsFounder());
    auto dialog = makeDialog();
    QSignalSpy created(dialog.get(), &AdminUserCreationDialog::userCreated);
    fill(*dialog, QStringLiteral("new_admin"), QStringLiteral("admin"));
    m_prompts.answers = { QStringLiteral("yes") };

    QTest::mouseClick(child<QPushButton>(*dialog, "createButton"), Qt::LeftButton);
    QVERIFY(dialog->isCreationInProgress());

    QVERIFY(created.wait(30000));
    const QString userId = created.first().at(0).toString();
    QCOMPARE(created.first().at(1).toString(), QStringLiteral("new_admin"));
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QCOMPARE(m_prompts.titles(),
        QStringList({ QStringLiteral("Confirm User Creation"), QStringLiteral("User Created") }));
    QVERIFY(m_permissions->isZirovaNetAdmin(userId));
    // The founder is still the one signed in here.
    QCOMPARE(m_machine->manager().getCurrentIdentity().userId, LedgerTestFixture::fixtureFounderUserId());
}

void TestAdminUserCreationDialog::refusalShowsTheReason()
{
    const QString carol = QStringLiteral("ca40100000000003");
    QVERIFY(m_machine->store()->storeTransaction(
        IdentityTestKit::trustedRegistration(carol, QStringLiteral("carol"), QStringLiteral("carol"), 1),
        BlockchainStorage::Trusted));
    QVERIFY(m_machine->node().signIn(carol, QStringLiteral("carol")));
    auto dialog = makeDialog();
    QSignalSpy created(dialog.get(), &AdminUserCreationDialog::userCreated);
    fill(*dialog, QStringLiteral("someone"), QStringLiteral("user"));
    m_prompts.answers = { QStringLiteral("yes") };

    QTest::mouseClick(child<QPushButton>(*dialog, "createButton"), Qt::LeftButton);

    const QString reason = QStringLiteral("Only a network administrator can create accounts for other users");
    QTRY_COMPARE(
        child<QLabel>(*dialog, "statusLabel")->text(), QStringLiteral("User creation failed: ") + reason);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Creation Failed"));
    QVERIFY(m_prompts.last().text.endsWith(reason));
    QVERIFY(!dialog->isCreationInProgress());
    QVERIFY(child<QPushButton>(*dialog, "createButton")->isEnabled());
    QVERIFY(created.isEmpty());
    QVERIFY(m_machine->store()->usernameHolder(QStringLiteral("someone")).isEmpty());
}

ZIROVA_TEST_GUI_MAIN(TestAdminUserCreationDialog)
#include "tst_adminusercreationdialog.moc"
