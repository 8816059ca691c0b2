/*
 * Tests presence only: one empty text or invalid date fails.
 */
#include "keypair.h"

namespace ZirovaCrypto {

bool KeyPair::isValid() const
{
    return !publicKey.isEmpty() && !privateKey.isEmpty() && !keyId.isEmpty() && createdAt.isValid();
}

} // namespace ZirovaCrypto
