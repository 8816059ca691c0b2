#pragma once

#include "identitytestnode.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"

#include <memory>

class BlockchainStorage;

// The three nodes of the password-reset tests, each a real network manager on loopback with
// a ledger whose router listens to it: an administrator's (the fixture founder, signed in), a
// bystander's and the user's. Every ledger knows carol and dave (fixture keys of those names).
class ResetNodes
{
public:
    static const QString Carol;
    static const QString Dave;

    struct Node
    {
        Node(LedgerTestFixture& ledgers, const QString& account, const QString& name);
        ~Node();
        BlockchainStorage* store() const { return identity->store(); }

        std::unique_ptr<LoopbackNode> network;
        std::unique_ptr<IdentityTestNode> identity;
    };

    ResetNodes();
    ~ResetNodes();

    // Registers carol and dave everywhere, connects every node with every other and signs
    // the founder in on the administrator's node; false when any of it failed.
    bool start();

    LedgerTestFixture& ledgers() { return *m_ledgers; }
    Node& admin() { return *m_admin; }
    Node& peer() { return *m_peer; }
    Node& user() { return *m_user; }

private:
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<Node> m_admin;
    std::unique_ptr<Node> m_peer;
    std::unique_ptr<Node> m_user;
};
