#pragma once

#include "ledger/sentblockranges.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// How many bytes of sync answers each peer may still draw. Two buckets per peer, each refilling
// at a steady rate up to a burst: one for every answer, one for the blocks of an answer that
// went to the same peer within the last minute (SentBlockRanges). A request is answered while
// the peer's answer bucket is not empty, and, when every block it asks for was sent to it
// lately, while its repeat bucket is not empty either; the answer's bytes are then taken from
// them (they may go below zero).
//
// A peer catching up asks for each block once, so it draws from the answer bucket alone, whose
// rate is above what a node verifies and stores. A peer that asks for ranges without waiting
// for their answers meets the repeat bucket as soon as its ranges overlap what it was sent,
// so what a flood of requests draws is bounded by the blocks there are, not by its requests.
class AnswerBudget
{
public:
    // Above the pace of a catch-up at full speed (a few MB of blocks a second, signatures
    // checked on every core), far below what a loopback or LAN connection could be made to
    // carry. The burst covers the answers a catching-up peer keeps asked for ahead.
    static constexpr qint64 DefaultBytesPerSecond = 24 * 1024 * 1024;
    static constexpr qint64 DefaultBurstBytes = 8 * 1024 * 1024;
    // Blocks asked for again: a fork probe near the tip and a range re-asked after its answer
    // was lost fit several times over; pulling the same blocks over and over does not.
    static constexpr qint64 RepeatBytesPerMinute = 2 * 1024 * 1024;
    static constexpr qint64 RepeatBurstBytes = 2 * 1024 * 1024;
    static constexpr int MaximumPeers = 1024;

    void setRate(qint64 bytesPerSecond, qint64 burstBytes);
    // The blocks first to last are those the request asks for, as far as they exist (an empty
    // range when none is known before they are read).
    bool mayAnswer(const QString& peerId, quint64 first, quint64 last, qint64 nowMs);
    // blocks: the texts of the blocks answered, numbered from first on; answerBytes: the size
    // of the whole answer.
    void charge(
        const QString& peerId, quint64 first, const QList<QByteArray>& blocks, qint64 answerBytes, qint64 nowMs);

private:
    struct Bucket
    {
        double bytes = 0;
        double repeatBytes = 0;
        qint64 updatedMs = 0;
    };
    Bucket& refilled(const QString& peerId, qint64 nowMs);

    qint64 m_bytesPerSecond = DefaultBytesPerSecond;
    qint64 m_burstBytes = DefaultBurstBytes;
    QHash<QString, Bucket> m_buckets;
    SentBlockRanges m_sent;
};
