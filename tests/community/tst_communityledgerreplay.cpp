/*
 * Writes community histories as short text lines, replays them and compares what is left with a
 * one-line summary. A line becomes a transaction in step(), history() dates the lines in sequence,
 * placedInOrder() gives them their ledger places, and replayed() runs the replay whose state
 * summary() prints. The tests then vary the list order, the dates, the places and the
 * administrator rule separately, to show which of them decides. One further test covers how
 * records and memberships are read from JSON.
 */
#include "community/communityledgerreplay.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QTest>
#include <QTimeZone>

#include <algorithm>

using ZirovaBlockchain::Transaction;

namespace {

const QString Community1 = QStringLiteral("c1");
// replayed() treats these users as administrators at any place; the last test supplies a rule that
// depends on the place.
const QStringList Administrators { QStringLiteral("admin") };

// One community transaction of a history, written "kind sender [user] [key=value ...]" and
// dated a second after the one before it. For a record (kind 10) "name=", "creator=",
// "archived=1", "type=" and "approval=1" shape the record.
Transaction step(const QString& line, int second)
{
    // A line needs at least a kind and a sender. "11 admin bob role=2" gives kind 11, sender
    // admin, user bob and a role of 2.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    Transaction transaction;
    transaction.transactionType = ZirovaBlockchain::TransactionType(words.at(0).toInt());
    transaction.fromUserId = words.at(1);
    // The fixed start keeps dates the same from run to run: second 4 is 12:00:04 UTC.
    transaction.timestamp = QDateTime(QDate(2026, 3, 1), QTime(12, 0), QTimeZone::utc()).addSecs(second);
    QJsonObject data { { "communityId", Community1 } };
    QString user;
    for (const QString& word : words.mid(2)) {
        // A word without "=" is the user, and the last such word wins. Only the first "=" splits a
        // word, so a value may contain another one but never a space.
        const qsizetype equals = word.indexOf(QLatin1Char('='));
        if (equals < 0) {
            user = word;
            continue;
        }
        const QString key = word.left(equals);
        const QString value = word.mid(equals + 1);
        // The role goes in as a number and isCreator as a boolean. Other values stay text, which
        // is why "archived" and "approval" are compared with "1" below.
        if (key == QLatin1String("role")) {
            data.insert(key, value.toInt());
        } else if (key == QLatin1String("isCreator")) {
            data.insert(key, value == QLatin1String("1"));
        } else {
            data.insert(key, value);
        }
    }
    // A record is always complete, with defaults for the keys a line omits. "10 bob name=Roses"
    // therefore still names admin as the creator and stays public and unarchived, so it differs
    // from the default record in its name alone.
    if (transaction.transactionType == ZirovaBlockchain::CommunityCreateOrUpdate) {
        Community record;
        record.communityId = Community1;
        record.name = data.value("name").toString(QStringLiteral("Garden"));
        record.creatorUserId = data.value("creator").toString(QStringLiteral("admin"));
        record.isArchived = data.value("archived").toString() == QLatin1String("1");
        record.type = communityTypeFromString(data.value("type").toString(QStringLiteral("Public")));
        record.requireApproval = data.value("approval").toString() == QLatin1String("1");
        transaction.data = communityToJson(record);
        transaction.toUserId = Community1;
    } else {
        if (!user.isEmpty()) {
            data.insert("userId", user);
        }
        transaction.data = data;
        // These four kinds carry no recipient. In "15 bob bob" the user is still found in the data
        // under userId, while toUserId stays empty.
        const bool toMember = transaction.transactionType != ZirovaBlockchain::CommunityLeave
            && transaction.transactionType != ZirovaBlockchain::CommunityDelete
            && transaction.transactionType != ZirovaBlockchain::CommunityArchive
            && transaction.transactionType != ZirovaBlockchain::CommunityUnarchive;
        transaction.toUserId = toMember ? user : QString();
    }
    // The id is worked out last, when the other fields have their final values; changing one
    // afterwards calls for a new id.
    transaction.transactionId = transaction.calculateTransactionId();
    return transaction;
}

QList<Transaction> history(const QStringList& lines)
{
    QList<Transaction> transactions;
    for (qsizetype index = 0; index < lines.size(); ++index) {
        // The index doubles as the second, so two equal lines in one history still carry different
        // times.
        transactions.append(step(lines.at(index), int(index)));
    }
    return transactions;
}

// "name archived members counts": what a history leaves of the community.
QString summary(const CommunityState& state)
{
    // A deleted community and one that never came to be are told apart, so a test can tell a
    // deletion from a skipped creation.
    if (!state.hasCommunity(Community1)) {
        return state.deletedCommunityIds.contains(Community1) ? QStringLiteral("deleted")
                                                              : QStringLiteral("none");
    }
    const Community community = state.communities.value(Community1);
    QStringList members;
    for (const CommunityMembership& entry : state.memberships().value(Community1)) {
        members.append(QStringLiteral("%1:%2:%3")
                           .arg(entry.userId, membershipStatusToString(entry.status),
                               communityRoleToString(entry.role)));
    }
    // Sorted so that the expected text does not depend on the order in which memberships are
    // stored.
    members.sort();
    // The two numbers are the community's own member and moderator counts, not the length of the
    // list. An invited or banned user is thus listed without being counted, as in
    // "[admin:Approved:Moderator,carol:Invited:Member] 1/1".
    return QStringLiteral("%1 %2 [%3] %4/%5")
        .arg(community.name, community.isArchived ? QStringLiteral("archived") : QStringLiteral("active"),
            members.join(QLatin1Char(',')))
        .arg(community.memberCount)
        .arg(community.moderatorCount);
}

// Each transaction at its own place in block 1, in the order given.
QList<CommunityLedgerReplay::Placed> placedInOrder(const QList<Transaction>& transactions)
{
    QList<CommunityLedgerReplay::Placed> placed;
    for (const Transaction& transaction : transactions) {
        // The size before the append is the index, so places run 0, 1, 2 and so on within block 1.
        placed.append({ transaction, LedgerPosition::inBlock(1, placed.size(), transaction.transactionId) });
    }
    return placed;
}

CommunityState replayed(const QList<CommunityLedgerReplay::Placed>& placed, int* skipped = nullptr)
{
    return CommunityLedgerReplay::replay(
        placed,
        [](const QString& userId, const LedgerPosition&) { return Administrators.contains(userId); },
        skipped);
}

// With no keys this is the default record: a public community named Garden, created by admin. The
// record alone gives admin no membership; that takes the entry below, and histories without it end
// with "[]" and 0/0 unless someone else joins.
const QString Created = QStringLiteral("10 admin");
const QString CreatorEntry = QStringLiteral("11 admin admin role=2 isCreator=1");

} // namespace

// The replay of the community transactions: histories in ledger order, each step applied only
// when its sender held the right at its place, whatever order the ledger lists them in and
// whatever time each sender claims.
class TestCommunityLedgerReplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void historiesReplayToTheirState_data();
    void historiesReplayToTheirState();
    void recordReadingFallsBackPerKey();
    void aBackdatedActGainsNoRight_data();
    void aBackdatedActGainsNoRight();
    void administratorsAreJudgedWhereTheLedgerPlacesEachTransaction();
};

// As the rows use them, 10 writes the record, 11 adds or changes a member, 12 demotes, 13 bans, 14
// unbans, 15 leaves, 16 deletes, 17 archives, 18 unarchives, 19 invites and 34 rejects. Role 1
// shows up as Member, 2 as Moderator and 3 as Creator. A skipped step leaves no trace, so the
// expected text is what the remaining steps give.
void TestCommunityLedgerReplay::historiesReplayToTheirState_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("expected");

    QTest::newRow("creation") << QStringList { Created, CreatorEntry }
                              << "Garden active [admin:Approved:Moderator] 1/1";
    QTest::newRow("leave, then join again")
        << QStringList { Created, CreatorEntry, "11 bob bob role=1", "15 bob bob", "11 bob bob role=1" }
        << "Garden active [admin:Approved:Moderator,bob:Approved:Member] 2/1";
    QTest::newRow("promote, demote, promote") << QStringList { Created, CreatorEntry, "11 bob bob role=1",
        "11 admin bob role=2", "12 admin bob role=1",
        "11 admin bob role=2" } << "Garden active [admin:Approved:Moderator,bob:Approved:Moderator] 2/2";
    QTest::newRow("archive, unarchive, archive") << QStringList { Created, "17 admin reason=quiet",
        "18 admin", "17 admin reason=again" } << "Garden archived [] 0/0";
    // Unbanning removes bob's entry altogether and does not bring back his earlier membership.
    QTest::newRow("ban, then unban leaves no entry") << QStringList { Created, CreatorEntry,
        "11 bob bob role=1", "13 admin bob reason=spam", "14 admin bob" }
                                                     << "Garden active [admin:Approved:Moderator] 1/1";
    QTest::newRow("invitation, rejection, new invitation") << QStringList {
        Created, CreatorEntry, "19 admin carol", "34 admin carol reason=no", "19 admin carol"
    } << "Garden active [admin:Approved:Moderator,carol:Invited:Member] 1/1";
    QTest::newRow("approval of an invitation") << QStringList { Created, CreatorEntry, "19 admin carol",
        "11 admin carol role=1" } << "Garden active [admin:Approved:Moderator,carol:Approved:Member] 2/1";
    // bob's first line is a plain join and counts; only the second, in which he raises his own
    // role, is dropped.
    QTest::newRow("self-promotion is skipped") << QStringList { Created, CreatorEntry, "11 bob bob role=1",
        "11 bob bob role=2" } << "Garden active [admin:Approved:Moderator,bob:Approved:Member] 2/1";
    QTest::newRow("a member's delete is skipped") << QStringList { Created, CreatorEntry, "11 bob bob role=1",
        "16 bob" } << "Garden active [admin:Approved:Moderator,bob:Approved:Member] 2/1";
    // Moderating is not enough to archive, although a moderator's change of name counts in a later
    // row.
    QTest::newRow("a moderator's archive is skipped")
        << QStringList { Created, CreatorEntry, "11 bob bob role=1", "11 admin bob role=2", "17 bob" }
        << "Garden active [admin:Approved:Moderator,bob:Approved:Moderator] 2/2";
    // The whole record is refused, not just the creator field: the name stays Garden and does not
    // become Mine.
    QTest::newRow("an update rewriting the creator is skipped") << QStringList {
        Created, CreatorEntry, "11 bob bob role=1", "11 admin bob role=2", "10 bob name=Mine creator=bob"
    } << "Garden active [admin:Approved:Moderator,bob:Approved:Moderator] 2/2";
    // Even an administrator archives through kind 17, not through the record. The name Hidden is
    // lost with the rest of the update.
    QTest::newRow("an update archiving is skipped")
        << QStringList { Created, "10 admin name=Hidden archived=1" } << "Garden active [] 0/0";
    QTest::newRow("a moderator's update counts") << QStringList {
        Created, CreatorEntry, "11 bob bob role=1", "11 admin bob role=2", "10 bob name=Roses"
    } << "Roses active [admin:Approved:Moderator,bob:Approved:Moderator] 2/2";
    QTest::newRow("a member's update is skipped") << QStringList { Created, CreatorEntry, "11 bob bob role=1",
        "10 bob name=Roses" } << "Garden active [admin:Approved:Moderator,bob:Approved:Member] 2/1";
    // bob is not an administrator, so no community comes into being and his entry has nothing to
    // attach to.
    QTest::newRow("creation by a non-administrator is skipped")
        << QStringList { "10 bob creator=bob", "11 bob bob role=2 isCreator=1" } << "none";
    QTest::newRow("joining a community that needs approval is skipped")
        << QStringList { "10 admin approval=1", CreatorEntry, "11 bob bob role=1" }
        << "Garden active [admin:Approved:Moderator] 1/1";
    // Both lines use kind 11 with role 1. bob adds himself and is refused, while admin, a
    // moderator here, adds carol.
    QTest::newRow("joining a private community is skipped, a moderator's approval counts")
        << QStringList { "10 admin type=Private", CreatorEntry, "11 bob bob role=1", "11 admin carol role=1" }
        << "Garden active [admin:Approved:Moderator,carol:Approved:Member] 2/1";
    // bob never joined before the ban, yet the ban leaves an entry for him. That entry blocks the
    // later join and is not counted as a member.
    QTest::newRow("a banned user cannot join again")
        << QStringList { Created, CreatorEntry, "13 admin bob reason=spam", "11 bob bob role=1" }
        << "Garden active [admin:Approved:Moderator,bob:Banned:Member] 1/1";
    QTest::newRow("the creator cannot leave") << QStringList { Created, CreatorEntry, "15 admin admin" }
                                              << "Garden active [admin:Approved:Moderator] 1/1";
    QTest::newRow("leaving for somebody else is skipped")
        << QStringList { Created, CreatorEntry, "11 bob bob role=1", "15 carol bob" }
        << "Garden active [admin:Approved:Moderator,bob:Approved:Member] 2/1";
    // carol's ban of dave counts, and the moderator count of 2 includes her Creator role.
    QTest::newRow("the Creator role moderates")
        << QStringList { Created, CreatorEntry, "11 admin carol role=3", "13 carol dave reason=spam" }
        << "Garden active [admin:Approved:Moderator,carol:Approved:Creator,dave:Banned:Member] 2/2";
    // bob's ban comes after his demotion, so carol gets no entry at all.
    QTest::newRow("a demoted moderator loses the right") << QStringList { Created, CreatorEntry,
        "11 bob bob role=1", "11 admin bob role=2", "12 admin bob role=1",
        "13 bob carol reason=x" } << "Garden active [admin:Approved:Moderator,bob:Approved:Member] 2/1";
    // The second creation is the same line at a later place and time, and still does not bring the
    // community back.
    QTest::newRow("deletion is final")
        << QStringList { Created, CreatorEntry, "16 admin", Created, "11 admin bob role=1" } << "deleted";
}

void TestCommunityLedgerReplay::historiesReplayToTheirState()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, expected);
    const QList<CommunityLedgerReplay::Placed> placed = placedInOrder(history(lines));
    // The summary of the ordered replay is checked against the expected text first. The reordered
    // lists are then compared by dump(), which would also show differences the summary leaves out.
    const CommunityState inOrder = replayed(placed);
    QCOMPARE(summary(inOrder), expected);

    // The ledger lists them by block, or from another node, in any order; their places decide.
    QList<CommunityLedgerReplay::Placed> reversed = placed;
    std::reverse(reversed.begin(), reversed.end());
    QCOMPARE(replayed(reversed).dump(), inOrder.dump());
    QList<CommunityLedgerReplay::Placed> shuffled = placed;
    // The order differs from run to run, but the expected state does not.
    std::shuffle(shuffled.begin(), shuffled.end(), *QRandomGenerator::global());
    QCOMPARE(replayed(shuffled).dump(), inOrder.dump());
}

void TestCommunityLedgerReplay::recordReadingFallsBackPerKey()
{
    // A missing key, or one of the wrong type, takes its default without spoiling the rest of the
    // record.
    const Community empty = communityFromJson({});
    QCOMPARE(empty, Community());
    const Community privateOne = communityFromJson({ { "type", "Private" } });
    QVERIFY(!privateOne.allowPublicViewing);
    // Type names are case-sensitive, and an unknown one reads as Public.
    QCOMPARE(communityTypeFromString("private"), CommunityType::Public);
    QCOMPARE(communityFromJson({ { "type", 2 } }).type, CommunityType::Public);
    QCOMPARE(communityFromJson({ { "requireApproval", 1 } }).requireApproval, false);
    // A fractional count is not cut down to 2 but falls back to 0, whereas a timestamp written as
    // digits in a string is accepted.
    QCOMPARE(communityFromJson({ { "memberCount", 2.5 } }).memberCount, 0);
    QCOMPARE(communityFromJson({ { "createdTimestamp", "1700000000" } }).createdTimestamp, 1700000000);
    const QJsonArray mixedTags { QJsonValue(QStringLiteral("a")), QJsonValue(3) };
    // A tag that is not text becomes an empty string, so the list keeps its length.
    QCOMPARE(communityFromJson({ { "tags", mixedTags } }).tags, QStringList({ "a", "" }));
    QCOMPARE(communityRoleFromString("None"), CommunityRole::Member);

    // Any of these values that writing or reading lost would come back as its default and fail the
    // comparison.
    Community full;
    full.communityId = "id";
    full.name = "Name";
    full.type = CommunityType::ReadOnly;
    full.tags = { "x" };
    full.rules = { "be kind" };
    full.allowPublicViewing = true;
    full.isArchived = true;
    full.archivedTimestamp = 5;
    full.maxMembers = 7;
    QCOMPARE(communityFromJson(communityToJson(full)), full);
    CommunityMembership membership("c", "u", CommunityRole::None, MembershipStatus::Invited);
    membership.notes = "n";
    // The role None does not survive the trip through JSON: it is read back as Member, so the
    // expected value differs there.
    CommunityMembership expected = membership;
    expected.role = CommunityRole::Member;
    QCOMPARE(membershipFromJson(membershipToJson(membership)), expected);
    // Closing invitations stops ordinary members but not the Creator role; with the default
    // settings a member may invite.
    Community closed;
    closed.allowInvites = false;
    QVERIFY(canInviteMembers(CommunityRole::Creator, closed));
    QVERIFY(!canInviteMembers(CommunityRole::Member, closed));
    QVERIFY(canInviteMembers(CommunityRole::Member, Community()));
}

// Each act must leave no trace, so the rows share one expected text: three approved members, one
// moderator, the name Garden and no dave.
void TestCommunityLedgerReplay::aBackdatedActGainsNoRight_data()
{
    QTest::addColumn<QString>("act");
    QTest::addColumn<QString>("expected");

    // bob was a moderator from the fourth place to the fifth; each act below he signs after
    // that, dated to when he still moderated. The ledger places it after his demotion.
    const QString members = QStringLiteral("admin:Approved:Moderator,bob:Approved:Member,carol:Approved:Member");
    QTest::newRow("appointment") << "11 bob carol role=2" << QStringLiteral("Garden active [%1] 3/1").arg(members);
    QTest::newRow("ban") << "13 bob carol reason=x" << QStringLiteral("Garden active [%1] 3/1").arg(members);
    QTest::newRow("invitation") << "19 bob dave" << QStringLiteral("Garden active [%1] 3/1").arg(members);
    QTest::newRow("edit") << "10 bob name=Taken" << QStringLiteral("Garden active [%1] 3/1").arg(members);
}

void TestCommunityLedgerReplay::aBackdatedActGainsNoRight()
{
    QFETCH(QString, act);
    QFETCH(QString, expected);
    // These six take indexes 0 to 5 and the times 12:00:00 to 12:00:05, with the promotion at
    // index 4 and the demotion at 5.
    const QList<Transaction> transactions = history(
        { Created, CreatorEntry, "11 bob bob role=1", "11 carol carol role=1", "11 admin bob role=2",
            "12 admin bob role=1" });
    // Dated half a second after the promotion, well before the demotion.
    Transaction backdated = step(act, 4);
    backdated.timestamp = backdated.timestamp.addMSecs(500);
    // step() computed the id for 12:00:04; the time is now 12:00:04.5, so the id is worked out
    // again.
    backdated.transactionId = backdated.calculateTransactionId();
    QVERIFY(backdated.timestamp < transactions.last().timestamp);
    int skipped = 0;
    // Appended last, the act gets index 6, behind the demotion at 5. It should be the one step
    // skipped.
    const CommunityState state = replayed(placedInOrder(transactions + QList<Transaction> { backdated }), &skipped);
    QCOMPARE(summary(state), expected);
    QCOMPARE(skipped, 1);

    // Placed where its date claims, the same act stands: the place, not the date, decided.
    QList<Transaction> inTime = transactions;
    // Inserting at 5 puts the act right after the promotion at 4 and moves the demotion to 6, so
    // all seven steps count.
    inTime.insert(5, backdated);
    int skippedInTime = 0;
    replayed(placedInOrder(inTime), &skippedInTime);
    QCOMPARE(skippedInTime, 0);

    // A pending transaction follows every block, whatever it claims.
    QList<CommunityLedgerReplay::Placed> placed = placedInOrder(transactions);
    // First in the list and early in date, the act still has a pending position, and that alone
    // puts it after block 1.
    placed.prepend({ backdated, LedgerPosition::pending(0, backdated.transactionId) });
    QCOMPARE(summary(replayed(placed)), expected);
}

void TestCommunityLedgerReplay::administratorsAreJudgedWhereTheLedgerPlacesEachTransaction()
{
    // "admin" holds the right for the first three places of block 1 only: what it did there
    // stands after the revocation, what it did afterwards never counted, and a grant that came
    // later makes nothing earlier count.
    const QList<Transaction> transactions
        = history({ Created, CreatorEntry, "11 admin bob role=2", "17 admin reason=late", "10 carol creator=carol" });
    QList<CommunityLedgerReplay::Placed> placed;
    for (const Transaction& transaction : transactions) {
        placed.append({ transaction, LedgerPosition::inBlock(1, placed.size(), transaction.transactionId) });
    }
    int skipped = 0;
    const CommunityState state = CommunityLedgerReplay::replay(
        placed,
        [](const QString& userId, const LedgerPosition& before) {
            // Indexes 0 to 2 hold the creation, admin's entry and bob's promotion, so these count.
            // The archive at index 3 falls outside admin's range, and carol's record at index 4
            // comes just before her right begins.
            return (userId == QLatin1String("admin") && before.index < 3)
                || (userId == QLatin1String("carol") && before.index > 4);
        },
        &skipped);
    // The community is still active because the archive did not count; that step and carol's
    // record make up the 2 skipped.
    QCOMPARE(summary(state), QStringLiteral("Garden active [admin:Approved:Moderator,bob:Approved:Moderator] 2/2"));
    QCOMPARE(skipped, 2);
}

QTEST_GUILESS_MAIN(TestCommunityLedgerReplay)
#include "tst_communityledgerreplay.moc"
