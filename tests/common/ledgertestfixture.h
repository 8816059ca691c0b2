#pragma once

#include "core/keypair.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class BlockchainStorage;
class LedgerNetwork;

namespace ZirovaCrypto {
class CryptoManager;
}

// Ledgers for tests: every store on its own file in a temporary folder, with its own
// connection name, so several stores live in one process and none touches the data-path
// registry. The fixture owns the stores it makes and destroys them before the folder.
class LedgerTestFixture
{
public:
    LedgerTestFixture();
    ~LedgerTestFixture();
    LedgerTestFixture(const LedgerTestFixture&) = delete;
    LedgerTestFixture& operator=(const LedgerTestFixture&) = delete;

    QString directory() const;
    // <folder>/<name>.db
    QString databasePath(const QString& name) const;

    // A store on databasePath(name), not yet initialised (set what you need, then call
    // initialize). No starter database is copied unless the test sets one.
    BlockchainStorage* createStore(const QString& name);
    // The same store, initialised; null (with a test warning) when initialisation failed.
    BlockchainStorage* createInitializedStore(
        const QString& name, LedgerNetwork* network = nullptr, ZirovaCrypto::CryptoManager* crypto = nullptr);
    // Destroys a store made here (closing its database) before the fixture ends.
    void destroyStore(BlockchainStorage* store);

    // Makes the test founder (tests/fixtures/keys/founder_test_*.pem) the pinned founder of
    // this process, through the settings FirstAdminConfig reads.
    static void installFixtureFounder();
    static QString fixtureFounderUserId();
    // Stores the fixture founder's registration (pinned key, administrator) as the starter
    // database would, so the founder's identity row and ledger rights exist.
    static bool seedFixtureFounder(BlockchainStorage* store);
    // ZirovaTest::fixtureKeyPair, here too for the ledger tests that reach everything through
    // the fixture.
    static ZirovaCrypto::KeyPair fixtureKeyPair(const QString& name);

    // The genesis transaction id and block hash every node computes for itself, worked out
    // independently of the ledger code (Qt's JSON writer and SHA-256, checked with Python).
    static QString genesisTransactionId();
    static QString genesisHash();
    // ZirovaTest::fixturePublicKey.
    static QString fixturePublicKey(const QString& name);

private:
    QTemporaryDir m_directory;
    std::vector<std::unique_ptr<BlockchainStorage>> m_stores;
};
