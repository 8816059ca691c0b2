/*
 * Builds the hub's three pages and keeps the map of live streams behind its list. Router signals
 * change the map, refreshStreamList rebuilds the rows from it, and each row carries its stream id
 * so that a selection can be looked up again when the user joins. The two mode flags and the
 * single session pointer are set by the start and stop methods in the sessions source; here they
 * decide which buttons are enabled and how updates are shown. The widgets must exist before any
 * router or capture signal is handled, since the slots use them without null checks.
 */
#include "ui/streaming/streamingwindow.h"

#include "ui/icons/uiicons.h"

#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "ui/streaming/broadcasterchatwindow.h"
#include "ui/streaming/streamviewer.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// The colour fills the normal state only; the disabled look is the same for all buttons, so an
// unavailable action is recognisable whatever its own colour. The string is read as Latin-1, which
// suits values such as "#c0392b".
QString buttonStyle(const char* colour)
{
    return QStringLiteral(
        "QPushButton { background-color: %1; color: white; font-weight: bold; padding: 5px 12px; "
        "border-radius: 3px; } QPushButton:disabled { background-color: #5d6d7e; color: #bdc3c7; }")
        .arg(QLatin1String(colour));
}
} // namespace

// The network may be null: the hub then opens with an empty list and hears no announcements. The
// router is held through a QPointer and is not owned, while the capture manager is a child and
// goes with the window.
StreamingWindow::StreamingWindow(StreamRouter* network, QWidget* parent)
    : QDialog(parent)
    , m_network(network)
{
    setWindowFlags(
        Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("StreamingWindow"));
    }
    setWindowTitle(QStringLiteral("Streaming Hub"));
    // A style sheet reaches every child widget, child windows too: the set-up dialog and the
    // message boxes opened over the hub would take its white text onto their own light pages.
    // The navy background is the hub's alone (its class, not every dialog), and the white text
    // is set on the container of the hub's own widgets (setupUI).
    setStyleSheet(QStringLiteral("StreamingWindow { background-color: #1a1a2e; }"));
    resize(DefaultSize);
    setMinimumSize(MinimumListSize);
    setModal(false);

    m_captureManager = new StreamCaptureManager(this);
    connect(m_captureManager, &StreamCaptureManager::captureError, this, &StreamingWindow::onCaptureError);
    // This has to come before the button update, the router connections and the list refresh,
    // because all of them end in widgets that are created here.
    setupUI();
    updateStreamingButtons();

    if (m_network) {
        connect(m_network, &StreamRouter::streamAnnounced, this, &StreamingWindow::onStreamAnnounced);
        connect(m_network, &StreamRouter::streamEnded, this, &StreamingWindow::onStreamEnded);
        qDebug() << "[StreamingWindow] Connected streamAnnounced signal";
        // The signals report only what happens after they are connected, so streams that were
        // already live are read from the router once. Entries without a title are left out, and
        // viewer counts start at 0 until an update arrives.
        for (const StreamRouter::LiveStream& live : m_network->liveStreams()) {
            if (live.title.isEmpty()) {
                continue;
            }
            m_availableStreams.insert(live.streamId,
                StreamInfo { live.streamId, live.streamerId, live.streamerName, live.title, 0 });
            qDebug() << "[StreamingWindow] Found streaming peer on init:" << live.streamerName << "-"
                     << live.title;
        }
    } else {
        qWarning() << "[StreamingWindow] WARNING: No network manager!";
    }
    refreshStreamList();
}

// Each call returns at once when its mode is not active, so at most one of them ends a session.
// They run in the destructor body because both still change labels, pages and buttons, which the
// base class destroys afterwards.
StreamingWindow::~StreamingWindow()
{
    stopStream();
    stopViewing();
}

// The pointer is only stored, without taking ownership, and takes effect the next time the set-up
// wizard is opened.
void StreamingWindow::setStreamSettingsPreloader(StreamConfigPreloader* preloader)
{
    m_preloader = preloader;
}

// The hub owns the widget once it is in the row, because the layout gives it a parent inside the
// window. A widget it replaces is deleted through the event loop, so the swap may be made from one
// of that widget's own signals. Null just removes the present one.
void StreamingWindow::setHeaderWidget(QWidget* widget)
{
    if (m_headerWidget) {
        m_headerRow->removeWidget(m_headerWidget);
        m_headerWidget->deleteLater();
    }
    m_headerWidget = widget;
    if (widget) {
        m_headerRow->addWidget(widget);
    }
}

void StreamingWindow::setupUI()
{
    // A widget accepts only one layout, so an existing one has to go before the next is installed.
    // On the constructor's call there is none, and deleting null does nothing.
    delete layout();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("streamingHubContent"));
    // A colour set for a container is not its labels': they are named too, or they stay
    // near-black on the navy background.
    content->setStyleSheet(QStringLiteral("QLabel, QCheckBox, QGroupBox { color: white; }"));
    outer->addWidget(content);
    auto* column = new QVBoxLayout(content);

    m_headerRow = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Streaming Hub"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    m_headerRow->addWidget(title);
    m_headerRow->addStretch();
    column->addLayout(m_headerRow);

    m_stack = new QStackedWidget(this);
    // The order of these three calls fixes the page numbers 0, 1 and 2, which the Page enum in the
    // sessions source repeats. Adding a page in between means changing both places.
    m_stack->addWidget(createListPage());
    m_stack->addWidget(createBroadcasterUI());
    m_stack->addWidget(createViewerUI());
    m_stack->setCurrentIndex(0);
    column->addWidget(m_stack, 1);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    // Accepting the dialog hides it; this connection does not by itself end a broadcast or leave a
    // watched stream.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(close);
    column->addLayout(bottom);
}

// Builds page 0. The page has no parent here; the stack takes it over in setupUI, and the slots
// belong to the hub, not to the page.
QWidget* StreamingWindow::createListPage()
{
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(5);

    auto* liveRow = new QHBoxLayout();
    auto* goLiveLabel = new QLabel(QStringLiteral("Go Live:"), page);
    goLiveLabel->setStyleSheet(QStringLiteral("font-weight: bold;"));
    m_configureButton = new QPushButton(UiIcons::onColour(UiIcons::Settings), QStringLiteral("Configure"), page);
    m_configureButton->setStyleSheet(buttonStyle("#2471a3"));
    connect(m_configureButton, &QPushButton::clicked, this, &StreamingWindow::onConfigureStream);
    m_goLiveButton = new QPushButton(QStringLiteral("Go Live"), page);
    m_goLiveButton->setStyleSheet(buttonStyle("#c0392b"));
    // Only applySetup enables this button and stopStream disables it again, so each broadcast
    // needs a completed set-up first. updateStreamingButtons leaves it alone.
    m_goLiveButton->setEnabled(false);
    m_configureButton->setObjectName(QStringLiteral("configureStreamButton"));
    m_goLiveButton->setObjectName(QStringLiteral("goLiveButton"));
    connect(m_goLiveButton, &QPushButton::clicked, this, &StreamingWindow::startStream);
    liveRow->addWidget(goLiveLabel);
    liveRow->addWidget(m_configureButton);
    liveRow->addWidget(m_goLiveButton);
    liveRow->addStretch();
    layout->addLayout(liveRow);

    auto* watchLabel = new QLabel(QStringLiteral("Watch Streams:"), page);
    watchLabel->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(watchLabel);

    m_streamList = new QListWidget(page);
    m_streamList->setObjectName(QStringLiteral("streamList"));
    m_streamList->setMinimumHeight(40);
    m_streamList->setMaximumHeight(120);
    m_streamList->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_streamList->setStyleSheet(QStringLiteral("QListWidget { background-color: #2c3e50; color: white; } "
                                               "QListWidget::item:selected { background-color: #3498db; }"));
    connect(m_streamList, &QListWidget::itemDoubleClicked, this, &StreamingWindow::onStreamSelected);
    // The handler also uses the Join button, which is created further down, so no row may be made
    // current while the page is still being built.
    connect(m_streamList, &QListWidget::currentRowChanged, this, [this](int) { updateStreamingButtons(); });
    layout->addWidget(m_streamList);

    auto* joinRow = new QHBoxLayout();
    auto* refresh = new QPushButton(UiIcons::icon(UiIcons::Refresh), QStringLiteral("Refresh"), page);
    connect(refresh, &QPushButton::clicked, this, &StreamingWindow::refreshStreamList);
    m_joinButton = new QPushButton(QStringLiteral("▶ Join"), page);
    m_joinButton->setStyleSheet(buttonStyle("#1e8449"));
    m_joinButton->setEnabled(false);
    refresh->setObjectName(QStringLiteral("refreshStreamsButton"));
    m_joinButton->setObjectName(QStringLiteral("joinStreamButton"));
    connect(m_joinButton, &QPushButton::clicked, this, &StreamingWindow::startViewing);
    joinRow->addWidget(refresh);
    joinRow->addWidget(m_joinButton);
    joinRow->addStretch();
    layout->addLayout(joinRow);

    auto* statusRow = new QHBoxLayout();
    m_statusLabel = new QLabel(QStringLiteral("Ready"), page);
    m_statusLabel->setObjectName(QStringLiteral("streamStatusLabel"));
    m_statusLabel->setStyleSheet(QStringLiteral("color: #95a5a6; font-size: 10px;"));
    statusRow->addWidget(m_statusLabel);
    statusRow->addStretch();
    layout->addLayout(statusRow);
    return page;
}

// Builds page 1 and the timer behind its running time. The labels are filled by session signals
// later; until then they show the zero values set here.
QWidget* StreamingWindow::createBroadcasterUI()
{
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(5);

    auto* top = new QHBoxLayout();
    auto* badge = new QLabel(QStringLiteral("LIVE"), page);
    badge->setStyleSheet(
        QStringLiteral("background-color: #c0392b; color: white; padding: 3px 10px; border-radius: "
                       "3px; font-weight: bold; font-size: 12px;"));
    m_viewersLabel = new QLabel(viewersText(0), page);
    m_viewersLabel->setStyleSheet(QStringLiteral("font-size: 12px; margin-left: 8px;"));
    m_viewersLabel->setObjectName(QStringLiteral("viewersLabel"));
    auto* end = new QPushButton(QStringLiteral("End Stream"), page);
    end->setObjectName(QStringLiteral("endStreamButton"));
    end->setStyleSheet(buttonStyle("#c0392b"));
    connect(end, &QPushButton::clicked, this, &StreamingWindow::stopStream);
    m_chatToggleButton = new QPushButton(QStringLiteral("Show Chat"), page);
    m_chatToggleButton->setStyleSheet(buttonStyle("#2471a3"));
    // The window's real visibility decides what a click does, not the button's text. The window is
    // placed before it is shown, so it does not appear somewhere else first and then jump.
    connect(m_chatToggleButton, &QPushButton::clicked, this, [this] {
        // The chat window is created by the first startStream, so the pointer is null before that.
        if (!m_chatWindow) {
            return;
        }
        if (m_chatWindow->isVisible()) {
            m_chatWindow->hide();
            m_chatToggleButton->setText(QStringLiteral("Show Chat"));
        } else {
            placeChatWindow();
            m_chatWindow->show();
            m_chatWindow->raise();
            m_chatToggleButton->setText(QStringLiteral("Hide Chat"));
        }
    });
    top->addWidget(badge);
    top->addWidget(m_viewersLabel);
    top->addStretch();
    top->addWidget(end);
    top->addWidget(m_chatToggleButton);
    layout->addLayout(top);

    m_captureErrorLabel = new QLabel(page);
    m_captureErrorLabel->setWordWrap(true);
    m_captureErrorLabel->setStyleSheet(QStringLiteral("color: #ff6b6b; font-weight: bold;"));
    // Hidden until a capture problem is reported; startStream hides it again, so an old error does
    // not carry over into the next broadcast.
    m_captureErrorLabel->hide();
    layout->addWidget(m_captureErrorLabel);

    m_previewLabel = new QLabel(QStringLiteral("Stream Preview"), page);
    // A label's minimum size otherwise follows its pixmap. With an explicit minimum, a frame
    // scaled for a large window does not keep the user from making the window smaller again.
    m_previewLabel->setMinimumSize(160, 90);
    m_previewLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_previewLabel->setAlignment(Qt::AlignCenter);
    m_previewLabel->setStyleSheet(
        QStringLiteral("background-color: #1a1a2e; color: white; border-radius: 5px; font-size: 14px;"));
    layout->addWidget(m_previewLabel, 1);

    auto* bottom = new QHBoxLayout();
    bottom->setContentsMargins(0, 0, 0, 0);
    m_durationLabel = new QLabel(formatDuration(0), page);
    m_rateLabel = new QLabel(QStringLiteral("↑ 0 KB/s"), page);
    for (QLabel* label : { m_durationLabel, m_rateLabel }) {
        label->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 11px;"));
    }
    bottom->addWidget(m_durationLabel);
    bottom->addStretch();
    bottom->addWidget(m_rateLabel);
    layout->addLayout(bottom);

    // Created stopped: startStream starts it and stopStream stops it. It only triggers a redraw of
    // the label; the time itself is not counted in ticks.
    m_durationTimer = new QTimer(this);
    m_durationTimer->setInterval(1000);
    connect(m_durationTimer, &QTimer::timeout, this, &StreamingWindow::updateDuration);
    return page;
}

// Builds page 2. The viewer gets its parent from the layout and is kept for the hub's whole life,
// so startViewing has to reset it for each stream.
QWidget* StreamingWindow::createViewerUI()
{
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    auto* top = new QHBoxLayout();
    m_watchingLabel = new QLabel(QStringLiteral("Watching"), page);
    m_watchingLabel->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    auto* leave = new QPushButton(QStringLiteral("← Leave Stream"), page);
    leave->setObjectName(QStringLiteral("leaveStreamButton"));
    leave->setStyleSheet(buttonStyle("#5d6d7e"));
    connect(leave, &QPushButton::clicked, this, &StreamingWindow::stopViewing);
    top->addWidget(m_watchingLabel);
    top->addStretch();
    top->addWidget(leave);
    layout->addLayout(top);
    m_viewer = new StreamViewer();
    layout->addWidget(m_viewer, 1);
    return page;
}

// The count is passed to tr() so that a loaded translation can choose the singular or plural form;
// with none loaded, 4 gives "4 viewer(s)".
QString StreamingWindow::viewersText(int count)
{
    return tr("%n viewer(s)", nullptr, count);
}

int StreamingWindow::currentPage() const
{
    return m_stack->currentIndex();
}

// Rebuilds all rows from the map, in order of stream id because that is the map's key. Clearing
// deletes the old items, so no item pointer may be kept across a call, and the user's selection is
// lost.
void StreamingWindow::refreshStreamList()
{
    m_streamList->clear();
    if (m_availableStreams.isEmpty()) {
        auto* placeholder = new QListWidgetItem(QStringLiteral("No live streams available"), m_streamList);
        // The placeholder carries no stream id in its user data; the Join button, the double-click
        // slot and startViewing all rely on that to tell it from a real stream.
        placeholder->setFlags(placeholder->flags() & ~Qt::ItemIsSelectable);
        placeholder->setForeground(QColor(0x7f, 0x8c, 0x8d));
    } else {
        for (const StreamInfo& stream : std::as_const(m_availableStreams)) {
            // An item built with the list as its parent adds itself to the list and is owned by
            // it, so there is no separate add call.
            auto* item = new QListWidgetItem(
                QStringLiteral("%1 by %2 • %3").arg(stream.title, stream.streamerName, viewersText(stream.viewerCount)),
                m_streamList);
            item->setData(Qt::UserRole, stream.streamId);
        }
    }
    m_streamList->setCurrentRow(-1);
    // Called directly because currentRowChanged is not emitted when the row already was -1.
    updateStreamingButtons();
}

void StreamingWindow::onStreamAnnounced(const QString& streamId, const QString& streamerId,
    const QString& streamerName, const QString& title, const QString& description)
{
    Q_UNUSED(description)
    qDebug() << "[StreamingWindow] onStreamAnnounced received - streamId:" << streamId
             << "streamerId:" << streamerId << "streamerName:" << streamerName << "title:" << title;
    // Inserting under an existing id replaces the entry, so a repeated announcement updates the
    // title without adding a second row, and sets the viewer count back to 0.
    m_availableStreams.insert(streamId, StreamInfo { streamId, streamerId, streamerName, title, 0 });
    refreshStreamList();
}

void StreamingWindow::onStreamEnded(const QString& streamId)
{
    // Removing an unknown id does nothing. The entry goes before the viewing check, so
    // endViewingWithNotice finds it already gone and does not rebuild the list a second time.
    m_availableStreams.remove(streamId);
    refreshStreamList();
    if (m_isViewing && streamId == m_watchedStreamId) {
        endViewingWithNotice(
            QStringLiteral("Stream Ended"), QStringLiteral("The stream you were watching has ended."));
    }
}

// While watching, the session's count arrives here with the id of the watched stream, to keep the
// list in step with the viewer widget. A stream that is not in the map is ignored and not added.
void StreamingWindow::onViewerCountChanged(const QString& streamId, int count)
{
    const auto record = m_availableStreams.find(streamId);
    if (record != m_availableStreams.end()) {
        record->viewerCount = count;
        refreshStreamList();
    }
    // The broadcaster's label takes its number from the session itself, not from the count passed
    // in.
    if (m_isStreaming && m_session) {
        updateViewerUI();
    }
}

// Only checks that the row names a stream; the stream to join is then taken from the list's
// current row, which a double-click has already set.
void StreamingWindow::onStreamSelected(QListWidgetItem* item)
{
    if (!item || item->data(Qt::UserRole).toString().isEmpty()) {
        return;
    }
    startViewing();
}

// Has to be called after each change of either mode flag, as nothing else watches them. Joining
// needs both an idle hub and a row with a stream id.
void StreamingWindow::updateStreamingButtons()
{
    const bool idle = !m_isStreaming && !m_isViewing;
    m_configureButton->setEnabled(idle);
    // The placeholder row ("No live streams available") may be current but names no stream.
    const QListWidgetItem* current = m_streamList->currentItem();
    m_joinButton->setEnabled(idle && current && !current->data(Qt::UserRole).toString().isEmpty());
}

// Both limits are exclusive, so a value exactly on one keeps the smaller unit: 1024 gives "1024
// B/s", 1536 gives "1.5 KB/s", 1048576 gives "1024.0 KB/s" and 1572864 gives "1.5 MB/s".
QString StreamingWindow::formatRate(qint64 bytesPerSecond)
{
    if (bytesPerSecond > 1048576) {
        return QStringLiteral("%1 MB/s").arg(double(bytesPerSecond) / 1048576.0, 0, 'f', 1);
    }
    if (bytesPerSecond > 1024) {
        return QStringLiteral("%1 KB/s").arg(double(bytesPerSecond) / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 B/s").arg(bytesPerSecond);
}

// For 3725 seconds the parts are 3725 / 3600 = 1, 125 / 60 = 2 and 3725 % 60 = 5, shown as
// 01:02:05. Two digits are a minimum width, so 100 hours show as 100:00:00 and do not wrap.
QString StreamingWindow::formatDuration(qint64 seconds)
{
    return tr("Duration: %1:%2:%3")
        .arg(seconds / 3600, 2, 10, QChar('0'))
        .arg((seconds % 3600) / 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

// Sessions of both modes are connected here; the flag picks the up arrow for sending or the down
// arrow for receiving.
void StreamingWindow::onBandwidthUpdate(qint64 bytesPerSecond)
{
    m_rateLabel->setText(QStringLiteral("%1 %2").arg(
        m_isStreaming ? QStringLiteral("↑") : QStringLiteral("↓"), formatRate(bytesPerSecond)));
}

// Works out the time from the start moment on every tick, so late or skipped ticks do not add up
// to an error.
void StreamingWindow::updateDuration()
{
    if (!m_isStreaming || !m_streamStartTime.isValid()) {
        return;
    }
    m_durationLabel->setText(formatDuration(m_streamStartTime.secsTo(QDateTime::currentDateTime())));
}

// open() returns at once, so the caller's next lines run while the box is still on screen. The box
// therefore lives on the heap and deletes itself when closed.
void StreamingWindow::showNotice(QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
}

// Reports the problem without stopping the broadcast. The text goes to two labels because one is
// on the broadcaster page and the other on the list page.
void StreamingWindow::onCaptureError(const QString& error)
{
    qWarning().noquote() << "[StreamingWindow] Capture problem:" << error;
    m_captureErrorLabel->setText(error);
    m_captureErrorLabel->show();
    m_statusLabel->setText(error);
}
