#pragma once

#include "core/keypair.h"
#include "identity/passwordhasher.h"
#include "ledger/globalidentity.h"

#include <QList>
#include <QString>

// The slow half of a login: everything that costs a key derivation (password hashes, opening
// sealed private keys, the founder keystore). The
// identity manager gathers what it knows on its own thread (LoginFacts), hands it here with
// the typed password, and applies the outcome (LoginProof::Outcome) on its thread again.
// prove() touches no shared state, so it may run on a worker thread while a window stays
// responsive; the manager's fast half then never blocks for a derivation.
class LoginProof
{
public:
    // What the manager knows about the account before the password is checked.
    struct LoginFacts
    {
        QString username;
        // Both "users/<name>/passwordHash" and ".../salt" exist: the local path.
        bool hasLocalCredentials = false;
        QString localHash;
        QString localSalt;
        // The user id of the account stored here; empty when none is.
        QString localUserId;
        // "users/<name>/privateKey": the private key sealed under the account password. The
        // ledger holds no private key of any account, sealed or not: a key opens only where
        // its user made it.
        QString storedKey;
        // The ledger's records of exactly this username, in search order (the fallback of
        // the local path).
        QList<GlobalIdentity> ledgerRecords;
        // The record the cross-machine path logs in to; empty user id when there is none.
        GlobalIdentity crossMachineCandidate;
        // The current private key, when one is loaded: it opens on-chain credentials.
        QString currentPrivateKey;
        QString founderKeystorePath;
    };

    enum class Fallback {
        None,
        LedgerHash, // a ledger record's hash verified: its hash and salt become the local ones
        FounderKeystore // the founder's keystore opened with the password and holds the pinned key
    };

    struct Outcome
    {
        // Local path.
        PasswordHasher::Match localMatch = PasswordHasher::Match::None;
        // The current-format hash under the local salt, when the local hash was an older one.
        QString upgradedLocalHash;
        // The stored key opened with the password (PEM; or an older non-PEM key).
        QString decryptedKey;
        bool decryptedViaSecondForm = false;
        QString derivedPublicKey; // of decryptedKey when it is PEM

        // Fallback of the local path.
        Fallback fallback = Fallback::None;
        int fallbackRecord = -1; // index into ledgerRecords
        QString fallbackHash;
        QString fallbackSalt;
        // The founder's key pair from the keystore (the local path when no sealed copy of the
        // founder key opens, the fallback, or the cross-machine key proof).
        ZirovaCrypto::KeyPair founderKeyPair;

        // Cross-machine path.
        bool crossCredentialsDecrypted = false;
        bool crossCredentialsUndecryptable = false;
        // The record had no password: the typed one becomes it, because the stored private
        // key opened with it and is the record's registered key.
        bool crossPasswordSetByKeyProof = false;
        // The record had no password and nothing proved the user holds its key: refused.
        bool crossPasswordMissing = false;
        // The account's own key (the sealed copy here) opened with the password and is the
        // record's registered key.
        ZirovaCrypto::KeyPair ownKeyPair;
        QString crossHash;
        QString crossSalt;
        PasswordHasher::Match crossMatch = PasswordHasher::Match::None;
        QString upgradedCrossHash;
    };

    LoginProof() = delete;

    static Outcome prove(const LoginFacts& facts, const QString& password);

    // Whether two public keys (PEM text, PEM bytes) are one key, whatever their line breaks.
    static bool samePublicKey(const QString& a, const QByteArray& b);

private:
    // The founder keystore's pair when it is userId's, opens with the password and holds the
    // pinned founder key; empty otherwise.
    static ZirovaCrypto::KeyPair unlockFounderKeystore(
        const QString& path, const QString& userId, const QString& password);
    static void proveLocal(const LoginFacts& facts, const QString& password, Outcome& outcome);
    static void proveFallback(const LoginFacts& facts, const QString& password, Outcome& outcome);
    static void proveCrossMachine(const LoginFacts& facts, const QString& password, Outcome& outcome);
    // The sealed key opened with the password when it is the given public key's; empty otherwise.
    static ZirovaCrypto::KeyPair openOwnKey(
        const QString& sealedKey, const QString& password, const GlobalIdentity& record);
};
