#pragma once

#include <QHash>
#include <QSet>
#include <QString>

// Keeps this node from repeating an announcement to everyone more than once per window. Only
// announcement types are held back: ledger, identity, community, governance and transfer
// messages carry data that must arrive and are never dropped here.
class GossipThrottle
{
public:
    static constexpr qint64 RepeatWindowMs = 3000;

    GossipThrottle();

    bool isThrottled(const QString& type) const { return m_throttledTypes.contains(type); }
    // True when a message of this type may go out at now (and records it); false when one went
    // out less than the window before.
    bool admit(const QString& type, qint64 now);
    // Milliseconds since the last admitted message of the type; -1 when none was.
    qint64 sinceLast(const QString& type, qint64 now) const;

private:
    QSet<QString> m_throttledTypes;
    QHash<QString, qint64> m_lastSent;
};
