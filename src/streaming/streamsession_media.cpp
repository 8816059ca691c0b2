// The media path of a stream session: composing and sending pictures, sending audio,
// counting bandwidth, and turning received frame and audio messages back into pictures
// and sound.
#include "streaming/streamsession.h"

#include "core/base64codec.h"
#include "streaming/streamaudioplayer.h"
#include "streaming/streamcapturemanager.h"
#include "streaming/streamcompositor.h"
#include "streaming/streamdecoder.h"
#include "streaming/streamencoder.h"
#include "streaming/streamrouter.h"

#include <QDateTime>
#include <QDebug>

namespace {
// Shared by every session of the process: the back-pressure line is written about once a second.
qint64 s_lastSkipLog = 0;

// A frame arrives as a hundred or more chunks of Base64: Qt's decoder, a character at a time,
// cost a viewer a third as much as decoding the picture. Text that is not Base64 gives nothing.
QByteArray base64Member(const QString& text)
{
    return Base64Codec::decode(text.toLatin1()).value_or(QByteArray());
}
} // namespace

void StreamSession::onScreenFrameCaptured(const QImage& frame, qint64 timestamp)
{
    if (!m_isActive || m_role != Broadcaster) {
        return;
    }
    Q_EMIT screenFrameReceived(frame);
    m_lastScreenFrame = frame;
    compositeAndSendFrame(timestamp);
}

void StreamSession::onWebcamFrameCaptured(const QImage& frame, qint64 timestamp)
{
    if (!m_isActive || m_role != Broadcaster) {
        return;
    }
    Q_EMIT webcamFrameReceived(frame);
    m_lastWebcamFrame = frame;
    // One frame clock: with the screen on, its timer paces the stream and camera pictures
    // only refresh the inset; without it, the camera paces it.
    if (!m_streamInfo.components.testFlag(Screen)) {
        compositeAndSendFrame(timestamp);
    }
}

void StreamSession::compositeAndSendFrame(qint64 timestamp)
{
    if (m_lastScreenFrame.isNull() && m_lastWebcamFrame.isNull()) {
        return;
    }
    const QImage webcam = m_streamInfo.components.testFlag(Webcam) ? m_lastWebcamFrame : QImage();
    const QImage frame = StreamCompositor::compose(
        m_lastScreenFrame, webcam, m_captureManager->webcamPosition(), m_captureManager->webcamCustomRect());
    if (frame.isNull()) {
        return;
    }
    const QByteArray jpeg = m_encoder->encodeVideoFrame(frame, false);
    if (jpeg.isEmpty()) {
        return;
    }
    sendVideoFrame(jpeg, m_encoder->encodedSize(frame.size()), QStringLiteral("composited"), timestamp);
}

void StreamSession::sendVideoFrame(
    const QByteArray& data, const QSize& pictureSize, const QString& frameType, qint64 timestamp)
{
    if (!m_networkManager) {
        return;
    }
    for (const ViewerInfo& viewer : std::as_const(m_viewers)) {
        const qint64 pending = m_networkManager->getPendingBytesForPeer(viewer.peerId);
        if (pending > BackPressureBytes) {
            const qint64 time = QDateTime::currentMSecsSinceEpoch();
            if (time - s_lastSkipLog > SkipLogIntervalMs) {
                qDebug() << "[StreamSession] Skipping frame due to backpressure - pending:" << (pending >> 10)
                         << "KB for viewer:" << viewer.username;
                s_lastSkipLog = time;
            }
            return;
        }
    }
    const qint64 frameId = m_frameCounter++;
    if (data.size() < WholeFrameLimit) {
        broadcastToViewers(QJsonObject { { "type", "stream_frame" }, { "streamId", m_streamInfo.streamId },
            { "frameType", frameType }, { "frameId", frameId }, { "timestamp", timestamp },
            { "data", QString::fromLatin1(data.toBase64()) }, { "width", pictureSize.width() },
            { "height", pictureSize.height() } });
        m_bytesSentThisSecond += data.size();
    } else {
        const QList<QByteArray> chunks = m_encoder->chunkVideoFrame(data, ChunkPieceSize);
        for (int index = 0; index < chunks.size(); ++index) {
            broadcastToViewers(QJsonObject { { "type", "stream_frame_chunk" },
                { "streamId", m_streamInfo.streamId }, { "frameType", frameType }, { "frameId", frameId },
                { "chunkIndex", index }, { "totalChunks", int(chunks.size()) }, { "timestamp", timestamp },
                { "data", QString::fromLatin1(chunks.at(index).toBase64()) } });
            m_bytesSentThisSecond += chunks.at(index).size();
        }
    }
    Q_EMIT frameSent(frameId, int(data.size()));
}

void StreamSession::onAudioSamplesCaptured(const QByteArray& samples, qint64 timestamp)
{
    if (!m_isActive || m_role != Broadcaster) {
        return;
    }
    // Announce the format the input really delivers.
    const QAudioFormat format = m_captureManager->audioFormat();
    if (format.isValid()) {
        m_encoder->setAudioSampleRate(format.sampleRate());
        m_encoder->setAudioChannels(format.channelCount());
    }
    const QByteArray pcm = m_encoder->encodeAudioSamples(samples);
    if (pcm.isEmpty()) {
        return;
    }
    const int frameBytes = 2 * qMax(1, m_encoder->getAudioChannels());
    const int pieceBytes = MaxAudioMessageBytes - MaxAudioMessageBytes % frameBytes;
    for (qsizetype offset = 0; offset < pcm.size(); offset += pieceBytes) {
        sendAudioChunk(pcm.mid(offset, pieceBytes), timestamp);
    }
}

void StreamSession::sendAudioChunk(const QByteArray& data, qint64 timestamp)
{
    const qint64 sampleId = m_audioSampleCounter++;
    broadcastToViewers(QJsonObject { { "type", "stream_audio" }, { "streamId", m_streamInfo.streamId },
        { "sampleId", sampleId }, { "timestamp", timestamp },
        { "data", QString::fromLatin1(data.toBase64()) }, { "sampleRate", m_encoder->getAudioSampleRate() },
        { "channels", m_encoder->getAudioChannels() } });
    m_bytesSentThisSecond += data.size();
}

void StreamSession::updateBandwidth()
{
    m_currentBandwidth = double(m_bytesSentThisSecond);
    m_bytesSentThisSecond = 0;
    Q_EMIT bandwidthUpdate(qint64(m_currentBandwidth));
}

void StreamSession::handleStreamFrame(const QString& senderId, const QJsonObject& message)
{
    if (!isFromOwnBroadcaster(senderId, message)) {
        return;
    }
    const QString encoded = message.value(QLatin1String("data")).toString();
    // Base64 of the largest frame allowed; anything longer is not a frame of ours.
    if (encoded.size() > (StreamDecoder::MaxFrameBytes / 3 + 1) * 4) {
        return;
    }
    const QByteArray data = base64Member(encoded);
    const qint64 frameId = message.value(QLatin1String("frameId")).toInteger(0);
    if (message.value(QLatin1String("type")).toString() == QLatin1String("stream_frame")) {
        const QImage picture = m_decoder->decodeVideoFrame(data);
        if (!picture.isNull()) {
            Q_EMIT frameReady(picture);
        }
        return;
    }
    m_decoder->receiveVideoChunk(data, frameId);
}

void StreamSession::onVideoFrameDecoded(const QImage& frame, qint64 timestamp)
{
    Q_UNUSED(timestamp)
    if (!m_isActive || m_role != Viewer) {
        return;
    }
    Q_EMIT screenFrameReceived(frame);
    Q_EMIT frameReady(frame);
}

void StreamSession::handleStreamAudio(const QString& senderId, const QJsonObject& message)
{
    if (!isFromOwnBroadcaster(senderId, message)) {
        return;
    }
    const int sampleRate = message.value(QLatin1String("sampleRate")).toInt(0);
    const int channels = message.value(QLatin1String("channels")).toInt(0);
    if (sampleRate < 8000 || sampleRate > 192000 || channels < 1 || channels > 8) {
        return;
    }
    const QString encoded = message.value(QLatin1String("data")).toString();
    if (encoded.size() > (MaxAudioMessageBytes / 3 + 1) * 4) {
        return;
    }
    const QByteArray pcm = m_decoder->decodeAudioSamples(base64Member(encoded));
    if (pcm.isEmpty() || pcm.size() % (2 * channels) != 0) {
        return;
    }
    Q_EMIT audioReceived(pcm, sampleRate, channels);
    if (m_audioPlaybackEnabled) {
        if (!m_audioPlayer) {
            m_audioPlayer = new StreamAudioPlayer(this);
            connect(m_audioPlayer, &StreamAudioPlayer::playbackError, this, &StreamSession::mediaProblem);
        }
        m_audioPlayer->play(pcm, sampleRate, channels);
    }
}
