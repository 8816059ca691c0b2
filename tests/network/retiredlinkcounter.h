#pragma once

#include <QtGlobal>

#include <atomic>

// Counts the links the nodes of this process retire (a second link to a peer, closed after its
// grace), from their log line, while it lives. One at a time: it takes over the message handler.
class RetiredLinkCounter
{
public:
    RetiredLinkCounter();
    ~RetiredLinkCounter();
    RetiredLinkCounter(const RetiredLinkCounter&) = delete;
    RetiredLinkCounter& operator=(const RetiredLinkCounter&) = delete;

    int count() const { return s_count.load(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

    static inline std::atomic<int> s_count { 0 };
    static inline QtMessageHandler s_previous = nullptr;
};
