// Logging in to the accounts of a machine: every route the password login takes (the local
// account, the ledger's record, the founder keystore, a machine that never saw the account),
// its refusals, the ledger's word over a local copy, remember-me across two starts sharing one
// home, logout, and a password reset that keeps the signing key.

#include "accounttestmachine.h"
#include "core/cryptomanager.h"
#include "core/datapathmanager.h"
#include "core/firstadminconfig.h"
#include "core/founderkeystore.h"
#include "identity/localaccountstore.h"
#include "identity/passwordresetadministration.h"
#include "identity/loginproof.h"
#include "identity/passwordhasher.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "sqltestconnection.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

namespace {

const QString Password = QStringLiteral("correct horse");
const QString OtherPassword = QStringLiteral("battery staple");
const QString FounderPassphrase = QStringLiteral("founder passphrase");

} // namespace

class TestAccountLogin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void loginRoutes_data();
    void loginRoutes();
    void ledgerDecidesOverTheLocalCopy();
    void firstLoginElsewhereNeedsProofOfTheKey();
    void founderLogsInOnANewMachineWithTheKeystore();
    void provisionedAccountIsActivatedWhereItsUserIs();
    void asynchronousLoginAnswersLater();
    void rememberMeAcrossTwoStarts_data();
    void rememberMeAcrossTwoStarts();
    void passwordResetKeepsTheSigningKey();
    void passwordResetOnAMachineThatNeverSawTheAccount();
    void newKeyMadeHereIsThisComputersKey();
    void administratorReentersThePasswordForTheKey();
    void lastSeenIsKeptInMilliseconds();

private:
    // Registers alice on this machine (she is then signed in) and signs her out again.
    QString registerAliceAndLogOut();
    BlockchainStorage* store() { return m_machine->store(); }
    FixtureKeyIdentityManager& manager() { return m_machine->manager(); }

    std::unique_ptr<AccountTestMachine> m_machine;
    IdentityTestNode* m_node = nullptr;
};

void TestAccountLogin::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestAccountLogin::init()
{
    m_machine = std::make_unique<AccountTestMachine>();
    QVERIFY(m_machine->isReady());
    m_node = &m_machine->node();
}

void TestAccountLogin::cleanup()
{
    m_node = nullptr;
    m_machine.reset();
}

QString TestAccountLogin::registerAliceAndLogOut()
{
    QSignalSpy registered(&manager(), &GlobalIdentityManager::identityRegistered);
    if (!manager().registerUser(QStringLiteral("alice"), Password, QString(), -1, true, false)) {
        return {};
    }
    manager().logout();
    return registered.isEmpty() ? QString() : registered.first().first().toString();
}

void TestAccountLogin::loginRoutes_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<GlobalIdentityManager::LoginFailure>("failure");

    using Failure = GlobalIdentityManager::LoginFailure;
    QTest::newRow("local account") << "alice" << Password << true << Failure::None;
    QTest::newRow("wrong password") << "alice" << OtherPassword << false << Failure::WrongPassword;
    QTest::newRow("no such account") << "nobody" << Password << false << Failure::UnknownAccount;
    QTest::newRow("name in another case") << "Alice" << Password << false << Failure::UnknownAccount;
    QTest::newRow("password with a trailing blank")
        << "alice" << Password + QLatin1Char(' ') << false << Failure::WrongPassword;
}

void TestAccountLogin::loginRoutes()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, loggedIn);
    QFETCH(GlobalIdentityManager::LoginFailure, failure);

    const QString aliceId = registerAliceAndLogOut();
    QVERIFY(!aliceId.isEmpty());
    QSignalSpy changed(&manager(), &GlobalIdentityManager::identityChanged);
    // Whoever hears of the signed-in account announces it to peers at once: it must never
    // hear of it before the login has opened the account's key.
    int announcedWithoutKey = 0;
    connect(&manager(), &GlobalIdentityManager::identityChanged, this, [this, &announcedWithoutKey] {
        announcedWithoutKey += manager().currentKeyPair().isValid() ? 0 : 1;
    });

    QCOMPARE(manager().authenticateUser(username, password), loggedIn);
    // The reason the login dialog tells the person.
    QCOMPARE(manager().lastLoginFailure(), failure);

    QCOMPARE(manager().hasValidIdentity(), loggedIn);
    // The local route opens the stored signing key with the same password.
    QCOMPARE(manager().hasAdminPrivateKey(), loggedIn);
    if (!loggedIn) {
        QVERIFY(manager().getCurrentIdentity().userId.isEmpty());
        QVERIFY(changed.isEmpty());
        return;
    }
    QVERIFY(!changed.isEmpty());
    QCOMPARE(announcedWithoutKey, 0);
    QCOMPARE(manager().getCurrentIdentity().userId, aliceId);
    QCOMPARE(LocalAccountStore(&m_node->settings()).lastUser(), QStringLiteral("alice"));
}

void TestAccountLogin::ledgerDecidesOverTheLocalCopy()
{
    const QString aliceId = registerAliceAndLogOut();
    QVERIFY(!aliceId.isEmpty());
    // The founder bans alice through the ledger while alice's copy on this machine says
    // nothing of it, and claims rights the ledger never gave.
    QVERIFY(m_node->signInAsFounder());
    QVERIFY(store()->banUser(aliceId, LedgerTestFixture::fixtureFounderUserId(), QStringLiteral("spam")));
    manager().logout();
    LocalAccountStore accounts(&m_node->settings());
    accounts.setAdministratorFlag(QStringLiteral("alice"), true);
    accounts.sync();

    QVERIFY(manager().authenticateUser(QStringLiteral("alice"), Password));

    const GlobalIdentity current = manager().getCurrentIdentity();
    QVERIFY(current.isBanned);
    QCOMPARE(current.banReason, QStringLiteral("spam"));
    QVERIFY(!current.isZirovaNetAdmin);
    // Nor did the login write the local copy's word back over the ledger's.
    const GlobalIdentity row = store()->getIdentity(aliceId);
    QVERIFY(row.isBanned);
    QVERIFY(!row.isZirovaNetAdmin);
}

void TestAccountLogin::firstLoginElsewhereNeedsProofOfTheKey()
{
    // The ledger knows alice, but holds no password of hers, and this machine never saw her.
    QVERIFY(store()->storeTransaction(IdentityTestKit::trustedRegistration(QStringLiteral("a11ce00000000001"),
                                          QStringLiteral("alice"), QStringLiteral("alice"), 1),
        BlockchainStorage::Trusted));
    GlobalIdentity row = store()->getIdentity(QStringLiteral("a11ce00000000001"));
    QVERIFY(!row.userId.isEmpty());
    QVERIFY(row.passwordHash.isEmpty());

    // Whoever tries first must not make their password hers; nothing here can check it. Her
    // password and key are on the computer she registered on.
    QVERIFY(!manager().authenticateUser(QStringLiteral("alice"), Password));
    QCOMPARE(manager().lastLoginFailure(), GlobalIdentityManager::LoginFailure::SignsOnAnotherComputer);
    QVERIFY(manager().signsOnAnotherComputer(QStringLiteral("alice")));
    QVERIFY(!manager().awaitsActivation(QStringLiteral("alice")));
    QVERIFY(!manager().hasValidIdentity());
    QVERIFY(store()->getIdentity(row.userId).passwordHash.isEmpty());

    // Her own key, sealed under the password, is the proof.
    LocalAccountStore accounts(&m_node->settings());
    accounts.setStoredPrivateKey(QStringLiteral("alice"),
        QString::fromLatin1(ZirovaCrypto::CryptoManager().encryptPrivateKey(
            ZirovaTest::fixtureKeyPair(QStringLiteral("alice")).privateKey, Password)));
    accounts.sync();
    QVERIFY(!manager().authenticateUser(QStringLiteral("alice"), OtherPassword));
    QCOMPARE(manager().lastLoginFailure(), GlobalIdentityManager::LoginFailure::WrongPassword);
    QVERIFY(manager().authenticateUser(QStringLiteral("alice"), Password));
    QCOMPARE(manager().getCurrentIdentity().userId, row.userId);
    QVERIFY(PasswordHasher::verifyPassword(Password, accounts.passwordSalt(QStringLiteral("alice")),
        accounts.passwordHash(QStringLiteral("alice"))));
}

void TestAccountLogin::founderLogsInOnANewMachineWithTheKeystore()
{
    const QString founderId = LedgerTestFixture::fixtureFounderUserId();
    const FounderKeystore keystore = FounderKeystore::seal(
        founderId, ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test")), FounderPassphrase);
    QVERIFY(keystore.save(FounderKeystore::defaultPath(m_machine->ledgerDataDirectory())));
    const QString founderName = store()->getIdentity(founderId).username;
    QVERIFY(!founderName.isEmpty());

    QVERIFY(!manager().authenticateUser(founderName, Password));
    QVERIFY(manager().authenticateUser(founderName, FounderPassphrase));

    QCOMPARE(manager().getCurrentIdentity().userId, founderId);
    QVERIFY(manager().getCurrentIdentity().isZirovaNetAdmin);
    // The keystore's key is the founder's signing key from now on.
    QVERIFY(manager().hasAdminPrivateKey());
    QVERIFY(store()->hasLocalValidatorKeyPair());
    // And the next login on this machine takes the local route with the same passphrase, and
    // the founder signs blocks again: no sealed copy of the key is kept here, the keystore
    // opens with the passphrase.
    manager().logout();
    QVERIFY(!store()->hasLocalValidatorKeyPair());
    QVERIFY(manager().authenticateUser(founderName, FounderPassphrase));
    QVERIFY(manager().hasAdminPrivateKey());
    QVERIFY(store()->hasLocalValidatorKeyPair());
}

void TestAccountLogin::provisionedAccountIsActivatedWhereItsUserIs()
{
    // The founder creates bob's account for him on this node; bob is not here. Nothing of his
    // is kept here, and he cannot sign in anywhere yet: there is no password to check.
    QVERIFY(m_node->signInAsFounder());
    QSignalSpy registered(&manager(), &GlobalIdentityManager::identityRegistered);
    QVERIFY(manager().registerUser(QStringLiteral("bob"), Password, QString(), -1, false, false));
    QCOMPARE(registered.size(), 1);
    const QString bobId = registered.first().first().toString();
    const LocalAccountStore here(&m_node->settings());
    QVERIFY(here.storedPrivateKey(QStringLiteral("bob")).isEmpty());
    QVERIFY(!here.hasCredentialEntries(QStringLiteral("bob")));
    // The founder hands bob a one-time activation token.
    const PasswordResetAdministration::Outcome issued
        = PasswordResetAdministration(&manager(), store()).issueToken(QStringLiteral("bob"));
    QVERIFY2(issued.ok, qPrintable(issued.error));
    manager().logout();
    QVERIFY(!manager().authenticateUser(QStringLiteral("bob"), Password));
    QCOMPARE(manager().lastLoginFailure(), GlobalIdentityManager::LoginFailure::PasswordResetNeeded);
    QVERIFY(manager().awaitsActivation(QStringLiteral("bob")));
    QVERIFY(!manager().signsOnAnotherComputer(QStringLiteral("bob")));

    // On his own machine (same ledger, nothing stored locally) bob activates the account with
    // the token and a password of his own: the key is made there and bound to the account.
    QVERIFY(m_machine->moveToNewHome());
    m_node = &m_machine->node();
    QVERIFY(!manager().authenticateUser(QStringLiteral("bob"), Password));
    QVERIFY(manager().canReplaceSigningKey(QStringLiteral("bob")));
    manager().registrationKeys = { QStringLiteral("erin") };
    QVERIFY2(manager().resetUserPassword(QStringLiteral("bob"), OtherPassword, issued.token),
        qPrintable(manager().lastPasswordResetError()));
    QVERIFY(LoginProof::samePublicKey(
        LedgerTestFixture::fixturePublicKey(QStringLiteral("erin")), store()->getIdentity(bobId).publicKey));
    // Activated: the account is no longer waiting, and its key is this computer's.
    QVERIFY(!manager().awaitsActivation(QStringLiteral("bob")));
    QVERIFY(!manager().signsOnAnotherComputer(QStringLiteral("bob")));
    QVERIFY(manager().authenticateUser(QStringLiteral("bob"), OtherPassword));
    QCOMPARE(manager().getCurrentIdentity().userId, bobId);
    QVERIFY(manager().hasAdminPrivateKey());
    QVERIFY(LoginProof::samePublicKey(manager().currentKeyPair().publicKey, store()->getIdentity(bobId).publicKey));
}

void TestAccountLogin::asynchronousLoginAnswersLater()
{
    QVERIFY(!registerAliceAndLogOut().isEmpty());
    QSignalSpy finished(&manager(), &GlobalIdentityManager::authenticationFinished);

    QVERIFY(manager().authenticateUserAsync(QStringLiteral("alice"), Password));
    QVERIFY(manager().isAuthenticationRunning());
    QVERIFY(!manager().authenticateUserAsync(QStringLiteral("alice"), Password));
    QCOMPARE(finished.size(), 0);
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().at(0).toString(), QStringLiteral("alice"));
    QVERIFY(finished.first().at(1).toBool());
    QVERIFY(manager().hasAdminPrivateKey());

    // A refusal known at once is still answered later, never inside the call.
    finished.clear();
    QVERIFY(manager().authenticateUserAsync(QStringLiteral("nobody"), Password));
    QCOMPARE(finished.size(), 0);
    QVERIFY(finished.wait(5000));
    QVERIFY(!finished.first().at(1).toBool());
}

void TestAccountLogin::rememberMeAcrossTwoStarts_data()
{
    QTest::addColumn<QString>("howItEnds"); // what the user does before the program ends
    QTest::addColumn<bool>("signedInAtNextStart");

    QTest::newRow("remember me on") << "remember" << true;
    QTest::newRow("remember me off") << "forget" << false;
    QTest::newRow("logged out") << "logout" << false;
    // A registration on this machine signs the new account in, the same as a login.
    QTest::newRow("just registered") << "registered" << true;
    QTest::newRow("registered, remember me off") << "registered, forget" << false;
}

void TestAccountLogin::rememberMeAcrossTwoStarts()
{
    QFETCH(QString, howItEnds);
    QFETCH(bool, signedInAtNextStart);

    if (howItEnds.startsWith(QLatin1String("registered"))) {
        if (howItEnds.endsWith(QLatin1String("forget"))) {
            m_node->settings().setSecureValue(QStringLiteral("system/rememberMe"), false);
        }
        QVERIFY(manager().registerUser(QStringLiteral("alice"), Password, QString(), -1, true, false));
    } else {
        QVERIFY(!registerAliceAndLogOut().isEmpty());
        QVERIFY(manager().authenticateUser(QStringLiteral("alice"), Password));
        manager().setRememberMe(howItEnds != QLatin1String("forget"));
        if (howItEnds == QLatin1String("logout")) {
            manager().logout();
        }
    }

    QVERIFY(m_machine->restart());
    m_node = &m_machine->node();

    QCOMPARE(manager().hasValidIdentity(), signedInAtNextStart);
    if (signedInAtNextStart) {
        QCOMPARE(manager().getCurrentIdentity().username, QStringLiteral("alice"));
        // The remembered key signs without the password.
        QVERIFY(manager().hasAdminPrivateKey());
    }
}

void TestAccountLogin::passwordResetKeepsTheSigningKey()
{
    const QString aliceId = registerAliceAndLogOut();
    QVERIFY(!aliceId.isEmpty());
    // Signed out, no copy of the key is open: a reset would lose it, and says so first.
    QVERIFY(!manager().canPreserveSigningKey(QStringLiteral("alice")));

    // With alice signed in (her key open), the key is sealed anew under the new password.
    QVERIFY(manager().authenticateUser(QStringLiteral("alice"), Password));
    QVERIFY(manager().canPreserveSigningKey(QStringLiteral("alice")));
    QVERIFY(manager().resetUserPassword(QStringLiteral("alice"), OtherPassword));
    manager().logout();

    QVERIFY(!manager().authenticateUser(QStringLiteral("alice"), Password));
    QVERIFY(manager().authenticateUser(QStringLiteral("alice"), OtherPassword));
    QVERIFY(manager().hasAdminPrivateKey());
    QCOMPARE(manager().getCurrentIdentity().userId, aliceId);
}

void TestAccountLogin::passwordResetOnAMachineThatNeverSawTheAccount()
{
    const QString aliceId = registerAliceAndLogOut();
    QVERIFY(!aliceId.isEmpty());
    QVERIFY(m_machine->moveToNewHome());
    m_node = &m_machine->node();
    QVERIFY(!manager().authenticateUser(QStringLiteral("alice"), OtherPassword));

    // The administrator's token was accepted: the new password opens the account here,
    // without a signing key (none is on this machine).
    QVERIFY(manager().resetUserPassword(QStringLiteral("alice"), OtherPassword));
    QVERIFY(manager().authenticateUser(QStringLiteral("alice"), OtherPassword));
    QCOMPARE(manager().getCurrentIdentity().userId, aliceId);
    QVERIFY(!manager().hasAdminPrivateKey());
}

// alice forgot her password on her own computer: the reset makes her a new key there. The
// account on that computer names the new key, so it is still the computer her account signs
// on; for a computer that never held the account her key is elsewhere.
void TestAccountLogin::newKeyMadeHereIsThisComputersKey()
{
    QVERIFY(!registerAliceAndLogOut().isEmpty());
    QVERIFY(!manager().signsOnAnotherComputer(QStringLiteral("alice")));
    QVERIFY(m_node->signInAsFounder());
    const PasswordResetAdministration::Outcome issued
        = PasswordResetAdministration(&manager(), store()).issueToken(QStringLiteral("alice"));
    QVERIFY2(issued.ok, qPrintable(issued.error));
    manager().logout();
    manager().registrationKeys = { QStringLiteral("erin") };
    QVERIFY2(manager().resetUserPassword(QStringLiteral("alice"), OtherPassword, issued.token),
        qPrintable(manager().lastPasswordResetError()));
    QVERIFY(LoginProof::samePublicKey(
        LedgerTestFixture::fixturePublicKey(QStringLiteral("erin")), store()->getIdentity(store()->usernameHolder(QStringLiteral("alice"))).publicKey));
    QVERIFY(!manager().signsOnAnotherComputer(QStringLiteral("alice")));

    QVERIFY(m_machine->moveToNewHome());
    m_node = &m_machine->node();
    QVERIFY(manager().signsOnAnotherComputer(QStringLiteral("alice")));
}

void TestAccountLogin::administratorReentersThePasswordForTheKey()
{
    QVERIFY(!registerAliceAndLogOut().isEmpty());
    // Signed in again without the password (remember-me off: no key was remembered), as after
    // a start-up sign-in: the account is current but cannot sign.
    QVERIFY(manager().authenticateUser(QStringLiteral("alice"), Password));
    manager().setRememberMe(false);
    QVERIFY(manager().loadUserIdentityFromStorage(QStringLiteral("alice")));
    QVERIFY(manager().hasValidIdentity());
    QVERIFY(!manager().hasAdminPrivateKey());
    QVERIFY(!manager().ensureAdminPrivateKeyLoaded());

    QVERIFY(!manager().loadAdminPrivateKey(OtherPassword));
    QVERIFY(!manager().hasAdminPrivateKey());
    QVERIFY(manager().loadAdminPrivateKey(Password));
    QVERIFY(manager().hasAdminPrivateKey());
    // Remember-me is off: the key is not kept for the next start.
    QVERIFY(LocalAccountStore(&m_node->settings())
                .restoreRememberedKey(QStringLiteral("alice"), nullptr)
                .privateKey.isEmpty());
}

// A sign-in records its time in milliseconds like every other writer of the column, and a row
// that an earlier build wrote in seconds still reads as the right day.
void TestAccountLogin::lastSeenIsKeptInMilliseconds()
{
    const QString aliceId = registerAliceAndLogOut();
    QVERIFY(!aliceId.isEmpty());
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(manager().authenticateUser(QStringLiteral("alice"), Password));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const qint64 recorded = SqlTestConnection(store()->databasePath())
                                .scalar(QStringLiteral("SELECT last_seen FROM identities WHERE user_id = '%1'").arg(aliceId))
                                .toLongLong();
    QVERIFY2(recorded >= before && recorded <= after, qPrintable(QString::number(recorded)));
    QVERIFY(manager().getCurrentIdentity().lastSeen >= before - 1000);

    QVERIFY(store()->updateIdentityLastSeen(aliceId, 1760000000)); // 2025-10-09, in seconds
    QCOMPARE(store()->getIdentity(aliceId).lastSeen, Q_INT64_C(1760000000000));
    QCOMPARE(GlobalIdentity::lastSeenInMilliseconds(0), Q_INT64_C(0));
    QCOMPARE(GlobalIdentity::lastSeenInMilliseconds(1760000000123), Q_INT64_C(1760000000123));
}

ZIROVA_TEST_GUILESS_MAIN(TestAccountLogin)
#include "tst_accountlogin.moc"
