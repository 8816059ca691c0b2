/*
 * Checks the streaming set-up wizard, the simpler set-up dialog and the hub window that opens the
 * wizard, by driving real widgets and reading back what they show, store and apply. Most wizard
 * tests build a capture manager, build the wizard on it, set its controls, call its start step,
 * then inspect the result, the stored settings or the manager. Stored settings are shared between
 * tests, so they are wiped before each run. Modal boxes block their caller, so whatever answers
 * them has to be armed before the call that opens them.
 */
#include "core/securesettingsmanager.h"
#include "shownwidgets.h"
#include "streaming/streamconfigpreloader.h"
#include "ui/streaming/streamingwindow.h"
#include "ui/streaming/streamsetupdialog.h"
#include "ui/streaming/streamsetupwizard.h"
#include "zirovatest.h"

#include <QApplication>
#include <limits>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

namespace {
// Answers the next modal message box, keeping its title and text for the test.
struct ModalAnswer : QObject
{
    // Arms the first look with a zero-delay timer, which fires only once an event loop runs.
    // Construct it before the call that opens the box: exec() on the box then spins its own loop,
    // and the timer fires inside that while the test is still blocked. The timers are bound to
    // this object, so destroying it drops a pending look when no box appeared.
    ModalAnswer()
    {
        QTimer::singleShot(0, this, [this] { poll(); });
    }
    // Looks once for an active modal message box and otherwise arms itself again. When no box ever
    // shows, title and text stay empty, which is what the tests compare against for the case
    // without a box.
    void poll()
    {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            // Closing the box lets the blocked call return, after which the box may be gone, so
            // its texts are copied first.
            box->accept();
            return;
        }
        // Gives up at the 200th look, about two seconds at 10 ms apart, so a missing box does not
        // leave it polling for ever.
        if (++attempts < 200) {
            QTimer::singleShot(10, this, [this] { poll(); });
        }
    }
    QString title;
    QString text;
    int attempts = 0;
};

void clearStreamSettings()
{
    // Removing a group name also removes every key below it, such as streaming/fps. The temporary
    // QSettings dies at the end of the statement, which hands the change to storage before the
    // test body starts.
    QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"))
        .remove(QStringLiteral("streaming"));
}

// Reads the entries in list order. Other tests choose entries by index, so comparing the whole
// ordered list also guards the indexes they rely on.
QStringList itemTexts(const QComboBox* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) {
        texts.append(list->itemText(i));
    }
    return texts;
}
} // namespace

// Qt Test calls the private slots itself. A slot whose name ends in _data fills a table for the
// slot without that ending, which then runs once for each row, so the column names and types in
// both must agree.
class TestStreamSetupDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before each test function and again before each data row, so settings
    // saved by one row cannot reach the next.
    void init() { clearStreamSettings(); }
    void wizardDefaultsWithNothingStored();
    void levelMeterReadsDecibels_data();
    void levelMeterReadsDecibels();
    void wizardOffersOnlyWorkingControls();
    void estimateFollowsEveryInput_data();
    void estimateFollowsEveryInput();
    void startNeedsTitleAndComponent_data();
    void startNeedsTitleAndComponent();
    void savesChoicesAndRefreshesPreloader();
    void loadsFromPreloader();
    void ignoresUnknownStoredValues();
    void sourceChoiceShowsItsControls();
    void windowPickerSaysWhenNothingToPick();
    void hubGetsChosenPosition();
    void simpleDialog_data();
    void simpleDialog();
    void everyTabReadsFromTheHub();
};

void TestStreamSetupDialogs::wizardDefaultsWithNothingStored()
{
    // Declared before the wizard that is given its address, so it is destroyed after the wizard.
    // The other tests keep the same order.
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture);
    QCOMPARE(wizard.windowTitle(), QStringLiteral("Configure Live Stream"));
    QVERIFY(!wizard.screenCheck()->isChecked());
    QVERIFY(wizard.webcamCheck()->isChecked());
    QVERIFY(wizard.audioCheck()->isChecked());
    QVERIFY(wizard.chatCheck()->isChecked());
    QCOMPARE(wizard.getQuality(), 50);
    QCOMPARE(wizard.frameRateList()->currentText(), QStringLiteral("15 FPS (low bandwidth)"));
    QCOMPARE(wizard.getResolution(), QSize(1280, 720));
    QCOMPARE(wizard.cameraList()->currentText(), QStringLiteral("None (disabled)"));
    QVERIFY(!wizard.startButton()->isEnabled());
    // Spaces alone do not count as a title, while one visible character among spaces does.
    wizard.titleField()->setText("   ");
    QVERIFY(!wizard.startButton()->isEnabled());
    wizard.titleField()->setText(" x ");
    QVERIFY(wizard.startButton()->isEnabled());
    // The dialog keeps settings; its button says so, and where the stream is started.
    QCOMPARE(wizard.startButton()->text(), QStringLiteral("Save Settings"));
    QVERIFY(wizard.startButton()->toolTip().contains(QStringLiteral("Go Live")));
}

void TestStreamSetupDialogs::wizardOffersOnlyWorkingControls()
{
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture);
    QStringList tabs;
    for (int i = 0; i < wizard.tabs()->count(); ++i) {
        tabs.append(wizard.tabs()->tabText(i));
    }
    // The order matters beyond looks: tab 1 has to be Screen for the test that switches the
    // capture source.
    QCOMPARE(tabs,
        QStringList({ "Basic", "Screen", "Webcam", "Audio", "Quality", "Preview" }));
    // Each tab reads well at the dialog's own size, without symbols that need an emoji font.
    wizard.show();
    for (int i = 0; i < wizard.tabs()->count(); ++i) {
        wizard.tabs()->setCurrentIndex(i);
        // Lets the newly chosen page be laid out and shown before it is inspected, since only the
        // current page of a tab widget is visible.
        QCoreApplication::processEvents();
        const QStringList findings = ShownWidgets::emojiTexts(&wizard) + ShownWidgets::unexplainedIconButtons(&wizard);
        QVERIFY2(findings.isEmpty(), qPrintable(findings.join(QLatin1Char('\n'))));
    }
    // No region capture exists, so it is not offered; nor is a dragged custom position.
    QCOMPARE(itemTexts(wizard.sourceList()), QStringList({ "Entire Monitor", "Specific Window" }));
    QCOMPARE(itemTexts(wizard.positionList()),
        QStringList({ "Bottom Right", "Bottom Left", "Top Right", "Top Left" }));
    QCOMPARE(itemTexts(wizard.resolutionList()),
        QStringList({ "720p (1280x720)", "1080p (1920x1080)", "1440p (2560x1440)", "4K (3840x2160)",
            "Source (no scaling)" }));
    QCOMPARE(itemTexts(wizard.frameRateList()),
        QStringList(
            { "15 FPS (low bandwidth)", "24 FPS (cinematic)", "30 FPS (standard)", "60 FPS (smooth)" }));
    // findChildren searches the whole widget tree, so check boxes on all tabs are covered,
    // including those the wizard has no accessor for.
    for (const QCheckBox* box : wizard.findChildren<QCheckBox*>()) {
        QVERIFY2(!box->text().contains("Mirror") && !box->text().contains("noise")
                && !box->text().contains("echo"),
            qPrintable(box->text()));
    }
    wizard.resolutionList()->setCurrentIndex(4);
    // The entry without scaling has no size of its own and is reported as 0x0, so code that uses
    // the size has to treat that as a special case.
    QCOMPARE(wizard.getResolution(), QSize(0, 0));
    wizard.frameRateList()->setCurrentIndex(3);
    QCOMPARE(wizard.getFps(), 60);
}

void TestStreamSetupDialogs::estimateFollowsEveryInput_data()
{
    QTest::addColumn<int>("resolutionIndex");
    QTest::addColumn<int>("fpsIndex");
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("estimate");
    // The expected figures follow width x height x frame rate x quality / 100 bits per second.
    // Here 1920 x 1080 x 30 x 0.75 = 46,656,000, shown as 46.7 Mbps; the 720p row gives 1280 x 720
    // x 15 x 0.30 = 4,147,200, shown as 4.1.
    QTest::newRow("1080p30 q75") << 1 << 2 << 75 << "Estimated: ~46.7 Mbps";
    QTest::newRow("1080p30 q50") << 1 << 2 << 50 << "Estimated: ~31.1 Mbps";
    QTest::newRow("720p15 q30") << 0 << 0 << 30 << "Estimated: ~4.1 Mbps";
    // Index 4 reports 0x0 as its size, which would make the estimate zero, so 1080p stands in for
    // it.
    QTest::newRow("source counts as 1080p") << 4 << 2 << 75 << "Estimated: ~46.7 Mbps";
}

void TestStreamSetupDialogs::estimateFollowsEveryInput()
{
    QFETCH(int, resolutionIndex);
    QFETCH(int, fpsIndex);
    QFETCH(int, quality);
    QFETCH(QString, estimate);
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture);
    // Set the slider first and the lists after: the text must follow each of them.
    wizard.qualitySlider()->setValue(quality);
    wizard.resolutionList()->setCurrentIndex(resolutionIndex);
    wizard.frameRateList()->setCurrentIndex(fpsIndex);
    QCOMPARE(wizard.estimateLabel()->text(), estimate);
}

void TestStreamSetupDialogs::startNeedsTitleAndComponent_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("anyComponent");
    QTest::addColumn<QString>("boxTitle");
    QTest::addColumn<QString>("boxText");
    QTest::newRow("blank title") << "   " << true << "Missing Title"
                                 << "Please enter a stream title.";
    QTest::newRow("no components")
        << "Show" << false << "No Components"
        << "Please select at least one component to share (Screen, Webcam, Audio, or Chat).";
    QTest::newRow("accepted") << "Show" << true << QString() << QString();
}

// Calls onStartStream() directly, because with a blank title the button is disabled and a click
// would never reach the check.
void TestStreamSetupDialogs::startNeedsTitleAndComponent()
{
    QFETCH(QString, title);
    QFETCH(bool, anyComponent);
    QFETCH(QString, boxTitle);
    QFETCH(QString, boxText);
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture);
    QSignalSpy configured(&wizard, &StreamSetupWizard::streamConfigured);
    wizard.titleField()->setText(title);
    for (QCheckBox* box :
        { wizard.screenCheck(), wizard.webcamCheck(), wizard.audioCheck(), wizard.chatCheck() }) {
        box->setChecked(false);
    }
    // Chat is the only component switched back on, which shows that any single one, even without a
    // picture or sound, is enough to start.
    wizard.chatCheck()->setChecked(anyComponent);
    ModalAnswer answer;
    wizard.onStartStream();
    QCOMPARE(answer.title, boxTitle);
    QCOMPARE(answer.text, boxText);
    // Rejected is also the result of a dialog that was never finished, so the signal count is what
    // tells a refused start from an accepted one.
    QCOMPARE(configured.count(), boxTitle.isEmpty() ? 1 : 0);
    QCOMPARE(wizard.result(), boxTitle.isEmpty() ? int(QDialog::Accepted) : int(QDialog::Rejected));
    SecureSettingsManager settings;
    // A refused start must store nothing. The settings were cleared beforehand, so the title then
    // reads back empty.
    QCOMPARE(
        settings.getPlainValue("streaming/last_title").toString(), boxTitle.isEmpty() ? title : QString());
    if (boxTitle == QLatin1String("Missing Title")) {
        QCOMPARE(wizard.tabs()->currentIndex(), 0);
    }
}

void TestStreamSetupDialogs::savesChoicesAndRefreshesPreloader()
{
    StreamConfigPreloader preloader;
    preloader.startPreloading(nullptr);
    // Loading may finish later, so this keeps the event loop running until it has or the macro's
    // time limit passes.
    QTRY_VERIFY(preloader.isLoaded());
    StreamCaptureManager capture;
    {
        StreamSetupWizard wizard(&capture, nullptr, &preloader);
        wizard.titleField()->setText("Late show");
        wizard.screenCheck()->setChecked(true);
        wizard.qualitySlider()->setValue(90);
        wizard.frameRateList()->setCurrentIndex(3);
        wizard.resolutionList()->setCurrentIndex(2);
        wizard.onStartStream();
        QCOMPARE(wizard.result(), int(QDialog::Accepted));
    }
    SecureSettingsManager settings;
    QCOMPARE(settings.getPlainValue("streaming/resolution").toString(), QStringLiteral("2560x1440"));
    QCOMPARE(settings.getPlainValue("streaming/fps").toString(), QStringLiteral("60"));
    // With no camera chosen, the text of the list's placeholder entry is itself what gets stored.
    QCOMPARE(settings.getPlainValue("streaming/webcam_device").toString(), QStringLiteral("None (disabled)"));
    // The next wizard of the same run starts from these choices, not from start-up's.
    QCOMPARE(preloader.getLastTitle(), QStringLiteral("Late show"));
    // Shares both the capture manager and the preloader with the first wizard, which is already
    // destroyed, so the choices can only have come through those two or the settings.
    StreamSetupWizard next(&capture, nullptr, &preloader);
    QCOMPARE(next.getStreamTitle(), QStringLiteral("Late show"));
    QCOMPARE(next.getQuality(), 90);
    QCOMPARE(next.getFps(), 60);
    QCOMPARE(next.getResolution(), QSize(2560, 1440));
    QVERIFY(next.screenCheck()->isChecked());
    // Whatever the wizard applied stays with the capture manager.
    QCOMPARE(capture.frameRate(), 60);
    QCOMPARE(capture.resolution(), QSize(2560, 1440));
    QVERIFY(capture.isScreenCaptureEnabled());
    QCOMPARE(capture.captureSource(), StreamCaptureManager::EntireScreen);
}

void TestStreamSetupDialogs::loadsFromPreloader()
{
    StreamConfigPreloader preloader;
    StreamSettings values;
    values.lastTitle = "Preloaded";
    values.quality = 40;
    values.fps = 24;
    // Chat is on when nothing is stored, and the settings are empty here, so finding it off proves
    // the value came from the preloader.
    values.chatEnabled = false;
    preloader.store(values);
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture, nullptr, &preloader);
    QCOMPARE(wizard.getStreamTitle(), QStringLiteral("Preloaded"));
    QCOMPARE(wizard.getQuality(), 40);
    QCOMPARE(wizard.getFps(), 24);
    QVERIFY(!wizard.isChatEnabled());
    QVERIFY(wizard.startButton()->isEnabled());
}

void TestStreamSetupDialogs::ignoresUnknownStoredValues()
{
    {
        // These have to be in place before the wizard is built, because its controls are checked
        // straight after construction.
        SecureSettingsManager settings;
        settings.setPlainValue("streaming/fps", "20");
        settings.setPlainValue("streaming/resolution", "999x1");
        settings.setPlainValue("streaming/quality", "500");
        settings.setPlainValue("streaming/webcam_device", "Camera that is gone");
    }
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture);
    // A stored value that is not on offer falls back to 30 FPS and 1080p, unlike an absent one,
    // which gives 15 FPS and 720p. Quality is limited to its range instead, so 500 becomes 100.
    QCOMPARE(wizard.getFps(), 30);
    QCOMPARE(wizard.getResolution(), QSize(1920, 1080));
    QCOMPARE(wizard.getQuality(), 100);
    QCOMPARE(wizard.cameraList()->currentText(), QStringLiteral("None (disabled)"));
}

void TestStreamSetupDialogs::sourceChoiceShowsItsControls()
{
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture);
    wizard.show();
    // isVisible() is true only when all parents are shown too, so the wizard must be on screen and
    // the Screen tab current before these checks mean anything.
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    wizard.tabs()->setCurrentIndex(1);
    QVERIFY(wizard.monitorList()->isVisible());
    QVERIFY(!wizard.selectWindowButton()->isVisible());
    wizard.sourceList()->setCurrentIndex(1);
    QVERIFY(!wizard.monitorList()->isVisible());
    QVERIFY(wizard.selectWindowButton()->isVisible());
    QVERIFY(wizard.windowLabel()->isVisible());
    wizard.sourceList()->setCurrentIndex(0);
    QVERIFY(wizard.monitorList()->isVisible());
    QVERIFY(!wizard.windowLabel()->isVisible());
}

void TestStreamSetupDialogs::windowPickerSaysWhenNothingToPick()
{
    if (!StreamCaptureManager::availableWindows().isEmpty()) {
        QSKIP("This run reaches an X display with windows; the empty case needs none.");
    }
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture);
    ModalAnswer answer;
    wizard.onSelectWindow();
    QCOMPARE(answer.title, QStringLiteral("No Windows"));
    QCOMPARE(answer.text, QStringLiteral("No capturable windows found."));
    QCOMPARE(wizard.windowLabel()->text(), QStringLiteral("No window selected"));
}

void TestStreamSetupDialogs::hubGetsChosenPosition()
{
    StreamCaptureManager capture;
    StreamSetupWizard wizard(&capture);
    wizard.titleField()->setText("Show");
    // Index 2 is Top Right. The getter follows the list at once, and the manager is checked after
    // the start step.
    wizard.positionList()->setCurrentIndex(2);
    QCOMPARE(wizard.getWebcamPosition(), StreamCaptureManager::TopRight);
    wizard.onStartStream();
    QCOMPARE(capture.webcamPosition(), StreamCaptureManager::TopRight);
}

void TestStreamSetupDialogs::simpleDialog_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("enabled");
    // Only the outer spaces go: the description becomes "first line\nsecond line", with its inner
    // line break kept.
    QTest::newRow("title") << "  Chat room "
                           << "  first line\nsecond line  " << true;
    QTest::newRow("blank title") << "   "
                                 << "x" << false;
}

void TestStreamSetupDialogs::simpleDialog()
{
    QFETCH(QString, title);
    QFETCH(QString, description);
    QFETCH(bool, enabled);
    StreamSetupDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Start Live Stream"));
    auto* start = dialog.findChild<QPushButton*>("startButton");
    QVERIFY(start && !start->isEnabled());
    dialog.findChild<QLineEdit*>("titleEdit")->setText(title);
    dialog.findChild<QTextEdit*>("descriptionEdit")->setPlainText(description);
    QCOMPARE(start->isEnabled(), enabled);
    QCOMPARE(dialog.getStreamTitle(), title.trimmed());
    QCOMPARE(dialog.getStreamDescription(), description.trimmed());
    if (enabled) {
        QTest::mouseClick(start, Qt::LeftButton);
        QVERIFY(dialog.isStreamConfigured());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    } else {
        dialog.reject();
        QVERIFY(!dialog.isStreamConfigured());
    }
}

// The hub, its set-up dialog opened from it as the user opens it, and the simple dialog, each on
// every page: every text stands out from what is painted behind it. The hub's dark look must
// stay its own; the dialog, a child of the hub, paints its tabs light.
void TestStreamSetupDialogs::everyTabReadsFromTheHub()
{
    StreamingWindow hub(nullptr);
    hub.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hub));
    QStringList findings = ShownWidgets::onEveryPage(&hub, ShownWidgets::lowContrastTexts);
    QStringList wizardFindings;
    bool opened = false;
    // click() below blocks while the wizard is open, so this runs inside the wizard's own event
    // loop. It must be queued before the click and must close the wizard, or the click would never
    // return. Capturing locals by reference works because the test function is still waiting on
    // its stack.
    QTimer::singleShot(0, &hub, [&] {
        auto* wizard = qobject_cast<StreamSetupWizard*>(QApplication::activeModalWidget());
        if (!wizard) {
            return;
        }
        opened = QTest::qWaitForWindowExposed(wizard);
        wizardFindings = ShownWidgets::onEveryPage(wizard, ShownWidgets::lowContrastTexts);
        wizard->reject();
    });
    hub.configureButton()->click();
    // Stays false when no wizard came up. Without this check an empty list of findings would pass
    // as a good result.
    QVERIFY(opened);
    findings += wizardFindings;
    StreamSetupDialog dialog(&hub);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    findings += ShownWidgets::lowContrastTexts(&dialog);
    // Prints each finding first, as the check below stops the test with just their number.
    for (const QString& finding : std::as_const(findings)) {
        qWarning().noquote() << finding;
    }
    QVERIFY2(findings.isEmpty(),
        qPrintable(QStringLiteral("%1 texts read badly, listed above").arg(findings.size())));
}

void TestStreamSetupDialogs::levelMeterReadsDecibels_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("bar");
    // The bar maps -60 to 0 dB onto 0 to 100, where dB = 20 x log10(level). For 0.1 that is -20
    // dB, and (60 - 20) / 60 = 66.7 %, rounded to 67. A level of 0.0005 is about -66 dB and is
    // held at 0, and 1.5 is about +3.5 dB and is held at 100. Zero has no finite logarithm and NaN
    // fails every comparison, so both get a row of their own.
    QTest::newRow("silence") << 0.0f << 0;
    QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << 0;
    QTest::newRow("below -60 dB") << 0.0005f << 0;
    QTest::newRow("quiet speech, -40 dB") << 0.01f << 33;
    QTest::newRow("speech, -20 dB") << 0.1f << 67;
    QTest::newRow("loud tone, -9 dB") << 0.354f << 85;
    QTest::newRow("full scale") << 1.0f << 100;
    QTest::newRow("over full scale") << 1.5f << 100;
}

void TestStreamSetupDialogs::levelMeterReadsDecibels()
{
    QFETCH(float, level);
    QFETCH(int, bar);
    QCOMPARE(StreamSetupWizard::levelBarValue(level), bar);
}

// The class with Q_OBJECT is defined in this .cpp file, so the code moc generates for it has to be
// included here, after the class.
ZIROVA_TEST_GUI_MAIN(TestStreamSetupDialogs)
#include "tst_streamsetupdialogs.moc"
