/*
 * Shows a page's attachments as rows with a name, a bar and a status, under a notice on whether
 * the page's files are fetched. The rows come from setExpectedAttachments; the transfer manager's
 * signals then drive them, and the handlers act only on signals for this panel's page. A row ends
 * as done or failed, and both go through markFinished, which emits allComplete once enough rows
 * have ended. The page id and the rows should be set before the manager, because
 * setTransferManager reads both to catch up on earlier progress.
 */
#include "ui/content/attachmentdownloadwidget.h"

#include "content/attachmenttransfermanager.h"
#include "ui/content/pagefilesnoticetext.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

// Setting a style sheet replaces the bar's previous one, so each of the three strings carries the
// full style and differs in border and chunk colours.
const QString s_barStyle = QStringLiteral(
    "QProgressBar {  border: 1px solid #bdc3c7;  border-radius: 4px;  background: #ecf0f1;  text-align: center;"
    "  font-size: 10px;}QProgressBar::chunk {  background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
    "    stop:0 #3498db, stop:1 #2ecc71);  border-radius: 3px;}");
const QString s_doneBarStyle = QStringLiteral(
    "QProgressBar {  border: 1px solid #27ae60;  border-radius: 4px;  background: #ecf0f1;  text-align: center;"
    "  font-size: 10px;}QProgressBar::chunk {  background: #27ae60;  border-radius: 3px;}");
const QString s_errorBarStyle = QStringLiteral(
    "QProgressBar {  border: 1px solid #e74c3c;  border-radius: 4px;  background: #ecf0f1;  text-align: center;"
    "  font-size: 10px;}QProgressBar::chunk {  background: #e74c3c;  border-radius: 3px;}");

} // namespace

AttachmentDownloadWidget::AttachmentDownloadWidget(QWidget* parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(8, 4, 8, 4);
    m_layout->setSpacing(4);
    m_headline = new QLabel(this);
    m_headline->setObjectName(QStringLiteral("attachmentHeadline"));
    m_headline->setTextFormat(Qt::PlainText);
    m_headline->setStyleSheet(QStringLiteral("color: #2c3e50; font-size: 12px; font-weight: bold;"));
    m_layout->addWidget(m_headline);
    m_explanation = new QLabel(this);
    m_explanation->setObjectName(QStringLiteral("attachmentNotice"));
    m_explanation->setTextFormat(Qt::PlainText);
    m_explanation->setWordWrap(true);
    m_explanation->setStyleSheet(QStringLiteral("color: #8e5a00; font-size: 11px;"));
    m_layout->addWidget(m_explanation);
    // There are no rows yet, so this only gives the two labels their texts for a default notice.
    showNotice(PageFilesNotice());
    setStyleSheet(QStringLiteral(
        "AttachmentDownloadWidget {  background: #f8f9fa;  border: 1px solid #dee2e6;  border-radius: 6px;}"));
    // The panel stays hidden until setExpectedAttachments brings at least one file.
    hide();
}

// Starts a new count: the finished set and the sent flag are reset so that allComplete can be
// emitted for this set of files.
void AttachmentDownloadWidget::setExpectedAttachments(const QList<QPair<QString, QString>>& attachments)
{
    m_expectedCount = int(attachments.size());
    m_finished.clear();
    m_allCompleteSent = false;
    for (const auto& [fileId, fileName] : attachments) {
        addRow(fileId, fileName);
    }
    updateVisibility();
}

void AttachmentDownloadWidget::setPageId(const QString& pageId)
{
    m_pageId = pageId;
}

void AttachmentDownloadWidget::setTransferManager(AttachmentTransferManager* manager)
{
    m_transferManager = manager;
    if (!manager) {
        return;
    }
    connect(manager, &AttachmentTransferManager::attachmentProgress, this,
        &AttachmentDownloadWidget::onAttachmentProgress);
    connect(manager, &AttachmentTransferManager::attachmentComplete, this,
        &AttachmentDownloadWidget::onAttachmentComplete);
    connect(manager, &AttachmentTransferManager::attachmentPlayable, this,
        &AttachmentDownloadWidget::onAttachmentPlayable);
    connect(manager, &AttachmentTransferManager::attachmentError, this, &AttachmentDownloadWidget::onAttachmentError);
    connect(manager, &AttachmentTransferManager::filesNoticeChanged, this,
        &AttachmentDownloadWidget::onFilesNoticeChanged);
    // A file already under way (resumed after a restart, or opened twice) shows how far it is.
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        const int percent = manager->downloadProgress(m_pageId, it.key());
        // A negative answer means there is no progress to show, and the bar stays at 0.
        if (percent >= 0) {
            it->progressBar->setValue(percent);
        }
    }
    // The cache may have decided on the page before this panel was made.
    showNotice(manager->filesNotice(m_pageId));
}

void AttachmentDownloadWidget::onFilesNoticeChanged(const QString& pageId)
{
    if (pageId == m_pageId && m_transferManager) {
        showNotice(m_transferManager->filesNotice(pageId));
    }
}

// Sets the notice texts and brings the unfinished rows into line with them. It can run repeatedly,
// as the notice may change from withholding the files to fetching them and back.
void AttachmentDownloadWidget::showNotice(const PageFilesNotice& notice)
{
    m_headline->setText(PageFilesNoticeText::headline(notice));
    const QString explanation = PageFilesNoticeText::explanation(notice);
    m_explanation->setText(explanation);
    m_explanation->setVisible(!explanation.isEmpty());
    const QString notFetched = tr("Not fetched");
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        // A row that shows "Done" or "Error" keeps its result whatever the notice now says.
        if (m_finished.contains(it.key())) {
            continue;
        }
        if (notice.withholdsFiles()) {
            // No bar standing at 0% as if the file were on its way.
            it->progressBar->hide();
            it->statusLabel->setText(notFetched);
            it->statusLabel->setToolTip(explanation);
        } else if (it->statusLabel->text() == notFetched) {
            // Fetched after all: the row waits for its first chunk.
            it->progressBar->show();
            it->statusLabel->setText(tr("Waiting…"));
            it->statusLabel->setToolTip(QString());
        }
    }
}

QString AttachmentDownloadWidget::headline() const
{
    return m_headline->text();
}

QString AttachmentDownloadWidget::explanation() const
{
    return m_explanation->text();
}

void AttachmentDownloadWidget::updateVisibility()
{
    setVisible(m_expectedCount > 0);
}

QString AttachmentDownloadWidget::formatBytes(qint64 bytes)
{
    // Kilobytes are cut to whole numbers and megabytes keep one decimal: 1023 gives "1023 B", 1536
    // gives "1 KB" and 1572864 gives "1.5 MB". There is no larger unit, so 1073741824 gives
    // "1024.0 MB".
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes < 1048576) {
        return QStringLiteral("%1 KB").arg(bytes / 1024);
    }
    return QStringLiteral("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 1);
}

void AttachmentDownloadWidget::addRow(const QString& fileId, const QString& fileName)
{
    ProgressRow row;
    row.container = new QWidget(this);
    auto* layout = new QHBoxLayout(row.container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    row.nameLabel = new QLabel(fileName, row.container);
    row.nameLabel->setStyleSheet(QStringLiteral("color: #34495e; font-size: 11px;"));
    // Long names are cut off at this width, so the tooltip carries the full name.
    row.nameLabel->setMaximumWidth(200);
    row.nameLabel->setToolTip(fileName);
    row.progressBar = new QProgressBar(row.container);
    row.progressBar->setRange(0, 100);
    row.progressBar->setValue(0);
    row.progressBar->setTextVisible(true);
    row.progressBar->setFixedHeight(18);
    row.progressBar->setStyleSheet(s_barStyle);
    row.statusLabel = new QLabel(tr("Waiting…"), row.container);
    row.statusLabel->setStyleSheet(QStringLiteral("color: #566573; font-size: 10px;"));
    // Sized by their texts, so that neither the sizes nor the bar's percentage ever lose digits.
    row.statusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The style sheet's 10px font applies only once the bar is polished; without this, the next
    // line could measure "100%" in another font.
    row.progressBar->ensurePolished();
    row.progressBar->setMinimumWidth(row.progressBar->fontMetrics().horizontalAdvance(QStringLiteral("100%")) + 16);
    layout->addWidget(row.nameLabel);
    // The stretch of 1 gives the bar the width that the name and the status leave over.
    layout->addWidget(row.progressBar, 1);
    layout->addWidget(row.statusLabel);
    m_layout->addWidget(row.container);
    m_rows.insert(fileId, row);
}

void AttachmentDownloadWidget::onAttachmentProgress(
    const QString& pageId, const QString& fileId, int percent, qint64 bytesReceived, qint64 totalBytes)
{
    const auto found = m_rows.constFind(fileId);
    if (pageId != m_pageId || found == m_rows.cend()) {
        return;
    }
    // showNotice may have hidden the bar while the files were withheld; arriving data brings it
    // back.
    found->progressBar->show();
    found->progressBar->setValue(percent);
    found->statusLabel->setText(formatBytes(bytesReceived) + QStringLiteral(" / ") + formatBytes(totalBytes));
}

void AttachmentDownloadWidget::onAttachmentComplete(const QString& pageId, const QString& fileId, const QString&)
{
    const auto found = m_rows.constFind(fileId);
    if (pageId != m_pageId || found == m_rows.cend()) {
        return;
    }
    found->progressBar->show();
    // Set here as well, so the bar is full even if no progress signal reported 100.
    found->progressBar->setValue(100);
    found->progressBar->setStyleSheet(s_doneBarStyle);
    found->statusLabel->setText(QStringLiteral("Done"));
    found->statusLabel->setStyleSheet(QStringLiteral("color: #27ae60; font-size: 10px; font-weight: bold;"));
    // Removes an explanation or error text left over from an earlier state of the row.
    found->statusLabel->setToolTip(QString());
    markFinished(fileId);
}

void AttachmentDownloadWidget::onAttachmentPlayable(const QString& pageId, const QString& fileId, const QString& filePath)
{
    if (pageId != m_pageId) {
        return;
    }
    const auto found = m_rows.constFind(fileId);
    // The signal may come more than once for a file; testing for the mark keeps it from being
    // appended twice.
    if (found != m_rows.cend() && !found->nameLabel->text().endsWith(QStringLiteral(" ▶"))) {
        found->nameLabel->setText(found->nameLabel->text() + QStringLiteral(" ▶"));
        found->nameLabel->setToolTip(QStringLiteral("Playback available — click the video to start"));
    }
    // Emitted for this page even if the file has no row here, and again each time the signal
    // repeats, so receivers must cope with repeats.
    Q_EMIT videoReady(fileId, filePath);
}

void AttachmentDownloadWidget::onAttachmentError(const QString& pageId, const QString& fileId, const QString& error)
{
    const auto found = m_rows.constFind(fileId);
    if (pageId != m_pageId || found == m_rows.cend()) {
        return;
    }
    // The bar keeps the value it had reached and only changes colour; the reason goes into the
    // status tooltip.
    found->progressBar->show();
    found->progressBar->setStyleSheet(s_errorBarStyle);
    found->statusLabel->setText(QStringLiteral("Error"));
    found->statusLabel->setStyleSheet(QStringLiteral("color: #e74c3c; font-size: 10px; font-weight: bold;"));
    found->statusLabel->setToolTip(error);
    // A failed file counts as finished too, so allComplete means that no file is still awaited,
    // not that all of them arrived.
    markFinished(fileId);
}

void AttachmentDownloadWidget::markFinished(const QString& fileId)
{
    // A set, so a file that first fails and later completes counts once. With three files ending
    // as done, error and done, allComplete follows the third. A withheld file isn't in the set and
    // holds the signal back.
    m_finished.insert(fileId);
    if (!m_allCompleteSent && m_finished.size() >= m_expectedCount) {
        // Set before emitting, so a slot that leads back here can't trigger a second allComplete.
        m_allCompleteSent = true;
        Q_EMIT allComplete();
    }
}
