#pragma once

#include <QString>

// The one password hash format of accounts. The local account entries, the identity rows of
// the ledger and the encrypted credential blob all hold its output, so it must stay byte for
// byte the same: Base64 (44 characters) of PBKDF2-HMAC-SHA256 over the UTF-8 password, with
// the salt's text (never hex-decoded) as salt, 600000 iterations, 32 bytes. Hashes written by
// older versions (10000 chained SHA-256 rounds) still verify, so such accounts can log in and
// be upgraded. Nothing in a stored hash says which format it is; only recomputation does.
//
// Every member is thread-safe and keeps no state: the slow derivation may run on a worker.
class PasswordHasher
{
public:
    PasswordHasher() = delete;

    static constexpr int Iterations = 600000;
    static constexpr int LegacyRounds = 10000;
    static constexpr int HashBytes = 32;

    enum class Match {
        None,
        Current, // the stored hash is in the current format
        Legacy // the stored hash is in the older format: store hashPassword's result instead
    };

    // The current format; the older one should the derivation itself fail (logged), so a
    // password can always be stored and later logins upgrade it.
    static QString hashPassword(const QString& password, const QString& salt);
    static QString hashPasswordLegacy(const QString& password, const QString& salt);

    // Which format, if any, the password matches. Compares in constant time, so the time a
    // check takes says nothing about how much of a guessed hash was right.
    static Match matchPassword(const QString& password, const QString& salt, const QString& storedHash);
    static bool verifyPassword(const QString& password, const QString& salt, const QString& storedHash);

    // 32 lowercase hex characters of 16 random bytes; a random UUID (36 characters) should
    // the random source fail. Both are valid salts everywhere.
    static QString generateSalt();
};
