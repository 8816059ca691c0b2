#pragma once

#include <QString>

// How account passwords are turned into what nodes store: a random salt and PBKDF2-HMAC-SHA256
// over the password with that salt, 600000 rounds, 32 bytes, as Base64 text.
class PasswordHashing
{
public:
    static constexpr int Iterations = 600000;
    static constexpr int SaltBytes = 16;
    static constexpr int HashBytes = 32;

    // 16 random bytes as 32 lowercase hexadecimal characters.
    static QString generateSalt();
    // Empty when the derivation fails.
    static QString hashPassword(const QString& password, const QString& salt, int iterations = Iterations);
};
