#pragma once

#include "network/peermessagecodec.h"

#include <QByteArray>
#include <QFuture>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class NetworkEncryption;
class QObject;

// The frames of one connection that wait to be handed on, in the order they arrived. Large
// envelopes are opened (Base64, AES-GCM, JSON) on the thread pool while the connection's thread
// goes on reading and dispatching; every frame is still handed on in order, on that thread, and
// every check that follows opening (bans, rate limits, who sent it) runs there as before.
class PeerInbox
{
public:
    // Frames at least this large are opened off the thread. A smaller one takes the thread a
    // fraction of a millisecond, less than handing it over costs: measured on two cores, doing
    // 256 KiB messages inline moved more of them.
    static constexpr qsizetype OffThreadBytes = 1024 * 1024;
    // Envelopes of one connection being opened at once.
    static constexpr int MaximumOpening = 4;
    // Bytes of frames held; while above it the connection is not read, so a peer that sends
    // faster than the node opens waits on TCP instead of filling memory.
    static constexpr qsizetype MaximumHeldBytes = 32 * 1024 * 1024;

    // An envelope opened off the thread.
    struct Opened
    {
        PeerMessageCodec::Decoded decoded;
        // The plaintext when it is relay data, which the node takes as text (outcome Taken).
        QByteArray relayText;
    };

    // The next frame in order; opened when its envelope was opened off the thread with the
    // session the connection still has, else to be handled in full on the connection's thread.
    struct Next
    {
        QByteArray storage; // what frame may point into
        QByteArray frame;
        std::optional<Opened> opened;
    };

    PeerInbox() = default;
    PeerInbox(const PeerInbox&) = delete;
    PeerInbox& operator=(const PeerInbox&) = delete;
    // Jobs still running keep their own frames and session copies; their results are dropped.
    ~PeerInbox() = default;

    // Whether a frame of that size, with or without a ready session, is opened off the thread.
    static bool opensOffThread(const QByteArray& frame, bool sessionReady)
    {
        return sessionReady && frame.size() >= OffThreadBytes;
    }

    bool isEmpty() const { return m_entries.empty(); }
    bool isFull() const { return m_heldBytes >= MaximumHeldBytes; }
    qsizetype heldBytes() const { return m_heldBytes; }

    // Queues a frame; it may point into storage, which is kept as long as the frame.
    void append(const QByteArray& frame, const QByteArray& storage);
    // Starts opening queued large frames with a copy of cipher's session, as many as may run
    // at once; opened runs on context's thread when each one is done (never after context is
    // gone).
    void startOpening(const NetworkEncryption& cipher, QObject* context, const std::function<void()>& opened);
    // The head of the queue, taken off it; nothing while the head is still being opened or the
    // queue is empty. cipher is the connection's cipher now (may be null).
    std::optional<Next> takeNext(const NetworkEncryption* cipher);

private:
    struct Entry
    {
        QByteArray storage;
        QByteArray frame;
        std::shared_ptr<const NetworkEncryption> session; // the session it is opened with
        QFuture<Opened> job;
    };

    static Opened open(const QByteArray& frame, const NetworkEncryption& session);

    std::deque<Entry> m_entries;
    qsizetype m_heldBytes = 0;
    // Entries at the front already looked at for opening, and those of them being (or done)
    // opened: a long queue of small frames is not walked again for every frame added.
    qsizetype m_considered = 0;
    int m_started = 0;
};
