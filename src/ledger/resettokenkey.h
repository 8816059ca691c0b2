#pragma once

#include <QString>

// A signing key that only the holder of a password-reset token can use. The token's hash tells
// a node that the token typed is the one issued; this key lets its holder sign for the
// reset (the new account key it brings, the completion it announces) without the token ever
// travelling, so whoever sees such a signature cannot sign another. Ed25519, the private key
// derived from the token as typed (surrounding white space removed, upper case); the public
// key and the signatures travel as standard Base64.
class ResetTokenKey
{
public:
    ResetTokenKey() = delete;

    // The public key of the token; empty when the token is empty or the key cannot be made.
    static QString publicKeyOf(const QString& token);
    // The token's signature over the text; empty on failure.
    static QString sign(const QString& token, const QString& text);
    // Whether the signature is the text's, by the key given.
    static bool verify(const QString& publicKey, const QString& text, const QString& signature);
};
