/*
 * Queues PCM blocks in a byte buffer and moves them to the audio sink in whole frames. play()
 * opens or reopens the output when the format changes, appends the block, trims the oldest sound
 * and calls feed(); a timer calls feed() again for what the sink had no room for. stop() closes
 * the output and empties the buffer, but keeps the format and the error flag.
 */
#include "streaming/streamaudioplayer.h"

#include <QAudioSink>
#include <QDebug>
#include <QMediaDevices>

StreamAudioPlayer::StreamAudioPlayer(QObject* parent)
    : QObject(parent)
{
    m_feedTimer.setInterval(10);
    connect(&m_feedTimer, &QTimer::timeout, this, &StreamAudioPlayer::feed);
}

StreamAudioPlayer::~StreamAudioPlayer()
{
    stop();
}

bool StreamAudioPlayer::openOutput(const QAudioFormat& format)
{
    stop();
    m_format = format;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        if (!m_errorReported) {
            m_errorReported = true;
            qWarning() << "[StreamAudioPlayer] No audio output available";
            Q_EMIT playbackError(
                QStringLiteral("No audio output is available, so the stream's sound cannot be played."));
        }
        return false;
    }
    m_sink = new QAudioSink(device, format, this);
    m_output = m_sink->start();
    if (!m_output) {
        delete m_sink;
        m_sink = nullptr;
        if (!m_errorReported) {
            m_errorReported = true;
            Q_EMIT playbackError(
                QStringLiteral("The audio output could not be opened for the stream's sound."));
        }
        return false;
    }
    m_feedTimer.start();
    return true;
}

void StreamAudioPlayer::play(const QByteArray& pcm, int sampleRate, int channels)
{
    if (pcm.isEmpty() || sampleRate <= 0 || channels <= 0) {
        return;
    }
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(channels);
    format.setSampleFormat(QAudioFormat::Int16);
    if (format != m_format || !m_output) {
        // A failed open leaves format and flag set, so later blocks of that format end here
        // instead of retrying and reporting each time. After a plain stop() the flag is clear, and
        // the same format opens again.
        if (format == m_format && m_errorReported) {
            return; // this format already failed to open
        }
        m_errorReported = false;
        if (!openOutput(format)) {
            return;
        }
    }
    m_buffer.append(pcm);
    const qsizetype limit = qsizetype(m_format.bytesForDuration(qint64(MaxBufferedMs) * 1000));
    if (m_buffer.size() > limit) {
        const int frameBytes = qMax(1, m_format.bytesPerFrame());
        qsizetype excess = m_buffer.size() - limit;
        // Rounds the cut up to whole frames so that the channels stay aligned: with 4-byte frames,
        // an excess of 10 becomes 12.
        excess += (frameBytes - excess % frameBytes) % frameBytes;
        m_buffer.remove(0, excess);
        m_bytesDropped += excess;
    }
    feed();
}

void StreamAudioPlayer::feed()
{
    if (!m_output || !m_sink || m_buffer.isEmpty()) {
        return;
    }
    const int frameBytes = qMax(1, m_format.bytesPerFrame());
    qsizetype room = qMin<qsizetype>(m_sink->bytesFree(), m_buffer.size());
    // A partial frame stays in the buffer until the rest of it fits.
    room -= room % frameBytes;
    if (room <= 0) {
        return;
    }
    const qint64 written = m_output->write(m_buffer.constData(), room);
    if (written > 0) {
        m_buffer.remove(0, written);
        m_bytesWritten += written;
    }
}

void StreamAudioPlayer::stop()
{
    m_feedTimer.stop();
    if (m_sink) {
        m_sink->stop();
        delete m_sink;
    }
    m_sink = nullptr;
    // The device returned by start() belongs to the sink, so its pointer must go together with the
    // sink.
    m_output = nullptr;
    m_buffer.clear();
}
