/*
 * Plays one video file inline with a bar of controls, and can move the picture to a fullscreen
 * window or open a second player in a dialog. The constructor asks VideoPlayability first; on a
 * problem it builds just the panel that says so and no media player, so the entry points test
 * m_player. Otherwise one QMediaPlayer feeds whichever video widget is current, and its signals
 * update the inline controls and, in fullscreen, the overlay's. The overlay pointers are set on
 * entering fullscreen and nulled on leaving, and handlers rely on that. Failures during loading or
 * playback end in showUnavailable(), which acts once.
 */
#include "ui/content/videoplayerwidget.h"

#include "ui/content/videoplayability.h"
#include "ui/content/videounavailablepanel.h"
#include "ui/icons/uiicons.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QDebug>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QMouseEvent>

#include <memory>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace {

// Set once on the inline bar; Qt applies it to the widgets inside, which is why the selectors name
// the child types.
const QString s_controlBarStyle = QStringLiteral(
    "QWidget { background-color: #2c2c2c; }QPushButton { color: white; background: transparent; border: none;"
    "   padding: 4px 8px; font-size: 13px; }QPushButton:hover { background-color: #444; border-radius: 3px; }"
    "QSlider::groove:horizontal { height: 4px; background: #555; border-radius: 2px; }"
    "QSlider::handle:horizontal { width: 12px; height: 12px; margin: -4px 0;"
    "   background: #3498db; border-radius: 6px; }"
    "QSlider::sub-page:horizontal { background: #3498db; border-radius: 2px; }QLabel { color: #ccc; font-size: 11px; }");

const QString s_overlayCloseStyle = QStringLiteral(
    "QPushButton { background-color: rgba(0,0,0,160); color: white; font-size: 22px; font-weight: bold; border: none;"
    " padding: 6px 12px; border-radius: 6px; }QPushButton:hover { background-color: rgba(231,76,60,220); }");
const QString s_overlayBarStyle = QStringLiteral("background-color: rgba(0,0,0,180); border-radius: 8px;");
const QString s_overlayButtonStyle = QStringLiteral(
    "QPushButton { color: white; background: transparent; border: none; padding: 4px 8px; font-size: 15px; }"
    "QPushButton:hover { background-color: rgba(255,255,255,40); border-radius: 3px; }");
const QString s_overlaySliderStyle = QStringLiteral(
    "QSlider::groove:horizontal { height: 5px; background: rgba(255,255,255,60); border-radius: 2px; }"
    "QSlider::handle:horizontal { width: 14px; height: 14px; margin: -5px 0; background: #3498db; border-radius: 7px; }"
    "QSlider::sub-page:horizontal { background: #3498db; border-radius: 2px; }");
const QString s_overlayTimeStyle = QStringLiteral("color: #ddd; font-size: 12px;");

// The overlay shows this long after the last movement; while the pointer rests on it, or a
// drag is under way, it looks again after the shorter or the same delay.
constexpr int s_overlayHideMs = 3000;
constexpr int s_overlayHoverRecheckMs = 1000;
constexpr int s_overlayBarHeight = 52;
constexpr int s_overlayBarMaxWidth = 900;

// The player's bars are dark, so its buttons carry the white drawings.
void showControl(QPushButton* button, UiIcons::Kind kind, const QString& words)
{
    // The white icon is set after makeIconButton(), so that it is the one that stays.
    UiIcons::makeIconButton(button, kind, words);
    button->setIcon(UiIcons::onColour(kind));
}

QPushButton* overlayButton(UiIcons::Kind kind, const QString& words, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    showControl(button, kind, words);
    button->setIconSize(QSize(20, 20));
    // The overlay bar's own style sheet has no rules for buttons, so each overlay button brings
    // its style along, unlike those of the inline bar.
    button->setStyleSheet(s_overlayButtonStyle);
    button->setFixedSize(34, 34);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPushButton* controlButton(UiIcons::Kind kind, const QString& words, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    showControl(button, kind, words);
    button->setIconSize(QSize(14, 14));
    button->setFixedSize(28, 28);
    return button;
}

} // namespace

VideoPlayerWidget::VideoPlayerWidget(const QString& filePath, const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_filePath(filePath)
    , m_title(title.isEmpty() ? QFileInfo(filePath).fileName() : title)
{
    setMinimumSize(240, 160);
    const QString problem = VideoPlayability::problem(filePath);
    if (!problem.isEmpty()) {
        qWarning().noquote() << "[VideoPlayerWidget] Not playing" << filePath << "-" << problem;
        // setupUI() does not run on this path, but showUnavailable() adds its panel to
        // m_mainLayout, so the layout has to exist first. The player, sliders and labels are never
        // made here.
        m_mainLayout = new QVBoxLayout(this);
        m_mainLayout->setContentsMargins(0, 0, 0, 0);
        showUnavailable(problem);
        return;
    }
    // The order matters: setupPlayer() hands m_videoWidget to the player, and connectSignals()
    // needs both the controls and the player.
    setupUI();
    setupPlayer();
    connectSignals();
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setFocusPolicy(Qt::ClickFocus);
}

VideoPlayerWidget::~VideoPlayerWidget()
{
    if (m_overlayHideTimer) {
        m_overlayHideTimer->stop();
    }
    // Stopping here, while the child buttons still exist, lets the state change it causes reach
    // live widgets.
    if (m_player) {
        m_player->stop();
    }
    // The fullscreen window has no parent, so it must be deleted by hand. The filter goes first,
    // or the close would run exitFullscreen() on a widget that is being destroyed.
    if (m_fullscreenWindow) {
        m_fullscreenWindow->removeEventFilter(this);
        m_fullscreenWindow->close();
        delete m_fullscreenWindow;
    }
    if (m_popOutWindow) {
        // The dialog has no parent either; it deletes itself on close, together with the player
        // copy inside it.
        m_popOutWindow->close();
    }
}

void VideoPlayerWidget::setupUI()
{
    m_mainLayout = new QVBoxLayout(this);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->setSpacing(0);
    m_videoWidget = new QVideoWidget(this);
    m_videoWidget->setMinimumSize(160, 90);
    m_videoWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_videoWidget->setStyleSheet(QStringLiteral("background-color: black;"));
    m_mainLayout->addWidget(m_videoWidget, 1);

    auto* bar = new QWidget(this);
    m_controlBar = bar;
    bar->setStyleSheet(s_controlBarStyle);
    m_controlsLayout = new QHBoxLayout(bar);
    m_controlsLayout->setContentsMargins(4, 2, 4, 2);
    m_controlsLayout->setSpacing(4);
    m_playPauseButton = controlButton(UiIcons::Play, QStringLiteral("Play"), bar);
    m_stopButton = controlButton(UiIcons::Stop, QStringLiteral("Stop"), bar);
    m_positionSlider = new QSlider(Qt::Horizontal, bar);
    // An empty range keeps the handle still until onDurationChanged() knows the length.
    m_positionSlider->setRange(0, 0);
    m_playPauseButton->setObjectName(QStringLiteral("videoPlayPauseButton"));
    m_timeLabel = new QLabel(QStringLiteral("0:00 / 0:00"), bar);
    m_timeLabel->setObjectName(QStringLiteral("videoTimeLabel"));
    m_timeLabel->setFixedWidth(90);
    m_timeLabel->setAlignment(Qt::AlignCenter);
    m_muteButton = controlButton(UiIcons::SoundOn, QStringLiteral("Mute"), bar);
    m_volumeSlider = new QSlider(Qt::Horizontal, bar);
    m_volumeSlider->setFixedWidth(70);
    m_volumeSlider->setRange(0, 100);
    // This matches the 0.8 that setupPlayer() gives the audio output. The slider is not connected
    // yet, so the two starting values must be changed together.
    m_volumeSlider->setValue(80);
    m_fullscreenButton = controlButton(UiIcons::Fullscreen, QStringLiteral("Fullscreen"), bar);
    m_popOutButton = controlButton(UiIcons::PopOut, QStringLiteral("Pop Out"), bar);
    m_controlsLayout->addWidget(m_playPauseButton);
    m_controlsLayout->addWidget(m_stopButton);
    m_controlsLayout->addWidget(m_positionSlider, 1);
    m_controlsLayout->addWidget(m_timeLabel);
    m_controlsLayout->addWidget(m_muteButton);
    m_controlsLayout->addWidget(m_volumeSlider);
    m_controlsLayout->addWidget(m_fullscreenButton);
    m_controlsLayout->addWidget(m_popOutButton);
    m_mainLayout->addWidget(bar, 0);
}

void VideoPlayerWidget::setupPlayer()
{
    m_player = new QMediaPlayer(this);
    // Without a sound device m_audioOutput stays unset, and the volume and mute code tests for
    // that.
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        m_audioOutput = new QAudioOutput(this);
        m_audioOutput->setVolume(0.8f);
        m_player->setAudioOutput(m_audioOutput);
    } else {
        qDebug() << "[VideoPlayerWidget] No audio output device; playing without sound";
    }
    m_player->setVideoOutput(m_videoWidget);
    if (QFile::exists(m_filePath)) {
        m_player->setSource(QUrl::fromLocalFile(m_filePath));
        qDebug() << "[VideoPlayerWidget] Source set:" << m_filePath;
    } else {
        qWarning() << "[VideoPlayerWidget] File not found:" << m_filePath;
    }
}

void VideoPlayerWidget::connectSignals()
{
    connect(m_playPauseButton, &QPushButton::clicked, this, &VideoPlayerWidget::togglePlayPause);
    connect(m_stopButton, &QPushButton::clicked, this, &VideoPlayerWidget::stop);
    connect(m_fullscreenButton, &QPushButton::clicked, this, &VideoPlayerWidget::toggleFullscreen);
    connect(m_popOutButton, &QPushButton::clicked, this, &VideoPlayerWidget::popOut);
    connect(m_positionSlider, &QSlider::sliderPressed, this, &VideoPlayerWidget::onSliderPressed);
    connect(m_positionSlider, &QSlider::sliderReleased, this, &VideoPlayerWidget::onSliderReleased);
    connect(m_positionSlider, &QSlider::sliderMoved, this, &VideoPlayerWidget::onSliderMoved);
    connect(m_volumeSlider, &QSlider::valueChanged, this, &VideoPlayerWidget::onVolumeChanged);
    connect(m_muteButton, &QPushButton::clicked, this, &VideoPlayerWidget::toggleMute);
    connect(m_player, &QMediaPlayer::durationChanged, this, &VideoPlayerWidget::onDurationChanged);
    connect(m_player, &QMediaPlayer::positionChanged, this, &VideoPlayerWidget::onPositionChanged);
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, &VideoPlayerWidget::onPlaybackStateChanged);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &VideoPlayerWidget::onMediaStatusChanged);
    // Queued: the player is stopped in answer, which must not happen inside its own signal.
    connect(m_player, &QMediaPlayer::errorOccurred, this, &VideoPlayerWidget::onPlayerError, Qt::QueuedConnection);
    // The backend may have read the file's length, or failed to open it, while the source was
    // set, before these connections existed.
    if (m_player->duration() > 0) {
        onDurationChanged(m_player->duration());
    }
    if (const QMediaPlayer::Error error = m_player->error(); error != QMediaPlayer::NoError) {
        // Queued like the connection above, since the constructor is still running. The error text
        // is copied into the call, and the call is dropped if this widget is deleted first.
        QMetaObject::invokeMethod(
            this, [this, error, text = m_player->errorString()] { onPlayerError(error, text); }, Qt::QueuedConnection);
    } else if (m_player->mediaStatus() == QMediaPlayer::InvalidMedia) {
        onMediaStatusChanged(QMediaPlayer::InvalidMedia);
    }
}

QString VideoPlayerWidget::formatTime(qint64 ms)
{
    // Parts of a second are cut off and minutes are not split into hours: 125000 ms gives 2:05 and
    // 3725000 ms gives 62:05.
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString VideoPlayerWidget::timeText() const
{
    // There is no label when the constructor showed the unavailable panel instead of the controls.
    return m_timeLabel ? m_timeLabel->text() : QString();
}

void VideoPlayerWidget::setPreferredSize(int width, int height)
{
    m_preferredSize = QSize(width, height);
    resize(m_preferredSize);
}

void VideoPlayerWidget::setPopOutMode(bool popOut)
{
    m_popOutMode = popOut;
    if (m_popOutButton) {
        // The copy in a pop-out window hides this button, so it offers no further pop-out.
        m_popOutButton->setVisible(!popOut);
    }
}

void VideoPlayerWidget::seekTo(qint64 positionMs)
{
    if (!m_player) {
        return;
    }
    // Targets outside the file are pulled to its ends. In a 60000 ms file, 55000 + 10000 lands on
    // 60000 and 4000 - 10000 lands on 0. While the length is unknown the duration is 0, so any
    // target becomes 0.
    m_player->setPosition(qBound<qint64>(0, positionMs, qMax<qint64>(0, m_player->duration())));
}

void VideoPlayerWidget::skipForward(int seconds)
{
    if (!m_player) {
        return;
    }
    // The seconds are widened before the multiplication, because an int would overflow from
    // 2147484 seconds on.
    seekTo(m_player->position() + qint64(seconds) * 1000);
}

void VideoPlayerWidget::skipBackward(int seconds)
{
    if (!m_player) {
        return;
    }
    seekTo(m_player->position() - qint64(seconds) * 1000);
}

void VideoPlayerWidget::play()
{
    if (m_player && isPlayable()) {
        m_player->play();
    }
}

void VideoPlayerWidget::pause()
{
    if (m_player && isPlayable()) {
        m_player->pause();
    }
}

void VideoPlayerWidget::togglePlayPause()
{
    if (!m_player) {
        return;
    }
    // Paused and stopped both count as not playing, so one press starts the video from either.
    if (m_player->playbackState() == QMediaPlayer::PlayingState) {
        pause();
    } else {
        play();
    }
}

void VideoPlayerWidget::stop()
{
    if (m_player && isPlayable()) {
        m_player->stop();
    }
}

QString VideoPlayerWidget::timeTextAt(qint64 positionMs) const
{
    // Reads m_player without a test, so call it only once setupPlayer() has run.
    return formatTime(positionMs) + QStringLiteral(" / ") + formatTime(m_player->duration());
}

void VideoPlayerWidget::onDurationChanged(qint64 durationMs)
{
    const QString text = formatTime(0) + QStringLiteral(" / ") + formatTime(durationMs);
    // The sliders count whole seconds: a 125500 ms file gets the range 0 to 125. The label starts
    // again at 0:00 until the next position arrives.
    m_positionSlider->setRange(0, int(durationMs / 1000));
    m_timeLabel->setText(text);
    // The overlay's slider and label are made and cleared together, so testing one covers both.
    if (m_overlayPositionSlider) {
        m_overlayPositionSlider->setRange(0, int(durationMs / 1000));
        m_overlayTimeLabel->setText(text);
    }
}

void VideoPlayerWidget::onPositionChanged(qint64 positionMs)
{
    // During a drag the handle belongs to the user, and playback must not pull it back. Setting
    // the value here does not seek, as the player is moved only from the sliders' release
    // handlers. Each slider has its own flag.
    if (!m_sliderPressed) {
        m_positionSlider->setValue(int(positionMs / 1000));
    }
    m_timeLabel->setText(timeTextAt(positionMs));
    if (m_overlayPositionSlider) {
        if (!m_overlaySliderPressed) {
            m_overlayPositionSlider->setValue(int(positionMs / 1000));
        }
        m_overlayTimeLabel->setText(timeTextAt(positionMs));
    }
}

void VideoPlayerWidget::onPlaybackStateChanged(QMediaPlayer::PlaybackState state)
{
    const bool playing = state == QMediaPlayer::PlayingState;
    // The overlay button is null outside fullscreen. Driving both buttons from the player's state
    // keeps them right when playback ends by itself or is changed by a key.
    for (QPushButton* button : { m_playPauseButton, m_overlayPlayPauseButton }) {
        if (button) {
            showControl(button, playing ? UiIcons::Pause : UiIcons::Play,
                playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
        }
    }
}

void VideoPlayerWidget::onMediaStatusChanged(QMediaPlayer::MediaStatus status)
{
    if (status == QMediaPlayer::InvalidMedia) {
        qWarning() << "[VideoPlayerWidget] Invalid media:" << m_filePath;
        // Not in the player's own signal: stopping it there is not safe.
        QTimer::singleShot(0, this, [this] {
            showUnavailable(QStringLiteral("The file is damaged or not a video this computer can decode."));
        });
    }
}

void VideoPlayerWidget::onPlayerError(QMediaPlayer::Error error, const QString& errorString)
{
    if (error == QMediaPlayer::NoError) {
        return;
    }
    qWarning().noquote() << "[VideoPlayerWidget] Playback error" << error << errorString << "for" << m_filePath;
    // An error text of nothing but blanks counts as empty and gets the general sentence.
    const QString detail = errorString.trimmed();
    showUnavailable(detail.isEmpty() ? QStringLiteral("The media back end could not play the file.")
                                     : QStringLiteral("The media back end reported: %1").arg(detail));
}

void VideoPlayerWidget::showUnavailable(const QString& reason)
{
    // One failure can arrive both as an error and as invalid media; the first reason shown stays
    // and later calls do nothing.
    if (m_unavailablePanel) {
        return;
    }
    if (m_player) {
        // Leaving fullscreen points the player back at the inline picture, so it must come before
        // the output is set to null below.
        exitFullscreen();
        m_player->stop();
        // No output is fed again by a player that failed once.
        m_player->setVideoOutput(nullptr);
    }
    // Both parts are null when the constructor calls this, because setupUI() was skipped.
    for (QWidget* part : { static_cast<QWidget*>(m_videoWidget), m_controlBar }) {
        if (part) {
            part->hide();
        }
    }
    if (m_popOutWindow) {
        m_popOutWindow->close();
    }
    m_unavailablePanel = new VideoUnavailablePanel(m_filePath, m_title, reason, this);
    m_mainLayout->addWidget(m_unavailablePanel, 1);
    m_unavailablePanel->show(); // shown already when the player fails later
}

void VideoPlayerWidget::onSliderPressed()
{
    m_sliderPressed = true;
}

void VideoPlayerWidget::onSliderReleased()
{
    // The flag is cleared before the seek, so the position update that follows may move the handle
    // again. The seek happens once, at release: value 75 gives 75000 ms.
    m_sliderPressed = false;
    m_player->setPosition(qint64(m_positionSlider->value()) * 1000);
}

void VideoPlayerWidget::onSliderMoved(int seconds)
{
    // Dragging only previews the time in the label; the player itself stays where it is until the
    // release.
    m_timeLabel->setText(formatTime(qint64(seconds) * 1000) + QStringLiteral(" / ") + formatTime(m_player->duration()));
}

void VideoPlayerWidget::onVolumeChanged(int volume)
{
    if (m_audioOutput) {
        // The slider's 0 to 100 becomes the 0.0 to 1.0 the audio output takes, so 80 gives 0.8.
        m_audioOutput->setVolume(float(volume) / 100.0f);
    }
}

void VideoPlayerWidget::toggleMute()
{
    // The audio output's own state wins over the stored flag. Without an output the flag alone is
    // flipped, so the buttons still change.
    m_muted = m_audioOutput ? m_audioOutput->isMuted() : m_muted;
    m_muted = !m_muted;
    if (m_audioOutput) {
        m_audioOutput->setMuted(m_muted);
    }
    for (QPushButton* button : { m_muteButton, m_overlayMuteButton }) {
        if (button) {
            showControl(button, m_muted ? UiIcons::SoundOff : UiIcons::SoundOn,
                m_muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
        }
    }
}

bool VideoPlayerWidget::handlePlaybackKey(int key)
{
    // False tells the caller that the key was not used, so it can pass the event on. The arrow
    // keys jump ten seconds through seekTo(), which keeps them inside the file.
    if (!m_player || !isPlayable()) {
        return false;
    }
    switch (key) {
    case Qt::Key_Space:
        togglePlayPause();
        return true;
    case Qt::Key_Left:
        seekTo(m_player->position() - 10000);
        return true;
    case Qt::Key_Right:
        seekTo(m_player->position() + 10000);
        return true;
    default:
        return false;
    }
}

void VideoPlayerWidget::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_F) {
        // Escape is taken only in fullscreen. Otherwise it goes on to the parent, so that in a
        // pop-out window it can still close the dialog.
        toggleFullscreen();
    } else if (key == Qt::Key_Escape && m_isFullscreen) {
        exitFullscreen();
    } else if (!handlePlaybackKey(key)) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void VideoPlayerWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        toggleFullscreen();
    }
    QWidget::mouseDoubleClickEvent(event);
}

void VideoPlayerWidget::toggleFullscreen()
{
    if (m_isFullscreen) {
        exitFullscreen();
    } else {
        enterFullscreen();
    }
}

void VideoPlayerWidget::enterFullscreen()
{
    // An existing window means fullscreen is already on; a second one would overwrite the pointer
    // and leave the first without an owner.
    if (m_fullscreenWindow || !m_player || !isPlayable()) {
        return;
    }
    // Set before the window is shown, because eventFilter() ignores events while this is false,
    // among them the resize that showing brings.
    m_isFullscreen = true;
    // The picture moves to a window of its own; the inline area stays black meanwhile. The
    // video fills the window and the controls float above it, so no layout manages them.
    m_fullscreenWindow = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    m_fullscreenWindow->setStyleSheet(QStringLiteral("background-color: black;"));
    // Without mouse tracking, moves with no button pressed would not arrive, and the overlay could
    // not come back on a plain movement.
    m_fullscreenWindow->setAttribute(Qt::WA_MouseTracking);
    m_fullscreenWindow->setFocusPolicy(Qt::StrongFocus);
    m_fullscreenWindow->installEventFilter(this);
    m_fullscreenVideoWidget = new QVideoWidget(m_fullscreenWindow);
    m_fullscreenVideoWidget->setMouseTracking(true);
    m_fullscreenVideoWidget->installEventFilter(this);
    m_player->setVideoOutput(m_fullscreenVideoWidget);
    // Must come before the window is shown: a resize event leads to repositionOverlay(), which
    // uses the close button and the bar without testing them.
    buildFullscreenOverlay();
    m_fullscreenWindow->showFullScreen();
    // The window manager settles the full-screen geometry a moment after showing.
    QTimer::singleShot(50, this, [this] {
        // Fullscreen may have been left again within the 50 ms.
        if (m_fullscreenWindow) {
            repositionOverlay();
            showOverlay();
            m_fullscreenWindow->setFocus(Qt::OtherFocusReason);
        }
    });
    showControl(m_fullscreenButton, UiIcons::Fullscreen, QStringLiteral("Exit Fullscreen"));
    qDebug() << "[VideoPlayerWidget] Entered fullscreen";
}

void VideoPlayerWidget::buildFullscreenOverlay()
{
    if (!m_fullscreenWindow) {
        return;
    }
    // Everything built here is a child of the fullscreen window and is deleted with it;
    // exitFullscreen() then clears the pointers.
    m_overlayCloseButton = new QPushButton(m_fullscreenWindow);
    showControl(m_overlayCloseButton, UiIcons::Close, QStringLiteral("Exit Fullscreen"));
    m_overlayCloseButton->setIconSize(QSize(22, 22));
    m_overlayCloseButton->setStyleSheet(s_overlayCloseStyle);
    m_overlayCloseButton->setCursor(Qt::PointingHandCursor);
    m_overlayCloseButton->setFixedSize(44, 44);
    connect(m_overlayCloseButton, &QPushButton::clicked, this, &VideoPlayerWidget::exitFullscreen);

    m_overlayBar = new QWidget(m_fullscreenWindow);
    m_overlayBar->setStyleSheet(s_overlayBarStyle);
    m_overlayBar->setMouseTracking(true);
    m_overlayBar->installEventFilter(this);
    m_overlayBar->setFixedHeight(s_overlayBarHeight);
    auto* row = new QHBoxLayout(m_overlayBar);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);

    // The overlay can appear in the middle of playback, so it starts from the player's present
    // state. Later changes come through the same handlers that serve the inline bar.
    const bool playing = m_player->playbackState() == QMediaPlayer::PlayingState;
    m_overlayPlayPauseButton = overlayButton(
        playing ? UiIcons::Pause : UiIcons::Play, playing ? QStringLiteral("Pause") : QStringLiteral("Play"), m_overlayBar);
    connect(m_overlayPlayPauseButton, &QPushButton::clicked, this, &VideoPlayerWidget::togglePlayPause);
    m_overlayStopButton = overlayButton(UiIcons::Stop, QStringLiteral("Stop"), m_overlayBar);
    connect(m_overlayStopButton, &QPushButton::clicked, this, &VideoPlayerWidget::stop);

    m_overlayPositionSlider = new QSlider(Qt::Horizontal, m_overlayBar);
    m_overlayPositionSlider->setRange(0, int(m_player->duration() / 1000));
    m_overlayPositionSlider->setValue(int(m_player->position() / 1000));
    m_overlayPositionSlider->setStyleSheet(s_overlaySliderStyle);
    connect(m_overlayPositionSlider, &QSlider::sliderPressed, this, [this] { m_overlaySliderPressed = true; });
    // The same rule as on the inline slider: clear the flag, then seek once to the chosen second.
    connect(m_overlayPositionSlider, &QSlider::sliderReleased, this, [this] {
        m_overlaySliderPressed = false;
        m_player->setPosition(qint64(m_overlayPositionSlider->value()) * 1000);
    });
    connect(m_overlayPositionSlider, &QSlider::sliderMoved, this,
        [this](int seconds) { m_overlayTimeLabel->setText(timeTextAt(qint64(seconds) * 1000)); });

    m_overlayTimeLabel = new QLabel(timeTextAt(m_player->position()), m_overlayBar);
    m_overlayTimeLabel->setStyleSheet(s_overlayTimeStyle);
    m_overlayTimeLabel->setFixedWidth(100);
    m_overlayTimeLabel->setAlignment(Qt::AlignCenter);

    const bool muted = m_audioOutput ? m_audioOutput->isMuted() : m_muted;
    m_overlayMuteButton = overlayButton(
        muted ? UiIcons::SoundOff : UiIcons::SoundOn, muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"), m_overlayBar);
    connect(m_overlayMuteButton, &QPushButton::clicked, this, &VideoPlayerWidget::toggleMute);

    m_overlayVolumeSlider = new QSlider(Qt::Horizontal, m_overlayBar);
    m_overlayVolumeSlider->setRange(0, 100);
    // The value is set before the connection below, so the starting value is not sent back to the
    // inline slider. Without an audio output the inline slider's value is used.
    m_overlayVolumeSlider->setValue(m_audioOutput ? int(m_audioOutput->volume() * 100) : m_volumeSlider->value());
    m_overlayVolumeSlider->setStyleSheet(s_overlaySliderStyle);
    m_overlayVolumeSlider->setFixedWidth(80);
    // The inline slider follows and sets the sound.
    connect(m_overlayVolumeSlider, &QSlider::valueChanged, m_volumeSlider, &QSlider::setValue);

    m_overlayExitButton = overlayButton(UiIcons::Fullscreen, QStringLiteral("Exit Fullscreen"), m_overlayBar);
    connect(m_overlayExitButton, &QPushButton::clicked, this, &VideoPlayerWidget::exitFullscreen);

    row->addWidget(m_overlayPlayPauseButton);
    row->addWidget(m_overlayStopButton);
    row->addWidget(m_overlayPositionSlider, 1);
    row->addWidget(m_overlayTimeLabel);
    row->addWidget(m_overlayMuteButton);
    row->addWidget(m_overlayVolumeSlider);
    row->addWidget(m_overlayExitButton);
}

void VideoPlayerWidget::repositionOverlay()
{
    if (!m_fullscreenWindow) {
        return;
    }
    // On a 1920 x 1080 screen the bar is min(1880, 900) = 900 wide at x 510 and y 1080 - 52 - 20 =
    // 1008, and the close button sits at x 1920 - 44 - 16 = 1860. At a width of 800 the bar
    // shrinks to 760 at x 20.
    const int width = m_fullscreenWindow->width();
    const int height = m_fullscreenWindow->height();
    m_fullscreenVideoWidget->setGeometry(0, 0, width, height);
    m_overlayCloseButton->move(width - m_overlayCloseButton->width() - 16, 16);
    m_overlayCloseButton->raise();
    const int barWidth = qMin(width - 40, s_overlayBarMaxWidth);
    m_overlayBar->setGeometry((width - barWidth) / 2, height - s_overlayBarHeight - 20, barWidth, s_overlayBarHeight);
    // Raised along with the close button, so that both stay above the picture that fills the
    // window.
    m_overlayBar->raise();
}

void VideoPlayerWidget::showOverlay()
{
    for (QWidget* widget : { static_cast<QWidget*>(m_overlayCloseButton), m_overlayBar }) {
        if (widget) {
            widget->show();
        }
    }
    if (m_fullscreenWindow) {
        m_fullscreenWindow->setCursor(Qt::ArrowCursor);
        m_fullscreenVideoWidget->setCursor(Qt::ArrowCursor);
    }
    // Made at the first use and kept for later fullscreen sessions, since it belongs to this
    // widget and not to the fullscreen window.
    if (!m_overlayHideTimer) {
        m_overlayHideTimer = new QTimer(this);
        m_overlayHideTimer->setSingleShot(true);
        connect(m_overlayHideTimer, &QTimer::timeout, this, &VideoPlayerWidget::hideOverlay);
    }
    // Starting a running timer begins its delay anew, so each mouse move or handled key gives
    // another full three seconds.
    m_overlayHideTimer->start(s_overlayHideMs);
}

void VideoPlayerWidget::hideOverlay()
{
    // Hiding the bar in the middle of a drag would take the slider away from under the user's
    // hand.
    if (m_overlaySliderPressed) {
        m_overlayHideTimer->start(s_overlayHideMs);
        return;
    }
    // A pointer at rest sends no move events that would restart the timer, so its place is checked
    // again every second until it leaves the controls.
    if ((m_overlayBar && m_overlayBar->underMouse()) || (m_overlayCloseButton && m_overlayCloseButton->underMouse())) {
        m_overlayHideTimer->start(s_overlayHoverRecheckMs);
        return;
    }
    for (QWidget* widget : { static_cast<QWidget*>(m_overlayCloseButton), m_overlayBar }) {
        if (widget) {
            widget->hide();
        }
    }
    if (m_fullscreenWindow && m_isFullscreen) {
        m_fullscreenWindow->setCursor(Qt::BlankCursor);
        m_fullscreenVideoWidget->setCursor(Qt::BlankCursor);
    }
}

void VideoPlayerWidget::exitFullscreen()
{
    if (!m_isFullscreen) {
        return;
    }
    // Cleared first, so that a call made again while the window closes returns at once.
    m_isFullscreen = false;
    // The player gets the inline picture back before the fullscreen video widget is given up.
    m_player->setVideoOutput(m_videoWidget);
    if (m_overlayHideTimer) {
        m_overlayHideTimer->stop();
    }
    if (m_fullscreenWindow) {
        // With the filters still in place, eventFilter() would catch the close event sent below
        // and treat it as a request to leave fullscreen.
        for (QObject* watched : { static_cast<QObject*>(m_fullscreenWindow),
                 static_cast<QObject*>(m_fullscreenVideoWidget), static_cast<QObject*>(m_overlayBar) }) {
            if (watched) {
                watched->removeEventFilter(this);
            }
        }
        m_fullscreenWindow->close();
        // Deleted later, not at once, because this often runs inside an event of that very window,
        // such as a key press or a click on one of its buttons.
        m_fullscreenWindow->deleteLater();
        m_fullscreenWindow = nullptr;
    }
    // The controls die with their window. Null pointers tell the player's handlers to update the
    // inline controls alone, and the next entry builds a new set.
    m_overlaySliderPressed = false;
    m_fullscreenVideoWidget = nullptr;
    m_overlayCloseButton = nullptr;
    m_overlayBar = nullptr;
    m_overlayPlayPauseButton = nullptr;
    m_overlayStopButton = nullptr;
    m_overlayPositionSlider = nullptr;
    m_overlayTimeLabel = nullptr;
    m_overlayMuteButton = nullptr;
    m_overlayVolumeSlider = nullptr;
    m_overlayExitButton = nullptr;
    showControl(m_fullscreenButton, UiIcons::Fullscreen, QStringLiteral("Fullscreen"));
    // The focus was in the closed window; taking it back lets the playback keys reach this widget
    // again.
    setFocus();
    qDebug() << "[VideoPlayerWidget] Exited fullscreen";
}

bool VideoPlayerWidget::handleFullscreenKey(int key)
{
    // Both keys leave fullscreen. Any other key that is used brings up the overlay, so the user
    // sees its effect.
    if (key == Qt::Key_F || key == Qt::Key_Escape) {
        exitFullscreen();
        return true;
    }
    if (!handlePlaybackKey(key)) {
        return false;
    }
    showOverlay();
    return true;
}

bool VideoPlayerWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_fullscreenWindow || !m_isFullscreen) {
        return QWidget::eventFilter(watched, event);
    }
    const bool window = watched == m_fullscreenWindow;
    const bool video = watched == m_fullscreenVideoWidget;
    const bool bar = watched == m_overlayBar;
    // Only the window, the picture and the bar are watched. Returning true below consumes an
    // event, and false lets the watched widget handle it as usual.
    if (!window && !video && !bar) {
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseMove:
        showOverlay();
        return false;
    case QEvent::Resize:
        // Only the window's size decides the layout. The picture and the bar are resized by
        // repositionOverlay() itself, and reacting to them would call it again.
        if (window) {
            repositionOverlay();
        }
        return false;
    case QEvent::Close:
        // Closing the window from outside, for example through the window manager, becomes a
        // normal exit, so the picture returns inline. The event is consumed, as exitFullscreen()
        // has already closed the window and scheduled its deletion.
        if (window) {
            exitFullscreen();
            return true;
        }
        return false;
    case QEvent::MouseButtonDblClick:
        // A double click on the bar does not count, so quick clicks there do not end fullscreen.
        if (video) {
            exitFullscreen();
            return true;
        }
        return false;
    case QEvent::KeyPress:
        return handleFullscreenKey(static_cast<QKeyEvent*>(event)->key());
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void VideoPlayerWidget::popOut()
{
    if (!m_player || !isPlayable()) {
        return;
    }
    // One pop-out at a time: asking again brings the open window to the front.
    if (m_popOutWindow) {
        m_popOutWindow->raise();
        m_popOutWindow->activateWindow();
        return;
    }
    auto* dialog = new QDialog(nullptr);
    // The dialog has no parent to delete it, so it goes on closing and takes the player copy with
    // it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Video: %1").arg(m_title));
    dialog->resize(640, 400);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* player = new VideoPlayerWidget(m_filePath, m_title, dialog);
    player->setPopOutMode(true);
    layout->addWidget(player);
    // The copy plays on from where the inline player was, once its file is loaded. A file it
    // cannot load closes the window again and gives playback back to the inline player.
    const qint64 resumeAt = m_player->position();
    // Position and state are both read before the pause below, which would turn a playing video
    // into a paused one.
    const bool wasPlaying = m_player->playbackState() == QMediaPlayer::PlayingState;
    m_player->pause();
    m_popOutWindow = dialog;
    dialog->show();
    Q_EMIT popOutRequested();
    // The copy runs its own playability check and has no player when that fails, for example
    // because the file has gone since.
    if (!player->player()) {
        return; // the copy shows why it cannot play
    }
    // The handler has to end its own connection, but the handle exists only once connect() has
    // returned. Sharing it lets the handler read it later.
    auto handOver = std::make_shared<QMetaObject::Connection>();
    *handOver = connect(player->player(), &QMediaPlayer::mediaStatusChanged, dialog,
        [self = QPointer<VideoPlayerWidget>(this), player, dialog, resumeAt, wasPlaying, handOver](
            QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) {
                // Ended at the first loaded status, or a later change to buffered would jump back
                // to resumeAt. The copy then plays even if the inline player was paused.
                disconnect(*handOver);
                player->player()->setPosition(resumeAt);
                player->play();
            } else if (status == QMediaPlayer::InvalidMedia) {
                disconnect(*handOver);
                dialog->close();
                // The inline player may be gone by now, hence the guarded pointer, and it goes on
                // only if it was playing before.
                if (self && wasPlaying) {
                    self->play();
                }
            }
        });
}
