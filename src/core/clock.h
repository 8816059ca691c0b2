#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <optional>

// This node's "now": the system time moved by a fixed offset, zero in every real run. The
// services ask it for deadlines and expiry (votes, reset tokens, bans), for the times they
// write into the transactions and signed messages they make, and for the time a received
// one is checked against. Tests move it to reach a deadline without waiting for it; it moves
// only this node's own time, so another node's claimed time gains nothing by it.
//
// One process-wide instance (system()), which the composition root configures once from the
// environment; a test may also give a service a clock of its own. Safe to read from any thread.
class Clock
{
public:
    static constexpr char OffsetVariable[] = "ZIROVA_TEST_CLOCK_OFFSET_SECONDS";
    // A century either way: far beyond any test, and far from overflowing milliseconds.
    static constexpr qint64 MaximumOffsetSeconds = 100LL * 366 * 24 * 3600;

    // What the offset variable says.
    struct OffsetSetting
    {
        enum class State { Absent, Valid, Invalid };
        State state = State::Absent;
        qint64 seconds = 0;
        QString error; // a sentence, when Invalid
    };

    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // The clock every service of this process reads unless it was handed another.
    static Clock& system();

    qint64 nowMs() const;
    qint64 nowSecs() const;
    QDateTime nowUtc() const;

    qint64 offsetSeconds() const { return m_offsetMs.load(std::memory_order_relaxed) / 1000; }
    void setOffsetSeconds(qint64 seconds);

    // Reads the offset variable's value (nullopt: the variable is not set). A whole number of
    // seconds, optionally signed, with blanks around it allowed; anything else is Invalid.
    static OffsetSetting parseOffset(const std::optional<QByteArray>& value);

    // Applies the offset variable to system(), the first time only, and writes a warning
    // line when the variable is set at all, so that no real node runs with it unnoticed.
    // Returns what was read.
    static OffsetSetting configureFromEnvironment();

private:
    std::atomic<qint64> m_offsetMs { 0 };
};
