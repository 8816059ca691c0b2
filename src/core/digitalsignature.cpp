#include "digitalsignature.h"

#include "core/timestamp.h"

namespace ZirovaCrypto {

namespace {

const QString SignatureKey = QStringLiteral("signature");
const QString PublicKeyIdKey = QStringLiteral("publicKeyId");
const QString AlgorithmKey = QStringLiteral("algorithm");
const QString TimestampKey = QStringLiteral("timestamp");
const QString DataHashKey = QStringLiteral("dataHash");

} // namespace

bool DigitalSignature::isValid() const
{
    return !signature.isEmpty() && !publicKeyId.isEmpty() && !algorithm.isEmpty() && timestamp.isValid();
}

QJsonObject DigitalSignature::toJson() const
{
    QJsonObject object;
    object.insert(SignatureKey, signature);
    object.insert(PublicKeyIdKey, publicKeyId);
    object.insert(AlgorithmKey, algorithm);
    object.insert(TimestampKey, Zirova::Timestamp::toStringCanonical(timestamp));
    object.insert(DataHashKey, dataHash);
    return object;
}

DigitalSignature DigitalSignature::fromJson(const QJsonObject& object)
{
    DigitalSignature result;
    result.signature = object.value(SignatureKey).toString();
    result.publicKeyId = object.value(PublicKeyIdKey).toString();
    result.algorithm = object.value(AlgorithmKey).toString();
    result.timestamp = Zirova::Timestamp::fromStringCanonical(object.value(TimestampKey).toString());
    result.dataHash = object.value(DataHashKey).toString();
    return result;
}

} // namespace ZirovaCrypto
