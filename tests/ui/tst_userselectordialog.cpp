/*
 * Drives the user picker against one ledger prepared once for the whole run: four registered
 * accounts, one of them banned, with the founder signed in as the local user. The dialog tests
 * build their own dialogs and look inside them through child widgets found by object name, reading
 * the visible rows as text and sending real mouse events to a row chosen by user id. Presence is
 * tested twice, as a plain function of an identity and a connection flag, and through connections
 * opened and closed on an in-memory bus. The bus and the ledger are shared, so a test that
 * connects someone has to disconnect them again. The last test swaps the shared node for a manager
 * without a ledger.
 */
#include "fixtureaccounts.h"
#include "identitytestkit.h"
#include "identitytestnode.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "ui/community/userselectordialog.h"
#include "zirovatest.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// Registration, clicks and expected lists all go through this mapping, so an id built here equals
// the one stored with a row.
QString id(const char* account)
{
    return ZirovaTest::fixtureUserId(QLatin1String(account));
}

} // namespace

// The user picker over a real ledger's identities: who is offered, how picks add up in each
// mode, the delayed filter, and the presence that only a proven connection shows.
class TestUserSelectorDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before the first test and cleanupTestCase after the last, so the tests
    // share a single node.
    void initTestCase();
    void cleanupTestCase();

    void offersOnlyOtherActiveUsers();
    void multipleModeTogglesPicks();
    void singleModeKeepsOnePick();
    void filterWaitsForTheLastKeystroke();
    // Qt Test pairs this with the slot of the same name without the suffix and runs that slot once
    // for each row added here.
    void statusFollowsProvenPresence_data();
    void statusFollowsProvenPresence();
    void onlineOnlyWhileConnected();
    void emptyLedgerShowsThePlaceholder();

private:
    QStringList shownRows(UserSelectorDialog& dialog) const;
    void click(UserSelectorDialog& dialog, const QString& userId, bool doubleClick = false) const;

    // The node is built from the ledgers and the bus, so it is declared last. Members are
    // destroyed in reverse order, which takes the node down first even if cleanupTestCase has not
    // run.
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    std::unique_ptr<IdentityTestNode> m_node;
};

void TestUserSelectorDialog::initTestCase()
{
    // Comes before any ledger is made: the ban below is issued in this founder's name, and the
    // founder is later signed in as the local user.
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_bus = std::make_unique<InMemoryLedgerBus>();
    m_node = std::make_unique<IdentityTestNode>(*m_ledgers, QStringLiteral("node"), m_bus->addNode("node"));
    QVERIFY(m_node->isReady());
    // Registrations get the successive values 1 to 4, alice first and dave last. The ban is given
    // 9, so it comes after the registration it applies to.
    int minute = 1;
    for (const char* account : { "alice", "bob", "carol", "dave" }) {
        QVERIFY(m_node->store()->storeTransaction(
            IdentityTestKit::trustedRegistration(id(account), account, account, minute++),
            BlockchainStorage::Trusted));
    }
    // The founder bans dave network-wide.
    QVERIFY(m_node->store()->storeTransaction(
        IdentityTestKit::trusted(ZirovaBlockchain::GlobalBan, LedgerTestFixture::fixtureFounderUserId(),
            id("dave"), { { "reason", "spam" }, { "adminId", LedgerTestFixture::fixtureFounderUserId() } },
            9),
        BlockchainStorage::Trusted));
    // Confirms that the ban reached dave's record, so his absence from the picker later can be put
    // down to it.
    QVERIFY(m_node->store()->getIdentity(id("dave")).isBanned);
    QVERIFY(m_node->signInAsFounder());
}

void TestUserSelectorDialog::cleanupTestCase()
{
    // Released in the reverse order of construction, as the node uses the other two.
    m_node.reset();
    m_bus.reset();
    m_ledgers.reset();
}

QStringList TestUserSelectorDialog::shownRows(UserSelectorDialog& dialog) const
{
    auto* list = dialog.findChild<QListWidget*>("usersList");
    QStringList rows;
    for (int row = 0; row < list->count(); ++row) {
        // Hidden rows are left out, so the result is what a user sees whether the dialog filters
        // by hiding rows or by removing them.
        if (!list->item(row)->isHidden()) {
            rows.append(list->item(row)->text());
        }
    }
    return rows;
}

// Finds the row by the user id kept under Qt::UserRole, not by its text, which also carries the
// changing status. The tests that click show the dialog and wait for it to be exposed first, so
// the row has a real position. The events go to the viewport because visualItemRect gives viewport
// coordinates.
void TestUserSelectorDialog::click(UserSelectorDialog& dialog, const QString& userId, bool doubleClick) const
{
    auto* list = dialog.findChild<QListWidget*>("usersList");
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        if (item->data(Qt::UserRole).toString() == userId) {
            const QPoint centre = list->visualItemRect(item).center();
            if (doubleClick) {
                // A double-click counts on the row its first press went to.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
                QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
            } else {
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
            }
            return;
        }
    }
    // QFAIL records the failure and returns from this helper alone; the calling test carries on to
    // its own next check.
    QFAIL(qPrintable(QStringLiteral("no row for %1").arg(userId)));
}

void TestUserSelectorDialog::offersOnlyOtherActiveUsers()
{
    UserSelectorDialog dialog(&m_node->manager(), UserSelectorDialog::MultipleUsers);
    dialog.setDialogInfo("Invite Members", "Choose users to invite.");
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Invite Members"));
    QCOMPARE(
        dialog.findChild<QLabel*>("descriptionLabel")->text(), QStringLiteral("Choose users to invite."));
    // Neither the signed-in founder nor banned dave nor the network's own genesis record,
    // which the ledger keeps as an identity; never seen: offline.
    QCOMPARE(shownRows(dialog), QStringList({ "alice (Offline)", "bob (Offline)", "carol (Offline)" }));
    // The dialog is already filled, so the exclusion has to take effect on the existing list:
    // three rows become two.
    dialog.setExcludedUsers({ id("carol") });
    QCOMPARE(shownRows(dialog), QStringList({ "alice (Offline)", "bob (Offline)" }));
    QCOMPARE(dialog.findChild<QPushButton*>("selectButton")->text(), QStringLiteral("Select Users"));
}

void TestUserSelectorDialog::multipleModeTogglesPicks()
{
    UserSelectorDialog dialog(&m_node->manager(), UserSelectorDialog::MultipleUsers);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* count = dialog.findChild<QLabel*>("selectionCountLabel");
    auto* select = dialog.findChild<QPushButton*>("selectButton");
    // With nothing picked there is nothing to confirm, so the button starts disabled and has to
    // return to that state at the end.
    QVERIFY(!select->isEnabled());
    click(dialog, id("bob"));
    QCOMPARE(count->text(), QStringLiteral("1 user selected"));
    QVERIFY(select->isEnabled());
    click(dialog, id("alice"));
    QCOMPARE(count->text(), QStringLiteral("2 users selected"));
    // A second click on bob takes him out again, so the count goes from 2 back to 1.
    click(dialog, id("bob"));
    QCOMPARE(count->text(), QStringLiteral("1 user selected"));
    click(dialog, id("carol"));
    // Bob is gone, and ids and names come back in matching order: alice, then carol.
    QCOMPARE(dialog.getSelectedUserIds(), QStringList({ id("alice"), id("carol") }));
    QCOMPARE(dialog.getSelectedUsernames(), QStringList({ "alice", "carol" }));
    click(dialog, id("alice"));
    click(dialog, id("carol"));
    QCOMPARE(count->text(), QStringLiteral("No users selected"));
    QVERIFY(!select->isEnabled());
}

void TestUserSelectorDialog::singleModeKeepsOnePick()
{
    UserSelectorDialog dialog(&m_node->manager(), UserSelectorDialog::SingleUser);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.findChild<QPushButton*>("selectButton")->text(), QStringLiteral("Select User"));
    click(dialog, id("alice"));
    // In this mode the new pick replaces the old one, so alice drops out without being clicked
    // again.
    click(dialog, id("bob"));
    QCOMPARE(dialog.getSelectedUserIds(), QStringList({ id("bob") }));
    // The double-click both moves the pick from bob to carol and accepts the dialog.
    click(dialog, id("carol"), true);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.getSelectedUserIds(), QStringList({ id("carol") }));
}

void TestUserSelectorDialog::filterWaitsForTheLastKeystroke()
{
    UserSelectorDialog dialog(&m_node->manager(), UserSelectorDialog::MultipleUsers);
    auto* search = dialog.findChild<QLineEdit*>("searchEdit");
    search->setText("A");
    // Half the delay passes, so the filter for "A" is still pending when "AL" arrives. If the
    // second keystroke did not restart the wait, the filter would run about half a delay after it
    // and the elapsed check below would fail.
    QTest::qWait(UserSelectorDialog::SearchDelayMs / 2); // the next keystroke within the delay
    QElapsedTimer sinceLastKeystroke;
    // Started just before the text changes, so the measured time cannot be shorter than the
    // dialog's own wait.
    sinceLastKeystroke.start();
    search->setText("AL");
    // All three users are listed until the filter runs, so this cannot match too early. "AL" also
    // shows that case is ignored, since it finds "alice".
    QTRY_COMPARE_WITH_TIMEOUT(shownRows(dialog), QStringList({ "alice (Offline)" }), 30000);
    // However busy the machine, not before the delay has passed since the last keystroke (a
    // coarse timer may fire up to a twentieth early).
    QVERIFY2(sinceLastKeystroke.elapsed() >= UserSelectorDialog::SearchDelayMs * 19 / 20,
        qPrintable(QString::number(sinceLastKeystroke.elapsed())));
    // The status text is searched too.
    search->setText("offline");
    // Going from one row to three shows that a new filter brings back rows the previous one
    // removed.
    QTRY_COMPARE_WITH_TIMEOUT(shownRows(dialog).size(), 3, 30000);
}

void TestUserSelectorDialog::statusFollowsProvenPresence_data()
{
    QTest::addColumn<qint64>("lastSeen");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("expected");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Any node that hears of a user marks the user as seen: a recent time is no presence.
    QTest::newRow("seen 10 s ago, not connected") << now - 10 << false << QString() << "Offline";
    // Read as seconds this time lies far in the future, so a rule based on age would see a
    // negative age and could take the user for present.
    QTest::newRow("seen in milliseconds, not connected") << (now - 10) * 1000 << false << QString() << "Offline";
    QTest::newRow("never seen, not connected") << qint64(0) << false << QString() << "Offline";
    // Last seen two hours ago (7200 s), yet online: the connection decides, not the age.
    QTest::newRow("connected") << now - 7200 << true << QString() << "Online";
    QTest::newRow("connected, never seen") << qint64(0) << true << QString() << "Online";
    QTest::newRow("own status text") << now << false << "Busy"
                                     << "Busy";
}

void TestUserSelectorDialog::statusFollowsProvenPresence()
{
    QFETCH(qint64, lastSeen);
    QFETCH(bool, connected);
    QFETCH(QString, status);
    QFETCH(QString, expected);
    GlobalIdentity identity;
    identity.lastSeen = lastSeen;
    identity.status = status;
    // The function is static and takes the connection as an argument, so this needs neither a
    // dialog nor a ledger.
    QCOMPARE(UserSelectorDialog::determineUserStatus(identity, connected), expected);
}

// Registered a moment ago (so just seen), only the user whose node is connected is online.
void TestUserSelectorDialog::onlineOnlyWhileConnected()
{
    // The bus node is named after bob's user id, which is what links the connection to his row.
    m_bus->addNode(id("bob"));
    m_bus->connectNodes(QStringLiteral("node"), id("bob"));
    // Lets the bus finish the connection before the dialog reads who is present.
    QVERIFY(m_bus->waitUntilIdle());
    UserSelectorDialog dialog(&m_node->manager(), UserSelectorDialog::MultipleUsers);
    const QStringList rows = shownRows(dialog);
    QVERIFY2(rows.contains(QStringLiteral("bob (Online)")), qPrintable(rows.join(QLatin1Char(','))));
    QVERIFY2(rows.contains(QStringLiteral("alice (Offline)")), qPrintable(rows.join(QLatin1Char(','))));
    m_bus->disconnectNodes(QStringLiteral("node"), id("bob"));
    QVERIFY(m_bus->waitUntilIdle());
    // A second dialog is opened because the check concerns what a picker shows when it is built.
    // Bob is left disconnected, as the test found him.
    UserSelectorDialog later(&m_node->manager(), UserSelectorDialog::MultipleUsers);
    QVERIFY(shownRows(later).contains(QStringLiteral("bob (Offline)")));
}

void TestUserSelectorDialog::emptyLedgerShowsThePlaceholder()
{
    GlobalIdentityManager withoutLedger;
    UserSelectorDialog dialog(&withoutLedger, UserSelectorDialog::SingleUser);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(shownRows(dialog), QStringList({ "No users found in the network yet" }));
    // The placeholder is a row with "info" where others hold a user id, so the helper can find and
    // double-click it like a user.
    click(dialog, "info", true);
    // Rejected is also the result of a dialog that has not finished, so the visibility check is
    // what proves that the double-click did not close it.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.getSelectedUserIds().isEmpty());
}

QTEST_MAIN(TestUserSelectorDialog)
#include "tst_userselectordialog.moc"
