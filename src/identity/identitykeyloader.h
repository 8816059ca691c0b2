#pragma once

#include "core/keypair.h"
#include "ledger/globalidentity.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace ZirovaCrypto {
class CryptoManager;
}

// Turning the stored, password-sealed form of a user's signing key back into a key pair that
// provably belongs to the user. The entry "users/<name>/privateKey" holds the Base64 text of a
// private-key blob; some older entries hold that text Base64-encoded once more.
namespace ZirovaIdentity {

// The forms a stored key entry is tried in, in order: the text itself, then its Base64
// decoding (left out when that decodes to nothing).
QList<QByteArray> storedKeyCandidates(const QString& storedKey);

// The PEM private key the entry opens to with the password, trying each candidate form;
// empty when none opens. *viaSecondForm tells which form did.
QString decryptStoredKey(ZirovaCrypto::CryptoManager& crypto, const QString& storedKey,
    const QString& password, bool* viaSecondForm = nullptr);

// Restores the user's existing signing key (never makes a new one) from the stored entry and
// the password, accepting only a key that belongs to the identity's registered public key
// (for the founder: the pinned founder key, whatever is registered). For the founder the
// keystore file at keystorePath is the fallback, unlocked with the same password. Empty when
// the key cannot be restored; writes no settings.
ZirovaCrypto::KeyPair loadSigningKey(const GlobalIdentity& identity, const QString& storedKey,
    const QString& password, const QString& keystorePath);

} // namespace ZirovaIdentity
