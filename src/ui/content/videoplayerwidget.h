#pragma once

#include <QMediaPlayer>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

class QAudioOutput;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class QVBoxLayout;
class QVideoWidget;
class VideoUnavailablePanel;

// Plays one local video file inline: a black video area above a control bar (play/pause,
// stop, position, time, mute, volume, fullscreen, pop-out). It never starts by itself.
// Fullscreen shows the picture in a frameless window of its own with overlay controls that
// appear when the mouse moves and hide, with the pointer, after a few quiet seconds.
// Sound goes to an audio output only when the machine has an output device: without one,
// the media backend must not be handed an audio output at all.
// A file this computer cannot play gets no media player at all: the widget says so and offers
// to save the file instead, as it does when the player reports an error later.
class VideoPlayerWidget : public QWidget
{
    Q_OBJECT

public:
    VideoPlayerWidget(const QString& filePath, const QString& title, QWidget* parent = nullptr);
    ~VideoPlayerWidget() override;

    void setPreferredSize(int width, int height);
    void setPopOutMode(bool popOut);
    void skipForward(int seconds);
    void skipBackward(int seconds);

    QString filePath() const { return m_filePath; }
    QString title() const { return m_title; }
    // Null when the file could not be played from the start.
    QMediaPlayer* player() const { return m_player; }
    bool isPlayable() const { return m_unavailablePanel == nullptr; }
    VideoUnavailablePanel* unavailablePanel() const { return m_unavailablePanel; }
    bool hasAudioOutput() const { return m_audioOutput != nullptr; }
    bool isFullscreen() const { return m_isFullscreen; }
    // The fullscreen window and its overlay (null when not fullscreen), for tests.
    QWidget* fullscreenWindow() const { return m_fullscreenWindow; }
    QWidget* overlayBar() const { return m_overlayBar; }
    QPushButton* overlayCloseButton() const { return m_overlayCloseButton; }
    QPushButton* overlayPlayPauseButton() const { return m_overlayPlayPauseButton; }
    QPushButton* overlayMuteButton() const { return m_overlayMuteButton; }
    QSlider* overlayPositionSlider() const { return m_overlayPositionSlider; }
    QSlider* overlayVolumeSlider() const { return m_overlayVolumeSlider; }
    QLabel* overlayTimeLabel() const { return m_overlayTimeLabel; }
    QTimer* overlayHideTimer() const { return m_overlayHideTimer; }
    QSlider* volumeSlider() const { return m_volumeSlider; }
    QPushButton* muteButton() const { return m_muteButton; }
    QWidget* popOutWindow() const { return m_popOutWindow; }
    QString timeText() const;

    // "m:ss", minutes not wrapped at an hour.
    static QString formatTime(qint64 ms);

Q_SIGNALS:
    void popOutRequested();
    void closeRequested();

public Q_SLOTS:
    void play();
    void pause();
    void togglePlayPause();
    void stop();
    void toggleFullscreen();
    void popOut();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private Q_SLOTS:
    void onDurationChanged(qint64 durationMs);
    void onPositionChanged(qint64 positionMs);
    void onPlaybackStateChanged(QMediaPlayer::PlaybackState state);
    void onMediaStatusChanged(QMediaPlayer::MediaStatus status);
    void onSliderPressed();
    void onSliderReleased();
    void onSliderMoved(int seconds);
    void onVolumeChanged(int volume);
    void onPlayerError(QMediaPlayer::Error error, const QString& errorString);

private:
    void setupUI();
    // Stops and hides the player for good and shows why in its place.
    void showUnavailable(const QString& reason);
    void setupPlayer();
    void connectSignals();
    void toggleMute();
    void enterFullscreen();
    void exitFullscreen();
    void buildFullscreenOverlay();
    void showOverlay();
    void hideOverlay();
    void repositionOverlay();
    // Space plays or pauses, Left and Right seek 10 s; true when the key was one of them.
    bool handlePlaybackKey(int key);
    // The playback keys (bringing the controls back) and F or Escape to leave; true when handled.
    bool handleFullscreenKey(int key);
    void seekTo(qint64 positionMs);
    QString timeTextAt(qint64 positionMs) const;

    QString m_filePath;
    QString m_title;
    QMediaPlayer* m_player = nullptr;
    QAudioOutput* m_audioOutput = nullptr;
    QVideoWidget* m_videoWidget = nullptr;
    QWidget* m_controlBar = nullptr;
    VideoUnavailablePanel* m_unavailablePanel = nullptr;
    QPushButton* m_playPauseButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QSlider* m_positionSlider = nullptr;
    QLabel* m_timeLabel = nullptr;
    QSlider* m_volumeSlider = nullptr;
    QPushButton* m_muteButton = nullptr;
    QPushButton* m_fullscreenButton = nullptr;
    QPushButton* m_popOutButton = nullptr;
    QVBoxLayout* m_mainLayout = nullptr;
    QHBoxLayout* m_controlsLayout = nullptr;
    bool m_sliderPressed = false;
    bool m_isFullscreen = false;
    bool m_muted = false;
    QPointer<QWidget> m_popOutWindow;
    QSize m_preferredSize { 480, 300 };
    QWidget* m_fullscreenWindow = nullptr;
    QVideoWidget* m_fullscreenVideoWidget = nullptr;
    QPushButton* m_overlayCloseButton = nullptr;
    QWidget* m_overlayBar = nullptr;
    QPushButton* m_overlayPlayPauseButton = nullptr;
    QPushButton* m_overlayStopButton = nullptr;
    QSlider* m_overlayPositionSlider = nullptr;
    QLabel* m_overlayTimeLabel = nullptr;
    QPushButton* m_overlayMuteButton = nullptr;
    QSlider* m_overlayVolumeSlider = nullptr;
    QPushButton* m_overlayExitButton = nullptr;
    QTimer* m_overlayHideTimer = nullptr;
    bool m_overlaySliderPressed = false;
    bool m_popOutMode = false;
};
