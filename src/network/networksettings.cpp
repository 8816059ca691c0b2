#include "networksettings.h"

#include "core/securesettingsmanager.h"

#include <QDebug>

bool NetworkSettings::hasUsableKey() const
{
    return m_store && m_store->keyStatus() == SecureSettingsManager::ExistingKeyLoaded;
}

void NetworkSettings::load()
{
    bool storedInternet = false;
    bool storedP2p = true;
    if (hasUsableKey()) {
        if (m_store->containsSecureKey(QStringLiteral("internetEnabled"))
            && m_store->containsSecureKey(QStringLiteral("p2pEnabled"))) {
            storedInternet = m_store->getSecureValue(QStringLiteral("internetEnabled")).toBool();
            storedP2p = m_store->getSecureValue(QStringLiteral("p2pEnabled")).toBool();
            qDebug() << "[NetworkManager] Loaded network settings from secure storage";
        } else {
            qDebug() << "[NetworkManager] First-time user detected - applied defaults (Internet: false, P2P: "
                        "true)";
        }
        autoDiscoveryEnabled
            = m_store->getSecureValue(QStringLiteral("network/autoDiscoveryEnabled"), true).toBool();
        const int seconds = m_store->getSecureValue(QStringLiteral("network/discoveryInterval"), 15).toInt();
        discoveryIntervalMs = qMax(seconds * 1000, MinimumDiscoveryIntervalMs);
        relayHostingEnabled
            = m_store->getSecureValue(QStringLiteral("network/relayHostingEnabled"), false).toBool();
        qDebug() << "[NetworkManager][Relay][NewFeature] Loaded relay hosting setting - Enabled:"
                 << relayHostingEnabled;
        qDebug() << "[NetworkManager] Loaded auto-discovery settings - Enabled:" << autoDiscoveryEnabled
                 << "Interval:" << discoveryIntervalMs / 1000 << "seconds";
        if (!(storedInternet && storedP2p)) {
            qInfo() << "[NetworkManager] Forcing Hybrid networking ON (ignoring legacy toggles).";
        }
    } else {
        qDebug() << "[NetworkManager] Warning: Encryption not available, using defaults";
        qInfo() << "[NetworkManager] Forcing Hybrid networking ON (ignoring legacy toggles).";
    }
    internetEnabled = true;
    p2pEnabled = true;
    save();
    qDebug() << "[NetworkManager] Final network settings - Internet:" << (internetEnabled ? "true" : "false")
             << "P2P:" << (p2pEnabled ? "true" : "false");
}

void NetworkSettings::save()
{
    if (hasUsableKey()) {
        m_store->setSecureValue(QStringLiteral("internetEnabled"), internetEnabled);
        m_store->setSecureValue(QStringLiteral("p2pEnabled"), p2pEnabled);
        m_store->sync();
        qDebug() << "[NetworkManager] Saved network settings to secure storage - Internet:" << internetEnabled
                 << "P2P:" << p2pEnabled;
    } else {
        qDebug() << "[NetworkManager] Warning: Encryption not available, network settings not saved";
    }
    saveOverlay();
}

void NetworkSettings::saveOverlay()
{
    if (!m_store) {
        return;
    }
    if (!hasUsableKey()) {
        qDebug() << "[NetworkManager] Warning: Encryption not available, overlay settings not saved";
        return;
    }
    m_store->setSecureValue(QStringLiteral("overlay.enabled"), overlayEnabled);
    m_store->setSecureValue(QStringLiteral("overlay.providers"), overlayProviders);
    m_store->setSecureValue(QStringLiteral("overlay.config"), overlayConfig);
    m_store->sync();
    qDebug() << "[NetworkManager] Saved overlay settings - enabled:" << overlayEnabled
             << "providers:" << overlayProviders;
}

QString NetworkSettings::modeLabel(int mode)
{
    switch (mode) {
    case LocalOnly:
        return QStringLiteral("Local Only");
    case InternetOnly:
        return QStringLiteral("Internet Only");
    case P2POnly:
        return QStringLiteral("P2P Only");
    default:
        return QStringLiteral("Hybrid");
    }
}
