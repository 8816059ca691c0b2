// A password reset that finds no open copy of the account's key gives the account a new key
// made on the user's node and bound to it in the ledger with the administrator's approval:
// the key stays on that node and signs there, no copy of it goes anywhere, the old key signs
// nothing any more, and replacements without a valid approval, without the token, with a
// spent or expired token, or re-keying an administrator without the founder change nothing,
// whether offered as pending transactions or carried in blocks.

#include "accounttestmachine.h"
#include "core/clock.h"
#include "core/cryptomanager.h"
#include "identity/passwordresetadministration.h"
#include "identitytestkit.h"
#include "identitytestnode.h"
#include "identity/permissionmanager.h"
#include "resetnodes.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "ledger/privatekeymaterial.h"
#include "ledger/resettokenkey.h"
#include "ledger/transactionsigning.h"
#include "ledger/validator.h"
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
const QString& TokenSalt = IdentityTestKit::TokenSalt;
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

QJsonObject approval(
    const QString& signerKey, const QString& signerId, const QString& userId, const QString& token, qint64 lifetime = 86400)
{
    return IdentityTestKit::resetApproval(signerKey, signerId, userId, token, lifetime);
}

Transaction replacement(
    const QJsonObject& approval, const QString& newKey, const QString& proofToken, const QString& userId = Carol)
{
    return IdentityTestKit::keyReplacement(approval, newKey, proofToken, userId);
}

// carol follows dave, signed with keyName.
Transaction follow(const QString& keyName, int second)
{
    return IdentityTestKit::signedFollow(Carol, Dave, keyName, Clock::system().nowUtc().addSecs(second - 60));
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
    void newTransactionsCarryNoPrivateKey_data();
    void newTransactionsCarryNoPrivateKey();
    void blocksCheckSignaturesWithTheKeyOfTheirPlace();
    void aSignersResetApprovedByAnotherAdministratorSaysAskTheFounder_data();
    void aSignersResetApprovedByAnotherAdministratorSaysAskTheFounder();

private:
    // Makes dave (and carol) network administrators on the administrator's node.
    void appointAdministrators();
    // carol serves as a validator: an active entry of her key, and a block she signed with it.
    static bool carolMakesABlock(BlockchainStorage* store);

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

void TestAccountKeyReplacement::appointAdministrators()
{
    PermissionManager permissions;
    permissions.initialize(&m_admin->identity->manager(), m_admin->store());
    for (const QString& userId : { Dave, Carol }) {
        QVERIFY(permissions.grantZirovaNetAdmin(LedgerTestFixture::fixtureFounderUserId(), userId, QStringLiteral("helper")));
        QVERIFY(m_admin->store()->isLedgerAdministrator(userId));
    }
}

bool TestAccountKeyReplacement::carolMakesABlock(BlockchainStorage* store)
{
    Validator validator;
    validator.validatorId = QStringLiteral("validator-carol");
    validator.userId = Carol;
    validator.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("carol"));
    validator.keyId = QStringLiteral("carol-key");
    validator.status = Validator::StatusActive;
    validator.createdAt = validator.activatedAt = Clock::system().nowSecs();
    if (!store->storeValidator(validator, LedgerTestFixture::fixtureFounderUserId())) {
        return false;
    }
    ZirovaBlockchain::BlockHeader header;
    header.blockNumber = store->getLatestBlockNumber() + 1;
    header.previousHash = store->getLatestBlockHash();
    header.timestamp = Clock::system().nowUtc().addSecs(1);
    // Whatever it carries: here a newcomer's registration, which brings its own key.
    auto* block = new ZirovaBlockchain::ZirovaBlock(header,
        { IdentityTestKit::signedRegistration(LedgerTestFixture::fixtureKeyPair(QStringLiteral("frank")),
            QStringLiteral("f4a9c00000000006"), QStringLiteral("frank")) },
        store);
    TestChainBuilder(validator.validatorId, LedgerTestFixture::fixtureKeyPair(QStringLiteral("carol"))).sealBlock(block);
    return store->storeBlock(block, false, false);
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
    const QString hash = issued.tokenHash;
    QTRY_VERIFY_WITH_TIMEOUT(!m_user->store()->getPasswordResetToken(hash).approval.isEmpty(), Network);

    // Nobody has carol's old key open on her node: the reset makes her a new one ("erin").
    // A token she was not given resets nothing.
    FixtureKeyIdentityManager& user = m_user->identity->manager();
    QVERIFY(!user.canPreserveSigningKey(QStringLiteral("carol")));
    QVERIFY(user.canReplaceSigningKey(QStringLiteral("carol")));
    user.registrationKeys = { QStringLiteral("grace") };
    QVERIFY(!user.resetUserPassword(QStringLiteral("carol"), NewPassword, QStringLiteral("RESET-ZZZZ-ZZZZ-ZZZZ")));
    QVERIFY(holdsKey(m_user->store(), Carol, QStringLiteral("carol")));
    user.registrationKeys = { QStringLiteral("erin") };
    QVERIFY2(user.resetUserPassword(QStringLiteral("carol"), NewPassword, issued.token),
        qPrintable(user.lastPasswordResetError()));
    for (Node* node : { m_user, m_peer, m_admin }) {
        QTRY_VERIFY_WITH_TIMEOUT(holdsKey(node->store(), Carol, QStringLiteral("erin")), Network);
        // The account stays the account: same id and name.
        QCOMPARE(node->store()->getIdentity(Carol).username, QStringLiteral("carol"));
    }

    // No ledger row of any node holds a private key of hers, sealed or not.
    for (Node* node : { m_user, m_peer, m_admin }) {
        for (const Transaction& transaction : node->store()->getTransactionsForUser(Carol)) {
            QVERIFY2(PrivateKeyMaterial::memberIn(transaction.data).isEmpty(), qPrintable(transaction.transactionId));
        }
    }

    // The completion is shown by the token key's signature: the token itself never travels,
    // and a signature by another token marks nothing used.
    const QString completionText = BlockchainStorage::passwordResetCompletionText(QStringLiteral("carol"), hash);
    const QString salt = user.lastResetToken().approval.value(QLatin1String("reset_salt")).toString();
    QVERIFY(!salt.isEmpty());
    QJsonObject completion { { "type", "password_reset_completed" }, { "username", "carol" }, { "token_hash", hash },
        { "reset_proof", ResetTokenKey::sign(ResetTokenKey::secretOf(QStringLiteral("RESET-ZZZZ-ZZZZ-ZZZZ"), salt), completionText) } };
    m_user->network->manager().broadcastMessage(completion);
    QTest::qWait(500);
    QVERIFY(!m_admin->store()->getPasswordResetToken(hash).used);
    completion.insert(QStringLiteral("reset_proof"), ResetTokenKey::sign(user.lastResetToken().secret, completionText));
    m_user->network->manager().broadcastMessage(completion);
    QTRY_VERIFY_WITH_TIMEOUT(m_admin->store()->getPasswordResetToken(hash).used, Network);

    // On her node, the new password opens the new key, and what she signs reaches the others.
    QVERIFY(user.authenticateUser(QStringLiteral("carol"), NewPassword));
    QVERIFY2(user.signingUnavailableReason().isEmpty(), qPrintable(user.signingUnavailableReason()));
    QVERIFY(user.updateDisplayName(QStringLiteral("Carol Anew")));
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->store()->getIdentity(Carol).displayName, QStringLiteral("Carol Anew"), Network);

    // The key lives on her node alone: a node that never held her account has nothing the new
    // password opens.
    FixtureKeyIdentityManager& peer = m_peer->identity->manager();
    QVERIFY(!peer.authenticateUser(QStringLiteral("carol"), NewPassword));
    QCOMPARE(peer.lastLoginFailure(), GlobalIdentityManager::LoginFailure::SignsOnAnotherComputer);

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

void TestAccountKeyReplacement::aSignersResetApprovedByAnotherAdministratorSaysAskTheFounder_data()
{
    QTest::addColumn<QString>("carolIs");
    QTest::newRow("an administrator") << "administrator";
    QTest::newRow("a validator") << "validator";
}

// Only the founder's approval gives an administrator's or validator's account a new key. When
// another administrator approved carol's reset, the ledger refuses her new key, and she is told
// whom to ask: the founder, not any administrator, who could only approve in vain again.
void TestAccountKeyReplacement::aSignersResetApprovedByAnotherAdministratorSaysAskTheFounder()
{
    QFETCH(QString, carolIs);
    BlockchainStorage* store = m_user->store();
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    QVERIFY(store->storeTransaction(IdentityTestKit::trustedGrant(founder, founder, Dave, true, 10), BlockchainStorage::Trusted));
    if (carolIs == QLatin1String("administrator")) {
        QVERIFY(store->storeTransaction(IdentityTestKit::trustedGrant(founder, founder, Carol, true, 11), BlockchainStorage::Trusted));
        QVERIFY(store->isLedgerAdministrator(Carol));
    } else {
        QVERIFY(carolMakesABlock(store));
    }
    QVERIFY(store->isLedgerAdministrator(Dave));
    // dave's approval of a token for carol has reached her node.
    const QString token = QStringLiteral("RESET-ABCD-EFGH-JKLM");
    const QJsonObject byDave = approval(QStringLiteral("dave"), Dave, Carol, token);
    BlockchainStorage::PasswordResetToken record;
    record.tokenHash = byDave.value(QLatin1String("token_hash")).toString();
    record.username = QStringLiteral("carol");
    record.generatedBy = Dave;
    record.createdTimestamp = Clock::system().nowSecs() - 60;
    record.expiryTimestamp = Clock::system().nowSecs() + 3600;
    record.approval = QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(byDave));
    QVERIFY(store->storePasswordResetToken(record));

    FixtureKeyIdentityManager& user = m_user->identity->manager();
    QVERIFY(user.canReplaceSigningKey(QStringLiteral("carol")));
    user.registrationKeys = { QStringLiteral("erin") };
    QVERIFY(!user.resetUserPassword(QStringLiteral("carol"), NewPassword, token));
    const QString error = user.lastPasswordResetError();
    QVERIFY2(error.contains(QLatin1String("only with the founder's approval")), qPrintable(error));
    QVERIFY2(error.endsWith(QLatin1String("Ask the network's founder for a new reset token: only the founder can approve "
                                          "a new key for an administrator's or validator's account.")),
        qPrintable(error));
    QVERIFY(holdsKey(store, Carol, QStringLiteral("carol")));
}

void TestAccountKeyReplacement::forgedReplacementsChangeNothing_data()
{
    QTest::addColumn<QString>("forgery");
    QTest::newRow("approved by an ordinary user") << "ordinary";
    QTest::newRow("approval for another account") << "other account";
    QTest::newRow("proof made without the token") << "no token";
    QTest::newRow("approval altered after signing") << "altered";
    QTest::newRow("token spent by an earlier replacement") << "spent";
    QTest::newRow("approval expired") << "expired";
    QTest::newRow("a plain administrator re-keys an administrator") << "administrator";
}

void TestAccountKeyReplacement::forgedReplacementsChangeNothing()
{
    QFETCH(QString, forgery);
    BlockchainStorage* store = m_admin->store();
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
    } else if (forgery == QLatin1String("expired")) {
        forged = replacement(approval(QStringLiteral("founder_test"), founder, Carol, token, -10), QStringLiteral("grace"), token);
    } else if (forgery == QLatin1String("administrator")) {
        appointAdministrators();
        forged = replacement(approval(QStringLiteral("dave"), Dave, Carol, token), QStringLiteral("grace"), token);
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
    if (forgery == QLatin1String("administrator")) {
        // The founder may.
        QVERIFY(store->storeTransaction(replacement(granted, QStringLiteral("erin"), token), BlockchainStorage::ValidateAndEnqueue));
        QVERIFY(holdsKey(store, Carol, QStringLiteral("erin")));
    }
}

void TestAccountKeyReplacement::newTransactionsCarryNoPrivateKey_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");
    // "sealed": the new key sealed under the new password, as older versions published it.
    QTest::newRow("a sealed key, as resets used to carry") << "sealedKey" << QJsonValue("sealed");
    QTest::newRow("an administrator's sealed key") << "encryptedPrivateKey" << QJsonValue("sealed");
    QTest::newRow("a key in the clear, nested")
        << "note" << QJsonValue(QJsonObject { { "text", LedgerTestFixture::fixtureKeyPair("grace").privateKey } });
}

void TestAccountKeyReplacement::newTransactionsCarryNoPrivateKey()
{
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    BlockchainStorage* store = m_peer->store();
    const QString token = QStringLiteral("RESET-ABCD-EFGH-JKLM");
    const QJsonObject granted = approval(QStringLiteral("founder_test"), LedgerTestFixture::fixtureFounderUserId(), Carol, token);
    // A genuine replacement that also carries key material, signed as it is.
    Transaction carrying = AccountKeyReplacement::make(Carol, LedgerTestFixture::fixturePublicKey(QStringLiteral("erin")),
        granted, ResetTokenKey::secretOf(token, TokenSalt));
    carrying.data.insert(member,
        value == QJsonValue("sealed") ? QJsonValue(QString::fromLatin1(m_crypto.encryptPrivateKey(
                                            LedgerTestFixture::fixtureKeyPair(QStringLiteral("erin")).privateKey, NewPassword)))
                                      : value);
    ZirovaBlockchain::TransactionSigning::bindTimeToData(carrying);
    carrying.transactionId = carrying.calculateTransactionId();
    carrying.signature = compactSignature(
        m_crypto, ZirovaBlockchain::TransactionSigning::administrativeText(carrying), QStringLiteral("erin"));
    // New, it is refused...
    QVERIFY(!store->storeTransaction(carrying, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(holdsKey(store, Carol, QStringLiteral("carol")));
    // ...while an older row that carries one (as a block of an existing ledger brings it) is read
    // with the blob ignored: its key counts, and nothing opens the blob.
    QVERIFY(store->storeTransaction(carrying, BlockchainStorage::Trusted));
    QVERIFY(holdsKey(store, Carol, QStringLiteral("erin")));
    QVERIFY(!m_peer->identity->manager().authenticateUser(QStringLiteral("carol"), NewPassword));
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
    // An approval that was still valid by this node's clock but had expired by the time of
    // the block that carries the replacement gives its key nothing to sign.
    blockTime = Clock::system().nowUtc().addSecs(120);
    QVERIFY(appendBlock({ replacement(approval(QStringLiteral("founder_test"), founder, Carol, QStringLiteral("RESET-WXYZ-WXYZ-WXYZ"), 60),
        QStringLiteral("grace"), QStringLiteral("RESET-WXYZ-WXYZ-WXYZ")) }));
    QVERIFY(!appendBlock({ follow(QStringLiteral("grace"), 1) }));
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
