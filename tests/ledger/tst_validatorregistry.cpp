/*
 * Exercises the validator registry of BlockchainStorage through its public calls: storing, looking
 * up, activating, revoking, rotating keys, deleting, and signing or verifying validator actions.
 * Each test works on a fresh store that holds the seeded founder, so no entry survives from one
 * test or data row to the next. Lookups by id can be answered from a cache while the list queries
 * read the table, and several tests compare the two after a write. Signal spies check that
 * successful changes are announced and refused ones are not. The later tests tie the entries to
 * the local key pair, which decides the node's own validator id and signs its actions.
 */
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>

#include <memory>

namespace {

const QString Alice = QStringLiteral("a11ce00000000001");
const QString Carol = QStringLiteral("ca40100000000003");
// Passed as the acting administrator. It matches no user id stored by these tests, and the
// registry writes still succeed with it.
const QString Admin = QStringLiteral("admin-console");

// Asked from the fixture at each call, so nothing here is read from it during static
// initialisation.
QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

// An activatedAt left at 0 describes an entry that was never activated, whatever its status says.
// The key name doubles as the key id, so entries made with different names differ in both fields.
Validator makeValidator(const QString& validatorId, const QString& userId, const QString& keyName,
    const QString& status, qint64 createdAt, qint64 activatedAt = 0)
{
    Validator validator;
    validator.validatorId = validatorId;
    validator.userId = userId;
    // An empty name must give an empty key rather than a fixture lookup; the "no key" row relies
    // on this.
    validator.publicKey = keyName.isEmpty() ? QString() : LedgerTestFixture::fixturePublicKey(keyName);
    validator.keyId = keyName;
    validator.status = status;
    validator.createdAt = createdAt;
    validator.activatedAt = activatedAt;
    // Not empty, so that comparing the JSON of two entries also shows whether metadata was lost on
    // the way to the table.
    validator.metadata = QJsonObject { { QStringLiteral("region"), QStringLiteral("test") } };
    return validator;
}

} // namespace

class TestValidatorRegistry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void storeRefusesIncompleteEntries_data();
    void storeRefusesIncompleteEntries();
    void storeReplacesEntryAndCache();
    void unknownIdIsRememberedUntilAnEntryIsWritten();
    void listedActiveIsNotYetActive();
    void lifeCycleKeepsCacheAndTableAlike();
    void updatesOfUnknownEntriesFail_data();
    void updatesOfUnknownEntriesFail();
    void byUserIdSkipsRevokedAndTakesNewest();
    void localKeyPairRetiresDuplicateEntries();
    void duplicateCleanUpIsAllOrNothing();
    void localValidatorIdFollowsTheKey();
    void validatorActionsVerify_data();
    void validatorActionsVerify();
    void activeValidatorByPublicKey();
    void signalReceiversMayCallBack();
    void patternDeletionIsNotAvailable();

private:
    // Gives a default entry with an empty validatorId when the id is not listed, so callers
    // compare fields without a separate check for a missing row.
    Validator fromTable(const QString& validatorId);

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    // Every store gets a pointer to this object, so it has to outlive them. Members are destroyed
    // in reverse order, which would end it before m_ledgers; cleanup() avoids that by releasing
    // the fixture after each test.
    ZirovaCrypto::CryptoManager m_crypto;
    // Borrowed for the length of one test: set in init() and cleared in cleanup() before the
    // fixture goes away.
    BlockchainStorage* m_store = nullptr;
};

// Runs once, ahead of the first init(), so the founder is installed before any store is created or
// seeded.
void TestValidatorRegistry::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

// Qt Test calls this before every test function and again before every data row. If a check here
// fails, the test function itself is not run, so the tests can use m_store without testing it for
// null.
void TestValidatorRegistry::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_store = m_ledgers->createInitializedStore(QStringLiteral("validators"), nullptr, &m_crypto);
    QVERIFY(m_store);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(m_store));
}

// Also runs after a failed test. The pointer is cleared first so that it never refers to a store
// the fixture has already released.
void TestValidatorRegistry::cleanup()
{
    m_store = nullptr;
    m_ledgers.reset();
}

// The list queries always read the table, never the cache.
Validator TestValidatorRegistry::fromTable(const QString& validatorId)
{
    const QList<Validator> all = m_store->getAllValidators();
    for (const Validator& validator : all) {
        if (validator.validatorId == validatorId) {
            return validator;
        }
    }
    return Validator();
}

// Each row leaves out exactly one of the two required parts, so a refusal can be put down to that
// part alone.
void TestValidatorRegistry::storeRefusesIncompleteEntries_data()
{
    QTest::addColumn<QString>("validatorId");
    QTest::addColumn<QString>("keyName");

    QTest::newRow("no id") << QString() << QStringLiteral("alice");
    QTest::newRow("no key") << QStringLiteral("v1") << QString();
}

// A refusal has to show in three places: the return value, the absence of a signal, and a table
// that stays empty.
void TestValidatorRegistry::storeRefusesIncompleteEntries()
{
    QFETCH(QString, validatorId);
    QFETCH(QString, keyName);

    QSignalSpy registered(m_store, &BlockchainStorage::validatorRegistered);
    QVERIFY(!m_store->storeValidator(
        makeValidator(validatorId, Alice, keyName, Validator::StatusInactive, 1), Admin));
    QCOMPARE(registered.count(), 0);
    QVERIFY(m_store->getAllValidators().isEmpty());
}

void TestValidatorRegistry::storeReplacesEntryAndCache()
{
    // Asking before the entry exists makes the registry hold the answer "none" for v1, which the
    // store call below then has to displace.
    QVERIFY(m_store->getValidator(QStringLiteral("v1")).validatorId.isEmpty());

    QSignalSpy registered(m_store, &BlockchainStorage::validatorRegistered);
    const Validator first
        = makeValidator(QStringLiteral("v1"), Alice, QStringLiteral("alice"), Validator::StatusInactive, 10);
    QVERIFY(m_store->storeValidator(first, Admin));
    const Validator cached = m_store->getValidator(QStringLiteral("v1"));
    QCOMPARE(cached.toJson(), first.toJson());
    QCOMPARE(fromTable(QStringLiteral("v1")).toJson(), first.toJson()); // metadata round-trips too

    // Same id and same user with another key. Storing it must overwrite the row and the cached
    // copy instead of adding a second entry.
    Validator second = first;
    second.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("bob"));
    second.keyId = QStringLiteral("bob");
    QVERIFY(m_store->storeValidator(second, Admin));
    // A replacement is announced just like a first registration, with the validator id and the
    // user id as arguments.
    QCOMPARE(registered.count(), 2);
    QCOMPARE(registered.last(), (QVariantList { QStringLiteral("v1"), Alice }));
    QCOMPARE(m_store->getValidator(QStringLiteral("v1")).publicKey, second.publicKey);
    QCOMPARE(m_store->getAllValidators().size(), 1);
}

// A block or a signature naming an id the table lacks is asked about again and again during
// a catch-up: the answer "none" is kept, and any write of an entry forgets it.
void TestValidatorRegistry::unknownIdIsRememberedUntilAnEntryIsWritten()
{
    const QString late = QStringLiteral("late");
    QVERIFY(m_store->getValidator(late).validatorId.isEmpty());
    // Taken after the first miss, so the checks below count only later reads and do not depend on
    // what setting up the store cost.
    const qint64 readsAfterMiss = m_store->validatorTableReads();
    QVERIFY(m_store->getValidator(late).validatorId.isEmpty());
    QCOMPARE(m_store->validatorTableReads(), readsAfterMiss);

    // An entry under another id also forgets the misses: one write path for every id.
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("other"), Carol, QStringLiteral("carol"), Validator::StatusInactive, 1), Admin));
    QVERIFY(m_store->getValidator(late).validatorId.isEmpty());
    // Writing "other" and asking for "late" again cost exactly one counted read together. No read
    // at all would mean the outdated answer was still in use.
    QCOMPARE(m_store->validatorTableReads(), readsAfterMiss + 1);

    // The lookup just above has stored a miss for this id once more, so this write must clear it
    // or the new entry would stay invisible.
    const Validator registered = makeValidator(late, Alice, QStringLiteral("alice"), Validator::StatusActive, 2, 3);
    QVERIFY(m_store->storeValidator(registered, Admin));
    QCOMPARE(m_store->getValidator(late).publicKey, registered.publicKey);
    QVERIFY(m_store->isActiveValidator(late));
}

// Being listed as active depends on the status alone, while isActiveValidator() also wants an
// activation time. With status active, "listed" has activatedAt 0 and is refused, "acting" has 5
// and is accepted; both are counted.
void TestValidatorRegistry::listedActiveIsNotYetActive()
{
    QVERIFY(m_store->storeValidator(makeValidator(QStringLiteral("listed"), Alice, QStringLiteral("alice"),
                                        Validator::StatusActive, 1, 0),
        Admin));
    QVERIFY(m_store->storeValidator(makeValidator(QStringLiteral("acting"), Carol, QStringLiteral("carol"),
                                        Validator::StatusActive, 1, 5),
        Admin));
    QVERIFY(m_store->storeValidator(makeValidator(QStringLiteral("waiting"), Carol, QStringLiteral("bob"),
                                        Validator::StatusInactive, 1, 0),
        Admin));

    QCOMPARE(m_store->getActiveValidatorCount(), 2);
    const QList<Validator> active = m_store->getActiveValidators();
    QCOMPARE(active.size(), 2);
    // The list is ordered by activatedAt, so the 0 of "listed" comes before the 5 of "acting".
    QCOMPARE(active.first().validatorId, QStringLiteral("listed")); // earliest activation first
    QVERIFY(!m_store->isActiveValidator(QStringLiteral("listed")));
    QVERIFY(m_store->isActiveValidator(QStringLiteral("acting")));
    QVERIFY(!m_store->isActiveValidator(QStringLiteral("waiting")));
    QVERIFY(!m_store->isActiveValidator(QStringLiteral("unknown")));
}

// Walks one entry from revoked to active, revoked again, inactive, a new key and finally deletion.
// After each update the cached and the stored copy are compared, since an update has to reach
// both.
void TestValidatorRegistry::lifeCycleKeepsCacheAndTableAlike()
{
    // Starts out revoked with every revocation field filled and an old activation time of 3, so
    // the activation below has something to clear and something to overwrite.
    Validator entry
        = makeValidator(QStringLiteral("v1"), Alice, QStringLiteral("alice"), Validator::StatusRevoked, 1, 3);
    entry.revokedAt = 4;
    entry.revokedBy = Admin;
    entry.revokedReason = QStringLiteral("old");
    QVERIFY(m_store->storeValidator(entry, Admin));
    QVERIFY(!m_store->getValidator(QStringLiteral("v1")).validatorId.isEmpty()); // cached from now on

    // A failing QCOMPARE or QVERIFY in here only leaves the lambda, not the test. That is why each
    // call is followed by a check of currentTestFailed(), which stops the test at the step that
    // broke.
    const auto checkAlike = [this]() {
        const Validator cached = m_store->getValidator(QStringLiteral("v1"));
        const Validator stored = fromTable(QStringLiteral("v1"));
        // The cache and the table may stamp "now" a second apart; compare everything else.
        QCOMPARE(cached.status, stored.status);
        // The tolerance of one second would let 0 pass against 1, so whether the entry counts as
        // activated at all is compared separately.
        QCOMPARE(cached.activatedAt > 0, stored.activatedAt > 0);
        QVERIFY(qAbs(cached.activatedAt - stored.activatedAt) <= 1);
        QVERIFY(qAbs(cached.revokedAt - stored.revokedAt) <= 1);
        QCOMPARE(cached.revokedBy, stored.revokedBy);
        QCOMPARE(cached.revokedReason, stored.revokedReason);
        QCOMPARE(cached.publicKey, stored.publicKey);
        QCOMPARE(cached.keyId, stored.keyId);
    };

    QSignalSpy activated(m_store, &BlockchainStorage::validatorActivated);
    QVERIFY(m_store->updateValidatorStatus(QStringLiteral("v1"), Validator::StatusActive, Admin, QString()));
    checkAlike();
    QVERIFY(!QTest::currentTestFailed());
    Validator now = fromTable(QStringLiteral("v1"));
    QCOMPARE(now.status, Validator::StatusActive);
    // Greater than 3 shows that reactivation sets a new time instead of keeping the one from the
    // earlier activation.
    QVERIFY(now.activatedAt > 3);
    QCOMPARE(now.revokedAt, 0);
    QVERIFY(now.revokedBy.isEmpty());
    QVERIFY(now.revokedReason.isEmpty());
    QCOMPARE(activated.count(), 1);
    QVERIFY(m_store->isActiveValidator(QStringLiteral("v1")));
    // Kept to show that neither the revocation nor the deactivation below touches the activation
    // time.
    const qint64 activatedAt = now.activatedAt;

    QSignalSpy revoked(m_store, &BlockchainStorage::validatorRevoked);
    QVERIFY(m_store->revokeValidator(QStringLiteral("v1"), Admin, QStringLiteral("lost key")));
    checkAlike();
    QVERIFY(!QTest::currentTestFailed());
    now = fromTable(QStringLiteral("v1"));
    QCOMPARE(now.status, Validator::StatusRevoked);
    QCOMPARE(now.activatedAt, activatedAt);
    QVERIFY(now.revokedAt > 0);
    QCOMPARE(now.revokedReason, QStringLiteral("lost key"));
    QCOMPARE(revoked.first(), (QVariantList { QStringLiteral("v1"), QStringLiteral("lost key") }));
    QVERIFY(!m_store->isActiveValidator(QStringLiteral("v1")));

    QVERIFY(
        m_store->updateValidatorStatus(QStringLiteral("v1"), Validator::StatusInactive, Admin, QString()));
    checkAlike();
    QVERIFY(!QTest::currentTestFailed());
    now = fromTable(QStringLiteral("v1"));
    QCOMPARE(now.status, Validator::StatusInactive);
    QCOMPARE(now.activatedAt, activatedAt);
    // Only activation wipes the revocation details. Setting a revoked entry to inactive leaves the
    // reason readable.
    QCOMPARE(now.revokedReason, QStringLiteral("lost key"));
    // Still the single signal from the activation above: a change to inactive does not emit
    // validatorActivated.
    QCOMPARE(activated.count(), 1);

    QSignalSpy rotated(m_store, &BlockchainStorage::validatorKeyRotated);
    // An empty key is refused. The spy is already listening, so the later check on its first
    // signal also shows that this call announced nothing.
    QVERIFY(!m_store->updateValidatorKey(QStringLiteral("v1"), QString(), QStringLiteral("none"), Admin));
    QVERIFY(m_store->updateValidatorKey(QStringLiteral("v1"),
        LedgerTestFixture::fixturePublicKey(QStringLiteral("carol")), QStringLiteral("carol"), Admin));
    checkAlike();
    QVERIFY(!QTest::currentTestFailed());
    now = fromTable(QStringLiteral("v1"));
    QCOMPARE(now.publicKey, LedgerTestFixture::fixturePublicKey(QStringLiteral("carol")));
    // Rotating the key replaces key and key id but does not bring an inactive entry back into
    // service.
    QCOMPARE(now.status, Validator::StatusInactive);
    QCOMPARE(rotated.first(), (QVariantList { QStringLiteral("v1"), QStringLiteral("carol") }));

    QVERIFY(m_store->deleteValidator(QStringLiteral("v1")));
    // The entry was cached before the deletion, so an empty answer means the cached copy went
    // together with the row.
    QVERIFY(m_store->getValidator(QStringLiteral("v1")).validatorId.isEmpty());
}

void TestValidatorRegistry::updatesOfUnknownEntriesFail_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("activate") << QStringLiteral("activate");
    QTest::newRow("deactivate") << QStringLiteral("deactivate");
    QTest::newRow("revoke") << QStringLiteral("revoke");
    QTest::newRow("rotate key") << QStringLiteral("rotate");
}

// An update must not create the entry it fails to find, and must not announce a change that did
// not happen.
void TestValidatorRegistry::updatesOfUnknownEntriesFail()
{
    QFETCH(QString, operation);

    QSignalSpy activated(m_store, &BlockchainStorage::validatorActivated);
    QSignalSpy revoked(m_store, &BlockchainStorage::validatorRevoked);
    QSignalSpy rotated(m_store, &BlockchainStorage::validatorKeyRotated);
    const QString unknown = QStringLiteral("nobody");
    // Starts as true so that only a call that really reports failure can satisfy the check below.
    bool result = true;
    if (operation == QLatin1String("activate")) {
        result = m_store->updateValidatorStatus(unknown, Validator::StatusActive, Admin, QString());
    } else if (operation == QLatin1String("deactivate")) {
        result = m_store->updateValidatorStatus(unknown, Validator::StatusInactive, Admin, QString());
    } else if (operation == QLatin1String("revoke")) {
        result = m_store->revokeValidator(unknown, Admin, QString());
    } else {
        result = m_store->updateValidatorKey(unknown,
            LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")), QStringLiteral("k"), Admin);
    }
    QVERIFY(!result);
    // Counts cannot be negative, so a sum of 0 means that none of the three signals was sent.
    QCOMPARE(activated.count() + revoked.count() + rotated.count(), 0);
    QVERIFY(m_store->getAllValidators().isEmpty());
}

// Alice has entries created at 10, 20 and 30. The one from 30 is revoked and skipped, so "new"
// from 20 wins, although it is inactive and the older one is active. Carol has only a revoked
// entry and gets an empty result, as does an empty user id.
void TestValidatorRegistry::byUserIdSkipsRevokedAndTakesNewest()
{
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("old"), Alice, QStringLiteral("alice"), Validator::StatusActive, 10, 10),
        Admin));
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("new"), Alice, QStringLiteral("bob"), Validator::StatusInactive, 20),
        Admin));
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("newest"), Alice, QStringLiteral("carol"), Validator::StatusRevoked, 30),
        Admin));
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("gone"), Carol, QStringLiteral("carol"), Validator::StatusRevoked, 30),
        Admin));

    QCOMPARE(m_store->getValidatorByUserId(Alice).validatorId, QStringLiteral("new"));
    QVERIFY(m_store->getValidatorByUserId(Carol).validatorId.isEmpty());
    QVERIFY(m_store->getValidatorByUserId(QString()).validatorId.isEmpty());
}

// Setting the local key pair picks the entry with the same public key and revokes the other active
// entries of that user. Here "keep" holds the key, "twin" shares its user and is retired, and
// "other" belongs to Carol and stays.
void TestValidatorRegistry::localKeyPairRetiresDuplicateEntries()
{
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("keep"), Alice, QStringLiteral("alice"), Validator::StatusActive, 1, 1),
        Admin));
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("twin"), Alice, QStringLiteral("bob"), Validator::StatusActive, 2, 2),
        Admin));
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("other"), Carol, QStringLiteral("carol"), Validator::StatusActive, 3, 3),
        Admin));
    // With the active copy cached, the retirement must also update the cache, or this same
    // question would still be answered with yes afterwards.
    QVERIFY(m_store->isActiveValidator(QStringLiteral("twin"))); // now in the cache

    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));

    QVERIFY(m_store->isActiveValidator(QStringLiteral("keep")));
    QVERIFY(m_store->isActiveValidator(QStringLiteral("other")));
    QVERIFY(!m_store->isActiveValidator(QStringLiteral("twin")));
    QCOMPARE(fromTable(QStringLiteral("twin")).revokedReason, QStringLiteral("duplicate_cleanup"));
    QCOMPARE(m_store->getValidator(QStringLiteral("twin")).status, Validator::StatusRevoked);
    QCOMPARE(m_store->storedValidatorId(), QStringLiteral("keep"));
}

// Alice has two surplus entries, and the database refuses the second retirement. The first must
// then be undone as well, in the table and in the cache.
void TestValidatorRegistry::duplicateCleanUpIsAllOrNothing()
{
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("keep"), Alice, QStringLiteral("alice"), Validator::StatusActive, 1, 1),
        Admin));
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("twin1"), Alice, QStringLiteral("bob"), Validator::StatusActive, 2, 2),
        Admin));
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("twin2"), Alice, QStringLiteral("carol"), Validator::StatusActive, 3, 3),
        Admin));
    // The second retirement fails, whichever twin comes first.
    {
        // A second connection to the same database file. The trigger becomes part of the schema,
        // so it also applies to the store's own connection and remains after this one is closed.
        QSqlDatabase saboteur
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("saboteur"));
        saboteur.setDatabaseName(m_ledgers->databasePath(QStringLiteral("validators")));
        QVERIFY(saboteur.open());
        QSqlQuery query(saboteur);
        // The first update passes because no row carries the cleanup reason yet. The second finds
        // the row just changed and is aborted, so the test does not depend on the order in which
        // the twins are handled.
        QVERIFY2(query.exec(QStringLiteral(
                     "CREATE TRIGGER refuse BEFORE UPDATE ON validators WHEN NEW.status = 'revoked' "
                     "AND EXISTS (SELECT 1 FROM validators WHERE revoked_reason = 'duplicate_cleanup') "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END")),
            qPrintable(query.lastError().text()));
    }
    // Has to come after the block above: Qt requires that no QSqlDatabase or QSqlQuery object
    // still uses a connection when it is removed.
    QSqlDatabase::removeDatabase(QStringLiteral("saboteur"));
    QSignalSpy revoked(m_store, &BlockchainStorage::validatorRevoked);

    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));

    for (const QString& twin : { QStringLiteral("twin1"), QStringLiteral("twin2") }) {
        QCOMPARE(fromTable(twin).status, Validator::StatusActive);
        QVERIFY(m_store->isActiveValidator(twin));
    }
    // The first twin's update did go through before the abort, so signals may only be sent once
    // the whole cleanup has succeeded.
    QVERIFY(revoked.isEmpty());
    // A failed cleanup does not cost the node its identity: its own entry is still found by key.
    QCOMPARE(m_store->storedValidatorId(), QStringLiteral("keep"));
}

// The local id comes from one of three sources: the entry holding the local public key, otherwise
// the key id of the pair, otherwise the fixed name LOCAL_VALIDATOR when there is no pair.
void TestValidatorRegistry::localValidatorIdFollowsTheKey()
{
    QCOMPARE(m_store->resolveLocalValidatorId(), QStringLiteral("LOCAL_VALIDATOR"));
    QVERIFY(m_store->storeValidator(makeValidator(QStringLiteral("alice-node"), Alice,
                                        QStringLiteral("alice"), Validator::StatusActive, 1, 1),
        Admin));

    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    QVERIFY(m_store->hasLocalValidatorKeyPair());
    QCOMPARE(m_store->resolveLocalValidatorId(), QStringLiteral("alice-node"));

    // A key id is only a label: a pair that merely copies it is not that validator.
    ZirovaCrypto::KeyPair copiedLabel = LedgerTestFixture::fixtureKeyPair(QStringLiteral("bob"));
    copiedLabel.keyId = QStringLiteral("alice");
    m_store->setLocalValidatorKeyPair(copiedLabel);
    // No entry holds this public key, so the result is the bare label "alice" and not
    // "alice-node", the entry whose key id is the same.
    QCOMPARE(m_store->resolveLocalValidatorId(), QStringLiteral("alice"));
    QVERIFY(m_store->storedValidatorId().isEmpty());
    // The mismatching pair must not cause the real entry to be retired either.
    QVERIFY(m_store->isActiveValidator(QStringLiteral("alice-node")));

    // An empty pair removes the local key. Signing then returns an empty string, which callers
    // have to treat as a failure.
    m_store->setLocalValidatorKeyPair(ZirovaCrypto::KeyPair());
    QVERIFY(!m_store->hasLocalValidatorKeyPair());
    QCOMPARE(m_store->resolveLocalValidatorId(), QStringLiteral("LOCAL_VALIDATOR"));
    QVERIFY(
        m_store->signValidatorAction(QStringLiteral("activate"), QStringLiteral("v1"), founder()).isEmpty());
}

// The signature is always made for "activate" on "v1" in the name of signedAdmin; the checked
// columns are what verification is then asked about. Rows two to four each change one of these
// values. The last two keep them all equal and differ in whether the signer has administrator
// rights.
void TestValidatorRegistry::validatorActionsVerify_data()
{
    QTest::addColumn<QString>("signerKey");
    QTest::addColumn<QString>("signedAdmin");
    QTest::addColumn<QString>("checkedAction");
    QTest::addColumn<QString>("checkedValidator");
    QTest::addColumn<QString>("checkedAdmin");
    QTest::addColumn<bool>("verifies");

    const QString founderKey = QStringLiteral("founder_test");
    const QString activate = QStringLiteral("activate");
    const QString v1 = QStringLiteral("v1");
    QTest::newRow("founder, identity key") << founderKey << founder() << activate << v1 << founder() << true;
    QTest::newRow("another action") << founderKey << founder() << QStringLiteral("revoke") << v1 << founder()
                                    << false;
    QTest::newRow("another validator")
        << founderKey << founder() << activate << QStringLiteral("v2") << founder() << false;
    // Carol is an administrator in this test, so the refusal comes from the signature not having
    // been made in her name, not from a lack of rights.
    QTest::newRow("another administrator named")
        << founderKey << founder() << activate << v1 << Carol << false;
    QTest::newRow("appointed administrator with a validator entry")
        << QStringLiteral("carol") << Carol << activate << v1 << Carol << true;
    QTest::newRow("validator entry without administrator rights")
        << QStringLiteral("alice") << Alice << activate << v1 << Alice << false;
}

void TestValidatorRegistry::validatorActionsVerify()
{
    QFETCH(QString, signerKey);
    QFETCH(QString, signedAdmin);
    QFETCH(QString, checkedAction);
    QFETCH(QString, checkedValidator);
    QFETCH(QString, checkedAdmin);
    QFETCH(bool, verifies);

    // Carol is appointed by the founder; Alice only holds a validator entry and an admin flag
    // in her identity row, neither of which grants a right.
    ZirovaBlockchain::Transaction appointment;
    appointment.fromUserId = founder();
    appointment.toUserId = Carol;
    appointment.transactionType = ZirovaBlockchain::UserUpdate;
    appointment.timestamp = QDateTime(QDate(2025, 2, 1), QTime(0, 0), QTimeZone::utc());
    appointment.data = QJsonObject { { QStringLiteral("action"), QStringLiteral("edit") },
        { QStringLiteral("adminId"), founder() },
        { QStringLiteral("updatedFields"), QJsonObject { { QStringLiteral("isZirovaNetAdmin"), true } } } };
    appointment.signature = QStringLiteral("TRUSTED_BY_TEST");
    // Computed once the other fields are set, so whichever of them enter the id already have their
    // final values.
    appointment.transactionId = appointment.calculateTransactionId();
    QVERIFY(m_store->storeTransaction(appointment, BlockchainStorage::Trusted));
    GlobalIdentity alice;
    alice.userId = Alice;
    alice.username = QStringLiteral("alice");
    alice.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8();
    alice.isZirovaNetAdmin = true;
    QVERIFY(m_store->storeIdentity(alice));
    // This entry is what the test provides to connect Carol with her key, as it stores no identity
    // for her. The founder has the seeded identity instead.
    QVERIFY(m_store->storeValidator(makeValidator(QStringLiteral("carol-node"), Carol,
                                        QStringLiteral("carol"), Validator::StatusActive, 1, 1),
        Admin));
    QVERIFY(m_store->storeValidator(makeValidator(QStringLiteral("alice-node"), Alice,
                                        QStringLiteral("alice"), Validator::StatusActive, 1, 1),
        Admin));

    // Signing uses the local pair, so the signer of the current row must be installed first.
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(signerKey));
    const QString signature
        = m_store->signValidatorAction(QStringLiteral("activate"), QStringLiteral("v1"), signedAdmin);
    // Signing succeeds in every row, even for Alice. It does not check for rights; that is left to
    // verification.
    QVERIFY(!signature.isEmpty());
    QCOMPARE(
        m_store->verifyValidatorAction(checkedAction, checkedValidator, checkedAdmin, signature), verifies);
}

// isActiveValidator() takes a public key as well as an id. Bob's key has an entry that is
// inactive, and Carol's key has none even though she owns "bob-node", so both are refused.
void TestValidatorRegistry::activeValidatorByPublicKey()
{
    QVERIFY(m_store->storeValidator(makeValidator(QStringLiteral("alice-node"), Alice,
                                        QStringLiteral("alice"), Validator::StatusActive, 1, 1),
        Admin));
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("bob-node"), Carol, QStringLiteral("bob"), Validator::StatusInactive, 1),
        Admin));

    QString crlfAlice = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice"));
    // A key whose lines end in CRLF must match the stored one, so the text cannot simply be
    // compared byte by byte.
    crlfAlice.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    QVERIFY(m_store->isActiveValidator(crlfAlice));
    QVERIFY(!m_store->isActiveValidator(LedgerTestFixture::fixturePublicKey(QStringLiteral("bob"))));
    QVERIFY(!m_store->isActiveValidator(LedgerTestFixture::fixturePublicKey(QStringLiteral("carol"))));
}

void TestValidatorRegistry::signalReceiversMayCallBack()
{
    // A directly connected receiver that reads the registry again must not deadlock.
    int seen = 0;
    // Captures the local counter by reference, so it may only run while this test function is
    // active. The connections hang on the store, which is released in cleanup().
    const auto readBack = [this, &seen](const QString& validatorId) {
        seen += m_store->getAllValidators().size();
        seen += m_store->getValidatorByUserId(Alice).validatorId == validatorId ? 1 : 0;
    };
    connect(m_store, &BlockchainStorage::validatorRegistered, this,
        [readBack](const QString& validatorId, const QString&) { readBack(validatorId); });
    connect(m_store, &BlockchainStorage::validatorActivated, this, readBack);
    connect(m_store, &BlockchainStorage::validatorRevoked, this,
        [readBack](const QString& validatorId, const QString&) { readBack(validatorId); });

    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("v1"), Alice, QStringLiteral("alice"), Validator::StatusInactive, 1),
        Admin));
    QVERIFY(m_store->updateValidatorStatus(QStringLiteral("v1"), Validator::StatusActive, Admin, QString()));
    // The revoked entry stays in the table and adds one, but the lookup by user already skips it.
    // This shows that the change is visible by the time the signal arrives.
    QVERIFY(m_store->revokeValidator(QStringLiteral("v1"), Admin, QString()));
    QCOMPARE(seen, 5); // two reads each for register and activate, one after the revocation
}

// As an SQL pattern "test-%" would match "test-1", yet the call reports 0 deletions and the entry
// stays.
void TestValidatorRegistry::patternDeletionIsNotAvailable()
{
    QVERIFY(m_store->storeValidator(
        makeValidator(QStringLiteral("test-1"), Alice, QStringLiteral("alice"), Validator::StatusInactive, 1),
        Admin));
    QCOMPARE(m_store->deleteValidatorsMatchingPattern(QStringLiteral("test-%")), 0);
    QCOMPARE(m_store->getAllValidators().size(), 1);
}

// The moc include after this is needed because the Q_OBJECT class is declared in a .cpp file
// rather than in a header.
ZIROVA_TEST_GUILESS_MAIN(TestValidatorRegistry)
#include "tst_validatorregistry.moc"
