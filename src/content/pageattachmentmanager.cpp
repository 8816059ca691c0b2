/*
 * Keeps the files attached to pages on disk, one folder per page, with a JSON list beside the
 * copies that gives each file id its stored name and digests. m_metadataCache holds these lists in
 * memory; loadCacheForPage() fills it on first use, and changes are made there before the list is
 * written out. A new copy is put in place before the list names it, and a removal writes the
 * shorter list before it deletes the copy, so a stop in between leaves a file without an entry and
 * not an entry without a file. Background removals wait in m_removals until the write queue
 * reports on their list.
 */
#include "content/pageattachmentmanager.h"

#include "content/attachmentdigest.h"
#include "content/htmlsanitizer.h"
#include "content/jsonobjectfile.h"
#include "content/pagewritequeue.h"
#include "core/loggingutils.h"

#include <QColor>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QPainter>
#include <QPolygon>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>
#include <optional>

namespace {

const QString s_metadataFileName = QStringLiteral("attachments.json");
// A fresh id is drawn again when taken; more collisions than this in a row means trouble.
constexpr int s_fileIdAttempts = 16;
// Copies go block by block, so memory use stays near 1 MiB however large the file is.
constexpr qint64 s_copyBlockSize = 1024 * 1024;

// Ids become folder and file names here, and one like "../x" would lead out of the store. kind is
// only the word used in the warning.
bool isSafeId(const QString& id, const char* kind)
{
    if (HtmlSanitizer::isSafePathComponent(id)) {
        return true;
    }
    qWarning().noquote() << QStringLiteral("[PageAttachmentManager] Refusing unsafe %1: \"%2\"")
                                .arg(QLatin1String(kind), loggableText(id, 40));
    return false;
}

// Copies a file into place whole or not at all; refuses to replace an existing file when
// asked to. QSaveFile flushes the copy before its rename; the rename itself reaches the disk
// with the attachment list, which is written into the same folder after it and flushes it.
bool copyAtomically(const QString& source, const QString& destination, bool replace, QString* errorText)
{
    // QSaveFile replaces whatever has the destination's name when it commits, so an existing file
    // has to be noticed before that.
    if (!replace && QFileInfo::exists(destination)) {
        *errorText = QStringLiteral("the destination exists");
        return false;
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *errorText = in.errorString();
        return false;
    }
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly)) {
        *errorText = out.errorString();
        return false;
    }
    while (!in.atEnd()) {
        const QByteArray block = in.read(s_copyBlockSize);
        // An empty block is a failure only when an error is set; otherwise nothing is written and
        // the loop asks atEnd() again.
        if (block.isEmpty() && in.error() != QFileDevice::NoError) {
            *errorText = in.errorString();
            // The data so far went to QSaveFile's temporary file, so an older file at the
            // destination stays as it was.
            out.cancelWriting();
            return false;
        }
        if (out.write(block) != block.size()) {
            *errorText = out.errorString();
            out.cancelWriting();
            return false;
        }
    }
    // The destination changes only here. Buffered data that cannot be flushed shows up as a failed
    // commit, so the result has to be checked even when every write() succeeded.
    if (!out.commit()) {
        *errorText = out.errorString();
        return false;
    }
    return true;
}

// Records the stored copy's digests, so that peers fetching it can check every chunk.
bool addDigests(const QString& path, QJsonObject* entry)
{
    QString fileSha256;
    QJsonArray chunkSha256;
    // The digests are collected in locals and inserted together, so a failure leaves entry
    // unchanged.
    if (!AttachmentDigest::computeFile(path, &fileSha256, &chunkSha256)) {
        qWarning() << "[PageAttachmentManager] Cannot read back" << path << "to record its checksums";
        return false;
    }
    entry->insert(QStringLiteral("sha256"), fileSha256);
    entry->insert(QStringLiteral("chunkSha256"), chunkSha256);
    return true;
}

} // namespace

// The write queue is a child object and goes with this one. Its report is passed on without the
// path it carries, so finishRemoval() relies on reports arriving in the order of the enqueue()
// calls.
PageAttachmentManager::PageAttachmentManager(QObject* parent)
    : QObject(parent)
    , m_listWrites(new PageWriteQueue(this))
{
    // Only lists queued by a removal report here; those written at once return their outcome.
    connect(m_listWrites, &PageWriteQueue::written, this,
        [this](const QString&, bool ok, const QString& errorText) { finishRemoval(ok, errorText); });
}

PageAttachmentManager::~PageAttachmentManager() = default;

void PageAttachmentManager::setDataDirectory(const QString& directory)
{
    // The cache is keyed by page id alone and is not emptied here, so the directory has to be set
    // before the first page is used.
    m_dataDirectory = directory;
    qDebug() << "[PageAttachmentManager] Data directory:" << directory;
}

QString PageAttachmentManager::dataDirectory() const
{
    return m_dataDirectory;
}

QString PageAttachmentManager::storedFileName(const QString& fileId, const QString& sourceFileName)
{
    static const QRegularExpression allowedExtension(QStringLiteral("^[A-Za-z0-9]{1,10}$"));
    // suffix() is the part after the last dot. For the id a1, "report.tar.gz" gives "a1.gz", while
    // "notes" and "prog.c++" both give plain "a1".
    const QString extension = QFileInfo(sourceFileName).suffix();
    if (allowedExtension.match(extension).hasMatch()) {
        return fileId + QLatin1Char('.') + extension;
    }
    return fileId;
}

QString PageAttachmentManager::attachmentDirForPage(const QString& pageId) const
{
    // Joins the parts without looking at them; pageId must have passed the path component check
    // before the result is used on disk.
    return m_dataDirectory + QStringLiteral("/attachments/") + pageId;
}

QString PageAttachmentManager::metadataFileForPage(const QString& pageId) const
{
    return attachmentDirForPage(pageId) + QLatin1Char('/') + s_metadataFileName;
}

// Null means an unsafe page id and nothing else: a page without a list file gets an empty list,
// which is cached too. The pointer leads into m_metadataCache, so it must not be held across a
// call that adds or drops pages there.
PageAttachmentManager::PageMetadata* PageAttachmentManager::loadCacheForPage(const QString& pageId) const
{
    if (!isSafeId(pageId, "page id")) {
        return nullptr;
    }
    auto cached = m_metadataCache.find(pageId);
    if (cached != m_metadataCache.end()) {
        return &cached.value();
    }
    PageMetadata metadata;
    QFile file(metadataFileForPage(pageId));
    if (file.open(QIODevice::ReadOnly) && file.size() <= JsonObjectFile::MaximumFileSize) {
        const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).array();
        for (const QJsonValue& element : entries) {
            // An element that is not an object turns into an empty one, whose empty file id then
            // fails the check below.
            const QJsonObject entry = element.toObject();
            const QString fileId = entry.value(QStringLiteral("fileId")).toString();
            // Only entries that name their copy the way this store does are kept.
            if (HtmlSanitizer::isSafePathComponent(fileId)
                && HtmlSanitizer::isSafePathComponent(entry.value(QStringLiteral("destFile")).toString())) {
                // Of two entries with the same id the later one wins.
                metadata.insert(fileId, entry);
            }
        }
    }
    return &m_metadataCache.insert(pageId, metadata).value();
}

QByteArray PageAttachmentManager::listBytes(const QString& pageId) const
{
    QJsonArray entries;
    for (const QJsonObject& entry : m_metadataCache.value(pageId)) {
        entries.append(entry);
    }
    return QJsonDocument(entries).toJson(QJsonDocument::Compact);
}

bool PageAttachmentManager::saveCacheForPage(const QString& pageId)
{
    // listBytes() gives an empty array for a page that is not cached, and writing that would wipe
    // the page's list on disk.
    if (!m_metadataCache.contains(pageId)) {
        return false;
    }
    QString errorText;
    // The outcome comes back from the call itself, unlike that of enqueue() in
    // removeAttachmentInBackground(), which arrives in finishRemoval().
    if (!m_listWrites->write(metadataFileForPage(pageId), listBytes(pageId), &errorText)) {
        qWarning() << "[PageAttachmentManager] Cannot write the attachment list of page" << pageId
                   << errorText;
        return false;
    }
    return true;
}

QString PageAttachmentManager::newFileId(const PageMetadata& existing) const
{
    for (int attempt = 0; attempt < s_fileIdAttempts; ++attempt) {
        // The number is padded to six digits: time 1700000000000 and draw 42 give
        // "att_1700000000000_000042". Only ids of the same page are compared.
        const QString id = QStringLiteral("att_%1_%2")
                               .arg(QDateTime::currentMSecsSinceEpoch())
                               .arg(QRandomGenerator::global()->bounded(999999), 6, 10, QLatin1Char('0'));
        if (!existing.contains(id)) {
            return id;
        }
    }
    // An empty id tells addAttachment() to give up before anything is copied.
    return QString();
}

QString PageAttachmentManager::addAttachment(const QString& pageId, const QString& sourcePath)
{
    const QFileInfo source(sourcePath);
    if (!source.exists() || !source.isFile()) {
        qWarning() << "[PageAttachmentManager] Source file does not exist:" << sourcePath;
        return QString();
    }
    PageMetadata* metadata = loadCacheForPage(pageId);
    // An unsafe page id and a failed draw both end as an empty id, so one test covers the two.
    const QString fileId = metadata ? newFileId(*metadata) : QString();
    if (fileId.isEmpty()) {
        return QString();
    }
    const QString destFile = storedFileName(fileId, source.fileName());
    const QString destination = attachmentDirForPage(pageId) + QLatin1Char('/') + destFile;
    QString errorText;
    // errorText is filled only by the copy; when the folder cannot be made, the warning ends
    // without a reason.
    if (!QDir().mkpath(attachmentDirForPage(pageId))
        || !copyAtomically(sourcePath, destination, false, &errorText)) {
        qWarning() << "[PageAttachmentManager] Failed to copy" << sourcePath << "to" << destination
                   << errorText;
        return QString();
    }
    // The type is taken from the stored copy, so an extension that storedFileName() left out has
    // no influence on it.
    const QString mimeType = QMimeDatabase().mimeTypeForFile(destination).name();
    QJsonObject entry {
        { QStringLiteral("fileId"), fileId },
        { QStringLiteral("fileName"), source.fileName() },
        { QStringLiteral("destFile"), destFile },
        { QStringLiteral("mimeType"), mimeType },
        { QStringLiteral("sizeBytes"), source.size() },
        { QStringLiteral("type"),
            mimeType.startsWith(QLatin1String("video/")) ? QStringLiteral("video") : QStringLiteral("file") },
        { QStringLiteral("addedAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) },
    };
    // No list names the copy yet, so it is deleted on failure; otherwise it would stay behind with
    // nothing leading to it.
    if (!addDigests(destination, &entry)) {
        QFile::remove(destination);
        return QString();
    }
    // saveCacheForPage() writes what the cache holds, so the entry must go in first and come out
    // again when the write fails.
    metadata->insert(fileId, entry);
    if (!saveCacheForPage(pageId)) {
        metadata->remove(fileId);
        QFile::remove(destination);
        return QString();
    }
    qDebug() << "[PageAttachmentManager] Added attachment" << fileId << "for page" << pageId << "("
             << source.fileName() << ")";
    // Sent after the list is written, so a receiver can already look the attachment up.
    Q_EMIT attachmentAdded(pageId, fileId);
    return fileId;
}

bool PageAttachmentManager::importAttachment(
    const QString& pageId, const QString& fileId, const QString& sourcePath, const QJsonObject& metadata)
{
    // Digests in the given metadata are replaced by ones computed from the stored copy, and the
    // source file stays where it is.
    return importFile(pageId, fileId, sourcePath, metadata, false);
}

bool PageAttachmentManager::importVerifiedAttachment(
    const QString& pageId, const QString& fileId, const QString& sourcePath, const QJsonObject& metadata)
{
    // The caller vouches that the digests in metadata belong to the source: they are stored
    // without being compared, and the source file may be moved away instead of copied.
    return importFile(pageId, fileId, sourcePath, metadata, true);
}

bool PageAttachmentManager::importFile(const QString& pageId, const QString& fileId, const QString& sourcePath,
    const QJsonObject& metadata, bool verified)
{
    const QFileInfo source(sourcePath);
    if (!source.exists() || !source.isFile()) {
        qWarning() << "[PageAttachmentManager] importAttachment: source missing" << sourcePath;
        return false;
    }
    PageMetadata* pageMetadata = loadCacheForPage(pageId);
    if (!pageMetadata || !isSafeId(fileId, "file id")) {
        return false;
    }
    const QString destFile = storedFileName(fileId, source.fileName());
    const QString destination = attachmentDirForPage(pageId) + QLatin1Char('/') + destFile;
    // Both digests must be there with the right JSON type. If one is missing, a verified import is
    // handled like a plain one: copied, then digested.
    const bool digestsGiven = verified && metadata.value(QStringLiteral("sha256")).isString()
        && metadata.value(QStringLiteral("chunkSha256")).isArray();
    QString errorText;
    if (!QDir().mkpath(attachmentDirForPage(pageId))) {
        qWarning() << "[PageAttachmentManager] importAttachment: cannot make the folder for" << destination;
        return false;
    }
    // A rename replaces the destination in one step; across file systems the copy does.
    const bool moved = digestsGiven && std::rename(QFile::encodeName(sourcePath).constData(),
                                           QFile::encodeName(destination).constData())
            == 0;
    // Only a successful rename uses up the source; after a copy it is still there.
    if (!moved && !copyAtomically(sourcePath, destination, true, &errorText)) {
        qWarning() << "[PageAttachmentManager] importAttachment: copy failed" << sourcePath << "->"
                   << destination << errorText;
        return false;
    }
    // A copy of the old entry, taken before the insert below overwrites it: it undoes the change
    // if the list cannot be written, and it names the old file to delete if it can.
    const std::optional<QJsonObject> previous = pageMetadata->contains(fileId)
        ? std::optional<QJsonObject>(pageMetadata->value(fileId))
        : std::nullopt;
    // The other fields are kept as the caller gave them, but the id and the stored name are always
    // set here, so the entry matches the file on disk whatever the metadata said.
    QJsonObject entry = metadata;
    entry.insert(QStringLiteral("fileId"), fileId);
    entry.insert(QStringLiteral("destFile"), destFile);
    if (!digestsGiven && !addDigests(destination, &entry)) {
        // If the old entry names this same file, deleting it would leave that entry without a
        // copy. With a1.png listed and a1.jpg just stored, a1.jpg is not listed and goes.
        if (!previous || previous->value(QStringLiteral("destFile")).toString() != destFile) {
            QFile::remove(destination);
        }
        return false;
    }
    pageMetadata->insert(fileId, entry);
    if (!saveCacheForPage(pageId)) {
        // Puts the cached list back to what it was before the import.
        if (previous) {
            pageMetadata->insert(fileId, *previous);
        } else {
            pageMetadata->remove(fileId);
        }
        return false;
    }
    // An older copy under another extension is no longer listed.
    if (previous) {
        const QString oldFile = previous->value(QStringLiteral("destFile")).toString();
        // When a1.jpg replaces a1.png, a1.png is deleted, and only now that the written list no
        // longer names it. With equal names the file is the copy just stored and must stay.
        if (oldFile != destFile) {
            QFile::remove(attachmentDirForPage(pageId) + QLatin1Char('/') + oldFile);
        }
    }
    qDebug() << "[PageAttachmentManager] Imported attachment" << fileId << "for page" << pageId;
    Q_EMIT attachmentAdded(pageId, fileId);
    return true;
}

bool PageAttachmentManager::removeAttachment(const QString& pageId, const QString& fileId)
{
    PageMetadata* metadata = loadCacheForPage(pageId);
    if (!metadata || !metadata->contains(fileId)) {
        return false;
    }
    // Taken out first because the list is written from the cache; the entry is kept for undoing
    // that and for the file name.
    const QJsonObject entry = metadata->take(fileId);
    if (!saveCacheForPage(pageId)) {
        metadata->insert(fileId, entry);
        return false;
    }
    // The list no longer names the copy, so the result does not depend on whether this delete
    // succeeds.
    QFile::remove(
        attachmentDirForPage(pageId) + QLatin1Char('/') + entry.value(QStringLiteral("destFile")).toString());
    qDebug() << "[PageAttachmentManager] Removed attachment" << fileId << "from page" << pageId;
    Q_EMIT attachmentRemoved(pageId, fileId);
    return true;
}

// True means the removal was accepted, not that it is done: attachmentRemoved or
// attachmentNotRemoved tells the outcome. The attachment is gone from the cached list at once,
// while its copy stays on disk until the list is written.
bool PageAttachmentManager::removeAttachmentInBackground(const QString& pageId, const QString& fileId)
{
    PageMetadata* metadata = loadCacheForPage(pageId);
    if (!metadata || !metadata->contains(fileId)) {
        return false;
    }
    // Queued before the list is handed over, so the removal is already there when the report
    // comes. Each removal must go with exactly one enqueue() below, as finishRemoval() takes one
    // per report.
    m_removals.enqueue({ pageId, fileId, metadata->take(fileId) });
    m_listWrites->enqueue(metadataFileForPage(pageId), listBytes(pageId));
    return true;
}

void PageAttachmentManager::finishRemoval(bool ok, const QString& errorText)
{
    if (m_removals.isEmpty()) {
        return;
    }
    // The oldest removal belongs to this report, since both queues are filled together and in the
    // same order.
    const PendingRemoval removal = m_removals.dequeue();
    const QString destFile = removal.entry.value(QStringLiteral("destFile")).toString();
    const auto cached = m_metadataCache.find(removal.pageId);
    // An import may have stored the id again meanwhile; its copy and entry stay.
    const bool storedAgain = cached != m_metadataCache.end() && cached->contains(removal.fileId);
    if (!ok) {
        qWarning() << "[PageAttachmentManager] Cannot write the attachment list of page" << removal.pageId
                   << errorText << "- attachment" << removal.fileId << "kept";
        // The copy is still there; the page lists it again, and the next list written has it.
        if (cached != m_metadataCache.end() && !storedAgain) {
            cached->insert(removal.fileId, removal.entry);
        }
        Q_EMIT attachmentNotRemoved(removal.pageId, removal.fileId, errorText);
        return;
    }
    // If the id was stored again as a1.png, the file of that name is now the import's and stays;
    // if it came back as a1.jpg, the old a1.png is no longer listed and goes. cached is read only
    // when storedAgain is true, which implies it is valid.
    if (!storedAgain
        || cached->value(removal.fileId).value(QStringLiteral("destFile")).toString() != destFile) {
        QFile::remove(attachmentDirForPage(removal.pageId) + QLatin1Char('/') + destFile);
    }
    qDebug() << "[PageAttachmentManager] Removed attachment" << removal.fileId << "from page"
             << removal.pageId;
    Q_EMIT attachmentRemoved(removal.pageId, removal.fileId);
}

bool PageAttachmentManager::removeAllAttachments(const QString& pageId)
{
    // With an empty data directory the path would begin at "/attachments" in the root of the file
    // system.
    if (!isSafeId(pageId, "page id") || m_dataDirectory.isEmpty()) {
        return false;
    }
    // A list still on its way would put the folder back.
    m_listWrites->waitForDone();
    // Dropped whether or not the folder is then removed; the next use of the page reads its list
    // from disk.
    m_metadataCache.remove(pageId);
    const QFileInfo folder(attachmentDirForPage(pageId));
    // exists() follows links and is false for a broken one, so the link test sends that case on to
    // the refusal below. A page with no folder counts as removed.
    if (!folder.exists() && !folder.isSymLink()) {
        return true;
    }
    const QString canonicalParent
        = QFileInfo(m_dataDirectory + QStringLiteral("/attachments")).canonicalFilePath();
    // Everything below the folder is about to be deleted, so its real location is compared with
    // that of the store. For a store at /d/attachments, page p1 must resolve to /d/attachments/p1,
    // whose parent is the store itself. canonicalFilePath() is empty for a missing path, hence the
    // separate test.
    if (folder.isSymLink() || !folder.isDir() || canonicalParent.isEmpty()
        || QFileInfo(folder.canonicalFilePath()).absolutePath() != canonicalParent) {
        qWarning() << "[PageAttachmentManager] Not removing" << folder.filePath()
                   << ": it is not a folder directly inside the attachment store";
        return false;
    }
    QDir(folder.canonicalFilePath()).removeRecursively();
    qDebug() << "[PageAttachmentManager] Removed all attachments for page" << pageId;
    // The answer comes from looking at the disk again, not from what the recursive delete
    // returned.
    return !QFileInfo::exists(folder.canonicalFilePath());
}

QJsonArray PageAttachmentManager::getAttachments(const QString& pageId) const
{
    QJsonArray entries;
    // An unsafe page id gives an empty array, just like a page without attachments.
    if (const PageMetadata* metadata = loadCacheForPage(pageId)) {
        for (const QJsonObject& entry : *metadata) {
            entries.append(entry);
        }
    }
    return entries;
}

QJsonObject PageAttachmentManager::getAttachmentInfo(const QString& pageId, const QString& fileId) const
{
    const PageMetadata* metadata = loadCacheForPage(pageId);
    // An unknown file id also gives an empty object.
    return metadata ? metadata->value(fileId) : QJsonObject();
}

// The path comes from the list alone and says nothing about the file being there;
// attachmentExists() adds that test.
QString PageAttachmentManager::getAttachmentPath(const QString& pageId, const QString& fileId) const
{
    const PageMetadata* metadata = loadCacheForPage(pageId);
    if (!metadata || !metadata->contains(fileId)) {
        return QString();
    }
    return attachmentDirForPage(pageId) + QLatin1Char('/')
        + metadata->value(fileId).value(QStringLiteral("destFile")).toString();
}

bool PageAttachmentManager::attachmentExists(const QString& pageId, const QString& fileId) const
{
    const QString path = getAttachmentPath(pageId, fileId);
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// Goes through the page folders one by one, loading and caching the list of each page it tries, so
// the first search costs a file read per page. If several pages hold the id, the first in QDir's
// order by name is returned.
QString PageAttachmentManager::findAttachmentPageId(const QString& fileId) const
{
    if (fileId.isEmpty() || m_dataDirectory.isEmpty()) {
        return QString();
    }
    const QDir folder(m_dataDirectory + QStringLiteral("/attachments"));
    if (!folder.exists()) {
        return QString();
    }
    const QStringList pages = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& pageId : pages) {
        // Checked here first because loadCacheForPage() would log a warning for each folder whose
        // name is not a valid page id.
        if (HtmlSanitizer::isSafePathComponent(pageId) && attachmentExists(pageId, fileId)) {
            return pageId;
        }
    }
    return QString();
}

QString PageAttachmentManager::getAttachmentPathAnyPage(const QString& fileId) const
{
    const QString pageId = findAttachmentPageId(fileId);
    return pageId.isEmpty() ? QString() : getAttachmentPath(pageId, fileId);
}

void PageAttachmentManager::writeAttachmentsToPage(QJsonObject& page, const QJsonArray& attachments)
{
    page.insert(QStringLiteral("attachments"), attachments);
}

QJsonArray PageAttachmentManager::readAttachmentsFromPage(const QJsonObject& page)
{
    // A page without the field, or with something other than an array in it, gives an empty array.
    return page.value(QStringLiteral("attachments")).toArray();
}

QImage PageAttachmentManager::generateVideoThumbnail(const QString& fileName, int width, int height)
{
    // An image with a side of 0 would be null and could not be painted on, so each side is at
    // least 1.
    QImage image(qMax(width, 1), qMax(height, 1), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(30, 30, 30));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    painter.setPen(Qt::NoPen);
    // Black at 120 of 255 darkens the grey ground from 30 to about 16 in each channel.
    painter.setBrush(QColor(0, 0, 0, 120));
    painter.drawRect(0, 0, width, height);

    const int centreX = width / 2;
    const int centreY = height / 2;
    // The disc scales with the shorter side: 160 by 90 gives a radius of 18, centred at 80, 45.
    const int radius = qMin(width, height) / 5;
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.drawEllipse(centreX - radius, centreY - radius, 2 * radius, 2 * radius);

    // A third of side lies left of the centre and two thirds right, which puts the triangle's
    // centre of gravity on the disc's centre. With radius 18, side is 12: the corners are 76,39
    // and 76,51, the tip is 88,45, and the mean x is 80.
    const int side = (2 * radius) / 3;
    const QPolygon play({ QPoint(centreX - side / 3, centreY - side / 2),
        QPoint(centreX - side / 3, centreY + side / 2), QPoint(centreX + (2 * side) / 3, centreY) });
    painter.setBrush(QColor(30, 30, 30));
    painter.drawPolygon(play, Qt::OddEvenFill);

    painter.setPen(Qt::white);
    const QFont nameFont(QStringLiteral("Arial"), 10);
    painter.setFont(nameFont);
    // Leaves 4 pixels free on the left and right, like the rectangle below. Cutting in the middle
    // keeps the start of the name and its extension readable.
    const QString shownName = QFontMetrics(nameFont).elidedText(fileName, Qt::ElideMiddle, width - 8);
    painter.drawText(QRect(4, height - 28, width - 8, 24), Qt::AlignCenter, shownName);

    QFont badgeFont(QStringLiteral("Arial"), 8);
    badgeFont.setWeight(QFont::Bold);
    painter.setFont(badgeFont);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(231, 76, 60, 200));
    // The badge has a fixed size and place and does not scale with the picture.
    painter.drawRoundedRect(QRect(6, 6, 50, 18), 4, 4);
    painter.setPen(Qt::white);
    painter.drawText(QRect(6, 6, 50, 18), Qt::AlignCenter, QStringLiteral("VIDEO"));
    // The return value is made before the local painter is destroyed, so painting has to be ended
    // by hand first.
    painter.end();
    return image;
}
