#pragma once

#include <QtGlobal>

#include <functional>

// When the next LAN discovery pass runs: about every 15 s while discovery traffic is heard,
// stretching to 30 s and then 60 s once the network has been quiet for more than 45 s. Pure
// arithmetic over an injected clock and random source, so its timing can be tested without
// waiting.
class DiscoverySchedule
{
public:
    static constexpr int DefaultIntervalMs = 15000;
    static constexpr int MinimumIntervalMs = 5000;
    static constexpr int MaximumIntervalMs = 60000;
    static constexpr int NormalFloorMs = 15000;
    static constexpr int ImmediateBaseMs = 7500;
    static constexpr int ImmediateJitterMs = 1500;
    static constexpr qint64 QuietThresholdMs = 45000;
    static constexpr int MaximumQuietCount = 5;

    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;
    // A value from 0 to bound - 1, uniformly.
    using Random = std::function<quint32(quint32 bound)>;

    struct Delay
    {
        int delayMs = 0;
        int baseMs = 0;
        int offsetMs = 0;
    };

    DiscoverySchedule();
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setRandom(Random random) { m_random = std::move(random); }

    // The delay before the next pass: immediate ones lie within 6000..9000 ms, normal ones are
    // the interval ± a fifth of it, no less than 15000 and no more than 60000 ms.
    Delay nextDelay(bool immediate) const;

    // Discovery traffic was heard: the interval falls back to the default. True when it changed.
    bool registerActivity();
    // After a pass: when the network has been quiet too long, the interval stretches (never
    // falls). True when it grew; the quiet time is in *elapsedMs.
    bool applyQuietPenalty(qint64* elapsedMs = nullptr);
    void reset();
    // Clamped to 5000..60000 ms; false when that is the current interval.
    bool setInterval(int intervalMs);

    int intervalMs() const { return m_intervalMs; }
    int quietCount() const { return m_quietCount; }
    qint64 lastActivity() const { return m_lastActivity; }
    qint64 now() const { return m_clock(); }

private:
    Clock m_clock;
    Random m_random;
    int m_intervalMs = DefaultIntervalMs;
    int m_quietCount = 0;
    qint64 m_lastActivity = 0;
};
