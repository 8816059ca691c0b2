#include "peeroutbox.h"

#include "network/networkencryption.h"
#include "network/peermessagecodec.h"

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

bool PeerOutbox::sealsOffThread(const QByteArray& text, const NetworkEncryption* cipher)
{
    return cipher && cipher->isReady() && text.size() >= OffThreadBytes;
}

void PeerOutbox::appendReady(const Ready& ready)
{
    m_entries.push_back(Entry { ready, QByteArray(), nullptr, 0, QFuture<QByteArray>(), true });
    m_heldBytes += ready.frame.size();
}

void PeerOutbox::appendSealing(const QByteArray& text, const QString& type, const NetworkEncryption& cipher,
    quint64 counter, QObject* context, const std::function<void()>& sealed)
{
    // The session as it is now: a later key exchange must not reach back into what was sent
    // before it.
    m_entries.push_back(Entry { Ready { QByteArray(), type, true }, text, cipher.sessionCopy(), counter,
        QFuture<QByteArray>(), false });
    m_heldBytes += text.size();
    ++m_waiting;
    startSealing(context, sealed);
}

void PeerOutbox::startSealing(QObject* context, const std::function<void()>& sealed)
{
    for (Entry& entry : m_entries) {
        if (m_sealing >= MaximumSealing || m_waiting == 0) {
            return;
        }
        if (entry.started) {
            continue;
        }
        entry.job = QtConcurrent::run([text = entry.text, session = entry.session, counter = entry.counter] {
            return PeerMessageCodec::seal(text, session.get(), counter);
        });
        entry.started = true;
        ++m_sealing;
        --m_waiting;
        auto* watcher = new QFutureWatcher<QByteArray>(context);
        QObject::connect(watcher, &QFutureWatcher<QByteArray>::finished, context, [watcher, sealed] {
            watcher->deleteLater();
            sealed();
        });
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
    Ready ready = head.ready;
    if (head.session) {
        ready.frame = head.job.result();
        m_heldBytes -= head.text.size();
        --m_sealing;
    } else {
        m_heldBytes -= ready.frame.size();
    }
    m_entries.pop_front();
    startSealing(context, sealed);
    return ready;
}
