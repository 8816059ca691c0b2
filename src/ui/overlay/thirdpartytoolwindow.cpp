/*
 * Builds the dialog, then keeps its overlay tab in step with the managers. The constructor looks
 * up the widgets, works out which managers it can reach, and runs the two tab initializers once.
 * Data arrives in two ways: refreshOverlaySummary re-reads everything from the overlay manager,
 * while the handle... slots take a single change from a signal. Both store values in
 * m_overlayStates first and then call updateOverlayRow, which paints from that hash, so the store
 * has to come before the call. The status label is derived from the same hash plus m_overlayOnline
 * and the network manager's switch.
 */
#include "thirdpartytoolwindow.h"

#include "network/networkmanager.h"
#include "overlay/overlaymanager.h"
#include "overlay/thirdpartytoolmanager.h"
#include "ui_thirdpartytoolwindow.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QTreeWidget>

// Either manager after the first may be passed as null, because the body tries to reach it through
// the one before it. If that fails too, the tabs still build and show their unavailable state.
ThirdPartyToolWindow::ThirdPartyToolWindow(NetworkManager* networkManager, OverlayManager* overlayManager,
    ThirdPartyToolManager* toolManager, QWidget* parent)
    : QDialog(parent)
    , m_form(new Ui_ThirdPartyToolWindow)
    , m_networkManager(networkManager)
    , m_overlayManager(overlayManager)
    , m_toolManager(toolManager)
{
    m_form->setupUi(this);
    setWindowTitle(tr("Third-Party Tool Manager"));
    // The form's own hint is a few hundred pixels: room for every column's text from the start.
    resize(760, 520);
    // findChild returns null when the form has no child of that name and type, which is why the
    // code below tests a widget before using it. The strings must match the object names in the
    // form, and the children exist only after setupUi.
    m_overlayGroupBox = findChild<QGroupBox*>(QStringLiteral("overlayGroupBox"));
    m_overlayProviderTree = findChild<QTreeWidget*>(QStringLiteral("overlayProviderTree"));
    m_overlayRefreshButton = findChild<QPushButton*>(QStringLiteral("overlayRefreshButton"));
    m_overlayRepairButton = findChild<QPushButton*>(QStringLiteral("overlayRepairButton"));
    m_overlayEnabledCheckBox = findChild<QCheckBox*>(QStringLiteral("overlayEnabledCheckBox"));
    m_overlayStatusLabel = findChild<QLabel*>(QStringLiteral("overlayStatusLabel"));
    m_overlayAddressesLabel = findChild<QLabel*>(QStringLiteral("overlayAddressesLabel"));
    m_toolStatusTree = findChild<QTreeWidget*>(QStringLiteral("toolStatusTree"));
    m_toolProgressBar = findChild<QProgressBar*>(QStringLiteral("toolProgressBar"));
    m_toolRefreshButton = findChild<QPushButton*>(QStringLiteral("toolRefreshButton"));
    m_toolEnsureButton = findChild<QPushButton*>(QStringLiteral("toolEnsureButton"));
    m_toolStatusLabel = findChild<QLabel*>(QStringLiteral("toolStatusLabel"));

    // The order matters here: the overlay manager is resolved first because the tool manager is
    // then asked from it. With just a network manager passed in, both can still be filled. The
    // qobject_cast gives null if the object is of another type.
    if (!m_overlayManager && m_networkManager) {
        m_overlayManager = qobject_cast<OverlayManager*>(m_networkManager->overlayManager());
    }
    if (!m_toolManager && m_overlayManager) {
        m_toolManager = m_overlayManager->toolManager();
    }
    if (m_overlayManager) {
        m_overlayOnline = m_overlayManager->hasRunningProvider();
        m_activeOverlayAddresses = m_overlayManager->activeAddresses();
    }
    // The initializers connect signals and read the manager pointers, so they must run after the
    // lookups and fallbacks above, and once, or each signal would be handled twice.
    initializeOverlayTab();
    initializeToolingTab();
}

ThirdPartyToolWindow::~ThirdPartyToolWindow()
{
    // The form object is a plain class with no Qt parent, so it has to be deleted by hand. The
    // widgets it created are children of the dialog and go with it.
    delete m_form;
}

// Tells whether the switch is on, not whether a provider is running; m_overlayOnline holds the
// latter. A missing network manager counts as off.
bool ThirdPartyToolWindow::overlayEnabled() const
{
    return m_networkManager && m_networkManager->isOverlayEnabled();
}

// Sets up the provider tree, wires buttons and manager signals, and ends with a full refresh that
// supplies the first rows, since signals report later changes only.
void ThirdPartyToolWindow::initializeOverlayTab()
{
    if (m_overlayProviderTree) {
        m_overlayProviderTree->setColumnCount(4);
        m_overlayProviderTree->setHeaderLabels({ tr("Provider"), tr("State"), tr("Addresses"), tr("Details") });
        m_overlayProviderTree->setRootIsDecorated(false);
        m_overlayProviderTree->setAlternatingRowColors(true);
        m_overlayProviderTree->setSelectionMode(QAbstractItemView::SingleSelection);
        QHeaderView* header = m_overlayProviderTree->header();
        // The two short columns fit their text, while addresses and details share the width that
        // is left.
        header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(2, QHeaderView::Stretch);
        header->setSectionResizeMode(3, QHeaderView::Stretch);
    }
    if (m_overlayRefreshButton) {
        connect(m_overlayRefreshButton, &QPushButton::clicked, this, &ThirdPartyToolWindow::onOverlayRefreshRequested);
    }
    if (m_overlayRepairButton) {
        connect(m_overlayRepairButton, &QPushButton::clicked, this, &ThirdPartyToolWindow::onOverlayRepairRequested);
    }
    if (m_overlayEnabledCheckBox) {
        // The toggled signal also fires when code calls setChecked, not just on a click. The
        // places here that set the box from manager state therefore hold a QSignalBlocker.
        connect(m_overlayEnabledCheckBox, &QCheckBox::toggled, this, &ThirdPartyToolWindow::onOverlayEnabledToggled);
    }
    if (m_networkManager) {
        connect(m_networkManager, &NetworkManager::overlayEnabledChanged, this,
            &ThirdPartyToolWindow::handleOverlayEnabledChanged);
    }
    if (m_overlayManager) {
        connect(m_overlayManager, &OverlayControl::overlayAvailabilityChanged, this,
            &ThirdPartyToolWindow::handleOverlayAvailabilityChanged);
        connect(m_overlayManager, &OverlayControl::overlayAddressesChanged, this,
            &ThirdPartyToolWindow::handleOverlayAddressesChanged);
        // This signal carries the state as an int, so a lambda casts it back to the enum before
        // calling the slot. Passing this as the context object ends the connection when the window
        // is destroyed.
        connect(m_overlayManager, &OverlayControl::overlayProviderStateChanged, this,
            [this](const QString& providerId, int state, const QString& message) {
                handleOverlayProviderStateChanged(providerId, OverlayService::State(state), message);
            });
        connect(m_overlayManager, &OverlayManager::overlayProviderAddressesChanged, this,
            &ThirdPartyToolWindow::handleOverlayProviderAddressesChanged);
    } else if (m_overlayGroupBox) {
        m_overlayGroupBox->setEnabled(false);
    }
    refreshOverlaySummary();
}

// Brings the whole tab in line with the managers and may be called at any time. Without an overlay
// manager it empties rows and cached state and returns early; otherwise it drops rows of providers
// no longer enabled, then updates or creates the rest.
void ThirdPartyToolWindow::refreshOverlaySummary()
{
    const bool unavailable = !m_overlayManager;
    const bool active = overlayEnabled() && !unavailable;
    if (m_overlayGroupBox) {
        m_overlayGroupBox->setEnabled(!unavailable);
    }
    if (m_overlayRepairButton) {
        // Repair depends only on the manager being there, so tooling can be repaired while the
        // overlay is switched off. The tree and the restart button below also need the switch to
        // be on.
        m_overlayRepairButton->setEnabled(!unavailable);
    }
    if (m_overlayProviderTree) {
        m_overlayProviderTree->setEnabled(active);
    }
    if (m_overlayRefreshButton) {
        m_overlayRefreshButton->setEnabled(active);
    }
    if (m_overlayEnabledCheckBox) {
        // Without the blocker, setChecked would emit toggled, and onOverlayEnabledToggled would
        // send the value to the network manager as if the user had clicked.
        const QSignalBlocker blocker(m_overlayEnabledCheckBox);
        m_overlayEnabledCheckBox->setChecked(active);
    }
    if (unavailable) {
        if (m_overlayAddressesLabel) {
            m_overlayAddressesLabel->setText(tr("Overlay subsystem unavailable on this platform."));
        }
        // Deleting a tree item also takes it out of the tree. The hash must be cleared right
        // after, since its pointers are now dangling.
        qDeleteAll(m_overlayRows);
        m_overlayRows.clear();
        m_overlayStates.clear();
        m_activeOverlayAddresses.clear();
        m_overlayOnline = false;
        updateOverlayStatusLabel();
        return;
    }
    const QStringList enabled = m_overlayManager->enabledProviders();
    // The loop advances by hand because erase returns the next valid iterator; an increment in the
    // loop header would skip an entry after a removal. The state is removed by key before erase,
    // while the iterator still points to that key.
    for (auto it = m_overlayRows.begin(); it != m_overlayRows.end();) {
        if (!enabled.contains(it.key())) {
            delete it.value();
            m_overlayStates.remove(it.key());
            it = m_overlayRows.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString& id : enabled) {
        // A provider seen for the first time gets a default entry here. For a known one,
        // lastMessage is left alone, so a refresh keeps the last text shown under Details.
        OverlayUiState& state = m_overlayStates[id];
        state.state = m_overlayManager->providerState(id);
        state.awaitingTooling = m_overlayManager->isProviderWaitingOnTools(id);
        state.providerAddresses = m_overlayManager->addressesForProvider(id);
        updateOverlayRow(id);
    }
    if (m_overlayProviderTree) {
        m_overlayProviderTree->resizeColumnToContents(0);
        m_overlayProviderTree->resizeColumnToContents(1);
    }
    m_activeOverlayAddresses = m_overlayManager->activeAddresses();
    m_overlayOnline = m_overlayManager->hasRunningProvider();
    if (m_overlayAddressesLabel) {
        m_overlayAddressesLabel->setText(formatOverlayAddresses(m_activeOverlayAddresses));
    }
    updateOverlayStatusLabel();
}

// Paints one provider's row from m_overlayStates and creates the row on first use. Callers store
// the new values beforehand; this method does not ask the manager for state, just for the display
// name.
void ThirdPartyToolWindow::updateOverlayRow(const QString& providerId)
{
    if (!m_overlayProviderTree || !m_overlayManager) {
        return;
    }
    QTreeWidgetItem* item = m_overlayRows.value(providerId);
    if (!item) {
        // Giving the tree as parent appends the item as a top-level row and makes the tree its
        // owner; m_overlayRows keeps a plain pointer for lookup.
        item = new QTreeWidgetItem(m_overlayProviderTree);
        item->setData(0, Qt::UserRole, providerId);
        m_overlayRows.insert(providerId, item);
    }
    const OverlayUiState state = m_overlayStates.value(providerId);
    const QString name = m_overlayManager->providerDisplayName(providerId);
    item->setText(0, name.isEmpty() ? providerId : name);
    item->setText(1, overlayStateToText(state.state));
    QString stateColour = QStringLiteral("#566573");
    if (state.state == OverlayService::Running) {
        stateColour = QStringLiteral("#196f3d");
    } else if (state.state == OverlayService::Error) {
        stateColour = QStringLiteral("#c0392b");
    } else if (state.state == OverlayService::Starting) {
        stateColour = QStringLiteral("#a04000");
    }
    item->setForeground(1, QBrush(QColor(stateColour)));
    // The cell shows one address per line, while the tooltip puts the same list on a single line
    // separated by commas.
    item->setText(2, state.providerAddresses.isEmpty() ? tr("None") : state.providerAddresses.join(QLatin1Char('\n')));
    item->setToolTip(2, state.providerAddresses.isEmpty() ? tr("No overlay addresses available.")
                                                          : state.providerAddresses.join(QStringLiteral(", ")));
    // The waiting note comes first and the provider's message follows. With both present and the
    // message "retrying", the cell reads "Awaiting tooling download — retrying"; with one of them,
    // just that text; with neither, it stays empty.
    QString detail = state.awaitingTooling ? tr("Awaiting tooling download") : QString();
    if (!state.lastMessage.isEmpty()) {
        detail = detail.isEmpty() ? state.lastMessage : detail + QStringLiteral(" — ") + state.lastMessage;
    }
    item->setText(3, detail);
    item->setToolTip(3, detail);
    QBrush detailBrush(Qt::white);
    // Waiting for tooling is tested before the error state, so a provider that has failed while
    // its tool is still missing gets the waiting colour.
    if (state.awaitingTooling) {
        detailBrush = QBrush(QColor(QStringLiteral("#a04000")));
    } else if (state.state == OverlayService::Error) {
        detailBrush = QBrush(QColor(QStringLiteral("#c0392b")));
    }
    item->setForeground(3, detailBrush);
}

QString ThirdPartyToolWindow::overlayStateToText(OverlayService::State state) const
{
    switch (state) {
    case OverlayService::Stopped:
        return tr("Stopped");
    case OverlayService::Starting:
        return tr("Starting");
    case OverlayService::Running:
        return tr("Running");
    case OverlayService::Error:
        return tr("Error");
    }
    // Reached when the value matches none of the cases, which is possible because the state signal
    // delivers an int that is cast without a range check.
    return tr("Unknown");
}

QString ThirdPartyToolWindow::formatOverlayAddresses(const QStringList& addresses) const
{
    if (addresses.isEmpty()) {
        return tr("No overlay addresses announced.");
    }
    QStringList lines;
    for (const QString& address : addresses) {
        lines.append(QStringLiteral("• %1").arg(address));
    }
    return lines.join(QLatin1Char('\n'));
}

// Picks one text by priority: disabled, online, waiting, offline. For example, with the switch on,
// nothing running and one provider of two awaiting its tool, the label reads "Waiting for
// tooling..."; once the online flag is set, it reads "Overlay online" even if the other still
// waits.
void ThirdPartyToolWindow::updateOverlayStatusLabel()
{
    if (!m_overlayStatusLabel) {
        return;
    }
    QString text = tr("Overlay offline");
    QString colour = QStringLiteral("#c0392b");
    bool waiting = false;
    // std::as_const keeps the range-for from detaching, and so copying, a shared hash.
    for (const OverlayUiState& state : std::as_const(m_overlayStates)) {
        waiting = waiting || state.awaitingTooling;
    }
    if (!overlayEnabled()) {
        text = tr("Overlay disabled");
        colour = QStringLiteral("#566573");
    } else if (m_overlayOnline) {
        text = tr("Overlay online");
        colour = QStringLiteral("#196f3d");
    } else if (waiting) {
        text = tr("Waiting for tooling...");
        colour = QStringLiteral("#7d6608");
    }
    m_overlayStatusLabel->setText(text);
    m_overlayStatusLabel->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(colour));
}

void ThirdPartyToolWindow::onOverlayEnabledToggled(bool enabled)
{
    if (!m_networkManager) {
        return;
    }
    Q_EMIT logMessageRequested(QStringLiteral("[Overlay] %1").arg(enabled ? tr("Enabled") : tr("Disabled")));
    m_networkManager->setOverlayEnabled(enabled);
    // Re-reads the result instead of trusting the click: if the network manager did not take the
    // new value, the checkbox goes back to what it reports.
    refreshOverlaySummary();
}

// Restarts the providers as well as redrawing the tab, so it is more than a re-read of their
// state.
void ThirdPartyToolWindow::onOverlayRefreshRequested()
{
    if (!m_networkManager) {
        return;
    }
    Q_EMIT logMessageRequested(tr("[Overlay] Restart requested."));
    m_networkManager->restartOverlayProviders();
    refreshOverlaySummary();
}

void ThirdPartyToolWindow::onOverlayRepairRequested()
{
    if (!m_overlayManager) {
        Q_EMIT logMessageRequested(tr("[Overlay] Tool automation unavailable."));
        return;
    }
    // The tool manager is taken from the overlay manager at the time of the click. The two early
    // returns log different texts, so the log tells a missing overlay manager from a missing tool
    // manager.
    ThirdPartyToolManager* tools = m_overlayManager->toolManager();
    if (!tools) {
        Q_EMIT logMessageRequested(tr("[Overlay] Tool automation unavailable on this platform."));
        return;
    }
    Q_EMIT logMessageRequested(tr("[Overlay] Repair initiated for overlay tooling."));
    // Only the Yggdrasil provider needs a tool, and it is the one repaired when none is listed.
    tools->ensureToolInstalled(QStringLiteral("yggdrasil"));
}

// Changes just the flag and the label; provider rows are brought up to date by their own state
// signal.
void ThirdPartyToolWindow::handleOverlayAvailabilityChanged(bool available)
{
    m_overlayOnline = available;
    updateOverlayStatusLabel();
}

void ThirdPartyToolWindow::handleOverlayAddressesChanged(const QStringList& addresses)
{
    m_activeOverlayAddresses = addresses;
    if (m_overlayAddressesLabel) {
        m_overlayAddressesLabel->setText(formatOverlayAddresses(addresses));
    }
    updateOverlayStatusLabel();
}

// Stores the change, then repaints the row and label. An empty message clears the previous Details
// text and is not logged. An id not seen before gets an entry and a row here, and the next full
// refresh removes them if the manager does not list that provider as enabled.
void ThirdPartyToolWindow::handleOverlayProviderStateChanged(
    const QString& providerId, OverlayService::State state, const QString& message)
{
    OverlayUiState& entry = m_overlayStates[providerId];
    entry.state = state;
    entry.lastMessage = message;
    if (m_overlayManager) {
        // The signal does not say whether the provider is waiting for a tool, so the manager is
        // asked each time.
        entry.awaitingTooling = m_overlayManager->isProviderWaitingOnTools(providerId);
    }
    updateOverlayRow(providerId);
    updateOverlayStatusLabel();
    if (!message.isEmpty()) {
        Q_EMIT logMessageRequested(QStringLiteral("[Overlay][%1] %2").arg(providerId, message));
    }
}

void ThirdPartyToolWindow::handleOverlayProviderAddressesChanged(const QString& providerId, const QStringList& addresses)
{
    m_overlayStates[providerId].providerAddresses = addresses;
    updateOverlayRow(providerId);
    if (m_overlayManager) {
        // The signal carries the addresses of one provider, whereas the label shows the combined
        // list, so that list is fetched again.
        m_activeOverlayAddresses = m_overlayManager->activeAddresses();
        if (m_overlayAddressesLabel) {
            m_overlayAddressesLabel->setText(formatOverlayAddresses(m_activeOverlayAddresses));
        }
    }
    updateOverlayStatusLabel();
}

void ThirdPartyToolWindow::handleOverlayEnabledChanged(bool enabled)
{
    if (m_overlayEnabledCheckBox) {
        // The value comes from the network manager, so the blocker keeps it from being sent
        // straight back through onOverlayEnabledToggled. The refresh below then sets the box
        // again, unchecked if there is no overlay manager.
        const QSignalBlocker blocker(m_overlayEnabledCheckBox);
        m_overlayEnabledCheckBox->setChecked(enabled);
    }
    refreshOverlaySummary();
}

// Used by the tooling tab's handlers. The log line names the tool, by its id when it has no
// display name, as in "[Tooling][yggdrasil] Installation complete."; the label gets the bare
// message and so shows the latest one from whichever tool reported.
void ThirdPartyToolWindow::appendToolLog(const QString& toolId, const QString& message)
{
    if (!m_toolManager) {
        return;
    }
    const QString name = m_toolManager->toolDefinition(toolId).displayName;
    Q_EMIT logMessageRequested(QStringLiteral("[Tooling][%1] %2").arg(name.isEmpty() ? toolId : name, message));
    if (m_toolStatusLabel) {
        m_toolStatusLabel->setText(message);
    }
}
