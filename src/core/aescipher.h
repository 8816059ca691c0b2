#pragma once

#include <QByteArray>

namespace ZirovaCrypto {

// AES-256 as the sealed formats of the facade use it: GCM without additional data, packed as
// iv | tag | ciphertext, and CBC decryption for the older private-key form.
class AesCipher
{
public:
    static constexpr int KeySize = 32;
    static constexpr int GcmIvSize = 12;
    static constexpr int GcmTagSize = 16;
    static constexpr int GcmOverhead = GcmIvSize + GcmTagSize;
    static constexpr int CbcIvSize = 16;
    static constexpr int BlockSize = 16;

    // iv | tag | ciphertext; empty when the key or IV has the wrong size or the cipher fails.
    static QByteArray gcmSeal(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext);

    // Opens iv | tag | ciphertext. False on a wrong key, any changed byte or a short input;
    // plaintext is left empty then, so nothing unauthenticated escapes.
    static bool gcmOpen(const QByteArray& key, const QByteArray& sealed, QByteArray& plaintext);

    // PKCS#7 padding. False on bad sizes or bad padding (what a wrong key usually gives).
    static bool cbcDecrypt(
        const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext, QByteArray& plaintext);
};

} // namespace ZirovaCrypto
