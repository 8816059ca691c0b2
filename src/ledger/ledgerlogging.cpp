/*
 * Caches the verbose-logging setting in two atomics shared by all callers, and reads it again once
 * the cached answer is a second old.
 */
#include "ledger/ledgerlogging.h"

#include "core/loggingutils.h"

#include <QDateTime>

#include <atomic>

namespace {

constexpr qint64 s_refreshIntervalMs = 1000;

std::atomic<qint64> s_readAtMs { -s_refreshIntervalMs };
std::atomic<bool> s_verbose { false };

} // namespace

bool LedgerLogging::verbose()
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // A clock set back also forces a read; otherwise the old answer would last until the clock
    // caught up.
    if (nowMs - s_readAtMs.load(std::memory_order_relaxed) >= s_refreshIntervalMs
        || nowMs < s_readAtMs.load(std::memory_order_relaxed)) {
        s_verbose.store(isVerboseLoggingEnabled(), std::memory_order_relaxed);
        s_readAtMs.store(nowMs, std::memory_order_relaxed);
    }
    return s_verbose.load(std::memory_order_relaxed);
}
