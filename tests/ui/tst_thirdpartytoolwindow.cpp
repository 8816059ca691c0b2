#include "network/networkmanager.h"
#include "network/networkservicefactories.h"
#include "overlay/overlaymanager.h"
#include "overlay/thirdpartytoolmanager.h"
#include "scriptedoverlayprovider.h"
#include "ui/overlay/thirdpartytoolwindow.h"
#include "zirovatest.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>

namespace {

// Returns null when no child has both this type and this object name. Callers dereference the
// result directly, so renaming a widget in the window means renaming it here too.
template<typename T>
T* child(QWidget& window, const char* name)
{
    return window.findChild<T*>(QLatin1String(name));
}

} // namespace

class TestThirdPartyToolWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_system;

private Q_SLOTS:
    void initTestCase()
    {
        // The tool counts as installed from these stand-ins of the system package.
        for (const char* name : { "yggdrasil", "yggdrasilctl" }) {
            QVERIFY(ZirovaTest::writeFileBytes(m_system.filePath(name), "#!/bin/sh\n"));
            // This replaces the whole permission set, adding the execute bit and dropping write.
            // The later renames still work on Unix, where they need write access to the directory,
            // not to the file.
            QFile::setPermissions(m_system.filePath(name), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        // Held as a string that the factory captures by value, because the factory runs after this
        // function has returned.
        const QString system = m_system.path();
        NetworkServiceFactories factories;
        factories.overlayManager = [system](NetworkManager* network) -> OverlayControl* {
            auto* manager = new OverlayManager(network);
            manager->toolManager()->setSystemSearchPaths({ system });
            manager->registerProvider(QStringLiteral("yggdrasil"), QStringLiteral("Scripted Overlay"),
                [](QObject* parent) -> OverlayService* {
                    return new ScriptedOverlayProvider(
                        QStringLiteral("yggdrasil"), { QStringLiteral("200::1"), QStringLiteral("200::2") }, parent);
                });
            return manager;
        };
        NetworkManager::setServiceFactories(factories);
    }

    void overlayTabFollowsTheSwitchAndTheProvider()
    {
        // Declared before the window so that it is destroyed after it; the window is handed a
        // pointer to it.
        NetworkManager network;
        ThirdPartyToolWindow window(&network, nullptr, nullptr);
        QSignalSpy log(&window, &ThirdPartyToolWindow::logMessageRequested);
        auto* status = child<QLabel>(window, "overlayStatusLabel");
        auto* check = child<QCheckBox>(window, "overlayEnabledCheckBox");
        QCOMPARE(status->text(), QStringLiteral("Overlay disabled"));
        QVERIFY(!check->isChecked());

        // No wait follows, so the switch, the provider's start and the window's update must all
        // happen within this call.
        check->setChecked(true);
        QVERIFY(network.isOverlayEnabled());
        QCOMPARE(log.first().at(0).toString(), QStringLiteral("[Overlay] Enabled"));
        QCOMPARE(status->text(), QStringLiteral("Overlay online"));
        QVERIFY(status->styleSheet().contains("#196f3d"));
        // A spy is a list of argument lists, so this looks for one whole emission at any position;
        // only the "Enabled" line is required to come first.
        QVERIFY(log.contains(QList<QVariant> { QStringLiteral("[Overlay][yggdrasil] Overlay online") }));
        QCOMPARE(child<QLabel>(window, "overlayAddressesLabel")->text(), QStringLiteral("• 200::1\n• 200::2"));

        QTreeWidgetItem* row = child<QTreeWidget>(window, "overlayProviderTree")->topLevelItem(0);
        QCOMPARE(row->text(0), QStringLiteral("Scripted Overlay"));
        QCOMPARE(row->text(1), QStringLiteral("Running"));
        QCOMPARE(row->text(2), QStringLiteral("200::1\n200::2"));
        QCOMPARE(row->toolTip(2), QStringLiteral("200::1, 200::2"));
        QCOMPARE(row->text(3), QStringLiteral("Overlay online"));

        // A change made elsewhere moves the box without asking the network manager again.
        log.clear();
        network.setOverlayEnabled(false);
        QVERIFY(!check->isChecked());
        QCOMPARE(status->text(), QStringLiteral("Overlay disabled"));
        QVERIFY(!log.contains(QList<QVariant> { QStringLiteral("[Overlay] Disabled") }));
        // The row was fetched before the overlay went off, so this also relies on the window
        // updating that item in place instead of rebuilding the tree.
        QCOMPARE(row->text(2), QStringLiteral("None"));
        QCOMPARE(row->toolTip(2), QStringLiteral("No overlay addresses available."));
    }

    void withoutManagersEverythingSaysSo()
    {
        ThirdPartyToolWindow window(nullptr, nullptr, nullptr);
        QCOMPARE(child<QLabel>(window, "overlayAddressesLabel")->text(),
            QStringLiteral("Overlay subsystem unavailable on this platform."));
        QCOMPARE(child<QLabel>(window, "toolStatusLabel")->text(),
            QStringLiteral("Tool automation is unavailable on this platform."));
        QVERIFY(!child<QPushButton>(window, "toolEnsureButton")->isEnabled());
        QVERIFY(!child<QPushButton>(window, "overlayRefreshButton")->isEnabled());
        QSignalSpy log(&window, &ThirdPartyToolWindow::logMessageRequested);
        child<QCheckBox>(window, "overlayEnabledCheckBox")->setChecked(true);
        QVERIFY(log.isEmpty());
    }

    void toolingTabShowsProgressAndRecomputesReadiness()
    {
        ThirdPartyToolManager tools;
        tools.setSystemSearchPaths({ m_system.path() });
        // Done before the window exists, so the window has to read the tool's state when it is
        // built; it cannot have heard the signals.
        tools.ensureToolInstalled(QStringLiteral("yggdrasil"));
        ThirdPartyToolWindow window(nullptr, nullptr, &tools);
        auto* tree = child<QTreeWidget>(window, "toolStatusTree");
        auto* bar = child<QProgressBar>(window, "toolProgressBar");
        QTreeWidgetItem* row = tree->topLevelItem(0);
        QCOMPARE(row->text(1), QStringLiteral("system"));
        QCOMPARE(row->text(2), QStringLiteral("Ready"));
        // Shown at its first size, every column holds its text.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.width() >= 700);
        // The condition leaves out the last column, whose width is not checked.
        for (int column = 0; column + 1 < tree->columnCount(); ++column) {
            QVERIFY2(tree->columnWidth(column) >= tree->fontMetrics().horizontalAdvance(row->text(column)),
                qPrintable(row->text(column)));
        }

        // With 1,048,576 bytes to the MB, 1572864 is 1.5 and 10485760 is 10.0, which makes 15
        // percent.
        Q_EMIT tools.toolDownloadProgress(QStringLiteral("yggdrasil"), 1572864, 10485760);
        QCOMPARE(row->text(2), QStringLiteral("Downloading 1.5 of 10.0 MB"));
        QCOMPARE(row->text(3), QStringLiteral("15 %"));
        // isHidden() reads the widget's own flag, so the result does not depend on which tab is
        // showing.
        QVERIFY(!bar->isHidden());
        QCOMPARE(bar->value(), 15);
        // A total of -1 means the size is unknown: the text shows "?", and both percentage and bar
        // disappear. The 1024 bytes round to 0.0 MB.
        Q_EMIT tools.toolDownloadProgress(QStringLiteral("yggdrasil"), 1024, -1);
        QCOMPARE(row->text(2), QStringLiteral("Downloading 0.0 of ? MB"));
        QCOMPARE(row->text(3), QString());
        QVERIFY(bar->isHidden());

        QSignalSpy log(&window, &ThirdPartyToolWindow::logMessageRequested);
        Q_EMIT tools.toolError(QStringLiteral("yggdrasil"), QStringLiteral("disk full"));
        QCOMPARE(row->text(2), QStringLiteral("Error: disk full"));
        QCOMPARE(log.last().at(0).toString(), QStringLiteral("[Tooling][Yggdrasil Overlay] Error: disk full"));

        // Once the executables are gone, a refresh no longer claims the tool is ready.
        Q_EMIT tools.toolReady(QStringLiteral("yggdrasil"));
        QCOMPARE(row->text(2), QStringLiteral("Ready"));
        // Taking away one of the two executables is enough to lose readiness. The rename back
        // restores the shared directory for any test that runs afterwards.
        QFile::rename(m_system.filePath("yggdrasil"), m_system.filePath("moved"));
        child<QPushButton>(window, "toolRefreshButton")->click();
        QCOMPARE(row->text(2), QStringLiteral("Pending"));
        QFile::rename(m_system.filePath("moved"), m_system.filePath("yggdrasil"));
    }
};

ZIROVA_TEST_GUI_MAIN(TestThirdPartyToolWindow)
#include "tst_thirdpartytoolwindow.moc"
