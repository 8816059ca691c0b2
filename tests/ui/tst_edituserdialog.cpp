/*
 * Drives the user edit dialog through its widgets and checks what it reports back: the status
 * line, the OK button, the change summary and the edited identity. Each test loads an identity
 * based on sampleIdentity() first, since changes are counted against what was loaded, and then
 * applies edits. An Edit is a function that takes the dialog and alters one widget found by object
 * name, so a data row can hold a list of edits before any dialog exists.
 */
#include "scriptedprompts.h"
#include "ui/accounts/edituserdialog.h"
#include "ui_edituserdialog.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>

#include <functional>

namespace {

GlobalIdentity sampleIdentity()
{
    GlobalIdentity identity;
    identity.userId = QStringLiteral("a1b2c3d4e5f60718");
    identity.username = QStringLiteral("alice");
    identity.displayName = QStringLiteral("Alice");
    identity.status = QStringLiteral("here");
    identity.publicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    identity.registrationTimestamp = 1700000000000;
    identity.reputationScore = 12;
    identity.communityContributions = 7;
    identity.passwordHash = QStringLiteral("hash");
    identity.isZirovaNetAdmin = true;
    return identity;
}

using Edit = std::function<void(EditUserDialog&)>;

// Both the object name and the widget type must match the form: findChild() gives null otherwise,
// and the helpers here use the result at once.
template<typename Widget> Widget* child(EditUserDialog& dialog, const char* name)
{
    return dialog.findChild<Widget*>(QLatin1String(name));
}

// The edit keeps the name as a bare pointer but the text as a copy, so pass a string literal as
// the name: data rows are built well before their edits run.
Edit setText(const char* name, const QString& text)
{
    return [name, text](EditUserDialog& dialog) { child<QLineEdit>(dialog, name)->setText(text); };
}

Edit setReason(const QString& text)
{
    return [text](EditUserDialog& dialog) { child<QTextEdit>(dialog, "reasonEdit")->setPlainText(text); };
}

Edit check(const char* name, bool checked)
{
    return [name, checked](EditUserDialog& dialog) { child<QCheckBox>(dialog, name)->setChecked(checked); };
}

// A spin box pulls a value outside its range to the nearest limit, so pass one within the range to
// see it arrive unchanged.
Edit setSpin(const char* name, int value)
{
    return [name, value](EditUserDialog& dialog) { child<QSpinBox>(dialog, name)->setValue(value); };
}

bool okEnabled(EditUserDialog& dialog)
{
    return child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok)->isEnabled();
}

QString status(EditUserDialog& dialog)
{
    return child<QLabel>(dialog, "statusLabel")->text();
}

} // namespace

// QTest stores column values by meta type, so addColumn() and QFETCH need this declaration. It
// must stand outside the unnamed namespace because it specialises a Qt template.
Q_DECLARE_METATYPE(Edit)
Q_DECLARE_METATYPE(QList<Edit>)

class TestEditUserDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The first row fits the boxes exactly. The others hold numbers a QSpinBox cannot show, such
    // as 12.75, which has no whole-number form.
    void loadingIsNoChange_data()
    {
        QTest::addColumn<double>("reputation");
        QTest::addColumn<quint64>("contributions");
        QTest::newRow("whole numbers in range") << 12.0 << quint64(7);
        QTest::newRow("fractional reputation") << 12.75 << quint64(7);
        QTest::newRow("reputation beyond the box") << 25000.5 << quint64(7);
        QTest::newRow("contributions beyond the box") << -3.0 << quint64(5000000);
    }

    // Comparing a box directly with the stored number would report a change as soon as 12.75 was
    // loaded. The test therefore demands that an untouched box counts as unchanged and that its
    // stored number is returned at full precision.
    void loadingIsNoChange()
    {
        QFETCH(double, reputation);
        QFETCH(quint64, contributions);
        GlobalIdentity identity = sampleIdentity();
        identity.reputationScore = reputation;
        identity.communityContributions = contributions;
        EditUserDialog dialog;
        dialog.setIdentity(identity);

        QCOMPARE(status(dialog), QStringLiteral("No changes made"));
        QVERIFY(!dialog.hasChanges());
        QVERIFY(!okEnabled(dialog));
        QVERIFY(dialog.getChangesSummary().isEmpty());

        // Saving another change leaves numbers the boxes cannot show exactly as they were.
        setText("statusEdit", QStringLiteral("away"))(dialog);
        setReason(QStringLiteral("typo"))(dialog);
        QCOMPARE(status(dialog), QStringLiteral("Ready to save 1 change"));
        const GlobalIdentity edited = dialog.getIdentity();
        QCOMPARE(edited.reputationScore, reputation);
        QCOMPARE(edited.communityContributions, contributions);
        QCOMPARE(edited.passwordHash, identity.passwordHash);
        QCOMPARE(edited.publicKey, identity.publicKey);
    }

    // Several rows break more than one rule at once, which fixes the order of the messages: a
    // missing username comes first, and a missing ban reason comes before a missing reason for the
    // changes.
    void formVerdicts_data()
    {
        QTest::addColumn<bool>("wasBanned");
        QTest::addColumn<QList<Edit>>("edits");
        QTest::addColumn<QString>("expectedStatus");
        QTest::addColumn<bool>("okEnabled");
        QTest::newRow("change without a reason")
            << false << QList<Edit> { setText("displayNameEdit", "Alice B.") }
            << "Reason for changes is required" << false;
        QTest::newRow("change with a reason")
            << false << QList<Edit> { setText("displayNameEdit", "Alice B."), setReason("asked by the user") }
            << "Ready to save 1 change" << true;
        // Spaces and line breaks alone count as no reason.
        QTest::newRow("blank reason")
            << false << QList<Edit> { setText("displayNameEdit", "A"), setReason("  \n ") }
            << "Reason for changes is required" << false;
        QTest::newRow("username cleared, other problems too")
            << false << QList<Edit> { setText("usernameEdit", "  "), check("isBannedCheckBox", true) }
            << "Username is required" << false;
        QTest::newRow("display name cleared") << false << QList<Edit> { setText("displayNameEdit", "") }
                                              << "Display name is required" << false;
        QTest::newRow("new ban without ban reason")
            << false << QList<Edit> { check("isBannedCheckBox", true) }
            << "Ban reason is required when banning a user" << false;
        // The ban flag and the ban reason count as one change each, hence 2; the reason for the
        // changes is not counted.
        QTest::newRow("new ban with ban reason and reason")
            << false
            << QList<Edit> { check("isBannedCheckBox", true), setText("banReasonEdit", "spam"),
                   setReason("spam") }
            << "Ready to save 2 changes" << true;
        // The loaded identity is banned with an empty ban reason, so this row shows that only a
        // ban set in the dialog demands one.
        QTest::newRow("earlier ban needs no ban reason")
            << true << QList<Edit> { setText("statusEdit", "gone"), setReason("cleanup") }
            << "Ready to save 1 change" << true;
        // Changes are judged by comparing values, not by whether a field was touched.
        QTest::newRow("changed and changed back")
            << false << QList<Edit> { setText("displayNameEdit", "X"), setText("displayNameEdit", "Alice") }
            << "No changes made" << false;
        // The sample is an administrator, so the unchecked box disagrees with the identity and
        // still counts as no change.
        QTest::newRow("administrator box alone")
            << false << QList<Edit> { check("isZirovaNetAdminCheckBox", false) } << "No changes made"
            << false;
    }

    void formVerdicts()
    {
        QFETCH(bool, wasBanned);
        QFETCH(QList<Edit>, edits);
        QFETCH(QString, expectedStatus);
        QFETCH(bool, okEnabled);
        GlobalIdentity identity = sampleIdentity();
        // Set before loading, so that the ban belongs to the starting state and is not itself a
        // change.
        identity.isBanned = wasBanned;
        EditUserDialog dialog;
        dialog.setIdentity(identity);
        for (const Edit& edit : edits) {
            edit(dialog);
        }
        QCOMPARE(status(dialog), expectedStatus);
        // The fetched variable hides the helper of the same name, so the helper is reached through
        // the global scope.
        QCOMPARE(::okEnabled(dialog), okEnabled);
    }

    // No reason for the changes is entered here: the summary and getIdentity() work without one,
    // unlike the OK button.
    void summaryListsEachChange()
    {
        EditUserDialog dialog;
        dialog.setIdentity(sampleIdentity());
        // The outer spaces must be gone from both the summary and the returned identity.
        setText("usernameEdit", QStringLiteral("  alicia  "))(dialog);
        // The summary shows only the beginning of a long hash, followed by dots.
        setText("avatarHashEdit", QString(64, QLatin1Char('f')))(dialog);
        setSpin("reputationSpinBox", 13)(dialog);
        setSpin("contributionsSpinBox", 9)(dialog);
        check("isVerifiedCheckBox", true)(dialog);
        check("isBannedCheckBox", true)(dialog);
        setText("banReasonEdit", QStringLiteral("spam"))(dialog);

        QCOMPARE(dialog.getChangesSummary(),
            QStringLiteral("• Username: 'alice' → 'alicia'\n"
                           "• Avatar Hash: '<none>' → 'ffffffffffffffff...'\n"
                           "• Reputation: 12 → 13\n"
                           "• Contributions: 7 → 9\n"
                           "• Verified: No → Yes\n"
                           "• Banned: No → Yes\n"
                           "• Ban Reason: '<none>' → 'spam'"));
        const GlobalIdentity edited = dialog.getIdentity();
        QCOMPARE(edited.username, QStringLiteral("alicia"));
        QCOMPARE(edited.reputationScore, 13.0);
        // The administrator flag is never edited here.
        QVERIFY(edited.isZirovaNetAdmin);

        // Lifting the ban keeps the reason typed, though the field is disabled.
        check("isBannedCheckBox", false)(dialog);
        QVERIFY(!child<QLineEdit>(dialog, "banReasonEdit")->isEnabled());
        QCOMPARE(dialog.getIdentity().banReason, QStringLiteral("spam"));
    }

    void resetAndPreviewAskFirst()
    {
        // Declared before the dialog, which is given its address, so that it is destroyed after
        // it.
        ScriptedPrompts prompts;
        EditUserDialog dialog;
        dialog.setPrompts(&prompts);
        dialog.setIdentity(sampleIdentity());
        setText("displayNameEdit", QStringLiteral("Changed"))(dialog);

        // A refused reset must leave the typed name in place.
        prompts.answers = { QStringLiteral("no") };
        child<QPushButton>(dialog, "resetButton")->click();
        QCOMPARE(child<QLineEdit>(dialog, "displayNameEdit")->text(), QStringLiteral("Changed"));

        child<QPushButton>(dialog, "previewButton")->click();
        QCOMPARE(prompts.last().title, QStringLiteral("Preview Changes"));
        QCOMPARE(prompts.last().text,
            QStringLiteral("The following changes will be applied:\n\n• Display Name: 'Alice' → 'Changed'"));

        prompts.answers = { QStringLiteral("yes") };
        child<QPushButton>(dialog, "resetButton")->click();
        // Index 2 is the third prompt: the refused reset is 0, the preview is 1 and this accepted
        // reset is 2.
        QCOMPARE(prompts.shown.at(2).text, QStringLiteral("Are you sure you want to reset all changes?"));
        QCOMPARE(child<QLineEdit>(dialog, "displayNameEdit")->text(), QStringLiteral("Alice"));
        QVERIFY(!dialog.hasChanges());

        child<QPushButton>(dialog, "previewButton")->click();
        QCOMPARE(prompts.last().text, QStringLiteral("No changes have been made."));
    }
};

ZIROVA_TEST_GUI_MAIN(TestEditUserDialog)
#include "tst_edituserdialog.moc"
