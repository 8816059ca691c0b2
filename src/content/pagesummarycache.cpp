/*
 * Answers page summaries from memory while a file's stamp is unchanged, and otherwise reads and
 * parses the file. summaryOf notes the generation, stamps the file, looks for a matching entry,
 * and stores a fresh result only if no forget came in between. The mutex covers just the map and
 * the counter, not the disk work, so one slow read does not hold up other threads.
 */
#include "content/pagesummarycache.h"

#include "content/editmetadatacomment.h"
#include "content/jsonobjectfile.h"

#include <QJsonObject>
#include <QMutexLocker>

namespace {

QString textOf(const QJsonObject& page, const char* key)
{
    const QJsonValue value = page.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

std::optional<PageSummaryCache::Summary> PageSummaryCache::summaryOf(const QString& path)
{
    // Must be taken before the stamp and the read. If it is 7 here and a writer's forget makes it
    // 8 meanwhile, the summary is still returned but not stored.
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_entriesMutex);
        generation = m_generation;
    }
    // Stamped before the read: a file replaced meanwhile carries another stamp next time and
    // is read again, so what is kept is never older than its stamp.
    const FileStamp stamp = FileStamp::of(path);
    if (!stamp.isFile) {
        forget(path);
        return std::nullopt;
    }
    {
        QMutexLocker lock(&m_entriesMutex);
        const auto found = m_entries.constFind(path);
        if (found != m_entries.constEnd() && found->stamp == stamp) {
            return found->summary;
        }
    }
    QJsonObject page;
    if (JsonObjectFile::read(path, &page) != JsonObjectFile::ReadStatus::Ok) {
        // forget locks the same non-recursive mutex, so it may only be called where no lock is
        // held; the braces above end theirs in time.
        forget(path);
        return std::nullopt;
    }
    const QString content = textOf(page, "content");
    const EditMetadataComment::Span meta = EditMetadataComment::find(content);
    const Summary summary { textOf(page, "name"), textOf(page, "lastModified"), textOf(page, "createdBy"),
        meta.found() ? content.mid(meta.start, meta.length) : QString() };
    QMutexLocker lock(&m_entriesMutex);
    if (generation == m_generation) {
        // Clearing before the insert keeps the map at MaximumEntries or fewer.
        if (m_entries.size() >= MaximumEntries) {
            m_entries.clear();
        }
        m_entries.insert(path, Entry { stamp, summary });
    }
    return summary;
}

void PageSummaryCache::forget(const QString& path)
{
    QMutexLocker lock(&m_entriesMutex);
    // Counted even if the path has no entry, since another thread may be reading that file right
    // now.
    ++m_generation;
    m_entries.remove(path);
}

void PageSummaryCache::forgetUnder(const QString& folder)
{
    // The closing slash keeps "/s/u1" from also matching "/s/u10/pages/a.json".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QMutexLocker lock(&m_entriesMutex);
    ++m_generation;
    m_entries.removeIf([&prefix](const QHash<QString, Entry>::iterator& entry) { return entry.key().startsWith(prefix); });
}
