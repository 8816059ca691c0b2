/*
 * Queues finished frames and messages still to be sealed in one deque, so a large message keeps
 * its place while pool threads work on it. appendSealing adds an entry and startSealing hands
 * waiting ones to the pool from the front. When a job ends, its callback signals the caller, which
 * calls takeNext to collect the head. The jobs touch only their own captured copies, so the
 * counters need no lock as long as every method runs on one thread.
 */
#include "peeroutbox.h"

#include "network/networkencryption.h"
#include "network/peermessagecodec.h"

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

bool PeerOutbox::sealsOffThread(qsizetype bytes, const NetworkEncryption* cipher)
{
    return cipher && cipher->isReady() && bytes >= OffThreadBytes;
}

// The entry has no session, which is how takeNext knows that no job has to finish first.
void PeerOutbox::appendReady(const Ready& ready)
{
    Entry entry;
    entry.ready = ready;
    entry.heldBytes = ready.frame.size();
    entry.started = true;
    m_entries.push_back(entry);
    m_heldBytes += entry.heldBytes;
}

void PeerOutbox::appendSealing(const QByteArray& text, const std::optional<QByteArray>& data,
    PeerMessageCodec::Framing framing, const QString& type, const NetworkEncryption& cipher, quint64 counter,
    QObject* context, const std::function<void()>& sealed)
{
    Entry entry;
    entry.ready = Ready { QByteArray(), type, true };
    entry.text = text;
    entry.data = data;
    entry.framing = framing;
    // Counts the unsealed bytes; takeNext subtracts this same number, whatever size the frame
    // turns out to have.
    entry.heldBytes = text.size() + (data ? data->size() : 0);
    // The session as it is now: a later key exchange must not reach back into what was sent
    // before it.
    entry.session = cipher.sessionCopy();
    entry.counter = counter;
    m_entries.push_back(entry);
    m_heldBytes += entry.heldBytes;
    ++m_waiting;
    startSealing(context, sealed);
}

void PeerOutbox::startSealing(QObject* context, const std::function<void()>& sealed)
{
    for (Entry& entry : m_entries) {
        // Finished jobs count until they are taken: with five large messages, the fifth starts
        // only once takeNext has removed the first.
        if (m_sealing >= MaximumSealing || m_waiting == 0) {
            return;
        }
        if (entry.started) {
            continue;
        }
        entry.job = QtConcurrent::run([text = entry.text, data = entry.data, framing = entry.framing,
                                          session = entry.session, counter = entry.counter] {
            return PeerMessageCodec::seal(text, data, session.get(), counter, framing);
        });
        entry.started = true;
        ++m_sealing;
        --m_waiting;
        auto* watcher = new QFutureWatcher<QByteArray>(context);
        QObject::connect(watcher, &QFutureWatcher<QByteArray>::finished, context, [watcher, sealed] {
            watcher->deleteLater();
            sealed();
        });
        // Set after connecting, so that a job which is already done still reports its end.
        watcher->setFuture(entry.job);
    }
}

std::optional<PeerOutbox::Ready> PeerOutbox::takeNext(QObject* context, const std::function<void()>& sealed)
{
    if (m_entries.empty()) {
        return std::nullopt;
    }
    Entry& head = m_entries.front();
    if (head.session && (!head.started || !head.job.isFinished())) {
        startSealing(context, sealed);
        return std::nullopt;
    }
    // Copied out because pop_front destroys the entry that head refers to.
    Ready ready = head.ready;
    if (head.session) {
        ready.frame = head.job.result();
        --m_sealing;
    }
    m_heldBytes -= head.heldBytes;
    m_entries.pop_front();
    startSealing(context, sealed);
    return ready;
}
