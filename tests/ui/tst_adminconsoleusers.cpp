// The administration console's window and Users tab under the offscreen platform: the rights
// check at every action (also after rights were revoked while the console is open), the users
// table keyed by user id with peers apart, the search, and ban, unban, edit and delete
// reaching the ledger through the command queue.

#include "adminconsoletestbed.h"
#include "accounttestmachine.h"
#include "identity/permissionmanager.h"
#include "identitytestkit.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "scriptedadminprompts.h"
#include "ui/accounts/edituserdialog.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminuseractions.h"
#include "ui/admin/adminuserstab.h"
#include "ui/admin/zirovanetadminwindow.h"
#include "zirovatest.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>

#include <memory>

namespace {

// Ids of two accounts the ledger already holds when a test starts. The tests below expect them
// under the usernames carol and dave, both unverified and active until a test changes that.
const QString Carol = QStringLiteral("ca40100000000003");
const QString Dave = QStringLiteral("da4e000000000004");

QString founder()
{
    return LedgerTestFixture::fixtureFounderUserId();
}

// The table as text, one line per row, cells joined by " | ", in the order shown.
QStringList rowsOf(const QTableWidget* table, int columns = -1)
{
    // A negative column count means the whole table. Callers pass 5 to compare only id, the two
    // names, type and status, so that the expected text need not spell out the columns after them.
    QStringList rows;
    const int count = columns < 0 ? table->columnCount() : columns;
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < count; ++column) {
            const QTableWidgetItem* item = table->item(row, column);
            // A cell without an item becomes an empty string, so the following cells keep their
            // position in the joined line.
            cells << (item ? item->text() : QString());
        }
        rows << cells.join(QStringLiteral(" | "));
    }
    return rows;
}

// Looks a row up by the exact text of column 0, which holds the user id, and returns -1 when there
// is none. A refill of the table can move rows, so callers ask again instead of keeping the index.
int rowOf(const QTableWidget* table, const QString& firstCell)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == firstCell) {
            return row;
        }
    }
    return -1;
}

// Fills username and display name with the same text, which is why the label expected further down
// reads "alice / alice (a1)". Ban and administrator fields keep their defaults, and a test that
// needs them sets them itself.
GlobalIdentity identity(const QString& id, const QString& name, qint64 registered, qint64 seen)
{
    GlobalIdentity result;
    result.userId = id;
    result.username = name;
    result.displayName = name;
    result.registrationTimestamp = registered;
    result.lastSeen = seen;
    return result;
}

} // namespace

// Each test gets its own loopback network and test bed: Qt Test calls init() and cleanup() around
// every test function, and around every data row of formatUptime(). Most tests then call
// openConsole(), wait for the rows, select a user, load the scripted answers and call an action
// slot directly. They judge the result by the prompts shown and by what the ledger store says.
class TestAdminConsoleUsers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void missingManagersLeaveAShell();
    void formatUptime_data();
    void formatUptime();
    void rowsAreKeyedByUserIdOnly();
    void tableListsLedgerAccountsAndPeersApart();
    void searchFiltersAndHoldsAcrossReloads();
    void banAndUnbanReachTheLedger();
    void blankReasonsAreNoReasons();
    void editAndDeleteReachTheLedger();
    void peerRowsAcceptNoAction();
    void ordinaryUsersAreRefused();
    void rightsRevokedWhileOpenStopTheNextAction();
    void promotionAndContextMenu();

private:
    void openConsole();
    bool selectUser(const QString& userId);
    bool waitForRows(int atLeast);

    // Declared before the bed, because members are destroyed in reverse order and the bed works
    // with a raw pointer to this node.
    std::unique_ptr<LoopbackNode> m_network;
    AdminConsoleTestBed m_bed;
};

void TestAdminConsoleUsers::initTestCase()
{
    AccountTestMachine::prepareProcess();
}

void TestAdminConsoleUsers::init()
{
    // The network has to exist first, since the bed is started with a pointer to it.
    m_network = std::make_unique<LoopbackNode>(QStringLiteral("founder_test"));
    QVERIFY(m_bed.start(m_network.get()));
}

void TestAdminConsoleUsers::cleanup()
{
    // The reverse of init(): the bed stops while the node it points to is still alive, and only
    // then is the node freed.
    m_bed.stop();
    m_network.reset();
}

void TestAdminConsoleUsers::openConsole()
{
    m_bed.openConsole();
}

// The table is filled after the console opens, so this runs the event loop for up to five seconds
// until enough rows are there. It asks for at least that many, not exactly, and reads the
// console's form, so openConsole() must come first.
bool TestAdminConsoleUsers::waitForRows(int atLeast)
{
    QTableWidget* table = m_bed.console->form()->usersTable;
    return QTest::qWaitFor([table, atLeast] { return table->rowCount() >= atLeast; }, 5000);
}

// Returns false when the user has no row, so a caller can retry it while the table is being
// refilled. Qt keeps the current cell and the selection as separate states, and both are set to
// the same row.
bool TestAdminConsoleUsers::selectUser(const QString& userId)
{
    QTableWidget* table = m_bed.console->form()->usersTable;
    const int row = rowOf(table, userId);
    if (row < 0) {
        return false;
    }
    table->setCurrentCell(row, 0);
    table->selectRow(row);
    return true;
}

void TestAdminConsoleUsers::missingManagersLeaveAShell()
{
    // A console of the test's own, not the bed's, because it has to be initialized with one
    // manager left out.
    ZirovaNetAdminWindow console(nullptr, &m_bed.prompts);
    // Only the second argument is null and the others are real, so that one gap alone must keep
    // the console uninitialized.
    console.initialize(&m_bed.machine->manager(), nullptr, m_bed.queue.get(), &m_network->manager(), m_bed.permissions.get());
    QVERIFY(!console.isInitialized());
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Initialization Error"));
    // A refresh on the uninitialized console must do nothing: the table stays empty and the count
    // still shows its initial "Loading..." text.
    console.refreshAllData();
    QCOMPARE(console.form()->usersTable->rowCount(), 0);
    QCOMPARE(console.form()->userCountValue->text(), QStringLiteral("Loading..."));
    // The console's own look: six tabs, the first current, nothing selected so no user action.
    QCOMPARE(console.form()->tabWidget->count(), 6);
    QCOMPARE(console.form()->tabWidget->currentIndex(), 0);
    QVERIFY(!console.form()->banUserButton->isEnabled());
    QCOMPARE(console.windowTitle(), QStringLiteral("ZirovaNet Admin Console"));
}

// Qt Test pairs this with formatUptime() by the _data suffix and runs that test once for each row.
void TestAdminConsoleUsers::formatUptime_data()
{
    QTest::addColumn<qint64>("milliseconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << QStringLiteral("00:00:00");
    // 3600 + 125 seconds is one hour, two minutes and five seconds. The extra 999 ms must be cut
    // off, since rounding would give 01:02:06.
    QTest::newRow("1h2m5s") << qint64((3600 + 125) * 1000 + 999) << QStringLiteral("01:02:05");
    // 360,000,000 ms. Hours run past two digits and do not roll over into days.
    QTest::newRow("100h") << qint64(100) * 3600000 << QStringLiteral("100:00:00");
}

void TestAdminConsoleUsers::formatUptime()
{
    QFETCH(qint64, milliseconds);
    QFETCH(QString, text);
    QCOMPARE(ZirovaNetAdminWindow::formatUptime(milliseconds), text);
}

void TestAdminConsoleUsers::rowsAreKeyedByUserIdOnly()
{
    QList<GlobalIdentity> list;
    AdminUsersTab::appendCanonicalIdentity(list, identity(QStringLiteral("a1"), QStringLiteral("alice"), 5000, 100));
    // Another account with the same name in another case stays a row of its own.
    AdminUsersTab::appendCanonicalIdentity(list, identity(QStringLiteral("b2"), QStringLiteral(" Alice "), 3000, 50));
    // A second record for a1 with no username, an earlier registration (2000 against 5000) and a
    // later sighting (200 against 100). Merging it must keep the name alice, lower the
    // registration to 2000, raise the last sighting to 200 and take over the ban with its reason.
    GlobalIdentity later = identity(QStringLiteral("a1"), QString(), 2000, 200);
    later.isBanned = true;
    later.banReason = QStringLiteral("spam");
    later.isZirovaNetAdmin = true;
    AdminUsersTab::appendCanonicalIdentity(list, later);
    // This record is older than the merged one (seen at 150, against 200), so neither its name nor
    // its ban state may win. Its registration time of 0 counts as unknown and must not replace
    // 2000 as the earliest.
    GlobalIdentity older = identity(QStringLiteral("a1"), QStringLiteral("ignored"), 0, 150);
    AdminUsersTab::appendCanonicalIdentity(list, older);

    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].userId, QStringLiteral("a1"));
    QCOMPARE(list[0].username, QStringLiteral("alice"));
    QCOMPARE(list[0].registrationTimestamp, qint64(2000)); // the earliest positive time
    QCOMPARE(list[0].lastSeen, qint64(200));
    QVERIFY(list[0].isZirovaNetAdmin);
    QVERIFY(list[0].isBanned); // the most recently seen record decides
    QCOMPARE(list[0].banReason, QStringLiteral("spam"));
    QCOMPARE(list[1].userId, QStringLiteral("b2"));

    // The label has three cases: an empty id gives the fallback text, an id not in the list is
    // shown as it is, and a known id gives both names followed by the id.
    QCOMPARE(AdminUsersTab::adminUserLabel(QString(), list, QStringLiteral("System")), QStringLiteral("System"));
    QCOMPARE(AdminUsersTab::adminUserLabel(QStringLiteral("zz"), list, QStringLiteral("System")), QStringLiteral("zz"));
    QCOMPARE(AdminUsersTab::adminUserLabel(QStringLiteral("a1"), list, QString()), QStringLiteral("alice / alice (a1)"));
}

void TestAdminConsoleUsers::tableListsLedgerAccountsAndPeersApart()
{
    LoopbackNode bob(QStringLiteral("bob")); // connected, but no identity on this ledger
    bob.dial(*m_network);
    QVERIFY(m_network->waitForPeer(bob.userId(), true));
    // A peer under a name the ledger lists already (an older record of that account, another
    // link): the account's row speaks for it, no second row.
    LoopbackNode carolElsewhere(QStringLiteral("erin"));
    // The name differs from the ledger's carol in case only, and the peer's user id is a different
    // one. The row is therefore suppressed by a name match that ignores case, not by the id.
    carolElsewhere.manager().setUsername(QStringLiteral("Carol"));
    carolElsewhere.dial(*m_network);
    QVERIFY(m_network->waitForPeer(carolElsewhere.userId(), false));
    openConsole();
    // Four rows are expected: the founder, Carol, Dave and the peer bob.
    QVERIFY(waitForRows(4));
    QTableWidget* table = m_bed.console->form()->usersTable;
    const QStringList rows = rowsOf(table, 5);
    QVERIFY2(rows.contains(QStringLiteral("%1 | carol | carol | Unverified | Active").arg(Carol)), qPrintable(rows.join('\n')));
    QVERIFY(rows.contains(QStringLiteral("%1 | dave | dave | Unverified | Active").arg(Dave)));
    const int founderRow = rowOf(table, founder());
    QVERIFY(founderRow >= 0);
    QCOMPARE(table->item(founderRow, 3)->text(), QStringLiteral("Admin"));
    const int bobRow = rowOf(table, bob.userId());
    QVERIFY(bobRow >= 0);
    QCOMPARE(table->item(bobRow, 3)->text(), QStringLiteral("Peer (no ledger identity)"));
    // The item in column 0 carries a flag that tells ledger accounts from mere peers. Here it must
    // be false for bob, whose row has no identity behind it.
    QVERIFY(!table->item(bobRow, 0)->data(AdminUsersTab::HasIdentityRole).toBool());
    QCOMPARE(rowOf(table, carolElsewhere.userId()), -1);
    // The genesis block's system identity names the network, not a user: it has no row.
    QVERIFY2(rowsOf(table).size() == 4, qPrintable(rowsOf(table).join('\n')));
    for (const QString& row : rowsOf(table)) {
        QVERIFY2(!row.contains(QStringLiteral("GENESIS_SYSTEM")), qPrintable(row));
    }
    // The table has four rows but the count is 3, because a peer without a ledger identity is not
    // counted as a user.
    QCOMPARE(m_bed.console->form()->userCountValue->text(), QStringLiteral("3"));
    QCOMPARE(m_bed.console->form()->adminCountValue->text(), QStringLiteral("1"));

    // A selection enables the actions; none disables them again.
    QVERIFY(selectUser(Carol));
    QVERIFY(m_bed.console->form()->banUserButton->isEnabled());
    table->clearSelection();
    QVERIFY(!m_bed.console->form()->banUserButton->isEnabled());
}

void TestAdminConsoleUsers::searchFiltersAndHoldsAcrossReloads()
{
    openConsole();
    QVERIFY(waitForRows(3));
    QTableWidget* table = m_bed.console->form()->usersTable;
    // Surrounding spaces and upper case must not matter: "  CAROL " has to find carol.
    m_bed.console->form()->userSearchEdit->setText(QStringLiteral("  CAROL "));
    m_bed.console->usersTab().onSearchUsers();
    // The filter hides rows and leaves them in the table, so the visible ids are gathered by
    // asking each row whether it is hidden. The lambda reads the table anew at every call.
    const auto visible = [table] {
        QStringList ids;
        for (int row = 0; row < table->rowCount(); ++row) {
            if (!table->isRowHidden(row)) {
                ids << table->item(row, 0)->text();
            }
        }
        return ids;
    };
    QCOMPARE(visible(), QStringList { Carol });
    // The fixed "Actions" column matches nothing.
    m_bed.console->form()->userSearchEdit->setText(QStringLiteral("tions"));
    m_bed.console->usersTab().onSearchUsers();
    QVERIFY(visible().isEmpty());
    // A reload keeps the filter the field still shows.
    m_bed.console->form()->userSearchEdit->setText(QStringLiteral("dave"));
    m_bed.console->usersTab().onSearchUsers();
    m_bed.console->refreshAllData();
    // Without this pause the comparison could pass on the old rows, before the reload had a chance
    // to refill the table and lose the filter.
    QTest::qWait(200);
    QCOMPARE(visible(), QStringList { Dave });
    // Unlike refreshAllData(), this refresh also empties the search field, so every row has to
    // come back into view.
    m_bed.console->usersTab().onRefreshUsers();
    QTRY_COMPARE(visible().size(), table->rowCount());
    QVERIFY(m_bed.console->form()->userSearchEdit->text().isEmpty());
}

void TestAdminConsoleUsers::banAndUnbanReachTheLedger()
{
    openConsole();
    QVERIFY(waitForRows(3));
    QVERIFY(selectUser(Carol));
    // The prompts take these answers in order: first the reason, then the confirmation.
    m_bed.prompts.answers = { QStringLiteral("spamming the pages"), QStringLiteral("yes") };
    m_bed.console->userActions().onBanUser();
    // The slot can return before the queued command has finished, so the test waits for the
    // prompt. By the time "Success" is shown the ledger must already hold the ban, which is why
    // the store is checked without another wait.
    QTRY_VERIFY(m_bed.prompts.showedTitle(QStringLiteral("Success")));
    QVERIFY(m_bed.machine->store()->isUserBanned(Carol));
    QCOMPARE(m_bed.prompts.last().text, QStringLiteral("User %1 has been banned.\nReason: spamming the pages").arg(Carol));
    // The table is reloaded separately from the prompt, so its new status text gets a wait of its
    // own.
    QTRY_VERIFY2(rowsOf(m_bed.console->form()->usersTable, 5).contains(QStringLiteral("%1 | carol | carol | Unverified | Banned (spamming the pages)").arg(Carol)),
        qPrintable(rowsOf(m_bed.console->form()->usersTable, 5).join('\n')));

    // A second ban stops before any prompt.
    m_bed.prompts.shown.clear();
    QVERIFY(selectUser(Carol));
    m_bed.console->userActions().onBanUser();
    QTRY_VERIFY(!m_bed.prompts.shown.isEmpty());
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Already Banned"));

    // Unban: a cancelled reason still unbans, with an empty reason.
    m_bed.prompts.shown.clear();
    m_bed.prompts.answers = { QString(), QStringLiteral("yes") };
    QVERIFY(selectUser(Carol));
    m_bed.console->userActions().onUnbanUser();
    QTRY_VERIFY(m_bed.prompts.showedTitle(QStringLiteral("Success")));
    QVERIFY(!m_bed.machine->store()->isUserBanned(Carol));

    // Unbanning a user who is not banned.
    m_bed.prompts.shown.clear();
    QVERIFY(selectUser(Dave));
    m_bed.console->userActions().onUnbanUser();
    QTRY_VERIFY(!m_bed.prompts.shown.isEmpty());
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Not Banned"));
}

void TestAdminConsoleUsers::blankReasonsAreNoReasons()
{
    openConsole();
    QVERIFY(waitForRows(3));
    QVERIFY(selectUser(Carol));
    // Three spaces count as an empty reason. A ban insists on a reason and answers with
    // "Required", while an unban goes ahead without one, as banAndUnbanReachTheLedger() shows.
    m_bed.prompts.answers = { QStringLiteral("   "), QStringLiteral("yes") };
    m_bed.console->userActions().onBanUser();
    QTRY_VERIFY(m_bed.prompts.showedTitle(QStringLiteral("Required")));
    // Gives a wrongly queued ban time to reach the ledger, so that the next check would notice it.
    QTest::qWait(100);
    QVERIFY(!m_bed.machine->store()->isUserBanned(Carol));
    // If a prompt titled "Ban User" was shown, there must be exactly two prompts in all,
    // "Required" being one of them. Going on to the confirmation would have made it three.
    QVERIFY(!m_bed.prompts.titles().contains(QStringLiteral("Ban User")) || m_bed.prompts.shown.size() == 2);
}

void TestAdminConsoleUsers::editAndDeleteReachTheLedger()
{
    openConsole();
    QVERIFY(waitForRows(3));

    // Edit: the dialog's display name and reason, as the administrator types them.
    m_bed.console->userActions().runEditDialog = [](EditUserDialog& dialog) {
        auto* display = dialog.findChild<QLineEdit*>(QStringLiteral("displayNameEdit"));
        auto* reason = dialog.findChild<QTextEdit*>(QStringLiteral("reasonEdit"));
        // The fields are found by object name. If one is missing the dialog counts as rejected,
        // and the test fails at the wait for a result instead of on a null pointer.
        if (!display || !reason) {
            return int(QDialog::Rejected);
        }
        display->setText(QStringLiteral("Carol the Careful"));
        reason->setPlainText(QStringLiteral("asked for a new name"));
        return int(QDialog::Accepted);
    };
    QVERIFY(selectUser(Carol));
    m_bed.console->userActions().onEditUser();
    // Waiting for either title ends the wait as soon as the update fails, and the next line then
    // reports the text of the last prompt instead of a bare timeout.
    QTRY_VERIFY(m_bed.prompts.showedTitle(QStringLiteral("Success")) || m_bed.prompts.showedTitle(QStringLiteral("Update Failed")));
    QVERIFY2(m_bed.prompts.showedTitle(QStringLiteral("Success")), qPrintable(m_bed.prompts.last().text));
    QCOMPARE(m_bed.machine->store()->getIdentity(Carol).displayName, QStringLiteral("Carol the Careful"));

    // Delete: the typed name must match exactly.
    m_bed.prompts.shown.clear();
    // The third answer is the typed name. "Dave" differs from the username dave only in its
    // capital letter, and that alone must cancel the deletion.
    m_bed.prompts.answers = { QStringLiteral("left the network"), QStringLiteral("yes"), QStringLiteral("Dave") };
    QVERIFY(selectUser(Dave));
    m_bed.console->userActions().onDeleteUser();
    QTRY_VERIFY(m_bed.prompts.showedTitle(QStringLiteral("Cancelled")));
    // The store returns an identity with an empty user id for an account it does not have, so a
    // non-empty id means Dave is still there. The check after the real deletion relies on the same
    // rule.
    QVERIFY(!m_bed.machine->store()->getIdentity(Dave).userId.isEmpty());

    m_bed.prompts.shown.clear();
    m_bed.prompts.answers = { QStringLiteral("left the network"), QStringLiteral("yes"), QStringLiteral("dave") };
    QVERIFY(selectUser(Dave));
    m_bed.console->userActions().onDeleteUser();
    QTRY_VERIFY(m_bed.prompts.showedTitle(QStringLiteral("Success")) || m_bed.prompts.showedTitle(QStringLiteral("Deletion Failed")));
    QVERIFY2(m_bed.prompts.showedTitle(QStringLiteral("Success")), qPrintable(m_bed.prompts.last().text));
    QVERIFY(m_bed.machine->store()->getIdentity(Dave).userId.isEmpty());
}

void TestAdminConsoleUsers::peerRowsAcceptNoAction()
{
    LoopbackNode bob(QStringLiteral("bob"));
    bob.dial(*m_network);
    QVERIFY(m_network->waitForPeer(bob.userId(), true));
    openConsole();
    QVERIFY(waitForRows(4));
    QVERIFY(selectUser(bob.userId()));
    // Answers are supplied although none should be used: a ban that wrongly went on would consume
    // them, and the size check below would show it.
    m_bed.prompts.answers = { QStringLiteral("reason"), QStringLiteral("yes") };
    m_bed.console->userActions().onBanUser();
    // Compared without waiting, so the refusal has to come from within the call itself.
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("No Ledger Identity"));
    QCOMPARE(m_bed.prompts.answers.size(), 2); // nothing was asked
}

void TestAdminConsoleUsers::ordinaryUsersAreRefused()
{
    // The account is switched before the console opens. Dave is in the ledger but holds no
    // administrator right.
    QVERIFY(m_bed.machine->node().signIn(Dave, QStringLiteral("dave")));
    openConsole();
    QVERIFY(waitForRows(3));
    QVERIFY(selectUser(Carol));
    // The selected user is valid and the answers are complete, so nothing but the rights check can
    // stop this ban.
    m_bed.prompts.answers = { QStringLiteral("reason"), QStringLiteral("yes") };
    m_bed.console->userActions().onBanUser();
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Access Denied"));
    // As the ledger is reached through a queue, an unbanned Carol proves something only after a
    // command has had time to run.
    QTest::qWait(100);
    QVERIFY(!m_bed.machine->store()->isUserBanned(Carol));
}

void TestAdminConsoleUsers::rightsRevokedWhileOpenStopTheNextAction()
{
    // Granted before Carol signs in, so her console opens while she holds the right. The
    // successful ban below is the control case for the later refusal.
    QVERIFY(m_bed.permissions->grantZirovaNetAdmin(founder(), Carol, QStringLiteral("trusted helper")));
    QVERIFY(m_bed.machine->node().signIn(Carol, QStringLiteral("carol")));
    openConsole();
    QVERIFY(waitForRows(3));

    // While Carol is an administrator her ban goes through.
    QVERIFY(selectUser(Dave));
    m_bed.prompts.answers = { QStringLiteral("first offence"), QStringLiteral("yes") };
    m_bed.console->userActions().onBanUser();
    QTRY_VERIFY(m_bed.prompts.showedTitle(QStringLiteral("Success")));
    QVERIFY(m_bed.machine->store()->isUserBanned(Dave));

    // The founder revokes her right on the ledger; her console is still open.
    QVERIFY(m_bed.machine->node().signInAsFounder());
    QVERIFY(m_bed.permissions->revokeZirovaNetAdmin(founder(), Carol, QStringLiteral("stepped down")));
    QVERIFY(m_bed.machine->node().signIn(Carol, QStringLiteral("carol")));
    m_bed.prompts.shown.clear();
    m_bed.prompts.answers = { QString(), QStringLiteral("yes") };
    // Retried, because the row can be absent for a moment while the table is refilled.
    QTRY_VERIFY(selectUser(Dave));
    m_bed.console->userActions().onUnbanUser();
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Access Denied"));
    QTest::qWait(100);
    // Dave must still be banned: this is the ban Carol placed while she had the right, and the
    // refused unban may not have touched it.
    QVERIFY(m_bed.machine->store()->isUserBanned(Dave));
}

void TestAdminConsoleUsers::promotionAndContextMenu()
{
    openConsole();
    QVERIFY(waitForRows(3));
    QVERIFY(selectUser(Carol));
    m_bed.prompts.answers = { QStringLiteral("runs the help desk"), QStringLiteral("yes") };
    // The result is compared right after the call, so unlike the ban this action has to finish
    // before the slot returns.
    m_bed.console->userActions().onPromoteUser();
    QCOMPARE(m_bed.prompts.last().text, QStringLiteral("User carol has been promoted to ZirovaNet Admin."));
    QVERIFY(m_bed.machine->manager().verifyAdminPrivileges(Carol));

    // Her context menu now offers the validator registration; Dave's does not.
    QStringList entries;
    // Records the menu's entries instead of opening it, since a real popup would wait for a click.
    // Separators become "-", and clearing first means the list holds only the latest menu.
    m_bed.console->userActions().execMenu = [&entries](QMenu& menu, const QPoint&) {
        entries.clear();
        for (QAction* action : menu.actions()) {
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
        }
    };
    // The menu test needs the reloaded table, so this waits until Carol's type reads "Admin". Her
    // row is looked up again on each try, and the check for a valid row comes first so that item()
    // is not dereferenced for a row that is gone.
    QTRY_VERIFY(rowOf(m_bed.console->form()->usersTable, Carol) >= 0
        && m_bed.console->form()->usersTable->item(rowOf(m_bed.console->form()->usersTable, Carol), 3)->text()
            == QStringLiteral("Admin"));
    QTableWidget* table = m_bed.console->form()->usersTable;
    // visualItemRect() gives viewport coordinates, the same frame as the empty-area point used
    // further down.
    const QPoint carolCell = table->visualItemRect(table->item(rowOf(table, Carol), 0)).center();
    m_bed.console->userActions().onUsersTableContextMenu(carolCell);
    QTRY_VERIFY(!entries.isEmpty());
    QCOMPARE(entries.last(), QStringLiteral("Promote to Validator"));
    entries.clear();
    const QPoint daveCell = table->visualItemRect(table->item(rowOf(table, Dave), 0)).center();
    m_bed.console->userActions().onUsersTableContextMenu(daveCell);
    QTRY_VERIFY(!entries.isEmpty());
    // Comparing the whole list checks the order as well and shows that Dave, who was not promoted,
    // gets no validator entry.
    QCOMPARE(entries, (QStringList { QStringLiteral("Generate Password Reset Token"), QStringLiteral("-"),
                          QStringLiteral("Edit User"), QStringLiteral("View Details") }));
    // A right click below the last row opens nothing.
    entries.clear();
    // Two pixels above the bottom edge of the viewport, which lies below the last row as long as
    // the few rows do not fill the table.
    m_bed.console->userActions().onUsersTableContextMenu(QPoint(5, table->viewport()->height() - 2));
    QTest::qWait(100);
    QVERIFY(entries.isEmpty());

    // Demoting oneself is refused before any prompt.
    m_bed.prompts.shown.clear();
    QVERIFY(selectUser(founder()));
    m_bed.console->userActions().onDemoteUser();
    QCOMPARE(m_bed.prompts.last().title, QStringLiteral("Cannot Demote"));
}

// The test class with Q_OBJECT is defined in this source file and not in a header, so its
// generated moc code has to be included at the end, after the class.
ZIROVA_TEST_GUI_MAIN(TestAdminConsoleUsers)
#include "tst_adminconsoleusers.moc"
