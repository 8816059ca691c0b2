#include "identitytestkit.h"

#include "core/cryptomanager.h"
#include "ledger/jsonfields.h"
#include "zirovatest.h"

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

} // namespace IdentityTestKit
