/*
 * Gives ledger tests their own stores, a founder account and fixed genesis values. Stores live in
 * a list owned by the fixture, each with its own connection name and a database file named after
 * it in the fixture's directory; callers get plain pointers that end with destroyStore() or the
 * fixture. The founder comes in two halves: installFixtureFounder() writes the account to the
 * settings, and seedFixtureFounder() stores a matching registration in one store, both with the
 * same user id and public key.
 */
#include "ledgertestfixture.h"

#include "core/firstadminconfig.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"
#include "zirovatest.h"

#include <QDir>
#include <QJsonObject>
#include <QSettings>
#include <QTimeZone>

namespace {

int s_storeCounter = 0;

} // namespace

LedgerTestFixture::LedgerTestFixture() = default;

LedgerTestFixture::~LedgerTestFixture()
{
    // Newest first, so a store that others were made to talk to outlives them.
    while (!m_stores.empty()) {
        m_stores.pop_back();
    }
}

QString LedgerTestFixture::directory() const
{
    return m_directory.path();
}

QString LedgerTestFixture::databasePath(const QString& name) const
{
    return QDir(m_directory.path()).filePath(name + QStringLiteral(".db"));
}

BlockchainStorage* LedgerTestFixture::createStore(const QString& name)
{
    // The counter keeps connection names apart when a name is reused: two stores called main get
    // BlockchainDB_test1_main and BlockchainDB_test2_main, yet share main.db, so a test can reopen
    // what an earlier store wrote.
    const QString connectionName = QStringLiteral("BlockchainDB_test%1_%2").arg(++s_storeCounter).arg(name);
    auto store = std::make_unique<BlockchainStorage>(nullptr, connectionName);
    store->setDatabasePath(databasePath(name));
    // A starter file beside the test binary must not leak into tests that did not ask for it.
    store->setStarterDatabasePath(QDir(m_directory.path()).filePath(QStringLiteral("no_starter.db")));
    m_stores.push_back(std::move(store));
    return m_stores.back().get();
}

BlockchainStorage* LedgerTestFixture::createInitializedStore(
    const QString& name, LedgerNetwork* network, ZirovaCrypto::CryptoManager* crypto)
{
    BlockchainStorage* store = createStore(name);
    if (!store->initialize(network, nullptr, crypto)) {
        qWarning() << "LedgerTestFixture: initialising the store" << name << "failed";
        destroyStore(store);
        return nullptr;
    }
    return store;
}

void LedgerTestFixture::destroyStore(BlockchainStorage* store)
{
    // A pointer the fixture does not own, null included, is ignored.
    for (auto it = m_stores.begin(); it != m_stores.end(); ++it) {
        if (it->get() == store) {
            m_stores.erase(it);
            return;
        }
    }
}

void LedgerTestFixture::installFixtureFounder()
{
    const QString pem = ZirovaTest::fixtureText(QStringLiteral("keys/founder_test_public.pem"));
    // Without arguments this opens the application's own settings, so the values outlast this
    // function and are seen by other code that opens them the same way.
    QSettings settings;
    settings.setValue(QLatin1String(FirstAdminConfig::UserIdKey), fixtureFounderUserId());
    settings.setValue(QLatin1String(FirstAdminConfig::PublicKeyPemKey), pem);
    // Computed from the key just written, so the two cannot disagree.
    settings.setValue(
        QLatin1String(FirstAdminConfig::KeyFingerprintKey), FirstAdminConfig::derFingerprint(pem.toUtf8()));
    settings.setValue(QLatin1String(FirstAdminConfig::UsernameKey), QStringLiteral("testfounder"));
    settings.setValue(QLatin1String(FirstAdminConfig::DisplayNameKey), QStringLiteral("Test Founder"));
    settings.sync();
}

QString LedgerTestFixture::fixtureFounderUserId()
{
    return QStringLiteral("f0f0f0f0f0f0f0f0");
}

bool LedgerTestFixture::seedFixtureFounder(BlockchainStorage* store)
{
    ZirovaBlockchain::Transaction registration;
    registration.fromUserId = fixtureFounderUserId();
    registration.toUserId = fixtureFounderUserId();
    registration.transactionType = ZirovaBlockchain::UserRegistration;
    // A fixed time, so the registration does not change from run to run.
    registration.timestamp = QDateTime(QDate(2025, 1, 1), QTime(0, 0), QTimeZone::utc());
    registration.data = QJsonObject { { QStringLiteral("username"), QStringLiteral("testfounder") },
        { QStringLiteral("displayName"), QStringLiteral("Test Founder") },
        { QStringLiteral("publicKey"),
            ZirovaTest::fixtureText(QStringLiteral("keys/founder_test_public.pem")) },
        { QStringLiteral("isZirovaNetAdmin"), true }, { QStringLiteral("isVerified"), true } };
    registration.signature = QStringLiteral("GENESIS_FOUNDER_SEED");
    // Taken last, once the fields above have their final values.
    registration.transactionId = registration.calculateTransactionId();
    return store->storeTransaction(registration, BlockchainStorage::Trusted);
}

ZirovaCrypto::KeyPair LedgerTestFixture::fixtureKeyPair(const QString& name)
{
    return ZirovaTest::fixtureKeyPair(name);
}

QString LedgerTestFixture::fixturePublicKey(const QString& name)
{
    return ZirovaTest::fixturePublicKey(name);
}

QString LedgerTestFixture::genesisTransactionId()
{
    // Written out instead of computed, so a change in how ids are derived shows up as a mismatch.
    return QStringLiteral("e0f67ec099aa041a9eefea95029eef6e3a8b2db4eb247e75491afcc1dbaed755");
}

QString LedgerTestFixture::genesisHash()
{
    return QStringLiteral("bfcc3b1ed7a715455bf1182bec696075f86c248ae535d6923b7e7ff953693bf7");
}
