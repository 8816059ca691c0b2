#pragma once

#include <QString>
#include <QStringList>

class PageAttachmentManager;

// Finds the file behind an attachment id written in page HTML: the id as written or cleaned
// of the decoration it may have picked up, in the listed pages first and then anywhere.
class AttachmentLookup
{
public:
    // Trimmed, leading slashes, query and fragment removed, percent escapes decoded.
    static QString normalizeAttachmentFileId(const QString& id);
    // The path of an existing file, or empty; foundFileId and foundPageId are written only
    // when a file is found.
    static QString resolveAttachmentPath(const PageAttachmentManager* store, const QStringList& pageIds,
        const QString& rawFileId, QString* foundFileId = nullptr, QString* foundPageId = nullptr);
};
