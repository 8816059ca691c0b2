#include "identity/loginproof.h"

#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "core/founderkeystore.h"
#include "identity/identitykeyloader.h"

#include <QDateTime>
#include <QDebug>

namespace {

bool isPem(const QString& key)
{
    return key.trimmed().startsWith(QLatin1String("-----BEGIN"));
}

} // namespace

bool LoginProof::samePublicKey(const QString& a, const QByteArray& b)
{
    return !a.isEmpty() && !b.isEmpty()
        && ZirovaCrypto::CryptoManager::derKeyFingerprint(a)
        == ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(b));
}

ZirovaCrypto::KeyPair LoginProof::unlockFounderKeystore(
    const QString& path, const QString& userId, const QString& password)
{
    FounderKeystore keystore;
    if (!FounderKeystore::load(path, keystore)) {
        qDebug() << "[GlobalIdentityManager] Founder keystore not found at:" << path;
        return {};
    }
    if (keystore.userId != userId) {
        return {};
    }
    const ZirovaCrypto::KeyPair keyPair = keystore.unlock(password);
    if (keyPair.privateKey.isEmpty()) {
        return {};
    }
    if (!FirstAdminConfig::verifyFounderIdentity(userId, keyPair.publicKey.toUtf8())) {
        qDebug() << "[GlobalIdentityManager] Founder keystore passphrase did not match";
        return {};
    }
    return keyPair;
}

LoginProof::Outcome LoginProof::prove(const LoginFacts& facts, const QString& password)
{
    Outcome outcome;
    if (facts.hasLocalCredentials) {
        proveLocal(facts, password, outcome);
        if (outcome.localMatch == PasswordHasher::Match::None) {
            proveFallback(facts, password, outcome);
        }
    } else {
        proveCrossMachine(facts, password, outcome);
    }
    return outcome;
}

void LoginProof::proveLocal(const LoginFacts& facts, const QString& password, Outcome& outcome)
{
    outcome.localMatch = PasswordHasher::matchPassword(password, facts.localSalt, facts.localHash);
    if (outcome.localMatch == PasswordHasher::Match::None) {
        return;
    }
    if (outcome.localMatch == PasswordHasher::Match::Legacy) {
        outcome.upgradedLocalHash = PasswordHasher::hashPassword(password, facts.localSalt);
    }
    ZirovaCrypto::CryptoManager crypto;
    if (!facts.storedKey.isEmpty()) {
        outcome.decryptedKey = ZirovaIdentity::decryptStoredKey(
            crypto, facts.storedKey, password, &outcome.decryptedViaSecondForm);
        if (isPem(outcome.decryptedKey)) {
            outcome.derivedPublicKey = crypto.derivePublicKeyFromPrivate(outcome.decryptedKey);
        }
    }
    // The founder's key may live only in the founder keystore (a founder who first signed in
    // with it keeps no sealed copy here): without it the founder would stop signing blocks
    // after every sign-out.
    const bool founder
        = !facts.localUserId.isEmpty() && facts.localUserId == FirstAdminConfig::founderUserId();
    if (founder
        && (outcome.derivedPublicKey.isEmpty()
            || !samePublicKey(FirstAdminConfig::founderPublicKeyPem(), outcome.derivedPublicKey.toUtf8()))) {
        outcome.founderKeyPair
            = unlockFounderKeystore(facts.founderKeystorePath, facts.localUserId, password);
    }
}

ZirovaCrypto::KeyPair LoginProof::openOwnKey(
    const QString& sealedKey, const QString& password, const GlobalIdentity& record)
{
    if (sealedKey.isEmpty()) {
        return {};
    }
    ZirovaCrypto::CryptoManager crypto;
    const QString key = ZirovaIdentity::decryptStoredKey(crypto, sealedKey, password);
    const QString derived = key.isEmpty() ? QString() : crypto.derivePublicKeyFromPrivate(key);
    if (!samePublicKey(derived, record.publicKey)) {
        return {};
    }
    ZirovaCrypto::KeyPair keyPair;
    keyPair.privateKey = key;
    keyPair.publicKey = derived;
    keyPair.keyId = record.userId + QStringLiteral("_keypair");
    keyPair.createdAt = QDateTime::fromMSecsSinceEpoch(record.registrationTimestamp, Qt::UTC);
    return keyPair;
}

void LoginProof::proveFallback(const LoginFacts& facts, const QString& password, Outcome& outcome)
{
    ZirovaCrypto::CryptoManager crypto;
    for (int index = 0; index < facts.ledgerRecords.size(); ++index) {
        const GlobalIdentity& record = facts.ledgerRecords.at(index);
        QString hash = record.passwordHash;
        QString salt = record.passwordSalt;
        if (hash.isEmpty() && !record.encryptedCredentials.isEmpty() && !facts.currentPrivateKey.isEmpty()) {
            crypto.decryptCredentialsFromChain(
                record.encryptedCredentials, facts.currentPrivateKey, hash, salt);
        }
        if (!hash.isEmpty() && !salt.isEmpty()) {
            if (PasswordHasher::verifyPassword(password, salt, hash)) {
                outcome.fallback = Fallback::LedgerHash;
                outcome.fallbackRecord = index;
                outcome.fallbackHash = hash;
                outcome.fallbackSalt = salt;
                return;
            }
            continue;
        }
        if (hash.isEmpty() && salt.isEmpty()
            && samePublicKey(FirstAdminConfig::founderPublicKeyPem(), record.publicKey)) {
            qDebug() << "[GlobalIdentityManager] Trying founder keystore fallback for seeded identity";
            const ZirovaCrypto::KeyPair keyPair
                = unlockFounderKeystore(facts.founderKeystorePath, record.userId, password);
            if (!keyPair.isValid()) {
                continue;
            }
            outcome.fallback = Fallback::FounderKeystore;
            outcome.fallbackRecord = index;
            outcome.founderKeyPair = keyPair;
            outcome.fallbackSalt = PasswordHasher::generateSalt();
            outcome.fallbackHash = PasswordHasher::hashPassword(password, outcome.fallbackSalt);
            return;
        }
    }
}

void LoginProof::proveCrossMachine(const LoginFacts& facts, const QString& password, Outcome& outcome)
{
    const GlobalIdentity& candidate = facts.crossMachineCandidate;
    if (candidate.userId.isEmpty()) {
        return;
    }
    ZirovaCrypto::CryptoManager crypto;
    outcome.crossHash = candidate.passwordHash;
    outcome.crossSalt = candidate.passwordSalt;

    // The account's own sealed key here, opened with the typed password, is what proves the
    // password's owner holds the registered key.
    outcome.ownKeyPair = openOwnKey(facts.storedKey, password, candidate);
    QString ownKey = outcome.ownKeyPair.privateKey;

    // The founder's key may live only in the founder keystore, sealed under the same
    // passphrase: opening it is the same proof.
    bool keyTried = !facts.storedKey.isEmpty();
    if (ownKey.isEmpty() && samePublicKey(FirstAdminConfig::founderPublicKeyPem(), candidate.publicKey)) {
        keyTried = true;
        outcome.founderKeyPair = unlockFounderKeystore(facts.founderKeystorePath, candidate.userId, password);
        ownKey = outcome.founderKeyPair.privateKey;
    }

    if (outcome.crossHash.isEmpty() && !candidate.encryptedCredentials.isEmpty()) {
        const QString key = !facts.currentPrivateKey.isEmpty() ? facts.currentPrivateKey : ownKey;
        if (key.isEmpty()) {
            qWarning()
                << "[GlobalIdentityManager] No private key available to decrypt on-chain credentials for"
                << facts.username;
        } else if (crypto.decryptCredentialsFromChain(
                       candidate.encryptedCredentials, key, outcome.crossHash, outcome.crossSalt)) {
            outcome.crossCredentialsDecrypted = true;
        } else {
            outcome.crossCredentialsUndecryptable = true;
            outcome.crossHash.clear();
            outcome.crossSalt.clear();
        }
    }

    if (outcome.crossHash.isEmpty() || outcome.crossSalt.isEmpty()) {
        // Taking the typed password as the account's own would hand the account to whoever
        // tries first; only the holder of the registered key may set it.
        if (ownKey.isEmpty()) {
            // A key that does not open says the password is wrong; without one nothing here
            // can tell.
            outcome.crossPasswordMissing = !keyTried;
            return;
        }
        outcome.crossPasswordSetByKeyProof = true;
        outcome.crossSalt = PasswordHasher::generateSalt();
        outcome.crossHash = PasswordHasher::hashPassword(password, outcome.crossSalt);
        outcome.crossMatch = PasswordHasher::Match::Current;
        return;
    }
    outcome.crossMatch = PasswordHasher::matchPassword(password, outcome.crossSalt, outcome.crossHash);
    if (outcome.crossMatch == PasswordHasher::Match::Legacy) {
        outcome.upgradedCrossHash = PasswordHasher::hashPassword(password, outcome.crossSalt);
    }
}
