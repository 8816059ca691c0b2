#pragma once

#include "streaming/streamsettings.h"

#include <QObject>
#include <QPointer>

class SecureSettingsManager;

// Reads the saved stream settings once, shortly after start-up, so that the set-up wizard
// can fill its fields at once. The wizard hands back what it saves, so the next wizard of
// the same run starts from the latest choices.
class StreamConfigPreloader : public QObject
{
    Q_OBJECT

public:
    static constexpr int PreloadDelayMs = 100;

    explicit StreamConfigPreloader(QObject* parent = nullptr);

    // Reads the settings PreloadDelayMs later on this thread's event loop; a null store means
    // a temporary one made for the read.
    void startPreloading(SecureSettingsManager* settings);
    // The values the wizard has just saved.
    void store(const StreamSettings& values);

    bool isLoaded() const { return m_loaded; }
    const StreamSettings& values() const { return m_values; }
    QString getLastTitle() const { return m_values.lastTitle; }
    QString getLastDescription() const { return m_values.lastDescription; }
    bool isScreenEnabled() const { return m_values.screenEnabled; }
    bool isWebcamEnabled() const { return m_values.webcamEnabled; }
    bool isAudioEnabled() const { return m_values.audioEnabled; }
    bool isChatEnabled() const { return m_values.chatEnabled; }
    int getQuality() const { return m_values.quality; }
    int getFps() const { return m_values.fps; }
    QSize getResolution() const { return m_values.resolution; }
    QString getWebcamDevice() const { return m_values.webcamDevice; }
    QString getAudioDevice() const { return m_values.audioDevice; }

public Q_SLOTS:
    void performPreload();

Q_SIGNALS:
    void preloadComplete();

private:
    QPointer<SecureSettingsManager> m_settings;
    bool m_loaded = false;
    StreamSettings m_values;
};
