/*
 * Wires a governance manager to a test ledger, an identity node and a command queue, and turns
 * their asynchronous answers into blocking calls. A test checks that the node is ready, registers
 * and signs in users, sends writes through the callback wrapper, and reloads the state before
 * reading it. A separate Python program can recount the same ledger file for comparison.
 */
#include "governancetestnode.h"

#include "fixtureaccounts.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "programrun.h"
#include "zirovatest.h"

#include <QJsonDocument>

#include <QSignalSpy>
#include <QTest>

// When the identity node is not ready this returns early and m_governance stays null, so isReady()
// has to be checked before governance() or settle() is used.
GovernanceTestNode::GovernanceTestNode(const QString& name)
    : m_name(name)
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
    m_identity = std::make_unique<IdentityTestNode>(m_ledgers, name, &m_network);
    if (!m_identity->isReady()) {
        return;
    }
    m_queue.initialize(m_identity->store(), &m_network, &m_identity->settings(), &m_crypto);
    m_governance = std::make_unique<GovernanceManager>();
    m_governance->initialize(
        &m_identity->manager(), &m_queue, m_identity->store(), nullptr, &m_communities, &m_network, &m_crypto);
}

void GovernanceTestNode::setClockOffset(qint64 seconds)
{
    m_governanceClock.setOffsetSeconds(seconds);
    m_governance->setClock(&m_governanceClock);
}

// The manager holds a pointer to the queue, so it goes first; the queue then shuts down while the
// identity node's store still exists.
GovernanceTestNode::~GovernanceTestNode()
{
    m_governance.reset();
    m_queue.shutdown();
}

QString GovernanceTestNode::userId(const QString& name)
{
    return name == QLatin1String("founder") ? LedgerTestFixture::fixtureFounderUserId()
                                            : ZirovaTest::fixtureUserId(name);
}

// Stops at the first registration the store refuses; those stored before it remain.
bool GovernanceTestNode::registerUsers(const QStringList& names)
{
    for (const QString& name : names) {
        if (!store()->storeTransaction(
                IdentityTestKit::signedRegistration(ZirovaTest::fixtureKeyPair(name), userId(name), name),
                BlockchainStorage::ValidateAndEnqueue)) {
            return false;
        }
    }
    return true;
}

bool GovernanceTestNode::signIn(const QString& name)
{
    return name == QLatin1String("founder") ? m_identity->signInAsFounder()
                                            : m_identity->signIn(userId(name), name);
}

bool GovernanceTestNode::settle()
{
    // The spy is attached before the reload. wait() notices only signals that arrive after it
    // starts, so the count catches one emitted during reload() itself.
    QSignalSpy changed(m_governance.get(), &GovernanceManager::stateChanged);
    m_governance->reload();
    return changed.wait(10000) || changed.count() > 0;
}

QList<QJsonObject> GovernanceTestNode::recount(int* exitCode) const
{
    const ProgramRun run = ProgramRun::run(QStringLiteral("python3"),
        { QStringLiteral(ZIROVA_FIXTURES_DIR "/../community/recount.py"), ledgerPath() },
        QProcessEnvironment::systemEnvironment());
    if (exitCode) {
        *exitCode = run.exitCode;
    }
    QList<QJsonObject> lines;
    // A line that is not a JSON object yields an empty object instead of being dropped.
    for (const QString& line : run.standardOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        lines.append(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return lines;
}

QPair<bool, QString> GovernanceTestNode::run(const std::function<void(GovernanceManager::Callback)>& write)
{
    bool done = false;
    QPair<bool, QString> outcome { false, QStringLiteral("no answer") };
    write([&](bool ok, const QString& error) {
        outcome = { ok, error };
        done = true;
    });
    // Waiting processes events, so an answer can arrive on this thread. If the callback already
    // ran inside write, this returns at once.
    if (!QTest::qWaitFor([&] { return done; }, 30000)) {
        outcome.second = QStringLiteral("no answer within 30 s");
    }
    return outcome;
}
