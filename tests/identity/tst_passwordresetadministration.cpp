// Password resets decided by an administrator on one node reach two other real nodes over
// loopback sessions: approvals, denials and tokens apply everywhere and the user redeems the
// token on their own node; the same messages unsigned, signed by an ordinary user, naming
// another administrator or altered after signing change nothing.

#include "accounttestmachine.h"
#include "core/cryptomanager.h"
#include "identity/passwordresetadministration.h"
#include "identitytestkit.h"
#include "identitytestnode.h"
#include "resetnodes.h"
#include "ledger/blockchainstorage.h"
#include "ledger/resettokenkey.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>

#include <memory>

namespace {

using Node = ResetNodes::Node;
const QString& Dave = ResetNodes::Dave;

QString requestIdOf(int index)
{
    return QStringLiteral("RESET_REQ_carol_%1").arg(1760000000 + index);
}

} // namespace

class TestPasswordResetAdministration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void tokenForm();
    void approvalAppliesEverywhereAndTheUserRedeems();
    void denialAndIssuedTokensApplyEverywhere();
    void forgedDecisionsChangeNothing();
    void onlyAdministratorsDecide();

private:
    void fileRequest(int index);
    void broadcastFrom(Node& node, const QList<QJsonObject>& messages);
    QJsonObject signedBy(const QString& keyName, const QString& signerId, QJsonObject body);
    QString statusOn(Node& node, int index) { return node.store()->getPasswordResetRequest(requestIdOf(index)).status; }

    ZirovaCrypto::CryptoManager m_crypto;
    std::unique_ptr<ResetNodes> m_nodes;
    Node* m_admin = nullptr;
    Node* m_peer = nullptr;
    Node* m_user = nullptr;
};

void TestPasswordResetAdministration::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestPasswordResetAdministration::init()
{
    m_nodes = std::make_unique<ResetNodes>();
    m_admin = &m_nodes->admin();
    m_peer = &m_nodes->peer();
    m_user = &m_nodes->user();
    QVERIFY(m_nodes->start());
}

void TestPasswordResetAdministration::cleanup()
{
    m_admin = m_peer = m_user = nullptr;
    m_nodes.reset();
}

void TestPasswordResetAdministration::fileRequest(int index)
{
    // Requests spread between nodes unsigned; every node holds this one as pending.
    for (Node* node : { m_admin, m_peer, m_user }) {
        BlockchainStorage::PasswordResetRequest request;
        request.requestId = requestIdOf(index);
        request.username = QStringLiteral("carol");
        request.requestTimestamp = 1760000000 + index;
        request.status = QStringLiteral("pending");
        QVERIFY(node->store()->storePasswordResetRequest(request));
    }
}

void TestPasswordResetAdministration::broadcastFrom(Node& node, const QList<QJsonObject>& messages)
{
    for (const QJsonObject& message : messages) {
        node.network->manager().broadcastMessage(message);
    }
}

QJsonObject TestPasswordResetAdministration::signedBy(const QString& keyName, const QString& signerId, QJsonObject body)
{
    body.insert(QStringLiteral("adminId"), signerId);
    const QString text = QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
    body.insert(QStringLiteral("signature"), m_crypto.signString(text, LedgerTestFixture::fixtureKeyPair(keyName)).signature);
    return body;
}

void TestPasswordResetAdministration::tokenForm()
{
    const QRegularExpression form(QStringLiteral("^RESET(-[A-HJ-NP-Z2-9]{4}){3}$"));
    QSet<QString> seen;
    for (int round = 0; round < 200; ++round) {
        const QString token = PasswordResetAdministration::generateToken();
        QVERIFY2(form.match(token).hasMatch(), qPrintable(token));
        seen.insert(token);
    }
    QCOMPARE(seen.size(), 200);
}

void TestPasswordResetAdministration::approvalAppliesEverywhereAndTheUserRedeems()
{
    fileRequest(1);
    PasswordResetAdministration administration(&m_admin->identity->manager(), m_admin->store());
    const PasswordResetAdministration::Outcome outcome = administration.approve(requestIdOf(1));
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QCOMPARE(outcome.messages.size(), 2);
    // Neither the token nor anything that tests a guess at it quickly is part of a message:
    // its plain hash is not, and its key comes from a slow derivation under a salt of its own.
    const QByteArray plainHash
        = QCryptographicHash::hash(outcome.token.toUtf8(), QCryptographicHash::Sha256).toBase64();
    for (const QJsonObject& message : outcome.messages) {
        QVERIFY(!QJsonDocument(message).toJson().contains(outcome.token.toUtf8()));
        QVERIFY(!QJsonDocument(message).toJson().contains(plainHash));
    }
    const QJsonObject notice = outcome.messages.last();
    const QString salt = notice.value(QLatin1String("reset_salt")).toString();
    QVERIFY(!salt.isEmpty());
    const QByteArray secret = ResetTokenKey::secretOf(outcome.token, salt);
    QCOMPARE(notice.value(QLatin1String("reset_key")).toString(), ResetTokenKey::publicKeyOf(secret));
    broadcastFrom(*m_admin, outcome.messages);

    const QString hash = outcome.tokenHash;
    QCOMPARE(hash, ResetTokenKey::tokenHashOf(ResetTokenKey::publicKeyOf(secret)));
    for (Node* node : { m_peer, m_user }) {
        QTRY_COMPARE(statusOn(*node, 1), QStringLiteral("approved"));
        QTRY_COMPARE(node->store()->getPasswordResetToken(hash).username, QStringLiteral("carol"));
    }
    QCOMPARE(statusOn(*m_admin, 1), QStringLiteral("approved"));
    const BlockchainStorage::PasswordResetToken held = m_user->store()->getPasswordResetToken(hash);
    QCOMPARE(held.requestId, requestIdOf(1));
    QCOMPARE(held.generatedBy, m_admin->store()->getIdentity(LedgerTestFixture::fixtureFounderUserId()).username);
    QVERIFY(held.expiryTimestamp > QDateTime::currentSecsSinceEpoch() + 86000);

    // The user redeems it on their own node, which tells the others it is spent with the
    // token key's signature. A completion that shows the token itself marks nothing: the token
    // would be in every peer's hands.
    QVERIFY(!held.used);
    broadcastFrom(*m_user, { QJsonObject { { "type", "password_reset_completed" }, { "token", outcome.token },
                                 { "token_hash", hash }, { "username", "carol" } } });
    QTest::qWait(500);
    QVERIFY(!m_admin->store()->getPasswordResetToken(hash).used);
    broadcastFrom(*m_user,
        { QJsonObject { { "type", "password_reset_completed" }, { "token_hash", hash }, { "username", "carol" },
            { "reset_proof",
                ResetTokenKey::sign(secret, BlockchainStorage::passwordResetCompletionText(QStringLiteral("carol"), hash)) } } });
    QTRY_VERIFY(m_admin->store()->getPasswordResetToken(hash).used);
    QTRY_COMPARE(statusOn(*m_admin, 1), QStringLiteral("completed"));

    // A second approval of the same request is refused.
    QVERIFY(!administration.approve(requestIdOf(1)).ok);
}

void TestPasswordResetAdministration::denialAndIssuedTokensApplyEverywhere()
{
    fileRequest(2);
    PasswordResetAdministration administration(&m_admin->identity->manager(), m_admin->store());
    QVERIFY(!administration.deny(requestIdOf(2), QStringLiteral("   ")).ok); // blanks are no reason
    const PasswordResetAdministration::Outcome denial = administration.deny(requestIdOf(2), QStringLiteral("not the holder"));
    QVERIFY2(denial.ok, qPrintable(denial.error));
    broadcastFrom(*m_admin, denial.messages);
    QTRY_COMPARE(statusOn(*m_user, 2), QStringLiteral("denied"));
    QTRY_COMPARE(statusOn(*m_peer, 2), QStringLiteral("denied"));
    QCOMPARE(m_user->store()->getPasswordResetRequest(requestIdOf(2)).adminNotes, QStringLiteral("not the holder"));

    const PasswordResetAdministration::Outcome issued = administration.issueToken(QStringLiteral("dave"));
    QVERIFY2(issued.ok, qPrintable(issued.error));
    broadcastFrom(*m_admin, issued.messages);
    const QString hash = issued.tokenHash;
    QTRY_COMPARE(m_user->store()->getPasswordResetToken(hash).username, QStringLiteral("dave"));
    QTRY_COMPARE(m_peer->store()->getPasswordResetToken(hash).username, QStringLiteral("dave"));

    // Only names the ledger holds, exactly as written.
    QVERIFY(!administration.issueToken(QStringLiteral("Dave")).ok);
    QVERIFY(!administration.issueToken(QStringLiteral("nobody")).ok);
}

void TestPasswordResetAdministration::forgedDecisionsChangeNothing()
{
    fileRequest(3);
    fileRequest(4);
    const QString founder = LedgerTestFixture::fixtureFounderUserId();
    const QString founderName = m_admin->store()->getIdentity(founder).username;
    const QJsonObject approval { { "type", "password_reset_approval" }, { "request_id", requestIdOf(3) },
        { "username", "carol" }, { "timestamp", 1760000100 } };
    // A token notice well made in every way but its signature.
    const QString forgedKey = ResetTokenKey::publicKeyOf(QByteArray(32, 'k'));
    const QString forgedHash = ResetTokenKey::tokenHashOf(forgedKey);
    const QJsonObject token { { "type", "password_reset_token_generated" }, { "token_hash", forgedHash },
        { "username", "carol" }, { "created_at", 1760000100 }, { "expires_at", 4102444800LL },
        { "reset_key", forgedKey }, { "reset_salt", "c2FsdHNhbHRzYWx0c2FsdA==" } };

    QJsonObject altered = signedBy(QStringLiteral("founder_test"), founder, approval);
    altered.insert(QStringLiteral("request_id"), requestIdOf(4));
    QJsonObject namingAnother = approval;
    namingAnother.insert(QStringLiteral("approving_admin"), QStringLiteral("someone-else"));
    QJsonObject alteredToken = signedBy(QStringLiteral("founder_test"), founder, token);
    alteredToken.insert(QStringLiteral("username"), QStringLiteral("dave"));

    broadcastFrom(*m_peer,
        { approval, signedBy(QStringLiteral("dave"), Dave, approval),
            signedBy(QStringLiteral("founder_test"), founder, namingAnother), altered, token,
            signedBy(QStringLiteral("dave"), Dave, token), alteredToken });

    // A genuine decision sent after them marks the moment every forgery has been handled.
    QJsonObject genuine = approval;
    genuine.insert(QStringLiteral("request_id"), QStringLiteral("RESET_REQ_carol_1760000099"));
    genuine.insert(QStringLiteral("approving_admin"), founderName);
    for (Node* node : { m_admin, m_user }) {
        BlockchainStorage::PasswordResetRequest marker;
        marker.requestId = QStringLiteral("RESET_REQ_carol_1760000099");
        marker.username = QStringLiteral("carol");
        marker.requestTimestamp = 1760000099;
        marker.status = QStringLiteral("pending");
        QVERIFY(node->store()->storePasswordResetRequest(marker));
    }
    broadcastFrom(*m_peer, { signedBy(QStringLiteral("founder_test"), founder, genuine) });
    QTRY_COMPARE(m_user->store()->getPasswordResetRequest(QStringLiteral("RESET_REQ_carol_1760000099")).status,
        QStringLiteral("approved"));
    QTRY_COMPARE(m_admin->store()->getPasswordResetRequest(QStringLiteral("RESET_REQ_carol_1760000099")).status,
        QStringLiteral("approved"));

    for (Node* node : { m_admin, m_user }) {
        QCOMPARE(statusOn(*node, 3), QStringLiteral("pending"));
        QCOMPARE(statusOn(*node, 4), QStringLiteral("pending"));
        QVERIFY(node->store()->getPasswordResetToken(forgedHash).tokenHash.isEmpty());
        QVERIFY(node->store()->getActivePasswordResetTokens().isEmpty());
    }
}

void TestPasswordResetAdministration::onlyAdministratorsDecide()
{
    fileRequest(5);
    QVERIFY(m_admin->identity->signIn(Dave, QStringLiteral("dave")));
    PasswordResetAdministration administration(&m_admin->identity->manager(), m_admin->store());
    const PasswordResetAdministration::Outcome refused = administration.approve(requestIdOf(5));
    QVERIFY(!refused.ok);
    QVERIFY(refused.messages.isEmpty());
    QVERIFY(!administration.issueToken(QStringLiteral("carol")).ok);
    QCOMPARE(statusOn(*m_admin, 5), QStringLiteral("pending"));
    QVERIFY(m_admin->store()->getActivePasswordResetTokens().isEmpty());
}

ZIROVA_TEST_GUILESS_MAIN(TestPasswordResetAdministration)
#include "tst_passwordresetadministration.moc"
