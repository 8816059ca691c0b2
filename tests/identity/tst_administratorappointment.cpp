// Appointing and revoking network administrators: who may, in whose name, what the signed
// transaction says (every node decides rights from it), the audit row and the signals.

#include "accounttestmachine.h"
#include "identity/permissionmanager.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <memory>

namespace {

// Both users are registered by init() before every test and hold no administrator right at that
// point, so a right found later comes from the test itself.
const QString Carol = QStringLiteral("ca40100000000003");
const QString Dave = QStringLiteral("da4e000000000004");

QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

} // namespace

// Each test gets a fresh machine, signs someone in on its node, calls the permission manager and
// then checks the outcome from outside: UserUpdate transactions in the store, Qt signals and rows
// of the audit table. Who is signed in and who is named as actor are set separately, because a
// call is accepted only when the two agree.
class TestAdministratorAppointment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void grantAndRevoke();
    void refusals_data();
    void refusals();
    void auditRows();

private:
    int editsTo(const QString& userId);

    std::unique_ptr<AccountTestMachine> m_machine;
    // Declared after m_machine so that it is also destroyed before it: initialize() is handed
    // pointers to the machine's identity manager and store.
    std::unique_ptr<PermissionManager> m_permissions;
};

void TestAdministratorAppointment::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestAdministratorAppointment::init()
{
    m_machine = std::make_unique<AccountTestMachine>();
    // When a check fails here Qt Test does not run the test function, so the tests can use
    // m_machine and m_permissions without testing for null.
    QVERIFY(m_machine->isReady());
    BlockchainStorage* store = m_machine->store();
    // The name carol given here is also the key name that refusals() later signs her in with.
    QVERIFY(store->storeTransaction(
        IdentityTestKit::trustedRegistration(Carol, QStringLiteral("carol"), QStringLiteral("carol"), 1),
        BlockchainStorage::Trusted));
    QVERIFY(store->storeTransaction(
        IdentityTestKit::trustedRegistration(Dave, QStringLiteral("dave"), QStringLiteral("dave"), 2),
        BlockchainStorage::Trusted));
    m_permissions = std::make_unique<PermissionManager>();
    m_permissions->initialize(&m_machine->manager(), store);
}

void TestAdministratorAppointment::cleanup()
{
    // The reverse of the order in init(): the permission manager goes before the manager and store
    // it was given.
    m_permissions.reset();
    m_machine.reset();
}

// Counts the UserUpdate transactions aimed at one user. A grant and a revocation are one such
// transaction each, so the number shows how many changes reached the ledger, not whether the right
// is held.
int TestAdministratorAppointment::editsTo(const QString& userId)
{
    int count = 0;
    const auto transactions = m_machine->store()->getTransactionsByType(ZirovaBlockchain::UserUpdate);
    for (const ZirovaBlockchain::Transaction& transaction : transactions) {
        count += transaction.toUserId == userId ? 1 : 0;
    }
    return count;
}

void TestAdministratorAppointment::grantAndRevoke()
{
    QVERIFY(m_machine->node().signInAsFounder());
    // The spies are created after the sign-in, so signals from signing in cannot disturb the
    // counts below.
    QSignalSpy audit(m_permissions.get(), &PermissionManager::auditLogEntry);
    QSignalSpy levels(m_permissions.get(), &PermissionManager::permissionLevelChanged);

    QVERIFY(m_permissions->grantZirovaNetAdmin(founder(), Carol, QStringLiteral("trusted helper")));

    QVERIFY(m_permissions->isZirovaNetAdmin(Carol));
    QCOMPARE(editsTo(Carol), 1);
    // The count just checked guarantees a non-empty list, which last() needs. The grant is
    // expected at the end, as the newest edit.
    const ZirovaBlockchain::Transaction grant
        = m_machine->store()->getTransactionsByType(ZirovaBlockchain::UserUpdate).last();
    QCOMPARE(grant.fromUserId, founder());
    // The acting administrator is named in the data as well as in the sender field, and both must
    // be the founder.
    QCOMPARE(grant.data.value(QStringLiteral("adminId")).toString(), founder());
    QCOMPARE(grant.data.value(QStringLiteral("action")).toString(), QStringLiteral("edit"));
    // toBool() gives false for a missing field and for a value that is not a JSON boolean, so this
    // also fails when the flag is written as text or a number.
    QVERIFY(grant.data.value(QStringLiteral("updatedFields"))
                .toObject()
                .value(QStringLiteral("isZirovaNetAdmin"))
                .toBool());
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit.first().at(2).toString(), QStringLiteral("Granted ZirovaNet admin to %1").arg(Carol));
    QCOMPARE(levels.size(), 1);
    QCOMPARE(levels.first().at(1).value<PermissionLevel>(), PermissionLevel::NetworkAdmin);

    // Granting again changes nothing.
    QVERIFY(m_permissions->grantZirovaNetAdmin(founder(), Carol, QStringLiteral("again")));
    // The repeated call reports success, yet the count stays at 1 and no second audit entry
    // appears: asking for a state that already holds is not an error.
    QCOMPARE(editsTo(Carol), 1);
    QCOMPARE(audit.size(), 1);

    QVERIFY(m_permissions->revokeZirovaNetAdmin(founder(), Carol, QStringLiteral("stepped down")));
    QVERIFY(!m_permissions->isZirovaNetAdmin(Carol));
    // A revocation is a second transaction beside the grant, which stays in the ledger, so the
    // count goes from 1 to 2.
    QCOMPARE(editsTo(Carol), 2);
    QCOMPARE(levels.last().at(1).value<PermissionLevel>(), PermissionLevel::Member);
    // Revoking from someone who holds no right changes nothing.
    QVERIFY(m_permissions->revokeZirovaNetAdmin(founder(), Dave, QStringLiteral("never was")));
    QCOMPARE(editsTo(Dave), 0);
}

void TestAdministratorAppointment::refusals_data()
{
    QTest::addColumn<QString>("signedIn"); // "founder", "carol" or "" for nobody
    QTest::addColumn<QString>("operation"); // "grant" or "revoke"
    QTest::addColumn<QString>("actor");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("deniedReason"); // empty: refused without permissionDenied

    const QString notAdmin = QStringLiteral("Requires ZirovaNet Admin privileges");
    QTest::newRow("a user who is no administrator grants")
        << "carol"
        << "grant" << Carol << Dave << "please" << notAdmin;
    // The target does hold the right, so the refusal must come from Carol's lack of it.
    QTest::newRow("a user who is no administrator revokes")
        << "carol"
        << "revoke" << Carol << founder() << "please" << notAdmin;
    // The founder's node signs; the decision must be the founder's own.
    QTest::newRow("acting in another administrator's name")
        << "carol"
        << "grant" << founder() << Dave << "please"
        << "Only the signed-in administrator can act in their own name";
    // The founder is a real administrator, so being named as actor is not enough without the
    // matching sign-in.
    QTest::newRow("nobody signed in") << ""
                                      << "grant" << founder() << Dave << "please"
                                      << "Only the signed-in administrator can act in their own name";
    // Both the target and the reason are bad here. Either one is refused without a signal, so the
    // row does not depend on which is checked first.
    QTest::newRow("no reason") << "founder"
                               << "grant" << founder() << "unknown-user"
                               << ""
                               << "";
    QTest::newRow("a reason of blanks, granting") << "founder"
                                                 << "grant" << founder() << Dave << "  \t "
                                                 << "";
    // Carol holds no right, and revoking from such a user with a proper reason succeeds, as
    // grantAndRevoke() shows with Dave. The refusal can therefore only come from the blank reason.
    QTest::newRow("a reason of blanks, revoking") << "founder"
                                                 << "revoke" << founder() << Carol << "   "
                                                 << "";
    QTest::newRow("unknown target") << "founder"
                                    << "grant" << founder() << "unknown-user"
                                    << "please"
                                    << "";
    QTest::newRow("demoting oneself") << "founder"
                                      << "revoke" << founder() << founder() << "tired"
                                      << "Cannot demote yourself - have another admin do it";
}

void TestAdministratorAppointment::refusals()
{
    QFETCH(QString, signedIn);
    QFETCH(QString, operation);
    QFETCH(QString, actor);
    QFETCH(QString, target);
    QFETCH(QString, reason);
    QFETCH(QString, deniedReason);

    // An empty signedIn matches neither branch and leaves the node with nobody signed in.
    if (signedIn == QLatin1String("founder")) {
        QVERIFY(m_machine->node().signInAsFounder());
    } else if (signedIn == QLatin1String("carol")) {
        QVERIFY(m_machine->node().signIn(Carol, QStringLiteral("carol")));
    }
    QSignalSpy denied(m_permissions.get(), &PermissionManager::permissionDenied);
    QSignalSpy audit(m_permissions.get(), &PermissionManager::auditLogEntry);
    // Taken after the sign-in and over all users, so an edit written for the wrong target would be
    // noticed too.
    const int editsBefore
        = int(m_machine->store()->getTransactionsByType(ZirovaBlockchain::UserUpdate).size());

    const bool done = operation == QLatin1String("grant")
        ? m_permissions->grantZirovaNetAdmin(actor, target, reason)
        : m_permissions->revokeZirovaNetAdmin(actor, target, reason);

    QVERIFY(!done);
    QCOMPARE(denied.size(), deniedReason.isEmpty() ? 0 : 1);
    if (!deniedReason.isEmpty()) {
        QCOMPARE(denied.first().at(2).toString(), deniedReason);
    }
    QVERIFY(audit.isEmpty());
    QCOMPARE(
        int(m_machine->store()->getTransactionsByType(ZirovaBlockchain::UserUpdate).size()), editsBefore);
    // Dave is the target of the rows that try to grant to a registered user.
    QVERIFY(!m_permissions->isZirovaNetAdmin(Dave));
}

void TestAdministratorAppointment::auditRows()
{
    QVERIFY(m_machine->node().signInAsFounder());
    QVERIFY(m_permissions->grantZirovaNetAdmin(founder(), Carol, QStringLiteral("trusted helper")));
    QVERIFY(m_permissions->revokeZirovaNetAdmin(founder(), Carol, QStringLiteral("stepped down")));

    // A separate named connection to the ledger file sees what was really written there,
    // independently of the store's own connection.
    QSqlDatabase database
        = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("audit-reader"));
    database.setDatabaseName(m_machine->ledgerPath());
    QVERIFY(database.open());
    {
        // The inner block destroys the query before the connection is removed; Qt warns about a
        // connection still in use otherwise.
        QSqlQuery rows(database);
        QVERIFY(rows.exec(
            QStringLiteral("SELECT admin_user_id, target_user_id, community_id, action, reason, details "
                           "FROM permission_audit_log ORDER BY id")));
        QVERIFY(rows.next());
        QCOMPARE(rows.value(0).toString(), founder());
        QCOMPARE(rows.value(1).toString(), Carol);
        // The right covers the whole network, so the row names no community: NULL, not an empty
        // string.
        QVERIFY(rows.value(2).isNull());
        QCOMPARE(rows.value(3).toString(), QStringLiteral("grant_zirovanet_admin"));
        QCOMPARE(rows.value(4).toString(), QStringLiteral("trusted helper"));
        // The details are compared as exact text, so the order of the keys and the absence of
        // spaces matter.
        QCOMPARE(rows.value(5).toString(),
            QStringLiteral("{\"granted_by\":\"%1\",\"target_user_id\":\"%2\"}").arg(founder(), Carol));
        QVERIFY(rows.next());
        QCOMPARE(rows.value(3).toString(), QStringLiteral("revoke_zirovanet_admin"));
        QCOMPARE(rows.value(5).toString(),
            QStringLiteral("{\"revoked_by\":\"%1\",\"target_user_id\":\"%2\"}").arg(founder(), Carol));
        // Two calls leave exactly two rows; signing in adds none.
        QVERIFY(!rows.next());
    }
    database.close();
    // This variable is itself a reference to the connection and must let go of it before
    // removeDatabase().
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("audit-reader"));
}

ZIROVA_TEST_GUILESS_MAIN(TestAdministratorAppointment)
#include "tst_administratorappointment.moc"
