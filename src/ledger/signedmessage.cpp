#include "ledger/signedmessage.h"

#include "core/cryptomanager.h"
#include "ledger/jsonfields.h"

#include <QJsonDocument>

QString SignedMessage::signedText(QJsonObject message)
{
    message.remove(QLatin1String(SignatureKey));
    return QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(message));
}

QJsonObject SignedMessage::sign(
    QJsonObject message, ZirovaCrypto::CryptoManager& crypto, const ZirovaCrypto::KeyPair& keyPair)
{
    const ZirovaCrypto::DigitalSignature signature = crypto.signString(signedText(message), keyPair);
    if (signature.isValid() && !signature.signature.isEmpty()) {
        message.insert(QLatin1String(SignatureKey),
            QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(signature.toJson())));
    }
    return message;
}

bool SignedMessage::verify(
    const QJsonObject& message, ZirovaCrypto::CryptoManager& crypto, const QString& publicKeyPem)
{
    const QJsonValue value = message.value(QLatin1String(SignatureKey));
    if (!value.isString() || publicKeyPem.isEmpty()) {
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(value.toString().toUtf8());
    if (!document.isObject()) {
        return false;
    }
    const ZirovaCrypto::DigitalSignature signature
        = ZirovaCrypto::DigitalSignature::fromJson(document.object());
    if (!signature.isValid() || signature.signature.isEmpty()) {
        return false;
    }
    return crypto.verifyStringSignature(signedText(message), signature, publicKeyPem);
}
