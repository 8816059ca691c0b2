#include "validatornetwork.h"

#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "testchainbuilder.h"

#include <QDateTime>

namespace {

const QStringList s_keyNames = { QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol"),
    QStringLiteral("dave"), QStringLiteral("erin") };

} // namespace

ValidatorNetwork::ValidatorNetwork(int validatorCount)
    : m_fixture(std::make_unique<LedgerTestFixture>())
    , m_bus(std::make_unique<InMemoryLedgerBus>())
    , m_founder(std::make_unique<TestChainBuilder>(LedgerTestFixture::fixtureFounderUserId(),
          LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"))))
{
    LedgerTestFixture::installFixtureFounder();
    if (validatorCount < 1 || validatorCount > s_keyNames.size()) {
        return;
    }
    m_names = s_keyNames.mid(0, validatorCount);
    for (const QString& name : std::as_const(m_names)) {
        BlockchainStorage* store = m_fixture->createInitializedStore(name, m_bus->addNode(name), &m_crypto);
        if (!store || !LedgerTestFixture::seedFixtureFounder(store)) {
            return;
        }
        m_nodes.append(store);
    }
    for (BlockchainStorage* store : std::as_const(m_nodes)) {
        for (int index = 0; index < validatorCount; ++index) {
            if (!store->storeValidator(validator(index), LedgerTestFixture::fixtureFounderUserId())) {
                return;
            }
        }
    }
    for (int index = 0; index < validatorCount; ++index) {
        m_nodes.at(index)->setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(m_names.at(index)));
        for (int other = index + 1; other < validatorCount; ++other) {
            m_bus->connectNodes(m_names.at(index), m_names.at(other));
        }
    }
    // The founder's registration waits in every pool: the first round commits it, so tests
    // start with agreeing nodes and empty pools.
    m_ready = m_bus->waitUntilIdle() && produceRound() && agreeAtHeight(1)
        && m_nodes.first()->getPendingTransactions(1).isEmpty();
}

ValidatorNetwork::~ValidatorNetwork() = default;

Validator ValidatorNetwork::validator(int index) const
{
    Validator validator;
    validator.validatorId = validatorId(index);
    // On the bus a node's peer id is the user id its connection proves.
    validator.userId = m_names.at(index);
    validator.publicKey = LedgerTestFixture::fixturePublicKey(m_names.at(index));
    validator.keyId = m_names.at(index);
    validator.status = Validator::StatusActive;
    // Active since well before any block of the test, in node order.
    validator.createdAt = 1700000000 + index;
    validator.activatedAt = 1700000000 + index;
    return validator;
}

int ValidatorNetwork::designatedProposer() const
{
    const quint64 next = m_nodes.first()->getBlockchainHeight() + 1;
    return int(next % quint64(m_nodes.size()));
}

ZirovaBlockchain::Transaction ValidatorNetwork::transaction(int index)
{
    return m_founder->makeTransaction(
        QStringLiteral("net"), index, QDateTime::currentDateTimeUtc().addSecs(-60).addMSecs(index));
}

bool ValidatorNetwork::poolEverywhere(const QList<ZirovaBlockchain::Transaction>& transactions)
{
    for (BlockchainStorage* store : std::as_const(m_nodes)) {
        for (const ZirovaBlockchain::Transaction& transaction : transactions) {
            if (!store->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
                return false;
            }
        }
    }
    return true;
}

bool ValidatorNetwork::produceRound()
{
    for (BlockchainStorage* store : std::as_const(m_nodes)) {
        store->processPendingTransactions();
    }
    return m_bus->waitUntilIdle();
}

bool ValidatorNetwork::agreeAtHeight(quint64 height) const
{
    const QString tip = m_nodes.first()->getLatestBlockHash();
    for (BlockchainStorage* store : m_nodes) {
        if (store->getBlockchainHeight() < height || store->getLatestBlockHash() != tip) {
            return false;
        }
    }
    return true;
}

void ValidatorNetwork::setProposalLifetime(qint64 seconds)
{
    for (BlockchainStorage* store : std::as_const(m_nodes)) {
        store->setProposalLifetime(seconds);
    }
}
