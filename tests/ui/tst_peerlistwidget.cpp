// The peers window's list of connected peers: names, keys, stream marks and the context menu.
#include "ui/peers/peerlistwidget.h"
#include "zirovatest.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QSignalSpy>

// Each test builds a list of its own, so no rows or selection carry over from one to the next.
// Rows are checked through their text, tooltip and data roles, which is where the widget keeps
// what it knows of a peer.
class TestPeerListWidget : public QObject
{
    Q_OBJECT

private:
    // The position is in viewport coordinates, as visualItemRect() gives them. sendEvent()
    // delivers before it returns, so the caller can look at the menu at once; this relies on the
    // menu not running an event loop of its own.
    static void rightClick(PeerListWidget& list, const QPoint& position)
    {
        QContextMenuEvent event(QContextMenuEvent::Mouse, position, list.viewport()->mapToGlobal(position));
        QCoreApplication::sendEvent(list.viewport(), &event);
    }

private Q_SLOTS:
    void shownNames_data()
    {
        QTest::addColumn<QString>("peerId");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("named") << "u1" << "Alice" << "Alice";
        // A name of spaces counts as no name, and the part of the key before "::" is shown
        // instead: "u2::dev7" gives "u2". The row still keeps the full key in its role and
        // tooltip.
        QTest::newRow("device key, blank name") << "u2::dev7" << "   " << "u2";
        QTest::newRow("plain id, empty name") << "u3" << "" << "u3";
        QTest::newRow("spaces kept around a name") << "u4" << "  Bob " << "  Bob ";
        QTest::newRow("markup shown as text") << "u5" << "<b>Eve</b>" << "<b>Eve</b>";
    }

    void shownNames()
    {
        QFETCH(QString, peerId);
        QFETCH(QString, name);
        QFETCH(QString, shown);
        PeerListWidget list;
        list.addPeer(peerId, name);
        QCOMPARE(list.count(), 1);
        QCOMPARE(list.item(0)->text(), shown);
        QCOMPARE(list.item(0)->data(PeerListWidget::PeerIdRole).toString(), peerId);
        QCOMPARE(list.item(0)->toolTip(), QStringLiteral("User: %1\nID: %2").arg(shown, peerId));
        // The icon ships with the application.
        QVERIFY(!list.item(0)->icon().isNull());
    }

    void rowsAreKeyedByPeerId()
    {
        PeerListWidget list;
        QSignalSpy selections(&list, &PeerListWidget::peerSelectionChanged);
        list.addPeer("a", "Alice");
        list.addPeer("b", "Bob");
        // A known id renames its row instead of adding one: three calls leave two rows. None of
        // them selects anything, so the selected id is still empty.
        list.addPeer("a", "Alice Renamed");
        QCOMPARE(list.count(), 2);
        QCOMPARE(list.item(0)->text(), QStringLiteral("Alice Renamed"));
        QCOMPARE(list.getSelectedPeerId(), QString());

        list.selectPeer("b");
        QCOMPARE(list.getSelectedPeerId(), QStringLiteral("b"));
        // Only asks for at least one signal; how many a single selection causes is left open.
        QVERIFY(!selections.isEmpty());
        // An unknown id must neither clear nor move the selection.
        list.selectPeer("nobody");
        QCOMPARE(list.getSelectedPeerId(), QStringLiteral("b"));

        list.removePeer("nobody");
        QCOMPARE(list.count(), 2);
        list.removePeer("a");
        QCOMPARE(list.count(), 1);
        QCOMPARE(list.item(0)->data(PeerListWidget::PeerIdRole).toString(), QStringLiteral("b"));

        // Has no peerId, so the row falls back to the user id "u9" as its key, and with no display
        // name it shows the username.
        PeerInfo withDevice;
        withDevice.userId = "u9";
        withDevice.username = "nine";
        PeerInfo withDisplay;
        withDisplay.peerId = "u8::d";
        withDisplay.userId = "u8";
        withDisplay.username = "eight";
        withDisplay.displayName = "Eight";
        // Replaces the whole list: "b" is gone and the count is 2, not 3. The rows keep the order
        // of the input.
        list.updatePeerList({ withDevice, withDisplay });
        QCOMPARE(list.count(), 2);
        QCOMPARE(list.item(0)->data(PeerListWidget::PeerIdRole).toString(), QStringLiteral("u9"));
        QCOMPARE(list.item(0)->text(), QStringLiteral("nine"));
        QCOMPARE(list.item(1)->data(PeerListWidget::PeerIdRole).toString(), QStringLiteral("u8::d"));
        QCOMPARE(list.item(1)->text(), QStringLiteral("Eight"));
    }

    void streamMarks()
    {
        PeerListWidget list;
        list.addPeer("s", "Streamer");
        list.updatePeerStreamStatus("s", true, "Live coding");
        // Repeated on purpose: the mark must appear once, not as "Streamer [STREAMING]
        // [STREAMING]".
        list.updatePeerStreamStatus("s", true, "Live coding");
        // This pointer is used to the end of the test, so status updates must change the row in
        // place and not recreate it.
        QListWidgetItem* row = list.item(0);
        QCOMPARE(row->text(), QStringLiteral("Streamer [STREAMING]"));
        QCOMPARE(row->foreground().color(), QColor("#9C27B0"));
        QCOMPARE(row->toolTip(), QStringLiteral("User: Streamer\nID: s\nStreaming: Live coding"));
        QCOMPARE(row->data(PeerListWidget::StreamingRole).toBool(), true);

        list.updatePeerStreamStatus("s", false, QString());
        QCOMPARE(row->text(), QStringLiteral("Streamer"));
        QCOMPARE(row->foreground().color(), QColor("#000000"));
        QCOMPARE(row->toolTip(), QStringLiteral("User: Streamer\nID: s"));
        QCOMPARE(row->data(PeerListWidget::StreamingRole).toBool(), false);

        // A status for an unknown peer is dropped; it must not create a row.
        list.updatePeerStreamStatus("unknown", true, "x");
        QCOMPARE(list.count(), 1);

        list.updatePeerText("s", true);
        QCOMPARE(row->background().color(), QColor(200, 255, 200));
        QVERIFY(row->toolTip().endsWith("\n(Has text available)"));
        list.updatePeerText("s", false);
        QCOMPARE(row->background().style(), Qt::NoBrush);
    }

    void watchStreamFromTheContextMenu()
    {
        PeerListWidget list;
        // The rows need real positions on a shown widget, or the clicks below would not hit them.
        list.resize(300, 200);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.addPeer("quiet", "Quiet");
        list.addPeer("live", "Live");
        list.addPeer("untitled", "Untitled");
        list.updatePeerStreamStatus("live", true, "Concert");
        list.updatePeerStreamStatus("untitled", true, QString());
        QSignalSpy requests(&list, &PeerListWidget::watchStreamRequested);

        rightClick(list, list.visualItemRect(list.item(0)).center());
        QVERIFY(list.contextMenu()->isVisible());
        QVERIFY(!list.watchStreamAction()->isEnabled());
        list.contextMenu()->hide();

        rightClick(list, list.visualItemRect(list.item(1)).center());
        QVERIFY(list.watchStreamAction()->isEnabled());
        list.watchStreamAction()->trigger();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).at(0).toString(), QStringLiteral("live"));
        // The name sent with the request is the row's text, mark included, not the bare peer name.
        QCOMPARE(requests.at(0).at(1).toString(), QStringLiteral("Live [STREAMING]"));
        QCOMPARE(requests.at(0).at(2).toString(), QStringLiteral("Concert"));
        list.contextMenu()->hide();

        // A stream without a title cannot be opened from the menu.
        rightClick(list, list.visualItemRect(list.item(2)).center());
        QVERIFY(list.watchStreamAction()->isEnabled());
        list.watchStreamAction()->trigger();
        // The action is enabled for this row, yet triggering it emits nothing, so the count stays
        // at 1 from the stream before.
        QCOMPARE(requests.size(), 1);
        list.contextMenu()->hide();

        // Below the last row: no menu.
        rightClick(list, QPoint(10, list.viewport()->height() - 2));
        // Three rows don't fill a list 200 pixels high, so a point 2 pixels above the lower edge
        // hits none. The menu was hidden just before, so being visible could only come from this
        // click.
        QVERIFY(!list.contextMenu()->isVisible());
    }
};

ZIROVA_TEST_GUI_MAIN(TestPeerListWidget)
#include "tst_peerlistwidget.moc"
