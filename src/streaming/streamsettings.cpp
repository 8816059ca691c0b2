#include "streaming/streamsettings.h"

#include "core/securesettingsmanager.h"

#include <QRegularExpression>

namespace {
const QString s_title = QStringLiteral("streaming/last_title");
const QString s_description = QStringLiteral("streaming/last_description");
const QString s_screen = QStringLiteral("streaming/screen_enabled");
const QString s_webcam = QStringLiteral("streaming/webcam_enabled");
const QString s_audio = QStringLiteral("streaming/audio_enabled");
const QString s_chat = QStringLiteral("streaming/chat_enabled");
const QString s_quality = QStringLiteral("streaming/quality");
const QString s_fps = QStringLiteral("streaming/fps");
const QString s_resolution = QStringLiteral("streaming/resolution");
const QString s_webcamDevice = QStringLiteral("streaming/webcam_device");
const QString s_audioDevice = QStringLiteral("streaming/audio_device");
} // namespace

bool StreamSettings::parseBool(const QString& text)
{
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    return !text.isEmpty() && text != QLatin1String("0")
        && text.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
}

QSize StreamSettings::parseSize(const QString& text, const QSize& fallback)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(\\d{1,5})\\s*[xX]\\s*(\\d{1,5})\\s*$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return fallback;
    }
    return QSize(match.captured(1).toInt(), match.captured(2).toInt());
}

QString StreamSettings::sizeText(const QSize& size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

StreamSettings StreamSettings::load(SecureSettingsManager& settings)
{
    const StreamSettings defaults;
    auto textOf = [&settings](const QString& key, const QVariant& fallback) {
        return settings.getPlainValue(key, fallback).toString();
    };
    StreamSettings values;
    values.lastTitle = textOf(s_title, defaults.lastTitle);
    values.lastDescription = textOf(s_description, defaults.lastDescription);
    values.screenEnabled = parseBool(textOf(s_screen, defaults.screenEnabled));
    values.webcamEnabled = parseBool(textOf(s_webcam, defaults.webcamEnabled));
    values.audioEnabled = parseBool(textOf(s_audio, defaults.audioEnabled));
    values.chatEnabled = parseBool(textOf(s_chat, defaults.chatEnabled));
    values.quality = textOf(s_quality, defaults.quality).toInt();
    values.fps = textOf(s_fps, defaults.fps).toInt();
    values.resolution = parseSize(textOf(s_resolution, sizeText(defaults.resolution)), defaults.resolution);
    values.webcamDevice = textOf(s_webcamDevice, defaults.webcamDevice);
    values.audioDevice = textOf(s_audioDevice, defaults.audioDevice);
    return values;
}

void StreamSettings::save(SecureSettingsManager& settings) const
{
    settings.setPlainValue(s_title, lastTitle);
    settings.setPlainValue(s_description, lastDescription);
    settings.setPlainValue(s_screen, screenEnabled ? QStringLiteral("true") : QStringLiteral("false"));
    settings.setPlainValue(s_webcam, webcamEnabled ? QStringLiteral("true") : QStringLiteral("false"));
    settings.setPlainValue(s_audio, audioEnabled ? QStringLiteral("true") : QStringLiteral("false"));
    settings.setPlainValue(s_chat, chatEnabled ? QStringLiteral("true") : QStringLiteral("false"));
    settings.setPlainValue(s_quality, QString::number(quality));
    settings.setPlainValue(s_fps, QString::number(fps));
    settings.setPlainValue(s_resolution, sizeText(resolution));
    settings.setPlainValue(s_webcamDevice, webcamDevice);
    settings.setPlainValue(s_audioDevice, audioDevice);
}
