#pragma once

#include "streaming/streamcapturemanager.h"
#include "streaming/streamsettings.h"

#include <QDialog>
#include <QSize>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTabWidget;
class QTextEdit;
class QTimer;
class StreamConfigPreloader;

// The tabbed dialog in which a broadcaster decides what to share and how: title and
// description, the components, the screen source, camera and microphone, resolution, frame
// rate, quality and the webcam's place, with a live preview. It drives the hub's capture
// manager directly; the hub reads the other choices through the getters once the dialog
// reports streamConfigured().
class StreamSetupWizard : public QDialog
{
    Q_OBJECT

public:
    StreamSetupWizard(StreamCaptureManager* captureManager, QWidget* parent = nullptr,
        StreamConfigPreloader* preloader = nullptr);
    ~StreamSetupWizard() override;

    // The level meter's reading (0 to 100) of an input level (the RMS, 0 to 1 of full scale), on
    // a scale of decibels from -60 dB to full scale: speech, at a few hundredths of full scale,
    // moves the bar a third of the way and more, where a straight scale left it looking empty.
    static int levelBarValue(float level);

    QString getStreamTitle() const;
    QString getStreamDescription() const;
    bool isScreenEnabled() const;
    bool isWebcamEnabled() const;
    bool isAudioEnabled() const;
    bool isChatEnabled() const;
    int getQuality() const;
    int getFps() const;
    // 0 x 0 for "Source (no scaling)".
    QSize getResolution() const;
    StreamCaptureManager::WebcamPosition getWebcamPosition() const;
    // The bandwidth estimate for the current choices, in kilobits per second.
    static double estimateKbps(const QSize& resolution, int fps, int quality);

    // The controls, for the window's own tests.
    QTabWidget* tabs() const { return m_tabWidget; }
    QLineEdit* titleField() const { return m_titleEdit; }
    QTextEdit* descriptionField() const { return m_descriptionEdit; }
    QCheckBox* screenCheck() const { return m_screenCheck; }
    QCheckBox* webcamCheck() const { return m_webcamCheck; }
    QCheckBox* audioCheck() const { return m_audioCheck; }
    QCheckBox* chatCheck() const { return m_chatCheck; }
    QComboBox* sourceList() const { return m_sourceCombo; }
    QComboBox* monitorList() const { return m_monitorCombo; }
    QComboBox* cameraList() const { return m_webcamCombo; }
    QComboBox* positionList() const { return m_positionCombo; }
    QComboBox* microphoneList() const { return m_audioCombo; }
    QComboBox* resolutionList() const { return m_resolutionCombo; }
    QComboBox* frameRateList() const { return m_fpsCombo; }
    QSlider* qualitySlider() const { return m_qualitySlider; }
    QLabel* estimateLabel() const { return m_bandwidthLabel; }
    QLabel* streamPreview() const { return m_streamPreviewLabel; }
    QLabel* windowLabel() const { return m_windowLabel; }
    QPushButton* selectWindowButton() const { return m_selectWindowButton; }
    QPushButton* startButton() const { return m_startButton; }
    QProgressBar* levelBar() const { return m_audioLevelBar; }
    bool isPreviewRunning() const { return m_previewRunning; }

Q_SIGNALS:
    void streamConfigured();

public Q_SLOTS:
    void onScreenSourceChanged(int index);
    void onWebcamDeviceChanged(int index);
    void onAudioDeviceChanged(int index);
    void updatePreview();
    void onSelectWindow();
    void onStartStream();
    void refreshDevices();
    void updateAudioLevel();
    void startPreview();
    void stopPreview();

private:
    void setupUI();
    void setupBasicTab();
    void setupScreenTab();
    void setupWebcamTab();
    void setupAudioTab();
    void setupQualityTab();
    void setupPreviewTab();
    void populateDevices();
    void loadSettings();
    void loadFromPreloader();
    void applySettings(const StreamSettings& values);
    StreamSettings currentSettings() const;
    void saveSettings();
    void applySourceToCapture();
    void updateBandwidthEstimate();

    StreamCaptureManager* m_captureManager;
    StreamConfigPreloader* m_preloader;
    QTabWidget* m_tabWidget = nullptr;
    QLabel* m_streamPreviewLabel = nullptr;
    QTimer* m_previewTimer = nullptr;
    QTimer* m_audioLevelTimer = nullptr;
    QLineEdit* m_titleEdit = nullptr;
    QTextEdit* m_descriptionEdit = nullptr;
    QCheckBox* m_screenCheck = nullptr;
    QCheckBox* m_webcamCheck = nullptr;
    QCheckBox* m_audioCheck = nullptr;
    QCheckBox* m_chatCheck = nullptr;
    QComboBox* m_sourceCombo = nullptr;
    QComboBox* m_monitorCombo = nullptr;
    QPushButton* m_selectWindowButton = nullptr;
    QLabel* m_windowLabel = nullptr;
    QLabel* m_screenPreviewLabel = nullptr;
    QComboBox* m_webcamCombo = nullptr;
    QComboBox* m_positionCombo = nullptr;
    QLabel* m_webcamPreviewLabel = nullptr;
    QComboBox* m_audioCombo = nullptr;
    QProgressBar* m_audioLevelBar = nullptr;
    QComboBox* m_resolutionCombo = nullptr;
    QComboBox* m_fpsCombo = nullptr;
    QSlider* m_qualitySlider = nullptr;
    QLabel* m_qualityLabel = nullptr;
    QLabel* m_bandwidthLabel = nullptr;
    QPushButton* m_startPreviewButton = nullptr;
    QPushButton* m_stopPreviewButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_startButton = nullptr;
    bool m_previewRunning = false;
    quint64 m_selectedWindowId = 0;
    QString m_selectedWindowTitle;
};
