/*
 * Saves a page's unfinished downloads as one JSON note in that page's transfer folder, and
 * collects all such notes again. save and readAll agree on the place through notePath and on the
 * JSON key names. The store key is not written into the note: readAll takes it from the folder's
 * name. A note that cannot be used is skipped, so it does not cost the others.
 */
#include "content/unfinisheddownloadnote.h"

#include "content/htmlsanitizer.h"
#include "content/jsonobjectfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// A partial file is named after its file id, which never holds "..": no download can be
// written under this name.
const QString s_noteName = QStringLiteral("..unfinished.json");

// readAll hands these entries to RemoteAttachmentInfo::listFromJson, so the key names here must
// stay the ones that function reads.
QJsonObject fileEntry(const AttachmentDownload& download)
{
    return {
        { QStringLiteral("fileId"), download.fileId },
        { QStringLiteral("fileName"), download.fileName },
        { QStringLiteral("sizeBytes"), download.totalSize },
        { QStringLiteral("sha256"), download.sha256 },
        { QStringLiteral("chunkSha256"), QJsonArray::fromStringList(download.chunkSha256) },
    };
}

} // namespace

QString UnfinishedDownloadNote::notePath(const QString& transferFolder, const QString& storeKey)
{
    return transferFolder + QLatin1Char('/') + storeKey + QLatin1Char('/') + s_noteName;
}

bool UnfinishedDownloadNote::save(
    const QString& transferFolder, const QString& storeKey, const QList<AttachmentDownload>& downloads)
{
    const QString path = notePath(transferFolder, storeKey);
    if (downloads.isEmpty()) {
        // A note that was never there counts as removed. The existence test is needed because
        // QFile::remove returns false for a missing file.
        return !QFile::exists(path) || QFile::remove(path);
    }
    // Valid only after the empty case has returned. Peer, page, owner and community are stored
    // once, from this entry, so the whole list must belong to one page fetched from one peer.
    const AttachmentDownload& first = downloads.first();
    QJsonArray files;
    for (const AttachmentDownload& download : downloads) {
        files.append(fileEntry(download));
    }
    const QJsonObject note {
        { QStringLiteral("peerId"), first.peerId },
        { QStringLiteral("pageId"), first.pageId },
        { QStringLiteral("ownerId"), first.ownerId },
        { QStringLiteral("communityId"), first.communityId },
        { QStringLiteral("files"), files },
    };
    QString error;
    if (!JsonObjectFile::write(path, note, &error)) {
        qWarning().noquote() << "[AttachmentTransfer] Cannot note the unfinished downloads of" << storeKey << ":" << error;
        return false;
    }
    return true;
}

QList<UnfinishedDownloadNote> UnfinishedDownloadNote::readAll(const QString& transferFolder)
{
    QList<UnfinishedDownloadNote> notes;
    const QDir folder(transferFolder);
    // A missing transfer folder gives an empty listing, and so an empty result.
    for (const QString& storeKey : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = notePath(transferFolder, storeKey);
        // A folder without a note is an ordinary case and is passed over without a warning.
        if (!HtmlSanitizer::isSafePathComponent(storeKey) || !QFile::exists(path)) {
            continue;
        }
        QJsonObject object;
        QString error;
        if (JsonObjectFile::read(path, &object, &error) != JsonObjectFile::ReadStatus::Ok) {
            qWarning().noquote() << "[AttachmentTransfer] Skipping the unreadable note" << path << ":" << error;
            continue;
        }
        UnfinishedDownloadNote note;
        note.storeKey = storeKey;
        // toString gives an empty string for a missing or non-string member, so the test below
        // catches both.
        note.peerId = object.value(QStringLiteral("peerId")).toString();
        note.pageId = object.value(QStringLiteral("pageId")).toString();
        note.ownerId = object.value(QStringLiteral("ownerId")).toString();
        note.communityId = object.value(QStringLiteral("communityId")).toString();
        note.files = RemoteAttachmentInfo::listFromJson(object.value(QStringLiteral("files")).toArray());
        // Peer, page and files are the least a download needs to be resumed. Owner and community
        // are not tested, so a note with either one empty is kept.
        if (note.peerId.isEmpty() || note.pageId.isEmpty() || note.files.isEmpty()) {
            qWarning().noquote() << "[AttachmentTransfer] Skipping the incomplete note" << path;
            continue;
        }
        notes.append(note);
    }
    return notes;
}
