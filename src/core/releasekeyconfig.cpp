#include "core/releasekeyconfig.h"

#include "core/release_keys.h"

#include <QDebug>
#include <QSettings>

QString ReleaseKeyConfig::publicKeyPem()
{
    const QSettings settings;
    const QString stored = settings.value(QLatin1String(PublicKeyPemKey)).toString().trimmed();
    if (stored.isEmpty()) {
        return QString::fromLatin1(ZirovaRelease::OFFICIAL_PUBLIC_KEY);
    }
    if (!stored.startsWith(QLatin1String("-----BEGIN PUBLIC KEY-----"))
        || !stored.endsWith(QLatin1String("-----END PUBLIC KEY-----"))) {
        qWarning().noquote() << "[ReleaseKeyConfig] Ignoring the setting" << PublicKeyPemKey
                             << "- not a PEM public key; using the official release key";
        return QString::fromLatin1(ZirovaRelease::OFFICIAL_PUBLIC_KEY);
    }
    return stored;
}
