/*
 * Checks a block header's signature by rebuilding the text its validator signed and passing that
 * text, with the signature taken from the header, to the crypto manager. A missing manager, key or
 * signature text gives false before any hashing.
 */
#include "blockchainvalidator.h"

#include "core/clock.h"
#include "core/cryptomanager.h"

#include <QJsonDocument>

namespace ZirovaCrypto {

namespace {

const QString ValidatorSignatureKey = QStringLiteral("validatorSignature");

} // namespace

BlockchainValidator::BlockchainValidator(CryptoManager* crypto, QObject* parent)
    : QObject(parent)
    , m_crypto(crypto)
{ }

QString BlockchainValidator::signingPayload(const QJsonObject& header)
{
    // The header is copied so that the caller's object keeps its signature. QJsonObject holds its
    // members sorted by key, so the order in which they arrived does not change the text.
    QJsonObject withoutSignature = header;
    withoutSignature.remove(ValidatorSignatureKey);
    return QString::fromUtf8(QJsonDocument(withoutSignature).toJson(QJsonDocument::Compact));
}

bool BlockchainValidator::validateBlockSignature(const QJsonObject& header, const QString& publicKey) const
{
    if (!m_crypto) {
        qWarning() << "[BlockchainValidator] No crypto manager: cannot check block signatures";
        return false;
    }
    const QString signatureText = header.value(ValidatorSignatureKey).toString();
    if (publicKey.isEmpty() || signatureText.isEmpty()) {
        return false;
    }
    const QString payload = signingPayload(header);
    // The header supplies only the signature text, so the other fields are filled in here. The
    // timestamp is the moment of checking, not of signing.
    DigitalSignature signature;
    signature.signature = signatureText;
    signature.publicKeyId = QStringLiteral("block");
    signature.algorithm = CryptoManager::SIGNATURE_ALGORITHM;
    signature.timestamp = Clock::system().nowUtc();
    signature.dataHash = m_crypto->sha256Hash(payload);
    return m_crypto->verifyStringSignature(payload, signature, publicKey);
}

} // namespace ZirovaCrypto
