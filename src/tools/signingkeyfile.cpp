#include "signingkeyfile.h"

#include "core/cryptomanager.h"

#include <QDateTime>
#include <QFile>

ZirovaCrypto::KeyPair readSigningKeyFile(const QString& path, const QString& keyId, QString* errorText)
{
    ZirovaCrypto::KeyPair keyPair;
    QFile keyFile(path);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("Cannot read the key file %1.").arg(path);
        return keyPair;
    }
    ZirovaCrypto::CryptoManager crypto;
    keyPair.privateKey = QString::fromUtf8(keyFile.readAll());
    keyPair.publicKey = crypto.derivePublicKeyFromPrivate(keyPair.privateKey);
    keyPair.keyId = keyId;
    keyPair.createdAt = QDateTime::currentDateTimeUtc();
    if (keyPair.publicKey.isEmpty()) {
        *errorText = QStringLiteral("The key file does not hold a usable RSA private key.");
        keyPair.privateKey.clear();
    }
    return keyPair;
}
