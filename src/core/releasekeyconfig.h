#pragma once

#include <QString>

// The release public key that update manifests must be signed with: the setting
// "release/publicKeyPem" of the default settings store, else the built-in official key.
class ReleaseKeyConfig
{
public:
    ReleaseKeyConfig() = delete;

    static constexpr char PublicKeyPemKey[] = "release/publicKeyPem";

    // A stored value that is not a PEM public key is ignored (with a warning), so a broken
    // setting can never leave updates checked against nothing.
    static QString publicKeyPem();
};
