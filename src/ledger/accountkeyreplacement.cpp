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
const QString s_sealedKey = QStringLiteral("sealedKey");
const QString s_credentials = QStringLiteral("encryptedCredentials");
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

QString AccountKeyReplacement::sealedKeyOf(const Transaction& transaction)
{
    return transaction.data.value(s_sealedKey).toString();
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
    if (!ResetTokenKey::verify(resetKey, proofText(userId, publicKey, tokenHash),
            transaction.data.value(s_resetProof).toString())) {
        return QStringLiteral("The key replacement is not signed with the reset token.");
    }
    return QString();
}

Transaction AccountKeyReplacement::make(const QString& userId, const QString& publicKeyPem,
    const QJsonObject& approval, const QString& token, const QString& sealedKey,
    const QString& encryptedCredentials)
{
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::AccountKeyReplacement;
    transaction.fromUserId = userId;
    transaction.toUserId = userId;
    transaction.timestamp = Clock::system().nowUtc();
    QJsonObject data { { s_publicKey, publicKeyPem }, { s_approval, approval },
        { s_resetProof,
            ResetTokenKey::sign(token,
                proofText(userId, publicKeyPem, approval.value(QLatin1String("token_hash")).toString())) } };
    if (!sealedKey.isEmpty()) {
        data.insert(s_sealedKey, sealedKey);
    }
    if (!encryptedCredentials.isEmpty()) {
        data.insert(s_credentials, encryptedCredentials);
    }
    transaction.data = data;
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    return transaction;
}
