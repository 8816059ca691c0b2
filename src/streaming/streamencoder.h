#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>

// Turns the pictures of a live stream into complete JPEGs (motion-JPEG: every frame stands
// alone), passes captured PCM audio through unchanged, and cuts large payloads into frame
// chunks. It knows nothing of peers or messages.
class StreamEncoder : public QObject
{
    Q_OBJECT

public:
    enum VideoCodec { MJPEG = 0 };
    enum AudioCodec { PCM = 0 };

    static constexpr int DefaultQuality = 50;
    static constexpr int DefaultFps = 15;

    explicit StreamEncoder(QObject* parent = nullptr);

    void setVideoCodec(VideoCodec codec);
    void setVideoQuality(int quality); // kept within 1..100
    void setVideoResolution(const QSize& size); // width or height below 1: pictures keep their size
    void setVideoFps(int fps); // kept within 1..60
    void setAudioCodec(AudioCodec codec);
    void setAudioSampleRate(int sampleRate);
    void setAudioChannels(int channels);
    void setAudioBitDepth(int bitDepth);

    int videoQuality() const { return m_videoQuality; }
    QSize videoResolution() const { return m_videoResolution; }
    int videoFps() const { return m_videoFps; }
    int getAudioSampleRate() const { return m_audioSampleRate; }
    int getAudioChannels() const { return m_audioChannels; }

    // The size at which a picture of the given size is encoded: scaled into the target
    // resolution keeping its aspect ratio, or unchanged when no target is set.
    QSize encodedSize(const QSize& pictureSize) const;

    // One JPEG of the picture at the current quality and resolution; empty on failure.
    QByteArray encodeVideoFrame(const QImage& frame, bool keyFrame = false);
    QByteArray encodeMJPEG(const QImage& image);
    QByteArray encodeAudioSamples(const QByteArray& samples);
    QByteArray encodePCM(const QByteArray& samples) const { return samples; }

    QList<QByteArray> chunkVideoFrame(const QByteArray& data, int chunkSize) const;
    QList<QByteArray> chunkAudioSamples(const QByteArray& data, int chunkSize) const;

    double getAverageFrameSize() const;
    void resetStatistics();

Q_SIGNALS:
    void frameEncoded(int size, int quality);
    void encodingError(const QString& error);

private:
    VideoCodec m_videoCodec = MJPEG;
    int m_videoQuality = DefaultQuality;
    QSize m_videoResolution;
    int m_videoFps = DefaultFps;
    AudioCodec m_audioCodec = PCM;
    int m_audioSampleRate = 48000;
    int m_audioChannels = 2;
    int m_audioBitDepth = 16;
    qint64 m_totalBytesEncoded = 0;
    int m_framesEncoded = 0;
};
