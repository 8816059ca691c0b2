/*
 * Builds a modal, tabbed dialog in which the user chooses what a live stream shows and how it is
 * encoded, then checks and saves those choices. The constructor creates timers and widgets, fills
 * the device lists and loads settings, either from a ready preloader or the normal way. After that
 * the widgets themselves hold the state, apart from the picked window's id and title: the getters
 * read them directly, and slots keep dependent controls and the bandwidth estimate in step. Saving
 * validates the input, hands the source to the shared capture manager, stores the settings and
 * emits a signal before closing.
 */
#include "ui/streaming/streamsetupwizard.h"

#include "ui/icons/uiicons.h"

#include "streaming/streamconfigpreloader.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// Shared by the screen and webcam preview labels so both look alike; the stream preview label has
// its own style.
const char* const s_darkPreviewStyle = "background-color: #2c3e50; color: white; border-radius: 5px;";
} // namespace

// captureManager must be non-null and outlive the dialog, because the destructor calls it
// unchecked. preloader may be null, in which case settings are loaded the normal way.
StreamSetupWizard::StreamSetupWizard(
    StreamCaptureManager* captureManager, QWidget* parent, StreamConfigPreloader* preloader)
    : QDialog(parent)
    , m_captureManager(captureManager)
    , m_preloader(preloader)
{
    setWindowTitle(QStringLiteral("Configure Live Stream"));
    // Changing window flags hides a widget that is already visible, so this belongs here, before
    // the dialog is first shown.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setModal(true);
    resize(800, 600);
    m_previewTimer = new QTimer(this);
    // 33 ms gives about 30 updates a second, and the 50 ms of the level timer gives 20. Setting an
    // interval does not start a timer, so neither ticks yet.
    m_previewTimer->setInterval(33);
    connect(m_previewTimer, &QTimer::timeout, this, &StreamSetupWizard::updatePreview);
    m_audioLevelTimer = new QTimer(this);
    m_audioLevelTimer->setInterval(50);
    connect(m_audioLevelTimer, &QTimer::timeout, this, &StreamSetupWizard::updateAudioLevel);
    // Has to run before everything below: the widget pointers are assigned here, and the estimate
    // at the end reads the slider and both quality combo boxes.
    setupUI();
    populateDevices();
    // Readiness is checked once, at construction. A preloader that finishes later does not change
    // which path was taken.
    if (m_preloader && m_preloader->isLoaded()) {
        qDebug() << "[StreamSetupWizard] Using preloaded settings (fast path)";
        loadFromPreloader();
    } else {
        qDebug() << "[StreamSetupWizard] Preloader not ready, loading settings normally";
        loadSettings();
    }
    // The estimate label starts empty and is otherwise refreshed only by change signals. If
    // loading leaves the quality controls at their defaults, no signal fires, so the first text
    // has to be set explicitly.
    updateBandwidthEstimate();
}

// Runs however the dialog ended, so a preview is also stopped after Cancel. After a save this is
// the second stopPreview() call, so that method must tolerate having nothing left to stop.
StreamSetupWizard::~StreamSetupWizard()
{
    stopPreview();
    // The hub's capture manager outlives the dialog; the microphone must not stay open.
    m_captureManager->setLevelMonitoring(false);
}

void StreamSetupWizard::setupUI()
{
    auto* layout = new QVBoxLayout(this);
    // Both buttons are created ahead of the tabs because setupBasicTab() disables m_startButton;
    // building the tabs first would use a pointer that is not set yet. They join a layout only at
    // the end.
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    // The dialog only keeps the settings; the hub's "Go Live" starts the stream, and the
    // button says so.
    m_startButton = new QPushButton(QStringLiteral("Save Settings"), this);
    m_startButton->setObjectName(QStringLiteral("startStreamButton"));
    m_startButton->setToolTip(
        QStringLiteral("Keep these settings. The stream starts when you press Go Live in the Streaming Hub."));
    m_startButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #c0392b; color: white; font-weight: bold; padding: 10px 20px; "
        "border-radius: 5px; font-size: 14px; }QPushButton:hover { background-color: #a93226; }"
        "QPushButton:disabled { background-color: #bdc3c7; }"));
    m_tabWidget = new QTabWidget(this);
    // The call order is the tab order. onStartStream() jumps to index 0 to show the title field,
    // so Basic has to stay first.
    setupBasicTab();
    setupScreenTab();
    setupWebcamTab();
    setupAudioTab();
    setupQualityTab();
    setupPreviewTab();
    layout->addWidget(m_tabWidget);

    auto* buttons = new QHBoxLayout();
    auto* refresh = new QPushButton(UiIcons::icon(UiIcons::Refresh), QStringLiteral("Refresh Devices"), this);
    refresh->setObjectName(QStringLiteral("refreshDevicesButton"));
    connect(refresh, &QPushButton::clicked, this, &StreamSetupWizard::refreshDevices);
    buttons->addWidget(refresh);
    buttons->addStretch();
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_startButton);
    // Cancel goes straight to reject(), bypassing the validation and saving in onStartStream().
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_startButton, &QPushButton::clicked, this, &StreamSetupWizard::onStartStream);
    layout->addLayout(buttons);
}

void StreamSetupWizard::setupBasicTab()
{
    // Created without a parent; addTab() at the end hands the page to the tab widget, which then
    // owns it. The other tabs are built the same way.
    auto* tab = new QWidget();
    auto* layout = new QVBoxLayout(tab);
    auto* info = new QGroupBox(QStringLiteral("Stream Information"), tab);
    auto* form = new QFormLayout(info);
    m_titleEdit = new QLineEdit(info);
    m_titleEdit->setPlaceholderText(QStringLiteral("Enter a catchy title for your stream..."));
    // The limit also applies to text set from code: a longer title is cut to its first 100
    // characters.
    m_titleEdit->setMaxLength(100);
    m_descriptionEdit = new QTextEdit(info);
    m_descriptionEdit->setPlaceholderText(QStringLiteral("Describe what you'll be streaming (optional)..."));
    m_descriptionEdit->setMaximumHeight(80);
    form->addRow(QStringLiteral("Title:"), m_titleEdit);
    form->addRow(QStringLiteral("Description:"), m_descriptionEdit);
    layout->addWidget(info);

    auto* share = new QGroupBox(QStringLiteral("What to Share"), tab);
    auto* shareLayout = new QVBoxLayout(share);
    // Creates one check box, adds it to the group and returns it for the caller to keep. The
    // captures are pointer copies, and the group box owns the result.
    auto makeCheck = [share, shareLayout](const QString& text, const QString& tip, bool checked) {
        auto* check = new QCheckBox(text, share);
        check->setToolTip(tip);
        check->setChecked(checked);
        shareLayout->addWidget(check);
        return check;
    };
    m_screenCheck = makeCheck(
        QStringLiteral("Screen Share"), QStringLiteral("Share your screen or a specific window"), true);
    m_webcamCheck = makeCheck(QStringLiteral("Webcam"),
        QStringLiteral("Show your webcam as a picture-in-picture overlay"), false);
    m_audioCheck = makeCheck(
        QStringLiteral("Microphone"), QStringLiteral("Include your microphone audio in the stream"), true);
    m_chatCheck = makeCheck(QStringLiteral("Chat"), QStringLiteral("Enable live chat with viewers"), true);
    m_titleEdit->setObjectName(QStringLiteral("streamTitleEdit"));
    m_screenCheck->setObjectName(QStringLiteral("screenShareCheck"));
    m_webcamCheck->setObjectName(QStringLiteral("webcamCheck"));
    m_audioCheck->setObjectName(QStringLiteral("microphoneCheck"));
    m_chatCheck->setObjectName(QStringLiteral("chatCheck"));
    layout->addWidget(share);
    layout->addStretch();

    // Uses the same trimming as getStreamTitle(), so a title of three spaces counts as empty and
    // keeps the button disabled.
    connect(m_titleEdit, &QLineEdit::textChanged, this,
        [this](const QString& text) { m_startButton->setEnabled(!text.trimmed().isEmpty()); });
    // textChanged fires only on a change, so the state for the initially empty title is set by
    // hand. Filling in a non-blank title later, by typing or from code, enables the button.
    m_startButton->setEnabled(false);
    m_tabWidget->addTab(tab, QStringLiteral("Basic"));
}

void StreamSetupWizard::setupScreenTab()
{
    auto* tab = new QWidget();
    auto* layout = new QVBoxLayout(tab);
    auto* sourceGroup = new QGroupBox(QStringLiteral("Screen Source"), tab);
    auto* form = new QFormLayout(sourceGroup);
    m_sourceCombo = new QComboBox(sourceGroup);
    // The item data, not the visible text, is what onScreenSourceChanged() compares, so the labels
    // can be reworded freely while the keys must match there.
    m_sourceCombo->addItem(QStringLiteral("Entire Monitor"), QStringLiteral("monitor"));
    m_sourceCombo->addItem(QStringLiteral("Specific Window"), QStringLiteral("window"));
    // Connected after the items are added. The first addItem() selects index 0 and emits the
    // signal, and the slot would then use m_monitorCombo and the window widgets before they exist.
    connect(m_sourceCombo, &QComboBox::currentIndexChanged, this, &StreamSetupWizard::onScreenSourceChanged);
    m_monitorCombo = new QComboBox(sourceGroup);
    form->addRow(QStringLiteral("Source Type:"), m_sourceCombo);
    form->addRow(QStringLiteral("Monitor:"), m_monitorCombo);

    auto* windowRow = new QHBoxLayout();
    m_selectWindowButton = new QPushButton(QStringLiteral("Select Window..."), sourceGroup);
    connect(m_selectWindowButton, &QPushButton::clicked, this, &StreamSetupWizard::onSelectWindow);
    m_windowLabel = new QLabel(QStringLiteral("No window selected"), sourceGroup);
    m_windowLabel->setStyleSheet(QStringLiteral("color: #566573; font-style: italic;"));
    windowRow->addWidget(m_selectWindowButton);
    windowRow->addWidget(m_windowLabel);
    windowRow->addStretch();
    // Added as a layout without a form label, so the row spans both columns.
    form->addRow(windowRow);
    // Matches the initial "monitor" selection, for which the slot has not run. Without these two
    // calls the window controls would show beside the monitor list until the source type changed.
    m_selectWindowButton->hide();
    m_windowLabel->hide();
    layout->addWidget(sourceGroup);

    auto* previewGroup = new QGroupBox(QStringLiteral("Screen Preview"), tab);
    auto* previewLayout = new QVBoxLayout(previewGroup);
    m_screenPreviewLabel = new QLabel(QStringLiteral("Preview will appear here"), previewGroup);
    m_screenPreviewLabel->setMinimumSize(400, 225);
    m_screenPreviewLabel->setAlignment(Qt::AlignCenter);
    m_screenPreviewLabel->setStyleSheet(QString::fromLatin1(s_darkPreviewStyle));
    previewLayout->addWidget(m_screenPreviewLabel);
    layout->addWidget(previewGroup);
    layout->addStretch();
    m_tabWidget->addTab(tab, QStringLiteral("Screen"));
}

void StreamSetupWizard::setupWebcamTab()
{
    auto* tab = new QWidget();
    auto* layout = new QVBoxLayout(tab);
    auto* group = new QGroupBox(QStringLiteral("Camera Settings"), tab);
    auto* form = new QFormLayout(group);
    m_webcamCombo = new QComboBox(group);
    // Connected while the list is still empty. Adding the first camera makes it current, so
    // filling the list also reaches the slot unless signals are blocked meanwhile.
    connect(m_webcamCombo, &QComboBox::currentIndexChanged, this, &StreamSetupWizard::onWebcamDeviceChanged);
    m_positionCombo = new QComboBox(group);
    // The enum value travels as an int in the item data, and getWebcamPosition() casts it back.
    // Reordering the entries is therefore harmless, as nothing there depends on the index.
    m_positionCombo->addItem(QStringLiteral("Bottom Right"), int(StreamCaptureManager::BottomRight));
    m_positionCombo->addItem(QStringLiteral("Bottom Left"), int(StreamCaptureManager::BottomLeft));
    m_positionCombo->addItem(QStringLiteral("Top Right"), int(StreamCaptureManager::TopRight));
    m_positionCombo->addItem(QStringLiteral("Top Left"), int(StreamCaptureManager::TopLeft));
    form->addRow(QStringLiteral("Camera:"), m_webcamCombo);
    form->addRow(QStringLiteral("Position:"), m_positionCombo);
    layout->addWidget(group);

    auto* previewGroup = new QGroupBox(QStringLiteral("Webcam Preview"), tab);
    auto* previewLayout = new QVBoxLayout(previewGroup);
    m_webcamPreviewLabel = new QLabel(QStringLiteral("No webcam selected"), previewGroup);
    m_webcamPreviewLabel->setFixedSize(320, 240);
    m_webcamPreviewLabel->setAlignment(Qt::AlignCenter);
    m_webcamPreviewLabel->setStyleSheet(QString::fromLatin1(s_darkPreviewStyle));
    previewLayout->addWidget(m_webcamPreviewLabel, 0, Qt::AlignCenter);
    layout->addWidget(previewGroup);
    layout->addStretch();
    m_tabWidget->addTab(tab, QStringLiteral("Webcam"));
}

void StreamSetupWizard::setupAudioTab()
{
    auto* tab = new QWidget();
    auto* layout = new QVBoxLayout(tab);
    auto* group = new QGroupBox(QStringLiteral("Microphone Settings"), tab);
    auto* form = new QFormLayout(group);
    m_audioCombo = new QComboBox(group);
    // As with the camera list, the connection precedes the entries, so the first microphone added
    // can already trigger the slot.
    connect(m_audioCombo, &QComboBox::currentIndexChanged, this, &StreamSetupWizard::onAudioDeviceChanged);
    form->addRow(QStringLiteral("Microphone:"), m_audioCombo);
    auto* levelRow = new QHBoxLayout();
    m_audioLevelBar = new QProgressBar(group);
    // The bar takes whole numbers from 0 to 100; QProgressBar ignores values outside its range,
    // leaving the old level displayed.
    m_audioLevelBar->setRange(0, 100);
    m_audioLevelBar->setValue(0);
    m_audioLevelBar->setTextVisible(false);
    m_audioLevelBar->setStyleSheet(
        QStringLiteral("QProgressBar { background-color: #2c3e50; border-radius: 3px; }"
                       "QProgressBar::chunk { background-color: #27ae60; border-radius: 3px; }"));
    levelRow->addWidget(new QLabel(QStringLiteral("Input Level:"), group));
    levelRow->addWidget(m_audioLevelBar);
    form->addRow(levelRow);
    layout->addWidget(group);
    layout->addStretch();
    m_tabWidget->addTab(tab, QStringLiteral("Audio"));
}

void StreamSetupWizard::setupQualityTab()
{
    auto* tab = new QWidget();
    auto* layout = new QVBoxLayout(tab);
    auto* video = new QGroupBox(QStringLiteral("Video Settings"), tab);
    auto* form = new QFormLayout(video);
    m_resolutionCombo = new QComboBox(video);
    m_resolutionCombo->addItem(QStringLiteral("720p (1280x720)"), QSize(1280, 720));
    m_resolutionCombo->addItem(QStringLiteral("1080p (1920x1080)"), QSize(1920, 1080));
    m_resolutionCombo->addItem(QStringLiteral("1440p (2560x1440)"), QSize(2560, 1440));
    m_resolutionCombo->addItem(QStringLiteral("4K (3840x2160)"), QSize(3840, 2160));
    // The 0x0 size is a marker for "do not scale", not a real resolution. Code that uses
    // getResolution() must handle it before multiplying or dividing, as estimateKbps() does.
    m_resolutionCombo->addItem(QStringLiteral("Source (no scaling)"), QSize(0, 0));
    // Index 1 is 1080p, and index 2 in the frame rate list below is 30 FPS. Both depend on the
    // order of the addItem() calls, so inserting an entry above them shifts the default.
    m_resolutionCombo->setCurrentIndex(1);
    m_fpsCombo = new QComboBox(video);
    m_fpsCombo->addItem(QStringLiteral("15 FPS (low bandwidth)"), 15);
    m_fpsCombo->addItem(QStringLiteral("24 FPS (cinematic)"), 24);
    m_fpsCombo->addItem(QStringLiteral("30 FPS (standard)"), 30);
    m_fpsCombo->addItem(QStringLiteral("60 FPS (smooth)"), 60);
    m_fpsCombo->setCurrentIndex(2);
    form->addRow(QStringLiteral("Resolution:"), m_resolutionCombo);
    form->addRow(QStringLiteral("Frame Rate:"), m_fpsCombo);
    layout->addWidget(video);

    auto* encoding = new QGroupBox(QStringLiteral("Encoding Quality"), tab);
    auto* encodingLayout = new QVBoxLayout(encoding);
    auto* sliderRow = new QHBoxLayout();
    m_qualitySlider = new QSlider(Qt::Horizontal, encoding);
    // The floor of 30 means that getQuality() stays within 30 to 100 and the estimate cannot drop
    // to zero through the slider.
    m_qualitySlider->setRange(30, 100);
    m_qualitySlider->setValue(75);
    // Written out to match the slider's starting value, since the slider is not connected yet.
    // updateBandwidthEstimate() rewrites it from then on.
    m_qualityLabel = new QLabel(QStringLiteral("75%"), encoding);
    sliderRow->addWidget(new QLabel(QStringLiteral("Smaller File"), encoding));
    sliderRow->addWidget(m_qualitySlider);
    sliderRow->addWidget(new QLabel(QStringLiteral("Better Quality"), encoding));
    sliderRow->addWidget(m_qualityLabel);
    encodingLayout->addLayout(sliderRow);
    m_bandwidthLabel = new QLabel(encoding);
    m_bandwidthLabel->setStyleSheet(QStringLiteral("color: #566573; font-style: italic;"));
    encodingLayout->addWidget(m_bandwidthLabel);
    auto* note
        = new QLabel(QStringLiteral("Higher quality means larger data to transmit. Viewers with slower "
                                    "connections may experience buffering."),
            encoding);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #1f618d; margin-top: 10px;"));
    encodingLayout->addWidget(note);
    layout->addWidget(encoding);
    layout->addStretch();

    // Every input of the estimate refreshes it, so it always describes the current choices.
    connect(m_qualitySlider, &QSlider::valueChanged, this, &StreamSetupWizard::updateBandwidthEstimate);
    connect(m_resolutionCombo, &QComboBox::currentIndexChanged, this,
        &StreamSetupWizard::updateBandwidthEstimate);
    connect(m_fpsCombo, &QComboBox::currentIndexChanged, this, &StreamSetupWizard::updateBandwidthEstimate);
    m_tabWidget->addTab(tab, QStringLiteral("Quality"));
}

void StreamSetupWizard::setupPreviewTab()
{
    auto* tab = new QWidget();
    auto* layout = new QVBoxLayout(tab);
    auto* hint = new QLabel(QStringLiteral("This shows how your stream will look to viewers:"), tab);
    hint->setStyleSheet(QStringLiteral("font-size: 12px; color: #566573; margin-bottom: 10px;"));
    layout->addWidget(hint);
    m_streamPreviewLabel = new QLabel(QStringLiteral("Click 'Start Preview' to see your stream"), tab);
    m_streamPreviewLabel->setMinimumSize(640, 360);
    m_streamPreviewLabel->setAlignment(Qt::AlignCenter);
    m_streamPreviewLabel->setStyleSheet(
        QStringLiteral("background-color: #1a1a2e; color: white; border-radius: 8px; font-size: 14px;"));
    layout->addWidget(m_streamPreviewLabel);
    auto* row = new QHBoxLayout();
    m_startPreviewButton = new QPushButton(tr("Start Preview"), tab);
    m_stopPreviewButton = new QPushButton(tr("Stop Preview"), tab);
    // Nothing is previewed at first, so only Start is available. The two handlers below swap the
    // enabled states, which keeps a user from starting twice or stopping an idle preview.
    m_stopPreviewButton->setEnabled(false);
    row->addWidget(m_startPreviewButton);
    row->addWidget(m_stopPreviewButton);
    row->addStretch();
    layout->addLayout(row);
    layout->addStretch();
    connect(m_startPreviewButton, &QPushButton::clicked, this, [this] {
        startPreview();
        m_startPreviewButton->setEnabled(false);
        m_stopPreviewButton->setEnabled(true);
    });
    connect(m_stopPreviewButton, &QPushButton::clicked, this, [this] {
        stopPreview();
        m_startPreviewButton->setEnabled(true);
        m_stopPreviewButton->setEnabled(false);
    });
    m_tabWidget->addTab(tab, QStringLiteral("Preview"));
}

// Shows only the controls that fit the chosen source. With no selection (index -1) the key is
// empty, so both the monitor row and the window controls are hidden.
void StreamSetupWizard::onScreenSourceChanged(int index)
{
    const QString key = m_sourceCombo->itemData(index).toString();
    // The combo box's parent is the group box, whose layout is the form. Hiding the whole row
    // takes the "Monitor:" label along; hiding just the combo box would leave that label behind.
    if (auto* form = qobject_cast<QFormLayout*>(m_monitorCombo->parentWidget()->layout())) {
        form->setRowVisible(m_monitorCombo, key == QLatin1String("monitor"));
    }
    m_selectWindowButton->setVisible(key == QLatin1String("window"));
    m_windowLabel->setVisible(key == QLatin1String("window"));
}

// Lets the user pick from a list of windows taken once when the picker opens; windows opened later
// do not appear in it. Cancelling, or having nothing to pick, keeps the earlier selection.
void StreamSetupWizard::onSelectWindow()
{
    const QList<QPair<quint64, QString>> windows = StreamCaptureManager::availableWindows();
    if (windows.isEmpty()) {
        QMessageBox::information(
            this, QStringLiteral("No Windows"), QStringLiteral("No capturable windows found."));
        return;
    }
    // Lives on the stack, with the list as its child, so the list and its items are still valid
    // after exec() returns and are freed when the function ends.
    QDialog picker(this);
    picker.setWindowTitle(QStringLiteral("Select Window"));
    picker.resize(400, 300);
    auto* layout = new QVBoxLayout(&picker);
    auto* list = new QListWidget(&picker);
    for (const auto& window : windows) {
        auto* item = new QListWidgetItem(window.second, list);
        // Titles may repeat, so the id identifies the window. It is stored as quint64 and read
        // back below as the same type, which keeps all 64 bits.
        item->setData(Qt::UserRole, QVariant::fromValue(window.first));
    }
    layout->addWidget(list);
    auto* row = new QHBoxLayout();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &picker);
    auto* select = new QPushButton(QStringLiteral("Select"), &picker);
    row->addStretch();
    row->addWidget(cancel);
    row->addWidget(select);
    layout->addLayout(row);
    connect(cancel, &QPushButton::clicked, &picker, &QDialog::reject);
    connect(select, &QPushButton::clicked, &picker, [&picker, list] {
        // Select without a highlighted entry does nothing and leaves the picker open.
        if (list->currentItem()) {
            picker.accept();
        }
    });
    connect(list, &QListWidget::itemDoubleClicked, &picker, &QDialog::accept);
    // Checks the current item again because it is dereferenced just below, whichever way the
    // picker was accepted.
    if (picker.exec() != QDialog::Accepted || !list->currentItem()) {
        return;
    }
    m_selectedWindowId = list->currentItem()->data(Qt::UserRole).value<quint64>();
    m_selectedWindowTitle = list->currentItem()->text();
    m_windowLabel->setText(m_selectedWindowTitle);
    // Takes effect as soon as a window is picked, not only when the settings are saved.
    m_captureManager->setWindowSource(m_selectedWindowId, m_selectedWindowTitle);
}

// Rough figure that counts one bit per pixel at quality 100 and scales down linearly. 1920x1080 at
// 30 FPS and quality 75 is 2,073,600 * 30 * 0.75 / 1000 = 46,656 Kbps.
double StreamSetupWizard::estimateKbps(const QSize& resolution, int fps, int quality)
{
    // Source resolution arrives as 0x0 and is counted as 1920x1080, so the estimate does not
    // become zero. Widening to qint64 before multiplying keeps large sizes and frame rates from
    // overflowing an int.
    const qint64 pixels = (resolution.width() >= 1 && resolution.height() >= 1)
        ? qint64(resolution.width()) * resolution.height()
        : qint64(1920) * 1080;
    return double(pixels * fps) * quality / 100.0 / 1000.0;
}

void StreamSetupWizard::updateBandwidthEstimate()
{
    const int quality = m_qualitySlider->value();
    m_qualityLabel->setText(QStringLiteral("%1%").arg(quality));
    const double kbps = estimateKbps(getResolution(), getFps(), quality);
    // Above 1000 the value is shown in Mbps with one decimal, so 46,656 Kbps reads "~46.7 Mbps".
    // Exactly 1000 still counts as Kbps.
    if (kbps > 1000) {
        m_bandwidthLabel->setText(QStringLiteral("Estimated: ~%1 Mbps").arg(kbps / 1000.0, 0, 'f', 1));
    } else {
        m_bandwidthLabel->setText(QStringLiteral("Estimated: ~%1 Kbps").arg(qint64(kbps)));
    }
}

// Validates first, so a refused save changes nothing and leaves the dialog open with any preview
// still running. Only then does it stop the preview, pass on the source, save, signal and close.
void StreamSetupWizard::onStartStream()
{
    if (getStreamTitle().isEmpty()) {
        QMessageBox::warning(
            this, QStringLiteral("Missing Title"), QStringLiteral("Please enter a stream title."));
        // Brings the Basic tab to the front before focusing, since the title field may be on a
        // hidden page and could not show the focus there.
        m_tabWidget->setCurrentIndex(0);
        m_titleEdit->setFocus();
        return;
    }
    // Any single component is enough, even chat alone.
    if (!isScreenEnabled() && !isWebcamEnabled() && !isAudioEnabled() && !isChatEnabled()) {
        QMessageBox::warning(this, QStringLiteral("No Components"),
            QStringLiteral(
                "Please select at least one component to share (Screen, Webcam, Audio, or Chat)."));
        return;
    }
    stopPreview();
    // Without a preview the capture manager has not heard of the chosen source yet.
    applySourceToCapture();
    saveSettings();
    // Emitted after saving and before accept(), so directly connected slots find the settings
    // stored and can still read the getters while the dialog is open.
    Q_EMIT streamConfigured();
    accept();
}

// Trimmed, so the checks for an empty title here and in the button handler agree. Surrounding
// spaces never reach a caller.
QString StreamSetupWizard::getStreamTitle() const
{
    return m_titleEdit->text().trimmed();
}

// Plain text without formatting, though inner line breaks remain. May be empty, as the description
// is optional.
QString StreamSetupWizard::getStreamDescription() const
{
    return m_descriptionEdit->toPlainText().trimmed();
}

bool StreamSetupWizard::isScreenEnabled() const
{
    return m_screenCheck->isChecked();
}

bool StreamSetupWizard::isWebcamEnabled() const
{
    return m_webcamCheck->isChecked();
}

bool StreamSetupWizard::isAudioEnabled() const
{
    return m_audioCheck->isChecked();
}

bool StreamSetupWizard::isChatEnabled() const
{
    return m_chatCheck->isChecked();
}

int StreamSetupWizard::getQuality() const
{
    return m_qualitySlider->value();
}

// Comes from the item data, so the result is 15, 24, 30 or 60; with nothing selected it would be
// 0.
int StreamSetupWizard::getFps() const
{
    return m_fpsCombo->currentData().toInt();
}

// Returns 0x0 for the "Source" entry, which callers must read as no scaling.
QSize StreamSetupWizard::getResolution() const
{
    return m_resolutionCombo->currentData().toSize();
}

// The cast is valid because each entry's data was made from one of these enum values.
StreamCaptureManager::WebcamPosition StreamSetupWizard::getWebcamPosition() const
{
    return StreamCaptureManager::WebcamPosition(m_positionCombo->currentData().toInt());
}
