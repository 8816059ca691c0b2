#pragma once

#include "identitytestnode.h"

#include <QTemporaryDir>

#include <memory>

class LedgerTestFixture;
class RecordingLedgerNetwork;

// One machine for the account tests: an identity node (ledger, recording network, encrypted
// settings, identity manager whose registrations get fixture keys) whose settings live in a
// folder of their own, so the node can be restarted on the same home (a second start of the
// program) or moved to a new home on the same ledger (another machine).
class AccountTestMachine
{
public:
    // Once per test process: the fixture founder, key files instead of the desktop's key
    // store, and the data-path registry the services look their folders up in.
    static void prepareProcess();

    AccountTestMachine();
    ~AccountTestMachine();
    AccountTestMachine(const AccountTestMachine&) = delete;
    AccountTestMachine& operator=(const AccountTestMachine&) = delete;

    // False when the node could not be made.
    bool isReady() const;
    // Ends the node and starts it again on the same home and ledger.
    bool restart();
    // Ends the node and starts it on a new home (nothing stored locally), the same ledger.
    bool moveToNewHome();

    IdentityTestNode& node() { return *m_node; }
    FixtureKeyIdentityManager& manager() { return m_node->manager(); }
    BlockchainStorage* store() { return m_node->store(); }
    RecordingLedgerNetwork& network() { return *m_network; }
    // Where the founder keystore is looked for.
    QString ledgerDataDirectory() const { return m_ledgerData.path(); }
    // The ledger database file.
    QString ledgerPath() const;

private:
    bool start();

    QTemporaryDir m_ledgerData;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<RecordingLedgerNetwork> m_network;
    std::unique_ptr<IdentityTestNode> m_node;
};
