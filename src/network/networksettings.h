#pragma once

#include "core/securesettingsmanager.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QStringList>

// The switches that decide which transports run, and their place in the encrypted settings
// store. Internet connectivity and the P2P mesh are always on ("Hybrid networking"); the
// switches that persist are read and written only while a key from an earlier run is loaded.
class NetworkSettings
{
public:
    enum ConnectionMode { LocalOnly = 0, InternetOnly = 1, P2POnly = 2, Hybrid = 3 };

    static constexpr int DefaultDiscoveryIntervalMs = 15000;
    // A stored interval below this would make LAN discovery spin.
    static constexpr int MinimumDiscoveryIntervalMs = 5000;

    void setStore(SecureSettingsManager* store) { m_store = store; }
    bool hasUsableKey() const;

    // Reads the stored switches (defaults without a usable key) and forces Internet and P2P on.
    void load();
    void save();
    void saveOverlay();

    bool internetEnabled = false;
    bool p2pEnabled = false;
    int connectionMode = Hybrid;
    bool verboseSocketLogging = false;
    bool autoDiscoveryEnabled = true;
    int discoveryIntervalMs = DefaultDiscoveryIntervalMs;
    bool relayHostingEnabled = false;
    bool overlayEnabled = true;
    QStringList overlayProviders { QStringLiteral("yggdrasil") };
    QJsonObject overlayConfig;

    bool isLocalDiscoveryEnabled() const { return connectionMode == LocalOnly || connectionMode == Hybrid; }
    bool sendsMeshCopies() const
    {
        return p2pEnabled && (connectionMode == P2POnly || connectionMode == Hybrid);
    }
    static QString modeLabel(int mode);

private:
    QPointer<SecureSettingsManager> m_store;
};
