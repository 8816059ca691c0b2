#pragma once

#include "core/cryptomanager.h"
#include "core/keypair.h"
#include "ledger/transaction.h"
#include "ledger/validator.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class BlockchainStorage;
class InMemoryLedgerBus;
class LedgerTestFixture;
class TestChainBuilder;

// Several ledger nodes of one process on an in-memory bus, all linked to each other, each
// holding the same validators (one per node, activated in node order) and acting as its own
// validator with a fixture key. The fixture founder is installed and seeded on every node.
// Transactions come from the founder, whose key every node knows. A ready network has
// committed its first block (the founder's registration) on every node.
class ValidatorNetwork
{
public:
    // Up to five nodes ("alice", "bob", "carol", "dave", "erin" keys).
    explicit ValidatorNetwork(int validatorCount);
    ~ValidatorNetwork();
    ValidatorNetwork(const ValidatorNetwork&) = delete;
    ValidatorNetwork& operator=(const ValidatorNetwork&) = delete;

    bool isReady() const { return m_ready; }
    int size() const { return int(m_nodes.size()); }
    BlockchainStorage* node(int index) const { return m_nodes.at(index); }
    QString nodeName(int index) const { return m_names.at(index); }
    QString validatorId(int index) const { return QStringLiteral("validator-") + m_names.at(index); }
    Validator validator(int index) const;
    InMemoryLedgerBus* bus() const { return m_bus.get(); }
    ZirovaCrypto::CryptoManager& crypto() { return m_crypto; }

    // The node that should propose the block after the current tip (all nodes agree).
    int designatedProposer() const;
    // A founder-signed community transaction; equal indexes give equal transactions.
    ZirovaBlockchain::Transaction transaction(int index);
    // Hands the transactions to every node's pool, as gossip would.
    bool poolEverywhere(const QList<ZirovaBlockchain::Transaction>& transactions);
    // Lets every node try to cut a block, then runs the bus until it is quiet.
    bool produceRound();
    // Whether every node's tip is the same block, at least at that height.
    bool agreeAtHeight(quint64 height) const;
    void setProposalLifetime(qint64 seconds);

private:
    std::unique_ptr<LedgerTestFixture> m_fixture;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    std::unique_ptr<TestChainBuilder> m_founder;
    ZirovaCrypto::CryptoManager m_crypto;
    QStringList m_names;
    QList<BlockchainStorage*> m_nodes;
    bool m_ready = false;
};
