// The boxes the window launcher shows instead of a window whose services are missing, or
// before anybody has signed in, and that no half-made window is left behind.
#include "community/communitymanager.h"
#include "community/governancemanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ui/main/mainservices.h"
#include "ui/main/windowlauncher.h"

#include "scriptedprompts.h"
#include "zirovatest.h"

#include <QWidget>

class TestWindowLauncher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusals_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        const QString starting = QStringLiteral("The voting system is still initializing. Please try again shortly.");
        QTest::newRow("votes without governance") << "votes" << QStringList { "identity", "community" }
                                                  << "information" << "Voting Is Starting" << starting;
        QTest::newRow("votes without identities") << "votes" << QStringList { "governance", "community" }
                                                  << "information" << "Voting Is Starting" << starting;
        QTest::newRow("votes without communities") << "votes" << QStringList { "governance", "identity" }
                                                   << "information" << "Voting Is Starting" << starting;
        // The votes rows above each leave out one of three services. Here all three are present,
        // so the box can only come from the missing sign-in: nothing in refusals() signs anybody
        // in.
        QTest::newRow("votes before signing in")
            << "votes" << QStringList { "governance", "identity", "community" } << "information"
            << "Sign In Required" << "Sign in before opening Votes.";
        // These three rows each leave out one of the services community, permission and identity,
        // and the text has to name the one left out. Unlike the votes rows they expect a critical
        // box, not an information box.
        QTest::newRow("communities without communities")
            << "communities" << QStringList { "permission", "identity" } << "critical" << "System Error"
            << "Community system is not initialized. Please restart the application.";
        QTest::newRow("communities without permissions")
            << "communities" << QStringList { "community", "identity" } << "critical" << "System Error"
            << "Permission system is not initialized. Please restart the application.";
        QTest::newRow("communities without identities")
            << "communities" << QStringList { "community", "permission" } << "critical" << "System Error"
            << "Identity system is not initialized. Please restart the application.";
    }

    // Checks one refusal from three sides: open() returns false, one box with the row's exact
    // words is recorded, and the launcher has no window under the key afterwards.
    void refusals()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, present);
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);

        GovernanceManager governance;
        GlobalIdentityManager identities;
        CommunityManager communities;
        PermissionManager permissions;
        MainServices services;
        // The four managers exist in every row; one the row does not list is withheld by passing
        // null. No votes row lists permission, so permissionManager is null in all of them and
        // must not change the box expected.
        services.governanceManager = present.contains("governance") ? &governance : nullptr;
        services.identityManager = present.contains("identity") ? &identities : nullptr;
        services.communityManager = present.contains("community") ? &communities : nullptr;
        services.permissionManager = present.contains("permission") ? &permissions : nullptr;
        // The managers, the main window and the prompts are declared before the launcher that is
        // given them, so they are destroyed after it.
        QWidget mainWindow;
        ScriptedPrompts prompts;
        WindowLauncher launcher(services, &mainWindow, &prompts);

        QVERIFY(!launcher.open(key));
        // Comes before the calls to last(), which need a recorded box. A count of 2 would mean the
        // launcher went on to another check after its first refusal.
        QCOMPARE(prompts.shown.size(), 1);
        QCOMPARE(prompts.last().kind, kind);
        QCOMPARE(prompts.last().title, title);
        QCOMPARE(prompts.last().text, text);
        QVERIFY(!launcher.window(key));
    }
};

// The test class is declared in a .cpp file, so the moc output has to be included after it;
// without that include its meta-object would be missing at link time.
ZIROVA_TEST_GUI_MAIN(TestWindowLauncher)
#include "tst_windowlauncher.moc"
