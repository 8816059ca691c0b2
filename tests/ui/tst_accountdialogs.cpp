// The account dialogs as the start-up flow sees them: however the sign-in or registration
// dialog is closed, the flow hears exactly one outcome, so a closed dialog never leaves the
// node running with nothing on screen.

#include "accounttestmachine.h"
#include "ui/main/accountdialogs.h"
#include "zirovatest.h"

#include <QDialog>
#include <QPushButton>

#include <memory>

namespace {

// Tallies what a dialog's callbacks report. Cancelling is counted apart from the rest, so a row
// can demand one kind of outcome and the absence of the other.
struct Heard
{
    int cancelled = 0;
    int other = 0; // completed, succeeded or asked for an account
};

// Shows the dialog, then closes it the way a user would. The strings must match those in the data
// rows: an unknown one leaves the dialog open, which the caller's visibility check catches.
void closeAs(QDialog* dialog, const QString& how)
{
    dialog->show();
    if (how == QLatin1String("cancel button")) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    } else if (how == QLatin1String("escape")) {
        QTest::keyClick(dialog, Qt::Key_Escape);
    } else if (how == QLatin1String("close box")) {
        dialog->close();
    } else if (how == QLatin1String("sign in instead")) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("signInButton")), Qt::LeftButton);
    } else if (how == QLatin1String("create account")) {
        QTest::mouseClick(
            dialog->findChild<QPushButton*>(QStringLiteral("createAccountButton")), Qt::LeftButton);
    }
}

} // namespace

// Each data row creates one dialog whose callbacks count into a Heard, closes it through closeAs
// and compares the counts with the row's expectation.
class TestAccountDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { AccountTestMachine::prepareProcess(); }

    void init()
    {
        // Qt Test runs this before every data row, so each dialog starts on a new machine; a
        // failure here keeps the row's test from running.
        m_machine = std::make_unique<AccountTestMachine>();
        QVERIFY(m_machine->isReady());
    }

    // By now the test function has returned and its dialog is destroyed, so the manager and store
    // handed to that dialog outlive it.
    void cleanup() { m_machine.reset(); }

    void everyWayOfClosingIsOneOutcome_data()
    {
        QTest::addColumn<bool>("login");
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("cancels");
        QTest::addColumn<int>("others");
        for (const char* how : { "cancel button", "escape", "close box" }) {
            QTest::addRow("login, %s", how) << true << QString::fromLatin1(how) << 1 << 0;
            QTest::addRow("registration, %s", how) << false << QString::fromLatin1(how) << 1 << 0;
        }
        QTest::newRow("login, create account") << true << QStringLiteral("create account") << 0 << 1;
        // Someone with an account already leaves the first-start registration for the sign-in.
        QTest::newRow("registration, sign in instead")
            << false << QStringLiteral("sign in instead") << 0 << 1;
    }

    void everyWayOfClosingIsOneOutcome()
    {
        QFETCH(bool, login);
        QFETCH(QString, how);
        QFETCH(int, cancels);
        QFETCH(int, others);

        StandardAccountDialogs dialogs;
        // Declared before the dialog because the callbacks hold a reference to it: locals are
        // destroyed in reverse order, so the dialog goes first.
        Heard heard;
        std::unique_ptr<QDialog> dialog;
        if (login) {
            AccountDialogs::LoginOutcome outcome;
            outcome.succeeded = [&heard] { ++heard.other; };
            outcome.cancelled = [&heard] { ++heard.cancelled; };
            outcome.createAccountRequested = [&heard] { ++heard.other; };
            dialog.reset(dialogs.createLoginDialog(&m_machine->manager(), m_machine->store(), nullptr, outcome));
        } else {
            AccountDialogs::RegistrationOutcome outcome;
            outcome.completed = [&heard](const QString&, const QString&) { ++heard.other; };
            outcome.cancelled = [&heard] { ++heard.cancelled; };
            outcome.signInRequested = [&heard] { ++heard.other; };
            dialog.reset(
                dialogs.createRegistrationDialog(&m_machine->manager(), m_machine->store(), nullptr, outcome));
        }
        QVERIFY(dialog);

        // Twice: the flow shows the same dialog again after a sign-out.
        for (int round = 1; round <= 2; ++round) {
            // The unique_ptr owns the dialog through both rounds, so closing may only hide it; one
            // that deleted itself would leave the second round a dangling pointer.
            closeAs(dialog.get(), how);
            QVERIFY(!dialog->isVisible());
            // The counts are not reset between rounds. With one cancel expected, they must read 1
            // and then 2: a dialog that reports twice fails the first round, one that falls silent
            // after its first closing fails the second.
            QCOMPARE(heard.cancelled, cancels * round);
            QCOMPARE(heard.other, others * round);
        }
    }

private:
    std::unique_ptr<AccountTestMachine> m_machine;
};

ZIROVA_TEST_GUI_MAIN(TestAccountDialogs)
#include "tst_accountdialogs.moc"
