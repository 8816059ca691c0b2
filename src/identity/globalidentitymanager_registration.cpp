// Registration of new users: checks, key pair, signed registration transaction, storing it
// in the ledger and telling the peers; then either the new user becomes this node's user, or
// the logged-in administrator has made the account for someone else. Such an account has no
// password and no usable key yet: its first key pair signs its registration and is then
// forgotten, and the user activates the account with a one-time token from the administrator
// (the password-reset route), which makes the account's key on the user's own computer.

#include "identity/globalidentitymanager.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/securesettingsmanager.h"
#include "identity/localaccountstore.h"
#include "identity/passwordhasher.h"
#include "identity/rememberedsession.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "network/ledgernetwork.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

using ZirovaBlockchain::Transaction;

namespace {

constexpr int MinimumPasswordLength = 8;

} // namespace

ZirovaCrypto::KeyPair GlobalIdentityManager::newRegistrationKeyPair()
{
    return m_cryptoManager->generateKeyPair();
}

bool GlobalIdentityManager::refuseRegistration(const QString& reason)
{
    Q_EMIT registrationFailed(reason);
    return false;
}

bool GlobalIdentityManager::registerUser(const QString& username, const QString& password,
    const QString& displayName, int age, bool activate, bool verified)
{
    const QString refusal = registrationRefusal(username, password, activate, verified);
    if (!refusal.isEmpty()) {
        return refuseRegistration(refusal);
    }
    // An account made for someone else takes no password (its user chooses one on activation).
    return completeRegistration(
        username, displayName, age, activate, verified, makeRegistrationSecrets(activate ? password : QString()));
}

bool GlobalIdentityManager::registerUserAsync(const QString& username, const QString& password,
    const QString& displayName, int age, bool activate, bool verified)
{
    if (m_registrationWatcher) {
        return refuseRegistration(QStringLiteral("A registration is already in progress"));
    }
    const QString refusal = registrationRefusal(username, password, activate, verified);
    if (!refusal.isEmpty()) {
        return refuseRegistration(refusal);
    }
    // Key generation and the password hash take seconds; the GUI thread only starts them and
    // takes the result. The worker touches no state of this object.
    auto* watcher = new QFutureWatcher<RegistrationSecrets>(this);
    m_registrationWatcher = watcher;
    connect(watcher, &QFutureWatcherBase::finished, this,
        [this, watcher, username, password, displayName, age, activate, verified] {
            m_registrationWatcher = nullptr;
            watcher->deleteLater();
            // What was checked before the work began may have changed meanwhile (a name taken,
            // a logout), so it is checked again before anything is stored.
            const QString lateRefusal = registrationRefusal(username, password, activate, verified);
            if (!lateRefusal.isEmpty()) {
                refuseRegistration(lateRefusal);
                return;
            }
            completeRegistration(username, displayName, age, activate, verified, watcher->result());
        });
    const QString ownPassword = activate ? password : QString();
    watcher->setFuture(QtConcurrent::run([this, ownPassword] { return makeRegistrationSecrets(ownPassword); }));
    return true;
}

bool GlobalIdentityManager::isRegistrationRunning() const
{
    return m_registrationWatcher != nullptr;
}

QString GlobalIdentityManager::registrationRefusal(
    const QString& username, const QString& password, bool activate, bool verified)
{
    if (!m_cryptoManager) {
        return QStringLiteral("Crypto manager not available - cannot generate keys");
    }
    if (!m_ledgerStore) {
        return QStringLiteral("Blockchain storage not available - cannot register user");
    }
    if (!m_ledgerStore->isInitialized()) {
        return QStringLiteral("Blockchain storage failed to initialize - database may be "
                              "corrupted. Please check logs or delete blockchain.db to rebuild.");
    }
    if (!activate && !m_isLoggedIn) {
        qWarning() << "[GlobalIdentityManager] Refusing to create managed user without an active "
                      "administrator session";
        return QStringLiteral("Administrator session required to provision a new user");
    }
    // Accounts for someone else are made by whoever may manage users: the ledger's
    // administrators, not any user who happens to be logged in here.
    if (!activate && !verifyAdminPrivileges(m_currentIdentity.userId)) {
        qWarning()
            << "[GlobalIdentityManager] Refusing to provision a user without the right to manage users";
        return QStringLiteral("Only a network administrator can create accounts for other users");
    }
    if (!validateUsername(username)) {
        qWarning() << "[GlobalIdentityManager] Invalid username:" << username;
        return QStringLiteral("Invalid username format");
    }
    // An administrator's account for someone else takes no password: its user chooses one on
    // activation, on the computer the account's key will live on.
    if (activate && password.size() < MinimumPasswordLength) {
        qWarning() << "[GlobalIdentityManager] Password too short";
        return QStringLiteral("Password must be at least 8 characters");
    }
    // A later registration of a taken name would lose the ledger's username contest on every
    // node: the user would never get a row.
    if (!m_ledgerStore->usernameHolder(username).isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Username already taken:" << username;
        return QStringLiteral("Username is already taken");
    }
    // The verified flag in a registration counts for nothing in the ledger; a verified account
    // needs an administrator here who records it as a signed edit.
    if (verified
        && (!m_isLoggedIn || !verifyAdminPrivileges(m_currentIdentity.userId)
            || !ensureAdminPrivateKeyLoaded())) {
        qWarning() << "[GlobalIdentityManager] Refusing to mark a new user verified without an administrator";
        return QStringLiteral("Only a network administrator can mark a new user as verified");
    }
    // The account's keys are kept only in the encrypted settings.
    if (!m_secureSettings || !m_secureSettings->hasActiveKey()) {
        qWarning() << "[GlobalIdentityManager] Refusing to register without an encrypted settings store";
        return QStringLiteral(
            "Secure settings are not available - cannot store the new account's keys safely");
    }
    return QString();
}

GlobalIdentityManager::RegistrationSecrets GlobalIdentityManager::makeRegistrationSecrets(
    const QString& password)
{
    RegistrationSecrets secrets;
    secrets.keyPair = newRegistrationKeyPair();
    if (password.isEmpty()) {
        return secrets;
    }
    secrets.salt = PasswordHasher::generateSalt();
    secrets.hash = PasswordHasher::hashPassword(password, secrets.salt);
    if (secrets.keyPair.isValid()) {
        // The private key is kept only sealed under the initial password.
        ZirovaCrypto::CryptoManager crypto;
        secrets.encryptedKey
            = QString::fromLatin1(crypto.encryptPrivateKey(secrets.keyPair.privateKey, password));
    }
    return secrets;
}

bool GlobalIdentityManager::completeRegistration(const QString& username, const QString& displayName, int age,
    bool activate, bool verified, const RegistrationSecrets& secrets)
{
    const ZirovaCrypto::KeyPair& keyPair = secrets.keyPair;
    if (!keyPair.isValid() || (activate && (secrets.salt.isEmpty() || secrets.hash.isEmpty()))) {
        qWarning() << "[GlobalIdentityManager] Failed to generate key pair";
        return refuseRegistration(QStringLiteral("Failed to generate cryptographic keys"));
    }

    const QString trimmedDisplayName = displayName.trimmed();
    const qint64 now = Clock::system().nowMs();
    GlobalIdentity identity;
    identity.userId = generateUserId();
    identity.username = username;
    identity.displayName = trimmedDisplayName.isEmpty() ? username : trimmedDisplayName;
    identity.publicKey = keyPair.publicKey.toUtf8();
    identity.registrationTimestamp = now;
    identity.isVerified = verified;
    identity.lastSeen = now;
    identity.passwordHash = secrets.hash;
    identity.passwordSalt = secrets.salt;
    identity.verifiedAge = age >= 0 ? age : -1;
    identity.ageVerified = age >= 0;

    QString transactionId;
    if (!submitRegistration(identity, keyPair, activate, &transactionId)) {
        qWarning() << "[GlobalIdentityManager] Registration was not stored for" << username;
        return refuseRegistration(QStringLiteral("Failed to submit registration to blockchain"));
    }

    // The account's key lives only where its user is. An account made for someone else keeps
    // nothing here: its first private key goes out of scope with this call, and its user
    // activates the account with a token, which makes the key on the user's own computer.
    if (activate) {
        if (secrets.encryptedKey.isEmpty()) {
            qWarning() << "[GlobalIdentityManager] Cannot encrypt private key - missing crypto manager or "
                          "private key for user:"
                       << username;
        }
        storeAccountSecrets(username, identity, secrets.encryptedKey);
    }

    if (verified
        && !setUserVerificationStatus(identity.userId, true, QStringLiteral("Verified when provisioned"))) {
        qWarning() << "[GlobalIdentityManager] The new account" << identity.userId
                   << "could not be marked verified";
    }

    if (activate) {
        activateIdentity(identity, keyPair);
        ZirovaIdentity::cacheRememberedKey(*m_secureSettings, username, identity.userId, keyPair);
        // Registering here signs the new account in, as a login does: while remember-me is on
        // it is the user the next start signs in again.
        if (ZirovaIdentity::rememberSession(*m_secureSettings)) {
            LocalAccountStore(m_secureSettings).setLastUser(username);
        }
        saveUserIdentityToStorage(username);
        saveIdentityToStorage();
        m_secureSettings->sync();
        applyIdentityToNetwork();
        Q_EMIT identityChanged(m_currentIdentity);
    }
    Q_EMIT identityRegistered(identity.userId);
    return true;
}

void GlobalIdentityManager::storeAccountSecrets(
    const QString& username, const GlobalIdentity& identity, const QString& encryptedKey)
{
    LocalAccountStore accounts(m_secureSettings);
    accounts.setCredentials(username, identity.passwordHash, identity.passwordSalt);
    if (!encryptedKey.isEmpty()) {
        accounts.setStoredPrivateKey(username, encryptedKey);
    }
    accounts.sync();
}

Transaction GlobalIdentityManager::createRegistrationTransaction(
    const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair)
{
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::UserRegistration;
    transaction.timestamp = Clock::system().nowUtc();
    transaction.toUserId = identity.userId;
    QJsonObject data { { QStringLiteral("username"), identity.username },
        { QStringLiteral("displayName"), identity.displayName },
        { QStringLiteral("publicKey"), keyPair.publicKey },
        { QStringLiteral("registrationTime"), transaction.timestamp.toString(Qt::TextDate) },
        { QStringLiteral("isZirovaNetAdmin"), identity.isZirovaNetAdmin },
        { QStringLiteral("isVerified"), identity.isVerified } };
    if (identity.passwordHash.isEmpty()) {
        // An account made for someone else: no password yet, nothing to seal.
    } else if (m_cryptoManager && !keyPair.privateKey.isEmpty()) {
        const QString credentials = m_cryptoManager->encryptCredentialsForChain(
            identity.passwordHash, identity.passwordSalt, keyPair.privateKey);
        if (credentials.isEmpty()) {
            qWarning() << "[GlobalIdentityManager] Failed to encrypt credentials for chain — storing without "
                          "credentials";
        } else {
            data.insert(QStringLiteral("encryptedCredentials"), credentials);
        }
    } else {
        qWarning() << "[GlobalIdentityManager] No CryptoManager or private key — cannot encrypt credentials "
                      "for chain";
    }
    transaction.data = data;

    const ZirovaCrypto::DigitalSignature signature
        = signData(QStringLiteral("registration_%1_%2").arg(identity.username, keyPair.publicKey), keyPair);
    if (signature.isValid() && !signature.signature.isEmpty()) {
        transaction.signature = QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(signature.toJson()));
    } else {
        qWarning()
            << "[GlobalIdentityManager] Failed to sign registration transaction — cannot submit unsigned";
    }
    return transaction;
}

bool GlobalIdentityManager::submitUserRegistration(
    const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair, bool activate)
{
    return submitRegistration(identity, keyPair, activate, nullptr);
}

bool GlobalIdentityManager::submitRegistration(const GlobalIdentity& identity,
    const ZirovaCrypto::KeyPair& keyPair, bool activate, QString* transactionId)
{
    if (!m_cryptoManager || !m_ledgerStore) {
        qWarning() << "[GlobalIdentityManager] CryptoManager or BlockchainStorage not available";
        return false;
    }
    Transaction transaction = createRegistrationTransaction(identity, keyPair);
    transaction.fromUserId = !activate && m_isLoggedIn && !m_currentIdentity.userId.isEmpty()
        ? m_currentIdentity.userId
        : identity.userId;
    transaction.transactionId = transaction.calculateTransactionId();
    if (!validateTransaction(transaction)) {
        qWarning().noquote() << "[GlobalIdentityManager] Registration transaction failed validation"
                             << "txId=" + transaction.transactionId << "from=" + transaction.fromUserId
                             << "to=" + transaction.toUserId;
        return false;
    }
    if (!m_ledgerStore->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
        qWarning() << "[GlobalIdentityManager] Failed to store registration transaction"
                   << transaction.transactionId << "for user" << identity.username;
        return false;
    }
    m_pendingRegistrations.insert(transaction.transactionId,
        PendingRegistration { identity.username, keyPair.publicKey, Clock::system().nowMs(),
            transaction.transactionId });
    if (transactionId) {
        *transactionId = transaction.transactionId;
    }
    if (m_networkManager) {
        m_networkManager->broadcastUpdateMessage(
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), transaction.toJson() } });
    } else {
        qWarning()
            << "[GlobalIdentityManager] NetworkManager unavailable, registration transaction will rely on "
               "peers pulling via sync";
    }
    return true;
}

QString GlobalIdentityManager::generateUserId() const
{
    const QString seed = QStringLiteral("%1_%2")
                             .arg(QDateTime::currentMSecsSinceEpoch())
                             .arg(QRandomGenerator::global()->generate());
    return QString::fromLatin1(
        QCryptographicHash::hash(seed.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

bool GlobalIdentityManager::validateUsername(const QString& username) const
{
    static const QRegularExpression allowed(QStringLiteral("^[a-zA-Z0-9_-]+$"));
    return username.size() >= 3 && username.size() <= 20 && allowed.match(username).hasMatch();
}

bool GlobalIdentityManager::validateTransaction(const Transaction& transaction) const
{
    if (transaction.transactionId.isEmpty() || transaction.signature.isEmpty()
        || !transaction.timestamp.isValid()) {
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(transaction.signature.toUtf8());
    if (document.isObject()) {
        if (!ZirovaCrypto::DigitalSignature::fromJson(document.object()).isValid()) {
            qWarning() << "[GlobalIdentityManager] Transaction has invalid DigitalSignature:"
                       << transaction.transactionId;
            return false;
        }
        return true;
    }
    if (transaction.signature.startsWith(QLatin1String("GENESIS_"))) {
        return true;
    }
    qWarning() << "[GlobalIdentityManager] Transaction signature is not valid JSON:"
               << transaction.transactionId;
    return false;
}
