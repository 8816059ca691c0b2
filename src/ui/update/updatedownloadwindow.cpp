#include "ui/update/updatedownloadwindow.h"

#include "ui/accounts/accountprompts.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

enum Column { NameColumn = 0, SizeColumn, ProgressColumn, SpeedColumn, StatusColumn };

QString sizeText(qint64 bytes)
{
    return QLocale::system().formattedDataSize(bytes);
}

} // namespace

UpdateDownloadWindow::UpdateDownloadWindow(QWidget* parent, AccountPrompts* prompts)
    : QDialog(parent)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
{
    setWindowTitle(tr("Downloading Update"));
    resize(640, 380);
    auto* layout = new QVBoxLayout(this);
    m_status = new QLabel(tr("Preparing download..."), this);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    m_overall = new QProgressBar(this);
    m_overall->setRange(0, 100);
    layout->addWidget(m_overall);
    m_files = new QTreeWidget(this);
    m_files->setColumnCount(5);
    m_files->setHeaderLabels({ tr("File"), tr("Size"), tr("Progress"), tr("Speed"), tr("Status") });
    m_files->setRootIsDecorated(false);
    m_files->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    layout->addWidget(m_files, 1);

    auto* buttons = new QHBoxLayout();
    m_pause = new QPushButton(tr("Pause"), this);
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_background = new QPushButton(tr("Download in Background"), this);
    m_close = new QPushButton(tr("Close"), this);
    m_close->setEnabled(false);
    buttons->addWidget(m_pause);
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    buttons->addWidget(m_background);
    buttons->addWidget(m_close);
    layout->addLayout(buttons);

    connect(m_pause, &QPushButton::clicked, this, &UpdateDownloadWindow::onPauseClicked);
    connect(m_cancel, &QPushButton::clicked, this, &UpdateDownloadWindow::onCancelClicked);
    connect(m_background, &QPushButton::clicked, this, [this]() {
        hide();
        Q_EMIT backgroundRequested();
    });
    connect(m_close, &QPushButton::clicked, this, &QDialog::close);
}

void UpdateDownloadWindow::setTotalFiles(int count)
{
    m_totalFiles = qMax(0, count);
    updateOverall();
}

UpdateDownloadWindow::FileRow& UpdateDownloadWindow::rowFor(const QString& name, qint64 size)
{
    auto found = m_rows.find(name);
    if (found != m_rows.end()) {
        return *found;
    }
    FileRow row;
    row.item = new QTreeWidgetItem(m_files, { name, sizeText(size), QString(), QString(), tr("Waiting") });
    row.bar = new QProgressBar(m_files);
    row.bar->setRange(0, 100);
    m_files->setItemWidget(row.item, ProgressColumn, row.bar);
    row.total = size;
    return *m_rows.insert(name, row);
}

void UpdateDownloadWindow::addFile(const QString& name, qint64 size)
{
    if (m_rows.contains(name)) {
        return;
    }
    rowFor(name, size);
    updateOverall();
}

void UpdateDownloadWindow::updateFileProgress(
    const QString& name, qint64 received, qint64 total, double speed, int eta)
{
    FileRow& row = rowFor(name, total);
    row.received = received;
    row.total = total;
    row.item->setText(SizeColumn, sizeText(total));
    row.bar->setValue(total > 0 ? int(std::clamp<qint64>(received * 100 / total, 0, 100)) : 0);
    row.item->setText(SpeedColumn, speed > 0 ? tr("%1 KB/s").arg(speed, 0, 'f', 1) : QString());
    row.item->setText(StatusColumn, eta > 0 ? tr("%1 s left").arg(eta) : tr("Downloading"));
    updateOverall();
}

void UpdateDownloadWindow::setFileComplete(const QString& name, bool success)
{
    FileRow& row = rowFor(name, 0);
    row.finished = true;
    if (success) {
        row.received = row.total;
        row.bar->setValue(100);
    }
    row.item->setText(SpeedColumn, QString());
    row.item->setText(StatusColumn, success ? tr("Complete") : tr("Failed"));
    updateOverall();
}

void UpdateDownloadWindow::setOverallStatus(const QString& status)
{
    m_status->setText(status);
}

void UpdateDownloadWindow::setComplete(bool success, const QString& message)
{
    m_finished = true;
    m_status->setText(message);
    if (success) {
        m_overall->setValue(100);
    }
    m_pause->setEnabled(false);
    m_cancel->setEnabled(false);
    m_background->setEnabled(false);
    m_close->setEnabled(true);
}

void UpdateDownloadWindow::updateOverall()
{
    qint64 received = 0;
    qint64 total = 0;
    int finished = 0;
    for (const FileRow& row : std::as_const(m_rows)) {
        received += row.received;
        total += row.total;
        finished += row.finished ? 1 : 0;
    }
    if (total > 0) {
        m_overall->setValue(int(std::clamp<qint64>(received * 100 / total, 0, 100)));
    }
    if (!m_finished && !m_paused) {
        m_status->setText(tr("Downloading %1 of %2 files (%3 of %4)")
                              .arg(finished)
                              .arg(qMax(m_totalFiles, int(m_rows.size())))
                              .arg(sizeText(received), sizeText(total)));
    }
}

void UpdateDownloadWindow::onPauseClicked()
{
    m_paused = !m_paused;
    m_pause->setText(m_paused ? tr("Resume") : tr("Pause"));
    if (m_paused) {
        m_status->setText(tr("Download paused."));
        Q_EMIT pauseRequested();
    } else {
        Q_EMIT resumeRequested();
        updateOverall();
    }
}

void UpdateDownloadWindow::onCancelClicked()
{
    if (!m_prompts->question(this, tr("Cancel Download"), tr("Cancel the update download?"))) {
        return;
    }
    m_status->setText(tr("Download cancelled."));
    m_pause->setEnabled(false);
    m_cancel->setEnabled(false);
    m_close->setEnabled(true);
    Q_EMIT cancelRequested();
}
