#include "identity/resettokenmatch.h"

#include "ledger/resettokenkey.h"

#include <QJsonDocument>

bool ResetTokenMatch::canBindKey(const BlockchainStorage::PasswordResetToken& record, qint64 nowSeconds)
{
    if (record.used || record.expiryTimestamp < nowSeconds) {
        return false;
    }
    const QJsonObject approval = QJsonDocument::fromJson(record.approval.toUtf8()).object();
    for (const char* member : { "reset_key", "reset_salt", "adminId", "signature" }) {
        if (approval.value(QLatin1String(member)).toString().isEmpty()) {
            return false;
        }
    }
    return true;
}

ResetTokenMatch ResetTokenMatch::find(
    const QList<BlockchainStorage::PasswordResetToken>& candidates, const QString& token)
{
    int tried = 0;
    for (const BlockchainStorage::PasswordResetToken& candidate : candidates) {
        const QJsonObject approval = QJsonDocument::fromJson(candidate.approval.toUtf8()).object();
        const QString salt = approval.value(QLatin1String("reset_salt")).toString();
        const QString key = approval.value(QLatin1String("reset_key")).toString();
        if (salt.isEmpty() || key.isEmpty()) {
            continue;
        }
        if (++tried > MaximumCandidates) {
            break;
        }
        const QByteArray secret = ResetTokenKey::secretOf(token, salt);
        if (!secret.isEmpty() && ResetTokenKey::publicKeyOf(secret) == key) {
            return ResetTokenMatch { candidate, approval, secret };
        }
    }
    return {};
}
