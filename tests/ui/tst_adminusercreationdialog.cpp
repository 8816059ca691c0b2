// The administrator's user-creation dialog under the offscreen platform: its checks, a
// creation with the Administrator role (a signed grant follows) that keeps no password or key
// here and shows the one-time activation token to hand over, and that a refusal shows the
// identity manager's own reason.

#include "accounttestmachine.h"
#include "identity/localaccountstore.h"
#include "identity/permissionmanager.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledger/privatekeymaterial.h"
#include "recordingledgernetwork.h"
#include "ledgertestfixture.h"
#include "scriptedprompts.h"
#include "ui/accounts/adminusercreationdialog.h"
#include "zirovatest.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>

#include <algorithm>
#include <memory>

namespace {

// Looks a child widget up by object name and by type, so a name that exists with another widget
// class also gives null. One check relies on that null to show that a field is absent; the other
// callers dereference the result at once and need the name to exist in the dialog.
template<typename Widget> Widget* child(QDialog& dialog, const char* name)
{
    return dialog.findChild<Widget*>(QLatin1String(name));
}

} // namespace

// Each test, and each data row, gets its own machine, permission manager and empty prompt script
// from init(), so accounts and ledger entries made by one never reach the next. The tests act on
// the dialog through its named widgets and then compare three places: the widgets, the recorded
// prompts, and the stores behind the machine.
class TestAdminUserCreationDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void liveValidation_data();
    void liveValidation();
    void createsAnAdministrator();
    void refusalShowsTheReason();

private:
    std::unique_ptr<AdminUserCreationDialog> makeDialog();
    void fill(AdminUserCreationDialog& dialog, const QString& username, const QString& role);

    // Declared before the permission manager, which is given pointers to this machine's identity
    // manager and store; members are destroyed in reverse order, so the machine also goes last if
    // cleanup() has not run.
    std::unique_ptr<AccountTestMachine> m_machine;
    std::unique_ptr<PermissionManager> m_permissions;
    // Dialogs get a pointer to this member, so it has to outlive them; they are locals of the test
    // functions.
    ScriptedPrompts m_prompts;
};

void TestAdminUserCreationDialog::initTestCase()
{
    // Process-wide preparation, done once before init() builds the first machine.
    AccountTestMachine::prepareProcess();
}

void TestAdminUserCreationDialog::init()
{
    m_machine = std::make_unique<AccountTestMachine>();
    QVERIFY(m_machine->isReady());
    m_permissions = std::make_unique<PermissionManager>();
    m_permissions->initialize(&m_machine->manager(), m_machine->store());
    // Drops the answers and the recorded prompts of the previous test, which would otherwise show
    // up in titles() and last().
    m_prompts = ScriptedPrompts();
}

void TestAdminUserCreationDialog::cleanup()
{
    // Released before the machine whose manager and store it was initialised with.
    m_permissions.reset();
    m_machine.reset();
}

std::unique_ptr<AdminUserCreationDialog> TestAdminUserCreationDialog::makeDialog()
{
    auto dialog = std::make_unique<AdminUserCreationDialog>(
        &m_machine->manager(), m_machine->store(), m_permissions.get());
    // Set before the dialog is handed out, so its questions are answered from the script instead
    // of opening a box that would wait for a user.
    dialog->setPrompts(&m_prompts);
    return dialog;
}

void TestAdminUserCreationDialog::fill(
    AdminUserCreationDialog& dialog, const QString& username, const QString& role)
{
    child<QLineEdit>(dialog, "usernameEdit")->setText(username);
    QComboBox* roles = child<QComboBox>(dialog, "roleCombo");
    // The role is matched by item data such as "admin", not by the visible label. findData() gives
    // -1 for an unknown role, which would leave the combo box with no selection.
    roles->setCurrentIndex(roles->findData(role));
}

void TestAdminUserCreationDialog::liveValidation_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("usernameHint");

    QTest::newRow("valid") << "new_user1" << true << "Username format valid";
    QTest::newRow("hyphen") << "new-user" << false << "Invalid username format";
    // An empty name is not reported as a format error: the hint states the rule, while the button
    // stays disabled as it does for a malformed name.
    QTest::newRow("empty") << "" << false << "Letters, numbers, underscore only";
}

void TestAdminUserCreationDialog::liveValidation()
{
    QFETCH(QString, username);
    QFETCH(bool, enabled);
    QFETCH(QString, usernameHint);

    auto dialog = makeDialog();
    // For the empty row this changes nothing in an already empty field and emits no textChanged,
    // so that row checks the state the dialog sets up by itself.
    child<QLineEdit>(*dialog, "usernameEdit")->setText(username);

    QCOMPARE(child<QPushButton>(*dialog, "createButton")->isEnabled(), enabled);
    QCOMPARE(child<QLabel>(*dialog, "usernameHint")->text(), usernameHint);
    // No password is asked for: the user chooses one on activation.
    QVERIFY(!child<QLineEdit>(*dialog, "passwordEdit"));
}

void TestAdminUserCreationDialog::createsAnAdministrator()
{
    // Creating accounts for others takes a network administrator, so the founder has to be signed
    // in before the dialog is used.
    QVERIFY(m_machine->node().signInAsFounder());
    auto dialog = makeDialog();
    // Connected before the click, so the signal cannot be missed.
    QSignalSpy created(dialog.get(), &AdminUserCreationDialog::userCreated);
    fill(*dialog, QStringLiteral("new_admin"), QStringLiteral("admin"));
    // Answers the confirmation question. The later "User Created" prompt is recorded as well,
    // which is why two titles are expected below.
    m_prompts.answers = { QStringLiteral("yes") };

    QTest::mouseClick(child<QPushButton>(*dialog, "createButton"), Qt::LeftButton);
    // The click only starts the creation; the outcome arrives through the event loop, hence the
    // wait on the signal.
    QVERIFY(dialog->isCreationInProgress());

    QVERIFY(created.wait(30000));
    const QString userId = created.first().at(0).toString();
    QCOMPARE(created.first().at(1).toString(), QStringLiteral("new_admin"));
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QCOMPARE(m_prompts.titles(),
        QStringList({ QStringLiteral("Confirm User Creation"), QStringLiteral("User Created") }));
    QVERIFY(m_permissions->isZirovaNetAdmin(userId));

    // The administrator is shown a one-time token to hand over; its signed notice goes to the
    // peers, and nothing of the new user's password or key stays here or enters the ledger.
    const QString shown = m_prompts.last().text;
    QVERIFY2(shown.contains(QStringLiteral("Hand this token to the user")), qPrintable(shown));
    // Matches RESET followed by three groups of a hyphen and four capitals or digits, in the shape
    // RESET-AB12-CD34-EF56. Without a match captured(0) is empty, and the next check then prints
    // the whole prompt text.
    const QString token = QRegularExpression(QStringLiteral("RESET(-[A-Z0-9]{4}){3}")).match(shown).captured(0);
    QVERIFY2(!token.isEmpty(), qPrintable(shown));
    const QList<BlockchainStorage::PasswordResetToken> tokens
        = m_machine->store()->getPasswordResetTokensForUser(QStringLiteral("new_admin"), 10);
    // The query allows up to ten tokens, so a second one issued by mistake would be counted here.
    QCOMPARE(tokens.size(), 1);
    QVERIFY(tokens.first().approval.contains(userId));
    const QList<QJsonObject>& sent = m_machine->network().broadcasts;
    QVERIFY(std::any_of(sent.cbegin(), sent.cend(), [](const QJsonObject& message) {
        return message.value(QLatin1String("type")).toString() == QLatin1String("password_reset_token_generated");
    }));
    for (const QJsonObject& message : sent) {
        // Searches the whole serialised message, so the plain token would be found in a nested
        // field too.
        QVERIFY(!QJsonDocument(message).toJson().contains(token.toUtf8()));
    }
    // Reads the same settings the node uses, so it would see a key or hash saved on this device
    // during the creation.
    const LocalAccountStore accounts(&m_machine->node().settings());
    QVERIFY(accounts.storedPrivateKey(QStringLiteral("new_admin")).isEmpty());
    QVERIFY(accounts.passwordHash(QStringLiteral("new_admin")).isEmpty());
    for (const ZirovaBlockchain::Transaction& transaction : m_machine->store()->getTransactionsForUser(userId)) {
        QVERIFY(PrivateKeyMaterial::memberIn(transaction.data).isEmpty());
    }
    // The founder is still the one signed in here.
    QCOMPARE(m_machine->manager().getCurrentIdentity().userId, LedgerTestFixture::fixtureFounderUserId());
}

void TestAdminUserCreationDialog::refusalShowsTheReason()
{
    const QString carol = QStringLiteral("ca40100000000003");
    // Puts carol's registration into the ledger as trusted before she signs in. She is an ordinary
    // registered user without an administrator grant, which is what the refusal depends on.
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
    // A refusal emits no userCreated to wait for, so the status label is polled until the text
    // appears.
    QTRY_COMPARE(
        child<QLabel>(*dialog, "statusLabel")->text(), QStringLiteral("User creation failed: ") + reason);
    QCOMPARE(m_prompts.last().title, QStringLiteral("Creation Failed"));
    QVERIFY(m_prompts.last().text.endsWith(reason));
    // After a refusal the dialog is ready for another attempt: nothing is running and the button
    // can be pressed again.
    QVERIFY(!dialog->isCreationInProgress());
    QVERIFY(child<QPushButton>(*dialog, "createButton")->isEnabled());
    QVERIFY(created.isEmpty());
    // The refused name has no holder in the ledger, so it was not taken by the failed attempt.
    QVERIFY(m_machine->store()->usernameHolder(QStringLiteral("someone")).isEmpty());
}

ZIROVA_TEST_GUI_MAIN(TestAdminUserCreationDialog)
#include "tst_adminusercreationdialog.moc"
