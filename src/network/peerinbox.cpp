#include "peerinbox.h"

#include "network/networkencryption.h"
#include "network/relaydatatext.h"

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

void PeerInbox::append(const QByteArray& frame, const QByteArray& storage)
{
    m_entries.push_back(Entry { storage, frame, nullptr, QFuture<Opened>() });
    m_heldBytes += frame.size();
}

void PeerInbox::startOpening(
    const NetworkEncryption& cipher, QObject* context, const std::function<void()>& opened)
{
    while (m_started < MaximumOpening && m_considered < qsizetype(m_entries.size())) {
        Entry& entry = m_entries[size_t(m_considered++)];
        if (!opensOffThread(entry.frame, cipher.isReady())) {
            continue;
        }
        entry.session = cipher.sessionCopy();
        // The job holds what it reads: the frame (with the read it may point into) and its own
        // copy of the session, so neither the connection closing nor a new key can pull them
        // away under it.
        entry.job = QtConcurrent::run([frame = entry.frame, storage = entry.storage, session = entry.session] {
            return open(frame, *session);
        });
        auto* watcher = new QFutureWatcher<Opened>(context);
        QObject::connect(watcher, &QFutureWatcher<Opened>::finished, context, [watcher, opened] {
            watcher->deleteLater();
            opened();
        });
        watcher->setFuture(entry.job);
        ++m_started;
    }
}

std::optional<PeerInbox::Next> PeerInbox::takeNext(const NetworkEncryption* cipher)
{
    if (m_entries.empty()) {
        return std::nullopt;
    }
    Entry& head = m_entries.front();
    if (head.session && !head.job.isFinished()) {
        return std::nullopt;
    }
    Next next { head.storage, head.frame, std::nullopt };
    // Opened with the session the connection still has: a key exchange handled since then
    // means the frame is opened again, with the new key, as it would have been in order.
    if (head.session && cipher && cipher->hasSameSession(*head.session)) {
        next.opened = head.job.result();
    }
    m_heldBytes -= head.frame.size();
    m_started -= head.session ? 1 : 0;
    m_considered = qMax<qsizetype>(0, m_considered - 1);
    m_entries.pop_front();
    return next;
}

PeerInbox::Opened PeerInbox::open(const QByteArray& frame, const NetworkEncryption& session)
{
    Opened opened;
    // Relay data is taken as text by the node, on its own thread; here it is only recognised.
    const auto recogniseRelayData = [&opened](const QByteArray& text) {
        if (!RelayDataText::read(text)) {
            return false;
        }
        opened.relayText = text;
        return true;
    };
    opened.decoded = PeerMessageCodec::decode(frame, &session, recogniseRelayData);
    return opened;
}
