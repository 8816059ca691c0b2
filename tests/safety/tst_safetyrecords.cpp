// The safety records and their rules: profile validity, access, interaction and permissions,
// the JSON forms, the age bands and the time windows.
#include "safety/agerules.h"
#include "safety/contentmetadata.h"
#include "safety/contentreport.h"
#include "safety/parentaltimerestrictions.h"
#include "safety/usersafetyprofile.h"

#include "zirovatest.h"

#include <QJsonArray>

namespace {

// Checks the safety records as plain values, with no manager or store behind them: a test fills in
// a record, asks it a question or sends it through JSON, and compares the answer. namedProfile()
// supplies the id and name a profile needs to be valid, so a test changes only what it is about.
// Several tests are tables that sit right on the boundaries of the rules. Ratings and warnings
// appear there as numbers: ratings rise from 0, General, to 3, AdultsOnly, and warnings are bits
// that add up to 15.
UserSafetyProfile namedProfile()
{
    UserSafetyProfile profile;
    profile.userId = QStringLiteral("a1");
    profile.username = QStringLiteral("alice");
    return profile;
}

} // namespace

// Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row. The
// column names and types in a table must match the QFETCH lines exactly, which is checked only at
// run time.
class TestSafetyRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The "change" column is a small comma-separated script that profileValidity() applies to a
    // valid profile; "parental,email" switches parental controls on and then gives a contact.
    void profileValidity_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("valid");
        QTest::newRow("named") << "" << true;
        QTest::newRow("no id") << "noId" << false;
        QTest::newRow("no name") << "noName" << false;
        // -1 stands for an unknown age and is valid. Together with the next rows this fixes the
        // accepted range at -1 to 150.
        QTest::newRow("age -1") << "age:-1" << true;
        QTest::newRow("age 150") << "age:150" << true;
        QTest::newRow("age -2") << "age:-2" << false;
        QTest::newRow("age 151") << "age:151" << false;
        QTest::newRow("admin -1") << "admin:-1" << false;
        QTest::newRow("admin 4") << "admin:4" << false;
        // Active parental controls need somebody to turn to: either a parent's email or a
        // supervising parent's id is enough.
        QTest::newRow("parental without contact") << "parental" << false;
        QTest::newRow("parental with email") << "parental,email" << true;
        QTest::newRow("parental with parent id") << "parental,parentId" << true;
    }

    void profileValidity()
    {
        QFETCH(QString, change);
        QFETCH(bool, valid);
        UserSafetyProfile profile = namedProfile();
        // Skipping empty parts lets the "named" row, whose script is empty, leave the profile
        // untouched.
        for (const QString& part : change.split(',', Qt::SkipEmptyParts)) {
            if (part == "noId") {
                profile.userId.clear();
            } else if (part == "noName") {
                profile.username.clear();
            } else if (part.startsWith("age:")) {
                // Drops the four characters of "age:", so "age:-2" becomes -2. The "admin:" branch
                // drops six in the same way.
                profile.userAge = part.mid(4).toInt();
            } else if (part.startsWith("admin:")) {
                profile.adminLevel = part.mid(6).toInt();
            } else if (part == "parental") {
                profile.parentalControlsActive = true;
            } else if (part == "email") {
                profile.parentEmail = "p@example.org";
            } else if (part == "parentId") {
                profile.parentSupervisorId = "p1";
            }
        }
        QCOMPARE(profile.isValid(), valid);
        QVERIFY(!UserSafetyProfile().isValid());
    }

    // Ceiling, warnings, the age rule in strict mode and supervision, each at its boundary.
    void accessByAgeRatingAndWarnings_data()
    {
        QTest::addColumn<int>("age");
        QTest::addColumn<int>("ceiling");
        QTest::addColumn<bool>("strict");
        QTest::addColumn<int>("blocked");
        QTest::addColumn<bool>("child");
        QTest::addColumn<int>("rating");
        QTest::addColumn<int>("warnings");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("default General") << -1 << 0 << true << 0 << false << 0 << 0 << true;
        QTest::newRow("default Teen") << -1 << 0 << true << 0 << false << 1 << 0 << false;
        // In strict mode an unknown age is treated like a young one: the ceiling of 3 would allow
        // Teen, but the age rule does not.
        QTest::newRow("unknown age, high ceiling") << -1 << 3 << true << 0 << false << 1 << 0 << false;
        QTest::newRow("12 Teen") << 12 << 3 << true << 0 << false << 1 << 0 << false;
        QTest::newRow("12 General") << 12 << 3 << true << 0 << false << 0 << 0 << true;
        QTest::newRow("13 Teen") << 13 << 3 << true << 0 << false << 1 << 0 << true;
        QTest::newRow("13 Mature") << 13 << 3 << true << 0 << false << 2 << 0 << false;
        // Warning 8 is refused at 16 while warning 2 in the next row passes, so the age rule looks
        // at the warnings as well as the rating.
        QTest::newRow("16 Teen alcohol") << 16 << 3 << true << 0 << false << 1 << 8 << false;
        QTest::newRow("16 Teen language") << 16 << 3 << true << 0 << false << 1 << 2 << true;
        QTest::newRow("17 Mature") << 17 << 3 << true << 0 << false << 2 << 0 << true;
        QTest::newRow("17 AdultsOnly") << 17 << 3 << true << 0 << false << 3 << 0 << false;
        QTest::newRow("18 AdultsOnly") << 18 << 3 << true << 0 << false << 3 << 15 << true;
        // The age alone would allow rating 3, but the profile's own ceiling is 2. Both have to
        // agree.
        QTest::newRow("18 over ceiling") << 18 << 2 << true << 0 << false << 3 << 0 << false;
        // Without strict mode the age is not consulted here: a ten-year-old with a ceiling of 3
        // gets in. The ceiling and the blocked warnings are then what is left to hold content
        // back.
        QTest::newRow("not strict 10") << 10 << 3 << false << 0 << false << 3 << 0 << true;
        // One shared bit is enough to refuse: 5 is 4 + 1 and 4 is blocked. In the next row 3 is 2
        // + 1, which shares nothing with 4, so even rating 3 is allowed.
        QTest::newRow("blocked 4, warnings 5") << 30 << 3 << true << 4 << false << 0 << 5 << false;
        QTest::newRow("blocked 4, warnings 3") << 30 << 3 << true << 4 << false << 3 << 3 << true;
        // Supervision overrides the rest: at age 30 with a ceiling of 3, the supervised child
        // still gets General only.
        QTest::newRow("supervised child Teen") << 30 << 3 << true << 0 << true << 1 << 0 << false;
        QTest::newRow("supervised child General") << 30 << 3 << true << 0 << true << 0 << 0 << true;
    }

    void accessByAgeRatingAndWarnings()
    {
        QFETCH(int, age);
        QFETCH(int, ceiling);
        QFETCH(bool, strict);
        QFETCH(int, blocked);
        QFETCH(bool, child);
        QFETCH(int, rating);
        QFETCH(int, warnings);
        QFETCH(bool, allowed);
        UserSafetyProfile profile = namedProfile();
        profile.userAge = age;
        profile.maxContentRating = ContentRating(ceiling);
        profile.strictSafetyMode = strict;
        profile.blockedWarnings = ContentWarnings(blocked);
        profile.isChildAccount = child;
        // One column sets both flags, so the table covers a child account under active controls,
        // not either flag by itself.
        profile.parentalControlsActive = child;
        QCOMPARE(profile.canAccessContent(ContentRating(rating), ContentWarnings(warnings)), allowed);
    }

    void interactionAndSuspension()
    {
        UserSafetyProfile profile = namedProfile();
        profile.blockedUsers = { "b" };
        // "b" is both blocked and trusted to show that blocking wins. With approval required, "c"
        // passes as trusted and the unknown "d" does not.
        profile.trustedUsers = { "b", "c" };
        profile.requireApprovalForConnections = true;
        QVERIFY(!profile.canInteractWithUser("b"));
        QVERIFY(profile.canInteractWithUser("c"));
        QVERIFY(!profile.canInteractWithUser("d"));
        // User ids are compared with case, so "C" is not the trusted "c".
        QVERIFY(!profile.canInteractWithUser("C"));

        profile.requireApprovalForConnections = false;
        profile.isSuspended = true;
        profile.suspensionEndDate = QDateTime::currentDateTime().addSecs(3600);
        QVERIFY(!profile.canInteractWithUser("d"));
        // A suspension whose end has passed stops counting by itself, although isSuspended is
        // still true. Code that reads the flag alone would miss this.
        profile.suspensionEndDate = QDateTime::currentDateTime().addSecs(-1);
        QVERIFY(profile.canInteractWithUser("d"));
        // No end date: suspended until someone lifts it.
        profile.suspensionEndDate = QDateTime();
        QVERIFY(!profile.canInteractWithUser("d"));
        QVERIFY(profile.isSuspendedAt(QDateTime::currentDateTime().addYears(10)));
    }

    void permissions_data()
    {
        // The "flags" column names one profile flag to set, or lists a permission after "list:";
        // an empty string sets nothing.
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("flags");
        QTest::addColumn<QString>("permission");
        QTest::addColumn<bool>("granted");
        // Level 3 is granted every name, even one that no rule knows.
        QTest::newRow("3 anything") << 3 << "" << "whatever" << true;
        // Level 2 covers reports but not banning, which needs its own flag even at this level.
        QTest::newRow("2 ban without flag") << 2 << "" << "ban_users" << false;
        QTest::newRow("2 ban with flag") << 2 << "ban" << "ban_users" << true;
        QTest::newRow("2 reports") << 2 << "" << "manage_reports" << true;
        QTest::newRow("1 view with moderate") << 1 << "moderate" << "view_reports" << true;
        QTest::newRow("1 view without") << 1 << "" << "view_reports" << false;
        // The moderation flag opens view_reports only from level 1 up. At level 0 the permission
        // has to be listed by name, as the next row does.
        QTest::newRow("0 view with moderate only") << 0 << "moderate" << "view_reports" << false;
        QTest::newRow("0 view listed") << 0 << "list:view_reports" << "view_reports" << true;
        QTest::newRow("0 manage with flag") << 0 << "manage" << "manage_reports" << true;
        QTest::newRow("0 supervise") << 0 << "supervisor" << "supervise_children" << true;
        // Names are matched exactly. The flag grants "manage_reports" and not this spelling, while
        // a listed name passes because it equals the requested one letter for letter.
        QTest::newRow("case differs is another name") << 0 << "manage" << "Manage_Reports" << false;
        QTest::newRow("case differs listed") << 1 << "list:Manage_Reports" << "Manage_Reports" << true;
    }

    void permissions()
    {
        QFETCH(int, level);
        QFETCH(QString, flags);
        QFETCH(QString, permission);
        QFETCH(bool, granted);
        UserSafetyProfile profile = namedProfile();
        profile.adminLevel = level;
        profile.canBanUsers = flags == "ban";
        profile.canModerateContent = flags == "moderate";
        profile.canManageReports = flags == "manage";
        profile.isParentalSupervisor = flags == "supervisor";
        if (flags.startsWith("list:")) {
            // Cuts off the five characters of "list:" and keeps the rest as the one listed
            // permission.
            profile.moderationPermissions = { flags.mid(5) };
        }
        QCOMPARE(profile.hasPermission(permission), granted);
    }

    void profileJson()
    {
        UserSafetyProfile profile = namedProfile();
        profile.displayName = "Alice";
        // The 890 milliseconds are there to be lost: the JSON form keeps whole seconds, so the
        // date comes back as 05:06:07. This is also why the round trip compares JSON with JSON.
        profile.accountCreated = QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7, 890));
        profile.userAge = 44;
        profile.maxContentRating = Mature;
        profile.blockedWarnings = StrongLanguage | AlcoholAndSmoking;
        profile.customBlockedKeywords = { "x", "y" };
        profile.strictSafetyMode = false;
        profile.allowDirectMessages = false;
        profile.supervisonEndDate = QDateTime(QDate(2030, 1, 1), QTime(0, 0));
        profile.reportCount = 7;
        const QJsonObject json = profile.toJson();
        // A field added to the profile but forgotten in toJson(), or the other way round, tends to
        // go unnoticed; the fixed count of 50 keys forces a look here whenever the set changes.
        QCOMPARE(json.size(), 50);
        // This spelling is the stored key. Correcting it would leave the date in saved profiles
        // unread, just as the other spelling is ignored further down.
        QVERIFY(json.contains("supervisonEndDate"));
        const UserSafetyProfile back = UserSafetyProfile::fromJson(json);
        QCOMPARE(back.toJson(), json);
        QCOMPARE(back.accountCreated, QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7)));
        QCOMPARE(back.blockedWarnings, ContentWarnings(StrongLanguage | AlcoholAndSmoking));
        // A date that was never set has to come back as invalid, not as some real moment.
        QVERIFY(!back.lastActivity.isValid());

        const UserSafetyProfile empty = UserSafetyProfile::fromJson(QJsonObject());
        QCOMPARE(empty.toJson(), UserSafetyProfile().toJson());
        QJsonObject odd;
        // Damaged input falls back without failing. A number in a list of strings turns into an
        // empty string and keeps its place; 12.5 is no whole number, so the age reads as the
        // unknown -1; a text where a bool belongs leaves strict mode on.
        odd.insert("blockedUsers", QJsonArray { 5 });
        odd.insert("supervisionEndDate", "2030-01-01T00:00:00");
        odd.insert("userAge", 12.5);
        odd.insert("strictSafetyMode", "no");
        const UserSafetyProfile read = UserSafetyProfile::fromJson(odd);
        QCOMPARE(read.blockedUsers, QStringList { QString() });
        QVERIFY(!read.supervisonEndDate.isValid());
        QCOMPARE(read.userAge, -1);
        QVERIFY(read.strictSafetyMode);
    }

    void recordsJson()
    {
        ContentMetadata metadata;
        metadata.contentId = "c";
        // Five billion is more than 32 bits can hold (about 4.29 billion), so a size that passed
        // through an int on its way to or from JSON would fail here.
        metadata.sizeBytes = 5'000'000'000LL;
        metadata.tags = { "Gore" };
        metadata.warnings = Violence;
        const ContentMetadata back = ContentMetadata::fromJson(metadata.toJson());
        QCOMPARE(back.sizeBytes, 5'000'000'000LL);
        QCOMPARE(back.toJson(), metadata.toJson());
        // A size written as text is accepted too, while an object in its place gives 0 and a bare
        // string instead of a tag list gives no tags.
        QCOMPARE(ContentMetadata::fromJson(QJsonObject { { "sizeBytes", "1234" } }).sizeBytes, 1234);
        QCOMPARE(ContentMetadata::fromJson(QJsonObject { { "sizeBytes", QJsonObject() } }).sizeBytes, 0);
        QCOMPARE(ContentMetadata::fromJson(QJsonObject { { "tags", "Gore" } }).tags, QStringList());

        ContentReport report;
        report.reportId = "report_12345678";
        report.reportTime = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5));
        report.resolved = true;
        report.type = ContentReport::Spam;
        QCOMPARE(ContentReport::fromJson(report.toJson()).toJson(), report.toJson());
        QCOMPARE(ContentReport().type, ContentReport::Other);
        // A report created in code starts as Other, but JSON without a type reads as enum value 0.
        // The two defaults are set in different places and are checked apart.
        QCOMPARE(int(ContentReport::fromJson(QJsonObject()).type), 0);
    }

    void timeRestrictionsJson()
    {
        const ParentalTimeRestrictions defaults;
        QCOMPARE(defaults.toJson().value("allowedStartTime").toString(), QString("09:00"));
        QCOMPARE(defaults.toJson().value("allowedEndTime").toString(), QString("21:00"));
        // Missing or malformed times read as the defaults, never as an open day.
        const ParentalTimeRestrictions partial
            = ParentalTimeRestrictions::fromJson(QJsonObject { { "enabled", true }, { "allowedStartTime", "noon" } });
        // The malformed time does not spoil the rest: "enabled" is still taken from the JSON and
        // the missing minutes fall back to 120 and 60.
        QVERIFY(partial.enabled);
        QCOMPARE(partial.maxDailyMinutes, 120);
        QCOMPARE(partial.maxSessionMinutes, 60);
        QCOMPARE(partial.allowedStartTime, QTime(9, 0));
        QCOMPARE(partial.allowedEndTime, QTime(21, 0));
        QCOMPARE(ParentalTimeRestrictions::fromJson(QJsonObject { { "allowedStartTime", "09:30" } }).allowedStartTime,
            QTime(9, 30));
        ParentalTimeRestrictions seconds;
        // Times are stored to the minute, so 09:00:45 returns as 09:00 and the window can open up
        // to 59 seconds earlier after a reload.
        seconds.allowedStartTime = QTime(9, 0, 45);
        QCOMPARE(ParentalTimeRestrictions::fromJson(seconds.toJson()).allowedStartTime, QTime(9, 0));
    }

    void timeWindows_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QStringList>("blockedDays");
        QTest::addColumn<QDateTime>("moment");
        QTest::addColumn<bool>("allowed");
        // 2026-12-14 is a Monday.
        const QDate monday(2026, 12, 14);
        QTest::newRow("before start") << "09:00" << "21:00" << QStringList() << QDateTime(monday, QTime(8, 59)) << false;
        // The start belongs to the window and the end does not: 09:00 is allowed, 20:59 is the
        // last full minute and 21:00 is refused.
        QTest::newRow("at start") << "09:00" << "21:00" << QStringList() << QDateTime(monday, QTime(9, 0)) << true;
        QTest::newRow("last minute") << "09:00" << "21:00" << QStringList() << QDateTime(monday, QTime(20, 59)) << true;
        QTest::newRow("at end") << "09:00" << "21:00" << QStringList() << QDateTime(monday, QTime(21, 0)) << false;
        // A start later than the end means a window across midnight. 23:00 is allowed because it
        // is past 20:00, 06:59 because it is before 07:00, and 12:00 is neither.
        QTest::newRow("overnight late") << "20:00" << "07:00" << QStringList() << QDateTime(monday, QTime(23, 0)) << true;
        QTest::newRow("overnight early") << "20:00" << "07:00" << QStringList() << QDateTime(monday, QTime(6, 59)) << true;
        QTest::newRow("overnight midday") << "20:00" << "07:00" << QStringList() << QDateTime(monday, QTime(12, 0)) << false;
        // Blocked days win over an open hour. They match whatever the case, and the short form
        // "Mon" in the next row works as well.
        QTest::newRow("blocked day") << "09:00" << "21:00" << QStringList { "monday" } << QDateTime(monday, QTime(12, 0))
                                     << false;
        QTest::newRow("blocked short name") << "09:00" << "21:00" << QStringList { "Mon" }
                                            << QDateTime(monday, QTime(12, 0)) << false;
        QTest::newRow("other day blocked") << "09:00" << "21:00" << QStringList { "Sunday" }
                                           << QDateTime(monday, QTime(12, 0)) << true;
    }

    void timeWindows()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QStringList, blockedDays);
        QFETCH(QDateTime, moment);
        QFETCH(bool, allowed);
        ParentalTimeRestrictions restrictions;
        restrictions.enabled = true;
        restrictions.allowedStartTime = QTime::fromString(start, "hh:mm");
        restrictions.allowedEndTime = QTime::fromString(end, "hh:mm");
        restrictions.blockedDays = blockedDays;
        QCOMPARE(restrictions.allowsMoment(moment), allowed);
        // Switched off, the restrictions admit every moment, including those each row has just
        // seen refused.
        restrictions.enabled = false;
        QVERIFY(restrictions.allowsMoment(moment));
    }

    void usageMinutes()
    {
        ParentalTimeRestrictions restrictions;
        restrictions.enabled = true;
        // The arguments are minutes used today and minutes in this session, against the defaults
        // of 120 and 60. Reaching a limit already counts as using it up: 119 and 59 pass, 120 or
        // 60 does not.
        QVERIFY(restrictions.allowsUsage(119, 59));
        QVERIFY(!restrictions.allowsUsage(120, 0));
        QVERIFY(!restrictions.allowsUsage(0, 60));
    }

    void ageBands_data()
    {
        // "blocked" is the sum of the warning bits held back at that age: 15 is all four, 12 is 8
        // + 4, and 0 is none.
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("strict");
        QTest::addColumn<int>("rating");
        QTest::addColumn<int>("blocked");
        QTest::newRow("strict -1") << -1 << true << 0 << 15;
        QTest::newRow("strict 12") << 12 << true << 0 << 15;
        QTest::newRow("strict 13") << 13 << true << 1 << 12;
        QTest::newRow("strict 16") << 16 << true << 1 << 12;
        // At 17 only bit 4 stays blocked, which fits appropriateForAge(), where suggestive themes
        // are refused at that age and alcohol is not.
        QTest::newRow("strict 17") << 17 << true << 2 << 4;
        QTest::newRow("strict 18") << 18 << true << 3 << 0;
        // Loose mode moves the steps down from 13, 17 and 18 to 10, 15 and 17. An unknown age
        // gains nothing from it and stays in the lowest band.
        QTest::newRow("loose -1") << -1 << false << 0 << 15;
        QTest::newRow("loose 9") << 9 << false << 0 << 15;
        QTest::newRow("loose 10") << 10 << false << 1 << 12;
        QTest::newRow("loose 14") << 14 << false << 1 << 12;
        QTest::newRow("loose 15") << 15 << false << 2 << 4;
        QTest::newRow("loose 16") << 16 << false << 2 << 4;
        QTest::newRow("loose 17") << 17 << false << 3 << 0;
    }

    void ageBands()
    {
        QFETCH(int, age);
        QFETCH(bool, strict);
        QFETCH(int, rating);
        QFETCH(int, blocked);
        QCOMPARE(int(AgeRules::maxRatingForAge(age, strict)), rating);
        QCOMPARE(int(AgeRules::blockedWarningsForAge(age, strict)), blocked);
    }

    void appropriateForAge()
    {
        // General content passes at an unknown age even with every warning set, although
        // blockedWarningsForAge() gives 15 for that age. The two functions answer different
        // questions and cannot replace each other.
        QVERIFY(AgeRules::isContentAppropriateForAge(-1, General, ContentWarnings(15)));
        QVERIFY(!AgeRules::isContentAppropriateForAge(-1, Teen, {}));
        QVERIFY(!AgeRules::isContentAppropriateForAge(17, Mature, SuggestiveThemes));
        QVERIFY(AgeRules::isContentAppropriateForAge(17, Mature, AlcoholAndSmoking));
        QVERIFY(AgeRules::isContentAppropriateForAge(16, Teen, StrongLanguage));
        QVERIFY(AgeRules::isContentAppropriateForAge(18, AdultsOnly, ContentWarnings(15)));
        // An age a person may state runs from 3 to 120. That is narrower than what a stored
        // profile tolerates, where -1 and 150 are still valid.
        QVERIFY(!AgeRules::isValidAge(2));
        QVERIFY(AgeRules::isValidAge(3));
        QVERIFY(AgeRules::isValidAge(120));
        QVERIFY(!AgeRules::isValidAge(121));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSafetyRecords)
#include "tst_safetyrecords.moc"
