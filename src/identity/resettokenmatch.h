#pragma once

#include "ledger/blockchainstorage.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// Which of an account's reset tokens held here is the one the user typed. Peers see no value
// that tests a token quickly, so each candidate costs a slow derivation under its own salt:
// find() belongs on a worker thread, and looks at no more than a few of the newest tokens.
struct ResetTokenMatch
{
    static constexpr int MaximumCandidates = 4;

    BlockchainStorage::PasswordResetToken record;
    // The administrator's signed notice of the token.
    QJsonObject approval;
    // The token's key secret (ResetTokenKey::secretOf): it signs for the reset.
    QByteArray secret;

    bool found() const { return !record.tokenHash.isEmpty(); }

    // Whether a token held here can give the account a new key: not used, not expired, and
    // with an administrator's signed approval of the current form (which the ledger judges).
    static bool canBindKey(const BlockchainStorage::PasswordResetToken& record, qint64 nowSeconds);

    static ResetTokenMatch find(const QList<BlockchainStorage::PasswordResetToken>& candidates, const QString& token);
};
