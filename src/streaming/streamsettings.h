#pragma once

#include <QSize>
#include <QString>

class SecureSettingsManager;

// The broadcaster's last stream choices, kept as plain settings under "streaming/" keys. The
// plain store holds text only, so the resolution is stored as "WxH".
struct StreamSettings
{
    QString lastTitle;
    QString lastDescription;
    bool screenEnabled = false;
    bool webcamEnabled = true;
    bool audioEnabled = true;
    bool chatEnabled = true;
    int quality = 50;
    int fps = 15;
    QSize resolution = QSize(1280, 720);
    QString webcamDevice;
    QString audioDevice;

    // Reads the eleven keys in order; an absent key gives its default.
    static StreamSettings load(SecureSettingsManager& settings);
    // Writes the eleven keys in order.
    void save(SecureSettingsManager& settings) const;

    // "true" in any case and any other non-empty text except "0" and "false" are true.
    static bool parseBool(const QString& text);
    // "1280x720"; an unreadable text gives fallback.
    static QSize parseSize(const QString& text, const QSize& fallback);
    static QString sizeText(const QSize& size);
};
