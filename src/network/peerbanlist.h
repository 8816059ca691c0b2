#pragma once

#include <QHash>
#include <QString>

#include <functional>

// Counts, per id, the rate-limited messages of a fixed one-minute window and the rejections of
// invalid data, and bans an id that exceeds either limit for a fixed time. Ids are whatever the
// caller accounts under (a connection, an address, a peer key). Bans live in memory only.
class PeerBanList
{
public:
    struct RateInfo
    {
        qint64 lastMessageTime = 0;
        int messageCount = 0;
        int rejectionCount = 0;
        qint64 windowStart = 0;
        bool banned = false;
        qint64 banUntil = 0;
    };

    static constexpr qint64 RateWindowMs = 60000;
    static constexpr int WarningThreshold = 7;
    static constexpr int MessageLimit = 10;
    static constexpr qint64 FloodBanMs = 600000;
    static constexpr int RejectionLimit = 4;
    static constexpr qint64 RejectionBanMs = 300000;
    static constexpr qint64 IdleEntryLifetimeMs = 600000;

    using TimeSource = std::function<qint64()>;

    // The clock gives milliseconds since the epoch; tests pass their own.
    explicit PeerBanList(TimeSource clock = {});

    bool isBanned(const QString& id) const;

    enum class Verdict { Accept, Drop, DropAndBan };
    // Counts one rate-limited message. DropAndBan: this message crossed the limit and the id is
    // now banned (the caller closes what belongs to it).
    Verdict checkMessageRate(const QString& id, const QString& type);
    // Counts one rejection; true when it crossed the limit and banned the id.
    bool recordRejection(const QString& id);
    // Bans an id outright, for a protection that does not count (a refused proof).
    void ban(const QString& id, qint64 durationMs);
    // Lifts elapsed bans and forgets idle ids.
    void cleanupExpiredBans();

    RateInfo info(const QString& id) const { return m_entries.value(id); }
    int size() const { return int(m_entries.size()); }
    static QString shortId(const QString& id);

private:
    qint64 now() const;

    TimeSource m_clock;
    QHash<QString, RateInfo> m_entries;
};
