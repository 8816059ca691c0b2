// A password reset that finds no open copy of the account's key gives the account a new key
// made on the user's node and bound to it in the ledger with the administrator's approval:
// the new password and key work on every node, the old key signs nothing any more, and
// replacements without a valid approval, without the token, or with a spent token change
// nothing, whether offered as pending transactions or carried in blocks.

#include "accounttestmachine.h"
#include "core/clock.h"
#include "core/cryptomanager.h"
#include "identity/passwordresetadministration.h"
#include "identitytestkit.h"
#include "identitytestnode.h"
#include "resetnodes.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "ledger/resettokenkey.h"
#include "ledger/transactionsigning.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "testchainbuilder.h"
#include "zirovatest.h"

#include <QJsonDocument>

#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

using Node = ResetNodes::Node;
const QString& Carol = ResetNodes::Carol;
const QString& Dave = ResetNodes::Dave;
const QString NewPassword = QStringLiteral("harbour-lights-77");
// How long a message may take between nodes on a busy machine.
constexpr int Network = 30000;

QString keyOf(BlockchainStorage* store, const QString& userId)
{
    return QString::fromUtf8(store->getIdentity(userId).publicKey);
}

bool holdsKey(BlockchainStorage* store, const QString& userId, const QString& keyName)
{
    return ZirovaCrypto::CryptoManager::derKeyFingerprint(keyOf(store, userId))
        == ZirovaCrypto::CryptoManager::derKeyFingerprint(LedgerTestFixture::fixturePublicKey(keyName));
}

QString compactSignature(ZirovaCrypto::CryptoManager& crypto, const QString& text, const QString& keyName)
{
    return QString::fromUtf8(
        ZirovaBlockchain::JsonFields::compact(crypto.signString(text, LedgerTestFixture::fixtureKeyPair(keyName)).toJson()));
}

} // namespace

class TestAccountKeyReplacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void resetGivesTheAccountANewKeyEverywhere();
    void forgedReplacementsChangeNothing_data();
    void forgedReplacementsChangeNothing();
    void blocksCheckSignaturesWithTheKeyOfTheirPlace();

private:
    // The administrator's signed notice of a token for userId, as a node holds it.
    QJsonObject approval(const QString& signerKey, const QString& signerId, const QString& userId, const QString& token);
    // A key replacement of carol's key by newKey, signed by newKey, its proof by proofToken.
    Transaction replacement(const QJsonObject& approval, const QString& newKey, const QString& proofToken,
        const QString& userId = Carol);
    // carol follows dave, signed with keyName.
    Transaction follow(const QString& keyName, int second);

    ZirovaCrypto::CryptoManager m_crypto;
    std::unique_ptr<ResetNodes> m_nodes;
    Node* m_admin = nullptr;
    Node* m_peer = nullptr;
    Node* m_user = nullptr;
};

void TestAccountKeyReplacement::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestAccountKeyReplacement::init()
{
    m_nodes = std::make_unique<ResetNodes>();
    m_admin = &m_nodes->admin();
    m_peer = &m_nodes->peer();
    m_user = &m_nodes->user();
    QVERIFY(m_nodes->start());
}

void TestAccountKeyReplacement::cleanup()
{
    m_admin = m_peer = m_user = nullptr;
    m_nodes.reset();
}

QJsonObject TestAccountKeyReplacement::approval(
    const QString& signerKey, const QString& signerId, const QString& userId, const QString& token)
{
    const qint64 now = Clock::system().nowSecs();
    QJsonObject body { { "type", "password_reset_token_generated" },
        { "token_hash", BlockchainStorage::passwordResetTokenHash(token) }, { "username", "carol" },
        { "user_id", userId }, { "created_at", now }, { "expires_at", now + 86400 }, { "timestamp", now },
        { "reset_key", ResetTokenKey::publicKeyOf(token) }, { "adminId", signerId } };
    const QString text = QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
    body.insert(QStringLiteral("signature"), m_crypto.signString(text, LedgerTestFixture::fixtureKeyPair(signerKey)).signature);
    return body;
}

Transaction TestAccountKeyReplacement::replacement(
    const QJsonObject& approval, const QString& newKey, const QString& proofToken, const QString& userId)
{
    Transaction transaction = AccountKeyReplacement::make(
        userId, LedgerTestFixture::fixturePublicKey(newKey), approval, proofToken, QString(), QString());
    transaction.signature
        = compactSignature(m_crypto, ZirovaBlockchain::TransactionSigning::administrativeText(transaction), newKey);
    return transaction;
}

Transaction TestAccountKeyReplacement::follow(const QString& keyName, int second)
{
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::UserFollow;
    transaction.fromUserId = Carol;
    transaction.toUserId = Dave;
    transaction.timestamp = Clock::system().nowUtc().addSecs(second - 60);
    transaction.data = QJsonObject { { "action", "follow" }, { "targetUserId", Dave },
        { "timestamp", transaction.timestamp.toSecsSinceEpoch() } };
    transaction.transactionId = transaction.calculateTransactionId();
    transaction.signature
        = compactSignature(m_crypto, ZirovaBlockchain::TransactionSigning::followText(transaction), keyName);
    return transaction;
}

void TestAccountKeyReplacement::resetGivesTheAccountANewKeyEverywhere()
{
    // The administrator issues a token; its signed notice reaches carol's node.
    PasswordResetAdministration administration(&m_admin->identity->manager(), m_admin->store());
    const PasswordResetAdministration::Outcome issued = administration.issueToken(QStringLiteral("carol"));
    QVERIFY2(issued.ok, qPrintable(issued.error));
    for (const QJsonObject& message : issued.messages) {
        m_admin->network->manager().broadcastMessage(message);
    }
    const QString hash = BlockchainStorage::passwordResetTokenHash(issued.token);
    QTRY_VERIFY_WITH_TIMEOUT(!m_user->store()->getPasswordResetToken(hash).approval.isEmpty(), Network);

    // Nobody has carol's old key open on her node: the reset makes her a new one ("erin").
    FixtureKeyIdentityManager& user = m_user->identity->manager();
    QVERIFY(!user.canPreserveSigningKey(QStringLiteral("carol")));
    QVERIFY(user.canReplaceSigningKey(QStringLiteral("carol"), issued.token));
    user.registrationKeys = { QStringLiteral("erin") };
    QVERIFY2(user.resetUserPassword(QStringLiteral("carol"), NewPassword, issued.token),
        qPrintable(user.lastPasswordResetError()));
    for (Node* node : { m_user, m_peer, m_admin }) {
        QTRY_VERIFY_WITH_TIMEOUT(holdsKey(node->store(), Carol, QStringLiteral("erin")), Network);
        // The account stays the account: same id and name.
        QCOMPARE(node->store()->getIdentity(Carol).username, QStringLiteral("carol"));
    }

    // The completion is shown by the token key's signature: the token itself never travels,
    // and a signature by another token marks nothing used.
    const QString completionText = BlockchainStorage::passwordResetCompletionText(QStringLiteral("carol"), hash);
    QJsonObject completion { { "type", "password_reset_completed" }, { "username", "carol" }, { "token_hash", hash },
        { "reset_proof", ResetTokenKey::sign(QStringLiteral("RESET-ZZZZ-ZZZZ-ZZZZ"), completionText) } };
    m_user->network->manager().broadcastMessage(completion);
    QTest::qWait(500);
    QVERIFY(!m_admin->store()->getPasswordResetToken(hash).used);
    completion.insert(QStringLiteral("reset_proof"), ResetTokenKey::sign(issued.token, completionText));
    m_user->network->manager().broadcastMessage(completion);
    QTRY_VERIFY_WITH_TIMEOUT(m_admin->store()->getPasswordResetToken(hash).used, Network);

    // On her node, the new password opens the new key, and what she signs reaches the others.
    QVERIFY(user.authenticateUser(QStringLiteral("carol"), NewPassword));
    QVERIFY2(user.signingUnavailableReason().isEmpty(), qPrintable(user.signingUnavailableReason()));
    QVERIFY(user.updateDisplayName(QStringLiteral("Carol Anew")));
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->store()->getIdentity(Carol).displayName, QStringLiteral("Carol Anew"), Network);

    // On a node that never held her account, the new password opens the key too.
    FixtureKeyIdentityManager& peer = m_peer->identity->manager();
    QVERIFY(peer.authenticateUser(QStringLiteral("carol"), NewPassword));
    QVERIFY2(peer.signingUnavailableReason().isEmpty(), qPrintable(peer.signingUnavailableReason()));

    // The old key is retired: what it signs now is refused.
    QVERIFY(!m_peer->store()->storeTransaction(follow(QStringLiteral("carol"), 1), BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(m_peer->store()->storeTransaction(follow(QStringLiteral("erin"), 2), BlockchainStorage::ValidateAndEnqueue));

    // The token gave one key: offered again (signed out, nothing open), it gives none.
    user.logout();
    user.registrationKeys = { QStringLiteral("frank") };
    QVERIFY(!user.resetUserPassword(QStringLiteral("carol"), NewPassword, issued.token));
    QVERIFY(user.lastPasswordResetError().endsWith(QLatin1String("Ask an administrator for a new reset token.")));
    QVERIFY(holdsKey(m_user->store(), Carol, QStringLiteral("erin")));
}

void TestAccountKeyReplacement::forgedReplacementsChangeNothing_data()
{
    QTest::addColumn<QString>("forgery");
    QTest::newRow("approved by an ordinary user") << "ordinary";
    QTest::newRow("approval for another account") << "other account";
    QTest::newRow("proof made without the token") << "no token";
    QTest::newRow("approval altered after signing") << "altered";
    QTest::newRow("token spent by an earlier replacement") << "spent";
}

void TestAccountKeyReplacement::forgedReplacementsChangeNothing()
{
    QFETCH(QString, forgery);
    BlockchainStorage* store = m_peer->store();
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    const QString token = QStringLiteral("RESET-ABCD-EFGH-JKLM");
    QJsonObject granted = approval(QStringLiteral("founder_test"), founder, Carol, token);
    QString expectedKey = QStringLiteral("carol");
    Transaction forged;
    if (forgery == QLatin1String("ordinary")) {
        forged = replacement(approval(QStringLiteral("dave"), Dave, Carol, token), QStringLiteral("grace"), token);
    } else if (forgery == QLatin1String("other account")) {
        forged = replacement(approval(QStringLiteral("founder_test"), founder, Dave, token), QStringLiteral("grace"),
            token, Carol);
    } else if (forgery == QLatin1String("no token")) {
        forged = replacement(granted, QStringLiteral("grace"), QStringLiteral("RESET-ZZZZ-ZZZZ-ZZZZ"));
    } else if (forgery == QLatin1String("altered")) {
        granted.insert(QStringLiteral("expires_at"), Clock::system().nowSecs() + 365 * 86400);
        forged = replacement(granted, QStringLiteral("grace"), token);
    } else {
        QVERIFY(store->storeTransaction(replacement(granted, QStringLiteral("erin"), token), BlockchainStorage::ValidateAndEnqueue));
        QVERIFY(holdsKey(store, Carol, QStringLiteral("erin")));
        expectedKey = QStringLiteral("erin");
        forged = replacement(granted, QStringLiteral("grace"), token);
    }
    // Offered as a pending transaction, it is refused...
    QVERIFY(!store->storeTransaction(forged, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(holdsKey(store, Carol, expectedKey));
    // ...and where it lands anyway (as a block would bring it), it replaces nothing.
    QVERIFY(store->storeTransaction(forged, BlockchainStorage::Trusted));
    QVERIFY(holdsKey(store, Carol, expectedKey));
    QVERIFY(!store->storeTransaction(follow(QStringLiteral("grace"), 3), BlockchainStorage::ValidateAndEnqueue));
}

void TestAccountKeyReplacement::blocksCheckSignaturesWithTheKeyOfTheirPlace()
{
    // A ledger whose blocks carry carol's registration, then her reset, then her signatures.
    BlockchainStorage* store = m_nodes->ledgers().createInitializedStore(QStringLiteral("chain"), nullptr, &m_crypto);
    QVERIFY(store);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(store));
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    TestChainBuilder builder(founder, LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    const QString token = QStringLiteral("RESET-ABCD-EFGH-JKLM");
    QDateTime blockTime = Clock::system().nowUtc().addSecs(1);
    const auto appendBlock = [&](const QList<Transaction>& transactions) {
        ZirovaBlockchain::BlockHeader header;
        header.blockNumber = store->getLatestBlockNumber() + 1;
        header.previousHash = store->getLatestBlockHash();
        blockTime = blockTime.addSecs(5);
        header.timestamp = blockTime;
        auto* block = new ZirovaBlockchain::ZirovaBlock(header, transactions, store);
        builder.sealBlock(block);
        return store->storeBlock(block, false, false);
    };
    QVERIFY(appendBlock({ IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair(QStringLiteral("carol")),
        Carol, QStringLiteral("carol")) }));
    QVERIFY(appendBlock({ follow(QStringLiteral("carol"), 0) }));
    // A forged replacement in a block gives its key nothing to sign.
    QVERIFY(appendBlock({ replacement(approval(QStringLiteral("dave"), Dave, Carol, token), QStringLiteral("grace"), token) }));
    QVERIFY(!appendBlock({ follow(QStringLiteral("grace"), 1) }));
    // The real one: the new key signs from the next transaction on, in the same block too.
    QVERIFY(appendBlock({ replacement(approval(QStringLiteral("founder_test"), founder, Carol, token), QStringLiteral("erin"), token),
        follow(QStringLiteral("erin"), 2) }));
    QVERIFY(appendBlock({ follow(QStringLiteral("erin"), 3) }));
    QVERIFY(holdsKey(store, Carol, QStringLiteral("erin")));
    // The old key's signature after its retirement makes the block invalid.
    QVERIFY(!appendBlock({ follow(QStringLiteral("carol"), 4) }));
}

ZIROVA_TEST_GUILESS_MAIN(TestAccountKeyReplacement)
#include "tst_accountkeyreplacement.moc"
