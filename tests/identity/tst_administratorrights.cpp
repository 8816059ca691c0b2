// Administrator rights as the ledger store answers them: worked out from the chain of grants
// once and then kept, so the answers must follow every change of the ledger at once.

#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

const QString Alice = QStringLiteral("a11ce00000000001");
const QString Carol = QStringLiteral("ca40100000000003");

QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

Transaction grant(const QString& granter, const QString& target, bool granted, int atMinute)
{
    return IdentityTestKit::trustedGrant(granter, granter, target, granted, atMinute);
}

} // namespace

class TestAdministratorRights : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { LedgerTestFixture::installFixtureFounder(); }
    void init();
    void cleanup();

    void answersFollowTheLedgerThroughAWarmCache_data();
    void answersFollowTheLedgerThroughAWarmCache();
    void founderRightFollowsThePinnedKey();
    void replayCheckAnswersAsTheStore();
    void rowsRewrittenUnderTheirIdsAreReadAgain();

private:
    bool storeAll(const QList<Transaction>& transactions);

    std::unique_ptr<LedgerTestFixture> m_ledgers;
    ZirovaCrypto::CryptoManager m_crypto;
    BlockchainStorage* m_store = nullptr;
};

void TestAdministratorRights::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_store = m_ledgers->createInitializedStore(QStringLiteral("rights"), nullptr, &m_crypto);
    QVERIFY(m_store);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(m_store));
}

void TestAdministratorRights::cleanup()
{
    m_store = nullptr;
    m_ledgers.reset();
}

bool TestAdministratorRights::storeAll(const QList<Transaction>& transactions)
{
    for (const Transaction& transaction : transactions) {
        if (!m_store->storeTransaction(transaction, BlockchainStorage::Trusted)) {
            return false;
        }
    }
    return true;
}

void TestAdministratorRights::answersFollowTheLedgerThroughAWarmCache_data()
{
    QTest::addColumn<QList<Transaction>>("before");
    QTest::addColumn<bool>("administratorBefore");
    QTest::addColumn<QList<Transaction>>("after");
    QTest::addColumn<bool>("administratorAfter");

    QTest::newRow("granted after a refusal")
        << QList<Transaction> {} << false << QList<Transaction> { grant(founder(), Alice, true, 1) } << true;
    QTest::newRow("revoked after a grant")
        << QList<Transaction> { grant(founder(), Alice, true, 1) } << true
        << QList<Transaction> { grant(founder(), Alice, false, 2) } << false;
    QTest::newRow("the granting administrator loses the right")
        << QList<Transaction> { grant(founder(), Carol, true, 1), grant(Carol, Alice, true, 2) } << true
        << QList<Transaction> { grant(founder(), Carol, false, 3) } << false;
}

void TestAdministratorRights::answersFollowTheLedgerThroughAWarmCache()
{
    QFETCH(QList<Transaction>, before);
    QFETCH(bool, administratorBefore);
    QFETCH(QList<Transaction>, after);
    QFETCH(bool, administratorAfter);

    QVERIFY(storeAll(before));
    QCOMPARE(m_store->isLedgerAdministrator(Alice), administratorBefore);
    QCOMPARE(m_store->isLedgerAdministrator(Alice), administratorBefore);
    QVERIFY(storeAll(after));
    QCOMPARE(m_store->isLedgerAdministrator(Alice), administratorAfter);
}

// Whether the founder's row holds the pinned key is worked out once and kept; pinning another
// key in the settings takes the founder's right, and every right granted from it, away at the
// next ask, and pinning the key again gives them back.
void TestAdministratorRights::founderRightFollowsThePinnedKey()
{
    QVERIFY(storeAll({ grant(founder(), Alice, true, 1) }));
    const LedgerPosition now = LedgerPosition::end();
    QVERIFY(m_store->isAdministratorAt(founder(), now));
    QVERIFY(m_store->isAdministratorAt(Alice, now));

    {
        QSettings settings;
        settings.setValue(QLatin1String(FirstAdminConfig::KeyFingerprintKey),
            FirstAdminConfig::derFingerprint(LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8()));
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("MISMATCH")));
    const bool founderWithOtherPin = m_store->isAdministratorAt(founder(), now);
    const bool aliceWithOtherPin = m_store->isAdministratorAt(Alice, now);
    LedgerTestFixture::installFixtureFounder();
    QVERIFY(!founderWithOtherPin);
    QVERIFY(!aliceWithOtherPin);
    QVERIFY(m_store->isAdministratorAt(founder(), now));
    QVERIFY(m_store->isAdministratorAt(Alice, now));
}

// The check a replay gets answers users no grant names without the store; every answer, at
// every place, must still be the store's own: the founder's, a granted user's, one granted
// through another, one granted and revoked, and one no grant names.
void TestAdministratorRights::replayCheckAnswersAsTheStore()
{
    const QString bob = QStringLiteral("b0b0000000000002");
    const QString dave = QStringLiteral("da7e000000000004");
    QVERIFY(storeAll({ grant(founder(), Carol, true, 1), grant(Carol, Alice, true, 2), grant(founder(), dave, true, 3),
        grant(founder(), dave, false, 4) }));
    QList<LedgerPosition> places { LedgerPosition::end() };
    for (const BlockchainStorage::PlacedTransaction& placed : m_store->getPlacedTransactionsByTypes({ 2 })) {
        places.append(placed.position);
    }
    QCOMPARE(places.size(), 5);
    const auto check = m_store->administratorCheckForReplay();
    for (const QString& user : { founder(), Alice, Carol, dave, bob }) {
        for (const LedgerPosition& place : std::as_const(places)) {
            QCOMPARE(check(user, place), m_store->isAdministratorAt(user, place));
        }
    }
    const LedgerPosition now = LedgerPosition::end();
    QVERIFY(check(founder(), now) && check(Carol, now) && check(Alice, now));
    QVERIFY(!check(dave, now) && !check(bob, now));
}

// After a change the grants are read again, but a row is parsed again only when its text
// differs from the last reading, and the founder's key hashed again only when it differs:
// rows rewritten in the file under the same ids must change the answers all the same.
void TestAdministratorRights::rowsRewrittenUnderTheirIdsAreReadAgain()
{
    const Transaction granted = grant(founder(), Alice, true, 1);
    QVERIFY(storeAll({ granted }));
    const LedgerPosition now = LedgerPosition::end();
    QVERIFY(m_store->isAdministratorAt(Alice, now));
    QVERIFY(m_store->isAdministratorAt(founder(), now));

    QSqlQuery query(QSqlDatabase::database(m_store->connectionName()));
    QVERIFY(query.prepare(QStringLiteral("SELECT data FROM transactions WHERE id = ?")));
    query.addBindValue(granted.transactionId);
    QVERIFY(query.exec() && query.next());
    QJsonObject row = QJsonDocument::fromJson(query.value(0).toByteArray()).object();
    QJsonObject data = row.value(QLatin1String("data")).toObject();
    data.insert(
        QStringLiteral("updatedFields"), QJsonObject { { QStringLiteral("isZirovaNetAdmin"), false } });
    row.insert(QStringLiteral("data"), data);
    QVERIFY(query.prepare(QStringLiteral("UPDATE transactions SET data = ? WHERE id = ?")));
    query.addBindValue(QJsonDocument(row).toJson(QJsonDocument::Compact));
    query.addBindValue(granted.transactionId);
    QVERIFY(query.exec() && query.numRowsAffected() == 1);
    m_store->clearCache();
    QVERIFY(!m_store->isAdministratorAt(Alice, now));
    QVERIFY(m_store->isAdministratorAt(founder(), now));

    QVERIFY(query.prepare(QStringLiteral("UPDATE identities SET public_key = ? WHERE user_id = ?")));
    query.addBindValue(QString::fromLatin1(
        LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8().toBase64()));
    query.addBindValue(founder());
    QVERIFY(query.exec() && query.numRowsAffected() == 1);
    m_store->clearCache();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("MISMATCH")));
    QVERIFY(!m_store->isAdministratorAt(founder(), now));
}

ZIROVA_TEST_GUILESS_MAIN(TestAdministratorRights)
#include "tst_administratorrights.moc"
