/*
 * Rations sync answers by two byte buckets per peer, refilled from the time passed whenever that
 * peer is looked at. mayAnswer() decides beforehand and takes nothing; charge() afterwards takes
 * what the answer really cost, so one answer can push a bucket below zero and later requests wait
 * for the refill.
 */
#include "answerbudget.h"

#include <algorithm>

void AnswerBudget::setRate(qint64 bytesPerSecond, qint64 burstBytes)
{
    m_bytesPerSecond = std::max<qint64>(1, bytesPerSecond);
    m_burstBytes = std::max<qint64>(1, burstBytes);
    m_buckets.clear();
    m_sent.clear();
}

AnswerBudget::Bucket& AnswerBudget::refilled(const QString& peerId, qint64 nowMs)
{
    auto it = m_buckets.find(peerId);
    if (it == m_buckets.end()) {
        if (m_buckets.size() >= MaximumPeers) {
            // Forgetting peers only ever hands out fresh buckets; the map stays bounded.
            m_buckets.clear();
        }
        it = m_buckets.insert(peerId, Bucket { double(m_burstBytes), double(RepeatBurstBytes), nowMs });
        return *it;
    }
    // At the default rate 100 ms add 2,516,582 bytes to the answer bucket; a clock that went back
    // adds none.
    const double elapsedMs = double(std::max<qint64>(0, nowMs - it->updatedMs));
    it->bytes = std::min(double(m_burstBytes), it->bytes + elapsedMs * double(m_bytesPerSecond) / 1000.0);
    it->repeatBytes
        = std::min(double(RepeatBurstBytes), it->repeatBytes + elapsedMs * double(RepeatBytesPerMinute) / 60000.0);
    it->updatedMs = nowMs;
    return *it;
}

bool AnswerBudget::mayAnswer(const QString& peerId, quint64 first, quint64 last, qint64 nowMs)
{
    const Bucket& bucket = refilled(peerId, nowMs);
    if (bucket.bytes <= 0) {
        return false;
    }
    return bucket.repeatBytes > 0 || !m_sent.allSent(peerId, first, last, nowMs);
}

void AnswerBudget::charge(
    const QString& peerId, quint64 first, const QList<QByteArray>& blocks, qint64 answerBytes, qint64 nowMs)
{
    Bucket& bucket = refilled(peerId, nowMs);
    bucket.bytes -= double(answerBytes);
    // With no blocks, first + size - 1 would fall before first.
    if (blocks.isEmpty()) {
        return;
    }
    // Repeats are counted before record() below, which would make each block look already sent.
    qint64 repeated = 0;
    for (qsizetype index = 0; index < blocks.size(); ++index) {
        const quint64 number = first + quint64(index);
        if (m_sent.allSent(peerId, number, number, nowMs)) {
            repeated += blocks.at(index).size();
        }
    }
    bucket.repeatBytes -= double(repeated);
    m_sent.record(peerId, first, first + quint64(blocks.size()) - 1, nowMs);
}
