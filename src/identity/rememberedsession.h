#pragma once

#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "core/keypair.h"

#include <QDebug>
#include <QString>
#include <QVariant>

// Remember-me: the machine's switch, the name of the user to sign in at the next start, and a
// copy of that user's validated signing key so the next start can sign without the password.
// The key is kept in plain PEM inside the encrypted settings store, and only while that store
// really encrypts: a decrypted key never lands in plain settings.
//
// Templates over the settings store (SecureSettingsManager in the program) so the rules can be
// exercised on their own. Nothing here syncs: the caller syncs after its own writes.
namespace ZirovaIdentity {

inline QString rememberedKeyEntry(const QString& username, const char* field)
{
    return QStringLiteral("users/%1/%2").arg(username, QLatin1String(field));
}

// The switch; on while it was never set.
template<typename Settings> bool rememberSession(Settings& settings)
{
    return settings.getSecureValue(QStringLiteral("system/rememberMe"), true).toBool();
}

template<typename Settings> void clearRememberedKey(Settings& settings, const QString& username)
{
    for (const char* field : { "cachedPrivateKey", "cachedPublicKey", "cachedKeyId", "cachedKeyCreatedAt" }) {
        settings.removeSecureKey(rememberedKeyEntry(username, field));
    }
}

// Switched off, the last user and that user's remembered key are forgotten at once, whoever
// "system/lastUser" named.
template<typename Settings>
void setRememberSession(Settings& settings, const QString& username, bool remember)
{
    settings.setSecureValue(QStringLiteral("system/rememberMe"), remember);
    if (remember) {
        settings.setSecureValue(QStringLiteral("system/lastUser"), username);
        return;
    }
    settings.removeSecureKey(QStringLiteral("system/lastUser"));
    clearRememberedKey(settings, username);
}

// True when the key was remembered, or when remember-me is off and nothing had to be (any
// remembered key of the user is then removed). False, changing nothing, when the store does
// not encrypt or the pair is not a usable key of this user (for the founder: the pinned key).
template<typename Settings>
bool cacheRememberedKey(
    Settings& settings, const QString& username, const QString& userId, const ZirovaCrypto::KeyPair& keyPair)
{
    if (!rememberSession(settings)) {
        clearRememberedKey(settings, username);
        return true;
    }
    if (!settings.hasActiveKey()) {
        qWarning().noquote() << "[RememberedSession] Encrypted storage is required to remember a signing key";
        return false;
    }
    ZirovaCrypto::CryptoManager crypto;
    const bool usable = keyPair.isValid() && crypto.validateKeyPair(keyPair)
        && (userId != FirstAdminConfig::founderUserId()
            || FirstAdminConfig::verifyFounderIdentity(userId, keyPair.publicKey.toUtf8()));
    if (!usable) {
        qWarning().noquote() << "[RememberedSession] Refusing to cache an invalid signing key for:" << userId;
        return false;
    }
    settings.setSecureValue(rememberedKeyEntry(username, "cachedPrivateKey"), keyPair.privateKey);
    settings.setSecureValue(rememberedKeyEntry(username, "cachedPublicKey"), keyPair.publicKey);
    settings.setSecureValue(rememberedKeyEntry(username, "cachedKeyId"), keyPair.keyId);
    settings.setSecureValue(
        rememberedKeyEntry(username, "cachedKeyCreatedAt"), keyPair.createdAt.toMSecsSinceEpoch());
    return true;
}

} // namespace ZirovaIdentity
