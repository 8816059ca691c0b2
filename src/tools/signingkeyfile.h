#pragma once

#include "core/keypair.h"

#include <QString>

// The release key pair of the signing tools, read from a PEM file of its private key (the
// public half is derived from it). Empty texts with a sentence in errorText when unusable.
ZirovaCrypto::KeyPair readSigningKeyFile(const QString& path, const QString& keyId, QString* errorText);
