/*
 * Displays a download that is carried out elsewhere and passes the user's button clicks on as
 * signals. Reports about files update an entry in m_files, keyed by file name, together with
 * running totals, and updateOverallProgress redraws the summary from those totals. Speeds and the
 * overall remaining time are computed apart from that, by a timer that samples the byte counts.
 * The summary line stays at its initial text until setTotalFiles has given a positive count.
 * setComplete ends the session: it stops the timer and leaves Close as the only button.
 */
#include "ui/update/updatedownloadwindow.h"

#include "ui/accounts/accountprompts.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The values are the table's column indexes, so their order has to match the header labels and the
// column count given in setupUI.
enum Column { FilenameColumn = 0, SizeColumn, ProgressColumn, SpeedColumn, EtaColumn };

const char* const s_successColor = "#4CAF50";
const char* const s_failureColor = "#F44336";

QString chunkStyle(bool success)
{
    return QStringLiteral("QProgressBar::chunk { background-color: %1; }")
        .arg(QLatin1String(success ? s_successColor : s_failureColor));
}

// The item has no owner until the caller passes it to setItem, which hands it to the table.
QTableWidgetItem* rightAligned(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

} // namespace

// m_prompts is never null: without an argument it points to the standard prompts. The window does
// not delete it.
UpdateDownloadWindow::UpdateDownloadWindow(QWidget* parent, AccountPrompts* prompts)
    : QDialog(parent)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
{
    // Creates the buttons that the connections below refer to, so it has to run first.
    setupUI();
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    connect(m_cancelButton, &QPushButton::clicked, this, &UpdateDownloadWindow::onCancelClicked);
    connect(m_pauseButton, &QPushButton::clicked, this, &UpdateDownloadWindow::onPauseClicked);
    connect(m_backgroundButton, &QPushButton::clicked, this, &UpdateDownloadWindow::onBackgroundClicked);
    connect(m_closeButton, &QPushButton::clicked, this, &QDialog::accept);
    m_speedTimer.setInterval(RefreshIntervalMs);
    connect(&m_speedTimer, &QTimer::timeout, this, &UpdateDownloadWindow::updateSpeeds);
    m_speedTimer.start();
    // The overall average counts from the construction of the window, not from the first byte
    // received.
    m_startTime.start();
}

UpdateDownloadWindow::~UpdateDownloadWindow() = default;

void UpdateDownloadWindow::setupUI()
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("UpdateDownloadWindow"));
    }
    setMinimumSize(700, 500);
    setWindowTitle(tr("Downloading Update"));
    m_mainLayout = new QVBoxLayout(this);
    m_mainLayout->setObjectName(QStringLiteral("mainLayout"));

    m_statusLabel = new QLabel(tr("Preparing download..."), this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    QFont statusFont = m_statusLabel->font();
    statusFont.setPointSize(10);
    statusFont.setWeight(QFont::Bold);
    m_statusLabel->setFont(statusFont);
    m_statusLabel->setWordWrap(true);
    m_mainLayout->addWidget(m_statusLabel);

    m_progressWidget = new QWidget(this);
    m_progressWidget->setObjectName(QStringLiteral("progressWidget"));
    auto* progressLayout = new QVBoxLayout(m_progressWidget);
    progressLayout->setObjectName(QStringLiteral("progressLayout"));
    progressLayout->setContentsMargins(0, 10, 0, 10);
    m_overallProgressLabel = new QLabel(tr("Overall Progress: 0 of 0 files (0%)"), m_progressWidget);
    m_overallProgressLabel->setObjectName(QStringLiteral("overallProgressLabel"));
    progressLayout->addWidget(m_overallProgressLabel);
    m_overallProgressBar = new QProgressBar(m_progressWidget);
    m_overallProgressBar->setObjectName(QStringLiteral("overallProgressBar"));
    m_overallProgressBar->setMinimumHeight(30);
    // The bars work in whole percent, so callers convert byte counts, which may exceed the int
    // range, before setting a value.
    m_overallProgressBar->setRange(0, 100);
    m_overallProgressBar->setValue(0);
    m_overallProgressBar->setTextVisible(true);
    progressLayout->addWidget(m_overallProgressBar);
    m_speedLabel = new QLabel(tr("Download Speed: %1").arg(tr("0 KB/s")), m_progressWidget);
    m_speedLabel->setObjectName(QStringLiteral("speedLabel"));
    m_speedLabel->setStyleSheet(QStringLiteral("color: #555;"));
    progressLayout->addWidget(m_speedLabel);
    m_etaLabel = new QLabel(tr("Time Remaining: Calculating..."), m_progressWidget);
    m_etaLabel->setObjectName(QStringLiteral("etaLabel"));
    m_etaLabel->setStyleSheet(QStringLiteral("color: #555;"));
    progressLayout->addWidget(m_etaLabel);
    m_mainLayout->addWidget(m_progressWidget);

    m_filesLabel = new QLabel(tr("Files:"), this);
    m_filesLabel->setObjectName(QStringLiteral("filesLabel"));
    m_mainLayout->addWidget(m_filesLabel);

    m_fileTable = new QTableWidget(0, 5, this);
    m_fileTable->setObjectName(QStringLiteral("fileTable"));
    m_fileTable->setHorizontalHeaderLabels({ tr("Filename"), tr("Size"), tr("Progress"), tr("Speed"), tr("ETA") });
    m_fileTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_fileTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_fileTable->setAlternatingRowColors(true);
    QHeaderView* header = m_fileTable->horizontalHeader();
    // The file name column takes the spare width instead of the last one, while the progress
    // column keeps a fixed width because its cells hold bars.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(FilenameColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(SizeColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ProgressColumn, QHeaderView::Fixed);
    m_fileTable->setColumnWidth(ProgressColumn, 200);
    header->setSectionResizeMode(SpeedColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(EtaColumn, QHeaderView::ResizeToContents);
    m_mainLayout->addWidget(m_fileTable);

    m_buttonWidget = new QWidget(this);
    m_buttonWidget->setObjectName(QStringLiteral("buttonWidget"));
    auto* buttonLayout = new QHBoxLayout(m_buttonWidget);
    buttonLayout->setObjectName(QStringLiteral("buttonLayout"));
    buttonLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_cancelButton = new QPushButton(tr("Cancel"), m_buttonWidget);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_pauseButton = new QPushButton(tr("Pause"), m_buttonWidget);
    m_pauseButton->setObjectName(QStringLiteral("pauseButton"));
    m_backgroundButton = new QPushButton(tr("Download in Background"), m_buttonWidget);
    m_backgroundButton->setObjectName(QStringLiteral("backgroundButton"));
    m_backgroundButton->setToolTip(tr("Continue downloading in the background"));
    m_closeButton = new QPushButton(tr("Close"), m_buttonWidget);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    // Stays hidden while the download runs; setComplete shows it in exchange for the other three.
    m_closeButton->hide();
    for (QPushButton* button : { m_cancelButton, m_pauseButton, m_backgroundButton, m_closeButton }) {
        buttonLayout->addWidget(button);
    }
    m_mainLayout->addWidget(m_buttonWidget);
}

// Units are powers of 1024. Each limit is one byte below the unit, so exactly 1073741824 bytes
// give "1.00 GB", while 1536 bytes give "1.5 KB" and 1023 stay "1023 B".
QString UpdateDownloadWindow::formatBytes(qint64 bytes)
{
    if (bytes > 1073741823) {
        return QStringLiteral("%1 GB").arg(double(bytes) / 1073741824.0, 0, 'f', 2);
    }
    if (bytes > 1048575) {
        return QStringLiteral("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 2);
    }
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
}

// Zero and negative rates share one text. Below 1024 the fraction is cut off, so 512.9 gives "512
// B/s".
QString UpdateDownloadWindow::formatSpeed(double bytesPerSecond)
{
    if (bytesPerSecond <= 0) {
        return tr("0 KB/s");
    }
    if (bytesPerSecond >= 1048576.0) {
        return QStringLiteral("%1 MB/s").arg(bytesPerSecond / 1048576.0, 0, 'f', 2);
    }
    if (bytesPerSecond >= 1024.0) {
        return QStringLiteral("%1 KB/s").arg(bytesPerSecond / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 B/s").arg(qint64(bytesPerSecond));
}

// Zero or less stands for an unknown time. Seconds are dropped from one hour up: 125 gives "2m
// 5s", but 3725 gives "1h 2m".
QString UpdateDownloadWindow::formatTime(int seconds)
{
    if (seconds <= 0) {
        return tr("Calculating...");
    }
    if (seconds < 60) {
        return tr("%1s").arg(seconds);
    }
    if (seconds >= 3600) {
        return tr("%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60);
    }
    return tr("%1m %2s").arg(seconds / 60).arg(seconds % 60);
}

void UpdateDownloadWindow::addFile(const QString& filename, qint64 size)
{
    // Ignoring a repeated name keeps its size from being added to m_totalBytes twice; the size
    // given first stays in force.
    if (m_files.contains(filename)) {
        return;
    }
    // The row number is stored with the file and used for all later cell updates. It stays valid
    // because rows are only appended here and the table is not sorted; removing or sorting rows
    // would break that link.
    const int row = m_fileTable->rowCount();
    m_fileTable->insertRow(row);
    m_fileTable->setItem(row, FilenameColumn, new QTableWidgetItem(filename));
    m_fileTable->setItem(row, SizeColumn, rightAligned(formatBytes(size)));
    auto* bar = new QProgressBar(m_fileTable);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(true);
    bar->setMinimumHeight(20);
    // The table takes ownership of the bar. It is a cell widget, not an item, so later updates
    // fetch it with cellWidget.
    m_fileTable->setCellWidget(row, ProgressColumn, bar);
    m_fileTable->setItem(row, SpeedColumn, rightAligned(tr("Waiting...")));
    m_fileTable->setItem(row, EtaColumn, rightAligned(tr("Calculating...")));

    FileDownloadInfo info;
    info.filename = filename;
    info.totalSize = size;
    info.row = row;
    // Starts the first speed interval, so that updateSpeeds has an elapsed time to divide by.
    info.timer.start();
    m_files.insert(filename, info);
    m_totalBytes += size;
    updateOverallProgress();
}

// bytesReceived is the total for the file so far, not the amount since the last report. The speed
// argument goes unused because updateSpeeds measures the rate itself.
void UpdateDownloadWindow::updateFileProgress(
    const QString& filename, qint64 bytesReceived, qint64 bytesTotal, double /*speedKBps*/, int etaSeconds)
{
    // A file that was not announced gets its row now, with bytesTotal as its size. This comes
    // before the reference below is taken, since inserting into the hash could invalidate it.
    if (!m_files.contains(filename)) {
        addFile(filename, bytesTotal);
    }
    FileDownloadInfo& info = m_files[filename];
    // Only the change since the last report goes into the overall sum: a step from 300 to 500 adds
    // 200, and a file that starts again from 0 takes its earlier bytes back out.
    m_downloadedBytes += bytesReceived - info.downloadedBytes;
    info.downloadedBytes = bytesReceived;
    info.eta = etaSeconds;
    // A total of zero or less leaves the bar alone, which also avoids a division by zero.
    // Multiplying first keeps the integer percentage meaningful: 250 of 1000 gives 25.
    if (auto* bar = qobject_cast<QProgressBar*>(m_fileTable->cellWidget(info.row, ProgressColumn)); bar && bytesTotal > 0) {
        bar->setValue(int(bytesReceived * 100 / bytesTotal));
    }
    if (QTableWidgetItem* eta = m_fileTable->item(info.row, EtaColumn)) {
        eta->setText(etaSeconds > 0 ? formatTime(etaSeconds) : tr("Calculating..."));
    }
    updateOverallProgress();
}

void UpdateDownloadWindow::setFileComplete(const QString& filename, bool success)
{
    const auto found = m_files.find(filename);
    // Unknown files and repeated reports are dropped, so m_completedFiles counts a file at most
    // once and the first result stands.
    if (found == m_files.end() || found->completed) {
        return;
    }
    found->completed = true;
    found->success = success;
    // Failed files count as well: the figure is the number of files finished, not of those that
    // succeeded.
    ++m_completedFiles;
    if (auto* bar = qobject_cast<QProgressBar*>(m_fileTable->cellWidget(found->row, ProgressColumn))) {
        // The bar is filled on failure too, so that the result colour covers its full width.
        bar->setValue(100);
        bar->setStyleSheet(chunkStyle(success));
    }
    const QColor color(QLatin1String(success ? s_successColor : s_failureColor));
    if (QTableWidgetItem* speed = m_fileTable->item(found->row, SpeedColumn)) {
        // This text lasts because updateSpeeds skips completed files.
        speed->setText(success ? tr("Complete") : tr("Failed"));
        speed->setForeground(color);
    }
    if (QTableWidgetItem* eta = m_fileTable->item(found->row, EtaColumn)) {
        eta->setText(success ? QStringLiteral("-") : tr("Failed"));
        eta->setForeground(color);
    }
    updateOverallProgress();
}

// Files may be added before this call; their sizes are already in the totals and appear as soon as
// the count is positive.
void UpdateDownloadWindow::setTotalFiles(int count)
{
    m_totalFiles = count;
    m_statusLabel->setText(tr("Downloading %n file(s)...", nullptr, count));
    updateOverallProgress();
}

void UpdateDownloadWindow::setOverallStatus(const QString& text)
{
    m_statusLabel->setText(text);
}

void UpdateDownloadWindow::setComplete(bool success, const QString& message)
{
    // No further tick may run, or it would overwrite the final speed and time labels.
    m_speedTimer.stop();
    m_statusLabel->setText(message);
    m_statusLabel->setStyleSheet(success ? QStringLiteral("color: green;") : QStringLiteral("color: red;"));
    m_overallProgressBar->setStyleSheet(chunkStyle(success));
    m_cancelButton->hide();
    m_pauseButton->hide();
    m_backgroundButton->hide();
    m_closeButton->show();
    // A window sent to the background comes back to the front to show the result; one that is
    // still visible is not raised.
    if (!isVisible()) {
        show();
        raise();
        activateWindow();
    }
}

void UpdateDownloadWindow::updateOverallProgress()
{
    if (m_totalFiles <= 0) {
        return;
    }
    // The percentage follows bytes, not files: with 600 of 800 bytes received it is 75, even if
    // only one of four files is finished. Adding a file raises the total and can lower it.
    const int percent = m_totalBytes > 0 ? int(m_downloadedBytes * 100 / m_totalBytes) : 0;
    m_overallProgressLabel->setText(tr("Overall Progress: %1 of %2 files (%3%) - %4 / %5")
                                        .arg(m_completedFiles)
                                        .arg(m_totalFiles)
                                        .arg(percent)
                                        .arg(formatBytes(m_downloadedBytes), formatBytes(m_totalBytes)));
    m_overallProgressBar->setValue(percent);
}

qint64 UpdateDownloadWindow::activeMilliseconds() const
{
    // The current run counts only while not paused, because onPauseClicked has already added it to
    // m_activeBeforePause. Running 10 s, pausing 5 s and running 3 s more gives 13 s.
    return m_activeBeforePause + (m_isPaused ? 0 : m_startTime.elapsed());
}

// Computes two different rates: per file the speed over the last interval, which reacts quickly,
// and overall the average since the start, which gives a steadier remaining time.
void UpdateDownloadWindow::updateSpeeds()
{
    for (FileDownloadInfo& info : m_files) {
        if (info.completed) {
            continue;
        }
        const qint64 elapsed = info.timer.elapsed();
        // Avoids a division by zero; lastBytes stays as it is, so the bytes are counted in the
        // next interval.
        if (elapsed <= 0) {
            continue;
        }
        // Bytes gained per millisecond, scaled to seconds: 51200 more bytes in 500 ms make 102400
        // bytes per second, shown as "100.0 KB/s".
        info.speed = double(info.downloadedBytes - info.lastBytes) * 1000.0 / double(elapsed);
        info.lastBytes = info.downloadedBytes;
        info.timer.restart();
        QTableWidgetItem* speed = m_fileTable->item(info.row, SpeedColumn);
        // "Waiting..." stays in the cell until the first bytes of the file arrive.
        if (speed && info.downloadedBytes > 0) {
            speed->setText(formatSpeed(info.speed));
        }
    }
    // The average over the time the download ran: paused time does not count, so the figure
    // is right again at once after a resume.
    const qint64 elapsed = activeMilliseconds();
    if (elapsed <= 0) {
        return;
    }
    m_overallSpeed = double(m_downloadedBytes) * 1000.0 / double(elapsed);
    // Leaves the "Paused" texts set by onPauseClicked in place.
    if (m_isPaused) {
        return;
    }
    m_speedLabel->setText(tr("Download Speed: %1").arg(formatSpeed(m_overallSpeed)));
    const qint64 remaining = m_totalBytes - m_downloadedBytes;
    // The lower limit on the speed keeps the quotient from growing without bound while hardly
    // anything has arrived. With 6000000 bytes left at 50000 per second the result is 120, shown
    // as "2m 0s".
    if (remaining > 0 && m_overallSpeed > 0.1) {
        m_remainingSeconds = int(double(remaining) / m_overallSpeed);
        m_etaLabel->setText(tr("Time Remaining: %1").arg(formatTime(m_remainingSeconds)));
    } else if (remaining == 0) {
        m_etaLabel->setText(tr("Time Remaining: Complete"));
    } else {
        // Also reached when more bytes arrived than the listed sizes add up to, which makes the
        // remainder negative.
        m_etaLabel->setText(tr("Time Remaining: Calculating..."));
    }
}

void UpdateDownloadWindow::onPauseClicked()
{
    if (!m_isPaused) {
        // Banks the run that ends here, so that activeMilliseconds stands still during the pause.
        m_activeBeforePause += m_startTime.elapsed();
        m_isPaused = true;
        m_pauseButton->setText(tr("Resume"));
        m_statusLabel->setText(tr("Download paused"));
        m_speedLabel->setText(tr("Download Speed: Paused"));
        m_etaLabel->setText(tr("Time Remaining: Paused"));
        // The window changes only its own display; stopping the transfer is up to whoever receives
        // the signal.
        Q_EMIT pauseRequested();
        return;
    }
    m_isPaused = false;
    m_pauseButton->setText(tr("Pause"));
    m_statusLabel->setText(tr("Resuming download..."));
    // The finished run is already banked, so the clock has to start from zero or that run and the
    // pause would be counted on top.
    m_startTime.restart();
    Q_EMIT resumeRequested();
}

void UpdateDownloadWindow::onCancelClicked()
{
    if (!m_prompts->question(this, tr("Cancel Download"), tr("Are you sure you want to cancel the update download?"))) {
        return;
    }
    // Receivers connected directly run before setComplete, so the cancellation text replaces any
    // status they set meanwhile.
    Q_EMIT cancelRequested();
    setComplete(false, tr("Download cancelled by user"));
}

void UpdateDownloadWindow::onBackgroundClicked()
{
    Q_EMIT backgroundRequested();
    // Hiding leaves the timer and the totals running, so the window is up to date when setComplete
    // shows it again.
    hide();
}
