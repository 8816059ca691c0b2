/*
 * Checks how streaming settings pass between persistent storage, a StreamSettings value and the
 * preloader that reads them in the background of the event loop. Tests put text under "streaming/"
 * keys or save a whole StreamSettings, then compare what a later load or the preloader's getters
 * report. Stored values outlive a single test, so the streaming group is wiped before each test
 * function and each data row.
 */
#include "core/securesettingsmanager.h"
#include "streaming/streamconfigpreloader.h"
#include "zirovatest.h"

#include <QSignalSpy>

namespace {
// The manager lives only for this call, so a value reaches the reader in readsStoredValues through
// the settings store and not through a shared object.
void storePlain(const QString& key, const QString& value)
{
    SecureSettingsManager settings;
    settings.setPlainValue(key, value);
}

// Removing the group name in QSettings also removes every key below it, such as streaming/quality.
// The temporary object writes its pending change when it is destroyed at the end of the statement.
void clearStreamSettings()
{
    QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"))
        .remove(QStringLiteral("streaming"));
}
} // namespace

// Qt Test runs the private slots as tests and uses a slot ending in _data to fill the table for
// its namesake. Q_OBJECT sits in a .cpp file here, which is why the generated .moc is included at
// the end.
class TestStreamConfigPreloader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { clearStreamSettings(); }
    void defaultsBeforeAndAfterLoading();
    void readsStoredValues_data();
    void readsStoredValues();
    void savedSettingsRoundTrip();
    void takesWhatTheWizardSaved();
};

void TestStreamConfigPreloader::defaultsBeforeAndAfterLoading()
{
    StreamConfigPreloader preloader;
    QSignalSpy complete(&preloader, &StreamConfigPreloader::preloadComplete);
    preloader.startPreloading(nullptr);
    // Loading must finish after startPreloading returns: the flag is still false here and turns
    // true while QTRY_VERIFY runs the event loop. The spy is connected before the start so the
    // signal cannot be missed.
    QVERIFY(!preloader.isLoaded());
    QTRY_VERIFY(preloader.isLoaded());
    QCOMPARE(complete.count(), 1);
    // Nothing is stored at this point, so these are the fallbacks for absent keys, and changing a
    // default breaks this block.
    QCOMPARE(preloader.getLastTitle(), QString());
    QCOMPARE(preloader.isScreenEnabled(), false);
    QCOMPARE(preloader.isWebcamEnabled(), true);
    QCOMPARE(preloader.isAudioEnabled(), true);
    QCOMPARE(preloader.isChatEnabled(), true);
    QCOMPARE(preloader.getQuality(), 50);
    QCOMPARE(preloader.getFps(), 15);
    QCOMPARE(preloader.getResolution(), QSize(1280, 720));
    QCOMPARE(preloader.getWebcamDevice(), QString());
}

void TestStreamConfigPreloader::readsStoredValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("webcam off") << "streaming/webcam_enabled"
                                << "false" << QVariant(false);
    QTest::newRow("screen on") << "streaming/screen_enabled"
                               << "true" << QVariant(true);
    QTest::newRow("screen TRUE") << "streaming/screen_enabled"
                                 << "TRUE" << QVariant(true);
    QTest::newRow("chat zero") << "streaming/chat_enabled"
                               << "0" << QVariant(false);
    QTest::newRow("quality") << "streaming/quality"
                             << "75" << QVariant(75);
    // Text that is no number yields 0, not the default of 50, whereas an unreadable resolution
    // does fall back to its default of 1280x720.
    QTest::newRow("quality not a number") << "streaming/quality"
                                          << "loud" << QVariant(0);
    QTest::newRow("resolution") << "streaming/resolution"
                                << "1920x1080" << QVariant(QSize(1920, 1080));
    QTest::newRow("resolution unreadable") << "streaming/resolution"
                                           << "huge" << QVariant(QSize(1280, 720));
}

void TestStreamConfigPreloader::readsStoredValues()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QVariant, expected);
    storePlain(key, stored);
    SecureSettingsManager settings;
    StreamConfigPreloader preloader;
    // The manager is declared before the preloader, so it is destroyed after it and outlives the
    // pointer handed over here.
    preloader.startPreloading(&settings);
    QTRY_VERIFY(preloader.isLoaded());
    const StreamSettings& values = preloader.values();
    // The key's ending picks the field to compare. Any key without a branch of its own is treated
    // as the resolution, so a row for another setting needs a new branch.
    const QVariant actual = key.endsWith("webcam_enabled") ? QVariant(values.webcamEnabled)
        : key.endsWith("screen_enabled")                   ? QVariant(values.screenEnabled)
        : key.endsWith("chat_enabled")                     ? QVariant(values.chatEnabled)
        : key.endsWith("quality")                          ? QVariant(values.quality)
                                                           : QVariant(values.resolution);
    QCOMPARE(actual, expected);
}

void TestStreamConfigPreloader::savedSettingsRoundTrip()
{
    // The flags, quality, fps and resolution differ from the defaults, since a load that ignored
    // the store would otherwise pass. The padded title and the line break must come back
    // untrimmed.
    StreamSettings chosen;
    chosen.lastTitle = QStringLiteral("  Night shift ");
    chosen.lastDescription = QStringLiteral("two\nlines");
    chosen.screenEnabled = true;
    chosen.webcamEnabled = false;
    chosen.quality = 88;
    chosen.fps = 30;
    chosen.resolution = QSize(2560, 1440);
    chosen.webcamDevice = QStringLiteral("None (disabled)");
    chosen.audioDevice = QStringLiteral("Sine input [Default]");
    {
        // The inner scope destroys the writing manager first, so no state held in that object can
        // answer the read below.
        SecureSettingsManager settings;
        chosen.save(settings);
    }
    SecureSettingsManager settings;
    const StreamSettings read = StreamSettings::load(settings);
    QCOMPARE(read.lastTitle, chosen.lastTitle);
    QCOMPARE(read.lastDescription, chosen.lastDescription);
    QCOMPARE(read.screenEnabled, true);
    QCOMPARE(read.webcamEnabled, false);
    QCOMPARE(read.quality, 88);
    QCOMPARE(read.fps, 30);
    QCOMPARE(read.resolution, QSize(2560, 1440));
    QCOMPARE(read.webcamDevice, chosen.webcamDevice);
    QCOMPARE(read.audioDevice, chosen.audioDevice);
    QCOMPARE(settings.getPlainValue("streaming/resolution").toString(), QStringLiteral("2560x1440"));
}

void TestStreamConfigPreloader::takesWhatTheWizardSaved()
{
    StreamConfigPreloader preloader;
    preloader.startPreloading(nullptr);
    QTRY_VERIFY(preloader.isLoaded());
    // This is a copy, so editing it leaves the preloader unchanged until store() hands it back.
    // The getters must then show the new values at once, without another load.
    StreamSettings saved = preloader.values();
    saved.lastTitle = QStringLiteral("Second stream");
    saved.fps = 60;
    preloader.store(saved);
    QCOMPARE(preloader.getLastTitle(), QStringLiteral("Second stream"));
    QCOMPARE(preloader.getFps(), 60);
}

ZIROVA_TEST_GUILESS_MAIN(TestStreamConfigPreloader)
#include "tst_streamconfigpreloader.moc"
