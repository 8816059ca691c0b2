// A window's saved geometry comes back to the pixel, across two restarts: saved, restored into
// a new window, saved again and restored into a third. Windows at the top of the screen too,
// which Qt's own restore moved down by the title bar height it assumes.

#include "ui/main/windowgeometry.h"
#include "zirovatest.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include <memory>

class TestWindowGeometry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void comesBackWhereItWas_data();
    void comesBackWhereItWas();
    void aPlaceNoScreenShowsIsBroughtBack();
    void otherBytesChangeNothing();
};

namespace {

std::unique_ptr<QMainWindow> restartedWith(const QByteArray& saved)
{
    auto window = std::make_unique<QMainWindow>();
    if (!WindowGeometry::restore(window.get(), saved)) {
        return nullptr;
    }
    window->show();
    return QTest::qWaitForWindowExposed(window.get()) ? std::move(window) : nullptr;
}

} // namespace

void TestWindowGeometry::comesBackWhereItWas_data()
{
    QTest::addColumn<QPoint>("place");
    QTest::addColumn<QSize>("size");
    QTest::newRow("top left corner") << QPoint(0, 0) << QSize(400, 300);
    QTest::newRow("just below the top") << QPoint(30, 12) << QSize(300, 200);
    QTest::newRow("in the middle") << QPoint(150, 120) << QSize(320, 240);
    QTest::newRow("as tall as the screen") << QPoint(0, 0) << QSize(300, 0);
}

void TestWindowGeometry::comesBackWhereItWas()
{
    QFETCH(QPoint, place);
    QFETCH(QSize, size);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    if (size.height() == 0) {
        size.setHeight(available.height());
    }
    QMainWindow first;
    first.setGeometry(QRect(available.topLeft() + place, size));
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    // Where the platform put it (its frame, when it draws one, kept on the screen).
    const QRect wanted = first.geometry();

    const std::unique_ptr<QMainWindow> second = restartedWith(first.saveGeometry());
    QVERIFY(second);
    QCOMPARE(second->geometry(), wanted);
    const std::unique_ptr<QMainWindow> third = restartedWith(second->saveGeometry());
    QVERIFY(third);
    QCOMPARE(third->geometry(), wanted);
    QCOMPARE(third->saveGeometry(), second->saveGeometry());
}

// Saved on a larger screen, or one no longer there: the window is put where it can be seen.
void TestWindowGeometry::aPlaceNoScreenShowsIsBroughtBack()
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QMainWindow first;
    first.setGeometry(QRect(available.topLeft() + QPoint(10, 10), QSize(200, 150)));
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    first.move(available.right() + 3000, available.bottom() + 3000);
    QVERIFY(!available.intersects(first.geometry()));
    const std::unique_ptr<QMainWindow> second = restartedWith(first.saveGeometry());
    QVERIFY(second);
    QVERIFY(available.intersects(second->geometry()));
}

void TestWindowGeometry::otherBytesChangeNothing()
{
    QMainWindow window;
    const QRect before(20, 40, 200, 100);
    window.setGeometry(before);
    for (const QByteArray& bytes : { QByteArray(), QByteArray("not a geometry"), QByteArray(64, '\0') }) {
        QVERIFY(!WindowGeometry::restore(&window, bytes));
        QCOMPARE(window.geometry(), before);
    }
}

ZIROVA_TEST_GUI_MAIN(TestWindowGeometry)
#include "tst_windowgeometry.moc"
