// The parts of the set-up wizard that reach outside the dialog: device lists, the live
// preview and level meter, and loading and saving the broadcaster's last choices.
#include "ui/streaming/streamsetupwizard.h"

#include "core/securesettingsmanager.h"
#include "streaming/streamcompositor.h"
#include "streaming/streamconfigpreloader.h"

#include <QAudioDevice>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QSlider>
#include <QTextEdit>
#include <QTimer>

#include <cmath>

namespace {
// Row 0 of the camera and microphone lists. The change handlers recognise it by its index and not
// by this text, so it has to be added first.
const QString s_noDevice = QStringLiteral("None (disabled)");

// Selects the first entry whose data satisfies matches; leaves the list as it is otherwise.
template<typename Matches> void selectEntry(QComboBox* list, Matches matches)
{
    for (int i = 0; i < list->count(); ++i) {
        if (matches(list->itemData(i))) {
            list->setCurrentIndex(i);
            return;
        }
    }
}

// Selects the entry with exactly this text. Empty or unknown text changes nothing, so a remembered
// device that is no longer listed leaves the current choice standing.
void selectText(QComboBox* list, const QString& text)
{
    if (text.isEmpty()) {
        return;
    }
    const int index = list->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
        list->setCurrentIndex(index);
    }
}

QPixmap fitted(const QImage& picture, const QSize& size)
{
    return QPixmap::fromImage(picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}
} // namespace

void StreamSetupWizard::populateDevices()
{
    // Clearing takes the current index to -1 and the first entry added becomes current, so earlier
    // choices are lost here; a caller that wants them back must note them beforehand, as
    // refreshDevices does.
    m_monitorCombo->clear();
    const QList<QScreen*> screens = StreamCaptureManager::availableScreens();
    for (int i = 0; i < screens.size(); ++i) {
        QScreen* screen = screens.at(i);
        QString text = QStringLiteral("Monitor %1: %2 (%3x%4)")
                           .arg(i + 1)
                           .arg(screen->name())
                           .arg(screen->size().width())
                           .arg(screen->size().height());
        if (screen == QGuiApplication::primaryScreen()) {
            text += QStringLiteral(" [Primary]");
        }
        // The screen travels as void*, and applySourceToCapture must read it back as exactly that
        // type; asking the variant for any other type would yield null.
        m_monitorCombo->addItem(text, QVariant::fromValue(static_cast<void*>(screen)));
    }

    m_webcamCombo->clear();
    m_webcamCombo->addItem(s_noDevice);
    const QList<StreamCameraDevice> cameras = StreamCaptureManager::availableCameras();
    qDebug() << "[StreamSetupWizard] Found" << cameras.size() << "video input devices:";
    for (const StreamCameraDevice& camera : cameras) {
        qDebug() << "  - Camera:" << camera.description() << "id:" << camera.id();
        m_webcamCombo->addItem(camera.description(), QVariant::fromValue(camera));
    }
    if (cameras.isEmpty()) {
        qDebug() << "[StreamSetupWizard] WARNING: No video input devices detected by Qt Multimedia!";
    }

    m_audioCombo->clear();
    m_audioCombo->addItem(s_noDevice);
    const QList<QAudioDevice> inputs = StreamCaptureManager::availableAudioInputs();
    const QAudioDevice defaultInput = QMediaDevices::defaultAudioInput();
    qDebug() << "[StreamSetupWizard] Found" << inputs.size() << "audio input devices:";
    for (const QAudioDevice& input : inputs) {
        qDebug() << "  - Audio:" << input.description() << "id:" << input.id();
        QString text = input.description();
        if (input == defaultInput) {
            text += QStringLiteral(" [Default]");
        }
        m_audioCombo->addItem(text, QVariant::fromValue(input));
    }
    // The disabled entry is counted too, so a count above 1 means there is at least one real
    // input, and row 1 is the first of them.
    if (m_audioCombo->count() > 1) {
        m_audioCombo->setCurrentIndex(1);
    }
}

void StreamSetupWizard::refreshDevices()
{
    // A refresh finds new devices; it should not forget the ones already chosen.
    const QString camera = m_webcamCombo->currentText();
    // Choices are remembered by their text because row numbers shift when devices come and go. One
    // that is not found again falls back to what populateDevices selects: no camera, the first
    // microphone, the first monitor.
    const QString microphone = m_audioCombo->currentText();
    const QString monitor = m_monitorCombo->currentText();
    populateDevices();
    selectText(m_webcamCombo, camera);
    selectText(m_audioCombo, microphone);
    selectText(m_monitorCombo, monitor);
    QMessageBox::information(
        this, QStringLiteral("Devices Refreshed"), QStringLiteral("Device list has been updated."));
}

void StreamSetupWizard::onWebcamDeviceChanged(int index)
{
    // Index 0 is the disabled entry and -1 is an empty list, which occurs while populateDevices
    // refills it.
    if (index <= 0) {
        m_webcamPreviewLabel->setText(QStringLiteral("No webcam selected"));
        return;
    }
    const auto camera = m_webcamCombo->itemData(index).value<StreamCameraDevice>();
    if (!camera.isNull()) {
        m_captureManager->setWebcamDevice(camera);
    }
}

// Keeps three things in step: level measuring in the capture manager, the timer and the bar. A
// real device is set before monitoring is switched on.
void StreamSetupWizard::onAudioDeviceChanged(int index)
{
    if (index <= 0) {
        m_captureManager->setLevelMonitoring(false);
        // With the timer stopped nothing would redraw the bar, so it is emptied here instead of
        // keeping its last reading.
        m_audioLevelBar->setValue(0);
        m_audioLevelTimer->stop();
        return;
    }
    const auto device = m_audioCombo->itemData(index).value<QAudioDevice>();
    if (!device.isNull()) {
        m_captureManager->setAudioDevice(device);
        // The capture manager measures only what it captures; without this the meter would
        // stay empty until a preview started.
        m_captureManager->setLevelMonitoring(true);
        m_audioLevelTimer->start();
    }
}

// Maps -60 dB to 0 and 0 dB to 100 in a straight line. A level of 0.1 is -20 dB, which is 40 of
// the 60 dB above the floor and gives 67; 0.01 is -40 dB and gives 33.
int StreamSetupWizard::levelBarValue(float level)
{
    constexpr double FloorDecibels = -60.0;
    // Written as a negation so that NaN is turned away along with zero and negative levels; the
    // logarithm has no finite value for any of them.
    if (!(level > 0.0f)) {
        return 0;
    }
    const double decibels = 20.0 * std::log10(double(qMin(level, 1.0f)));
    // Levels below 0.001 lie under the floor and come out negative: 0.0001 is -80 dB, computes to
    // -33 and is held at 0.
    return qBound(0, int(std::lround(100.0 * (decibels - FloorDecibels) / -FloorDecibels)), 100);
}

void StreamSetupWizard::updateAudioLevel()
{
    m_audioLevelBar->setValue(levelBarValue(m_captureManager->getAudioLevel()));
}

// Hands the dialog's current choices to the capture manager. With the window source chosen but no
// window picked yet (id 0), the manager's earlier source is left as it was.
void StreamSetupWizard::applySourceToCapture()
{
    const QString key = m_sourceCombo->currentData().toString();
    if (key == QLatin1String("monitor")) {
        m_captureManager->setScreenSource(
            static_cast<QScreen*>(m_monitorCombo->currentData().value<void*>()));
    } else if (key == QLatin1String("window") && m_selectedWindowId != 0) {
        m_captureManager->setWindowSource(m_selectedWindowId, m_selectedWindowTitle);
    }
    m_captureManager->setWebcamPosition(getWebcamPosition());
    m_captureManager->setScreenCaptureEnabled(isScreenEnabled());
    m_captureManager->setWebcamEnabled(isWebcamEnabled());
    m_captureManager->setAudioEnabled(isAudioEnabled());
    const QSize resolution = getResolution();
    if (resolution.width() > 0 && resolution.height() > 0) {
        m_captureManager->setResolution(resolution);
    } else {
        // "Source (no scaling)" arrives as 0 x 0 and is passed on as a default QSize, which Qt
        // counts as invalid, whereas 0 x 0 is a valid but empty size.
        m_captureManager->setResolution(QSize());
    }
    m_captureManager->setFrameRate(getFps());
}

void StreamSetupWizard::startPreview()
{
    if (m_previewRunning) {
        return;
    }
    // The choices go in before capture starts, so that it begins with the selected source and
    // size. A call during a running preview returns above and does not apply them again.
    applySourceToCapture();
    m_captureManager->startCapture();
    m_previewTimer->start();
    m_previewRunning = true;
}

void StreamSetupWizard::stopPreview()
{
    if (!m_previewRunning) {
        return;
    }
    m_previewTimer->stop();
    m_captureManager->stopCapture();
    m_previewRunning = false;
    // Setting a text also removes the pixmap, so the last picture does not linger.
    m_streamPreviewLabel->setText(QStringLiteral("Preview stopped"));
}

void StreamSetupWizard::updatePreview()
{
    if (!m_previewRunning) {
        return;
    }
    const QImage screen = m_captureManager->getLastScreenFrame();
    const QImage camera = m_captureManager->getLastWebcamFrame();
    if (!screen.isNull()) {
        // The webcam inset is painted on this scaled copy, so the screen frame itself stays clean
        // for the smaller preview below.
        QImage picture
            = screen.scaled(m_streamPreviewLabel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (isWebcamEnabled()) {
            StreamCompositor::drawInset(picture, camera, getWebcamPosition());
        }
        m_streamPreviewLabel->setPixmap(QPixmap::fromImage(picture));
        m_screenPreviewLabel->setPixmap(fitted(screen, m_screenPreviewLabel->size()));
    }
    // Handled apart from the screen picture, so the camera tab shows its image even when there is
    // no screen frame.
    if (!camera.isNull()) {
        m_webcamPreviewLabel->setPixmap(fitted(camera, m_webcamPreviewLabel->size()));
    }
}

// Collects what is remembered between sessions. The screen source and the webcam position are not
// among the values filled in here.
StreamSettings StreamSetupWizard::currentSettings() const
{
    StreamSettings values;
    values.lastTitle = m_titleEdit->text();
    values.lastDescription = m_descriptionEdit->toPlainText();
    values.screenEnabled = isScreenEnabled();
    values.webcamEnabled = isWebcamEnabled();
    values.audioEnabled = isAudioEnabled();
    values.chatEnabled = isChatEnabled();
    values.quality = getQuality();
    values.fps = getFps();
    values.resolution = getResolution();
    // Devices are stored by the text shown in the list, including a "[Default]" mark, because
    // applySettings finds them again by that same text.
    values.webcamDevice = m_webcamCombo->currentText();
    values.audioDevice = m_audioCombo->currentText();
    return values;
}

void StreamSetupWizard::applySettings(const StreamSettings& values)
{
    // An empty stored title or description leaves the field's present text alone.
    if (!values.lastTitle.isEmpty()) {
        m_titleEdit->setText(values.lastTitle);
    }
    if (!values.lastDescription.isEmpty()) {
        m_descriptionEdit->setPlainText(values.lastDescription);
    }
    m_screenCheck->setChecked(values.screenEnabled);
    m_webcamCheck->setChecked(values.webcamEnabled);
    m_audioCheck->setChecked(values.audioEnabled);
    m_chatCheck->setChecked(values.chatEnabled);
    m_qualitySlider->setValue(values.quality);
    // A frame rate or resolution that the list does not offer leaves the current entry selected.
    selectEntry(m_fpsCombo, [&values](const QVariant& data) { return data.toInt() == values.fps; });
    selectEntry(
        m_resolutionCombo, [&values](const QVariant& data) { return data.toSize() == values.resolution; });
    // The device lists must already be filled at this point, or there is nothing for the stored
    // names to match.
    selectText(m_webcamCombo, values.webcamDevice);
    selectText(m_audioCombo, values.audioDevice);
}

void StreamSetupWizard::loadSettings()
{
    SecureSettingsManager settings;
    const StreamSettings values = StreamSettings::load(settings);
    applySettings(values);
    qDebug() << "[StreamSetupWizard] Loaded stream settings - Title:" << values.lastTitle;
}

void StreamSetupWizard::loadFromPreloader()
{
    // Without a preloader, or before it has finished loading, the controls keep their present
    // values.
    if (!m_preloader || !m_preloader->isLoaded()) {
        return;
    }
    applySettings(m_preloader->values());
    qDebug() << "[StreamSetupWizard] Loaded settings from preloader - Title:" << m_preloader->getLastTitle();
}

void StreamSetupWizard::saveSettings()
{
    // One snapshot serves both the stored settings and the preloader, so the two cannot differ.
    const StreamSettings values = currentSettings();
    {
        SecureSettingsManager settings;
        values.save(settings);
    }
    if (m_preloader) {
        // loadFromPreloader reads the preloader's values and not the settings, so it has to be
        // given the new choices as well.
        m_preloader->store(values);
    }
    qDebug() << "[StreamSetupWizard] Saved stream settings";
}
