/*
 * Shows the process log live in a window of its own, beside a peer list and network figures. Lines
 * enter through processBatch, which keeps the newest in m_allMessages with their tag bits in
 * m_lineTagBits, then appends the batch to the view or, while a search text or module chip is set,
 * rebuilds the view from that store. The window's own messages go to AsyncLogger, not straight
 * into the view. Peers and figures are read from the network manager, repeatedly while the window
 * is shown. Connections must be made before the settings are loaded, because loading may emit
 * requestRemoteAssistance.
 */
#include "ui/debug/debugwindow.h"

#include "core/asynclogger.h"
#include "core/datapathmanager.h"
#include "core/loggingutils.h"
#include "network/networkmanager.h"
#include "ui/debug/debugwindowform.h"
#include "ui/debug/loglinefilter.h"
#include "ui/debug/tagfilterwidget.h"
#include "ui/main/windowgeometry.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

const QString DebugWindow::TestIdentityUserId = QStringLiteral("7e57c0de5eed0001");

namespace {

// The console's own settings, apart from the encrypted store.
const QString s_organisation = QStringLiteral("ZirovaNet");
// The two names together select where QSettings keeps the values. loadSettings and saveSettings
// must use the same pair, and changing either name leaves the saved geometry and assistance
// preference behind.
const QString s_application = QStringLiteral("DebugWindow");

// Hours, minutes and seconds get at least two digits each, and the remainder below a second is
// dropped. 3,725,000 ms is 3725 s: 1 hour, 62 % 60 = 2 minutes and 3725 % 60 = 5 seconds, so
// "01:02:05". Hours do not wrap into days: 100 hours reads "100:00:00".
QString formatDuration(qint64 milliseconds)
{
    const qint64 seconds = milliseconds / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString enabledText(bool enabled)
{
    return enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}

} // namespace

// The network manager may be null. The log, its filters and the settings work without it, while
// the peer list and the statistics keep the form's initial texts.
DebugWindow::DebugWindow(NetworkManager* networkManager, QWidget* parent)
    : QMainWindow(parent)
    , m_ui(std::make_unique<DebugWindowForm>())
    , m_networkManager(networkManager)
{
    m_ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);

    m_ui->autoScrollCheckBox->setChecked(true);
    connect(m_ui->autoScrollCheckBox, &QCheckBox::toggled, this, &DebugWindow::setAutoScrollEnabled);
    connect(m_ui->requestAssistanceCheckBox, &QCheckBox::toggled, this, &DebugWindow::onRequestAssistanceToggled);

    m_tagFilter = new TagFilterWidget(this);
    // However many modules log, their chips take a few rows and scroll; the log keeps the room.
    auto* chipArea = new QScrollArea(this);
    chipArea->setObjectName(QStringLiteral("moduleFilterArea"));
    chipArea->setWidgetResizable(true);
    chipArea->setFrameShape(QFrame::NoFrame);
    chipArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipArea->setWidget(m_tagFilter);
    // Two line heights are allowed for each row of chips. With a line spacing of 15 pixels the
    // limit is 15 * 3 * 2 = 90 pixels.
    chipArea->setMaximumHeight(fontMetrics().lineSpacing() * ModuleChipRowsShown * 2);
    m_ui->filterContainerLayout->addWidget(chipArea);
    connect(m_tagFilter, &TagFilterWidget::selectionChanged, this, &DebugWindow::onModuleFilterChanged);
    connect(m_ui->searchLineEdit, &QLineEdit::textChanged, this, &DebugWindow::onSearchTextChanged);
    connect(m_ui->clearFiltersButton, &QPushButton::clicked, this, &DebugWindow::clearFilters);

    m_ui->debugLogText->clear();
    // The view is capped like the store, so a long run cannot grow it without bound; the cap
    // also keeps the document free of an undo history.
    m_ui->debugLogText->document()->setMaximumBlockCount(MaximumLines);
    m_ui->debugLogText->setAcceptRichText(false);

    setupConnections();
    // QSplitter shares out its real width in proportion to these sizes, so they act as a ratio of
    // one to three rather than as fixed pixels.
    m_ui->mainSplitter->setSizes({ 250, 750 });

    const DataPathManager* paths = DataPathManager::instance();
    QString directory;
    if (paths) {
        directory = paths->path(DataPathManager::Logs);
    } else {
        // Without a path manager the logs go beside the executable, and the folder is created here
        // because it may not exist yet.
        directory = QCoreApplication::applicationDirPath() + QStringLiteral("/logs");
        QDir().mkpath(directory);
    }
    // Only the name is put together here, from the time this window is created; the window itself
    // does not open the file.
    m_logFilePath = QDir(directory).filePath(logFileName(QDateTime::currentDateTime()));

    // Runs only while the window is shown (showEvent): a hidden console has nobody to read it.
    m_updateTimer = new QTimer(this);
    m_updateTimer->setObjectName(QStringLiteral("statisticsTimer"));
    m_updateTimer->setInterval(StatisticsIntervalMs);
    connect(m_updateTimer, &QTimer::timeout, this, &DebugWindow::updateNetworkStatistics);

    updatePeerList();
    updateNetworkStatistics();
    AsyncLogger::postIfRunning(QStringLiteral("Debug console initialized - Auto-saving to: ") + m_logFilePath);
    // Comes last because a stored opt-in is emitted from here: setupConnections must already have
    // tied the signal to the network manager. A receiver connected after construction does not get
    // that first emission.
    loadSettings();
}

DebugWindow::~DebugWindow()
{
    // Saved first, while the check box and the form still exist to be read.
    saveSettings();
    m_updateTimer->stop();
    if (m_networkManager) {
        // QObject would cut these connections by itself, but only in its own destructor, when the
        // members used by the slots are already gone. m_networkManager is a QPointer, so it reads
        // as null if the manager was destroyed earlier.
        disconnect(m_networkManager, nullptr, this, nullptr);
    }
}

void DebugWindow::setupConnections()
{
    if (!m_networkManager) {
        return;
    }
    // Both signals only trigger a log line and a fresh read of the peer list; the list is not
    // built from their arguments.
    connect(m_networkManager, &LedgerNetwork::peerConnected, this, &DebugWindow::onPeerConnected);
    connect(m_networkManager, &LedgerNetwork::peerDisconnected, this, &DebugWindow::onPeerDisconnected);
    connect(this, &DebugWindow::requestRemoteAssistance, m_networkManager, &NetworkManager::setLogUploadOfferEnabled);
}

void DebugWindow::addDebugMessage(const QString& message)
{
    AsyncLogger::postIfRunning(message);
}

// ---- the log ----

void DebugWindow::processBatch(const QList<QString>& messages)
{
    if (!m_ui || messages.isEmpty()) {
        return;
    }
    QList<QString> newTags;
    const auto noteTag = [&newTags](QStringView tag) { newTags.append(tag.toString()); };
    // Every line gets exactly one entry in each list, so an index means the same line in both.
    // Tags reported as new are gathered during the walk, and the chips are updated once for the
    // batch.
    for (const QString& line : messages) {
        m_allMessages.append(line);
        m_lineTagBits.append(m_tagIndex.indexLine(line, noteTag));
    }
    if (!newTags.isEmpty()) {
        updateModuleFilter(newTags);
    }
    // The oldest lines go first, and the same number must leave both lists or the bits would
    // belong to other lines. With 9,990 lines stored and 30 arriving, 10,020 - 10,000 = 20 are
    // dropped from the front.
    if (m_allMessages.size() > MaximumLines) {
        const qsizetype dropped = m_allMessages.size() - MaximumLines;
        m_allMessages.remove(0, dropped);
        m_lineTagBits.remove(0, dropped);
    }
    // Counts what has been received, not what is stored, so the title and the statistics keep
    // rising after old lines are dropped.
    m_messageCount += int(messages.size());
    setWindowTitle(tr("Debug Console - ZirovaNet (%n message(s))", nullptr, m_messageCount));

    // A filtered view is rebuilt from the whole store, which is why the batch had to be stored
    // first. Without a filter only the new lines are added, and the cost does not depend on how
    // much is already there.
    if (isFilterActive()) {
        refreshLogDisplay();
    } else {
        appendToView(messages);
    }
}

void DebugWindow::appendToView(const QList<QString>& messages)
{
    QTextEdit* view = m_ui->debugLogText;
    view->setUpdatesEnabled(false);
    // One insertion per batch, as plain text: a line break starts a new paragraph, and
    // nothing in a line is read as markup.
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    QString text = messages.join(QLatin1Char('\n'));
    // The separator goes in front only when there is text before it, so the first batch does not
    // start with an empty line. After "a", a batch of "b" and "c" is inserted as a break, "b", a
    // break and "c".
    if (!view->document()->isEmpty()) {
        text.prepend(QLatin1Char('\n'));
    }
    cursor.insertText(text);
    view->setUpdatesEnabled(true);
    // The maximum is read after the insertion, since the new lines extend the scroll range.
    if (m_autoScrollEnabled) {
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    }
}

QList<QString> DebugWindow::extractLogTags(const QString& line) const
{
    return LogLineFilter::extractLogTags(line);
}

void DebugWindow::updateModuleFilter(const QList<QString>& tags)
{
    if (!m_tagFilter) {
        return;
    }
    QList<QString> toAdd;
    for (const QString& tag : tags) {
        // The filter ignores letter case, so "Yggdrasil" and "yggdrasil" are one module.
        if (tag.isEmpty() || m_knownTags.contains(tag.toCaseFolded())) {
            continue;
        }
        // Inserted inside the loop, so a tag that comes twice in one batch is also added once. The
        // set holds the case-folded form, while the chip keeps the spelling that was seen first.
        m_knownTags.insert(tag.toCaseFolded());
        toAdd.append(tag);
    }
    if (!toAdd.isEmpty()) {
        m_tagFilter->addTags(toAdd);
    }
}

// Builds a new filter from the widgets on each call, which suits a question about one line.
// refreshLogDisplay builds its filter once instead of calling this for every stored line.
bool DebugWindow::matchesCurrentFilters(const QString& line) const
{
    if (!m_ui) {
        return true;
    }
    const LogLineFilter filter(
        m_ui->searchLineEdit->text(), m_tagFilter ? m_tagFilter->selectedTags() : QList<QString>());
    return filter.accepts(line);
}

bool DebugWindow::isFilterActive() const
{
    if (!m_ui) {
        return false;
    }
    // A search text of nothing but spaces does not count as a filter.
    if (!m_ui->searchLineEdit->text().trimmed().isEmpty()) {
        return true;
    }
    return m_tagFilter && m_tagFilter->hasSelection();
}

void DebugWindow::refreshLogDisplay()
{
    if (!m_ui || !m_ui->debugLogText) {
        return;
    }
    // The filter is read once for the whole walk. The chips are decided by the lines' tag bits;
    // only a line whose tags ran past the bits, and that its bits do not decide, is read again.
    const LogLineFilter filter(
        m_ui->searchLineEdit->text(), m_tagFilter ? m_tagFilter->selectedTags() : QList<QString>());
    const bool byTag = !filter.selectedTags().isEmpty();
    // The bits of the selected tags are combined, so a line passes when it has at least one of
    // them. With wanted at binary 0110, a line with 0100 is kept and one with 1001 is skipped.
    const quint64 wanted = byTag ? m_tagIndex.bitsMatching(filter.selectedTags()) : 0;
    const bool readUnindexed = byTag && m_tagIndex.hasUnindexedMatching(filter.selectedTags());
    QStringList shown;
    for (qsizetype index = 0; index < m_allMessages.size(); ++index) {
        const QString& line = m_allMessages.at(index);
        if (byTag) {
            const quint64 bits = m_lineTagBits.at(index);
            const bool tagged = (bits & wanted) != 0
                || (readUnindexed && (bits & LogTagIndex::Unindexed) != 0 && filter.hasSelectedTag(line));
            if (!tagged) {
                continue;
            }
        }
        // Search text and chips both have to agree: a line gets here only if no chip is selected
        // or one of its tags matched.
        if (filter.containsSearchText(line)) {
            shown.append(line);
        }
    }
    // Keeps the newest matches, which stand at the end: of 7,200 matches the first 2,200 are
    // removed and 5,000 remain.
    if (shown.size() > MaximumFilteredLines) {
        shown.remove(0, shown.size() - MaximumFilteredLines);
    }

    QTextEdit* view = m_ui->debugLogText;
    QScrollBar* scrollBar = view->verticalScrollBar();
    // Read before the text is replaced, because setPlainText resets the view. When auto-scroll is
    // off the value is put back afterwards, and the scroll bar limits it to the new range if the
    // text became shorter.
    const int previousPosition = scrollBar ? scrollBar->value() : 0;
    view->setUpdatesEnabled(false);
    QString content = shown.join(QLatin1Char('\n'));
    // The notice appears only while a filter is set; an empty log without one stays blank.
    if (shown.isEmpty() && isFilterActive()) {
        content = tr("No log messages match the current filters.");
    }
    view->setPlainText(content);
    view->setUpdatesEnabled(true);
    if (scrollBar) {
        scrollBar->setValue(m_autoScrollEnabled ? scrollBar->maximum() : previousPosition);
    }
}

void DebugWindow::onSearchTextChanged(const QString& text)
{
    Q_UNUSED(text);
    refreshLogDisplay();
}

void DebugWindow::onModuleFilterChanged()
{
    refreshLogDisplay();
}

void DebugWindow::clearFilters()
{
    if (!m_ui) {
        return;
    }
    if (!m_ui->searchLineEdit->text().isEmpty()) {
        {
            // Clearing the field would otherwise emit textChanged and rebuild the view while the
            // chips are still selected. The inner scope ends the blocking at once, so later typing
            // is noticed again.
            const QSignalBlocker blocker(m_ui->searchLineEdit);
            m_ui->searchLineEdit->clear();
        }
        if (m_tagFilter && m_tagFilter->hasSelection()) {
            m_tagFilter->clearSelection();
        }
        refreshLogDisplay();
    } else if (m_tagFilter && m_tagFilter->hasSelection()) {
        m_tagFilter->clearSelection();
        refreshLogDisplay();
    }
}

void DebugWindow::setAutoScrollEnabled(bool enabled)
{
    m_autoScrollEnabled = enabled;
    // Switching it on jumps to the newest line at once instead of waiting for the next batch;
    // switching it off leaves the view where it is.
    if (enabled) {
        scrollToBottom();
    }
}

void DebugWindow::scrollToBottom()
{
    if (m_ui && m_ui->debugLogText) {
        QScrollBar* scrollBar = m_ui->debugLogText->verticalScrollBar();
        scrollBar->setValue(scrollBar->maximum());
    }
}

// ---- peers and statistics ----

void DebugWindow::onPeerConnected(const QString& peerId, const QString& username)
{
    if (!m_ui) {
        return;
    }
    // Both values go in through a single arg call, so a user name that happens to contain "%2" is
    // shown as it is and not filled in.
    AsyncLogger::postIfRunning(QStringLiteral("Peer connected: %1 (%2)").arg(username, peerId));
    updatePeerList();
}

void DebugWindow::onPeerDisconnected(const QString& peerId)
{
    if (!m_ui) {
        return;
    }
    AsyncLogger::postIfRunning(QStringLiteral("Peer disconnected: %1").arg(peerId));
    updatePeerList();
}

void DebugWindow::updatePeerList()
{
    if (!m_ui || !m_networkManager) {
        return;
    }
    // The network manager's own list, the one the statistics count: each peer once, under the
    // id it is listed by, and never this computer. Collected from the connect and disconnect
    // events instead, a peer whose link was replaced stayed under its old id, and the node's
    // own account could be listed as a peer.
    QStringList entries;
    for (const PeerInfo& peer : m_networkManager->getConnectedPeers()) {
        // A peer without a user name is listed by its user id, and one without a peer id shows the
        // user id in the brackets. An empty name with user id "u7" and peer id "p1" gives "u7
        // (p1)".
        const QString name = peer.username.isEmpty() ? peer.userId : peer.username;
        entries.append(
            QStringLiteral("%1 (%2)").arg(name, peer.peerId.isEmpty() ? peer.userId : peer.peerId));
    }
    // Sorted so that the comparison below depends on who is connected and not on the order the
    // manager returns them in.
    entries.sort();
    QListWidget* list = m_ui->peerListWidget;
    QStringList shown;
    for (int row = 0; row < list->count(); ++row) {
        shown.append(list->item(row)->text());
    }
    // The rows are replaced only when they differ. This runs on every timer tick, and a rebuild
    // each time would lose the selected row.
    if (shown != entries) {
        list->clear();
        list->addItems(entries);
    }
    m_ui->peerListLabel->setText(tr("Connected Peers (%1)").arg(list->count()));
}

void DebugWindow::updateNetworkStatistics()
{
    if (!m_ui || !m_networkManager) {
        return;
    }
    // The list and the count below come from the same table at the same moment.
    updatePeerList();
    const NetworkManager::TrafficStatistics traffic = m_networkManager->trafficStatistics();
    const QString text = QStringLiteral("Debug Messages: %1\n").arg(m_messageCount)
        + QStringLiteral("Uptime: %1\n").arg(formatDuration(traffic.uptimeMs))
        + QStringLiteral("Network Mode: %1\n").arg(NetworkSettings::modeLabel(m_networkManager->connectionMode()))
        + QStringLiteral("Local Mode: %1\n").arg(enabledText(m_networkManager->isLocalDiscoveryEnabled()))
        + QStringLiteral("Internet Mode: %1\n").arg(enabledText(m_networkManager->isInternetEnabled()))
        + QStringLiteral("P2P Mode: %1\n").arg(enabledText(m_networkManager->isP2PEnabled()))
        + QStringLiteral("Connected Peers: %1\n").arg(traffic.connectedPeers)
        + QStringLiteral("Total Connections: %1\n").arg(traffic.openConnections)
        + QStringLiteral("Data Sent: %1 bytes\n").arg(traffic.bytesSent)
        + QStringLiteral("Data Received: %1 bytes\n").arg(traffic.bytesReceived);
    // Setting the same text again would lay it out and paint it again for nothing.
    if (m_ui->networkStatsText->toPlainText() != text) {
        m_ui->networkStatsText->setPlainText(text);
    }
}

void DebugWindow::onNetworkStatusChanged(const QString& status)
{
    AsyncLogger::postIfRunning(QStringLiteral("Network status: %1").arg(status));
}

// ---- remote assistance and the identity test ----

void DebugWindow::onRequestAssistanceToggled(bool enabled)
{
    // The receiver is told first, then the change is logged and stored. Saving here means the
    // choice does not depend on the destructor running.
    Q_EMIT requestRemoteAssistance(enabled);
    AsyncLogger::postIfRunning(enabled ? tr("[Support] Remote log assistance enabled.")
                                       : tr("[Support] Remote log assistance disabled."));
    saveSettings();
}

void DebugWindow::onTestIdentitySyncClicked()
{
    const QString rule = QStringLiteral("[DebugWindow] ========================================");
    qDebug().noquote() << rule;
    qDebug().noquote() << "[DebugWindow] Test button clicked!";
    qDebug().noquote() << QStringLiteral("[DebugWindow] Test: Requesting identity %1 (test account) from network")
                              .arg(TestIdentityUserId);
    qDebug().noquote() << rule;
    // The window only emits the signal with the account's id; the lookup is up to whatever is
    // connected to it. The lines posted afterwards mark the place in the log where the exchange
    // should be looked for.
    Q_EMIT requestIdentityTest(TestIdentityUserId);
    const QString testRule = QStringLiteral("[TEST] ======================================");
    AsyncLogger::postIfRunning(testRule);
    AsyncLogger::postIfRunning(QStringLiteral("[TEST] Identity sync test button clicked!"));
    AsyncLogger::postIfRunning(QStringLiteral("[TEST] Identity sync request sent for userId: ") + TestIdentityUserId);
    AsyncLogger::postIfRunning(QStringLiteral("[TEST] Watch for identity_request/identity_response messages in the log"));
    AsyncLogger::postIfRunning(testRule);
}

// ---- window ----

void DebugWindow::loadSettings()
{
    QSettings settings(s_organisation, s_application);
    // Always an ordinary top-level window, whatever an older layout left behind. The flags come
    // first: changing them moves the window back to its position with the frame, which would
    // put the restored window lower by its title bar.
    Qt::WindowFlags flags = windowFlags();
    flags &= ~(Qt::Dialog | Qt::WindowStaysOnTopHint);
    setWindowFlags(flags | Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    if (settings.contains(QStringLiteral("geometry"))) {
        WindowGeometry::restore(this, settings.value(QStringLiteral("geometry")).toByteArray());
        qDebug().noquote() << "[DebugWindow] Restored window geometry";
    }

    const bool assistance = settings.value(QStringLiteral("remoteAssistance/enabled"), false).toBool();
    {
        // Without the blocker, setting the box would run onRequestAssistanceToggled, which logs a
        // change the user did not make and saves the settings again. The signal is emitted by hand
        // below instead, and only for a stored opt-in; without a stored value the preference is
        // off.
        const QSignalBlocker blocker(m_ui->requestAssistanceCheckBox);
        m_ui->requestAssistanceCheckBox->setChecked(assistance);
    }
    qDebug().noquote() << "[DebugWindow] Loaded remote assistance preference:" << (assistance ? "true" : "false");
    if (assistance) {
        Q_EMIT requestRemoteAssistance(true);
    }
}

void DebugWindow::saveSettings()
{
    QSettings settings(s_organisation, s_application);
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    qDebug().noquote() << "[DebugWindow] Saved window geometry";
    if (m_ui && m_ui->requestAssistanceCheckBox) {
        const bool assistance = m_ui->requestAssistanceCheckBox->isChecked();
        settings.setValue(QStringLiteral("remoteAssistance/enabled"), assistance);
        qDebug().noquote() << "[DebugWindow] Saved remote assistance preference:" << (assistance ? "true" : "false");
    }
}

void DebugWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The first timeout comes a full interval after the start, so the figures are refreshed here
    // to avoid showing old ones for two seconds.
    updateNetworkStatistics();
    m_updateTimer->start();
    Q_EMIT visibilityChanged(true);
}

void DebugWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    m_updateTimer->stop();
    Q_EMIT visibilityChanged(false);
}
