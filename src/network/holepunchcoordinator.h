#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

class UdpSessions;

// Drives brokered hole punching. When a dial fails, the discovery server names the target's
// public UDP endpoint (the initiator side); the target learns of the request by polling the
// server while it has no peers (the responder side). Both open a reliable-UDP session towards
// the other at once, so each side's datagrams open its own NAT's mapping, and the session layer
// takes over once it connects. Repeated requests for the same id or endpoint are ignored for
// a while, so one punch is not started twice.
class HolePunchCoordinator : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 RequestMemoryMs = 120000;
    static constexpr qint64 TargetMemoryMs = 60000;
    static constexpr int DefaultPollIntervalMs = 30000;
    // Remembered request ids and endpoints, beyond which the oldest are forgotten early.
    static constexpr int MaximumRemembered = 1024;

    struct Hooks
    {
        // The number of peers the node has; the poll runs only while it is 0.
        std::function<int()> peerCount;
        // Asks the discovery server for requests towards this node.
        std::function<void()> poll;
        // Runs once, at the first punch this node initiates.
        std::function<void()> firstPunch;
    };

    HolePunchCoordinator(UdpSessions* sessions, QObject* parent = nullptr);

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    void setPollInterval(int milliseconds);
    int pollInterval() const { return m_pollIntervalMs; }
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

    // The server accepted this node's request and names the target's endpoint.
    void onHolePunchInitiated(const QString& requestId, const QString& targetAddress, quint16 targetPort);
    // Another node asked to reach this one from its endpoint.
    void onHolePunchRequested(
        const QString& requestId, const QString& initiatorAddress, quint16 initiatorPort);
    // The outcome of a registration: the poll starts (with no peers) or stops.
    void onRegistered(bool success);
    // Starts the poll when the node has no peers (the Internet switch, the last peer gone).
    void startPollIfIdle();
    void stopPoll();
    bool isPolling() const { return m_pollTimer.isActive(); }
    // A session connected: its endpoint may be punched again, and so may every request id.
    void onSessionConnected(const QString& key);

private:
    void pollTick();
    qint64 now() const;

    UdpSessions* m_sessions;
    Hooks m_hooks;
    QTimer m_pollTimer;
    int m_pollIntervalMs = DefaultPollIntervalMs;
    QSet<QString> m_processedHolePunchRequests;
    QHash<QString, qint64> m_holePunchRequestTimes;
    QHash<QString, qint64> m_recentHolePunchTargets;
    bool m_firewallChecked = false;
    std::function<qint64()> m_clock;
};
