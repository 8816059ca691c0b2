/*
 * Fits pictures to a target size, compresses them to JPEG and splits payloads into chunks. A
 * picture goes through encodeVideoFrame() to encodeMJPEG(), which scales it, brings it to an RGB
 * format and hands it to JpegWriter. The settings are members read on each call, so a new quality
 * or resolution applies from the next picture on. Only a successful encodeVideoFrame() moves the
 * frame counter and emits frameEncoded, while a failed write emits encodingError.
 */
#include "streaming/streamencoder.h"

#include "streaming/framechunk.h"
#include "streaming/logthrottle.h"

#include "streaming/jpegwriter.h"

#include <QDebug>
#include <QMetaEnum>

StreamEncoder::StreamEncoder(QObject* parent)
    : QObject(parent)
{ }

void StreamEncoder::setVideoCodec(VideoCodec codec)
{
    m_videoCodec = codec;
}

void StreamEncoder::setVideoQuality(int quality)
{
    m_videoQuality = qBound(1, quality, 100);
}

void StreamEncoder::setVideoResolution(const QSize& size)
{
    m_videoResolution = size;
}

void StreamEncoder::setVideoFps(int fps)
{
    m_videoFps = qBound(1, fps, 60);
}

void StreamEncoder::setAudioCodec(AudioCodec codec)
{
    m_audioCodec = codec;
}

void StreamEncoder::setAudioSampleRate(int sampleRate)
{
    m_audioSampleRate = sampleRate;
}

void StreamEncoder::setAudioChannels(int channels)
{
    m_audioChannels = channels;
}

void StreamEncoder::setAudioBitDepth(int bitDepth)
{
    m_audioBitDepth = bitDepth;
}

// Gives the largest size with the picture's aspect ratio that fits the target, enlarging small
// pictures too. With a target of 1280x720, a 1920x1200 picture becomes 1152x720 because the height
// is the tighter limit.
QSize StreamEncoder::encodedSize(const QSize& pictureSize) const
{
    if (m_videoResolution.width() > 0 && m_videoResolution.height() > 0 && pictureSize != m_videoResolution) {
        return pictureSize.scaled(m_videoResolution, Qt::KeepAspectRatio);
    }
    return pictureSize;
}

// A null frame or another codec gives an empty result with no signal. Calling encodeMJPEG()
// directly yields the same JPEG but leaves the counters and frameEncoded alone.
QByteArray StreamEncoder::encodeVideoFrame(const QImage& frame, bool keyFrame)
{
    Q_UNUSED(keyFrame) // every motion-JPEG frame is a key frame
    if (frame.isNull() || m_videoCodec != MJPEG) {
        return {};
    }
    const QByteArray jpeg = encodeMJPEG(frame);
    if (!jpeg.isEmpty()) {
        m_totalBytesEncoded += jpeg.size();
        ++m_framesEncoded;
        Q_EMIT frameEncoded(int(jpeg.size()), m_videoQuality);
    }
    return jpeg;
}

QByteArray StreamEncoder::encodeMJPEG(const QImage& image)
{
    if (image.isNull()) {
        qWarning() << "[StreamEncoder] Cannot encode null frame";
        return {};
    }
    QImage picture = image;
    const QSize target = encodedSize(picture.size());
    if (target != picture.size()) {
        picture = picture.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // JPEG has no alpha channel, so transparency is dropped before writing.
    if (picture.hasAlphaChannel()) {
        picture = picture.convertToFormat(QImage::Format_RGB32);
    }
    // Other formats, such as grayscale or 16-bit, are converted here, so the writer sees RGB32 or
    // RGB888.
    const QImage::Format format = picture.format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32
        && format != QImage::Format_RGB888) {
        picture = picture.convertToFormat(QImage::Format_RGB32);
    }

    QByteArray jpeg;
    if (JpegWriter::write(picture, m_videoQuality, jpeg)) {
        return jpeg;
    }

    // Shared by every encoder: a missing plug-in fails on every frame of every stream.
    static LogThrottle failures;
    if (failures.shouldLog()) {
        qWarning().nospace() << "[StreamEncoder] Failed to encode JPEG frame (count: " << failures.count()
                             << ") size: " << image.size() << " format: "
                             << QMetaEnum::fromType<QImage::Format>().valueToKey(image.format())
                             << (JpegWriter::usesLibjpeg()
                                        ? ""
                                        : " - JPEG plugin may be missing from imageformats/");
    }
    // Emitted for every failed write, even when the throttle holds back the log line.
    Q_EMIT encodingError(QStringLiteral("Failed to encode JPEG frame"));
    return {};
}

QByteArray StreamEncoder::encodeAudioSamples(const QByteArray& samples)
{
    if (samples.isEmpty() || m_audioCodec != PCM) {
        return {};
    }
    m_totalBytesEncoded += samples.size();
    return encodePCM(samples);
}

QList<QByteArray> StreamEncoder::chunkVideoFrame(const QByteArray& data, int chunkSize) const
{
    return FrameChunk::split(data, chunkSize);
}

QList<QByteArray> StreamEncoder::chunkAudioSamples(const QByteArray& data, int chunkSize) const
{
    return FrameChunk::split(data, chunkSize);
}

double StreamEncoder::getAverageFrameSize() const
{
    return m_framesEncoded == 0 ? 0.0 : double(m_totalBytesEncoded) / m_framesEncoded;
}

void StreamEncoder::resetStatistics()
{
    m_totalBytesEncoded = 0;
    m_framesEncoded = 0;
}
