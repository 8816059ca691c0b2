/*
 * Shows the progress of downloads in a strip with one label and one bar, hidden while there is
 * nothing to say. It is fed by two sources: an update manager, reached through signals named as
 * text, and the attachment transfers, whose summary is read afresh at each signal. Both write to
 * the same label and bar, so the latest report is the one on screen. For updates, the start signal
 * sets the file counters, the progress signals read them, and a final success or error message
 * hides the strip after a while.
 */
#include "ui/main/downloadstatusbar.h"

#include "content/attachmenttransfermanager.h"
#include "ui/main/optionalsignal.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

DownloadStatusBar::DownloadStatusBar(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("downloadStatusWidget"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 0, 5, 0);
    layout->setSpacing(10);
    m_downloadStatusLabel = new QLabel(this);
    m_downloadStatusLabel->setObjectName(QStringLiteral("downloadStatusLabel"));
    m_downloadStatusLabel->setStyleSheet(QStringLiteral("color: #2c3e50; font-weight: bold;"));
    m_downloadProgressBar = new QProgressBar(this);
    m_downloadProgressBar->setObjectName(QStringLiteral("downloadProgressBar"));
    m_downloadProgressBar->setFixedSize(200, 16);
    // Matches the result of percentOf(), which is passed to the bar unchanged.
    m_downloadProgressBar->setRange(0, 100);
    m_downloadProgressBar->setTextVisible(true);
    m_downloadProgressBar->setStyleSheet(
        QStringLiteral("QProgressBar {   border: 1px solid #bdc3c7;   border-radius: 3px;   text-align: "
                       "center;   background-color: "
                       "#ecf0f1;}QProgressBar::chunk {   background-color: #3498db;   border-radius: 2px;}"));
    layout->addWidget(m_downloadStatusLabel);
    layout->addWidget(m_downloadProgressBar);
    layout->addStretch();
    // An explicit hide keeps the strip out of sight even when the parent window is shown; it first
    // appears when there is something to report.
    hide();
}

void DownloadStatusBar::connectTo(QObject* updateManager)
{
    if (!updateManager) {
        return;
    }
    // Signals and slots are matched here by the text of their signatures. If one is renamed or its
    // parameters change, these strings must follow, and the compiler will not point it out.
    connectIfDeclared(
        updateManager, SIGNAL(downloadStarted(int, qint64)), this, SLOT(onDownloadStarted(int, qint64)));
    connectIfDeclared(updateManager, SIGNAL(fileDownloadProgress(QString, qint64, qint64, double, int)), this,
        SLOT(onFileDownloadProgress(QString, qint64, qint64, double, int)));
    connectIfDeclared(updateManager, SIGNAL(fileDownloadComplete(QString, bool)), this,
        SLOT(onFileDownloadComplete(QString, bool)));
    connectIfDeclared(updateManager, SIGNAL(updateComplete(QString)), this, SLOT(onUpdateComplete(QString)));
    connectIfDeclared(updateManager, SIGNAL(updateError(QString)), this, SLOT(onUpdateError(QString)));
    // The slot takes fewer arguments than the signal, which Qt allows: the second string is
    // dropped.
    connectIfDeclared(
        updateManager, SIGNAL(updateAvailable(QString, QString)), this, SLOT(onUpdateAvailable(QString)));
}

void DownloadStatusBar::onUpdateAvailable(const QString& version)
{
    // Said where the user looks, not only inside Settings; it stays until a download starts.
    showDownloadStatus(tr("Version %1 is available: install it from Settings, \"Automatic Updates\".").arg(version));
}

// Call it once per manager, since a second call would connect everything again. The lambda holds a
// bare pointer, but the connections end when either object is destroyed, so it does not run with a
// dead one. The direct call at the end picks up transfers that were already under way.
void DownloadStatusBar::followAttachmentTransfers(AttachmentTransferManager* transfers)
{
    if (!transfers) {
        return;
    }
    const auto refresh = [this, transfers] { showAttachmentTransfers(transfers); };
    connect(transfers, &AttachmentTransferManager::attachmentProgress, this, refresh);
    connect(transfers, &AttachmentTransferManager::attachmentComplete, this, refresh);
    connect(transfers, &AttachmentTransferManager::attachmentError, this, refresh);
    connect(transfers, &AttachmentTransferManager::allDownloadsComplete, this, refresh);
    showAttachmentTransfers(transfers);
}

// With two files and 1572864 of 3145728 bytes received, the label reads "Downloading 2
// attachments: 1.50 MB of 3.00 MB (50%)". A single file is shown by name instead. No files left
// means the strip disappears at once, without a closing message.
void DownloadStatusBar::showAttachmentTransfers(const AttachmentTransferManager* transfers)
{
    const AttachmentTransferManager::Summary summary = transfers->summary();
    if (summary.files == 0) {
        hide();
        return;
    }
    show();
    const int percent = percentOf(summary.bytesReceived, summary.totalBytes);
    m_downloadProgressBar->setValue(percent);
    const QString done = tr("%1 of %2").arg(formatSize(summary.bytesReceived), formatSize(summary.totalBytes));
    m_downloadStatusLabel->setText(summary.files == 1
            ? tr("Downloading %1: %2 (%3%)").arg(summary.fileName, done).arg(percent)
            : tr("Downloading %1 attachments: %2 (%3%)").arg(summary.files).arg(done).arg(percent));
}

// Units are steps of 1024, and each limit belongs to the larger unit: 1023 gives "1023 B", 1536
// gives "1.5 KB" and 1048576 gives "1.00 MB". The tests run from large to small, except that plain
// bytes are sorted out before the KB case that remains.
QString DownloadStatusBar::formatSize(qint64 bytes)
{
    if (bytes > 1073741823) {
        return tr("%1 GB").arg(double(bytes) / 1073741824.0, 0, 'f', 2);
    }
    if (bytes > 1048575) {
        return tr("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 2);
    }
    if (bytes < 1024) {
        return tr("%1 B").arg(bytes);
    }
    return tr("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
}

// An unknown or zero total gives 0 and avoids a division by zero. Multiplying before dividing
// keeps the integer result useful: 1 of 3 gives 100 / 3 = 33, where dividing first would give 0.
// More received than expected, such as 150 of 100, is held at 100. The product fits in 64 bits up
// to about 92 petabytes.
int DownloadStatusBar::percentOf(qint64 received, qint64 total)
{
    if (total <= 0) {
        return 0;
    }
    return int(qBound(qint64(0), received * 100 / total, qint64(100)));
}

void DownloadStatusBar::updateDownloadProgress(
    const QString& fileName, qint64 receivedBytes, qint64 totalBytes, int completedFiles, int totalFiles)
{
    // isHidden() asks about the strip's own state, not whether its window is on screen, so a
    // minimised or unshown parent does not matter.
    if (isHidden()) {
        show();
    }
    const int percent = percentOf(receivedBytes, totalBytes);
    m_downloadProgressBar->setValue(percent);
    const QString name = QFileInfo(fileName).fileName();
    // The file in progress is one past those completed: with 2 of 5 done and 50 of 200 bytes
    // received, the text says "file 3 of 5" and 25%. Without a known file count the sizes are
    // shown instead.
    const QString text = totalFiles > 0
        ? tr("Downloading file %1 of %2: %3 (%4%)")
              .arg(completedFiles + 1)
              .arg(totalFiles)
              .arg(name)
              .arg(percent)
        : tr("Downloading: %1 (%2 / %3)").arg(name, formatSize(receivedBytes), formatSize(totalBytes));
    m_downloadStatusLabel->setText(text);
}

// The bar goes back to 0 so that a plain message does not stand beside the percentage of an
// earlier download.
void DownloadStatusBar::showDownloadStatus(const QString& text)
{
    show();
    m_downloadStatusLabel->setText(text);
    m_downloadProgressBar->setValue(0);
}

void DownloadStatusBar::hideDownloadStatus()
{
    hide();
}

QString DownloadStatusBar::statusText() const
{
    return m_downloadStatusLabel->text();
}

int DownloadStatusBar::progressValue() const
{
    return m_downloadProgressBar->value();
}

// Resets the count left from the previous download; otherwise the "file 1 of" numbering would
// start too high.
void DownloadStatusBar::onDownloadStarted(int fileCount, qint64 totalBytes)
{
    Q_UNUSED(totalBytes)
    m_completedDownloadFiles = 0;
    m_totalDownloadFiles = fileCount;
    showDownloadStatus(tr("Starting download of %n file(s)...", nullptr, fileCount));
}

void DownloadStatusBar::onFileDownloadProgress(
    const QString& fileName, qint64 receivedBytes, qint64 totalBytes, double speedKBps, int remainingSeconds)
{
    Q_UNUSED(speedKBps)
    Q_UNUSED(remainingSeconds)
    updateDownloadProgress(
        fileName, receivedBytes, totalBytes, m_completedDownloadFiles, m_totalDownloadFiles);
}

// Only a successful file advances the number that the next progress text shows.
void DownloadStatusBar::onFileDownloadComplete(const QString& fileName, bool success)
{
    Q_UNUSED(fileName)
    if (success) {
        ++m_completedDownloadFiles;
    }
}

void DownloadStatusBar::onUpdateComplete(const QString& message)
{
    Q_UNUSED(message)
    showDownloadStatus(tr("Update downloaded successfully!"));
    hideLater();
}

void DownloadStatusBar::onUpdateError(const QString& message)
{
    showDownloadStatus(tr("Download error: %1").arg(message));
    hideLater();
}

// The timer is tied to this widget, so nothing is called if the strip is destroyed before it
// fires. A coarse timer is enough, as a slight delay in hiding a message goes unnoticed.
void DownloadStatusBar::hideLater()
{
    QTimer::singleShot(ResultVisibleMs, Qt::CoarseTimer, this, &DownloadStatusBar::hideDownloadStatus);
}
