#pragma once

#include <QByteArray>
#include <QString>

// Who the founder of this network is: the account every new ledger seeds and that is a
// network administrator by birth. The values are deployment settings ("founder/…" in the
// application's default settings store) with the default network's founder built in, so a
// test or a new network can point them at its own key pair without a rebuild.
//
// Anything that could let another key pass as the founder's asks verifyFounderIdentity.
class FirstAdminConfig
{
public:
    FirstAdminConfig() = delete;

    static constexpr char UserIdKey[] = "founder/userId";
    static constexpr char KeyFingerprintKey[] = "founder/keyFingerprint";
    static constexpr char PublicKeyPemKey[] = "founder/publicKeyPem";
    static constexpr char UsernameKey[] = "founder/username";
    static constexpr char DisplayNameKey[] = "founder/displayName";

    // 16 lowercase hexadecimal characters.
    static QString founderUserId();
    // 64 lowercase hexadecimal characters: the DER fingerprint of the founder's public key.
    static QString pinnedFingerprint();
    // RSA public key, PEM SubjectPublicKeyInfo with a trailing newline.
    static QString founderPublicKeyPem();
    static QString founderUsername();
    static QString founderDisplayName();

    // SHA-256 (lowercase hex) of the DER bytes inside a PEM text. Header and footer lines and
    // surrounding white space (CR included) are ignored; text without any Base64 body is
    // hashed as it is.
    static QString derFingerprint(const QByteArray& pem);

    // True only for the founder user id (exact, case-sensitive) with the pinned key.
    static bool verifyFounderIdentity(const QString& userId, const QByteArray& publicKeyPem);
};
