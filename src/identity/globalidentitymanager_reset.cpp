// The identity manager's password reset with an administrator's token: the new password, and
// the signing key that survives it. A key open here is sealed anew under the new password;
// without one, the account gets a new key pair made here, bound to it in the ledger by a key
// replacement that carries the administrator's approval, and the old key is retired. The new
// key stays on this computer: the account signs here from now on. The same path activates an
// account an administrator made, whose first key is known to nobody. The administrator never
// holds the user's private key.

#include "identity/globalidentitymanager.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "core/securesettingsmanager.h"
#include "identity/localaccountstore.h"
#include "identity/loginproof.h"
#include "identity/passwordhasher.h"
#include "identity/rememberedsession.h"
#include "identity/resettokenmatch.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "ledger/transactionsigning.h"
#include "ledger/transactiontype.h"
#include "ledger/validator.h"
#include "network/ledgernetwork.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

ZirovaCrypto::KeyPair GlobalIdentityManager::signingKeyToKeep(
    const QString& username, const GlobalIdentity& record)
{
    // The only copies of the private key in the clear: the current key pair (when this user is
    // signed in) and the remembered key. Either is kept only when it is the registered key.
    ZirovaCrypto::KeyPair keyPair;
    if (m_currentIdentity.username == username && m_currentKeyPair.isValid()) {
        keyPair = m_currentKeyPair;
    } else if (m_secureSettings) {
        keyPair = LocalAccountStore(m_secureSettings).restoreRememberedKey(username, m_cryptoManager);
    }
    if (!keyPair.isValid() || !LoginProof::samePublicKey(keyPair.publicKey, record.publicKey)) {
        return {};
    }
    return keyPair;
}

GlobalIdentity GlobalIdentityManager::ledgerRecordOfUsername(const QString& username) const
{
    if (!m_ledgerStore) {
        return {};
    }
    const QList<GlobalIdentity> found = m_ledgerStore->searchIdentities(username);
    for (const GlobalIdentity& record : found) {
        if (record.username == username) {
            return record;
        }
    }
    return {};
}

bool GlobalIdentityManager::canPreserveSigningKey(const QString& username)
{
    const GlobalIdentity record = ledgerRecordOfUsername(username);
    return !record.userId.isEmpty() && signingKeyToKeep(username, record).isValid();
}

bool GlobalIdentityManager::mayReplaceKey(const GlobalIdentity& record, const ZirovaCrypto::KeyPair& keep) const
{
    return !keep.isValid() && !record.userId.isEmpty() && record.userId != FirstAdminConfig::founderUserId();
}

bool GlobalIdentityManager::awaitsActivation(const GlobalIdentity& record) const
{
    if (!m_ledgerStore || record.userId.isEmpty() || record.userId == FirstAdminConfig::founderUserId()) {
        return false;
    }
    // The first registration, in time order, says who made the account and with which key. The
    // ledger's row holds that key until a key replacement that counts binds its user's key.
    for (const ZirovaBlockchain::Transaction& transaction : m_ledgerStore->getTransactionsForUser(record.userId)) {
        if (transaction.transactionType == ZirovaBlockchain::UserRegistration && transaction.toUserId == record.userId) {
            const QString firstKey = BlockchainStorage::publicKeyPemOf(
                transaction.data.value(QLatin1String("publicKey")).toString());
            return !transaction.fromUserId.isEmpty() && transaction.fromUserId != record.userId
                && LoginProof::samePublicKey(firstKey, record.publicKey);
        }
    }
    return false;
}

bool GlobalIdentityManager::awaitsActivation(const QString& username)
{
    return awaitsActivation(ledgerRecordOfUsername(username));
}

bool GlobalIdentityManager::signsOnAnotherComputer(const QString& username)
{
    const GlobalIdentity record = ledgerRecordOfUsername(username);
    if (record.userId.isEmpty() || record.userId == FirstAdminConfig::founderUserId() || awaitsActivation(record)
        || signingKeyToKeep(username, record).isValid()) {
        return false;
    }
    // A sealed copy here counts when this computer's account names the ledger's key: the
    // password may be forgotten, but the key is this computer's.
    if (m_secureSettings) {
        const LocalAccountStore accounts(m_secureSettings);
        GlobalIdentity local;
        if (accounts.readAccount(username, &local) && local.userId == record.userId
            && !accounts.storedPrivateKey(username).isEmpty()
            && LoginProof::samePublicKey(QString::fromUtf8(local.publicKey), record.publicKey)) {
            return false;
        }
    }
    return true;
}

QString GlobalIdentityManager::newTokenAdvice(const QString& userId) const
{
    // The ledger's own rule: an administrator's account, or one that has made blocks.
    const bool founderOnly = m_ledgerStore && !userId.isEmpty() && m_ledgerStore->keyReplacementNeedsFounder(userId);
    return founderOnly ? QStringLiteral("Ask the network's founder for a new reset token: only the founder can "
                                        "approve a new key for an administrator's or validator's account.")
                       : QStringLiteral("Ask an administrator for a new reset token.");
}

QString GlobalIdentityManager::resetTokenAdvice(const QString& username)
{
    return newTokenAdvice(ledgerRecordOfUsername(username).userId);
}

bool GlobalIdentityManager::canReplaceSigningKey(const QString& username)
{
    const GlobalIdentity record = ledgerRecordOfUsername(username);
    if (!m_ledgerStore || !mayReplaceKey(record, signingKeyToKeep(username, record))) {
        return false;
    }
    // The token's approval must be here to go into the ledger with the new key; which of the
    // account's tokens the user holds is known only after a slow derivation, so any will do.
    const QList<BlockchainStorage::PasswordResetToken> tokens
        = m_ledgerStore->getPasswordResetTokensForUser(username, ResetTokenMatch::MaximumCandidates);
    const qint64 now = Clock::system().nowSecs();
    return std::any_of(tokens.cbegin(), tokens.cend(),
        [now](const BlockchainStorage::PasswordResetToken& token) { return ResetTokenMatch::canBindKey(token, now); });
}

QList<BlockchainStorage::PasswordResetToken> GlobalIdentityManager::resetTokenCandidates(
    const QString& username, const QString& token) const
{
    if (token.trimmed().isEmpty() || !m_ledgerStore) {
        return {};
    }
    return m_ledgerStore->getPasswordResetTokensForUser(username, ResetTokenMatch::MaximumCandidates * 2);
}

bool GlobalIdentityManager::resetUserPassword(
    const QString& username, const QString& newPassword, const QString& token)
{
    const GlobalIdentity record = ledgerRecordOfUsername(username);
    const ZirovaCrypto::KeyPair keep = signingKeyToKeep(username, record);
    return completePasswordReset(username,
        makePasswordResetSecrets(newPassword, keep, mayReplaceKey(record, keep), resetTokenCandidates(username, token), token),
        !token.trimmed().isEmpty());
}

bool GlobalIdentityManager::resetUserPasswordAsync(
    const QString& username, const QString& newPassword, const QString& token)
{
    if (m_resetWatcher) {
        return false;
    }
    const GlobalIdentity record = ledgerRecordOfUsername(username);
    const ZirovaCrypto::KeyPair keep = signingKeyToKeep(username, record);
    const bool newKey = mayReplaceKey(record, keep);
    const QList<BlockchainStorage::PasswordResetToken> candidates = resetTokenCandidates(username, token);
    const bool tokenGiven = !token.trimmed().isEmpty();
    auto* watcher = new QFutureWatcher<PasswordResetSecrets>(this);
    m_resetWatcher = watcher;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, username, tokenGiven] {
        m_resetWatcher = nullptr;
        watcher->deleteLater();
        const bool success = completePasswordReset(username, watcher->result(), tokenGiven);
        Q_EMIT passwordResetFinished(username, success);
    });
    // Finding the token and a new RSA key pair take seconds: done on a worker, as every
    // derivation here.
    watcher->setFuture(QtConcurrent::run([this, newPassword, keep, newKey, candidates, token] {
        return makePasswordResetSecrets(newPassword, keep, newKey, candidates, token);
    }));
    return true;
}

GlobalIdentityManager::PasswordResetSecrets GlobalIdentityManager::makePasswordResetSecrets(const QString& newPassword,
    const ZirovaCrypto::KeyPair& keyToKeep, bool mayMakeNewKey,
    const QList<BlockchainStorage::PasswordResetToken>& candidates, const QString& token)
{
    PasswordResetSecrets secrets;
    secrets.token = ResetTokenMatch::find(candidates, token);
    // A new key is made only for a token that can bind it: its approval is here, and it is
    // neither spent nor past its time (the store judges both again).
    const bool makeNewKey = mayMakeNewKey && secrets.token.found()
        && ResetTokenMatch::canBindKey(secrets.token.record, Clock::system().nowSecs());
    secrets.salt = PasswordHasher::generateSalt();
    secrets.hash = PasswordHasher::hashPassword(newPassword, secrets.salt);
    secrets.keyPair = makeNewKey ? newRegistrationKeyPair() : keyToKeep;
    secrets.newKeyWanted = makeNewKey;
    secrets.newKey = makeNewKey && secrets.keyPair.isValid();
    if (secrets.keyPair.isValid()) {
        ZirovaCrypto::CryptoManager crypto;
        // Sealed for this computer's own settings only.
        secrets.sealedKey = QString::fromLatin1(crypto.encryptPrivateKey(secrets.keyPair.privateKey, newPassword));
    }
    return secrets;
}

bool GlobalIdentityManager::refusePasswordReset(const QString& reason)
{
    qWarning().noquote() << "[GlobalIdentityManager] Password reset refused:" << reason;
    m_lastPasswordResetError = reason;
    return false;
}

bool GlobalIdentityManager::submitKeyReplacement(const GlobalIdentity& record, const PasswordResetSecrets& secrets)
{
    ZirovaBlockchain::Transaction transaction = AccountKeyReplacement::make(
        record.userId, secrets.keyPair.publicKey, secrets.token.approval, secrets.token.secret);
    const ZirovaCrypto::DigitalSignature signature
        = signData(ZirovaBlockchain::TransactionSigning::administrativeText(transaction), secrets.keyPair);
    if (!signature.isValid() || signature.signature.isEmpty()) {
        return refusePasswordReset(QStringLiteral(
            "The new signing key could not sign its own replacement. Try the reset again."));
    }
    transaction.signature = QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(signature.toJson()));
    const QString refusal = m_ledgerStore->keyReplacementRefusal(transaction);
    if (!refusal.isEmpty()) {
        return refusePasswordReset(QStringLiteral("The ledger refused your new signing key: %1 %2")
                                       .arg(refusal, newTokenAdvice(record.userId)));
    }
    if (!m_ledgerStore->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
        return refusePasswordReset(
            QStringLiteral("Your new signing key could not be stored in the ledger. Try the reset again. %1")
                .arg(newTokenAdvice(record.userId)));
    }
    if (m_networkManager) {
        m_networkManager->broadcastMessage(QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
            { QStringLiteral("transaction"), transaction.toJson() } });
    }
    qDebug() << "[GlobalIdentityManager] New signing key bound to" << record.userId << "by a password reset";
    return true;
}

QString GlobalIdentityManager::resetTokenRefusal(const QString& username, const PasswordResetSecrets& secrets) const
{
    if (!secrets.token.found()) {
        return QStringLiteral(
            "The token you entered is not a token for %1 that has reached this computer. Check the token and try "
            "again; if it is right, connect to the network, wait a moment for the administrator's approval "
            "and try again.")
            .arg(username);
    }
    if (secrets.token.record.used) {
        return QStringLiteral("This token has been used already. Ask an administrator for a new token.");
    }
    if (secrets.token.record.expiryTimestamp < Clock::system().nowSecs()) {
        return QStringLiteral("This token has expired. Ask an administrator for a new token.");
    }
    return QString();
}

bool GlobalIdentityManager::completePasswordReset(
    const QString& username, const PasswordResetSecrets& secrets, bool tokenGiven)
{
    m_lastPasswordResetError.clear();
    m_lastResetToken = ResetTokenMatch();
    if (!m_ledgerStore) {
        return refusePasswordReset(
            QStringLiteral("The ledger is not available on this computer, so the password cannot be reset."));
    }
    GlobalIdentity record = ledgerRecordOfUsername(username);
    if (record.userId.isEmpty()) {
        return refusePasswordReset(
            QStringLiteral("The account %1 is not known to the ledger on this computer yet. Wait until this "
                           "computer has caught up with the network and try again.")
                .arg(username));
    }
    if (secrets.hash.isEmpty() || secrets.salt.isEmpty()) {
        return refusePasswordReset(QStringLiteral("The new password could not be prepared. Try the reset again."));
    }
    if (tokenGiven) {
        const QString refusal = resetTokenRefusal(username, secrets);
        if (!refusal.isEmpty()) {
            return refusePasswordReset(refusal);
        }
    }
    if (secrets.newKeyWanted && !secrets.newKey) {
        return refusePasswordReset(
            QStringLiteral("No new signing key could be made on this computer. Try the reset again."));
    }
    if (secrets.newKey) {
        if (!submitKeyReplacement(record, secrets)) {
            return false;
        }
        // The ledger's row now holds the new key.
        record = ledgerRecordOfUsername(username);
    }
    record.passwordHash = secrets.hash;
    record.passwordSalt = secrets.salt;
    if (!m_ledgerStore->storeIdentity(record)) {
        return refusePasswordReset(
            QStringLiteral("The new password could not be stored on this computer. Try the reset again."));
    }
    if (m_secureSettings) {
        LocalAccountStore accounts(m_secureSettings);
        if (accounts.hasAccount(username)) {
            accounts.setCredentials(username, secrets.hash, secrets.salt);
        } else {
            // The ledger keeps no password hashes; on a machine that never saw the account,
            // the administrator's token makes the account local here so the new password
            // opens it.
            accounts.saveAccount(username, record);
        }
        if (secrets.newKey) {
            // The remembered copy is of the key just retired; the account here names the new one.
            ZirovaIdentity::clearRememberedKey(*m_secureSettings, username);
            accounts.setPublicKey(username, record.publicKey);
        }
        // The signing key stays usable: it is sealed under the new password. Without a copy
        // in the clear and without a token the old seal cannot be opened any more.
        if (!secrets.sealedKey.isEmpty()) {
            accounts.setStoredPrivateKey(username, secrets.sealedKey);
        } else if (!accounts.storedPrivateKey(username).isEmpty()) {
            qWarning() << "[GlobalIdentityManager] The signing key of" << username
                       << "stays sealed under the old password and cannot be used after this reset";
        }
        accounts.sync();
    }
    m_lastResetToken = secrets.token;
    return true;
}
