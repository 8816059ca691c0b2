#pragma once

#include <QByteArray>
#include <QString>

// A signing key that only the holder of a password-reset token can use. It lets the holder
// sign for the reset (the new account key it brings, the completion it announces) without the
// token ever travelling, so whoever sees such a signature cannot sign another.
//
// Every node sees the token's public key and the hash made from it, so both come out of a slow
// derivation: the token (60 bits) as typed (surrounding white space removed, upper case) and a
// random salt of the token's own go through PBKDF2-HMAC-SHA256 into the Ed25519 seed. A guess
// at the token then costs as much as a guess at a sealed private key's password. The public
// key, the salt and the signatures travel as standard Base64.
class ResetTokenKey
{
public:
    ResetTokenKey() = delete;

    static constexpr int Iterations = 600000;

    // A new random salt for one token.
    static QString newSalt();
    // The token's secret seed under the salt: slow, so workers call it, not the GUI thread.
    // Empty when the token or the salt is empty.
    static QByteArray secretOf(const QString& token, const QString& salt);

    // The public key of the secret; empty when the secret is not one.
    static QString publicKeyOf(const QByteArray& secret);
    // The secret's signature over the text; empty on failure.
    static QString sign(const QByteArray& secret, const QString& text);
    // Whether the signature is the text's, by the key given.
    static bool verify(const QString& publicKey, const QString& text, const QString& signature);

    // What names the token in records and messages ("token_hash"): made from its public key,
    // so it is no quicker a test of a guessed token than the key itself.
    static QString tokenHashOf(const QString& publicKey);
};
