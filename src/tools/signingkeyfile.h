#pragma once

#include "core/keypair.h"

#include <QString>

// The release key pair of the signing tools, read from a PEM file of its private key (the
// public half is derived from it). A key sealed as encrypted PKCS#8 (as the administration
// console writes release keys) is opened with the passphrase in the environment variable
// ZIROVA_RELEASE_KEY_PASSPHRASE, or else one read from standard input (not echoed on a
// terminal). Empty texts with a sentence in errorText when unusable.
ZirovaCrypto::KeyPair readSigningKeyFile(const QString& path, const QString& keyId, QString* errorText);

// One line from standard input; on a terminal the prompt goes to standard error and echo is
// off while it is typed. False when standard input ended before anything was read.
bool readSecretLine(const QString& prompt, QString* line);
