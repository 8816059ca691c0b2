/*
 * Keeps an in-memory copy of the stream settings, filled either by a delayed read of the settings
 * store or by values handed to store. Both paths replace the whole copy and mark it loaded; only
 * the read emits preloadComplete.
 */
#include "streaming/streamconfigpreloader.h"

#include "core/securesettingsmanager.h"

#include <QDebug>
#include <QTimer>

#include <memory>

StreamConfigPreloader::StreamConfigPreloader(QObject* parent)
    : QObject(parent)
{ }

void StreamConfigPreloader::startPreloading(SecureSettingsManager* settings)
{
    m_settings = settings;
    QTimer::singleShot(PreloadDelayMs, this, &StreamConfigPreloader::performPreload);
}

void StreamConfigPreloader::performPreload()
{
    qDebug() << "[StreamConfigPreloader] Starting background preload of stream settings...";
    std::unique_ptr<SecureSettingsManager> temporary;
    // A QPointer turns null when its object is destroyed, so a store deleted during the delay also
    // leads to the temporary one.
    SecureSettingsManager* settings = m_settings;
    if (!settings) {
        temporary = std::make_unique<SecureSettingsManager>();
        settings = temporary.get();
    }
    m_values = StreamSettings::load(*settings);
    m_loaded = true;
    qDebug() << "[StreamConfigPreloader] Preload complete! Title:" << m_values.lastTitle
             << "Resolution:" << m_values.resolution << "FPS:" << m_values.fps;
    Q_EMIT preloadComplete();
}

void StreamConfigPreloader::store(const StreamSettings& values)
{
    m_values = values;
    m_loaded = true;
}
