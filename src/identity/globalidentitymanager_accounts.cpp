// The accounts of this machine: loading a stored account, the start-up sign-in of the
// remembered user, the password login with its fallbacks, logout, the password reset, the
// administrator's signing key and the remember-me switch. The slow half of a login (the key
// derivations) is LoginProof's and may run on a worker; everything here runs on this
// object's thread and only applies what was proven.

#include "identity/globalidentitymanager.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/datapathmanager.h"
#include "core/firstadminconfig.h"
#include "core/founderkeystore.h"
#include "core/securesettingsmanager.h"
#include "identity/identitykeyloader.h"
#include "identity/localaccountstore.h"
#include "identity/loginproof.h"
#include "identity/passwordhasher.h"
#include "identity/rememberedsession.h"
#include "ledger/blockchainstorage.h"
#include "network/ledgernetwork.h"

#include <QDateTime>
#include <QDebug>
#include <QFutureWatcher>
#include <QScopedValueRollback>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Time source for the lastSeen stamps set in this file, in milliseconds, the same unit that
// fromMSecsSinceEpoch expects of the registration time further down.
qint64 nowMilliseconds()
{
    return Clock::system().nowMs();
}

// The empty check comes first so that an account without an id cannot pass as the founder if the
// configured founder id is empty too.
bool isFounder(const QString& userId)
{
    return !userId.isEmpty() && userId == FirstAdminConfig::founderUserId();
}

bool samePublicKey(const QString& a, const QByteArray& b)
{
    return LoginProof::samePublicKey(a, b);
}

// The password login and loadAdminPrivateKey both ask here, so they look for the keystore in the
// same place. Without a DataPathManager instance the directory falls back to Qt's per-user
// application data location.
QString founderKeystorePath()
{
    DataPathManager* paths = DataPathManager::instance();
    const QString directory = paths ? paths->path(DataPathManager::BlockchainData)
                                    : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return FounderKeystore::defaultPath(directory);
}

} // namespace

// ---- password hashing ----

QString GlobalIdentityManager::hashPasswordLegacy(const QString& password, const QString& salt) const
{
    return PasswordHasher::hashPasswordLegacy(password, salt);
}

bool GlobalIdentityManager::verifyPassword(
    const QString& password, const QString& salt, const QString& storedHash) const
{
    return PasswordHasher::verifyPassword(password, salt, storedHash);
}

// ---- stored accounts ----

QStringList GlobalIdentityManager::getStoredUsernames() const
{
    return LocalAccountStore(m_secureSettings.data()).storedUsernames();
}

// Switches the current identity, its key and the ledger store's signer together. The key may be
// empty: the user is then signed in but cannot sign. Nothing is saved and identityChanged is not
// emitted here; callers do both once the account is complete.
void GlobalIdentityManager::installCurrent(
    const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair)
{
    // Both values are sampled before anything changes, because the comparison at the end needs the
    // state from before the switch.
    const bool couldSign = m_ledgerStore && m_ledgerStore->hasLocalValidatorKeyPair();
    const QString previousKey = m_currentKeyPair.publicKey;
    // The held key belongs to one user. Installing the same user again keeps it, which matters
    // when keyPairFromLogin has just noted a replaced key and finishLocalLogin then installs a
    // pair from the founder keystore.
    if (identity.userId != m_currentIdentity.userId) {
        m_heldReplacedKey.clear();
    }
    m_currentIdentity = identity;
    m_currentKeyPair = keyPair;
    m_isLoggedIn = true;
    if (m_ledgerStore) {
        m_ledgerStore->setLocalUserId(identity.userId);
        // Whoever signed in before must not go on signing through the store.
        m_ledgerStore->setLocalValidatorKeyPair(ZirovaCrypto::KeyPair());
        // The store signs its own administrative transactions and blocks with the key of the
        // administrator or validator who is signed in here.
        if (keyPair.isValid() && samePublicKey(keyPair.publicKey, identity.publicKey)
            && isLedgerSigner(identity)) {
            // Reached only if the pair is the one registered for the identity and the account is a
            // ledger signer. In other cases the store keeps the empty pair set above and signs
            // nothing.
            m_ledgerStore->setLocalValidatorKeyPair(keyPair);
            qDebug() << "[GlobalIdentityManager] Configured local validator signing for:"
                     << identity.username;
        }
    }
    // Only the states before and after are compared, so the brief clearing of the store's key goes
    // unnoticed. Installing the same signer with the same key emits nothing, while going from key
    // A to key B, or from no key to A, emits once.
    const bool canSign = m_ledgerStore && m_ledgerStore->hasLocalValidatorKeyPair();
    if (canSign != couldSign || previousKey != m_currentKeyPair.publicKey) {
        Q_EMIT signingKeyChanged();
    }
}

// An account may sign for the ledger in two ways: it has administrator privileges, or it has a
// validator entry. Without a ledger store the answer is no for everybody.
bool GlobalIdentityManager::isLedgerSigner(const GlobalIdentity& identity) const
{
    if (identity.userId.isEmpty() || !m_ledgerStore) {
        return false;
    }
    if (verifyAdminPrivileges(identity.userId)) {
        return true;
    }
    // A result with an empty validatorId means there is no validator for this user. An entry that
    // carries another public key does not count either, since signatures made with this identity's
    // key would not fit it.
    const Validator validator = m_ledgerStore->getValidatorByUserId(identity.userId);
    return !validator.validatorId.isEmpty() && samePublicKey(validator.publicKey, identity.publicKey);
}

// True for a signed-in account that is entitled to sign while the store holds no key for it, for
// example after a remembered key was dropped at start-up. A successful loadAdminPrivateKey fills
// that gap.
bool GlobalIdentityManager::needsSigningKey() const
{
    return m_isLoggedIn && m_ledgerStore && !m_ledgerStore->hasLocalValidatorKeyPair()
        && isLedgerSigner(m_currentIdentity);
}

// Overlays the ledger's row on a locally read identity and tells whether such a row exists. On
// false the identity is unchanged, and the caller has to treat the local copy as all there is.
bool GlobalIdentityManager::takeLedgerFields(GlobalIdentity& identity, bool fillEmptyProfile) const
{
    if (!m_ledgerStore) {
        return false;
    }
    const GlobalIdentity row = m_ledgerStore->getIdentity(identity.userId);
    if (row.userId.isEmpty()) {
        return false;
    }
    // What the ledger decides (bans, verification, standing, the registered key) is never
    // taken from a local copy, which anyone can edit on their own machine.
    identity.isBanned = row.isBanned;
    identity.banReason = row.banReason;
    identity.isVerified = row.isVerified;
    // Administrator standing is worked out anew rather than copied from the row, so neither the
    // row's flag nor the local one decides it.
    identity.isZirovaNetAdmin = verifyAdminPrivileges(identity.userId);
    identity.reputationScore = row.reputationScore;
    identity.communityContributions = row.communityContributions;
    // A row without a key leaves the identity's own key in place; copying the empty value would
    // make the later key comparison fail for a good key.
    if (!row.publicKey.isEmpty()) {
        identity.publicKey = row.publicKey;
    }
    // Profile values are taken only where the local ones are empty, so a name or avatar set on
    // this machine stays.
    if (fillEmptyProfile) {
        if (identity.displayName.isEmpty()) {
            identity.displayName = row.displayName;
        }
        if (identity.avatarHash.isEmpty()) {
            identity.avatarHash = row.avatarHash;
        }
    }
    return true;
}

// Shared by the start-up sign-in and the local password login. It reads the stored account,
// decides whether the remembered key may be used, installs the result and passes it to the ledger.
// A missing or rejected key does not make it fail; a missing account or one without id or username
// does.
bool GlobalIdentityManager::loadUserIdentityFromStorage(const QString& username)
{
    if (!m_secureSettings) {
        qWarning() << "[GlobalIdentityManager] Cannot load user identity - no settings manager";
        return false;
    }
    LocalAccountStore accounts(m_secureSettings);
    GlobalIdentity identity;
    if (!accounts.readAccount(username, &identity)) {
        return false;
    }
    ZirovaCrypto::KeyPair keyPair = accounts.restoreRememberedKey(username, m_cryptoManager);

    if (isFounder(identity.userId)) {
        // The public half is derived from the private key instead of being read from the cached
        // pair, so a pair whose two halves do not belong together cannot pass on its public half
        // alone. An empty private key has nothing to check and is left alone.
        if (!keyPair.privateKey.isEmpty()
            && !FirstAdminConfig::verifyFounderIdentity(
                identity.userId, m_cryptoManager->derivePublicKeyFromPrivate(keyPair.privateKey).toUtf8())) {
            qWarning() << "[GlobalIdentityManager] Discarding cached replacement founder key";
            keyPair = {};
            accounts.removeRememberedKey(username);
        }
        // Done whether or not a key was discarded: the founder's stored public key is reset to the
        // configured one before the ledger's row and the general key comparison come into play.
        identity.publicKey = FirstAdminConfig::founderPublicKeyPem().toUtf8();
        accounts.setPublicKey(username, identity.publicKey);
    }
    if (identity.userId.isEmpty() || identity.username.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Invalid identity data in storage for user:" << username;
        m_isLoggedIn = false;
        return false;
    }
    if (identity.displayName.isEmpty()) {
        identity.displayName = identity.username;
    }
    identity.lastSeen = nowMilliseconds();

    // Has to run before the key comparison below, because it may replace identity.publicKey with
    // the registered key. Profile filling is off here, so the local name and avatar stay as they
    // were read.
    const bool ledgerKnowsUser = takeLedgerFields(identity, false);
    QString replacedKey;
    // Decides which side gives way when the remembered key and the identity disagree. If the
    // ledger has a row with key B and key A is remembered, A is dropped and the user is signed in
    // without a key. If the ledger does not know the user, the identity takes over A instead.
    if (keyPair.isValid() && !keyPair.publicKey.isEmpty()
        && !samePublicKey(keyPair.publicKey, identity.publicKey)) {
        if (ledgerKnowsUser || isFounder(identity.userId)) {
            // The registered key is the ledger's; a remembered key of another pair signs
            // nothing the peers would accept.
            qWarning() << "[GlobalIdentityManager] Remembered key is not the registered key of" << username
                       << "- password login required";
            // Noted before the pair is emptied, since the public half is needed again after the
            // install.
            replacedKey = keyPair.publicKey;
            keyPair = {};
            accounts.removeRememberedKey(username);
        } else {
            qDebug() << "[GlobalIdentityManager] Auto-login: identity public key doesn't match cached"
                     << "keypair for user:" << username << "— correcting (" << identity.publicKey.size()
                     << "→" << keyPair.publicKey.toUtf8().size() << "bytes)";
            identity.publicKey = keyPair.publicKey.toUtf8();
            accounts.setPublicKey(username, identity.publicKey);
        }
    }

    installCurrent(identity, keyPair);
    // Set only after installCurrent, which clears the held key when the user changes and would
    // wipe it if it were set earlier.
    if (!replacedKey.isEmpty()) {
        m_heldReplacedKey = replacedKey;
    }
    // The ledger updates are best effort. The user is already installed, so a failed store or
    // lastSeen update is logged and the sign-in still succeeds.
    if (m_ledgerStore) {
        if (identity.publicKey.isEmpty()) {
            qWarning() << "[GlobalIdentityManager] Loaded identity missing public key, unable to upsert into "
                          "blockchain";
        } else if (!m_ledgerStore->storeIdentity(identity)) {
            qWarning() << "[GlobalIdentityManager] Failed to persist loaded identity into blockchain";
        }
        if (!m_ledgerStore->updateIdentityLastSeen(identity.userId, identity.lastSeen)) {
            qWarning() << "[GlobalIdentityManager] Unable to update blockchain lastSeen for user"
                       << identity.userId;
        }
        if (identity.isZirovaNetAdmin && !keyPair.isValid()) {
            qDebug() << "[GlobalIdentityManager] Auto-login: ZirovaNet Admin" << username
                     << "has no keypair; login restored, signing requires Admin key unlock";
        }
    }
    // Repairs made here reach the file with the caller's sync: each sync rewrites the whole
    // store, and a login already ends with one.
    return true;
}

// Start-up sign-in without a password. It needs the remember-me setting, a recorded last user and
// a loadable account; if one is missing the object stays signed out and no signal is sent.
void GlobalIdentityManager::loadIdentityFromStorage()
{
    if (!m_secureSettings) {
        qWarning() << "[GlobalIdentityManager] Cannot load identity - no settings manager";
        return;
    }
    if (!ZirovaIdentity::rememberSession(*m_secureSettings)) {
        qDebug() << "[GlobalIdentityManager] Remember me disabled; password login required";
        m_isLoggedIn = false;
        return;
    }
    const QString lastUser = LocalAccountStore(m_secureSettings).lastUser();
    if (!lastUser.isEmpty() && loadUserIdentityFromStorage(lastUser)) {
        // Writes out the repairs that loadUserIdentityFromStorage made, such as a removed key or a
        // corrected public key, because it leaves the sync to its caller.
        m_secureSettings->sync();
        // The network gets the identity before listeners hear of it, so a slot on identityChanged
        // that uses the network finds the new user there.
        applyIdentityToNetwork();
        Q_EMIT identityChanged(m_currentIdentity);
        return;
    }
    m_isLoggedIn = false;
}

// ---- password login ----

bool GlobalIdentityManager::gatherLoginFacts(const QString& username, LoginProof::LoginFacts* facts)
{
    // Set up front so that the early returns for missing settings or a missing ledger report
    // Unavailable without further code. It becomes None on success and UnknownAccount when no
    // ledger record fits.
    m_lastLoginFailure = LoginFailure::Unavailable;
    if (!m_secureSettings) {
        qWarning() << "[GlobalIdentityManager] No settings manager available";
        return false;
    }
    LocalAccountStore accounts(m_secureSettings);
    // From here on, what the proof needs is copied into facts. LoginProof::prove gets just these
    // facts and the password, which is why it can run on a worker without reaching into this
    // object.
    facts->username = username;
    GlobalIdentity local;
    if (accounts.readAccount(username, &local)) {
        facts->localUserId = local.userId;
    }
    // An account provisioned here for someone else leaves its credentials and sealed key but
    // no account: its user signs in as on any other machine, from the ledger's record.
    facts->hasLocalCredentials = accounts.hasCredentialEntries(username) && !facts->localUserId.isEmpty();
    // Read even when there are no local credentials: a sealed key can lie here without an account,
    // and the proof for a ledger record may still open it.
    facts->storedKey = accounts.storedPrivateKey(username);
    facts->currentPrivateKey = m_currentKeyPair.privateKey;
    facts->founderKeystorePath = founderKeystorePath();

    QList<GlobalIdentity> found;
    if (m_ledgerStore) {
        // The search may return names that merely resemble the typed one, so only exact,
        // case-sensitive matches are kept. Their order matters afterwards, because
        // outcome.fallbackRecord is an index into this list.
        found = m_ledgerStore->searchIdentities(username);
        for (const GlobalIdentity& record : std::as_const(found)) {
            if (record.username == username) {
                facts->ledgerRecords.append(record);
            }
        }
    }
    // With local credentials the ledger is optional, so this login also works without a store.
    // Ledger records found above still travel along for the fallback in case the local hash does
    // not match.
    if (facts->hasLocalCredentials) {
        facts->localHash = accounts.passwordHash(username);
        facts->localSalt = accounts.passwordSalt(username);
        m_lastLoginFailure = LoginFailure::None;
        return true;
    }

    if (!m_ledgerStore) {
        qWarning()
            << "[GlobalIdentityManager] No blockchain storage available for cross-computer authentication";
        return false;
    }
    GlobalIdentity stored;
    // A stored account without usable credentials still fixes which user the name stands for on
    // this machine.
    const QString storedUserId = accounts.readAccount(username, &stored) ? stored.userId : QString();
    GlobalIdentity candidate;
    for (const GlobalIdentity& record : std::as_const(facts->ledgerRecords)) {
        // With a fixed id only the record with that id may be chosen. If the ledger has the
        // username solely under other ids, the candidate stays empty and the login ends as
        // UnknownAccount instead of signing in a namesake.
        if (!storedUserId.isEmpty()) {
            if (record.userId == storedUserId) {
                candidate = record;
                break;
            }
            continue;
        }
        if (candidate.userId.isEmpty()
            || (!verifyAdminPrivileges(candidate.userId) && verifyAdminPrivileges(record.userId))
            || record.registrationTimestamp < candidate.registrationTimestamp) {
            candidate = record;
        }
    }
    if (found.size() > 1) {
        qWarning() << "[GlobalIdentityManager] WARNING: Found" << found.size() << "accounts with username"
                   << username << "- using"
                   << (candidate.userId.isEmpty() ? QStringLiteral("none") : candidate.userId);
    }
    if (candidate.userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] User not found in blockchain:" << username;
        m_lastLoginFailure = LoginFailure::UnknownAccount;
        return false;
    }
    facts->crossMachineCandidate = candidate;
    m_lastLoginFailure = LoginFailure::None;
    return true;
}

// Blocking form: the key derivations run on the calling thread before this returns. After a false
// result, m_lastLoginFailure tells why the login was refused.
bool GlobalIdentityManager::authenticateUser(const QString& username, const QString& password)
{
    m_lastLoginFailure = LoginFailure::None;
    LoginProof::LoginFacts facts;
    if (!gatherLoginFacts(username, &facts)) {
        return false;
    }
    return finishAuthentication(facts, LoginProof::prove(facts, password));
}

// The return value says whether the request was accepted, not whether the password was right; that
// comes with authenticationFinished. False means another login is still being proven, and no
// signal follows for the refused call.
bool GlobalIdentityManager::authenticateUserAsync(const QString& username, const QString& password)
{
    if (m_loginWatcher) {
        return false;
    }
    m_lastLoginFailure = LoginFailure::None;
    LoginProof::LoginFacts facts;
    if (!gatherLoginFacts(username, &facts)) {
        // Always answered later, never inside this call, so callers handle one path.
        QTimer::singleShot(0, this, [this, username] { Q_EMIT authenticationFinished(username, false); });
        return true;
    }
    auto* watcher = new QFutureWatcher<LoginProof::Outcome>(this);
    // Doubles as the busy flag for the check above and for isAuthenticationRunning.
    m_loginWatcher = watcher;
    // The facts are captured by value, so the outcome is applied to the same snapshot it was
    // proven against. With this object as context, the slot runs on its thread, where the
    // settings, ledger store and signals are used.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, facts] {
        // Cleared before the result is applied, so a slot on identityChanged or
        // authenticationFinished can already start another login. deleteLater takes effect back in
        // the event loop, so result() can still be read below.
        m_loginWatcher = nullptr;
        watcher->deleteLater();
        const bool success = finishAuthentication(facts, watcher->result());
        Q_EMIT authenticationFinished(facts.username, success);
    });
    // The future is set only after the connection is made; otherwise a proof that finishes quickly
    // could send finished before anyone listens. The worker holds its own copies of the facts and
    // the password.
    watcher->setFuture(QtConcurrent::run([facts, password] { return LoginProof::prove(facts, password); }));
    return true;
}

bool GlobalIdentityManager::isAuthenticationRunning() const
{
    return m_loginWatcher != nullptr;
}

// Applies a proven outcome and picks one of three endings: the local password matched, a fallback
// matched after the local one failed, or there were no local credentials and the ledger candidate
// decides. Blocking and asynchronous logins both end here.
bool GlobalIdentityManager::finishAuthentication(
    const LoginProof::LoginFacts& facts, const LoginProof::Outcome& outcome)
{
    const QString& username = facts.username;
    // The login announces the account itself once it is whole (with its key, if one opens).
    const QScopedValueRollback<bool> finishing(m_finishingLogin, true);
    if (facts.hasLocalCredentials) {
        // A legacy match counts as a match as well; the stronger hash that replaces it comes with
        // the outcome.
        if (outcome.localMatch != PasswordHasher::Match::None) {
            return finishLocalLogin(facts, outcome);
        }
        qWarning() << "[GlobalIdentityManager] Local password verification failed for user" << username;
        // For example, the hash stored here no longer fits but that of a ledger record with the
        // same username does, or the typed password opened the founder keystore.
        if (outcome.fallback != LoginProof::Fallback::None) {
            return finishFallbackLogin(facts, outcome);
        }
        qWarning() << "[GlobalIdentityManager] Both local and blockchain authentication failed for:"
                   << username;
        m_lastLoginFailure = LoginFailure::WrongPassword;
        return false;
    }
    return finishCrossMachineLogin(facts, outcome);
}

// Ending for a password that matched this machine's own hash. It reloads the stored account,
// settles the signing key, brings the ledger's copy of the credentials in line and leaves saving
// and announcing to completeLogin.
bool GlobalIdentityManager::finishLocalLogin(
    const LoginProof::LoginFacts& facts, const LoginProof::Outcome& outcome)
{
    const QString& username = facts.username;
    qDebug() << "[GlobalIdentityManager] Local password verified for" << username;
    if (!loadUserIdentityFromStorage(username)) {
        qWarning() << "[GlobalIdentityManager] Failed to load local identity for user:" << username;
        // Not WrongPassword: the password was correct, but the stored account could not be loaded.
        m_lastLoginFailure = LoginFailure::Unavailable;
        return false;
    }
    LocalAccountStore accounts(m_secureSettings);
    // Follows the hash that is valid from now on. The ledger comparison below must use the
    // upgraded hash if there is one, or the ledger would keep the old form.
    QString localHash = facts.localHash;
    if (!outcome.upgradedLocalHash.isEmpty()) {
        localHash = outcome.upgradedLocalHash;
        // The upgrade changes the hash but keeps the salt, so both must be written as this pair.
        accounts.setCredentials(username, localHash, facts.localSalt);
    }
    if (m_currentIdentity.displayName.isEmpty()) {
        m_currentIdentity.displayName = username;
    }
    // completeLogin may store this identity as a new ledger row, so it has to carry the
    // credentials that were just verified.
    m_currentIdentity.passwordHash = localHash;
    m_currentIdentity.passwordSalt = facts.localSalt;

    // Refers into m_currentIdentity. The installCurrent call below assigns that identity to
    // itself, so the id stays the same throughout.
    const QString& userId = m_currentIdentity.userId;
    // loadUserIdentityFromStorage may just have installed the founder's remembered key. It is kept
    // because the login password need not be the one that opens the sealed key; going through the
    // other branch could cost the founder the ability to sign.
    if (isFounder(userId) && hasAdminPrivateKey()) {
        qDebug()
            << "[GlobalIdentityManager] Keeping verified cached founder key; login password is independent";
    } else {
        // Runs before installCurrent because it also fills in the public key of m_currentIdentity,
        // which installCurrent compares with the pair before it lets the store sign.
        ZirovaCrypto::KeyPair keyPair = keyPairFromLogin(outcome);
        if (!keyPair.isValid() && outcome.founderKeyPair.isValid()) {
            // No sealed copy of the founder key here opened: the keystore did, with the same
            // passphrase, so the founder signs again after every password login.
            qDebug() << "[GlobalIdentityManager] Founder key opened from the founder keystore for:"
                     << username;
            keyPair = outcome.founderKeyPair;
        }
        m_currentKeyPair = {};
        if (keyPair.isValid()) {
            installCurrent(m_currentIdentity, keyPair);
            if (outcome.decryptedViaSecondForm) {
                qDebug() << "[GlobalIdentityManager] Private key decrypted successfully via double-Base64";
            }
            qDebug() << "[GlobalIdentityManager] Loaded PEM key pair for user:" << username;
            ZirovaIdentity::cacheRememberedKey(*m_secureSettings, username, userId, keyPair);
        }
    }

    if (m_ledgerStore) {
        const GlobalIdentity row = m_ledgerStore->getIdentity(userId);
        // When hash and salt already agree there is nothing to store, and the row is only sent to
        // the peers again. An empty hash is not sent.
        if (!row.userId.isEmpty() && row.passwordHash == localHash && row.passwordSalt == facts.localSalt) {
            if (!localHash.isEmpty()) {
                qDebug() << "[GlobalIdentityManager] Broadcasting existing credentials to peers for"
                         << username;
                m_ledgerStore->broadcastCredentialSync(row);
            }
        } else {
            // Starts from the ledger's row if there is one, so bans, reputation and other values
            // not touched below survive. Only for a user unknown to the ledger does the local
            // identity serve as the base.
            GlobalIdentity upsert = row.userId.isEmpty() ? m_currentIdentity : row;
            upsert.userId = userId;
            upsert.username = m_currentIdentity.username;
            if (!m_currentIdentity.publicKey.isEmpty()) {
                upsert.publicKey = m_currentIdentity.publicKey;
            }
            if (upsert.displayName.isEmpty()) {
                upsert.displayName = m_currentIdentity.displayName;
            }
            if (upsert.avatarHash.isEmpty()) {
                upsert.avatarHash = m_currentIdentity.avatarHash;
            }
            // Zero stands for a registration time that is not known, so a time the ledger already
            // has is not overwritten.
            if (upsert.registrationTimestamp == 0) {
                upsert.registrationTimestamp = m_currentIdentity.registrationTimestamp;
            }
            upsert.passwordHash = localHash;
            upsert.passwordSalt = facts.localSalt;
            // A negative age counts as not set. A row with -1 and a local 21 becomes 21, while a
            // row with 18 keeps 18. The flag below can only go from false to true.
            if (upsert.verifiedAge < 0 && m_currentIdentity.verifiedAge >= 0) {
                upsert.verifiedAge = m_currentIdentity.verifiedAge;
            }
            upsert.ageVerified = upsert.ageVerified || m_currentIdentity.ageVerified;
            if (upsert.lastSeen == 0) {
                upsert.lastSeen = nowMilliseconds();
            }
            // The broadcast waits for the store to accept the row, so peers are not sent
            // credentials that this ledger refused. A refusal is logged and the login goes on.
            if (m_ledgerStore->storeIdentity(upsert)) {
                qDebug() << "[GlobalIdentityManager] Synced password metadata to blockchain for" << username;
                m_ledgerStore->broadcastCredentialSync(upsert);
            } else {
                qWarning() << "[GlobalIdentityManager] Failed to sync password metadata to blockchain for"
                           << username;
            }
        }
    }
    return completeLogin(username);
}

// Turns the key opened by the proof into a pair for the current identity, or returns an empty pair
// if it may not be used. Besides the result it can change m_currentIdentity.publicKey or
// m_heldReplacedKey. The current identity must already be loaded, since its id and registered key
// are what the key is checked against.
ZirovaCrypto::KeyPair GlobalIdentityManager::keyPairFromLogin(const LoginProof::Outcome& outcome)
{
    const QString& username = m_currentIdentity.username;
    const QString& userId = m_currentIdentity.userId;
    if (outcome.decryptedKey.isEmpty()) {
        // Having no sealed key is normal and stays silent; the warning is for a sealed key that
        // did not open with the password.
        if (!LocalAccountStore(m_secureSettings).storedPrivateKey(username).isEmpty()) {
            qWarning() << "[GlobalIdentityManager] Failed to decrypt private key for user:" << username;
        }
        return {};
    }
    if (outcome.derivedPublicKey.isEmpty()) {
        // An older non-PEM key, or one whose public half cannot be derived: it signs nothing
        // the ledger's registered key would vouch for.
        qWarning() << "[GlobalIdentityManager] Legacy non-PEM key detected for user:" << username
                   << "— it cannot sign; an administrator key re-entry or a new registration is needed";
        return {};
    }
    if (isFounder(userId)
        && !FirstAdminConfig::verifyFounderIdentity(userId, outcome.derivedPublicKey.toUtf8())) {
        qWarning() << "[GlobalIdentityManager] Rejecting replacement founder private key; original keystore "
                      "required";
        return {};
    }
    // An identity without a registered key accepts the derived one, which is then recorded as its
    // public key below.
    if (!m_currentIdentity.publicKey.isEmpty()
        && !samePublicKey(outcome.derivedPublicKey, m_currentIdentity.publicKey)) {
        qWarning() << "[IdentityKeyLoader] Stored private key does not match the registered identity:"
                   << userId;
        // It opened, so it is this account's key, one the ledger has replaced since.
        m_heldReplacedKey = outcome.derivedPublicKey;
        return {};
    }
    ZirovaCrypto::KeyPair keyPair;
    keyPair.privateKey = outcome.decryptedKey;
    keyPair.publicKey = outcome.derivedPublicKey;
    // The key id and creation time come from the account and not from the moment of login, so
    // opening the same key again gives the same values. A user id of u7 gives u7_keypair.
    keyPair.keyId = userId + QStringLiteral("_keypair");
    keyPair.createdAt = QDateTime::fromMSecsSinceEpoch(m_currentIdentity.registrationTimestamp, Qt::UTC);
    m_currentIdentity.publicKey = keyPair.publicKey.toUtf8();
    return keyPair;
}

// Ending for a password that failed against the local hash but was proven another way. The ledger
// record becomes the current identity and the proven credentials replace the local ones.
bool GlobalIdentityManager::finishFallbackLogin(
    const LoginProof::LoginFacts& facts, const LoginProof::Outcome& outcome)
{
    const QString& username = facts.username;
    // value() returns a default identity for an index outside the list, so the check for an empty
    // user id also covers an outcome that points to no record.
    GlobalIdentity identity = facts.ledgerRecords.value(outcome.fallbackRecord);
    if (identity.userId.isEmpty()) {
        return false;
    }
    LocalAccountStore accounts(m_secureSettings);
    ZirovaCrypto::KeyPair keyPair;
    // A match on the ledger's hash proves the password but opens no key, so keyPair stays empty
    // and the user is signed in without signing. The founder keystore supplies the pair along with
    // the proof.
    if (outcome.fallback == LoginProof::Fallback::LedgerHash) {
        qDebug() << "[GlobalIdentityManager] Blockchain fallback authentication succeeded for:" << username;
    } else {
        qDebug() << "[GlobalIdentityManager] Founder keystore verified — establishing local credentials";
        keyPair = outcome.founderKeyPair;
    }
    // Overwrites the hash that did not match, so the next login with this password succeeds on the
    // local check.
    accounts.setCredentials(username, outcome.fallbackHash, outcome.fallbackSalt);
    identity.passwordHash = outcome.fallbackHash;
    identity.passwordSalt = outcome.fallbackSalt;
    identity.lastSeen = nowMilliseconds();
    identity.isZirovaNetAdmin = verifyAdminPrivileges(identity.userId);
    if (identity.displayName.isEmpty()) {
        identity.displayName = username;
    }
    installCurrent(identity, keyPair);
    if (keyPair.isValid()) {
        ZirovaIdentity::cacheRememberedKey(*m_secureSettings, username, identity.userId, keyPair);
    }
    // Saving the account syncs the store, the credentials and the last user with it.
    accounts.setLastUser(username);
    saveUserIdentityToStorage(username);
    applyIdentityToNetwork();
    Q_EMIT identityChanged(m_currentIdentity);
    qDebug() << (outcome.fallback != LoginProof::Fallback::FounderKeystore
            ? "[GlobalIdentityManager] Successfully authenticated via blockchain fallback:"
            : "[GlobalIdentityManager] Authenticated via founder keystore for:")
             << username;
    return true;
}

// Ending for a user without a usable local account: the ledger's record supplies the identity, and
// a successful login sets up the account on this machine.
bool GlobalIdentityManager::finishCrossMachineLogin(
    const LoginProof::LoginFacts& facts, const LoginProof::Outcome& outcome)
{
    const QString& username = facts.username;
    GlobalIdentity candidate = facts.crossMachineCandidate;
    if (outcome.crossCredentialsDecrypted) {
        qDebug() << "[GlobalIdentityManager] Decrypted on-chain credentials for" << username;
    } else if (outcome.crossCredentialsUndecryptable) {
        qWarning() << "[GlobalIdentityManager] Failed to decrypt on-chain credentials for" << username
                   << "— wrong private key or tampered data";
    }
    // The record has no password to compare with, and the typed one did not open the account's key
    // either. Checked before the hash, so the user is told what to do instead of reading about a
    // wrong password.
    if (outcome.crossPasswordMissing) {
        qWarning() << "[GlobalIdentityManager] Blockchain identity missing password metadata for user"
                   << username
                   << "- refusing to take the typed password without proof of the account's key;"
                      " an administrator's password reset is needed";
        // Separates an account that awaits activation, where a password reset helps, from one that
        // can sign in on another computer.
        m_lastLoginFailure = awaitsActivation(candidate) ? LoginFailure::PasswordResetNeeded
                                                         : LoginFailure::SignsOnAnotherComputer;
        return false;
    }
    // Taken from the outcome rather than the record, because the credentials there may have been
    // decrypted or newly set by the proof.
    candidate.passwordHash = outcome.crossHash;
    candidate.passwordSalt = outcome.crossSalt;
    if (outcome.crossPasswordSetByKeyProof) {
        qWarning() << "[GlobalIdentityManager] Blockchain identity missing password metadata for user"
                   << username
                   << "- the account's key opened with the typed password, which becomes its password";
    }
    // Also applies after a proof by key, so no path through this method signs anyone in without a
    // reported match.
    if (outcome.crossMatch == PasswordHasher::Match::None) {
        qWarning() << "[GlobalIdentityManager] Blockchain password verification failed for user" << username;
        m_lastLoginFailure = LoginFailure::WrongPassword;
        return false;
    }
    if (!outcome.upgradedCrossHash.isEmpty()) {
        qDebug() << "[GlobalIdentityManager] Upgrading legacy password hash to PBKDF2-HMAC-SHA256 for"
                 << username;
        // The salt stays as it is. The row is stored here because completeLogin only updates
        // lastSeen for a user the ledger already has, and the stronger hash would otherwise not
        // reach it.
        candidate.passwordHash = outcome.upgradedCrossHash;
        m_ledgerStore->storeIdentity(candidate);
    }
    qDebug() << "[GlobalIdentityManager] Blockchain password verified for" << username;
    if (candidate.displayName.isEmpty()) {
        candidate.displayName = username;
    }
    candidate.lastSeen = nowMilliseconds();
    candidate.isZirovaNetAdmin = verifyAdminPrivileges(candidate.userId);
    // The account's own key opened with the password (the sealed copy here, or the founder
    // keystore) and is the registered key: the login can sign.
    const ZirovaCrypto::KeyPair keyPair
        = outcome.founderKeyPair.isValid() ? outcome.founderKeyPair : outcome.ownKeyPair;
    // If neither the founder keystore nor the sealed copy gave a valid pair, the login still goes
    // through, only without a key to sign with.
    installCurrent(candidate, keyPair);
    LocalAccountStore accounts(m_secureSettings);
    // Together with the account that completeLogin saves, these credentials let the next login on
    // this machine take the local path.
    accounts.setCredentials(username, candidate.passwordHash, candidate.passwordSalt);
    if (keyPair.isValid()) {
        ZirovaIdentity::cacheRememberedKey(*m_secureSettings, username, candidate.userId, keyPair);
    }
    return completeLogin(username);
}

// Common last part of the local and the cross-machine login. The identity must already be
// installed. It saves the account, updates the ledger, then tells the network and finally the
// listeners; ledger trouble does not turn the login into a failure.
bool GlobalIdentityManager::completeLogin(const QString& username)
{
    m_currentIdentity.lastSeen = nowMilliseconds();
    // Saving the account syncs the store, the last user and earlier repairs with it.
    LocalAccountStore accounts(m_secureSettings);
    accounts.setLastUser(username);
    saveUserIdentityToStorage(username);
    if (m_ledgerStore) {
        // For a known user only lastSeen is written, which leaves the rest of the row alone. A
        // user the ledger does not have yet is stored as a whole.
        if (!m_ledgerStore->getIdentity(m_currentIdentity.userId).userId.isEmpty()) {
            if (!m_ledgerStore->updateIdentityLastSeen(
                    m_currentIdentity.userId, m_currentIdentity.lastSeen)) {
                qWarning() << "[GlobalIdentityManager] Failed to update blockchain lastSeen for user:"
                           << m_currentIdentity.userId;
            }
        } else {
            m_ledgerStore->storeIdentity(m_currentIdentity);
        }
    }
    if (m_currentIdentity.isZirovaNetAdmin && !m_currentKeyPair.isValid()) {
        qDebug() << "[GlobalIdentityManager] ZirovaNet Admin" << username
                 << "is not yet a validator (can be added via Admin panel)";
    }
    applyIdentityToNetwork();
    Q_EMIT identityChanged(m_currentIdentity);
    return true;
}

// The result is empty if no valid key is loaded. Otherwise the ZNE1: prefix selects envelope
// decryption and other text is decrypted directly with the private key. The text is handed over
// with its prefix.
QByteArray GlobalIdentityManager::decryptForCurrentIdentity(const QString& text) const
{
    if (!m_cryptoManager || !m_currentKeyPair.isValid()) {
        return {};
    }
    if (text.startsWith(QLatin1String("ZNE1:"))) {
        return m_cryptoManager->decryptEnvelopeWithPrivateKey(text, m_currentKeyPair.privateKey);
    }
    return m_cryptoManager->decryptWithPrivateKey(text, m_currentKeyPair.privateKey);
}

// Forgets the session in memory, in the ledger store and in the remembered settings. The stored
// credentials and the sealed key are not removed here, so the user can come back with the
// password.
void GlobalIdentityManager::logout()
{
    // Copied before the identity is reset, because clearing the remembered key further down still
    // needs the name.
    const QString username = m_currentIdentity.username;
    // Also sampled before the reset. The store is asked as well, so listeners are told even if
    // only the store still held a key.
    const bool hadKey
        = m_currentKeyPair.isValid() || (m_ledgerStore && m_ledgerStore->hasLocalValidatorKeyPair());
    m_currentIdentity = GlobalIdentity();
    m_currentKeyPair = ZirovaCrypto::KeyPair();
    m_heldReplacedKey.clear();
    m_isLoggedIn = false;
    if (m_ledgerStore) {
        // The store must stop signing with the key of a user who left.
        m_ledgerStore->setLocalValidatorKeyPair(ZirovaCrypto::KeyPair());
        m_ledgerStore->setLocalUserId(QString());
    }
    // Sent after both the current pair and the store's key are gone, so a listener that asks for
    // the signing state gets the signed-out answer.
    if (hadKey) {
        Q_EMIT signingKeyChanged();
    }
    if (m_secureSettings) {
        if (!username.isEmpty()) {
            ZirovaIdentity::clearRememberedKey(*m_secureSettings, username);
        }
        LocalAccountStore accounts(m_secureSettings);
        // Without a last user the next start has nobody to sign in, even if the remember-me
        // setting is still on.
        accounts.removeLastUser();
        accounts.sync();
    }
    // Comes last, when memory, ledger store and settings all show the signed-out state.
    Q_EMIT signedOut();
}

// ---- the administrator's signing key and remember-me ----

bool GlobalIdentityManager::hasAdminPrivateKey() const
{
    // Tells whether the current account has its private key open. Administrator privileges are not
    // checked here; callers that need them must ask separately.
    if (!m_isLoggedIn || m_currentIdentity.userId.isEmpty() || m_currentKeyPair.privateKey.isEmpty()) {
        return false;
    }
    // For the founder, having some key is not enough: its derived public key must pass the founder
    // check. The derivation runs on each call.
    if (isFounder(m_currentIdentity.userId)) {
        return FirstAdminConfig::verifyFounderIdentity(m_currentIdentity.userId,
            m_cryptoManager->derivePublicKeyFromPrivate(m_currentKeyPair.privateKey).toUtf8());
    }
    return true;
}

// Opens the signing key of the signed-in account with the typed password, seals and remembers it,
// and lets the ledger store sign. What decides is whether the password opens the key; the stored
// hash only determines whether the credentials need repair at the end.
bool GlobalIdentityManager::loadAdminPrivateKey(const QString& password)
{
    const QString username = m_currentIdentity.username;
    if (!m_isLoggedIn || m_currentIdentity.userId.isEmpty() || username.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot load admin private key - no valid admin identity";
        return false;
    }
    if (!m_secureSettings || !m_cryptoManager) {
        qWarning() << "[GlobalIdentityManager] Cannot load admin private key - missing required managers";
        return false;
    }
    if (hasAdminPrivateKey()) {
        // Open already, but the account became a signer since: the store signs with it now.
        if (m_ledgerStore && !m_ledgerStore->hasLocalValidatorKeyPair()) {
            // Installs the same identity and key once more so that installCurrent checks the
            // signer rights again and hands the key to the store.
            installCurrent(m_currentIdentity, m_currentKeyPair);
        }
        return true;
    }
    LocalAccountStore accounts(m_secureSettings);
    const QString legacyKey = LocalAccountStore::accountKey(username, QStringLiteral("password"));
    if (m_secureSettings->containsSecureKey(legacyKey)) {
        m_secureSettings->removeSecureKey(legacyKey);
        qDebug() << "[GlobalIdentityManager] Cleaned up legacy 'password' key for:" << username;
    }
    const QString hash = accounts.passwordHash(username);
    const QString salt = accounts.passwordSalt(username);
    // Stays false if the hash is missing or does not match. That does not stop the method, because
    // opening the key below is the stronger proof.
    bool verified = false;
    if (!hash.isEmpty() && !salt.isEmpty()) {
        const PasswordHasher::Match match = PasswordHasher::matchPassword(password, salt, hash);
        verified = match != PasswordHasher::Match::None;
        if (match == PasswordHasher::Match::Legacy) {
            qDebug() << "[GlobalIdentityManager] Upgrading admin legacy password hash for" << username;
            // Same password and same salt, only the hash form changes, so a legacy hash is
            // replaced the first time it matches.
            accounts.setCredentials(username, PasswordHasher::hashPassword(password, salt), salt);
            accounts.sync();
        } else if (!verified) {
            qDebug() << "[GlobalIdentityManager] Stored hash verification failed for admin:" << username
                     << "— will attempt private key decryption as fallback";
        }
    } else {
        qDebug() << "[GlobalIdentityManager] No stored password hash for admin:" << username
                 << "— relying on private key decryption for validation";
    }

    // The actual gate: without a valid pair from the sealed key or the founder keystore the method
    // ends here, even if the password matched the stored hash.
    const ZirovaCrypto::KeyPair keyPair = ZirovaIdentity::loadSigningKey(
        m_currentIdentity, accounts.storedPrivateKey(username), password, founderKeystorePath());
    if (!keyPair.isValid()) {
        qWarning() << "[GlobalIdentityManager] Unable to load original admin signing key:" << username;
        return false;
    }
    // Sealed with the password just typed, so the stored copy opens with it next time, also when
    // the key came from the founder keystore. It is checked before storing, so a failed encryption
    // does not overwrite the existing sealed key.
    const QString sealed
        = QString::fromLatin1(m_cryptoManager->encryptPrivateKey(keyPair.privateKey, password));
    if (sealed.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Unable to encrypt recovered admin signing key";
        return false;
    }
    accounts.setStoredPrivateKey(username, sealed);
    // A key that cannot be remembered is not installed either, so the current pair and the store's
    // signer stay as they were.
    if (!ZirovaIdentity::cacheRememberedKey(*m_secureSettings, username, m_currentIdentity.userId, keyPair)) {
        qWarning() << "[GlobalIdentityManager] Could not cache verified admin signing key";
        return false;
    }
    accounts.sync();
    installCurrent(m_currentIdentity, keyPair);
    qDebug() << "[GlobalIdentityManager] Loaded original admin signing key:" << username;
    // The password opened the key although the hash was missing or did not match, so it becomes
    // the account's password with a fresh salt. The founder is left out because the keystore
    // passphrase is independent of the login password and must not replace it.
    if (!verified && !isFounder(m_currentIdentity.userId)) {
        const QString newSalt = PasswordHasher::generateSalt();
        const QString newHash = PasswordHasher::hashPassword(password, newSalt);
        accounts.setCredentials(username, newHash, newSalt);
        m_currentIdentity.passwordHash = newHash;
        m_currentIdentity.passwordSalt = newSalt;
        accounts.sync();
        qDebug() << "[GlobalIdentityManager] Repaired password hash/salt for admin:" << username;
    }
    return true;
}

// Needs a signed-in user, because the setting is written together with that user's name and key.
// Otherwise the call changes nothing.
void GlobalIdentityManager::setRememberMe(bool remember)
{
    if (!m_secureSettings || !m_isLoggedIn || m_currentIdentity.userId.isEmpty()) {
        qWarning()
            << "[GlobalIdentityManager] Cannot change remembered session without settings and identity";
        return;
    }
    const QString& username = m_currentIdentity.username;
    ZirovaIdentity::setRememberSession(*m_secureSettings, username, remember);
    // Without an open key only the session is remembered, so a later start may sign the user in
    // without the ability to sign. When the setting is switched off, no key is cached here.
    if (remember && m_currentKeyPair.isValid()) {
        ZirovaIdentity::cacheRememberedKey(
            *m_secureSettings, username, m_currentIdentity.userId, m_currentKeyPair);
    }
    // One sync writes the setting and the remembered key together.
    m_secureSettings->sync();
}
