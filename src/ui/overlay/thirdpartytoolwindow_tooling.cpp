/*
 * Runs the tooling tab: a tree with one row per external tool, a progress bar, and buttons to
 * refresh or repair. Signals from the tool manager reach the handle... slots, which update the
 * tool's entry in m_toolStates and then call updateToolRow to repaint the row and the bar. Empty
 * texts in an entry are filled from the tool manager at that point. Byte counts are set back to
 * zero when a download ends or fails, which is what hides the bar.
 */
#include "overlay/thirdpartytoolmanager.h"
#include "thirdpartytoolwindow.h"

#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

namespace {

// The total must not be zero; both callers test for less than 1 first. Multiplying before dividing
// keeps the integer result useful: 50 of 200 gives 5000 / 200 = 25, while 50 / 200 first would
// give 0.
int percentOf(qint64 received, qint64 total)
{
    return int(received * 100 / total);
}

} // namespace

void ThirdPartyToolWindow::initializeToolingTab()
{
    if (!m_toolStatusTree) {
        return;
    }
    m_toolStatusTree->setColumnCount(4);
    m_toolStatusTree->setHeaderLabels({ tr("Tool"), tr("Version"), tr("Status"), tr("Progress") });
    m_toolStatusTree->setRootIsDecorated(false);
    m_toolStatusTree->setAlternatingRowColors(true);
    m_toolStatusTree->setSelectionMode(QAbstractItemView::SingleSelection);
    QHeaderView* header = m_toolStatusTree->header();
    for (int column = 0; column < 3; ++column) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    if (m_toolProgressBar) {
        // Matches the 0 to 100 that percentOf yields for a download in progress.
        m_toolProgressBar->setRange(0, 100);
        m_toolProgressBar->setValue(0);
        m_toolProgressBar->hide();
    }
    if (m_toolRefreshButton) {
        connect(m_toolRefreshButton, &QPushButton::clicked, this, &ThirdPartyToolWindow::onToolRefreshRequested);
    }
    if (m_toolEnsureButton) {
        connect(m_toolEnsureButton, &QPushButton::clicked, this, &ThirdPartyToolWindow::onToolEnsureRequested);
    }
    if (m_toolManager) {
        connect(m_toolManager, &ThirdPartyToolManager::toolStatusChanged, this,
            &ThirdPartyToolWindow::handleToolStatusChanged);
        connect(m_toolManager, &ThirdPartyToolManager::toolReady, this, &ThirdPartyToolWindow::handleToolReady);
        connect(m_toolManager, &ThirdPartyToolManager::toolError, this, &ThirdPartyToolWindow::handleToolError);
        connect(m_toolManager, &ThirdPartyToolManager::toolDownloadProgress, this,
            &ThirdPartyToolWindow::handleToolDownloadProgress);
        // Fills the rows once the signals are connected. The return skips the part below, which is
        // for a window without a tool manager.
        refreshToolingSummary();
        return;
    }
    if (m_toolStatusLabel) {
        m_toolStatusLabel->setText(tr("Tool automation is unavailable on this platform."));
    }
    if (m_toolRefreshButton) {
        m_toolRefreshButton->setEnabled(false);
    }
    if (m_toolEnsureButton) {
        m_toolEnsureButton->setEnabled(false);
    }
}

// Removes rows of tools the manager no longer lists, then repaints the others.
void ThirdPartyToolWindow::refreshToolingSummary()
{
    if (!m_toolManager || !m_toolStatusTree) {
        return;
    }
    const QStringList ids = m_toolManager->toolIds();
    for (auto it = m_toolRows.begin(); it != m_toolRows.end();) {
        if (!ids.contains(it.key())) {
            delete it.value();
            m_toolStates.remove(it.key());
            it = m_toolRows.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString& id : ids) {
        ToolUiState& state = m_toolStates[id];
        // What is on disk now, unless a download is under way: a "Ready" from earlier must not
        // stand once the executables are gone.
        if (state.bytesTotal < 1) {
            // Emptying both texts makes updateToolRow look them up again. During a download they
            // stay, so "Downloading..." is not replaced by "Pending".
            state.statusText.clear();
            state.versionText.clear();
        }
        updateToolRow(id);
    }
    m_toolStatusTree->resizeColumnToContents(0);
    m_toolStatusTree->resizeColumnToContents(2);
    if (m_toolStatusLabel) {
        m_toolStatusLabel->setText(tr("Select a tool and choose Repair to force a re-install."));
    }
}

// Paints one tool's row, creating it on first use, and fills in missing texts on the way. Those
// lookups are stored in the entry, so later repaints reuse them until someone clears them.
void ThirdPartyToolWindow::updateToolRow(const QString& toolId)
{
    if (!m_toolStatusTree || !m_toolManager) {
        return;
    }
    QTreeWidgetItem* item = m_toolRows.value(toolId);
    if (!item) {
        item = new QTreeWidgetItem(m_toolStatusTree);
        // The id is kept with the row because the visible name may differ; onToolEnsureRequested
        // reads it back from the selection.
        item->setData(0, Qt::UserRole, toolId);
        m_toolRows.insert(toolId, item);
    }
    const QString name = m_toolManager->toolDefinition(toolId).displayName;
    item->setText(0, name.isEmpty() ? toolId : name);
    ToolUiState& state = m_toolStates[toolId];
    if (state.versionText.isEmpty()) {
        state.versionText = m_toolManager->installedVersion(toolId);
    }
    if (state.statusText.isEmpty()) {
        state.statusText = m_toolManager->isToolReady(toolId) ? tr("Ready") : tr("Pending");
    }
    item->setText(1, state.versionText.isEmpty() ? tr("Not installed") : state.versionText);
    item->setText(2, state.statusText);
    item->setText(3, state.bytesTotal < 1 ? QString() : QStringLiteral("%1 %").arg(percentOf(state.bytesReceived, state.bytesTotal)));
    showProgress(state);
}

void ThirdPartyToolWindow::showProgress(const ToolUiState& state)
{
    if (!m_toolProgressBar) {
        return;
    }
    // Covers a zero or negative total, for which no percentage can be worked out, and so keeps
    // percentOf from dividing by zero.
    if (state.bytesTotal < 1) {
        m_toolProgressBar->setValue(0);
        m_toolProgressBar->hide();
        return;
    }
    m_toolProgressBar->setValue(percentOf(state.bytesReceived, state.bytesTotal));
    m_toolProgressBar->show();
}

void ThirdPartyToolWindow::onToolRefreshRequested()
{
    refreshToolingSummary();
}

// Repairs the selected tool, or all listed tools when nothing is selected.
void ThirdPartyToolWindow::onToolEnsureRequested()
{
    if (!m_toolManager) {
        return;
    }
    QStringList ids;
    if (m_toolStatusTree) {
        const QList<QTreeWidgetItem*> selected = m_toolStatusTree->selectedItems();
        for (const QTreeWidgetItem* item : selected) {
            const QString id = item->data(0, Qt::UserRole).toString();
            if (!id.isEmpty()) {
                ids.append(id);
            }
        }
    }
    if (ids.isEmpty()) {
        ids = m_toolManager->toolIds();
    }
    for (const QString& id : std::as_const(ids)) {
        // The entry is reset and painted before the manager is called. Signals it emits during
        // that call then replace "Checking for updates..." instead of being overwritten by it.
        ToolUiState& state = m_toolStates[id];
        state.bytesReceived = 0;
        state.bytesTotal = 0;
        state.statusText = tr("Checking for updates...");
        updateToolRow(id);
        m_toolManager->ensureToolInstalled(id);
        appendToolLog(id, tr("Manual ensure triggered."));
    }
}

// Shows sizes in units of 1024 * 1024 bytes with one decimal: 5242880 of 20971520 reads
// "Downloading 5.0 of 20.0 MB", with 25 % in the last column. An unknown total shows as "?" and
// leaves the percentage blank. Progress is not logged, as it can arrive many times per download.
void ThirdPartyToolWindow::handleToolDownloadProgress(const QString& toolId, qint64 received, qint64 total)
{
    ToolUiState& state = m_toolStates[toolId];
    state.bytesReceived = received;
    state.bytesTotal = total;
    const QString totalText = total > 0 ? QString::number(double(total) / 1024.0 / 1024.0, 'f', 1) : QStringLiteral("?");
    state.statusText = tr("Downloading %1 of %2 MB").arg(QString::number(double(received) / 1024.0 / 1024.0, 'f', 1), totalText);
    updateToolRow(toolId);
}

void ThirdPartyToolWindow::handleToolStatusChanged(const QString& toolId, const QString& message)
{
    ToolUiState& state = m_toolStates[toolId];
    state.statusText = message;
    if (message.contains(QLatin1String("release"), Qt::CaseInsensitive) && state.versionText.isEmpty() && m_toolManager) {
        state.versionText = m_toolManager->installedVersion(toolId);
    }
    appendToolLog(toolId, message);
    updateToolRow(toolId);
}

void ThirdPartyToolWindow::handleToolReady(const QString& toolId)
{
    ToolUiState& state = m_toolStates[toolId];
    state.statusText = tr("Ready");
    // Read again even if a version is already stored, because an update may have replaced it.
    state.versionText = m_toolManager ? m_toolManager->installedVersion(toolId) : QString();
    state.bytesReceived = 0;
    state.bytesTotal = 0;
    appendToolLog(toolId, tr("Installation complete."));
    updateToolRow(toolId);
}

// Ends the download display but leaves the version text, so an installed version stays visible.
// The error text stands until the next status or refresh replaces it.
void ThirdPartyToolWindow::handleToolError(const QString& toolId, const QString& error)
{
    ToolUiState& state = m_toolStates[toolId];
    state.statusText = tr("Error: %1").arg(error);
    state.bytesReceived = 0;
    state.bytesTotal = 0;
    appendToolLog(toolId, state.statusText);
    updateToolRow(toolId);
}
