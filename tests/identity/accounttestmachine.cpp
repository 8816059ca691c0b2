#include "accounttestmachine.h"

#include "core/datapathmanager.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"

#include <QCoreApplication>
#include <QSettings>

void AccountTestMachine::prepareProcess()
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
    if (!DataPathManager::instance()) {
        DataPathManager::createInstance(QCoreApplication::instance());
    }
}

AccountTestMachine::AccountTestMachine()
    : m_ledgers(std::make_unique<LedgerTestFixture>())
    , m_network(std::make_unique<RecordingLedgerNetwork>())
{
    DataPathManager::instance()->setOverride(DataPathManager::BlockchainData, m_ledgerData.path());
    moveToNewHome();
}

AccountTestMachine::~AccountTestMachine()
{
    m_node.reset();
    m_network.reset();
    m_ledgers.reset();
    // Plain settings are per process, not per home: leave none for the next test.
    QSettings plain(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"));
    plain.clear();
    plain.sync();
}

QString AccountTestMachine::ledgerPath() const
{
    return m_ledgers->databasePath(QStringLiteral("node"));
}

bool AccountTestMachine::isReady() const
{
    return m_node && m_node->isReady();
}

bool AccountTestMachine::restart()
{
    m_node.reset();
    return start();
}

bool AccountTestMachine::moveToNewHome()
{
    m_node.reset();
    m_home = std::make_unique<QTemporaryDir>();
    DataPathManager::instance()->setOverride(DataPathManager::SecureSettings, m_home->path());
    return start();
}

bool AccountTestMachine::start()
{
    m_node = std::make_unique<IdentityTestNode>(*m_ledgers, QStringLiteral("node"), m_network.get());
    if (!m_node->isReady()) {
        return false;
    }
    m_node->manager().registrationKeys = { QStringLiteral("alice"), QStringLiteral("bob") };
    return true;
}
