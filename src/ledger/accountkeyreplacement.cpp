#include "ledger/accountkeyreplacement.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "ledger/resettokenkey.h"
#include "ledger/transactionsigning.h"
#include "ledger/transactiontype.h"

using ZirovaBlockchain::Transaction;

namespace {

const QString s_publicKey = QStringLiteral("publicKey");
const QString s_approval = QStringLiteral("approval");
const QString s_resetProof = QStringLiteral("resetProof");
const QString s_tokenNotice = QStringLiteral("password_reset_token_generated");

} // namespace

QString AccountKeyReplacement::publicKeyOf(const Transaction& transaction)
{
    return transaction.data.value(s_publicKey).toString();
}

QJsonObject AccountKeyReplacement::approvalOf(const Transaction& transaction)
{
    return transaction.data.value(s_approval).toObject();
}

qint64 AccountKeyReplacement::expiryOf(const Transaction& transaction)
{
    return qMax<qint64>(0, approvalOf(transaction).value(QLatin1String("expires_at")).toInteger());
}

QString AccountKeyReplacement::proofText(const QString& userId, const QString& publicKeyPem, const QString& tokenHash)
{
    return QStringLiteral("account_key_replacement|%1|%2|%3")
        .arg(userId, ZirovaCrypto::CryptoManager::derKeyFingerprint(publicKeyPem), tokenHash);
}

QString AccountKeyReplacement::refusalOf(const Transaction& transaction)
{
    if (transaction.transactionType != ZirovaBlockchain::AccountKeyReplacement) {
        return QStringLiteral("It is not a key replacement.");
    }
    const QString& userId = transaction.toUserId;
    if (userId.isEmpty() || transaction.fromUserId != userId) {
        return QStringLiteral("A key replacement must be sent by the account it replaces the key of.");
    }
    if (userId == FirstAdminConfig::founderUserId()) {
        return QStringLiteral("The founder's key is pinned and cannot be replaced.");
    }
    const QString publicKey = publicKeyOf(transaction);
    if (!publicKey.trimmed().startsWith(QLatin1String("-----BEGIN"))
        || ZirovaCrypto::CryptoManager::derKeyFingerprint(publicKey).isEmpty()) {
        return QStringLiteral("The key replacement carries no readable public key.");
    }
    const QJsonObject approval = approvalOf(transaction);
    const QString tokenHash = approval.value(QLatin1String("token_hash")).toString();
    const QString resetKey = approval.value(QLatin1String("reset_key")).toString();
    if (approval.value(QLatin1String("type")).toString() != s_tokenNotice
        || approval.value(QLatin1String("adminId")).toString().isEmpty()
        || approval.value(QLatin1String("signature")).toString().isEmpty() || tokenHash.isEmpty()
        || resetKey.isEmpty()) {
        return QStringLiteral("The key replacement carries no administrator's reset approval.");
    }
    if (approval.value(QLatin1String("user_id")).toString() != userId) {
        return QStringLiteral("The reset approval is for another account.");
    }
    if (expiryOf(transaction) <= 0) {
        return QStringLiteral("The reset approval states no expiry.");
    }
    // A token of the current form is named by its key; one that is not was not issued so.
    if (approval.contains(QLatin1String("reset_salt")) && ResetTokenKey::tokenHashOf(resetKey) != tokenHash) {
        return QStringLiteral("The reset approval names its token by another key.");
    }
    if (!ResetTokenKey::verify(resetKey, proofText(userId, publicKey, tokenHash),
            transaction.data.value(s_resetProof).toString())) {
        return QStringLiteral("The key replacement is not signed with the reset token.");
    }
    return QString();
}

Transaction AccountKeyReplacement::make(
    const QString& userId, const QString& publicKeyPem, const QJsonObject& approval, const QByteArray& tokenSecret)
{
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::AccountKeyReplacement;
    transaction.fromUserId = userId;
    transaction.toUserId = userId;
    transaction.timestamp = Clock::system().nowUtc();
    transaction.data = QJsonObject { { s_publicKey, publicKeyPem }, { s_approval, approval },
        { s_resetProof,
            ResetTokenKey::sign(tokenSecret,
                proofText(userId, publicKeyPem, approval.value(QLatin1String("token_hash")).toString())) } };
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    return transaction;
}
