/*
 * Turns an attachment id taken from page HTML into the path of a file on disk. The id is tried as
 * written and then in its normalized form, under the given pages in their order first and then
 * across the whole store; the first path that leads to a regular file wins.
 */
#include "ui/content/attachmentlookup.h"

#include "content/pageattachmentmanager.h"

#include <QFileInfo>
#include <QUrl>

QString AttachmentLookup::normalizeAttachmentFileId(const QString& id)
{
    // Decoding comes last, so an escaped question mark or hash stays part of the id instead of
    // cutting it: "//a%3Fb.png?x=1" becomes "a?b.png".
    QString text = id.trimmed();
    while (text.startsWith(QLatin1Char('/'))) {
        text.remove(0, 1);
    }
    for (const QChar cut : { QLatin1Char('?'), QLatin1Char('#') }) {
        const qsizetype at = text.indexOf(cut);
        if (at >= 0) {
            text.truncate(at);
        }
    }
    return QUrl::fromPercentEncoding(text.toUtf8());
}

QString AttachmentLookup::resolveAttachmentPath(const PageAttachmentManager* store, const QStringList& pageIds,
    const QString& rawFileId, QString* foundFileId, QString* foundPageId)
{
    if (!store || pageIds.isEmpty() || rawFileId.isEmpty()) {
        return QString();
    }
    QStringList candidates { rawFileId };
    const QString normalized = normalizeAttachmentFileId(rawFileId);
    if (!normalized.isEmpty() && normalized != rawFileId) {
        candidates.append(normalized);
    }
    const auto found = [&](const QString& path, const QString& fileId, const QString& pageId) {
        if (foundFileId) {
            *foundFileId = fileId;
        }
        if (foundPageId) {
            *foundPageId = pageId;
        }
        return path;
    };
    for (const QString& pageId : pageIds) {
        if (pageId.isEmpty()) {
            continue;
        }
        // Both spellings are tried on one page before the next page gets its turn. A stored path
        // whose file is gone does not end the search.
        for (const QString& candidate : std::as_const(candidates)) {
            const QString path = store->getAttachmentPath(pageId, candidate);
            if (!path.isEmpty() && QFileInfo(path).isFile()) {
                return found(path, candidate, pageId);
            }
        }
    }
    for (const QString& candidate : std::as_const(candidates)) {
        const QString path = store->getAttachmentPathAnyPage(candidate);
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            return found(path, candidate, store->findAttachmentPageId(candidate));
        }
    }
    return QString();
}
