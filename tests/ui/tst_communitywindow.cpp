/*
 * Drives the community window and its edit dialog as a user would, finding widgets by object name,
 * clicking or filling them, then checking the widgets, the recorded prompts and the community
 * manager's state. Each test starts from a fresh node signed in as founder_test, and signs in as
 * another account before opening a new window to see it with that account's rights. Communities
 * and memberships a test only needs as background are mostly made straight through the manager,
 * not the window. Answers to modal questions have to be ready before the click that raises them: a
 * queued timer for the user selector, m_prompts.answers for the rest.
 */
#include "community/communitypagesync.h"
#include "communitytestnode.h"
#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledgertestfixture.h"
#include "content/contentmanager.h"
#include "scriptedprompts.h"
#include "ui/community/communitypageswindow.h"
#include "ui/community/communitywindow.h"
#include "ui/community/editcommunitydialog.h"
#include "ui/community/userselectordialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <memory>

namespace {

// The manager's calls take user ids while signIn() takes account names, so tests write one name
// and pass it through here wherever an id is needed.
QString id(const QString& account)
{
    return CommunityTestNode::userId(account);
}

// Returns the row texts in sorted order, so a comparison checks which entries are shown and not
// the order the window gives them.
QStringList listed(QListWidget* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) {
        texts.append(list->item(row)->text());
    }
    // The sort is case-sensitive by character code, so expected lists must follow it: "[" (0x5B)
    // comes after "Q" (0x51), which puts "[ARCHIVED] Old" behind "Quiet".
    texts.sort();
    return texts;
}

// Makes the first row with exactly this text current, which lets the window react as it does to a
// user's choice. An archived community therefore has to be asked for with its "[ARCHIVED] "
// prefix.
void select(QListWidget* list, const QString& text)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->text() == text) {
            list->setCurrentRow(row);
            return;
        }
    }
    // QFAIL records the failure and by default returns from this helper only; the calling test
    // goes on with the old selection. It also needs a function returning void.
    QFAIL(qPrintable(QStringLiteral("no entry %1").arg(text)));
}

// Picks users in the next modal user selector, then confirms it.
void pickInNextSelector(const QStringList& userIds)
{
    // Has to be called before the click that opens the selector. The zero timer waits for an event
    // loop, and the next one to run is the modal selector's own, inside that click. The ids are
    // captured by value because this function has returned by then.
    QTimer::singleShot(0, [userIds] {
        auto* selector = qobject_cast<UserSelectorDialog*>(QApplication::activeModalWidget());
        QVERIFY(selector);
        auto* list = selector->findChild<QListWidget*>("usersList");
        for (int row = 0; row < list->count(); ++row) {
            // Rows are matched by the user id kept in Qt::UserRole, not by the text shown. An id
            // with no row is passed over without a failure here.
            if (userIds.contains(list->item(row)->data(Qt::UserRole).toString())) {
                // visualItemRect() gives viewport coordinates, so the click goes to the viewport
                // and not to the list itself. With two ids the second click must add to the first,
                // as the invitation test expects both users to be invited.
                const QPoint centre = list->visualItemRect(list->item(row)).center();
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
            }
        }
        // Confirming ends the modal selector, so the click that opened it can carry on with the
        // chosen users before it returns to the test.
        selector->findChild<QPushButton*>("selectButton")->click();
    });
}

} // namespace

// The communities window and the community edit dialog over a real community manager: what
// each user sees and may press, invitations by user id, and the dialog's rules.
class TestCommunityWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls these three by name: initTestCase once at the start, init before and cleanup
    // after each test. The other private slots run as tests.
    void initTestCase();
    void init();
    void cleanup();

    void listShowsWhatTheManagerGivesArchivedToAdministrators();
    void buttonsFollowRightsAndSelection();
    void invitationsGoByUserId();
    void joiningIsAnsweredAndPeopleAreNamed();
    void memberCountIsTheListsCount();
    void editDialogRules();
    void followedShareCodeOpensThePage();
    void aCreatedPageHoldsOnlyItsName();

private:
    std::unique_ptr<CommunityWindow> openWindow();
    QString create(const QString& name, CommunityType type);
    // Searches the whole widget tree below the window and returns null if the name or the type
    // does not match. The names used here must therefore stay equal to the object names set in the
    // window and the dialog.
    template<typename T> T* child(QWidget* window, const char* name)
    {
        return window->findChild<T*>(QLatin1String(name));
    }

    // The node is built on the ledgers and the bus, so both must outlive it. Declaring it after
    // them gives that order on destruction too.
    std::unique_ptr<LedgerTestFixture> m_ledgers;
    std::unique_ptr<InMemoryLedgerBus> m_bus;
    std::unique_ptr<CommunityTestNode> m_node;
    // Windows and dialogs hold a pointer to this object, so it is a member that outlives the ones
    // each test creates. Tests put replies in answers and read back what was asked or told with
    // last() and titles().
    ScriptedPrompts m_prompts;
};

// Runs once before the first init(), so the founder and the key store are settled before any node
// is built.
void TestCommunityWindow::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
    IdentityTestNode::useFileKeyStore();
}

// Gives each test its own ledgers, bus and node, so no community or membership carries over.
// Counts such as "Loaded 1 community" depend on that.
void TestCommunityWindow::init()
{
    m_ledgers = std::make_unique<LedgerTestFixture>();
    m_bus = std::make_unique<InMemoryLedgerBus>();
    m_node = std::make_unique<CommunityTestNode>(*m_ledgers, "node", m_bus->addNode("node"));
    QVERIFY(m_node->isReady());
    // Tests begin as founder_test because create() names that user as creator and ordinary
    // accounts may not create communities.
    QVERIFY(m_node->signIn("founder_test"));
    // Drops answers left unused and prompts recorded by the previous test, which last() or
    // titles() would otherwise still report.
    m_prompts = ScriptedPrompts();
}

// Takes things down in the reverse of the order in init(): the node first, while the ledgers and
// bus it was given still exist.
void TestCommunityWindow::cleanup()
{
    m_node.reset();
    m_bus.reset();
    m_ledgers.reset();
}

// Opens a window for whoever is signed in now; call it after signIn(), as the tests open a new one
// for each user. No content manager is passed, so the page tests build their window themselves.
std::unique_ptr<CommunityWindow> TestCommunityWindow::openWindow()
{
    auto window = std::make_unique<CommunityWindow>(
        &m_node->communities(), &m_node->permissions(), &m_node->identity().manager(), nullptr, nullptr);
    window->setPrompts(&m_prompts);
    // isVisible() is false for any child of a window that has not been shown, so without this the
    // visibility checks for buttons and groups would mean nothing.
    window->show();
    return window;
}

// Creates a community owned by founder_test, who has to be signed in, and returns its id, or an
// empty string if the manager refused. The flag passed as false lets people join a public
// community at once; tests that need approval call createCommunity() themselves with true there.
QString TestCommunityWindow::create(const QString& name, CommunityType type)
{
    QString created;
    // The callback writes to a local by reference, so the manager has to answer before
    // createCommunity() returns; a later answer would be lost and would write to a variable that
    // is gone.
    m_node->communities().createCommunity(name, "", type, id("founder_test"), "", false,
        type == CommunityType::Public, [&created](bool ok, const QString& communityId, const QString&) {
            created = ok ? communityId : QString();
        });
    return created;
}

// Sets up one community of each type and an archived one, then compares the list and the
// administration buttons for founder_test and for bob.
void TestCommunityWindow::listShowsWhatTheManagerGivesArchivedToAdministrators()
{
    const QString garden = create("Garden", CommunityType::Public);
    const QString quiet = create("Quiet", CommunityType::Private);
    QVERIFY(!create("Notice", CommunityType::ReadOnly).isEmpty());
    const QString old = create("Old", CommunityType::Public);
    CommunityManager& communities = m_node->communities();
    // run() hands the lambda a completion callback and returns a pair whose first member tells
    // whether the operation succeeded.
    QVERIFY(m_node->run([&](auto done) { communities.archiveCommunity(old, id("founder_test"), "", done); })
                .first);
    QVERIFY(
        m_node->run([&](auto done) { communities.inviteMember(quiet, id("bob"), id("founder_test"), done); })
            .first);
    QVERIFY(m_node
                ->run([&](auto done) {
                    communities.approveMembership(quiet, id("bob"), id("founder_test"), done);
                })
                .first);

    std::unique_ptr<CommunityWindow> window = openWindow();
    auto* list = child<QListWidget>(window.get(), "communityList");
    // founder_test sees all four, with the archived one marked by a prefix in its row text.
    QCOMPARE(listed(list), QStringList({ "Garden", "Notice", "Quiet", "[ARCHIVED] Old" }));
    QVERIFY(child<QPushButton>(window.get(), "deleteCommunityButton")->isVisible());
    select(list, "[ARCHIVED] Old");
    QVERIFY(child<QLabel>(window.get(), "descriptionLabel")->text().startsWith("ARCHIVED"));
    QVERIFY(child<QPushButton>(window.get(), "unarchiveCommunityButton")->isVisible());
    QVERIFY(!child<QPushButton>(window.get(), "archiveCommunityButton")->isVisible());

    // bob: the public community, and the private one he was approved into; no administration.
    QVERIFY(m_node->signIn("bob"));
    window = openWindow();
    list = child<QListWidget>(window.get(), "communityList");
    // Two of the four are missing for bob: Notice, a read-only community he has not joined, and
    // Old, which is archived.
    QCOMPARE(listed(list), QStringList({ "Garden", "Quiet" }));
    for (const char* button :
        { "deleteCommunityButton", "archiveCommunityButton", "unarchiveCommunityButton" }) {
        QVERIFY2(!child<QPushButton>(window.get(), button)->isVisible(), button);
    }
    // Creating is checked as disabled, while the delete and archive buttons above are checked as
    // not visible; the two are different rules.
    QVERIFY(!child<QPushButton>(window.get(), "createCommunityButton")->isEnabled());
    select(list, "Garden");
    QVERIFY(child<QPushButton>(window.get(), "joinCommunityButton")->isEnabled());
    QVERIFY(!child<QPushButton>(window.get(), "leaveCommunityButton")->isEnabled());
    QVERIFY(!garden.isEmpty());
}

// Uses three people with different standing in one community, the creator, a member and a banned
// member, and checks that the buttons change with the row selected and with who is signed in.
void TestCommunityWindow::buttonsFollowRightsAndSelection()
{
    const QString garden = create("Garden", CommunityType::Public);
    CommunityManager& communities = m_node->communities();
    for (const char* account : { "alice", "bob" }) {
        // Each account signs in before asking for its own membership. Garden needs no approval, so
        // both are members straight away.
        QVERIFY(m_node->signIn(account));
        QVERIFY(
            m_node->run([&](auto done) { communities.requestMembership(garden, id(account), done); }).first);
    }
    QVERIFY(m_node->signIn("founder_test"));
    QVERIFY(m_node
                ->run([&](auto done) {
                    communities.banFromCommunity(garden, id("bob"), id("founder_test"), "", done);
                })
                .first);

    std::unique_ptr<CommunityWindow> window = openWindow();
    select(child<QListWidget>(window.get(), "communityList"), "Garden");
    auto* members = child<QTreeWidget>(window.get(), "membersTable");
    // founder_test, alice and bob make three: a banned person keeps a row, which is what allows
    // the unban button to be used on him.
    QCOMPARE(members->topLevelItemCount(), 3);
    // Column 0 holds the shown name. A name that is not found leaves the selection as it was,
    // without a failure.
    const auto selectMember = [members](const QString& name) {
        for (int row = 0; row < members->topLevelItemCount(); ++row) {
            if (members->topLevelItem(row)->text(0) == name) {
                members->setCurrentItem(members->topLevelItem(row));
            }
        }
    };
    auto* promote = child<QPushButton>(window.get(), "promoteButton");
    auto* unban = child<QPushButton>(window.get(), "unbanButton");
    selectMember("alice");
    QVERIFY(promote->isEnabled());
    QVERIFY(!unban->isEnabled());
    // A reload (the window's timer, a rebuild, Refresh) keeps the member the user chose.
    child<QPushButton>(window.get(), "refreshCommunitiesButton")->click();
    // A reload may replace the items, so the check asks the table for its current item afresh and
    // retries, instead of keeping a pointer from before the click.
    QTRY_VERIFY(members->currentItem() && members->currentItem()->text(0) == QLatin1String("alice"));
    QVERIFY(promote->isEnabled());
    selectMember("bob");
    QVERIFY(!promote->isEnabled());
    QVERIFY(unban->isEnabled());
    QCOMPARE(members->currentItem()->text(3), QStringLiteral("Banned"));
    // Nobody is waiting for approval here, so the group is shown because the user may moderate and
    // not because there are requests.
    QVERIFY(child<QWidget>(window.get(), "pendingGroup")->isVisible());

    // Promoting through the window: confirmed, done, and alice now moderates.
    selectMember("alice");
    // The answer has to be in place first, because the confirmation is asked and answered inside
    // click().
    m_prompts.answers = { "yes" };
    promote->click();
    QVERIFY(communities.isModeratorOf(id("alice"), garden));

    // alice, a moderator but not the creator, may edit and moderate; she sees the requests.
    QVERIFY(m_node->signIn("alice"));
    window = openWindow();
    select(child<QListWidget>(window.get(), "communityList"), "Garden");
    QVERIFY(child<QPushButton>(window.get(), "editCommunityButton")->isEnabled());
    QVERIFY(child<QPushButton>(window.get(), "inviteButton")->isEnabled());
    QVERIFY(child<QWidget>(window.get(), "pendingGroup")->isVisible());
    QCOMPARE(child<QLabel>(window.get(), "roleLabel")->text(), QStringLiteral("Your role: Moderator"));
    // carol, not a member: nothing to moderate, no pending group.
    QVERIFY(m_node->signIn("carol"));
    window = openWindow();
    select(child<QListWidget>(window.get(), "communityList"), "Garden");
    QVERIFY(!child<QPushButton>(window.get(), "editCommunityButton")->isEnabled());
    QVERIFY(!child<QPushButton>(window.get(), "inviteButton")->isEnabled());
    QVERIFY(!child<QWidget>(window.get(), "pendingGroup")->isVisible());
}

// Invites two users through the modal selector, then one of them again, and checks the manager's
// entries and the prompt.
void TestCommunityWindow::invitationsGoByUserId()
{
    const QString quiet = create("Quiet", CommunityType::Private);
    std::unique_ptr<CommunityWindow> window = openWindow();
    select(child<QListWidget>(window.get(), "communityList"), "Quiet");
    pickInNextSelector({ id("carol"), id("dave") });
    child<QPushButton>(window.get(), "inviteButton")->click();
    // Read after the click, as it has to contain the new invitations.
    const CommunityState state = m_node->communities().state();
    QCOMPARE(state.entryOf(quiet, id("carol"))->status, MembershipStatus::Invited);
    QCOMPARE(state.entryOf(quiet, id("dave"))->status, MembershipStatus::Invited);
    // The fresh node holds only Quiet, so the count is 1 and the word is singular. The label is
    // back to the normal load message after the invitations.
    QCOMPARE(child<QLabel>(window.get(), "statusLabel")->text(), QStringLiteral("Loaded 1 community"));
    // Inviting them again is refused by the manager, and each refusal is shown.
    pickInNextSelector({ id("carol") });
    child<QPushButton>(window.get(), "inviteButton")->click();
    QCOMPARE(m_prompts.last().title, QStringLiteral("Invite Failed"));
    QVERIFY(m_prompts.last().text.contains("already been invited"));
}

// A join is answered (joined at once, or Pending until a moderator decides), and wherever the
// window or its dialog names a person it shows the name, with the id only in a tooltip.
void TestCommunityWindow::joiningIsAnsweredAndPeopleAreNamed()
{
    // Quiet is public, but a moderator approves each member.
    QString quiet;
    // create() is not used because it passes false for the first of the two flags; true makes a
    // join request wait for a moderator.
    m_node->communities().createCommunity("Quiet", "", CommunityType::Public, id("founder_test"), "", true, true,
        [&quiet](bool ok, const QString& communityId, const QString&) { quiet = ok ? communityId : QString(); });
    QVERIFY(!quiet.isEmpty());
    QVERIFY(!create("Garden", CommunityType::Public).isEmpty());
    QVERIFY(m_node->signIn("bob"));
    std::unique_ptr<CommunityWindow> window = openWindow();
    auto* list = child<QListWidget>(window.get(), "communityList");
    auto* join = child<QPushButton>(window.get(), "joinCommunityButton");
    auto* role = child<QLabel>(window.get(), "roleLabel");
    select(list, "Garden");
    join->click();
    QCOMPARE(m_prompts.last().title, QStringLiteral("Joined"));
    QCOMPARE(m_prompts.last().text, QStringLiteral("You are now a member of \"Garden\"."));
    select(list, "Quiet");
    QCOMPARE(role->text(), QStringLiteral("Your role: Not a Member"));
    join->click();
    QCOMPARE(m_prompts.last().title, QStringLiteral("Join Request Sent"));
    QVERIFY(m_prompts.last().text.contains(QStringLiteral("Pending")));
    // Selects Quiet again after the join, so the role label being checked belongs to it. The label
    // may follow a little later, hence the retrying comparison below.
    select(list, "Quiet");
    QTRY_COMPARE(role->text(), QStringLiteral("Your role: Pending"));
    QVERIFY(!join->isEnabled());
    // The next window, too, knows the request is waiting.
    window = openWindow();
    select(child<QListWidget>(window.get(), "communityList"), "Quiet");
    QCOMPARE(child<QLabel>(window.get(), "roleLabel")->text(), QStringLiteral("Your role: Pending"));

    // The moderator sees the request by name, and is asked about a person by name.
    QVERIFY(m_node->signIn("founder_test"));
    window = openWindow();
    select(child<QListWidget>(window.get(), "communityList"), "Quiet");
    auto* pending = child<QTreeWidget>(window.get(), "pendingTable");
    QCOMPARE(pending->topLevelItemCount(), 1);
    QCOMPARE(pending->topLevelItem(0)->text(0), QStringLiteral("bob"));
    // The row shows the name only; the id that identifies bob has to stay reachable in the
    // tooltip.
    QVERIFY(pending->topLevelItem(0)->toolTip(0).contains(id("bob")));
    select(child<QListWidget>(window.get(), "communityList"), "Garden");
    auto* members = child<QTreeWidget>(window.get(), "membersTable");
    for (int row = 0; row < members->topLevelItemCount(); ++row) {
        if (members->topLevelItem(row)->text(0) == QLatin1String("bob")) {
            members->setCurrentItem(members->topLevelItem(row));
        }
    }
    // Answering "no" leaves bob an ordinary member; only the wording of the question matters here.
    m_prompts.answers = { "no" };
    child<QPushButton>(window.get(), "promoteButton")->click();
    QCOMPARE(m_prompts.last().text, QStringLiteral("Promote 'bob' to moderator?"));

    EditCommunityDialog dialog(&m_node->communities(), &m_node->permissions(), &m_node->identity().manager());
    dialog.setCommunity(m_node->communities().state().communities.value(quiet));
    auto* createdBy = child<QLabel>(&dialog, "createdByLabel");
    const std::optional<GlobalIdentity> founder = m_node->identity().manager().resolveUserIdentity(id("founder_test"));
    QVERIFY(founder);
    // The expected text follows the naming rule: the display name if there is one, otherwise the
    // user name.
    QCOMPARE(createdBy->text(), founder->displayName.isEmpty() ? founder->username : founder->displayName);
    QVERIFY(createdBy->text() != id("founder_test"));
    QVERIFY(createdBy->toolTip().contains(id("founder_test")));
}

// A member approved while the window is open (here, or by a moderator elsewhere) is counted
// beside the rows that list the members.
void TestCommunityWindow::memberCountIsTheListsCount()
{
    // This community requires approval, so bob's join leaves a pending request that can be
    // approved while the founder's window is open.
    QString quiet;
    m_node->communities().createCommunity("Quiet", "", CommunityType::Public, id("founder_test"), "", true,
        true, [&quiet](bool ok, const QString& communityId, const QString&) {
            quiet = ok ? communityId : QString();
        });
    QVERIFY(!quiet.isEmpty());
    QVERIFY(m_node->signIn("bob"));
    std::unique_ptr<CommunityWindow> window = openWindow();
    select(child<QListWidget>(window.get(), "communityList"), "Quiet");
    child<QPushButton>(window.get(), "joinCommunityButton")->click();

    QVERIFY(m_node->signIn("founder_test"));
    window = openWindow();
    select(child<QListWidget>(window.get(), "communityList"), "Quiet");
    auto* members = child<QTreeWidget>(window.get(), "membersTable");
    auto* count = child<QLabel>(window.get(), "membersLabel");
    // Only the founder counts as a member: bob's request is in the pending table and must not
    // raise the number.
    QCOMPARE(members->topLevelItemCount(), 1);
    QCOMPARE(count->text(), QStringLiteral("Members: 1"));
    QCOMPARE(child<QTreeWidget>(window.get(), "pendingTable")->topLevelItemCount(), 1);
    // The approval reaches the window as a change of membership (as from another node).
    CommunityManager& communities = m_node->communities();
    // Goes to the manager directly and presses nothing in the window, so the table can only change
    // if the window hears of the new membership itself.
    QVERIFY(m_node
                ->run([&](auto done) {
                    communities.approveMembership(quiet, id("bob"), id("founder_test"), done);
                })
                .first);
    QTRY_COMPARE(members->topLevelItemCount(), 2);
    // Checked without waiting: once the second row is there, the label must already say 2, so rows
    // and count have to be updated together.
    QCOMPARE(count->text(), QStringLiteral("Members: 2"));
}

// Takes the dialog through creating, editing and appointing moderators. The steps build on each
// other: the community created here is the one alice edits and the one bob is appointed in.
void TestCommunityWindow::editDialogRules()
{
    // A non-administrator may not create: "Save" stays disabled whatever the name.
    QVERIFY(m_node->signIn("alice"));
    {
        EditCommunityDialog dialog(
            &m_node->communities(), &m_node->permissions(), &m_node->identity().manager());
        // A name is filled in so that an empty field cannot be the reason why the button is
        // disabled.
        child<QLineEdit>(&dialog, "nameEdit")->setText("Mine");
        QVERIFY(!child<QPushButton>(&dialog, "saveButton")->isEnabled());
        QCOMPARE(child<QPushButton>(&dialog, "saveButton")->toolTip(),
            QStringLiteral("You do not have permission to create communities"));
    }
    // The administrator creates with invitations off: the form's choice is kept.
    QVERIFY(m_node->signIn("founder_test"));
    EditCommunityDialog creating(
        &m_node->communities(), &m_node->permissions(), &m_node->identity().manager());
    creating.setPrompts(&m_prompts);
    QCOMPARE(child<QLineEdit>(&creating, "nameEdit")->maxLength(), 50);
    child<QLineEdit>(&creating, "nameEdit")->setText("Garden");
    child<QCheckBox>(&creating, "allowInvitesCheck")->setChecked(false);
    QCOMPARE(child<QPushButton>(&creating, "saveButton")->text(), QStringLiteral("Create Community"));
    // accept() is called directly, with no exec(). A dialog's result starts as Rejected (0), so
    // Accepted afterwards shows that the save went through.
    creating.accept();
    QCOMPARE(creating.result(), int(QDialog::Accepted));
    // After a successful save the dialog's community carries the id it was given, which the rest
    // of the test needs.
    const QString garden = creating.getCommunity().communityId;
    QVERIFY(!m_node->communities().state().communities.value(garden).allowInvites);

    // A moderator who is not the creator may save an edit.
    CommunityManager& communities = m_node->communities();
    // Each step is done by the person who may do it: alice asks to join, founder_test makes her
    // moderator, then alice edits.
    QVERIFY(m_node->signIn("alice"));
    QVERIFY(m_node->run([&](auto done) { communities.requestMembership(garden, id("alice"), done); }).first);
    QVERIFY(m_node->signIn("founder_test"));
    QVERIFY(m_node
                ->run([&](auto done) {
                    communities.assignModerator(garden, id("alice"), id("founder_test"), done);
                })
                .first);
    QVERIFY(m_node->signIn("alice"));
    EditCommunityDialog editing(
        &m_node->communities(), &m_node->permissions(), &m_node->identity().manager());
    editing.setPrompts(&m_prompts);
    // Setting an existing community turns the dialog from creating into editing; alice, who may
    // not create, can now press Save.
    editing.setCommunity(communities.state().communities.value(garden));
    QVERIFY(child<QPushButton>(&editing, "saveButton")->isEnabled());
    child<QLineEdit>(&editing, "nameEdit")->setText("Rose Garden");
    editing.accept();
    QCOMPARE(editing.result(), int(QDialog::Accepted));
    QCOMPARE(communities.state().communities.value(garden).name, QStringLiteral("Rose Garden"));

    // The creator appoints two; the one who is no member is reported by name, the other appointed.
    QVERIFY(m_node->signIn("bob"));
    // bob joins first and carol does not, which is the only difference between the two people
    // picked below.
    QVERIFY(m_node->run([&](auto done) { communities.requestMembership(garden, id("bob"), done); }).first);
    QVERIFY(m_node->signIn("founder_test"));
    EditCommunityDialog appointing(
        &m_node->communities(), &m_node->permissions(), &m_node->identity().manager());
    appointing.setPrompts(&m_prompts);
    appointing.setCommunity(communities.state().communities.value(garden));
    pickInNextSelector({ id("bob"), id("carol") });
    child<QPushButton>(&appointing, "addModeratorButton")->click();
    QVERIFY(communities.isModeratorOf(id("bob"), garden));
    QVERIFY(!communities.isModeratorOf(id("carol"), garden));
    QStringList titles = m_prompts.titles();
    // Two are picked and one fails, so the count must be exactly 1: carol's refusal neither stops
    // bob's appointment nor is reported twice.
    QCOMPARE(titles.count("Failed to Appoint Moderator"), 1);
    // The check is on carol's id, so the message has to contain it.
    QVERIFY(m_prompts.last().text.contains(id("carol")));
}

// A followed share code of a community page selects the community and opens its pages window
// at that page; a community the user cannot see here is said so.
void TestCommunityWindow::followedShareCodeOpensThePage()
{
    const QString garden = create("Garden", CommunityType::Public);
    // With a second community in the list, Garden being current shows that it was selected on
    // purpose.
    QVERIFY(!create("Notice", CommunityType::Public).isEmpty());
    // Declared before the content manager and the window, so the folder is removed only after both
    // are gone.
    QTemporaryDir folder;
    ContentManager content;
    content.setSaveLocation(folder.path());
    QVERIFY(content.saveCommunityPage(garden, "garden_rules", "Rules", "<p>Be kind.</p>", "html"));
    // A second page makes the current page id meaningful: the window has to open at the page asked
    // for and not simply at the only one.
    QVERIFY(content.saveCommunityPage(garden, "garden_news", "News", "<p>Spring.</p>", "html"));
    CommunityWindow window(&m_node->communities(), &m_node->permissions(), &m_node->identity().manager(), &content,
        nullptr);
    window.setPrompts(&m_prompts);
    window.show();

    QVERIFY(window.openCommunityPage(garden, "garden_rules", "Rules"));
    QCOMPARE(child<QListWidget>(&window, "communityList")->currentItem()->text(), QStringLiteral("Garden"));
    // The pages window is found as a descendant of the community window, so it has to be created
    // with that window as an ancestor.
    const QList<CommunityPagesWindow*> opened = window.findChildren<CommunityPagesWindow*>();
    QCOMPARE(opened.size(), 1);
    QVERIFY(opened.first()->isVisible());
    QCOMPARE(opened.first()->currentPageId(), QStringLiteral("garden_rules"));

    // The title passed in is all that is known of a page whose community is not available, and the
    // message quotes it.
    QVERIFY(!window.openCommunityPage("no-such-community", "page", "Elsewhere"));
    QCOMPARE(m_prompts.last().title, QStringLiteral("Community Page"));
    QVERIFY(m_prompts.last().text.startsWith("'Elsewhere' is a page of a community you cannot open here."));
    // Still the one window from the first call: a refused page must not open another.
    QCOMPARE(window.findChildren<CommunityPagesWindow*>().size(), 1);
}

// A page made with Create Page holds its name as a heading and nothing the user did not write.
void TestCommunityWindow::aCreatedPageHoldsOnlyItsName()
{
    const QString garden = create("Garden", CommunityType::Public);
    QTemporaryDir folder;
    ContentManager content;
    content.setSaveLocation(folder.path());
    ZirovaCrypto::CryptoManager crypto;
    // The sync object takes pointers to the content manager and the crypto object, so it is
    // declared after them; the window that uses it comes last and is destroyed first.
    CommunityPageSync sync(&content, &m_node->communities(), &m_node->permissions(), &m_node->identity().manager(),
        m_node->store(), &crypto);
    CommunityWindow window(&m_node->communities(), &m_node->permissions(), &m_node->identity().manager(), &content,
        nullptr);
    window.setPageSync(&sync);
    window.setPrompts(&m_prompts);
    window.show();
    select(child<QListWidget>(&window, "communityList"), "Garden");
    // Serves as the reply to the prompt for the page's name, raised inside the click below.
    m_prompts.answers = { "Rules" };
    child<QPushButton>(&window, "createPageButton")->click();

    // Maps page names to page ids, so the name typed by the user leads to the id needed for
    // loading the content.
    const QMap<QString, QString> pages = content.getCommunityPageNamesAndIds(garden);
    QCOMPARE(pages.keys(), QStringList { "Rules" });
    QTextDocument page;
    // The stored content is HTML. Passing it through QTextDocument drops the markup, so any extra
    // text put into a new page would show up next to "Rules" and fail the comparison.
    page.setHtml(content.loadCommunityPageData(garden, pages.value("Rules")).value("content").toString());
    QCOMPARE(page.toPlainText().trimmed(), QStringLiteral("Rules"));
}

// Supplies main() with the application object the widgets need. The moc output is included because
// the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestCommunityWindow)
#include "tst_communitywindow.moc"
