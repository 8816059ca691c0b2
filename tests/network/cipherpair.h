#pragma once

#include "network/networkencryption.h"

#include <QtGlobal>

#include <memory>

// Two session ciphers that ran the key exchange with each other, as the two ends of a
// connection hold them.
struct CipherPair
{
    std::unique_ptr<NetworkEncryption> first = std::make_unique<NetworkEncryption>();
    std::unique_ptr<NetworkEncryption> second = std::make_unique<NetworkEncryption>();

    static CipherPair exchanged()
    {
        CipherPair pair;
        if (!pair.first->generateKeyPair() || !pair.second->generateKeyPair()
            || !pair.first->computeSharedSecret(pair.second->getPublicKeyBase64())
            || !pair.second->computeSharedSecret(pair.first->getPublicKeyBase64())) {
            qFatal("The key exchange of a fresh pair failed");
        }
        return pair;
    }
};
