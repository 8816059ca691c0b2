#pragma once

#include "network/userinfomessage.h"

#include <QByteArray>
#include <QString>

#include <optional>

class NetworkEncryption;

// A session proof that names an account this node's ledger did not yet hold a key for (a user
// who registered a moment ago, or a node still catching up). It proves nothing yet. It is kept
// with the connection it came on, together with the "user_info" it came in and both session
// public keys of that connection, so that it can be checked once the ledger learns the key. The
// keys bind it to this one session: the same proof shown on any other connection was signed
// over other keys and fails.
class PendingSessionProof
{
public:
    // Larger than any real signature record; such a proof is not kept.
    static constexpr qsizetype MaximumProofBytes = 8192;

    // The proof of info as it arrived on the session of cipher (which must be ready); empty when
    // it is too large to keep.
    static std::optional<PendingSessionProof> keep(
        const UserInfoMessage& info, const NetworkEncryption& cipher);

    const UserInfoMessage& userInfo() const { return m_userInfo; }
    const QString& userId() const { return m_userInfo.userId; }
    // True only when the proof is the signature of accountPublicKeyPem over this session's keys.
    bool verifiesWith(const QString& accountPublicKeyPem) const;

private:
    PendingSessionProof(
        const UserInfoMessage& info, const QByteArray& peerSessionKey, const QByteArray& ownSessionKey);

    UserInfoMessage m_userInfo;
    QByteArray m_peerSessionKey; // the signer's side of the session
    QByteArray m_ownSessionKey;
};
