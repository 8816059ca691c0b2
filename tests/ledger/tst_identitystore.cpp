/*
 * Checks how a ledger store keeps its table of user identities and who may change it. Records
 * reach the table whole through storeIdentity(), as the effect of stored ledger transactions, or
 * through administrative calls such as banUser(), which write a ledger transaction and the row
 * together. The helpers build transactions with a minute that stands for their claimed time, while
 * the order in which a test stores them stands for arrival, so the two can disagree on purpose.
 * Results are read back through the identity cache or past it, from the ledger, and from a network
 * object that records what was sent. The administrative calls succeed only after the local key
 * pair has been set to that of the administrator they name.
 */
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimeZone>

#include <memory>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::TransactionType;

// Lets QTest::addColumn() and QFETCH() carry a list of transactions as one column of a data table.
// The macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(QList<ZirovaBlockchain::Transaction>)

namespace {

// Fixed ids of 16 characters. They are not derived here from the fixture keys, so a test can pair
// any of them with any key, as when Alice's id is registered a second time with Bob's key.
const QString Alice = QStringLiteral("a11ce00000000001");
const QString Bob = QStringLiteral("b0b0000000000002");
const QString Carol = QStringLiteral("ca40100000000003");

// Asked for on each call rather than held in a constant like the ids above, so nothing about the
// founder is read during static initialisation, before initTestCase() has run.
QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

// One shared time line in UTC, so results don't depend on the machine's clock or time zone.
// minute(5) is 00:05 on 1 June 2025; negative values work too, and minute(-10) is 23:50 on 31 May.
QDateTime minute(int minutes)
{
    return QDateTime(QDate(2025, 6, 1), QTime(0, 0), QTimeZone::utc()).addSecs(minutes * 60);
}

// The common end of the builders below. Calls with equal arguments fill in equal fields, which
// lets a test offer the same transaction again by simply building it again.
Transaction makeTransaction(
    TransactionType type, const QString& from, const QString& to, const QJsonObject& data, int atMinute)
{
    Transaction transaction;
    transaction.fromUserId = from;
    transaction.toUserId = to;
    transaction.transactionType = type;
    transaction.data = data;
    transaction.timestamp = minute(atMinute);
    // Not a real signature: a transaction built here has to be stored with the Trusted argument.
    // Transactions that the store signs itself are the ones the tests pass to
    // validateTransaction().
    transaction.signature = QStringLiteral("TRUSTED_BY_TEST");
    // Comes last so that the id is calculated from a transaction whose other fields are already
    // filled in.
    transaction.transactionId = transaction.calculateTransactionId();
    return transaction;
}

// A user registers themselves, so sender and target are the same id. The username argument
// overwrites one in extra, but a publicKey already in extra wins over keyName; that is how a test
// supplies a key in Base64 form.
Transaction registration(const QString& userId, const QString& username, const QString& keyName, int atMinute,
    QJsonObject extra = {})
{
    extra.insert(QStringLiteral("username"), username);
    if (!extra.contains(QStringLiteral("publicKey"))) {
        extra.insert(QStringLiteral("publicKey"), LedgerTestFixture::fixturePublicKey(keyName));
    }
    return makeTransaction(ZirovaBlockchain::UserRegistration, userId, userId, extra, atMinute);
}

// An administrative change as the ledger carries it; the signer (sender) and the
// administrator it names may differ, as in a forgery.
Transaction adminChange(TransactionType type, const QString& action, const QString& signer,
    const QString& adminId, const QString& target, int atMinute, QJsonObject extra = {})
{
    // An empty action leaves the key out altogether instead of writing an empty string, which
    // gives an update that is neither edit, ban, unban nor delete.
    if (!action.isEmpty()) {
        extra.insert(QStringLiteral("action"), action);
    }
    extra.insert(QStringLiteral("adminId"), adminId);
    // The fixed reason that tests find again as banReason after a ban built here, as opposed to
    // the reasons passed to banUser().
    extra.insert(QStringLiteral("reason"), QStringLiteral("because"));
    return makeTransaction(type, signer, target, extra, atMinute);
}

// Signer and named administrator are the same person here, so whether the edit counts depends only
// on that person's standing.
Transaction edit(const QString& signer, const QString& target, int atMinute, const QJsonObject& fields)
{
    return adminChange(ZirovaBlockchain::UserUpdate, QStringLiteral("edit"), signer, signer, target, atMinute,
        { { QStringLiteral("updatedFields"), fields } });
}

// A grant is an ordinary edit of the target whose only updated field is the administrator flag;
// granted = false makes it a revocation. Signer and adminId are separate so that a test can name
// the founder while somebody else signs.
Transaction grant(
    const QString& signer, const QString& adminId, const QString& target, bool granted, int atMinute)
{
    return adminChange(ZirovaBlockchain::UserUpdate, QStringLiteral("edit"), signer, adminId, target,
        atMinute,
        { { QStringLiteral("updatedFields"),
            QJsonObject { { QStringLiteral("isZirovaNetAdmin"), granted } } } });
}

// With signer and adminId different, this is a ban in another person's name, which must have no
// effect.
Transaction ban(const QString& signer, const QString& adminId, const QString& target, int atMinute)
{
    return adminChange(ZirovaBlockchain::GlobalBan, QStringLiteral("ban"), signer, adminId, target, atMinute);
}

// Identity announcements and administrative transactions about one user, whatever else
// (pool forwarding, sync) the store sends.
QList<QJsonObject> administrativeTrafficAbout(const RecordingLedgerNetwork& network, const QString& userId)
{
    QList<QJsonObject> found;
    for (const QJsonObject& message : network.updates) {
        const QString type = message.value(QLatin1String("type")).toString();
        // A transaction travels either nested under "transaction" or as the message itself. A
        // missing key yields an empty object, and the message is then read as the flat form.
        const QJsonObject nested = message.value(QLatin1String("transaction")).toObject();
        const QJsonObject transaction = nested.isEmpty() ? message : nested;
        const int kind = transaction.value(QLatin1String("transactionType")).toInt();
        // An identity_update counts whoever it concerns; only transactions are matched against
        // userId. An empty result therefore means that no identity announcement was recorded at
        // all. The two type numbers are the same as in the trigger of
        // administrativeChangeIsAllOrNothing_data() and have to stay in step with it.
        if (type == QLatin1String("identity_update")
            || (type == QLatin1String("transaction") && (kind == 2 || kind == 3)
                && transaction.value(QLatin1String("toUserId")).toString() == userId)) {
            found.append(message);
        }
    }
    return found;
}

// Keeps the order of the input, so comparing the result also checks how a search sorted it. An
// empty onlyUserIds lets everyone through.
QStringList usernamesOf(const QList<GlobalIdentity>& identities, const QStringList& onlyUserIds)
{
    QStringList names;
    for (const GlobalIdentity& identity : identities) {
        if (onlyUserIds.isEmpty() || onlyUserIds.contains(identity.userId)) {
            names.append(identity.username);
        }
    }
    return names;
}

} // namespace

// The slots ending in _data fill the table for the test of the same name, which then runs once per
// row. init() and cleanup() run around each of those rows, so no row sees what another stored.
class TestIdentityStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void storedIdentityReadsBackFromTheTable();
    void duplicateUsernameIsRefused();
    void storeKeepsKeyAndBanOfAKnownIdentity();
    void founderKeyIsPinned();
    void searchTreatsPatternCharactersLiterally_data();
    void searchTreatsPatternCharactersLiterally();

    void identityEffects_data();
    void identityEffects();
    void effectsReplaceTheCachedIdentity();
    void changesFromWorkerThreadsReachTheCache_data();
    void changesFromWorkerThreadsReachTheCache();
    void registrationCompletesARowWithoutKey();
    void usernameContest_data();
    void usernameContest();
    void usernameContestDoesNotDependOnArrivalOrder();

    void ledgerAdministrator_data();
    void ledgerAdministrator();
    void rowFlagGrantsNoRights();

    void administrativeChangesNeedTheAdministratorsKey_data();
    void administrativeChangesNeedTheAdministratorsKey();
    void banAndUnbanThroughTheStore();
    void administrativeChangeIsAllOrNothing_data();
    void administrativeChangeIsAllOrNothing();
    void editThroughTheStore();
    void editThatCannotApplyChangesNothing();
    void deleteThroughTheStore();
    void founderCannotBeBannedOrDeleted();
    void credentialSyncCarriesNoPasswordMaterial();

private:
    bool storeTrusted(const QList<Transaction>& transactions);
    GlobalIdentity tableRow(const QString& userId);
    QList<Transaction> ledgerChanges(TransactionType type, const QString& target);
    bool verifiesAsFounder(const QJsonObject& signedMessage);

    // Makes the stores and knows their database paths, which some tests use to open the same file
    // over a second connection.
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    // Handed to the store as a plain pointer, so it has to outlive the stores of m_ledgers;
    // cleanup() keeps to that order.
    std::unique_ptr<RecordingLedgerNetwork> m_network;
    // Lives as long as the test object and is shared by all stores; verifiesAsFounder() uses it as
    // well.
    ZirovaCrypto::CryptoManager m_crypto;
    // Obtained from m_ledgers and not deleted here. It is valid only between init() and cleanup().
    BlockchainStorage* m_store = nullptr;
};

// Runs once, before any data table is built. init() later seeds the founder installed here into
// each new store.
void TestIdentityStore::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

// If a check fails here, Qt Test does not run the test function, so the tests use m_store without
// testing it for null.
void TestIdentityStore::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_network = std::make_unique<RecordingLedgerNetwork>();
    // The network must exist before this call because the store receives its raw pointer.
    m_store = m_ledgers->createInitializedStore(QStringLiteral("identities"), m_network.get(), &m_crypto);
    QVERIFY(m_store);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(m_store));
}

// The stores go before the network they point to, so nothing they do while being destroyed can
// reach a deleted network. The borrowed m_store is cleared first so that it never dangles.
void TestIdentityStore::cleanup()
{
    m_store = nullptr;
    m_ledgers.reset();
    m_network.reset();
}

// Stores in list order and stops at the first refusal; an empty list succeeds. True means only
// that the transactions were accepted, not that they changed anything: a ban by a user without
// rights is accepted too, and the tests then look at the row to see that it did nothing.
bool TestIdentityStore::storeTrusted(const QList<Transaction>& transactions)
{
    for (const Transaction& transaction : transactions) {
        if (!m_store->storeTransaction(transaction, BlockchainStorage::Trusted)) {
            return false;
        }
    }
    return true;
}

// The row as the table holds it, past the identity cache.
GlobalIdentity TestIdentityStore::tableRow(const QString& userId)
{
    m_store->updateIdentityLastSeen(userId, 1); // drops the cache entry of an existing row
    // For an id without a row the result has an empty userId, which is how the tests ask whether
    // an identity exists. Because the line above asks for a last-seen time of 1, that field can't
    // be checked through this helper.
    return m_store->getIdentity(userId);
}

// Filters by the target rather than the sender. Tests use it to show that a successful change left
// exactly one transaction and that a refused one left none.
QList<Transaction> TestIdentityStore::ledgerChanges(TransactionType type, const QString& target)
{
    QList<Transaction> found;
    const QList<Transaction> all = m_store->getTransactionsByType(type);
    for (const Transaction& transaction : all) {
        if (transaction.toUserId == target) {
            found.append(transaction);
        }
    }
    return found;
}

// Rebuilds the text that was signed: the message without its signature, as compact JSON.
// QJsonObject keeps its keys sorted, so the order in which the sender inserted the fields doesn't
// matter.
bool TestIdentityStore::verifiesAsFounder(const QJsonObject& signedMessage)
{
    QJsonObject message = signedMessage;
    // The signature is itself JSON, carried as a string inside the message. take() both reads it
    // and removes it; left in place, it would become part of the checked text and verification
    // would fail.
    const QJsonObject signatureJson
        = QJsonDocument::fromJson(message.take(QStringLiteral("signature")).toString().toUtf8()).object();
    const auto signature = ZirovaCrypto::DigitalSignature::fromJson(signatureJson);
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    return m_crypto.verifyStringSignature(
        text, signature, LedgerTestFixture::fixturePublicKey(QStringLiteral("founder_test")));
}

// Reads the same record twice, first as cached and then from the table, because the two are meant
// to differ: the cache still has fields that the table does not keep.
void TestIdentityStore::storedIdentityReadsBackFromTheTable()
{
    GlobalIdentity alice;
    alice.userId = Alice;
    alice.username = QStringLiteral("alice");
    alice.displayName = QStringLiteral("Alice A.");
    alice.avatarHash = QStringLiteral("avatar-hash");
    alice.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8();
    alice.status = QStringLiteral("away");
    alice.registrationTimestamp = 1700000000000;
    alice.reputationScore = 2.5;
    alice.communityContributions = 7;
    alice.isVerified = true;
    // The same community appears twice on purpose; the list has to come back as it was given,
    // without being reduced to one entry.
    alice.communityMemberships = { QStringLiteral("c1"), QStringLiteral("c1") };
    alice.passwordHash = QStringLiteral("secret-hash");
    alice.encryptedCredentials = QStringLiteral("sealed-credentials");
    alice.verifiedAge = 18;
    alice.overlayAddresses = { QStringLiteral("200::1") };
    alice.overlayPort = 9001;
    alice.overlayReachable = true;
    alice.overlayLastUpdated = 1700000000;

    QSignalSpy stored(m_store, &BlockchainStorage::identityStored);
    QVERIFY(m_store->storeIdentity(alice));
    QCOMPARE(stored.count(), 1);
    QCOMPARE(stored.first().first().toString(), Alice);
    QCOMPARE(m_store->getIdentity(Alice).verifiedAge, 18); // the cached copy is the record itself

    // From here on the values come from the table, since tableRow() drops the cached copy that the
    // check above has just used.
    const GlobalIdentity row = tableRow(Alice);
    QCOMPARE(row.username, alice.username);
    QCOMPARE(row.displayName, alice.displayName);
    QCOMPARE(row.avatarHash, alice.avatarHash);
    QCOMPARE(row.publicKey, alice.publicKey);
    QCOMPARE(row.status, alice.status);
    QCOMPARE(row.registrationTimestamp, alice.registrationTimestamp);
    QCOMPARE(row.reputationScore, alice.reputationScore);
    QCOMPARE(row.communityContributions, alice.communityContributions);
    QVERIFY(row.isVerified);
    QCOMPARE(row.communityMemberships, alice.communityMemberships);
    QCOMPARE(row.encryptedCredentials, alice.encryptedCredentials);
    QCOMPARE(row.overlayAddresses, alice.overlayAddresses);
    QCOMPARE(row.overlayPort, alice.overlayPort);
    QVERIFY(row.overlayReachable);
    QCOMPARE(row.overlayLastUpdated, alice.overlayLastUpdated);
    // Neither the password hash nor the age is kept in the shared directory.
    QVERIFY(row.passwordHash.isEmpty());
    // -1 is how a row without an age reads back, although 18 was stored above and the cache still
    // returned it.
    QCOMPARE(row.verifiedAge, -1);

    // Other readers of the file find the key as Base64 of its PEM text.
    {
        // A second, separately named connection to the store's own file. The inner scope matters:
        // the connection and query objects have to be gone before removeDatabase(), which
        // otherwise warns that the connection is still in use.
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        reader.setDatabaseName(m_ledgers->databasePath(QStringLiteral("identities")));
        QVERIFY(reader.open());
        QSqlQuery query(reader);
        QVERIFY(
            query.exec(QStringLiteral("SELECT public_key FROM identities WHERE user_id = '%1'").arg(Alice)));
        QVERIFY(query.next());
        // Decoding once must yield the PEM bytes, so neither plain PEM nor doubly encoded text in
        // the column would pass.
        QCOMPARE(QByteArray::fromBase64(query.value(0).toString().toLatin1()), alice.publicKey);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
}

// A username belongs to one user id. The second record differs from the first in id and key and
// shares the name, so the name is what it is refused for.
void TestIdentityStore::duplicateUsernameIsRefused()
{
    GlobalIdentity alice;
    alice.userId = Alice;
    alice.username = QStringLiteral("alice");
    alice.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8();
    QVERIFY(m_store->storeIdentity(alice));

    GlobalIdentity impostor = alice;
    impostor.userId = Bob;
    impostor.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("bob")).toUtf8();
    // Created after Alice has been stored, so the single error counted below belongs to the
    // refused record.
    QSignalSpy errors(m_store, &BlockchainStorage::databaseError);
    QVERIFY(!m_store->storeIdentity(impostor));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(0).toString(), QStringLiteral("duplicate_username"));
    QCOMPARE(errors.first().at(1).toString(),
        QStringLiteral("Username 'alice' already exists with different user_id"));
    QVERIFY(m_store->getIdentity(Bob).userId.isEmpty());
    QCOMPARE(tableRow(Alice).publicKey, alice.publicKey);

    // The same name under the same id is no duplicate: the call updates the existing row.
    alice.displayName = QStringLiteral("Alice again");
    QVERIFY(m_store->storeIdentity(alice));
    QCOMPARE(tableRow(Alice).displayName, alice.displayName);
}

// Shows two different answers to a record that disagrees with the table. A different key makes
// storeIdentity() fail as a whole, while a missing ban is ignored and the call succeeds with the
// remaining fields written.
void TestIdentityStore::storeKeepsKeyAndBanOfAKnownIdentity()
{
    const QString aliceKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice"));
    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1),
        ban(founder(), founder(), Alice, 2) }));

    // A record from elsewhere (a peer's announcement, a stale copy) cannot swap the key...
    GlobalIdentity record = m_store->getIdentity(Alice);
    record.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("bob")).toUtf8();
    QVERIFY(!m_store->storeIdentity(record));
    QCOMPARE(tableRow(Alice).publicKey, aliceKey.toUtf8());

    // ...nor lift the ban, while its other fields are written.
    record.publicKey = aliceKey.toUtf8();
    // The record claims that there is no ban, in both the flag and the reason; both must survive
    // in the row.
    record.isBanned = false;
    record.banReason.clear();
    record.status = QStringLiteral("back");
    QVERIFY(m_store->storeIdentity(record));
    const GlobalIdentity row = tableRow(Alice);
    QVERIFY(row.isBanned);
    QCOMPARE(row.banReason, QStringLiteral("because"));
    QCOMPARE(row.status, QStringLiteral("back"));
    QVERIFY(m_store->getIdentity(Alice).isBanned);
}

// The founder's key can be changed neither by a whole record nor by the call that sets only the
// key.
void TestIdentityStore::founderKeyIsPinned()
{
    const QByteArray founderKey
        = LedgerTestFixture::fixturePublicKey(QStringLiteral("founder_test")).toUtf8();
    const QByteArray otherKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8();

    GlobalIdentity takeover = m_store->getIdentity(founder());
    QCOMPARE(takeover.publicKey, founderKey);
    takeover.publicKey = otherKey;
    QSignalSpy errors(m_store, &BlockchainStorage::databaseError);
    QVERIFY(!m_store->storeIdentity(takeover));
    QVERIFY(!m_store->updateIdentityPublicKey(founder(), otherKey));
    // Refusing another key is an ordinary false result and not a database error, unlike the
    // duplicate username, which is reported through databaseError.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(tableRow(founder()).publicKey, founderKey);

    // The pinned key itself is accepted in any line-end form.
    QByteArray crlfKey = founderKey;
    // The same PEM text with each line end written as two characters. A plain byte comparison
    // would take it for a different key.
    crlfKey.replace("\n", "\r\n");
    QVERIFY(m_store->updateIdentityPublicKey(founder(), crlfKey));
    QVERIFY(!m_store->updateIdentityPublicKey(Alice, otherKey)); // no such row
}

// Each row gives a search text and the usernames expected for it, in the expected order. The
// searched records are made in the test itself.
void TestIdentityStore::searchTreatsPatternCharactersLiterally_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("usernames");

    // In an SQL LIKE pattern "_" stands for any one character and "%" for any run of them.
    // Unescaped, each of these searches would match all the records instead of the one that
    // contains the character.
    QTest::newRow("underscore") << QStringLiteral("_") << QStringList { QStringLiteral("al_ce") };
    QTest::newRow("percent") << QStringLiteral("%") << QStringList { QStringLiteral("a%b") };
    QTest::newRow("backslash") << QStringLiteral("\\") << QStringList { QStringLiteral("c\\d") };
    // The text is found in the middle of bob's display name, so the search covers display names as
    // well as usernames. The quote must stay data and not end the SQL string.
    QTest::newRow("quote and statement")
        << QStringLiteral("'); DROP TABLE identities;--") << QStringList { QStringLiteral("bob") };
    QTest::newRow("ignores case") << QStringLiteral("ALICE") << QStringList { QStringLiteral("alice") };
    // The surrounding spaces are cut off before searching. "al_ce" comes before "alice" because
    // "_" sorts before "i".
    QTest::newRow("prefix, ordered") << QStringLiteral(" al ")
                                     << QStringList { QStringLiteral("al_ce"), QStringLiteral("alice") };
    // After trimming nothing is left to search for, and that matches everyone instead of no one.
    QTest::newRow("only spaces: everyone")
        << QStringLiteral("   ")
        << QStringList { QStringLiteral("a%b"), QStringLiteral("al_ce"), QStringLiteral("alice"),
               QStringLiteral("bob"), QStringLiteral("c\\d") };
}

void TestIdentityStore::searchTreatsPatternCharactersLiterally()
{
    QFETCH(QString, text);
    QFETCH(QStringList, usernames);

    // Deliberately not in alphabetical order, so that a sorted result is the work of the search
    // and not of insertion.
    const QList<QPair<QString, QString>> rows = {
        { QStringLiteral("alice"), QStringLiteral("Alice") },
        { QStringLiteral("al_ce"), QStringLiteral("Underscore") },
        { QStringLiteral("a%b"), QStringLiteral("Percent") },
        { QStringLiteral("c\\d"), QStringLiteral("Backslash") },
        { QStringLiteral("bob"), QStringLiteral("Robert'); DROP TABLE identities;--") },
    };
    QStringList ids;
    for (int index = 0; index < rows.size(); ++index) {
        GlobalIdentity identity;
        // Pads the index to three digits, so index 4 gives 5ea4c40000000004, an id of 16
        // characters like the others.
        identity.userId = QStringLiteral("5ea4c40000000%1").arg(index, 3, 10, QLatin1Char('0'));
        identity.username = rows.at(index).first;
        identity.displayName = rows.at(index).second;
        // All five records share one key: usernames must be unique, keys need not be.
        identity.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("carol")).toUtf8();
        QVERIFY(m_store->storeIdentity(identity));
        ids.append(identity.userId);
    }

    // Rows this test did not make (founder, genesis) are left out of the comparison.
    QCOMPARE(usernamesOf(m_store->searchIdentities(text), ids), usernames);
    // At least, not exactly, because the store also holds rows that were seeded before this test.
    QVERIFY(m_store->getUserCount() >= rows.size());
}

// Transactions are stored in list order, whatever minute they carry. When exists is false the
// remaining columns are not looked at. keyName is the name of the fixture key expected in the row.
void TestIdentityStore::identityEffects_data()
{
    QTest::addColumn<QList<Transaction>>("transactions");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("banned");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("keyName");

    // Used in several rows, and twice in some of them, so that a repeat is the very same
    // transaction and not merely a similar one.
    const Transaction registerAlice
        = registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1);
    const QString alice = QStringLiteral("alice");

    // Users write their own registration, so flags in it prove nothing. The display name expected
    // here is the username, since the registration gives no other.
    QTest::newRow("registration; self-claimed flags ignored")
        << QList<Transaction> { registration(Alice, alice, alice, 1,
               { { QStringLiteral("isZirovaNetAdmin"), true }, { QStringLiteral("isVerified"), true } }) }
        << Alice << true << false << alice << alice;
    // The key arrives as Base64 of the PEM text, and the row must still read back as plain PEM.
    QTest::newRow("registration with a Base64 key")
        << QList<Transaction> { registration(Alice, alice, alice, 1,
               { { QStringLiteral("publicKey"),
                   QString::fromLatin1(LedgerTestFixture::fixturePublicKey(alice).toUtf8().toBase64()) } }) }
        << Alice << true << false << alice << alice;
    // The first key stays even though the second registration is later and comes from the same
    // user id.
    QTest::newRow("second registration with another key keeps the first")
        << QList<Transaction> { registerAlice, registration(Alice, alice, QStringLiteral("bob"), 2) } << Alice
        << true << false << alice << alice;
    QTest::newRow("registration offered again keeps a ban")
        << QList<Transaction> { registerAlice, ban(founder(), founder(), Alice, 2), registerAlice } << Alice
        << true << true << alice << alice;
    // At the moment the ban is stored there is no row for it to act on. It must still take hold
    // once the registration creates the row, or a user could escape a ban through the order of
    // delivery.
    QTest::newRow("ban that arrived before the registration")
        << QList<Transaction> { ban(founder(), founder(), Alice, 2), registerAlice } << Alice << true << true
        << alice << alice;
    // Bob is a registered user, but being registered gives no rights over others.
    QTest::newRow("ban by a user who is no administrator") << QList<Transaction> { registerAlice,
        registration(Bob, QStringLiteral("bob"), QStringLiteral("bob"), 1), ban(Bob, Bob, Alice, 2) }
                                                           << Alice << true << false << alice << alice;
    // Bob signs and names the founder as administrator. The rights have to be judged for the
    // sender too, or anyone could borrow the founder's standing by naming them.
    QTest::newRow("ban naming the founder, signed by another")
        << QList<Transaction> { registerAlice, ban(Bob, founder(), Alice, 2) } << Alice << true << false
        << alice << alice;
    QTest::newRow("ban then unban") << QList<Transaction> { registerAlice,
        ban(founder(), founder(), Alice, 2),
        adminChange(ZirovaBlockchain::UserUpdate, QStringLiteral("unban"), founder(), founder(), Alice, 3) }
                                    << Alice << true << false << alice << alice;
    // The repeated ban is from minute 2 and the unban from minute 3, so the ban must not return
    // merely because it arrived last.
    QTest::newRow("ban offered again after the unban") << QList<Transaction> { registerAlice,
        ban(founder(), founder(), Alice, 2),
        adminChange(ZirovaBlockchain::UserUpdate, QStringLiteral("unban"), founder(), founder(), Alice, 3),
        ban(founder(), founder(), Alice, 2) } << Alice << true
                                                       << false << alice << alice;
    // A ban flag that is missing from the updated fields means "no change", not false.
    QTest::newRow("edit without a ban flag keeps the ban")
        << QList<Transaction> { registerAlice, ban(founder(), founder(), Alice, 2),
               edit(founder(), Alice, 3, { { QStringLiteral("displayName"), QStringLiteral("Ally") } }) }
        << Alice << true << true << QStringLiteral("Ally") << alice;
    // Empty strings and a zero are read as "not given", so the display name stays "alice" instead
    // of becoming blank.
    QTest::newRow("edit with empty values keeps the stored ones") << QList<Transaction> { registerAlice,
        edit(founder(), Alice, 2,
            { { QStringLiteral("username"), QString() }, { QStringLiteral("displayName"), QString() },
                { QStringLiteral("reputationScore"), 0 } }) } << Alice
                                                                  << true << false << alice << alice;
    // The edit of minute 5 arrives before the one of minute 3. The claimed time decides, so "New"
    // stays.
    QTest::newRow("older edit arriving late does not undo a newer one")
        << QList<Transaction> { registerAlice,
               edit(founder(), Alice, 5, { { QStringLiteral("displayName"), QStringLiteral("New") } }),
               edit(founder(), Alice, 3, { { QStringLiteral("displayName"), QStringLiteral("Old") } }) }
        << Alice << true << false << QStringLiteral("New") << alice;
    // Carol's right to edit comes from the founder's grant at minute 2, one minute before her
    // edit.
    QTest::newRow("edit by an administrator the founder appointed")
        << QList<Transaction> { registration(Carol, QStringLiteral("carol"), QStringLiteral("carol"), 1),
               grant(founder(), founder(), Carol, true, 2), registerAlice,
               edit(Carol, Alice, 3, { { QStringLiteral("displayName"), QStringLiteral("By Carol") } }) }
        << Alice << true << false << QStringLiteral("By Carol") << alice;
    // The deletion outlasts the row: the registration is offered once more and must not bring the
    // user back.
    QTest::newRow("deleted identity is not restored by its registration") << QList<Transaction> {
        registerAlice,
        adminChange(ZirovaBlockchain::UserUpdate, QStringLiteral("delete"), founder(), founder(), Alice, 2),
        registerAlice
    } << Alice << false << false << QString() << QString();
    // No registration comes first. The edit carries a username and a key, which is enough to
    // create the row, and the missing display name is filled from the username.
    QTest::newRow("edit creates an identity this node did not know")
        << QList<Transaction> { edit(founder(), Alice, 2,
               { { QStringLiteral("username"), alice },
                   { QStringLiteral("publicKey"), LedgerTestFixture::fixturePublicKey(alice) } }) }
        << Alice << true << false << alice << alice;
    // Carol is a genuine administrator in this row, so the edit and the ban fail because of their
    // target and not because of her rights.
    QTest::newRow("edit targeting the founder is ignored")
        << QList<Transaction> { registration(Carol, QStringLiteral("carol"), QStringLiteral("carol"), 1),
               grant(founder(), founder(), Carol, true, 2),
               edit(Carol, founder(), 3, { { QStringLiteral("displayName"), QStringLiteral("Taken") } }),
               ban(Carol, Carol, founder(), 4) }
        << founder() << true << false << QStringLiteral("Test Founder") << QStringLiteral("founder_test");
    // Neither transaction carries an action, and the second is of another type, so the display
    // names they contain must not be applied. This holds although Alice signs the first one about
    // herself and the founder signs the second.
    QTest::newRow("other kinds of update leave identities alone") << QList<Transaction> { registerAlice,
        adminChange(ZirovaBlockchain::UserUpdate, QString(), Alice, Alice, Alice, 2,
            { { QStringLiteral("status"), QStringLiteral("x") },
                { QStringLiteral("updatedFields"),
                    QJsonObject { { QStringLiteral("displayName"), QStringLiteral("Self") } } } }),
        adminChange(ZirovaBlockchain::AdminAppointment, QString(), founder(), founder(), Alice, 3,
            { { QStringLiteral("displayName"), QStringLiteral("Five") } }) }
                                                                  << Alice << true << false << alice << alice;
}

void TestIdentityStore::identityEffects()
{
    QFETCH(QList<Transaction>, transactions);
    QFETCH(QString, subject);
    QFETCH(bool, exists);
    QFETCH(bool, banned);
    QFETCH(QString, displayName);
    QFETCH(QString, keyName);

    QVERIFY(storeTrusted(transactions));
    const GlobalIdentity row = tableRow(subject);
    QCOMPARE(!row.userId.isEmpty(), exists);
    // A deleted identity has no row, so there is nothing left to compare.
    if (!exists) {
        return;
    }
    QCOMPARE(row.isBanned, banned);
    // Flag and reason have to agree: a ban always comes with its reason here, and lifting it must
    // clear the reason as well.
    QCOMPARE(row.banReason.isEmpty(), !banned);
    QCOMPARE(row.displayName, displayName);
    QCOMPARE(row.publicKey, LedgerTestFixture::fixturePublicKey(keyName).toUtf8());
    // The founder's row does carry the administrator flag, so these two checks apply only to other
    // subjects, who must not have gained either flag.
    if (subject != founder()) {
        QVERIFY(!row.isZirovaNetAdmin);
        QVERIFY(!row.isVerified);
    }
}

// Reads through getIdentity() and not tableRow(), because dropping the cache entry would hide a
// stale copy, which is what this test is after.
void TestIdentityStore::effectsReplaceTheCachedIdentity()
{
    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1) }));
    QVERIFY(!m_store->getIdentity(Alice).isBanned); // now cached

    QSignalSpy stored(m_store, &BlockchainStorage::identityStored);
    QVERIFY(storeTrusted({ ban(founder(), founder(), Alice, 2) }));
    QVERIFY(m_store->getIdentity(Alice).isBanned);
    QVERIFY(m_store->isUserBanned(Alice));
    // Waits in the event loop, so the signal may arrive after storeTransaction() has returned.
    QTRY_VERIFY(stored.contains(QVariantList { Alice }));
}

void TestIdentityStore::changesFromWorkerThreadsReachTheCache_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("ban") << "ban";
    QTest::newRow("last seen") << "lastSeen";
}

// The store is used from a second thread while this one holds a cached copy; the copy must not
// outlive the change.
void TestIdentityStore::changesFromWorkerThreadsReachTheCache()
{
    QFETCH(QString, change);
    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1) }));
    // Only the ban needs this key, which has to match the founder named in the call.
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    const GlobalIdentity before = m_store->getIdentity(Alice); // now cached
    QVERIFY(!before.isBanned);

    bool written = false;
    // The lambda captures locals by reference, which is sound because wait() below finishes the
    // thread before they are read again.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        written = change == QLatin1String("ban") ? m_store->banUser(Alice, founder(), QStringLiteral("spam"))
                                                 : m_store->updateIdentityLastSeen(Alice, 1760000001234);
    }));
    worker->start();
    // This thread handles no events while it waits, so the change has to complete without any help
    // from this thread's event loop.
    QVERIFY(worker->wait(10000));
    QVERIFY(written);
    // Delivers whatever the worker queued for this thread before the cache is read.
    QCoreApplication::processEvents();

    const GlobalIdentity after = m_store->getIdentity(Alice);
    if (change == QLatin1String("ban")) {
        QVERIFY(after.isBanned);
    } else {
        QCOMPARE(after.lastSeen, qint64(1760000001234));
    }
}

// The counterpart of the tests in which a second key is refused: a row stored without a key may
// still receive one from the registration, after which it is a normal identity.
void TestIdentityStore::registrationCompletesARowWithoutKey()
{
    GlobalIdentity placeholder;
    placeholder.userId = Alice;
    placeholder.username = QStringLiteral("alice");
    QVERIFY(m_store->storeIdentity(placeholder));

    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1) }));
    QCOMPARE(
        tableRow(Alice).publicKey, LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8());
}

// In each row of the table two parties claim one username. The holder must end up with it, and the
// loser must have no row at all, not a row under some other name.
void TestIdentityStore::usernameContest_data()
{
    QTest::addColumn<QList<Transaction>>("transactions");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("loser");

    const QString shared = QStringLiteral("shared");
    // Alice claims the name at minute 1 and Bob at minute 2, so Alice wins in both orders of
    // arrival below.
    const Transaction aliceEarly = registration(Alice, shared, QStringLiteral("alice"), 1);
    const Transaction bobLate = registration(Bob, shared, QStringLiteral("bob"), 2);

    QTest::newRow("earlier registration already stored")
        << QList<Transaction> { aliceEarly, bobLate } << Alice << Bob;
    // Bob's row exists already when the earlier claim arrives, so it has to give way to Alice.
    QTest::newRow("earlier registration arriving second")
        << QList<Transaction> { bobLate, aliceEarly } << Alice << Bob;
    QTest::newRow("self-claimed administrator flag does not win") << QList<Transaction> {
        aliceEarly,
        registration(Bob, shared, QStringLiteral("bob"), 2, { { QStringLiteral("isZirovaNetAdmin"), true } })
    } << Alice << Bob;
    // Dated 23:50 on 31 May, before all other times in this table, and still no match for the
    // founder: an early time can't win this name.
    QTest::newRow("the founder's username cannot be taken") << QList<Transaction> {
        registration(Alice, QStringLiteral("testfounder"), QStringLiteral("alice"), -10)
    } << founder() << Alice;
}

void TestIdentityStore::usernameContest()
{
    QFETCH(QList<Transaction>, transactions);
    QFETCH(QString, holder);
    QFETCH(QString, loser);

    // All transactions of a row claim the same name, so the first one tells which name to look
    // for.
    const QString username = transactions.first().data.value(QLatin1String("username")).toString();
    QVERIFY(storeTrusted(transactions));
    QCOMPARE(tableRow(holder).username, username);
    QVERIFY(tableRow(loser).userId.isEmpty());
}

void TestIdentityStore::usernameContestDoesNotDependOnArrivalOrder()
{
    // Equal times: both nodes must still agree on one holder.
    const Transaction first = registration(Alice, QStringLiteral("twin"), QStringLiteral("alice"), 1);
    const Transaction second = registration(Bob, QStringLiteral("twin"), QStringLiteral("bob"), 1);

    QVERIFY(storeTrusted({ first, second }));
    // With equal times the test does not say who should win. It takes the winner of this store and
    // requires the same one from the second store, which gets the two registrations in the
    // opposite order.
    const QString holderHere = tableRow(Alice).userId.isEmpty() ? Bob : Alice;

    // A second store from the same fixture, with a database name of its own and no network. It
    // needs the founder seeded separately, since init() did that only for m_store.
    BlockchainStorage* other = m_ledgers->createInitializedStore(QStringLiteral("other"), nullptr, &m_crypto);
    QVERIFY(other);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(other));
    QVERIFY(other->storeTransaction(second, BlockchainStorage::Trusted));
    QVERIFY(other->storeTransaction(first, BlockchainStorage::Trusted));
    // Does for this store what tableRow() does for m_store: it drops the cached copy so that the
    // next read comes from the table.
    other->updateIdentityLastSeen(holderHere, 1);
    QCOMPARE(other->getIdentity(holderHere).username, QStringLiteral("twin"));
    QVERIFY(other->getIdentity(holderHere == Alice ? Bob : Alice).userId.isEmpty());
}

// Rights are worked out from the grants on the ledger. A grant counts only if the person who
// signed it is an administrator too, so each chain of grants has to lead back to the founder.
void TestIdentityStore::ledgerAdministrator_data()
{
    QTest::addColumn<QList<Transaction>>("grants");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("administrator");

    QTest::newRow("the founder by the pinned key") << QList<Transaction> {} << founder() << true;
    QTest::newRow("nobody else without a grant") << QList<Transaction> {} << Alice << false;
    QTest::newRow("granted by the founder")
        << QList<Transaction> { grant(founder(), founder(), Alice, true, 1) } << Alice << true;
    // In this row and the next the later of two decisions by the founder counts, whichever way it
    // goes.
    QTest::newRow("granted, then revoked") << QList<Transaction> {
        grant(founder(), founder(), Alice, true, 1), grant(founder(), founder(), Alice, false, 2)
    } << Alice << false;
    QTest::newRow("revoked, then granted") << QList<Transaction> {
        grant(founder(), founder(), Alice, false, 1), grant(founder(), founder(), Alice, true, 2)
    } << Alice << true;
    QTest::newRow("a grant to oneself")
        << QList<Transaction> { grant(Alice, Alice, Alice, true, 1) } << Alice << false;
    QTest::newRow("a grant naming the founder, signed by another")
        << QList<Transaction> { grant(Bob, founder(), Alice, true, 1) } << Alice << false;
    // Bob has no rights, so his revocation is passed over even though it is the newest statement
    // about Alice.
    QTest::newRow("a later revocation by a non-administrator does not count") << QList<Transaction> {
        grant(founder(), founder(), Alice, true, 1), grant(Bob, Bob, Alice, false, 2)
    } << Alice << true;
    QTest::newRow("through an appointed administrator") << QList<Transaction> {
        grant(founder(), founder(), Carol, true, 1), grant(Carol, Carol, Alice, true, 2)
    } << Alice << true;
    // Carol's grant to Alice was good at minute 2, but it falls with Carol's own rights at minute
    // 3. Rights follow the present state of the chain and not the state when the grant was made.
    QTest::newRow("lost when the granting administrator is revoked")
        << QList<Transaction> { grant(founder(), founder(), Carol, true, 1),
               grant(Carol, Carol, Alice, true, 2), grant(founder(), founder(), Carol, false, 3) }
        << Alice << false;
    // Alice and Bob vouch for each other. The walk along the grants has to come to an end here and
    // must not take the loop for proof.
    QTest::newRow("a cycle without the founder")
        << QList<Transaction> { grant(Bob, Bob, Alice, true, 1), grant(Alice, Alice, Bob, true, 2) } << Alice
        << false;

    // founder -> c1 -> c2 -> c3 -> c4 -> c5: five grants reach the founder, six do not.
    QList<Transaction> chain;
    QString granter = founder();
    // Link 1 is the founder's grant to the id ending in 1, link 2 that user's grant to the id
    // ending in 2, and so on up to 6. Each link carries its own number as its minute, so no grant
    // is older than the one it rests on.
    for (int link = 1; link <= 6; ++link) {
        const QString grantee = QStringLiteral("c00000000000000%1").arg(link);
        chain.append(grant(granter, granter, grantee, true, link));
        granter = grantee;
    }
    // Both rows store all six grants and differ only in whom they ask about, so the depth alone
    // makes the difference.
    QTest::newRow("five grants deep") << chain << QStringLiteral("c000000000000005") << true;
    QTest::newRow("six grants deep") << chain << QStringLiteral("c000000000000006") << false;
}

void TestIdentityStore::ledgerAdministrator()
{
    QFETCH(QList<Transaction>, grants);
    QFETCH(QString, subject);
    QFETCH(bool, administrator);

    QVERIFY(storeTrusted(grants));
    // Asked before the subject has been registered: the answer needs only the ledger and no
    // identity row.
    QCOMPARE(m_store->isLedgerAdministrator(subject), administrator);
    // The row's flag says what the ledger says, whenever the row was made.
    if (subject != founder()) {
        // Dated minute 0, before the grants, but stored after them. A row created late must still
        // pick up the flag from grants that are already on the ledger.
        QVERIFY(
            storeTrusted({ registration(subject, QStringLiteral("subject"), QStringLiteral("alice"), 0) }));
    }
    QCOMPARE(tableRow(subject).isZirovaNetAdmin, administrator);
}

// The flag in the row only shows what the ledger says. storeIdentity() writes it as given, so
// rights must never be decided from it.
void TestIdentityStore::rowFlagGrantsNoRights()
{
    GlobalIdentity alice;
    alice.userId = Alice;
    alice.username = QStringLiteral("alice");
    alice.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8();
    alice.isZirovaNetAdmin = true;
    QVERIFY(m_store->storeIdentity(alice));
    QVERIFY(m_store->getIdentity(Alice).isZirovaNetAdmin);
    QVERIFY(!m_store->isLedgerAdministrator(Alice));

    // Nor does it let that user's signed changes act on others.
    QVERIFY(storeTrusted(
        { registration(Bob, QStringLiteral("bob"), QStringLiteral("bob"), 1), ban(Alice, Alice, Bob, 2) }));
    // Alice's ban is on the ledger and her row says administrator, and still it does not act.
    QVERIFY(!tableRow(Bob).isBanned);
}

// Key and name must both fit. The rows vary one against the other: no key, a key without rights, a
// key that isn't the named administrator's, and the founder's key under a name that is not the
// founder's.
void TestIdentityStore::administrativeChangesNeedTheAdministratorsKey_data()
{
    QTest::addColumn<QString>("localKey");
    QTest::addColumn<QString>("adminId");

    QTest::newRow("no local key") << QString() << founder();
    QTest::newRow("a user who is no administrator") << QStringLiteral("alice") << Alice;
    QTest::newRow("another user's key for the founder") << QStringLiteral("alice") << founder();
    QTest::newRow("the founder's key for a non-administrator") << QStringLiteral("founder_test") << Alice;
    // "SYSTEM" gets no special treatment as the name of an administrator, even with the founder's
    // key behind it.
    QTest::newRow("the founder's key for SYSTEM")
        << QStringLiteral("founder_test") << QStringLiteral("SYSTEM");
}

void TestIdentityStore::administrativeChangesNeedTheAdministratorsKey()
{
    QFETCH(QString, localKey);
    QFETCH(QString, adminId);

    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1),
        registration(Bob, QStringLiteral("bob"), QStringLiteral("bob"), 1) }));
    // An empty name stands for a node without a key, so the setter is not called at all in that
    // row.
    if (!localKey.isEmpty()) {
        m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(localKey));
    }

    // Differs from the stored record only in the display name, so a wrongly accepted edit would
    // show in the row below.
    GlobalIdentity renamed = m_store->getIdentity(Bob);
    renamed.displayName = QStringLiteral("Renamed");
    QVERIFY(!m_store->banUser(Bob, adminId, QStringLiteral("spam")));
    QVERIFY(!m_store->unbanUser(Bob, adminId, QString()));
    QVERIFY(!m_store->updateIdentity(renamed, adminId, QString()));
    QVERIFY(!m_store->deleteIdentity(Bob, adminId, QString()));

    const GlobalIdentity row = tableRow(Bob);
    QVERIFY(!row.isBanned);
    QCOMPARE(row.displayName, QStringLiteral("bob"));
    QVERIFY(ledgerChanges(ZirovaBlockchain::GlobalBan, Bob).isEmpty());
    QVERIFY(ledgerChanges(ZirovaBlockchain::UserUpdate, Bob).isEmpty());
    // Sending may be put off until the event loop runs. Without this call the check for silence
    // could pass simply because nothing had been sent yet.
    QCoreApplication::processEvents();
    QVERIFY(administrativeTrafficAbout(*m_network, Bob).isEmpty());
}

// Follows one ban and its lifting through the row and the ledger. Both changes stay on the ledger,
// and the unban does not remove the ban's transaction.
void TestIdentityStore::banAndUnbanThroughTheStore()
{
    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1) }));
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));

    QVERIFY(m_store->banUser(Alice, founder(), QStringLiteral("spam")));
    GlobalIdentity row = tableRow(Alice);
    QVERIFY(row.isBanned);
    QCOMPARE(row.banReason, QStringLiteral("spam"));
    const QList<Transaction> bans = ledgerChanges(ZirovaBlockchain::GlobalBan, Alice);
    QCOMPARE(bans.size(), 1);
    QCOMPARE(bans.first().fromUserId, founder());
    QVERIFY(bans.first().urgent);
    // The transaction was signed by the store with the local key, so it must pass the full
    // validation that other nodes would apply.
    QVERIFY(m_store->validateTransaction(bans.first()));

    QVERIFY(m_store->unbanUser(Alice, founder(), QStringLiteral("appeal")));
    row = tableRow(Alice);
    QVERIFY(!row.isBanned);
    QVERIFY(row.banReason.isEmpty()); // neither the column nor the data JSON's copy
    // Lifting a ban has no type of its own: it is recorded as a user update whose action is
    // "unban".
    const QList<Transaction> updates = ledgerChanges(ZirovaBlockchain::UserUpdate, Alice);
    QCOMPARE(updates.size(), 1);
    QCOMPARE(updates.first().data.value(QLatin1String("action")).toString(), QStringLiteral("unban"));
    QVERIFY(m_store->validateTransaction(updates.first()));
}

// An administrative change writes two things, a ledger transaction and an identity row. Each
// trigger makes one of these writes fail, to show that the other does not stay behind alone.
void TestIdentityStore::administrativeChangeIsAllOrNothing_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("trigger");

    // RAISE(ABORT) makes the insert fail with the given text, much as a real storage error would.
    // The WHEN clause limits this to two transaction types, so other inserts still work.
    const QString refuseLedgerRow
        = QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON transactions WHEN NEW.type IN (2, 3) "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    QTest::newRow("ban, ledger row fails") << QStringLiteral("ban") << refuseLedgerRow;
    QTest::newRow("ban, identity row fails")
        << QStringLiteral("ban")
        << QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON identities "
                          "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    QTest::newRow("edit, ledger row fails") << QStringLiteral("edit") << refuseLedgerRow;
    QTest::newRow("delete, ledger row fails") << QStringLiteral("delete") << refuseLedgerRow;
    QTest::newRow("delete, identity row fails")
        << QStringLiteral("delete")
        << QStringLiteral("CREATE TRIGGER refuse BEFORE DELETE ON identities "
                          "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

void TestIdentityStore::administrativeChangeIsAllOrNothing()
{
    QFETCH(QString, operation);
    QFETCH(QString, trigger);

    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1) }));
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    {
        // A trigger is part of the database file, so one created over this connection also fires
        // for the store's own. It is added after the registration above, which therefore isn't
        // disturbed. The scope closes the connection before its name is removed.
        QSqlDatabase saboteur
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("saboteur"));
        saboteur.setDatabaseName(m_ledgers->databasePath(QStringLiteral("identities")));
        QVERIFY(saboteur.open());
        QSqlQuery query(saboteur);
        QVERIFY2(query.exec(trigger), qPrintable(query.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("saboteur"));

    QSignalSpy errors(m_store, &BlockchainStorage::databaseError);
    GlobalIdentity edited = m_store->getIdentity(Alice);
    edited.displayName = QStringLiteral("Ally");
    // Starts as true so that the check below can pass only if the chosen operation has really
    // returned false.
    bool result = true;
    if (operation == QLatin1String("ban")) {
        result = m_store->banUser(Alice, founder(), QStringLiteral("spam"));
    } else if (operation == QLatin1String("edit")) {
        result = m_store->updateIdentity(edited, founder(), QString());
    } else {
        result = m_store->deleteIdentity(Alice, founder(), QString());
    }
    QVERIFY(!result);
    // Unlike a refusal for lack of rights, a failed write must also be reported through
    // databaseError.
    QVERIFY(!errors.isEmpty());

    const GlobalIdentity row = tableRow(Alice);
    QCOMPARE(row.userId, Alice);
    QVERIFY(!row.isBanned);
    QCOMPARE(row.displayName, QStringLiteral("alice"));
    QVERIFY(ledgerChanges(ZirovaBlockchain::GlobalBan, Alice).isEmpty());
    QVERIFY(ledgerChanges(ZirovaBlockchain::UserUpdate, Alice).isEmpty());
    // Alice's registration waits for a block like every kept transaction; the change that
    // failed waits nowhere.
    const QList<Transaction> pooled = m_store->getPendingTransactions(1000);
    for (const Transaction& transaction : pooled) {
        // Looks through the pool as well as the ledger: a change left there could still enter a
        // block although the caller was told that it had failed.
        QVERIFY(transaction.toUserId != Alice
            || transaction.transactionType == ZirovaBlockchain::UserRegistration);
    }
}

// Follows one edit into the row, the ledger and the network. Alice is banned first, so the test
// also shows that an edit carries the ban along.
void TestIdentityStore::editThroughTheStore()
{
    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1) }));
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    QVERIFY(m_store->banUser(Alice, founder(), QStringLiteral("spam")));

    GlobalIdentity edited = m_store->getIdentity(Alice);
    edited.displayName = QStringLiteral("Ally");
    edited.publicKey
        = LedgerTestFixture::fixturePublicKey(QStringLiteral("bob")).toUtf8(); // an edit cannot swap the key
    QVERIFY(m_store->updateIdentity(edited, founder(), QStringLiteral("typo")));

    const GlobalIdentity row = tableRow(Alice);
    QCOMPARE(row.displayName, QStringLiteral("Ally"));
    QVERIFY(row.isBanned);
    QCOMPARE(row.publicKey, LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8());

    const QList<Transaction> edits = ledgerChanges(ZirovaBlockchain::UserUpdate, Alice);
    // Exactly one, because the ban above is stored under the type GlobalBan and not as a user
    // update.
    QCOMPARE(edits.size(), 1);
    const QJsonObject fields = edits.first().data.value(QLatin1String("updatedFields")).toObject();
    // The updated fields state the ban explicitly, so a receiver of the edit learns that Alice is
    // still banned.
    QCOMPARE(fields.value(QLatin1String("isBanned")).toBool(), true);
    QCOMPARE(fields.value(QLatin1String("displayName")).toString(), QStringLiteral("Ally"));
    QVERIFY(m_store->validateTransaction(edits.first()));

    // The announcement may leave only when the event loop runs, hence the waiting form of the
    // comparison.
    QTRY_COMPARE(m_network->updatesOfType(QStringLiteral("identity_update")).size(), 1);
    // The edit is announced at once in the nested form (block production may send more).
    bool announced = false;
    for (const QJsonObject& message : m_network->updatesOfType(QStringLiteral("transaction"))) {
        const QJsonObject nested = message.value(QLatin1String("transaction")).toObject();
        // Looks for the edit by its id, since the recorded messages can include transactions other
        // than this one.
        announced = announced
            || nested.value(QLatin1String("transactionId")).toString() == edits.first().transactionId;
    }
    QVERIFY(announced);
    const QJsonObject update = m_network->updatesOfType(QStringLiteral("identity_update")).first();
    QCOMPARE(update.value(QLatin1String("updateType")).toString(), QStringLiteral("identity_changed"));
    QCOMPARE(update.value(QLatin1String("adminId")).toString(), founder());
    QCOMPARE(update.value(QLatin1String("updatedData")).toObject().value(QLatin1String("isBanned")).toBool(),
        true);
    QVERIFY(verifiesAsFounder(update));
}

void TestIdentityStore::editThatCannotApplyChangesNothing()
{
    QVERIFY(storeTrusted({ registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1),
        registration(Bob, QStringLiteral("bob"), QStringLiteral("bob"), 1) }));
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));

    GlobalIdentity unknown;
    // Carol has no row. Through this call an unknown user is refused, although an edit arriving as
    // a ledger transaction may create one.
    unknown.userId = Carol;
    unknown.username = QStringLiteral("carol");
    QVERIFY(!m_store->updateIdentity(unknown, founder(), QString()));

    GlobalIdentity nameTaken = m_store->getIdentity(Alice);
    nameTaken.username = QStringLiteral("bob");
    // Created after the refused edit of Carol, so the count covers only the clash of names.
    QSignalSpy errors(m_store, &BlockchainStorage::databaseError);
    QVERIFY(!m_store->updateIdentity(nameTaken, founder(), QString()));
    QCOMPARE(errors.count(), 1);
    // The same kind of clash is reported under another name here than by storeIdentity(), where it
    // is "duplicate_username".
    QCOMPARE(errors.first().first().toString(), QStringLiteral("update_identity"));

    QCOMPARE(tableRow(Alice).username, QStringLiteral("alice"));
    QVERIFY(ledgerChanges(ZirovaBlockchain::UserUpdate, Alice).isEmpty());
    QVERIFY(ledgerChanges(ZirovaBlockchain::UserUpdate, Carol).isEmpty());
    QCoreApplication::processEvents();
    QVERIFY(administrativeTrafficAbout(*m_network, Alice).isEmpty());
    QVERIFY(administrativeTrafficAbout(*m_network, Carol).isEmpty());
}

// Deleting removes the row but adds a transaction to the ledger, and that transaction is what
// keeps the user away afterwards.
void TestIdentityStore::deleteThroughTheStore()
{
    const Transaction registerAlice
        = registration(Alice, QStringLiteral("alice"), QStringLiteral("alice"), 1);
    QVERIFY(storeTrusted({ registerAlice }));
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));

    // Whoever holds Alice's key or standing (her verified sessions) is told she is gone.
    QSignalSpy stored(m_store, &BlockchainStorage::identityStored);
    QVERIFY(m_store->deleteIdentity(Alice, founder(), QStringLiteral("duplicate")));
    QVERIFY(m_store->getIdentity(Alice).userId.isEmpty());
    QTRY_VERIFY(stored.contains(QVariantList { Alice }));
    // A deletion is recorded as a user update that carries a copy of the removed record under
    // "deletedUser", so the ledger still tells who was deleted.
    const QList<Transaction> deletions = ledgerChanges(ZirovaBlockchain::UserUpdate, Alice);
    QCOMPARE(deletions.size(), 1);
    QCOMPARE(deletions.first()
                 .data.value(QLatin1String("deletedUser"))
                 .toObject()
                 .value(QLatin1String("displayName")),
        QJsonValue(QStringLiteral("alice")));

    // The registration reaching this node again (from a peer, in a block) does not undo it.
    QVERIFY(storeTrusted({ registerAlice }));
    QVERIFY(m_store->getIdentity(Alice).userId.isEmpty());
    // There is no row left to delete, so a second deletion fails instead of succeeding without
    // effect.
    QVERIFY(!m_store->deleteIdentity(Alice, founder(), QString()));
}

// The key and the name are both the founder's, so the refusals come from the target alone.
void TestIdentityStore::founderCannotBeBannedOrDeleted()
{
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    QVERIFY(!m_store->banUser(founder(), founder(), QString()));
    QVERIFY(!m_store->deleteIdentity(founder(), founder(), QString()));
    QVERIFY(!tableRow(founder()).isBanned);
    QVERIFY(m_store->isLedgerAdministrator(founder()));
}

void TestIdentityStore::credentialSyncCarriesNoPasswordMaterial()
{
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    GlobalIdentity self = m_store->getIdentity(founder());
    // Distinctive values, so that finding one anywhere in the message text can only mean that it
    // leaked.
    self.passwordHash = QStringLiteral("pw-hash-value");
    self.passwordSalt = QStringLiteral("pw-salt-value");
    m_store->broadcastCredentialSync(self);

    QTRY_COMPARE(m_network->updatesOfType(QStringLiteral("identity_update")).size(), 1);
    const QJsonObject message = m_network->updatesOfType(QStringLiteral("identity_update")).first();
    QCOMPARE(message.value(QLatin1String("updateType")).toString(), QStringLiteral("credential_sync"));
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    // Searches for the field names as well as the values, so even an empty password field in the
    // message would be noticed. A failure prints the text that was found.
    for (const char* secret : { "pw-hash-value", "pw-salt-value", "passwordHash", "passwordSalt" }) {
        QVERIFY2(!text.contains(QLatin1String(secret)), secret);
    }
    // The founder's signature covers the message as it was sent, without the password fields.
    QVERIFY(verifiesAsFounder(message));
}

ZIROVA_TEST_GUILESS_MAIN(TestIdentityStore)
#include "tst_identitystore.moc"
