/*
 * Feeds password-reset messages to a ledger store as though peers had sent them, then reads back
 * the requests, tokens and signals that result. Each test row starts from a fresh store holding a
 * founder, who is a ledger administrator, and alice, who is not. Tests put carol's pending request
 * in place, and a held token where needed, then build a JSON message, have it signed if the case
 * calls for it and hand it to onNetworkMessageReceived(). The token constants feed one chain of
 * secret, public key and hash, so messages and stored records agree. Two tests go further: one
 * calls the store's own methods directly, and one watches what a second store sends through a
 * recording network.
 */
#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/globalidentity.h"
#include "ledger/resettokenkey.h"
#include "ledgertestfixture.h"
#include "recordingledgernetwork.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <memory>

namespace {

const QString Alice = QStringLiteral("a11ce00000000001");
// The number at the end matches the requestTimestamp that storePendingRequestAndToken() writes;
// the tampered case uses the same id with that number one higher.
const QString RequestId = QStringLiteral("RESET_REQ_carol_1760000000");
// Goes into a message in clear only in the two completion rows that must be refused; elsewhere
// messages carry values derived from it.
const QString Token = QStringLiteral("RESET-AB12-CD34-EF56");
const QString TokenSalt = QStringLiteral("c2FsdC1vZi10aGUtdG9rZW4=");

// The token's key secret: a slow derivation, made once.
const QByteArray& tokenSecret()
{
    // A function-local static is built on the first call and kept for the whole run, so the slow
    // derivation is not repeated for every test row that needs the key, the hash or a proof.
    static const QByteArray secret = ResetTokenKey::secretOf(Token, TokenSalt);
    return secret;
}

// The public half of the secret: token notices carry it as "reset_key", and a proof signed with
// tokenSecret() belongs to it.
QString tokenKey()
{
    return ResetTokenKey::publicKeyOf(tokenSecret());
}

// Hashes the public key, not the token text, so the value depends on the salt as well. The "plain
// hash" row shows that a direct SHA-256 of the token is not accepted in its place.
QString tokenHash()
{
    return ResetTokenKey::tokenHashOf(tokenKey());
}

QJsonObject message(const QString& type, const QJsonObject& members)
{
    QJsonObject result = members;
    // Inserted last, so the given type wins over a "type" that members might already hold.
    result.insert(QStringLiteral("type"), type);
    return result;
}

} // namespace

// Password-reset messages from peers: requests are recorded but never replace one held;
// every other change needs the signature of a ledger administrator.
class TestPasswordResetRouting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void signedChangesNeedALedgerAdministrator_data();
    void signedChangesNeedALedgerAdministrator();
    void completionByTheUserProvesTheToken_data();
    void completionByTheUserProvesTheToken();
    void peerRequestIsStoredAsPending();
    void peerRequestNeverReplacesOne();
    void decisionsMoveOnlyForward_data();
    void decisionsMoveOnlyForward();
    void requestsAreBoundedPerAccountAndPeer();
    void malformedMessagesChangeNothing_data();
    void malformedMessagesChangeNothing();
    void localStoresFollowTheirRules();
    void openTokenNoticesReachALatePeer();

private:
    // Signed by the fixture key of that name over the message without "signature", carrying
    // signerId as "adminId".
    QJsonObject signedBy(const QString& keyName, const QString& signerId, QJsonObject body);
    // Stores just the pending request, in spite of the name. Tests that need a held token store it
    // themselves, which is why malformedMessagesChangeNothing() can expect zero token rows
    // afterwards.
    void storePendingRequestAndToken();
    int tokenRows();
    QString founderName();

    // Used both by the stores and by signedBy(). It is declared before m_ledgers, so it is
    // destroyed after it and outlives the stores that were given its address.
    ZirovaCrypto::CryptoManager m_crypto;
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    // Borrowed from m_ledgers and valid only between init() and cleanup().
    BlockchainStorage* m_store = nullptr;
};

void TestPasswordResetRouting::initTestCase()
{
    // Runs once, before the first init(), because every store seeded later relies on the founder
    // installed here.
    LedgerTestFixture::installFixtureFounder();
}

// Qt Test runs this before every data row, not just every test function, so no row sees requests
// or tokens left by another and the per-account and per-peer limits start from nothing.
void TestPasswordResetRouting::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    // No network is given here: these tests only look at what the store records. The last test
    // makes its own store with a network.
    m_store = m_ledgers->createInitializedStore(QStringLiteral("resets"), nullptr, &m_crypto);
    QVERIFY(m_store);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(m_store));
    // Checked up front, since a founder without the administrator role would make the accepted
    // cases fail for a reason far from the message under test.
    QVERIFY(m_store->isLedgerAdministrator(LedgerTestFixture::fixtureFounderUserId()));

    // Alice is a known, active user whose key the store holds. A message signed by her therefore
    // has to be refused for her missing role, not for an unknown signer or a bad signature.
    GlobalIdentity alice;
    alice.userId = Alice;
    alice.username = QStringLiteral("alice");
    alice.displayName = QStringLiteral("Alice");
    alice.publicKey = LedgerTestFixture::fixturePublicKey(QStringLiteral("alice")).toUtf8();
    alice.status = QStringLiteral("active");
    QVERIFY(m_store->storeIdentity(alice));
    QVERIFY(!m_store->isLedgerAdministrator(Alice));
}

void TestPasswordResetRouting::cleanup()
{
    // Cleared before the fixture goes, so that no pointer to a store that has ended is left
    // behind.
    m_store = nullptr;
    m_ledgers.reset();
}

QJsonObject TestPasswordResetRouting::signedBy(
    const QString& keyName, const QString& signerId, QJsonObject body)
{
    // The signer's id must go in before the text is made, so that the signature covers it. It also
    // replaces an "adminId" already in the body, which is why the row with a numeric one is sent
    // without this helper.
    body.insert(QStringLiteral("adminId"), signerId);
    // QJsonObject keeps its keys sorted, so the compact text does not depend on the order in which
    // members were inserted, and a receiver that drops "signature" can rebuild the same bytes.
    const QString text = QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
    const auto signature = m_crypto.signString(text, LedgerTestFixture::fixtureKeyPair(keyName));
    // Added only after signing: a signature cannot be part of the text it covers.
    body.insert(QStringLiteral("signature"), signature.signature);
    return body;
}

void TestPasswordResetRouting::storePendingRequestAndToken()
{
    BlockchainStorage::PasswordResetRequest request;
    request.requestId = RequestId;
    request.username = QStringLiteral("carol");
    request.requestTimestamp = 1760000000;
    request.status = QStringLiteral("pending");
    QVERIFY(m_store->storePasswordResetRequest(request));
}

// Counts rows straight from the table, so a token stored under an unexpected hash is noticed too,
// which a lookup by hash would miss. A failed query gives -1, which differs from the 0 of an empty
// table.
int TestPasswordResetRouting::tokenRows()
{
    QSqlQuery query(QSqlDatabase::database(m_store->connectionName()));
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM password_reset_tokens")) || !query.next()) {
        return -1;
    }
    return query.value(0).toInt();
}

// The store records the signer's username, not the user id sent as "adminId", so expected values
// for approvingAdmin and generatedBy are read from the identity.
QString TestPasswordResetRouting::founderName()
{
    return m_store->getIdentity(LedgerTestFixture::fixtureFounderUserId()).username;
}

// Four kinds of message by four signers give 16 rows, of which the founder's 4 apply. Three more
// token notices, signed by the founder but with unfit members, bring the total to 19.
void TestPasswordResetRouting::signedChangesNeedALedgerAdministrator_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("members");
    QTest::addColumn<QString>("signer"); // "founder", "alice", "unsigned", "tampered"
    QTest::addColumn<bool>("applied");

    const QJsonObject approval { { "request_id", RequestId } };
    const QJsonObject denial { { "request_id", RequestId }, { "reason", "not the account holder" } };
    // One time is a number and the other is text, so the accepted row shows both forms being read:
    // 1760000100 and "1760086500", which is 86400 seconds later, come back as integers.
    const QJsonObject token { { "token_hash", tokenHash() }, { "username", "carol" },
        { "request_id", RequestId }, { "created_at", 1760000100 }, { "expires_at", "1760086500" },
        { "reset_key", tokenKey() }, { "reset_salt", TokenSalt } };
    const QJsonObject completed { { "token_hash", tokenHash() }, { "request_id", RequestId } };
    const struct
    {
        const char* type;
        QJsonObject members;
    } kinds[] = { { "password_reset_approval", approval }, { "password_reset_denial", denial },
        { "password_reset_token_generated", token }, { "password_reset_completed", completed } };

    for (const auto& kind : kinds) {
        for (const char* signer : { "founder", "alice", "unsigned", "tampered" }) {
            // qstrcmp compares the characters; comparing the two pointers would only tell whether
            // the literals share an address.
            QTest::addRow("%s by %s", kind.type, signer)
                << QString::fromLatin1(kind.type) << kind.members << QString::fromLatin1(signer)
                << (qstrcmp(signer, "founder") == 0);
        }
    }
    // A notice whose hash is the token's plain SHA-256, or whose key comes from no salted
    // derivation, would let every peer test guesses at the token: refused even from the founder.
    QJsonObject plainHash = token;
    // The notice keeps its "reset_key" and "reset_salt", so the mismatch between hash and key is
    // the one thing wrong with it.
    plainHash.insert(QStringLiteral("token_hash"),
        QString::fromLatin1(QCryptographicHash::hash(Token.toUtf8(), QCryptographicHash::Sha256).toBase64()));
    QJsonObject unsalted = token;
    unsalted.remove(QStringLiteral("reset_salt"));
    QJsonObject keyless = token;
    keyless.remove(QStringLiteral("reset_key"));
    // The names stay plain C strings in the pairs because addRow() formats them with %s. Each row
    // is signed by the founder, so a refusal must come from the members and not from the signer.
    for (const auto& [name, members] : { std::pair { "a plain hash", plainHash }, std::pair { "no salt", unsalted },
             std::pair { "no key", keyless } }) {
        QTest::addRow("password_reset_token_generated with %s by founder", name)
            << QStringLiteral("password_reset_token_generated") << members << QStringLiteral("founder") << false;
    }
}

void TestPasswordResetRouting::signedChangesNeedALedgerAdministrator()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, members);
    QFETCH(QString, signer);
    QFETCH(bool, applied);

    storePendingRequestAndToken();
    // The hash the tampered case signs for. It is looked up at the end to show that the change
    // which was really signed did not slip in either.
    const QString otherHash = QStringLiteral("0123456789abcdef0123456789abcdef");
    if (type == QLatin1String("password_reset_completed")) {
        // The token being completed exists already; another token for the token test.
        BlockchainStorage::PasswordResetToken held;
        held.tokenHash = tokenHash();
        held.username = QStringLiteral("carol");
        held.generatedBy = founderName();
        held.createdTimestamp = 1760000100;
        held.expiryTimestamp = 1760086500;
        held.requestId = RequestId;
        // Stored directly, without a message, so that the completion is the only thing the store
        // has to judge in this row.
        QVERIFY(m_store->storePasswordResetToken(held));
    }

    // For "unsigned" none of the branches below applies, and the message goes out with neither
    // "adminId" nor "signature".
    QJsonObject sent = message(type, members);
    if (signer == QLatin1String("founder")) {
        sent = signedBy(QStringLiteral("founder_test"), LedgerTestFixture::fixtureFounderUserId(), sent);
    } else if (signer == QLatin1String("alice")) {
        sent = signedBy(QStringLiteral("alice"), Alice, sent);
    } else if (signer == QLatin1String("tampered")) {
        // A genuine signature over a change to another request and token, carried by this one.
        QJsonObject other = sent;
        // Only the copy is altered and signed. The message sent still names request ...1760000000,
        // while the signature covers ...1760000001, so the signature is genuine but does not fit
        // the text it arrives with.
        other.insert(QStringLiteral("request_id"), QStringLiteral("RESET_REQ_carol_1760000001"));
        if (other.contains(QStringLiteral("token_hash"))) {
            other.insert(QStringLiteral("token_hash"), otherHash);
        }
        const QJsonObject otherSigned
            = signedBy(QStringLiteral("founder_test"), LedgerTestFixture::fixtureFounderUserId(), other);
        // Both members are needed: with the founder's id in place the signer is an administrator,
        // and only the check of the text against the signature can refuse the message.
        sent.insert(QStringLiteral("adminId"), otherSigned.value(QStringLiteral("adminId")));
        sent.insert(QStringLiteral("signature"), otherSigned.value(QStringLiteral("signature")));
    }
    // Taken after the setup above: 1 row for a completion, whose token is already held, and 0 for
    // the other kinds. A refused message must leave this number as it was.
    const int tokensBefore = tokenRows();

    m_store->onNetworkMessageReceived(QStringLiteral("peer-1"), sent);

    const BlockchainStorage::PasswordResetRequest request = m_store->getPasswordResetRequest(RequestId);
    // A lookup that finds nothing gives a record with an empty requestId, so this confirms that
    // the request is still there before its fields are compared.
    QCOMPARE(request.requestId, RequestId);
    if (!applied) {
        QCOMPARE(request.status, QStringLiteral("pending"));
        QVERIFY(request.approvingAdmin.isEmpty());
        QCOMPARE(tokenRows(), tokensBefore);
        // Works for all four kinds: a held token must still be unused, and for a hash that is not
        // held the blank record has to read as unused as well.
        QVERIFY(!m_store->getPasswordResetToken(tokenHash()).used);
        QVERIFY(m_store->getPasswordResetToken(otherHash).tokenHash.isEmpty());
        QVERIFY(m_store->getPasswordResetRequest(QStringLiteral("RESET_REQ_carol_1760000001"))
                    .requestId.isEmpty());
        return;
    }

    if (type == QLatin1String("password_reset_approval")) {
        QCOMPARE(request.status, QStringLiteral("approved"));
        // The name comes from the verified signer, as the message itself carries no
        // administrator's name.
        QCOMPARE(request.approvingAdmin, founderName());
        QVERIFY(request.approvedTimestamp > 0);
    } else if (type == QLatin1String("password_reset_denial")) {
        QCOMPARE(request.status, QStringLiteral("denied"));
        QCOMPARE(request.approvingAdmin, founderName());
        QCOMPARE(request.adminNotes, QStringLiteral("not the account holder"));
    } else if (type == QLatin1String("password_reset_token_generated")) {
        const BlockchainStorage::PasswordResetToken token = m_store->getPasswordResetToken(tokenHash());
        QCOMPARE(token.tokenHash, tokenHash());
        QCOMPARE(token.username, QStringLiteral("carol"));
        QCOMPARE(token.generatedBy, founderName());
        QCOMPARE(token.createdTimestamp, qint64(1760000100));
        QCOMPARE(token.expiryTimestamp, qint64(1760086500));
        QCOMPARE(token.requestId, RequestId);
        QVERIFY(!token.used);
        // Issuing a token does not decide the request; only an approval, a denial or a completion
        // moves its status.
        QCOMPARE(request.status, QStringLiteral("pending"));
    } else {
        const BlockchainStorage::PasswordResetToken token = m_store->getPasswordResetToken(tokenHash());
        QVERIFY(token.used);
        QVERIFY(token.usedTimestamp > 0);
        // One completion changes two records: it marks the token named by the hash as used and
        // completes the request named beside it.
        QCOMPARE(request.status, QStringLiteral("completed"));
    }
}

// Each refused row departs from the accepted first one in the token sent, the proof, the username
// or the state of the held token, so a failure points at one rule.
void TestPasswordResetRouting::completionByTheUserProvesTheToken_data()
{
    QTest::addColumn<QString>("sentToken"); // shown as "token": the older form
    QTest::addColumn<QString>("proofBy"); // "token", "another token" or none
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("state"); // of the held token: "active", "used" or "expired"
    QTest::addColumn<bool>("applied");

    // QString() is a null string, which the test reads as "leave this member out"; an empty but
    // non-null string would be sent.
    QTest::newRow("the token key's proof") << QString() << "token" << "carol" << "active" << true;
    QTest::newRow("the token itself") << Token << QString() << "carol" << "active" << false;
    QTest::newRow("the token itself beside a proof") << Token << "token" << "carol" << "active" << false;
    QTest::newRow("only the hash, which every node knows") << QString() << QString() << "carol" << "active" << false;
    QTest::newRow("a proof by another token") << QString() << "another token" << "carol" << "active" << false;
    QTest::newRow("another user's token") << QString() << "token" << "mallory" << "active" << false;
    QTest::newRow("a used token") << QString() << "token" << "carol" << "used" << false;
    QTest::newRow("an expired token") << QString() << "token" << "carol" << "expired" << false;
}

void TestPasswordResetRouting::completionByTheUserProvesTheToken()
{
    QFETCH(QString, sentToken);
    QFETCH(QString, proofBy);
    QFETCH(QString, username);
    QFETCH(QString, state);
    QFETCH(bool, applied);

    storePendingRequestAndToken();
    const QString hash = tokenHash();
    BlockchainStorage::PasswordResetToken held;
    held.tokenHash = hash;
    // The held token carries the public key in its approval text, which is the counterpart of the
    // secret that signs the proof below.
    held.approval = QString::fromUtf8(QJsonDocument(QJsonObject { { "reset_key", tokenKey() } }).toJson());
    held.username = QStringLiteral("carol");
    held.generatedBy = founderName();
    // Taken from the clock rather than fixed, since these rows depend on whether the token has
    // expired at the time of the run.
    held.createdTimestamp = QDateTime::currentSecsSinceEpoch() - 60;
    // Created 60 seconds ago, an expired token ended one second later, so 59 seconds in the past,
    // while the others have nearly a whole day left.
    held.expiryTimestamp
        = state == QLatin1String("expired") ? held.createdTimestamp + 1 : held.createdTimestamp + 86400;
    held.requestId = RequestId;
    QVERIFY(m_store->storePasswordResetToken(held));
    if (state == QLatin1String("used")) {
        QVERIFY(m_store->markTokenAsUsed(hash));
    }
    // Not zero alone but whatever the store holds now, so the "used" row can show that a refused
    // second completion leaves the first time of use in place.
    const qint64 usedBefore = m_store->getPasswordResetToken(hash).usedTimestamp;

    QJsonObject members { { "username", username }, { "timestamp", QDateTime::currentSecsSinceEpoch() },
        { "request_id", RequestId } };
    members.insert(QStringLiteral("token_hash"), hash);
    if (!sentToken.isNull()) {
        members.insert(QStringLiteral("token"), sentToken);
    }
    if (!proofBy.isNull()) {
        // The other secret uses the same salt, so it differs only through the token text; its
        // signature is well formed but belongs to a different public key.
        const QByteArray secret = proofBy == QLatin1String("token")
            ? tokenSecret()
            : ResetTokenKey::secretOf(QStringLiteral("RESET-0000-0000-0000"), TokenSalt);
        // The proof covers the username sent and the hash. For "mallory" it is thus correct for
        // its own text, and the refusal must come from the token being held for carol.
        members.insert(QStringLiteral("reset_proof"),
            ResetTokenKey::sign(secret, BlockchainStorage::passwordResetCompletionText(username, hash)));
    }
    // Sent by the user, who signs nothing.
    m_store->onNetworkMessageReceived(
        QStringLiteral("peer-1"), message(QStringLiteral("password_reset_completed"), members));

    const BlockchainStorage::PasswordResetToken token = m_store->getPasswordResetToken(hash);
    const BlockchainStorage::PasswordResetRequest request = m_store->getPasswordResetRequest(RequestId);
    if (applied) {
        QVERIFY(token.used);
        QCOMPARE(request.status, QStringLiteral("completed"));
    } else {
        // A refusal leaves the flag as the setup made it: true for the token already used, false
        // in the other rows.
        QCOMPARE(token.used, state == QLatin1String("used"));
        QCOMPARE(token.usedTimestamp, usedBefore);
        QCOMPARE(request.status, QStringLiteral("pending"));
    }
}

void TestPasswordResetRouting::peerRequestIsStoredAsPending()
{
    // A spy records from the moment it is made, so it has to exist before the message is
    // delivered.
    QSignalSpy received(m_store, &BlockchainStorage::passwordResetRequestReceived);
    // An administrator's fields in a peer's request are not taken over.
    m_store->onNetworkMessageReceived(QStringLiteral("peer-1"),
        message(QStringLiteral("password_reset_request"),
            { { "request_id", RequestId }, { "username", "carol" }, { "timestamp", "1760000000" },
                { "status", "approved" }, { "approving_admin", "mallory" }, { "account_on_device", false } }));

    const BlockchainStorage::PasswordResetRequest request = m_store->getPasswordResetRequest(RequestId);
    QCOMPARE(request.username, QStringLiteral("carol"));
    // Where it came from, for the administrator to judge it.
    QCOMPARE(request.requestedFrom, QStringLiteral("peer-1"));
    // The message says false for "account_on_device", and the field is a number, so the answer has
    // to come back as 0.
    QCOMPARE(request.accountOnRequestingNode, 0);
    QCOMPARE(request.requestTimestamp, qint64(1760000000));
    // The message claims "approved" by "mallory". A peer's request starts as pending whatever it
    // says of itself.
    QCOMPARE(request.status, QStringLiteral("pending"));
    QVERIFY(request.approvingAdmin.isEmpty());
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).toString(), RequestId);
    QCOMPARE(received.at(0).at(1).toString(), QStringLiteral("carol"));
}

void TestPasswordResetRouting::peerRequestNeverReplacesOne()
{
    storePendingRequestAndToken();
    // The held request is already decided. Were the peer's message allowed to replace it, the
    // denial would be lost and the request would be open again.
    QVERIFY(m_store->updatePasswordResetRequestStatus(
        RequestId, QStringLiteral("denied"), founderName(), QStringLiteral("checked by phone")));
    // Made after the setup, so the count at the end concerns the peer's message alone.
    QSignalSpy received(m_store, &BlockchainStorage::passwordResetRequestReceived);

    // Same id, but another user and another time, so an overwrite would show in several fields.
    // The absent signal shows that a repeated id is not announced as a new request.
    m_store->onNetworkMessageReceived(QStringLiteral("peer-1"),
        message(QStringLiteral("password_reset_request"),
            { { "request_id", RequestId }, { "username", "mallory" }, { "timestamp", 1 } }));

    const BlockchainStorage::PasswordResetRequest request = m_store->getPasswordResetRequest(RequestId);
    QCOMPARE(request.username, QStringLiteral("carol"));
    QCOMPARE(request.status, QStringLiteral("denied"));
    QCOMPARE(request.adminNotes, QStringLiteral("checked by phone"));
    QCOMPARE(request.requestTimestamp, qint64(1760000000));
    QCOMPARE(received.count(), 0);
}

void TestPasswordResetRouting::decisionsMoveOnlyForward_data()
{
    // Signed by the founder, sent in this order; the same message may come twice.
    QTest::addColumn<QStringList>("decisions");
    QTest::addColumn<QString>("finalStatus");
    QTest::addColumn<int>("approvedSignals");
    // The first approval takes effect and gives the one signal. The denial then leaves the
    // approved request alone, for had it applied, the approval after it would have ended as
    // "denied", as the next row shows. The second approval changes nothing.
    QTest::newRow("approval sent again after a denial")
        << QStringList { "password_reset_approval", "password_reset_denial", "password_reset_approval" }
        << "approved" << 1;
    QTest::newRow("approval replayed after a denial")
        << QStringList { "password_reset_denial", "password_reset_approval" } << "denied" << 0;
    QTest::newRow("approval replayed") << QStringList { "password_reset_approval", "password_reset_approval" }
                                       << "approved" << 1;
    // A completed request is final here: the old approval neither reopens it nor raises a second
    // signal.
    QTest::newRow("completion, then an old approval")
        << QStringList { "password_reset_approval", "password_reset_completed", "password_reset_approval" }
        << "completed" << 1;
}

void TestPasswordResetRouting::decisionsMoveOnlyForward()
{
    QFETCH(QStringList, decisions);
    QFETCH(QString, finalStatus);
    QFETCH(int, approvedSignals);
    storePendingRequestAndToken();
    QSignalSpy approved(m_store, &BlockchainStorage::passwordResetApproved);
    for (const QString& type : decisions) {
        // A completion signed by an administrator may name just the request, with no token hash,
        // and still completes it.
        const QJsonObject members = type == QLatin1String("password_reset_completed")
            ? QJsonObject { { "request_id", RequestId } }
            : QJsonObject { { "request_id", RequestId }, { "reason", "checked" } };
        m_store->onNetworkMessageReceived(QStringLiteral("peer-1"),
            signedBy(QStringLiteral("founder_test"), LedgerTestFixture::fixtureFounderUserId(),
                message(type, members)));
    }
    // Both checks are needed: the status alone would not show that a replayed approval was
    // announced twice.
    QCOMPARE(m_store->getPasswordResetRequest(RequestId).status, finalStatus);
    QCOMPARE(approved.count(), approvedSignals);
}

void TestPasswordResetRouting::requestsAreBoundedPerAccountAndPeer()
{
    // Sends one request and tells whether it was recorded by reading it back under its id, since
    // delivering a message gives no result of its own.
    const auto request = [this](const QString& peer, const QString& id, const QString& user) {
        m_store->onNetworkMessageReceived(peer,
            message(QStringLiteral("password_reset_request"),
                { { "request_id", id }, { "username", user }, { "timestamp", "1760000000" } }));
        return m_store->getPasswordResetRequest(id).requestId == id;
    };
    // One account: a few open requests, from whichever peers they come.
    int carol = 0;
    for (int index = 0; index < 6; ++index) {
        // The bool adds 0 or 1, so carol ends as the number of requests taken. Every round uses a
        // new peer and a new id, which leaves the shared account as the only limit in play: 3 of 6
        // are kept.
        carol += request(QStringLiteral("peer-%1").arg(index), QStringLiteral("RESET_REQ_carol_%1").arg(index),
            QStringLiteral("carol"));
    }
    QCOMPARE(carol, 3);

    // One peer: many accounts, but only its share of slots.
    int flooded = 0;
    // Each request names a different user, so the limit per account cannot be what stops them; the
    // count reflects what one peer may have open.
    for (int index = 0; index < 100; ++index) {
        flooded += request(QStringLiteral("mallory"), QStringLiteral("RESET_REQ_flood_%1").arg(index),
            QStringLiteral("user%1").arg(index));
    }
    // The test fixes a range and not an exact share: at least one request is taken and at most 20
    // of the 100.
    QVERIFY2(flooded > 0 && flooded <= 20, qPrintable(QString::number(flooded)));
    // A genuine request through another connection is still taken.
    QVERIFY(request(QStringLiteral("dave-node"), QStringLiteral("RESET_REQ_dave_1"), QStringLiteral("dave")));
}

// Rows marked true get a genuine founder signature, so what is refused there is the malformed
// content. Requests need no signature and are marked false.
void TestPasswordResetRouting::malformedMessagesChangeNothing_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("members");
    QTest::addColumn<bool>("signedByFounder");

    QTest::newRow("request id not text")
        << "password_reset_request" << QJsonObject { { "request_id", 7 }, { "username", "carol" } } << false;
    QTest::newRow("request without user")
        << "password_reset_request" << QJsonObject { { "request_id", "RESET_REQ_x_1" } } << false;
    QTest::newRow("request with unreadable time")
        << "password_reset_request"
        << QJsonObject { { "request_id", "RESET_REQ_x_1" }, { "username", "x" }, { "timestamp", "soon" } }
        << false;
    // JSON numbers may have a fraction; 1.5 must be refused rather than cut to a whole second.
    QTest::newRow("request with fractional time")
        << "password_reset_request"
        << QJsonObject { { "request_id", "RESET_REQ_x_1" }, { "username", "x" }, { "timestamp", 1.5 } }
        << false;
    // The id has 300 characters, and the test looks it up again in full. A shortened copy stored
    // under another id would still show through the signal count.
    QTest::newRow("request id too long")
        << "password_reset_request"
        << QJsonObject { { "request_id", QString(300, QLatin1Char('r')) }, { "username", "x" } } << false;
    QTest::newRow("token without hash")
        << "password_reset_token_generated"
        << QJsonObject { { "username", "carol" }, { "generated_by", "founder" }, { "timestamp", 1760000100 } }
        << true;
    QTest::newRow("token with empty hash")
        << "password_reset_token_generated" << QJsonObject { { "token_hash", "" }, { "username", "carol" } }
        << true;
    // The hash and the user are given, but a time that is neither a number nor text must refuse
    // the whole notice instead of being read as some default.
    QTest::newRow("token expiry an object") << "password_reset_token_generated"
                                            << QJsonObject { { "token_hash", tokenHash() },
                                                   { "username", "carol" }, { "expires_at", QJsonObject() } }
                                            << true;
    QTest::newRow("approval request id an array")
        << "password_reset_approval" << QJsonObject { { "request_id", QJsonArray { RequestId } } } << true;
    QTest::newRow("approval without request id") << "password_reset_approval" << QJsonObject() << true;
    // The signer is the founder but the message credits "mallory". A name that contradicts the
    // signature refuses the approval; it is not quietly corrected.
    QTest::newRow("approval naming another administrator")
        << "password_reset_approval"
        << QJsonObject { { "request_id", RequestId }, { "approving_admin", "mallory" } } << true;
    QTest::newRow("denial reason a number")
        << "password_reset_denial" << QJsonObject { { "request_id", RequestId }, { "reason", 42 } } << true;
    // A completion must name a token or a request; a username alone does not say what to complete.
    QTest::newRow("completion naming nothing")
        << "password_reset_completed" << QJsonObject { { "username", "carol" } } << true;
    // Marked false because signedBy() would replace the numeric "adminId" with the founder's id
    // and so remove the very thing under test.
    QTest::newRow("administrator id not text")
        << "password_reset_approval" << QJsonObject { { "request_id", RequestId }, { "adminId", 1 } }
        << false;
}

void TestPasswordResetRouting::malformedMessagesChangeNothing()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, members);
    QFETCH(bool, signedByFounder);

    storePendingRequestAndToken();
    QSignalSpy received(m_store, &BlockchainStorage::passwordResetRequestReceived);
    QJsonObject sent = message(type, members);
    if (signedByFounder) {
        // A message bringing its own "adminId" matches neither branch and goes out exactly as the
        // row gives it. The rest of the unsigned rows get a signature without a signer's id.
        sent = signedBy(QStringLiteral("founder_test"), LedgerTestFixture::fixtureFounderUserId(), sent);
    } else if (!sent.contains(QStringLiteral("adminId"))) {
        sent.insert(QStringLiteral("signature"), QStringLiteral("AAAA"));
    }

    m_store->onNetworkMessageReceived(QStringLiteral("peer-1"), sent);

    QCOMPARE(received.count(), 0);
    // This id is shared by the rows without a user, with an unreadable time and with a fractional
    // one, so a single lookup covers them all.
    QVERIFY(m_store->getPasswordResetRequest(QStringLiteral("RESET_REQ_x_1")).requestId.isEmpty());
    QVERIFY(m_store->getPasswordResetRequest(QString(300, QLatin1Char('r'))).requestId.isEmpty());
    // The approvals, denials and completions were aimed at this request or at nothing, and must
    // not have moved it.
    QCOMPARE(m_store->getPasswordResetRequest(RequestId).status, QStringLiteral("pending"));
    QCOMPARE(tokenRows(), 0);
}

void TestPasswordResetRouting::localStoresFollowTheirRules()
{
    // The requesting node's own record replaces its earlier one; a token hash is never reused.
    storePendingRequestAndToken();
    // Starting from the stored record keeps its other fields equal, so just the time differs:
    // 1760000000 before, 1760000500 after.
    BlockchainStorage::PasswordResetRequest again = m_store->getPasswordResetRequest(RequestId);
    again.requestTimestamp = 1760000500;
    QVERIFY(m_store->storePasswordResetRequest(again));
    QCOMPARE(m_store->getPasswordResetRequest(RequestId).requestTimestamp, qint64(1760000500));

    BlockchainStorage::PasswordResetToken token;
    token.tokenHash = tokenHash();
    token.username = QStringLiteral("carol");
    token.generatedBy = founderName();
    token.expiryTimestamp = 1760086500;
    QVERIFY(m_store->storePasswordResetToken(token));
    BlockchainStorage::PasswordResetToken other = token;
    other.username = QStringLiteral("mallory");
    // The return value reports the refusal, and the lookup after it confirms that the first owner,
    // carol, is kept.
    QVERIFY(!m_store->storePasswordResetToken(other));
    QCOMPARE(m_store->getPasswordResetToken(tokenHash()).username, QStringLiteral("carol"));
    // No request id was set on the token, and the store does not fill one in even though carol has
    // a request open.
    QVERIFY(m_store->getPasswordResetToken(tokenHash()).requestId.isEmpty());

    // The user's completion names no administrator: the request still says who approved it,
    // why and when.
    QSignalSpy completed(m_store, &BlockchainStorage::passwordResetCompleted);
    QVERIFY(m_store->updatePasswordResetRequestStatus(
        RequestId, QStringLiteral("approved"), founderName(), QStringLiteral("ok")));
    // Read before the completion, because the time comes from the clock and can only be compared
    // with itself.
    const qint64 approvedAt = m_store->getPasswordResetRequest(RequestId).approvedTimestamp;
    QVERIFY(approvedAt > 0);
    // Empty name and notes mean that there is nothing new to record; they must not blank what the
    // approval wrote.
    QVERIFY(m_store->updatePasswordResetRequestStatus(
        RequestId, QStringLiteral("completed"), QString(), QString()));
    const BlockchainStorage::PasswordResetRequest done = m_store->getPasswordResetRequest(RequestId);
    QCOMPARE(done.status, QStringLiteral("completed"));
    QCOMPARE(done.approvingAdmin, founderName());
    QCOMPARE(done.adminNotes, QStringLiteral("ok"));
    QCOMPARE(done.approvedTimestamp, approvedAt);
    QCOMPARE(completed.count(), 1);
    // The call passes just the request id, so the username in the signal is taken from the stored
    // request.
    QCOMPARE(completed.at(0).at(0).toString(), QStringLiteral("carol"));
}

// A node that joins after a token was issued hears of it from the first peer it asks for the
// chain, once; a token used or expired is passed on to nobody.
void TestPasswordResetRouting::openTokenNoticesReachALatePeer()
{
    // Outlives the store, which the fixture ends after the test.
    RecordingLedgerNetwork& network = *new RecordingLedgerNetwork(this);
    // A second store beside m_store, this one with a network attached, so that what it sends to
    // single peers can be inspected.
    BlockchainStorage* store = m_ledgers->createInitializedStore(QStringLiteral("issuing"), &network, &m_crypto);
    QVERIFY(store);
    QVERIFY(LedgerTestFixture::seedFixtureFounder(store));
    // The notice must be open while the test runs, as expired ones are not passed on; it therefore
    // lasts 3600 seconds from now.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject notice = signedBy(QStringLiteral("founder_test"), LedgerTestFixture::fixtureFounderUserId(),
        message(QStringLiteral("password_reset_token_generated"),
            { { "token_hash", tokenHash() }, { "username", "carol" }, { "created_at", now }, { "expires_at", now + 3600 },
                { "reset_key", tokenKey() }, { "reset_salt", TokenSalt } }));
    store->onNetworkMessageReceived(QStringLiteral("peer-1"), notice);
    // Confirms that the notice was accepted; otherwise a later count of zero could simply mean
    // that there was nothing to pass on.
    QCOMPARE(store->getPasswordResetToken(tokenHash()).username, QStringLiteral("carol"));

    const QJsonObject askForChain { { "type", "sync_request" }, { "fromBlock", 0 } };
    // Counts only token notices sent to the given peer, since answers to the chain request may be
    // recorded in the same list.
    const auto noticesTo = [&network](const QString& peer) {
        return std::count_if(network.directSends.cbegin(), network.directSends.cend(), [&peer](const auto& send) {
            return send.first == peer && send.second.value(QLatin1String("type")).toString() == QLatin1String("password_reset_token_generated");
        });
    };
    store->onNetworkMessageReceived(QStringLiteral("late-peer"), askForChain);
    // Asked twice on purpose: the second request from the same peer must not bring the notice
    // again.
    store->onNetworkMessageReceived(QStringLiteral("late-peer"), askForChain);
    QCOMPARE(noticesTo(QStringLiteral("late-peer")), 1);
    // The count above has already shown that one such send exists, so the iterator points at an
    // entry when it is read below.
    const auto passed = std::find_if(network.directSends.cbegin(), network.directSends.cend(),
        [](const auto& send) { return send.second.value(QLatin1String("type")).toString() == QLatin1String("password_reset_token_generated"); });
    // The whole object has to match, "adminId" and "signature" included. A changed or added member
    // would alter the signed text, and the late peer could no longer check the founder's
    // signature.
    QCOMPARE(passed->second, notice);

    QVERIFY(store->markTokenAsUsed(tokenHash()));
    // A peer that has not asked before: late-peer has had its notice already, so silence towards
    // it would not show that the used token is the reason.
    store->onNetworkMessageReceived(QStringLiteral("later-peer"), askForChain);
    QCOMPARE(noticesTo(QStringLiteral("later-peer")), 0);
}

ZIROVA_TEST_GUILESS_MAIN(TestPasswordResetRouting)
#include "tst_passwordresetrouting.moc"
