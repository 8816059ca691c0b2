/*
 * Adds one atomic millisecond offset to the system time. Both other readings derive from nowMs(),
 * so they move together. At start, configureFromEnvironment() reads the variable, parseOffset()
 * judges it, and only a valid value reaches setOffsetSeconds(); otherwise the offset stays as it
 * was.
 */
#include "core/clock.h"

#include <QDebug>
#include <QtGlobal>

#include <mutex>

Clock& Clock::system()
{
    static Clock clock;
    return clock;
}

qint64 Clock::nowMs() const
{
    // Relaxed order is enough because the offset is a single value and no other data is published
    // along with it.
    return QDateTime::currentMSecsSinceEpoch() + m_offsetMs.load(std::memory_order_relaxed);
}

qint64 Clock::nowSecs() const
{
    return nowMs() / 1000;
}

QDateTime Clock::nowUtc() const
{
    return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC);
}

void Clock::setOffsetSeconds(qint64 seconds)
{
    // Callers that bypass parseOffset() are clamped here, whereas parseOffset() refuses a value
    // out of range. The limit is 3162240000 seconds, so the product with 1000 fits easily in 64
    // bits.
    const qint64 bounded = qBound(-MaximumOffsetSeconds, seconds, MaximumOffsetSeconds);
    m_offsetMs.store(bounded * 1000, std::memory_order_relaxed);
}

Clock::OffsetSetting Clock::parseOffset(const std::optional<QByteArray>& value)
{
    OffsetSetting setting;
    if (!value) {
        return setting;
    }
    const QByteArray text = value->trimmed();
    bool ok = false;
    // Empty text, "1.5" and numbers too large for 64 bits all fail here, so a variable that is set
    // but blank counts as Invalid, not Absent.
    const qint64 seconds = text.toLongLong(&ok);
    if (!ok) {
        setting.state = OffsetSetting::State::Invalid;
        setting.error = QStringLiteral("%1 must be a whole number of seconds, not \"%2\".")
                            .arg(QLatin1String(OffsetVariable), QString::fromUtf8(value->left(40)));
        return setting;
    }
    if (seconds < -MaximumOffsetSeconds || seconds > MaximumOffsetSeconds) {
        setting.state = OffsetSetting::State::Invalid;
        setting.error = QStringLiteral("%1 may move the clock by at most %2 seconds either way, not %3.")
                            .arg(QLatin1String(OffsetVariable))
                            .arg(MaximumOffsetSeconds)
                            .arg(seconds);
        return setting;
    }
    setting.state = OffsetSetting::State::Valid;
    setting.seconds = seconds;
    return setting;
}

Clock::OffsetSetting Clock::configureFromEnvironment()
{
    static std::once_flag once;
    static OffsetSetting setting;
    // Simultaneous first callers wait here until the setting is complete. Later calls return the
    // stored setting without reading the environment again, so they do not undo an offset set in
    // between.
    std::call_once(once, [] {
        const std::optional<QByteArray> value = qEnvironmentVariableIsSet(OffsetVariable)
            ? std::optional<QByteArray>(qgetenv(OffsetVariable))
            : std::nullopt;
        setting = parseOffset(value);
        switch (setting.state) {
        case OffsetSetting::State::Absent:
            break;
        case OffsetSetting::State::Valid:
            system().setOffsetSeconds(setting.seconds);
            qWarning().noquote() << QStringLiteral(
                "[Clock] %1 is set: this node's clock runs %2 seconds off the system clock. It is meant "
                "for tests only; a node that shares a network with others must not run with it.")
                                        .arg(QLatin1String(OffsetVariable))
                                        .arg(setting.seconds);
            break;
        case OffsetSetting::State::Invalid:
            qWarning().noquote() << "[Clock]" << setting.error << "The clock follows the system clock.";
            break;
        }
    });
    return setting;
}
