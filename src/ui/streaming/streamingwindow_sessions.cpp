// The hub's two modes: broadcasting with its preview and chat window, and watching a stream
// in the viewer widget.
#include "ui/streaming/streamingwindow.h"

#include "streaming/streamcompositor.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "ui/streaming/broadcasterchatwindow.h"
#include "ui/streaming/streamsetupwizard.h"
#include "ui/streaming/streamviewer.h"
#include "ui/streaming/windowplacement.h"

#include <QDebug>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>

namespace {
// The values are indexes into the stack and must follow the order in which setupUI adds the pages.
enum Page { ListPage = 0, BroadcasterPage = 1, ViewerPage = 2 };
}

// Holds only part of what a broadcast needs: whether screen, webcam and audio are used is asked of
// the capture manager when the stream starts. The stored set-up outlives a broadcast, but Go Live
// has to be enabled here again each time.
void StreamingWindow::applySetup(const Setup& setup)
{
    m_setup = setup;
    m_goLiveButton->setEnabled(true);
    m_statusLabel->setText(QStringLiteral("Ready: %1").arg(setup.title));
}

// The wizard lives on the stack and exec() keeps this method running until it closes, so the
// lambda may hold a reference to it. The connection ends with the wizard.
void StreamingWindow::onConfigureStream()
{
    StreamSetupWizard wizard(m_captureManager, this, m_preloader);
    connect(
        &wizard, &StreamSetupWizard::streamConfigured, this,
        [this, &wizard] {
            Setup setup;
            setup.title = wizard.getStreamTitle();
            setup.description = wizard.getStreamDescription();
            setup.chat = wizard.isChatEnabled();
            setup.quality = wizard.getQuality();
            setup.resolution = wizard.getResolution();
            setup.fps = wizard.getFps();
            applySetup(setup);
            qDebug() << "[StreamingWindow] Stream configured:"
                     << "Title:" << setup.title << "Screen:" << wizard.isScreenEnabled()
                     << "Webcam:" << wizard.isWebcamEnabled() << "Audio:" << wizard.isAudioEnabled()
                     << "Chat:" << setup.chat;
        },
        Qt::DirectConnection);
    wizard.exec();
}

// Only lets go of the object; ending the broadcast or leaving the stream is up to the caller and
// has to come first. A second call finds null and returns.
void StreamingWindow::disposeSession()
{
    if (!m_session) {
        return;
    }
    // The session may be in the middle of emitting the signal that brought us here.
    m_session->disconnect(this);
    m_session->deleteLater();
    // Cleared at once, although the object lives until the event loop deletes it, so that the null
    // checks elsewhere already treat the session as gone.
    m_session = nullptr;
}

// ---- broadcasting ----

void StreamingWindow::startStream()
{
    qDebug() << "[StreamingWindow] startStream() called";
    // One session pointer serves both modes, so a start during either of them would overwrite a
    // running session.
    if (m_isStreaming || m_isViewing) {
        return;
    }
    StreamSession::Components components;
    if (m_setup.chat) {
        components |= StreamSession::Chat;
    }
    if (m_captureManager->isScreenCaptureEnabled()) {
        components |= StreamSession::Screen;
    }
    if (m_captureManager->isWebcamEnabled()) {
        components |= StreamSession::Webcam;
    }
    if (m_captureManager->isAudioEnabled()) {
        components |= StreamSession::Audio;
    }

    m_session = new StreamSession(m_network, m_captureManager, this);
    m_session->setQuality(m_setup.quality);
    m_session->setFrameRate(m_setup.fps);
    // A default QSize is -1 by -1 and fails this test, so without a chosen resolution the session
    // keeps its own.
    if (m_setup.resolution.width() > 0 && m_setup.resolution.height() > 0) {
        m_session->setResolution(m_setup.resolution);
    }
    // All connections are made before startBroadcasting, so that signals emitted while it is still
    // starting are not missed.
    connect(m_session, &StreamSession::bandwidthUpdate, this, &StreamingWindow::onBandwidthUpdate);
    connect(m_session, &StreamSession::viewerJoined, this, [this](const QString&, const QString& username) {
        qDebug() << "[StreamingWindow] Viewer joined:" << username;
        updateViewerUI();
    });
    connect(m_session, &StreamSession::viewerLeft, this, [this](const QString& peerId) {
        qDebug() << "[StreamingWindow] Viewer left:" << peerId;
        updateViewerUI();
    });
    connect(m_session, &StreamSession::errorOccurred, this, &StreamingWindow::onSessionError);
    // Screen and webcam pictures arrive separately. The latest of each is kept, so that either
    // arrival can redraw the preview with both.
    connect(m_session, &StreamSession::screenFrameReceived, this, [this](const QImage& image) {
        m_lastScreenFrame = image;
        updateLivePreview();
    });
    connect(m_session, &StreamSession::webcamFrameReceived, this, [this](const QImage& image) {
        m_lastWebcamFrame = image;
        updateLivePreview();
    });
    // Created once and kept for later broadcasts, so its send signal is connected only here. The
    // lambda looks at m_session when a message is sent and so reaches whichever session is current
    // then.
    if (!m_chatWindow) {
        m_chatWindow = new BroadcasterChatWindow(this);
        connect(m_chatWindow, &BroadcasterChatWindow::chatMessageSent, this, [this](const QString& text) {
            if (m_session) {
                m_session->sendChatMessage(text);
            }
        });
    }
    // This connection belongs to the session and is made anew for each broadcast; it goes when
    // that session is deleted.
    connect(m_session, &StreamSession::chatMessageReceived, m_chatWindow,
        [this](const QString& username, const QString& message) {
            m_chatWindow->appendMessage(username, message);
        });

    QString title = m_setup.title;
    if (title.isEmpty()) {
        title = QStringLiteral("Untitled Stream");
    }
    qDebug() << "[StreamingWindow] Calling startBroadcasting with title:" << title;
    // Hidden before the start and not after it, so that a capture error reported during
    // startBroadcasting stays visible.
    m_captureErrorLabel->hide();
    // On failure no flag has been set and the page has not changed, so dropping the session is
    // enough and Go Live stays enabled for another try.
    if (!m_session->startBroadcasting(title, m_setup.description, components)) {
        disposeSession();
        showNotice(
            QMessageBox::Warning, QStringLiteral("Stream Error"), QStringLiteral("Failed to start stream."));
        return;
    }
    // Set before the calls below, because updateViewerUI and updateStreamingButtons read it.
    // Frames that arrive earlier are stored but not drawn.
    m_isStreaming = true;
    m_streamStartTime = QDateTime::currentDateTime();
    m_durationTimer->start();
    m_stack->setCurrentIndex(BroadcasterPage);
    m_statusLabel->setText(QStringLiteral("LIVE"));
    updateViewerUI();
    updateStreamingButtons();
    Q_EMIT streamingStarted();
    qDebug() << "[StreamingWindow] Stream started:" << title;
}

// Reached from the End Stream button, a session error and the destructor. Does nothing when no
// broadcast is running.
void StreamingWindow::stopStream()
{
    if (!m_isStreaming || !m_session) {
        return;
    }
    if (m_chatWindow) {
        m_chatWindow->hide();
        m_chatWindow->clearChat();
        m_chatToggleButton->setText(QStringLiteral("Show Chat"));
    }
    m_durationTimer->stop();
    // The broadcast is ended while the session is still connected and the pointer valid;
    // disposeSession then cuts both.
    m_session->stopBroadcasting();
    disposeSession();
    m_isStreaming = false;
    // Without this, the first webcam frame of the next broadcast would be combined with the old
    // screen picture.
    m_lastScreenFrame = QImage();
    m_lastWebcamFrame = QImage();
    m_stack->setCurrentIndex(ListPage);
    m_statusLabel->setText(QStringLiteral("Stream ended"));
    // Asks for a new set-up before the next broadcast, even though m_setup still holds the last
    // one.
    m_goLiveButton->setEnabled(false);
    updateStreamingButtons();
    Q_EMIT streamingStopped();
    qDebug() << "[StreamingWindow] Stream stopped";
}

// Placement is worked out with whole frames, while resize() takes the size without the frame, so
// the decoration is added going in and taken off coming out. With a decoration of 2 by 32, a 350
// by 500 chat is placed as 352 by 532 and resized to 350 by 500.
void StreamingWindow::placeChatWindow()
{
    const QScreen* screen = this->screen();
    if (!m_chatWindow || !screen) {
        return;
    }
    // A window not yet shown has no frame of its own; the hub's is the best guess for it.
    const QSize decoration = frameGeometry().size() - size();
    const QRect hubFrame = frameGeometry();
    const WindowPlacement::Pair placed = WindowPlacement::beside(hubFrame, minimumWidth() + decoration.width(),
        m_chatWindow->size() + decoration, BroadcasterChatWindow::MinimumWidth + decoration.width(),
        screen->availableGeometry());
    // The hub is touched only when the placement gave it another rectangle. It leaves the
    // maximized or full-screen state first, since a position and size are meant for a normal
    // window.
    if (placed.anchor != hubFrame) {
        if (isMaximized() || isFullScreen()) {
            showNormal();
        }
        move(placed.anchor.topLeft());
        resize(placed.anchor.size() - decoration);
    }
    m_chatWindow->move(placed.side.topLeft());
    m_chatWindow->resize(placed.side.size() - decoration);
}

// Asks the session for the number each time instead of counting joins and leaves, so a missed or
// repeated signal cannot make the label drift.
void StreamingWindow::updateViewerUI()
{
    if (m_session && m_isStreaming) {
        m_viewersLabel->setText(viewersText(m_session->getViewerCount()));
    }
}

// The screen is the main picture with the webcam as an inset; with no screen frame yet, the webcam
// fills the preview alone. With neither, the label stays as it is.
void StreamingWindow::updateLivePreview()
{
    if (!m_previewLabel || !m_isStreaming) {
        return;
    }
    const QSize area = m_previewLabel->size();
    if (m_lastScreenFrame.isNull()) {
        if (!m_lastWebcamFrame.isNull()) {
            m_previewLabel->setPixmap(QPixmap::fromImage(
                m_lastWebcamFrame.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        }
        return;
    }
    // Scaling keeps the proportions: a 1920 by 1080 frame in a 480 by 300 label becomes 480 by
    // 270. The inset is drawn on this scaled image, so the stored frame stays unmarked for the
    // next redraw.
    QImage picture = m_lastScreenFrame.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (m_captureManager->isWebcamEnabled()) {
        StreamCompositor::drawInset(picture, m_lastWebcamFrame, m_captureManager->webcamPosition(),
            m_captureManager->webcamCustomRect());
    }
    m_previewLabel->setPixmap(QPixmap::fromImage(picture));
}

// ---- watching ----

bool StreamingWindow::watchStreamOf(const QString& streamerId)
{
    QString streamId;
    // An empty streamer id matches nothing, even an entry whose own id is empty. If a streamer has
    // several streams, the one with the lowest stream id is taken.
    for (const StreamInfo& stream : std::as_const(m_availableStreams)) {
        if (!streamerId.isEmpty() && stream.streamerId == streamerId) {
            streamId = stream.streamId;
            break;
        }
    }
    if (streamId.isEmpty()) {
        showNotice(QMessageBox::Warning, QStringLiteral("Stream Error"),
            QStringLiteral("Selected stream is no longer available."));
        return false;
    }
    // Already watching this stream counts as success, without leaving and joining again.
    if (m_isViewing && m_watchedStreamId == streamId) {
        return true;
    }
    if (m_isStreaming) {
        showNotice(QMessageBox::Information, QStringLiteral("Live Now"),
            QStringLiteral("End your own stream before watching another one."));
        return false;
    }
    stopViewing();
    // startViewing takes its stream from the current row, so the row has to be selected first.
    for (int row = 0; row < m_streamList->count(); ++row) {
        if (m_streamList->item(row)->data(Qt::UserRole).toString() == streamId) {
            m_streamList->setCurrentRow(row);
            break;
        }
    }
    startViewing();
    // startViewing returns nothing and can fail, so the result is read from the state it leaves
    // behind.
    return m_isViewing && m_watchedStreamId == streamId;
}

void StreamingWindow::startViewing()
{
    if (m_isStreaming || m_isViewing) {
        return;
    }
    QListWidgetItem* current = m_streamList->currentItem();
    if (!current) {
        showNotice(QMessageBox::Information, QStringLiteral("Select Stream"),
            QStringLiteral("Please select a stream to watch."));
        return;
    }
    const QString streamId = current->data(Qt::UserRole).toString();
    const auto record = m_availableStreams.constFind(streamId);
    if (streamId.isEmpty() || record == m_availableStreams.constEnd()) {
        showNotice(QMessageBox::Warning, QStringLiteral("Stream Error"),
            QStringLiteral("Selected stream is no longer available."));
        refreshStreamList();
        return;
    }
    // Copied out of the map, because a signal raised while joining could change the map and
    // invalidate the iterator.
    const StreamInfo stream = *record;
    // The viewer widget is reused, so the previous stream's details, chat and count are replaced
    // before the new session can deliver anything.
    m_viewer->setStreamInfo(stream.streamerId, stream.streamerName, stream.title);
    m_viewer->clearChat();
    m_viewer->updateViewerCount(0);

    m_session = new StreamSession(m_network, this);
    connect(m_session, &StreamSession::frameReady, m_viewer, &StreamViewer::displayFrame);
    // The session is the context object, so this connection ends with it. Tied to the hub, one
    // more would remain after every stream watched, and each message would be sent several times.
    connect(
        m_viewer, &StreamViewer::chatMessageSent, m_session, [this](const QString&, const QString& message) {
            if (m_session) {
                m_session->sendChatMessage(message);
            }
        });
    connect(m_session, &StreamSession::chatMessageReceived, this,
        [this](const QString& username, const QString& message, qint64, bool fromStreamer) {
            m_viewer->appendChatMessage(username, message,
                fromStreamer ? StreamViewer::ChatAuthor::Streamer : StreamViewer::ChatAuthor::Viewer);
        });
    // The id is captured by value because m_watchedStreamId is set only after the join has
    // succeeded, and a count may arrive before that.
    connect(m_session, &StreamSession::viewerCountChanged, this, [this, streamId](int count) {
        m_viewer->updateViewerCount(count);
        onViewerCountChanged(streamId, count);
    });
    connect(m_session, &StreamSession::bandwidthUpdate, this, &StreamingWindow::onBandwidthUpdate);
    connect(m_session, &StreamSession::streamEnded, this, [this] {
        endViewingWithNotice(QStringLiteral("Stream Ended"), QStringLiteral("The stream has ended."));
    });
    connect(m_session, &StreamSession::kicked, this, [this](const QString&) {
        endViewingWithNotice(QStringLiteral("Removed from Stream"),
            QStringLiteral("The streamer removed you from the stream."));
    });
    connect(m_session, &StreamSession::errorOccurred, this, &StreamingWindow::onSessionError);
    connect(m_session, &StreamSession::mediaProblem, m_statusLabel, &QLabel::setText);

    // The mode flag is still false here, so a failed join needs no stopViewing: the list page is
    // still showing and the window has not been resized.
    if (!m_session->startViewing(streamId, stream.streamerId)) {
        disposeSession();
        showNotice(QMessageBox::Warning, QStringLiteral("Connection Error"),
            QStringLiteral("Failed to connect to stream."));
        return;
    }
    m_isViewing = true;
    m_watchedStreamId = streamId;
    m_viewer->setStreamStatus(true);
    m_watchingLabel->setText(QStringLiteral("Watching: %1").arg(stream.title));
    m_stack->setCurrentIndex(ViewerPage);
    fitViewerPage();
    m_statusLabel->setText(QStringLiteral("Watching: %1").arg(stream.title));
    updateStreamingButtons();
    qDebug() << "[StreamingWindow] Joined stream:" << stream.title;
}

void StreamingWindow::stopViewing()
{
    if (!m_isViewing) {
        return;
    }
    if (m_session) {
        StreamSession* session = m_session;
        // Disconnected before leaving: a streamEnded emitted by leaveStream would otherwise reach
        // endViewingWithNotice while m_isViewing is still true and start this method again.
        session->disconnect(this);
        session->leaveStream();
        disposeSession();
    }
    m_isViewing = false;
    m_watchedStreamId.clear();
    m_viewer->setStreamStatus(false);
    m_stack->setCurrentIndex(ListPage);
    fitListPage();
    m_statusLabel->setText(QStringLiteral("Left stream"));
    updateStreamingButtons();
    qDebug() << "[StreamingWindow] Left stream";
}

void StreamingWindow::fitViewerPage()
{
    // The stack's minimum is that of its largest page, the viewer's.
    const QSize needed = minimumSizeHint().expandedTo(MinimumListSize);
    // Taken before the new minimum is set, because raising the minimum can enlarge the window at
    // once and the list's own size would be lost.
    m_sizeBeforeViewing = size();
    setMinimumSize(needed);
    if (isMaximized() || isFullScreen()) {
        return;
    }
    QSize wanted = size().expandedTo(ViewingSize);
    const QScreen* screen = this->screen();
    if (!screen) {
        resize(wanted.expandedTo(needed));
        return;
    }
    const QRect available = screen->availableGeometry();
    const QSize decoration = frameGeometry().size() - size();
    // The needed size is applied last and wins over the screen. With 1200 by 800 wanted, 1024 by
    // 768 available and a decoration of 0 by 30, the window gets 1024 by 738, or more if the page
    // needs it.
    wanted = wanted.boundedTo(available.size() - decoration).expandedTo(needed);
    resize(wanted);
    // Keep the grown window on its screen.
    move(WindowPlacement::keptInside(QRect(frameGeometry().topLeft(), wanted + decoration), available).topLeft());
}

void StreamingWindow::fitListPage()
{
    // The minimum is lowered first, or the resize below would stop at the viewer page's larger
    // one.
    setMinimumSize(MinimumListSize);
    // The remembered size is valid only between fitViewerPage and this call. A maximized or
    // full-screen window keeps its state.
    if (m_sizeBeforeViewing.isValid() && !isMaximized() && !isFullScreen()) {
        resize(m_sizeBeforeViewing);
    }
    m_sizeBeforeViewing = QSize();
}

void StreamingWindow::endViewingWithNotice(const QString& title, const QString& text)
{
    // The router and the session can both report the same end; the first report clears the flag,
    // so the second gives no further notice.
    if (!m_isViewing) {
        return;
    }
    // Kept in a copy, as stopViewing clears the member.
    const QString streamId = m_watchedStreamId;
    stopViewing();
    // The stream is over: it leaves the list whichever way the hub learnt of it.
    if (m_availableStreams.remove(streamId) > 0) {
        refreshStreamList();
    }
    // Set after stopViewing, which writes its own "Left stream" to the same label.
    m_statusLabel->setText(text);
    showNotice(QMessageBox::Information, title, text);
}

// The notice does not block, so the session is stopped right after it opens. An error raised while
// a session is still starting finds both flags false and only shows the notice; the start method
// disposes of the session if it fails.
void StreamingWindow::onSessionError(const QString& error)
{
    showNotice(QMessageBox::Warning, QStringLiteral("Stream Error"), error);
    if (m_isStreaming) {
        stopStream();
    } else if (m_isViewing) {
        stopViewing();
    }
}
