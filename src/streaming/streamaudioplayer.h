#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QTimer>

class QAudioSink;
class QIODevice;

// Plays the PCM audio of a watched stream (signed 16-bit, in the format the broadcaster
// announces) on the default audio output. Received blocks wait in a small buffer that absorbs
// uneven arrival; when the network delivers faster than the output plays, the oldest sound is
// dropped so that the delay never grows beyond MaxBufferedMs.
class StreamAudioPlayer : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxBufferedMs = 500;

    explicit StreamAudioPlayer(QObject* parent = nullptr);
    ~StreamAudioPlayer() override;

    void play(const QByteArray& pcm, int sampleRate, int channels);
    void stop();

    QAudioFormat format() const { return m_format; }
    bool isPlaying() const { return m_output != nullptr; }
    qint64 bytesWritten() const { return m_bytesWritten; }
    qint64 bytesDropped() const { return m_bytesDropped; }
    qsizetype bufferedBytes() const { return m_buffer.size(); }

Q_SIGNALS:
    void playbackError(const QString& error);

private:
    bool openOutput(const QAudioFormat& format);
    void feed();

    QAudioFormat m_format;
    QAudioSink* m_sink = nullptr;
    QIODevice* m_output = nullptr;
    QByteArray m_buffer;
    QTimer m_feedTimer;
    qint64 m_bytesWritten = 0;
    qint64 m_bytesDropped = 0;
    bool m_errorReported = false;
};
