#pragma once

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QQueue>
#include <QString>

class PageWriteQueue;

// Every file attached to a page: a copy of each in a folder of its own per page,
// <data directory>/attachments/<page id>/, and beside the copies "attachments.json", the
// compact JSON array of their metadata {"fileId", "fileName", "destFile", "mimeType",
// "sizeBytes", "type", "addedAt", "sha256", "chunkSha256"} in file-id order, the last two
// the SHA-256 of the stored copy and of each of its 262144-byte chunks. Page HTML names an attachment by its
// file id; whoever shows the page asks this store for the file.
//
// Page ids and file ids come from other nodes too, so each must be one safe path
// component, and a stored copy is always named by its file id and an allow-listed
// extension, never by a name a peer chose. Copies and the metadata file are written whole
// and atomically.
class PageAttachmentManager : public QObject
{
    Q_OBJECT

public:
    explicit PageAttachmentManager(QObject* parent = nullptr);
    ~PageAttachmentManager() override;

    void setDataDirectory(const QString& directory);
    QString dataDirectory() const;

    // Copies the file into the page's folder under a new id ("att_<ms>_<6 digits>"); the
    // new id, or empty when the source is no regular file or anything could not be written.
    QString addAttachment(const QString& pageId, const QString& sourcePath);
    // Stores a downloaded file under the id it was announced with, replacing an older copy
    // of that id. The caller's metadata is kept except "fileId" and "destFile".
    bool importAttachment(
        const QString& pageId, const QString& fileId, const QString& sourcePath, const QJsonObject& metadata);
    // The same for a file already checked against the "sha256" and "chunkSha256" of the
    // metadata, which are recorded as given: the file is moved into the store (copied only
    // across file systems) and not read again.
    bool importVerifiedAttachment(
        const QString& pageId, const QString& fileId, const QString& sourcePath, const QJsonObject& metadata);
    bool removeAttachment(const QString& pageId, const QString& fileId);
    // The same without waiting for the disk, for the editor the user works in: false when
    // there is no such attachment; otherwise the list leaves the store at once and, once the
    // list without it is durable, the copy goes and attachmentRemoved() follows, or
    // attachmentNotRemoved() when the list could not be written (the attachment is kept).
    bool removeAttachmentInBackground(const QString& pageId, const QString& fileId);
    // Removes the page's folder with everything in it; false when something stayed.
    bool removeAllAttachments(const QString& pageId);

    QJsonArray getAttachments(const QString& pageId) const;
    QJsonObject getAttachmentInfo(const QString& pageId, const QString& fileId) const;
    // Where the stored copy is (whether or not it still exists); empty for an unknown id.
    QString getAttachmentPath(const QString& pageId, const QString& fileId) const;
    bool attachmentExists(const QString& pageId, const QString& fileId) const;
    QString findAttachmentPageId(const QString& fileId) const;
    QString getAttachmentPathAnyPage(const QString& fileId) const;

    static void writeAttachmentsToPage(QJsonObject& page, const QJsonArray& attachments);
    static QJsonArray readAttachmentsFromPage(const QJsonObject& page);
    // The placeholder picture that stands for a video in editors: a dark frame with a play
    // symbol, the file name and a "VIDEO" badge. Needs a GUI application object.
    static QImage generateVideoThumbnail(const QString& fileName, int width, int height);

    // "<file id>.<extension>" when the extension is 1 to 10 ASCII letters or digits, else
    // the bare file id.
    static QString storedFileName(const QString& fileId, const QString& sourceFileName);

    // The queue the attachment lists are written through (for tests that make its steps fail).
    PageWriteQueue* listWrites() const { return m_listWrites; }

Q_SIGNALS:
    void attachmentAdded(const QString& pageId, const QString& fileId);
    void attachmentRemoved(const QString& pageId, const QString& fileId);
    void attachmentNotRemoved(const QString& pageId, const QString& fileId, const QString& errorText);

private:
    bool importFile(const QString& pageId, const QString& fileId, const QString& sourcePath,
        const QJsonObject& metadata, bool verified);
    using PageMetadata = QMap<QString, QJsonObject>; // file id -> metadata

    QString attachmentDirForPage(const QString& pageId) const;
    QString metadataFileForPage(const QString& pageId) const;
    // The page's entry of the cache, read from disk on first use; null for a refused id.
    PageMetadata* loadCacheForPage(const QString& pageId) const;
    bool saveCacheForPage(const QString& pageId);
    // The page's list as its file holds it.
    QByteArray listBytes(const QString& pageId) const;
    // A removal in the background has its list written (or not).
    void finishRemoval(bool ok, const QString& errorText);
    QString newFileId(const PageMetadata& existing) const;

    // A removal whose list is on its way to the disk.
    struct PendingRemoval
    {
        QString pageId;
        QString fileId;
        QJsonObject entry;
    };

    QString m_dataDirectory;
    mutable QMap<QString, PageMetadata> m_metadataCache;
    // Every list is written through here, one after another in the order they were made, so a
    // list written at once never overtakes one still on its way.
    PageWriteQueue* m_listWrites = nullptr;
    // In the order their lists were queued, which is the order their writes end in.
    QQueue<PendingRemoval> m_removals;
};
