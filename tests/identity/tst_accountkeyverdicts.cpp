// Two ledgers given the same blocks give every block the same verdict and end with the same
// identity rows, whatever else each holds: a validator entry one of them heard of (in any
// state, before or after a key replacement), or a replacement waiting in one's pool that
// lapsed before the other heard of it. Which key signs for an account, and whether a
// replacement counts, comes from the blocks alone.

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledger/validator.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "testchainbuilder.h"
#include "fixtureaccounts.h"
#include "zirovatest.h"

#include <QSignalSpy>

#include <memory>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

const QString Carol = ZirovaTest::fixtureUserId(QStringLiteral("carol"));
const QString Dave = ZirovaTest::fixtureUserId(QStringLiteral("dave"));
const QString Token = QStringLiteral("RESET-ABCD-EFGH-JKLM");

QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

// Two fresh ledgers of one network, and the blocks both are offered.
class LedgerPair
{
public:
    LedgerPair()
    {
        // The first ledger's node has a network, so that what it passes on can be seen.
        for (BlockchainStorage*& store : m_stores) {
            store = m_ledgers.createInitializedStore(QStringLiteral("ledger%1").arg(&store - m_stores),
                store == m_stores[0] ? &m_network : nullptr, &m_crypto);
            if (store && !LedgerTestFixture::seedFixtureFounder(store)) {
                store = nullptr;
            }
        }
        m_blockTime = Clock::system().nowUtc();
    }

    bool ready() const { return m_stores[0] && m_stores[1] && m_stores[0]->getLatestBlockHash() == m_stores[1]->getLatestBlockHash(); }
    BlockchainStorage* a() const { return m_stores[0]; }
    BlockchainStorage* b() const { return m_stores[1]; }
    const RecordingLedgerNetwork& networkOfA() const { return m_network; }

    // The next block after the ledgers' common head, made by signerId with the fixture key
    // keyName, dated secondsLater after the last block made here.
    struct Verdicts
    {
        bool a = false;
        bool b = false;
    };
    Verdicts offer(const QList<Transaction>& transactions, const QString& signerId, const QString& keyName,
        int secondsLater = 5)
    {
        m_blockTime = m_blockTime.addSecs(secondsLater);
        ZirovaBlockchain::BlockHeader header;
        header.blockNumber = m_height + 1;
        header.previousHash = m_headHash.isEmpty() ? a()->getLatestBlockHash() : m_headHash;
        header.timestamp = m_blockTime;
        ZirovaBlock block(header, transactions);
        TestChainBuilder(signerId, LedgerTestFixture::fixtureKeyPair(keyName)).sealBlock(&block);
        Verdicts verdicts;
        for (BlockchainStorage* store : m_stores) {
            auto* copy = new ZirovaBlock(block.header(), block.transactions(), store);
            copy->restoreFinalizedState(block.hash());
            (store == a() ? verdicts.a : verdicts.b) = store->storeBlock(copy, false, false);
        }
        // The chain goes on from a block at least one of them took; the test compares anyway.
        if (verdicts.a || verdicts.b) {
            m_height = header.blockNumber;
            m_headHash = block.hash();
        }
        return verdicts;
    }

    QDateTime lastBlockTime() const { return m_blockTime; }

private:
    ZirovaCrypto::CryptoManager m_crypto;
    RecordingLedgerNetwork m_network;
    LedgerTestFixture m_ledgers;
    BlockchainStorage* m_stores[2] = { nullptr, nullptr };
    QDateTime m_blockTime;
    quint64 m_height = 0;
    QString m_headHash;
};

// What both rows must agree on: the key, the name and the administrator flag.
QString identityOf(BlockchainStorage* store, const QString& userId)
{
    const GlobalIdentity identity = store->getIdentity(userId);
    return QStringLiteral("%1|%2|%3")
        .arg(identity.username, ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(identity.publicKey)),
            identity.isZirovaNetAdmin ? QStringLiteral("administrator") : QStringLiteral("user"));
}

QString fingerprintOf(const QString& keyName)
{
    return ZirovaCrypto::CryptoManager::derKeyFingerprint(LedgerTestFixture::fixturePublicKey(keyName));
}

bool holdsKey(BlockchainStorage* store, const QString& userId, const QString& keyName)
{
    return ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(store->getIdentity(userId).publicKey))
        == fingerprintOf(keyName);
}

Validator carolAsValidator(const QString& status, qint64 activatedAt)
{
    Validator validator;
    validator.validatorId = QStringLiteral("validator-carol");
    validator.userId = Carol;
    validator.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("carol"));
    validator.keyId = QStringLiteral("carol-key");
    validator.status = status;
    validator.createdAt = Clock::system().nowSecs();
    validator.activatedAt = activatedAt;
    if (status == Validator::StatusRevoked) {
        validator.revokedAt = activatedAt + 60;
        validator.revokedBy = founder();
    }
    return validator;
}

#define COMPARE_VERDICTS(verdicts, expected)                                                                           \
    do {                                                                                                               \
        const LedgerPair::Verdicts taken = (verdicts);                                                                 \
        QCOMPARE(taken.a, expected);                                                                                   \
        QCOMPARE(taken.b, expected);                                                                                   \
    } while (false)

} // namespace

class TestAccountKeyVerdicts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void validatorEntriesChangeNoVerdict_data();
    void validatorEntriesChangeNoVerdict();
    void blockMakersNeedTheFounder_data();
    void blockMakersNeedTheFounder();
    void aLapsedPendingReplacementChangesNoVerdict_data();
    void aLapsedPendingReplacementChangesNoVerdict();
    void aPendingRegistrationChangesNoVerdict();
};

void TestAccountKeyVerdicts::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestAccountKeyVerdicts::cleanup()
{
    Clock::system().setOffsetSeconds(0);
}

void TestAccountKeyVerdicts::validatorEntriesChangeNoVerdict_data()
{
    // What the second ledger's validators table holds of carol's account, and when it came:
    // before the replacement's block or after it. The first ledger never hears of it. Such
    // entries are made on each node from messages; the chain never names carol a block maker.
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("beforeReplacement");
    QTest::newRow("never") << QString() << true;
    QTest::newRow("inactive, before") << Validator::StatusInactive << true;
    QTest::newRow("active, before") << Validator::StatusActive << true;
    QTest::newRow("revoked, before") << Validator::StatusRevoked << true;
    QTest::newRow("active, after") << Validator::StatusActive << false;
    QTest::newRow("revoked, after") << Validator::StatusRevoked << false;
}

void TestAccountKeyVerdicts::validatorEntriesChangeNoVerdict()
{
    QFETCH(QString, status);
    QFETCH(bool, beforeReplacement);
    LedgerPair ledgers;
    QVERIFY(ledgers.ready());
    const auto enterValidator = [&] {
        if (!status.isEmpty()) {
            // Activated later than any block here, so it cuts none of them and only its entry
            // could sway a verdict.
            QVERIFY(ledgers.b()->storeValidator(carolAsValidator(status, Clock::system().nowSecs() + 86400), founder()));
        }
    };
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair("carol"), Carol, "carol"),
                                       IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair("dave"), Dave, "dave") },
                         founder(), QStringLiteral("founder_test")),
        true);
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedGrant(LedgerTestFixture::fixtureKeyPair("founder_test"), founder(),
                                       founder(), Dave, true) },
                         founder(), QStringLiteral("founder_test")),
        true);
    if (beforeReplacement) {
        enterValidator();
    }
    // A plain administrator's reset of a plain user gives carol's account the key "grace".
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::keyReplacement(
                                       IdentityTestKit::resetApproval("dave", Dave, Carol, Token), "grace", Token, Carol) },
                         founder(), QStringLiteral("founder_test")),
        true);
    if (!beforeReplacement) {
        enterValidator();
    }
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedFollow(Carol, Dave, "grace", ledgers.lastBlockTime()) },
                         founder(), QStringLiteral("founder_test")),
        true);
    QVERIFY(holdsKey(ledgers.a(), Carol, QStringLiteral("grace")));
    for (const QString& userId : { Carol, Dave }) {
        QCOMPARE(identityOf(ledgers.b(), userId), identityOf(ledgers.a(), userId));
    }
}

void TestAccountKeyVerdicts::blockMakersNeedTheFounder_data()
{
    // How carol's account made a block before a plain administrator's reset of it: cut as a
    // network administrator before any validator served (the right taken back since), or
    // signed with her key as a validator that both ledgers know.
    QTest::addColumn<bool>("asValidator");
    QTest::newRow("as an administrator") << false;
    QTest::newRow("as a validator") << true;
}

void TestAccountKeyVerdicts::blockMakersNeedTheFounder()
{
    QFETCH(bool, asValidator);
    LedgerPair ledgers;
    QVERIFY(ledgers.ready());
    const ZirovaCrypto::KeyPair founderKeys = LedgerTestFixture::fixtureKeyPair("founder_test");
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair("carol"), Carol, "carol"),
                                       IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair("dave"), Dave, "dave") },
                         founder(), QStringLiteral("founder_test")),
        true);
    QString maker = founder();
    QString makerKey = QStringLiteral("founder_test");
    if (asValidator) {
        COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedGrant(founderKeys, founder(), founder(), Dave, true) },
                             founder(), QStringLiteral("founder_test")),
            true);
        // In force from just after that block on both ledgers: from here on only it cuts blocks.
        const qint64 inForceFrom = ledgers.lastBlockTime().toSecsSinceEpoch() + 1;
        for (BlockchainStorage* store : { ledgers.a(), ledgers.b() }) {
            QVERIFY(store->storeValidator(carolAsValidator(Validator::StatusActive, inForceFrom), founder()));
        }
        maker = QStringLiteral("validator-carol");
        makerKey = QStringLiteral("carol");
        COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedFollow(Dave, founder(), "dave", ledgers.lastBlockTime()) },
                             maker, makerKey),
            true);
    } else {
        COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedGrant(founderKeys, founder(), founder(), Carol, true) },
                             founder(), QStringLiteral("founder_test")),
            true);
        COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedFollow(Dave, founder(), "dave", ledgers.lastBlockTime()) },
                             Carol, QStringLiteral("carol")),
            true);
        COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedGrant(founderKeys, founder(), founder(), Carol, false),
                                           IdentityTestKit::signedGrant(founderKeys, founder(), founder(), Dave, true) },
                             founder(), QStringLiteral("founder_test")),
            true);
    }
    // Both take the block that carries the reset, and neither lets it count.
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::keyReplacement(
                                       IdentityTestKit::resetApproval("dave", Dave, Carol, Token), "grace", Token, Carol) },
                         maker, makerKey),
        true);
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedFollow(Carol, Dave, "grace", ledgers.lastBlockTime()) },
                         maker, makerKey),
        false);
    for (BlockchainStorage* store : { ledgers.a(), ledgers.b() }) {
        QVERIFY(holdsKey(store, Carol, QStringLiteral("carol")));
    }
    QCOMPARE(identityOf(ledgers.b(), Carol), identityOf(ledgers.a(), Carol));
}

void TestAccountKeyVerdicts::aLapsedPendingReplacementChangesNoVerdict_data()
{
    // The founder approved a reset of carol's account (an administrator's, so the blocks she
    // cuts before any validator serves sign with her ledger key) valid for one minute. The
    // first ledger pools the replacement at once; the second hears of it two minutes later
    // and refuses it as expired. What follows:
    QTest::addColumn<QString>("next");
    QTest::newRow("no block carries it") << "none";
    QTest::newRow("carol cuts a block with the pending key") << "cut with new key";
    QTest::newRow("a block dated before the expiry carries it") << "carried in time";
    QTest::newRow("a block dated after the expiry carries it") << "carried late";
}

void TestAccountKeyVerdicts::aLapsedPendingReplacementChangesNoVerdict()
{
    QFETCH(QString, next);
    LedgerPair ledgers;
    QVERIFY(ledgers.ready());
    const ZirovaCrypto::KeyPair founderKeys = LedgerTestFixture::fixtureKeyPair("founder_test");
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair("carol"), Carol, "carol"),
                                       IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair("dave"), Dave, "dave"),
                                       IdentityTestKit::signedGrant(founderKeys, founder(), founder(), Carol, true) },
                         founder(), QStringLiteral("founder_test")),
        true);
    const Transaction replacement = IdentityTestKit::keyReplacement(
        IdentityTestKit::resetApproval("founder_test", founder(), Carol, Token, 60), "grace", Token, Carol);
    QVERIFY(ledgers.a()->storeTransaction(replacement, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(holdsKey(ledgers.a(), Carol, QStringLiteral("grace")));
    if (next == QLatin1String("cut with new key")) {
        // Signed in there with the new key, the first ledger's node does not cut a block with
        // it either (its own check would refuse the block, as every other node's does): it
        // passes what waits on to the peers that may.
        ledgers.a()->setLocalUserId(Carol);
        ledgers.a()->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair("grace"));
        const Transaction follow = IdentityTestKit::signedFollow(Dave, founder(), "dave", Clock::system().nowUtc());
        QVERIFY(ledgers.a()->storeTransaction(follow, BlockchainStorage::ValidateAndEnqueue));
        ledgers.a()->processPendingTransactions();
        QCOMPARE(ledgers.a()->getLatestBlockNumber(), quint64(1));
        const auto forwarded = [&ledgers, &follow] {
            for (const QJsonObject& update : ledgers.networkOfA().updatesOfType(QStringLiteral("transaction"))) {
                if (update.value(QLatin1String("transactionId")).toString() == follow.transactionId) {
                    return true;
                }
            }
            return false;
        };
        QTRY_VERIFY(forwarded());
    }
    Clock::system().setOffsetSeconds(120);
    QVERIFY(!ledgers.b()->storeTransaction(replacement, BlockchainStorage::ValidateAndEnqueue));

    QString expectedKey = QStringLiteral("carol");
    if (next == QLatin1String("cut with new key")) {
        // The block's verdict does not rest on the first ledger's pool.
        COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedFollow(Dave, Carol, "dave", ledgers.lastBlockTime()) },
                             Carol, QStringLiteral("grace")),
            false);
    } else if (next == QLatin1String("carried in time") || next == QLatin1String("carried late")) {
        const bool inTime = next == QLatin1String("carried in time");
        COMPARE_VERDICTS(ledgers.offer({ replacement }, founder(), QStringLiteral("founder_test"), inTime ? 30 : 90), true);
        expectedKey = inTime ? QStringLiteral("grace") : QStringLiteral("carol");
    }
    // The pending pass of the first ledger lets the lapsed replacement go, and says so.
    QSignalSpy withdrawn(ledgers.a(), &BlockchainStorage::keyReplacementWithdrawn);
    ledgers.a()->processPendingTransactions();
    const bool lapsedInPool = next == QLatin1String("none") || next == QLatin1String("cut with new key");
    QCOMPARE(withdrawn.size(), lapsedInPool ? 1 : 0);
    if (lapsedInPool) {
        QCOMPARE(withdrawn.first().at(0).toString(), Carol);
        QCOMPARE(withdrawn.first().at(1).toString(), replacement.transactionId);
    }
    for (const Transaction& pending : ledgers.a()->getPendingTransactions(100)) {
        QVERIFY(pending.transactionId != replacement.transactionId);
    }
    // Both ledgers end alike, and what the new key signs next counts where the blocks say so.
    for (BlockchainStorage* store : { ledgers.a(), ledgers.b() }) {
        QVERIFY2(holdsKey(store, Carol, expectedKey), qPrintable(store->getIdentity(Carol).username));
    }
    QCOMPARE(identityOf(ledgers.b(), Carol), identityOf(ledgers.a(), Carol));
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedFollow(Carol, Dave, "grace", ledgers.lastBlockTime()) },
                         founder(), QStringLiteral("founder_test")),
        expectedKey == QLatin1String("grace"));
}

void TestAccountKeyVerdicts::aPendingRegistrationChangesNoVerdict()
{
    // The first ledger holds a registration of erin's id with one key in its pool; a block
    // brings another registration of that id, with another key, to both.
    LedgerPair ledgers;
    QVERIFY(ledgers.ready());
    const QString erin = QStringLiteral("e41e000000000005");
    QVERIFY(ledgers.a()->storeTransaction(
        IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair("erin"), erin, "erin"),
        BlockchainStorage::ValidateAndEnqueue));
    COMPARE_VERDICTS(ledgers.offer({ IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair("grace"), erin, "erin") },
                         founder(), QStringLiteral("founder_test")),
        true);
    // The registration in a block comes first in ledger order: its key is the account's on both.
    for (BlockchainStorage* store : { ledgers.a(), ledgers.b() }) {
        QVERIFY(holdsKey(store, erin, QStringLiteral("grace")));
    }
    QCOMPARE(identityOf(ledgers.b(), erin), identityOf(ledgers.a(), erin));
}

ZIROVA_TEST_GUILESS_MAIN(TestAccountKeyVerdicts)
#include "tst_accountkeyverdicts.moc"
