/*
 * Checks how a BlockchainStorage accepts, refuses, pools and parks transactions, whether they come
 * through storeTransaction() or as JSON messages from peers. init() rebuilds the shared state for
 * each test row: a new store that knows alice and bob, so that carol and erin can serve as signers
 * it has not met. Helpers build genuine and forged transactions, and the tests follow them through
 * return values, signals, the pool and SQL counts. A peer's transaction is queued until the event
 * loop runs, and one whose signer is unknown waits until that identity is registered, so tests of
 * these paths must run the event loop before they look at the table.
 */
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "ledger/waitingtransactions.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include <malloc.h>

#include <memory>
#include <thread>

using ZirovaBlockchain::Transaction;
using Kit = LedgerFlowTestKit;

// Qt Test finds the private slots through the meta-object and runs them in the order they are
// declared. A slot whose name ends in _data is not a test itself: it fills the table for the test
// of the same name, which then runs once for each row. A new test therefore needs a declaration
// here as well as a body.
class TestTransactionStore : public QObject
{
    Q_OBJECT

public:
    // The kinds of transaction that forged() can build. The enum is public because
    // Q_DECLARE_METATYPE names it outside the class. A new kind needs a case in forged() and a row
    // in refusesForgeriesWithoutWriting_data().
    enum class Forgery {
        TamperedDataWithFreshId,
        TamperedDataKeepingId,
        WrongSignerKey,
        FollowMarkerOnForeignType,
        FollowWithMarkerOnly,
        FollowSignedByAnotherUser,
        FollowReplayedUnderLaterTime,
        FollowWithOversizedData,
        GenesisMarkerOnUserRegistration,
        EmptySignature,
        EmptyObjectSignature,
        NotJsonSignature,
        RegistrationReplacingKnownKey,
        SignatureReplayedUnderLaterTime,
        SignedDataWithoutItsTime,
        ProfileUpdateReplayedUnderLaterTime,
    };

private:
    Transaction forged(Forgery kind);
    // Alice's own profile update, signed by her.
    Transaction profileUpdate();
    // A follow of bob in the follower's name, signed with the signer's key.
    Transaction followOf(const QString& follower, const QString& signer, const QString& note = {});
    qint64 rowCount(const QString& id) const;
    bool isPooled(const QString& id) const;

    std::unique_ptr<LedgerTestFixture> m_fixture;
    // The store is given this as a raw pointer, so cleanup() lets the fixture go first and the
    // next init() replaces the manager afterwards.
    std::unique_ptr<ZirovaCrypto::CryptoManager> m_crypto;
    // Borrowed from m_fixture and not deleted here; usable from init() until cleanup().
    BlockchainStorage* m_store = nullptr;

private Q_SLOTS:
    // Qt Test calls initTestCase() once before the first test, and init() and cleanup() around
    // each data row, so a row starts with its own fixture and store.
    void initTestCase();
    void init();
    void cleanup();

    // The column names given to addColumn() in a _data slot must match the variable names in the
    // QFETCH lines of its test, and so must the types; a mismatch shows up when the test runs, not
    // when it is compiled.
    void originDecidesCheckingAndPooling_data();
    void originDecidesCheckingAndPooling();
    void storedSignalAllowsReadingBackFromTheSlot();
    void acceptsGenuineForms_data();
    void acceptsGenuineForms();
    void refusesForgeriesWithoutWriting_data();
    void refusesForgeriesWithoutWriting();
    void unknownSignerWaitsForItsIdentity();
    void transactionSizeIsBounded_data();
    void transactionSizeIsBounded();
    void waitingTransactionsAreBoundedInBytes();
    void floodOfUnknownSignersLeavesOtherPeersWaiting();
    void earlyTransactionOutlastsAnotherPeersFlood_data();
    void earlyTransactionOutlastsAnotherPeersFlood();
    void waitingTransactionsExpire_data();
    void waitingTransactionsExpire();
    void peerTransactionsAwaitingStorageAreBoundedInBytes_data();
    void peerTransactionsAwaitingStorageAreBoundedInBytes();
    void sameIdIsStoredOnceAndAttachedToOneBlock();
    void peerTransactionsInBothFormsAreStored();
    void floodOfPeerTransactionsKeepsOnlyGenuineOnes();
    void peerBatchStoresEachGenuineRowAsItself();
    void peerBatchIsAdmittedAgainstCommittedRights();
    void aNodeThatCutsNoBlocksKeepsOnlyWhatRightsAdmit();
    void malformedPeerMessagesChangeNothing_data();
    void malformedPeerMessagesChangeNothing();
    void queriesSkipCorruptRows();
    void typeQueryAnswersOnAWorkerThread();
};

// Lets the two enums travel in the QVariant-based test table, through addColumn() and QFETCH. The
// declarations stand at global scope, after the class, because the nested enum has to be complete
// and reachable here.
Q_DECLARE_METATYPE(BlockchainStorage::TransactionOrigin)
Q_DECLARE_METATYPE(TestTransactionStore::Forgery)

void TestTransactionStore::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

// A failed QVERIFY in init() returns at once and Qt Test then skips the test body, so the tests
// can use m_store without checking it for null.
void TestTransactionStore::init()
{
    m_fixture = std::make_unique<LedgerTestFixture>();
    m_crypto = std::make_unique<ZirovaCrypto::CryptoManager>();
    m_store = m_fixture->createInitializedStore(QStringLiteral("node"), nullptr, m_crypto.get());
    QVERIFY(m_store);
    // These two are the signers whose keys the store knows from the start. Registering carol or
    // erin here as well would defeat the tests that need a signer the store has yet to meet.
    QVERIFY(Kit::registerIdentity(*m_store, QStringLiteral("alice")));
    QVERIFY(Kit::registerIdentity(*m_store, QStringLiteral("bob")));
}

// The pointer is cleared along with the fixture it came from. m_crypto stays until the next
// init(): a _data slot runs before init() is called for its rows, and
// malformedPeerMessagesChangeNothing_data() signs with the manager left by the preceding test.
void TestTransactionStore::cleanup()
{
    m_fixture.reset();
    m_store = nullptr;
}

// Asks the table directly instead of going through getTransaction(), which gives back an empty
// transaction for a row it cannot read. The result is therefore about what was written, not about
// what can be parsed.
qint64 TestTransactionStore::rowCount(const QString& id) const
{
    return Kit::scalar(*m_store, QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ?"), { id });
}

// Matches by id alone in the list the store hands out at this moment. A transaction can be in the
// table and not in this list, which is the difference the tests use it for.
bool TestTransactionStore::isPooled(const QString& id) const
{
    const QList<Transaction> pool = m_store->getPendingTransactions(1000);
    return std::any_of(
        pool.cbegin(), pool.cend(), [&id](const Transaction& t) { return t.transactionId == id; });
}

Transaction TestTransactionStore::profileUpdate()
{
    Transaction update(Kit::userIdOf(QStringLiteral("alice")), ZirovaBlockchain::UserUpdate,
        QJsonObject { { QStringLiteral("status"), QStringLiteral("away") },
            { QStringLiteral("updateTime"), QStringLiteral("Wed Jan 1 00:00:00 2025") } });
    // The recipient is set before the id is computed and the signature is made last, over the text
    // of the finished update. Changing a field after these steps yields a forgery, which is how
    // ProfileUpdateReplayedUnderLaterTime is built.
    update.toUserId = update.fromUserId;
    update = Kit::withFreshId(update);
    update.signature = Kit::signatureFor(
        *m_crypto, QStringLiteral("alice"), ZirovaBlockchain::TransactionSigning::profileUpdateText(update));
    return update;
}

// Follower and signer are separate so that the same code builds a genuine follow, when they are
// equal, and a forged one, when they differ. Followed user, id and signature are set in that
// order, since the signature is made over the finished follow.
Transaction TestTransactionStore::followOf(
    const QString& follower, const QString& signer, const QString& note)
{
    QJsonObject data { { QStringLiteral("action"), QStringLiteral("follow") },
        { QStringLiteral("targetUserId"), Kit::userIdOf(QStringLiteral("bob")) },
        { QStringLiteral("timestamp"), 1735689600 } };
    // An empty note leaves the member out altogether instead of adding an empty text, so the
    // default call gives the plain form of a follow.
    if (!note.isEmpty()) {
        data.insert(QStringLiteral("note"), note);
    }
    Transaction follow(Kit::userIdOf(follower), ZirovaBlockchain::UserFollow, data);
    follow.toUserId = Kit::userIdOf(QStringLiteral("bob"));
    follow = Kit::withFreshId(follow);
    follow.signature
        = Kit::signatureFor(*m_crypto, signer, ZirovaBlockchain::TransactionSigning::followText(follow));
    return follow;
}

// Most kinds start from a genuine membership of alice's and spoil one thing, so that a refusal can
// be put down to that one thing. Where the id would give the change away first, it is recomputed;
// otherwise the check of the id would hide whether the signature is checked at all.
Transaction TestTransactionStore::forged(Forgery kind)
{
    const QString alice = QStringLiteral("alice");
    Transaction transaction = Kit::membership(*m_crypto, alice, QStringLiteral("c1"));
    switch (kind) {
    // The recomputed id agrees with the altered data, so the signature, made before the change, is
    // what no longer fits.
    case Forgery::TamperedDataWithFreshId:
        transaction.data.insert(QStringLiteral("role"), 2);
        return Kit::withFreshId(transaction);
    // Here the old id no longer fits the data, so the forgery can be recognised without knowing
    // anybody's key.
    case Forgery::TamperedDataKeepingId:
        transaction.data.insert(QStringLiteral("role"), 2);
        return transaction;
    // Bob signs his own membership, then both places that name him, the sender and the userId in
    // the data, are rewritten to alice. The transaction is consistent in itself and has a matching
    // id, but its signature comes from bob's key.
    case Forgery::WrongSignerKey: {
        Transaction bobSigned = Kit::membership(*m_crypto, QStringLiteral("bob"), QStringLiteral("c1"));
        bobSigned.fromUserId = Kit::userIdOf(alice);
        bobSigned.data.insert(QStringLiteral("userId"), Kit::userIdOf(alice));
        return Kit::withFreshId(bobSigned);
    }
    // The marker is built correctly from the sender's id and the first 16 characters of the
    // transaction's id, yet it sits on a membership where a signature belongs.
    case Forgery::FollowMarkerOnForeignType:
        transaction.signature = QStringLiteral("USER_FOLLOW_%1_%2")
                                    .arg(Kit::userIdOf(alice), transaction.transactionId.left(16));
        return transaction;
    case Forgery::FollowWithMarkerOnly: {
        // The follow as it once travelled: a marker of its ids and no signature at all.
        Transaction follow = followOf(alice, alice);
        follow.signature
            = QStringLiteral("USER_FOLLOW_%1_%2").arg(follow.fromUserId, follow.transactionId.left(16));
        return follow;
    }
    // The sender is alice and the key is bob's. Data and id agree, so the refusal has to come from
    // checking the signature against the sender's own key.
    case Forgery::FollowSignedByAnotherUser:
        return followOf(alice, QStringLiteral("bob"));
    // The follow's own time moves on by 3600 seconds while its data and signature stay as they
    // were. With the id renewed, the refusal has to come from the time no longer agreeing with
    // what was signed.
    case Forgery::FollowReplayedUnderLaterTime: {
        Transaction follow = followOf(alice, alice);
        follow.timestamp = follow.timestamp.addSecs(3600);
        return Kit::withFreshId(follow);
    }
    // The follow is signed properly, so its size is the reason to refuse it: the note is 8 * 1024
    // = 8192 characters long, while acceptsGenuineForms() has a follow with a note of 12
    // characters accepted.
    case Forgery::FollowWithOversizedData:
        return followOf(alice, alice, QString(8 * 1024, QLatin1Char('n')));
    // The store does not know carol yet, so there is no earlier key to contradict this
    // registration. It also claims administrator rights, which is why the test counts the
    // identities: a marker in place of a signature must not create one.
    case Forgery::GenesisMarkerOnUserRegistration: {
        Transaction registration(Kit::userIdOf(QStringLiteral("carol")), ZirovaBlockchain::UserRegistration,
            QJsonObject { { QStringLiteral("username"), QStringLiteral("carol") },
                { QStringLiteral("publicKey"),
                    LedgerTestFixture::fixtureKeyPair(QStringLiteral("carol")).publicKey },
                { QStringLiteral("isZirovaNetAdmin"), true } });
        registration.signature = QStringLiteral("GENESIS_SELF_SIGNED");
        return registration;
    }
    // In this case and the next two the id is left alone. In the helpers here the id is computed
    // before the signature is put on, so replacing the signature leaves the signature as the thing
    // to refuse.
    case Forgery::EmptySignature:
        transaction.signature.clear();
        return transaction;
    case Forgery::EmptyObjectSignature:
        transaction.signature = QStringLiteral("{}");
        return transaction;
    case Forgery::NotJsonSignature:
        transaction.signature = QStringLiteral("c2lnbmF0dXJl");
        return transaction;
    case Forgery::RegistrationReplacingKnownKey: {
        // Bob re-registers alice's user id with his own key, signing with it.
        const QString bobKey = LedgerTestFixture::fixtureKeyPair(QStringLiteral("bob")).publicKey;
        // The signer is bob and the last argument puts alice's id in as the sender. The signature
        // matches the key inside the registration, so the refusal has to come from the key the
        // store already holds for alice.
        Transaction registration = Kit::signedTransaction(*m_crypto, QStringLiteral("bob"),
            ZirovaBlockchain::UserRegistration,
            QJsonObject { { QStringLiteral("username"), alice }, { QStringLiteral("publicKey"), bobKey } },
            Kit::userIdOf(alice));
        return registration;
    }
    case Forgery::SignatureReplayedUnderLaterTime:
        // The same signed data stored again an hour later: a new id for an old decision.
        transaction.timestamp = transaction.timestamp.addSecs(3600);
        return Kit::withFreshId(transaction);
    case Forgery::ProfileUpdateReplayedUnderLaterTime: {
        // An old status of alice's stored again an hour later, over a newer one.
        Transaction update = profileUpdate();
        // Only the transaction's own time changes; the updateTime inside the signed data keeps its
        // old value.
        update.timestamp = update.timestamp.addSecs(3600);
        return Kit::withFreshId(update);
    }
    case Forgery::SignedDataWithoutItsTime:
        // Genuinely signed, but over data that names no time: fit for any time at all.
        transaction.data.remove(QStringLiteral("timestamp"));
        // The time is removed first, then the id is renewed, then the signature is made. Signing
        // before the removal would make the signature fail by itself, and the missing time would
        // go untested.
        transaction = Kit::withFreshId(transaction);
        transaction.signature = Kit::signatureFor(
            *m_crypto, alice, ZirovaBlockchain::TransactionSigning::administrativeText(transaction));
        return transaction;
    }
    // The cases above cover the whole enum and each of them returns. A kind added without a case
    // would end up here and come back as a genuine membership, so refusesForgeriesWithoutWriting()
    // would fail on its first check of it.
    return transaction;
}

// The pooled column differs from the stored one in two rows: ValidateOnly and Trusted write to the
// table without putting the transaction in the pool.
void TestTransactionStore::originDecidesCheckingAndPooling_data()
{
    QTest::addColumn<BlockchainStorage::TransactionOrigin>("origin");
    QTest::addColumn<bool>("signedByAlice");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("pooled");

    QTest::newRow("validate and enqueue") << BlockchainStorage::ValidateAndEnqueue << true << true << true;
    QTest::newRow("validate only") << BlockchainStorage::ValidateOnly << true << true << false;
    // This row sends a transaction signed with the wrong key and expects it to be stored. With the
    // origin Trusted the signature is not checked, so whoever passes that origin answers for the
    // contents.
    QTest::newRow("trusted, unchecked") << BlockchainStorage::Trusted << false << true << false;
    QTest::newRow("enqueue refuses forged")
        << BlockchainStorage::ValidateAndEnqueue << false << false << false;
    QTest::newRow("validate-only refuses forged")
        << BlockchainStorage::ValidateOnly << false << false << false;
}

// When signedByAlice is false the transaction is the WrongSignerKey forgery, which has a matching
// id and well-formed data. The origin alone then decides whether it gets in.
void TestTransactionStore::originDecidesCheckingAndPooling()
{
    QFETCH(BlockchainStorage::TransactionOrigin, origin);
    QFETCH(bool, signedByAlice);
    QFETCH(bool, stored);
    QFETCH(bool, pooled);

    const Transaction transaction = signedByAlice
        ? Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1"))
        : forged(Forgery::WrongSignerKey);
    QSignalSpy storedSpy(m_store, &BlockchainStorage::transactionStored);
    QCOMPARE(m_store->storeTransaction(transaction, origin), stored);
    QCOMPARE(rowCount(transaction.transactionId), stored ? 1 : 0);
    QCOMPARE(storedSpy.count(), stored ? 1 : 0);
    QCOMPARE(isPooled(transaction.transactionId), pooled);
    if (stored) {
        // Comparing the whole JSON, signature included, shows a field that was lost or changed on
        // the way into the table or back.
        const Transaction readBack = m_store->getTransaction(transaction.transactionId);
        QCOMPARE(readBack.toJson(), transaction.toJson());
    }
}

void TestTransactionStore::storedSignalAllowsReadingBackFromTheSlot()
{
    // A directly connected slot that reads the store would deadlock on the database mutex if
    // the signal were emitted while it is held.
    const Transaction transaction = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1"));
    Transaction seenInSlot;
    // A direct connection runs the slot inside storeTransaction(), before that call returns.
    // seenInSlot is therefore filled by the time it is compared, without a pass of the event loop.
    connect(
        m_store, &BlockchainStorage::transactionStored, this,
        [&](const QString& id) { seenInSlot = m_store->getTransaction(id); }, Qt::DirectConnection);
    QVERIFY(m_store->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue));
    QCOMPARE(seenInSlot.transactionId, transaction.transactionId);
    QCOMPARE(seenInSlot.signature, transaction.signature);
}

void TestTransactionStore::acceptsGenuineForms_data()
{
    QTest::addColumn<int>("form");
    QTest::newRow("signed by a known sender") << 0;
    QTest::newRow("follow signed by its sender") << 1;
    QTest::newRow("registration of a new user with its own key") << 2;
    QTest::newRow("profile update signed by its user") << 3;
}

// The form number picks the builder; the final else is form 2, the registration of carol. She is
// unknown to the store, so her signature has to be checked against the key inside the registration
// itself.
void TestTransactionStore::acceptsGenuineForms()
{
    QFETCH(int, form);
    Transaction transaction;
    if (form == 0) {
        transaction = Kit::membership(*m_crypto, QStringLiteral("bob"), QStringLiteral("c9"));
    } else if (form == 1) {
        transaction
            = followOf(QStringLiteral("alice"), QStringLiteral("alice"), QStringLiteral("a short note"));
    } else if (form == 3) {
        transaction = profileUpdate();
    } else {
        const QString carol = QStringLiteral("carol");
        transaction = Kit::signedTransaction(*m_crypto, carol, ZirovaBlockchain::UserRegistration,
            QJsonObject { { QStringLiteral("username"), carol },
                { QStringLiteral("displayName"), QStringLiteral("Carol") },
                { QStringLiteral("publicKey"), LedgerTestFixture::fixtureKeyPair(carol).publicKey } },
            Kit::userIdOf(carol));
    }
    // validateTransaction() is asked on its own first, so a failure tells a refusal by the checks
    // from a failure to write.
    QVERIFY(m_store->validateTransaction(transaction));
    QVERIFY(m_store->storeTransaction(transaction, BlockchainStorage::ValidateOnly));
    QCOMPARE(rowCount(transaction.transactionId), 1);
}

void TestTransactionStore::refusesForgeriesWithoutWriting_data()
{
    QTest::addColumn<Forgery>("kind");
    QTest::newRow("tampered data, id recomputed") << Forgery::TamperedDataWithFreshId;
    QTest::newRow("tampered data, old id") << Forgery::TamperedDataKeepingId;
    QTest::newRow("signed with another user's key") << Forgery::WrongSignerKey;
    QTest::newRow("follow marker on a membership") << Forgery::FollowMarkerOnForeignType;
    QTest::newRow("follow with a marker and no signature") << Forgery::FollowWithMarkerOnly;
    QTest::newRow("follow in alice's name signed by bob") << Forgery::FollowSignedByAnotherUser;
    QTest::newRow("follow signature replayed under a later time") << Forgery::FollowReplayedUnderLaterTime;
    QTest::newRow("follow with oversized data") << Forgery::FollowWithOversizedData;
    QTest::newRow("genesis marker on a user registration") << Forgery::GenesisMarkerOnUserRegistration;
    QTest::newRow("empty signature") << Forgery::EmptySignature;
    QTest::newRow("empty signature object") << Forgery::EmptyObjectSignature;
    QTest::newRow("signature not JSON") << Forgery::NotJsonSignature;
    QTest::newRow("registration replacing a known key") << Forgery::RegistrationReplacingKnownKey;
    QTest::newRow("signature replayed under a later time") << Forgery::SignatureReplayedUnderLaterTime;
    QTest::newRow("signed data without its time") << Forgery::SignedDataWithoutItsTime;
    QTest::newRow("profile update replayed under a later time")
        << Forgery::ProfileUpdateReplayedUnderLaterTime;
}

// Runs one forgery through the plain check and through both origins that validate, then looks for
// traces: signals, a row, a pool entry, a changed key or a new identity.
void TestTransactionStore::refusesForgeriesWithoutWriting()
{
    QFETCH(Forgery, kind);
    const Transaction transaction = forged(kind);
    QSignalSpy errors(m_store, &BlockchainStorage::validationError);
    QSignalSpy storedSpy(m_store, &BlockchainStorage::transactionStored);
    const QString countIdentities = QStringLiteral("SELECT COUNT(*) FROM identities");
    const qint64 identities = Kit::scalar(*m_store, countIdentities);

    QVERIFY(!m_store->validateTransaction(transaction));
    QVERIFY(!m_store->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(!m_store->storeTransaction(transaction, BlockchainStorage::ValidateOnly));

    // Three refusals raise two errors in total: the store attempts report theirs, while
    // validateTransaction() answers by its return value. The first argument of the signal is the
    // transaction's id.
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.first().at(0).toString(), transaction.transactionId);
    QCOMPARE(storedSpy.count(), 0);
    QCOMPARE(rowCount(transaction.transactionId), 0);
    QVERIFY(!isPooled(transaction.transactionId));
    // Aimed at the forged registrations. Alice's key must still be her own after bob tried to
    // replace it, and the identity count must not have grown through carol's marker.
    QCOMPARE(QString::fromUtf8(m_store->getIdentity(Kit::userIdOf(QStringLiteral("alice"))).publicKey),
        LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")).publicKey);
    QCOMPARE(Kit::scalar(*m_store, countIdentities), identities);
}

void TestTransactionStore::unknownSignerWaitsForItsIdentity()
{
    const QString carol = QStringLiteral("carol");
    const Transaction genuine = Kit::membership(*m_crypto, carol, QStringLiteral("c1"));
    // Claims carol but is signed with bob's key: must stay out once carol's key is known.
    Transaction impostor = Kit::membership(*m_crypto, QStringLiteral("bob"), QStringLiteral("c2"));
    impostor.fromUserId = Kit::userIdOf(carol);
    // The id is renewed after the sender changes, so the impostor is not turned away for its id
    // and has to be judged by its signature once carol's key arrives.
    impostor = Kit::withFreshId(impostor);

    QSignalSpy storedSpy(m_store, &BlockchainStorage::transactionStored);
    // False does not mean lost here. The signature cannot be checked yet, so the transaction is
    // kept out of the table and waits in memory; registering carol below brings the genuine one in
    // without sending it again.
    QVERIFY(!m_store->storeTransaction(genuine, BlockchainStorage::ValidateOnly));
    QVERIFY(!m_store->storeTransaction(impostor, BlockchainStorage::ValidateOnly));
    QCOMPARE(rowCount(genuine.transactionId), 0);
    QCOMPARE(rowCount(impostor.transactionId), 0);

    QVERIFY(Kit::registerIdentity(*m_store, carol));
    // Storing what waited happens on a later pass of the event loop. QTRY_COMPARE runs the loop
    // until the row appears or its timeout ends, where a plain QCOMPARE would look too early.
    QTRY_COMPARE(rowCount(genuine.transactionId), 1);
    QVERIFY(storedSpy.contains(QVariantList { genuine.transactionId }));
    QCOMPARE(rowCount(impostor.transactionId), 0);
}

namespace {

// A membership whose data carries a note of the given length, signed by signer.
Transaction paddedMembership(ZirovaCrypto::CryptoManager& crypto, const QString& signer, qsizetype noteLength)
{
    // The padding letter takes one byte in UTF-8, so noteLength is also the number of bytes the
    // note adds to the transaction's JSON text. The other members come on top of that.
    return Kit::signedTransaction(crypto, signer, ZirovaBlockchain::CommunityMembership,
        QJsonObject { { QStringLiteral("communityId"), QStringLiteral("c1") },
            { QStringLiteral("userId"), Kit::userIdOf(signer) }, { QStringLiteral("role"), 1 },
            { QStringLiteral("note"), QString(noteLength, QLatin1Char('n')) } });
}

} // namespace

void TestTransactionStore::transactionSizeIsBounded_data()
{
    QTest::addColumn<qsizetype>("noteLength");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("well within the bound") << qsizetype(100 * 1024) << true;
    // The note by itself fills the allowed size, and the members around it push the text over. The
    // row stays just beyond the bound if the constant is changed.
    QTest::newRow("beyond the bound") << Transaction::MaximumTextBytes << false;
    QTest::newRow("ten megabytes") << qsizetype(10 * 1024 * 1024) << false;
}

void TestTransactionStore::transactionSizeIsBounded()
{
    QFETCH(qsizetype, noteLength);
    QFETCH(bool, accepted);
    const Transaction transaction = paddedMembership(*m_crypto, QStringLiteral("alice"), noteLength);
    // isValid() has to give the same answer as the store: the limit belongs to the transaction
    // itself and does not depend on who stores it.
    QCOMPARE(transaction.isValid(), accepted);
    QCOMPARE(m_store->storeTransaction(transaction, BlockchainStorage::ValidateOnly), accepted);
    QCOMPARE(rowCount(transaction.transactionId), accepted ? 1 : 0);
}

void TestTransactionStore::waitingTransactionsAreBoundedInBytes()
{
    // Each holds about 200 KB while it waits for carol's identity: far fewer fit in the
    // waiting room's bytes than in its count.
    const QString carol = QStringLiteral("carol");
    QList<Transaction> waiting;
    // One hundred notes of 200 * 1024 = 204,800 bytes come to about 20 MB for a single unknown
    // signer. Each call returns false because the transaction is parked or dropped, not stored.
    for (int index = 0; index < 100; ++index) {
        waiting.append(paddedMembership(*m_crypto, carol, 200 * 1024));
        QVERIFY(!m_store->storeTransaction(waiting.last(), BlockchainStorage::ValidateOnly));
    }
    QVERIFY(Kit::registerIdentity(*m_store, carol));
    // Waits for the newest, the one with the best claim to have been kept. Waiting for the first
    // would time out, since that one is expected to be gone.
    QTRY_COMPARE(rowCount(waiting.last().transactionId), 1);
    // The oldest made room for the newer ones.
    QCOMPARE(rowCount(waiting.first().transactionId), 0);
    int stored = 0;
    for (const Transaction& transaction : std::as_const(waiting)) {
        stored += int(rowCount(transaction.transactionId));
    }
    // Fewer than 90 stored means that more than ten were pushed out. A room limited by count alone
    // would have kept the full hundred.
    QVERIFY2(stored < 90, qPrintable(QStringLiteral("%1 of 100 kept").arg(stored)));
}

// A peer that makes up signers fills only its own share of the waiting room: what an honest
// peer sent before its signer's registration arrived is still there when it does.
void TestTransactionStore::floodOfUnknownSignersLeavesOtherPeersWaiting()
{
    // Used as a progress counter: a transaction that has to wait for its signer raises one
    // validationError when it is processed, so the count tells how many messages the store has
    // worked through.
    QSignalSpy waitingSpy(m_store, &BlockchainStorage::validationError);
    const auto deliver = [this](const QString& peer, const Transaction& transaction) {
        m_store->onTransactionReceived(peer,
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), transaction.toJson() } });
    };
    const Transaction early = Kit::membership(*m_crypto, QStringLiteral("carol"), QStringLiteral("c1"));
    deliver(QStringLiteral("honest-peer"), early);
    QTRY_COMPARE(waitingSpy.count(), 1);
    // About 20 MB from one connection, more than the whole room holds, in slices the
    // connection's share of the incoming queue lets through.
    QList<Transaction> flood;
    for (int index = 0; index < 100; ++index) {
        flood.append(paddedMembership(*m_crypto, QStringLiteral("erin"), 200 * 1024));
        deliver(QStringLiteral("flooding-peer"), flood.last());
        // Pauses after every 20 messages, about 4 MB, to let the store empty the queue. The
        // expected count is index + 2: at index 19, 20 flood messages and the early one make 21.
        // Without the pauses the queue's own limit would drop messages and the waiting room would
        // not be put to the test.
        if (index % 20 == 19) {
            QTRY_COMPARE(waitingSpy.count(), index + 2);
        }
    }
    // Carol is registered while the flooding peer's transactions are still waiting, so the early
    // one has to have survived beside them.
    QVERIFY(Kit::registerIdentity(*m_store, QStringLiteral("carol")));
    QTRY_COMPARE(rowCount(early.transactionId), 1);
    // The flooding peer kept only its newest, a quarter of the room at most.
    QVERIFY(Kit::registerIdentity(*m_store, QStringLiteral("erin")));
    QTRY_COMPARE(rowCount(flood.last().transactionId), 1);
    int kept = 0;
    for (const Transaction& transaction : std::as_const(flood)) {
        kept += int(rowCount(transaction.transactionId));
    }
    // At most 25 of the 100 may remain, about 5 MB of the 20 MB sent. The newest is checked first,
    // so keeping none at all would not pass.
    QVERIFY2(kept <= 25, qPrintable(QStringLiteral("%1 of 100 kept").arg(kept)));
}

namespace {

// The heap memory the process has in use, on every thread.
qint64 heapBytesInUse()
{
    // glibc counts large blocks that it maps separately in hblkhd and the rest in uordblks, so
    // both are needed. The fields of mallinfo2() are size_t and do not wrap on a large heap as the
    // int fields of mallinfo() would.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

// A transaction message as the network hands it over: read from the text the peer sent, so the
// store's copy shares nothing with the test's.
QJsonObject receivedMessage(const QByteArray& transactionText)
{
    return QJsonDocument::fromJson("{\"type\":\"transaction\",\"transaction\":" + transactionText + "}").object();
}

// A flood of 1,100 made-up signers' transactions of 16 KiB, more than the whole waiting room
// holds in count and in bytes, sent by one peer.
constexpr int FloodMessages = 1100;

// Builds a transaction that could be genuine but for its signature, which is passed in and not
// made for it. The store cannot tell before it knows the signer's key, so it has to let the
// transaction wait.
QByteArray madeUpSignersTransaction(int index, const QString& signature)
{
    // Gives each index a signer of its own, as 16 hexadecimal digits: index 10 becomes
    // f00000000000000a. The high first digit keeps the number at 16 digits, so the field width
    // adds no padding.
    const QString stranger = QStringLiteral("%1").arg(0xf000000000000000ULL + quint64(index), 16, 16);
    Transaction transaction(stranger, ZirovaBlockchain::CommunityMembership,
        QJsonObject { { QStringLiteral("communityId"), QStringLiteral("c1") }, { QStringLiteral("userId"), stranger },
            { QStringLiteral("role"), 1 }, { QStringLiteral("note"), QString(16 * 1024, QLatin1Char('n')) } });
    // The time goes into the data before the id is computed, because the id covers the data. The
    // signature comes last and leaves the id as it is.
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    transaction.signature = signature;
    return transaction.toCompactJson();
}

} // namespace

void TestTransactionStore::earlyTransactionOutlastsAnotherPeersFlood_data()
{
    QTest::addColumn<int>("registeredAfter"); // flood messages taken in before the registration
    // With 1100 messages, this row registers carol just before index 1000 is sent. In the other
    // row the value equals FloodMessages, which the loop index does not reach, so the registration
    // after the loop applies.
    QTest::newRow("registered during the flood") << FloodMessages - 100;
    QTest::newRow("registered after the flood") << FloodMessages;
}

// What an honest peer sent before its signer's registration is stored once the registration
// comes, during another peer's flood of made-up signers or after it; and the flooding peer
// holds no more of the node's memory than its share of the waiting room, counted by what its
// transactions really take, not by a nominal size.
void TestTransactionStore::earlyTransactionOutlastsAnotherPeersFlood()
{
    QFETCH(int, registeredAfter);
    // One signature serves the whole flood. It is bob's, over unrelated text, so it has the right
    // shape without belonging to any of these transactions.
    const QString signature = Kit::signatureFor(*m_crypto, QStringLiteral("bob"), QStringLiteral("made up"));
    const QString carol = QStringLiteral("carol");
    const Transaction early = Kit::membership(*m_crypto, carol, QStringLiteral("c1"));
    QSignalSpy waitingSpy(m_store, &BlockchainStorage::validationError);
    m_store->onTransactionReceived(QStringLiteral("honest-peer"), receivedMessage(early.toCompactJson()));
    // The early transaction has to be waiting before the flood starts; otherwise the test would
    // not show that it outlasts what comes later.
    QTRY_COMPARE(waitingSpy.count(), 1);

    for (int index = 0; index < FloodMessages; ++index) {
        if (index == registeredAfter) {
            QVERIFY(Kit::registerIdentity(*m_store, carol));
        }
        m_store->onTransactionReceived(
            QStringLiteral("flooding-peer"), receivedMessage(madeUpSignersTransaction(index, signature)));
        // A slice is 100 messages of a little over 16 KiB, about 1.6 MB. The count is again index
        // + 2, so index 99 waits for 101 errors. Storing carol's transaction in the middle of the
        // flood adds no error, so the sum still holds afterwards.
        if (index % 100 == 99) {
            // In slices, each within the connection's share of the queue of transactions to store.
            QTRY_COMPARE(waitingSpy.count(), index + 2);
        }
    }
    if (registeredAfter >= FloodMessages) {
        QVERIFY(Kit::registerIdentity(*m_store, carol));
    }
    // Has to come before the measurement: the early transaction must have left the waiting room,
    // or its memory would be counted as the flooding peer's.
    QTRY_COMPARE(rowCount(early.transactionId), 1);
    // What the flood still holds is what goes once its waiting transactions expire.
    const qint64 inUseWithFlood = heapBytesInUse();
    // The current time is passed in a whole lifetime ahead, so what is still waiting has reached
    // its age limit and is released without any real waiting.
    m_store->expireParkedTransactions(
        QDateTime::currentMSecsSinceEpoch() + BlockchainStorage::ParkedTransactionLifetimeMs);
    const qint64 held = inUseWithFlood - heapBytesInUse();
    // Something must have been freed, or the measurement would prove nothing. The upper limit is
    // the peer's share plus a sixteenth of it, 6.25 percent, as allowance for memory around the
    // transactions that the share does not count.
    QVERIFY2(held > 0 && held <= WaitingTransactions::PeerBytes + WaitingTransactions::PeerBytes / 16,
        qPrintable(QStringLiteral("the flooding peer's transactions hold %1 bytes").arg(held)));
}

void TestTransactionStore::waitingTransactionsExpire_data()
{
    QTest::addColumn<qint64>("waitedMs");
    QTest::addColumn<bool>("storedOnceKnown");
    // The two rows lie on either side of the lifetime: a minute short of it and a second past it.
    // The minute leaves room for the time the test itself takes.
    QTest::newRow("within its time") << BlockchainStorage::ParkedTransactionLifetimeMs - 60000 << true;
    QTest::newRow("past its time") << BlockchainStorage::ParkedTransactionLifetimeMs + 1000 << false;
}

// Made-up signers never register: what waits for them goes once its time is up.
void TestTransactionStore::waitingTransactionsExpire()
{
    QFETCH(qint64, waitedMs);
    QFETCH(bool, storedOnceKnown);
    const QString carol = QStringLiteral("carol");
    const Transaction waiting = Kit::membership(*m_crypto, carol, QStringLiteral("c1"));
    QVERIFY(!m_store->storeTransaction(waiting, BlockchainStorage::ValidateOnly));

    // Expiry goes by the time handed in, so hours or seconds of waiting take no longer than the
    // call. The registration follows, since it is what would bring a surviving transaction into
    // the table.
    m_store->expireParkedTransactions(QDateTime::currentMSecsSinceEpoch() + waitedMs);
    QVERIFY(Kit::registerIdentity(*m_store, carol));
    if (storedOnceKnown) {
        QTRY_COMPARE(rowCount(waiting.transactionId), 1);
    } else {
        // A row that must not appear cannot be waited for: QTRY_COMPARE with 0 would succeed on
        // its first look. Running the event loop for 50 ms gives a wrongly kept transaction the
        // chance to be stored.
        QTest::qWait(50);
        QCOMPARE(rowCount(waiting.transactionId), 0);
    }
}

// Transactions peers send wait for the next pass of the event loop; in that time peers could
// send thousands of the largest allowed. What waits is bounded in bytes, in total and for each
// connection, so one peer's flood leaves room for the others.
void TestTransactionStore::peerTransactionsAwaitingStorageAreBoundedInBytes_data()
{
    QTest::addColumn<int>("peers");
    QTest::addColumn<int>("mostStored");
    // About 200 KB each: a connection's 8 MiB holds some 40 of them, all connections' 32 MiB some 160.
    QTest::newRow("one connection") << 1 << 45;
    // Five connections of 8 MiB each would come to 40 MiB, so here the common limit of 32 MiB
    // takes effect first. Both expected maxima lie a little above the calculated 40 and 160.
    QTest::newRow("five connections") << 5 << 170;
}

void TestTransactionStore::peerTransactionsAwaitingStorageAreBoundedInBytes()
{
    QFETCH(int, peers);
    QFETCH(int, mostStored);
    QList<Transaction> large;
    // Each connection gets 50 transactions, about 10 MB against its share of 8 MiB, so even a
    // single connection sends more than it may leave waiting.
    for (int index = 0; index < 50 * peers; ++index) {
        large.append(paddedMembership(*m_crypto, QStringLiteral("alice"), 200 * 1024));
    }
    // The event loop does not run inside this loop, so the messages pile up as the test needs.
    // They go round the connections in turn; the first one sent finds the queue empty and is sure
    // of its place.
    for (int index = 0; index < large.size(); ++index) {
        m_store->onTransactionReceived(QStringLiteral("peer-%1").arg(index % peers),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), large.at(index).toJson() } });
    }
    // What was taken in fits one pass, which stores it all at once: with the first row there,
    // so is every other.
    QTRY_VERIFY_WITH_TIMEOUT(rowCount(large.first().transactionId) == 1, 30000);
    int stored = 0;
    for (const Transaction& transaction : std::as_const(large)) {
        stored += int(rowCount(transaction.transactionId));
    }
    // The lower limit matters as much as the upper one: a store that took in almost nothing would
    // also stay under the maximum.
    QVERIFY2(stored >= 30 && stored <= mostStored, qPrintable(QString::number(stored)));
    // Once taken in, there is room again.
    const Transaction later = Kit::membership(*m_crypto, QStringLiteral("bob"), QStringLiteral("c-later"));
    // Sent by peer-0, one of the connections that overran its share. It gets in because the share
    // counts what is waiting now, not what was sent before.
    m_store->onTransactionReceived(QStringLiteral("peer-0"),
        QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
            { QStringLiteral("transaction"), later.toJson() } });
    QTRY_COMPARE(rowCount(later.transactionId), 1);
}

void TestTransactionStore::sameIdIsStoredOnceAndAttachedToOneBlock()
{
    const Transaction transaction = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1"));
    // Despite its name the query does not return the hash: it gives 1 while the row belongs to no
    // block and 0 once it does.
    const QString blockHashQuery = QStringLiteral("SELECT block_hash IS NULL FROM transactions WHERE id = ?");
    QSignalSpy storedSpy(m_store, &BlockchainStorage::transactionStored);

    QVERIFY(m_store->storeTransaction(transaction, BlockchainStorage::ValidateOnly));
    // Storing a known id again succeeds but changes nothing, so a caller may repeat a store. One
    // signal for the two calls shows that the repeat is not announced.
    QVERIFY(m_store->storeTransaction(transaction, BlockchainStorage::ValidateOnly));
    QCOMPARE(storedSpy.count(), 1);
    QCOMPARE(Kit::scalar(*m_store, blockHashQuery, { transaction.transactionId }), 1);

    QVERIFY(
        m_store->storeTransaction(transaction, BlockchainStorage::Trusted, QStringLiteral("first-block")));
    QVERIFY(
        m_store->storeTransaction(transaction, BlockchainStorage::Trusted, QStringLiteral("second-block")));
    // The two calls with a block hash both return true yet add one signal between them, making two
    // in total. The row keeps the first block; a later one does not take the transaction over.
    QCOMPARE(storedSpy.count(), 2);
    QCOMPARE(
        Kit::scalar(*m_store,
            QStringLiteral("SELECT COUNT(*) FROM transactions WHERE id = ? AND block_hash = 'first-block'"),
            { transaction.transactionId }),
        1);
    QCOMPARE(rowCount(transaction.transactionId), 1);
}

void TestTransactionStore::peerTransactionsInBothFormsAreStored()
{
    const Transaction nested = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1"));
    const Transaction flat = Kit::membership(*m_crypto, QStringLiteral("bob"), QStringLiteral("c1"));
    // In the flat form the transaction's members lie beside "type" in the message itself, where
    // the nested form keeps them under "transaction".
    QJsonObject flatMessage = m_store->transactionToJson(flat);
    flatMessage.insert(QStringLiteral("type"), QStringLiteral("transaction"));

    m_store->onTransactionReceived(QStringLiteral("peer"),
        QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
            { QStringLiteral("transaction"), nested.toJson() } });
    m_store->onTransactionReceived(QStringLiteral("peer"), flatMessage);
    // Peer transactions are stored together on the next pass of the event loop.
    QTRY_COMPARE(rowCount(nested.transactionId), 1);
    // A plain comparison is enough: both messages were queued before the event loop ran, so they
    // are stored in the same pass as the row just waited for.
    QCOMPARE(rowCount(flat.transactionId), 1);
    // Without a validator key the node stores what peers send but does not pool it.
    QVERIFY(!isPooled(nested.transactionId));
}

void TestTransactionStore::floodOfPeerTransactionsKeepsOnlyGenuineOnes()
{
    // A node with a validator key pools what peers send, so it reaches a block.
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    QList<Transaction> genuine;
    for (int index = 0; index < 40; ++index) {
        genuine.append(Kit::membership(*m_crypto, index % 2 ? QStringLiteral("alice") : QStringLiteral("bob"),
            QStringLiteral("c%1").arg(index)));
    }
    const Transaction forgedOne = forged(Forgery::WrongSignerKey);
    const Transaction fromStranger
        = Kit::membership(*m_crypto, QStringLiteral("carol"), QStringLiteral("c1"));
    QList<Transaction> flood = genuine;
    // The forged one goes in at position 7 and carol's at 20, amid genuine ones. With the repeat
    // at the end 43 messages are sent, of which 40 are to be stored.
    flood.insert(7, forgedOne);
    flood.insert(20, fromStranger);
    flood.append(genuine.first()); // a repeat

    QSignalSpy storedSpy(m_store, &BlockchainStorage::transactionStored);
    for (const Transaction& transaction : std::as_const(flood)) {
        m_store->onTransactionReceived(QStringLiteral("peer"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), transaction.toJson() } });
    }
    // Forty signals, not 41: the repeated transaction is not announced twice. Carol's is not among
    // them either, as it waits for her identity.
    QTRY_COMPARE(storedSpy.count(), genuine.size());
    for (const Transaction& transaction : std::as_const(genuine)) {
        QCOMPARE(rowCount(transaction.transactionId), 1);
        QVERIFY(isPooled(transaction.transactionId));
    }
    QCOMPARE(rowCount(forgedOne.transactionId), 0);
    QCOMPARE(rowCount(fromStranger.transactionId), 0);
    QVERIFY(!isPooled(forgedOne.transactionId));

    // Carol's transaction was put aside, not refused, even though it came in the middle of a
    // batch. Registering her brings it in, while the forged one is gone for good.
    QVERIFY(Kit::registerIdentity(*m_store, QStringLiteral("carol")));
    QTRY_COMPARE(rowCount(fromStranger.transactionId), 1);
}

void TestTransactionStore::peerBatchStoresEachGenuineRowAsItself()
{
    // Refused ones amid the genuine: each genuine row must hold its own record, not a
    // neighbour's.
    QList<Transaction> genuine;
    for (int index = 0; index < 6; ++index) {
        genuine.append(Kit::membership(*m_crypto, index % 2 ? QStringLiteral("alice") : QStringLiteral("bob"),
            QStringLiteral("g%1").arg(index)));
    }
    const Transaction malformed = forged(Forgery::TamperedDataKeepingId);
    const Transaction forgedOne = forged(Forgery::WrongSignerKey);
    QList<Transaction> batch = genuine;
    // The second position is counted after the first insertion. The order becomes g0, malformed,
    // g1, g2, forged, g3, g4, g5, so a result matched to the wrong position would show up in the
    // rows that follow.
    batch.insert(1, malformed);
    batch.insert(4, forgedOne);
    for (const Transaction& transaction : std::as_const(batch)) {
        m_store->onTransactionReceived(QStringLiteral("peer"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), transaction.toJson() } });
    }
    // Rows are written while later signatures are still being checked; none is announced
    // before the batch is committed, as other connections would not find it yet.
    int announced = 0;
    int uncommittedWhenAnnounced = 0;
    // The slot runs during the announcement, as sender and receiver are on the same thread, and
    // looks the row up at that moment. Looking after the batch had finished could not tell an
    // early announcement from a timely one.
    connect(m_store, &BlockchainStorage::transactionStored, this,
        [this, &announced, &uncommittedWhenAnnounced](const QString& id) {
            ++announced;
            uncommittedWhenAnnounced += rowCount(id) == 1 ? 0 : 1;
        });
    // Delivers the queued work at once on this thread, so the batch is finished when the call
    // returns and the checks below need no waiting.
    QCoreApplication::sendPostedEvents();
    for (const Transaction& transaction : std::as_const(genuine)) {
        QCOMPARE(m_store->getTransaction(transaction.transactionId).toJson(), transaction.toJson());
    }
    QCOMPARE(rowCount(malformed.transactionId), 0);
    QCOMPARE(rowCount(forgedOne.transactionId), 0);
    QCOMPARE(announced, genuine.size());
    QCOMPARE(uncommittedWhenAnnounced, 0);
}

// A node that cuts blocks admits what peers send by the rights the ledger gives. A batch that
// may change rights is admitted by the committed ledger alone, never by its own rows written
// a moment before.
void TestTransactionStore::peerBatchIsAdmittedAgainstCommittedRights()
{
    // The grant below is signed by the founder, whose identity and rights have to be in the ledger
    // before it arrives.
    QVERIFY(LedgerTestFixture::seedFixtureFounder(m_store));
    m_store->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")));
    const QString alice = Kit::userIdOf(QStringLiteral("alice"));
    BlockchainStorage* store = m_store;
    // A rights check returns the reason for refusing, and an empty text admits. This one refuses
    // what alice sends until the ledger lists her as an administrator, which makes its answer
    // depend on the grant being committed.
    m_store->setRightsCheck(this, [store, alice](const Transaction& transaction) {
        return transaction.fromUserId == alice && !store->isLedgerAdministrator(alice)
            ? QStringLiteral("not an administrator")
            : QString();
    });
    const Transaction grant = Kit::signedTransaction(*m_crypto, QStringLiteral("founder_test"),
        ZirovaBlockchain::UserUpdate,
        QJsonObject { { QStringLiteral("action"), QStringLiteral("edit") },
            { QStringLiteral("adminId"), LedgerTestFixture::fixtureFounderUserId() },
            { QStringLiteral("reason"), QStringLiteral("trusted") },
            { QStringLiteral("updatedFields"), QJsonObject { { QStringLiteral("isZirovaNetAdmin"), true } } } },
        alice);
    const Transaction sameBatch = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1"));
    const Transaction nextBatch = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c2"));
    const auto send = [this](const Transaction& transaction) {
        m_store->onTransactionReceived(QStringLiteral("peer"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), transaction.toJson() } });
    };
    // Both are queued before the event loop runs, so they form one batch with the grant ahead of
    // alice's membership. If the check saw rows of its own batch, the membership would be
    // admitted.
    send(grant);
    send(sameBatch);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rowCount(grant.transactionId), 1);
    QVERIFY(m_store->isLedgerAdministrator(alice));
    QCOMPARE(rowCount(sameBatch.transactionId), 0);
    QVERIFY(!isPooled(sameBatch.transactionId));

    // The same kind of transaction, sent after the grant is committed, is stored and pooled. This
    // shows that the earlier one failed on its place in the batch and not on its contents.
    send(nextBatch);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rowCount(nextBatch.transactionId), 1);
    QVERIFY(isPooled(nextBatch.transactionId));
}

// A node without a validator key keeps what it stores without a block, a peer's or its own,
// only when the rights checks admit it, and says why it refused. Every owner's check is asked.
void TestTransactionStore::aNodeThatCutsNoBlocksKeepsOnlyWhatRightsAdmit()
{
    QVERIFY(LedgerTestFixture::seedFixtureFounder(m_store));
    // A precondition of the test: with a validator key the node would cut blocks, and the
    // transactions would take the other path.
    QVERIFY(!m_store->hasLocalValidatorKeyPair());
    const QString alice = Kit::userIdOf(QStringLiteral("alice"));
    const QString bob = Kit::userIdOf(QStringLiteral("bob"));
    // A second owner, since setRightsCheck() keeps one check for each owner: the second call adds
    // to the first one and does not replace it.
    QObject otherOwner;
    m_store->setRightsCheck(this, [alice](const Transaction& transaction) {
        return transaction.fromUserId == alice ? QStringLiteral("Alice holds no right here.") : QString();
    });
    m_store->setRightsCheck(&otherOwner, [bob](const Transaction& transaction) {
        return transaction.data.value(QStringLiteral("communityId")).toString() == QLatin1String("closed")
                && transaction.fromUserId == bob
            ? QStringLiteral("Bob may not write to closed.")
            : QString();
    });
    QSignalSpy refusals(m_store, &BlockchainStorage::validationError);
    const Transaction byAlice = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1"));
    const Transaction byBobClosed = Kit::membership(*m_crypto, QStringLiteral("bob"), QStringLiteral("closed"));
    const Transaction byBob = Kit::membership(*m_crypto, QStringLiteral("bob"), QStringLiteral("c1"));
    // The first is refused by one owner's check, the second by the other's, and the third passes
    // both.
    for (const Transaction& transaction : { byAlice, byBobClosed, byBob }) {
        m_store->onTransactionReceived(QStringLiteral("peer"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), transaction.toJson() } });
    }
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rowCount(byAlice.transactionId), 0);
    QCOMPARE(rowCount(byBobClosed.transactionId), 0);
    QCOMPARE(rowCount(byBob.transactionId), 1);
    QStringList reasons;
    for (const QList<QVariant>& refusal : std::as_const(refusals)) {
        // The second argument of the signal is the reason, in the words the rights check returned.
        // The reasons are expected in the order the transactions were sent.
        reasons.append(refusal.at(1).toString());
    }
    QCOMPARE(reasons, QStringList({ "Alice holds no right here.", "Bob may not write to closed." }));

    // Stored one at a time, unpooled, the same.
    const Transaction again = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c2"));
    QVERIFY(!m_store->storeTransaction(again, BlockchainStorage::ValidateOnly));
    QCOMPARE(rowCount(again.transactionId), 0);
    // An owner that removes its check admits again.
    m_store->setRightsCheck(this, {});
    QVERIFY(m_store->storeTransaction(again, BlockchainStorage::ValidateOnly));
    QCOMPARE(rowCount(again.transactionId), 1);
}

void TestTransactionStore::malformedPeerMessagesChangeNothing_data()
{
    QTest::addColumn<QJsonObject>("message");
    const QString type = QStringLiteral("type");
    const QString transaction = QStringLiteral("transaction");
    const QJsonObject genuine
        = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1")).toJson();
    // These objects start from a genuine, signed transaction and spoil chosen members, so the rest
    // of the message gives no other reason to refuse it.
    QJsonObject wrongTypes = genuine;
    wrongTypes.insert(QStringLiteral("data"), QStringLiteral("not an object"));
    wrongTypes.insert(QStringLiteral("timestamp"), QJsonObject { { QStringLiteral("nested"), true } });
    QJsonObject hugeNumbers = genuine;
    // 1e300 lies far outside the range of the C++ integer types, so a reader has to check it
    // before converting.
    hugeNumbers.insert(QStringLiteral("transactionType"), 1e300);
    hugeNumbers.insert(QStringLiteral("timestamp"), -1e300);
    QJsonObject arrayId = genuine;
    arrayId.insert(QStringLiteral("transactionId"), QJsonArray { 1, 2, 3 });
    // Each would change nothing of the id or signature: only a strict reader refuses them.
    QJsonObject textUrgent = genuine;
    textUrgent.insert(QStringLiteral("urgent"), QStringLiteral("yes"));
    QJsonObject nullRecipient = genuine;
    nullRecipient.insert(QStringLiteral("toUserId"), QJsonValue::Null);
    QJsonObject deep;
    // Each level holds the one below it twice, once directly and once in an array. Qt shares the
    // copies, so 200 levels are cheap to build, but a reader that followed every branch would
    // never come to an end.
    for (int level = 0; level < 200; ++level) {
        deep = QJsonObject { { transaction, deep }, { QStringLiteral("data"), QJsonArray { deep } } };
    }

    QTest::newRow("empty") << QJsonObject();
    QTest::newRow("type only") << QJsonObject { { type, transaction } };
    QTest::newRow("transaction is a number") << QJsonObject { { type, transaction }, { transaction, 5 } };
    QTest::newRow("transaction is an array")
        << QJsonObject { { type, transaction }, { transaction, QJsonArray { 1 } } };
    QTest::newRow("transaction is empty")
        << QJsonObject { { type, transaction }, { transaction, QJsonObject() } };
    QTest::newRow("empty id") << QJsonObject { { type, transaction },
        { transaction, QJsonObject { { QStringLiteral("transactionId"), "" } } } };
    QTest::newRow("members of the wrong kind")
        << QJsonObject { { type, transaction }, { transaction, wrongTypes } };
    QTest::newRow("huge numbers") << QJsonObject { { type, transaction }, { transaction, hugeNumbers } };
    QTest::newRow("array as id") << QJsonObject { { type, transaction }, { transaction, arrayId } };
    QTest::newRow("urgent as text") << QJsonObject { { type, transaction }, { transaction, textUrgent } };
    QTest::newRow("null recipient") << QJsonObject { { type, transaction }, { transaction, nullRecipient } };
    QTest::newRow("deeply nested garbage") << deep;
}

void TestTransactionStore::malformedPeerMessagesChangeNothing()
{
    QFETCH(QJsonObject, message);
    const QString countAll = QStringLiteral("SELECT COUNT(*) FROM transactions");
    // Compares with the counts taken before instead of with zero, so rows left by the preparation
    // in init() do not matter.
    const qint64 before = Kit::scalar(*m_store, countAll);
    const qsizetype pooledBefore = m_store->getPendingTransactions(1000).size();
    m_store->onTransactionReceived(QStringLiteral("peer"), message);
    // Runs what the message may have queued before counting. Without this the test would pass
    // simply because nothing had been processed yet.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(Kit::scalar(*m_store, countAll), before);
    QCOMPARE(m_store->getPendingTransactions(1000).size(), pooledBefore);
}

void TestTransactionStore::queriesSkipCorruptRows()
{
    const Transaction first = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1"));
    const Transaction second = Kit::membership(*m_crypto, QStringLiteral("bob"), QStringLiteral("c1"));
    QVERIFY(m_store->storeTransaction(first, BlockchainStorage::ValidateOnly));
    QVERIFY(m_store->storeTransaction(second, BlockchainStorage::ValidateOnly));
    // Written with SQL, around the store's checks, since storeTransaction() would not let such
    // rows in. The data of this one cannot be parsed as JSON at all.
    QVERIFY(Kit::execute(*m_store,
        QStringLiteral("INSERT INTO transactions (id, type, timestamp, user_id, data, "
                       "signature) VALUES ('broken', 11, 1, 'a1a1a1a1a1a1a1a1', "
                       "'{not json', 'x')")));
    // JSON, but not a whole transaction.
    QVERIFY(Kit::execute(*m_store,
        QStringLiteral("INSERT INTO transactions (id, type, timestamp, user_id, data, "
                       "signature) VALUES ('partial', 11, 1, 'a1a1a1a1a1a1a1a1', "
                       "'{\"transactionId\":\"partial\",\"fromUserId\":\"a1a1a1a1a1a1a1a1\"}', 'x')")));

    // The damaged rows must neither end the query early nor turn up as empty entries. The two good
    // ones come back in the order they were stored.
    const QList<Transaction> byType = m_store->getTransactionsByType(ZirovaBlockchain::CommunityMembership);
    QCOMPARE(byType.size(), 2);
    QCOMPARE(byType.at(0).transactionId, first.transactionId);
    QCOMPARE(byType.at(1).transactionId, second.transactionId);

    const QList<Transaction> forAlice
        = m_store->getTransactionsForUser(Kit::userIdOf(QStringLiteral("alice")));
    QCOMPARE(forAlice.size(), 1);
    QCOMPARE(forAlice.at(0).transactionId, first.transactionId);
    // A row that cannot be read gives the same answer as an unknown id: a transaction whose id is
    // empty. Callers can therefore test the id to see whether they got something.
    QCOMPARE(m_store->getTransaction(QStringLiteral("broken")).transactionId, QString());
    QCOMPARE(m_store->getTransaction(QStringLiteral("partial")).transactionId, QString());
    // An empty user id selects nobody; it is not taken as a request for everyone's transactions.
    QVERIFY(m_store->getTransactionsForUser(QString()).isEmpty());
}

void TestTransactionStore::typeQueryAnswersOnAWorkerThread()
{
    // The administration console reads transactions by type from thread-pool tasks.
    const Transaction stored = Kit::membership(*m_crypto, QStringLiteral("alice"), QStringLiteral("c1"));
    QVERIFY(m_store->storeTransaction(stored, BlockchainStorage::ValidateOnly));
    QList<Transaction> fromWorker;
    std::thread worker(
        [&] { fromWorker = m_store->getTransactionsByType(ZirovaBlockchain::CommunityMembership); });
    // Joining before the result is read makes it safe to fill the list without a lock. The main
    // thread is blocked here, so a query that needed its event loop to answer would hang.
    worker.join();
    QCOMPARE(fromWorker.size(), 1);
    QCOMPARE(fromWorker.first().toJson(), stored.toJson());
}

ZIROVA_TEST_GUILESS_MAIN(TestTransactionStore)
#include "tst_transactionstore.moc"
