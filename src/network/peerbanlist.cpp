#include "peerbanlist.h"

#include "core/clock.h"

#include <QDateTime>
#include <QDebug>

PeerBanList::PeerBanList(TimeSource clock)
    : m_clock(std::move(clock))
{ }

qint64 PeerBanList::now() const
{
    return m_clock ? m_clock() : Clock::system().nowMs();
}

QString PeerBanList::shortId(const QString& id)
{
    return id.left(8);
}

bool PeerBanList::isBanned(const QString& id) const
{
    const auto it = m_entries.constFind(id);
    return it != m_entries.constEnd() && it->banned && now() < it->banUntil;
}

PeerBanList::Verdict PeerBanList::checkMessageRate(const QString& id, const QString& type)
{
    if (id.isEmpty()) {
        return Verdict::Accept;
    }
    cleanupExpiredBans();
    if (isBanned(id)) {
        qDebug() << "[NetworkManager] Dropping message from banned peer" << shortId(id) << "type:" << type;
        return Verdict::Drop;
    }
    const qint64 current = now();
    RateInfo& entry = m_entries[id];
    if (current - entry.windowStart > RateWindowMs - 1) {
        entry.windowStart = current;
        entry.messageCount = 1;
        entry.lastMessageTime = current;
        return Verdict::Accept;
    }
    entry.lastMessageTime = current;
    ++entry.messageCount;
    if (entry.messageCount <= MessageLimit) {
        if (entry.messageCount > WarningThreshold) {
            qWarning() << "[NetworkManager] Peer" << shortId(id)
                       << "approaching rate limit:" << entry.messageCount << "/" << MessageLimit
                       << "messages";
        }
        return Verdict::Accept;
    }
    qWarning() << "[NetworkManager] Peer" << shortId(id) << "exceeded rate limit:" << entry.messageCount
               << "messages in" << (current - entry.windowStart) << "ms"
               << "- BANNING for" << FloodBanMs / 1000 << "seconds";
    entry.banned = true;
    entry.banUntil = current + FloodBanMs;
    return Verdict::DropAndBan;
}

bool PeerBanList::recordRejection(const QString& id)
{
    if (id.isEmpty()) {
        return false;
    }
    const qint64 current = now();
    RateInfo& entry = m_entries[id];
    // Counts as activity, so a clean-up in between does not forget the rejections.
    entry.lastMessageTime = current;
    ++entry.rejectionCount;
    if (entry.rejectionCount <= RejectionLimit) {
        return false;
    }
    qWarning() << "[NetworkManager] Peer" << shortId(id)
               << "exceeded rejection limit:" << entry.rejectionCount << "rejections - BANNING for"
               << RejectionBanMs / 1000 << "seconds";
    entry.banned = true;
    entry.banUntil = current + RejectionBanMs;
    return true;
}

void PeerBanList::ban(const QString& id, qint64 durationMs)
{
    if (id.isEmpty()) {
        return;
    }
    RateInfo& entry = m_entries[id];
    entry.banned = true;
    entry.banUntil = qMax(entry.banUntil, now() + durationMs);
}

void PeerBanList::cleanupExpiredBans()
{
    const qint64 current = now();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->banned && it->banUntil <= current) {
            qDebug() << "[NetworkManager] Unbanning peer" << shortId(it.key()) << "- ban duration elapsed";
            it->banned = false;
            it->rejectionCount = 0;
        }
        if (!it->banned && current - it->lastMessageTime > IdleEntryLifetimeMs) {
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}
