#include "sessionproof.h"

#include "core/cryptomanager.h"

#include <QDebug>

QString SessionProof::signedText(
    const QString& userId, const QByteArray& senderSessionKey, const QByteArray& receiverSessionKey)
{
    return QStringLiteral("zirova-session-proof|%1|%2|%3")
        .arg(userId, QString::fromLatin1(senderSessionKey), QString::fromLatin1(receiverSessionKey));
}

QJsonObject SessionProof::create(const QString& userId, const ZirovaCrypto::KeyPair& accountKey,
    const QByteArray& ownSessionKey, const QByteArray& peerSessionKey)
{
    if (userId.isEmpty() || !accountKey.isValid() || ownSessionKey.isEmpty() || peerSessionKey.isEmpty()) {
        return {};
    }
    ZirovaCrypto::CryptoManager crypto;
    const ZirovaCrypto::DigitalSignature signature
        = crypto.signString(signedText(userId, ownSessionKey, peerSessionKey), accountKey);
    if (signature.signature.isEmpty()) {
        qWarning() << "[NetworkManager] Could not sign the session proof:" << crypto.lastError();
        return {};
    }
    return signature.toJson();
}

bool SessionProof::verify(const QJsonObject& proof, const QString& userId, const QString& accountPublicKeyPem,
    const QByteArray& senderSessionKey, const QByteArray& receiverSessionKey)
{
    if (proof.isEmpty() || userId.isEmpty() || accountPublicKeyPem.isEmpty() || senderSessionKey.isEmpty()
        || receiverSessionKey.isEmpty()) {
        return false;
    }
    ZirovaCrypto::CryptoManager crypto;
    return crypto.verifyStringSignature(signedText(userId, senderSessionKey, receiverSessionKey),
        ZirovaCrypto::DigitalSignature::fromJson(proof), accountPublicKeyPem);
}
