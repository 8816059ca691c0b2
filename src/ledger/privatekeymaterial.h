#pragma once

#include <QJsonObject>
#include <QString>

// Finds private keys, sealed or in the clear, in what would be published to every peer. A
// sealed key in the ledger can be attacked offline for ever, so no new transaction may carry
// one; older rows that do are read with it ignored.
class PrivateKeyMaterial
{
public:
    PrivateKeyMaterial() = delete;

    // The name of the first member (at any depth) that carries a private key: a member named as
    // one ("sealedKey", "encryptedPrivateKey", "privateKey", ...) that is not empty, or any text
    // holding a PEM private key. Empty when there is none.
    static QString memberIn(const QJsonObject& data);
};
