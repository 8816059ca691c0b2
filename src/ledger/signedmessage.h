#pragma once

#include <QJsonObject>
#include <QString>

namespace ZirovaCrypto {
class CryptoManager;
struct KeyPair;
} // namespace ZirovaCrypto

// A peer message that says who sent it: an added "signature" member holds the compact JSON of
// the sender's DigitalSignature over the compact JSON of the message without that member.
// Peers that do not know the member ignore it.
class SignedMessage
{
public:
    static constexpr const char* SignatureKey = "signature";

    // The message with the member added; unchanged when the key pair cannot sign.
    static QJsonObject sign(
        QJsonObject message, ZirovaCrypto::CryptoManager& crypto, const ZirovaCrypto::KeyPair& keyPair);
    // True when the message carries a signature that verifies with this public key (PEM).
    static bool verify(
        const QJsonObject& message, ZirovaCrypto::CryptoManager& crypto, const QString& publicKeyPem);
    // The text the signature covers.
    static QString signedText(QJsonObject message);
};
