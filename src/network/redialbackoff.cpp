/*
 * Each peer has one entry with its current delay and the time that delay ends. holdBack writes it,
 * remainingWaitMs reads it, and forgetPeer and ledgerKeyChanged drop it early. Entries that ran
 * out are not removed by a timer: they simply answer 0 until a new peer needs room.
 */
#include "redialbackoff.h"

#include "network/peerdialer.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <algorithm>

RedialBackoff::RedialBackoff(TimeSource clock)
    : m_clock(std::move(clock))
{ }

qint64 RedialBackoff::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

QByteArray RedialBackoff::hashOf(const QString& ledgerKey)
{
    // An empty key keeps an empty hash, so "no key held" differs from the hash of any key.
    return ledgerKey.isEmpty() ? QByteArray()
                               : QCryptographicHash::hash(ledgerKey.toUtf8(), QCryptographicHash::Sha256);
}

qint64 RedialBackoff::holdBack(
    const QString& peer, const QString& account, const QString& ledgerKey, Evidence evidence)
{
    if (peer.isEmpty()) {
        return 0;
    }
    const qint64 current = now();
    auto it = m_entries.find(peer);
    // Worked out before the insert below, which would make a new entry look like an old one.
    const bool fresh = it == m_entries.end() || current - it->waitEndsAt >= ForgetAfterMs;
    if (it == m_entries.end()) {
        makeRoom(current);
        it = m_entries.insert(peer, Entry());
    }
    Entry& entry = *it;
    if (fresh) {
        entry.delayMs = evidence == Evidence::Known ? FirstDelayMs : 0;
    } else {
        // Refusals in a row wait 5, 10, 20, 40, 80, 160 and then 300 s, where 320 is cut to the
        // maximum. Inferred evidence begins one step earlier, with 0 and then 5 s.
        entry.delayMs = entry.delayMs == 0 ? FirstDelayMs : std::min(entry.delayMs * 2, MaximumDelayMs);
    }
    entry.waitEndsAt = current + entry.delayMs;
    entry.account = account;
    entry.ledgerKeyHash = hashOf(ledgerKey);
    return entry.delayMs;
}

qint64 RedialBackoff::remainingWaitMs(const QString& target) const
{
    if (target.isEmpty() || m_entries.isEmpty()) {
        return 0;
    }
    const qint64 current = now();
    qint64 remaining = 0;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (PeerDialer::isSameTarget(it.key(), target)) {
            // A bare user id can match several computers, and the longest wait counts. Starting
            // from 0 hides waits already over, whose difference is negative.
            remaining = std::max(remaining, it->waitEndsAt - current);
        }
    }
    return remaining;
}

void RedialBackoff::forgetPeer(const QString& peer)
{
    m_entries.removeIf([&peer](const QHash<QString, Entry>::iterator it) {
        return PeerDialer::isSameTarget(it.key(), peer);
    });
}

void RedialBackoff::ledgerKeyChanged(const QString& account, const QString& ledgerKey)
{
    if (account.isEmpty()) {
        return;
    }
    const QByteArray hash = hashOf(ledgerKey);
    // Hearing the same key again changes nothing, so repeated ledger updates do not cut a wait
    // short.
    m_entries.removeIf([&account, &hash](const QHash<QString, Entry>::iterator it) {
        return it->account == account && it->ledgerKeyHash != hash;
    });
}

void RedialBackoff::makeRoom(qint64 current)
{
    m_entries.removeIf([current](const QHash<QString, Entry>::iterator it) {
        return current - it->waitEndsAt >= ForgetAfterMs;
    });
    if (m_entries.size() < MaximumPeers) {
        return;
    }
    auto soonest = std::min_element(m_entries.begin(), m_entries.end(),
        [](const Entry& first, const Entry& second) { return first.waitEndsAt < second.waitEndsAt; });
    m_entries.erase(soonest);
}
