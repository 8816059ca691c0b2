// The built-in release history: lookups, ranges, change types and the three renderings.
#include "update/changelogmanager.h"
#include "zirovatest.h"

namespace {

AppVersion v(int major, int minor, int patch)
{
    AppVersion version;
    version.major = major;
    version.minor = minor;
    version.patch = patch;
    return version;
}

QStringList titlesOf(const QList<VersionChangelog>& records)
{
    QStringList titles;
    for (const VersionChangelog& record : records) {
        titles.append(record.version.toString() + QLatin1Char(' ') + record.title);
    }
    return titles;
}

} // namespace

class TestChangelog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyBeforeInitialisation()
    {
        ChangelogManager manager;
        QVERIFY(manager.getVersionChangelog(v(0, 1, 0)).title.isEmpty());
        QVERIFY(manager.getChangelogBetween(v(0, 0, 0), v(9, 9, 9)).isEmpty());
        QCOMPARE(manager.generateChangelogText(v(0, 0, 0), v(1, 0, 0)), QStringLiteral("No changes found between versions."));
        QCOMPARE(manager.generateHtmlChangelog(v(0, 0, 0), v(1, 0, 0)),
            QStringLiteral("<p>No changes found between versions.</p>"));
        QCOMPARE(manager.getUpdateSummary(v(0, 0, 0), v(1, 0, 0)), QStringLiteral("No significant changes."));
    }

    void lookups()
    {
        ChangelogManager manager;
        manager.initializeDefaultChangelog();
        manager.initializeDefaultChangelog();
        QCOMPARE(manager.getChangelogBetween(v(0, 0, 0), v(9, 9, 9)).size(), 6);
        const VersionChangelog first = manager.getVersionChangelog(v(0, 1, 0));
        QCOMPARE(first.title, QStringLiteral("Initial Release - Core P2P Text Editor"));
        QCOMPARE(first.changes.size(), 6);
        const VersionChangelog missing = manager.getVersionChangelog(v(0, 0, 1));
        QCOMPARE(missing.version.toString(), QStringLiteral("0.1.0"));
        QVERIFY(missing.title.isEmpty() && missing.changes.isEmpty());
    }

    void ranges_data()
    {
        QTest::addColumn<AppVersion>("from");
        QTest::addColumn<AppVersion>("to");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("lower bound excluded, upper included")
            << v(0, 0, 2) << v(0, 0, 4)
            << QStringList { "0.0.4 Complete P2P File Sharing & Update Distribution",
                   "0.0.3 Major Update System & Streaming Features" };
        QTest::newRow("equal versions keep history order")
            << v(0, 0, 5) << v(0, 1, 6)
            << QStringList { "0.1.0 Initial Release - Core P2P Text Editor",
                   "0.1.0 Persistent Username & User Experience Improvements" };
        QTest::newRow("same bounds") << v(0, 0, 4) << v(0, 0, 4) << QStringList {};
        QTest::newRow("inverted") << v(0, 1, 0) << v(0, 0, 2) << QStringList {};
        QTest::newRow("numeric order") << v(0, 0, 9) << v(0, 0, 10) << QStringList {};
    }

    void ranges()
    {
        QFETCH(AppVersion, from);
        QFETCH(AppVersion, to);
        ChangelogManager manager;
        manager.initializeDefaultChangelog();
        QTEST(titlesOf(manager.getChangelogBetween(from, to)), "titles");
    }

    void changeTypes_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("colour");
        QTest::newRow("feature") << "feature" << "#4CAF50";
        QTest::newRow("improvement") << "improvement" << "#2196F3";
        QTest::newRow("bugfix") << "bugfix" << "#FF9800";
        QTest::newRow("security") << "security" << "#F44336";
        QTest::newRow("breaking") << "breaking" << "#9C27B0";
        QTest::newRow("other case") << "Feature" << "#757575";
        QTest::newRow("empty") << "" << "#757575";
    }

    void changeTypes()
    {
        QFETCH(QString, type);
        QTEST(ChangelogManager::getChangeTypeColor(type), "colour");
    }

    void entryJson()
    {
        const QJsonObject json = ChangelogEntry { "bugfix", "d", QString(), true }.toJson();
        QCOMPARE(json.size(), 4);
        QVERIFY(json.value("details").isString() && json.value("details").toString().isEmpty());
        QVERIFY(json.value("isImportant").isBool() && json.value("isImportant").toBool());
    }

    void introText()
    {
        const QString intro = ChangelogManager::getIntroScreenText();
        QVERIFY(intro.contains(QStringLiteral("Key Features:\n• Real-time collaborative text editing\n• ")));
        QCOMPARE(ChangelogManager::getCurrentVersionFeatures().count(QStringLiteral("\n• ")), 8);
        QCOMPARE(intro.count(QStringLiteral("• ")), 9);
        QVERIFY(intro.endsWith(QStringLiteral("Your text will be shared as you type!")));
    }

    void renderings()
    {
        ChangelogManager manager;
        manager.initializeDefaultChangelog();
        QCOMPARE(manager.generateChangelogText(v(0, 0, 4), v(0, 0, 5)),
            QStringLiteral("Changes from v0.0.4 to v0.0.5:\n\n"
                           "Version 0.0.5 (2025-08-10)\n"
                           "Dynamic Version Display & UX Improvements\n\n"
                           "IMPROVEMENT:\n"
                           "  • Dynamic version display in status bar (important)\n"
                           "  • Enhanced deployment script\n\n"
                           "BUGFIX:\n"
                           "  • Fixed version synchronization issues\n\n"));
        QCOMPARE(manager.generateHtmlChangelog(v(0, 0, 4), v(0, 0, 5)),
            QStringLiteral("<h2>Changes from v0.0.4 to v0.0.5</h2>"
                           "<h3>Version 0.0.5 <small>(2025-08-10)</small></h3>"
                           "<p><strong>Dynamic Version Display & UX Improvements</strong></p>"
                           "<h4 style=\"color: #2196F3;\">IMPROVEMENT</h4><ul>"
                           "<li><strong>Dynamic version display in status bar</strong> (important)<br><small>Status bar now "
                           "shows current version from version.json instead of hardcoded text</small></li>"
                           "<li><strong>Enhanced deployment script</strong><br><small>Automatic version.json copying "
                           "during deployment ensures version consistency</small></li></ul>"
                           "<h4 style=\"color: #FF9800;\">BUGFIX</h4><ul>"
                           "<li><strong>Fixed version synchronization issues</strong><br><small>Resolved "
                           "discrepancies between build and deployment versions</small></li></ul>"));
        // The record without a date, and group order by type rather than entry order.
        const QString undated = manager.generateChangelogText(v(0, 0, 9), v(0, 1, 0));
        QVERIFY(undated.contains(QStringLiteral("Version 0.1.0 ()\n")));
        const QString second = undated.mid(undated.indexOf(QStringLiteral("Persistent Username")));
        QVERIFY(second.indexOf(QStringLiteral("FEATURE:")) < second.indexOf(QStringLiteral("IMPROVEMENT:")));
        QVERIFY(second.indexOf(QStringLiteral("IMPROVEMENT:")) < second.indexOf(QStringLiteral("BUGFIX:")));

        const QString summary = manager.getUpdateSummary(v(0, 0, 2), v(0, 1, 0));
        QVERIFY(summary.startsWith(QStringLiteral("Initial Release - Core P2P Text Editor; Persistent Username")));
        QVERIFY(summary.contains(QStringLiteral("; Major Update System & Streaming Features\n\n")));
        QVERIFY(summary.endsWith(QStringLiteral("Update Summary: 14 new features, 8 improvements, 2 bug fixes")));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestChangelog)
#include "tst_changelog.moc"
