#pragma once

#include "platform/filestamp.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

// The few fields of a page file that lists need (its name, times, authors and edit metadata),
// kept per file
// so that answering a peer's page list does not read and parse every page each time. An
// entry holds while the file's size and nanosecond modification time are those it was read
// with; the page writers also drop it, since two writes within one clock tick can leave both
// unchanged. Safe to use from any thread.
class PageSummaryCache
{
public:
    struct Summary
    {
        QString name; // empty when the page has none
        QString lastModified;
        QString createdBy;
        // The edit metadata comment of a community page's content; empty when it has none.
        QString editMetadata;
    };

    // Files kept at most; beyond this the cache starts afresh.
    static constexpr int MaximumEntries = 20000;

    // The summary of the page file at path; nullopt when it is missing or not a readable JSON
    // object.
    std::optional<Summary> summaryOf(const QString& path);
    // After path was written or removed.
    void forget(const QString& path);
    // After a whole folder went.
    void forgetUnder(const QString& folder);

private:
    struct Entry
    {
        FileStamp stamp;
        Summary summary;
    };

    QMutex m_entriesMutex; // guards m_entries and m_generation
    QHash<QString, Entry> m_entries;
    // Counts every forget: a summary read while a writer replaced its file is not kept.
    quint64 m_generation = 0;
};
