#include "answerbudget.h"

#include <algorithm>

void AnswerBudget::setRate(qint64 bytesPerSecond, qint64 burstBytes)
{
    m_bytesPerSecond = std::max<qint64>(1, bytesPerSecond);
    m_burstBytes = std::max<qint64>(1, burstBytes);
    m_buckets.clear();
}

AnswerBudget::Bucket& AnswerBudget::refilled(const QString& peerId, qint64 nowMs)
{
    auto it = m_buckets.find(peerId);
    if (it == m_buckets.end()) {
        if (m_buckets.size() >= MaximumPeers) {
            // Forgetting peers only ever hands out fresh buckets; the map stays bounded.
            m_buckets.clear();
        }
        it = m_buckets.insert(peerId, Bucket { double(m_burstBytes), nowMs });
        return *it;
    }
    const qint64 elapsedMs = std::max<qint64>(0, nowMs - it->updatedMs);
    it->bytes = std::min(double(m_burstBytes), it->bytes + double(elapsedMs) * double(m_bytesPerSecond) / 1000.0);
    it->updatedMs = nowMs;
    return *it;
}

bool AnswerBudget::mayAnswer(const QString& peerId, qint64 nowMs)
{
    return refilled(peerId, nowMs).bytes > 0;
}

void AnswerBudget::charge(const QString& peerId, qint64 bytes, qint64 nowMs)
{
    refilled(peerId, nowMs).bytes -= double(bytes);
}
