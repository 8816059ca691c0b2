#pragma once

#include "content/attachmenttransfermanager.h"

#include <QList>
#include <QString>

// The note kept beside a page's partial downloads, so that a node that stopped half-way knows
// after its restart what it was fetching, from whom and how to check it: the peer, the page,
// its owner or community, and each unfinished file with its announced size and checksums.
class UnfinishedDownloadNote
{
public:
    QString storeKey;
    QString peerId;
    QString pageId;
    QString ownerId;
    QString communityId;
    QList<RemoteAttachmentInfo> files;

    // Writes the note of the page's downloads into its folder below the transfer folder, or
    // removes it when the list is empty. False when the note could not be written.
    static bool save(const QString& transferFolder, const QString& storeKey, const QList<AttachmentDownload>& downloads);
    // Every readable note below the transfer folder; damaged ones are skipped with a warning.
    static QList<UnfinishedDownloadNote> readAll(const QString& transferFolder);
    static QString notePath(const QString& transferFolder, const QString& storeKey);
};
