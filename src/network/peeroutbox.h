#pragma once

#include "network/peermessagecodec.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class NetworkEncryption;
class QObject;

// The messages of one connection on their way to its socket, in the order they were sent.
// Large ones are sealed (AES-GCM, Base64) on the thread pool while the node's thread goes on;
// every frame is still written in order, on that thread. Once one message waits here, every
// later one waits behind it.
class PeerOutbox
{
public:
    // Messages of at least this many bytes of text are sealed off the thread; smaller ones are
    // sealed inline, which costs less than handing them over.
    static constexpr qsizetype OffThreadBytes = 1024 * 1024;
    // Messages of one connection being sealed at once.
    static constexpr int MaximumSealing = 4;

    // A frame ready to be written: empty when sealing failed.
    struct Ready
    {
        QByteArray frame;
        QString type;
        bool encrypted = false;
    };

    PeerOutbox() = default;
    PeerOutbox(const PeerOutbox&) = delete;
    PeerOutbox& operator=(const PeerOutbox&) = delete;
    // Jobs still running keep their own text and session copies; their frames are dropped.
    ~PeerOutbox() = default;

    static bool sealsOffThread(qsizetype bytes, const NetworkEncryption* cipher);

    bool isEmpty() const { return m_entries.empty(); }
    // Bytes of the queued messages: they count as waiting to be written.
    qsizetype heldBytes() const { return m_heldBytes; }

    // Queues a frame that is ready (small, or in the clear).
    void appendReady(const Ready& ready);
    // Queues text (with its raw data, for a frame of bytes) to be sealed as envelope number
    // counter with a copy of cipher's session, off the thread when there is room; sealed runs on
    // context's thread when each one is done (never after context is gone).
    void appendSealing(const QByteArray& text, const std::optional<QByteArray>& data, PeerMessageCodec::Framing framing,
        const QString& type, const NetworkEncryption& cipher, quint64 counter, QObject* context,
        const std::function<void()>& sealed);
    // The head of the queue, taken off it; nothing while it is still being sealed or the queue
    // is empty.
    std::optional<Ready> takeNext(QObject* context, const std::function<void()>& sealed);

private:
    struct Entry
    {
        Ready ready;
        QByteArray text; // to be sealed
        std::optional<QByteArray> data;
        PeerMessageCodec::Framing framing = PeerMessageCodec::Framing::Envelope;
        qsizetype heldBytes = 0;
        std::shared_ptr<const NetworkEncryption> session;
        quint64 counter = 0;
        QFuture<QByteArray> job;
        bool started = false;
    };

    void startSealing(QObject* context, const std::function<void()>& sealed);

    std::deque<Entry> m_entries;
    qsizetype m_heldBytes = 0;
    int m_sealing = 0; // started and not yet taken
    int m_waiting = 0; // to be sealed and not yet started
};
