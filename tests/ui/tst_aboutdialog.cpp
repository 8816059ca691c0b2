// The About dialog: running version, the network's rules shown literally, palette colours.
#include "community/governancepolicy.h"
#include "ui/update/aboutdialog.h"
#include "update/changelogmanager.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextBrowser>

// Builds the dialog with and without its optional collaborators and reads the result back through
// the object names of its child widgets, so renaming a label or the notes view breaks these tests.
// The helpers rulesHtml and hoverColour are also called directly on the class. Each test makes its
// own dialogs, so no state passes from one to the next.
class TestAboutDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void versionAndRules()
    {
        AboutDialog bare(nullptr, nullptr);
        QCOMPARE(bare.findChild<QLabel*>("versionLabel")->text(), QStringLiteral("Version 0.0.0"));
        // Without governance the built-in founding rules are the mission, line by line.
        const QString description = bare.findChild<QLabel*>("descriptionLabel")->text();
        // Searches for the output of rulesHtml itself, so this checks that the whole rules text is
        // in the description; rulesAreShownLiterally pins down the escaping.
        QVERIFY(description.contains(AboutDialog::rulesHtml(ZirovaGovernance::Policy::initialGlobalRules())));
        QVERIFY(description.contains(QLatin1String("<br>")));
        QVERIFY(bare.findChild<QLabel*>("footerLabel")->text().contains(QString::fromLatin1(qVersion())));
        QVERIFY(!(bare.windowFlags() & Qt::WindowContextHelpButtonHint));

        QTemporaryDir directory;
        VersionManager versions(directory.path(), nullptr);
        AboutDialog withVersion(&versions, nullptr);
        QCOMPARE(withVersion.findChild<QLabel*>("versionLabel")->text(),
            QStringLiteral("Version ") + VersionManager::compiledVersion().toString());
    }

    // The release notes: every version of the changelog up to the running one, newest first;
    // none without a changelog.
    void releaseNotesFromTheChangelog()
    {
        AboutDialog bare(nullptr, nullptr);
        QVERIFY(!bare.findChild<QTextBrowser*>("releaseNotesView"));

        QTemporaryDir directory;
        VersionManager versions(directory.path(), nullptr);
        ChangelogManager changelog;
        changelog.initializeDefaultChangelog();
        AboutDialog dialog(&versions, nullptr, &changelog, nullptr);
        auto* notes = dialog.findChild<QTextBrowser*>("releaseNotesView");
        // findChild gives null when there is no such view, and QVERIFY then leaves the test before
        // the pointer is used.
        QVERIFY(notes);
        const QString text = notes->toPlainText();
        QVERIFY2(text.contains(QStringLiteral("Initial Release - Core P2P Text Editor")),
            qPrintable(text.left(200)));
        QVERIFY(text.contains(QStringLiteral("Complete P2P File Sharing & Update Distribution")));
        QVERIFY(
            text.indexOf(QStringLiteral("Version 0.0.5")) < text.indexOf(QStringLiteral("Version 0.0.4")));
        QVERIFY(!text.contains(QStringLiteral("No changes found between versions.")));
    }

    void rulesAreShownLiterally()
    {
        // Escaping has to come before the newline becomes a tag; in the other order the tag would
        // be shown as text.
        QCOMPARE(AboutDialog::rulesHtml(QStringLiteral("a < b & c > d\nnext")),
            QStringLiteral("a &lt; b &amp; c &gt; d<br>next"));
    }

    void textUsesThePalette()
    {
        AboutDialog dialog(nullptr, nullptr);
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            QVERIFY2(!label->styleSheet().contains(QLatin1String("#ffffff")), qPrintable(label->text().left(40)));
            // This also matches "background-color:", so a label may not fix its background here
            // either.
            QVERIFY(!label->styleSheet().contains(QLatin1String("color:")));
        }
    }

    void hoverColours_data()
    {
        QTest::addColumn<QString>("colour");
        QTest::newRow("website") << "#1f618d";
        QTest::newRow("donate") << "#c0392b";
    }

    void hoverColours()
    {
        QFETCH(QString, colour);
        const QColor plain(colour);
        const QColor hover(AboutDialog::hoverColour(colour));
        QVERIFY(qAbs(hover.hue() - plain.hue()) <= 2);
        // The brightness is divided by 1.15 in whole numbers: #1f618d has value 141, and 14100 /
        // 115 gives 122, so 121 to 123 pass. The slack here and in the hue allows for rounding to
        // whole channel values.
        QVERIFY(qAbs(hover.value() - plain.value() * 100 / 115) <= 1);
    }
};

ZIROVA_TEST_GUI_MAIN(TestAboutDialog)
#include "tst_aboutdialog.moc"
