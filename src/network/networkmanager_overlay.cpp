/*
 * Loads the overlay settings, switches the overlay on and off, and passes changes in its state on
 * to the peers. loadOverlaySettings fills m_settings from the secure store and calls
 * applyOverlaySwitch, which takes its input from there, so the settings have to be in place first.
 * m_overlayAvailable and m_overlayAddresses are a cached copy of the manager's state:
 * applyOverlaySwitch sets both, and the two change handlers update them afterwards. A change in
 * them is announced by a user info broadcast and by overlayMetadataChanged.
 */
#include "network/networkmanager.h"
#include "network/overlaycontrol.h"

#include <QJsonDocument>
#include <QRandomGenerator>

namespace {

const QString YggdrasilId = QStringLiteral("yggdrasil");
constexpr int FirstListenerPort = 45000;
constexpr int LastListenerPort = 65000;

// A stored configuration is a JSON object, or the JSON text of one; anything else reads as {}.
QJsonObject configurationFrom(const QVariant& stored)
{
    // A stored map turns into a JSON object here. Stored text turns into a JSON string instead, so
    // it falls through to the parser below.
    const QJsonValue value = QJsonValue::fromVariant(stored);
    if (value.isObject()) {
        return value.toObject();
    }
    const QString text = stored.toString();
    if (!text.isEmpty()) {
        // Malformed text gives a null document and text such as [1] gives an array; neither is an
        // object, so both end as {}.
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        if (document.isObject()) {
            return document.object();
        }
    }
    return {};
}

} // namespace

void NetworkManager::loadOverlaySettings()
{
    if (!m_overlayManager) {
        return;
    }
    // A node run where no overlay daemon may start (a test, a container) turns it off unless
    // its settings say otherwise.
    bool enabled = !qEnvironmentVariableIsSet("ZIROVA_OVERLAY_DISABLED");
    QStringList providers { YggdrasilId };
    QJsonObject config;
    if (m_settings.hasUsableKey()) {
        if (m_secureSettings->containsSecureKey(QStringLiteral("overlay.enabled"))) {
            enabled = m_secureSettings->getSecureValue(QStringLiteral("overlay.enabled"), true).toBool();
        }
        if (m_secureSettings->containsSecureKey(QStringLiteral("overlay.providers"))) {
            providers = m_secureSettings->getSecureValue(QStringLiteral("overlay.providers")).toStringList();
            // An empty stored list would leave an enabled overlay with no provider to start, so it
            // counts as not set.
            if (providers.isEmpty()) {
                providers = { YggdrasilId };
            }
        }
        if (m_secureSettings->containsSecureKey(QStringLiteral("overlay.config"))) {
            config = configurationFrom(m_secureSettings->getSecureValue(QStringLiteral("overlay.config")));
        }
    } else {
        qDebug() << "[NetworkManager] Encryption not available, using default overlay settings";
    }

    // The Yggdrasil member always carries the generation switch and one listener port that
    // stays the same from run to run (once it could be saved).
    bool completed = false;
    QJsonObject yggdrasil = config.value(YggdrasilId).toObject();
    if (!yggdrasil.contains(QStringLiteral("autoGenerateConfig"))) {
        yggdrasil.insert(QStringLiteral("autoGenerateConfig"), true);
        completed = true;
    }
    const QJsonValue port = yggdrasil.value(QStringLiteral("listenerPort"));
    // toInt() gives 0 for a number with a fraction, so 45000.5 fails the comparison with its own
    // double. 0 and 70000 pass that comparison and fail the range, and the text "45000" is no JSON
    // number at all.
    const bool portUsable = port.isDouble() && port.toDouble() == double(port.toInt()) && port.toInt() >= 1
        && port.toInt() <= 65535;
    if (!portUsable) {
        // The upper bound of bounded() is exclusive; the + 1 makes 65000 itself a possible result.
        const int assigned = int(QRandomGenerator::global()->bounded(FirstListenerPort, LastListenerPort + 1));
        yggdrasil.insert(QStringLiteral("listenerPort"), assigned);
        qInfo() << "[NetworkManager][Overlay] Assigned persistent Yggdrasil listener port" << assigned;
        completed = true;
    }
    if (completed || !config.value(YggdrasilId).isObject()) {
        config.insert(YggdrasilId, yggdrasil);
        completed = true;
    }

    m_settings.overlayEnabled = enabled;
    m_settings.overlayProviders = providers;
    m_settings.overlayConfig = config;
    applyOverlaySwitch();
    if (completed) {
        qDebug() << "[NetworkManager][Overlay] Persisting updated overlay configuration";
    }
    saveOverlaySettings();
}

// Callers check m_overlayManager first, as it is used here without a test. The cached state is
// read right after initialize(), so it shows what runs at that moment.
void NetworkManager::applyOverlaySwitch()
{
    if (m_settings.overlayEnabled) {
        m_overlayManager->initialize(m_settings.overlayProviders, m_settings.overlayConfig);
        m_overlayAvailable = m_overlayManager->hasRunningProvider();
        m_overlayAddresses = m_overlayManager->activeAddresses();
    } else {
        m_overlayManager->stopAllProviders();
        m_overlayAvailable = false;
        m_overlayAddresses.clear();
        // Without this, the hold-off in considerOverlayCandidate would outlive the switch and
        // delay the first dials after the overlay is turned on again.
        m_overlayDialAttempts.clear();
    }
}

// Repeating true asks the manager to start its enabled providers again and emits nothing. Without
// a manager, a change reaches only m_settings and overlayEnabledChanged and is not saved.
void NetworkManager::setOverlayEnabled(bool enabled)
{
    if (enabled == m_settings.overlayEnabled) {
        if (enabled && m_overlayManager) {
            m_overlayManager->startEnabledProviders();
        }
        return;
    }
    m_settings.overlayEnabled = enabled;
    qInfo() << "[NetworkManager][Overlay] Overlay enabled set to" << (enabled ? "true" : "false");
    if (m_overlayManager) {
        // The switch goes first, so that the signal below carries the new addresses and
        // availability.
        applyOverlaySwitch();
        Q_EMIT overlayMetadataChanged(m_overlayAddresses, m_overlayAvailable, m_serverPort);
        saveOverlaySettings();
        broadcastUserInfoToPeers(QString());
    }
    Q_EMIT overlayEnabledChanged(enabled);
}

// While the overlay is enabled, the cached state is left to the change handlers. While it is
// disabled, the cache is cleared here and the peers are told.
void NetworkManager::restartOverlayProviders()
{
    if (!m_overlayManager) {
        return;
    }
    qInfo().nospace() << "[NetworkManager][Overlay] Restarting overlay providers (enabled="
                      << (m_settings.overlayEnabled ? "true" : "false") << ")";
    m_overlayManager->stopAllProviders();
    if (m_settings.overlayEnabled) {
        m_overlayManager->initialize(m_settings.overlayProviders, m_settings.overlayConfig);
    } else {
        m_overlayAvailable = false;
        m_overlayAddresses.clear();
        broadcastUserInfoToPeers(QString());
    }
}

void NetworkManager::onOverlayAddressesChanged(const QList<QString>& addresses)
{
    // Lists compare element by element, so the same addresses in another order count as a change.
    if (addresses == m_overlayAddresses) {
        return;
    }
    m_overlayAddresses = addresses;
    qInfo() << "[NetworkManager][Overlay] Overlay addresses updated:" << m_overlayAddresses;
    broadcastUserInfoToPeers(QString());
    Q_EMIT overlayMetadataChanged(m_overlayAddresses, m_overlayAvailable, m_serverPort);
}

void NetworkManager::onOverlayAvailabilityChanged(bool available)
{
    if (available == m_overlayAvailable) {
        return;
    }
    m_overlayAvailable = available;
    // Losing the overlay empties the address list too, so an empty list that reaches
    // onOverlayAddressesChanged afterwards equals the cached one and causes no second broadcast.
    if (!available) {
        m_overlayAddresses.clear();
        m_overlayDialAttempts.clear();
    }
    qInfo() << "[NetworkManager][Overlay] Overlay availability changed:" << (available ? "true" : "false");
    broadcastUserInfoToPeers(QString());
    Q_EMIT overlayMetadataChanged(m_overlayAddresses, m_overlayAvailable, m_serverPort);
}
