// Closing the last visible window ends the node when no tray icon leads back to it, also when
// that window only hides itself; anything still open, or a tray icon, keeps it running.
#include "ui/main/lastwindowwatch.h"

#include "zirovatest.h"

#include <QCloseEvent>
#include <QDialog>
#include <QMainWindow>

namespace {

// A window that stays around when closed, as the Communities window does.
class HidingWindow : public QWidget
{
protected:
    void closeEvent(QCloseEvent* event) override
    {
        hide();
        event->ignore();
    }
};

} // namespace

class TestLastWindowWatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void closingTheLastWindow_data()
    {
        QTest::addColumn<bool>("trayShown");
        QTest::addColumn<bool>("otherWindowOpen");
        QTest::addColumn<bool>("ends");

        QTest::newRow("no tray, nothing else open") << false << false << true;
        QTest::newRow("no tray, another window open") << false << true << false;
        QTest::newRow("tray icon shown") << true << false << false;
    }

    void closingTheLastWindow()
    {
        QFETCH(bool, trayShown);
        QFETCH(bool, otherWindowOpen);
        QFETCH(bool, ends);

        int ended = 0;
        LastWindowWatch watch([trayShown] { return trayShown; }, [&ended] { ++ended; });
        QMainWindow main;
        HidingWindow communities;
        QWidget other;
        main.show();
        communities.show();
        if (otherWindowOpen) {
            other.show();
        }
        // The main window first: the hiding window keeps the node alive.
        main.close();
        QCoreApplication::processEvents();
        QCOMPARE(ended, 0);
        communities.close();
        QVERIFY(!communities.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(ended, ends ? 1 : 0, 5000);
        QTest::qWait(50);
        QCOMPARE(ended, ends ? 1 : 0);
    }

    // A window merely hidden (while a user signs in again) or a dialog that closes is no
    // request to end the node.
    void hidingOrADialogEndsNothing()
    {
        int ended = 0;
        LastWindowWatch watch([] { return false; }, [&ended] { ++ended; });
        QMainWindow main;
        QDialog dialog;
        main.show();
        main.hide();
        dialog.show();
        dialog.close();
        QTest::qWait(50);
        QCOMPARE(ended, 0);
    }
};

ZIROVA_TEST_GUI_MAIN(TestLastWindowWatch)
#include "tst_lastwindowwatch.moc"
