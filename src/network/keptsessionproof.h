#pragma once

#include "network/userinfomessage.h"

#include <QByteArray>
#include <QString>

#include <optional>

class NetworkEncryption;

// The session proof of a session's latest introduction, kept with that session for as long as
// it lasts, together with the "user_info" it came in and both session public keys. The keys
// bind it to this one session: the same proof shown on any other session was signed over other
// keys and fails.
//
// Whether it proves its account is a question for the ledger, whose answer can change: the key
// may not have arrived yet (a user who registered a moment ago, a node still catching up), and
// a key the proof verified under may be replaced (a new key pair, a re-registration, a reset by
// an administrator). judge() answers it again for the key the ledger holds now; a session is
// verified only while its proof verifies under that key.
class KeptSessionProof
{
public:
    // Larger than any real signature record; such a proof is not kept.
    static constexpr qsizetype MaximumProofBytes = 8192;

    enum class Standing {
        // The proof verifies under the ledger's key.
        Verified,
        // Unverified, but worth keeping: the ledger holds no key for the account yet, or holds
        // another one. A ledger behind a key replacement, and the account's other computer
        // (which still holds the replaced key), look exactly like a forged identity or a man in
        // the middle: none of them gets more than public data, and none is punished for it.
        Waiting,
        // Not a proof at all (larger than any signature): bad input, never kept.
        Refused,
    };

    // The proof of info as it arrived on the session of cipher (which must be ready); empty when
    // there is none or it is too large to keep.
    static std::optional<KeptSessionProof> keep(const UserInfoMessage& info, const NetworkEncryption& cipher);

    const UserInfoMessage& userInfo() const { return m_userInfo; }
    const QString& userId() const { return m_userInfo.userId; }
    bool isVerified() const { return !m_verifiedKey.isEmpty(); }

    // The standing under ledgerKey, the key the ledger holds for the account now (empty when
    // none): Verified or Waiting. The signature is checked once per key.
    Standing judge(const QString& ledgerKey);

private:
    KeptSessionProof(
        const UserInfoMessage& info, const QByteArray& peerSessionKey, const QByteArray& ownSessionKey);

    UserInfoMessage m_userInfo;
    QByteArray m_peerSessionKey; // the signer's side of the session
    QByteArray m_ownSessionKey;
    std::optional<QString> m_judgedKey;
    QString m_verifiedKey; // the key it verifies under; empty while it does not
};
