#pragma once

#include <QJsonObject>
#include <QString>

namespace ZirovaCrypto {
class CryptoManager;
}

// The check of a message an administrator signed for other nodes (password resets, and the
// reset approval a key replacement carries): "adminId" names the administrator and
// "signature" holds the bare signature by that administrator's key over the compact JSON of
// every other member.
class AdminSignedMessage
{
public:
    AdminSignedMessage() = delete;

    // Whether the signature verifies with this public key (PEM).
    static bool verify(const QJsonObject& message, ZirovaCrypto::CryptoManager& crypto, const QString& publicKeyPem);
};
