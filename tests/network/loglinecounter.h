#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

// Counts the log lines of this process that contain each of some texts (what the nodes of a
// test did, as they say it), while it lives. One at a time: it takes over the message handler.
class LogLineCounter
{
public:
    // The line a node writes when it retires a second link to a peer, closed after its grace.
    static constexpr const char* RetiredLink = "closes shortly - both ends keep the other one";
    // The line a node writes when it starts a dial.
    static constexpr const char* DialStarted = "Attempting TCP connection to";

    explicit LogLineCounter(const QStringList& texts);
    ~LogLineCounter();
    LogLineCounter(const LogLineCounter&) = delete;
    LogLineCounter& operator=(const LogLineCounter&) = delete;

    // Lines seen with the text (one of those given).
    int count(const QString& text) const;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& line);

    QStringList m_texts;
    std::vector<int> m_counts;
    mutable QMutex m_countsMutex;
    QtMessageHandler m_previous = nullptr;

    static inline LogLineCounter* s_active = nullptr;
};
