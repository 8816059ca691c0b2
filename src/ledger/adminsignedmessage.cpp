#include "ledger/adminsignedmessage.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"

#include <QJsonDocument>

bool AdminSignedMessage::verify(
    const QJsonObject& message, ZirovaCrypto::CryptoManager& crypto, const QString& publicKeyPem)
{
    const QString signatureText = message.value(QLatin1String("signature")).toString();
    const QString adminId = message.value(QLatin1String("adminId")).toString();
    if (signatureText.isEmpty() || adminId.isEmpty() || publicKeyPem.isEmpty()) {
        return false;
    }
    QJsonObject signedPart = message;
    signedPart.remove(QStringLiteral("signature"));
    const QString signedText = QString::fromUtf8(QJsonDocument(signedPart).toJson(QJsonDocument::Compact));
    ZirovaCrypto::DigitalSignature signature;
    signature.signature = signatureText;
    signature.publicKeyId = adminId;
    signature.algorithm = ZirovaCrypto::CryptoManager::SIGNATURE_ALGORITHM;
    signature.timestamp = Clock::system().nowUtc();
    signature.dataHash = crypto.sha256Hash(signedText);
    return crypto.verifyStringSignature(signedText, signature, publicKeyPem);
}
