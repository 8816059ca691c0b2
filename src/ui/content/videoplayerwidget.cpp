#include "ui/content/videoplayerwidget.h"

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
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace {

const QString s_controlBarStyle = QStringLiteral(
    "QWidget { background-color: #2c2c2c; }QPushButton { color: white; background: transparent; border: none;"
    "   padding: 4px 8px; font-size: 13px; }QPushButton:hover { background-color: #444; border-radius: 3px; }"
    "QSlider::groove:horizontal { height: 4px; background: #555; border-radius: 2px; }"
    "QSlider::handle:horizontal { width: 12px; height: 12px; margin: -4px 0;"
    "   background: #3498db; border-radius: 6px; }"
    "QSlider::sub-page:horizontal { background: #3498db; border-radius: 2px; }QLabel { color: #ccc; font-size: 11px; }");

QPushButton* controlButton(const QString& text, const QString& tip, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setToolTip(tip);
    button->setFixedSize(28, 28);
    return button;
}

} // namespace

VideoPlayerWidget::VideoPlayerWidget(const QString& filePath, const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_filePath(filePath)
    , m_title(title.isEmpty() ? QFileInfo(filePath).fileName() : title)
{
    setupUI();
    setupPlayer();
    connectSignals();
    setMinimumSize(240, 160);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setFocusPolicy(Qt::ClickFocus);
}

VideoPlayerWidget::~VideoPlayerWidget()
{
    m_player->stop();
    if (m_fullscreenWindow) {
        m_fullscreenWindow->removeEventFilter(this);
        m_fullscreenWindow->close();
        delete m_fullscreenWindow;
    }
    if (m_popOutWindow) {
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
    bar->setStyleSheet(s_controlBarStyle);
    m_controlsLayout = new QHBoxLayout(bar);
    m_controlsLayout->setContentsMargins(4, 2, 4, 2);
    m_controlsLayout->setSpacing(4);
    m_playPauseButton = controlButton(QStringLiteral("▶"), QStringLiteral("Play"), bar);
    m_stopButton = controlButton(QStringLiteral("■"), QStringLiteral("Stop"), bar);
    m_positionSlider = new QSlider(Qt::Horizontal, bar);
    m_positionSlider->setRange(0, 0);
    m_timeLabel = new QLabel(QStringLiteral("0:00 / 0:00"), bar);
    m_timeLabel->setFixedWidth(90);
    m_timeLabel->setAlignment(Qt::AlignCenter);
    m_muteButton = controlButton(QStringLiteral("🔊"), QStringLiteral("Mute"), bar);
    m_volumeSlider = new QSlider(Qt::Horizontal, bar);
    m_volumeSlider->setFixedWidth(70);
    m_volumeSlider->setRange(0, 100);
    m_volumeSlider->setValue(80);
    m_fullscreenButton = controlButton(QStringLiteral("⛶"), QStringLiteral("Fullscreen"), bar);
    m_popOutButton = controlButton(QStringLiteral("↗"), QStringLiteral("Pop Out"), bar);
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
    // The backend may have read the file's length while the source was set, before these
    // connections existed.
    if (m_player->duration() > 0) {
        onDurationChanged(m_player->duration());
    }
}

QString VideoPlayerWidget::formatTime(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString VideoPlayerWidget::timeText() const
{
    return m_timeLabel->text();
}

void VideoPlayerWidget::setPreferredSize(int width, int height)
{
    m_preferredSize = QSize(width, height);
    resize(m_preferredSize);
}

void VideoPlayerWidget::setPopOutMode(bool popOut)
{
    m_popOutMode = popOut;
    m_popOutButton->setVisible(!popOut);
}

void VideoPlayerWidget::seekTo(qint64 positionMs)
{
    m_player->setPosition(qBound<qint64>(0, positionMs, qMax<qint64>(0, m_player->duration())));
}

void VideoPlayerWidget::skipForward(int seconds)
{
    seekTo(m_player->position() + qint64(seconds) * 1000);
}

void VideoPlayerWidget::skipBackward(int seconds)
{
    seekTo(m_player->position() - qint64(seconds) * 1000);
}

void VideoPlayerWidget::play()
{
    m_player->play();
}

void VideoPlayerWidget::pause()
{
    m_player->pause();
}

void VideoPlayerWidget::togglePlayPause()
{
    if (m_player->playbackState() == QMediaPlayer::PlayingState) {
        pause();
    } else {
        play();
    }
}

void VideoPlayerWidget::stop()
{
    m_player->stop();
}

void VideoPlayerWidget::onDurationChanged(qint64 durationMs)
{
    m_positionSlider->setRange(0, int(durationMs / 1000));
    m_timeLabel->setText(formatTime(0) + QStringLiteral(" / ") + formatTime(durationMs));
}

void VideoPlayerWidget::onPositionChanged(qint64 positionMs)
{
    if (!m_sliderPressed) {
        m_positionSlider->setValue(int(positionMs / 1000));
    }
    m_timeLabel->setText(formatTime(positionMs) + QStringLiteral(" / ") + formatTime(m_player->duration()));
}

void VideoPlayerWidget::onPlaybackStateChanged(QMediaPlayer::PlaybackState state)
{
    const bool playing = state == QMediaPlayer::PlayingState;
    m_playPauseButton->setText(playing ? QStringLiteral("⏸") : QStringLiteral("▶"));
    m_playPauseButton->setToolTip(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

void VideoPlayerWidget::onMediaStatusChanged(QMediaPlayer::MediaStatus status)
{
    if (status == QMediaPlayer::InvalidMedia) {
        qWarning() << "[VideoPlayerWidget] Invalid media:" << m_filePath;
    }
}

void VideoPlayerWidget::onSliderPressed()
{
    m_sliderPressed = true;
}

void VideoPlayerWidget::onSliderReleased()
{
    m_sliderPressed = false;
    m_player->setPosition(qint64(m_positionSlider->value()) * 1000);
}

void VideoPlayerWidget::onSliderMoved(int seconds)
{
    m_timeLabel->setText(formatTime(qint64(seconds) * 1000) + QStringLiteral(" / ") + formatTime(m_player->duration()));
}

void VideoPlayerWidget::onVolumeChanged(int volume)
{
    if (m_audioOutput) {
        m_audioOutput->setVolume(float(volume) / 100.0f);
    }
}

void VideoPlayerWidget::toggleMute()
{
    m_muted = m_audioOutput ? m_audioOutput->isMuted() : m_muted;
    m_muted = !m_muted;
    if (m_audioOutput) {
        m_audioOutput->setMuted(m_muted);
    }
    m_muteButton->setText(m_muted ? QStringLiteral("🔇") : QStringLiteral("🔊"));
}

void VideoPlayerWidget::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
        togglePlayPause();
        break;
    case Qt::Key_F:
        toggleFullscreen();
        break;
    case Qt::Key_Escape:
        if (!m_isFullscreen) {
            QWidget::keyPressEvent(event);
            return;
        }
        exitFullscreen();
        break;
    case Qt::Key_Left:
        seekTo(m_player->position() - 10000);
        break;
    case Qt::Key_Right:
        seekTo(m_player->position() + 10000);
        break;
    default:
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
    if (m_isFullscreen) {
        return;
    }
    // The picture moves to a window of its own; the inline area stays black meanwhile.
    m_fullscreenWindow = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    m_fullscreenWindow->setStyleSheet(QStringLiteral("background-color: black;"));
    auto* layout = new QVBoxLayout(m_fullscreenWindow);
    layout->setContentsMargins(0, 0, 0, 0);
    m_fullscreenVideoWidget = new QVideoWidget(m_fullscreenWindow);
    layout->addWidget(m_fullscreenVideoWidget);
    m_fullscreenWindow->installEventFilter(this);
    m_fullscreenVideoWidget->installEventFilter(this);
    m_player->setVideoOutput(m_fullscreenVideoWidget);
    m_fullscreenWindow->showFullScreen();
    m_isFullscreen = true;
}

void VideoPlayerWidget::exitFullscreen()
{
    if (!m_isFullscreen) {
        return;
    }
    m_player->setVideoOutput(m_videoWidget);
    m_fullscreenWindow->removeEventFilter(this);
    m_fullscreenWindow->close();
    m_fullscreenWindow->deleteLater();
    m_fullscreenWindow = nullptr;
    m_fullscreenVideoWidget = nullptr;
    m_isFullscreen = false;
    setFocus();
}

bool VideoPlayerWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (m_isFullscreen && (watched == m_fullscreenWindow || watched == m_fullscreenVideoWidget)) {
        if (event->type() == QEvent::KeyPress) {
            keyPressEvent(static_cast<QKeyEvent*>(event));
            return true;
        }
        if (event->type() == QEvent::MouseButtonDblClick) {
            exitFullscreen();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VideoPlayerWidget::popOut()
{
    if (m_popOutWindow) {
        m_popOutWindow->raise();
        m_popOutWindow->activateWindow();
        return;
    }
    auto* dialog = new QDialog(nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Video: %1").arg(m_title));
    dialog->resize(640, 400);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* player = new VideoPlayerWidget(m_filePath, m_title, dialog);
    player->setPopOutMode(true);
    layout->addWidget(player);
    // The copy resumes where the inline player was, once its file is loaded; an unplayable
    // file closes the window again.
    const qint64 resumeAt = m_player->position();
    connect(player->player(), &QMediaPlayer::mediaStatusChanged, dialog,
        [player, dialog, resumeAt](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::LoadedMedia && resumeAt > 0) {
                player->player()->setPosition(resumeAt);
            } else if (status == QMediaPlayer::InvalidMedia) {
                dialog->close();
            }
        });
    m_player->pause();
    m_popOutWindow = dialog;
    dialog->show();
    Q_EMIT popOutRequested();
}
