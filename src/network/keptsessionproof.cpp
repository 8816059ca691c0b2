/*
 * Stores a session's proof of identity with both session keys through keep(), then lets judge()
 * check it against whichever account key the ledger holds, remembering only the latest answer.
 */
#include "keptsessionproof.h"

#include "network/compactjson.h"
#include "network/networkencryption.h"
#include "network/sessionproof.h"

KeptSessionProof::KeptSessionProof(
    const UserInfoMessage& info, const QByteArray& peerSessionKey, const QByteArray& ownSessionKey)
    : m_userInfo(info)
    , m_peerSessionKey(peerSessionKey)
    , m_ownSessionKey(ownSessionKey)
{ }

std::optional<KeptSessionProof> KeptSessionProof::keep(
    const UserInfoMessage& info, const NetworkEncryption& cipher)
{
    // The size is measured as compact JSON: a proof of 8192 bytes is kept, one of 8193 is not.
    if (info.sessionProof.isEmpty() || !cipher.isReady()
        || CompactJson::write(info.sessionProof).size() > MaximumProofBytes) {
        return std::nullopt;
    }
    return KeptSessionProof(info, cipher.peerPublicKeyBase64(), cipher.getPublicKeyBase64());
}

KeptSessionProof::Standing KeptSessionProof::judge(const QString& ledgerKey)
{
    // An unset m_judgedKey differs even from an empty key, so the first call always goes on. Only
    // the last key is remembered: A, B, A is checked three times.
    if (m_judgedKey == ledgerKey) {
        return isVerified() ? Standing::Verified : Standing::Waiting;
    }
    m_judgedKey = ledgerKey;
    if (!ledgerKey.isEmpty()
        && SessionProof::verify(
            m_userInfo.sessionProof, m_userInfo.userId, ledgerKey, m_peerSessionKey, m_ownSessionKey)) {
        m_verifiedKey = ledgerKey;
        return Standing::Verified;
    }
    m_verifiedKey.clear();
    return Standing::Waiting;
}
