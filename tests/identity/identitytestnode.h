#pragma once

#include "core/cryptomanager.h"
#include "core/keypair.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"

#include <QString>
#include <QStringList>

#include <memory>

class BlockchainStorage;
class LedgerNetwork;
class LedgerTestFixture;

// An identity manager whose registrations get fixture key pairs in turn instead of new
// RSA-4096 pairs, which take seconds each.
class FixtureKeyIdentityManager : public GlobalIdentityManager
{
public:
    // Fixture key names ("alice", ...) handed out in this order.
    QStringList registrationKeys;

protected:
    ZirovaCrypto::KeyPair newRegistrationKeyPair() override;
};

// One node for the identity tests, composed the way the main window composes it: a ledger
// with the fixture founder, a network, encrypted settings and the identity manager.
class IdentityTestNode
{
public:
    // Makes encrypted settings use a key file in the test's own home, for every node.
    static void useFileKeyStore();

    IdentityTestNode(LedgerTestFixture& ledgers, const QString& name, LedgerNetwork* network);
    ~IdentityTestNode();
    IdentityTestNode(const IdentityTestNode&) = delete;
    IdentityTestNode& operator=(const IdentityTestNode&) = delete;

    bool isReady() const { return m_store != nullptr; }
    BlockchainStorage* store() const { return m_store; }
    FixtureKeyIdentityManager& manager() { return *m_manager; }
    SecureSettingsManager& settings() { return m_settings; }

    // Makes the fixture founder (or a fixture user the ledger knows) this node's user.
    bool signInAsFounder();
    bool signIn(const QString& userId, const QString& keyName);

private:
    LedgerTestFixture& m_ledgers;
    ZirovaCrypto::CryptoManager m_crypto;
    SecureSettingsManager m_settings;
    BlockchainStorage* m_store = nullptr;
    std::unique_ptr<FixtureKeyIdentityManager> m_manager;
};
