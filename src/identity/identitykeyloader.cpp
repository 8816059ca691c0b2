#include "identity/identitykeyloader.h"

#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "core/founderkeystore.h"

#include <QDateTime>
#include <QDebug>

namespace ZirovaIdentity {

namespace {

ZirovaCrypto::KeyPair founderKeystoreFallback(ZirovaCrypto::CryptoManager& crypto,
    const GlobalIdentity& identity, const QString& password, const QString& keystorePath)
{
    FounderKeystore keystore;
    if (FounderKeystore::load(keystorePath, keystore) && keystore.userId == identity.userId) {
        const ZirovaCrypto::KeyPair keyPair = keystore.unlock(password);
        if (keyPair.isValid() && crypto.validateKeyPair(keyPair)
            && FirstAdminConfig::verifyFounderIdentity(identity.userId, keyPair.publicKey.toUtf8())) {
            return keyPair;
        }
    }
    qWarning().noquote() << "[IdentityKeyLoader] Original founder key unavailable; unlock the founder "
                            "keystore with its passphrase";
    return {};
}

} // namespace

QList<QByteArray> storedKeyCandidates(const QString& storedKey)
{
    QList<QByteArray> candidates;
    const QByteArray text = storedKey.toUtf8();
    if (text.isEmpty()) {
        return candidates;
    }
    candidates.append(text);
    const QByteArray decoded = QByteArray::fromBase64(text);
    if (!decoded.isEmpty()) {
        candidates.append(decoded);
    }
    return candidates;
}

QString decryptStoredKey(ZirovaCrypto::CryptoManager& crypto, const QString& storedKey,
    const QString& password, bool* viaSecondForm)
{
    const QList<QByteArray> candidates = storedKeyCandidates(storedKey);
    for (qsizetype index = 0; index < candidates.size(); ++index) {
        const QString privateKey = crypto.decryptPrivateKey(candidates.at(index), password);
        if (!privateKey.isEmpty()) {
            if (viaSecondForm) {
                *viaSecondForm = index > 0;
            }
            return privateKey;
        }
    }
    return {};
}

ZirovaCrypto::KeyPair loadSigningKey(const GlobalIdentity& identity, const QString& storedKey,
    const QString& password, const QString& keystorePath)
{
    ZirovaCrypto::CryptoManager crypto;
    const bool isFounder = identity.userId == FirstAdminConfig::founderUserId();

    const QList<QByteArray> candidates = storedKeyCandidates(storedKey);
    for (const QByteArray& candidate : candidates) {
        const QString privateKey = crypto.decryptPrivateKey(candidate, password);
        if (privateKey.isEmpty()) {
            continue;
        }
        ZirovaCrypto::KeyPair keyPair;
        keyPair.privateKey = privateKey;
        keyPair.publicKey = crypto.derivePublicKeyFromPrivate(privateKey);
        keyPair.keyId = identity.userId + QStringLiteral("_keypair");
        keyPair.createdAt = QDateTime::fromMSecsSinceEpoch(identity.registrationTimestamp, Qt::UTC);

        bool accepted = keyPair.isValid();
        if (accepted && isFounder) {
            accepted = FirstAdminConfig::verifyFounderIdentity(identity.userId, keyPair.publicKey.toUtf8());
        } else if (accepted) {
            // The decrypted private key must be the one whose public half the ledger holds.
            ZirovaCrypto::KeyPair registered = keyPair;
            registered.publicKey = QString::fromUtf8(identity.publicKey);
            accepted = crypto.validateKeyPair(registered);
        }
        if (accepted) {
            return keyPair;
        }
        qWarning().noquote()
            << "[IdentityKeyLoader] Stored private key does not match the registered identity:"
            << identity.userId;
    }

    if (isFounder) {
        return founderKeystoreFallback(crypto, identity, password, keystorePath);
    }
    qWarning().noquote() << "[IdentityKeyLoader] Original private key unavailable for admin:"
                         << identity.userId;
    return {};
}

} // namespace ZirovaIdentity
