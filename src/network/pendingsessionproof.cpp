/*
 * Keeps a peer's user info together with both public keys of the session it came in, so that its
 * proof can be checked later against an account key the caller supplies.
 */
#include "pendingsessionproof.h"

#include "network/compactjson.h"
#include "network/networkencryption.h"
#include "network/sessionproof.h"

PendingSessionProof::PendingSessionProof(
    const UserInfoMessage& info, const QByteArray& peerSessionKey, const QByteArray& ownSessionKey)
    : m_userInfo(info)
    , m_peerSessionKey(peerSessionKey)
    , m_ownSessionKey(ownSessionKey)
{ }

std::optional<PendingSessionProof> PendingSessionProof::keep(
    const UserInfoMessage& info, const NetworkEncryption& cipher)
{
    // Nothing is kept without a proof, before the session is ready, or when the proof's compact
    // JSON exceeds MaximumProofBytes.
    if (info.sessionProof.isEmpty() || !cipher.isReady()
        || CompactJson::write(info.sessionProof).size() > MaximumProofBytes) {
        return std::nullopt;
    }
    return PendingSessionProof(info, cipher.peerPublicKeyBase64(), cipher.getPublicKeyBase64());
}

bool PendingSessionProof::verifiesWith(const QString& accountPublicKeyPem) const
{
    return SessionProof::verify(
        m_userInfo.sessionProof, m_userInfo.userId, accountPublicKeyPem, m_peerSessionKey, m_ownSessionKey);
}
