#include "identitytestkit.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/jsonfields.h"
#include "ledger/resettokenkey.h"
#include "ledger/transactionsigning.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QTimeZone>

using ZirovaBlockchain::Transaction;

namespace IdentityTestKit {

namespace {

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(object));
}

QJsonObject grantData(const QString& adminId, bool granted)
{
    return QJsonObject { { QStringLiteral("action"), QStringLiteral("edit") },
        { QStringLiteral("adminId"), adminId }, { QStringLiteral("reason"), QStringLiteral("appointment") },
        { QStringLiteral("updatedFields"),
            QJsonObject { { QStringLiteral("isZirovaNetAdmin"), granted } } } };
}

} // namespace

QDateTime minute(int minutes)
{
    return QDateTime(QDate(2025, 6, 1), QTime(0, 0), QTimeZone::utc()).addSecs(minutes * 60);
}

Transaction trusted(ZirovaBlockchain::TransactionType type, const QString& from, const QString& to,
    const QJsonObject& data, int atMinute)
{
    Transaction transaction;
    transaction.fromUserId = from;
    transaction.toUserId = to;
    transaction.transactionType = type;
    transaction.data = data;
    transaction.timestamp = minute(atMinute);
    transaction.signature = QStringLiteral("TRUSTED_BY_TEST");
    transaction.transactionId = transaction.calculateTransactionId();
    return transaction;
}

Transaction trustedRegistration(
    const QString& userId, const QString& username, const QString& keyName, int atMinute)
{
    return trusted(ZirovaBlockchain::UserRegistration, userId, userId,
        QJsonObject { { QStringLiteral("username"), username },
            { QStringLiteral("publicKey"), ZirovaTest::fixturePublicKey(keyName) } },
        atMinute);
}

Transaction trustedGrant(
    const QString& signer, const QString& adminId, const QString& target, bool granted, int atMinute)
{
    return trusted(ZirovaBlockchain::UserUpdate, signer, target, grantData(adminId, granted), atMinute);
}

Transaction signedGrant(const ZirovaCrypto::KeyPair& signerKeys, const QString& signer,
    const QString& adminId, const QString& target, bool granted)
{
    Transaction transaction(signer, ZirovaBlockchain::UserUpdate, grantData(adminId, granted));
    transaction.toUserId = target;
    transaction.transactionId = transaction.calculateTransactionId();
    ZirovaCrypto::CryptoManager crypto;
    const QString text = QStringLiteral("admin_edit|%1|%2|%3").arg(signer, target, transaction.transactionId);
    transaction.signature = compact(crypto.signString(text, signerKeys).toJson());
    return transaction;
}

Transaction signedRegistration(
    const ZirovaCrypto::KeyPair& keyPair, const QString& userId, const QString& username)
{
    Transaction transaction(userId, ZirovaBlockchain::UserRegistration,
        QJsonObject { { QStringLiteral("username"), username }, { QStringLiteral("displayName"), username },
            { QStringLiteral("publicKey"), keyPair.publicKey } });
    transaction.toUserId = userId;
    transaction.transactionId = transaction.calculateTransactionId();
    ZirovaCrypto::CryptoManager crypto;
    transaction.signature = compact(
        crypto.signString(QStringLiteral("registration_%1_%2").arg(username, keyPair.publicKey), keyPair)
            .toJson());
    return transaction;
}

const QString TokenSalt = QStringLiteral("dG9rZW4tc2FsdC1mb3ItdGVzdHM=");

QJsonObject resetApproval(
    const QString& signerKey, const QString& signerId, const QString& userId, const QString& token, qint64 lifetime)
{
    const qint64 now = Clock::system().nowSecs();
    const QString resetKey = ResetTokenKey::publicKeyOf(ResetTokenKey::secretOf(token, TokenSalt));
    QJsonObject body { { "type", "password_reset_token_generated" },
        { "token_hash", ResetTokenKey::tokenHashOf(resetKey) }, { "username", "carol" }, { "user_id", userId },
        { "created_at", now }, { "expires_at", now + lifetime }, { "timestamp", now }, { "reset_key", resetKey },
        { "reset_salt", TokenSalt }, { "adminId", signerId } };
    ZirovaCrypto::CryptoManager crypto;
    body.insert(QStringLiteral("signature"),
        crypto.signString(QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                  ZirovaTest::fixtureKeyPair(signerKey))
            .signature);
    return body;
}

Transaction keyReplacement(
    const QJsonObject& approval, const QString& newKey, const QString& proofToken, const QString& userId)
{
    Transaction transaction = AccountKeyReplacement::make(userId, ZirovaTest::fixturePublicKey(newKey), approval,
        ResetTokenKey::secretOf(proofToken, approval.value(QLatin1String("reset_salt")).toString()));
    ZirovaCrypto::CryptoManager crypto;
    transaction.signature = compact(
        crypto.signString(ZirovaBlockchain::TransactionSigning::administrativeText(transaction),
                  ZirovaTest::fixtureKeyPair(newKey))
            .toJson());
    return transaction;
}

Transaction signedFollow(const QString& from, const QString& to, const QString& keyName, const QDateTime& at)
{
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::UserFollow;
    transaction.fromUserId = from;
    transaction.toUserId = to;
    transaction.timestamp = at;
    transaction.data = QJsonObject { { "action", "follow" }, { "targetUserId", to },
        { "timestamp", transaction.timestamp.toSecsSinceEpoch() } };
    transaction.transactionId = transaction.calculateTransactionId();
    ZirovaCrypto::CryptoManager crypto;
    transaction.signature = compact(
        crypto.signString(ZirovaBlockchain::TransactionSigning::followText(transaction), ZirovaTest::fixtureKeyPair(keyName))
            .toJson());
    return transaction;
}

} // namespace IdentityTestKit
