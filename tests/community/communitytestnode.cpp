#include "communitytestnode.h"

#include "fixtureaccounts.h"
#include "identitytestkit.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transactionsigning.h"
#include "ledgertestfixture.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QSignalSpy>

const QStringList CommunityTestNode::Accounts { QStringLiteral("alice"), QStringLiteral("bob"),
    QStringLiteral("carol"), QStringLiteral("dave") };

QString CommunityTestNode::userId(const QString& account)
{
    return account == QLatin1String("founder_test") ? LedgerTestFixture::fixtureFounderUserId()
                                                    : ZirovaTest::fixtureUserId(account);
}

CommunityTestNode::CommunityTestNode(LedgerTestFixture& ledgers, const QString& name, LedgerNetwork* network)
    : m_identity(std::make_unique<IdentityTestNode>(ledgers, name, network))
{
    if (!m_identity->isReady()) {
        return;
    }
    int minute = 1;
    for (const QString& account : Accounts) {
        if (!store()->storeTransaction(
                IdentityTestKit::trustedRegistration(userId(account), account, account, minute++),
                BlockchainStorage::Trusted)) {
            return;
        }
    }
    m_permissions = std::make_unique<PermissionManager>();
    m_permissions->initialize(&m_identity->manager(), store());
    m_communities = std::make_unique<CommunityManager>();
    m_communities->setPeerVerifier([this](const QString& peerKey) { return verifiedPeers.value(peerKey); });
    m_communities->initialize(&m_identity->manager(), store(), m_permissions.get(), network);
    m_permissions->setCommunityManager(m_communities.get());
    m_ready = m_communities->isInitialized() && rebuild();
}

CommunityTestNode::~CommunityTestNode()
{
    m_communities.reset();
    m_permissions.reset();
    m_identity.reset();
}

bool CommunityTestNode::signIn(const QString& account)
{
    return account == QLatin1String("founder_test") ? m_identity->signInAsFounder()
                                                    : m_identity->signIn(userId(account), account);
}

bool CommunityTestNode::rebuild()
{
    QSignalSpy finished(m_communities.get(), &CommunityManager::rebuildFinished);
    m_communities->loadFromBlockchain();
    return finished.wait(10000);
}

ZirovaBlockchain::Transaction CommunityTestNode::sign(
    ZirovaBlockchain::TransactionType type, const QString& from, const QString& to, const QJsonObject& data)
{
    ZirovaBlockchain::Transaction transaction;
    transaction.transactionType = type;
    transaction.fromUserId = from;
    transaction.toUserId = to;
    transaction.data = data;
    transaction.timestamp = QDateTime::currentDateTimeUtc();
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    transaction.signature
        = m_identity->manager().signTransactionPayload(CommunityManager::signingPayload(transaction));
    return transaction;
}
