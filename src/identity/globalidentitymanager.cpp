/*
 * Holds one current identity with its key pair and ties it to the ledger store, the local account
 * storage and the network. initialize() comes first: it connects the signals, repairs duplicate
 * names, restores the remembered user and then starts the timers. A profile change is signed and
 * must be accepted by the ledger before it reaches m_currentIdentity, local storage and the
 * identityChanged signal. The periodic sync runs the other way and copies what the ledger decides
 * from the user's row into m_currentIdentity. Being signed in and holding an open key are separate
 * states, so the signing methods check for the key themselves or hand back something unsigned.
 */
#include "identity/globalidentitymanager.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/securesettingsmanager.h"
#include "identity/localaccountstore.h"
#include "identity/loginproof.h"
#include "identity/passwordhasher.h"
#include "ledger/accountkeyreplacement.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "ledger/transactionsigning.h"
#include "network/ledgernetwork.h"

#include <QDateTime>
#include <QDebug>
#include <QFutureWatcher>
#include <QLocale>
#include <QTimer>

using ZirovaBlockchain::Transaction;

namespace {

// Gives signatures the one-line JSON form that goes into a transaction's signature field and that
// signTransactionPayload returns.
QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(object));
}

qint64 nowMs()
{
    return Clock::system().nowMs();
}

} // namespace

GlobalIdentityManager::GlobalIdentityManager(QObject* parent)
    : QObject(parent)
    , m_cryptoManager(new ZirovaCrypto::CryptoManager(this))
    , m_syncTimer(new QTimer(this))
    , m_staleIdentityTimer(new QTimer(this))
{
    // The timers are only set up here and start in initialize(), once all three dependencies are
    // known. The sync runs every 60000 ms, one minute, and the stale identity cleanup every 300000
    // ms, five minutes.
    m_syncTimer->setInterval(SyncIntervalMs);
    m_staleIdentityTimer->setInterval(StaleIdentityIntervalMs);
    connect(m_syncTimer, &QTimer::timeout, this, &GlobalIdentityManager::performPeriodicSync);
    connect(m_staleIdentityTimer, &QTimer::timeout, this, &GlobalIdentityManager::cleanupStaleIdentities);
}

GlobalIdentityManager::~GlobalIdentityManager()
{
    m_syncTimer->stop();
    m_staleIdentityTimer->stop();
    // The registration worker calls into this object.
    for (QFutureWatcherBase* watcher : { m_registrationWatcher, m_loginWatcher, m_resetWatcher }) {
        // The pointer is null when no such work is running. Otherwise the destructor blocks here
        // until the worker is done, because the members it uses are destroyed right after this
        // body.
        if (watcher) {
            watcher->waitForFinished();
        }
    }
    // The QPointer reads null if the network object was destroyed first. Otherwise its signals are
    // cut off, so that none reaches a slot while this object is being torn down.
    if (m_networkManager) {
        disconnect(m_networkManager.data(), nullptr, this, nullptr);
    }
    if (m_isLoggedIn) {
        saveIdentityToStorage();
    }
}

void GlobalIdentityManager::initialize(
    LedgerNetwork* networkManager, SecureSettingsManager* secureSettings, BlockchainStorage* ledgerStore)
{
    // The pointers are kept even when one of them is null, so the getters return whatever was
    // passed. In that case no signal is connected and no timer starts.
    m_networkManager = networkManager;
    m_secureSettings = secureSettings;
    m_ledgerStore = ledgerStore;
    if (!networkManager || !secureSettings || !ledgerStore) {
        qWarning() << "[GlobalIdentityManager] Failed to initialize - missing dependencies";
        return;
    }

    // Qt::UniqueConnection keeps a second call with the same objects from connecting twice, which
    // would run each slot twice per signal.
    connect(networkManager, &LedgerNetwork::peerConnected, this,
        &GlobalIdentityManager::onNetworkPeerConnected, Qt::UniqueConnection);
    connect(networkManager, &LedgerNetwork::peerDisconnected, this,
        &GlobalIdentityManager::onNetworkPeerDisconnected, Qt::UniqueConnection);
    connect(networkManager, &LedgerNetwork::messageReceived, this,
        &GlobalIdentityManager::onNetworkMessageReceived, Qt::UniqueConnection);
    connect(networkManager, &LedgerNetwork::overlayMetadataChanged, this,
        &GlobalIdentityManager::onOverlayMetadataChanged, Qt::UniqueConnection);
    connect(ledgerStore, &BlockchainStorage::identityStored, this,
        &GlobalIdentityManager::onLedgerIdentityStored, Qt::UniqueConnection);
    connect(ledgerStore, &BlockchainStorage::ledgerReplaced, this, &GlobalIdentityManager::onLedgerReplaced,
        Qt::UniqueConnection);

    // Blocks last across restarts.
    m_blockList.load(secureSettings);

    qWarning() << "[GlobalIdentityManager] === DUPLICATE CHECK STARTING ===";
    // The repair runs before the remembered user is loaded, so that the sign-in reads the identity
    // rows as they stand after duplicates were settled.
    checkAndRepairDuplicateUsernames();
    qWarning() << "[GlobalIdentityManager] === DUPLICATE CHECK COMPLETED ===";

    // The remembered user of the last run is signed in again.
    loadIdentityFromStorage();

    // The first tick comes one full interval after this point, so the first periodic sync is a
    // minute away.
    m_syncTimer->start();
    m_staleIdentityTimer->start();
}

void GlobalIdentityManager::onLedgerIdentityStored(const QString& userId)
{
    // The row changed: what the cache held about the user may no longer be true.
    m_identityCache.remove(userId);
    // While a login is being put together the account is installed but not yet signed in, so
    // listeners are not told. The signal carries m_currentIdentity as held here; changed ledger
    // fields are copied into it by syncWithBlockchain, not by this slot.
    if (!m_finishingLogin && !userId.isEmpty() && userId == m_currentIdentity.userId) {
        Q_EMIT identityChanged(m_currentIdentity);
    }
}

void GlobalIdentityManager::onLedgerReplaced()
{
    // Whatever was learnt of users under the old ledger (their keys, flags and bans, also
    // as peers told them) no longer holds: each is read again from the new one or asked for.
    m_identityCache.clear();
    // Answers to requests sent under the old ledger are no longer awaited, and dropping the
    // broadcast times lets a user be asked for again without waiting.
    m_outstandingRequests.clear();
    m_lastRequestBroadcast.clear();
    qInfo() << "[GlobalIdentityManager] The ledger was replaced; identities cached from the old one forgotten";
}

// ---- the current identity ----

GlobalIdentity GlobalIdentityManager::getCurrentIdentity() const
{
    return m_currentIdentity;
}

SecureSettingsManager* GlobalIdentityManager::secureSettings() const
{
    return m_secureSettings;
}

// Both conditions are needed because m_currentIdentity can be filled before the login is complete.
// True says nothing about the signing key, which may still be closed.
bool GlobalIdentityManager::hasValidIdentity() const
{
    return m_isLoggedIn && !m_currentIdentity.userId.isEmpty();
}

LedgerNetwork* GlobalIdentityManager::networkManager() const
{
    return m_networkManager;
}

// A signed-in user whose key is not open also gets an invalid pair from here, so callers test
// isValid() rather than rely on hasValidIdentity().
ZirovaCrypto::KeyPair GlobalIdentityManager::currentKeyPair() const
{
    return hasValidIdentity() ? m_currentKeyPair : ZirovaCrypto::KeyPair();
}

bool GlobalIdentityManager::activateIdentity(
    const GlobalIdentity& identity, const ZirovaCrypto::KeyPair& keyPair)
{
    // Two separate checks guard the pair: validateKeyPair tests the pair itself, and the
    // fingerprints tie it to this identity's public key. A working pair of another account passes
    // the first and fails the second. The cheap tests come first, so an empty id or invalid pair
    // never reaches the cryptographic ones.
    if (identity.userId.isEmpty() || !keyPair.isValid() || !m_cryptoManager->validateKeyPair(keyPair)
        || ZirovaCrypto::CryptoManager::derKeyFingerprint(keyPair.publicKey)
            != ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(identity.publicKey))) {
        qWarning() << "[GlobalIdentityManager] Refusing to make an identity current without its own key pair:"
                   << identity.userId;
        return false;
    }
    installCurrent(identity, keyPair);
    return true;
}

// ---- signing ----

QString GlobalIdentityManager::replacedKeyNotice() const
{
    if (!m_isLoggedIn || m_currentIdentity.userId.isEmpty() || !m_ledgerStore) {
        return QString();
    }
    // The open key is compared if there is one, else the public key remembered from a key that
    // opened but was no longer accepted.
    const QString held = m_currentKeyPair.isValid() ? m_currentKeyPair.publicKey : m_heldReplacedKey;
    const QByteArray registered = m_ledgerStore->getIdentity(m_currentIdentity.userId).publicKey;
    // With either key unknown there is nothing to compare, so no notice is given. This covers a
    // user whose row is missing or carries no key.
    if (held.isEmpty() || registered.isEmpty() || LoginProof::samePublicKey(held, registered)) {
        return QString();
    }
    // Only the founder can approve a new key for an administrator's or a block maker's account.
    const QString whom = m_ledgerStore->keyReplacementNeedsFounder(m_currentIdentity.userId)
        ? QStringLiteral("the network's founder (your account is an administrator's or a validator's)")
        : QStringLiteral("a network administrator");
    // A key the ledger never bound to the account was made here by a reset whose replacement
    // lapsed before a block took it: the account still signs with its earlier key.
    if (m_ledgerStore->ledgerEverBoundKey(m_currentIdentity.userId, QString::fromUtf8(registered))
        && !m_ledgerStore->ledgerEverBoundKey(m_currentIdentity.userId, held)) {
        return QStringLiteral("The password reset of your account %1 on this computer did not take effect: its "
                              "reset token expired, or the network refused it, before a block took in the new "
                              "signing key made here. Your account still signs with its earlier key, which this "
                              "computer does not hold, so this computer can read, sync and open pages but cannot "
                              "sign anything for your account. To sign here, ask %2 for a new reset token and use "
                              "Forgot Password again.")
            .arg(m_currentIdentity.username, whom);
    }
    // The replacement that gave the account the key the ledger holds now says when.
    QDateTime replacedAt;
    const QList<ZirovaBlockchain::Transaction> transactions
        = m_ledgerStore->getTransactionsForUser(m_currentIdentity.userId);
    // Several replacements can name the registered key, so the latest timestamp wins. Replacements
    // that brought in a different key are ignored.
    for (const ZirovaBlockchain::Transaction& transaction : transactions) {
        if (transaction.transactionType == ZirovaBlockchain::AccountKeyReplacement
            && LoginProof::samePublicKey(AccountKeyReplacement::publicKeyOf(transaction), registered)
            && (!replacedAt.isValid() || transaction.timestamp > replacedAt)) {
            replacedAt = transaction.timestamp;
        }
    }
    // The fragment brings its own leading space, so the sentence reads correctly with or without
    // it: "on another computer on <time>, after" or "on another computer, after".
    const QString when = replacedAt.isValid()
        ? QStringLiteral(" on %1").arg(QLocale().toString(replacedAt.toLocalTime(), QLocale::ShortFormat))
        : QString();
    // The three texts go in through one arg() call, which substitutes them in a single pass. With
    // chained calls, a username containing "%2" would itself be filled in.
    return QStringLiteral("The signing key of your account %1 was replaced on another computer%2, after a "
                          "password reset there. The new key stays on that computer, so this one can read, "
                          "sync and open pages, but it cannot sign anything for your account: post and vote from "
                          "that computer. To sign on this computer instead, ask %3 for a reset token and use "
                          "Forgot Password here.")
        .arg(m_currentIdentity.username, when, whom);
}

QString GlobalIdentityManager::signingUnavailableReason() const
{
    if (!m_isLoggedIn || m_currentIdentity.userId.isEmpty()) {
        return QStringLiteral("You are not signed in, so nothing can be signed. Sign in and try again.");
    }
    // This check has to come before the test for an open key: a replaced key can be open and valid
    // here and still be refused by the ledger.
    if (const QString replaced = replacedKeyNotice(); !replaced.isEmpty()) {
        return replaced;
    }
    if (m_currentKeyPair.isValid()) {
        return QString();
    }
    // A sealed key is stored but not open, so signing in again with the right password may help.
    // With no stored key at all, the last message below applies.
    if (m_secureSettings && !LocalAccountStore(m_secureSettings).storedPrivateKey(m_currentIdentity.username).isEmpty()) {
        return QStringLiteral("Your signing key on this computer did not open with the password you signed in "
                              "with, so nothing can be signed. Sign out and sign in again with your current "
                              "password; if your password was reset and the key still does not open, ask a "
                              "network administrator for a reset token and use Forgot Password to get a new "
                              "signing key.");
    }
    return QStringLiteral("This computer holds no signing key for your account, so nothing can be signed. Sign "
                          "out and sign in again with your password; if that does not help, ask a network "
                          "administrator for a reset token and use Forgot Password to get a new signing key.");
}

// Returns the signature record as compact JSON. An empty string stands for every failure, whether
// no usable key is at hand or the signing itself failed, so callers must test for it before using
// the result.
QString GlobalIdentityManager::signTransactionPayload(const QString& payload)
{
    const QString unavailable = signingUnavailableReason();
    if (!unavailable.isEmpty()) {
        qWarning().noquote() << "[GlobalIdentityManager] Cannot sign transaction:" << unavailable;
        return QString();
    }
    const ZirovaCrypto::DigitalSignature signature = signData(payload, m_currentKeyPair);
    if (!signature.isValid() || signature.signature.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Failed to sign transaction payload";
        return QString();
    }
    return compactText(signature.toJson());
}

Transaction GlobalIdentityManager::createAdministrativeTransaction(
    const QString& targetUserId, ZirovaBlockchain::TransactionType type, const QJsonObject& data)
{
    Transaction transaction;
    transaction.transactionType = type;
    transaction.timestamp = Clock::system().nowUtc();
    transaction.fromUserId = m_currentIdentity.userId;
    transaction.toUserId = targetUserId;
    transaction.data = data;
    // The order matters from here on: the time is bound to the data, then the id is calculated,
    // then the signed text is built with that id. Changing a field after its step would leave the
    // id or the signature describing a different transaction.
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    if (!m_currentKeyPair.isValid()) {
        qWarning() << "[GlobalIdentityManager] Cannot sign administrative transaction - missing private key";
        // The transaction goes back complete but with an empty signature, as it also does when
        // signing fails below. Callers have to check the signature before they submit it.
        return transaction;
    }
    const QString action = data.value(QLatin1String("action")).toString();
    // A user update that names an action is signed over a fixed text. Action "verify" from A to B
    // with id T gives "admin_verify|A|B|T". Other types, and updates without an action, use the
    // shared administrative text.
    const QString payload = type == ZirovaBlockchain::UserUpdate && !action.isEmpty()
        ? QStringLiteral("admin_%1|%2|%3|%4")
              .arg(action, transaction.fromUserId, transaction.toUserId, transaction.transactionId)
        : ZirovaBlockchain::TransactionSigning::administrativeText(transaction);
    const ZirovaCrypto::DigitalSignature signature = signData(payload, m_currentKeyPair);
    if (signature.isValid() && !signature.signature.isEmpty()) {
        transaction.signature = compactText(signature.toJson());
    } else {
        qWarning() << "[GlobalIdentityManager] Failed to sign administrative transaction for user"
                   << targetUserId;
    }
    return transaction;
}

Transaction GlobalIdentityManager::createProfileUpdateTransaction(
    const QString& status, const QString& profileImageHash, const QString& displayName)
{
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::UserUpdate;
    transaction.timestamp = Clock::system().nowUtc();
    transaction.fromUserId = m_currentIdentity.userId;
    transaction.toUserId = m_currentIdentity.userId;
    // The status is written even when empty, while the image hash and display name are added only
    // when given, so a missing field means no change. A name change from updateDisplayName
    // therefore carries the status, the update time and the display name, but no image hash.
    QJsonObject data { { QStringLiteral("status"), status },
        { QStringLiteral("updateTime"), transaction.timestamp.toString(Qt::TextDate) } };
    if (!profileImageHash.isEmpty()) {
        data.insert(QStringLiteral("profileImageHash"), profileImageHash);
    }
    if (!displayName.isEmpty()) {
        data.insert(QStringLiteral("displayName"), displayName);
    }
    transaction.data = data;
    // The standard id, so the ledger takes the update like any other transaction.
    transaction.transactionId = transaction.calculateTransactionId();
    const ZirovaCrypto::DigitalSignature signature
        = signData(ZirovaBlockchain::TransactionSigning::profileUpdateText(transaction), m_currentKeyPair);
    // No key check comes before the signing, so a closed key shows up here as an invalid
    // signature. The transaction is then returned unsigned, and submitProfileUpdate turns it away.
    if (signature.isValid() && !signature.signature.isEmpty()) {
        transaction.signature = compactText(signature.toJson());
    } else {
        qWarning()
            << "[GlobalIdentityManager] Failed to sign profile update transaction — cannot submit unsigned";
    }
    return transaction;
}

ZirovaCrypto::KeyPair GlobalIdentityManager::generateKeyPair()
{
    return m_cryptoManager->generateKeyPair();
}

ZirovaCrypto::DigitalSignature GlobalIdentityManager::signData(
    const QString& text, const ZirovaCrypto::KeyPair& keyPair)
{
    return m_cryptoManager->signString(text, keyPair);
}

bool GlobalIdentityManager::verifySignature(
    const QString& text, const ZirovaCrypto::DigitalSignature& signature, const QString& publicKey)
{
    return m_cryptoManager->verifyStringSignature(text, signature, publicKey);
}

// ---- the user's own profile ----

bool GlobalIdentityManager::updateProfile(const QString& status, const QString& avatarHash)
{
    if (!m_isLoggedIn) {
        qWarning() << "[GlobalIdentityManager] Cannot update profile - no valid identity";
        return false;
    }
    // The ledger decides first. If it refuses, the identity in memory, the local copy and the row
    // all stay as they were, and no signal goes out.
    if (!submitProfileUpdate(createProfileUpdateTransaction(status, avatarHash))) {
        return false;
    }
    m_currentIdentity.status = status;
    // An empty hash keeps the present avatar, matching the transaction, which then leaves the
    // field out. An empty status, in contrast, does replace the old one.
    if (!avatarHash.isEmpty()) {
        m_currentIdentity.avatarHash = avatarHash;
    }
    m_currentIdentity.lastSeen = nowMs();
    saveIdentityToStorage();
    persistIdentityToBlockchain(m_currentIdentity);
    Q_EMIT identityChanged(m_currentIdentity);
    return true;
}

bool GlobalIdentityManager::updateDisplayName(const QString& name)
{
    if (!m_isLoggedIn) {
        qWarning() << "[GlobalIdentityManager] Cannot update display name - no valid identity";
        return false;
    }
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot set empty display name";
        return false;
    }
    // The limit applies after trimming. QString::size() counts UTF-16 units, so an emoji outside
    // the basic plane counts as two, and 25 of them already fill the 50 units.
    if (trimmed.size() > MaximumDisplayNameLength) {
        qWarning() << "[GlobalIdentityManager] Cannot set a display name longer than" << MaximumDisplayNameLength
                   << "characters";
        return false;
    }
    // Checked here to give a clear reason in the log; without it the attempt would fail later, as
    // an unsigned transaction.
    if (!m_currentKeyPair.isValid()) {
        qWarning() << "[GlobalIdentityManager] Cannot update display name - the signing key is not unlocked";
        return false;
    }
    // Peers learn the name from the ledger, where only the user's own signature can put it.
    if (!submitProfileUpdate(createProfileUpdateTransaction(m_currentIdentity.status, QString(), trimmed))) {
        return false;
    }
    m_currentIdentity.displayName = trimmed;
    // Only the local account is saved. persistIdentityToBlockchain does not copy the display name,
    // which reaches the ledger through the signed update above.
    saveUserIdentityToStorage(m_currentIdentity.username);
    Q_EMIT identityChanged(m_currentIdentity);
    return true;
}

bool GlobalIdentityManager::submitProfileUpdate(const Transaction& transaction)
{
    // The tests run from left to right, so an unsigned transaction never reaches the store. Peers
    // are sent the update only after the ledger has taken it.
    if (!m_ledgerStore || transaction.signature.isEmpty()
        || !m_ledgerStore->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
        qWarning() << "[GlobalIdentityManager] The ledger refused the profile update of"
                   << m_currentIdentity.userId;
        return false;
    }
    // Having no network is not a failure: the update is already stored by then, so the method
    // still returns true.
    if (m_networkManager) {
        m_networkManager->broadcastUpdateMessage(
            QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                { QStringLiteral("transaction"), transaction.toJson() } });
    }
    return true;
}

void GlobalIdentityManager::onAgeVerified(const QString& userId, int age)
{
    if (!m_isLoggedIn || m_currentIdentity.userId.isEmpty() || userId != m_currentIdentity.userId) {
        return;
    }
    // A negative age means that no age came with the confirmation. With verifiedAge at 30 and age
    // -1, the 30 stays and only the flag is set; if the flag was already set, nothing is saved or
    // announced. Any other new age replaces the old one.
    if (age < 0 || age == m_currentIdentity.verifiedAge) {
        if (m_currentIdentity.ageVerified) {
            return;
        }
        m_currentIdentity.ageVerified = true;
    } else {
        m_currentIdentity.verifiedAge = age;
        m_currentIdentity.ageVerified = true;
    }
    saveIdentityToStorage();
    saveUserIdentityToStorage(m_currentIdentity.username);
    persistIdentityToBlockchain(m_currentIdentity);
    announcePresence();
    Q_EMIT identityChanged(m_currentIdentity);
}

void GlobalIdentityManager::persistIdentityToBlockchain(const GlobalIdentity& identity)
{
    if (!m_ledgerStore || identity.userId.isEmpty()) {
        return;
    }
    // Rows come from the ledger's registrations; only the fields a user keeps for itself are
    // written here, over the row as the ledger made it.
    GlobalIdentity row = m_ledgerStore->getIdentity(identity.userId);
    // A user without a registration in the ledger gets no row from here, since storing one would
    // create an identity the ledger never registered.
    if (row.userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Failed to persist identity to blockchain for user"
                   << identity.userId << "- the ledger holds no registration for it yet";
        return;
    }
    row.status = identity.status;
    row.avatarHash = identity.avatarHash;
    // Zero stands for a time that was never set, so the current time is stored in its place.
    row.lastSeen = identity.lastSeen == 0 ? nowMs() : identity.lastSeen;
    row.overlayAddresses = identity.overlayAddresses;
    row.overlayPort = identity.overlayPort;
    row.overlayReachable = identity.overlayReachable;
    row.overlayLastUpdated = identity.overlayLastUpdated;
    if (!m_ledgerStore->storeIdentity(row)) {
        qWarning() << "[GlobalIdentityManager] Failed to persist identity to blockchain for user"
                   << identity.userId;
    }
}

// ---- block list and reports ----

void GlobalIdentityManager::blockUser(const QString& userId)
{
    if (userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot block user: empty userId";
        return;
    }
    // The signal follows only when the block list returns true. unblockUser treats removal in the
    // same way.
    if (m_blockList.add(userId, m_secureSettings)) {
        Q_EMIT userBlocked(userId);
    }
}

void GlobalIdentityManager::unblockUser(const QString& userId)
{
    if (userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot unblock user: empty userId";
        return;
    }
    if (m_blockList.remove(userId, m_secureSettings)) {
        Q_EMIT userUnblocked(userId);
    }
}

void GlobalIdentityManager::reportUser(const QString& userId, const QString& reason)
{
    if (userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Cannot report user: empty userId";
        return;
    }
    qInfo() << "[GlobalIdentityManager] User reported:" << userId << "reason length:" << reason.size();
}

// The local block list is asked first and is enough by itself. After that only the cache is read,
// not the user's row, so a banned user without a cache entry gives false.
bool GlobalIdentityManager::isUserBanned(const QString& userId) const
{
    if (userId.isEmpty()) {
        return false;
    }
    if (m_blockList.contains(userId)) {
        return true;
    }
    if (!m_ledgerStore) {
        return false;
    }
    const std::optional<GlobalIdentity> cached = m_identityCache.find(userId);
    return cached && cached->isBanned;
}

// ---- search and synchronisation ----

QList<GlobalIdentity> GlobalIdentityManager::searchUsers(const QString& query)
{
    if (!m_ledgerStore) {
        qWarning() << "[GlobalIdentityManager] Cannot search users - no blockchain storage";
        return {};
    }
    return m_ledgerStore->searchIdentities(query);
}

void GlobalIdentityManager::performPeriodicSync()
{
    // The sync goes first, so the current identity has been refreshed from its row by the time
    // presence is announced.
    syncWithBlockchain();
    announcePresence();
}

void GlobalIdentityManager::syncWithBlockchain()
{
    if (!m_ledgerStore) {
        qWarning() << "[GlobalIdentityManager] BlockchainStorage not available for sync";
        return;
    }
    m_ledgerStore->startSynchronization();

    if (m_isLoggedIn) {
        // The guard covers this single read and is lowered straight after it. Keep early returns
        // out from between, or it would stay set.
        m_identitySyncGuard = true;
        const GlobalIdentity row = m_ledgerStore->getIdentity(m_currentIdentity.userId);
        m_identitySyncGuard = false;
        if (!row.userId.isEmpty()) {
            // The copy exists only for the comparison below, which decides whether listeners need
            // to hear of a change.
            const GlobalIdentity before = m_currentIdentity;
            m_currentIdentity.reputationScore = row.reputationScore;
            m_currentIdentity.communityContributions = row.communityContributions;
            m_currentIdentity.isVerified = row.isVerified;
            m_currentIdentity.isBanned = row.isBanned;
            m_currentIdentity.banReason = row.banReason;
            m_currentIdentity.communityMemberships = row.communityMemberships;
            // An empty address list, a zero port or a zero update time means the row does not know
            // the value, so the one in memory is kept. Reachability has no such marker and is
            // copied in every case. With port 9000 in memory and a row holding port 0 and
            // unreachable, the port stays 9000 and reachability becomes false.
            if (!row.overlayAddresses.isEmpty()) {
                m_currentIdentity.overlayAddresses = row.overlayAddresses;
            }
            if (row.overlayPort != 0) {
                m_currentIdentity.overlayPort = row.overlayPort;
            }
            if (row.overlayLastUpdated != 0) {
                m_currentIdentity.overlayLastUpdated = row.overlayLastUpdated;
            }
            m_currentIdentity.overlayReachable = row.overlayReachable;
            // The overlay update time is left out of the comparison, so a newer time alone does
            // not raise identityChanged.
            if (before.reputationScore != m_currentIdentity.reputationScore
                || before.communityContributions != m_currentIdentity.communityContributions
                || before.isVerified != m_currentIdentity.isVerified
                || before.isBanned != m_currentIdentity.isBanned
                || before.banReason != m_currentIdentity.banReason
                || before.communityMemberships != m_currentIdentity.communityMemberships
                || before.overlayAddresses != m_currentIdentity.overlayAddresses
                || before.overlayPort != m_currentIdentity.overlayPort
                || before.overlayReachable != m_currentIdentity.overlayReachable) {
                Q_EMIT identityChanged(m_currentIdentity);
            }
        }
    }

    if (m_networkManager && m_isLoggedIn) {
        const QList<GlobalIdentity> identities = m_ledgerStore->searchIdentities(QString());
        for (const GlobalIdentity& identity : identities) {
            // Only other users with an address, a port and a reachable overlay are offered to the
            // network as candidates. The user's own row is skipped, so the node does not offer
            // itself.
            if (!identity.userId.isEmpty() && identity.userId != m_currentIdentity.userId
                && !identity.overlayAddresses.isEmpty() && identity.overlayPort != 0
                && identity.overlayReachable) {
                m_networkManager->considerOverlayCandidate(
                    identity.userId, identity.overlayAddresses, identity.overlayPort);
            }
        }
    }
    // Sent at the end of each pass, also when nobody is signed in, but not when the ledger store
    // is missing.
    Q_EMIT blockchainSyncCompleted();
}

// ---- local storage of accounts and passwords ----

QString GlobalIdentityManager::generateSalt() const
{
    return PasswordHasher::generateSalt();
}

QString GlobalIdentityManager::hashPassword(const QString& password, const QString& salt) const
{
    return PasswordHasher::hashPassword(password, salt);
}

void GlobalIdentityManager::saveIdentityToStorage()
{
    if (!m_secureSettings) {
        qWarning() << "[GlobalIdentityManager] Skipping identity save - settings manager unavailable";
        return;
    }
    LocalAccountStore(m_secureSettings).saveMirror(m_currentIdentity);
}

void GlobalIdentityManager::saveUserIdentityToStorage(const QString& username)
{
    // The name given selects the account to write, but the data comes from m_currentIdentity.
    // Passing another user's name would store the current user's data under it.
    if (!username.isEmpty()) {
        LocalAccountStore(m_secureSettings).saveAccount(username, m_currentIdentity);
    }
}

void GlobalIdentityManager::migrateUserStorageKeys(const QString& oldName, const QString& newName)
{
    LocalAccountStore(m_secureSettings).migrateAccount(oldName, newName);
}

// Despite its name this loads nothing: it reports whether the key is already open and logs the
// reason when it is not. Opening a sealed key takes the password, which loadAdminPrivateKey asks
// for.
bool GlobalIdentityManager::ensureAdminPrivateKeyLoaded()
{
    if (m_currentIdentity.userId.isEmpty()) {
        qWarning() << "[GlobalIdentityManager] No current identity to sign administrative transactions";
        return false;
    }
    if (hasAdminPrivateKey()) {
        return true;
    }
    if (!m_secureSettings) {
        qWarning() << "[GlobalIdentityManager] Settings store unavailable - no admin private key";
        return false;
    }
    // Both outcomes return false, and the stored key only decides the log text: a sealed key can
    // still be opened with the password, while a missing one cannot.
    if (!LocalAccountStore(m_secureSettings).storedPrivateKey(m_currentIdentity.username).isEmpty()) {
        qWarning() << "[GlobalIdentityManager] Admin private key requires password re-entry for decryption";
    } else {
        qWarning() << "[GlobalIdentityManager] BOOTSTRAP ADMIN LIMITATION: No private key stored for admin:"
                   << m_currentIdentity.username;
    }
    return false;
}
