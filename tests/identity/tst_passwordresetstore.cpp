// Password-reset requests and tokens as the store keeps them: a request moves through its
// statuses, a token is active until it is used or expires, and tokens go by their rules.

#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QDateTime>
#include <QSignalSpy>

#include <memory>

using Request = BlockchainStorage::PasswordResetRequest;
using Token = BlockchainStorage::PasswordResetToken;

namespace {

// The number in the id and the timestamp are separate arguments, so callers keep them in step
// themselves, as in "RESET_REQ_alice_10" with 10. Fields not set here keep their defaults.
Request request(
    const QString& id, const QString& username, qint64 at, const QString& status = QStringLiteral("pending"))
{
    Request made;
    made.requestId = id;
    made.username = username;
    made.requestTimestamp = at;
    made.status = status;
    return made;
}

// Builds a token whose owner, lifetime and state the caller picks. Both timestamps are absolute
// seconds, so a token that has already expired is made by passing an expiry before now().
Token token(const QString& hash, const QString& username, qint64 created, qint64 expiry, bool used = false)
{
    Token made;
    made.tokenHash = hash;
    made.username = username;
    made.generatedBy = QStringLiteral("admin");
    made.createdTimestamp = created;
    made.expiryTimestamp = expiry;
    made.used = used;
    // A used token counts as used one second after it was created, so 500 gives 501; an unused one
    // holds 0.
    made.usedTimestamp = used ? created + 1 : 0;
    // Derived from the owner and the creation time: alice and 100 give "RESET_REQ_alice_100". No
    // such request has to be stored for the token to be accepted.
    made.requestId = QStringLiteral("RESET_REQ_%1_%2").arg(username).arg(created);
    return made;
}

// Keeps the order of the list, so comparing the result checks the order as well as the content.
QStringList hashesOf(const QList<Token>& tokens)
{
    QStringList hashes;
    for (const Token& each : tokens) {
        hashes.append(each.tokenHash);
    }
    return hashes;
}

QStringList idsOf(const QList<Request>& requests)
{
    QStringList ids;
    for (const Request& each : requests) {
        ids.append(each.requestId);
    }
    return ids;
}

// Whole seconds, the unit of every timestamp in these tests. Two calls in one test can differ by a
// second, so a test that needs fixed distances between times takes it once.
qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

// Qt Test runs init() before and cleanup() after each test function and each data row, so every
// case starts with a store of its own and none sees another's requests or tokens. Slots ending in
// _data only supply rows for the slot of the same name.
class TestPasswordResetStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void statusChangesSignalTheirOutcome_data();
    void statusChangesSignalTheirOutcome();
    void completionKeepsWhoApproved();
    void requestsAreListedNewestFirst();
    void tokenIsActiveUntilUsedOrExpired_data();
    void tokenIsActiveUntilUsedOrExpired();
    void tokenIsUsedOnce();
    void revocationAndExpiryRemoveTheirTokens();
    void closedDatabaseFailsEveryOperation();

private:
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    // Created through m_ledgers and never deleted here; use it only while m_ledgers is set.
    BlockchainStorage* m_store = nullptr;
};

void TestPasswordResetStore::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_store = m_ledgers->createInitializedStore(QStringLiteral("resets"));
    // A failed check in init() makes Qt Test skip the test function, so the tests use m_store
    // without checking it again.
    QVERIFY(m_store);
}

void TestPasswordResetStore::cleanup()
{
    // Cleared before the fixture goes, so no pointer into it is left between two tests.
    m_store = nullptr;
    m_ledgers.reset();
}

void TestPasswordResetStore::statusChangesSignalTheirOutcome_data()
{
    QTest::addColumn<QString>("requestId");
    QTest::addColumn<QString>("status");
    // Names the one signal that must fire. An empty value means the change must be refused, and
    // the test derives the expected return value from that too.
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("signalledUser");

    QTest::newRow("approve") << "RESET_REQ_alice_100"
                             << "approved"
                             << "approved"
                             << "alice";
    QTest::newRow("deny") << "RESET_REQ_alice_100"
                          << "denied"
                          << "denied"
                          << "alice";
    QTest::newRow("complete") << "RESET_REQ_alice_100"
                              << "completed"
                              << "completed"
                              << "alice";
    // A status the request cannot move to, and a request nobody filed: refused, nothing
    // stored and nothing announced.
    QTest::newRow("a status that is no step") << "RESET_REQ_alice_100"
                                              << "Approved"
                                              << ""
                                              << "";
    // The test files only RESET_REQ_alice_100, so this id matches nothing in the store.
    QTest::newRow("an unknown request") << "RESET_REQ_nobody_1"
                                        << "approved"
                                        << ""
                                        << "";
}

void TestPasswordResetStore::statusChangesSignalTheirOutcome()
{
    QFETCH(QString, requestId);
    QFETCH(QString, status);
    QFETCH(QString, signal);
    QFETCH(QString, signalledUser);

    QVERIFY(m_store->storePasswordResetRequest(request(QStringLiteral("RESET_REQ_alice_100"), "alice", 100)));
    QSignalSpy approved(m_store, &BlockchainStorage::passwordResetApproved);
    QSignalSpy denied(m_store, &BlockchainStorage::passwordResetDenied);
    QSignalSpy completed(m_store, &BlockchainStorage::passwordResetCompleted);

    // Taken before the update, so the stored time can be checked with >= even when both fall in
    // the same second.
    const qint64 before = now();
    QCOMPARE(m_store->updatePasswordResetRequestStatus(requestId, status, "admin", "checked by phone"),
        !signal.isEmpty());

    // All three spies are checked on every row, so a signal fired in addition to the right one
    // fails as well. For "denied" the counts are 0, 1, 0.
    QCOMPARE(approved.size(), signal == QLatin1String("approved") ? 1 : 0);
    QCOMPARE(denied.size(), signal == QLatin1String("denied") ? 1 : 0);
    QCOMPARE(completed.size(), signal == QLatin1String("completed") ? 1 : 0);
    // At most one spy holds a signal after the checks above, so the order of this chain does not
    // matter. A refused change leaves the list empty.
    const QList<QVariant> arguments = !approved.isEmpty() ? approved.first()
        : !denied.isEmpty()                               ? denied.first()
        : !completed.isEmpty()                            ? completed.first()
                                                          : QList<QVariant>();
    // Of the completed signal only the first argument, the user, is compared. The other two
    // signals carry the request id, the user and the administrator, in that order.
    if (signal == QLatin1String("completed")) {
        QCOMPARE(arguments.value(0).toString(), signalledUser);
    } else if (!signal.isEmpty()) {
        // The extra parentheses are needed: without them the preprocessor would split the macro's
        // arguments at the commas inside the braces.
        QCOMPARE(arguments, (QList<QVariant> { requestId, signalledUser, QStringLiteral("admin") }));
    }

    const Request stored = m_store->getPasswordResetRequest(requestId);
    if (!signal.isEmpty()) {
        QCOMPARE(stored.status, status);
        QCOMPARE(stored.approvingAdmin, QStringLiteral("admin"));
        QCOMPARE(stored.adminNotes, QStringLiteral("checked by phone"));
        // Checked for denied and completed requests too: each accepted change records its time in
        // this field.
        QVERIFY(stored.approvedTimestamp >= before);
    } else if (requestId == QLatin1String("RESET_REQ_alice_100")) {
        // The row with "Approved" ends here. Statuses are compared with their case, so the capital
        // letter makes it unknown and the request stays pending.
        QCOMPARE(stored.status, QStringLiteral("pending"));
    } else {
        // Looking up an unknown id gives a request with an empty id, which also shows that the
        // refused update did not create one.
        QVERIFY(stored.requestId.isEmpty());
    }
}

void TestPasswordResetStore::completionKeepsWhoApproved()
{
    QVERIFY(m_store->storePasswordResetRequest(request(QStringLiteral("RESET_REQ_bob_5"), "bob", 5)));
    QVERIFY(m_store->updatePasswordResetRequestStatus(
        QStringLiteral("RESET_REQ_bob_5"), "approved", "admin", "ok"));
    // The administrator and the notes are empty on purpose: completing must move the status
    // without writing these blanks over "admin" and "ok" from the approval.
    QVERIFY(
        m_store->updatePasswordResetRequestStatus(QStringLiteral("RESET_REQ_bob_5"), "completed", "", ""));
    const Request stored = m_store->getPasswordResetRequest(QStringLiteral("RESET_REQ_bob_5"));
    QCOMPARE(stored.status, QStringLiteral("completed"));
    // The console's Admin column of a completed request still names who approved it.
    QCOMPARE(stored.approvingAdmin, QStringLiteral("admin"));
    QCOMPARE(stored.adminNotes, QStringLiteral("ok"));
}

void TestPasswordResetStore::requestsAreListedNewestFirst()
{
    // Stored as 10, 30, 20 and 25, so neither the order of storing nor its reverse gives the
    // expected lists.
    QVERIFY(m_store->storePasswordResetRequest(request("RESET_REQ_alice_10", "alice", 10)));
    QVERIFY(m_store->storePasswordResetRequest(request("RESET_REQ_alice_30", "alice", 30)));
    // Denied, so it shows up in the list for alice but not among the pending requests.
    QVERIFY(m_store->storePasswordResetRequest(request("RESET_REQ_alice_20", "alice", 20, "denied")));
    QVERIFY(m_store->storePasswordResetRequest(request("RESET_REQ_bob_25", "bob", 25)));

    QCOMPARE(idsOf(m_store->getPasswordResetRequestsForUser("alice")),
        (QStringList { "RESET_REQ_alice_30", "RESET_REQ_alice_20", "RESET_REQ_alice_10" }));
    // The order is by time across users: bob's 25 falls between alice's 30 and 10. Sorting by id
    // would put bob's request first or last.
    QCOMPARE(idsOf(m_store->getPendingPasswordResetRequests()),
        (QStringList { "RESET_REQ_alice_30", "RESET_REQ_bob_25", "RESET_REQ_alice_10" }));
    QVERIFY(m_store->getPasswordResetRequestsForUser("carol").isEmpty());
}

void TestPasswordResetStore::tokenIsActiveUntilUsedOrExpired_data()
{
    QTest::addColumn<qint64>("expiresIn");
    QTest::addColumn<bool>("used");
    QTest::addColumn<bool>("active");

    // A day of 86400 seconds ahead. The used token below has the same expiry, so only its used
    // flag can make it inactive.
    QTest::newRow("issued today") << qint64(86400) << false << true;
    // One second in the past. The case where the expiry equals the current second is not covered
    // by these rows.
    QTest::newRow("expired") << qint64(-1) << false << false;
    QTest::newRow("used") << qint64(86400) << true << false;
}

void TestPasswordResetStore::tokenIsActiveUntilUsedOrExpired()
{
    QFETCH(qint64, expiresIn);
    QFETCH(bool, used);
    QFETCH(bool, active);

    // Ten seconds back, so even the expired token, which ends one second ago, was created before
    // it expired.
    const qint64 issued = now() - 10;
    QVERIFY(m_store->storePasswordResetToken(token("hash-1", "alice", issued, now() + expiresIn, used)));
    // With no active token the store returns one with an empty hash, so callers test the hash to
    // see whether they got one.
    QCOMPARE(
        m_store->getActiveTokenForUser("alice").tokenHash, active ? QStringLiteral("hash-1") : QString());
    QCOMPARE(
        hashesOf(m_store->getActivePasswordResetTokens()), active ? QStringList { "hash-1" } : QStringList());
    // Looking a token up by its hash ignores whether it is active, so expired and used tokens are
    // still found here.
    const Token stored = m_store->getPasswordResetToken("hash-1");
    QCOMPARE(stored.used, used);
    QCOMPARE(stored.requestId, QStringLiteral("RESET_REQ_alice_%1").arg(issued));
}

void TestPasswordResetStore::tokenIsUsedOnce()
{
    const qint64 issued = now() - 100;
    // Issued 50 seconds before the other one and valid for as long, so both are active and the
    // lookup for the user has to choose: it returns the one issued later.
    QVERIFY(m_store->storePasswordResetToken(token("older", "alice", issued - 50, now() + 3600)));
    QVERIFY(m_store->storePasswordResetToken(token("newer", "alice", issued, now() + 3600)));
    QCOMPARE(m_store->getActiveTokenForUser("alice").tokenHash, QStringLiteral("newer"));

    // A token with a hash that is already held is refused; the first stays as it was.
    QSignalSpy generated(m_store, &BlockchainStorage::passwordResetTokenGenerated);
    // Has to come before the call that logs. Qt Test also fails the test if the announced warning
    // never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Failed to store password reset token"));
    // Another owner and a later expiry, so a store that overwrote the held token would show in the
    // checks below.
    QVERIFY(!m_store->storePasswordResetToken(token("newer", "mallory", issued, now() + 999999)));
    QCOMPARE(generated.size(), 0);
    QCOMPARE(m_store->getPasswordResetToken("newer").username, QStringLiteral("alice"));

    QVERIFY(m_store->markTokenAsUsed("newer"));
    const Token used = m_store->getPasswordResetToken("newer");
    QVERIFY(used.used);
    QVERIFY(used.usedTimestamp >= issued);
    // With the newer token used, the lookup falls back to the older one, which is still active.
    QCOMPARE(m_store->getActiveTokenForUser("alice").tokenHash, QStringLiteral("older"));
    QCOMPARE(hashesOf(m_store->getActivePasswordResetTokens()), QStringList { "older" });
    // An unknown hash gives true as well, so the result does not tell a caller whether a token was
    // changed.
    QVERIFY(m_store->markTokenAsUsed("no-such-token"));
}

void TestPasswordResetStore::revocationAndExpiryRemoveTheirTokens()
{
    // Read once, so the distances between the tokens' times stay exact.
    const qint64 t = now();
    QVERIFY(m_store->storePasswordResetToken(token("alice-open", "alice", t - 30, t + 3600)));
    QVERIFY(m_store->storePasswordResetToken(token("alice-used", "alice", t - 20, t + 3600, true)));
    QVERIFY(m_store->storePasswordResetToken(token("alice-stale", "alice", t - 9000, t - 10)));
    QVERIFY(m_store->storePasswordResetToken(token("bob-used-stale", "bob", t - 9000, t - 10, true)));
    QVERIFY(m_store->storePasswordResetToken(token("bob-open", "bob", t - 10, t + 3600)));

    // Revoking removes this user's unused tokens, the expired one included, and keeps the used
    // one.
    QVERIFY(m_store->revokeTokensForUser("alice"));
    // Plain C strings, because QVERIFY2 takes its message as one; a failure then names the token.
    for (const char* hash : { "alice-open", "alice-stale" }) {
        QVERIFY2(m_store->getPasswordResetToken(hash).tokenHash.isEmpty(), hash);
    }
    QCOMPARE(m_store->getPasswordResetToken("alice-used").tokenHash, QStringLiteral("alice-used"));

    // Goes by the expiry alone, for all users: bob's expired token goes although it was used, and
    // alice's used one stays because its expiry is an hour ahead.
    QVERIFY(m_store->expireOldTokens());
    QVERIFY(m_store->getPasswordResetToken("bob-used-stale").tokenHash.isEmpty());
    QCOMPARE(m_store->getPasswordResetToken("bob-open").tokenHash, QStringLiteral("bob-open"));
    QCOMPARE(m_store->getPasswordResetToken("alice-used").tokenHash, QStringLiteral("alice-used"));
}

void TestPasswordResetStore::closedDatabaseFailsEveryOperation()
{
    // Comes from createStore() instead of the createInitializedStore() used in init(), and nothing
    // here opens it. Writes must then return false and reads come back empty.
    BlockchainStorage* closed = m_ledgers->createStore(QStringLiteral("never-opened"));
    // The pattern matches any text that is not empty, but each call covers a single message, so it
    // is repeated before every write.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("."));
    QVERIFY(!closed->storePasswordResetRequest(request("RESET_REQ_alice_1", "alice", 1)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("."));
    QVERIFY(!closed->storePasswordResetToken(token("h", "alice", 1, now() + 60)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("."));
    QVERIFY(!closed->revokeTokensForUser("alice"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("."));
    QVERIFY(!closed->expireOldTokens());
    // A failed read looks the same as a store with no entries.
    QVERIFY(closed->getPendingPasswordResetRequests().isEmpty());
    QVERIFY(closed->getActiveTokenForUser("alice").tokenHash.isEmpty());
}

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc code has to be included
// below, after the class.
ZIROVA_TEST_GUILESS_MAIN(TestPasswordResetStore)
#include "tst_passwordresetstore.moc"
