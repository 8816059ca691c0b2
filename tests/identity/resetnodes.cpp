/*
 * Wires three identity nodes to loopback networks over one shared ledger fixture. Construction
 * only builds them; start() then seeds the accounts, connects the nodes and signs the founder in,
 * so tests call it first. Teardown runs from the nodes back to the fixture.
 */
#include "resetnodes.h"

#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"

const QString ResetNodes::Carol = QStringLiteral("ca40100000000003");
const QString ResetNodes::Dave = QStringLiteral("da4e000000000004");

ResetNodes::Node::Node(LedgerTestFixture& ledgers, const QString& account, const QString& name)
    : network(std::make_unique<LoopbackNode>(account))
    , identity(std::make_unique<IdentityTestNode>(ledgers, name, &network->manager()))
{ }

ResetNodes::Node::~Node()
{
    // The identity node was given a pointer to this network's manager, so it goes first.
    identity.reset();
    network.reset();
}

ResetNodes::ResetNodes()
    : m_ledgers(std::make_unique<LedgerTestFixture>())
    , m_admin(std::make_unique<Node>(*m_ledgers, QStringLiteral("founder_test"), QStringLiteral("admin")))
    , m_peer(std::make_unique<Node>(*m_ledgers, QStringLiteral("alice"), QStringLiteral("peer")))
    , m_user(std::make_unique<Node>(*m_ledgers, QStringLiteral("carol"), QStringLiteral("user")))
{ }

ResetNodes::~ResetNodes()
{
    // Each node's destructor hands its store back to the fixture, which therefore has to outlive
    // all three.
    m_user.reset();
    m_peer.reset();
    m_admin.reset();
    m_ledgers.reset();
}

bool ResetNodes::start()
{
    for (Node* node : { m_admin.get(), m_peer.get(), m_user.get() }) {
        // Testing isReady() first keeps a null store from being dereferenced; one refused
        // registration ends the start before any node dials.
        if (!node->identity->isReady()
            || !node->store()->storeTransaction(
                IdentityTestKit::trustedRegistration(Carol, QStringLiteral("carol"), QStringLiteral("carol"), 1),
                BlockchainStorage::Trusted)
            || !node->store()->storeTransaction(
                IdentityTestKit::trustedRegistration(Dave, QStringLiteral("dave"), QStringLiteral("dave"), 2),
                BlockchainStorage::Trusted)) {
            return false;
        }
    }
    m_admin->network->dial(*m_peer->network);
    m_admin->network->dial(*m_user->network);
    m_peer->network->dial(*m_user->network);
    // Dialling only starts the connections, so the founder signs in once these waits have
    // succeeded.
    return m_admin->network->waitForPeer(m_peer->network->userId(), true)
        && m_admin->network->waitForPeer(m_user->network->userId(), true)
        && m_peer->network->waitForPeer(m_user->network->userId(), true)
        && m_user->network->waitForPeer(m_admin->network->userId(), true)
        && m_user->network->waitForPeer(m_peer->network->userId(), true) && m_admin->identity->signInAsFounder();
}
