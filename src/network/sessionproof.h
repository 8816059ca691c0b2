#pragma once

#include "core/keypair.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Proof, carried in "user_info", that the account a peer announces is really at the other end
// of this session: the account key's signature over the account's user id and both X25519
// session public keys, sender's first. A man in the middle runs a key exchange of its own with
// each side, so the keys it would have to forward were signed for a different session.
class SessionProof
{
public:
    static constexpr const char* MemberName = "sessionProof";

    static QString signedText(
        const QString& userId, const QByteArray& senderSessionKey, const QByteArray& receiverSessionKey);
    // The member's value (a signature record); empty when signing fails.
    static QJsonObject create(const QString& userId, const ZirovaCrypto::KeyPair& accountKey,
        const QByteArray& ownSessionKey, const QByteArray& peerSessionKey);
    // True only when proof is the account key's signature for exactly this session.
    static bool verify(const QJsonObject& proof, const QString& userId, const QString& accountPublicKeyPem,
        const QByteArray& senderSessionKey, const QByteArray& receiverSessionKey);
};
