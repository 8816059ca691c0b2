#pragma once

#include <QHash>
#include <QString>

// How many bytes of sync answers each peer may still draw: a bucket per peer that refills at a
// steady rate up to a burst. A request is answered while the peer's bucket is not empty, and the
// answer's size is then taken from it (it may go below zero), so however many distinct ranges a
// peer asks for, what it receives is bounded by the rate, not by its requests.
class AnswerBudget
{
public:
    // Well above what a catching-up peer can verify (a few MB of blocks a second), far below
    // what a loopback or LAN connection could be made to carry.
    static constexpr qint64 DefaultBytesPerSecond = 32 * 1024 * 1024;
    static constexpr qint64 DefaultBurstBytes = 64 * 1024 * 1024;
    static constexpr int MaximumPeers = 1024;

    void setRate(qint64 bytesPerSecond, qint64 burstBytes);
    bool mayAnswer(const QString& peerId, qint64 nowMs);
    void charge(const QString& peerId, qint64 bytes, qint64 nowMs);

private:
    struct Bucket
    {
        double bytes = 0;
        qint64 updatedMs = 0;
    };
    Bucket& refilled(const QString& peerId, qint64 nowMs);

    qint64 m_bytesPerSecond = DefaultBytesPerSecond;
    qint64 m_burstBytes = DefaultBurstBytes;
    QHash<QString, Bucket> m_buckets;
};
