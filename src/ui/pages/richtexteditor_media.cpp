/*
 * Puts pictures and video placeholders into the editor's document, finds, resizes and removes them
 * there, and converts pictures between file paths and base64 data in HTML. Both kinds are image
 * characters: a picture's name is a file path and it is tracked by an id property, while a video's
 * name is a private URL holding its attachment id. Picture bytes are checked by decoding them
 * before they are copied, embedded or extracted. Editing commands first test whether the page is
 * editable, and the video commands also rely on the attachment manager and page id.
 */
#include "content/pageattachmentmanager.h"
#include "ui/pages/checkboxtextedit.h"
#include "ui/pages/pageprompts.h"
#include "ui/pages/richtexteditor.h"

#include <QBuffer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <atomic>

namespace {

// Prefix of the image name that marks a video; the rest of the name is the attachment id. The
// pattern in restoreVideoThumbnails spells the same prefix out, so the two must change together.
const QString s_videoScheme = QStringLiteral("zirova-video://");
const QString s_videoType = QStringLiteral("zirova-video");

// Whether the character at the cursor (the one before it, or the first of a non-empty block
// when the cursor is at its start) is an image; its format goes to *image.
bool imageAt(const QTextCursor& cursor, QTextImageFormat* image = nullptr)
{
    const QTextCharFormat format = cursor.charFormat();
    if (!format.isImageFormat()) {
        return false;
    }
    if (image) {
        *image = format.toImageFormat();
    }
    return true;
}

// The MIME name and Qt reader format of an allowed image kind; empty when not allowed.
QString mimeForImageFormat(const QByteArray& format)
{
    // Lower-casing lets "PNG" and "png" match alike. The names returned below use only lower-case
    // letters after "image/", which the pattern in setHtmlWithEmbeddedImages needs to recognise
    // the data again.
    const QByteArray lower = format.toLower();
    if (lower == "png") {
        return QStringLiteral("image/png");
    }
    if (lower == "jpg" || lower == "jpeg") {
        return QStringLiteral("image/jpeg");
    }
    if (lower == "gif") {
        return QStringLiteral("image/gif");
    }
    if (lower == "bmp") {
        return QStringLiteral("image/bmp");
    }
    if (lower == "webp") {
        return QStringLiteral("image/webp");
    }
    return QString();
}

// The allowed kind the bytes decode as, by their content (never by a name); empty otherwise.
QByteArray decodableImageFormat(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The format has to be asked for before read(): once the picture has been read, the reader may
    // no longer report one. No file name or format hint is given, so detection rests on the bytes
    // alone.
    const QByteArray format = reader.format();
    if (mimeForImageFormat(format).isEmpty()) {
        return QByteArray();
    }
    // Decoding the pixels also turns down bytes that start like a picture but cannot be read as
    // one.
    return reader.read().isNull() ? QByteArray() : format;
}

} // namespace

// Tests a type name only, ignoring case, so "PNG" passes and "svg" does not. It says nothing about
// the data behind the name; setHtmlWithEmbeddedImages uses it as a cheap first test and decodes
// the bytes afterwards.
bool RichTextEditor::isAllowedImageType(const QString& type)
{
    static const QSet<QString> allowedImageTypes = { QStringLiteral("png"), QStringLiteral("jpg"),
        QStringLiteral("jpeg"), QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("webp") };
    return allowedImageTypes.contains(type.toLower());
}

// Builds ids such as "img_5000_42", and "img_5000_43" for the next one in the same millisecond.
// The random start is between 0 and 999998, and the modulo keeps the last part below 1000000.
QString RichTextEditor::newImageId()
{
    // Milliseconds plus a process-wide counter: unique without waiting between two ids.
    static std::atomic<quint32> counter { quint32(QRandomGenerator::global()->bounded(999999)) };
    return QStringLiteral("img_%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(counter++ % 1000000);
}

// ---- images ----

void RichTextEditor::insertImageAtCursor(const QString& path, int width, int height)
{
    if (!isEditable()) {
        return;
    }
    QTextImageFormat image;
    image.setName(path);
    image.setProperty(ImageIdProperty, newImageId());
    // The size is set only when both values are positive; with 400 and 0 neither is stored, and
    // the format then carries no size of its own.
    if (width > 0 && height > 0) {
        image.setWidth(width);
        image.setHeight(height);
    }
    m_textArea->textCursor().insertImage(image);
    m_modified = true;
}

// Works on a copy of the editor's cursor, so looking one character further back does not move the
// caret. With an image as character 7 and the caret at 9, the first test sees character 8 and the
// second finds the image. Without an image the result is a default format with an empty name.
QTextImageFormat RichTextEditor::getImageFormatAtCursor() const
{
    QTextCursor cursor = m_textArea->textCursor();
    QTextImageFormat image;
    if (imageAt(cursor, &image)) {
        return image;
    }
    if (cursor.movePosition(QTextCursor::PreviousCharacter) && imageAt(cursor, &image)) {
        return image;
    }
    return QTextImageFormat();
}

// Makes the same two tests as getImageFormatAtCursor, but when the second one succeeds the
// editor's caret really moves. Code that runs afterwards can then rely on the image being the
// character its cursor reports.
bool RichTextEditor::isImageAtCursor()
{
    QTextCursor cursor = m_textArea->textCursor();
    if (imageAt(cursor)) {
        return true;
    }
    if (cursor.movePosition(QTextCursor::PreviousCharacter) && imageAt(cursor)) {
        m_textArea->setTextCursor(cursor);
        return true;
    }
    return false;
}

// Gives (-1, -1) when the reader cannot tell a size. A zero width or height still counts as valid
// for QSize, which is why callers test for values below 1.
QSize RichTextEditor::getImageOriginalSize(const QString& path)
{
    QImageReader reader(path);
    const QSize size = reader.size();
    return size.isValid() ? size : QSize(-1, -1);
}

// Selects exactly one character and inserts over the selection, so the document keeps its length
// and later positions stay valid. The caller must pass the position of an image, because whatever
// stands there is overwritten. The modified flag is left to the caller.
void RichTextEditor::replaceImageCharacter(int position, const QTextImageFormat& format)
{
    QTextCursor cursor(m_textArea->document());
    cursor.setPosition(position);
    cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
    cursor.insertImage(format);
}

void RichTextEditor::assignIdsToImagesIn(int from, int to)
{
    QTextDocument* document = m_textArea->document();
    // characterCount() includes the closing paragraph separator, which cannot be selected past. A
    // document holding just one picture counts 2 characters, so the end is 1 and only position 0
    // is visited.
    const int end = qMin(to, document->characterCount() - 1);
    for (int position = qMax(0, from); position < end; ++position) {
        QTextCursor cursor(document);
        cursor.setPosition(position);
        cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
        const QTextCharFormat format = cursor.charFormat();
        // An existing id is kept, so that anything referring to the image by it still finds it.
        // Video placeholders are inserted without this property and therefore receive an id here
        // too.
        if (!format.isImageFormat() || !format.stringProperty(ImageIdProperty).isEmpty()) {
            continue;
        }
        QTextImageFormat image = format.toImageFormat();
        image.setProperty(ImageIdProperty, newImageId());
        replaceImageCharacter(position, image);
    }
}

void RichTextEditor::ensureAllImagesHaveUniqueIds()
{
    assignIdsToImagesIn(0, m_textArea->document()->characterCount());
}

void RichTextEditor::insertImage()
{
    insertImageWithSize();
}

void RichTextEditor::insertImageWithSize()
{
    if (!isEditable()) {
        return;
    }
    const QString chosen
        = prompts().openFile(this, tr("Insert Image"), tr("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp)"));
    if (chosen.isEmpty()) {
        return;
    }
    QFile source(chosen);
    // Stays empty when the file cannot be opened; empty bytes have no image format, so the check
    // below reports that case with the same warning as a damaged picture.
    QByteArray bytes;
    if (source.open(QIODevice::ReadOnly)) {
        bytes = source.readAll();
    }
    const QByteArray format = decodableImageFormat(bytes);
    const QSize original = getImageOriginalSize(chosen);
    if (format.isEmpty() || original.width() < 1 || original.height() < 1) {
        prompts().warning(this, tr("Error"), tr("Could not load image or determine its size."));
        return;
    }
    QSize size;
    // The original size is passed twice, as the reference and as the starting value. A refused
    // dialog leaves before anything has been written to disk.
    if (!prompts().imageSize(this, tr("Insert Image"), original, original, &size)) {
        return;
    }
    // A copy in the images folder: the page keeps its picture when the original moves, and
    // only pictures of that folder are sent with a served page.
    const QString folder = imagesFolder();
    QDir().mkpath(folder);
    // The extension comes from the decoded format: a PNG file chosen as "photo.jpg" is stored with
    // ".png". Time and a random number keep copies of equally named files apart.
    const QString copy = folder
        + QStringLiteral("/inserted_%1_%2.%3")
              .arg(QDateTime::currentMSecsSinceEpoch())
              .arg(QRandomGenerator::global()->bounded(999999))
              .arg(QString::fromLatin1(format.toLower()));
    QFile target(copy);
    // Flushing pushes buffered bytes out while failure can still be noticed, for instance on a
    // full disk. Any failed step removes the partial copy and leaves the document untouched.
    if (!target.open(QIODevice::WriteOnly) || target.write(bytes) != bytes.size() || !target.flush()) {
        target.remove();
        prompts().warning(
            this, tr("Error"), tr("Could not copy the image into the application's images folder."));
        return;
    }
    target.close();
    insertImageAtCursor(copy, size.width(), size.height());
}

void RichTextEditor::resizeSelectedImage()
{
    if (!isEditable()) {
        return;
    }
    // Must run before the format is read and the position worked out, since it may move the caret
    // next to the image.
    if (!isImageAtCursor()) {
        prompts().information(this, tr("No Image"), tr("Please click on an image to resize it."));
        return;
    }
    QTextImageFormat image = getImageFormatAtCursor();
    QString id = image.stringProperty(ImageIdProperty);
    // The id is what identifies the image again once the dialog has closed, so an image without
    // one gets it first. The position follows the rule of imageAt: with the caret at 8 inside a
    // block the image is character 7, while at a block start it is the character at the caret
    // itself.
    if (id.isEmpty()) {
        id = newImageId();
        image.setProperty(ImageIdProperty, id);
        QTextCursor cursor = m_textArea->textCursor();
        const int position = cursor.atBlockStart() ? cursor.position() : cursor.position() - 1;
        replaceImageCharacter(qMax(0, position), image);
    }
    const QSize original = getImageOriginalSize(image.name());
    if (original.width() < 1 || original.height() < 1) {
        prompts().warning(this, tr("Error"), tr("Could not determine image size."));
        return;
    }
    // Each side falls back to the original on its own when the format has no positive value. A
    // picture of 800 by 600 with only a width of 400 set is offered as 400 by 600.
    const QSize current(image.width() > 0 ? int(image.width()) : original.width(),
        image.height() > 0 ? int(image.height()) : original.height());
    QSize size;
    if (!prompts().imageSize(this, tr("Resize Image"), original, current, &size)) {
        return;
    }
    QTextDocument* document = m_textArea->document();
    for (int position = 0; position < document->characterCount() - 1; ++position) {
        QTextCursor cursor(document);
        cursor.setPosition(position);
        cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
        const QTextCharFormat format = cursor.charFormat();
        if (format.isImageFormat() && format.stringProperty(ImageIdProperty) == id) {
            QTextImageFormat resized = format.toImageFormat();
            resized.setWidth(size.width());
            resized.setHeight(size.height());
            replaceImageCharacter(position, resized);
            m_modified = true;
            return;
        }
    }
    prompts().warning(this, tr("Error"),
        tr("Could not find the image to resize. The image may have been deleted or modified."));
}

// ---- videos ----

void RichTextEditor::insertVideo()
{
    if (!isEditable()) {
        return;
    }
    // Attachments are stored per page, so both the manager and a page id are needed before a file
    // is even chosen.
    if (!m_attachmentManager) {
        prompts().warning(this, tr("Video Insert"),
            tr("Video attachments are not available.\nPlease save the page first so attachments can be "
               "tracked."));
        return;
    }
    if (m_pageId.isEmpty()) {
        prompts().warning(this, tr("Video Insert"),
            tr("Please save the page before inserting a video.\nThe page needs an ID so the video can be "
               "stored."));
        return;
    }
    const QString chosen = prompts().openFile(this, tr("Insert Video"),
        tr("Video Files (*.mp4 *.webm *.avi *.mkv *.mov *.wmv *.flv *.m4v);;All Files (*)"));
    if (chosen.isEmpty()) {
        return;
    }
    const qint64 size = QFileInfo(chosen).size();
    // Only files strictly above the limit raise the question. The size shown is a whole-number
    // division: 157286400 bytes appear as 150 MB.
    if (size > LargeVideoBytes
        && !prompts().questionWithDefault(this, tr("Large Video"),
            tr("This video is %1 MB. Large files may affect performance.\n\nContinue?").arg(size / 1048576),
            false)) {
        return;
    }
    // The attachment is added first because the placeholder needs its id; an empty id means
    // failure, and then nothing is inserted.
    const QString fileId = m_attachmentManager->addAttachment(m_pageId, chosen);
    if (fileId.isEmpty()) {
        prompts().warning(this, tr("Video Insert"),
            tr("Failed to add the video attachment.\nCheck that the file can be read."));
        return;
    }
    insertVideoPlaceholder(fileId, QFileInfo(chosen).fileName(), 320, 180);
}

// Registers a generated thumbnail under the video's URL, then inserts an image with that same URL
// as its name, which is how the document finds the picture to draw. The resource goes in first so
// it is there when the image is laid out. There is no editable check here, so the caller has to
// make it, as insertVideo does.
void RichTextEditor::insertVideoPlaceholder(
    const QString& fileId, const QString& fileName, int width, int height)
{
    const QString url = s_videoScheme + fileId;
    m_textArea->document()->addResource(QTextDocument::ImageResource, QUrl(url),
        PageAttachmentManager::generateVideoThumbnail(fileName, width, height));
    QTextImageFormat video;
    video.setName(url);
    video.setWidth(width);
    video.setHeight(height);
    video.setProperty(MediaTypeProperty, s_videoType);
    video.setProperty(VideoFileIdProperty, fileId);
    m_textArea->textCursor().insertImage(video);
    m_modified = true;
    qDebug() << "[RichTextEditor] Inserted video placeholder:" << fileId << fileName;
}

// Labels the thumbnail with the attachment's file name, or with the file id when the manager, the
// page id or the name is not available. The size equals the one insertVideo uses for new
// placeholders.
QImage RichTextEditor::videoThumbnail(const QString& fileId) const
{
    QString name;
    if (m_attachmentManager && !m_pageId.isEmpty()) {
        name = m_attachmentManager->getAttachmentInfo(m_pageId, fileId)
                   .value(QStringLiteral("fileName"))
                   .toString();
    }
    return PageAttachmentManager::generateVideoThumbnail(name.isEmpty() ? fileId : name, 320, 180);
}

// Resources added to a QTextDocument are not part of its HTML, so a page set from HTML has the
// video URLs but no pictures for them. This generates the thumbnails again and needs the manager
// and page id to be set beforehand.
void RichTextEditor::restoreVideoThumbnails()
{
    static const QRegularExpression videoReference(QStringLiteral("^zirova-video://([^\\s\"'<>]+)"));
    if (!m_attachmentManager || m_pageId.isEmpty()) {
        return;
    }
    // The video references are image characters of the document: walking them costs far less
    // than exporting and searching the page's HTML.
    QStringList seen;
    QTextDocument* document = m_textArea->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // Neighbouring characters with an equal format share one fragment, which does no harm here
        // because only the distinct file ids matter.
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat()) {
                continue;
            }
            const QRegularExpressionMatch reference = videoReference.match(format.toImageFormat().name());
            const QString fileId = reference.captured(1);
            // A name that is not a video reference has no capture and yields an empty id, which
            // skips ordinary pictures. A video placed twice gets its thumbnail generated once, as
            // both share one URL.
            if (fileId.isEmpty() || seen.contains(fileId)) {
                continue;
            }
            seen.append(fileId);
            document->addResource(
                QTextDocument::ImageResource, QUrl(s_videoScheme + fileId), videoThumbnail(fileId));
        }
    }
    if (!seen.isEmpty()) {
        qDebug() << "[RichTextEditor] Restored" << seen.size() << "video thumbnail(s) for page" << m_pageId;
    }
}

// Looks only at the character the cursor reports, without the step back that isImageAtCursor
// makes. The name is tested as well because Qt's HTML export writes an image's name but not custom
// properties.
bool RichTextEditor::isVideoAtCursor() const
{
    QTextImageFormat image;
    return imageAt(m_textArea->textCursor(), &image)
        && (image.stringProperty(MediaTypeProperty) == s_videoType || image.name().startsWith(s_videoScheme));
}

QString RichTextEditor::getVideoFileIdAtCursor() const
{
    QTextImageFormat image;
    if (!imageAt(m_textArea->textCursor(), &image)) {
        return QString();
    }
    const QString fileId = image.stringProperty(VideoFileIdProperty);
    if (!fileId.isEmpty()) {
        return fileId;
    }
    return image.name().startsWith(s_videoScheme) ? image.name().mid(s_videoScheme.size()) : QString();
}

void RichTextEditor::removeVideoAtCursor()
{
    if (!isEditable()) {
        return;
    }
    // Read before the placeholder is deleted, since the id is found only through that character.
    const QString fileId = getVideoFileIdAtCursor();
    if (fileId.isEmpty()) {
        return;
    }
    QTextCursor cursor = m_textArea->textCursor();
    // The character the cursor reports: the one before it, or the first of the block.
    if (cursor.atBlockStart()) {
        cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    } else {
        cursor.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
    m_modified = true;
    // The placeholder is already gone at this point; the answer decides only about the stored
    // file, and declining keeps it among the attachments.
    if (m_attachmentManager && !m_pageId.isEmpty()
        && prompts().questionWithDefault(
            this, tr("Remove Video"), tr("Also delete the video file from this page's attachments?"), true)) {
        m_attachmentManager->removeAttachmentInBackground(m_pageId, fileId);
    }
}

// ---- embedded-image HTML ----

QString RichTextEditor::toHtmlWithEmbeddedImages() const
{
    // Capture 0 is the whole attribute, used later as the text to replace, and capture 1 is the
    // bare value, used as a file path.
    static const QRegularExpression sourceAttribute(QStringLiteral("src=[\"']([^\"']+)[\"']"));
    QString html = toHtml();
    QList<QPair<QString, QString>> replacements;
    QRegularExpressionMatchIterator matches = sourceAttribute.globalMatch(html);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString source = match.captured(1);
        if (source.startsWith(QLatin1String("data:"))) {
            continue;
        }
        // The value is taken as a plain path. A video reference names no file, so it stays in the
        // HTML as it is.
        QFile file(source);
        if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
            qWarning() << "[RichTextEditor] Could not embed image (file not found):" << source;
            continue;
        }
        const QByteArray bytes = file.readAll();
        // Only real pictures travel: a path to any other file stays a path.
        const QString mime = mimeForImageFormat(decodableImageFormat(bytes));
        if (mime.isEmpty()) {
            qWarning() << "[RichTextEditor] Could not embed image (not an allowed picture):" << source;
            continue;
        }
        replacements.append({ match.captured(0),
            QStringLiteral("src=\"data:%1;base64,%2\"").arg(mime, QString::fromLatin1(bytes.toBase64())) });
        qDebug() << "[RichTextEditor] Embedded image:" << source << "(" << bytes.size() << "bytes)";
    }
    // Applied after the search, so the matches above all refer to unchanged text. Each replace
    // covers every occurrence: a picture used twice yields two equal pairs, the first changes both
    // places and the second finds nothing.
    for (const auto& [matched, replacement] : replacements) {
        html.replace(matched, replacement);
    }
    return html;
}

// Reverses toHtmlWithEmbeddedImages: each accepted data attribute is written to a file and
// replaced by its path before the document is loaded. The lambdas hold references to the argument
// and to a local string, so they must run before their callers return.
void RichTextEditor::setHtmlWithEmbeddedImages(const QString& html)
{
    static const QRegularExpression dataAttribute(
        QStringLiteral("src=[\"']data:image/([a-z]+);base64,([^\"']+)[\"']"));
    whileLoading([this, &html] {
        const QString folder = imagesFolder() + QStringLiteral("/received");
        QDir().mkpath(folder);
        QString result = html;
        QList<QPair<QString, QString>> replacements;
        QRegularExpressionMatchIterator matches = dataAttribute.globalMatch(html);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            // The claimed type is checked before the base64 text is decoded, which spares the work
            // for types that would be refused anyway.
            const QString type = match.captured(1).toLower();
            if (!isAllowedImageType(type)) {
                qWarning() << "[RichTextEditor] Rejected non-image type from base64 data:" << type;
                continue;
            }
            const QByteArray bytes = QByteArray::fromBase64(match.captured(2).toLatin1());
            if (bytes.isEmpty()) {
                continue;
            }
            const QByteArray format = decodableImageFormat(bytes);
            if (format.isEmpty()) {
                qWarning() << "[RichTextEditor] Rejected invalid image data for type:" << type;
                continue;
            }
            // Named by what the bytes are, not by what the HTML claims.
            const QString path = folder
                + QStringLiteral("/received_%1_%2.%3")
                      .arg(QDateTime::currentMSecsSinceEpoch())
                      .arg(QRandomGenerator::global()->bounded(9999))
                      .arg(QString::fromLatin1(format.toLower()));
            QFile file(path);
            // The path replaces the data only after all bytes were accepted for writing; otherwise
            // the attribute keeps its embedded data.
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
                continue;
            }
            // Closing writes out buffered bytes, so the file is complete before setHtml makes the
            // document refer to it.
            file.close();
            replacements.append({ match.captured(0), QStringLiteral("src=\"%1\"").arg(path) });
            qDebug() << "[RichTextEditor] Extracted embedded image to:" << path;
        }
        for (const auto& [matched, replacement] : replacements) {
            result.replace(matched, replacement);
        }
        loadDocument([this, &result] { m_textArea->setHtml(result); });
    });
}
