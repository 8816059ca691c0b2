#pragma once

#include <QHash>
#include <QString>

// How many requests each peer has had accepted in the current window. Requests that need no
// signature (a password reset is asked for by someone who lost their key) are otherwise free
// for one peer to send until every slot is taken.
class RequestQuota
{
public:
    RequestQuota(int perWindow, qint64 windowMs);

    // Counts one request from peerId and says whether it is within the quota.
    bool admit(const QString& peerId, qint64 nowMs);

private:
    struct Window
    {
        qint64 startedMs = 0;
        int count = 0;
    };
    static constexpr int MaximumPeers = 1024;

    const int m_perWindow;
    const qint64 m_windowMs;
    QHash<QString, Window> m_windows;
};
