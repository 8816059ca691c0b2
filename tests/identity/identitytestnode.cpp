/*
 * Composes one identity node for tests: the constructor prepares the settings, opens a ledger
 * store, seeds the founder and then starts the manager on them. If the store or the seeding fails,
 * store and manager both stay null, so callers check isReady() before using manager() or signing
 * in. Sign-in looks the user up in that store and activates the identity with a fixture key pair.
 */
#include "identitytestnode.h"

#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "platform/filekeystore.h"
#include "zirovatest.h"

ZirovaCrypto::KeyPair FixtureKeyIdentityManager::newRegistrationKeyPair()
{
    // Each call uses up one name: with only "erin" queued, the second call returns a
    // default-constructed pair.
    if (registrationKeys.isEmpty()) {
        return ZirovaCrypto::KeyPair();
    }
    return ZirovaTest::fixtureKeyPair(registrationKeys.takeFirst());
}

void IdentityTestNode::useFileKeyStore()
{
    SecureSettingsManager::setKeyStoreFactory(
        [](const QString& directory) { return std::make_unique<FileKeyStore>(directory); });
}

IdentityTestNode::IdentityTestNode(LedgerTestFixture& ledgers, const QString& name, LedgerNetwork* network)
    : m_ledgers(ledgers)
{
    m_settings.initializeUserSecurity();
    m_store = ledgers.createInitializedStore(name, network, &m_crypto);
    // Nulling the pointer makes isReady() false and keeps the destructor from destroying the store
    // again.
    if (m_store && !LedgerTestFixture::seedFixtureFounder(m_store)) {
        m_ledgers.destroyStore(m_store);
        m_store = nullptr;
    }
    if (!m_store) {
        return;
    }
    m_manager = std::make_unique<FixtureKeyIdentityManager>();
    m_manager->initialize(network, &m_settings, m_store);
}

IdentityTestNode::~IdentityTestNode()
{
    // The manager first, then the ledger it talks to, while the crypto manager both use lives.
    m_manager.reset();
    if (m_store) {
        m_ledgers.destroyStore(m_store);
    }
}

bool IdentityTestNode::signInAsFounder()
{
    return signIn(LedgerTestFixture::fixtureFounderUserId(), QStringLiteral("founder_test"));
}

bool IdentityTestNode::signIn(const QString& userId, const QString& keyName)
{
    const GlobalIdentity identity = m_store->getIdentity(userId);
    return !identity.userId.isEmpty()
        && m_manager->activateIdentity(identity, ZirovaTest::fixtureKeyPair(keyName));
}
