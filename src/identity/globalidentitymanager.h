#pragma once

#include "core/digitalsignature.h"
#include "core/keypair.h"
#include "identity/blocklist.h"
#include "identity/loginproof.h"
#include "identity/peeridentitycache.h"
#include "identity/resettokenmatch.h"
#include "identity/signedmessagefreshness.h"
#include "ledger/globalidentity.h"
#include "ledger/transaction.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class BlockchainStorage;
class LedgerNetwork;
class QFutureWatcherBase;
class QTimer;
class SecureSettingsManager;

namespace ZirovaCrypto {
class CryptoManager;
}

// The node's identity service: the current user and that user's signing keys, registration
// of new users as signed ledger transactions, signing for the other subsystems, the peer
// identity exchange with its cache and the block list, administrator verification and the
// administrators' changes that arrive from peers. Rules about identities live in the ledger
// store; this class asks it and never repeats them. Lives on the GUI thread.
//
// One class, its methods split over sources by concern:
//   globalidentitymanager.cpp               wiring, current identity, signing, profile, sync
//   globalidentitymanager_registration.cpp  registration of new users
//   globalidentitymanager_peers.cpp         the peer identity exchange and the identity cache
//   globalidentitymanager_admin.cpp         administrator verification, verified flags,
//                                           identity updates from peers, duplicate names
class GlobalIdentityManager : public QObject
{
    Q_OBJECT

public:
    // A registration this node submitted. The new user's private key is kept only encrypted
    // under the initial password, for a provisioned account whose user is not here yet.
    struct PendingRegistration
    {
        QString username;
        QString publicKey; // PEM
        qint64 submittedAtMs = 0;
        QString transactionId;
    };

    static constexpr int SyncIntervalMs = 60000;
    static constexpr int StaleIdentityIntervalMs = 300000;
    // Administrator rights reach the founder within this many grants.
    static constexpr int MaximumGrantDepth = 5;

    explicit GlobalIdentityManager(QObject* parent = nullptr);
    ~GlobalIdentityManager() override;

    // Wires the manager to the network, the settings and the ledger store (all three needed),
    // repairs duplicate usernames and starts the periodic work.
    void initialize(
        LedgerNetwork* networkManager, SecureSettingsManager* secureSettings, BlockchainStorage* ledgerStore);

    // ---- the current identity ----

    GlobalIdentity getCurrentIdentity() const;
    bool hasValidIdentity() const;
    // The node's encrypted settings, opened with its key; null before the network manager's.
    SecureSettingsManager* secureSettings() const;
    LedgerNetwork* networkManager() const;
    // The signed-in user's signing key pair (empty while nobody is signed in or no key is at
    // hand); what the node proves the account to its peers with.
    ZirovaCrypto::KeyPair currentKeyPair() const;
    // Makes the identity current with its signing key pair, as an activating registration and
    // the login do; an administrator's or validator's key then also signs the ledger store's
    // own administrative transactions. False, changing nothing, when the key pair is not
    // a working pair holding the identity's public key.
    bool activateIdentity(const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair);

    // ---- registration (globalidentitymanager_registration.cpp) ----

    // Registers a new user; emits registrationFailed with the reason when it refuses. Without
    // activate, the logged-in administrator makes the account for someone else: the password is
    // ignored, and neither a password nor a usable key is kept anywhere; the user activates the
    // account with a reset token on their own computer.
    bool registerUser(const QString& username, const QString& password, const QString& displayName, int age,
        bool activate, bool verified);
    // The same, with the slow work (key generation, password hash, sealing the key) on a worker
    // thread, so a window stays responsive: identityRegistered or registrationFailed follows
    // later on this thread. False, after registrationFailed, when it is refused at once.
    bool registerUserAsync(const QString& username, const QString& password, const QString& displayName,
        int age, bool activate, bool verified);
    bool isRegistrationRunning() const;
    bool submitUserRegistration(
        const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair, bool activate);
    ZirovaBlockchain::Transaction createRegistrationTransaction(
        const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair);
    QString generateUserId() const;
    bool validateUsername(const QString& username) const;
    // The shape of a transaction about to be submitted: id, time and a signature that is a
    // complete signature record (or a genesis marker). The ledger store checks the rest.
    bool validateTransaction(const ZirovaBlockchain::Transaction& transaction) const;
    QMap<QString, PendingRegistration> pendingRegistrations() const { return m_pendingRegistrations; }

    // ---- signing for the other subsystems ----

    // The signature record of the signed-in user's key over the payload; empty when nothing can
    // be signed (signingUnavailableReason says why).
    QString signTransactionPayload(const QString& payload);
    // Why nothing can be signed for the signed-in user now, a complete sentence naming the way
    // out; empty when the user's key is open and is the key the ledger holds for the account.
    QString signingUnavailableReason() const;
    // Set when the signed-in account's key was replaced elsewhere (a password reset on another
    // computer) while this computer holds only the key it replaced: a complete message saying
    // so, when, that this computer can read but not sign, and what the user can do. Empty
    // otherwise.
    QString replacedKeyNotice() const;
    ZirovaBlockchain::Transaction createAdministrativeTransaction(
        const QString& targetUserId, ZirovaBlockchain::TransactionType type, const QJsonObject& data);
    // A display name, when given, travels with the update: peers take it from the ledger.
    ZirovaBlockchain::Transaction createProfileUpdateTransaction(
        const QString& status, const QString& profileImageHash, const QString& displayName = QString());
    ZirovaCrypto::KeyPair generateKeyPair();
    ZirovaCrypto::DigitalSignature signData(const QString& text, const ZirovaCrypto::KeyPair& keyPair);
    bool verifySignature(
        const QString& text, const ZirovaCrypto::DigitalSignature& signature, const QString& publicKey);

    // ---- the user's own profile ----

    // Records the status (and avatar) as a signed profile update in the ledger and sends it.
    bool updateProfile(const QString& status, const QString& avatarHash);
    // Records the name as a signed profile update in the ledger and sends it, so every node
    // shows it; false without the unlocked signing key, or for a blank or over-long name.
    bool updateDisplayName(const QString& name);
    static constexpr int MaximumDisplayNameLength = 50;
    // Writes the fields a user keeps for itself (status, avatar, last seen, overlay) into the
    // user's identity row; the ledger's own fields (name, key, flags) stay as the ledger has them.
    void persistIdentityToBlockchain(const GlobalIdentity& identity);

    // ---- block list and reports ----

    void blockUser(const QString& userId);
    void unblockUser(const QString& userId);
    void reportUser(const QString& userId, const QString& reason);
    // Blocked here, or banned as far as the identity cache knows.
    bool isUserBanned(const QString& userId) const;

    // ---- search and synchronisation ----

    QList<GlobalIdentity> searchUsers(const QString& query);
    void syncWithBlockchain();

    // ---- the peer identity exchange (globalidentitymanager_peers.cpp) ----

    void handlePeerIdentityRequest(const QString& peerId, const QJsonObject& message);
    void handlePeerIdentityResponse(const QString& peerId, const QJsonObject& message);
    void handlePeerIdentityAnnouncement(const QString& peerId, const QJsonObject& message);
    void requestIdentityFromNetwork(const QString& userId, const QString& peerId);
    void requestPeerIdentity(const QString& peerId);
    void announcePresence();
    void applyIdentityToNetwork();
    bool isIdentityCacheValid(const QString& userId) const;
    void updateUserLastSeen(const QString& userId);
    void cacheUserIdentity(const GlobalIdentity& identity);
    // From the identity cache (asking the peers again when the entry is stale), else the
    // ledger store, else nothing now: the peers are asked and userResolved follows.
    std::optional<GlobalIdentity> resolveUserIdentity(const QString& userId);

    // ---- administrators (globalidentitymanager_admin.cpp) ----

    // Whether the ledger's signed chain of grants, rooted in the founder's pinned key, makes
    // the user a network administrator. Identity flags grant nothing.
    bool verifyAdminPrivileges(const QString& userId) const;
    bool verifyAdminPrivileges(const GlobalIdentity& identity) const;
    // depth: the grants already followed to reach this user.
    bool verifyAdminPrivilegesInternal(const QString& userId, int depth) const;
    // The current administrator sets another user's verified flag as a signed ledger edit.
    bool setUserVerificationStatus(const QString& userId, bool verified, const QString& reason);
    void checkAndRepairDuplicateUsernames();
    void handlePeerIdentityUpdate(const QString& peerId, const QJsonObject& message);

    // ---- local storage of accounts and passwords ----

    QString generateSalt() const;
    QString hashPassword(const QString& password, const QString& salt) const;
    void saveIdentityToStorage();
    void saveUserIdentityToStorage(const QString& username);
    void migrateUserStorageKeys(const QString& oldName, const QString& newName);
    // Whether the current key pair can sign administrative transactions; logs why not.
    bool ensureAdminPrivateKeyLoaded();

    // ---- accounts: login, logout, reset, keys (globalidentitymanager_accounts.cpp) ----

    QString hashPasswordLegacy(const QString& password, const QString& salt) const;
    bool verifyPassword(const QString& password, const QString& salt, const QString& storedHash) const;
    // The accounts stored on this machine.
    QStringList getStoredUsernames() const;
    // Makes the stored account current (with its remembered key, when that is the registered
    // key), the ledger's fields taking precedence over the local copy. No password is asked:
    // the start-up sign-in of the remembered user and the login use it.
    bool loadUserIdentityFromStorage(const QString& username);
    // Start-up: signs in the last user when remember-me is on.
    void loadIdentityFromStorage();
    // The password login: the local account, else the ledger's record (a password changed
    // elsewhere, the founder keystore), or, on a machine that never saw the account, the
    // ledger's record alone. Blocks for the key derivations.
    bool authenticateUser(const QString& username, const QString& password);
    // The same with the key derivations on a worker thread: authenticationFinished follows,
    // always later on this thread. False when a login is already running.
    bool authenticateUserAsync(const QString& username, const QString& password);
    bool isAuthenticationRunning() const;
    // Why a password login fails, as far as the person at the machine can act on it.
    enum class LoginFailure {
        None,
        WrongPassword,
        // Neither this machine nor its ledger knows the user name (yet).
        UnknownAccount,
        // The ledger knows the account but holds nothing here to check a password against, and
        // its key is nowhere yet: an administrator made it and its user has not activated it.
        PasswordResetNeeded,
        // The ledger knows the account, whose password and signing key are kept on another
        // computer: an account signs on one computer at a time.
        SignsOnAnotherComputer,
        // The settings store or the ledger is not available.
        Unavailable
    };
    Q_ENUM(LoginFailure)
    // Why the last login failed; None after a success.
    LoginFailure lastLoginFailure() const { return m_lastLoginFailure; }
    QByteArray decryptForCurrentIdentity(const QString& text) const;
    // Forgets the current user, its key and the remembered session.
    void logout();
    // Sets a new password on the ledger record and the local account. Given a token, it must
    // be one of the account's tokens whose approval has reached this computer, not used and not
    // expired (found by its key, a slow derivation). The signing key is sealed anew under the
    // new password when a copy of it is at hand (the signed-in or remembered key). Otherwise
    // the token gives the account a new key pair made here, bound to the account in the ledger
    // in place of the old key (the token's approval comes with it); the new key stays on this
    // computer. This is also how an account an administrator made is activated. Without a token
    // nothing is checked and no new key is made (the old key stays sealed under the old
    // password). False with lastPasswordResetError() when nothing was changed.
    bool resetUserPassword(const QString& username, const QString& newPassword, const QString& token = QString());
    // The same with the key derivations on a worker thread; passwordResetFinished follows.
    bool resetUserPasswordAsync(
        const QString& username, const QString& newPassword, const QString& token = QString());
    // Why the last reset failed, a complete sentence naming the way out; empty after a success.
    QString lastPasswordResetError() const { return m_lastPasswordResetError; }
    // Whether a reset of the account would keep its signing key usable.
    bool canPreserveSigningKey(const QString& username);
    // Whether a reset with a token would give the account a new signing key: no key to keep is
    // open here, and the approval of a token for the account, not used and not expired, has
    // reached this computer.
    bool canReplaceSigningKey(const QString& username);
    // Whether the account still waits for its first key: an administrator made it for someone
    // else and no key replacement has bound a key of its user's yet. A reset with a token is
    // then the account's activation.
    bool awaitsActivation(const QString& username);
    // Whether the account's signing key is kept on another computer: its user made one, and
    // this computer holds no copy of it, open or sealed. A reset here that makes a new key ends
    // signing there.
    bool signsOnAnotherComputer(const QString& username);
    // Whom to ask for a reset token for the account, as a sentence: the founder for an
    // administrator's or validator's account (only the founder's approval replaces such a key),
    // else an administrator.
    QString resetTokenAdvice(const QString& username);
    // The token the last successful reset took (its record, approval and key secret, to mark
    // it used and prove the completion to the peers); none after a reset without a token.
    const ResetTokenMatch& lastResetToken() const { return m_lastResetToken; }
    bool hasAdminPrivateKey() const;
    // Whether the account signs for the ledger (blocks and the store's administrative
    // transactions) when its key is open here: a network administrator by the ledger's chain
    // of grants, or an active validator registered with the account's key.
    bool isLedgerSigner(const GlobalIdentity& identity) const;
    // Signed in as a ledger signer whose signing key is not open here, so this validator
    // forwards what it should sign until the key is unlocked (loadAdminPrivateKey).
    bool needsSigningKey() const;
    // Restores the signed-in user's own signing key with the password (blocks for the key
    // derivations). Never makes a new key.
    bool loadAdminPrivateKey(const QString& password);
    void setRememberMe(bool remember);

public Q_SLOTS:
    void onNetworkPeerConnected(const QString& peerId, const QString& username);
    void onNetworkPeerDisconnected(const QString& peerId);
    void onNetworkMessageReceived(const QString& peerId, const QJsonObject& message);
    void onAgeVerified(const QString& userId, int age);
    void onNetworkUsernameChanged(const QString& userId, const QString& newUsername);
    void onOverlayMetadataChanged(const QList<QString>& addresses, bool available, quint16 port);
    void performPeriodicSync();
    void cleanupStaleIdentities();

Q_SIGNALS:
    void identityRegistered(const QString& userId);
    void identityChanged(const GlobalIdentity& identity);
    // The signed-in user signed out (logout); nobody is signed in now.
    void signedOut();
    // The signing key of the signed-in user, or the ledger store's copy of it, came or went.
    void signingKeyChanged();
    void userResolved(const QString& userId, const GlobalIdentity& identity);
    void userBlocked(const QString& userId);
    void userUnblocked(const QString& userId);
    void registrationFailed(const QString& reason);
    void authenticationFinished(const QString& username, bool success);
    void passwordResetFinished(const QString& username, bool success);
    void blockchainSyncCompleted();

protected:
    // The key pair a registration gives its new user: RSA-4096 from the crypto manager. A seam
    // for tests, which hand out fixture keys instead of waiting for new ones. Runs on a worker
    // thread for registerUserAsync.
    virtual ZirovaCrypto::KeyPair newRegistrationKeyPair();

private Q_SLOTS:
    void onLedgerIdentityStored(const QString& userId);
    void onLedgerReplaced();

private:
    // Stores a signed profile update in the ledger's pending pool and sends it to peers.
    bool submitProfileUpdate(const ZirovaBlockchain::Transaction& transaction);
    // registration
    // What a registration needs that takes long to make; made on any thread.
    struct RegistrationSecrets
    {
        QString salt;
        QString hash;
        ZirovaCrypto::KeyPair keyPair;
        QString encryptedKey; // the private key sealed under the password
    };
    bool refuseRegistration(const QString& reason);
    // Empty when the registration may go ahead, else the reason it may not.
    QString registrationRefusal(
        const QString& username, const QString& password, bool activate, bool verified);
    RegistrationSecrets makeRegistrationSecrets(const QString& password);
    bool completeRegistration(const QString& username, const QString& displayName, int age, bool activate,
        bool verified, const RegistrationSecrets& secrets);
    bool submitRegistration(const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair,
        bool activate, QString* transactionId);
    void storeAccountSecrets(
        const QString& username, const GlobalIdentity& identity, const QString& encryptedKey);

    // accounts
    struct PasswordResetSecrets
    {
        QString salt;
        QString hash;
        ZirovaCrypto::KeyPair keyPair; // the signing key kept, or the new one
        QString sealedKey; // keyPair's private key sealed under the new password, for this computer
        bool newKeyWanted = false; // a new key was to be made
        bool newKey = false; // keyPair was made for this reset
        ResetTokenMatch token; // the account's token the typed one is
    };
    void installCurrent(const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair);
    // Takes the fields the ledger decides from the user's row; false when there is none.
    bool takeLedgerFields(GlobalIdentity& identity, bool fillEmptyProfile) const;
    bool gatherLoginFacts(const QString& username, LoginProof::LoginFacts* facts);
    bool finishAuthentication(const LoginProof::LoginFacts& facts, const LoginProof::Outcome& outcome);
    bool finishLocalLogin(const LoginProof::LoginFacts& facts, const LoginProof::Outcome& outcome);
    bool finishFallbackLogin(const LoginProof::LoginFacts& facts, const LoginProof::Outcome& outcome);
    bool finishCrossMachineLogin(const LoginProof::LoginFacts& facts, const LoginProof::Outcome& outcome);
    bool completeLogin(const QString& username);
    ZirovaCrypto::KeyPair keyPairFromLogin(const LoginProof::Outcome& outcome);
    GlobalIdentity ledgerRecordOfUsername(const QString& username) const;
    bool awaitsActivation(const GlobalIdentity& record) const;
    // resetTokenAdvice for the account's user id.
    QString newTokenAdvice(const QString& userId) const;
    ZirovaCrypto::KeyPair signingKeyToKeep(const QString& username, const GlobalIdentity& record);
    // Whether a reset may give the account a new key: none to keep is at hand, and it is not the
    // founder's (pinned) key.
    bool mayReplaceKey(const GlobalIdentity& record, const ZirovaCrypto::KeyPair& keep) const;
    // The account's tokens held here that a typed token is looked for among; none without one.
    QList<BlockchainStorage::PasswordResetToken> resetTokenCandidates(const QString& username, const QString& token) const;
    // Runs on a worker: finds the token, hashes the password, makes the new key.
    PasswordResetSecrets makePasswordResetSecrets(const QString& newPassword, const ZirovaCrypto::KeyPair& keyToKeep,
        bool mayMakeNewKey, const QList<BlockchainStorage::PasswordResetToken>& candidates, const QString& token);
    // Why the token found (or not found) cannot reset the account; empty when it can.
    QString resetTokenRefusal(const QString& username, const PasswordResetSecrets& secrets) const;
    bool completePasswordReset(const QString& username, const PasswordResetSecrets& secrets, bool tokenGiven);
    bool submitKeyReplacement(const GlobalIdentity& record, const PasswordResetSecrets& secrets);
    bool refusePasswordReset(const QString& reason);

    // peers
    // What the cache takes from a peer's message about a user: the ledger's record of a user it
    // knows (*row), with what the peer saw of the user's presence, and nothing when the message
    // names another key than the ledger's; for a user the ledger does not know, the peer's word,
    // vouching for nothing.
    std::optional<GlobalIdentity> recordFromPeer(const GlobalIdentity& received, GlobalIdentity* row);
    // The identity a peer's message carries about a user the ledger knows; nothing when the
    // message names another key than the ledger's.
    std::optional<GlobalIdentity> knownUserAsTold(const GlobalIdentity& received, const GlobalIdentity& row);
    // A peer's word alone cannot vouch for what only the ledger decides.
    static GlobalIdentity unvouched(GlobalIdentity received);
    void rememberOutstandingRequest(const QString& requestId, const QString& userId, qint64 nowMs);
    bool takeOutstandingRequest(const QString& requestId, qint64 nowMs);
    bool mayBroadcastRequestFor(const QString& userId, qint64 nowMs);

    // admin
    bool applyIdentityChange(
        GlobalIdentity& record, const QString& updateType, const QJsonObject& updatedData);

    struct OutstandingRequest
    {
        QString userId;
        qint64 sentAtMs = 0;
    };

    QPointer<LedgerNetwork> m_networkManager;
    QPointer<SecureSettingsManager> m_secureSettings;
    BlockchainStorage* m_ledgerStore = nullptr;
    ZirovaCrypto::CryptoManager* m_cryptoManager = nullptr;
    GlobalIdentity m_currentIdentity;
    ZirovaCrypto::KeyPair m_currentKeyPair;
    // The public key of a key of the signed-in account that this computer holds and that
    // opened, but that the ledger no longer accepts for the account (replacedKeyNotice).
    QString m_heldReplacedKey;
    bool m_isLoggedIn = false;
    // Set while a password login is put together: the account is installed before its key is
    // opened, and nobody may take it as signed in until the login says so.
    bool m_finishingLogin = false;
    LoginFailure m_lastLoginFailure = LoginFailure::None;
    // Set only while syncWithBlockchain reads the current user's row; verification does not
    // follow grants meanwhile.
    bool m_identitySyncGuard = false;
    PeerIdentityCache m_identityCache;
    BlockList m_blockList;
    QMap<QString, PendingRegistration> m_pendingRegistrations;
    QTimer* m_syncTimer = nullptr;
    QTimer* m_staleIdentityTimer = nullptr;
    QFutureWatcherBase* m_registrationWatcher = nullptr; // while registerUserAsync's work runs
    QFutureWatcherBase* m_loginWatcher = nullptr; // while authenticateUserAsync's work runs
    QFutureWatcherBase* m_resetWatcher = nullptr; // while resetUserPasswordAsync's work runs
    QString m_lastPasswordResetError;
    ResetTokenMatch m_lastResetToken;

    // Requests this node sent and still takes answers to, by request id (bounded, short-lived).
    QHash<QString, OutstandingRequest> m_outstandingRequests;
    // When a request for each user last went to all peers, so one look-up asks once.
    QHash<QString, qint64> m_lastRequestBroadcast;
    // Signed identity updates and announcements already taken, so none can be replayed.
    SignedMessageFreshness m_signedMessages;
};
