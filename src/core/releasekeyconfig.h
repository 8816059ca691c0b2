#pragma once

#include <QString>

// The release public key that update manifests and tool packages must be signed with: the
// setting "release/publicKeyPem" of the default settings store, else the built-in official key.
class ReleaseKeyConfig
{
public:
    ReleaseKeyConfig() = delete;

    static constexpr char PublicKeyPemKey[] = "release/publicKeyPem";

    struct Reading
    {
        // The PEM public key to trust; empty when the setting holds no key this node can use.
        QString publicKeyPem;
        // Why the setting cannot be used, as a sentence for the user; empty when it can.
        QString problem;
    };

    // What a stored value means. Empty: the built-in key. A PEM public key (RSA of at least
    // 2048 bits), bare or as the administration console writes release_public.key (the lines
    // "RELEASE PUBLIC KEY" and "Key ID: ..." before it): that key alone. Anything else trusts
    // no key at all, so that a network that chose a key of its own never falls back to another
    // signer's releases; the problem says what to do. settingsFile names where the value lives.
    static Reading read(const QString& stored, const QString& settingsFile);

    // The setting of the default settings store, read as above.
    static Reading current();

    // current()'s key; a problem is written to the log as a warning.
    static QString publicKeyPem();
};
