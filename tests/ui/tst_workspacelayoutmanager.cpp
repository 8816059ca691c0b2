/*
 * Drives the layout manager against a settings store that init() empties first, so what a test
 * finds stored was put there by that same test. The store is reached in two ways: through a
 * manager, and directly with storeText() and storedText(), which can plant broken text and show
 * what was really written. Window tests register real widgets under keys, save a layout, disturb
 * the widgets and load it again. Persistence is shown by building another manager on the same
 * store, and signal spies count how often the manager acted.
 */
#include "ui/main/workspacelayoutmanager.h"

#include "zirovatest.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMainWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QWidget>

#include <memory>

// Named window layouts: their records and stored form, and the manager's save, load, rename,
// delete, default and auto-save rules, on real top-level windows of the offscreen platform.
class TestWorkspaceLayoutManager : public QObject
{
    Q_OBJECT

private:
    // The two names have to match the store the manager uses, because the tests read its
    // "current_layout" and "default_layout" values through here. QSettings objects for the same
    // store share their contents within a process, so a fresh object sees what another has just
    // set.
    static QSettings plainSettings()
    {
        // QSettings can be neither copied nor moved; returning it by value works because C++17
        // builds the temporary directly in the caller.
        return QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"));
    }

    // Removes every key in the store, not just the layouts: a current or default name left by one
    // test would otherwise decide what the next one starts with.
    static void clearStore()
    {
        QSettings settings = plainSettings();
        settings.clear();
        settings.sync();
    }

    // A key that was never written reads as an empty string, which refusesWhatCannotBeSaved() uses
    // to show that no set was stored.
    static QString storedText()
    {
        return plainSettings().value(WorkspaceLayoutManager::getLayoutStorageKey()).toString();
    }

    // Puts raw text where the manager keeps its set, bypassing its checks. The tests call it
    // before they construct the manager that is to read the text.
    static void storeText(const QString& text)
    {
        QSettings settings = plainSettings();
        settings.setValue(WorkspaceLayoutManager::getLayoutStorageKey(), text);
        settings.sync();
    }

    // Builds a layout of one visible window, filed under the same key as its type. It sets no
    // dates, so created and lastUsed keep the values the struct starts with; these must be valid
    // for the record to read back as valid.
    static WorkspaceLayoutManager::WorkspaceLayout layoutWith(const QString& name, const QRect& rect)
    {
        WorkspaceLayoutManager::WorkspaceLayout layout;
        layout.name = name;
        WorkspaceLayoutManager::WindowInfo window;
        window.windowType = QStringLiteral("pages");
        window.geometry = rect;
        window.isVisible = true;
        layout.windows.insert(QStringLiteral("pages"), window);
        return layout;
    }

    // A plain window, shown at a known place.
    static std::unique_ptr<QWidget> shownWindow(const QRect& rect)
    {
        auto window = std::make_unique<QWidget>();
        window->setGeometry(rect);
        window->show();
        return window;
    }

private Q_SLOTS:
    void init() { clearStore(); }

    void recordsSurviveTheirJsonForm()
    {
        WorkspaceLayoutManager::WorkspaceLayout layout
            = layoutWith(QStringLiteral("Work"), QRect(10, 20, 300, 200));
        layout.description = QStringLiteral("for work");
        layout.metadata = QJsonObject { { "kept", true } };
        // The key must be the one layoutWith() used: operator[] would silently add a second, blank
        // window for any other.
        layout.windows[QStringLiteral("pages")].extraData
            = QJsonObject { { "windowGeometry", QStringLiteral("AAEC") } };
        const auto read
            = WorkspaceLayoutManager::layoutFromJson(WorkspaceLayoutManager::layoutToJson(layout));
        QVERIFY(read.isValid());
        QCOMPARE(read.name, layout.name);
        QCOMPARE(read.description, layout.description);
        QCOMPARE(read.metadata, layout.metadata);
        QCOMPARE(read.windows.value("pages").geometry, QRect(10, 20, 300, 200));
        QCOMPARE(read.windows.value("pages").extraData, layout.windows.value("pages").extraData);
        // Stored to whole seconds.
        QVERIFY(qAbs(read.created.msecsTo(layout.created)) < 1000);
        QVERIFY(read.created.time().msec() == 0);
    }

    // Each row breaks one rule in an otherwise complete record, so a failing row points at the
    // rule that is no longer kept.
    void invalidRecords_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("zero width")
            << R"({"name":"A","created":"2025-01-01T10:00:00","lastUsed":"2025-01-01T10:00:00",
            "windows":{"pages":{"windowType":"pages","x":0,"y":0,"width":0,"height":10}}})";
        QTest::newRow("no windows")
            << R"({"name":"A","created":"2025-01-01T10:00:00","lastUsed":"2025-01-01T10:00:00",
            "windows":{}})";
        QTest::newRow("bad date") << R"({"name":"A","created":"yesterday","lastUsed":"2025-01-01T10:00:00",
            "windows":{"pages":{"windowType":"pages","x":0,"y":0,"width":5,"height":10}}})";
        // Here windowType is left out altogether. The member name "pages" must not stand in for
        // it.
        QTest::newRow("empty window type") << R"({"name":"A","created":"2025-01-01T10:00:00",
            "lastUsed":"2025-01-01T10:00:00","windows":{"pages":{"x":0,"y":0,"width":5,"height":10}}})";
    }

    void invalidRecords()
    {
        QFETCH(QString, json);
        // The text of every row has to parse: broken JSON would give an empty object here, and the
        // row would no longer test its own rule.
        const auto layout
            = WorkspaceLayoutManager::layoutFromJson(QJsonDocument::fromJson(json.toUtf8()).object());
        QVERIFY(!layout.isValid());
    }

    void storedSetSkipsInvalidLayoutsAndFilesByMemberName()
    {
        const QString good
            = R"("windows":{"pages":{"windowType":"pages","x":1,"y":2,"width":30,"height":40}})";
        // The member A holds a record named B, to tell which of the two names the manager files
        // by. Empty is well formed but has no windows, which alone makes it invalid.
        storeText(QStringLiteral(
            R"({"A":{"name":"B","created":"2025-01-01T10:00:00","lastUsed":"2025-01-01T10:00:00",%1},
            "Empty":{"name":"Empty","created":"2025-01-01T10:00:00","lastUsed":"2025-01-01T10:00:00","windows":{}}})")
                      .arg(good));
        {
            // The inner scope ends the manager before the store is read again, because its
            // destructor writes the set back.
            WorkspaceLayoutManager manager;
            QCOMPARE(manager.getLayoutNames(), QStringList { "A" });
            // Loading leaves the record's own name alone: it is found as A but still says B.
            QCOMPARE(manager.getLayout("A").name, QStringLiteral("B"));
        }
        // The next write holds only what was loaded.
        const QJsonObject stored = QJsonDocument::fromJson(storedText().toUtf8()).object();
        QCOMPARE(stored.keys(), QStringList { "A" });
    }

    void unreadableOrNonObjectStoreLoadsNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("not json") << "{broken";
        QTest::newRow("array") << "[1,2]";
    }

    void unreadableOrNonObjectStoreLoadsNothing()
    {
        QFETCH(QString, text);
        storeText(text);
        // Stays alive until the end of the test, since a destructor that stores its set could
        // replace the text compared below.
        WorkspaceLayoutManager manager;
        QVERIFY(manager.getLayoutNames().isEmpty());
        // Nothing is rewritten until the manager writes its own set.
        QCOMPARE(storedText(), text);
    }

    void savesAndRestoresWindows()
    {
        // The windows are declared before the manager and so outlive it. Its destructor can still
        // save a pending change, and needs the registered windows for that.
        auto pages = shownWindow(QRect(40, 50, 320, 240));
        auto peers = shownWindow(QRect(400, 60, 300, 200));
        WorkspaceLayoutManager manager;
        manager.registerWindow("pages", pages.get());
        manager.registerWindow("peers", peers.get());
        QSignalSpy saved(&manager, &WorkspaceLayoutManager::layoutSaved);
        QVERIFY(manager.saveCurrentLayout("Work", "desk"));
        QCOMPARE(saved.count(), 1);
        QCOMPARE(manager.getCurrentLayoutName(), QStringLiteral("Work"));
        // The current name has a key of its own in the store, beside the set of layouts.
        QCOMPARE(plainSettings().value("current_layout").toString(), QStringLiteral("Work"));

        // One window is moved and the other hidden, so the load has to bring back both geometry
        // and visibility.
        pages->setGeometry(0, 0, 100, 100);
        peers->hide();
        QVERIFY(manager.loadLayout("Work"));
        QCOMPARE(pages->geometry(), QRect(40, 50, 320, 240));
        QVERIFY(peers->isVisible());

        // A second manager reads what the first stored.
        WorkspaceLayoutManager reader;
        // The first manager is still alive, so the layout must have been stored by
        // saveCurrentLayout() itself and not by the destructor.
        QVERIFY(reader.hasLayout("Work"));
        QCOMPARE(reader.getLayout("Work").description, QStringLiteral("desk"));
        // The outer parentheses keep the comma between the keys from splitting the macro's
        // arguments.
        QCOMPARE(reader.getLayout("Work").windows.keys(), (QStringList { "pages", "peers" }));
    }

    void refusesWhatCannotBeSaved()
    {
        WorkspaceLayoutManager manager;
        QSignalSpy saved(&manager, &WorkspaceLayoutManager::layoutSaved);
        QVERIFY(!manager.saveCurrentLayout("", "x"));
        // The name is fine here; the save fails because there is no window to record.
        QVERIFY(!manager.saveCurrentLayout("Nothing", "no window registered"));
        QCOMPARE(saved.count(), 0);
        QVERIFY(storedText().isEmpty());
        QVERIFY(!manager.loadLayout("Missing"));
    }

    // A window of zero width makes a whole layout invalid, as the "zero width" row shows. The save
    // therefore has to leave such a window out, or one empty window would cost the user all the
    // others.
    void aWindowWithoutSizeDoesNotBlockTheSave()
    {
        auto pages = shownWindow(QRect(10, 10, 200, 150));
        QWidget empty;
        empty.setGeometry(0, 0, 0, 0);
        WorkspaceLayoutManager manager;
        manager.registerWindow("pages", pages.get());
        manager.registerWindow("empty", &empty);
        QVERIFY(manager.saveCurrentLayout("Work", QString()));
        QCOMPARE(manager.getLayout("Work").windows.keys(), QStringList { "pages" });
    }

    void renameAndDelete()
    {
        auto pages = shownWindow(QRect(10, 10, 200, 150));
        WorkspaceLayoutManager manager;
        manager.registerWindow("pages", pages.get());
        // No default is ever set in this test, yet deleting this layout is refused below:
        // "Default" is the default name to begin with.
        QVERIFY(manager.saveCurrentLayout("Default", QString()));
        QVERIFY(manager.saveCurrentLayout("Work", QString()));
        const QDateTime created = manager.getLayout("Work").created;

        // The four refusals are the same name, an empty name, a name already taken and an unknown
        // layout. They must leave Work untouched, as the rename after them still needs it.
        QVERIFY(!manager.renameLayout("Work", "Work"));
        QVERIFY(!manager.renameLayout("Work", ""));
        QVERIFY(!manager.renameLayout("Work", "Default"));
        QVERIFY(!manager.renameLayout("Missing", "Other"));
        QVERIFY(manager.renameLayout("Work", "Desk"));
        QCOMPARE(manager.getCurrentLayoutName(), QStringLiteral("Desk"));
        QCOMPARE(manager.getLayout("Desk").name, QStringLiteral("Desk"));
        // A rename keeps the creation time; a layout saved anew under the new name would not.
        QCOMPARE(manager.getLayout("Desk").created, created);

        // The default cannot be deleted; deleting the current layout empties the current name.
        QVERIFY(!manager.deleteLayout("Default"));
        QSignalSpy deleted(&manager, &WorkspaceLayoutManager::layoutDeleted);
        QVERIFY(manager.deleteLayout("Desk"));
        QCOMPARE(deleted.count(), 1);
        QVERIFY(manager.getCurrentLayoutName().isEmpty());
        QCOMPARE(manager.getLayoutNames(), QStringList { "Default" });
        // The name is gone by now, so a second deletion reports failure.
        QVERIFY(!manager.deleteLayout("Desk"));

        // Renaming the default moves the default name with it.
        QVERIFY(manager.renameLayout("Default", "Home"));
        QCOMPARE(manager.getDefaultLayoutName(), QStringLiteral("Home"));
        QCOMPARE(plainSettings().value("default_layout").toString(), QStringLiteral("Home"));
    }

    void defaultLayout()
    {
        auto pages = shownWindow(QRect(10, 10, 200, 150));
        WorkspaceLayoutManager manager;
        manager.registerWindow("pages", pages.get());
        QVERIFY(manager.saveCurrentLayout("A", QString()));
        // B is saved last and with the window elsewhere. That makes B current and leaves the
        // window away from A's place, so applying A shows in both the current name and the
        // geometry.
        pages->setGeometry(300, 300, 200, 150);
        QVERIFY(manager.saveCurrentLayout("B", QString()));

        // Another layout as default is applied at once and becomes current.
        QSignalSpy loaded(&manager, &WorkspaceLayoutManager::layoutLoaded);
        manager.saveAsDefaultLayout("A");
        QCOMPARE(manager.getDefaultLayoutName(), QStringLiteral("A"));
        QCOMPARE(manager.getCurrentLayoutName(), QStringLiteral("A"));
        QCOMPARE(loaded.count(), 1);
        QCOMPARE(pages->geometry(), QRect(10, 10, 200, 150));
        // The current layout as default changes only the default.
        manager.saveAsDefaultLayout("A");
        QCOMPARE(loaded.count(), 1);
        // An unknown name is ignored and the default stays what it was.
        manager.saveAsDefaultLayout("Missing");
        QCOMPARE(manager.getDefaultLayoutName(), QStringLiteral("A"));

        // A is both default and current by now. loadDefaultLayout() must still apply it, whereas
        // saveAsDefaultLayout() does not reload the current layout.
        pages->setGeometry(0, 0, 50, 50);
        manager.loadDefaultLayout();
        QCOMPARE(pages->geometry(), QRect(10, 10, 200, 150));
    }

    // With nothing stored, loadDefaultLayout() only schedules the creation of a default layout,
    // which follows after InitialDefaultDelayMs.
    void firstRunCreatesTheDefaultLayoutLater()
    {
        auto pages = shownWindow(QRect(10, 10, 200, 150));
        WorkspaceLayoutManager manager;
        manager.registerWindow("pages", pages.get());
        manager.loadDefaultLayout();
        // The event loop has not run since the call, so a timer cannot have fired yet.
        QVERIFY(!manager.hasLayout("Default"));
        // The extra 2000 ms are slack for a slow machine; the macro returns as soon as the layout
        // exists.
        QTRY_VERIFY_WITH_TIMEOUT(
            manager.hasLayout("Default"), WorkspaceLayoutManager::InitialDefaultDelayMs + 2000);
        QCOMPARE(manager.getLayout("Default").description, QStringLiteral("Initial default layout"));
        QCOMPARE(manager.getCurrentLayoutName(), QStringLiteral("Default"));
        QCOMPARE(manager.getDefaultLayoutName(), QStringLiteral("Default"));
    }

    void autoSaveRunsOnceAfterTheFirstChange()
    {
        auto pages = shownWindow(QRect(10, 10, 200, 150));
        WorkspaceLayoutManager manager;
        manager.registerWindow("pages", pages.get());
        QSignalSpy autoSaved(&manager, &WorkspaceLayoutManager::autoSaveTriggered);
        // Changes before auto-save is on wait for the next reported change.
        manager.captureCurrentLayout();
        manager.enableAutoSave(true, 150);
        // Waits for two intervals of 150 ms. The capture above came before auto-save was on, so it
        // must not have started a countdown.
        QTest::qWait(300);
        QCOMPARE(autoSaved.count(), 0);

        // Changes coming faster than the interval do not restart the first one's countdown:
        // the save comes while they still do.
        QElapsedTimer changing;
        changing.start();
        // A capture comes about every 20 ms, so some seven of them fall within one interval of 150
        // ms. If each restarted the countdown it would never run out, and the loop would end at 30
        // seconds with a count of 0.
        while (autoSaved.count() == 0 && changing.elapsed() < 30000) {
            manager.captureCurrentLayout();
            QTest::qWait(20);
        }
        QCOMPARE(autoSaved.count(), 1);
        // No layout was current, so auto-save made one under its own name and made it current.
        QCOMPARE(manager.getCurrentLayoutName(), QStringLiteral("AutoSave"));
        QCOMPARE(manager.getLayout("AutoSave").description, QStringLiteral("Auto-saved workspace layout"));
        // The save fired inside qWait(), which ended the loop before another capture. With no
        // change since, two more intervals must pass without a save.
        QTest::qWait(300);
        QCOMPARE(autoSaved.count(), 1);

        // With a current layout, auto-save updates it.
        QVERIFY(manager.saveCurrentLayout("Work", "mine"));
        pages->setGeometry(20, 20, 220, 160);
        manager.captureCurrentLayout();
        QTRY_COMPARE_WITH_TIMEOUT(autoSaved.count(), 2, 30000);
        // The update replaces the user's description as well: "mine" becomes "Auto-updated: Work".
        QCOMPARE(manager.getLayout("Work").description, QStringLiteral("Auto-updated: Work"));
        QCOMPARE(manager.getLayout("Work").windows.value("pages").geometry, QRect(20, 20, 220, 160));
    }

    void destructionStoresTheSetAndPendingChanges()
    {
        auto pages = shownWindow(QRect(10, 10, 200, 150));
        {
            WorkspaceLayoutManager manager;
            manager.registerWindow("pages", pages.get());
            // The interval of one minute cannot run out within the test, so the layout found by
            // the reader can only have been saved by the destructor.
            manager.enableAutoSave(true, 60000);
            manager.captureCurrentLayout();
        }
        WorkspaceLayoutManager reader;
        QVERIFY(reader.hasLayout("AutoSave"));
        QCOMPARE(reader.getCurrentLayoutName(), QStringLiteral("AutoSave"));
    }

    void windowsThatAppearLaterAreRestoredWhenTheyRegister()
    {
        auto pages = shownWindow(QRect(10, 10, 200, 150));
        WorkspaceLayoutManager manager;
        manager.registerWindow("pages", pages.get());
        QVERIFY(manager.saveCurrentLayout("Work", QString()));
        // The widget lives on, but the manager no longer knows it, as if the window had not been
        // opened yet.
        manager.unregisterWindow("pages");

        QSignalSpy needed(&manager, &WorkspaceLayoutManager::windowsNeededForRestore);
        // The load succeeds although its only window is absent. The key is announced by the signal
        // and kept as pending until a window registers under it.
        QVERIFY(manager.loadLayout("Work"));
        QCOMPARE(needed.count(), 1);
        QCOMPARE(needed.first().first().toStringList(), QStringList { "pages" });
        QCOMPARE(manager.pendingRestorations(), QStringList { "pages" });

        // This window has another geometry and is never shown by the test, so both its place and
        // its visibility must come from the pending restoration.
        QWidget late;
        late.setGeometry(0, 0, 50, 50);
        manager.registerWindow("pages", &late);
        QVERIFY(manager.pendingRestorations().isEmpty());
        // The pending entry is gone as soon as the window registers, but the geometry may follow
        // later from the event loop, hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(late.geometry(), QRect(10, 10, 200, 150), 10000);
        QVERIFY(late.isVisible());
    }

    void replacedRegistrationForgetsTheEarlierWindow()
    {
        WorkspaceLayoutManager manager;
        auto first = std::make_unique<QWidget>();
        QWidget second;
        manager.registerWindow("pages", first.get());
        manager.registerWindow("pages", &second);
        // Destroying the first window must not remove the key, which by now stands for the second.
        first.reset();
        QVERIFY(manager.isRegistered("pages"));
    }

    void mainWindowsKeepTheirOwnGeometry()
    {
        QMainWindow main;
        main.setGeometry(30, 40, 500, 400);
        main.show();
        WorkspaceLayoutManager manager;
        manager.registerMainWindow(&main);
        QVERIFY(manager.saveCurrentLayout("Work", QString()));
        // registerMainWindow() takes no key: the window is filed under "main".
        const auto info = manager.getLayout("Work").windows.value("main");
        QVERIFY(info.extraData.contains("windowGeometry"));
        QVERIFY(info.extraData.contains("windowState"));
        // Differs from the saved size in both directions, so the check below cannot pass without a
        // restore.
        main.setGeometry(0, 0, 560, 560);
        QVERIFY(manager.loadLayout("Work"));
        QCOMPARE(main.size(), QSize(500, 400));
    }

    // Each start builds its windows anew, restores the stored layout into them and stores it
    // again on the way out. Where the platform draws a frame, a placement taken with the frame
    // and applied without it moves every window by the frame's height at every start.
    void placementDoesNotDriftAcrossStarts()
    {
        // Start 0 places and saves the windows; starts 1 to 3 restore and save them again. All are
        // compared with start 0 and not with the one before, so a shift of 30 pixels per start
        // could grow to 90 but never pass as the new normal.
        constexpr int Starts = 4;
        QRect firstMain;
        QRect firstPages;
        for (int start = 0; start < Starts; ++start) {
            // The windows are declared before the manager, so it goes first even when a failed
            // check leaves the loop body early. The lambda below refers to these locals and is
            // disconnected when the manager is destroyed.
            QMainWindow main;
            std::unique_ptr<QWidget> pages;
            auto manager = std::make_unique<WorkspaceLayoutManager>();
            manager->registerMainWindow(&main);
            // As in the application, a window the layout needs is made when the layout asks.
            connect(manager.get(), &WorkspaceLayoutManager::windowsNeededForRestore, manager.get(),
                [&](const QStringList& keys) {
                    // Making the window twice would destroy the one already registered.
                    if (keys.contains("pages") && !pages) {
                        pages = std::make_unique<QWidget>();
                        manager->registerWindow("pages", pages.get());
                    }
                });
            if (start == 0) {
                main.setGeometry(120, 140, 500, 400);
                pages = shownWindow(QRect(300, 200, 320, 240));
                manager->registerWindow("pages", pages.get());
            } else {
                QVERIFY(manager->loadLayout("Work"));
                // The signal is handled during loadLayout(), so the window must exist when that
                // returns.
                QVERIFY(pages);
            }
            main.show();
            QVERIFY(QTest::qWaitForWindowExposed(&main));
            // On later starts the test never shows this window itself; it is exposed only if the
            // restore made it visible.
            QVERIFY(QTest::qWaitForWindowExposed(pages.get()));
            if (start == 0) {
                // Taken only after both windows are exposed, because the platform may add the
                // frame and settle the position while showing them.
                firstMain = main.geometry();
                firstPages = pages->geometry();
                // Without a frame the test would show nothing.
                QVERIFY2(main.frameGeometry() != firstMain, "the platform draws no window frame");
            }
            QTRY_COMPARE_WITH_TIMEOUT(pages->geometry(), firstPages, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(main.geometry(), firstMain, 5000);
            // Saves the placement as it was restored, so that any error in it would be carried
            // into the next start.
            QVERIFY(manager->saveCurrentLayout("Work", QString()));
            manager.reset();
        }
    }
};

ZIROVA_TEST_GUI_MAIN(TestWorkspaceLayoutManager)
#include "tst_workspacelayoutmanager.moc"
